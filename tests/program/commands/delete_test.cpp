// Command-level tests of D: the entries removed, the rebuilt archive, the
// messages and the counted errors, compared exactly.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/archive_builder.h"
#include "support/sandbox.h"

namespace {

// Entries with distinct stamps, so that the archive's stamp shows which
// entries were written. 0x2B4F/0x6000 is 15 Oct 2001 12:00:00 UTC.
const std::string A = stored_entry("A.TXT", "alpha", 0x2B4F, 0x6000);
const std::string B = stored_entry("B.TXT", "bravo", 0x2B4E, 0x6000);
const std::string C = stored_entry("C.DAT", "charlie", 0x2B51, 0x6000);  // 17 Oct 2001, newest
const std::string D = stored_entry("D.TXT", "delta", 0x2B4D, 0x6000);

const long long OCT_15_NOON = 1003147200;  // 15 Oct 2001 12:00:00 UTC
const long long OCT_17_NOON = OCT_15_NOON + 2 * 86400;

std::string full_archive() { return A + B + C + D + end_marker(); }

using Names = std::vector<std::string>;

TEST(DeleteCommand, RemovesSelectedEntriesAndReportsUnmatchedNames) {
    Sandbox box;
    box.write("ARC.voq", full_archive());
    // A directory part is ignored; the unmatched name is reported by its
    // base part.
    RunResult r = box.run({"d", "ARC", "SUB/B.TXT", "C.*", "NODIR/X.TXT", "Y"});
    EXPECT_EQ(r.out, "Deleting file: B.TXT\nDeleting file: C.DAT\nFile not found: X.TXT\nFile not found: Y\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(box.read("ARC.voq"), A + D + end_marker());
    EXPECT_EQ(box.mtime("ARC.voq"), OCT_15_NOON);
    EXPECT_EQ(box.list(), (Names{"ARC.voq"}));
}

TEST(DeleteCommand, EntryIsClaimedByTheFirstMatchingName) {
    Sandbox box;
    box.write("ARC.voq", full_archive());
    RunResult r = box.run({"d", "ARC", "*.TXT", "A.TXT", "D.*"});
    EXPECT_EQ(r.out,
              "Deleting file: A.TXT\nDeleting file: B.TXT\nDeleting file: D.TXT\n"
              "File not found: A.TXT\nFile not found: D.*\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(box.read("ARC.voq"), C + end_marker());
    EXPECT_EQ(box.mtime("ARC.voq"), OCT_17_NOON);
}

TEST(DeleteCommand, NoNotesPrintsAndCountsNothing) {
    Sandbox box;
    box.write("ARC.voq", full_archive());
    RunResult r = box.run({"dn", "ARC", "A.TXT", "MISSING"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(box.read("ARC.voq"), B + C + D + end_marker());
}

TEST(DeleteCommand, DeletingEveryEntryLeavesOnlyTheEndMarker) {
    Sandbox box;
    box.write("ARC.voq", full_archive());
    RunResult r = box.run({"d", "ARC", "*.*"});
    EXPECT_EQ(r.out, "Deleting file: A.TXT\nDeleting file: B.TXT\nDeleting file: C.DAT\nDeleting file: D.TXT\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(box.read("ARC.voq"), end_marker());
}

TEST(DeleteCommand, MissingArchiveBecomesAnEmptyArchive) {
    Sandbox box;
    RunResult r = box.run({"d", "ARC", "A.TXT"});
    EXPECT_EQ(r.out, "Creating new archive: ARC.voq\nFile not found: A.TXT\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(box.read("ARC.voq"), end_marker());
    EXPECT_EQ(box.list(), (Names{"ARC.voq"}));
}

TEST(DeleteCommand, NoNamesIsFatalAndOpensNothing) {
    Sandbox box;
    RunResult r = box.run({"d", "ARC"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "VOQ: You must tell me which files to delete!\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(box.list().empty());
}

TEST(DeleteCommand, BackupKeepsTheOldArchive) {
    Sandbox box;
    box.write("ARC.voq", full_archive());
    RunResult r = box.run({"dbn", "ARC", "A.TXT"});
    EXPECT_EQ(r.out, "Keeping backup archive: ARC.BAK\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(box.read("ARC.BAK"), full_archive());
    EXPECT_EQ(box.read("ARC.voq"), B + C + D + end_marker());
}

TEST(DeleteCommand, ManyNamesAreAllTracked) {
    Sandbox box;
    box.write("ARC.voq", stored_entry("N450", "x") + end_marker());
    std::vector<std::string> args{"d", "ARC"};
    std::string expected = "Deleting file: N450\n";
    for (int i = 0; i < 500; ++i) {
        args.push_back("N" + std::to_string(i));
        if (i != 450) expected += "File not found: N" + std::to_string(i) + "\n";
    }
    RunResult r = box.run(args);
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.status, 255);  // 499 errors, capped
    EXPECT_EQ(box.read("ARC.voq"), end_marker());
}

TEST(DeleteCommand, CorruptedArchiveWithAndWithoutWarnings) {
    Sandbox box;
    const std::string damaged = A + "\x01\x02" + B + end_marker();
    box.write("ARC.voq", damaged);
    RunResult r = box.run({"d", "ARC", "B.TXT"});
    EXPECT_EQ(r.out, "An entry in ARC.voq has a bad header.\nhdrver: 1\n");
    EXPECT_EQ(r.err.rfind("VOQ: ARC.voq is corrupted -- changes disallowed\n", 0), 0u) << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(box.read("ARC.voq"), damaged);
    EXPECT_EQ(box.list(), (Names{"ARC.voq"}));

    // Without warnings the damaged bytes are left out of the new archive
    // and kept, with the rest of the old archive, as its backup.
    r = box.run({"dw", "ARC", "B.TXT"});
    EXPECT_EQ(r.out, "hdrver: 1\nDeleting file: B.TXT\nKeeping backup archive: ARC.BAK\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(box.read("ARC.voq"), A + end_marker());
    EXPECT_EQ(box.read("ARC.BAK"), damaged);
    EXPECT_EQ(box.list(), (Names{"ARC.BAK", "ARC.voq"}));

    // An archive that is not one at all but holds the bytes 1A 00 (a
    // photograph, say) is never lost to a 34-byte archive: no entry is in
    // it, so it is no archive, and it stays as it is.
    const std::string photo = std::string("\xFF\xD8\xFF\xE0JFIF", 8) + std::string("\x1A\x00", 2) + "pixels";
    box.write("photo.jpg", photo);
    box.write("notes.txt", "notes\n");
    r = box.run({"aw", "photo.jpg", "notes.txt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("VOQ: photo.jpg is not an archive\n", 0), 0u) << r.err;
    EXPECT_EQ(box.read("photo.jpg"), photo);
    EXPECT_FALSE(box.exists("photo.BAK"));

    // An archive whose own name is its backup name cannot keep the
    // skipped bytes: it is left as it was.
    box.write("OLD.BAK", damaged);
    r = box.run({"dw", "OLD.BAK", "B.TXT"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("VOQ: Cannot keep a backup of OLD.BAK under its own name\n", 0), 0u) << r.err;
    EXPECT_EQ(box.read("OLD.BAK"), damaged);
}

TEST(DeleteCommand, TruncatedArchiveLeavesTheOldArchiveInPlace) {
    Sandbox box;
    const std::string truncated = A + B.substr(0, B.size() - 2);
    box.write("ARC.voq", truncated);
    RunResult r = box.run({"d", "ARC", "A.TXT"});
    EXPECT_EQ(r.out, "Deleting file: A.TXT\n");
    EXPECT_EQ(r.err.rfind("VOQ: Unexpected EOF copying archive\n", 0), 0u) << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(box.read("ARC.voq"), truncated);
    EXPECT_EQ(box.list(), (Names{"ARC.voq"}));
}

// An empty name (an unset shell variable) selects nothing, not even an
// entry whose stored name is empty; a list file that names nothing ends
// the run as no names do.
TEST(DeleteCommand, EmptyNamesSelectNothing) {
    Sandbox box;
    const std::string nameless = stored_entry("", "no name", 0x2B4F, 0x6000);
    box.write("ARC.voq", nameless + A + end_marker());
    RunResult r = box.run({"d", "ARC", ""});
    EXPECT_EQ(r.out, "File not found: \n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(box.read("ARC.voq"), nameless + A + end_marker());

    box.write("EMPTY.CMD", "");
    r = box.run({"d", "ARC", "@EMPTY"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("VOQ: You must tell me which files to delete!\n", 0), 0u) << r.err;
    EXPECT_EQ(box.read("ARC.voq"), nameless + A + end_marker());
}

}  // namespace
