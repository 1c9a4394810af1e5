// The mistakes a new user makes first, run as the user would: each answer
// names the cause and points to what was meant.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "support/archive_builder.h"
#include "support/sandbox.h"

namespace {

struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
};

// Compares a run with what it must print, showing the first difference.
void expect_run(const RunResult& r, const Case& c) {
    std::string command;
    for (const std::string& arg : c.args) command += (command.empty() ? "" : " ") + arg;
    SCOPED_TRACE(command);
    EXPECT_EQ(r.status, c.status);
    for (const auto& [got, want, stream] : {std::tuple{&r.out, &c.out, "stdout"}, std::tuple{&r.err, &c.err, "stderr"}}) {
        if (*got == *want) continue;
        std::size_t at = 0;
        while (at < got->size() && at < want->size() && (*got)[at] == (*want)[at]) ++at;
        ADD_FAILURE() << stream << ": " << got->size() << " bytes, expected " << want->size()
                      << "; first difference at byte " << at << ": got \"" << got->substr(at, 60) << "\", expected \""
                      << want->substr(at, 60) << "\"";
    }
}

std::string three_entries() {
    return stored_entry("A.TXT", "alpha\n") + stored_entry("B.TXT", "beta\n") + stored_entry("C.TXT", "gamma\n") +
           end_marker();
}

// ---------------------------------------------------------------------------
// Extracting into a directory that cannot take files
// ---------------------------------------------------------------------------

TEST(Mistakes, ExtractingIntoAMissingDirectorySaysWhyOnce) {
    const std::string missing = "No such file or directory";
    const Case cases[] = {
        {{"x", "abc", "nodir/*.*"}, 1,
         "Extracting file: nodir/A.TXT\nCannot create nodir/A.TXT: " + missing + "; every entry for nodir/ is skipped\n",
         ""},
        // One report per directory, each counted once.
        {{"x", "abc", "d1/A.TXT", "d2/*.*"}, 2,
         "Extracting file: d1/A.TXT\nCannot create d1/A.TXT: " + missing +
             "; every entry for d1/ is skipped\n"
             "Extracting file: d2/B.TXT\nCannot create d2/B.TXT: " + missing + "; every entry for d2/ is skipped\n",
         ""},
        {{"x", "abc", "afile/*.*"}, 1,
         "Extracting file: afile/A.TXT\nCannot create afile/A.TXT: Not a directory; every entry for afile/ is "
         "skipped\n",
         ""},
        // A directory alone means every entry into it.
        {{"x", "abc", "nodir/"}, 1,
         "Extracting file: nodir/A.TXT\nCannot create nodir/A.TXT: " + missing + "; every entry for nodir/ is skipped\n",
         ""},
        {{"x", "abc", "out/"}, 0, "Extracting file: out/A.TXT\nExtracting file: out/B.TXT\nExtracting file: out/C.TXT\n",
         ""},
        // Without warnings nothing is said and nothing counted.
        {{"xw", "abc", "nodir/*.*"}, 0, "Extracting file: nodir/A.TXT\n", ""},
    };
    for (const Case& c : cases) {
        Sandbox box;
        box.write("abc.voq", three_entries());
        box.write("afile", "a file\n");
        std::filesystem::create_directory(box.path("out"));
        expect_run(box.run(c.args), c);
        EXPECT_EQ(box.list("out").size(), c.args[2] == "out/" ? 3u : 0u);
        EXPECT_FALSE(box.exists("nodir"));
    }
}

// ---------------------------------------------------------------------------
// Passwords
// ---------------------------------------------------------------------------

// A member that fails the way a missing or wrong password fails it gets a
// hint, once; a password is upper-cased, so its case does not matter.
TEST(Mistakes, PasswordHints) {
    const std::string no_password =
        "(A scrambled member read without its password gives this too; give it with g.)\n";
    const std::string wrong_password = "(A wrong password gives this too; passwords are upper-cased.)\n";
    const Case cases[] = {
        // Crunched: the first coded byte, scrambled, is no bit width.
        {{"t", "priv"}, 2, "Testing file: T.TXT         \nTesting file: U.TXT         \n2 errors detected\n",
         "VOQ: File packed with 95 bits, I can only handle 12\n" + no_password +
             "VOQ: File packed with 95 bits, I can only handle 12\n"},
        {{"tgwrong", "priv"}, 2, "Testing file: T.TXT         \nTesting file: U.TXT         \n2 errors detected\n",
         "VOQ: File packed with 8 bits, I can only handle 12\n" + wrong_password +
             "VOQ: File packed with 8 bits, I can only handle 12\n"},
        {{"tgsecret", "priv"}, 0, "Testing file: T.TXT         okay\nTesting file: U.TXT         okay\nNo errors detected\n",
         ""},
        // Stored: only the CRC tells.
        {{"tgwrong", "spriv"}, 2,
         "Testing file: T.TXT         WARNING: File T.TXT fails CRC check\n" + wrong_password + "2 errors detected\n",
         ""},
        {{"tgSECRET", "spriv"}, 0, "Testing file: T.TXT         okay\nNo errors detected\n", ""},
    };
    Sandbox box;
    std::string text;
    for (int i = 0; i < 200; ++i) text += "line " + std::to_string(i % 7) + " of the text\n";
    box.write("T.TXT", text);
    box.write("U.TXT", text + text);
    ASSERT_EQ(box.run({"agSECRET", "priv", "T.TXT", "U.TXT"}).status, 0);
    ASSERT_EQ(box.run({"asgSECRET", "spriv", "T.TXT"}).status, 0);
    for (const Case& c : cases) expect_run(box.run(c.args), c);
}

