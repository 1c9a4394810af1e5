// The user documentation against the program: the usage text, the README's
// tables and examples, the manual page's lists of commands and switches
// and its examples, the exit-status table, and the architecture guide's
// references into the source.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/archive_builder.h"
#include "support/sandbox.h"

namespace {

namespace fs = std::filesystem;

const fs::path SOURCE_ROOT = fs::path(VOQ_FIXTURES).parent_path().parent_path();

const char* const USAGE_TEXT =
    "VOQ 1.0, a file archiver\n"
    "Usage: voq <command>[<switches>] <archive>[.voq] [<name>|@<list>[.CMD]|@]...\n"
    "Commands: a     add files, replacing entries of the same name\n"
    "          m     move files into the archive (add, then delete the files)\n"
    "          u     update: add files that are new or newer than their entries\n"
    "          f     freshen: replace entries by newer files, add no new ones\n"
    "          d     delete entries from the archive\n"
    "          x, e  extract entries to files (into the name's directory, if any)\n"
    "          p     print entries on standard output\n"
    "          l     list entries: name, length and date\n"
    "          v     list verbosely: method, saving, size, time and CRC as well\n"
    "          t     test every entry and count the errors\n"
    "          c     convert entries to the current methods\n"
    "          r     run an entry as a program; the further names are its arguments\n"
    "Switches: b     keep the old archive as a backup (<archive>.BAK)\n"
    "          g<pw> scramble with the password <pw>: the rest of the argument\n"
    "          i     toggle text mode: LF becomes CR LF when adding, and back\n"
    "          k     special: list totals only, show method sizes, date the archive\n"
    "          n     no notes: no progress lines; a listing shows bare names\n"
    "          o     overwrite existing files when extracting, without asking\n"
    "          q     squash (LZW of 9 to 13 bits) instead of crunching\n"
    "          s     store files without compression\n"
    "          w     no warnings\n";

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The text from the line `heading` up to the next heading of the same
// level, or to the end.
std::string section(const std::string& text, const std::string& heading, const std::string& next_prefix) {
    const std::size_t start = text.find("\n" + heading + "\n");
    if (start == std::string::npos) return "";
    const std::size_t end = text.find("\n" + next_prefix, start + heading.size() + 1);
    return text.substr(start + 1, end == std::string::npos ? std::string::npos : end - start);
}

// The letters of the usage text's "Commands:" and "Switches:" blocks: the
// letter column of each line, "x, e" giving two.
struct Letters {
    std::set<char> commands;
    std::set<char> switches;
};

Letters usage_letters(const std::string& usage) {
    Letters letters;
    std::set<char>* block = nullptr;
    for (const std::string& line : lines_of(usage)) {
        if (line.starts_with("Commands: ")) block = &letters.commands;
        if (line.starts_with("Switches: ")) block = &letters.switches;
        if (block == nullptr || line.size() < 16) continue;
        const std::string column = line.substr(10, 6);
        block->insert(column[0]);
        if (column.starts_with("x, ")) block->insert(column[3]);
    }
    return letters;
}

// A README table row: its cells, trimmed.
std::vector<std::string> cells(const std::string& row) {
    std::vector<std::string> result;
    std::size_t at = 1;
    while (at < row.size()) {
        std::size_t bar = row.find('|', at);
        if (bar == std::string::npos) break;
        std::string cell = row.substr(at, bar - at);
        cell.erase(0, cell.find_first_not_of(' '));
        cell.erase(cell.find_last_not_of(' ') + 1);
        result.push_back(cell);
        at = bar + 1;
    }
    return result;
}

// The letters in the code spans of a cell: "`x`, `e`" gives x and e,
// "`g`*password*" gives g.
std::set<char> code_letters(const std::string& cell) {
    std::set<char> letters;
    for (std::size_t open = cell.find('`'); open != std::string::npos; open = cell.find('`', open)) {
        const std::size_t close = cell.find('`', open + 1);
        if (close == open + 2) letters.insert(cell[open + 1]);
        open = close == std::string::npos ? close : close + 1;
    }
    return letters;
}

// The rows of the README table whose header row begins with `first_column`.
std::vector<std::vector<std::string>> table(const std::string& text, const std::string& first_column) {
    std::vector<std::vector<std::string>> rows;
    bool inside = false;
    for (const std::string& line : lines_of(text)) {
        if (!line.starts_with("|")) {
            inside = false;
            continue;
        }
        if (line.starts_with("| " + first_column + " |")) {
            inside = true;
            continue;
        }
        if (inside && !line.starts_with("|---")) rows.push_back(cells(line));
    }
    return rows;
}

// The letters of the manual page's ".It Cm" items in one section.
std::set<char> manual_letters(const std::string& page, const std::string& name) {
    std::set<char> letters;
    for (const std::string& line : lines_of(section(page, ".Sh " + name, ".Sh "))) {
        if (!line.starts_with(".It ")) continue;
        std::istringstream words(line.substr(4));
        std::string previous;
        for (std::string word; words >> word; previous = word) {
            if (previous == "Cm" && word.size() == 1) letters.insert(word[0]);
        }
    }
    return letters;
}

struct ShellResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs one line of POSIX shell in `directory`, with standard input empty
// and `bin` at the front of PATH. Its output is caught in a directory of
// the run's own, so that any number of runs go on at once.
ShellResult run_shell(const std::string& line, const fs::path& directory, const fs::path& bin) {
    const CaptureDir capture("");
    const fs::path& out_path = capture.out();
    const fs::path& err_path = capture.err();
    const std::string path = bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    pid_t pid = ::fork();
    if (pid == 0) {
        int in = ::open("/dev/null", O_RDONLY);
        int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0 || ::chdir(directory.c_str()) != 0) ::_exit(126);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::setenv("PATH", path.c_str(), 1);
        ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ShellResult result;
    int wait_status = 0;
    if (pid > 0 && ::waitpid(pid, &wait_status, 0) == pid && WIFEXITED(wait_status))
        result.status = WEXITSTATUS(wait_status);
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    return result;
}

// ---------------------------------------------------------------------------
// Usage text
// ---------------------------------------------------------------------------

TEST(Docs, UsageText) {
    Sandbox box;
    RunResult r = box.run({});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, USAGE_TEXT);
    EXPECT_EQ(r.err, "");
}

