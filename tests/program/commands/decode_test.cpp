// The program's text for every fault a coder can return, and the errno the
// "UNIX:" line of a fatal one shows: the one saved where it happened.

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "program/commands/decode.h"
#include "support/archive_builder.h"
#include "support/sandbox.h"

namespace {

Fault fault(Status status, int first = 0, int second = 0) {
    Fault f;
    f.status = status;
    f.first = first;
    f.second = second;
    return f;
}

TEST(FaultMessage, EveryStatusHasItsText) {
    struct Case {
        Fault fault;
        std::string text;
    };
    const std::vector<Case> cases = {
        {fault(Status::OK), ""},
        {fault(Status::CORRUPT_CODE, 300, 257), "Corrupted compressed file.\nInvalid code 300 when max is 257.\n"},
        {fault(Status::BAD_BIT_WIDTH, 13, 12), "File packed with 13 bits, I can only handle 12"},
        {fault(Status::BAD_TREE, 300), "File has an invalid decode tree"},
        {fault(Status::STACK_OVERFLOW), "Stack overflow\n"},
        {fault(Status::READ_FAILED), "Cannot read archive: old.voq"},
        {fault(Status::WRITE_FAILED), "Write fail"},
        {fault(Status::UNKNOWN_METHOD, 10),
         "I don't know how to handle file A?B.TXT in archive old.voq\nI think you need a newer version of VOQ.\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fault_message(c.fault, "old.voq", "A?B.TXT"), c.text) << static_cast<int>(c.fault.status);
    }
}

// A bad member ends a changing run (C) and R; damaged data is no failed
// call, so no "UNIX:" line follows, whatever a call made before it left
// behind.
TEST(FaultMessage, FatalDamageShowsTheSavedErrorNumber) {
    struct Case {
        std::string what;
        std::string entry;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"bad tree", coded_entry(4, "BAD.TXT", hex_bytes("2C 01 00 00"), "x"), "File has an invalid decode tree"},
        {"bad bit width", coded_entry(8, "BAD.TXT", hex_bytes("0D 41 42"), "x"),
         "File packed with 13 bits, I can only handle 12"},
    };
    for (const Case& c : cases) {
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"c", "T.voq"}, std::vector<std::string>{"r", "T.voq", "BAD"}}) {
            SCOPED_TRACE(c.what + ": " + args[0]);
            Sandbox box;
            box.write("T.voq", c.entry + end_marker());
            RunResult r = box.run(args);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "VOQ: " + c.message + "\n");
        }
    }
}

}  // namespace

namespace {

// Damaged headers are no failure of a system call: no "UNIX:" line
// follows, whatever a call before them left in errno (the lock's or a
// missing backup's look-up, for a changing command).
TEST(FaultMessage, DamagedHeaderShowsNoStaleErrorNumber) {
    struct Case {
        std::string archive;
        std::vector<std::string> args;
        std::string message;
    };
    const std::string sound = stored_entry("A.TXT", "alpha\n") + end_marker();
    const std::vector<Case> cases = {
        {"plain text", {"l", "T.voq"}, "T.voq is not an archive"},
        {hex_bytes("1A 02 41 42"), {"x", "T.voq"}, "Invalid header in archive T.voq"},
        {"xx" + sound, {"a", "T.voq", "NEW.TXT"}, "T.voq is corrupted -- changes disallowed"},
        {"xx" + sound, {"d", "T.voq", "A.TXT"}, "T.voq is corrupted -- changes disallowed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.message);
        Sandbox box;
        box.write("T.voq", c.archive);
        box.write("NEW.TXT", "new\n");
        RunResult r = box.run(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "VOQ: " + c.message + "\n");
        EXPECT_EQ(box.read("T.voq"), c.archive);
    }
}

}  // namespace
