// Adding and converting with workers: whatever the number of threads
// (VOQ_JOBS 1, 2 or 8), a run writes the same archive, the same standard
// output and error, the same exit status, and leaves the same files.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/compare.h"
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

// Puts files into in/, all dated MID_TIME, and a file named unreadable
// that nobody may read (when permissions bind).
void put_files(const Sandbox& box, const std::map<std::string, std::string>& files, const std::string& unreadable) {
    std::filesystem::create_directory(box.path("in"));
    for (const auto& [name, bytes] : files) {
        box.write("in/" + name, bytes);
        box.set_mtime("in/" + name, MID_TIME);
    }
    if (!is_root()) {
        box.write("in/" + unreadable, "private");
        box.set_mtime("in/" + unreadable, MID_TIME);
        ::chmod(box.path("in/" + unreadable).c_str(), 0);
    }
}

void make_files(const Sandbox& box) { put_files(box, file_set(), "noread"); }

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

namespace {

// Many small files coded several to a job, among larger ones with jobs of
// their own, and files that fail between the look-ahead and the walk: the
// run gives the one-thread run's bytes whatever the number of workers,
// however the runs of small files are cut into jobs, and whichever member
// of a job the fault hits.

// The tree: 120 files of 100 bytes to 20 KB (g000 to g119: random bytes,
// text and runs), a file of 200 KB and one of 300 KB (its staging spills)
// among them, a stored file of 40 KB that is read twice (g050r), a file
// nobody may read (g060n), and a long name whose cut form is taken by
// the file before it (g080_longnamex after g080_longnam).
std::map<std::string, std::string> small_file_tree() {
    std::map<std::string, std::string> files;
    std::mt19937 generator(29);
    for (int i = 0; i < 120; ++i) {
        char name[8];
        std::snprintf(name, sizeof name, "g%03d", i);
        const std::size_t size = 100 + generator() % (20 * 1024 - 100);
        const unsigned seed = 1000 + static_cast<unsigned>(i);
        files[name] = i % 3 == 0 ? random_bytes(size, seed) : i % 3 == 1 ? text_lines(size / 22, seed) : runs(size, seed);
    }
    files["g030b"] = runs(200000, 30);
    files["g070s"] = random_bytes(300000, 70);
    files["g050r"] = random_bytes(40000, 50);
    files["g080_longnam"] = text_lines(30, 80);
    files["g080_longnamex"] = text_lines(31, 81);
    return files;
}

void make_tree(const Sandbox& box) {
    std::filesystem::create_directory(box.path("tmp"));
    put_files(box, small_file_tree(), "g060n");
}

struct GroupCase {
    std::string what;
    Names setup;                // a run made first with one thread (empty: none)
    std::vector<int> newer;     // after the setup, these files get new contents and a later date
    Names args;
    std::string fault_file;     // the file strace injects the fault on (empty: none)
    Names fault;                // strace's options for it
};

Outcome run_group_case(const GroupCase& c, const std::string& jobs) {
    Sandbox box;
    make_tree(box);
    if (!c.setup.empty()) {
        RunResult setup = box.run(c.setup, "y\n", {{"VOQ_JOBS", "1"}});
        EXPECT_LE(setup.status, 1) << setup.out << setup.err;
        box.set_mtime("arc.voq", OLD_TIME);
    }
    for (const int i : c.newer) {
        char name[16];
        std::snprintf(name, sizeof name, "in/g%03d", i);
        box.write(name, text_lines(40 + static_cast<std::size_t>(i), static_cast<unsigned>(i)));
        box.set_mtime(name, NEW_TIME);
    }
    Outcome outcome;
    FaultRun job;
    job.args = c.args;
    job.input = "y\n";
    job.env = {{"VOQ_JOBS", jobs}, {"ASAN_OPTIONS", "detect_leaks=0"}, {"TMPDIR", box.path("tmp").string()}};
    if (!c.fault_file.empty()) {
        // The path as given (the program opens it so) and absolute (as
        // strace finds it behind a descriptor).
        job.wrapper = {"strace", "-f", "-qq", "-o", "/dev/null", "-P", c.fault_file, "-P", box.path(c.fault_file).string()};
        job.wrapper.insert(job.wrapper.end(), c.fault.begin(), c.fault.end());
    }
    const FaultResult r = run_faulty(box, job);
    EXPECT_FALSE(r.timed_out);
    // strace says first where it found the paths it was given.
    std::string err = r.err;
    while (err.starts_with("strace: ")) err.erase(0, err.find('\n') + 1);
    outcome.run = RunResult{r.out, err, r.status};
    outcome.archive = box.read("arc.voq");
    if (box.exists("arc.bak")) outcome.backup = box.read("arc.bak");
    outcome.left = box.list("in");
    EXPECT_EQ(box.list("tmp"), Names{});
    if (!is_root() && box.exists("in/g060n")) ::chmod(box.path("in/g060n").c_str(), 0600);
    return outcome;
}

const std::vector<GroupCase>& group_cases() {
    // Runs of newer files with older ones between them: U and F leave the
    // older ones out of the jobs they were planned into.
    const std::vector<int> some_newer = {3, 4, 10, 11, 12, 40, 41, 77, 78, 100, 119};
    static const std::vector<GroupCase> table = {
        {"A", {}, {}, {"a", "arc", "in/*"}, "", {}},
        {"A in text mode with a password", {}, {}, {"aigxy", "arc", "in/*"}, "", {}},
        {"A with S", {}, {}, {"as", "arc", "in/*"}, "", {}},
        {"A, a file amid a run unreadable at its first read", {}, {}, {"a", "arc", "in/*"}, "in/g045",
         {"-e", "trace=read", "-e", "inject=read:error=EIO:when=1"}},
        {"A, a file amid a run unreadable further on", {}, {}, {"a", "arc", "in/*"}, "in/g046",
         {"-e", "trace=read", "-e", "inject=read:error=EIO:when=2"}},
        {"A, a file amid a run shorter at its second reading", {}, {}, {"a", "arc", "in/*"}, "in/g050r",
         {"-e", "trace=read", "-e", "inject=read:retval=0:when=4"}},
        {"A, a file gone before it could be opened", {}, {}, {"a", "arc", "in/*"}, "in/g047",
         {"-e", "trace=openat", "-e", "inject=openat:error=ENOENT"}},
        {"A, the file whose staging spills unreadable", {}, {}, {"a", "arc", "in/*"}, "in/g070s",
         {"-e", "trace=read", "-e", "inject=read:error=EIO:when=3"}},
        {"U over an archive, older files amid the newer", {"a", "arc", "in/*"}, some_newer, {"u", "arc", "in/*"}, "",
         {}},
        {"U, a newer file amid older ones unreadable", {"a", "arc", "in/*"}, some_newer, {"u", "arc", "in/*"},
         "in/g011", {"-e", "trace=read", "-e", "inject=read:error=EIO:when=1"}},
        {"F, files with no entry amid those with one", {"a", "arc", "in/g0[0-4]*"}, some_newer, {"f", "arc", "in/*"},
         "", {}},
        {"M, a file amid a run unreadable", {"a", "arc", "in/g1*"}, some_newer, {"m", "arc", "in/*"}, "in/g012",
         {"-e", "trace=read", "-e", "inject=read:error=EIO:when=1"}},
    };
    return table;
}

TEST(ParallelAdd, RunsOfSmallFilesGiveTheSameBytesWhateverFails) {
    if (!strace_available()) GTEST_SKIP() << "strace cannot run here";
    for (const GroupCase& c : group_cases()) {
        SCOPED_TRACE(c.what);
        const Outcome one = run_group_case(c, "1");
        ASSERT_FALSE(one.archive.empty());
        if (!c.fault_file.empty()) {
            // The fault hits what it is meant to: the file is reported.
            const std::string name = c.fault_file.substr(3);
            EXPECT_NE(one.run.out.find("Cannot read file: in/" + name), std::string::npos) << one.run.out;
        }
        for (const std::string jobs : {"2", "8"}) {
            const Outcome many = run_group_case(c, jobs);
            SCOPED_TRACE("VOQ_JOBS=" + jobs);
            EXPECT_TRUE(same_bytes(one.run.out, many.run.out)) << "standard output";
            EXPECT_TRUE(same_bytes(one.run.err, many.run.err)) << "standard error";
            EXPECT_EQ(many.run.status, one.run.status);
            EXPECT_TRUE(same_bytes(one.archive, many.archive)) << "the archive";
            EXPECT_TRUE(same_bytes(one.backup, many.backup)) << "the backup";
            EXPECT_EQ(many.left, one.left);
        }
    }
}

// The tree reaches what the cases compare: the long name's cut form is
// refused amid a run, the unreadable file is reported, the large files
// are there.
TEST(ParallelAdd, TheTreeOfSmallFilesReachesEveryCase) {
    const Outcome outcome = run_group_case(group_cases()[0], "2");
    const std::string& out = outcome.run.out;
    EXPECT_NE(out.find("Skipping file: g080_longnamex - name g080_longnam is taken or out of order.\n"),
              std::string::npos)
        << out.substr(0, 2000);
    EXPECT_NE(out.find("Adding file:   g070s          analyzing, storing, done. (0%)"), std::string::npos);
    EXPECT_NE(out.find("Adding file:   g030b"), std::string::npos);
    if (!is_root()) {
        EXPECT_NE(out.find("Cannot read file: in/g060n\n"), std::string::npos);
    }
}

}  // namespace