TEST(Docs, ReadmeShowsTheUsageText) {
    const std::string readme = read_file(SOURCE_ROOT / "README.md");
    EXPECT_NE(readme.find(std::string("```\n") + USAGE_TEXT + "```\n"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Commands and switches: the same letters everywhere
// ---------------------------------------------------------------------------

TEST(Docs, EveryCommandAndSwitchIsDocumented) {
    const Letters usage = usage_letters(USAGE_TEXT);
    EXPECT_EQ(usage.commands, (std::set<char>{'a', 'm', 'u', 'f', 'd', 'x', 'e', 'p', 'l', 'v', 't', 'c', 'r'}));
    EXPECT_EQ(usage.switches, (std::set<char>{'b', 'g', 'i', 'k', 'n', 'o', 'q', 's', 'w'}));

    const std::string readme = read_file(SOURCE_ROOT / "README.md");
    const struct {
        const char* column;
        const std::set<char>* expected;
    } tables[] = {{"Command", &usage.commands}, {"Switch", &usage.switches}};
    for (const auto& [column, expected] : tables) {
        std::set<char> documented;
        for (const std::vector<std::string>& row : table(readme, column)) {
            ASSERT_EQ(row.size(), 3u) << column;
            EXPECT_FALSE(row[2].empty()) << "no example for " << row[0];
            for (char letter : code_letters(row[0])) {
                EXPECT_TRUE(documented.insert(letter).second) << "README: two rows for " << letter;
            }
        }
        EXPECT_EQ(documented, *expected) << "README table " << column;
    }

    const std::string page = read_file(SOURCE_ROOT / "voq.1");
    EXPECT_EQ(manual_letters(page, "COMMANDS"), usage.commands);
    EXPECT_EQ(manual_letters(page, "SWITCHES"), usage.switches);
}

TEST(Docs, TemporaryDirectoryVariablesInOrder) {
    for (const char* document : {"README.md", "voq.1"}) {
        const std::string text = read_file(SOURCE_ROOT / document);
        std::size_t at = 0;
        for (const char* variable : {"VOQTEMP", "TMPDIR", "TMP", "TEMP"}) {
            at = text.find(variable, at);
            ASSERT_NE(at, std::string::npos) << document << ": " << variable;
            at += std::string(variable).size();
        }
    }
}

// ---------------------------------------------------------------------------
// The README's examples work as written
// ---------------------------------------------------------------------------

// The quick start and the examples archive source files by wildcard; a
// name longer than 12 characters would stop them at a question.
TEST(Docs, ExampleSourceNamesFitAnEntry) {
    for (const char* directory : {"src/program/commands", "src/core/archive"}) {
        for (const fs::directory_entry& entry : fs::directory_iterator(SOURCE_ROOT / directory)) {
            const std::string name = entry.path().filename().string();
            if (entry.path().extension() == ".cpp") {
                EXPECT_LE(name.size(), 12u) << directory << "/" << name;
            }
        }
    }
}

// Runs the setup block of "Commands and switches", then every example of
// its two tables and the lines of its other shell blocks, in the order the
// README gives them. Each must succeed quietly: exit status 0, nothing on
// standard error, no warning or error message.
TEST(Docs, ReadmeExamplesRunInOrder) {
    Sandbox box;
    struct statvfs file_system {};
    if (::statvfs(box.dir().c_str(), &file_system) == 0 && (file_system.f_flag & ST_NOEXEC) != 0)
        GTEST_SKIP() << "the temporary directory does not allow running programs, which r needs";

    const std::string readme = read_file(SOURCE_ROOT / "README.md");
    const std::string part = section(readme, "## Commands and switches", "## ");
    ASSERT_FALSE(part.empty());

    const fs::path bin = fs::path(VOQ_BINARY).parent_path();
    const fs::path work = box.dir() / "try";
    std::vector<std::string> commands;
    bool in_shell_block = false;
    bool setup_done = false;
    for (const std::string& line : lines_of(part)) {
        if (line == "```sh") {
            in_shell_block = true;
            continue;
        }
        if (line == "```") {
            in_shell_block = false;
            continue;
        }
        if (in_shell_block && !setup_done) {
            // The setup: from the root of a clone, with this build's
            // program and the sandbox in place of the README's paths.
            std::string setup = line;
            for (const auto& [from, to] : {std::pair<std::string, std::string>{"$PWD/build/release", bin.string()},
                                           {"/tmp/voq-try", work.string()}}) {
                for (std::size_t at = setup.find(from); at != std::string::npos; at = setup.find(from, at + to.size()))
                    setup.replace(at, from.size(), to);
            }
            if (setup.starts_with("mkdir")) setup_done = true;
            ShellResult r = run_shell(setup, SOURCE_ROOT, bin);
            ASSERT_EQ(r.status, 0) << setup << "\n" << r.err;
            continue;
        }
        if (in_shell_block) commands.push_back(line);
        if (!in_shell_block && line.starts_with("| `")) {
            const std::vector<std::string> row = cells(line);
            ASSERT_EQ(row.size(), 3u) << line;
            ASSERT_TRUE(row[2].starts_with("`") && row[2].ends_with("`")) << line;
            commands.push_back(row[2].substr(1, row[2].size() - 2));
        }
    }
    ASSERT_TRUE(setup_done);
    ASSERT_GE(commands.size(), 20u);

    for (const std::string& command : commands) {
        ShellResult r = run_shell(command, work, bin);
        SCOPED_TRACE(command);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.err, "");
        for (const char* complaint : {"WARNING", "not found", "Cannot", "No files", "Skipping", "error detected"})
            EXPECT_EQ(r.out.find(complaint), std::string::npos) << r.out;
        const std::size_t errors = r.out.find("errors detected");
        if (errors != std::string::npos) {
            EXPECT_TRUE(errors >= 3 && r.out.compare(errors - 3, 3, "No ") == 0) << r.out;
        }
        if (command.find("voq r ") != std::string::npos) {
            EXPECT_NE(r.out.find("show.sh says: one two\n"), std::string::npos) << r.out;
        }
    }
}

// ---------------------------------------------------------------------------
// More examples: the quick start, the everyday jobs, the manual page
// ---------------------------------------------------------------------------

// Replaces every occurrence of `from` in `text` by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// A line of output that says something went wrong.
void expect_quiet_success(const ShellResult& r) {
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    for (const char* complaint : {"WARNING", "not found", "Cannot", "No files", "Skipping", "error detected",
                                  "errors detected", "not extracted"}) {
        if (std::string(complaint) == "errors detected" && r.out.find("No errors detected") != std::string::npos)
            continue;
        EXPECT_EQ(r.out.find(complaint), std::string::npos) << r.out;
    }
}

bool allows_programs(const fs::path& directory) {
    struct statvfs file_system {};
    return ::statvfs(directory.c_str(), &file_system) != 0 || (file_system.f_flag & ST_NOEXEC) == 0;
}

// The quick start's first command builds the program alone and then runs
// a demo whose output is the same on every run; the second builds and
// runs everything, as CI does.
TEST(Docs, QuickStartDemoPrintsTheSameEveryTime) {
    const std::string readme = read_file(SOURCE_ROOT / "README.md");
    const std::vector<std::string> lines = lines_of(section(readme, "## Quick start", "## "));
    const auto block = std::find(lines.begin(), lines.end(), "```sh");
    ASSERT_TRUE(block != lines.end() && block + 2 < lines.end());
    const std::string first = block[1];
    EXPECT_EQ(block[2], "cmake --workflow --preset release");
    EXPECT_TRUE(first.starts_with("cmake --preset release && cmake --build --preset release --target voq && ")) << first;

    // The demo: the part after the build, with this build's program and a
    // sandbox in place of /tmp.
    Sandbox box;
    const fs::path bin = fs::path(VOQ_BINARY).parent_path();
    std::string demo;
    std::istringstream parts(replaced(first, " && ", "\n"));
    for (std::string part; std::getline(parts, part);) {
        if (part.starts_with("cmake ")) continue;
        part = replaced(part, "./build/release/voq", (bin / "voq").string());
        part = replaced(part, "/tmp/voq-demo", (box.dir() / "voq-demo").string());
        demo += (demo.empty() ? "" : " && ") + part;
    }
    ASSERT_NE(demo.find("rm -f "), std::string::npos) << demo;
    demo = "VOQTEMP=" + box.dir().string() + " && export VOQTEMP && " + demo;

    const ShellResult once = run_shell(demo, SOURCE_ROOT, bin);
    expect_quiet_success(once);
    EXPECT_NE(once.out.find("Creating new archive: "), std::string::npos) << once.out;
    EXPECT_NE(once.out.find("No errors detected\n"), std::string::npos) << once.out;
    const ShellResult again = run_shell(demo, SOURCE_ROOT, bin);
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, once.out);
}

// A README table row whose cells may hold "\|" (a bar inside a code span).
std::vector<std::string> escaped_cells(const std::string& row) {
    const std::string marker = "\x01";
    std::vector<std::string> result = cells(replaced(row, "\\|", marker));
    for (std::string& cell : result) cell = replaced(cell, marker, "|");
    return result;
}

// The commands of the "With VOQ" column of the everyday jobs, run one
// after the other in a directory that holds a tree `src`.
TEST(Docs, EverydayJobsRunInOrder) {
    const std::string readme = read_file(SOURCE_ROOT / "README.md");
    const std::string part = section(readme, "## Coming from zip or tar", "## ");
    ASSERT_FALSE(part.empty());
    std::vector<std::string> commands;
    bool inside = false;
    for (const std::string& line : lines_of(part)) {
        if (line.starts_with("| Job |")) {
            inside = true;
            continue;
        }
        if (!inside || line.starts_with("|---")) continue;
        if (!line.starts_with("|")) break;
        const std::vector<std::string> row = escaped_cells(line);
        ASSERT_EQ(row.size(), 3u) << line;
        ASSERT_TRUE(row[2].starts_with("`") && row[2].ends_with("`")) << line;
        commands.push_back(row[2].substr(1, row[2].size() - 2));
    }
    ASSERT_EQ(commands.size(), 6u);

    Sandbox box;
    const fs::path work = box.dir() / "jobs";
    fs::create_directories(work);
    fs::copy(SOURCE_ROOT / "src", work / "src", fs::copy_options::recursive);
    const fs::path bin = fs::path(VOQ_BINARY).parent_path();
    // Each row does what its tar column does: the tree comes back under
    // out, one file comes back in place, and an update made within the
    // same two seconds as the archiving still replaces the entry.
    const std::string one_file = read_file(work / "src" / "program" / "cli" / "main.cpp");
    for (const std::string& command : commands) {
        SCOPED_TRACE(command);
        if (command.find("src/program/cli/main.cpp") != std::string::npos && command.find("tar xf -") != std::string::npos)
            fs::remove(work / "src" / "program" / "cli" / "main.cpp");
        const ShellResult r = run_shell(command, work, bin);
        expect_quiet_success(r);
        if (command.find("tar xOf -") != std::string::npos) {
            EXPECT_TRUE(one_file.starts_with(r.out)) << r.out;
            EXPECT_FALSE(r.out.empty());
        }
        if (command.find("tar cf src.tar src && voq a") != std::string::npos) {
            const ShellResult stored = run_shell("voq p tree src.tar | head -c -1 | cmp - src.tar", work, bin);
            EXPECT_EQ(stored.status, 0) << stored.out << stored.err;
        }
    }
    EXPECT_EQ(read_file(work / "out" / "src" / "program" / "cli" / "main.cpp"), one_file);
    EXPECT_FALSE(fs::exists(work / "out" / "src.tar"));
    EXPECT_EQ(read_file(work / "src" / "program" / "cli" / "main.cpp"), one_file);
    EXPECT_TRUE(fs::exists(work / "tree.voq"));
}

// The sample run ("A run in an empty directory looks like this"): its
// commands run one after the other in an empty directory must print
// exactly what the sample shows. Its files are made by the sample itself,
// with a fixed time, so that every number it shows is the program's own.
TEST(Docs, SampleRunMatchesTheProgram) {
    const std::string readme = read_file(SOURCE_ROOT / "README.md");
    const std::vector<std::string> lines = lines_of(section(readme, "## Commands and switches", "## "));
    auto start = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.starts_with("A run in an empty directory looks like this");
    });
    ASSERT_TRUE(start != lines.end());
    start = std::find(start, lines.end(), "```");
    ASSERT_TRUE(start != lines.end());
    std::vector<std::pair<std::string, std::string>> steps;  // command, expected output
    for (auto line = start + 1; line != lines.end() && *line != "```"; ++line) {
        if (line->starts_with("$ "))
            steps.emplace_back(line->substr(2), "");
        else if (!steps.empty())
            steps.back().second += *line + "\n";
    }
    ASSERT_GE(steps.size(), 3u);

    Sandbox box;
    const fs::path work = box.dir() / "sample";
    fs::create_directories(work);
    const fs::path bin = fs::path(VOQ_BINARY).parent_path();
    for (const auto& [command, expected] : steps) {
        SCOPED_TRACE(command);
        const ShellResult r = run_shell(command, work, bin);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        if (r.out == expected) continue;
        std::size_t at = 0;
        while (at < r.out.size() && at < expected.size() && r.out[at] == expected[at]) ++at;
        const std::size_t line_start = r.out.rfind('\n', at == 0 ? 0 : at - 1);
        const std::size_t from = line_start == std::string::npos || at == 0 ? 0 : line_start + 1;
        ADD_FAILURE() << "output of " << r.out.size() << " bytes, the README shows " << expected.size()
                      << "; first difference at byte " << at << ", in the line:\n  program: "
                      << r.out.substr(from, r.out.find('\n', from) - from) << "\n  README:  "
                      << expected.substr(from, expected.find('\n', from) - from);
    }
    EXPECT_NE(steps.back().second.find("No errors detected"), std::string::npos);
}

