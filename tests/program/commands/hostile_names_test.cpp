// Entry names that carry terminal controls (escape sequences, CR, LF,
// BEL, DEL) reach the terminal with each control byte shown as '?': a
// command run on such an archive prints exactly what it prints for a twin
// archive whose names hold a literal '?' in those places, so the columns
// stay where they were. Files are still created under the stored names.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "program/cli/names.h"
#include "support/archive_builder.h"
#include "support/sandbox.h"

namespace {

using Names = std::vector<std::string>;

// Erase the line, return to its start, ring the bell; a name with a line
// feed that forges an "okay"; a name ending in DEL.
const Names HOSTILE = {"\x1b[2K\r\aA.TXT", "B\nokay.TX\x7f", "C.TXT"};

// The archive of the three names, each control byte shown as '?'.
Names twin_names() {
    Names names;
    for (const std::string& name : HOSTILE) {
        std::string shown = name;
        for (char& c : shown) {
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
        }
        names.push_back(shown);
    }
    return names;
}

// Stored entries of the names; the second fails its CRC check.
std::string archive_of(const Names& names) {
    EntryLayout bad;
    bad.name = names[1];
    bad.coded = "two\n";
    bad.crc = static_cast<std::uint16_t>(crc_of(bad.coded) ^ 1);
    bad.length = 4;
    return stored_entry(names[0], "one\n") + entry_bytes(bad) + stored_entry(names[2], "three\n") + end_marker();
}

bool has_control_byte(const std::string& text) {
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\n') || byte == 0x7F) return true;
    }
    return false;
}

TEST(HostileNames, EveryCommandShowsThemAsItShowsTheirTwins) {
    const std::vector<Names> commands = {
        {"l", "T.voq"}, {"ln", "T.voq"}, {"v", "T.voq"}, {"t", "T.voq"}, {"x", "T.voq"},
        {"xo", "T.voq"}, {"e", "T.voq"}, {"p", "T.voq", "B*.*"},
        {"d", "T.voq", "*.*"}, {"c", "T.voq"}, {"r", "T.voq", "*"},
    };
    for (const Names& args : commands) {
        SCOPED_TRACE(args[0]);
        Sandbox hostile;
        Sandbox twin;
        hostile.write("T.voq", archive_of(HOSTILE));
        twin.write("T.voq", archive_of(twin_names()));
        // An existing file for every entry: x asks about each one.
        for (std::size_t i = 0; i < HOSTILE.size(); ++i) {
            hostile.write(HOSTILE[i], "old\n");
            twin.write(twin_names()[i], "old\n");
        }
        const std::string answers = "y\nn\ny\n";
        RunResult shown = hostile.run(args, answers);
        RunResult expected = twin.run(args, answers);
        EXPECT_EQ(shown.out, expected.out);
        EXPECT_EQ(shown.status, expected.status);
        if (args[0] != "p") { EXPECT_FALSE(has_control_byte(shown.out)) << shown.out; }
        EXPECT_NE(shown.out, "");
    }
}

// The exact text of the short listing, and the files extracted under the
// names they were stored with.
TEST(HostileNames, ListingKeepsItsColumnsAndFilesKeepTheirNames) {
    Sandbox box;
    box.write("T.voq", archive_of(HOSTILE));
    RunResult r = box.run({"l", "T.voq"});
    EXPECT_EQ(r.out,
              "Name          Length    Date     \n"
              "============  ========  =========\n"
              "?[2K??A.TXT          4   4 Jul 95\n"
              "B?okay.TX?           4   4 Jul 95\n"
              "C.TXT                6   4 Jul 95\n"
              "        ====  ========\n"
              "Total      3        14\n");

    r = box.run({"x", "T.voq"});
    EXPECT_EQ(r.out,
              "Extracting file: ?[2K??A.TXT\n"
              "Extracting file: B?okay.TX?\n"
              "WARNING: File B?okay.TX? fails CRC check\n"
              "Extracting file: C.TXT\n");
    EXPECT_EQ(box.read(HOSTILE[0]), "one\n");
    EXPECT_EQ(box.read(HOSTILE[1]), "two\n");
    EXPECT_EQ(box.read("C.TXT"), "three\n");
}

TEST(PrintableName, ControlBytesBecomeQuestionMarks) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"PLAIN.TXT", "PLAIN.TXT"},
        {std::string("\0\x01\x1f\x20\x7e\x7f\x80\xff", 8), std::string("???\x20\x7e?\x80\xff", 8)},
        {"\x1b]0;title\x07", "?]0;title?"},
        {"a\r\nb\tc", "a??b?c"},
    };
    for (const auto& [name, shown] : cases) { EXPECT_EQ(printable_name(name), shown); }
}

}  // namespace
