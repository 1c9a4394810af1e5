// A large member decoded through the decoding pipe (its coding stage on a
// thread of its own, with two workers or more) gives what the one-thread
// run gives, byte for byte: standard output and error (also as one
// stream, where a damage report's place among the bytes shows), exit
// status and every file, for each method with a coding stage, in text
// mode, with a password, with a corrupt code in the middle, and with a
// read or a write that fails in the middle of the member.
//
// Each archive holds one member, so that no worker decodes it ahead and
// T uses the pipe too.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/coding/old_crunch_encoder.h"
#include "support/archive_builder.h"
#include "support/compare.h"
#include "support/damage.h"
#include "support/fault_run.h"
#include "support/outcome.h"
#include "support/sandbox.h"

namespace {

namespace fs = std::filesystem;

#ifdef VOQ_SANITIZED_BUILD
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif
// Whether a sanitizer (ThreadSanitizer included) watches the run: the
// sweeps then try every fifth call only, and ThreadSanitizer's runtime
// starts a thread of its own beside the first one started.
#if defined(VOQ_SANITIZED_BUILD) || defined(__SANITIZE_THREAD__)
constexpr bool UNDER_SANITIZER = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool UNDER_SANITIZER = true;
#else
constexpr bool UNDER_SANITIZER = false;
#endif
#else
constexpr bool UNDER_SANITIZER = false;
#endif
constexpr int SWEEP_STEP = UNDER_SANITIZER ? 5 : 1;

// Past the decoded length from which the pipe is used (1 MiB).
constexpr std::size_t BIG = (5u << 18) + 4321;

const std::string PASSWORD = "SECRET";

// One run over the archive in a fresh sandbox, with the faults of job
// (its args and env are filled in here). Files named "stdout" and the
// archive itself are part of the snapshot.
Outcome run_case(const std::string& archive, const std::vector<std::string>& args, const std::string& jobs,
                 FaultRun job = {}, const std::map<std::string, std::string>& before = {}) {
    Sandbox box;
    box.write("arc.voq", archive);
    box.set_mtime("arc.voq", 900000000);
    for (const auto& [name, bytes] : before) {
        box.write(name, bytes);
        box.set_mtime(name, 900000000);
    }
    job.args = args;
    job.env["VOQ_JOBS"] = jobs;
    // LeakSanitizer cannot work under ptrace.
    if (SANITIZED) job.env["ASAN_OPTIONS"] = "detect_leaks=0";
    const FaultResult r = run_faulty(box, job);
    EXPECT_FALSE(r.timed_out);
    return Outcome{r.out, r.err, r.status, snapshot(box, "printed")};
}

void expect_same(const Outcome& one, const Outcome& many) {
    EXPECT_TRUE(same_bytes(one.out, many.out)) << "standard output";
    EXPECT_TRUE(same_bytes(one.err, many.err)) << "standard error";
    EXPECT_EQ(many.status, one.status);
    EXPECT_TRUE(same_files(one.files, many.files)) << "the files written";
}

// Runs with 1, 2 and 8 workers and expects the same outcome; returns the
// one-worker outcome.
Outcome expect_same_for_any_workers(const std::string& archive, const std::vector<std::string>& args,
                                    const FaultRun& job = {}, const std::map<std::string, std::string>& before = {}) {
    const Outcome one = run_case(archive, args, "1", job, before);
    // Under a sanitizer two workers only: eight run the same pipe.
    for (const std::string& jobs : UNDER_SANITIZER ? std::vector<std::string>{"2"} : std::vector<std::string>{"2", "8"}) {
        SCOPED_TRACE("VOQ_JOBS=" + jobs);
        expect_same(one, run_case(archive, args, jobs, job, before));
    }
    return one;
}

// Standard error joined to standard output, so that the order of the two
// shows.
FaultRun one_stream() {
    FaultRun job;
    job.wrapper = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"};
    return job;
}

std::string strace_path() {
    for (const char* path : {"/usr/bin/strace", "/bin/strace"})
        if (::access(path, X_OK) == 0) return path;
    return "";
}

// Contents that make the program choose each method.
std::string text(std::size_t size, DamageRng& rng, const char* line_end) {
    std::string bytes;
    while (bytes.size() < size)
        bytes += "line " + std::to_string(rng.below(100000)) + " of a member decoded through the pipe" + line_end;
    bytes.resize(size);
    return bytes;
}

// Lines with runs and the run-length marker byte (0x90) itself, so that
// a block run-length decoded twice, or not at all, shows.
std::string marked_text(std::size_t size, DamageRng& rng) {
    std::string bytes;
    while (bytes.size() < size) {
        bytes += "entry " + std::to_string(rng.below(100000)) + " \x90 costs ";
        bytes.append(5 + rng.below(60), static_cast<char>('a' + rng.below(3)));
        bytes += "\x90\x90\n";
    }
    bytes.resize(size);
    return bytes;
}

std::string few_symbols(std::size_t size, DamageRng& rng) {
    std::string bytes;
    while (bytes.size() < size) bytes.push_back(static_cast<char>('a' + rng.below(12)));
    return bytes;
}

std::string with_runs(std::size_t size, DamageRng& rng) {
    std::string bytes;
    while (bytes.size() < size) {
        for (int i = 0; i < 200; ++i) bytes.push_back(static_cast<char>(rng.next() & 0xFF));
        bytes.append(150, static_cast<char>(rng.next() & 0xFF));
    }
    bytes.resize(size);
    return bytes;
}

struct BigArchive {
    std::string what;
    std::uint8_t method = 0;
    std::string key;  // the password switch it was made with, if any
    bool text_mode = false;  // holds CR LF line ends
    std::string bytes;
};

// An archive of one member made by the program from contents, with the
// add switches given; its method must come out as expected.
BigArchive made(const std::string& what, const std::string& switches, const std::string& key, const std::string& name,
                const std::string& contents, std::uint8_t method, bool text_mode = false) {
    Sandbox box;
    box.write(name, contents);
    box.set_mtime(name, 800000000);
    EXPECT_EQ(box.run({"a" + switches + key, "arc.voq", name}).status, 0) << what;
    BigArchive archive{what, method, key, text_mode, box.read("arc.voq")};
    const std::vector<EntrySpan> spans = entry_spans(archive.bytes);
    EXPECT_EQ(spans.size(), 1u) << what;
    if (!spans.empty()) {
        EXPECT_EQ(spans[0].method, method) << what;
    }
    return archive;
}

// An archive of one old-crunch member (methods 5 to 7) coded here; for 6
// and 7 the contents hold no run-length marker, so they are their own
// run-length form.
BigArchive old_crunched(std::uint8_t method, const std::string& contents) {
    const OldCrunchCoded coded = old_crunch_encode(contents, method == 7);
    return BigArchive{"old crunch " + std::to_string(method), method, "", false,
                      coded_entry(method, "OLD.TXT", coded.bytes, contents) + end_marker()};
}

const std::vector<BigArchive>& big_archives() {
    static const std::vector<BigArchive> archives = [] {
        DamageRng rng{29};
        std::vector<BigArchive> list;
        list.push_back(made("crunched", "", "", "BIG.TXT", text(BIG, rng, "\n"), 8));
        list.push_back(made("crunched, CR LF", "", "", "CRLF.TXT", text(BIG, rng, "\r\n"), 8, true));
        list.push_back(made("crunched, runs and markers", "", "", "MARKS.TXT", marked_text(BIG, rng), 8));
        list.push_back(made("squashed", "q", "", "SQUASH.TXT", text(BIG, rng, "\r\n"), 9, true));
        list.push_back(made("squeezed", "", "", "FEW.DAT", few_symbols(BIG, rng), 4));
        list.push_back(made("packed", "", "", "RUNS.DAT", with_runs(BIG, rng), 3));
        list.push_back(made("stored", "", "", "RANDOM.DAT", incompressible(BIG, 7), 2));
        list.push_back(made("crunched, password", "", "g" + PASSWORD, "SECRET.TXT", text(BIG, rng, "\r\n"), 8, true));
        list.push_back(made("squeezed, password", "", "g" + PASSWORD, "SECRET.DAT", few_symbols(BIG, rng), 4));
        for (std::uint8_t method : {5, 6, 7}) list.push_back(old_crunched(method, text(BIG, rng, "\r\n")));
        return list;
    }();
    return archives;
}

const BigArchive& archive_of(const std::string& what) {
    for (const BigArchive& archive : big_archives())
        if (archive.what == what) return archive;
    ADD_FAILURE() << "no archive " << what;
    return big_archives().front();
}

// 12 bytes of 0xFF in the middle of the member's coded bytes, at the
// first of a few places where they make a code past the next free one
// (found by a one-thread test run), after many blocks have gone out.
std::string with_corrupt_code(const std::string& archive, const std::string& key = "") {
    const std::vector<EntrySpan> spans = entry_spans(archive);
    if (spans.empty()) return archive;
    for (std::size_t step = 0; step < 20; ++step) {
        std::string bytes = archive;
        bytes.replace(spans[0].coded + (spans[0].end - spans[0].coded) / 2 + 997 * step, 12, std::string(12, '\xFF'));
        Sandbox box;
        box.write("arc.voq", bytes);
        if (box.run({"t" + key, "arc.voq"}, "", {{"VOQ_JOBS", "1"}}).out.find("Invalid code") != std::string::npos) return bytes;
    }
    ADD_FAILURE() << "no place gives a corrupt code";
    return archive;
}

TEST(ParallelPipe, EveryMethodDecodesTheSameWithAnyNumberOfWorkers) {
    for (const BigArchive& archive : big_archives()) {
        const std::vector<std::string> commands =
            UNDER_SANITIZER ? std::vector<std::string>{"t", "pi"} : std::vector<std::string>{"t", "x", "p", "pi", "xi"};
        for (const std::string& command : commands) {
            SCOPED_TRACE(archive.what + ": " + command);
            const Outcome one = expect_same_for_any_workers(archive.bytes, {command + archive.key, "arc.voq"});
            EXPECT_EQ(one.status, 0) << one.err;
            if (command[0] == 'p') {
                EXPECT_GT(one.out.size(), BIG * 9 / 10);
            }
        }
    }
}

// The pipe's thread runs for a large member of a method with a coding
// stage whose bytes are put out, and only with workers: so that the
// comparisons above compare it.
TEST(ParallelPipe, ALargeMemberIsDecodedOnASecondThread) {
    const std::string strace = strace_path();
    if (strace.empty()) GTEST_SKIP() << "strace is not installed";
    auto threads_started = [&](const BigArchive& archive, const std::string& jobs, const std::string& command = "p") {
        Sandbox box;
        box.write("arc.voq", archive.bytes);
        const fs::path trace = box.dir().parent_path() / (box.dir().filename().string() + ".trace");
        FaultRun job;
        job.args = {command + archive.key, "arc.voq"};
        job.env = {{"VOQ_JOBS", jobs}};
        if (SANITIZED) job.env["ASAN_OPTIONS"] = "detect_leaks=0";
        job.wrapper = {strace, "-f", "-qq", "-o", trace.string(), "-e", "trace=clone,clone3"};
        const FaultResult r = run_faulty(box, job);
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string traced = read_file(trace);
        fs::remove(trace);
        int count = 0;
        for (std::size_t at = traced.find("clone"); at != std::string::npos; at = traced.find("clone", at + 1))
            if (traced.compare(at, 6, "clone(") == 0 || traced.compare(at, 7, "clone3(") == 0) ++count;
        return count;
    };
    for (const BigArchive& archive : big_archives()) {
        SCOPED_TRACE(archive.what);
        const bool coding_stage = archive.method != 2 && archive.method != 3;
        const int piped = threads_started(archive, "2");
        EXPECT_EQ(threads_started(archive, "1"), 0);
        // Testing alone puts no bytes out: no second thread pays there.
        const int tested = threads_started(archive, "2", "t");
        EXPECT_TRUE(tested == 0 || (UNDER_SANITIZER && tested == 1)) << tested;
        if (coding_stage) {
            EXPECT_TRUE(piped == 1 || (UNDER_SANITIZER && piped == 2)) << piped;
        } else {
            EXPECT_EQ(piped, 0);
        }
    }
}

// A corrupt code in the middle: reported once, after the bytes decoded
// before it and before what follows, as one stream and apart, with and
// without warnings, in text mode, and in X's notes.
TEST(ParallelPipe, CorruptCodeIsReportedAtTheSamePlaceAmongTheBytes) {
    for (const std::string what : {"crunched", "crunched, CR LF", "crunched, password"}) {
        const BigArchive& archive = archive_of(what);
        const std::string damaged = with_corrupt_code(archive.bytes, archive.key);
        for (const std::string command : {"t", "tw", "x", "p", "pi", "pw"}) {
            SCOPED_TRACE(what + ": " + command);
            const std::vector<std::string> args{command + archive.key, "arc.voq"};
            const Outcome one = expect_same_for_any_workers(damaged, args);
            EXPECT_NE(one.status, 0);
            const Outcome joined = expect_same_for_any_workers(damaged, args, one_stream());
            if (command == "p") {
                // Many blocks of bytes before the report.
                const std::size_t report = joined.out.find("Corrupted compressed file.");
                ASSERT_NE(report, std::string::npos) << joined.out.substr(0, 200);
                EXPECT_GT(report, 256u * 1024);
            }
        }
    }
}

// A read of the archive that fails at the k-th call, for every k the run
// makes: the same outcome with the pipe as without it (the pipe's thread
// reads nothing itself; every read is the main thread's, in order). Both
// runs have two workers, the pipe kept out of one by refusing its thread
// (the run then decodes the member on the main thread, as with one worker):
// with workers the read-ahead's predictor reads the next header once more
// than a one-worker run does, which moves the k-th call.
TEST(ParallelPipe, ReadErrorAnywhereGivesWhatDecodingWithoutThePipeGives) {
    const std::string strace = strace_path();
    if (strace.empty()) GTEST_SKIP() << "strace is not installed";
    const BigArchive& archive = archive_of("crunched, CR LF");
    const std::string damaged = with_corrupt_code(archive_of("crunched").bytes);
    struct Sweep {
        const std::string* bytes;
        std::string command;
        bool full = false;  // standard output on /dev/full: a write fails too
    };
    // On a full device the first write fails after the pipe has answered
    // the next read (a squeezed member hands on two blocks or so before
    // it asks): a failure of that read does not count, as on one thread,
    // which never made it.
    const BigArchive& squeezed = archive_of("squeezed");
    for (const Sweep& sweep : {Sweep{&archive.bytes, "t"}, Sweep{&archive.bytes, "x"}, Sweep{&archive.bytes, "pi"},
                               Sweep{&damaged, "pw"}, Sweep{&squeezed.bytes, "p", true}}) {
        for (const std::string call : {"pread64", "read"}) {
            int failed = 0;
            bool injected = true;
            for (int k = 1; injected && k < 300; k += SWEEP_STEP) {
                SCOPED_TRACE(sweep.command + " " + call + " " + std::to_string(k));
                auto run = [&](bool piped) {
                    Sandbox box;
                    const fs::path trace = box.dir().parent_path() / (box.dir().filename().string() + ".trace");
                    FaultRun job;
                    // Every call of the kind counts (the thread's start is
                    // no call on the archive's path, so -P would hide it).
                    job.wrapper = {strace, "-f", "-qq", "-o", trace.string(),
                                   "-e", "trace=" + call + ",clone,clone3",
                                   "-e", "inject=" + call + ":error=EIO:when=" + std::to_string(k)};
                    if (!piped) job.wrapper.insert(job.wrapper.end(), {"-e", "inject=clone,clone3:error=EAGAIN"});
                    box.write("arc.voq", *sweep.bytes);
                    box.set_mtime("arc.voq", 900000000);
                    job.args = {sweep.command, "arc.voq"};
                    if (sweep.full) job.stdout_path = "/dev/full";
                    job.env = {{"VOQ_JOBS", "2"}};
                    if (SANITIZED) job.env["ASAN_OPTIONS"] = "detect_leaks=0";
                    const FaultResult r = run_faulty(box, job);
                    const std::string traced = read_file(trace);
                    fs::remove(trace);
                    // Whether a call of the kind met the error (the refused
                    // thread's start shows as injected too).
                    bool hit = false;
                    for (std::size_t at = traced.find("(INJECTED)"); at != std::string::npos && !hit;
                         at = traced.find("(INJECTED)", at + 1)) {
                        const std::size_t line = traced.rfind('\n', at);
                        hit = traced.find(" " + call + "(", line == std::string::npos ? 0 : line) < at;
                    }
                    return std::make_pair(Outcome{r.out, r.err, r.status, snapshot(box, "printed")}, hit);
                };
                const auto [one, one_injected] = run(false);
                const auto [two, two_injected] = run(true);
                expect_same(one, two);
                // The same calls, but for the read the pipe answers before
                // the write that fails first.
                if (!sweep.full) {
                    EXPECT_EQ(two_injected, one_injected);
                }
                injected = one_injected || two_injected;
                if (one.status != 0 && one.err.find("Cannot read archive") != std::string::npos) ++failed;
            }
            EXPECT_FALSE(injected) << "more calls than tried";
            // The archive is read by pread64; read is tried for what it may
            // become.
            if (call == "pread64" && !sweep.full) {
                EXPECT_GE(failed, UNDER_SANITIZER ? 1 : 5) << sweep.command;
            }
        }
    }
}

// A write that fails in the middle of the member: standard output on a
// full device, or a file-size limit under the output file or under a
// printed standard output; the same message, status and files.
TEST(ParallelPipe, WriteFailureGivesWhatOneWorkerGives) {
    for (const std::string what : {"crunched", "crunched, CR LF", "squeezed", "old crunch 6"}) {
        const BigArchive& archive = archive_of(what);
        SCOPED_TRACE(what);
        FaultRun full;
        full.stdout_path = "/dev/full";
        Outcome one = expect_same_for_any_workers(archive.bytes, {"p", "arc.voq"}, full);
        EXPECT_NE(one.status, 0);
        EXPECT_NE(one.err.find("Write fail"), std::string::npos) << one.err;
        for (long long limit : {40000LL, 300000LL, 1000000LL}) {
            SCOPED_TRACE(limit);
            FaultRun limited;
            limited.file_size_limit = limit;
            one = expect_same_for_any_workers(archive.bytes, {"x", "arc.voq"}, limited);
            EXPECT_NE(one.status, 0);
            EXPECT_NE(one.err.find("Write fail"), std::string::npos) << one.err;
            limited.stdout_path = "printed";
            one = expect_same_for_any_workers(archive.bytes, {"pi", "arc.voq"}, limited, {{"printed", ""}});
            EXPECT_NE(one.status, 0);
        }
    }
}

// A thread that cannot be started leaves the member to the main thread:
// nothing changes but the time.
TEST(ParallelPipe, ThreadThatCannotStartLeavesTheMemberToTheMainThread) {
    const std::string strace = strace_path();
    if (strace.empty()) GTEST_SKIP() << "strace is not installed";
    const BigArchive& archive = archive_of("crunched, CR LF");
    FaultRun refused;
    refused.wrapper = {strace, "-f", "-qq", "-o", "/dev/null", "-e", "trace=clone,clone3", "-e",
                       "inject=clone,clone3:error=EAGAIN"};
    for (const std::string command : {"t", "x", "pi"}) {
        SCOPED_TRACE(command);
        const Outcome one = run_case(archive.bytes, {command, "arc.voq"}, "1");
        EXPECT_EQ(one.status, 0);
        expect_same(one, run_case(archive.bytes, {command, "arc.voq"}, "2", refused));
    }
}

// A signal while the pipe runs: the run dies of it, leaving no file, as
// with one worker (the pipe's thread blocks every signal). The signal is
// sent once the output holds bytes; a run that ends before is tried again.
TEST(ParallelPipe, SignalWhileThePipeRunsLeavesNothing) {
    const BigArchive& archive = archive_of("crunched");
    for (const std::string jobs : {"1", "2"}) {
        SCOPED_TRACE(jobs);
        int killed = 0;
        for (int attempt = 0; attempt < 10 && killed == 0; ++attempt) {
            Sandbox box;
            box.write("arc.voq", archive.bytes);
            FaultRun job;
            job.args = {"x", "arc.voq"};
            job.env = {{"VOQ_JOBS", jobs}};
            job.kill_signal = SIGTERM;
            const fs::path dir = box.dir();
            job.kill_when = [&box, dir] {
                for (const HeldFile& held : files_held_under(box, dir))
                    if (held.target.find("arc.voq") == std::string::npos && held.size > 0) return true;
                return false;
            };
            const FaultResult r = run_faulty(box, job);
            if (!r.killed) {
                EXPECT_EQ(r.status, 0) << r.err;
                continue;
            }
            ++killed;
            EXPECT_EQ(r.status, 128 + SIGTERM);
            EXPECT_EQ(box.list(), std::vector<std::string>{"arc.voq"});
        }
        EXPECT_GT(killed, 0) << "every run ended before the signal";
    }
}

}  // namespace