// The manual page's text with the escapes its examples use undone.
std::string unescaped_roff(std::string line) {
    line = replaced(line, "\\&", "");
    return replaced(line, "\\e", "\\");
}

// The "$ " lines of the manual page's EXAMPLES, run one after the other
// in a directory that holds some C++ source files.
TEST(Docs, ManualExamplesRunInOrder) {
    Sandbox box;
    if (!allows_programs(box.dir())) GTEST_SKIP() << "the temporary directory does not allow running programs";
    const std::string page = read_file(SOURCE_ROOT / "voq.1");
    std::vector<std::string> commands;
    for (std::string line : lines_of(section(page, ".Sh EXAMPLES", ".Sh "))) {
        if (line.starts_with(".Dl ")) line = line.substr(4);
        if (line.starts_with("$ ")) commands.push_back(unescaped_roff(line.substr(2)));
    }
    ASSERT_GE(commands.size(), 15u);

    const fs::path work = box.dir() / "manual";
    fs::create_directories(work);
    for (const fs::directory_entry& entry : fs::directory_iterator(SOURCE_ROOT / "src" / "core" / "archive")) {
        if (entry.path().extension() == ".cpp") fs::copy_file(entry.path(), work / entry.path().filename());
    }
    const fs::path bin = fs::path(VOQ_BINARY).parent_path();
    for (const std::string& command : commands) {
        SCOPED_TRACE(command);
        const ShellResult r = run_shell(command, work, bin);
        expect_quiet_success(r);
        if (command.starts_with("voq r ")) {
            EXPECT_NE(r.out.find("show.sh says: one two\n"), std::string::npos) << r.out;
        }
        if (command.starts_with("voq x ")) {
            EXPECT_TRUE(fs::exists(work / "out" / "hello.txt"));
        }
    }
}

