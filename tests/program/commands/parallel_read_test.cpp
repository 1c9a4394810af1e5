// The reading commands (T, X, E, P) give the same bytes whatever the
// number of workers: standard output and error, exit status, and every
// file written with its mode and time stamp are compared between
// VOQ_JOBS=1 (no thread started), 2 and 8, over sound archives (many
// members, members whose decoded bytes spill out of memory, a member too
// large to be staged, a password, text mode), hand-damaged ones and a
// sweep of generated damage. A read error injected into a worker's read
// of the archive, and an archive changed under a run whose members were
// decoded ahead, must give what the one-thread run gives.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/archive_builder.h"
#include "support/compare.h"
#include "support/damage.h"
#include "support/fault_run.h"
#include "support/outcome.h"
#include "support/sandbox.h"

namespace {

namespace fs = std::filesystem;

const std::string PASSWORD = "SECRET";

#ifdef VOQ_SANITIZED_BUILD
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> before;  // files standing before the run
    std::string input;                          // answers to questions
};

Outcome run_with_workers(const std::string& archive, const Case& c, const std::string& jobs) {
    Sandbox box;
    box.write("arc.voq", archive);
    box.set_mtime("arc.voq", 900000000);
    for (const auto& [name, bytes] : c.before) {
        box.write(name, bytes);
        box.set_mtime(name, 900000000);
    }
    const RunResult r = box.run(c.args, c.input, {{"VOQ_JOBS", jobs}});
    return Outcome{r.out, r.err, r.status, snapshot(box)};
}

// Runs the case with 1, 2 and 8 workers and expects the same outcome.
// Returns the one-worker outcome.
Outcome expect_same_for_any_workers(const std::string& archive, const Case& c) {
    const Outcome one = run_with_workers(archive, c, "1");
    for (const std::string jobs : {"2", "8"}) {
        SCOPED_TRACE("VOQ_JOBS=" + jobs);
        const Outcome many = run_with_workers(archive, c, jobs);
        EXPECT_TRUE(same_bytes(one.out, many.out)) << "standard output";
        EXPECT_TRUE(same_bytes(one.err, many.err)) << "standard error";
        EXPECT_EQ(many.status, one.status);
        EXPECT_TRUE(same_files(one.files, many.files)) << "the files written";
    }
    return one;
}

// Contents that make the program choose each method: text (crunched),
// random bytes (stored), random bytes with long runs (packed), few
// symbols (squeezed), and text with CR LF line ends for text mode.
std::string content(int kind, std::size_t size, DamageRng& rng) {
    std::string bytes;
    while (bytes.size() < size) {
        switch (kind) {
            case 0: bytes += "line " + std::to_string(rng.below(100000)) + " of a member read ahead\n"; break;
            case 1: bytes.push_back(static_cast<char>(rng.next() & 0xFF)); break;
            case 2:
                for (int i = 0; i < 200; ++i) bytes.push_back(static_cast<char>(rng.next() & 0xFF));
                bytes.append(150, static_cast<char>(rng.next() & 0xFF));
                break;
            case 3: bytes.push_back(static_cast<char>('a' + rng.below(12))); break;
            default: bytes += "text line " + std::to_string(rng.below(1000)) + "\r\n"; break;
        }
    }
    bytes.resize(size);
    return bytes;
}

struct Built {
    std::string bytes;
    std::vector<EntrySpan> spans;
};

