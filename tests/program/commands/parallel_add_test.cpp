// Adding and converting with workers: whatever the number of threads
// (VOQ_JOBS 1, 2 or 8), a run writes the same archive, the same standard
// output and error, the same exit status, and leaves the same files.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/fault_run.h"
#include "support/sandbox.h"

namespace {

using Names = std::vector<std::string>;

constexpr long long OLD_TIME = 1000000000;  // 2001
constexpr long long MID_TIME = 1300000000;  // 2011
constexpr long long NEW_TIME = 1600000000;  // 2020

std::string random_bytes(std::size_t count, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(count, '\0');
    for (char& byte : bytes) byte = static_cast<char>(generator() & 0xFF);
    return bytes;
}

std::string text_lines(std::size_t lines, unsigned seed) {
    std::mt19937 generator(seed);
    std::string text;
    for (std::size_t i = 0; i < lines; ++i) text += "line " + std::to_string(generator() % 5000) + " of some text\n";
    return text;
}

std::string runs(std::size_t count, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes;
    while (bytes.size() < count) bytes.append(4 + generator() % 200, static_cast<char>('a' + generator() % 4));
    bytes.resize(count);
    return bytes;
}

// The files of the set: empty, one byte, runs, random, text, a file whose
// coded bytes spill out of a worker's memory (past 256 KiB), one larger
// than the size packed in place by the main thread (4 MiB), a handful of
// small files to keep eight workers busy, and a long name.
std::map<std::string, std::string> file_set() {
    std::map<std::string, std::string> files = {
        {"empty", ""},
        {"one", "x"},
        {"runs.bin", runs(150000, 1)},
        {"random.bin", random_bytes(40000, 2)},
        {"text.txt", text_lines(3000, 3)},
        {"spill.bin", random_bytes(300000, 4)},
        {"inline.bin", runs(4 * 1024 * 1024 + 1000, 5)},
        {"longfilename.text", text_lines(40, 6)},
    };
    std::mt19937 generator(7);
    for (int i = 0; i < 14; ++i) {
        const std::size_t size = 64 + generator() % 4033;
        files["s" + std::to_string(10 + i)] = i % 2 == 0 ? random_bytes(size, 100 + i) : text_lines(size / 20, 100 + i);
    }
    return files;
}

bool is_root() { return ::geteuid() == 0; }

// Puts the set into in/, all dated MID_TIME, and a file nobody may read
// (when permissions bind).
void make_files(const Sandbox& box) {
    std::filesystem::create_directory(box.path("in"));
    for (const auto& [name, bytes] : file_set()) {
        box.write("in/" + name, bytes);
        box.set_mtime("in/" + name, MID_TIME);
    }
    if (!is_root()) {
        box.write("in/noread", "private");
        box.set_mtime("in/noread", MID_TIME);
        ::chmod(box.path("in/noread").c_str(), 0);
    }
}

struct Case {
    std::string what;
    Names setup;       // a run made first with one thread (empty: none)
    Names args;
    std::string input;  // standard input of the run (answers)
    bool change_some = false;  // after the setup, some files get new contents and a later date
};

struct Outcome {
    RunResult run;
    std::string archive;
    std::string backup;
    Names left;  // what remains in in/
};

Outcome run_case(const Case& c, const std::string& jobs) {
    Sandbox box;
    make_files(box);
    if (!c.setup.empty()) {
        RunResult setup = box.run(c.setup, "y\n", {{"VOQ_JOBS", "1"}});
        EXPECT_LE(setup.status, 1) << setup.out << setup.err;
        box.set_mtime("arc.voq", OLD_TIME);
    }
    if (c.change_some) {
        for (const char* name : {"one", "s11", "s14", "text.txt"}) {
            box.write(std::string("in/") + name, text_lines(60, 9));
            box.set_mtime(std::string("in/") + name, NEW_TIME);
        }
        box.set_mtime("in/s12", OLD_TIME);
        box.write("in/zz.new", "a new file\n");
        box.set_mtime("in/zz.new", NEW_TIME);
    }
    Outcome outcome;
    outcome.run = box.run(c.args, c.input, {{"VOQ_JOBS", jobs}});
    outcome.archive = box.read("arc.voq");
    if (box.exists("arc.bak")) outcome.backup = box.read("arc.bak");
    outcome.left = box.list("in");
    if (!is_root() && box.exists("in/noread")) ::chmod(box.path("in/noread").c_str(), 0600);
    return outcome;
}

const std::vector<Case>& cases() {
    static const std::vector<Case> table = {
        {"A", {}, {"a", "arc", "in/*"}, "y\n"},
        {"A refusing the cut name", {}, {"a", "arc", "in/*"}, "n\n"},
        {"A with K", {}, {"ak", "arc", "in/*"}, "y\n"},
        {"A with Q", {}, {"aq", "arc", "in/*"}, "y\n"},
        {"A with S", {}, {"as", "arc", "in/*"}, "y\n"},
        {"A in text mode", {}, {"ai", "arc", "in/*"}, "y\n"},
        {"A with a password", {}, {"agsecret", "arc", "in/*"}, "y\n"},
        {"A with N", {}, {"an", "arc", "in/*"}, "y\n"},
        {"A with W", {}, {"aw", "arc", "in/*"}, ""},
        {"A with K, Q, I and a password", {}, {"akqigpw", "arc", "in/*"}, "y\n"},
        {"A over an archive", {"a", "arc", "in/*"}, {"a", "arc", "in/*"}, "y\n", true},
        {"M", {}, {"m", "arc", "in/*"}, "y\n"},
        {"M over an archive", {"a", "arc", "in/s1*"}, {"m", "arc", "in/*"}, "y\n", true},
        {"U", {"a", "arc", "in/*"}, {"u", "arc", "in/*"}, "y\n", true},
        {"F", {"a", "arc", "in/*"}, {"f", "arc", "in/*"}, "y\n", true},
        {"F with N", {"a", "arc", "in/*"}, {"fn", "arc", "in/*"}, "y\n", true},
        {"U of some names", {"a", "arc", "in/s*"}, {"u", "arc", "in/s1*", "in/one", "in/zz.new"}, "", true},
        {"C", {"a", "arc", "in/*"}, {"c", "arc"}, ""},
        {"C with a password", {"agk", "arc", "in/*"}, {"cgk", "arc"}, ""},
    };
    return table;
}

void expect_same(const Outcome& one, const Outcome& many, const std::string& jobs) {
    SCOPED_TRACE("VOQ_JOBS=" + jobs);
    EXPECT_EQ(many.run.out, one.run.out);
    EXPECT_EQ(many.run.err, one.run.err);
    EXPECT_EQ(many.run.status, one.run.status);
    EXPECT_TRUE(many.archive == one.archive) << "archives differ";
    EXPECT_TRUE(many.backup == one.backup) << "backups differ";
    EXPECT_EQ(many.left, one.left);
}

TEST(ParallelAdd, EveryNumberOfWorkersWritesTheSameBytes) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.what);
        const Outcome one = run_case(c, "1");
        ASSERT_FALSE(one.archive.empty());
        for (const std::string jobs : {"2", "8"}) expect_same(one, run_case(c, jobs), jobs);
    }
}

