// The user documentation against the program: the usage text, the README's
// tables and examples, and the manual page's lists of commands and
// switches.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/sandbox.h"

namespace {

namespace fs = std::filesystem;

// Compares the documents with the program and with each other. USAGE_TEXT is the reference: the
// program must print it, the README must quote it, and its letter columns must match the README
// tables and the manual page. Small parsers (section, table, cells, code_letters, manual_letters)
// cut the documents into sets of letters or into commands. The last test takes shell lines from
// the README and runs them through run_shell against this build, in a sandbox. The documents are
// read from SOURCE_ROOT, two levels above VOQ_FIXTURES, so the tests need the source tree.
const fs::path SOURCE_ROOT = fs::path(VOQ_FIXTURES).parent_path().parent_path();

// The layout matters as well as the words: usage_letters reads the letters from columns 10 to 15,
// right behind the ten characters of "Commands: " or "Switches: ". A changed text has to be
// changed in the program and the README too.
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

// Blank lines are kept, and a newline at the very end adds no empty line: "a\n\nb\n" gives "a", ""
// and "b".
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The text from the line `heading` up to the next heading of the same
// level, or to the end.
std::string section(const std::string& text, const std::string& heading, const std::string& next_prefix) {
    // The heading must fill a whole line and have a line before it; one on the first line of the
    // text is not found. A missing heading gives an empty string.
    const std::size_t start = text.find("\n" + heading + "\n");
    if (start == std::string::npos) return "";
    // The search starts at the newline that ends the heading, so a heading directly below it is
    // found too. In "x\n## A\nb\n## C" start is 1 and end is 8, and the result is "## A\nb\n".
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
    // Points at the set being filled. It stays null through the title and usage lines, whose
    // columns hold no letters, and moves on at "Switches: ".
    std::set<char>* block = nullptr;
    for (const std::string& line : lines_of(usage)) {
        if (line.starts_with("Commands: ")) block = &letters.commands;
        if (line.starts_with("Switches: ")) block = &letters.switches;
        // The length check guarantees six characters in the column below. A description wrapped
        // onto a second line would put a blank into the set and fail the comparison, so each entry
        // must stay on one line.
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
    // Starts behind the row's leading bar. Each further bar closes a cell, even one inside a code
    // span, and text after the last bar is dropped.
    std::size_t at = 1;
    while (at < row.size()) {
        std::size_t bar = row.find('|', at);
        if (bar == std::string::npos) break;
        std::string cell = row.substr(at, bar - at);
        // A cell of blanks only ends up empty: the first erase removes everything, and the second
        // then gets npos + 1, which is 0.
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
        // Only spans of exactly one character count, so a longer span such as a whole command adds
        // nothing. For "`g`" open is 0 and close is 2.
        if (close == open + 2) letters.insert(cell[open + 1]);
        // An unclosed backtick sets open to npos, and the next find then ends the loop.
        open = close == std::string::npos ? close : close + 1;
    }
    return letters;
}

// The rows of the README table whose header row begins with `first_column`.
std::vector<std::vector<std::string>> table(const std::string& text, const std::string& first_column) {
    std::vector<std::vector<std::string>> rows;
    bool inside = false;
    for (const std::string& line : lines_of(text)) {
        // A line without a leading bar closes the table, so rows of a later table with another
        // header are not taken along.
        if (!line.starts_with("|")) {
            inside = false;
            continue;
        }
        if (line.starts_with("| " + first_column + " |")) {
            inside = true;
            continue;
        }
        // The separator row is recognised only when its dashes follow the bar directly. An unknown
        // first column gives no rows at all.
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
            // A letter counts only directly after the word Cm, so ".It Cm x , Cm e" gives x and e,
            // while arguments set with other macros are passed over.
            if (previous == "Cm" && word.size() == 1) letters.insert(word[0]);
        }
    }
    return letters;
}

// The status stays -1 unless the shell exits normally, so a failed fork or a death by signal can't
// pass for success.
struct ShellResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs one line of POSIX shell in `directory`, with standard input empty
// and `bin` at the front of PATH.
ShellResult run_shell(const std::string& line, const fs::path& directory, const fs::path& bin) {
    // The output files lie beside the working directory, not in it, so a plain wildcard in the
    // command does not pick them up. Each run overwrites them.
    const fs::path out_path = directory.parent_path() / "shell-out";
    const fs::path err_path = directory.parent_path() / "shell-err";
    const std::string path = bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    pid_t pid = ::fork();
    if (pid == 0) {
        int in = ::open("/dev/null", O_RDONLY);
        int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The child leaves by _exit, which does not run the test program's exit handlers or flush
        // its copied buffers. Status 126 means that the files or the directory could not be
        // opened, 127 that the shell did not start.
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
    // The fences are part of the search, so the block must hold the usage text and nothing else.
    EXPECT_NE(readme.find(std::string("```\n") + USAGE_TEXT + "```\n"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Commands and switches: the same letters everywhere
// ---------------------------------------------------------------------------

TEST(Docs, EveryCommandAndSwitchIsDocumented) {
    const Letters usage = usage_letters(USAGE_TEXT);
    // The letters are spelled out so that a parser finding nothing can't pass by comparing empty
    // sets further down.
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
            // Must stop the test on failure, because row[2] is read next.
            ASSERT_EQ(row.size(), 3u) << column;
            EXPECT_FALSE(row[2].empty()) << "no example for " << row[0];
            for (char letter : code_letters(row[0])) {
                // The insert fails for a letter already seen in this table, which reveals a second
                // row for it.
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
            // Moving past the match enforces the order and keeps a name from matching inside the
            // previous one: without it, TMP would be found at the start of TMPDIR.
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
    for (const char* directory : {"src/commands", "src/archive"}) {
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
    // A mount that forbids execution would fail the r example through no fault of the program. If
    // statvfs itself fails, the test goes on.
    if (::statvfs(box.dir().c_str(), &file_system) == 0 && (file_system.f_flag & ST_NOEXEC) != 0)
        GTEST_SKIP() << "the temporary directory does not allow running programs, which r needs";

    const std::string readme = read_file(SOURCE_ROOT / "README.md");
    // Subheadings with three hashes do not match "## ", so they stay in the part.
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
        // Each line gets a shell of its own, so a variable or a cd is lost after its line; only
        // files carry over. PATH comes from run_shell.
        if (in_shell_block && !setup_done) {
            // The setup: from the root of a clone, with this build's
            // program and the sandbox in place of the README's paths.
            std::string setup = line;
            for (const auto& [from, to] : {std::pair<std::string, std::string>{"$PWD/build/release", bin.string()},
                                           {"/tmp/voq-try", work.string()}}) {
                // Continuing behind the inserted text keeps the loop finite even when the
                // replacement contains the searched path, as a sandbox below /tmp/voq-try1 would.
                for (std::size_t at = setup.find(from); at != std::string::npos; at = setup.find(from, at + to.size()))
                    setup.replace(at, from.size(), to);
            }
            // The mkdir line is the last of the setup. Lines after it, even in the same block, are
            // collected as examples and run in `work`.
            if (setup.starts_with("mkdir")) setup_done = true;
            ShellResult r = run_shell(setup, SOURCE_ROOT, bin);
            ASSERT_EQ(r.status, 0) << setup << "\n" << r.err;
            continue;
        }
        if (in_shell_block) commands.push_back(line);
        // Only rows whose first cell opens with a code span are examples; header and separator
        // rows are passed over.
        if (!in_shell_block && line.starts_with("| `")) {
            const std::vector<std::string> row = cells(line);
            ASSERT_EQ(row.size(), 3u) << line;
            ASSERT_TRUE(row[2].starts_with("`") && row[2].ends_with("`")) << line;
            commands.push_back(row[2].substr(1, row[2].size() - 2));
        }
    }
    // Both checks guard against a README whose format has changed so far that hardly anything was
    // collected and the loop below would prove nothing.
    ASSERT_TRUE(setup_done);
    ASSERT_GE(commands.size(), 20u);

    // The order must be kept, since a command can depend on files left by earlier ones. A failed
    // check does not end the loop, so one broken example may bring down later ones.
    for (const std::string& command : commands) {
        ShellResult r = run_shell(command, work, bin);
        SCOPED_TRACE(command);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.err, "");
        for (const char* complaint : {"WARNING", "not found", "Cannot", "No files", "Skipping", "error detected"})
            EXPECT_EQ(r.out.find(complaint), std::string::npos) << r.out;
        const std::size_t errors = r.out.find("errors detected");
        // "No errors detected" passes and "2 errors detected" fails. The singular form is caught
        // by the list of complaints above.
        if (errors != std::string::npos) {
            EXPECT_TRUE(errors >= 3 && r.out.compare(errors - 3, 3, "No ") == 0) << r.out;
        }
        if (command.find("voq r ") != std::string::npos) {
            EXPECT_NE(r.out.find("show.sh says: one two\n"), std::string::npos) << r.out;
        }
    }
}

}  // namespace
