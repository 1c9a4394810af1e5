// Extraction under attack and under faults: an archive that names itself
// among its entries, runs ended by a fatal error, a full disk or a signal
// in the middle of an entry, a link planted where a file was just
// written, and an error injected into every system call of one kind in
// turn. Whatever happens, each output path holds its old file or the
// entry's whole contents, no temporary file is left, and a run that met
// an error does not exit 0.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/archive_builder.h"
#include "support/fault_run.h"
#include "support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

// 4 Jul 1995 13:45:30 UTC: the stamp of the builder's entries.
constexpr long long STAMP_1995 = 804865530;
constexpr long long OLD_TIME = 981173106;  // 3 Feb 2001 04:05:06 UTC

// Text that every coder shrinks, so that voq crunches it.
std::string text(std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes;
    while (bytes.size() < count) {
        bytes += "word" + std::to_string(random() % 300);
        bytes += random() % 9 == 0 ? '\n' : ' ';
    }
    bytes.resize(count);
    return bytes;
}

// Names of temporary files: the copies written beside an output, and the
// reserved name with the files named after it.
bool temporary_name(const std::string& name) {
    static const std::regex pattern(R"(\.voq[A-Za-z0-9]{6}|A[A-Za-z0-9]{6}\.voq(\..*)?)");
    return std::regex_match(name, pattern);
}

Names temporary_files(const Sandbox& box, const std::string& dir = ".") {
    Names left;
    for (const std::string& name : box.list(dir)) {
        if (temporary_name(name)) left.push_back(name);
    }
    return left;
}

mode_t mode_of(const fs::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return 0;
    return status.st_mode & 07777;
}

FaultResult voq(const Sandbox& box, const FaultRun& job) {
    FaultResult r = run_faulty(box, job);
    EXPECT_FALSE(r.timed_out) << "the run hung";
    return r;
}

// The strace program, or empty when it is not installed.
std::string strace_path() {
    for (const char* path : {"/usr/bin/strace", "/bin/strace", "/usr/local/bin/strace"}) {
        if (::access(path, X_OK) == 0) return path;
    }
    return "";
}

#ifdef VOQ_SANITIZED_BUILD
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

// The environment of a run under strace: the leak checker of the
// sanitizers cannot work under ptrace and would fail every run.
std::map<std::string, std::string> traced_environment() {
    std::map<std::string, std::string> env;
    if (SANITIZED) {
        const char* options = std::getenv("ASAN_OPTIONS");
        env["ASAN_OPTIONS"] = std::string(options != nullptr && *options != '\0' ? options : "") +
                              (options != nullptr && *options != '\0' ? ":" : "") + "detect_leaks=0";
    }
    return env;
}

// The number (from 1) of the openat call that makes the first file
// without a name in a clean traced run of args in a sandbox set up by
// set_up, or 0 when the run made none.
int unnamed_open_number(const std::function<void(Sandbox&)>& set_up, const Names& args) {
    Sandbox box;
    set_up(box);
    const std::string log = (box.dir().parent_path() / (box.dir().filename().string() + ".calls")).string();
    FaultRun clean;
    clean.args = args;
    clean.env = traced_environment();
    clean.wrapper = {strace_path(), "-qq", "-o", log, "-e", "trace=openat"};
    run_faulty(box, clean);
    std::ifstream in(log);
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("openat(")) continue;
        ++number;
        if (line.find("O_TMPFILE") != std::string::npos) {
            in.close();
            fs::remove(log);
            return number;
        }
    }
    fs::remove(log);
    return 0;
}

// ============================================================================
// The archive among its own entries
// ============================================================================