// The set really shows what the runs compare: members of every size,
// the unreadable file reported and counted, the long name cut.
TEST(ParallelAdd, TheSetReachesEveryCase) {
    const Outcome outcome = run_case(cases()[0], "2");
    const std::string& out = outcome.run.out;
    EXPECT_NE(out.find("Adding file:   inline.bin"), std::string::npos);
    EXPECT_NE(out.find("Adding file:   spill.bin      analyzing, storing, done. (0%)"), std::string::npos);
    EXPECT_NE(out.find("Adding file:   longfilename"), std::string::npos);
    if (!is_root()) {
        EXPECT_NE(out.find("Cannot read file: in/noread\n"), std::string::npos);
        EXPECT_EQ(outcome.run.status, 1);
    } else {
        EXPECT_EQ(outcome.run.status, 0);
    }
}

bool strace_available() { return std::system("strace -qq -o /dev/null true >/dev/null 2>&1") == 0; }

// Runs voq under strace, following every thread.
FaultResult traced_run(const Sandbox& box, const Names& args, const Names& strace_options, const std::string& jobs) {
    FaultRun job;
    job.args = args;
    job.env = {{"VOQ_JOBS", jobs}, {"ASAN_OPTIONS", "detect_leaks=0"}, {"TMPDIR", box.path("tmp").string()}};
    job.wrapper = {"strace", "-f", "-qq", "-o", "/dev/null"};
    job.wrapper.insert(job.wrapper.end(), strace_options.begin(), strace_options.end());
    return run_faulty(box, job);
}