// An archive of many small members of every method, two whose decoded
// bytes spill out of a staging's memory (over 256 KiB), and, with big,
// one past the size that is staged at all (4 MiB).
Built build_archive(const std::string& key, bool big) {
    Sandbox box;
    DamageRng rng{big ? 5u : 3u};
    std::vector<std::string> names;
    for (int i = 0; i < 30; ++i) {
        const std::string name = "M" + std::to_string(i) + (i % 5 == 4 ? ".TXT" : ".DAT");
        const std::size_t size = 1 + static_cast<std::size_t>(rng.below(i % 3 == 0 ? 40000 : 3000));
        box.write(name, content(i % 5, size, rng));
        names.push_back(name);
        if (i == 9) {
            box.write("SPILL1.TXT", content(0, 300 * 1024, rng));
            names.push_back("SPILL1.TXT");
        }
        if (i == 19) {
            box.write("SPILL2.TXT", content(4, 900 * 1024, rng));
            names.push_back("SPILL2.TXT");
            if (big) {
                box.write("BIG.TXT", content(0, (4 << 20) + 5000, rng));
                names.push_back("BIG.TXT");
            }
        }
    }
    for (const std::string& name : names) box.set_mtime(name, 800000000 + 86400LL * static_cast<long long>(name.size()));
    // One at a time, so that the members stay in this order.
    for (const std::string& name : names) EXPECT_EQ(box.run({"a" + key, "arc.voq", name}).status, 0) << name;
    Built built;
    built.bytes = box.read("arc.voq");
    built.spans = entry_spans(built.bytes);
    EXPECT_EQ(built.spans.size(), names.size());
    return built;
}

const Built& sound() {
    static const Built built = build_archive("", false);
    return built;
}

const Built& secret() {
    static const Built built = build_archive("g" + PASSWORD, false);
    return built;
}

const Built& with_big_member() {
    static const Built built = build_archive("", true);
    return built;
}

const EntrySpan& span_named(const Built& built, const std::string& name) {
    for (const EntrySpan& span : built.spans)
        if (span.name == name) return span;
    ADD_FAILURE() << "no entry " << name;
    return built.spans.front();
}

const EntrySpan& span_of_method(const Built& built, std::uint8_t method, std::size_t skip = 0) {
    for (const EntrySpan& span : built.spans)
        if (span.method == method && skip-- == 0) return span;
    ADD_FAILURE() << "no entry of method " << int(method);
    return built.spans.front();
}

// The commands that read, with the switches that change what they print
// or write.
std::vector<Case> reading_cases(const std::string& key) {
    return {
        {{"t" + key, "arc.voq"}, {}, ""},
        {{"tw" + key, "arc.voq"}, {}, ""},
        {{"tk" + key, "arc.voq"}, {}, ""},
        {{"x" + key, "arc.voq"}, {}, ""},
        {{"e" + key, "arc.voq"}, {}, ""},
        {{"xn" + key, "arc.voq"}, {}, ""},
        {{"xi" + key, "arc.voq"}, {}, ""},
        {{"xw" + key, "arc.voq"}, {}, ""},
        {{"p" + key, "arc.voq"}, {}, ""},
        {{"pi" + key, "arc.voq"}, {}, ""},
        {{"pw" + key, "arc.voq"}, {}, ""},
        // Names select; one claims nothing.
        {{"x" + key, "arc.voq", "M1*.DAT", "SPILL2.TXT", "NONE.TXT"}, {}, ""},
        {{"p" + key, "arc.voq", "*.TXT"}, {}, ""},
        // Files in the way: questions answered in turn, or O.
        {{"x" + key, "arc.voq"}, {{"M3.DAT", "old 3\n"}, {"M7.DAT", "old 7\n"}, {"SPILL1.TXT", "old\n"}}, "y\nn\ny\n"},
        {{"xo" + key, "arc.voq"}, {{"M3.DAT", "old 3\n"}, {"SPILL1.TXT", "old\n"}}, ""},
    };
}

TEST(ParallelRead, SoundArchivesReadTheSameWithAnyNumberOfWorkers) {
    for (const Case& c : reading_cases("")) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 2 ? " " + c.args[2] : ""));
        const Outcome one = expect_same_for_any_workers(sound().bytes, c);
        EXPECT_EQ(one.status, c.args.back() == "NONE.TXT" ? 1 : 0)
            << one.out.size() << " bytes on standard output; standard error " << first_difference("", one.err);
    }
}