// An archive that holds an entry of its own name, extracted where it
// lies, would be emptied in the middle of the run. The output is refused
// like any file that cannot be created, whatever name reaches the same
// file, and the entries after it still come out whole.
TEST(ExtractIntoTheArchive, IsRefusedAndTheRunGoesOn) {
    struct Case {
        std::string what;
        Names args;
        std::string input;
        std::string out;
        int status;
    };
    const std::string b_data = incompressible(50000, 2);
    const std::vector<Case> cases = {
        {"own name", {"xo", "src/arc", "src/*.*"}, "",
         "Extracting file: src/A.TXT\nExtracting file: src/arc.voq\nCannot create src/arc.voq\n"
         "Extracting file: src/B.BIN\n",
         1},
        {"no question is asked", {"x", "src/arc", "src/*.*"}, "y\n",
         "Extracting file: src/A.TXT\nExtracting file: src/arc.voq\nCannot create src/arc.voq\n"
         "Extracting file: src/B.BIN\n",
         1},
        {"W: silent, not counted", {"xwo", "src/arc", "src/*.*"}, "",
         "Extracting file: src/A.TXT\nExtracting file: src/arc.voq\nExtracting file: src/B.BIN\n", 0},
        {"a second name of the archive", {"xo", "src/arc", "src/*.*"}, "",
         "Extracting file: src/A.TXT\nExtracting file: src/LINK.VOQ\nCannot create src/LINK.VOQ\n"
         "Extracting file: src/B.BIN\n",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box;
        const bool linked = c.what.starts_with("a second");
        const std::string own = linked ? "LINK.VOQ" : "arc.voq";
        const std::string archive = stored_entry("A.TXT", "alpha\n") + stored_entry(own, "not the archive\n") +
                                    stored_entry("B.BIN", b_data) + end_marker();
        box.write("src/arc.voq", archive);
        if (linked) fs::create_hard_link(box.path("src/arc.voq"), box.path("src/LINK.VOQ"));
        RunResult r = box.run(c.args, c.input);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(box.read("src/arc.voq") == archive) << "the archive changed";
        EXPECT_EQ(box.read("src/A.TXT"), "alpha\n");
        EXPECT_TRUE(box.read("src/B.BIN") == b_data) << box.read("src/B.BIN").size() << " bytes";
        Names expected = {"A.TXT", "B.BIN", "arc.voq"};
        if (linked) expected.insert(expected.begin() + 2, "LINK.VOQ");
        EXPECT_EQ(box.list("src"), expected);
    }
}

// ============================================================================
// Replacing a file
// ============================================================================

// A replaced file and a new one both end up with the mode of a plain
// create (0666 less the umask), the entry's stamp and the entry's bytes;
// the replacement is a new file, so a second name of the old one keeps
// the old bytes.
// Under several umasks of the run (the test's own is inherited), so that
// a fixed mode such as 0644 cannot pass for it.
TEST(ExtractReplacing, NewFileGetsTheModeOfACreateAndTheStamp) {
    for (const mode_t mask : {mode_t{022}, mode_t{002}, mode_t{027}}) {
        SCOPED_TRACE(mask);
        Sandbox box;
        box.write("T.voq", stored_entry("OLD.TXT", "new contents\n") + stored_entry("NEW.TXT", "brand new\n") +
                               end_marker());
        box.write("OLD.TXT", "old contents, longer than the new ones\n");
        ::chmod(box.path("OLD.TXT").c_str(), 0600);
        fs::create_hard_link(box.path("OLD.TXT"), box.path("other-name"));
        const mode_t saved = ::umask(mask);
        RunResult r = box.run({"xo", "T.voq"});
        ::umask(saved);
        EXPECT_EQ(r.out, "Extracting file: OLD.TXT\nExtracting file: NEW.TXT\n");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(box.read("OLD.TXT"), "new contents\n");
        EXPECT_EQ(box.read("NEW.TXT"), "brand new\n");
        EXPECT_EQ(box.read("other-name"), "old contents, longer than the new ones\n");
        for (const char* name : {"OLD.TXT", "NEW.TXT"}) {
            EXPECT_EQ(mode_of(box.path(name)), 0666 & ~mask) << name;
            EXPECT_EQ(box.mtime(name), STAMP_1995) << name;
        }
        EXPECT_EQ(box.list(), (Names{"NEW.TXT", "OLD.TXT", "T.voq", "other-name"}));
    }
}

// A file (here a second name of another file) that appears at the path of
// a new output before the output takes its name is neither written
// through nor replaced without the question. Where the path was looked at
// before the entry (a name was found taken a short while before, here
// TAKEN.TXT, kept on the answer no) the entry is reported as not created;
// where the look was put off until the name was found taken, the
// question is asked as for a file that stood there before (no answer: not
// extracted). Either way the planted name keeps what it held.
TEST(ExtractNew, FileAppearingMeanwhileIsNeverWrittenThroughOrReplaced) {
    const std::string strace = strace_path();
    if (strace.empty()) GTEST_SKIP() << "strace is not installed";
    struct Case {
        bool taken_before;
        std::string out;
        int status;
    };
    const std::vector<Case> cases = {
        {true,
         "Extracting file: TAKEN.TXT\nWARNING: File TAKEN.TXT already exists!  Overwrite it (y/n)? "
         "TAKEN.TXT not extracted.\nExtracting file: NEW.TXT\nCannot create NEW.TXT\n",
         1},
        {false,
         "Extracting file: NEW.TXT\nWARNING: File NEW.TXT already exists!  Overwrite it (y/n)? "
         "NEW.TXT not extracted.\n",
         0},
    };
    for (const bool unnamed : {true, false})
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.taken_before ? "taken name before" : "fresh directory") +
                     (unnamed ? ", files without a name" : ", files without a name refused"));
        auto set_up = [&c](Sandbox& box) {
            std::string archive_bytes;
            if (c.taken_before) {
                archive_bytes += stored_entry("TAKEN.TXT", "from the archive\n");
                box.write("TAKEN.TXT", "kept\n");
            }
            box.write("T.voq", archive_bytes + stored_entry("NEW.TXT", "brand new\n") + end_marker());
            box.write("precious", "PRECIOUS\n");
        };
        Sandbox box;
        set_up(box);
        FaultRun job;
        job.args = {"x", "T.voq"};
        job.env = traced_environment();
        job.wrapper = {strace, "-qq", "-o", "/dev/null", "-e", "trace=renameat2,link,linkat,openat",
                       "-e", "inject=renameat2,link,linkat:delay_enter=1000000"};
        if (!unnamed) {
            // The first file without a name is refused, as by a file
            // system that cannot make one; the run then names its files.
            const int number = unnamed_open_number(set_up, job.args);
            ASSERT_GT(number, 0);
            job.wrapper.insert(job.wrapper.end(),
                               {"-e", "inject=openat:error=EOPNOTSUPP:when=" + std::to_string(number)});
        }
        // Planted while NEW.TXT's file, complete, waits for its name.
        bool planted = false;
        bool was_named = false;
        const std::uintmax_t new_size = std::string("brand new\n").size();
        job.kill_when = [&] {
            if (planted) return false;
            // The file without a name is held open; a named one is closed
            // before it takes its name.
            for (const HeldFile& file : files_held_under(box, box.dir()))
                if (file.size == new_size && file.target.ends_with(" (deleted)")) planted = true;
            std::error_code ignored;
            for (const std::string& name : box.list()) {
                if (!name.starts_with(".voq") || fs::file_size(box.path(name), ignored) != new_size) continue;
                planted = was_named = true;
            }
            if (planted) fs::create_hard_link(box.path("precious"), box.path("NEW.TXT"));
            return false;
        };
        FaultResult r = voq(box, job);
        EXPECT_TRUE(planted);
        EXPECT_EQ(was_named, !unnamed);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(box.read("precious"), "PRECIOUS\n");
        EXPECT_EQ(box.read("NEW.TXT"), "PRECIOUS\n");
        EXPECT_EQ(fs::hard_link_count(box.path("precious")), 2u);
        if (c.taken_before) {
            EXPECT_EQ(box.read("TAKEN.TXT"), "kept\n");
            EXPECT_EQ(box.list(), (Names{"NEW.TXT", "T.voq", "TAKEN.TXT", "precious"}));
        } else {
            EXPECT_EQ(box.list(), (Names{"NEW.TXT", "T.voq", "precious"}));
        }
    }
}