// ---------------------------------------------------------------------------
// Exit status: the README's table against the program
// ---------------------------------------------------------------------------

// The exit-status table of the README: its rows, by their first cell.
std::vector<std::vector<std::string>> exit_status_rows() {
    const std::string readme = read_file(SOURCE_ROOT / "README.md");
    return table(section(readme, "## Exit status", "## "), "Commands");
}

// Files every exit-status case starts with.
void exit_status_fixture(const Sandbox& box) {
    box.write("ok.voq", stored_entry("A.TXT", "alpha\n") + stored_entry("S.SH", "#!/bin/sh\nexit 3\n") + end_marker());
    EntryLayout bad;
    bad.name = "C.TXT";
    bad.coded = "crc fails\n";
    bad.crc = static_cast<std::uint16_t>(crc_of(bad.coded) ^ 1);
    bad.length = static_cast<std::int32_t>(bad.coded.size());
    box.write("crc.voq", entry_bytes(bad) + end_marker());
    EntryLayout cut;
    cut.name = "A.TXT";
    cut.coded = "alpha\n";
    cut.crc = crc_of(cut.coded);
    cut.length = 100;  // a stored entry's length is its size
    cut.size = 100;
    box.write("cut.voq", entry_bytes(cut));
    box.write("hdr.voq", "XYZ" + stored_entry("A.TXT", "alpha\n") + end_marker());
    box.write("new10.voq", hex_bytes("1A 0A") + std::string("NEW.TXT\0\0\0\0\0\0", 13));
    box.write("A.TXT", "existing\n");
    fs::create_symlink("missing", box.path("gone.txt"));
    box.write("empty.CMD", "");
    box.write("long.CMD", std::string(100, 'L') + "\n");
    box.write("self.voq", stored_entry("self.voq", "inside\n") + stored_entry("Z.TXT", "zulu\n") + end_marker());
}