// A worker whose staging cannot spill (the unnamed file cannot be made)
// leaves the member to the main thread: the run is the one-thread run.
TEST(ParallelAdd, AStagingThatCannotSpillFallsBackToPackingInPlace) {
    if (!strace_available()) GTEST_SKIP() << "strace cannot run here";
    std::string expected_archive;
    FaultResult expected;
    for (const std::string jobs : {"1", "2", "8"}) {
        SCOPED_TRACE("VOQ_JOBS=" + jobs);
        Sandbox box;
        std::filesystem::create_directory(box.path("tmp"));
        for (int i = 0; i < 4; ++i) box.write("big" + std::to_string(i), random_bytes(300000 + 1000 * i, 20 + i));
        box.write("small", "small file\n");
        for (const std::string name : {"big0", "big1", "big2", "big3", "small"}) box.set_mtime(name, MID_TIME);
        const FaultResult r = traced_run(box, {"a", "arc", "big*", "small"},
                                         {"-P", box.path("tmp").string(), "-e", "trace=openat",
                                          "-e", "inject=openat:error=ENOSPC"},
                                         jobs);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(box.list("tmp"), Names{});
        if (jobs == "1") {
            expected = r;
            expected_archive = box.read("arc.voq");
            continue;
        }
        EXPECT_EQ(r.out, expected.out);
        EXPECT_EQ(r.err, expected.err);
        EXPECT_TRUE(box.read("arc.voq") == expected_archive);
    }
}

// A read error of a source file met on a worker is the read error of the
// one-thread run: the file is reported and counted, its old entry stays.
TEST(ParallelAdd, AReadErrorOnAWorkerIsReportedAsWithoutWorkers) {
    if (!strace_available()) GTEST_SKIP() << "strace cannot run here";
    FaultResult expected;
    std::string expected_archive;
    for (const std::string jobs : {"1", "2", "8"}) {
        SCOPED_TRACE("VOQ_JOBS=" + jobs);
        Sandbox box;
        std::filesystem::create_directory(box.path("tmp"));
        box.write("a.txt", text_lines(100, 1));
        box.write("src.txt", text_lines(20000, 2));
        box.write("z.txt", text_lines(100, 3));
        for (const std::string name : {"a.txt", "src.txt", "z.txt"}) box.set_mtime(name, MID_TIME);
        RunResult setup = box.run({"a", "arc", "src.txt"}, "", {{"VOQ_JOBS", "1"}});
        ASSERT_EQ(setup.status, 0);
        const std::string old_archive = box.read("arc.voq");
        box.write("src.txt", text_lines(20000, 4));
        box.set_mtime("src.txt", NEW_TIME);
        const FaultResult r = traced_run(box, {"m", "arc", "a.txt", "src.txt", "z.txt"},
                                         {"-P", box.path("src.txt").string(), "-e", "trace=read",
                                          "-e", "inject=read:error=EIO:when=3"},
                                         jobs);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find("Updating file: src.txt        analyzing, \nCannot read file: src.txt\n"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(box.list(), (Names{"arc.voq", "src.txt", "tmp"}));
        if (jobs == "1") {
            expected = r;
            expected_archive = box.read("arc.voq");
            EXPECT_NE(expected_archive.find(old_archive.substr(0, old_archive.size() - 2)), std::string::npos);
            continue;
        }
        EXPECT_EQ(r.out, expected.out);
        EXPECT_EQ(r.err, expected.err);
        EXPECT_TRUE(box.read("arc.voq") == expected_archive);
    }
}

}  // namespace

namespace {

bool prlimit_available() { return std::system("prlimit --nofile=64:64 true >/dev/null 2>&1") == 0; }

// Files opened ahead of the walk that find the process out of descriptors
// are opened by the walk when it reaches them, as without workers: no
// file is reported unreadable that the one-thread run reads.
TEST(ParallelAdd, RunningOutOfDescriptorsAheadChangesNothing) {
    if (!prlimit_available()) GTEST_SKIP() << "prlimit cannot run here";
    FaultResult expected;
    std::string expected_archive;
    // The fewest descriptors the one-thread run needs: the workers' runs
    // get no more.
    int limit = 0;
    const auto run = [&](const std::string& jobs, int descriptors, Sandbox& box) {
        for (int i = 10; i < 40; ++i) {
            const std::string name = "f" + std::to_string(i);
            box.write(name, i == 20 ? random_bytes(300000, 8) : text_lines(static_cast<std::size_t>(i), i));
            box.set_mtime(name, MID_TIME);
        }
        FaultRun job;
        job.args = {"a", "arc", "f*"};
        job.env = {{"VOQ_JOBS", jobs}};
        job.wrapper = {"prlimit", "--nofile=" + std::to_string(descriptors) + ":" + std::to_string(descriptors)};
        return run_faulty(box, job);
    };
    for (int descriptors = 6; descriptors < 64 && limit == 0; ++descriptors) {
        Sandbox box;
        if (run("1", descriptors, box).status == 0) limit = descriptors;
    }
    ASSERT_NE(limit, 0);
    for (const std::string jobs : {"1", "2", "8"}) {
        SCOPED_TRACE("VOQ_JOBS=" + jobs);
        Sandbox box;
        const FaultResult r = run(jobs, limit, box);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.out.find("Cannot"), std::string::npos) << r.out;
        if (jobs == "1") {
            expected = r;
            expected_archive = box.read("arc.voq");
            continue;
        }
        EXPECT_EQ(r.out, expected.out);
        EXPECT_EQ(r.err, expected.err);
        EXPECT_TRUE(box.read("arc.voq") == expected_archive);
    }
}

}  // namespace