// A fatal error in the middle of an entry (a crunched entry read with the
// wrong password names an impossible code width) or a write refused by a
// full disk ends the run: the file being replaced keeps its old bytes,
// stamp and mode, and the partly written one is gone, under a temporary
// name or, for a file that did not exist, under its own.
TEST(ExtractReplacing, FatalErrorLeavesTheOldFileAndNothingPartial) {
    struct Case {
        std::string what;
        Names args;
        long long file_size_limit;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"wrong password", {"xogwrong", "T.voq"}, -1, "VOQ: File packed with "},
        {"disk full", {"xogright", "T.voq"}, 16 * 1024, "VOQ: Write fail\n"},
    };
    const std::string data = text(200000, 5);
    for (const bool existing : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what + (existing ? ", replacing" : ", new file"));
            Sandbox box;
            box.write("BIG.TXT", data);
            ASSERT_EQ(box.run({"agright", "T.voq", "BIG.TXT"}).status, 0);
            ASSERT_NE(box.read("T.voq").find("BIG.TXT"), std::string::npos);
            fs::remove(box.path("BIG.TXT"));
            if (existing) {
                box.write("BIG.TXT", "old bytes\n");
                ::chmod(box.path("BIG.TXT").c_str(), 0640);
                box.set_mtime("BIG.TXT", OLD_TIME);
            }
            FaultRun job;
            job.args = c.args;
            job.file_size_limit = c.file_size_limit;
            FaultResult r = voq(box, job);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "Extracting file: BIG.TXT\n");
            EXPECT_TRUE(r.err.starts_with(c.message)) << r.err;
            if (existing) {
                EXPECT_EQ(box.read("BIG.TXT"), "old bytes\n");
                EXPECT_EQ(mode_of(box.path("BIG.TXT")), 0640u);
                EXPECT_EQ(box.mtime("BIG.TXT"), OLD_TIME);
                EXPECT_EQ(box.list(), (Names{"BIG.TXT", "T.voq"}));
            } else {
                EXPECT_EQ(box.list(), (Names{"T.voq"}));
            }
        }
    }
}