// ---------------------------------------------------------------------------
// Habits of other archivers
// ---------------------------------------------------------------------------

TEST(Mistakes, WordsAndDirectoriesPointToWhatWasMeant) {
    const std::string word = "The first argument is one command letter and its switches, not a word";
    const Case cases[] = {
        {{"list", "abc"}, 1, "", "VOQ: Cannot mix L and T\n" + word + ": for list, give l\n"},
        {{"--test", "abc"}, 1, "", "VOQ: Cannot mix T and E\n" + word + ": for test, give t\n"},
        {{"extract", "abc"}, 1, "", "VOQ: Cannot mix E and X\n" + word + ": for extract, give x\n"},
        {{"-xvf", "abc"}, 1, "", "VOQ: Cannot mix X and V\n" + word + ": see voq --help\n"},
        {{"create", "abc"}, 1, "", "VOQ: Cannot mix C and R\n" + word + ": for create, give a\n"},
        // Short runs of letters are switches, as ever.
        {{"lv", "abc"}, 1, "", "VOQ: Cannot mix L and V\n"},
        {{"a", "n4", "sub"}, 1, "Skipping directory: sub - give sub/* for the files in it.\nNo files were added.\n", ""},
        {{"aw", "n4", "sub"}, 0, "", ""},
    };
    for (const Case& c : cases) {
        Sandbox box;
        box.write("abc.voq", three_entries());
        std::filesystem::create_directory(box.path("sub"));
        box.write("sub/in.txt", "inside\n");
        expect_run(box.run(c.args), c);
        EXPECT_FALSE(box.exists("n4.voq"));
    }
}

// ---------------------------------------------------------------------------
// Printing into a pipe
// ---------------------------------------------------------------------------

// P puts nothing but the members' bytes (each ended by a form feed) on
// standard output; every message goes to standard error.
TEST(Mistakes, PrintingKeepsMessagesOutOfTheData) {
    EntryLayout bad;
    bad.name = "C.TXT";
    bad.coded = "crc fails\n";
    bad.crc = static_cast<std::uint16_t>(crc_of(bad.coded) ^ 1);
    bad.length = static_cast<std::int32_t>(bad.coded.size());
    const Case cases[] = {
        {{"p", "abc", "A.TXT", "nosuch.txt"}, 1, "alpha\n\f", "File not found: nosuch.txt\n"},
        {{"p", "crc"}, 1, "alpha\n\fcrc fails\n\f", "WARNING: File C.TXT fails CRC check\n"},
        {{"p", "hdr"}, 1, "alpha\n\f", "An entry in hdr.voq has a bad header.\nhdrver: 58\n  3 bytes skipped.\n"},
        {{"pw", "crc"}, 0, "alpha\n\fcrc fails\n\f", ""},
        {{"p", "missing"}, 1, "", "VOQ: Archive not found: missing.voq\nUNIX: No such file or directory\n"},
    };
    for (const Case& c : cases) {
        Sandbox box;
        box.write("abc.voq", three_entries());
        box.write("crc.voq", stored_entry("A.TXT", "alpha\n") + entry_bytes(bad) + end_marker());
        box.write("hdr.voq", "XYZ" + stored_entry("A.TXT", "alpha\n") + end_marker());
        expect_run(box.run(c.args), c);
    }
}

// ---------------------------------------------------------------------------
// Progress notes
// ---------------------------------------------------------------------------

// The method's note starts in the same column whether or not the file
// was analysed first; converting reads, then analyses, one blank apart.
TEST(Mistakes, NotesLineUp) {
    Sandbox box;
    box.write("A.TXT", "alpha\n");
    const Case cases[] = {
        {{"a", "one", "A.TXT"}, 0,
         "Creating new archive: one.voq\nAdding file:   A.TXT          analyzing, storing, done. (0%)\n", ""},
        {{"as", "two", "A.TXT"}, 0, "Creating new archive: two.voq\nAdding file:   A.TXT          storing, done. (0%)\n",
         ""},
        {{"c", "one"}, 0, "Converting file: A.TXT          reading, analyzing, storing, done. (0%)\n", ""},
    };
    for (const Case& c : cases) expect_run(box.run(c.args), c);
}

}  // namespace