TEST(ParallelRead, ScrambledArchiveReadsTheSameWithAnyNumberOfWorkers) {
    for (const Case& c : reading_cases("g" + PASSWORD)) {
        SCOPED_TRACE(c.args[0]);
        expect_same_for_any_workers(secret().bytes, c);
    }
    // The wrong password: every member fails its check, the same way.
    for (const std::string command : {"tgWRONG", "xgWRONG", "pgWRONG"}) {
        SCOPED_TRACE(command);
        const Outcome one = expect_same_for_any_workers(secret().bytes, {{command, "arc.voq"}, {}, ""});
        EXPECT_NE(one.status, 0);
    }
}

TEST(ParallelRead, MemberTooLargeToStageReadsTheSame) {
    for (const Case& c :
         std::vector<Case>{{{"t", "arc.voq"}, {}, ""}, {{"x", "arc.voq"}, {}, ""}, {{"p", "arc.voq"}, {}, ""}}) {
        SCOPED_TRACE(c.args[0]);
        const Outcome one = expect_same_for_any_workers(with_big_member().bytes, c);
        EXPECT_EQ(one.status, 0) << one.err;
    }
}

// Hand-made damage, each placed where the read-ahead has decoded the
// member, or predicted the entries after it, before the main loop gets
// there.
struct Spoiled {
    std::string what;
    std::string bytes;
};

std::vector<Spoiled> spoiled_archives() {
    const Built& s = sound();
    std::vector<Spoiled> list;
    auto spoil = [&](const std::string& what, auto change) {
        std::string bytes = s.bytes;
        change(bytes);
        list.push_back({what, bytes});
    };
    // Codes past the next free one in the middle of a crunched member of
    // several blocks: a corrupt code reported among its decoded bytes.
    const EntrySpan& spill = span_named(s, "SPILL2.TXT");
    spoil("corrupt code", [&](std::string& b) {
        b.replace(spill.coded + (spill.end - spill.coded) / 2, 12, std::string(12, '\xFF'));
    });
    spoil("corrupt code early", [&](std::string& b) { b.replace(spill.coded + 40, 12, std::string(12, '\xFF')); });
    const EntrySpan& squeezed = span_of_method(s, 4);
    spoil("bad tree", [&](std::string& b) { b.replace(squeezed.coded, 2, "\x2C\x01"); });
    const EntrySpan& fifth = s.spans[5];
    spoil("crc", [&](std::string& b) { b[fifth.start + 23] = static_cast<char>(b[fifth.start + 23] ^ 0x55); });
    spoil("length lies", [&](std::string& b) { b[fifth.start + 25] = static_cast<char>(b[fifth.start + 25] + 7); });
    const EntrySpan& eighth = s.spans[8];
    spoil("size too long", [&](std::string& b) { b[eighth.start + 16] = static_cast<char>(b[eighth.start + 16] + 2); });
    spoil("size too short", [&](std::string& b) { b[eighth.start + 15] = static_cast<char>(b[eighth.start + 15] - 9); });
    const EntrySpan& twelfth = s.spans[12];
    spoil("forged end", [&](std::string& b) { b[twelfth.start + 1] = 0; });
    spoil("unknown method", [&](std::string& b) { b[twelfth.start + 1] = 42; });
    spoil("bytes inserted", [&](std::string& b) { b.insert(twelfth.start, "not a header at all"); });
    spoil("truncated", [&](std::string& b) { b.resize(s.spans[20].coded + 100); });
    spoil("truncated in spill", [&](std::string& b) { b.resize(spill.coded + 5000); });
    return list;
}