// Replacements wait in a batch for their syncs; a fatal error in a later
// entry still puts every complete file of the batch in place, so that each
// file announced before the one the error hit holds its new bytes, and the
// one it hit keeps its old bytes.
TEST(ExtractReplacing, FatalErrorPutsEveryCompleteReplacementInPlace) {
    Sandbox box;
    const std::map<std::string, std::string> entries = {
        {"A.TXT", "first\n"}, {"B.TXT", text(5000, 3)}, {"C.TXT", text(200000, 4)}};
    for (const auto& [name, bytes] : entries) box.write(name, bytes);
    ASSERT_EQ(box.run({"an", "T.voq", "A.TXT", "B.TXT", "C.TXT"}).status, 0);
    for (const auto& [name, bytes] : entries) box.write(name, "old " + name + "\n");
    FaultRun job;
    job.args = {"xo", "T.voq"};
    job.file_size_limit = 16 * 1024;
    FaultResult r = voq(box, job);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Extracting file: A.TXT\nExtracting file: B.TXT\nExtracting file: C.TXT\n");
    EXPECT_TRUE(r.err.starts_with("VOQ: Write fail\n")) << r.err;
    EXPECT_EQ(box.read("A.TXT"), entries.at("A.TXT"));
    EXPECT_EQ(box.read("B.TXT"), entries.at("B.TXT"));
    EXPECT_EQ(box.read("C.TXT"), "old C.TXT\n");
    EXPECT_EQ(box.list(), (Names{"A.TXT", "B.TXT", "C.TXT", "T.voq"}));
}

// Every file renamed over an existing one was synced before, under its
// temporary name; nothing else is synced (a new file needs no sync).
TEST(ExtractReplacing, EveryReplacementIsSyncedBeforeItsRename) {
    const std::string strace = strace_path();
    if (strace.empty()) GTEST_SKIP() << "strace is not installed";
    Sandbox box;
    Names names;
    for (int i = 0; i < 6; ++i) {
        const std::string name = "F" + std::to_string(i) + ".TXT";
        box.write(name, text(3000 + 7000 * i, i));
        names.push_back(name);
    }
    Names args = {"an", "T.voq"};
    args.insert(args.end(), names.begin(), names.end());
    ASSERT_EQ(box.run(args).status, 0);
    for (int i = 0; i < 6; i += 2) box.write(names[i], "old\n");  // F1, F3, F5 are new
    for (int i = 1; i < 6; i += 2) fs::remove(box.path(names[i]));

    const std::string trace = (box.dir().parent_path() / (box.dir().filename().string() + ".trace")).string();
    FaultRun job;
    job.args = {"xo", "T.voq"};
    job.env = traced_environment();
    job.wrapper = {strace, "-y", "-o", trace, "-e", "trace=fsync,fdatasync,rename,renameat,renameat2"};
    FaultResult r = voq(box, job);
    ASSERT_EQ(r.status, 0) << r.err;
    std::set<std::string> synced;
    std::set<std::string> renamed_over;
    std::ifstream in(trace);
    const std::regex sync_line(R"re(^f(data)?sync\(\d+<.*/(\.voq[A-Za-z0-9]{6})>\) = 0)re");
    const std::regex rename_line(R"re(^rename(at2?)?\(.*"(\.voq[A-Za-z0-9]{6})", .*"([A-Z0-9]+\.TXT)".*= 0)re");
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_search(line, m, sync_line)) {
            synced.insert(m[2]);
        } else if (std::regex_search(line, m, rename_line)) {
            const std::string target = m[3];
            const bool replaced = target == "F0.TXT" || target == "F2.TXT" || target == "F4.TXT";
            EXPECT_EQ(synced.count(m[2]), replaced ? 1u : 0u) << line;
            if (replaced) renamed_over.insert(target);
        }
    }
    fs::remove(trace);
    EXPECT_EQ(renamed_over, (std::set<std::string>{"F0.TXT", "F2.TXT", "F4.TXT"}));
    EXPECT_EQ(synced.size(), 3u);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(box.read(names[i]), text(3000 + 7000 * i, i)) << names[i];
}

