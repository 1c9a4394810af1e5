// Fault injection at the command level: writes that the file system
// refuses, standard output that cannot take the output, the process killed
// while it replaces the archive, files that cannot be read or created,
// temporary files on another file system, truncated and unreadable
// archives. Each case runs the built binary in a fresh sandbox and checks
// the messages, the exit status and every file left behind.

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "support/archive_builder.h"
#include "support/fault_run.h"
#include "support/sandbox.h"

namespace {

namespace fs = std::filesystem;

// ============================================================================
// Helpers
// ============================================================================

constexpr long long OLD_TIME = 981173106;   // 3 Feb 2001 04:05:06 UTC
constexpr long long NEW_TIME = 1265169906;  // 3 Feb 2010 04:05:06 UTC
constexpr std::uint16_t OLD_DATE = (2001 - 1980) * 512 + 2 * 32 + 3;
constexpr std::uint16_t OLD_CLOCK = 4 * 2048 + 5 * 32 + 6 / 2;
constexpr std::uint16_t NEW_DATE = (2010 - 1980) * 512 + 2 * 32 + 3;
constexpr std::uint16_t NEW_CLOCK = OLD_CLOCK;

using Names = std::vector<std::string>;

std::string repeated(const std::string& unit, std::size_t times) {
    std::string bytes;
    bytes.reserve(unit.size() * times);
    for (std::size_t i = 0; i < times; ++i) bytes += unit;
    return bytes;
}

// Text of words drawn from a small vocabulary: every coder has work to do
// on it, so adding it runs the whole analysis and a second pass.
std::string wordy_text(std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<std::string> words;
    for (int i = 0; i < 2000; ++i) {
        std::string word;
        const int length = 2 + static_cast<int>(random() % 8);
        for (int j = 0; j < length; ++j) word += static_cast<char>('a' + random() % 26);
        words.push_back(word);
    }
    std::string text;
    text.reserve(count + 16);
    while (text.size() < count) {
        text += words[random() % words.size()];
        text += (random() % 12 == 0) ? '\n' : ' ';
    }
    text.resize(count);
    return text;
}

void put(const Sandbox& box, const std::string& name, const std::string& bytes, long long seconds = OLD_TIME) {
    box.write(name, bytes);
    box.set_mtime(name, seconds);
}

// Every test here runs twice: with one worker (no thread is started) and
// with four, so that a fault met while members are coded or decoded on
// workers is seen to leave the same safe state. The number of the test
// running is in jobs_now.
std::string jobs_now = "1";

class JobsTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override { jobs_now = GetParam(); }
    void TearDown() override { jobs_now = "1"; }
};

std::string jobs_name(const ::testing::TestParamInfo<const char*>& info) {
    return std::string("jobs") + info.param;
}

// run_faulty with VOQ_JOBS set to the test's number of workers (unless the
// test sets it), and strace told to follow every thread, so that the
// workers' calls are traced and faults are injected into them too.
FaultResult run_with_jobs(const Sandbox& box, FaultRun job) {
    job.env.emplace("VOQ_JOBS", jobs_now);
    if (!job.wrapper.empty() && job.wrapper[0] == "strace" &&
        std::find(job.wrapper.begin(), job.wrapper.end(), "-f") == job.wrapper.end())
        job.wrapper.insert(job.wrapper.begin() + 1, "-f");
    return run_faulty(box, job);
}

// An archive of stored entries, built by hand.
std::string stored_archive(const std::vector<std::pair<std::string, std::string>>& members) {
    std::string bytes;
    for (const auto& [name, data] : members) bytes += stored_entry(name, data, OLD_DATE, OLD_CLOCK);
    return bytes + end_marker();
}

FaultResult voq(const Sandbox& box, const Names& args, const std::map<std::string, std::string>& env = {},
                const std::string& input = "") {
    FaultRun job;
    job.args = args;
    job.env = env;
    job.input = input;
    FaultResult r = run_with_jobs(box, job);
    EXPECT_FALSE(r.timed_out) << "the run hung";
    return r;
}

// A run ended by fatal_error: the message on the first line of standard
// error, the system's error line on the second ("UNIX: " and, when
// given, the exact error text), status 1.
void expect_fatal(const FaultResult& r, const std::string& message, const std::string& unix_text = "") {
    EXPECT_EQ(r.status, 1);
    const std::size_t first_end = r.err.find('\n');
    ASSERT_NE(first_end, std::string::npos) << r.err;
    EXPECT_EQ(r.err.substr(0, first_end + 1), "VOQ: " + message + "\n");
    const std::string second = r.err.substr(first_end + 1);
    EXPECT_TRUE(second.starts_with("UNIX: ")) << r.err;
    EXPECT_TRUE(second.ends_with("\n") && std::count(second.begin(), second.end(), '\n') == 1) << r.err;
    if (!unix_text.empty()) { EXPECT_EQ(second, "UNIX: " + unix_text + "\n"); }
}

// A run ended by a damaged archive: the message alone (no system call
// failed, so no "UNIX:" line follows), status 1.
void expect_damage_fatal(const FaultResult& r, const std::string& message) {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "VOQ: " + message + "\n");
}

// Offsets of the entries of an archive.
struct Span {
    std::string name;
    std::size_t header = 0;  // first byte of the header
    std::size_t data = 0;    // first coded byte
    std::size_t end = 0;     // one past the last coded byte
};

std::vector<Span> spans_of(const std::string& bytes) {
    std::vector<Span> spans;
    std::size_t at = 0;
    while (at + 29 <= bytes.size() && bytes[at] == 0x1A && bytes[at + 1] != 0) {
        std::uint32_t size = 0;
        for (int i = 3; i >= 0; --i) size = size << 8 | static_cast<unsigned char>(bytes[at + 15 + i]);
        Span span;
        span.name = std::string(bytes.c_str() + at + 2);
        span.header = at;
        span.data = at + 29;
        span.end = at + 29 + size;
        spans.push_back(span);
        at = span.end;
    }
    return spans;
}

// Names the program gives its temporary files: the reserved file
// "AXXXXXX.voq", the new archive, scratch files and private directory
// named after it, the copies made beside the archive, and the lock file
// of the archive (taken over by the next run when a kill leaves it).
bool temporary_name(const std::string& name) {
    static const std::regex pattern(
        R"(A[A-Za-z0-9]{6}\.voq(\.voq|\.CVT|\.RUN|\.[A-Za-z0-9]{6})?|\.voq[A-Za-z0-9]{6}|arc\.voq\.LCK)");
    return std::regex_match(name, pattern);
}

// Compares two byte strings without printing them whole: archives run to
// megabytes.
::testing::AssertionResult same_bytes(const std::string& got, const std::string& expected) {
    if (got == expected) return ::testing::AssertionSuccess();
    std::size_t at = 0;
    while (at < got.size() && at < expected.size() && got[at] == expected[at]) ++at;
    return ::testing::AssertionFailure() << got.size() << " bytes where " << expected.size()
                                         << " were expected, first difference at offset " << at;
}

bool is_root() { return ::geteuid() == 0; }

// A temporary directory on another file system than the sandboxes, or
// none: /dev/shm when it is one.
bool other_file_system_available() {
    std::error_code ignored;
    return fs::is_directory("/dev/shm", ignored) && on_different_file_systems(fs::temp_directory_path(), "/dev/shm");
}

// ============================================================================
// The file system refuses writes
// ============================================================================

constexpr long long WRITE_LIMIT = 64 * 1024;

struct RefusedCase {
    std::string what;
    Names args;
    std::string out;
    std::string message;
    bool separate_temp = false;  // temporary directory in a subdirectory
};

class FaultsWriteRefused : public JobsTest {};

// An old archive of one small entry; a file of 300,000 incompressible
// bytes is added under a 64 KiB limit, so the new archive cannot be
// written.
TEST_P(FaultsWriteRefused, AddingLeavesTheOldArchiveAndNoTemporaryFile) {
    const std::string adding = "Adding file:   big.bin        analyzing, ";
    const std::vector<RefusedCase> cases = {
        {"plain", {"a", "old.voq", "big.bin"}, adding, "Write failed"},
        {"with B", {"ab", "old.voq", "big.bin"}, adding, "Write failed"},
        {"temporary directory apart", {"a", "old.voq", "big.bin"}, adding, "Write failed", true},
        {"moving", {"m", "old.voq", "big.bin"}, adding, "Write failed"},
        {"updating", {"u", "old.voq", "big.bin"}, adding, "Write failed"},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box;
        const std::string old = stored_archive({{"small.txt", "small\n"}});
        box.write("old.voq", old);
        put(box, "big.bin", incompressible(300000, 3), NEW_TIME);
        std::map<std::string, std::string> env;
        if (c.separate_temp) {
            fs::create_directory(box.path("tmp"));
            env["VOQTEMP"] = box.path("tmp").string();
        }
        FaultRun job;
        job.args = c.args;
        job.env = env;
        job.file_size_limit = WRITE_LIMIT;
        FaultResult r = run_with_jobs(box, job);
        EXPECT_EQ(r.out, c.out);
        expect_fatal(r, c.message, "File too large");
        EXPECT_TRUE(same_bytes(box.read("old.voq"), old));
        Names expected = {"big.bin", "old.voq"};
        if (c.separate_temp) {
            expected.push_back("tmp");
            EXPECT_EQ(box.list("tmp"), Names{});
        }
        EXPECT_EQ(box.list(), expected);
    }
}

TEST_P(FaultsWriteRefused, NoArchiveIsCreated) {
    Sandbox box;
    put(box, "big.bin", incompressible(300000, 3));
    FaultRun job;
    job.args = {"a", "new.voq", "big.bin"};
    job.file_size_limit = WRITE_LIMIT;
    FaultResult r = run_with_jobs(box, job);
    EXPECT_EQ(r.out, "Creating new archive: new.voq\nAdding file:   big.bin        analyzing, ");
    expect_fatal(r, "Write failed", "File too large");
    EXPECT_EQ(box.list(), Names{"big.bin"});
}

// The archive stream's buffer is 64 KiB: a carried entry that leaves less
// than a header's room in it makes the buffer go out inside the header of
// the next member, the provisional one written once that member's coded
// bytes outgrow what is held back. A failure there is the header's own
// "Write fail", whichever thread wrote it.
TEST_P(FaultsWriteRefused, ProvisionalHeaderThatCannotBeWrittenIsAHeaderFailure) {
    Sandbox box;
    const std::string old = stored_archive({{"a.txt", incompressible(65490, 6)}});
    box.write("old.voq", old);
    put(box, "b.bin", incompressible(300000, 3), NEW_TIME);
    FaultRun job;
    job.args = {"a", "old.voq", "b.bin"};
    job.file_size_limit = 2048;
    FaultResult r = run_with_jobs(box, job);
    EXPECT_EQ(r.out, "Adding file:   b.bin          analyzing, ");
    expect_fatal(r, "Write fail", "File too large");
    EXPECT_TRUE(same_bytes(box.read("old.voq"), old));
    EXPECT_EQ(box.list(), (Names{"b.bin", "old.voq"}));
}

// The old archive holds a stored entry of 200,000 bytes: whatever the
// command, carrying it into the new archive (or decoding it for C) runs
// into the limit.
TEST_P(FaultsWriteRefused, CarryingOrConvertingALargeEntryFails) {
    const std::vector<RefusedCase> cases = {
        {"adding before it", {"a", "old.voq", "a.txt"},
         "Adding file:   a.txt          analyzing, storing, done. (0%)\n", "Write fail (no space?)"},
        {"deleting another entry", {"d", "old.voq", "small.txt"}, "Deleting file: small.txt\n",
         "Write fail (no space?)"},
        {"deleting with B", {"db", "old.voq", "small.txt"}, "Deleting file: small.txt\n", "Write fail (no space?)"},
        {"converting it", {"c", "old.voq", "z.bin"}, "Converting file: z.bin          reading, ", "Write fail"},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box;
        const std::string old = stored_archive({{"small.txt", "small\n"}, {"z.bin", incompressible(200000, 4)}});
        box.write("old.voq", old);
        put(box, "a.txt", "a small file\n", NEW_TIME);
        FaultRun job;
        job.args = c.args;
        job.file_size_limit = WRITE_LIMIT;
        FaultResult r = run_with_jobs(box, job);
        EXPECT_EQ(r.out, c.out);
        expect_fatal(r, c.message, "File too large");
        EXPECT_TRUE(same_bytes(box.read("old.voq"), old));
        EXPECT_EQ(box.list(), (Names{"a.txt", "old.voq"}));
    }
}