const char* const EMPTY_LISTING =
    "Name          Length    Date     \n"
    "============  ========  =========\n"
    "        ====  ========\n"
    "Total      0         0\n";
const char* const LISTING_HEAD =
    "Name          Length    Date     \n"
    "============  ========  =========\n";

struct ExitCase {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::optional<std::string> out;  // none: not compared
    std::string err_start;           // standard error begins with this
    // The README row (a text its first cell holds) and the messages of the
    // output that row names: true for the column of counted messages.
    const char* row;
    std::vector<std::pair<std::string, bool>> messages;
};

std::vector<ExitCase> exit_cases() {
    std::vector<std::string> many = {"l", "ok"};
    for (int i = 0; i < 300; ++i) many.push_back("Z" + std::to_string(i));
    const std::string bad_line = "WARNING: File C.TXT fails CRC check\n";
    return {
        // Fatal errors, the usage text and the flags.
        {{"l", "missing"}, "", 1, LISTING_HEAD, "VOQ: Archive not found: missing.voq\nUNIX: ", nullptr, {}},
        {{"l", "new10"}, "", 1,
         std::string(LISTING_HEAD) + "I don't know how to handle file NEW.TXT in archive new10.voq\n"
                                     "I think you need a newer version of VOQ.\n"
                                     "        ====  ========\nTotal      0         0\n",
         "", nullptr, {}},
        {{"l"}, "", 1, std::nullopt, "", nullptr, {}},
        {{"--help"}, "", 0, std::nullopt, "", nullptr, {}},
        {{"--version"}, "", 0, std::nullopt, "", nullptr, {}},
        // Adding.
        {{"a", "new", "missing.txt"}, "", 1, "No files match: missing.txt\nNo files were added.\n", "", "`a`",
         {{"No files match:", false}, {"No files were added.", true}}},
        {{"a", "new", "gone.txt"}, "", 1, "Creating new archive: new.voq\nCannot read file: gone.txt\nNo files were added.\n",
         "", "`a`", {{"Cannot read file:", true}}},
        {{"aw", "new", "gone.txt"}, "", 0, "Creating new archive: new.voq\n", "", nullptr, {}},
        {{"m", "new", "A.TXT"}, "", 0,
         "Creating new archive: new.voq\nAdding file:   A.TXT          analyzing, storing, done. (0%)\n", "", nullptr, {}},
        // Deleting and converting.
        {{"d", "ok", "Z.TXT"}, "", 1, "File not found: Z.TXT\n", "", "`d`", {{"File not found:", true}}},
        {{"dn", "ok", "Z.TXT"}, "", 0, "", "", nullptr, {}},
        {{"c", "ok", "Z.TXT"}, "", 1, "File not found: Z.TXT\n", "", "`c`", {{"File not found:", true}}},
        // Extracting and printing.
        {{"x", "ok", "Z.TXT"}, "", 1, "File not found: Z.TXT\n", "", "`x`", {{"File not found:", true}}},
        {{"x", "ok", "nodir/A.TXT"}, "", 1,
         "Extracting file: nodir/A.TXT\nCannot create nodir/A.TXT: No such file or directory; every entry for nodir/ "
         "is skipped\n",
         "", "`x`", {{"Cannot create", true}, {"Extracting file:", false}}},
        {{"x", "ok", "A.TXT"}, "n\n", 0,
         "Extracting file: A.TXT\nWARNING: File A.TXT already exists!  Overwrite it (y/n)? A.TXT not extracted.\n", "",
         "`x`", {{"already exists!", false}, {"not extracted.", false}}},
        {{"x", "crc"}, "", 1, "Extracting file: C.TXT\n" + bad_line, "", "`x`", {{"fails CRC check", true}}},
        {{"p", "crc"}, "", 1, "crc fails\n\f", bad_line, "`p`", {{"fails CRC check", true}}},
        {{"pw", "crc"}, "", 0, "crc fails\n\f", "", nullptr, {}},
        {{"pwk", "crc"}, "", 1, "crc fails\n\f", bad_line, nullptr, {}},
        // Listing.
        {{"l", "ok", "Z.TXT", "Y.TXT"}, "", 2,
         std::string(EMPTY_LISTING) + "File not found: Z.TXT\nFile not found: Y.TXT\n", "", "`l`",
         {{"File not found:", true}}},
        {{"ln", "ok", "Z.TXT"}, "", 0, "", "", nullptr, {}},
        {many, "", 255, std::nullopt, "", nullptr, {}},
        {{"l", "hdr"}, "", 1,
         std::string(LISTING_HEAD) + "An entry in hdr.voq has a bad header.\nhdrver: 58\n  3 bytes skipped.\n"
                                     "A.TXT                6   4 Jul 95\n        ====  ========\nTotal      1         6\n",
         "", "every command", {{"has a bad header.", true}, {"hdrver:", false}, {"bytes skipped.", false}}},
        {{"lw", "hdr"}, "", 0, std::nullopt, "", nullptr, {}},
        {{"l", "cut"}, "", 1,
         std::string(LISTING_HEAD) + "A.TXT              100   4 Jul 95\nArchive truncated in file A.TXT\n"
                                     "        ====  ========\nTotal      1       100\n",
         "", "`l`", {{"Archive truncated in file", true}}},
        // Testing.
        {{"t", "crc"}, "", 2, "Testing file: C.TXT         " + bad_line + "2 errors detected\n", "", "`t`",
         {{"fails CRC check", true}}},
        {{"tw", "crc"}, "", 1, "Testing file: C.TXT         One error detected\n", "", nullptr, {}},
        {{"t", "cut"}, "", 1, "Archive truncated in file A.TXT\nOne error detected\n", "", "`t`",
         {{"Archive truncated in file", true}}},
        // Selections given that came to nothing select nothing.
        {{"l", "ok", "@empty"}, "", 0, EMPTY_LISTING, "", nullptr, {}},
        {{"x", "ok", "@empty"}, "", 0, "", "", nullptr, {}},
        {{"r", "ok", "@empty"}, "", 0, "", "", nullptr, {}},
        {{"m", "new", "@empty"}, "", 1, "No files were added.\n", "", "`a`", {{"No files were added.", true}}},
        {{"l", "ok", "@long"}, "", 1, "Name too long in list of files long.CMD\n" + std::string(EMPTY_LISTING), "",
         "every command", {{"Name too long in list of files", true}}},
        {{"l", "ok", ""}, "", 1, std::string(EMPTY_LISTING) + "File not found: \n", "", "`l`",
         {{"File not found:", true}}},
        // Archives that are no regular file, and entries that are the archive.
        {{"l", "/dev/null"}, "", 1, std::nullopt, "VOQ: Cannot read archive: /dev/null\nUNIX: ", nullptr, {}},
        {{"xo", "self"}, "", 1,
         "Extracting file: self.voq\nCannot create self.voq\nExtracting file: Z.TXT\n", "", "`x`",
         {{"Cannot create", true}}},
        {{"c", "crc"}, "", 1, std::nullopt, "", "`c`", {{"fails CRC check", true}}},
        {{"r", "crc", "C"}, "", 1, "Invoking file: C.TXT\n" + bad_line, "", "`r`", {{"fails CRC check", true}}},
        // Running: the program's own exit status (3 here) counts nothing.
        {{"r", "ok", "S"}, "", 0, "Invoking file: S.SH\n", "", "`r`", {{"Invoking file:", false}}},
        {{"r", "ok", "Z"}, "", 0, "", "", nullptr, {}},
    };
}