// More replacements than one batch holds, and a limit on open files far
// below the batch: every file is replaced, none is refused.
TEST(ExtractReplacing, ManyReplacementsUnderALowLimitOnOpenFiles) {
    Sandbox box;
    Names names;
    for (int i = 0; i < 300; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "F%03d.TXT", i);
        box.write(name, "entry " + std::to_string(i) + "\n");
        names.push_back(name);
    }
    ASSERT_EQ(box.run({"an", "T.voq"}).status, 0);
    for (const std::string& name : names) box.write(name, "old\n");
    for (const std::string limit : {"", "--nofile=24"}) {
        SCOPED_TRACE(limit);
        for (const std::string& name : names) box.write(name, "old\n");
        FaultRun job;
        job.args = {"xon", "T.voq"};
        if (!limit.empty()) job.wrapper = {"prlimit", limit, "--"};
        FaultResult r = voq(box, job);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        for (int i = 0; i < 300; ++i) ASSERT_EQ(box.read(names[i]), "entry " + std::to_string(i) + "\n") << names[i];
        EXPECT_EQ(temporary_files(box), Names{});
    }
}

// An entry that fails its CRC check is still written in full and takes
// the old file's place, as a file extracted without error would.
TEST(ExtractReplacing, EntryFailingItsCrcStillReplacesTheFile) {
    Sandbox box;
    EntryLayout bad;
    bad.name = "A.TXT";
    bad.coded = "damaged\n";
    bad.crc = static_cast<std::uint16_t>(crc_of(bad.coded) ^ 1);
    bad.length = 8;
    box.write("T.voq", entry_bytes(bad) + end_marker());
    box.write("A.TXT", "old\n");
    RunResult r = box.run({"xo", "T.voq"});
    EXPECT_EQ(r.out, "Extracting file: A.TXT\nWARNING: File A.TXT fails CRC check\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(box.read("A.TXT"), "damaged\n");
    EXPECT_EQ(box.list(), (Names{"A.TXT", "T.voq"}));
}

// Interrupted while a large entry is written: the signal's usual end,
// the old file as it was, no temporary file.
TEST(ExtractReplacing, SignalInTheMiddleLeavesTheOldFile) {
    // 48 MiB of zeros: a small archive, long to write.
    Sandbox box;
    box.write("ZERO.DAT", std::string(48 << 20, '\0'));
    ASSERT_EQ(box.run({"a", "T.voq", "ZERO.DAT"}).status, 0);
    // With one worker and with four: the signal goes to the main thread.
    for (const char* jobs : {"1", "4"})
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(std::string("VOQ_JOBS=") + jobs + ", signal " + std::to_string(signal_number));
        box.write("ZERO.DAT", "old bytes\n");
        box.set_mtime("ZERO.DAT", OLD_TIME);
        FaultRun job;
        job.args = {"xo", "T.voq"};
        job.env = {{"VOQ_JOBS", jobs}};
        job.kill_signal = signal_number;
        // Once the replacement has started to grow.
        job.kill_when = [&box] {
            for (const std::string& name : temporary_files(box)) {
                std::error_code ignored;
                if (fs::file_size(box.path(name), ignored) > 0) return true;
            }
            return false;
        };
        FaultResult r = voq(box, job);
        ASSERT_TRUE(r.killed) << "the extraction ended before the signal; status " << r.status;
        EXPECT_EQ(r.status, 128 + signal_number);
        EXPECT_EQ(box.read("ZERO.DAT"), "old bytes\n");
        EXPECT_EQ(box.mtime("ZERO.DAT"), OLD_TIME);
        EXPECT_EQ(box.list(), (Names{"T.voq", "ZERO.DAT"}));
    }
}