// A 64 KiB file system holding the archive of 40,031 bytes.
class FaultsSmallFileSystem : public JobsTest {
protected:
    void SetUp() override {
        JobsTest::SetUp();
        if (!tmpfs_.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
        old_ = stored_archive({{"m.bin", incompressible(40000, 5)}});
        box_.write("small-fs/arc.voq", old_);
        put(box_, "big.bin", incompressible(300000, 6));
        put(box_, "n.bin", incompressible(30000, 7));
    }

    Sandbox box_;
    SmallTmpfs tmpfs_{box_.dir(), "64k"};
    std::string old_;
};

TEST_P(FaultsSmallFileSystem, NewArchiveOnTheFullFileSystem) {
    FaultResult r = voq(box_, {"a", "small-fs/arc.voq", "big.bin"}, {{"VOQTEMP", "small-fs"}});
    EXPECT_EQ(r.out, "Adding file:   big.bin        analyzing, ");
    expect_fatal(r, "Write failed", "No space left on device");
    EXPECT_TRUE(same_bytes(box_.read("small-fs/arc.voq"), old_));
    EXPECT_EQ(box_.list("small-fs"), Names{"arc.voq"});
    EXPECT_EQ(box_.list(), (Names{"big.bin", "n.bin", "small-fs"}));
}

// The new archive is made in the sandbox; copying it beside the archive
// (another file system) runs out of space. The archive stays as it was,
// and so does the backup made before the copy.
TEST_P(FaultsSmallFileSystem, CopyBesideTheArchiveRunsOutOfSpace) {
    for (const bool backup : {false, true}) {
        SCOPED_TRACE(backup ? "with B" : "without B");
        FaultResult r = voq(box_, {backup ? "ab" : "a", "small-fs/arc.voq", "n.bin"});
        EXPECT_EQ(r.out, std::string("Adding file:   n.bin          analyzing, storing, done. (0%)\n") +
                             (backup ? "Keeping backup archive: small-fs/arc.BAK\n" : ""));
        expect_fatal(r, "Write fail (no space?)", "No space left on device");
        EXPECT_TRUE(same_bytes(box_.read("small-fs/arc.voq"), old_));
        EXPECT_EQ(box_.list("small-fs"), backup ? (Names{"arc.BAK", "arc.voq"}) : Names{"arc.voq"});
        if (backup) { EXPECT_TRUE(same_bytes(box_.read("small-fs/arc.BAK"), old_)); }
        EXPECT_EQ(box_.list(), (Names{"big.bin", "n.bin", "small-fs"}));
        std::error_code ignored;
        fs::remove(box_.path("small-fs/arc.BAK"), ignored);
    }
}

// The archive's file system is read-only: the lock file beside the
// archive cannot be made, so the run ends before any work; with the
// temporary directory there too, not even the temporary name can be had.
TEST_P(FaultsSmallFileSystem, ReadOnlyFileSystem) {
    ASSERT_EQ(::mount("tmpfs", box_.path("small-fs").c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr), 0);
    const std::string cannot_lock = R"(Cannot lock archive: small-fs/arc\.voq)";
    struct Case {
        Names args;
        std::map<std::string, std::string> env;
        std::string out;
        std::string err;  // a pattern
        int status;
    };
    const std::string read_only = "\nUNIX: Read-only file system\n";
    const std::vector<Case> cases = {
        {{"a", "small-fs/arc.voq", "n.bin"}, {}, "", "VOQ: " + cannot_lock + read_only, 1},
        {{"ab", "small-fs/arc.voq", "n.bin"}, {}, "", "VOQ: " + cannot_lock + read_only, 1},
        {{"d", "small-fs/arc.voq", "m.bin"}, {}, "", "VOQ: " + cannot_lock + read_only, 1},
        {{"a", "small-fs/arc.voq", "n.bin"}, {{"VOQTEMP", "small-fs"}}, "",
         R"(voq: can't create temp file small-fs/AXXXXXX\.voq: Read-only file system\n)", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + (c.env.empty() ? "" : ", temporary directory there"));
        FaultResult r = voq(box_, c.args, c.env);
        EXPECT_EQ(r.out, c.out);
        EXPECT_TRUE(std::regex_match(r.err, std::regex(c.err))) << r.err;
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(same_bytes(box_.read("small-fs/arc.voq"), old_));
        EXPECT_EQ(box_.list("small-fs"), Names{"arc.voq"});
        EXPECT_EQ(box_.list(), (Names{"big.bin", "n.bin", "small-fs"}));
    }
}

// ============================================================================
// Standard output that takes nothing
// ============================================================================

struct FullCase {
    std::string what;
    Names args;
    int status;
    bool changes = false;  // the archive is replaced before the failure shows
};

class FaultsStdoutFull : public JobsTest {};

// Standard output on /dev/full: every command that writes anything there
// must end with "Write fail" and status 1, even when the whole output
// stays in stdio's buffer until the end of the run.
TEST_P(FaultsStdoutFull, NoFailureIsReportedAsSuccess) {
    const std::vector<FullCase> cases = {
        {"P, tiny entry", {"p", "arc.voq", "a.txt"}, 1},
        {"P, every entry", {"p", "arc.voq"}, 1},
        {"P, large entry fails at once", {"p", "arc.voq", "big.bin"}, 1},
        {"L", {"l", "arc.voq"}, 1},
        {"L without notes", {"ln", "arc.voq"}, 1},
        {"V", {"v", "arc.voq"}, 1},
        {"T", {"t", "arc.voq"}, 1},
        {"T without notes", {"tn", "arc.voq"}, 1},
        {"E", {"e", "arc.voq", "a.txt"}, 1},
        {"A", {"a", "arc.voq", "new.txt"}, 1, true},
        {"D", {"d", "arc.voq", "a.txt"}, 1, true},
        {"C", {"c", "arc.voq", "a.txt"}, 1, true},
        // Nothing to write: nothing fails.
        {"L of no entry without notes", {"ln", "arc.voq", "none"}, 0},
        {"P of no entry without notes", {"pn", "arc.voq", "none"}, 0},
    };
    for (const FullCase& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box;
        const std::string old = stored_archive({{"a.txt", "alpha\n"}, {"big.bin", incompressible(100000, 8)}});
        box.write("arc.voq", old);
        put(box, "new.txt", "new\n", NEW_TIME);
        FaultRun job;
        job.args = c.args;
        job.stdout_path = "/dev/full";
        FaultResult r = run_with_jobs(box, job);
        EXPECT_FALSE(r.timed_out);
        if (c.status == 0) {
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.status, 0);
        } else {
            expect_fatal(r, "Write fail", "No space left on device");
        }
        if (!c.changes) {
            EXPECT_TRUE(same_bytes(box.read("arc.voq"), old));
        } else {
            // The archive was complete and in place before the end of the
            // run found the output lost: it is the one the same command
            // makes when its output can be written.
            Sandbox reference;
            reference.write("arc.voq", old);
            put(reference, "new.txt", "new\n", NEW_TIME);
            ASSERT_EQ(voq(reference, c.args).status, 0);
            EXPECT_TRUE(same_bytes(box.read("arc.voq"), reference.read("arc.voq")));
        }
        for (const std::string& name : box.list()) EXPECT_FALSE(temporary_name(name)) << name;
    }
}

// ============================================================================
// Killed while replacing the archive
// ============================================================================

class FaultsKilled : public JobsTest {};

// The archive's name must hold the complete old archive or the complete
// new one whenever the process dies. A 3 MB text file is added to an
// archive of two entries (one before it, one after it in name order),
// without and with B, with the temporary directory beside the archive and
// on another file system, and the process is killed:
// - 20 times after a delay from a fixed pseudo-random schedule, as a
//   fraction of the setup's uninterrupted run (half of them anywhere in
//   the run, half in its last quarter, where the archive is replaced);
// - once per setup the moment the archive's name stops naming the old
//   file (another inode, size or time), which is where a replacement that
//   is not atomic would show a partial archive.
// Leftover temporary files are acceptable after SIGKILL; nothing else.
TEST_P(FaultsKilled, ArchiveNameAlwaysHoldsAWholeArchive) {
    const std::string old = stored_archive({{"a.txt", "first entry\n"}, {"z.bin", incompressible(400000, 9)}});
    const std::string big = wordy_text(3 * 1024 * 1024, 10);

    struct Setup {
        bool backup;
        bool cross;  // temporary directory on another file system
    };
    std::vector<Setup> setups = {{false, false}, {true, false}};
    if (other_file_system_available()) {
        setups.push_back({true, true});
        setups.push_back({false, true});
    }

    struct Round {
        Sandbox box;
        std::optional<ScratchDir> scratch;
    };
    auto start_round = [&](Round& round, const Setup& setup, FaultRun& job) {
        round.box.write("arc.voq", old);
        put(round.box, "m.txt", big);
        job.args = {setup.backup ? "ab" : "a", "arc.voq", "m.txt"};
        if (setup.cross) {
            round.scratch.emplace("/dev/shm");
            job.env["VOQTEMP"] = round.scratch->path().string();
        }
    };

    // Uninterrupted runs: the new archive and each setup's duration.
    std::string fresh;
    std::vector<double> durations;
    for (const Setup& setup : setups) {
        Round round;
        FaultRun job;
        start_round(round, setup, job);
        FaultResult r = run_with_jobs(round.box, job);
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_FALSE(r.timed_out);
        const std::string made = round.box.read("arc.voq");
        if (fresh.empty()) fresh = made;
        ASSERT_TRUE(same_bytes(made, fresh));
        durations.push_back(r.seconds);
    }
    ASSERT_NE(fresh, old);

    int found_old = 0;
    int found_new = 0;
    auto check_round = [&](const Round& round, const Setup& setup, const FaultResult& r) {
        ASSERT_FALSE(r.timed_out);
        EXPECT_TRUE(r.killed || r.status == 0) << r.status << r.err;
        const Sandbox& box = round.box;
        const std::string now = box.read("arc.voq");
        const bool is_old = now == old;
        const bool is_new = now == fresh;
        EXPECT_TRUE(is_old || is_new) << "archive of " << now.size() << " bytes is neither the old one ("
                                      << old.size() << ") nor the new one (" << fresh.size() << ")";
        found_old += is_old;
        found_new += is_new;
        FaultResult t = voq(box, {"t", "arc.voq"});
        EXPECT_EQ(t.status, 0);
        EXPECT_TRUE(t.out.ends_with("No errors detected\n")) << t.out;

        // The backup, when there is one, is the old archive; the new
        // archive is never in place without it.
        if (setup.backup) {
            if (box.exists("arc.BAK")) { EXPECT_TRUE(same_bytes(box.read("arc.BAK"), old)); }
            if (is_new) { EXPECT_TRUE(box.exists("arc.BAK")); }
        }
        for (const std::string& name : box.list()) {
            if (name == "arc.voq" || name == "m.txt" || (setup.backup && name == "arc.BAK")) continue;
            EXPECT_TRUE(temporary_name(name)) << "unexpected file " << name;
        }
        if (round.scratch) {
            for (const std::string& name : round.scratch->list()) EXPECT_TRUE(temporary_name(name)) << name;
        }
    };

    std::uint32_t state = 20240613;
    for (int number = 0; number < 20; ++number) {
        state = state * 1664525u + 1013904223u;
        const double uniform = static_cast<double>(state >> 8) / static_cast<double>(1u << 24);
        const double fraction = number % 2 == 0 ? uniform * 1.1 : 0.75 + uniform * 0.3;
        const std::size_t which = static_cast<std::size_t>(number / 2) % setups.size();
        const Setup& setup = setups[which];
        FaultRun job;
        job.kill_after = durations[which] * fraction;
        SCOPED_TRACE("round " + std::to_string(number) + ", kill after " + std::to_string(job.kill_after) + " s" +
                     (setup.backup ? ", B" : "") + (setup.cross ? ", temporary directory elsewhere" : ""));
        Round round;
        start_round(round, setup, job);
        check_round(round, setup, run_with_jobs(round.box, job));
    }

    for (const Setup& setup : setups) {
        SCOPED_TRACE(std::string("killed when the archive's name changes") + (setup.backup ? ", B" : "") +
                     (setup.cross ? ", temporary directory elsewhere" : ""));
        Round round;
        FaultRun job;
        start_round(round, setup, job);
        struct stat before {};
        ASSERT_EQ(::stat(round.box.path("arc.voq").c_str(), &before), 0);
        const std::string name = round.box.path("arc.voq").string();
        job.kill_when = [&before, name] {
            struct stat now {};
            if (::stat(name.c_str(), &now) != 0) return true;
            return now.st_ino != before.st_ino || now.st_size != before.st_size ||
                   now.st_mtim.tv_sec != before.st_mtim.tv_sec || now.st_mtim.tv_nsec != before.st_mtim.tv_nsec;
        };
        check_round(round, setup, run_with_jobs(round.box, job));
    }
    RecordProperty("old_after_kill", found_old);
    RecordProperty("new_after_kill", found_new);
}

