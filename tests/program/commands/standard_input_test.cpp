// An archive named "-" is read from standard input when no file of that
// name exists: the reading commands from a pipe give what they give from
// the file (damage recovered the same way, for any number of workers),
// questions are answered as at the end of input, and the changing
// commands refuse it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/archive_builder.h"
#include "support/damage.h"
#include "support/sandbox.h"

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs voq in the sandbox with `bytes` written into a pipe on its
// standard input (by a child of its own, so that a run that stops reading
// early does not hold the test up).
RunResult run_piped(const Sandbox& box, const std::vector<std::string>& args, const std::string& bytes,
                    const std::string& jobs = "1") {
    const std::string out_path = box.dir().string() + ".out";
    const std::string err_path = box.dir().string() + ".err";
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    const pid_t writer = ::fork();
    if (writer == 0) {
        ::close(ends[0]);
        ::signal(SIGPIPE, SIG_DFL);
        std::size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t n = ::write(ends[1], bytes.data() + at, std::min<std::size_t>(bytes.size() - at, 4096));
            if (n <= 0) ::_exit(0);
            at += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(ends[0], 0);
        ::close(ends[0]);
        ::close(ends[1]);
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, 1);
        ::dup2(err, 2);
        if (::chdir(box.dir().c_str()) != 0) ::_exit(126);
        ::setenv("TZ", "UTC", 1);
        ::setenv("VOQ_JOBS", jobs.c_str(), 1);
        ::unsetenv("TMPDIR");
        ::unsetenv("VOQTEMP");
        std::vector<char*> argv{const_cast<char*>(VOQ_BINARY)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(VOQ_BINARY, argv.data());
        ::_exit(127);
    }
    ::close(ends[0]);
    ::close(ends[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    int ignored = 0;
    ::waitpid(writer, &ignored, 0);
    RunResult r;
    r.out = slurp(out_path);
    r.err = slurp(err_path);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::remove(out_path.c_str());
    std::remove(err_path.c_str());
    return r;
}

// Where two runs differ first, with the sizes of what they printed.
std::string difference(const RunResult& file, const RunResult& pipe) {
    auto first = [](const std::string& a, const std::string& b) {
        std::size_t i = 0;
        while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
        return i;
    };
    std::string text;
    if (file.status != pipe.status)
        text += "status " + std::to_string(file.status) + " and " + std::to_string(pipe.status) + "; ";
    for (const auto& [what, a, b] : {std::tuple{"out", &file.out, &pipe.out}, std::tuple{"err", &file.err, &pipe.err}}) {
        if (*a == *b) continue;
        const std::size_t at = first(*a, *b);
        text += std::string(what) + " sizes " + std::to_string(a->size()) + " and " + std::to_string(b->size()) +
                ", first difference at byte " + std::to_string(at) + ": file \"" + a->substr(at, 40) + "\", pipe \"" +
                b->substr(at, 40) + "\"; ";
    }
    return text;
}

std::string sample_archive() {
    return stored_entry("ONE.TXT", "the first entry\n") + stored_entry("TWO.BIN", incompressible(70000, 3)) +
           stored_entry("THREE.TXT", std::string(30000, 'z')) + end_marker();
}

// The reading commands from a pipe print what they print from a file of
// the same name ("-", which is then read as a file).
TEST(StandardInput, ReadingCommandsFromAPipeAsFromTheFile) {
    const std::string bytes = sample_archive();
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"l", "-"}, {"v", "-"}, {"t", "-"}, {"p", "-"}, {"p", "-", "TWO.BIN"}}) {
        SCOPED_TRACE(args[0]);
        Sandbox with_file;
        with_file.write("-", bytes);
        const RunResult file = with_file.run(args);
        EXPECT_EQ(file.status, 0) << file.err;
        Sandbox piped;
        const RunResult pipe = run_piped(piped, args, bytes);
        EXPECT_EQ(difference(file, pipe), "");
        EXPECT_EQ(piped.list(), std::vector<std::string>{});
    }
}

// X from a pipe makes the files; a question finds standard input taken by
// the archive and is answered as at its end: the file is kept.
TEST(StandardInput, ExtractFromAPipeAnswersNo) {
    const std::string bytes = sample_archive();
    Sandbox with_file;
    with_file.write("-", bytes);
    with_file.write("ONE.TXT", "precious\n");
    const RunResult file = with_file.run({"x", "-"}, "");
    Sandbox piped;
    piped.write("ONE.TXT", "precious\n");
    const RunResult pipe = run_piped(piped, {"x", "-"}, bytes);
    EXPECT_EQ(difference(file, pipe), "");
    EXPECT_EQ(piped.read("ONE.TXT"), "precious\n");
    EXPECT_EQ(piped.read("TWO.BIN"), incompressible(70000, 3));
    EXPECT_EQ(piped.read("THREE.TXT"), std::string(30000, 'z'));
}