namespace {

// A write of the new archive that fails while workers hold jobs ends the
// run as it does on one thread: the same messages and status, the old
// archive untouched, no temporary file left, no worker left hanging.
TEST(ParallelAdd, AFailedArchiveWriteEndsTheRunAsOnOneThread) {
    FaultResult expected;
    for (const std::string jobs : {"1", "2", "8"}) {
        SCOPED_TRACE("VOQ_JOBS=" + jobs);
        Sandbox box;
        std::filesystem::create_directory(box.path("tmp"));
        box.write("arc.voq", std::string("\x1a\x00", 2));
        for (int i = 10; i < 40; ++i) {
            const std::string name = "f" + std::to_string(i);
            box.write(name, random_bytes(6000 + 100 * static_cast<std::size_t>(i), static_cast<unsigned>(i)));
            box.set_mtime(name, MID_TIME);
        }
        FaultRun job;
        job.args = {"a", "arc", "f*"};
        job.env = {{"VOQ_JOBS", jobs}, {"TMPDIR", box.path("tmp").string()}};
        job.file_size_limit = 60000;
        const FaultResult r = run_faulty(box, job);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("VOQ: Write fail"), std::string::npos) << r.err;
        EXPECT_EQ(box.read("arc.voq"), std::string("\x1a\x00", 2));
        EXPECT_EQ(box.list("tmp"), Names{});
        if (jobs == "1") {
            expected = r;
            continue;
        }
        EXPECT_EQ(r.out, expected.out);
        EXPECT_EQ(r.err, expected.err);
    }
}

}  // namespace

namespace {

// Staged bytes that cannot be read back are no loss: the member is packed
// again by the main thread, its notes printed once. Every read at an
// offset fails from the third on (the program loader makes the first
// two); only the staging's spill file is read that way.
TEST(ParallelAdd, StagedBytesThatCannotBeReadBackArePackedAgain) {
    if (!strace_available()) GTEST_SKIP() << "strace cannot run here";
    FaultResult expected;
    std::string expected_archive;
    // Whether a worker stages a file or the main thread, waiting, takes
    // the job back and codes it itself depends on timing: a run in which
    // no staged byte was read back tests nothing, so it is tried again (a
    // few times) until one was. Every run must give the one-thread result.
    int runs_with_a_fault = 0;
    for (const std::string jobs : {"1", "2", "8"}) {
        for (int attempt = 0; attempt < (jobs == "1" ? 1 : 6); ++attempt) {
            SCOPED_TRACE("VOQ_JOBS=" + jobs + ", attempt " + std::to_string(attempt));
            Sandbox box;
            std::filesystem::create_directory(box.path("tmp"));
            box.write("r1", random_bytes(400000, 31));
            box.write("r2", random_bytes(300000, 32));
            box.write("s1", "small\n");
            for (const std::string name : {"r1", "r2", "s1"}) box.set_mtime(name, MID_TIME);
            const std::string log = box.path("tmp").string() + "/../strace.log";
            FaultRun job;
            job.args = {"a", "arc", "r1", "s1", "r2"};
            job.env = {{"VOQ_JOBS", jobs}, {"ASAN_OPTIONS", "detect_leaks=0"}, {"TMPDIR", box.path("tmp").string()}};
            job.wrapper = {"strace", "-f", "-qq", "-o", log, "-e", "trace=pread64", "-e", "inject=pread64:error=EIO:when=3+"};
            const FaultResult r = run_faulty(box, job);
            const bool injected = read_file(log).find("INJECTED") != std::string::npos;
            std::filesystem::remove(log);
            if (jobs == "1") {
                if (r.status != 0) GTEST_SKIP() << "the program itself reads at offsets here: " << r.err;
                expected = r;
                expected_archive = box.read("arc.voq");
                continue;
            }
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, expected.out);
            EXPECT_EQ(r.err, expected.err);
            EXPECT_TRUE(box.read("arc.voq") == expected_archive);
            EXPECT_EQ(box.list("tmp"), Names{});
            if (injected) {
                ++runs_with_a_fault;
                break;
            }
        }
    }
    EXPECT_GT(runs_with_a_fault, 0) << "no run read a staged byte back";
}

}  // namespace
