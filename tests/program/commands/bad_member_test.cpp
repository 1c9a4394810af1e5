// One member that cannot be decoded costs only itself in a reading run:
// X, E, P and T report and count it and go on with the next entry, L and V
// list past an entry of an unknown method, and nothing is made from it.
// Changing commands still refuse such an archive and leave it as it was.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/coding/old_crunch.h"
#include "core/coding/old_crunch_encoder.h"
#include "support/archive_builder.h"
#include "support/fault_run.h"
#include "support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

const std::string LIST_HEAD =
    "Name          Length    Date     \n"
    "============  ========  =========\n";

// Old crunch codes whose predecessor chain runs in a circle: a first code
// naming an empty slot X, then the root of a byte b with hash(X, b) = X, and
// X again.
std::string circular_old_crunch() {
    for (unsigned x = 0; x < 4096; ++x) {
        bool root = false;
        for (unsigned c = 0; c < 256; ++c) root = root || old_crunch_root_slot(static_cast<std::uint8_t>(c), false) == x;
        if (root) continue;
        for (unsigned b = 0; b < 256; ++b) {
            if (midsquare_hash(static_cast<std::uint16_t>(x), static_cast<std::uint8_t>(b)) != x) continue;
            return pack_old_crunch_codes(
                {static_cast<std::uint16_t>(x), old_crunch_root_slot(static_cast<std::uint8_t>(b), false),
                 static_cast<std::uint16_t>(x)});
        }
    }
    return "";
}

struct Damage {
    std::string what;
    std::string entry;    // the bad entry, named BAD.TXT
    std::string message;  // on standard error; empty: the unknown method's lines
};

// What the first failure of a run that a missing password explains adds.
const std::string NO_PASSWORD_HINT =
    "(A scrambled member read without its password gives this too; give it with g.)\n";

std::vector<Damage> damages() {
    const std::string decoded = "never seen\n";
    return {
        {"bad decode tree", coded_entry(4, "BAD.TXT", hex_bytes("2C 01 00 00 00 00"), decoded),
         "VOQ: File has an invalid decode tree\n" + NO_PASSWORD_HINT},
        {"bad bit width", coded_entry(8, "BAD.TXT", hex_bytes("0D 41 42 43"), decoded),
         "VOQ: File packed with 13 bits, I can only handle 12\n" + NO_PASSWORD_HINT},
        {"stack overflow", coded_entry(5, "BAD.TXT", circular_old_crunch(), decoded), "VOQ: Stack overflow\n\n"},
        {"unknown method", [&] {
             EntryLayout layout;
             layout.method = 10;
             layout.name = "BAD.TXT";
             layout.coded = "some coded bytes";
             layout.crc = crc_of(decoded);
             layout.length = static_cast<std::int32_t>(decoded.size());
             return entry_bytes(layout);
         }(), ""},
    };
}

const std::string UNKNOWN_LINES =
    "I don't know how to handle file BAD.TXT in archive T.voq\nI think you need a newer version of VOQ.\n";

std::string archive_with(const Damage& d) {
    return stored_entry("A.TXT", "alpha\n") + d.entry + stored_entry("C.TXT", "gamma\n") + end_marker();
}

TEST(BadMember, ReadingGoesOnWithTheNextEntry) {
    for (const Damage& d : damages()) {
        const bool unknown = d.message.empty();
        const std::string lines = unknown ? UNKNOWN_LINES : "";
        struct Case {
            Names args;
            std::string out;
            std::string err;
        };
        const std::vector<Case> cases = {
            {{"t", "T.voq"}, "Testing file: A.TXT         okay\n" +
                                 (unknown ? lines : "Testing file: BAD.TXT       \n") +
                                 "Testing file: C.TXT         okay\nOne error detected\n", d.message},
            {{"x", "T.voq", "out/*.*"}, "Extracting file: out/A.TXT\n" +
                                            (unknown ? lines : "Extracting file: out/BAD.TXT\n") +
                                            "Extracting file: out/C.TXT\n", d.message},
            {{"e", "T.voq", "out/*.TXT"}, "Extracting file: out/A.TXT\n" +
                                              (unknown ? lines : "Extracting file: out/BAD.TXT\n") +
                                              "Extracting file: out/C.TXT\n", d.message},
            // P puts only the members' bytes on standard output.
            {{"p", "T.voq"}, "alpha\n\fgamma\n\f", lines + d.message},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(d.what + ": " + c.args[0]);
            Sandbox box;
            const std::string bytes = archive_with(d);
            box.write("T.voq", bytes);
            fs::create_directory(box.path("out"));
            RunResult r = box.run(c.args);
            EXPECT_EQ(r.out, c.out);
            EXPECT_EQ(r.err, c.err);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(box.read("T.voq"), bytes);
            if (c.args[0] == "x" || c.args[0] == "e") {
                EXPECT_EQ(box.list("out"), (Names{"A.TXT", "C.TXT"}));
                EXPECT_EQ(box.read("out/C.TXT"), "gamma\n");
            }
        }
    }
}