// The stamp goes to the file written, not to whatever its name leads to
// by the time it is set: a link put in the file's place while the run
// lingers after writing it (each close delayed) redirects nothing.
TEST(ExtractReplacing, StampIgnoresALinkPlantedAfterTheWrite) {
    const std::string strace = strace_path();
    if (strace.empty()) GTEST_SKIP() << "strace is not installed";
    for (const bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "replacing" : "new file");
        Sandbox box;
        box.write("T.voq", stored_entry("A.TXT", "entry bytes\n") + end_marker());
        box.write("victim.txt", "someone else's\n");
        box.set_mtime("victim.txt", OLD_TIME);
        if (existing) box.write("A.TXT", "old\n");
        fs::create_symlink("victim.txt", box.path("planted"));
        bool planted = false;
        FaultRun job;
        job.args = {"xo", "T.voq"};
        job.env = traced_environment();
        job.wrapper = {strace, "-o", "/dev/null", "-e", "trace=close", "-e", "inject=close:delay_exit=150000"};
        job.kill_when = [&box, &planted] {
            if (!planted && box.read("A.TXT") == "entry bytes\n") {
                fs::rename(box.path("planted"), box.path("A.TXT"));
                planted = true;
            }
            return false;
        };
        FaultResult r = voq(box, job);
        ASSERT_TRUE(planted) << "the file never showed its contents";
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(box.read("victim.txt"), "someone else's\n");
        EXPECT_EQ(box.mtime("victim.txt"), OLD_TIME);
    }
}

// The K switch stamps the archive it read through the open stream: a link
// put in the archive's place while the stamp is on its way (the call held
// back by strace) redirects nothing.
TEST(ReadingCommands, StampOfTheArchiveIgnoresALinkPlantedMeanwhile) {
    const std::string strace = strace_path();
    if (strace.empty()) GTEST_SKIP() << "strace is not installed";
    Sandbox box;
    box.write("T.voq", stored_entry("A.TXT", "entry bytes\n") + end_marker());
    box.write("victim.txt", "someone else's\n");
    box.set_mtime("victim.txt", OLD_TIME);
    const std::string trace = (box.dir().parent_path() / (box.dir().filename().string() + ".trace")).string();
    bool planted = false;
    FaultRun job;
    job.args = {"lk", "T.voq"};
    job.env = traced_environment();
    job.wrapper = {strace, "-o", trace, "-e", "trace=utimensat", "-e", "inject=utimensat:delay_enter=400000"};
    job.kill_when = [&box, &planted, &trace] {
        std::ifstream in(trace);
        std::stringstream seen;
        seen << in.rdbuf();
        if (!planted && seen.str().find("utimensat(") != std::string::npos) {
            fs::rename(box.path("T.voq"), box.path("moved.voq"));
            fs::create_symlink("victim.txt", box.path("T.voq"));
            planted = true;
        }
        return false;
    };
    FaultResult r = voq(box, job);
    fs::remove(trace);
    ASSERT_TRUE(planted) << "the stamp was never set";
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(box.read("victim.txt"), "someone else's\n");
    EXPECT_EQ(box.mtime("victim.txt"), OLD_TIME);
    EXPECT_EQ(box.mtime("moved.voq"), STAMP_1995);
}

// ============================================================================
// An error in every system call that moves data
// ============================================================================