// An interrupt, hang-up or termination while the new archive is being
// written ends the run by that signal with no temporary file left behind,
// and the archive's name holding the old archive (or, when the signal came
// just after the replacement, the complete new one).
TEST_P(FaultsKilled, CatchableSignalsLeaveNoTemporaryFiles) {
    const std::string old = stored_archive({{"a.txt", "first entry\n"}});
    const std::string big = wordy_text(3 * 1024 * 1024, 11);
    std::string fresh;
    {
        Sandbox box;
        box.write("arc.voq", old);
        put(box, "m.txt", big);
        ASSERT_EQ(voq(box, {"a", "arc.voq", "m.txt"}).status, 0);
        fresh = box.read("arc.voq");
    }
    for (int signal_number : {SIGINT, SIGHUP, SIGTERM, SIGXCPU}) {
        SCOPED_TRACE(signal_number);
        Sandbox box;
        box.write("arc.voq", old);
        put(box, "m.txt", big);
        FaultRun job;
        job.args = {"a", "arc.voq", "m.txt"};
        job.kill_signal = signal_number;
        // Once the new archive exists under its temporary name.
        job.kill_when = [&box] {
            for (const std::string& name : box.list())
                if (name.size() > 8 && name.compare(name.size() - 8, 8, ".voq.voq") == 0) return true;
            return false;
        };
        FaultResult r = run_with_jobs(box, job);
        ASSERT_FALSE(r.timed_out);
        if (!r.killed) continue;  // the run ended before the signal came
        EXPECT_EQ(r.status, 128 + signal_number);
        const std::string now = box.read("arc.voq");
        EXPECT_TRUE(now == fresh || same_bytes(now, old));
        EXPECT_EQ(box.list(), (Names{"arc.voq", "m.txt"}));
    }
}

// The same with many members in flight: a signal at any moment of adding
// or extracting twenty members ends the run by that signal, the archive's
// name holds the old archive or the complete new one, every extracted file
// is whole, and nothing else is left. Several moments are tried: as soon
// as the run has something on disk, and after a growing delay.
TEST_P(FaultsKilled, SignalsWhileManyMembersAreCodedLeaveNothingPartial) {
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 20; ++i)
        files.emplace_back("f" + std::to_string(10 + i) + ".txt", wordy_text(200000 + 7000 * i, 100 + i));
    const std::string old = stored_archive({{"a.txt", "first entry\n"}});
    std::string fresh;
    {
        Sandbox box;
        box.write("arc.voq", old);
        for (const auto& [name, bytes] : files) put(box, name, bytes);
        ASSERT_EQ(voq(box, {"a", "arc.voq", "f*.txt"}, {{"VOQ_JOBS", "1"}}).status, 0);
        fresh = box.read("arc.voq");
    }
    Names all_names = {"arc.voq"};
    for (const auto& [name, bytes] : files) all_names.push_back(name);
    std::sort(all_names.begin(), all_names.end());
    // What extraction gives: the fresh archive's members, a.txt among them.
    auto entries = files;
    entries.emplace_back("a.txt", "first entry\n");
    Names extracted_names = all_names;
    extracted_names.insert(extracted_names.begin(), "a.txt");
    int killed = 0;
    for (const int signal_number : {SIGINT, SIGTERM}) {
        for (const double delay : {0.0, 0.02, 0.05, 0.1}) {
            SCOPED_TRACE(std::to_string(signal_number) + " after " + std::to_string(delay) + " s");
            {
                // Adding.
                Sandbox box;
                box.write("arc.voq", old);
                for (const auto& [name, bytes] : files) put(box, name, bytes);
                FaultRun job;
                job.args = {"a", "arc.voq", "f*.txt"};
                job.kill_signal = signal_number;
                if (delay == 0.0)
                    job.kill_when = [&box] {
                        for (const std::string& name : box.list())
                            if (name.ends_with(".voq.voq")) return true;
                        return false;
                    };
                else
                    job.kill_after = delay;
                FaultResult r = run_with_jobs(box, job);
                ASSERT_FALSE(r.timed_out);
                if (r.killed) {
                    ++killed;
                    EXPECT_EQ(r.status, 128 + signal_number);
                    const std::string now = box.read("arc.voq");
                    EXPECT_TRUE(now == fresh || same_bytes(now, old));
                    EXPECT_EQ(box.list(), all_names);
                } else {
                    EXPECT_EQ(r.status, 0);
                    EXPECT_TRUE(same_bytes(box.read("arc.voq"), fresh));
                }
            }
            {
                // Extracting into an empty directory.
                Sandbox box;
                box.write("arc.voq", fresh);
                FaultRun job;
                job.args = {"x", "arc.voq"};
                job.kill_signal = signal_number;
                if (delay == 0.0)
                    job.kill_when = [&box] { return box.list().size() > 1; };
                else
                    job.kill_after = delay;
                FaultResult r = run_with_jobs(box, job);
                ASSERT_FALSE(r.timed_out);
                if (r.killed) {
                    ++killed;
                    EXPECT_EQ(r.status, 128 + signal_number);
                } else {
                    EXPECT_EQ(r.status, 0);
                }
                for (const std::string& name : box.list()) {
                    if (name == "arc.voq") continue;
                    const auto found = std::find_if(entries.begin(), entries.end(),
                                                    [&](const auto& file) { return file.first == name; });
                    if (found == entries.end()) {
                        ADD_FAILURE() << "left behind: " << name;
                        continue;
                    }
                    EXPECT_TRUE(box.read(name) == found->second) << "a partial file: " << name;
                }
                if (!r.killed) { EXPECT_EQ(box.list(), extracted_names); }
            }
        }
    }
    EXPECT_GT(killed, 0) << "no run was stopped by its signal";
}

// ============================================================================
// Files that cannot be read or created
// ============================================================================

class FaultsUnreadableFile : public JobsTest {};

// A name that is listed but cannot be opened (a dangling symbolic link;
// for other users also a file without read permission) is reported and
// counted, left out, and its old entry stays as it was.
TEST_P(FaultsUnreadableFile, IsReportedCountedAndLeftOut) {
    struct Case {
        std::string what;
        Names args;
        std::string out;
        int status;
        bool updates_c;  // c.txt, which can be read, replaces its entry
    };
    const std::string UPDATE_C = "Updating file: c.txt          analyzing, storing, done. (0%)\n";
    const std::vector<Case> cases = {
        {"A", {"a", "arc.voq", "*.txt"}, "Cannot read file: b.txt\n" + UPDATE_C, 1, true},
        {"A with W", {"aw", "arc.voq", "*.txt"}, UPDATE_C, 0, true},
        {"M", {"m", "arc.voq", "*.txt"}, "Cannot read file: b.txt\n" + UPDATE_C, 1, true},
        {"only the unreadable one", {"a", "arc.voq", "b.txt"}, "Cannot read file: b.txt\nNo files were added.\n", 1,
         false},
    };
    struct Kind {
        std::string what;
        bool needs_non_root;
    };
    for (const Kind& kind : {Kind{"dangling link", false}, Kind{"FIFO without a writer", false},
                             Kind{"no read permission", true}}) {
        if (kind.needs_non_root && is_root()) continue;  // permissions do not bind the superuser
        for (const Case& c : cases) {
            SCOPED_TRACE(kind.what + ", " + c.what);
            Sandbox box;
            const std::string old = stored_archive({{"b.txt", "old b\n"}, {"c.txt", "old c\n"}});
            box.write("arc.voq", old);
            put(box, "c.txt", "new c\n", NEW_TIME);
            if (kind.needs_non_root) {
                put(box, "b.txt", "unreadable\n", NEW_TIME);
                fs::permissions(box.path("b.txt"), fs::perms::none);
            } else if (kind.what == "dangling link") {
                fs::create_symlink("nowhere", box.path("b.txt"));
            } else {
                ASSERT_EQ(::mkfifo(box.path("b.txt").c_str(), 0644), 0);
            }
            FaultResult r = voq(box, c.args);
            EXPECT_FALSE(r.timed_out);
            EXPECT_EQ(r.out, c.out);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.status, c.status);
            const std::string expected =
                !c.updates_c ? old
                             : stored_entry("b.txt", "old b\n", OLD_DATE, OLD_CLOCK) +
                                   stored_entry("c.txt", "new c\n", NEW_DATE, NEW_CLOCK) + end_marker();
            EXPECT_TRUE(same_bytes(box.read("arc.voq"), expected));
            EXPECT_TRUE(box.exists("b.txt"));
            EXPECT_EQ(box.exists("c.txt"), c.args[0] != "m");
        }
    }
}

// Every unreadable file counts: the exit status is the count, capped at
// 255.
TEST_P(FaultsUnreadableFile, ExitStatusIsTheCountCappedAt255) {
    for (const int count : {254, 255, 300}) {
        SCOPED_TRACE(count);
        Sandbox box;
        std::string out;
        for (int i = 0; i < count; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "f%03d.txt", i);
            fs::create_symlink("nowhere", box.path(name));
            out += "Cannot read file: " + std::string(name) + "\n";
        }
        FaultResult r = voq(box, {"a", "arc.voq", "*.txt"});
        EXPECT_EQ(r.out, "Creating new archive: arc.voq\n" + out + "No files were added.\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, std::min(count, 255));
        // The archive was opened before the files were: it holds no entry.
        EXPECT_EQ(box.read("arc.voq"), end_marker());
        for (const std::string& name : box.list()) EXPECT_FALSE(temporary_name(name)) << name;
    }
}

class FaultsUncreatableOutput : public JobsTest {};

// The directory part of the selecting name is a regular file, so the
// output file cannot be made; as a second kind, for other users, a
// directory without write permission.
TEST_P(FaultsUncreatableOutput, IsReportedCountedAndSkipped) {
    struct Case {
        std::string first;
        std::string out;
        int status;
    };
    struct Kind {
        std::string what;
        bool needs_non_root;
        std::string reason;
    };
    for (const Kind& kind : {Kind{"not a directory", false, "Not a directory"},
                             Kind{"read-only directory", true, "Permission denied"}}) {
        if (kind.needs_non_root && is_root()) continue;  // permissions do not bind the superuser
        const std::string cannot = "Cannot create DIR/a.txt: " + kind.reason + "; every entry for DIR/ is skipped\n";
        const std::vector<Case> cases = {
            {"e", "Extracting file: DIR/a.txt\n" + cannot + "Extracting file: b.txt\n", 1},
            {"x", "Extracting file: DIR/a.txt\n" + cannot + "Extracting file: b.txt\n", 1},
            {"en", cannot, 1},
            {"ew", "Extracting file: DIR/a.txt\nExtracting file: b.txt\n", 0},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(kind.what + ", " + c.first);
            Sandbox box;
            box.write("arc.voq", stored_archive({{"a.txt", "alpha\n"}, {"b.txt", "beta\n"}}));
            if (kind.needs_non_root) {
                fs::create_directory(box.path("DIR"));
                fs::permissions(box.path("DIR"), fs::perms::owner_read | fs::perms::owner_exec);
            } else {
                box.write("DIR", "a plain file\n");
            }
            FaultResult r = voq(box, {c.first, "arc.voq", "DIR/a.txt", "b.txt"});
            EXPECT_EQ(r.out, c.out);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.status, c.status);
            // The entry after the failed one still comes out.
            EXPECT_EQ(box.read("b.txt"), "beta\n");
            EXPECT_EQ(box.list(), (Names{"DIR", "arc.voq", "b.txt"}));
            if (!kind.needs_non_root) { EXPECT_EQ(box.read("DIR"), "a plain file\n"); }
        }
    }
}

// ============================================================================
// Temporary directory on another file system
// ============================================================================

class FaultsOtherFileSystem : public JobsTest {};