TEST(ParallelRead, DamagedArchivesReadTheSameWithAnyNumberOfWorkers) {
    const std::vector<Case> cases = {
        {{"t", "arc.voq"}, {}, ""},  {{"tw", "arc.voq"}, {}, ""}, {{"x", "arc.voq"}, {}, ""},
        {{"xw", "arc.voq"}, {}, ""}, {{"p", "arc.voq"}, {}, ""},  {{"pi", "arc.voq"}, {}, ""},
        {{"x", "arc.voq"}, {{"SPILL2.TXT", "old\n"}, {"M11.DAT", "old\n"}}, "n\ny\n"},
    };
    for (const Spoiled& spoiled : spoiled_archives()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(spoiled.what + ": " + c.args[0]);
            const Outcome one = expect_same_for_any_workers(spoiled.bytes, c);
            // W leaves damage uncounted.
            if (c.args[0].find('w') == std::string::npos) {
                EXPECT_NE(one.status, 0) << one.out.size() << " bytes on standard output; standard error "
                                         << first_difference("", one.err);
            }
        }
    }
}

// Every setting reaches the workers' decoding as it reaches the main
// thread's: text mode and the password together, over members whose
// checks fail or whose codes are corrupt, give the same bytes, messages
// and files with 1, 2 and 8 workers. SPILL2.TXT (text with CR LF, between
// the sizes that are decoded ahead with their bytes) carries the damage.
TEST(ParallelRead, TextModeAndPasswordReachEveryDecodingOfDamagedMembers) {
    const Built& s = secret();
    const EntrySpan& spill = span_named(s, "SPILL2.TXT");
    std::vector<Spoiled> list = {{"sound", s.bytes}};
    auto spoil = [&](const std::string& what, auto change) {
        std::string bytes = s.bytes;
        change(bytes);
        list.push_back({what, bytes});
    };
    spoil("crc", [&](std::string& b) { b[spill.start + 23] = static_cast<char>(b[spill.start + 23] ^ 0x55); });
    spoil("length lies", [&](std::string& b) { b[spill.start + 25] = static_cast<char>(b[spill.start + 25] + 7); });
    spoil("corrupt code", [&](std::string& b) {
        b.replace(spill.coded + (spill.end - spill.coded) / 2, 12, std::string(12, '\xFF'));
    });
    const std::string key = "g" + PASSWORD;
    const std::vector<Case> cases = {
        {{"pi" + key, "arc.voq"}, {}, ""},  {{"p" + key, "arc.voq", "SPILL2.TXT"}, {}, ""},
        {{"xi" + key, "arc.voq"}, {}, ""},  {{"ti" + key, "arc.voq"}, {}, ""},
        {{"pigWRONG", "arc.voq"}, {}, ""},
    };
    for (const Spoiled& spoiled : list) {
        for (const Case& c : cases) {
            SCOPED_TRACE(spoiled.what + ": " + c.args[0]);
            const Outcome one = expect_same_for_any_workers(spoiled.bytes, c);
            if (spoiled.what != "sound" || c.args[0] == "pigWRONG") {
                EXPECT_NE(one.status, 0);
            }
            // Text mode and the password were both applied: the lines of
            // the text member come out whole, each ending in LF alone.
            if (c.args[0] == "pi" + key && spoiled.what == "sound") {
                EXPECT_EQ(one.status, 0) << first_difference("", one.err);
                EXPECT_NE(one.out.find("text line "), std::string::npos);
                EXPECT_EQ(one.out.find("\r\n"), std::string::npos);
            }
        }
    }
}

// The corrupt code's report, on standard error with P, leaves the printed
// bytes alone, whatever the number of workers.
TEST(ParallelRead, CorruptCodeReportStandsApartFromTheBytes) {
    const Spoiled spoiled = spoiled_archives()[0];
    ASSERT_EQ(spoiled.what, "corrupt code");
    const Outcome one = expect_same_for_any_workers(spoiled.bytes, {{"p", "arc.voq", "SPILL2.TXT"}, {}, ""});
    EXPECT_EQ(one.out.find("Corrupted compressed file."), std::string::npos) << one.out.substr(0, 200);
    EXPECT_GT(one.out.size(), 256u * 1024);
    EXPECT_NE(one.err.find("Corrupted compressed file.\nInvalid code"), std::string::npos) << one.err.substr(0, 200);
}