// Three entries over existing files (stored, crunched over several
// blocks, stored over several blocks) and one new file, extracted with
// an I/O error injected into the k-th call of one kind, for every k the
// run makes. Afterwards every output holds its old bytes or the entry's
// whole bytes (a new file: nothing or the whole), no temporary file is
// left, a run that exits 0 has written every entry, and a run whose
// injected error hit the archive, an output or standard output does not
// exit 0. Under the sanitizers every third k is tried.
TEST(ExtractFaultMatrix, EveryOutputIsOldOrWholeAndNoErrorPassesForSuccess) {
    const std::string strace = strace_path();
    if (strace.empty()) GTEST_SKIP() << "strace is not installed";
    const std::map<std::string, std::string> entries = {
        {"A.TXT", "small entry\n"}, {"B.TXT", text(90000, 7)}, {"C.BIN", incompressible(70000, 8)}, {"D.TXT", "new file\n"}};
    const std::map<std::string, std::string> old = {
        {"A.TXT", "old a\n"}, {"B.TXT", "old b\n"}, {"C.BIN", "old c\n"}};

    Sandbox box;
    for (const auto& [name, bytes] : entries) box.write(name, bytes);
    ASSERT_EQ(box.run({"an", "T.voq", "A.TXT", "B.TXT", "C.BIN", "D.TXT"}).status, 0);
    const std::string archive = box.read("T.voq");
    ASSERT_NE(box.run({"v", "T.voq"}).out.find("Crunched"), std::string::npos);
    const std::string all_out =
        "Extracting file: A.TXT\nExtracting file: B.TXT\nExtracting file: C.BIN\nExtracting file: D.TXT\n";

    const std::string trace = (box.dir().parent_path() / (box.dir().filename().string() + ".trace")).string();
    const int stride = SANITIZED ? 3 : 1;
    int runs = 0;
    for (const std::string call : {"write", "read", "lseek", "rename", "linkat", "fsync", "sync_file_range", "close"}) {
        bool injected = true;
        for (int k = 1; injected && k < 1000; k += stride) {
            SCOPED_TRACE(call + " " + std::to_string(k));
            for (const auto& [name, bytes] : entries) fs::remove(box.path(name));
            for (const auto& [name, bytes] : old) box.write(name, bytes);
            FaultRun job;
            job.args = {"xo", "T.voq"};
            job.env = traced_environment();
            job.wrapper = {strace, "-y", "-o", trace, "-e", "trace=" + call,
                           "-e", "inject=" + call + ":error=EIO:when=" + std::to_string(k)};
            FaultResult r = voq(box, job);
            ++runs;
            // The injected call, if the run got that far.
            std::string hit;
            {
                std::ifstream in(trace);
                for (std::string line; std::getline(in, line);) {
                    if (line.find("(INJECTED)") != std::string::npos) hit = line;
                }
            }
            injected = !hit.empty();
            fs::remove(trace);

            bool all_new = true;
            for (const auto& [name, bytes] : entries) {
                const bool there = box.exists(name);
                const std::string now = there ? box.read(name) : "";
                const bool whole = there && now == bytes;
                if (!whole) all_new = false;
                auto was = old.find(name);
                if (was != old.end()) {
                    EXPECT_TRUE(whole || (there && now == was->second)) << name << ": " << now.size() << " bytes";
                } else {
                    EXPECT_TRUE(whole || !there) << name << ": " << now.size() << " bytes";
                }
            }
            // Every file announced is in place, except the one the error
            // hit (or one reported as not created).
            std::size_t announced_missing = 0;
            for (const auto& [name, bytes] : entries) {
                const bool announced = r.out.find("Extracting file: " + name + "\n") != std::string::npos;
                const bool refused = r.out.find("Cannot create " + name + "\n") != std::string::npos;
                if (announced && !refused && !(box.exists(name) && box.read(name) == bytes)) ++announced_missing;
            }
            EXPECT_LE(announced_missing, 1u) << r.out;
            // A file whose sync failed never replaces the old one.
            if (hit.starts_with("fsync(") && hit.find("/.voq") != std::string::npos) {
                std::size_t kept = 0;
                for (const auto& [name, bytes] : old) kept += box.exists(name) && box.read(name) == bytes;
                EXPECT_GE(kept, 1u) << hit;
            }
            EXPECT_EQ(temporary_files(box), Names{});
            EXPECT_TRUE(box.read("T.voq") == archive) << "the archive changed";
            if (r.status == 0) {
                EXPECT_TRUE(all_new);
                EXPECT_EQ(r.out, all_out);
                EXPECT_EQ(r.err, "");
            }
            // A failed close of the archive, which is only read, loses
            // nothing; one of an output file does.
            const bool read_only_close = hit.starts_with("close(") && hit.find("/T.voq>") != std::string::npos;
            const bool ours = !read_only_close && (hit.find(box.dir().string()) != std::string::npos ||
                                                   hit.starts_with("write(1<") || hit.starts_with("rename(") ||
                                                   hit.starts_with("linkat("));
            if (ours) {
                EXPECT_NE(r.status, 0) << hit;
            }
        }
    }
    EXPECT_GT(runs, SANITIZED ? 15 : 40);
}

}  // namespace

