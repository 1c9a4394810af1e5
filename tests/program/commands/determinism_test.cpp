// The number of workers changes nothing a user can see: every command,
// run with VOQ_JOBS=1, 2 and 8 in fresh sandboxes on the same files,
// gives the same standard output, standard error and exit status, and
// leaves the same files (bytes and times) behind. The scenarios cover a
// mixed set of files (many small ones, files of 10 KB to 1 MB, runs,
// random bytes, text, an empty file), the switches that change what is
// written or shown, questions, and damaged archives.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ctime>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/archive_builder.h"
#include "support/compare.h"
#include "support/damage.h"
#include "support/fault_run.h"
#include "support/sandbox.h"

namespace fs = std::filesystem;

namespace {

const std::vector<std::string> JOB_COUNTS = {"1", "2", "8"};
constexpr long long FILE_TIME = 1000000000;  // 9 Sep 2001, every file of the corpus
constexpr long long NEWER_TIME = 1100000000;

// A splitmix64 stream: the same corpus on every machine.
struct Stream {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    std::size_t below(std::size_t bound) { return static_cast<std::size_t>(next() % bound); }
};

const char* const WORDS[] = {"the", "archive", "member", "of", "and", "file", "worker", "a", "to", "bytes",
                             "header", "in", "order", "is", "coded", "thread", "with", "one", "each", "run"};

std::string text(std::size_t count, Stream& rng) {
    std::string t;
    while (t.size() < count) {
        t += WORDS[rng.below(sizeof WORDS / sizeof WORDS[0])];
        t += rng.below(9) == 0 ? '\n' : ' ';
    }
    t.resize(count);
    return t;
}

std::string runs(std::size_t count, Stream& rng) {
    std::string r;
    while (r.size() < count) {
        const char byte = rng.below(4) == 0 ? static_cast<char>(rng.below(256)) : '\0';
        r.append(16 + rng.below(4000), byte);
        for (std::size_t i = rng.below(64); i > 0; --i) r += static_cast<char>('A' + rng.below(16));
    }
    r.resize(count);
    return r;
}

std::string random_bytes(std::size_t count, Stream& rng) {
    std::string r(count, '\0');
    for (auto& c : r) c = static_cast<char>(rng.next() >> 56);
    return r;
}

// The corpus: name and bytes, names in the order a listing shows them.
const std::map<std::string, std::string>& corpus() {
    static const std::map<std::string, std::string> files = [] {
        std::map<std::string, std::string> f;
        Stream rng{2026};
        for (int i = 0; i < 40; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "s%03d.txt", i);
            f[name] = text(64 + rng.below(4000), rng);
        }
        f["empty.txt"] = "";
        f["m010k.txt"] = text(10 * 1000, rng);
        f["m080k.dat"] = runs(80 * 1000, rng);
        f["m200k.txt"] = text(200 * 1000, rng);
        f["m300k.bin"] = random_bytes(300 * 1000, rng);  // spills past the staging bound
        f["m600k.dat"] = runs(600 * 1000, rng);
        f["m1000k.txt"] = text(1000 * 1000, rng);
        f["lines.txt"] = text(30 * 1000, rng);
        return f;
    }();
    return files;
}

std::vector<std::string> corpus_names() {
    std::vector<std::string> names;
    for (const auto& [name, bytes] : corpus()) names.push_back(name);
    return names;
}

void write_corpus(const Sandbox& box) {
    for (const auto& [name, bytes] : corpus()) {
        box.write(name, bytes);
        box.set_mtime(name, FILE_TIME);
    }
}

// A file's time: a stamp from the files or the archive, or "now" for the
// time a file was written (an archive a run changed), which differs from
// one run to the next whatever the workers do.
std::string shown_time(long long seconds) {
    static const long long started = static_cast<long long>(::time(nullptr));
    return seconds >= started - 3600 ? "now" : std::to_string(seconds);
}

// What a run leaves: every file's bytes and time, every directory.
std::map<std::string, std::string> snapshot(const Sandbox& box) {
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(box.dir())) {
        const std::string name = fs::relative(entry.path(), box.dir()).string();
        struct stat st {};
        if (::lstat(entry.path().c_str(), &st) != 0) {
            tree[name] = "(gone)";
            continue;
        }
        if (S_ISDIR(st.st_mode))
            tree[name] = "(directory)";
        else if (S_ISREG(st.st_mode))
            tree[name] = "mtime " + shown_time(st.st_mtim.tv_sec) + " mode " + std::to_string(st.st_mode & 07777) +
                         "\n" + read_file(entry.path());
        else
            tree[name] = "(other)";
    }
    return tree;
}