std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
    return text.size() > 60 ? text.substr(0, 60) + "..." : text;
}

TEST(Docs, ExitStatusTableMatchesTheProgram) {
    const std::vector<std::vector<std::string>> rows = exit_status_rows();
    ASSERT_GE(rows.size(), 9u);
    const std::string page = read_file(SOURCE_ROOT / "voq.1");
    const std::string manual = section(page, ".Sh EXIT STATUS", ".Sh ");
    ASSERT_FALSE(manual.empty());

    for (const ExitCase& c : exit_cases()) {
        SCOPED_TRACE(joined(c.args));
        if (!c.args.empty() && c.args[0] == "r" && !allows_programs(fs::temp_directory_path())) continue;
        Sandbox box;
        exit_status_fixture(box);
        const RunResult r = box.run(c.args, c.input);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        if (c.out) {
            EXPECT_EQ(r.out, *c.out);
        }
        if (c.err_start.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_TRUE(r.err.starts_with(c.err_start)) << r.err;
        }
        if (c.row == nullptr) continue;

        const auto row = std::find_if(rows.begin(), rows.end(), [&](const std::vector<std::string>& cells) {
            return !cells.empty() && cells[0].find(c.row) != std::string::npos;
        });
        ASSERT_TRUE(row != rows.end()) << "README has no exit-status row for " << c.row;
        ASSERT_EQ(row->size(), 3u);
        for (const auto& [message, counted] : c.messages) {
            EXPECT_NE((r.out + r.err).find(message), std::string::npos) << message;
            const std::string& cell = (*row)[counted ? 1 : 2];
            EXPECT_NE(cell.find(message), std::string::npos)
                << "README, row " << c.row << ": \"" << message << "\" belongs under "
                << (counted ? "counted" : "not counted");
            if (counted) {
                EXPECT_NE(manual.find(message), std::string::npos) << "voq.1 EXIT STATUS: " << message;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// The architecture guide
// ---------------------------------------------------------------------------

// The code spans of a Markdown text.
std::vector<std::string> code_spans(const std::string& text) {
    std::vector<std::string> spans;
    bool fence = false;
    for (const std::string& line : lines_of(text)) {
        if (line.starts_with("```")) fence = !fence;
        if (fence) continue;
        for (std::size_t open = line.find('`'); open != std::string::npos;) {
            const std::size_t close = line.find('`', open + 1);
            if (close == std::string::npos) break;
            spans.push_back(line.substr(open + 1, close - open - 1));
            open = line.find('`', close + 1);
        }
    }
    return spans;
}

// Every path the guide names exists, every source directory is in it, every
// function or variable it names (a word with an underscore) is in the
// source, and README links to it.
TEST(Docs, ArchitectureGuideMatchesTheSource) {
    const std::string guide = read_file(SOURCE_ROOT / "docs" / "ARCHITECTURE.md");
    ASSERT_FALSE(guide.empty());
    EXPECT_NE(read_file(SOURCE_ROOT / "README.md").find("(docs/ARCHITECTURE.md)"), std::string::npos);

    std::string source = read_file(SOURCE_ROOT / "CMakeLists.txt");
    std::set<std::string> file_names;
    for (const char* top : {"src", "tests", "fuzz", "bench"}) {
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(SOURCE_ROOT / top)) {
            if (!entry.is_regular_file()) continue;
            file_names.insert(entry.path().filename().string());
            if (top == std::string("src")) source += read_file(entry.path());
        }
    }
    for (const fs::directory_entry& entry : fs::directory_iterator(SOURCE_ROOT / "src")) {
        if (entry.is_directory()) {
            EXPECT_NE(guide.find("`src/" + entry.path().filename().string() + "/`"), std::string::npos)
                << entry.path();
        }
    }

    std::size_t identifiers = 0;
    for (std::string span : code_spans(guide)) {
        if (span.find('/') != std::string::npos && span.find(' ') == std::string::npos) {
            EXPECT_TRUE(fs::exists(SOURCE_ROOT / span)) << span;
            continue;
        }
        const std::size_t dot = span.rfind('.');
        if (dot != std::string::npos && span.find(' ') == std::string::npos &&
            (span.ends_with(".cpp") || span.ends_with(".h") || span.ends_with(".sh"))) {
            EXPECT_TRUE(file_names.count(span) > 0) << span;
            continue;
        }
        // A function, possibly with its arguments, or a record's field.
        span = span.substr(0, span.find('('));
        span = span.substr(span.rfind('.') == std::string::npos ? 0 : span.rfind('.') + 1);
        const bool identifier = !span.empty() && span.find('_') != std::string::npos &&
                                std::all_of(span.begin(), span.end(), [](char c) {
                                    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
                                });
        if (!identifier) continue;
        ++identifiers;
        EXPECT_NE(source.find(span), std::string::npos) << span;
    }
    EXPECT_GE(identifiers, 30u);
}

}  // namespace
