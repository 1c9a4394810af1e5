// The E, X and P commands, run on the built binary in a sandbox.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/archive_builder.h"
#include "support/sandbox.h"

namespace fs = std::filesystem;

namespace {

// The reserved temporary file lies in the current directory when no
// temporary directory is named; it is no file of the command's making.
bool is_temp_name(const std::string& name) {
    // The pattern is A, six free characters and .voq, which makes 1 + 6 + 4 = 11. The length test
    // must come first, because compare throws when its start lies past the end of a shorter name.
    return name.size() == 11 && name[0] == 'A' && name.compare(7, 4, ".voq") == 0;
}

// Every file and directory below the sandbox, relative, sorted, without
// the archive T.voq and the reserved temporary file.
std::vector<std::string> tree(const Sandbox& sb) {
    // The iterator lists directories as well as files and by default does not descend through
    // symbolic links to directories, so a link shows up as one name.
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(sb.dir())) {
        std::string name = fs::relative(entry.path(), sb.dir()).string();
        // The comparison is on the relative path, so only a T.voq at the top of the sandbox is
        // left out; one in a subdirectory would still be listed.
        if (name == "T.voq" || is_temp_name(name)) continue;
        names.push_back(name);
    }
    // Directory iteration has no fixed order. Sorting is by byte value, so upper-case names come
    // before lower-case ones, and expected lists must be written that way: SUB, Z.TXT, plain.
    std::sort(names.begin(), names.end());
    return names;
}

using Names = std::vector<std::string>;

// 1995-07-04 13:45:30 UTC, the moment of the DOS words 0x1EE4 and 0x6DAF.
constexpr long long STAMP_1995 = 804865530;

std::string binary_data() {
    std::string data;
    // Since 7 and 256 share no factor, the first 256 bytes take every byte value once, including
    // zero, CR and LF. Zero comes at offset 0 and again at offset 256, so code that stops at a
    // zero byte or translates line ends would change the result.
    for (int i = 0; i < 300; ++i) data.push_back(static_cast<char>(i * 7));
    return data;
}

// Three entries: text, binary with zero bytes, and an empty one.
std::string three_entries() {
    return stored_entry("A.TXT", "alpha\n") + stored_entry("B.DAT", binary_data()) + stored_entry("C", "") +
           end_marker();
}

}  // namespace

// ============================================================================
// Which entries are taken, and where they go
// ============================================================================

