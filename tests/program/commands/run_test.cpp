// Tests of R: entries run as programs with their arguments passed
// unchanged, entry selection, messages, the run file's lifetime and the
// working directory.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "program/archive/archive.h"
#include "program/cli/run_state.h"
#include "program/commands/commands.h"
#include "support/archive_builder.h"
#include "support/sandbox.h"
#include "support/unit.h"

namespace {

const std::string ARC = "ARC.voq";

// Writes each argument followed by '|' to out.txt.
const std::string PRINT_ARGS = "#!/bin/sh\nprintf '%s|' \"$@\" > out.txt\n";

// The run's own files left in a directory: the reserved name, the private
// directory and the run file.
std::vector<std::string> run_files(const Sandbox& box, const std::string& dir = ".") {
    std::vector<std::string> left;
    for (const std::string& name : box.list(dir)) {
        if (name.ends_with(".RUN") || std::regex_match(name, std::regex("A[^/]{6}\\.voq(\\..*)?")))
            left.push_back(name);
    }
    return left;
}

std::vector<std::string> with(std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

TEST(Run, ArgumentsArriveUnchangedWithoutAShell) {
    // Blanks, quotes and shell characters are not read by any shell; only
    // a directory part is cut, as from every name.
    const std::vector<std::string> arguments = {"a b", "$(touch pwned)", "x;y", "\"q\"", "it's", "*",
                                                "", "-n", "some/dir/base", "`touch pwned`"};
    const std::string expected = "a b|$(touch pwned)|x;y|\"q\"|it's|*||-n|base|`touch pwned`|";
    struct Case {
        std::string what;
        std::string script;
    };
    const std::vector<Case> cases = {
        {"with #!", PRINT_ARGS},
        {"without #! (run by /bin/sh)", "printf '%s|' \"$@\" > out.txt\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box;
        box.write(ARC, stored_entry("SHOW.SH", c.script) + end_marker());
        RunResult r = box.run(with({"R", ARC, "SHOW.SH"}, arguments));
        EXPECT_EQ(r.out, "Invoking file: SHOW.SH\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(box.read("out.txt"), expected);
        EXPECT_FALSE(box.exists("pwned"));
        EXPECT_EQ(run_files(box), std::vector<std::string>{});
    }
}

// Names that were given but came to nothing (an empty or blank list
// file, an empty name) select nothing: no entry is run, where no names at
// all would run every entry.
TEST(Run, NamesGivenThatCameToNothingRunNothing) {
    for (const std::vector<std::string>& names :
         {std::vector<std::string>{"@empty"}, std::vector<std::string>{"@blank"}, std::vector<std::string>{""}}) {
        SCOPED_TRACE(names[0]);
        Sandbox box;
        box.write(ARC, stored_entry("GO.SH", "#!/bin/sh\necho ran >> ran.txt\n") + end_marker());
        box.write("empty.CMD", "");
        box.write("blank.CMD", " \n\t\n");
        RunResult r = box.run(with({"R", ARC}, names));
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_FALSE(box.exists("ran.txt"));
    }
    // The same archive with no names runs its entry.
    Sandbox box;
    box.write(ARC, stored_entry("GO.SH", "#!/bin/sh\necho ran >> ran.txt\n") + end_marker());
    EXPECT_EQ(box.run({"R", ARC}).status, 0);
    EXPECT_EQ(box.read("ran.txt"), "ran\n");
}

TEST(Run, NamesSelectEntriesInArchiveOrder) {
    // Entries in archive order B1.SH, A2.SH, C3.TXT; each logs its name
    // and its number of arguments.
    auto logger = [](const std::string& name) {
        return stored_entry(name, "#!/bin/sh\necho \"" + name + " $#\" >> log.txt\n");
    };
    const std::string archive = logger("B1.SH") + logger("A2.SH") + logger("C3.TXT") + end_marker();

    struct Case {
        std::vector<std::string> names;
        std::string out;
        std::string log;
    };
    const std::vector<Case> cases = {
        {{}, "Invoking file: B1.SH\nInvoking file: A2.SH\nInvoking file: C3.TXT\n", "B1.SH 0\nA2.SH 0\nC3.TXT 0\n"},
        {{"C3"}, "Invoking file: C3.TXT\n", "C3.TXT 0\n"},
        {{"dir/A2", "x"}, "Invoking file: A2.SH\n", "A2.SH 1\n"},
        {{"*.SH", "x", "y"}, "Invoking file: B1.SH\nInvoking file: A2.SH\n", "B1.SH 2\nA2.SH 2\n"},
        {{"?1.*"}, "Invoking file: B1.SH\n", "B1.SH 0\n"},
        {{"NOPE", "x"}, "", ""},
        {{"b1.sh"}, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.names.empty() ? std::string("(no names)") : c.names[0]);
        Sandbox box;
        box.write(ARC, archive);
        RunResult r = box.run(with({"R", ARC}, c.names));
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(box.read("log.txt"), c.log);
        EXPECT_EQ(run_files(box), std::vector<std::string>{});
    }
}

TEST(Run, NotesSwitchSilencesTheInvokingLine) {
    Sandbox box;
    box.write(ARC, stored_entry("SHOW.SH", PRINT_ARGS) + end_marker());
    RunResult r = box.run({"RN", ARC, "SHOW", "arg"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(box.read("out.txt"), "arg|");
}

TEST(Run, ProgramOutputFollowsTheInvokingLineAndItsStatusIsNotCounted) {
    Sandbox box;
    box.write(ARC, stored_entry("FAIL.SH", "#!/bin/sh\necho from the program\nexit 3\n") +
                       stored_entry("NEXT.SH", "#!/bin/sh\necho next\n") + end_marker());
    RunResult r = box.run({"R", ARC});
    EXPECT_EQ(r.out, "Invoking file: FAIL.SH\nfrom the program\nInvoking file: NEXT.SH\nnext\n");
    EXPECT_EQ(r.status, 0);
}

// The program sees the time zone setting voq was given: none when none
// was set (voq pins its own local time for the run), or the user's.
TEST(Run, ProgramSeesTheTimeZoneSettingItWasGiven) {
    Sandbox box;
    box.write(ARC, stored_entry("TZ.SH", "#!/bin/sh\necho \"TZ=${TZ-unset}\"\n") + end_marker());
    for (const auto& [given, seen] : std::vector<std::pair<std::string, std::string>>{
             {"", "TZ=unset\n"}, {"UTC", "TZ=UTC\n"}, {"Europe/Paris", "TZ=Europe/Paris\n"}}) {
        SCOPED_TRACE(given);
        RunResult r = box.run({"rn", ARC}, "", {{"TZ", given}});
        EXPECT_EQ(r.out, seen);
        EXPECT_EQ(r.status, 0);
    }
}

// A damaged program is never run. Its failure is counted once: by the
// CRC warning, or silently under W, which hides the warning but must not
// turn the run into a success.
TEST(Run, EntryFailingCrcIsNotRun) {
    struct Case {
        std::string first;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"R", "Invoking file: BAD.SH\nWARNING: File BAD.SH fails CRC check\nInvoking file: GOOD.SH\n"},
        {"RW", "Invoking file: BAD.SH\nInvoking file: GOOD.SH\n"},
        {"RN", "WARNING: File BAD.SH fails CRC check\n"},
    };
    const std::string script = "#!/bin/sh\necho ran > ran.txt\n";
    EntryLayout bad;
    bad.name = "BAD.SH";
    bad.coded = script;
    bad.crc = static_cast<std::uint16_t>(crc_of(script) ^ 1);
    bad.length = static_cast<std::int32_t>(script.size());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first);
        Sandbox box;
        box.write(ARC, entry_bytes(bad) + stored_entry("GOOD.SH", "#!/bin/sh\necho good > good.txt\n") + end_marker());
        RunResult r = box.run({c.first, ARC});
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 1);
        EXPECT_FALSE(box.exists("ran.txt"));
        EXPECT_EQ(box.read("good.txt"), "good\n");
        EXPECT_EQ(run_files(box), std::vector<std::string>{});
    }
}

// A program that cannot be started is a counted error with a message
// (counted under W as well, without the message): a script whose
// interpreter is missing cannot be executed, and a file without "#!" that
// the shell cannot run ends the shell with status 127. The program's own
// failure, even with status 127, stays uncounted.
TEST(Run, ProgramThatCannotBeStartedIsACountedError) {
    struct Case {
        std::string what;
        std::string first;
        std::string program;
        std::string out;
        int status;
    };
    const std::vector<Case> cases = {
        {"missing interpreter", "R", "#!/nonexistent/interpreter\n",
         "Invoking file: P.SH\nCannot run P.SH\nInvoking file: NEXT.SH\n", 1},
        {"missing interpreter under W", "RW", "#!/nonexistent/interpreter\n",
         "Invoking file: P.SH\nInvoking file: NEXT.SH\n", 1},
        {"shell cannot run it", "R", "nonexistent-command-of-voq-tests\n",
         "Invoking file: P.SH\nCannot run P.SH\nInvoking file: NEXT.SH\n", 1},
        {"program exits 127 itself", "R", "#!/bin/sh\nexit 127\n",
         "Invoking file: P.SH\nInvoking file: NEXT.SH\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box;
        box.write(ARC, stored_entry("P.SH", c.program) + stored_entry("NEXT.SH", "#!/bin/sh\necho next > next.txt\n") +
                           end_marker());
        RunResult r = box.run({c.first, ARC});
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(box.read("next.txt"), "next\n");
        EXPECT_EQ(run_files(box), std::vector<std::string>{});
    }
}

// The invoking line and the CRC warning show a hostile entry name with
// its control bytes as '?'.
TEST(Run, EntryNamesReachTheTerminalPrintable) {
    Sandbox box;
    const std::string name = "\x1b]0;X\x07\r.SH";
    EntryLayout bad;
    bad.name = name;
    bad.coded = "#!/bin/sh\necho ran > ran.txt\n";
    bad.crc = static_cast<std::uint16_t>(crc_of(bad.coded) ^ 1);
    bad.length = static_cast<std::int32_t>(bad.coded.size());
    box.write(ARC, entry_bytes(bad) + end_marker());
    RunResult r = box.run({"R", ARC});
    EXPECT_EQ(r.out, "Invoking file: ?]0;X??.SH\nWARNING: File ?]0;X??.SH fails CRC check\n");
    EXPECT_EQ(r.status, 1);
}

TEST(Run, ProgramChangingDirectoryDoesNotMoveTheRun) {
    // The first program works in a subdirectory; the second one, and the
    // archive's restamping under K, still find the names where they were.
    Sandbox box;
    box.write(ARC, stored_entry("AWAY.SH", "#!/bin/sh\nmkdir -p sub && cd sub && echo one > where.txt\n") +
                       stored_entry("HOME.SH", "#!/bin/sh\necho two > where.txt\n") + end_marker());
    RunResult r = box.run({"RK", ARC});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(box.read("sub/where.txt"), "one\n");
    EXPECT_EQ(box.read("where.txt"), "two\n");
    EXPECT_EQ(box.mtime(ARC), 804865530);  // 4 Jul 1995 13:45:30 UTC
    EXPECT_EQ(run_files(box), std::vector<std::string>{});
    EXPECT_EQ(run_files(box, "sub"), std::vector<std::string>{});
}

TEST(Run, RunFileLivesInTheTemporaryDirectory) {
    Sandbox box;
    std::filesystem::create_directory(box.path("tmp"));
    box.write(ARC, stored_entry("NAME.SH", "#!/bin/sh\nprintf '%s' \"$0\" > name.txt\nls -l \"$0\" > mode.txt\n"
                                           "ls -ld \"${0%/*}\" > dir.txt\n") +
                       end_marker());
    RunResult r = box.run({"R", ARC}, "", {{"VOQTEMP", "tmp"}});
    EXPECT_EQ(r.status, 0);
    // In a private directory of its own, beside the reserved name.
    EXPECT_TRUE(std::regex_match(box.read("name.txt"), std::regex("tmp/(A[^/]{6}\\.voq)\\.[^/]{6}/\\1\\.RUN")))
        << box.read("name.txt");
    EXPECT_TRUE(box.read("mode.txt").starts_with("-rwx------")) << box.read("mode.txt");
    EXPECT_TRUE(box.read("dir.txt").starts_with("drwx------")) << box.read("dir.txt");
    EXPECT_EQ(box.list("tmp"), std::vector<std::string>{});
}

// A temporary directory whose name starts with '-' never reaches the
// shell as an option.
TEST(Run, TemporaryDirectoryStartingWithADashIsNoOption) {
    Sandbox box;
    std::filesystem::create_directory(box.path("-x"));
    // No "#!" line: the file goes to /bin/sh.
    box.write(ARC, stored_entry("GO.SH", "echo ran > ran.txt\n") + end_marker());
    RunResult r = box.run({"R", ARC}, "", {{"VOQTEMP", "-x"}});
    EXPECT_EQ(r.out, "Invoking file: GO.SH\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(box.read("ran.txt"), "ran\n");
    EXPECT_EQ(box.list("-x"), std::vector<std::string>{});
}

TEST(Run, RunFileThatCannotBeDeletedStopsTheNextEntry) {
    // The first program puts a directory where its run file was, so the
    // run file cannot be deleted and is still there for the next entry.
    Sandbox box;
    box.write(ARC, stored_entry("ONE.SH", "#!/bin/sh\nrm \"$0\" && mkdir \"$0\"\n") +
                       stored_entry("TWO.SH", "#!/bin/sh\necho two > two.txt\n") + end_marker());
    RunResult r = box.run({"R", ARC});
    const std::string name = "\\./(A[^/]{6}\\.voq)\\.[^/]{6}/\\1\\.RUN";
    EXPECT_TRUE(std::regex_match(r.out, std::regex("Invoking file: ONE.SH\nCannot unsave temporary file " + name + "\n")))
        << r.out;
    EXPECT_TRUE(std::regex_search(r.err, std::regex("^VOQ: Temporary file " + name + " already exists\nUNIX: ")))
        << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(box.exists("two.txt"));

    EXPECT_EQ(run_files(box), std::vector<std::string>{});

    // With W the failed deletion is neither reported nor counted; the run
    // file is still made only exclusively.
    Sandbox quiet;
    quiet.write(ARC, box.read(ARC));
    r = quiet.run({"RW", ARC});
    EXPECT_EQ(r.out, "Invoking file: ONE.SH\n");
    EXPECT_TRUE(std::regex_search(r.err, std::regex("^VOQ: Temporary file " + name + " already exists\n")))
        << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(quiet.exists("two.txt"));
    EXPECT_EQ(run_files(quiet), std::vector<std::string>{});
}

// In-process: a file planted beforehand under the name the run file had
// when it lay beside the reserved name (in a shared temporary directory
// another user can make it, then swap its contents before it runs).
class RunFileExists : public ::testing::Test {
protected:
    void SetUp() override {
        reset_run_state();
        char pattern[] = "/tmp/voq-run-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        temp_prefix = dir_ + "/AFIXED.voq";
        run_file_ = temp_prefix + ".RUN";
        archive.archive_name = dir_ + "/ARC.voq";
        write(archive.archive_name,
              stored_entry("GO.SH", "#!/bin/sh\necho ran > '" + dir_ + "/ran.txt'\n") + end_marker());
        write(run_file_, "left by someone");
    }
    void TearDown() override {
        if (archive.read_stream != nullptr) std::fclose(archive.read_stream);
        archive.read_stream = nullptr;
        std::filesystem::remove_all(dir_);
    }
    static void write(const std::string& path, const std::string& bytes) {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }

    std::string dir_;
    std::string run_file_;
};

TEST_F(RunFileExists, IsNeverWrittenWithOrWithoutW) {
    for (const bool warnings : {true, false}) {
        SCOPED_TRACE(warnings);
        options.show_warnings = warnings;
        std::filesystem::remove(dir_ + "/ran.txt");
        std::vector<std::string> names = {"GO"};
        StdoutCapture capture;
        run_member(names);
        EXPECT_EQ(capture.finish(), "Invoking file: GO.SH\n");
        EXPECT_EQ(read_file(dir_ + "/ran.txt"), "ran\n");
        EXPECT_EQ(read_file(run_file_), "left by someone");
        EXPECT_EQ(error_count, 0);
    }
    remove_temp_files();
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) left.push_back(entry.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"AFIXED.voq.RUN", "ARC.voq", "ran.txt"}));
}

}  // namespace