// Generated damage of every kind over the sound archive, T and X with
// one worker and with eight.
TEST(ParallelRead, GeneratedDamageReadsTheSameWithOneOrEightWorkers) {
    const Built& s = sound();
    int compared = 0;
    for (int k = 0; k < DAMAGE_KIND_COUNT; ++k) {
        const auto kind = static_cast<DamageKind>(k);
        for (int seed = 0; seed < 12; ++seed) {
            DamageRng rng{static_cast<std::uint64_t>(7000 + 100 * k + seed)};
            const Damaged d = damage_archive(s.bytes, s.spans, kind, rng);
            for (const std::string command : {"t", "x"}) {
                SCOPED_TRACE(std::string(damage_name(kind)) + ": " + d.what + ", " + command);
                const Case c{{command, "arc.voq"}, {}, ""};
                const Outcome one = run_with_workers(d.bytes, c, "1");
                const Outcome eight = run_with_workers(d.bytes, c, "8");
                EXPECT_TRUE(same_bytes(one.out, eight.out)) << "standard output";
                EXPECT_TRUE(same_bytes(one.err, eight.err)) << "standard error";
                EXPECT_EQ(eight.status, one.status);
                EXPECT_TRUE(same_files(one.files, eight.files)) << "the files written";
                ++compared;
            }
        }
    }
    EXPECT_EQ(compared, DAMAGE_KIND_COUNT * 12 * 2);
}

std::string strace_path() {
    for (const char* path : {"/usr/bin/strace", "/bin/strace"})
        if (::access(path, X_OK) == 0) return path;
    return "";
}

// A read error in a worker's read of the archive (pread64; the main
// thread reads the archive with read and its scan with pread64 too) at
// every call the run makes: the run gives what the one-thread run gives
// with no error (the member is decoded again by the main thread), or it
// ends with the one-thread run's message for a failed read; never a
// silent wrong result.
TEST(ParallelRead, ReadErrorInAWorkerGivesTheOneThreadResultOrItsFailure) {
    const std::string strace = strace_path();
    if (strace.empty()) GTEST_SKIP() << "strace is not installed";
    const Built& s = sound();
    for (const std::string command : {"t", "x", "p"}) {
        const Case c{{command, "arc.voq"}, {}, ""};
        const Outcome sound_run = run_with_workers(s.bytes, c, "1");
        ASSERT_EQ(sound_run.status, 0);
        int failed = 0;
        int recovered = 0;
        bool injected = true;
        // Under the sanitizers every third k is tried.
        for (int k = 1; injected && k < 400; k += SANITIZED ? 3 : 1) {
            SCOPED_TRACE(command + " pread64 " + std::to_string(k));
            Sandbox box;
            box.write("arc.voq", s.bytes);
            box.set_mtime("arc.voq", 900000000);
            const fs::path trace = box.dir().parent_path() / (box.dir().filename().string() + ".trace");
            FaultRun job;
            job.args = c.args;
            job.env = {{"VOQ_JOBS", "2"}};
            // LeakSanitizer cannot work under ptrace.
            if (SANITIZED) job.env["ASAN_OPTIONS"] = "detect_leaks=0";
            job.wrapper = {strace, "-f", "-o", trace.string(), "-P", box.path("arc.voq").string(), "-e", "trace=pread64",
                           "-e", "inject=pread64:error=EIO:when=" + std::to_string(k)};
            const FaultResult r = run_faulty(box, job);
            const std::string traced = read_file(trace);
            fs::remove(trace);
            injected = traced.find("(INJECTED)") != std::string::npos;
            const std::map<std::string, std::string> files = snapshot(box);
            if (r.status == 0) {
                EXPECT_TRUE(same_bytes(sound_run.out, r.out)) << "standard output";
                EXPECT_TRUE(same_bytes(sound_run.err, r.err)) << "standard error";
                EXPECT_TRUE(same_files(sound_run.files, files)) << "the files written";
                ++recovered;
            } else {
                EXPECT_EQ(r.err, "VOQ: Cannot read archive: arc.voq\nUNIX: Input/output error\n");
                // Every file written is whole.
                for (const auto& [name, bytes] : files) {
                    auto was = sound_run.files.find(name);
                    EXPECT_TRUE(was != sound_run.files.end() && was->second == bytes) << name;
                }
                ++failed;
            }
        }
        EXPECT_FALSE(injected) << "more calls than tried";
        // strace counts calls per thread: the k-th call of every thread
        // fails. Where the main thread made fewer than k, only workers
        // met the error and the members were decoded again.
        EXPECT_GT(recovered, 0) << command;
        EXPECT_GT(failed, 0) << command;
    }
}

