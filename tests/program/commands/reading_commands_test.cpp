// What the reading commands (L, V, T, P, X, E, and R as far as it reads)
// need from the system: no writable temporary directory, and an archive
// that is a regular file. A device or pipe named as the archive ends the
// run at once instead of being read for ever or listed as junk.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/archive_builder.h"
#include "support/fault_run.h"
#include "support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

const std::string LIST_HEAD =
    "Name          Length    Date     \n"
    "============  ========  =========\n";

std::string sample() { return stored_entry("A.TXT", "alpha\n") + stored_entry("B.TXT", "beta\n") + end_marker(); }

// Only the commands that write temporary files reserve the temporary
// name: the others work with the temporary directory missing, or with a
// current directory they may not write in, and leave nothing behind.
TEST(ReadingCommands, NeedNoTemporaryDirectory) {
    struct Case {
        Names args;
        std::string out;
    };
    const std::vector<Case> cases = {
        {{"l", "T.voq"},
         LIST_HEAD + "A.TXT                6   4 Jul 95\nB.TXT                5   4 Jul 95\n"
                     "        ====  ========\nTotal      2        11\n"},
        {{"ln", "T.voq"}, "A.TXT\nB.TXT\n"},
        {{"t", "T.voq"}, "Testing file: A.TXT         okay\nTesting file: B.TXT         okay\nNo errors detected\n"},
        {{"p", "T.voq", "B.TXT"}, "beta\n\f"},
        {{"x", "T.voq", "out/*.*"}, "Extracting file: out/A.TXT\nExtracting file: out/B.TXT\n"},
        {{"e", "T.voq", "out/A.TXT"}, "Extracting file: out/A.TXT\n"},
    };
    for (const std::string setting : {"VOQTEMP missing", "TMPDIR missing", "read-only directory"}) {
        if (setting == "read-only directory" && ::geteuid() == 0) continue;  // permissions do not bind root
        for (const Case& c : cases) {
            SCOPED_TRACE(setting + ": " + c.args[0]);
            Sandbox box;
            box.write("T.voq", sample());
            fs::create_directory(box.path("out"));
            std::map<std::string, std::string> env;
            if (setting == "VOQTEMP missing") env["VOQTEMP"] = box.path("missing").string();
            if (setting == "TMPDIR missing") env["TMPDIR"] = box.path("missing").string();
            if (setting == "read-only directory") ::chmod(box.dir().c_str(), 0555);
            RunResult r = box.run(c.args, "", env);
            ::chmod(box.dir().c_str(), 0755);
            EXPECT_EQ(r.out, c.out);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(box.list(), (Names{"T.voq", "out"}));
            if (c.args[0] == "x") { EXPECT_EQ(box.list("out"), (Names{"A.TXT", "B.TXT"})); }
        }
    }
}

// A command that writes temporary files still needs the directory.
TEST(ReadingCommands, RunStillReservesTheTemporaryName) {
    Sandbox box;
    box.write("T.voq", sample());
    const std::string missing = box.path("missing").string();
    RunResult r = box.run({"r", "T.voq", "A"}, "", {{"VOQTEMP", missing}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "voq: can't create temp file " + missing + "/AXXXXXX.voq: No such file or directory\n");
    EXPECT_EQ(box.list(), Names{"T.voq"});
}

// Only a regular file is an archive: a device would be read without end
// (/dev/zero), a pipe would be listed as junk, and one without a writer
// would block the opening. Each is a fatal error at once, for every
// command that reads the archive, with nothing left behind.
TEST(ReadingCommands, ArchiveThatIsNoRegularFileIsFatal) {
    const std::vector<std::string> archives = {"/dev/zero", "/dev/null", "fifo.voq"};
    const std::vector<Names> commands = {{"l"}, {"vn"}, {"t"}, {"x"}, {"e"}, {"p"}, {"r", "A"}};
    for (const std::string& archive : archives) {
        for (const Names& command : commands) {
            SCOPED_TRACE(archive + ": " + command[0]);
            Sandbox box;
            ASSERT_EQ(::mkfifo(box.path("fifo.voq").c_str(), 0600), 0);
            FaultRun job;
            job.args = {command[0], archive};
            job.args.insert(job.args.end(), command.begin() + 1, command.end());
            job.time_limit = 20;
            FaultResult r = run_faulty(box, job);
            EXPECT_FALSE(r.timed_out) << "the run hung";
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "VOQ: Cannot read archive: " + archive + "\nUNIX: Invalid argument\n");
            EXPECT_EQ(r.out, command[0] == "l" ? LIST_HEAD : "");
            EXPECT_EQ(box.list(), Names{"fifo.voq"});
        }
    }
}

}  // namespace