// One step of a scenario: a run of voq, or a change to the files.
struct Step {
    std::vector<std::string> args;              // empty: run `change` instead
    std::string input;
    std::function<void(const Sandbox&)> change;
    long long file_size_limit = -1;             // RLIMIT_FSIZE of the run; -1: none
    std::map<std::string, std::string> env;     // besides VOQ_JOBS
};

// Standard output of a run that ended on a failed write of the archive,
// up to the notes of the member being written. With one thread the LZW
// trial bytes of a member go into the archive while it is analysed, so
// the write that fails may come before its method note or after it; with
// workers the member is written whole once its method is known. Which of
// that member's notes come out before the failure is all that may differ:
// the message, the status and the files are the same.
std::string before_failing_member_notes(const std::string& out) {
    const std::size_t at = out.rfind(" analyzing, ");
    return at == std::string::npos ? out : out.substr(0, at + 12);
}

Step run(std::vector<std::string> args, std::string input = "") { return Step{std::move(args), std::move(input), {}, -1, {}}; }
Step change(std::function<void(const Sandbox&)> f) { return Step{{}, "", std::move(f), -1, {}}; }
Step limited(std::vector<std::string> args, long long file_size_limit, std::map<std::string, std::string> env = {}) {
    return Step{std::move(args), "", {}, file_size_limit, std::move(env)};
}

