// Runs under a low limit on open files: the program keeps within it and
// gives what it gives without the limit.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "support/archive_builder.h"
#include "support/compare.h"
#include "support/fault_run.h"
#include "support/sandbox.h"

namespace {

bool prlimit_available() { return std::system("prlimit --nofile=64:64 true >/dev/null 2>&1") == 0; }

// voq under a limit of `files` open files, with no descriptor open but
// the three standard ones.
FaultResult run_with_files(const Sandbox& box, const std::vector<std::string>& args, int files,
                           const std::string& jobs) {
    FaultRun job;
    job.args = args;
    job.env = {{"VOQ_JOBS", jobs}};
    job.wrapper = {"/bin/sh", "-c",
                   "exec prlimit --nofile=" + std::to_string(files) + ":" + std::to_string(files) +
                       " -- \"$0\" \"$@\" 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-"};
    job.time_limit = 120;
    return run_faulty(box, job);
}

// Replacements wait in a batch, open, until they are synced and renamed
// together; under a limit of five open files (the standard three, the
// archive and one more) the batch holds one file at a time, and every
// replacement takes its name.
TEST(DescriptorLimit, ReplacementsKeepWithinFiveOpenFiles) {
    if (!prlimit_available()) GTEST_SKIP() << "prlimit cannot run here";
    std::map<std::string, std::string> members;
    std::string archive;
    for (int i = 0; i < 20; ++i) {
        const std::string name = "r" + std::to_string(10 + i) + ".txt";
        members[name] = "new contents of " + name + "\n";
        archive += stored_entry(name, members[name]);
    }
    archive += end_marker();
    for (const std::string jobs : {"1", "4"}) {
        SCOPED_TRACE("VOQ_JOBS=" + jobs);
        Sandbox box;
        box.write("arc.voq", archive);
        for (const auto& [name, bytes] : members) box.write(name, "old\n");
        const FaultResult r = run_with_files(box, {"xon", "arc.voq"}, 5, jobs);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        std::map<std::string, std::string> files;
        for (const std::string& name : box.list())
            if (name != "arc.voq") files[name] = box.read(name);
        EXPECT_TRUE(same_files(members, files));
    }
}

std::string strace_path() {
    for (const char* path : {"/usr/bin/strace", "/bin/strace"})
        if (::access(path, X_OK) == 0) return path;
    return "";
}

// A file that the look-ahead cannot open (the process out of descriptors)
// every time it tries, and that the walk then opens itself when it gets
// there, is done with: the look-ahead goes on after it and never opens
// it again, so every later file is packed from its own bytes.
TEST(DescriptorLimit, AFileTheWalkOpensAfterTheLookAheadCouldNotIsPlannedNoMore) {
    const std::string strace = strace_path();
    if (strace.empty()) GTEST_SKIP() << "strace is not installed";
    const auto write_files = [](const Sandbox& box) {
        // More files than the look-ahead keeps planned (64 under the limit
        // below): a file planned again would hold the plan of a later one.
        for (int i = 10; i < 100; ++i) {
            const std::string name = "f" + std::to_string(i);
            std::string bytes;
            for (int line = 0; line < 40 + i; ++line) bytes += name + " line " + std::to_string(line * i) + "\n";
            box.write(name, bytes);
            box.set_mtime(name, 900000000 + 2 * i);
        }
    };
    Sandbox one_box;
    write_files(one_box);
    const RunResult one = one_box.run({"a", "arc", "f*"}, "", {{"VOQ_JOBS", "1"}});
    ASSERT_EQ(one.status, 0) << one.err;
    // Two workers under a limit of 256 open files look more than five
    // files ahead: f14, the fifth file, is tried by the look-ahead at the
    // walk's positions 0 to 4 and opened by the walk at position 4.
    Sandbox box;
    write_files(box);
    const std::string trace = (box.dir() / "trace").string();
    FaultRun job;
    job.args = {"a", "arc", "f*"};
    job.env = {{"VOQ_JOBS", "2"}, {"ASAN_OPTIONS", "detect_leaks=0"}};  // no leak check under strace
    job.wrapper = {strace, "-f", "-qq", "-o", trace, "-P", "f14", "-e", "trace=openat",
                   "-e", "inject=openat:error=EMFILE:when=1..5", "prlimit", "--nofile=256:256"};
    job.time_limit = 120;
    const FaultResult r = run_faulty(box, job);
    const std::string traced = read_file(trace);
    std::filesystem::remove(trace);
    // Five refused, then the walk's own open: f14 is opened no more.
    std::size_t opens = 0;
    for (std::size_t at = traced.find("openat("); at != std::string::npos; at = traced.find("openat(", at + 1)) ++opens;
    EXPECT_EQ(opens, 6u) << traced.substr(0, 1000);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(same_bytes(one.out, r.out)) << "standard output";
    // strace says first where it found the path it was given.
    std::string err = r.err;
    if (err.starts_with(strace + ": Requested path")) err.erase(0, err.find('\n') + 1);
    EXPECT_TRUE(same_bytes(one.err, err)) << "standard error";
    EXPECT_TRUE(same_bytes(one_box.read("arc.voq"), box.read("arc.voq"))) << "the archive";
}

}  // namespace
