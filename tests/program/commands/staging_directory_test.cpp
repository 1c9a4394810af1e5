// Members decoded ahead for x, e and p that spill out of memory go into
// an unnamed file in the temporary directory (VOQTEMP, TMPDIR, TMP, TEMP),
// as every other temporary file of a run does, never into the current
// directory.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/archive_builder.h"
#include "support/compare.h"
#include "support/fault_run.h"
#include "support/sandbox.h"

namespace {

std::string strace_path() {
    for (const char* path : {"/usr/bin/strace", "/bin/strace"})
        if (::access(path, X_OK) == 0) return path;
    return "";
}

// The directories given to the unnamed files' opens, in the trace.
std::vector<std::string> unnamed_file_directories(const std::string& traced) {
    std::vector<std::string> directories;
    std::size_t line_start = 0;
    while (line_start < traced.size()) {
        std::size_t line_end = traced.find('\n', line_start);
        if (line_end == std::string::npos) line_end = traced.size();
        const std::string line = traced.substr(line_start, line_end - line_start);
        line_start = line_end + 1;
        if (line.find("O_TMPFILE") == std::string::npos) continue;
        const std::size_t open_quote = line.find('"');
        const std::size_t close_quote = line.find('"', open_quote + 1);
        if (open_quote != std::string::npos && close_quote != std::string::npos)
            directories.push_back(line.substr(open_quote + 1, close_quote - open_quote - 1));
    }
    return directories;
}

TEST(StagingDirectory, ReadingCommandsSpillIntoTheTemporaryDirectory) {
    const std::string strace = strace_path();
    if (strace.empty()) GTEST_SKIP() << "strace is not installed";
    // Members past the memory a staging keeps, small enough to be decoded
    // ahead for writing.
    std::string archive;
    for (int i = 0; i < 4; ++i)
        archive += stored_entry("BIG" + std::to_string(i) + ".BIN", incompressible(600000, static_cast<unsigned>(i + 1)));
    archive += end_marker();
    for (const char* variable : {"VOQTEMP", "TMPDIR"}) {
        for (const std::string command : {"x", "e", "p"}) {
            SCOPED_TRACE(std::string(variable) + ", " + command);
            Sandbox box;
            box.write("arc.voq", archive);
            std::filesystem::create_directory(box.path("tmp"));
            std::filesystem::create_directory(box.path("out"));
            const std::string trace = (box.dir() / "trace").string();
            FaultRun job;
            // x and e write their files into out: a new file there may be
            // made unnamed in that directory, which is the output's place,
            // not a spill's.
            job.args = {command + "n", "arc.voq"};
            if (command != "p") job.args.push_back("out/*.*");
            job.env = {{"VOQ_JOBS", "2"}, {"ASAN_OPTIONS", "detect_leaks=0"}, {variable, (box.dir() / "tmp").string()}};
            job.wrapper = {strace, "-f", "-qq", "-o", trace, "-e", "trace=openat", "-e", "signal=none"};
            job.time_limit = 120;
            const FaultResult r = run_faulty(box, job);
            const std::vector<std::string> directories = unnamed_file_directories(read_file(trace));
            std::filesystem::remove(trace);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            const std::string spill_directory = (box.dir() / "tmp").string() + "/";
            int spills = 0;
            for (const std::string& directory : directories) {
                if (directory == spill_directory) {
                    ++spills;
                    continue;
                }
                EXPECT_EQ(directory, "out/") << "an unnamed file outside the temporary and output directories";
            }
            EXPECT_GT(spills, 0) << "nothing spilled";
            EXPECT_TRUE(std::filesystem::is_empty(box.path("tmp")));
        }
    }
}

}  // namespace