// A, D and C with and without B, with the temporary directory on
// /dev/shm: the same messages and the same archive as with the temporary
// directory beside the archive, the backup equal to the old archive, and
// no file left in either directory.
TEST_P(FaultsOtherFileSystem, ChangingCommandsGiveTheSameResult) {
    if (!other_file_system_available()) GTEST_SKIP() << "no second file system at /dev/shm";
    const std::string old = stored_archive({{"a.txt", "alpha\n"}, {"c.txt", repeated("gamma ", 400)}});
    const std::vector<Names> commands = {
        {"a", "arc.voq", "b.txt"}, {"ab", "arc.voq", "b.txt"}, {"d", "arc.voq", "a.txt"},
        {"db", "arc.voq", "a.txt"}, {"c", "arc.voq"},         {"cb", "arc.voq"},
        {"a", "new.voq", "b.txt"}, {"ab", "new.voq", "b.txt"},
    };
    for (const Names& args : commands) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        const bool backup = args[0].size() == 2;
        auto prepare = [&](const Sandbox& box) {
            box.write("arc.voq", old);
            put(box, "b.txt", repeated("beta ", 300), NEW_TIME);
        };
        Sandbox here;
        prepare(here);
        FaultResult expected = voq(here, args);
        ASSERT_EQ(expected.status, 0) << expected.err;

        Sandbox box;
        prepare(box);
        ScratchDir scratch("/dev/shm");
        FaultResult r = voq(box, args, {{"VOQTEMP", scratch.path().string()}});
        EXPECT_EQ(r.out, expected.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(same_bytes(box.read(args[1]), here.read(args[1])));
        EXPECT_EQ(box.mtime(args[1]), here.mtime(args[1]));
        EXPECT_EQ(box.list(), here.list());
        if (backup && args[1] == "arc.voq") { EXPECT_TRUE(same_bytes(box.read("arc.BAK"), old)); }
        EXPECT_EQ(scratch.list(), Names{});
    }
}

// A new archive gets the same permissions wherever its temporary copy
// was made.
TEST_P(FaultsOtherFileSystem, NewArchiveGetsTheModeOfACreatedFile) {
    if (!other_file_system_available()) GTEST_SKIP() << "no second file system at /dev/shm";
    Sandbox here;
    put(here, "b.txt", "beta\n");
    ASSERT_EQ(voq(here, {"a", "new.voq", "b.txt"}).status, 0);
    Sandbox box;
    put(box, "b.txt", "beta\n");
    ScratchDir scratch("/dev/shm");
    ASSERT_EQ(voq(box, {"a", "new.voq", "b.txt"}, {{"VOQTEMP", scratch.path().string()}}).status, 0);
    EXPECT_EQ(fs::status(box.path("new.voq")).permissions(), fs::status(here.path("new.voq")).permissions());
}

// ============================================================================
// Truncated archives
// ============================================================================

// The fixture: a crunched shell script, 5,000 stored bytes and crunched
// text, added by the program itself at a fixed time.
const std::string& script_bytes() {
    static const std::string bytes = "echo ran $1\n" + repeated(": the same words again and again\n", 300);
    return bytes;
}
const std::string& stored_bytes() {
    static const std::string bytes = incompressible(5000, 11);
    return bytes;
}
const std::string& text_bytes() {
    static const std::string bytes = repeated("abcabcabd", 200);
    return bytes;
}

const std::string& fixture_archive() {
    static const std::string bytes = [] {
        Sandbox box;
        put(box, "a.sh", script_bytes());
        put(box, "b.bin", stored_bytes());
        put(box, "c.txt", text_bytes());
        FaultResult r = voq(box, {"a", "full.voq", "a.sh", "b.bin", "c.txt"});
        EXPECT_EQ(r.status, 0) << r.err;
        return box.read("full.voq");
    }();
    return bytes;
}

enum class Cut { ScriptCoded, StoredCoded, TextHeader, TextCoded };

std::size_t cut_at(Cut cut) {
    const std::vector<Span> spans = spans_of(fixture_archive());
    switch (cut) {
        case Cut::ScriptCoded: return spans.at(0).data + 400;
        case Cut::StoredCoded: return spans.at(1).data + 2000;
        case Cut::TextHeader: return spans.at(2).header + 10;
        case Cut::TextCoded: return spans.at(2).data + 100;
    }
    return 0;
}

std::string cut_name(Cut cut) {
    switch (cut) {
        case Cut::ScriptCoded: return "inside the coded bytes of a.sh (crunched)";
        case Cut::StoredCoded: return "inside the coded bytes of b.bin (stored)";
        case Cut::TextHeader: return "inside the header of c.txt";
        case Cut::TextCoded: return "inside the coded bytes of c.txt (crunched)";
    }
    return "";
}

class FaultsTruncated : public JobsTest {};

TEST_P(FaultsTruncated, FixtureIsAsExpected) {
    const std::vector<Span> spans = spans_of(fixture_archive());
    ASSERT_EQ(spans.size(), 3u);
    EXPECT_EQ(spans[0].name, "a.sh");
    EXPECT_EQ(spans[1].name, "b.bin");
    EXPECT_EQ(spans[2].name, "c.txt");
    EXPECT_EQ(spans[0].end - spans[0].data, 953u);
    EXPECT_EQ(spans[1].end - spans[1].data, 5000u);
    EXPECT_EQ(spans[2].end - spans[2].data, 189u);
    EXPECT_EQ(fixture_archive().size(), spans[2].end + 2);
}

const std::string LIST_HEAD =
    "Name          Length    Date     \n"
    "============  ========  =========\n";
const std::string LIST_A = "a.sh              9912   3 Feb 01\n";
const std::string LIST_B = "b.bin             5000   3 Feb 01\n";
const std::string LIST_C = "c.txt             1800   3 Feb 01\n";
const std::string VERBOSE_HEAD =
    "Name          Length    Stowage    SF   Size now  Date       Time    CRC\n"
    "============  ========  ========  ====  ========  =========  ======  ====\n";
const std::string VERBOSE_A = "a.sh              9912  Crunched   91%       953   3 Feb 01   4:05a  b72e\n";
const std::string VERBOSE_B = "b.bin             5000     --       0%      5000   3 Feb 01   4:05a  ";
const std::string VERBOSE_C = "c.txt             1800  Crunched   90%       189   3 Feb 01   4:05a  90e1\n";
const std::string TOTAL_RULE = "        ====  ========\n";
const std::string VERBOSE_RULE = "        ====  ========            ====  ========\n";

struct TruncCase {
    Cut cut;
    Names args;
    Names files;          // files put in the sandbox first (a.sh and c.txt newer than their entries)
    std::string out;      // standard output; for P checked separately
    std::string fatal;    // fatal message, empty for none
    int status;
    bool replaced;        // the archive is replaced by a sound one
    Names left;           // the sandbox's files afterwards
    std::string listing;  // for a replaced archive: its L listing
};

std::string crc_of_b() {
    static const std::string text = [] {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%04x", crc_of(stored_bytes()));
        return std::string(hex);
    }();
    return text;
}

void check_truncated(const TruncCase& c) {
    SCOPED_TRACE(cut_name(c.cut) + ": " + c.args[0] + (c.args.size() > 2 ? " " + c.args[2] : ""));
    const std::string truncated = fixture_archive().substr(0, cut_at(c.cut));
    Sandbox box;
    box.write("t.voq", truncated);
    for (const std::string& name : c.files) {
        if (name == "a.sh") put(box, name, script_bytes(), NEW_TIME);
        if (name == "c.txt") put(box, name, text_bytes(), NEW_TIME);
        if (name == "d.txt") put(box, name, "a new file\n", NEW_TIME);
    }
    FaultResult r = voq(box, c.args);
    std::string out = c.out;
    // The verbose line of b.bin ends in its CRC, which depends on the
    // pseudo-random bytes.
    for (std::size_t at = out.find(VERBOSE_B); at != std::string::npos; at = out.find(VERBOSE_B, at + 1))
        out.insert(at + VERBOSE_B.size(), crc_of_b() + "\n");
    EXPECT_EQ(r.out, out);
    if (c.fatal.empty()) {
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, c.status);
    } else {
        expect_damage_fatal(r, c.fatal);
    }
    EXPECT_EQ(box.list(), c.left);
    if (!c.replaced) {
        EXPECT_TRUE(same_bytes(box.read("t.voq"), truncated));
    } else {
        FaultResult t = voq(box, {"t", "t.voq"});
        EXPECT_EQ(t.status, 0);
        EXPECT_TRUE(t.out.ends_with("No errors detected\n")) << t.out;
        EXPECT_EQ(voq(box, {"l", "t.voq"}).out, c.listing);
    }
    // What E and X write is what could be decoded: whole files, or a
    // beginning of the file for the entry that was cut.
    if (c.args[0] == "e" || c.args[0] == "x") {
        const std::map<std::string, const std::string*> originals = {
            {"a.sh", &script_bytes()}, {"b.bin", &stored_bytes()}, {"c.txt", &text_bytes()}};
        for (const auto& [name, original] : originals) {
            if (!box.exists(name)) continue;
            const std::string got = box.read(name);
            EXPECT_FALSE(got.empty()) << name;
            EXPECT_EQ(got, original->substr(0, got.size())) << name;
        }
    }
}

// Reading commands. L and V only read headers and skip coded bytes, so a
// cut in coded bytes only loses the entries after it; T reports it; E and
// X keep what could be decoded and warn of the CRC; a header cut short
// ends every command with "Invalid header".
TEST_P(FaultsTruncated, ReadingCommands) {
    const std::string FAILS_A = "WARNING: File a.sh fails CRC check\n";
    const std::string FAILS_B = "WARNING: File b.bin fails CRC check\n";
    const std::string FAILS_C = "WARNING: File c.txt fails CRC check\n";
    const std::string INVALID = "Invalid header in archive t.voq";
    const Names all_out = {"a.sh", "b.bin", "c.txt", "t.voq"};
    const std::vector<TruncCase> cases = {
        // Cut inside a.sh: only a.sh is left of the archive.
        // L and V say so as T does, and fail.
        {Cut::ScriptCoded, {"l", "t.voq"}, {},
         LIST_HEAD + LIST_A + "Archive truncated in file a.sh\n" + TOTAL_RULE + "Total      1      9912\n", "", 1,
         false, {"t.voq"}, ""},
        {Cut::ScriptCoded, {"v", "t.voq"}, {}, VERBOSE_HEAD + VERBOSE_A + "Archive truncated in file a.sh\n" +
         VERBOSE_RULE + "Total      1      9912             91%       953\n", "", 1, false, {"t.voq"}, ""},
        {Cut::ScriptCoded, {"t", "t.voq"}, {}, "Archive truncated in file a.sh\nOne error detected\n", "", 1, false,
         {"t.voq"}, ""},
        {Cut::ScriptCoded, {"e", "t.voq"}, {}, "Extracting file: a.sh\n" + FAILS_A, "", 1, false, {"a.sh", "t.voq"},
         ""},
        {Cut::ScriptCoded, {"x", "t.voq", "*.*"}, {}, "Extracting file: a.sh\n" + FAILS_A, "", 1, false,
         {"a.sh", "t.voq"}, ""},
        // Cut inside b.bin.
        {Cut::StoredCoded, {"l", "t.voq"}, {},
         LIST_HEAD + LIST_A + LIST_B + "Archive truncated in file b.bin\n" + TOTAL_RULE + "Total      2     14912\n",
         "", 1, false, {"t.voq"}, ""},
        {Cut::StoredCoded, {"v", "t.voq"}, {}, VERBOSE_HEAD + VERBOSE_A + VERBOSE_B +
         "Archive truncated in file b.bin\n" + VERBOSE_RULE + "Total      2     14912             61%      5953\n", "",
         1, false, {"t.voq"}, ""},
        {Cut::StoredCoded, {"t", "t.voq"}, {},
         "Testing file: a.sh          okay\nArchive truncated in file b.bin\nOne error detected\n", "", 1, false,
         {"t.voq"}, ""},
        {Cut::StoredCoded, {"e", "t.voq"}, {}, "Extracting file: a.sh\nExtracting file: b.bin\n" + FAILS_B, "", 1,
         false, {"a.sh", "b.bin", "t.voq"}, ""},
        {Cut::StoredCoded, {"x", "t.voq", "b.bin"}, {}, "Extracting file: b.bin\n" + FAILS_B, "", 1, false,
         {"b.bin", "t.voq"}, ""},
        // Cut inside the header of c.txt.
        {Cut::TextHeader, {"l", "t.voq"}, {}, LIST_HEAD + LIST_A + LIST_B, INVALID, 1, false, {"t.voq"}, ""},
        {Cut::TextHeader, {"v", "t.voq"}, {}, VERBOSE_HEAD + VERBOSE_A + VERBOSE_B, INVALID, 1, false, {"t.voq"},
         ""},
        {Cut::TextHeader, {"t", "t.voq"}, {}, "Testing file: a.sh          okay\nTesting file: b.bin         okay\n",
         INVALID, 1, false, {"t.voq"}, ""},
        {Cut::TextHeader, {"e", "t.voq"}, {}, "Extracting file: a.sh\nExtracting file: b.bin\n", INVALID, 1, false,
         {"a.sh", "b.bin", "t.voq"}, ""},
        {Cut::TextHeader, {"x", "t.voq", "c.txt"}, {}, "", INVALID, 1, false, {"t.voq"}, ""},
        // Cut inside c.txt.
        {Cut::TextCoded, {"l", "t.voq"}, {}, LIST_HEAD + LIST_A + LIST_B + LIST_C +
         "Archive truncated in file c.txt\n" + TOTAL_RULE + "Total      3     16712\n", "", 1, false, {"t.voq"}, ""},
        {Cut::TextCoded, {"v", "t.voq"}, {}, VERBOSE_HEAD + VERBOSE_A + VERBOSE_B + VERBOSE_C +
         "Archive truncated in file c.txt\n" + VERBOSE_RULE + "Total      3     16712             64%      6142\n", "",
         1, false, {"t.voq"}, ""},
        {Cut::TextCoded, {"t", "t.voq"}, {},
         "Testing file: a.sh          okay\nTesting file: b.bin         okay\n"
         "Archive truncated in file c.txt\nOne error detected\n", "", 1, false, {"t.voq"}, ""},
        {Cut::TextCoded, {"e", "t.voq"}, {},
         "Extracting file: a.sh\nExtracting file: b.bin\nExtracting file: c.txt\n" + FAILS_C, "", 1, false, all_out,
         ""},
        {Cut::TextCoded, {"x", "t.voq", "c.txt"}, {}, "Extracting file: c.txt\n" + FAILS_C, "", 1, false,
         {"c.txt", "t.voq"}, ""},
    };
    for (const TruncCase& c : cases) check_truncated(c);
}

