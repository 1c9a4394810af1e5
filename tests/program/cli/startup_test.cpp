/*
 * Checks how a run reads its command line: the first argument with its command letter, switches
 * and password, then the names and list files, and the flags that stand alone. The first half
 * calls the start-up functions in process. Their results land in globals such as options,
 * command_letter and name_list, and a fatal error arrives as a FatalTrapped exception, so the run
 * state has to be reset for a fresh case. The second half runs the built program in a sandbox and
 * compares exit status, output, error text and the files left behind.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "program/cli/run_state.h"
#include "program/cli/startup.h"
#include "support/archive_builder.h"
#include "support/fault_run.h"
#include "support/sandbox.h"
#include "support/unit.h"

namespace {

// ---------------------------------------------------------------------------
// First argument, in process
// ---------------------------------------------------------------------------

// Reads an argument as start-up does: upper-cased, with a writable copy of
// the raw text standing in for the process's argument memory.
std::string read_argument(const std::string& raw_text) {
    // Only the letters a to z are changed, so the result does not depend on the locale.
    std::string upper = raw_text;
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    std::string raw = raw_text;
    // The parser gets both texts: it takes letters and password from the upper-cased one and
    // overwrites the password in the raw one. Returning the raw copy lets a test see what was
    // hidden.
    read_first_argument(upper, raw.data());
    return raw;
}

TEST(FirstArgument, CommandAndSwitches) {
    struct Case {
        const char* argument;
        char command;
        bool keep_backup, image_mode, special_mode, show_notes, overwrite, squash, store_only, show_warnings;
    };
    const Case cases[] = {
        {"L", 'L', false, true, false, true, false, false, false, true},
        {"-l", 'L', false, true, false, true, false, false, false, true},
        {"/l", 'L', false, true, false, true, false, false, false, true},
        {"xi", 'X', false, false, false, true, false, false, false, true},
        {"XII", 'X', false, true, false, true, false, false, false, true},
        {"bkNoqSwA", 'A', true, true, true, false, true, true, true, false},
        {"-b-/a", 'A', true, true, false, true, false, false, false, true},
        {"wv", 'V', false, true, false, true, false, false, false, false},
    };
    for (const Case& c : cases) {
        // Options and the command letter are globals, so without a reset the switches of one case
        // would carry over into the next.
        reset_run_state();
        read_argument(c.argument);
        SCOPED_TRACE(c.argument);
        EXPECT_EQ(command_letter, c.command);
        EXPECT_EQ(options.keep_backup, c.keep_backup);
        EXPECT_EQ(options.image_mode, c.image_mode);
        EXPECT_EQ(options.special_mode, c.special_mode);
        EXPECT_EQ(options.show_notes, c.show_notes);
        EXPECT_EQ(options.overwrite, c.overwrite);
        EXPECT_EQ(options.squash, c.squash);
        EXPECT_EQ(options.store_only, c.store_only);
        EXPECT_EQ(options.show_warnings, c.show_warnings);
        EXPECT_FALSE(options.has_password);
        EXPECT_FALSE(options.verbose_list);  // set only by the dispatch of V
    }
}

TEST(FirstArgument, PasswordTakesTheRestAndIsHidden) {
    reset_run_state();
    // The L and the G stay readable and the six characters after them become six stars, so the
    // argument keeps its length. The stored password comes from the upper-cased text.
    EXPECT_EQ(read_argument("lgsecret"), "lg******");
    EXPECT_EQ(command_letter, 'L');
    EXPECT_TRUE(options.has_password);
    EXPECT_EQ(options.password, "SECRET");

    // Letters after the G belong to the password, not to the command line.
    reset_run_state();
    // Read as switches, w and b would turn warnings off and backups on, and L would clash with the
    // command A. None of that happens once G has been seen.
    EXPECT_EQ(read_argument("aGwbL"), "aG***");
    EXPECT_EQ(command_letter, 'A');
    EXPECT_EQ(options.password, "WBL");
    EXPECT_TRUE(options.show_warnings);
    EXPECT_FALSE(options.keep_backup);

    // A G at the end gives an empty password.
    reset_run_state();
    // There is nothing to overwrite, but has_password is still set, which tells an empty password
    // from none at all.
    EXPECT_EQ(read_argument("xg"), "xg");
    EXPECT_TRUE(options.has_password);
    EXPECT_EQ(options.password, "");
}

TEST(FirstArgument, Failures) {
    // Switches alone are no command, and in GL the L is part of the password, so none is left. A
    // second command letter is refused even when it repeats the first. In "L G" the blank is met
    // before the G and is reported as an unknown command.
    const std::pair<const char*, const char*> cases[] = {
        {"", "I have nothing to do!"},
        {"BW", "I have nothing to do!"},
        {"-", "I have nothing to do!"},
        {"GL", "I have nothing to do!"},
        {"lv", "Cannot mix L and V"},
        {"LL", "Cannot mix L and L"},
        {"ax", "Cannot mix A and X"},
        {"LZ", "Z is an unknown command"},
        {"L5", "5 is an unknown command"},
        {"L G", "  is an unknown command"},
    };
    for (const auto& [argument, message] : cases) {
        reset_run_state();
        try {
            // A fatal error leaves by exception here, so the next line is reached only if the
            // argument was wrongly accepted.
            read_argument(argument);
            ADD_FAILURE() << "no failure for '" << argument << "'";
        } catch (const FatalTrapped& trapped) {
            EXPECT_EQ(trapped.message, message) << argument;
        }
    }
}

// ---------------------------------------------------------------------------
// List files, in process
// ---------------------------------------------------------------------------

class ListFiles : public ::testing::Test {
protected:
    void SetUp() override {
        reset_run_state();
        // An absolute prefix, so the list files are found without changing the working directory.
        dir = box.dir().string() + "/";
    }

    // Builds name_list from the arguments, as start-up does.
    std::vector<std::string> build(std::vector<std::string> arguments) {
        // The pointers lead into the strings of the by-value parameter, which stay alive and
        // writable for the whole call. The vector of strings must not grow meanwhile, or they
        // would dangle. No program name or command comes first: the pointers are the names alone.
        std::vector<char*> pointers;
        for (std::string& argument : arguments) pointers.push_back(argument.data());
        build_name_list(static_cast<int>(pointers.size()), pointers.data());
        return name_list;
    }

    // Gives the fatal message, or a fixed text when the run did not end, so that a missing failure
    // shows up as a plain mismatch.
    std::string failure(std::vector<std::string> arguments) {
        try {
            build(std::move(arguments));
        } catch (const FatalTrapped& trapped) {
            return trapped.message;
        }
        return "no failure";
    }

    Sandbox box;
    std::string dir;
};

TEST_F(ListFiles, NamesOfListFilesFollowThePlainNames) {
    box.write("L1.CMD", "X\nY\n");
    box.write("L2.CMD", "Z");
    // Plain names are taken in a first pass and list files are read afterwards in the order given,
    // so A and B come before X, although L1 was named first.
    EXPECT_EQ(build({"@" + dir + "L1", "A", "@" + dir + "L2", "B"}),
              (std::vector<std::string>{"A", "B", "X", "Y", "Z"}));
    // An empty result after the call above shows that each build starts a new list instead of
    // adding to the old one.
    EXPECT_EQ(build({}), std::vector<std::string>{});
}

TEST_F(ListFiles, NestedListFilesAreExpandedWhenReached) {
    box.write("L1.CMD", "X @" + dir + "L3 Y");
    box.write("L2.CMD", "Z");
    box.write("L3.CMD", "W");
    // A list file named inside another joins the end of the queue. L1 gives X and Y and puts L3
    // behind L2, so Z comes before W.
    EXPECT_EQ(build({"@" + dir + "L1", "A", "@" + dir + "L2", "B"}),
              (std::vector<std::string>{"A", "B", "X", "Y", "Z", "W"}));
}

// A word longer than 99 characters is an error and is left out whole:
// split, its tail could name an unrelated file.
TEST_F(ListFiles, WordsAreSplitAtBlanksAndLongerWordsAreLeftOut) {
    // 99 characters is the longest word accepted; the words of 100 and 150 around it are left out.
    const std::string longest(99, 'k');
    box.write("WORDS.CMD", "A.TXT   B.TXT\r\n\tC.TXT\n\n " + std::string(150, 'n') + " " + longest + " " +
                               std::string(100, 'm') + "\nD.TXT");
    StdoutCapture out;
    // Blanks, tabs, carriage returns and line feeds all separate words, and a run of them makes no
    // empty name.
    EXPECT_EQ(build({"@" + dir + "WORDS"}), (std::vector<std::string>{"A.TXT", "B.TXT", "C.TXT", longest, "D.TXT"}));
    const std::string line = "Name too long in list of files " + dir + "WORDS.CMD\n";
    // One line for each word left out, naming the list file but not the word. The reading goes on
    // after it, as D.TXT shows.
    EXPECT_EQ(out.finish(), line + line);
    EXPECT_EQ(error_count, 2);
}

// A list file that opens but cannot be read (a directory) ends the run
// like a missing one, instead of passing for an empty list.
TEST_F(ListFiles, UnreadableListFileEndsTheRun) {
    std::filesystem::create_directory(box.path("DIR.CMD"));
    EXPECT_EQ(failure({"A", "@" + dir + "DIR"}), "Cannot read list of files in " + dir + "DIR.CMD");
}

TEST_F(ListFiles, ListFileNamesFollowTheNameRules) {
    box.write("FILES.CMD", "cmd");
    box.write("FILES.TXT", "txt");
    box.write("sub/ALLMYFIL.CMD", "cut");
    box.write("EMPTY.CMD", " \n\t\n");
    // A name without an extension gets .CMD, so FILES reads FILES.CMD, while FILES.TXT is read as
    // it stands. ALLMYFILES has ten letters and is cut to eight before .CMD is added. A file of
    // blanks adds no names and is no error.
    EXPECT_EQ(build({"@" + dir + "FILES", "@" + dir + "FILES.TXT", "@" + dir + "sub/ALLMYFILES", "@" + dir + "EMPTY"}),
              (std::vector<std::string>{"cmd", "txt", "cut"}));
}

TEST_F(ListFiles, MissingListFile) {
    // The message gives the name with the added extension, which is the file that was really
    // looked for.
    EXPECT_EQ(failure({"A", "@" + dir + "NOPE"}), "Cannot read list of files in " + dir + "NOPE.CMD");
}

TEST_F(ListFiles, SelfReferenceEndsTheRun) {
    box.write("SELF.CMD", "A @" + dir + "SELF");
    EXPECT_EQ(failure({"@" + dir + "SELF"}), "List file " + dir + "SELF.CMD refers to itself");

    // A loop through three files. ONE is reached again as ONE.CMD, so names are compared after the
    // extension has been added. The message names the file that is met again, not the one that
    // holds the reference.
    box.write("ONE.CMD", "A @" + dir + "TWO");
    box.write("TWO.CMD", "B @" + dir + "THREE.CMD");
    box.write("THREE.CMD", "C @" + dir + "ONE.CMD");
    EXPECT_EQ(failure({"X", "@" + dir + "ONE"}), "List file " + dir + "ONE.CMD refers to itself");
}

TEST_F(ListFiles, TheSameListFileTwiceIsNoLoop) {
    box.write("L2.CMD", "Z");
    box.write("L1.CMD", "@" + dir + "L2 @" + dir + "L2");
    box.write("L3.CMD", "@" + dir + "L2");
    // L2 is read four times: once directly, twice from L1 and once from L3. A loop exists only
    // when a file is among those that led to it, so repeated reading on separate paths is allowed.
    EXPECT_EQ(build({"@" + dir + "L2", "@" + dir + "L1", "@" + dir + "L3"}),
              (std::vector<std::string>{"Z", "Z", "Z", "Z"}));
}

// A chain of list files each naming the next one twice doubles the reads
// at every link: the run ends at the bound instead of running without
// end. A long chain of single references stays within it.
TEST_F(ListFiles, ChainThatDoublesAtEveryLinkEndsAtTheBound) {
    // File number i is read 2^i times, so 24 links would take 2^24 - 1 = 16,777,215 reads, far
    // beyond the bound of 100,000.
    const int links = 24;
    for (int i = 0; i < links; ++i) {
        const std::string next = "@" + dir + "C" + std::to_string(i + 1);
        box.write("C" + std::to_string(i) + ".CMD", i + 1 < links ? next + " " + next : "END");
    }
    // The number after the C is left open, so the test does not depend on which link the bound
    // falls in.
    EXPECT_TRUE(failure({"@" + dir + "C0"}).starts_with("Too many list files: more than 100000 read at @" + dir + "C"));

    // Many references to one small list file are no chain: each is read.
    box.write("ONE.CMD", "W");
    std::string many;
    // 20,000 reads stay below the bound, and each gives one W.
    for (int i = 0; i < 20000; ++i) many += "@" + dir + "ONE ";
    box.write("MANY.CMD", many);
    EXPECT_EQ(build({"@" + dir + "MANY"}), std::vector<std::string>(20000, "W"));

    // S0 to S499 each hold one name and a reference to the next file. With the plain FIRST and the
    // LAST in S500 that makes 1 + 500 + 1 = 502 names.
    for (int i = 0; i < 500; ++i)
        box.write("S" + std::to_string(i) + ".CMD", "W" + std::to_string(i) + " @" + dir + "S" + std::to_string(i + 1));
    box.write("S500.CMD", "LAST");
    const std::vector<std::string> names = build({"@" + dir + "S0", "FIRST"});
    ASSERT_EQ(names.size(), 502u);
    EXPECT_EQ(names.front(), "FIRST");
    EXPECT_EQ(names[1], "W0");
    EXPECT_EQ(names.back(), "LAST");
}

// ---------------------------------------------------------------------------
// The program
// ---------------------------------------------------------------------------

std::size_t line_count(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

TEST(Startup, TooFewArgumentsPrintTheUsageText) {
    Sandbox box;
    // A command letter without an archive name counts as too few arguments, just like no arguments
    // at all. The text goes to standard output although the status is 1.
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"l"}}) {
        RunResult r = box.run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "");
        // 26 pieces, three of which continue on the next piece's line.
        EXPECT_EQ(line_count(r.out), 23u);
        EXPECT_TRUE(r.out.starts_with("VOQ ")) << r.out;
        EXPECT_EQ(box.list(), std::vector<std::string>{});
    }
}

// --help and --version, each as the whole first argument, answer on
// standard output and succeed; they need no temporary directory and leave
// no file behind.
TEST(Startup, HelpAndVersionFlags) {
    Sandbox box;
    // Taken from a run without arguments, so the flag must print exactly the same text and differ
    // only in its status.
    const std::string usage = box.run({}).out;
    ASSERT_TRUE(usage.starts_with("VOQ ")) << usage;
    const std::string version = std::string("VOQ ") + VOQ_VERSION + "\n";
    // An ordinary command fails when VOQTEMP names a missing directory, so success here shows that
    // the flags are answered before a temporary file is made.
    const std::map<std::string, std::string> no_temp = {{"VOQTEMP", box.dir().string() + "/missing"}};
    const struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"--help"}, usage},
        {{"--help", "ARC", "a.txt"}, usage},
        {{"--version"}, version},
        {{"--version", "ARC"}, version},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.size() > 1 ? c.args[0] + " " + c.args[1] : c.args[0]);
        RunResult r = box.run(c.args, "", no_temp);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(box.list(), std::vector<std::string>{});
    // One line: the name and the version, three numbers.
    EXPECT_EQ(line_count(version), 1u);
    EXPECT_EQ(std::count(version.begin(), version.end(), '.'), 2);
}

// Anything else beginning with dashes is read as a first argument, as
// ever: the dashes are ignored and the letters are commands and switches.
TEST(Startup, OnlyTheWholeFlagsChangeMeaning) {
    // The flags are matched exactly, including case. In --Version the V is taken as a command and
    // the E as a second one, hence the clash. As a second argument, --help is an archive name and
    // gets the default extension.
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{"--HELP", "ARC"}, "VOQ: H is an unknown command\n"},
        {{"-help", "ARC"}, "VOQ: H is an unknown command\n"},
        {{"--Version", "ARC"}, "VOQ: Cannot mix V and E\n"},
        {{"--versions", "ARC"}, "VOQ: Cannot mix V and E\n"},
        {{"l", "--help"}, "VOQ: Archive not found: --help.voq\n"},
    };
    Sandbox box;
    for (const auto& [args, first_line] : cases) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        RunResult r = box.run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.err.starts_with(first_line)) << r.err;
    }
    // Too few arguments still give the usage text and status 1.
    RunResult r = box.run({"-h"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, box.run({}).out);
}

TEST(Startup, FlagsReportAWriteFailure) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    Sandbox box;
    for (const char* flag : {"--help", "--version"}) {
        FaultRun job;
        job.args = {flag};
        // Every write to /dev/full fails with ENOSPC. Output may be buffered, so the failure can
        // appear as late as the final flush and must still change the status.
        job.stdout_path = "/dev/full";
        FaultResult r = run_faulty(box, job);
        EXPECT_EQ(r.status, 1) << flag;
        EXPECT_EQ(r.err, "VOQ: Write fail\nUNIX: No space left on device\n") << flag;
    }
}

TEST(Startup, FirstArgumentMessages) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "VOQ: I have nothing to do!\n"},
        {"bw", "VOQ: I have nothing to do!\n"},
        {"-", "VOQ: I have nothing to do!\n"},
        {"gl", "VOQ: I have nothing to do!\n"},
        {"lv", "VOQ: Cannot mix L and V\n"},
        {"LZ", "VOQ: Z is an unknown command\n"},
        {"l5", "VOQ: 5 is an unknown command\n"},
    };
    Sandbox box;
    for (const auto& [argument, first_line] : cases) {
        // The archive name is there only so that the run has enough arguments and gets as far as
        // reading the first one.
        RunResult r = box.run({argument, "ARC"});
        SCOPED_TRACE(argument);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        // No system call failed: no "UNIX:" line.
        EXPECT_EQ(r.err, first_line);
        // The reserved temporary file is gone.
        EXPECT_EQ(box.list(), std::vector<std::string>{});
    }
}

TEST(Startup, TemporaryDirectoryFromTheEnvironment) {
    Sandbox box;
    const std::string missing = box.dir().string() + "/missing";
    // The X's appear unreplaced in the message, because no file was created. The directory and the
    // file name are joined with a single slash.
    const std::string message = "voq: can't create temp file " + missing + "/AXXXXXX.voq: No such file or directory\n";
    for (const char* variable : {"VOQTEMP", "TMPDIR", "TMP", "TEMP"}) {
        RunResult r = box.run({"d", "ARC"}, "", {{variable, missing}});
        EXPECT_EQ(r.status, 1) << variable;
        EXPECT_EQ(r.err, message) << variable;
        EXPECT_EQ(r.out, "");
    }
    // A separator already at the end is not doubled.
    EXPECT_EQ(box.run({"d", "ARC"}, "", {{"VOQTEMP", missing + "/"}}).err, message);
    // The first variable that is set wins.
    EXPECT_EQ(box.run({"d", "ARC"}, "", {{"TMPDIR", missing}, {"TMP", box.dir().string()}}).err, message);
    // VOQTEMP comes before TMPDIR, so the missing directory is never used. The error about Z
    // proves it: the run got past the temporary file and failed later, and it removed that file on
    // the way out.
    RunResult r = box.run({"dz", "ARC"}, "", {{"VOQTEMP", box.dir().string()}, {"TMPDIR", missing}});
    EXPECT_TRUE(r.err.starts_with("VOQ: Z is an unknown command\n")) << r.err;
    EXPECT_EQ(box.list(), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------
// The program, through the listing
// ---------------------------------------------------------------------------

const char* const EMPTY_LISTING_HEAD =
    "Name          Length    Date     \n"
    "============  ========  =========\n"
    "        ====  ========\n"
    "Total      0         0\n";

TEST(Startup, ArchiveNameGetsTheDefaultExtension) {
    Sandbox box;
    box.write("DATA.voq", end_marker());
    box.write("VERYLONG.voq", end_marker());
    box.write("PLAIN", end_marker());
    std::filesystem::create_directory(box.path("OLD"));
    box.write("OLD.voq", end_marker());

    // DATA is found as DATA.voq, and VERYLONGNAME is cut to eight letters before the extension is
    // added. PLAIN exists under its own name and is opened as it is. OLD is a directory, so it is
    // passed over in favour of OLD.voq.
    for (const char* name : {"DATA", "DATA.voq", "VERYLONGNAME", "PLAIN", "OLD"}) {
        RunResult r = box.run({"l", name});
        EXPECT_EQ(r.status, 0) << name << r.err;
        EXPECT_EQ(r.out, EMPTY_LISTING_HEAD) << name;
    }
    RunResult r = box.run({"l", "NOPE"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("VOQ: Archive not found: NOPE.voq\n")) << r.err;
}

TEST(Startup, NamesFromStandardInputAndExitStatus) {
    Sandbox box;
    box.write("L1.CMD", "X Y");
    box.write("L2.CMD", "Z");
    box.write("E.voq", end_marker());
    // A lone @ reads names from standard input and takes its turn among the list files. A and B
    // come first as plain names, then L1, standard input and L2 in the order given. None of the
    // eight names is in the empty archive, so the status is 8.
    RunResult r = box.run({"-l", "E", "@L1", "A", "@", "@L2", "B"}, "S1  S2\nS3\n");
    EXPECT_EQ(r.out, std::string(EMPTY_LISTING_HEAD) +
                         "File not found: A\nFile not found: B\nFile not found: X\nFile not found: Y\n"
                         "File not found: S1\nFile not found: S2\nFile not found: S3\nFile not found: Z\n");
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(box.list(), (std::vector<std::string>{"E.voq", "L1.CMD", "L2.CMD"}));

    // The exit status is capped at 255.
    std::string many;
    // A process status keeps only eight bits: uncapped, 300 would arrive as 44, and 256 as 0,
    // which means success.
    for (int i = 0; i < 300; ++i) {
        many += 'N';
        many += std::to_string(i);
        many += '\n';
    }
    r = box.run({"/ln", "E", "@"}, many);
    EXPECT_EQ(r.status, 0);  // N: unmatched names are not reported
    r = box.run({"l", "E", "@"}, many);
    EXPECT_EQ(r.status, 255);
}

TEST(Startup, SelfReferencingListFileFromTheCommandLine) {
    Sandbox box;
    box.write("E.voq", end_marker());
    box.write("SELF.CMD", "A @SELF");
    RunResult r = box.run({"l", "E", "@SELF"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "VOQ: List file SELF.CMD refers to itself\n");
    // The list files are read before the listing starts, so not even its heading is printed.
    EXPECT_EQ(r.out, "");
}

TEST(Startup, WriteFailureOnStandardOutput) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    Sandbox box;
    box.write("E.voq", end_marker());
    const std::string err_path = box.path("err").string();
    // Started by hand so that standard output is /dev/full while the error text goes to a file
    // that can be read afterwards.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Failures of the set-up leave with 126 and a failed exec with 127, so neither can be
        // taken for the expected status 1.
        if (::chdir(box.dir().c_str()) != 0) ::_exit(126);
        int out_fd = ::open("/dev/full", O_WRONLY);
        // This file lies inside the sandbox, which is why err appears in the final listing beside
        // the archive.
        int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out_fd < 0 || err_fd < 0) ::_exit(126);
        ::dup2(out_fd, 1);
        ::dup2(err_fd, 2);
        ::unsetenv("VOQTEMP");
        ::unsetenv("TMPDIR");
        ::unsetenv("TMP");
        ::unsetenv("TEMP");
        ::execl(VOQ_BINARY, VOQ_BINARY, "l", "E", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int wait_status = 0;
    ::waitpid(pid, &wait_status, 0);
    ASSERT_TRUE(WIFEXITED(wait_status));
    EXPECT_EQ(WEXITSTATUS(wait_status), 1);
    // The UNIX line appears here because a system call failed; the argument errors tested above
    // have none.
    EXPECT_EQ(box.read("err"), "VOQ: Write fail\nUNIX: No space left on device\n");
    EXPECT_EQ(box.list(), (std::vector<std::string>{"E.voq", "err"}));
}

}  // namespace