// A member decoded ahead whose entry changed before the main loop reached
// it is decoded again from what the archive now holds: the job was made
// for other header bytes. The archive is changed in place while the run
// waits on a question about the first member.
TEST(ParallelRead, EntryChangedAfterItWasDecodedAheadIsDecodedAgain) {
    const std::string first = std::string(9000, 'a');
    const std::string second = incompressible(9000, 4);
    const std::string old_third = incompressible(9000, 5);
    const std::string new_third = incompressible(9000, 6);
    const std::string before =
        stored_entry("ONE.DAT", first) + stored_entry("TWO.DAT", second) + stored_entry("THREE.DAT", old_third);
    const std::string archive = before + end_marker();
    const std::string changed = stored_entry("ONE.DAT", first) + stored_entry("TWO.DAT", second) +
                                stored_entry("THREE.DAT", new_third) + end_marker();
    ASSERT_EQ(changed.size(), archive.size());

    for (const std::string jobs : {"1", "2"}) {
        SCOPED_TRACE("VOQ_JOBS=" + jobs);
        Sandbox box;
        box.write("arc.voq", archive);
        box.write("ONE.DAT", "old one\n");
        const fs::path fifo = box.dir().parent_path() / (box.dir().filename().string() + ".answers");
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        CaptureDir capture("");
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0)
            exec_voq(box.dir(), {"x", "arc.voq"}, fifo, capture.out(), true, capture.err(), {{"VOQ_JOBS", jobs}});
        const int answers = ::open(fifo.c_str(), O_WRONLY);
        ASSERT_GE(answers, 0);
        // The run asks about ONE.DAT; the workers decode the members after
        // it meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        {
            std::fstream file(box.path("arc.voq"), std::ios::in | std::ios::out | std::ios::binary);
            file.write(changed.data(), static_cast<std::streamsize>(changed.size()));
        }
        ASSERT_EQ(::write(answers, "y\n", 2), 2);
        ::close(answers);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        fs::remove(fifo);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << first_difference("", read_file(capture.out()));
        EXPECT_EQ(read_file(capture.err()), "");
        EXPECT_EQ(box.read("ONE.DAT"), first);
        EXPECT_EQ(box.read("TWO.DAT"), second);
        EXPECT_TRUE(box.read("THREE.DAT") == new_third) << "a member decoded from bytes no longer there";
    }
}