// Standard output and standard error on one pipe, as a log or a pager
// gets them: the report of the member that cannot be decoded, the lines
// around it and a question come in the order they were made, whether or
// not standard output is flushed after each line.
TEST(BadMember, OnePipeGetsEverythingInOrder) {
    const Damage d = damages()[0];
    struct Case {
        Names args;
        std::string input;
        std::string out;
    };
    const std::vector<Case> cases = {
        {{"t", "T.voq"}, "",
         "Testing file: A.TXT         okay\nTesting file: BAD.TXT       " + d.message +
             "\nTesting file: C.TXT         okay\nOne error detected\n"},
        {{"x", "T.voq"}, "n\n",
         "Extracting file: A.TXT\nExtracting file: BAD.TXT\n" + d.message +
             "Extracting file: C.TXT\nWARNING: File C.TXT already exists!  Overwrite it (y/n)? "
             "C.TXT not extracted.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        Sandbox box;
        box.write("T.voq", archive_with(d));
        box.write("C.TXT", "kept\n");
        FaultRun job;
        job.args = c.args;
        job.input = c.input;
        job.wrapper = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"};
        FaultResult r = run_faulty(box, job);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(box.read("C.TXT"), "kept\n");
    }
}

// An undecodable member never replaces the file of its name.
TEST(BadMember, ExtractionLeavesTheOldFile) {
    for (const Damage& d : damages()) {
        if (d.message.empty()) continue;
        SCOPED_TRACE(d.what);
        Sandbox box;
        box.write("T.voq", archive_with(d));
        box.write("BAD.TXT", "old bytes\n");
        RunResult r = box.run({"xo", "T.voq"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, d.message);
        EXPECT_EQ(box.read("BAD.TXT"), "old bytes\n");
        EXPECT_EQ(box.list(), (Names{"A.TXT", "BAD.TXT", "C.TXT", "T.voq"}));
    }
}

// The file begun for an undecodable member goes even when removing it
// fails at first: it stays registered and goes at the end of the run.
TEST(BadMember, OutputThatCouldNotBeRemovedGoesAtTheEnd) {
    if (std::system("strace -qq -o /dev/null true >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace cannot run here";
    for (const Damage& d : damages()) {
        if (d.message.empty()) continue;
        SCOPED_TRACE(d.what);
        Sandbox box;
        box.write("T.voq", archive_with(d));
        FaultRun job;
        job.args = {"x", "T.voq"};
        job.env = {{"ASAN_OPTIONS", "detect_leaks=0"}};
        job.wrapper = {"strace", "-qq", "-o", "/dev/null", "-e", "trace=unlink,unlinkat",
                       "-e", "inject=unlink,unlinkat:error=EIO:when=1"};
        FaultResult r = run_faulty(box, job);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, d.message);
        EXPECT_EQ(box.list(), (Names{"A.TXT", "C.TXT", "T.voq"}));
    }
}

TEST(BadMember, ListingGoesPastAnUnknownMethod) {
    const Damage unknown = damages().back();
    Sandbox box;
    box.write("T.voq", archive_with(unknown));
    RunResult l = box.run({"l", "T.voq"});
    EXPECT_EQ(l.out, LIST_HEAD + "A.TXT                6   4 Jul 95\n" + UNKNOWN_LINES +
                         "C.TXT                6   4 Jul 95\n        ====  ========\nTotal      2        12\n");
    EXPECT_EQ(l.err, "");
    EXPECT_EQ(l.status, 1);
    RunResult v = box.run({"v", "T.voq"});
    EXPECT_NE(v.out.find(UNKNOWN_LINES), std::string::npos) << v.out;
    EXPECT_NE(v.out.find("C.TXT"), std::string::npos) << v.out;
    EXPECT_EQ(v.status, 1);
}

// A changing command keeps refusing: the archive stays byte for byte. C
// decodes every member; A and D copy members they keep without decoding
// them, so only an unknown method stops them.
TEST(BadMember, ChangingCommandsStillRefuse) {
    for (const Damage& d : damages()) {
        std::vector<Names> commands = {Names{"c", "T.voq"}};
        if (d.message.empty()) {
            commands.push_back(Names{"a", "T.voq", "NEW.TXT"});
            commands.push_back(Names{"d", "T.voq", "A.TXT"});
        }
        for (const Names& args : commands) {
            SCOPED_TRACE(d.what + ": " + args[0]);
            Sandbox box;
            const std::string bytes = archive_with(d);
            box.write("T.voq", bytes);
            box.write("NEW.TXT", "new\n");
            RunResult r = box.run(args);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(box.read("T.voq"), bytes);
            EXPECT_EQ(box.list(), (Names{"NEW.TXT", "T.voq"}));
        }
    }
}

}  // namespace