// P writes what could be decoded, the CRC warning and the form feed.
TEST_P(FaultsTruncated, PrintCommand) {
    const std::string& a = script_bytes();
    const std::string& b = stored_bytes();
    const std::string& t = text_bytes();
    struct Case {
        Cut cut;
        std::string head;     // whole entries first
        std::string cut_of;   // the entry that was cut, of which a beginning follows
        std::string fatal;
    };
    const std::vector<Case> cases = {
        {Cut::ScriptCoded, "", "a.sh", ""},
        {Cut::StoredCoded, a + "\f", "b.bin", ""},
        {Cut::TextHeader, a + "\f" + b + "\f", "", "Invalid header in archive t.voq"},
        {Cut::TextCoded, a + "\f" + b + "\f", "c.txt", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(cut_name(c.cut));
        Sandbox box;
        const std::string truncated = fixture_archive().substr(0, cut_at(c.cut));
        box.write("t.voq", truncated);
        FaultResult r = voq(box, {"p", "t.voq"});
        ASSERT_TRUE(r.out.starts_with(c.head));
        std::string rest = r.out.substr(c.head.size());
        if (c.cut_of.empty()) {
            EXPECT_EQ(rest, "");
            expect_damage_fatal(r, c.fatal);
        } else {
            ASSERT_TRUE(rest.ends_with("\f")) << rest.substr(rest.size() > 80 ? rest.size() - 80 : 0);
            rest.resize(rest.size() - 1);
            const std::string& original = c.cut_of == "a.sh" ? a : c.cut_of == "b.bin" ? b : t;
            EXPECT_FALSE(rest.empty());
            EXPECT_LT(rest.size(), original.size());
            EXPECT_EQ(rest, original.substr(0, rest.size()));
            if (c.cut_of == "b.bin") { EXPECT_EQ(rest.size(), 2000u); }
            EXPECT_EQ(r.err, "WARNING: File " + c.cut_of + " fails CRC check\n");
            EXPECT_EQ(r.status, 1);
        }
        EXPECT_TRUE(same_bytes(box.read("t.voq"), truncated));
        EXPECT_EQ(box.list(), Names{"t.voq"});
    }
}

// R runs the script entry and goes on reading the archive; a script that
// was cut fails its CRC check and is not run.
TEST_P(FaultsTruncated, RunCommand) {
    const std::vector<TruncCase> cases = {
        {Cut::ScriptCoded, {"r", "t.voq", "a"}, {},
         "Invoking file: a.sh\nWARNING: File a.sh fails CRC check\n", "", 1, false, {"t.voq"}, ""},
        {Cut::StoredCoded, {"r", "t.voq", "a"}, {}, "Invoking file: a.sh\nran\n", "", 0, false, {"t.voq"}, ""},
        {Cut::TextHeader, {"r", "t.voq", "a"}, {}, "Invoking file: a.sh\nran\n", "Invalid header in archive t.voq",
         1, false, {"t.voq"}, ""},
        {Cut::TextCoded, {"r", "t.voq", "a"}, {}, "Invoking file: a.sh\nran\n", "", 0, false, {"t.voq"}, ""},
    };
    for (const TruncCase& c : cases) check_truncated(c);
}

// Changing commands. Where an old entry has to be carried over past the
// cut, "Unexpected EOF copying archive" ends the run with the archive as
// it was; a header cut short ends it with "Invalid header". A command
// that replaces or drops the entry that was cut never reads past the cut
// and makes a sound archive of what is left. C decodes the entry that was
// cut, warns of its CRC and carries it over unchanged, which runs into the
// cut.
TEST_P(FaultsTruncated, ChangingCommands) {
    const std::string EOF_COPY = "Unexpected EOF copying archive";
    const std::string INVALID = "Invalid header in archive t.voq";
    const std::string UPDATE_A = "Updating file: a.sh           analyzing, crunched, done. (91%)\n";
    const std::string UPDATE_C = "Updating file: c.txt          analyzing, crunched, done. (90%)\n";
    const std::string CONVERT_A = "Converting file: a.sh           reading, analyzing, crunched, done. (91%)\n";
    const std::string CONVERT_B = "Converting file: b.bin          reading, analyzing, storing, done. (0%)\n";
    const std::string LIST_A_NEW = "a.sh              9912   3 Feb 10\n";
    const std::vector<TruncCase> cases = {
        // Cut inside a.sh.
        {Cut::ScriptCoded, {"a", "t.voq", "d.txt"}, {"d.txt"}, "", EOF_COPY, 1, false, {"d.txt", "t.voq"}, ""},
        {Cut::ScriptCoded, {"ab", "t.voq", "d.txt"}, {"d.txt"}, "", EOF_COPY, 1, false, {"d.txt", "t.voq"}, ""},
        {Cut::ScriptCoded, {"m", "t.voq", "d.txt"}, {"d.txt"}, "", EOF_COPY, 1, false, {"d.txt", "t.voq"}, ""},
        {Cut::ScriptCoded, {"u", "t.voq", "a.sh"}, {"a.sh"}, UPDATE_A, "", 0, true, {"a.sh", "t.voq"},
         LIST_HEAD + LIST_A_NEW + TOTAL_RULE + "Total      1      9912\n"},
        {Cut::ScriptCoded, {"d", "t.voq", "a.sh"}, {}, "Deleting file: a.sh\n", "", 0, true, {"t.voq"},
         LIST_HEAD + TOTAL_RULE + "Total      0         0\n"},
        // An entry that fails its CRC is carried over unchanged, which
        // runs into the cut.
        {Cut::ScriptCoded, {"c", "t.voq"}, {},
         "Converting file: a.sh           reading, WARNING: File a.sh fails CRC check\n", EOF_COPY, 1, false,
         {"t.voq"}, ""},
        // Cut inside b.bin.
        {Cut::StoredCoded, {"a", "t.voq", "d.txt"}, {"d.txt"}, "", EOF_COPY, 1, false, {"d.txt", "t.voq"}, ""},
        {Cut::StoredCoded, {"m", "t.voq", "d.txt"}, {"d.txt"}, "", EOF_COPY, 1, false, {"d.txt", "t.voq"}, ""},
        {Cut::StoredCoded, {"u", "t.voq", "a.sh"}, {"a.sh"}, UPDATE_A, EOF_COPY, 1, false, {"a.sh", "t.voq"}, ""},
        {Cut::StoredCoded, {"f", "t.voq", "c.txt"}, {"c.txt"}, "", EOF_COPY, 1, false, {"c.txt", "t.voq"}, ""},
        {Cut::StoredCoded, {"d", "t.voq", "a.sh"}, {}, "Deleting file: a.sh\n", EOF_COPY, 1, false, {"t.voq"}, ""},
        {Cut::StoredCoded, {"db", "t.voq", "a.sh"}, {}, "Deleting file: a.sh\n", EOF_COPY, 1, false, {"t.voq"},
         ""},
        {Cut::StoredCoded, {"c", "t.voq", "a.sh"}, {}, CONVERT_A, EOF_COPY, 1, false, {"t.voq"}, ""},
        {Cut::StoredCoded, {"c", "t.voq"}, {},
         CONVERT_A + "Converting file: b.bin          reading, WARNING: File b.bin fails CRC check\n", EOF_COPY, 1,
         false, {"t.voq"}, ""},
        // Cut inside the header of c.txt.
        {Cut::TextHeader, {"a", "t.voq", "d.txt"}, {"d.txt"}, "", INVALID, 1, false, {"d.txt", "t.voq"}, ""},
        {Cut::TextHeader, {"m", "t.voq", "d.txt"}, {"d.txt"}, "", INVALID, 1, false, {"d.txt", "t.voq"}, ""},
        {Cut::TextHeader, {"u", "t.voq", "a.sh"}, {"a.sh"}, UPDATE_A, INVALID, 1, false, {"a.sh", "t.voq"}, ""},
        {Cut::TextHeader, {"f", "t.voq", "c.txt"}, {"c.txt"}, "", INVALID, 1, false, {"c.txt", "t.voq"}, ""},
        {Cut::TextHeader, {"d", "t.voq", "c.txt"}, {}, "", INVALID, 1, false, {"t.voq"}, ""},
        {Cut::TextHeader, {"c", "t.voq"}, {}, CONVERT_A + CONVERT_B, INVALID, 1, false, {"t.voq"}, ""},
        // Cut inside c.txt.
        {Cut::TextCoded, {"a", "t.voq", "d.txt"}, {"d.txt"}, "", EOF_COPY, 1, false, {"d.txt", "t.voq"}, ""},
        {Cut::TextCoded, {"ab", "t.voq", "d.txt"}, {"d.txt"}, "", EOF_COPY, 1, false, {"d.txt", "t.voq"}, ""},
        {Cut::TextCoded, {"m", "t.voq", "d.txt"}, {"d.txt"}, "", EOF_COPY, 1, false, {"d.txt", "t.voq"}, ""},
        {Cut::TextCoded, {"u", "t.voq", "a.sh"}, {"a.sh"}, UPDATE_A, EOF_COPY, 1, false, {"a.sh", "t.voq"}, ""},
        {Cut::TextCoded, {"f", "t.voq", "c.txt"}, {"c.txt"}, UPDATE_C, "", 0, true, {"c.txt", "t.voq"},
         LIST_HEAD + LIST_A + LIST_B + "c.txt             1800   3 Feb 10\n" + TOTAL_RULE +
         "Total      3     16712\n"},
        {Cut::TextCoded, {"d", "t.voq", "a.sh"}, {}, "Deleting file: a.sh\n", EOF_COPY, 1, false, {"t.voq"}, ""},
        {Cut::TextCoded, {"d", "t.voq", "c.txt"}, {}, "Deleting file: c.txt\n", "", 0, true, {"t.voq"},
         LIST_HEAD + LIST_A + LIST_B + TOTAL_RULE + "Total      2     14912\n"},
        {Cut::TextCoded, {"c", "t.voq", "a.sh"}, {}, CONVERT_A, EOF_COPY, 1, false, {"t.voq"}, ""},
    };
    for (const TruncCase& c : cases) check_truncated(c);
}

// Cuts at the very start and at the end marker, for a reading and a
// changing command each. An empty file is an archive without entries; a
// missing end marker is the end of the archive; a marker without its
// second byte, like any header cut short, is an invalid header.
TEST_P(FaultsTruncated, StartAndEndOfTheArchive) {
    const std::string& full = fixture_archive();
    struct Case {
        std::string what;
        std::size_t length;
        Names args;
        std::string out;
        std::string fatal;
        bool replaced;
    };
    const std::string INVALID = "Invalid header in archive t.voq";
    const std::string TESTED_ALL =
        "Testing file: a.sh          okay\nTesting file: b.bin         okay\nTesting file: c.txt         okay\n";
    const std::vector<Case> cases = {
        {"empty file, T", 0, {"t", "t.voq"}, "No errors detected\n", "", false},
        {"empty file, A", 0, {"a", "t.voq", "d.txt"}, "Adding file:   d.txt          analyzing, packing, done. (43%)\n",
         "", true},
        {"first byte, T", 1, {"t", "t.voq"}, "", INVALID, false},
        {"first byte, A", 1, {"a", "t.voq", "d.txt"}, "", INVALID, false},
        {"first header, T", 10, {"t", "t.voq"}, "", INVALID, false},
        {"first header, D", 10, {"d", "t.voq", "a.sh"}, "", INVALID, false},
        {"no end marker, T", full.size() - 2, {"t", "t.voq"}, TESTED_ALL + "No errors detected\n", "", false},
        {"no end marker, D", full.size() - 2, {"d", "t.voq", "b.bin"}, "Deleting file: b.bin\n", "", true},
        {"half end marker, T", full.size() - 1, {"t", "t.voq"}, TESTED_ALL, INVALID, false},
        {"half end marker, A", full.size() - 1, {"a", "t.voq", "d.txt"}, "", INVALID, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box;
        const std::string truncated = full.substr(0, c.length);
        box.write("t.voq", truncated);
        put(box, "d.txt", "dddddd\n", NEW_TIME);
        FaultResult r = voq(box, c.args);
        EXPECT_EQ(r.out, c.out);
        if (c.fatal.empty()) {
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.status, 0);
        } else {
            expect_damage_fatal(r, c.fatal);
        }
        EXPECT_EQ(box.list(), (Names{"d.txt", "t.voq"}));
        if (c.replaced) {
            FaultResult t = voq(box, {"t", "t.voq"});
            EXPECT_EQ(t.status, 0);
            EXPECT_TRUE(t.out.ends_with("No errors detected\n")) << t.out;
        } else {
            EXPECT_TRUE(same_bytes(box.read("t.voq"), truncated));
        }
    }
}

// ============================================================================
// An archive name that exists but cannot be read
// ============================================================================

class FaultsUnreadableArchive : public JobsTest {};

// Changing commands must not take an unreadable archive for a missing one
// and put a new archive in its place; reading commands cannot open it.
TEST_P(FaultsUnreadableArchive, IsNeverReplaced) {
    struct Kind {
        std::string what;
        std::string unix_text;
        bool needs_non_root;
    };
    const std::vector<Kind> kinds = {
        {"symbolic link loop", "Too many levels of symbolic links", false},
        {"no read permission", "Permission denied", true},
    };
    const std::vector<Names> commands = {
        {"a", "arc.voq", "b.txt"}, {"ab", "arc.voq", "b.txt"}, {"m", "arc.voq", "b.txt"}, {"u", "arc.voq", "b.txt"},
        {"f", "arc.voq", "b.txt"}, {"d", "arc.voq", "a.txt"}, {"c", "arc.voq"},         {"l", "arc.voq"},
        {"t", "arc.voq"},          {"e", "arc.voq"},          {"p", "arc.voq"},         {"r", "arc.voq", "a"},
    };
    for (const Kind& kind : kinds) {
        if (kind.needs_non_root && is_root()) continue;  // permissions do not bind the superuser
        for (const Names& args : commands) {
            SCOPED_TRACE(kind.what + ", " + args[0]);
            Sandbox box;
            const std::string old = stored_archive({{"a.txt", "alpha\n"}});
            if (kind.needs_non_root) {
                box.write("arc.voq", old);
                fs::permissions(box.path("arc.voq"), fs::perms::none);
            } else {
                fs::create_symlink("arc.voq", box.path("arc.voq"));
            }
            put(box, "b.txt", "beta\n");
            FaultResult r = voq(box, args);
            const bool changing = std::string("amufdc").find(args[0][0]) != std::string::npos;
            std::string out;
            if (args[0] == "l") out = LIST_HEAD;
            EXPECT_EQ(r.out, out);
            expect_fatal(r, (changing ? "Cannot read archive: " : "Archive not found: ") + std::string("arc.voq"),
                         kind.unix_text);
            EXPECT_EQ(box.list(), (Names{"arc.voq", "b.txt"}));
            if (kind.needs_non_root) {
                fs::permissions(box.path("arc.voq"), fs::perms::owner_read);
                EXPECT_TRUE(same_bytes(box.read("arc.voq"), old));
            } else {
                EXPECT_TRUE(fs::is_symlink(fs::symlink_status(box.path("arc.voq"))));
                EXPECT_EQ(fs::read_symlink(box.path("arc.voq")), "arc.voq");
            }
        }
    }
}

// A directory by the archive's name is not replaced either: reading it
// fails before anything is written.
TEST_P(FaultsUnreadableArchive, DirectoryIsNeverReplaced) {
    for (const Names& args : std::vector<Names>{{"a", "arc.voq", "b.txt"}, {"d", "arc.voq", "a.txt"}}) {
        SCOPED_TRACE(args[0]);
        Sandbox box;
        fs::create_directory(box.path("arc.voq"));
        box.write("arc.voq/inside", "kept\n");
        put(box, "b.txt", "beta\n");
        FaultResult r = voq(box, args);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "VOQ: Cannot read archive: arc.voq\nUNIX: Is a directory\n");
        EXPECT_EQ(box.list(), (Names{"arc.voq", "b.txt"}));
        EXPECT_EQ(box.list("arc.voq"), Names{"inside"});
        EXPECT_EQ(box.read("arc.voq/inside"), "kept\n");
    }
}