TEST(ExtractCommand, NoNamesWritesEveryEntryToTheCurrentDirectory) {
    // The command letter works in either case and with a leading dash.
    for (const std::string letter : {"X", "E", "x", "-e"}) {
        SCOPED_TRACE(letter);
        // Each pass needs a sandbox of its own: files left by the pass before would bring up the
        // overwrite question and change the output.
        Sandbox sb;
        sb.write("T.voq", three_entries());
        RunResult r = sb.run({letter, "T.voq"});
        EXPECT_EQ(r.out, "Extracting file: A.TXT\nExtracting file: B.DAT\nExtracting file: C\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        // The parentheses around Names{...} are needed because the preprocessor would otherwise
        // take the commas inside the braces as separators between macro arguments.
        EXPECT_EQ(tree(sb), (Names{"A.TXT", "B.DAT", "C"}));
        EXPECT_EQ(sb.read("A.TXT"), "alpha\n");
        EXPECT_EQ(sb.read("B.DAT"), binary_data());
        EXPECT_EQ(sb.read("C"), "");
    }
}

TEST(ExtractCommand, ShortHeaderEntriesAndLargeEntriesComeOutWhole) {
    // A method 1 entry (25-byte header), an entry of several blocks, and an
    // entry after them that only reads right if both left the archive at the
    // next header.
    std::string big;
    // 70000 bytes is more than a 16-bit length can hold. The low byte of i * 31 repeats every 256
    // bytes; mixing in i >> 8 makes the 256-byte stretches within the first 65536 bytes differ, so
    // a block that is lost, doubled or out of place shows up in the comparison.
    for (int i = 0; i < 70000; ++i) big.push_back(static_cast<char>((i * 31) ^ (i >> 8)));
    EntryLayout old;
    old.method = 1;
    old.name = "OLD.TXT";
    old.coded = "stored the old way\n";
    // The checksum is taken from coded as it is now, so coded has to be filled in first.
    old.crc = crc_of(old.coded);
    Sandbox sb;
    sb.write("T.voq", entry_bytes(old) + stored_entry("BIG.BIN", big) + stored_entry("LAST", "end") + end_marker());
    RunResult r = sb.run({"x", "T.voq"});
    EXPECT_EQ(r.out, "Extracting file: OLD.TXT\nExtracting file: BIG.BIN\nExtracting file: LAST\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(sb.read("OLD.TXT"), old.coded);
    EXPECT_EQ(sb.read("BIG.BIN"), big);
    EXPECT_EQ(sb.read("LAST"), "end");
}

TEST(ExtractCommand, NameWithDirectoryPartSendsEntriesThere) {
    Sandbox sb;
    sb.write("T.voq", stored_entry("A.TXT", "a") + stored_entry("B.DAT", "b") + stored_entry("C.TXT", "c") +
                          end_marker());
    // The target directory has to exist beforehand; extraction reports a missing directory and
    // does not make it.
    fs::create_directories(sb.path("out/sub"));
    RunResult r = sb.run({"x", "T.voq", "out/sub/*.TXT", "out/*.ZZZ"});
    EXPECT_EQ(r.out,
              "Extracting file: out/sub/A.TXT\n"
              "Extracting file: out/sub/C.TXT\n"
              "File not found: out/*.ZZZ\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(tree(sb), (Names{"out", "out/sub", "out/sub/A.TXT", "out/sub/C.TXT"}));
    EXPECT_EQ(sb.read("out/sub/C.TXT"), "c");
}

TEST(ExtractCommand, FirstMatchingNameClaimsAnEntryAndOutputFollowsArchiveOrder) {
    Sandbox sb;
    sb.write("T.voq", stored_entry("A.TXT", "a") + stored_entry("B.TXT", "b") + stored_entry("C.DAT", "c") +
                          stored_entry("D.DAT", "d") + end_marker());
    // C.DAT is named first but comes out after the .TXT entries; A.TXT is
    // claimed by *.TXT, so the name A.TXT claims nothing.
    RunResult r = sb.run({"x", "T.voq", "C.DAT", "*.TXT", "A.TXT", "Z?", "D.DAT"});
    // Progress lines come in archive order, then the names that claimed nothing in the order they
    // were given.
    EXPECT_EQ(r.out,
              "Extracting file: A.TXT\n"
              "Extracting file: B.TXT\n"
              "Extracting file: C.DAT\n"
              "Extracting file: D.DAT\n"
              "File not found: A.TXT\n"
              "File not found: Z?\n");
    // One for each unfound name: A.TXT and Z?.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(tree(sb), (Names{"A.TXT", "B.TXT", "C.DAT", "D.DAT"}));
}

TEST(ExtractCommand, NSwitchSilencesProgressAndUnfoundNames) {
    Sandbox sb;
    sb.write("T.voq", three_entries());
    // NONE matches no entry, yet N takes away both its message and its share of the exit status,
    // which would otherwise be 1.
    RunResult r = sb.run({"xn", "T.voq", "*.TXT", "NONE"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(tree(sb), (Names{"A.TXT"}));
}

TEST(ExtractCommand, FullNameFieldGivesTwelveCharacters) {
    // A name field with no zero byte among its 13 bytes.
    EntryLayout layout;
    // Eight characters, the dot and four more fill all 13 bytes. Only the first 12 are used as the
    // name, so the final L is dropped.
    layout.name = "ABCDEFGH.IJKL";
    layout.coded = "data";
    layout.crc = crc_of(layout.coded);
    layout.length = 4;
    Sandbox sb;
    sb.write("T.voq", entry_bytes(layout) + end_marker());
    RunResult r = sb.run({"x", "T.voq"});
    EXPECT_EQ(r.out, "Extracting file: ABCDEFGH.IJK\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(tree(sb), Names{"ABCDEFGH.IJK"});
}

TEST(ExtractCommand, MissingArchiveIsFatal) {
    Sandbox sb;
    RunResult r = sb.run({"x", "NOPE"});
    EXPECT_EQ(r.out, "");
    // Calling rfind with position 0 can only match at the start, so this is a prefix test. The
    // system's own wording after "UNIX: " is left open. The message also shows that .voq is added
    // to a name given without an extension.
    EXPECT_EQ(r.err.rfind("VOQ: Archive not found: NOPE.voq\nUNIX: ", 0), 0u) << r.err;
    EXPECT_EQ(r.status, 1);
}

TEST(ExtractCommand, ExtractedFilesCarryTheEntryStamp) {
    Sandbox sb;
    // A DOS date holds years since 1980, month and day in 7, 4 and 5 bits; a time holds hours,
    // minutes and two-second units in 5, 6 and 5 bits. 0x1EE4 gives 15, 7, 4 and 0x6DAF gives 13,
    // 45, 15, thus 1995-07-04 13:45:30. 0x0021 gives 0, 1, 1, the earliest valid date.
    sb.write("T.voq", stored_entry("A.TXT", "a", 0x1EE4, 0x6DAF) + stored_entry("B.TXT", "b", 0x0021, 0x0000) +
                          end_marker());
    RunResult r = sb.run({"x", "T.voq"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(sb.mtime("A.TXT"), STAMP_1995);
    EXPECT_EQ(sb.mtime("B.TXT"), 315532800);  // 1980-01-01 00:00:00 UTC
}

// ============================================================================
// Existing files
// ============================================================================

struct OverwriteCase {
    // Everything the command can read from standard input; after it comes end of input.
    const char* input;
    // For a refusal this also holds the "not extracted" line.
    const char* prompts;  // the question's output after the warning
    // Decides both the contents and the modification time expected of A.TXT afterwards.
    bool overwritten;
};

TEST(ExtractCommand, OverwriteQuestion) {
    // Words beginning with y or n count as answers in either case, and any other line, even an
    // empty one, brings the question again. End of input counts as no: "q" is asked about twice,
    // because the second question finds nothing left to read. No line end follows an accepted yes,
    // since the input is not echoed.
    const OverwriteCase cases[] = {
        {"y\n", "  Overwrite it (y/n)? ", true},
        {"Yes please\n", "  Overwrite it (y/n)? ", true},
        {"n\n", "  Overwrite it (y/n)? A.TXT not extracted.\n", false},
        {"No\n", "  Overwrite it (y/n)? A.TXT not extracted.\n", false},
        {"maybe\n\ny\n", "  Overwrite it (y/n)?   Overwrite it (y/n)?   Overwrite it (y/n)? ", true},
        {"", "  Overwrite it (y/n)? A.TXT not extracted.\n", false},
        {"q\n", "  Overwrite it (y/n)?   Overwrite it (y/n)? A.TXT not extracted.\n", false},
    };
    for (const OverwriteCase& c : cases) {
        SCOPED_TRACE(c.input);
        Sandbox sb;
        sb.write("T.voq", stored_entry("A.TXT", "new") + stored_entry("B.TXT", "b") + end_marker());
        // The old contents are longer than the new on purpose: writing "new" over them without
        // truncating would leave "new contents".
        sb.write("A.TXT", "old contents");
        RunResult r = sb.run({"x", "T.voq"}, c.input);
        EXPECT_EQ(r.out, std::string("Extracting file: A.TXT\nWARNING: File A.TXT already exists!") + c.prompts +
                             "Extracting file: B.TXT\n");
        EXPECT_EQ(r.err, "");
        // A refusal by the user is not an error and adds nothing to the exit status.
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(sb.read("A.TXT"), c.overwritten ? "new" : "old contents");
        // A skipped entry leaves the archive at the next header.
        EXPECT_EQ(sb.read("B.TXT"), "b");
        // An entry built without date words carries the 1995 stamp, while the file written above
        // has the current time, so the time shows whether the file was replaced or left alone.
        EXPECT_EQ(sb.mtime("A.TXT") == STAMP_1995, c.overwritten);
    }
}

TEST(ExtractCommand, EndOfInputAnswersNoToEveryLaterQuestion) {
    Sandbox sb;
    sb.write("T.voq", stored_entry("A.TXT", "new a") + stored_entry("B.TXT", "new b") + stored_entry("C.TXT", "c") +
                          end_marker());
    sb.write("A.TXT", "old a");
    sb.write("B.TXT", "old b");
    // The single line is no valid answer, so the second question about A.TXT already meets end of
    // input, and nothing remains for B.TXT.
    RunResult r = sb.run({"x", "T.voq"}, "x\n");
    EXPECT_EQ(r.out.rfind("Extracting file: A.TXT\nWARNING: File A.TXT already exists!  Overwrite it (y/n)?   "
                          "Overwrite it (y/n)? A.TXT not extracted.\n",
                          0),
              0u)
        << r.out;
    // Only the outcome for B.TXT is checked, not how often its question is printed. C.TXT does not
    // exist yet, so it needs no answer and is still extracted.
    EXPECT_NE(r.out.find("B.TXT not extracted.\nExtracting file: C.TXT\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(sb.read("A.TXT"), "old a");
    EXPECT_EQ(sb.read("B.TXT"), "old b");
    EXPECT_EQ(sb.read("C.TXT"), "c");
}

TEST(ExtractCommand, OAndWSwitchesOverwriteWithoutAsking) {
    for (const std::string first : {"xo", "xw", "xow"}) {
        SCOPED_TRACE(first);
        Sandbox sb;
        sb.write("T.voq", stored_entry("A.TXT", "new") + end_marker());
        sb.write("A.TXT", "old contents");
        // The "n" is there to be ignored: if the question were asked after all, the old contents
        // would stay and the checks below would fail.
        RunResult r = sb.run({first, "T.voq"}, "n\n");
        EXPECT_EQ(r.out, "Extracting file: A.TXT\n");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(sb.read("A.TXT"), "new");
    }
}

TEST(ExtractCommand, FileThatCannotBeCreatedIsReportedUnlessW) {
    // A missing directory, a directory part that is a file, and an entry
    // whose name is taken by a directory: each entry is skipped and the
    // next one is still extracted.
    for (const bool quiet : {false, true}) {
        SCOPED_TRACE(quiet);
        Sandbox sb;
        sb.write("T.voq", stored_entry("A.TXT", "a") + stored_entry("B.TXT", "b") + stored_entry("SUB", "s") +
                              stored_entry("Z.TXT", "z") + end_marker());
        sb.write("plain", "not a directory");
        fs::create_directory(sb.path("SUB"));
        // Each name claims exactly one entry, so no "File not found" line mixes with the creation
        // errors. O is given in both passes, which keeps the overwrite question out of the output.
        RunResult r = sb.run({quiet ? "xwo" : "xo", "T.voq", "missing/A.TXT", "plain/B.TXT", "SUB", "Z.TXT"});
        if (quiet) {
            EXPECT_EQ(r.out,
                      "Extracting file: missing/A.TXT\n"
                      "Extracting file: plain/B.TXT\n"
                      "Extracting file: SUB\n"
                      "Extracting file: Z.TXT\n");
            // W removes the messages and also keeps the failures out of the exit status.
            EXPECT_EQ(r.status, 0);
        } else {
            // When the directory part itself is unusable, the message gives the system's reason
            // and says that all entries for that directory are skipped. SUB fails on its own name
            // alone, so its message is the short one.
            EXPECT_EQ(r.out,
                      "Extracting file: missing/A.TXT\n"
                      "Cannot create missing/A.TXT: No such file or directory; every entry for missing/ is skipped\n"
                      "Extracting file: plain/B.TXT\n"
                      "Cannot create plain/B.TXT: Not a directory; every entry for plain/ is skipped\n"
                      "Extracting file: SUB\nCannot create SUB\n"
                      "Extracting file: Z.TXT\n");
            // One each for A.TXT, B.TXT and SUB.
            EXPECT_EQ(r.status, 3);
        }
        EXPECT_EQ(tree(sb), (Names{"SUB", "Z.TXT", "plain"}));
        EXPECT_EQ(sb.read("Z.TXT"), "z");
        EXPECT_EQ(sb.read("plain"), "not a directory");
    }
}

TEST(ExtractCommand, ReadOnlyDirectoryCannotTakeFiles) {
    // For root the mode 0555 would not prevent the file from being created, and the expectations
    // below would fail.
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
    Sandbox sb;
    sb.write("T.voq", stored_entry("A.TXT", "a") + end_marker());
    fs::create_directory(sb.path("ro"));
    ::chmod(sb.path("ro").c_str(), 0555);
    RunResult r = sb.run({"x", "T.voq", "ro/*.*"});
    // The directory exists but refuses the new file, so this is the short message for a single
    // entry, not the one that gives up on the whole directory.
    EXPECT_EQ(r.out, "Extracting file: ro/A.TXT\nCannot create ro/A.TXT\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(sb.exists("ro/A.TXT"));
}

TEST(ExtractCommand, ExistingSymbolicLinkIsReplacedNotFollowed) {
    // A link to a file, a dangling link into a directory that does not
    // exist, and a link to a directory: all three become plain files and
    // nothing behind them changes.
    for (const std::string first : {"x", "xo"}) {
        SCOPED_TRACE(first);
        Sandbox sb;
        sb.write("T.voq", stored_entry("A.TXT", "entry a") + stored_entry("B.TXT", "entry b") +
                              stored_entry("C.TXT", "entry c") + end_marker());
        sb.write("target.txt", "precious");
        fs::create_directory(sb.path("dir"));
        // A relative target is stored as written and resolved from the directory of the link, here
        // the sandbox itself.
        fs::create_symlink("target.txt", sb.path("A.TXT"));
        fs::create_symlink("nowhere/file", sb.path("B.TXT"));
        fs::create_symlink("dir", sb.path("C.TXT"));
        RunResult r = sb.run({first, "T.voq"}, "y\ny\ny\n");
        if (first == "x") {
            // The dangling link B.TXT brings up the question too, so a link counts as an existing
            // file even when its target does not exist.
            EXPECT_EQ(r.out,
                      "Extracting file: A.TXT\nWARNING: File A.TXT already exists!  Overwrite it (y/n)? "
                      "Extracting file: B.TXT\nWARNING: File B.TXT already exists!  Overwrite it (y/n)? "
                      "Extracting file: C.TXT\nWARNING: File C.TXT already exists!  Overwrite it (y/n)? ");
        } else {
            EXPECT_EQ(r.out, "Extracting file: A.TXT\nExtracting file: B.TXT\nExtracting file: C.TXT\n");
        }
        EXPECT_EQ(r.status, 0);
        for (const char* name : {"A.TXT", "B.TXT", "C.TXT"}) {
            // Both checks are needed: is_regular_file follows links, so a link to target.txt would
            // pass it, while is_symlink looks at the name itself.
            EXPECT_FALSE(fs::is_symlink(sb.path(name))) << name;
            EXPECT_TRUE(fs::is_regular_file(sb.path(name))) << name;
        }
        EXPECT_EQ(sb.read("A.TXT"), "entry a");
        EXPECT_EQ(sb.read("B.TXT"), "entry b");
        EXPECT_EQ(sb.read("C.TXT"), "entry c");
        EXPECT_EQ(sb.read("target.txt"), "precious");
        // The list also shows that nothing was written into dir through C.TXT and that no
        // directory nowhere was made.
        EXPECT_EQ(tree(sb), (Names{"A.TXT", "B.TXT", "C.TXT", "dir", "target.txt"}));
    }
}

TEST(ExtractCommand, LinkKeptWhenTheAnswerIsNo) {
    Sandbox sb;
    sb.write("T.voq", stored_entry("A.TXT", "entry a") + end_marker());
    sb.write("target.txt", "precious");
    fs::create_symlink("target.txt", sb.path("A.TXT"));
    RunResult r = sb.run({"x", "T.voq"}, "n\n");
    EXPECT_EQ(r.out, "Extracting file: A.TXT\nWARNING: File A.TXT already exists!  Overwrite it (y/n)? "
                     "A.TXT not extracted.\n");
    // The link must survive until the question is answered; removing it any earlier would lose it
    // on a no.
    EXPECT_TRUE(fs::is_symlink(sb.path("A.TXT")));
    EXPECT_EQ(sb.read("target.txt"), "precious");
}

TEST(ExtractCommand, HostileEntryNamesStayInTheChosenDirectory) {
    // Stored names with directory parts are cut to their last component;
    // names that leave nothing to create are refused.
    std::string bytes;
    // Slash, backslash and colon all end a directory part. The first four names therefore become
    // EVIL1 to EVIL4, and the other five become "..", an empty name, ".", ".." and an empty name.
    // Each entry holds its full stored name, so a file's contents tell which entry it came from.
    for (const char* name : {"../../EVIL1", "/tmp/EVIL2", "a\\EVIL3", "C:EVIL4", "..", "", ".", "x/..", "q\\"})
        bytes += stored_entry(name, std::string("from ") + name);
    bytes += end_marker();

    for (const bool quiet : {false, true}) {
        SCOPED_TRACE(quiet);
        Sandbox sb;
        sb.write("T.voq", bytes);
        // Three levels are deep enough for an uncut ../../EVIL1 to end up as a/EVIL1, still inside
        // the sandbox, where the listing would reveal it.
        fs::create_directories(sb.path("a/b/c"));
        // The pattern *.* also takes names without a dot, such as EVIL1, and even the empty name.
        RunResult r = sb.run({quiet ? "xw" : "x", "T.voq", "a/b/c/*.*"});
        const std::string expected_out =
            std::string("Extracting file: a/b/c/EVIL1\n") + "Extracting file: a/b/c/EVIL2\n" +
            "Extracting file: a/b/c/EVIL3\n" + "Extracting file: a/b/c/EVIL4\n" +
            "Extracting file: a/b/c/..\n" + (quiet ? "" : "Cannot create a/b/c/..\n") +
            "Extracting file: a/b/c/\n" + (quiet ? "" : "Cannot create a/b/c/\n") +
            "Extracting file: a/b/c/.\n" + (quiet ? "" : "Cannot create a/b/c/.\n") +
            "Extracting file: a/b/c/..\n" + (quiet ? "" : "Cannot create a/b/c/..\n") +
            "Extracting file: a/b/c/\n" + (quiet ? "" : "Cannot create a/b/c/\n");
        EXPECT_EQ(r.out, expected_out);
        EXPECT_EQ(r.err, "");
        // The five names that leave nothing to create count one each; with W they are not counted.
        EXPECT_EQ(r.status, quiet ? 0 : 5);
        EXPECT_EQ(tree(sb), (Names{"a", "a/b", "a/b/c", "a/b/c/EVIL1", "a/b/c/EVIL2", "a/b/c/EVIL3",
                                   "a/b/c/EVIL4"}));
        EXPECT_EQ(sb.read("a/b/c/EVIL1"), "from ../../EVIL1");
        EXPECT_EQ(sb.read("a/b/c/EVIL3"), "from a\\EVIL3");
    }
}

TEST(ExtractCommand, HostileEntryNamesWithoutNamesStayInTheCurrentDirectory) {
    Sandbox sb;
    sb.write("T.voq", stored_entry("../EVIL1", "1") + stored_entry("/tmp/EVIL2", "2") + stored_entry("..", "3") +
                          end_marker());
    RunResult r = sb.run({"x", "T.voq"});
    // Without names on the command line there is no directory part, so the output shows the bare
    // last component.
    EXPECT_EQ(r.out, "Extracting file: EVIL1\nExtracting file: EVIL2\nExtracting file: ..\nCannot create ..\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(tree(sb), (Names{"EVIL1", "EVIL2"}));
    EXPECT_EQ(sb.read("EVIL2"), "2");
}

// ============================================================================
// Passwords
// ============================================================================

namespace {

}  // namespace

TEST(ExtractCommand, PasswordUnscramblesStoredEntries) {
    // Longer than one block, with a password whose length does not divide
    // the block size, so the password position must run on across blocks.
    std::string data;
    for (int i = 0; i < 40000; ++i) data.push_back(static_cast<char>('a' + i % 26));
    Sandbox sb;
    sb.write("T.voq", scrambled_stored_entry("SECRET.TXT", data, "PASSW") + end_marker());

    // Everything after G in the argument is the password, so other switches have to stand before
    // it, as the O does in xogwrong below.
    RunResult r = sb.run({"xgpassw", "T.voq"});  // the password is upper-cased
    EXPECT_EQ(r.out, "Extracting file: SECRET.TXT\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(sb.read("SECRET.TXT"), data);

    // The sandbox still holds SECRET.TXT from the first run; without O the command would ask
    // before replacing it.
    r = sb.run({"xogwrong", "T.voq"});
    EXPECT_EQ(r.out,
              "Extracting file: SECRET.TXT\nWARNING: File SECRET.TXT fails CRC check\n"
              "(A wrong password gives this too; passwords are upper-cased.)\n");
    EXPECT_EQ(r.status, 1);
    // Scrambling undoes itself when repeated with the same password. With another one the data
    // ends up scrambled by both, and that is what the file must hold.
    EXPECT_EQ(sb.read("SECRET.TXT"), scrambled(scrambled(data, "PASSW"), "WRONG"));  // the file stays
    // A failed CRC check does not keep the file from getting its stamp.
    EXPECT_EQ(sb.mtime("SECRET.TXT"), STAMP_1995);
}

// ============================================================================
// Print
// ============================================================================

TEST(PrintCommand, WritesEachEntryFollowedByAFormFeed) {
    Sandbox sb;
    sb.write("T.voq", stored_entry("A.TXT", "one\r\ntwo\r\n") + stored_entry("B.TXT", "x\ry\r") +
                          stored_entry("E", "") + stored_entry("C.DAT", "z\r\n") + end_marker());
    RunResult r = sb.run({"p", "T.voq"});
    // The empty entry E adds only its form feed, which is why two stand together before the z.
    EXPECT_EQ(r.out, "one\r\ntwo\r\n\fx\ry\r\f\fz\r\n\f");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    // Printing must leave no files behind in the sandbox.
    EXPECT_EQ(tree(sb), Names{});

    // Text mode: CR LF becomes LF; a lone CR stays, even at the very end.
    r = sb.run({"pi", "T.voq"});
    // B.TXT ends in a CR with no byte after it to decide whether it belongs to a CR LF pair. It
    // must still come out, and before the form feed.
    EXPECT_EQ(r.out, "one\ntwo\n\fx\ry\r\f\fz\n\f");
    EXPECT_EQ(r.status, 0);

    // Names select as for extraction; O, W and existing files play no part.
    sb.write("A.TXT", "existing");
    r = sb.run({"p", "T.voq", "*.TXT", "NONE"});
    EXPECT_EQ(r.out, "one\r\ntwo\r\n\fx\ry\r\f");
    // Extraction reports unfound names on standard output; here that stream carries the entries'
    // bytes, so the message goes to standard error.
    EXPECT_EQ(r.err, "File not found: NONE\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(sb.read("A.TXT"), "existing");
}

TEST(PrintCommand, FailedWriteEndsTheRun) {
    Sandbox sb;
    sb.write("T.voq", stored_entry("A.TXT", "abc") + stored_entry("B.TXT", "def") + end_marker());
    // Every write to /dev/full fails as if the disk were full. The shell is needed for the
    // redirection, and the cd puts err.txt in the sandbox, where it can be read back.
    const std::string command = "cd '" + sb.dir().string() + "' && '" VOQ_BINARY "' p T.voq >/dev/full 2>err.txt";
    int status = std::system(command.c_str());
    // WEXITSTATUS means something only after a normal exit, so the test stops here otherwise.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    // The status alone would not prove much, since a failing cd could give 1 as well; the message
    // shows that the command ran and noticed the failed write.
    EXPECT_EQ(sb.read("err.txt").rfind("VOQ: Write fail\n", 0), 0u) << sb.read("err.txt");
}