// The same with members large enough to be handed to workers, changed in
// two ways: coded bytes overwritten under an unchanged header (the job
// must prove by its digest that it decoded the bytes now there), and a
// whole new member of the same size. The run must leave what one worker
// leaves on the changed archive.
TEST(ParallelRead, LargeMemberChangedAfterItWasDecodedAheadIsDecodedAgain) {
    const std::size_t size = 20000;
    const std::string first = incompressible(size, 7);
    const std::string second = incompressible(size, 8);
    const std::string old_third = incompressible(size, 9);
    const std::string new_third = incompressible(size, 10);
    const std::string head = stored_entry("ONE.DAT", first) + stored_entry("TWO.DAT", second);
    const std::string old_entry = stored_entry("THREE.DAT", old_third);
    const std::string third_header = old_entry.substr(0, old_entry.size() - size);
    const std::string archive = head + old_entry + end_marker();
    struct Change {
        const char* what;
        std::string archive;
    };
    const Change changes[] = {
        {"coded bytes under the same header", head + third_header + new_third + end_marker()},
        {"a new member of the same size", head + stored_entry("THREE.DAT", new_third) + end_marker()},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        ASSERT_EQ(change.archive.size(), archive.size());
        const Outcome one =
            run_with_workers(change.archive, Case{{"x", "arc.voq"}, {{"ONE.DAT", "old one\n"}}, "y\n"}, "1");
        for (const std::string jobs : {"2", "8"}) {
            SCOPED_TRACE("VOQ_JOBS=" + jobs);
            Sandbox box;
            box.write("arc.voq", archive);
            box.write("ONE.DAT", "old one\n");
            const fs::path fifo = box.dir().parent_path() / (box.dir().filename().string() + ".answers");
            ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
            CaptureDir capture("");
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0)
                exec_voq(box.dir(), {"x", "arc.voq"}, fifo, capture.out(), true, capture.err(), {{"VOQ_JOBS", jobs}});
            const int answers = ::open(fifo.c_str(), O_WRONLY);
            ASSERT_GE(answers, 0);
            // The run asks about ONE.DAT; the workers decode the members
            // after it meanwhile.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            {
                std::fstream file(box.path("arc.voq"), std::ios::in | std::ios::out | std::ios::binary);
                file.write(change.archive.data(), static_cast<std::streamsize>(change.archive.size()));
            }
            ASSERT_EQ(::write(answers, "y\n", 2), 2);
            ::close(answers);
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            fs::remove(fifo);
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), one.status);
            EXPECT_TRUE(same_bytes(one.out, read_file(capture.out()))) << "standard output";
            EXPECT_TRUE(same_bytes(one.err, read_file(capture.err()))) << "standard error";
            for (const char* name : {"ONE.DAT", "TWO.DAT", "THREE.DAT"}) {
                SCOPED_TRACE(name);
                ASSERT_EQ(fs::exists(box.path(name)), one.files.count(name) == 1);
                if (one.files.count(name) == 0) continue;
                const std::string& kept = one.files.at(name);
                EXPECT_TRUE(same_bytes(kept.substr(kept.find('\n') + 1), box.read(name)));
            }
        }
    }
}

