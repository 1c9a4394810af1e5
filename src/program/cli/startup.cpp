// Start-up and dispatch: from the command line to one command handler.
//
// Start-up reserves a unique temporary name for the commands that write
// temporary files (the new archive and the scratch files of convert and
// run are named after it), forms the
// archive's names, reads the first argument into options, builds the name
// list (expanding list files), allocates the work buffers and calls one
// handler. The exit status is the error count.

#include "program/cli/startup.h"

#include <err.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "program/archive/archive.h"
#include "program/cli/names.h"
#include "program/cli/run_state.h"
#include "program/cli/workers.h"
#include "program/commands/commands.h"

namespace {

// ---------------------------------------------------------------------------
// Usage text
// ---------------------------------------------------------------------------

// The usage text in its pieces; pieces 2, 11 and 22 continue on the line
// of the next piece, every other piece ends its line. Every command and
// every switch has a line of its own: the letter in a column of its own,
// then what it does.
constexpr const char* USAGE_PIECES[] = {
    "VOQ 1.0, a file archiver",
    "Usage: voq <command>[<switches>] ",
    "<archive>[.voq] [<name>|@<list>[.CMD]|@]...",
    "Commands: a     add files, replacing entries of the same name",
    "          m     move files into the archive (add, then delete the files)",
    "          u     update: add files that are new or newer than their entries",
    "          f     freshen: replace entries by newer files, add no new ones",
    "          d     delete entries from the archive",
    "          x, e  extract entries to files (into the name's directory, if any)",
    "          p     print entries on standard output",
    "          l     ",
    "list entries: name, length and date",
    "          v     list verbosely: method, saving, size, time and CRC as well",
    "          t     test every entry and count the errors",
    "          c     convert entries to the current methods",
    "          r     run an entry as a program; the further names are its arguments",
    "Switches: b     keep the old archive as a backup (<archive>.BAK)",
    "          g<pw> scramble with the password <pw>: the rest of the argument",
    "          i     toggle text mode: LF becomes CR LF when adding, and back",
    "          k     special: list totals only, show method sizes, date the archive",
    "          n     no notes: no progress lines; a listing shows bare names",
    "          o     ",
    "overwrite existing files when extracting, without asking",
    "          q     squash (LZW of 9 to 13 bits) instead of crunching",
    "          s     store files without compression",
    "          w     no warnings",
};
static_assert(std::size(USAGE_PIECES) == 26);

void print_usage() {
    for (std::size_t i = 0; i < std::size(USAGE_PIECES); ++i) {
        std::fputs(USAGE_PIECES[i], stdout);
        const std::size_t piece = i + 1;
        if (piece != 2 && piece != 11 && piece != 22) std::fputc('\n', stdout);
    }
}

// ---------------------------------------------------------------------------
// Temporary name
// ---------------------------------------------------------------------------

// The directory for temporary files, ending in '/': the first of the
// variables that is set, else the current directory.
std::string temporary_directory() {
    for (const char* variable : {"VOQTEMP", "TMPDIR", "TMP", "TEMP"}) {
        const char* value = std::getenv(variable);
        if (value == nullptr) continue;
        std::string directory = value;
        if (directory.empty() || directory.back() != '/') directory += '/';
        return directory;
    }
    return "./";
}

// The stream on the reserved file, open for the whole run.
std::FILE* reservation_stream = nullptr;

// Reserves a unique file "<dir>/AXXXXXX.voq" as temp_prefix. The file is
// never written; it keeps the names derived from it unique for the run,
// and it is removed when the run ends. On failure the message shows the
// name pattern, since a failed reservation leaves no meaningful name.
void reserve_temporary_name() {
    const std::string pattern = temporary_directory() + "AXXXXXX.voq";
    temp_prefix = pattern;
    // Held from the creation to the registration: no signal between the
    // two leaves the file behind.
    SignalsHeld held;
    int descriptor = ::mkostemps(temp_prefix.data(), 4, O_CLOEXEC);
    if (descriptor < 0) err(1, "can't create temp file %s", pattern.c_str());
    std::FILE* reservation = ::fdopen(descriptor, "w+");
    if (reservation == nullptr) {
        // Our own empty reservation, removed on the way to the exit.
        ::unlink(temp_prefix.c_str());
        ::close(descriptor);
        err(1, "can't create temp file %s", pattern.c_str());
    }
    register_temp_file(temp_prefix);
    reservation_stream = reservation;
}

// Removes the reserved file at the end of a run. One that cannot be
// removed is left behind in the temporary directory: a counted error.
void release_temporary_name() {
    if (reservation_stream == nullptr) return;
    std::fclose(reservation_stream);  // never written
    reservation_stream = nullptr;
    if (::unlink(temp_prefix.c_str()) != 0 && errno != ENOENT) {
        if (options.show_warnings) std::printf("Cannot unsave temporary file %s\n", temp_prefix.c_str());
        ++error_count;
    }
    forget_temp_file(temp_prefix);
}

// ---------------------------------------------------------------------------
// Archive names
// ---------------------------------------------------------------------------

void form_archive_names(const char* argument) {
    struct stat status {};
    // "-" is standard input where no file of that name, or of that name
    // with the archive's extension, exists.
    if (std::string_view(argument) == "-" && ::stat("-", &status) != 0 && ::stat("-.voq", &status) != 0) {
        archive.archive_name = "-";
        archive.from_standard_input = true;
        if (std::string_view("LVTXEP").find(command_letter) == std::string_view::npos) {
            errno = 0;  // no call failed
            fatal_error("The archive must be a file to be changed or run from: - is standard input");
        }
        archive.new_archive_name = temp_prefix + ".voq";
        archive.backup_name = "-.BAK";
        return;
    }
    if (::stat(argument, &status) != 0 || S_ISDIR(status.st_mode))
        archive.archive_name = make_file_name(argument, ".voq");
    else
        archive.archive_name = argument;
    archive.new_archive_name = temp_prefix + ".voq";
    // The backup lies beside the archive: its name is formed from the
    // archive's file name alone and put in the archive's directory.
    const std::string& name = archive.archive_name;
    const std::size_t directory_end = name.find_last_of("/\\") + 1;  // 0 when none
    archive.backup_name = name.substr(0, directory_end) + make_file_name(".BAK", name.substr(directory_end));
}

// ---------------------------------------------------------------------------
// List files
// ---------------------------------------------------------------------------

// One list file read so far: its identity and the list file whose word
// referred to it (-1 for a name from the command line).
struct ListFileRecord {
    bool has_identity = false;  // false for standard input
    dev_t device = 0;
    ino_t inode = 0;
    int parent = -1;
};

std::vector<ListFileRecord> list_files;

// Longest word a list file may hold: a path text of 99 characters.
constexpr std::size_t MAX_LIST_WORD = 99;
// For each entry of name_list: the list file it was read from, or -1.
std::vector<int> name_origin;

// True when the file with this identity is already being expanded on the
// chain of list files that led to `origin`.
bool refers_to_itself(int origin, dev_t device, ino_t inode) {
    for (int at = origin; at >= 0; at = list_files[static_cast<std::size_t>(at)].parent) {
        const ListFileRecord& record = list_files[static_cast<std::size_t>(at)];
        if (record.has_identity && record.device == device && record.inode == inode) return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Dispatch
// ---------------------------------------------------------------------------

void dispatch(char letter) {
    switch (letter) {
        case 'A':
        case 'M':
        case 'U':
        case 'F':
            add_members(name_list, letter == 'M', letter == 'U', letter == 'F');
            break;
        case 'C':
            convert_members(name_list);
            break;
        case 'D':
            delete_members(name_list);
            break;
        case 'E':
        case 'X':
        case 'P':
            extract_members(name_list, letter == 'P');
            break;
        case 'R':
            run_member(name_list);
            break;
        case 'T':
            test_archive();
            break;
        case 'V':
            options.verbose_list = true;
            list_archive(name_list);
            break;
        case 'L':
            list_archive(name_list);
            break;
        default:
            break;
    }
}

}  // namespace

namespace {

// What a first argument that fails to parse meant, when it is a word (at
// least three letters after any dashes, as other archivers take): a line
// that points to the command letter, else empty.
std::string word_hint(const std::string& argument) {
    const std::size_t start = argument.find_first_not_of("-/");
    if (start == std::string::npos) return "";
    const std::string word = argument.substr(start);
    if (word.size() < 3 || !std::all_of(word.begin(), word.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
        return "";
    static const std::pair<const char*, char> meanings[] = {
        {"ADD", 'a'},     {"CREATE", 'a'}, {"MOVE", 'm'},    {"UPDATE", 'u'}, {"FRESHEN", 'f'},
        {"DELETE", 'd'},  {"EXTRACT", 'x'}, {"PRINT", 'p'},  {"LIST", 'l'},   {"VERBOSE", 'v'},
        {"TEST", 't'},    {"CONVERT", 'c'}, {"RUN", 'r'},
    };
    std::string hint = "\nThe first argument is one command letter and its switches, not a word";
    for (const auto& [name, letter] : meanings) {
        if (word == name) {
            std::string lower = word;
            for (char& c : lower) c = static_cast<char>(c - 'A' + 'a');
            return hint + ": for " + lower + ", give " + letter;
        }
    }
    return hint + ": see voq --help";
}

}  // namespace

void read_first_argument(const std::string& argument, char* raw) {
    constexpr std::string_view COMMANDS = "AMUFDXEPLVTCR";
    if (argument.empty()) fatal_message("I have nothing to do!");
    for (std::size_t i = 0; i < argument.size(); ++i) {
        const char c = argument[i];
        if (COMMANDS.find(c) != std::string_view::npos) {
            if (command_letter != 0) fatal_message("Cannot mix %c and %c%s", command_letter, c, word_hint(argument).c_str());
            command_letter = c;
            continue;
        }
        switch (c) {
            case 'B': options.keep_backup = true; break;
            case 'I': options.image_mode = !options.image_mode; break;
            case 'K': options.special_mode = true; break;
            case 'N': options.show_notes = false; break;
            case 'O': options.overwrite = true; break;
            case 'Q': options.squash = true; break;
            case 'S': options.store_only = true; break;
            case 'W': options.show_warnings = false; break;
            case '-':
            case '/':
                break;
            case 'G':
                // Everything after the G is the password.
                options.has_password = true;
                options.password = argument.substr(i + 1);
                if (raw != nullptr) {
                    for (char* p = raw + i + 1; *p != '\0'; ++p) *p = '*';
                }
                i = argument.size();
                break;
            default:
                fatal_message("%c is an unknown command%s", c, word_hint(argument).c_str());
        }
    }
    if (command_letter == 0) fatal_message("I have nothing to do!");
}

void expand_list_file(std::size_t index) {
    name_origin.resize(name_list.size(), -1);
    const std::string entry = name_list[index];
    const int parent = name_origin[index];
    if (list_files.size() >= MAX_LIST_FILES)
        fatal_message("Too many list files: more than %zu read at %s", MAX_LIST_FILES, entry.c_str());

    std::FILE* stream = stdin;
    ListFileRecord record;
    record.parent = parent;
    std::string file_name = "standard input";
    // The archive's bytes are no list of names.
    if (entry.size() == 1 && archive.from_standard_input)
        fatal_message("The list of files cannot come from standard input: it holds the archive");
    if (entry.size() > 1) {
        file_name = make_file_name(std::string_view(entry).substr(1), ".CMD");
        stream = std::fopen(file_name.c_str(), "r");
        if (stream == nullptr) fatal_error("Cannot read list of files in %s", file_name.c_str());
        struct stat status {};
        if (::fstat(::fileno(stream), &status) == 0) {
            record.has_identity = true;
            record.device = status.st_dev;
            record.inode = status.st_ino;
            if (refers_to_itself(parent, status.st_dev, status.st_ino)) {
                std::fclose(stream);  // only read
                fatal_message("List file %s refers to itself", file_name.c_str());
            }
        }
    }

    const int origin = static_cast<int>(list_files.size());
    list_files.push_back(record);

    // Words are runs of non-blanks of at most 99 characters. A longer run
    // is an error and is left out whole: cut into pieces, its tail could
    // name an unrelated file.
    std::string word;
    bool too_long = false;
    auto end_word = [&]() {
        if (too_long) {
            if (options.show_warnings) std::printf("Name too long in list of files %s\n", file_name.c_str());
            ++error_count;
        } else if (!word.empty()) {
            name_list.push_back(word);
            name_origin.push_back(origin);
        }
        word.clear();
        too_long = false;
    };
    int c;
    while ((c = std::getc(stream)) != EOF) {
        if (std::isspace(c)) {
            end_word();
        } else if (word.size() < MAX_LIST_WORD) {
            word.push_back(static_cast<char>(c));
        } else {
            too_long = true;
        }
    }
    end_word();
    // A read error is no end of the list: a list cut short could select
    // the wrong files.
    const bool failed = std::ferror(stream) != 0;
    if (stream != stdin) std::fclose(stream);
    if (failed) fatal_error("Cannot read list of files in %s", file_name.c_str());
}

bool name_arguments_given = false;

// One pass over the growing list: each list file's words are appended
// at its end, and every name that is no list file is kept in the order
// reached, so the time taken is linear in the words read.
void build_name_list(int count, char** arguments) {
    name_arguments_given = count > 0;
    name_list.assign(arguments, arguments + count);
    name_origin.assign(name_list.size(), -1);
    list_files.clear();
    std::vector<std::string> names;
    for (std::size_t index = 0; index < name_list.size(); ++index) {
        if (name_list[index].starts_with('@'))
            expand_list_file(index);  // its words are appended to name_list
        else
            names.push_back(std::move(name_list[index]));
    }
    name_list = std::move(names);
    name_origin.clear();
}

int voq_main(int argc, char** argv) {
    // Before anything opens a file: no archive or output file may take the
    // number of a closed standard descriptor.
    if (!open_closed_standard_descriptors()) fatal_error("Cannot open /dev/null");
    // Standard input and output are never translated on this platform.
    // The two conventional flags, only as the whole first argument: the
    // usage text or the version on standard output, and success.
    if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "--version") == 0)) {
        if (argv[1][2] == 'h')
            print_usage();
        else
            std::printf("VOQ %s\n", VOQ_VERSION);
        if (std::fflush(stdout) != 0 || std::ferror(stdout)) fatal_error("Write fail");
        return 0;
    }
    if (argc < 3) {
        print_usage();
        std::fflush(stdout);  // the status is 1 whatever became of the text
        return 1;
    }
    std::atexit(remove_temp_files);
    remove_temp_files_on_signals();
    end_run_when_out_of_memory();
    pin_local_time_zone();

    std::string first = argv[1];
    upper_case(first);
    read_first_argument(first, argv[1]);
    if (command_letter == 'P') print_members_alone();
    // The number of workers is settled before anything is touched.
    bool workers_valid = true;
    options.workers = workers_wanted(&workers_valid);
    if (!workers_valid)
        fatal_message("VOQ_JOBS must be a number from 1 to %u", MAX_WORKERS);
    // Only the commands that write temporary files need the name; the
    // reading commands work without a writable temporary directory.
    if (std::string_view("AMUFDCR").find(command_letter) != std::string_view::npos)
        reserve_temporary_name();
    else
        temp_prefix = temporary_directory();  // where the stagings of extraction spill
    form_archive_names(argv[2]);
    build_name_list(argc - 3, argv + 3);
    allocate_work_buffers();

    dispatch(command_letter);
    workers_stop();

    release_temporary_name();
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) fatal_error("Write fail");
    remove_temp_files();
    return exit_status();
}