// Reading a directory fails, and a failed read is no end of the archive:
// testing or listing it must not report success.
TEST_P(FaultsUnreadableArchive, DirectoryIsNoArchiveToRead) {
    for (const Names& args : std::vector<Names>{{"t", "arc.voq"}, {"ln", "arc.voq"}, {"e", "arc.voq"}}) {
        SCOPED_TRACE(args[0]);
        Sandbox box;
        fs::create_directory(box.path("arc.voq"));
        FaultResult r = voq(box, args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "VOQ: Cannot read archive: arc.voq\nUNIX: Is a directory\n");
    }
}

// ============================================================================
// Every system call of a small changing run failing in turn
// ============================================================================

// True when strace is installed and may trace here (a container can forbid
// ptrace).
bool strace_available() { return std::system("strace -qq -o /dev/null true >/dev/null 2>&1") == 0; }

// strace in front of voq, quiet, its own output in `log` (or nowhere).
Names strace_wrapper(const Names& options, const std::string& log = "/dev/null") {
    Names wrapper = {"strace", "-qq", "-o", log};
    wrapper.insert(wrapper.end(), options.begin(), options.end());
    return wrapper;
}

// Environment of the traced runs: temporary files in a directory of their
// own (so that leftovers show), and no leak check, which cannot run under
// a tracer in sanitizer builds.
std::map<std::string, std::string> traced_env(const fs::path& temp_dir) {
    return {{"VOQTEMP", temp_dir.string()}, {"ASAN_OPTIONS", "detect_leaks=0"}};
}

struct MatrixSetup {
    std::string what;
    Names args;
    std::vector<std::pair<std::string, std::string>> files;  // the sandbox before the run, arc.voq among them
    Names moved;                                             // files the run may delete (M)
    bool temp_elsewhere = false;  // temporary directory on another file system: the copy beside the archive
};

// Puts the sandbox back into the setup's state: only its files, dated
// OLD_TIME, and an empty temporary directory.
void restore(const Sandbox& box, const MatrixSetup& setup) {
    for (const std::string& name : box.list()) fs::remove_all(box.path(name));
    fs::create_directory(box.path("tmp"));
    for (const auto& [name, bytes] : setup.files) put(box, name, bytes);
}

std::string setup_file(const MatrixSetup& setup, const std::string& name) {
    for (const auto& [file, bytes] : setup.files)
        if (file == name) return bytes;
    return "";
}

// How many calls of `syscall` the run makes without faults.
int count_calls(const Sandbox& box, const MatrixSetup& setup, const fs::path& temp_dir, const std::string& syscall) {
    restore(box, setup);
    ScratchDir logs(fs::temp_directory_path());
    const std::string log = (logs.path() / "calls").string();
    FaultRun job;
    job.args = setup.args;
    job.env = traced_env(temp_dir);
    job.wrapper = strace_wrapper({"-e", "trace=" + syscall}, log);
    FaultResult r = run_with_jobs(box, job);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::ifstream in(log);
    int calls = 0;
    for (std::string line; std::getline(in, line);) {
        // Following threads, strace puts the caller's id in front, padded
        // with blanks to a width.
        const std::size_t digits = line.find_first_not_of("0123456789");
        if (digits != std::string::npos && digits > 0 && line[digits] == ' ')
            line.erase(0, line.find_first_not_of(' ', digits));
        calls += line.starts_with(syscall + "(");
    }
    return calls;
}

// The archive is complete: voq t passes, and the file ends right after its
// end marker.
::testing::AssertionResult complete_archive(const Sandbox& box, const std::string& bytes) {
    const std::vector<Span> spans = spans_of(bytes);
    const std::size_t end = spans.empty() ? 0 : spans.back().end;
    if (bytes.size() != end + 2 || bytes.substr(end) != end_marker())
        return ::testing::AssertionFailure() << "the archive does not end with its end marker";
    FaultResult t = voq(box, {"t", "arc.voq"});
    if (t.status != 0 || !t.out.ends_with("No errors detected\n"))
        return ::testing::AssertionFailure() << "voq t: " << t.out << t.err;
    return ::testing::AssertionSuccess();
}

// The entry of that name in the archive holds exactly these bytes (by
// its CRC and length).
bool holds(const std::string& archive_bytes, const std::string& name, const std::string& data) {
    for (const Span& span : spans_of(archive_bytes)) {
        if (span.name != name) continue;
        const std::string header = archive_bytes.substr(span.header, 29);
        const std::uint16_t crc = static_cast<std::uint16_t>(static_cast<unsigned char>(header[23]) |
                                                             static_cast<unsigned char>(header[24]) << 8);
        std::uint32_t length = 0;
        for (int i = 3; i >= 0; --i) length = length << 8 | static_cast<unsigned char>(header[25 + i]);
        return crc == crc_of(data) && length == data.size();
    }
    return false;
}