// A member staged in a spill file that cannot be read back (the main
// thread's first read of the unnamed spill file fails) is decoded by the
// main thread, going on where the staged bytes stopped: the run gives
// what one worker gives. A first run under strace finds which of the
// main thread's reads at an offset is the first read of the spill file
// (strace counts calls per thread); the second fails that one.
TEST(ParallelRead, StagingThatCannotBeReadBackIsDecodedInline) {
    const std::string strace = strace_path();
    if (strace.empty()) GTEST_SKIP() << "strace is not installed";
    const std::string archive = stored_entry("SMALL.DAT", incompressible(20000, 11)) +
                                stored_entry("BIG.DAT", incompressible(400000, 12)) + end_marker();
    for (const std::string command : {"x", "p"}) {
        SCOPED_TRACE(command);
        const Case c{{command, "arc.voq"}, {}, ""};
        const Outcome one = run_with_workers(archive, c, "1");
        ASSERT_EQ(one.status, 0) << one.err;
        auto run = [&](const std::string& inject, std::string& traced) {
            Sandbox box;
            box.write("arc.voq", archive);
            box.set_mtime("arc.voq", 900000000);
            const fs::path trace = box.dir().parent_path() / (box.dir().filename().string() + ".trace");
            FaultRun job;
            job.args = c.args;
            job.env = {{"VOQ_JOBS", "2"}};
            if (SANITIZED) job.env["ASAN_OPTIONS"] = "detect_leaks=0";
            job.wrapper = {strace, "-f", "-qq", "-y", "-o", trace.string(), "-e", "trace=pread64"};
            if (!inject.empty()) job.wrapper.insert(job.wrapper.end(), {"-e", inject});
            const FaultResult r = run_faulty(box, job);
            traced = read_file(trace);
            fs::remove(trace);
            return Outcome{r.out, r.err, r.status, snapshot(box)};
        };
        std::string traced;
        run("", traced);
        // Calls per thread; the process's own pid is the main thread's.
        std::map<std::string, int> calls;
        std::string main_thread;
        int spill_read = 0;
        std::istringstream lines(traced);
        for (std::string line; std::getline(lines, line);) {
            const std::string pid = line.substr(0, line.find(' '));
            if (main_thread.empty()) main_thread = pid;
            if (line.find("pread64(") == std::string::npos) continue;
            ++calls[pid];
            if (pid == main_thread && spill_read == 0 && line.find(">(deleted)") != std::string::npos)
                spill_read = calls[pid];
        }
        ASSERT_GT(spill_read, 0) << "no read of a spill file on the main thread";
        for (const auto& [pid, count] : calls)
            if (pid != main_thread) {
                ASSERT_LT(count, spill_read) << "a worker would meet the error too";
            }
        const Outcome r = run("inject=pread64:error=EIO:when=" + std::to_string(spill_read), traced);
        const std::size_t injected = traced.find("(INJECTED)");
        ASSERT_NE(injected, std::string::npos);
        const std::size_t line_start = traced.rfind('\n', injected);
        const std::string injected_line = traced.substr(line_start == std::string::npos ? 0 : line_start + 1,
                                                        injected - (line_start == std::string::npos ? 0 : line_start + 1));
        EXPECT_NE(injected_line.find(">(deleted)"), std::string::npos) << "the error went to " << injected_line.substr(0, 80);
        EXPECT_EQ(r.status, one.status);
        EXPECT_TRUE(same_bytes(one.out, r.out)) << "standard output";
        EXPECT_TRUE(same_bytes(one.err, r.err)) << "standard error";
        EXPECT_TRUE(same_files(one.files, r.files)) << "the files written";
    }
}

// Members blocked by directories of their names are not extracted: the
// jobs made for them are dropped while workers may still run them, and
// a slot is filled again only once its job is waited for. The run ends,
// as one worker's does.
TEST(ParallelRead, ExtractionPastBlockedMembersEndsAsWithOneWorker) {
    // Crunched text: each member takes its worker a while to decode.
    std::string archive;
    {
        Sandbox box;
        DamageRng rng{7};
        std::vector<std::string> args{"a", "arc.voq"};
        for (int i = 0; i < 60; ++i) {
            args.push_back("M" + std::to_string(i) + ".DAT");
            box.write(args.back(), content(0, 1000000 + 997 * static_cast<std::size_t>(i), rng));
        }
        ASSERT_EQ(box.run(args).status, 0);
        archive = box.read("arc.voq");
    }
    auto run = [&](const std::string& jobs) {
        Sandbox box;
        box.write("arc.voq", archive);
        box.set_mtime("arc.voq", 900000000);
        for (int i = 0; i < 60; ++i)
            if (i % 10 != 3) {
                fs::create_directory(box.path("M" + std::to_string(i) + ".DAT"));
                box.set_mtime("M" + std::to_string(i) + ".DAT", 900000000);
            }
        FaultRun job;
        job.args = {"x", "arc.voq"};
        job.env = {{"VOQ_JOBS", jobs}};
        job.time_limit = 60;
        const FaultResult r = run_faulty(box, job);
        EXPECT_FALSE(r.timed_out) << "VOQ_JOBS=" << jobs << ": the run hung";
        return Outcome{r.out, r.err, r.status, snapshot(box)};
    };
    const Outcome one = run("1");
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const Outcome many = run("8");
        EXPECT_EQ(many.status, one.status);
        EXPECT_TRUE(same_bytes(one.out, many.out)) << "standard output";
        EXPECT_TRUE(same_bytes(one.err, many.err)) << "standard error";
        EXPECT_TRUE(same_files(one.files, many.files)) << "the files written";
    }
}

}  // namespace