// Into a directory where names are free, what stands at a path is looked
// at only when it matters: a report about the member, or the name found
// taken. Every report about a damaged member still comes after the
// question about the file at its path (none at all when the answer is no,
// or when the path is refused), with and without a name found taken
// before (which makes the following entries look first).
TEST(ExtractNew, ReportsAboutADamagedMemberComeAfterTheLookAtItsPath) {
    EntryLayout crc_bad;
    crc_bad.name = "A.TXT";
    crc_bad.coded = "damaged\n";
    crc_bad.crc = static_cast<std::uint16_t>(crc_of(crc_bad.coded) ^ 1);
    crc_bad.length = 8;
    struct Damage {
        std::string what;
        std::string entry;
        std::string out;  // the report on standard output
        std::string err;  // the report on standard error
        std::string kept;  // what A.TXT holds when the entry is written
    };
    const std::vector<Damage> damages = {
        {"CRC", entry_bytes(crc_bad), "WARNING: File A.TXT fails CRC check\n", "", "damaged\n"},
        {"bit width", coded_entry(8, "A.TXT", hex_bytes("0D 41 42 43"), "never seen\n"), "",
         "VOQ: File packed with 13 bits, I can only handle 12\n"
         "(A scrambled member read without its password gives this too; give it with g.)\n",
         ""},
    };
    enum class At { NOTHING, FILE, LINK, DIRECTORY, ARCHIVE };
    struct Case {
        std::string what;
        At at;
        std::string input;
        bool taken_before;
    };
    const std::vector<Case> cases = {
        {"free", At::NOTHING, "", false},         {"file, yes", At::FILE, "y\n", false},
        {"file, no", At::FILE, "n\n", false},     {"file, no answer", At::FILE, "", false},
        {"link, yes", At::LINK, "y\n", false},    {"directory", At::DIRECTORY, "", false},
        {"the archive", At::ARCHIVE, "", false},  {"file, yes, after a taken name", At::FILE, "y\ny\n", true},
        {"file, no, after a taken name", At::FILE, "y\nn\n", true},
    };
    const std::string asked = "WARNING: File A.TXT already exists!  Overwrite it (y/n)? ";
    for (const Damage& d : damages) {
        for (const Case& c : cases) {
            SCOPED_TRACE(d.what + ", " + c.what);
            Sandbox box;
            const std::string archive_name = c.at == At::ARCHIVE ? "A.TXT" : "T.voq";
            std::string bytes;
            std::string out;
            if (c.taken_before) {
                bytes += stored_entry("Z.TXT", "zeta\n");
                box.write("Z.TXT", "old zeta\n");
                out += "Extracting file: Z.TXT\nWARNING: File Z.TXT already exists!  Overwrite it (y/n)? ";
            }
            bytes += d.entry + stored_entry("B.TXT", "beta\n") + end_marker();
            box.write(archive_name, bytes);
            if (c.at == At::FILE) box.write("A.TXT", "old\n");
            if (c.at == At::LINK) {
                box.write("precious", "PRECIOUS\n");
                fs::create_symlink("precious", box.path("A.TXT"));
            }
            if (c.at == At::DIRECTORY) fs::create_directory(box.path("A.TXT"));
            RunResult r = box.run({"x", archive_name}, c.input);

            const bool yes = c.input.ends_with("y\n");
            const bool written = c.at == At::NOTHING || ((c.at == At::FILE || c.at == At::LINK) && yes);
            out += "Extracting file: A.TXT\n";
            if (c.at == At::FILE || c.at == At::LINK) out += asked;
            if (c.at == At::DIRECTORY || c.at == At::ARCHIVE) out += "Cannot create A.TXT\n";
            if ((c.at == At::FILE || c.at == At::LINK) && !yes) out += "A.TXT not extracted.\n";
            if (written) out += d.out;
            out += "Extracting file: B.TXT\n";
            EXPECT_EQ(r.out, out);
            EXPECT_EQ(r.err, written ? d.err : "");
            const bool failed = written || c.at == At::DIRECTORY || c.at == At::ARCHIVE;
            EXPECT_EQ(r.status, failed ? 1 : 0);
            EXPECT_EQ(box.read("B.TXT"), "beta\n");
            if (c.at == At::ARCHIVE) {
                EXPECT_EQ(box.read("A.TXT"), bytes);
            }
            if (c.at == At::LINK) {
                EXPECT_EQ(box.read("precious"), "PRECIOUS\n");
            }
            if (c.at == At::FILE || c.at == At::LINK || c.at == At::NOTHING) {
                if (written && !d.kept.empty()) {
                    EXPECT_EQ(box.read("A.TXT"), d.kept);
                    EXPECT_FALSE(fs::is_symlink(box.path("A.TXT")));
                } else if (c.at == At::FILE) {
                    EXPECT_EQ(box.read("A.TXT"), "old\n");
                } else if (c.at == At::LINK) {
                    EXPECT_TRUE(fs::is_symlink(box.path("A.TXT")));
                } else {
                    EXPECT_FALSE(fs::exists(box.path("A.TXT")));
                }
            }
            EXPECT_EQ(temporary_files(box), Names{});
        }
    }
}