// One setup: every k-th call of each system call fails with EIO in turn.
// Afterwards the old archive is byte-identical or the new one complete; no
// temporary file is left; a moved file is gone only if the archive holds
// it; a run that exits with 0 did exactly what the run without faults
// did; and a fault that hit a call on the new archive (or its copy beside
// the archive) never gives exit 0 and leaves the old archive
// byte-identical, whatever the run did after it.
void run_fault_matrix(const MatrixSetup& setup) {
    SCOPED_TRACE(setup.what);
    Sandbox box;
    std::optional<ScratchDir> elsewhere;
    if (setup.temp_elsewhere) elsewhere.emplace("/dev/shm");
    const fs::path temp_dir = elsewhere ? elsewhere->path() : box.path("tmp");
    restore(box, setup);
    const std::string old_archive = setup_file(setup, "arc.voq");
    FaultResult clean = voq(box, setup.args, traced_env(temp_dir));
    ASSERT_EQ(clean.status, 0) << clean.out << clean.err;
    const std::string clean_archive = box.read("arc.voq");
    const Names clean_files = box.list();

#if defined(__SANITIZE_ADDRESS__)
    const int stride = 4;  // a sample of the calls: the sanitizers are slow
#else
    const int stride = 1;
#endif
    ScratchDir logs(fs::temp_directory_path());
    const std::string trace = (logs.path() / "trace").string();
    static const std::regex new_archive(R"(A[A-Za-z0-9]{6}\.voq\.voq|<[^>]*/\.voq[A-Za-z0-9]{6}>)");
    for (const std::string syscall : {"write", "lseek", "fsync", "ftruncate", "rename", "read", "close"}) {
        const int calls = count_calls(box, setup, temp_dir, syscall);
        EXPECT_GT(calls, 0) << syscall;
        for (int k = 1; k <= calls; k += (k == calls - 1 ? 1 : stride)) {
            SCOPED_TRACE(syscall + " call " + std::to_string(k) + " of " + std::to_string(calls));
            restore(box, setup);
            FaultRun job;
            job.args = setup.args;
            job.env = traced_env(temp_dir);
            job.wrapper = strace_wrapper(
                {"-y", "-e", "trace=" + syscall, "-e", "inject=" + syscall + ":error=EIO:when=" + std::to_string(k)},
                trace);
            job.time_limit = 60;
            FaultResult r = run_with_jobs(box, job);
            ASSERT_FALSE(r.timed_out);
            std::string hit;
            {
                std::ifstream in(trace);
                for (std::string line; std::getline(in, line);)
                    if (line.find("(INJECTED)") != std::string::npos) hit = line;
            }
            fs::remove(trace);
            if (std::regex_search(hit, new_archive)) {
                EXPECT_NE(r.status, 0) << "a failure on the new archive passed for success: " << hit;
                EXPECT_TRUE(same_bytes(box.read("arc.voq"), old_archive)) << hit;
            }

            const std::string archive_bytes = box.read("arc.voq");
            const bool replaced = archive_bytes != old_archive;
            if (replaced) {
                EXPECT_TRUE(complete_archive(box, archive_bytes));
            }
            EXPECT_EQ(box.list("tmp"), Names{});
            if (elsewhere) {
                EXPECT_EQ(elsewhere->list(), Names{});
                for (const std::string& name : elsewhere->list()) fs::remove_all(elsewhere->path() / name);
            }
            for (const std::string& name : box.list()) {
                const bool expected = name == "tmp" || name == "arc.voq" || name == "arc.BAK" ||
                                      std::any_of(setup.files.begin(), setup.files.end(),
                                                  [&](const auto& file) { return file.first == name; });
                EXPECT_TRUE(expected) << "left behind: " << name;
            }
            for (const std::string& name : setup.moved) {
                if (box.exists(name)) {
                    EXPECT_EQ(box.read(name), setup_file(setup, name));
                } else {
                    EXPECT_TRUE(replaced && holds(archive_bytes, name, setup_file(setup, name))) << name;
                }
            }
            if (r.status == 0) {
                EXPECT_TRUE(same_bytes(archive_bytes, clean_archive)) << "exit 0 after a failure";
                EXPECT_EQ(box.list(), clean_files) << "exit 0 after a failure";
            }
        }
    }
}

class FaultsEveryCall : public JobsTest {};

// Small M, A (with B), D and C runs; the files are large enough for a
// second reading (a stored file of more than one block) and for the LZW
// output to go into the archive during the analysis; one A run adds
// members too large to be held back until their header is known.
TEST_P(FaultsEveryCall, ChangingRunsLoseNothing) {
    if (!strace_available()) GTEST_SKIP() << "strace cannot run here";
    const std::string text = wordy_text(40000, 7);
    const std::string raw = incompressible(34000, 3);
    const std::string old_archive = stored_archive({{"b.txt", "old b\n"}, {"z.txt", "zzz\n"}});
    const std::string old_with_raw =
        stored_archive({{"b.txt", "old b\n"}, {"raw.bin", raw}, {"text.txt", text}, {"z.txt", "zzz\n"}});
    const std::vector<MatrixSetup> setups = {
        {"move", {"m", "arc.voq", "raw.bin", "text.txt", "b.txt"},
         {{"arc.voq", old_archive}, {"raw.bin", raw}, {"text.txt", text}, {"b.txt", "new b\n"}},
         {"raw.bin", "text.txt", "b.txt"}},
        {"add with backup", {"ab", "arc.voq", "raw.bin", "b.txt"},
         {{"arc.voq", old_archive}, {"raw.bin", raw}, {"b.txt", "new b\n"}}, {}},
        {"delete", {"d", "arc.voq", "b.txt"}, {{"arc.voq", old_with_raw}}, {}},
        {"convert", {"c", "arc.voq"}, {{"arc.voq", old_with_raw}}, {}},
        // Members whose coded bytes outgrow what is held back before the
        // header is written: the header goes in first and is rewritten.
        {"add past the hold", {"a", "arc.voq", "big.bin", "long.txt"},
         {{"arc.voq", old_archive}, {"big.bin", incompressible(70000, 5)}, {"long.txt", wordy_text(300000, 9)}}, {}},
    };
    for (const MatrixSetup& setup : setups) run_fault_matrix(setup);
    if (other_file_system_available()) {
        run_fault_matrix({"move, temporary directory on another file system",
                          {"mb", "arc.voq", "raw.bin", "b.txt"},
                          {{"arc.voq", old_archive}, {"raw.bin", raw}, {"b.txt", "new b\n"}},
                          {"raw.bin", "b.txt"},
                          true});
    }
}

// ============================================================================
// A file that cannot be read, or changes, while it is added
// ============================================================================

// Size of the new archive being written in `dir` (the run's temporary
// directory), 0 while there is none or nothing has reached it yet.
std::uintmax_t new_archive_size(const fs::path& dir) {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(dir, ignored)) {
        if (!entry.path().filename().string().ends_with(".voq.voq")) continue;
        const std::uintmax_t size = fs::file_size(entry.path(), ignored);
        return ignored ? 0 : size;
    }
    return 0;
}

class FaultsSourceFile : public JobsTest {};

// A read error in the middle of a file is no end of it: the file is
// reported and counted, its old entry stays, and M keeps it.
TEST_P(FaultsSourceFile, ReadErrorKeepsTheOldEntryAndTheFile) {
    if (!strace_available()) GTEST_SKIP() << "strace cannot run here";
    Sandbox box;
    const std::string old_archive = stored_archive({{"src.txt", "old\n"}});
    put(box, "eio.voq", old_archive);
    put(box, "src.txt", wordy_text(200000, 5), NEW_TIME);
    const std::string src = box.path("src.txt").string();
    FaultRun job;
    job.args = {"m", "eio", "src.txt"};
    job.env = {{"ASAN_OPTIONS", "detect_leaks=0"}};
    job.wrapper = strace_wrapper({"-P", src, "-e", "trace=read", "-e", "inject=read:error=EIO:when=3"});
    FaultResult r = run_with_jobs(box, job);
    EXPECT_EQ(r.out, "Updating file: src.txt        analyzing, \nCannot read file: src.txt\nNo files were added.\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(same_bytes(box.read("eio.voq"), old_archive));
    EXPECT_EQ(box.read("src.txt"), wordy_text(200000, 5));
    EXPECT_EQ(box.list(), (Names{"eio.voq", "src.txt"}));
}

class FaultsArchiveRead : public JobsTest {};

// A read error of the archive is never the end of a member: T and X end
// at once with the error number of that read, without a CRC warning for a
// member they could not read, and X leaves no file behind. Every read of
// the archive fails in turn.
TEST_P(FaultsArchiveRead, ReadErrorInsideAMemberEndsTheRun) {
    if (!strace_available()) GTEST_SKIP() << "strace cannot run here";
    const std::string data = incompressible(200000, 8);
    const std::string archive_bytes = stored_archive({{"big.bin", data}, {"z.txt", "zzz\n"}});
    for (const std::string command : {"t", "x"}) {
        Sandbox box;
        put(box, "arc.voq", archive_bytes);
        const std::string path = box.path("arc.voq").string();
        // The archive is read at offsets: reads 1 to 6 are the first
        // header and the first member's coded bytes.
        for (int k = 1; k <= 6; ++k) {
            SCOPED_TRACE(command + ", read " + std::to_string(k));
            FaultRun job;
            job.args = {command, "arc.voq"};
            job.env = {{"ASAN_OPTIONS", "detect_leaks=0"}};
            job.wrapper = strace_wrapper(
                {"-P", path, "-e", "trace=pread64", "-e", "inject=pread64:error=EIO:when=" + std::to_string(k)});
            FaultResult r = run_with_jobs(box, job);
            ASSERT_FALSE(r.timed_out);
            // With workers the failing read may be a worker's (the main
            // thread then decodes the member itself), or one after the
            // members: whatever file is left is whole.
            if (jobs_now != "1") {
                if (r.status == 0)
                    EXPECT_EQ(r.err, "");
                else
                    EXPECT_EQ(r.err, "VOQ: Cannot read archive: arc.voq\nUNIX: Input/output error\n");
                EXPECT_EQ(r.out.find("fails CRC check"), std::string::npos) << r.out;
                if (box.exists("big.bin")) {
                    EXPECT_EQ(box.read("big.bin").size(), data.size());
                }
                continue;
            }
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "VOQ: Cannot read archive: arc.voq\nUNIX: Input/output error\n");
            EXPECT_EQ(r.out.find("fails CRC check"), std::string::npos) << r.out;
            EXPECT_EQ(box.list(), Names{"arc.voq"});
        }
    }
}