namespace {

// Files the walk leaves out of their jobs (U: not newer than their
// entries) are closed once their jobs are taken back: 300 files, most of
// them left out, under a limit of 48 open files (which jobs of several
// files reach), give the one-thread run's bytes, and every source file
// opened is closed again (strace, each thread to its own log, shows it).
TEST(ParallelAdd, FilesLeftOutOfTheirJobsAreClosed) {
    if (!prlimit_available()) GTEST_SKIP() << "prlimit cannot run here";
    if (!strace_available()) GTEST_SKIP() << "strace cannot run here";
    RunResult expected;
    std::string expected_archive;
    for (const std::string jobs : {"1", "2", "8"}) {
        SCOPED_TRACE("VOQ_JOBS=" + jobs);
        Sandbox box;
        for (int i = 100; i < 400; ++i) {
            const std::string name = "f" + std::to_string(i);
            box.write(name, text_lines(static_cast<std::size_t>(i % 50), static_cast<unsigned>(i)));
            box.set_mtime(name, MID_TIME);
        }
        const RunResult setup = box.run({"a", "arc", "f*"}, "", {{"VOQ_JOBS", "1"}});
        ASSERT_EQ(setup.status, 0) << setup.err;
        for (int i = 100; i < 400; i += 37) {
            const std::string name = "f" + std::to_string(i);
            box.write(name, text_lines(60, static_cast<unsigned>(i) + 1));
            box.set_mtime(name, NEW_TIME);
        }
        const std::filesystem::path logs = box.path("logs");
        std::filesystem::create_directory(logs);
        FaultRun job;
        job.args = {"u", "arc", "f*"};
        job.env = {{"VOQ_JOBS", jobs}, {"ASAN_OPTIONS", "detect_leaks=0"}};
        job.wrapper = {"strace", "-ff", "-qq", "-o", (logs / "t").string(), "-e", "trace=openat,close",
                       "prlimit", "--nofile=48:48"};
        const FaultResult r = run_faulty(box, job);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.out.find("Cannot"), std::string::npos) << r.out;
        // Each thread's calls in order: the source files open at the end.
        std::map<std::string, std::string> open;  // descriptor -> file
        std::size_t opened = 0;
        const std::regex open_call(R"re(^openat\(AT_FDCWD, "(f[0-9]+)", .*\) = ([0-9]+)$)re");
        const std::regex close_call(R"re(^close\(([0-9]+)\)\s+= 0$)re");
        for (const auto& entry : std::filesystem::directory_iterator(logs)) {
            std::istringstream lines(read_file(entry.path().string()));
            std::smatch match;
            for (std::string line; std::getline(lines, line);) {
                if (std::regex_match(line, match, open_call)) {
                    open[match[2]] = match[1];
                    ++opened;
                } else if (std::regex_match(line, match, close_call)) {
                    open.erase(match[1]);
                }
            }
        }
        std::filesystem::remove_all(logs);
        EXPECT_GE(opened, 300u);
        EXPECT_TRUE(open.empty()) << open.size() << " left open, " << open.begin()->second << " first";
        if (jobs == "1") {
            expected = RunResult{r.out, r.err, r.status};
            expected_archive = box.read("arc.voq");
            continue;
        }
        EXPECT_TRUE(same_bytes(expected.out, r.out)) << "standard output";
        EXPECT_TRUE(same_bytes(expected.err, r.err)) << "standard error";
        EXPECT_TRUE(same_bytes(expected_archive, box.read("arc.voq"))) << "the archive";
    }
}

}  // namespace