// The commands that change or run from the archive refuse standard input.
TEST(StandardInput, ChangingCommandsRefuseIt) {
    for (const char* command : {"a", "m", "u", "f", "d", "c", "r"}) {
        SCOPED_TRACE(command);
        Sandbox box;
        box.write("f.txt", "file\n");
        const RunResult r = run_piped(box, {command, "-", "f.txt"}, sample_archive());
        EXPECT_EQ(r.status, 1);
        // No call failed: at most a "UNIX: Success" line follows.
        const std::string line = "VOQ: The archive must be a file to be changed or run from: - is standard input\n";
        EXPECT_TRUE(r.err == line || r.err == line + "UNIX: Success\n") << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(box.list(), std::vector<std::string>{"f.txt"});
    }
}

// With the archive on standard input, "@" cannot read a list of names
// from it as well: the run stops before reading anything, whatever the
// command; a list file named after the "@" still works.
TEST(StandardInput, ListOfNamesCannotComeFromItToo) {
    for (const char* command : {"l", "v", "t", "x", "e", "p"}) {
        SCOPED_TRACE(command);
        Sandbox box;
        const RunResult r = run_piped(box, {command, "-", "@"}, sample_archive());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.substr(0, 200), "VOQ: The list of files cannot come from standard input: it holds the archive\n");
        EXPECT_TRUE(r.out.empty()) << r.out.size() << " bytes on standard output, from: " << r.out.substr(0, 80);
        EXPECT_TRUE(box.list().empty());
    }
    Sandbox box;
    box.write("pick.CMD", "TWO.BIN\n");
    const RunResult r = run_piped(box, {"p", "-", "@pick"}, sample_archive());
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with(incompressible(70000, 3))) << r.out.size() << " bytes printed";
}

// Damaged archives of every kind, two to four damages in one: from a pipe
// the program prints, extracts and exits as from the file, with one, two
// and eight workers.
TEST(StandardInput, DamagedArchivesFromAPipeAsFromTheFile) {
    std::string sound;
    DamageRng content{9};
    for (int i = 0; i < 8; ++i) {
        std::string data;
        const std::size_t size = 200 + content.below(30000);
        for (std::size_t j = 0; j < size; ++j)
            data.push_back(i % 2 ? static_cast<char>(content.next()) : static_cast<char>('a' + content.below(4)));
        sound += stored_entry("E" + std::to_string(i) + ".BIN", data);
    }
    sound += end_marker();
    const std::vector<EntrySpan> spans = entry_spans(sound);
    ASSERT_EQ(spans.size(), 8u);
    for (int k = 0; k < DAMAGE_KIND_COUNT; ++k) {
        for (int seed = 0; seed < 2; ++seed) {
            DamageRng rng{static_cast<std::uint64_t>(9100 + 10 * k + seed)};
            std::string bytes = sound;
            std::string what;
            const int damages = 2 + static_cast<int>(rng.below(3));
            for (int d = 0; d < damages; ++d) {
                const auto kind = static_cast<DamageKind>(d == 0 ? k : static_cast<int>(rng.below(DAMAGE_KIND_COUNT)));
                std::vector<EntrySpan> fitting;
                for (const EntrySpan& span : spans)
                    if (span.end <= bytes.size()) fitting.push_back(span);
                if (fitting.empty()) break;
                const Damaged damaged = damage_archive(bytes, fitting, kind, rng);
                bytes = damaged.bytes;
                what += std::string(damage_name(kind)) + ": " + damaged.what + "; ";
            }
            for (const char* jobs : {"1", "2", "8"}) {
                for (const char* command : {"t", "p"}) {
                    SCOPED_TRACE(what + " VOQ_JOBS=" + std::string(jobs) + " " + command);
                    Sandbox with_file;
                    with_file.write("-", bytes);
                    const RunResult file = with_file.run({command, "-"}, "", {{"VOQ_JOBS", jobs}});
                    Sandbox piped;
                    const RunResult pipe = run_piped(piped, {command, "-"}, bytes, jobs);
                    EXPECT_EQ(difference(file, pipe), "");
                }
            }
        }
    }
}

}  // namespace