// A file rewritten between the analysis pass and the second reading (here
// while the seek back to its start is held up) gives no member with the
// first reading's CRC: it is treated as unreadable, and M keeps it. For
// content of every method the packer chooses: the comparison of the two
// readings guards each of them.
TEST_P(FaultsSourceFile, FileRewrittenBetweenTheTwoReadingsIsNotAdded) {
    if (!strace_available()) GTEST_SKIP() << "strace cannot run here";
    // Random bytes with one long run: packing wins (the other methods pay
    // for the random part).
    auto packable = [](unsigned seed) {
        std::string bytes;
        std::uint32_t x = seed;
        while (bytes.size() < 40000) {
            x = x * 1103515245u + 12345u;
            bytes.push_back(static_cast<char>(x >> 24));
        }
        return bytes + std::string(40000, 'x');
    };
    // Sixteen byte values at random: squeezing wins.
    auto squeezable = [](unsigned seed) {
        std::string bytes = incompressible(100000, seed);
        for (char& c : bytes) c = static_cast<char>(static_cast<unsigned char>(c) % 16);
        return bytes;
    };
    // Numbered lines: crunching wins.
    auto numbered_lines = [](int first) {
        std::string text;
        for (int i = first; text.size() < 100000; ++i) text += "line " + std::to_string(i % 977) + " of some text\n";
        return text.substr(0, 100000);
    };
    struct Case {
        std::string method;  // as the verbose listing names it
        std::string first, second;
        bool read_twice;  // crunching keeps what the first reading made
    };
    const std::vector<Case> cases = {
        {"--", incompressible(100000, 11), incompressible(100000, 12), true},  // stored
        {"Packed", packable(13), packable(14), true},
        {"Squeezed", squeezable(15), squeezable(16), true},
        {"Crunched", numbered_lines(0), numbered_lines(1), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        ASSERT_EQ(c.first.size(), c.second.size());
        ASSERT_NE(c.first, c.second);
        Sandbox box;
        {
            // The content is of the kind meant.
            put(box, "raw.bin", c.first);
            ASSERT_EQ(voq(box, {"an", "probe", "raw.bin"}).status, 0);
            const std::string listing = voq(box, {"v", "probe"}).out;
            ASSERT_NE(listing.find(" " + c.method + " "), std::string::npos) << listing;
            fs::remove(box.path("probe.voq"));
        }
        const std::string old_archive = stored_archive({{"raw.bin", "old\n"}});
        put(box, "arc.voq", old_archive);
        put(box, "raw.bin", c.first, NEW_TIME);
        fs::create_directory(box.path("tmp"));
        FaultRun job;
        job.args = {"m", "arc", "raw.bin"};
        job.env = traced_env(box.path("tmp"));
        const std::string log = (box.dir().parent_path() / (box.dir().filename().string() + ".lseek")).string();
        job.wrapper = strace_wrapper(
            {"-P", box.path("raw.bin").string(), "-e", "trace=lseek", "-e", "inject=lseek:delay_exit=1500000"}, log);
        bool rewritten = false;
        job.kill_when = [&] {
            // The seek back to the file's start has begun (strace shows the
            // call as it enters, then holds it up): the analysis pass has
            // read the whole file.
            if (!rewritten && read_file(log).find("lseek(") != std::string::npos) {
                // Rewritten in place, as dd conv=notrunc does.
                std::FILE* file = std::fopen(box.path("raw.bin").c_str(), "r+b");
                std::fwrite(c.second.data(), 1, c.second.size(), file);
                std::fclose(file);
                rewritten = true;
            }
            return false;
        };
        FaultResult r = run_with_jobs(box, job);
        EXPECT_TRUE(r.out.starts_with("Updating file: raw.bin        analyzing, ")) << r.out;
        EXPECT_EQ(r.status, 1);
        if (c.read_twice) {
            EXPECT_TRUE(r.out.ends_with(", \nCannot read file: raw.bin\nNo files were added.\n")) << r.out;
            EXPECT_TRUE(same_bytes(box.read("arc.voq"), old_archive));
        } else {
            // The member is what was read; the file that changed is kept.
            EXPECT_TRUE(r.out.ends_with("done. (89%)\nFile changed, not deleted: raw.bin\n")) << r.out;
            EXPECT_TRUE(holds(box.read("arc.voq"), "raw.bin", c.first));
        }
        EXPECT_TRUE(rewritten);
        EXPECT_TRUE(box.read("raw.bin") == c.second);
        EXPECT_EQ(box.list(), (Names{"arc.voq", "raw.bin", "tmp"}));
        EXPECT_EQ(box.list("tmp"), Names{});
        fs::remove(log);
    }
}

// A file that changes after it was read, before M would delete it, is
// kept: only the very file that was read (device, inode, size and
// modification time) is deleted.
TEST_P(FaultsSourceFile, FileChangedBeforeItsDeletionIsKept) {
    if (!strace_available()) GTEST_SKIP() << "strace cannot run here";
    Sandbox box;
    std::string lines;
    for (int i = 1; i <= 1000; ++i) lines += std::to_string(i) + "\n";
    put(box, "a.log", lines);
    put(box, "b.log", "steady\n");
    fs::create_directory(box.path("tmp"));
    FaultRun job;
    job.args = {"mn", "arc", "a.log", "b.log"};
    job.env = traced_env(box.path("tmp"));
    // The replacement of the archive is held up while a.log grows. The new
    // archive reaches its file only when it is complete, after every file
    // was read.
    job.wrapper = strace_wrapper({"-e", "trace=rename", "-e", "inject=rename:delay_enter=1500000"});
    bool appended = false;
    job.kill_when = [&] {
        if (!appended && new_archive_size(box.path("tmp")) > 0) {
            std::FILE* file = std::fopen(box.path("a.log").c_str(), "ab");
            std::fputs("1001\n", file);
            std::fclose(file);
            appended = true;
        }
        return false;
    };
    FaultResult r = run_with_jobs(box, job);
    EXPECT_EQ(r.out, "File changed, not deleted: a.log\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(box.read("a.log"), lines + "1001\n");
    EXPECT_EQ(box.list(), (Names{"a.log", "arc.voq", "tmp"}));
    EXPECT_TRUE(holds(box.read("arc.voq"), "a.log", lines));
    EXPECT_TRUE(holds(box.read("arc.voq"), "b.log", "steady\n"));
}

// ============================================================================
// Changing runs at the same time
// ============================================================================

class FaultsConcurrency : public JobsTest {};

// Two changing runs on one archive at once, round after round (A and M):
// the second waits for the first and works on the archive it left, so
// every file lands, and nothing is left behind.
TEST_P(FaultsConcurrency, TwoChangingRunsOnOneArchiveLoseNothing) {
    const std::string first = incompressible(400000, 21);
    const std::string second = incompressible(400000, 22);
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Sandbox box;
        const bool move = round % 2 == 1;
        if (round >= 2) put(box, "arc.voq", stored_archive({{"old.txt", "old\n"}}));
        put(box, "one.bin", first);
        put(box, "two.bin", second);
        ScratchDir capture(fs::temp_directory_path());
        const Names commands[2] = {{move ? "mn" : "an", "arc.voq", "one.bin"}, {move ? "mn" : "an", "arc.voq", "two.bin"}};
        pid_t children[2];
        for (int i = 0; i < 2; ++i) {
            const fs::path in = capture.path() / ("in" + std::to_string(i));
            std::FILE* empty = std::fopen(in.c_str(), "w");
            std::fclose(empty);
            children[i] = ::fork();
            ASSERT_GE(children[i], 0);
            if (children[i] == 0)
                exec_voq(box.dir(), commands[i], in, capture.path() / ("out" + std::to_string(i)), true,
                         capture.path() / ("err" + std::to_string(i)), {});
        }
        for (int i = 0; i < 2; ++i) {
            int status = 0;
            ::waitpid(children[i], &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << read_file(capture.path() / ("err" + std::to_string(i)));
        }
        const std::string archive_bytes = box.read("arc.voq");
        EXPECT_TRUE(holds(archive_bytes, "one.bin", first));
        EXPECT_TRUE(holds(archive_bytes, "two.bin", second));
        if (round >= 2) {
            EXPECT_TRUE(holds(archive_bytes, "old.txt", "old\n"));
        }
        EXPECT_TRUE(complete_archive(box, archive_bytes));
        EXPECT_EQ(box.list(), move ? Names{"arc.voq"} : (Names{"arc.voq", "one.bin", "two.bin"}));
    }
}

class FaultsBackup : public JobsTest {};

// Keeping a backup never removes the old one before the new one is in
// place: with the second name and the copy both failing (link and rename
// refused), the run fails and the old backup and the archive stay.
TEST_P(FaultsBackup, FailedBackupLeavesTheOldBackup) {
    if (!strace_available()) GTEST_SKIP() << "strace cannot run here";
    Sandbox box;
    const std::string old_archive = stored_archive({{"a.txt", "old\n"}});
    put(box, "arc.voq", old_archive);
    put(box, "arc.BAK", "an older backup\n");
    put(box, "b.txt", "new file\n");
    FaultRun job;
    job.args = {"ab", "arc", "b.txt"};
    job.env = {{"ASAN_OPTIONS", "detect_leaks=0"}};
    job.wrapper = strace_wrapper({"-e", "trace=link,linkat,rename,renameat,renameat2", "-e",
                                  "inject=link,linkat:error=EPERM", "-e", "inject=rename,renameat,renameat2:error=EIO"});
    FaultResult r = run_with_jobs(box, job);
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.err.rfind("VOQ: Cannot rename arc.voq to arc.BAK\n", 0), 0u) << r.err;
    EXPECT_EQ(box.read("arc.BAK"), "an older backup\n");
    EXPECT_TRUE(same_bytes(box.read("arc.voq"), old_archive));
    EXPECT_EQ(box.list(), (Names{"arc.BAK", "arc.voq", "b.txt"}));
}

// ============================================================================
// A reader that stops reading
// ============================================================================

class FaultsBrokenPipe : public JobsTest {};

// voq p arc | head -c1: once the reader has gone, the next write to the
// pipe ends the run by SIGPIPE, as for any filter, with nothing on
// standard error and no file left, however many members workers were
// decoding at that moment.
TEST_P(FaultsBrokenPipe, PrintEndsBySigpipe) {
    Sandbox box;
    for (int i = 0; i < 12; ++i) put(box, "m" + std::to_string(i) + ".txt", wordy_text(150000, 30 + i));
    FaultResult added = voq(box, {"a", "arc.voq", "*.txt"}, {{"VOQ_JOBS", "1"}});
    ASSERT_EQ(added.status, 0) << added.err;
    const Names before = box.list();
    for (const Names& args : {Names{"p", "arc.voq"}, Names{"pn", "arc.voq", "m1*.txt"}}) {
        SCOPED_TRACE(args[0]);
        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);
        CaptureDir capture("");
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::signal(SIGPIPE, SIG_DFL);
            ::close(ends[0]);
            exec_voq(box.dir(), args, capture.in(), "/dev/fd/" + std::to_string(ends[1]), false, capture.err(),
                     {{"VOQ_JOBS", jobs_now}});
        }
        ::close(ends[1]);
        char first = 0;
        EXPECT_EQ(::read(ends[0], &first, 1), 1);
        ::close(ends[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << "status " << status;
        EXPECT_EQ(read_file(capture.err()), "");
        EXPECT_EQ(box.list(), before);
    }
}

// ============================================================================
// With one worker and with four
// ============================================================================

INSTANTIATE_TEST_SUITE_P(Jobs, FaultsArchiveRead, ::testing::Values("1", "4"), jobs_name);
INSTANTIATE_TEST_SUITE_P(Jobs, FaultsBrokenPipe, ::testing::Values("1", "4"), jobs_name);
INSTANTIATE_TEST_SUITE_P(Jobs, FaultsBackup, ::testing::Values("1", "4"), jobs_name);
INSTANTIATE_TEST_SUITE_P(Jobs, FaultsConcurrency, ::testing::Values("1", "4"), jobs_name);
INSTANTIATE_TEST_SUITE_P(Jobs, FaultsEveryCall, ::testing::Values("1", "4"), jobs_name);
INSTANTIATE_TEST_SUITE_P(Jobs, FaultsKilled, ::testing::Values("1", "4"), jobs_name);
INSTANTIATE_TEST_SUITE_P(Jobs, FaultsOtherFileSystem, ::testing::Values("1", "4"), jobs_name);
INSTANTIATE_TEST_SUITE_P(Jobs, FaultsSmallFileSystem, ::testing::Values("1", "4"), jobs_name);
INSTANTIATE_TEST_SUITE_P(Jobs, FaultsSourceFile, ::testing::Values("1", "4"), jobs_name);
INSTANTIATE_TEST_SUITE_P(Jobs, FaultsStdoutFull, ::testing::Values("1", "4"), jobs_name);
INSTANTIATE_TEST_SUITE_P(Jobs, FaultsTruncated, ::testing::Values("1", "4"), jobs_name);
INSTANTIATE_TEST_SUITE_P(Jobs, FaultsUncreatableOutput, ::testing::Values("1", "4"), jobs_name);
INSTANTIATE_TEST_SUITE_P(Jobs, FaultsUnreadableArchive, ::testing::Values("1", "4"), jobs_name);
INSTANTIATE_TEST_SUITE_P(Jobs, FaultsUnreadableFile, ::testing::Values("1", "4"), jobs_name);
INSTANTIATE_TEST_SUITE_P(Jobs, FaultsWriteRefused, ::testing::Values("1", "4"), jobs_name);

}  // namespace

// A member whose coded bytes fit the hold is written header first: adding
// four small files seeks no more than adding one. Members that outgrow it
// (here stored, squeezed and LZW-coded, each past the hold during the
// analysis) still come back whole.
TEST(AddSeeks, MembersThatFitAreWrittenWithoutASeek) {
    if (!strace_available()) GTEST_SKIP() << "strace cannot run here";
    Sandbox box;
    const fs::path temp_dir = box.path("tmp");
    const MatrixSetup one{"one", {"an", "arc.voq", "a.txt"}, {{"a.txt", wordy_text(3000, 1)}}, {}};
    const MatrixSetup four{"four",
                           {"an", "arc.voq", "a.txt", "b.txt", "c.bin", "d.txt"},
                           {{"a.txt", wordy_text(3000, 1)},
                            {"b.txt", wordy_text(20000, 2)},
                            {"c.bin", incompressible(9000, 4)},
                            {"d.txt", std::string(5000, 'x')}},
                           {}};
    EXPECT_EQ(count_calls(box, four, temp_dir, "lseek"), count_calls(box, one, temp_dir, "lseek"));

    std::mt19937 random(5);
    std::string few_symbols(300000, ' ');
    for (char& c : few_symbols) c = static_cast<char>('a' + random() % 8);
    const std::vector<std::pair<std::string, std::string>> big = {
        {"raw.bin", incompressible(200000, 6)},
        {"few.bin", few_symbols},
        {"text.txt", wordy_text(400000, 8)},
        {"small.txt", "small\n"},
    };
    for (const auto& [name, bytes] : big) put(box, name, bytes);
    RunResult r = box.run({"an", "arc.voq", "raw.bin", "few.bin", "text.txt", "small.txt"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    fs::create_directory(box.path("back"));
    r = box.run({"xn", "arc.voq", "back/*.*"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const auto& [name, bytes] : big) EXPECT_EQ(box.read("back/" + name), bytes) << name;
    r = box.run({"v", "arc.voq"});
    // The paths taken: stored and squeezed after the hold overflowed.
    EXPECT_NE(r.out.find("raw.bin         200000     --"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("few.bin         300000  Squeezed"), std::string::npos) << r.out;
}