std::vector<std::string> with(std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

struct Outcome {
    std::vector<RunResult> runs;
    std::map<std::string, std::string> files;
};

Outcome play(const std::function<void(const Sandbox&)>& setup, const std::vector<Step>& steps,
             const std::string& jobs) {
    Sandbox box;
    setup(box);
    Outcome outcome;
    for (const Step& step : steps) {
        if (step.args.empty()) {
            step.change(box);
            continue;
        }
        std::map<std::string, std::string> env = step.env;
        env["VOQ_JOBS"] = jobs;
        if (step.file_size_limit < 0) {
            outcome.runs.push_back(box.run(step.args, step.input, env));
            continue;
        }
        FaultRun job;
        job.args = step.args;
        job.input = step.input;
        job.env = env;
        job.file_size_limit = step.file_size_limit;
        const FaultResult r = run_faulty(box, job);
        outcome.runs.push_back(RunResult{r.out, r.err, r.status});
    }
    outcome.files = snapshot(box);
    return outcome;
}

std::string shown(const std::vector<std::string>& args) {
    std::string s = "voq";
    for (const auto& a : args) s += " " + a;
    return s;
}

// Plays the scenario with every job count and expects what one worker
// gives. Returns the one-worker outcome for further checks.
Outcome expect_same_for_every_job_count(const std::function<void(const Sandbox&)>& setup,
                                        const std::vector<Step>& steps) {
    const Outcome one = play(setup, steps, JOB_COUNTS[0]);
    for (std::size_t j = 1; j < JOB_COUNTS.size(); ++j) {
        SCOPED_TRACE("VOQ_JOBS=" + JOB_COUNTS[j] + " against VOQ_JOBS=1");
        const Outcome other = play(setup, steps, JOB_COUNTS[j]);
        std::size_t r = 0;
        for (const Step& step : steps) {
            if (step.args.empty()) continue;
            const RunResult& a = one.runs[r];
            const RunResult& b = other.runs[r];
            ++r;
            EXPECT_EQ(a.status, b.status) << shown(step.args);
            if (a.status != 0 && a.err.find("VOQ: Write fail") != std::string::npos) {
                EXPECT_EQ(before_failing_member_notes(a.out), before_failing_member_notes(b.out)) << shown(step.args);
                if (a.err != b.err) ADD_FAILURE() << shown(step.args) << ": standard error, " << first_difference(a.err, b.err);
                continue;
            }
            if (a.out != b.out) ADD_FAILURE() << shown(step.args) << ": standard output, " << first_difference(a.out, b.out);
            if (a.err != b.err) ADD_FAILURE() << shown(step.args) << ": standard error, " << first_difference(a.err, b.err);
        }
        for (const auto& [name, state] : one.files) {
            const auto found = other.files.find(name);
            if (found == other.files.end())
                ADD_FAILURE() << name << " is missing";
            else if (found->second != state)
                ADD_FAILURE() << name << " differs: " << first_difference(state, found->second);
        }
        for (const auto& [name, state] : other.files)
            if (one.files.count(name) == 0) ADD_FAILURE() << name << " is left over";
    }
    return one;
}

void remove_corpus(const Sandbox& box) {
    for (const auto& name : corpus_names()) fs::remove(box.path(name));
}

// Changes some files and adds one, for update and freshen.
void touch_some(const Sandbox& box) {
    box.write("s005.txt", "changed and newer\n");
    box.set_mtime("s005.txt", NEWER_TIME);
    box.write("m200k.txt", corpus().at("m010k.txt") + corpus().at("m200k.txt"));
    box.set_mtime("m200k.txt", NEWER_TIME);
    box.write("s007.txt", "changed but older\n");
    box.set_mtime("s007.txt", FILE_TIME - 1000);
    box.write("new.txt", corpus().at("lines.txt"));
    box.set_mtime("new.txt", NEWER_TIME);
}

const std::vector<std::string> READINGS[] = {
    {"t", "arc"}, {"l", "arc"}, {"v", "arc"}, {"vk", "arc"}, {"lk", "arc"}, {"ln", "arc"}, {"tn", "arc"},
    {"p", "arc", "s01*.txt", "m010k.txt"}, {"pn", "arc", "m300k.bin"},
};

std::vector<Step> add_then_read(const std::vector<std::string>& add_args) {
    std::vector<Step> steps = {run(add_args)};
    for (const auto& reading : READINGS) steps.push_back(run(reading));
    return steps;
}

TEST(Determinism, AddingAndReadingTheCorpusWithEachSwitch) {
    struct Case {
        std::string command;
        std::string reading_switches;  // the ones that reading needs as well
    };
    const Case cases[] = {
        {"a", ""}, {"as", ""}, {"aq", ""}, {"an", ""}, {"aw", ""}, {"ak", ""}, {"ai", "i"}, {"agSECRET", "gSECRET"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        std::vector<Step> steps = {run(with({c.command, "arc"}, corpus_names()))};
        steps.push_back(run({"t" + c.reading_switches, "arc"}));
        steps.push_back(run({"v" + c.reading_switches, "arc"}));
        steps.push_back(run({"p" + c.reading_switches, "arc", "m080k.dat", "s00*.txt"}));
        steps.push_back(change(remove_corpus));
        steps.push_back(run({"x" + c.reading_switches, "arc"}));
        const Outcome one = expect_same_for_every_job_count(write_corpus, steps);
        // The runs did their work: every file comes back as it was.
        for (const RunResult& r : one.runs) EXPECT_EQ(r.status, 0) << r.err;
        for (const auto& [name, bytes] : corpus())
        {
            const std::string& state = one.files.at(name);
            EXPECT_TRUE(state.starts_with("mtime " + std::to_string(FILE_TIME) + " ")) << name;
            EXPECT_TRUE(state.size() >= bytes.size() && state.ends_with(bytes) &&
                        state[state.size() - bytes.size() - 1] == '\n')
                << name;
        }
    }
}

TEST(Determinism, ReadingCommands) {
    // Every reading command on one archive, the extracting ones with
    // questions answered both ways and with the files out of the way.
    std::vector<Step> steps = add_then_read(with({"a", "arc"}, corpus_names()));
    std::string answers;
    for (int i = 0; i < 30; ++i) answers += i % 3 == 0 ? "n\n" : "y\n";
    steps.push_back(change([](const Sandbox& box) {
        box.write("s003.txt", "old\n");
        box.write("m600k.dat", "old\n");
    }));
    steps.push_back(run({"x", "arc"}, answers));
    steps.push_back(run({"e", "arc", "m*.*"}, answers));
    steps.push_back(run({"xo", "arc", "s0*.txt"}));
    steps.push_back(change(remove_corpus));
    steps.push_back(run({"e", "arc"}));
    steps.push_back(run({"x", "arc", "nothing.here"}));
    expect_same_for_every_job_count(write_corpus, steps);
}

TEST(Determinism, ChangingCommands) {
    struct Case {
        std::string what;
        std::vector<Step> steps;
    };
    std::vector<Case> cases;
    cases.push_back({"move", {run(with({"m", "arc"}, corpus_names())), run({"v", "arc"})}});
    cases.push_back({"update", {run(with({"a", "arc"}, corpus_names())), change(touch_some), run({"u", "arc", "*.*"}),
                                run({"v", "arc"}), run({"t", "arc"})}});
    cases.push_back({"freshen", {run(with({"a", "arc"}, corpus_names())), change(touch_some), run({"f", "arc"}),
                                 run({"fb", "arc", "*.txt"}), run({"v", "arc"})}});
    cases.push_back({"convert", {run(with({"as", "arc"}, corpus_names())), run({"c", "arc"}), run({"v", "arc"}),
                                 run(with({"aq", "old"}, corpus_names())), run({"cb", "old", "m*.*"}),
                                 run({"v", "old"})}});
    cases.push_back({"convert with a password",
                     {run(with({"agPW", "arc"}, corpus_names())), run({"cgPW", "arc"}), run({"tgPW", "arc"})}});
    cases.push_back({"delete", {run(with({"a", "arc"}, corpus_names())), run({"d", "arc", "s01*.txt", "m300k.bin"}),
                                run({"d", "arc", "none.txt"}), run({"v", "arc"})}});
    cases.push_back({"add to an archive", {run({"a", "arc", "s0*.txt"}), run({"a", "arc", "*.*"}),
                                           run({"an", "arc", "m*.*"}), run({"v", "arc"})}});
    cases.push_back({"a file that is not there", {run({"a", "arc", "s001.txt", "absent.txt", "m600k.dat"}),
                                                  run({"v", "arc"})}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome one = expect_same_for_every_job_count(write_corpus, c.steps);
        // The changing runs did what they are for, with one worker too.
        EXPECT_EQ(one.runs[0].status, 0) << one.runs[0].out;
        if (c.what == "update" || c.what == "freshen") {
            EXPECT_NE(one.runs[1].out.find("s005.txt"), std::string::npos) << one.runs[1].out;
            EXPECT_NE(one.runs[1].out.find("m200k.txt"), std::string::npos) << one.runs[1].out;
            EXPECT_EQ(one.runs[1].out.find("s007.txt"), std::string::npos) << one.runs[1].out;
            EXPECT_EQ(one.runs[1].out.find("new.txt") != std::string::npos, c.what == "update") << one.runs[1].out;
        }
        if (c.what == "add to an archive") {
            EXPECT_NE(one.runs[1].out.find("m600k.dat"), std::string::npos) << one.runs[1].out;
        }
    }
}

TEST(Determinism, DamagedArchives) {
    // A sound archive of part of the corpus, spoiled in every way the
    // damage generator knows, read by every reading command and changed by
    // one that changes.
    std::string sound;
    {
        Sandbox box;
        write_corpus(box);
        const RunResult r = box.run({"a", "arc", "s00*.txt", "m010k.txt", "m080k.dat", "m300k.bin", "empty.txt",
                                     "lines.txt"},
                                    "", {{"VOQ_JOBS", "1"}});
        ASSERT_EQ(r.status, 0) << r.err;
        sound = box.read("arc.voq");
    }
    const std::vector<EntrySpan> spans = entry_spans(sound);
    ASSERT_FALSE(spans.empty());
    for (int k = 0; k < DAMAGE_KIND_COUNT; ++k) {
        const auto kind = static_cast<DamageKind>(k);
        DamageRng rng{static_cast<std::uint64_t>(22000 + k)};
        const Damaged damaged = damage_archive(sound, spans, kind, rng);
        SCOPED_TRACE(std::string(damage_name(kind)) + ": " + damaged.what);
        const auto setup = [&damaged](const Sandbox& box) { box.write("arc.voq", damaged.bytes); };
        const std::vector<Step> steps = {run({"t", "arc"}), run({"v", "arc"}), run({"l", "arc"}),
                                         run({"p", "arc"}), run({"x", "arc"}), run({"e", "arc"}, "n\ny\nn\ny\n"),
                                         run({"d", "arc", "s003.txt"}), run({"c", "arc"}), run({"t", "arc"})};
        expect_same_for_every_job_count(setup, steps);
    }
}

TEST(Determinism, WritesThatFailPartWay) {
    // A file-size limit cuts every write past it, the new archive's and any
    // temporary file's alike: a member whose bytes a worker could not hold
    // is done again by the main thread, which then meets the limit itself
    // as a run with one thread does. The same with a full file system as
    // the temporary directory.
    std::vector<Step> steps;
    for (const long long limit : {100000LL, 400000LL, 1500000LL})
        steps.push_back(limited({"a", "arc" + std::to_string(limit), "m*.*", "s00*.txt"}, limit));
    steps.push_back(run(with({"a", "arc"}, corpus_names())));
    steps.push_back(change(remove_corpus));
    for (const long long limit : {50000LL, 700000LL}) steps.push_back(limited({"x", "arc"}, limit));
    steps.push_back(limited({"c", "arc"}, 900000));
    const Outcome one = expect_same_for_every_job_count(write_corpus, steps);
    // The limits bite: the smallest fails adding and extracting.
    ASSERT_EQ(one.runs.size(), 7u);
    EXPECT_NE(one.runs[0].status, 0) << one.runs[0].out << one.runs[0].err;
    EXPECT_EQ(one.runs[3].status, 0) << one.runs[3].err;
    EXPECT_NE(one.runs[4].status, 0) << one.runs[4].out << one.runs[4].err;

    Sandbox probe;
    SmallTmpfs small(probe.dir(), "64k");
    if (!small.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
    const std::string temp = small.path().string();
    const auto setup = [&](const Sandbox& box) {
        write_corpus(box);
        for (const auto& name : fs::directory_iterator(small.path())) fs::remove_all(name.path());
        std::ofstream(small.path() / "filler") << std::string(50000, 'x');
    };
    const Outcome full = expect_same_for_every_job_count(
        setup, {limited(with({"a", "arc"}, corpus_names()), -1, {{"VOQTEMP", temp}}), run({"t", "arc"})});
    EXPECT_NE(full.runs[0].status, 0) << full.runs[0].out << full.runs[0].err;
}

TEST(Determinism, ManyTinyMembers) {
    // More members than any window of jobs in flight, each a few bytes.
    const auto setup = [](const Sandbox& box) {
        for (int i = 0; i < 300; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "t%03d", i);
            box.write(name, std::string(static_cast<std::size_t>(i % 7), static_cast<char>('a' + i % 26)));
            box.set_mtime(name, FILE_TIME + i);
        }
    };
    expect_same_for_every_job_count(setup, {run({"a", "arc", "t*"}), run({"t", "arc"}), run({"v", "arc"}),
                                            run({"d", "arc", "t1*"}), run({"c", "arc"}), run({"xo", "arc"}),
                                            run({"p", "arc", "t2*"})});
}

// ---------------------------------------------------------------------------
// An unusable VOQ_JOBS
// ---------------------------------------------------------------------------

TEST(WorkersCommand, AnUnusableVoqJobsEndsTheRunBeforeAnythingIsTouched) {
    const std::string message = "VOQ: VOQ_JOBS must be a number from 1 to 64\n";
    const std::vector<std::vector<std::string>> commands = {
        {"a", "arc", "one.txt"}, {"m", "arc", "one.txt"}, {"d", "arc", "one.txt"}, {"u", "arc", "*.*"},
        {"c", "arc"},           {"x", "arc"},            {"t", "arc"},            {"l", "arc"},
        {"p", "arc"},           {"a", "new", "one.txt"},
    };
    for (const char* value : {"0", "65", "-1", "2x", " 2", "99999999999999999999"}) {
        for (const auto& args : commands) {
            SCOPED_TRACE(std::string("VOQ_JOBS=\"") + value + "\" " + shown(args));
            Sandbox box;
            box.write("arc.voq", stored_entry("one.txt", "old bytes\n") + end_marker());
            box.write("one.txt", "new bytes\n");
            box.set_mtime("one.txt", NEWER_TIME);
            const auto before = snapshot(box);
            const RunResult r = box.run(args, "", {{"VOQ_JOBS", value}});
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, message);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(snapshot(box), before);
        }
    }
}

}  // namespace
