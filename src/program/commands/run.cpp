// Run command (R): runs archive entries as programs without extracting
// them for good.
//
// Each selected entry is decoded into the run file, made executable for
// its owner and executed directly, with the remaining
// names as its arguments, each passed as one argument exactly as given:
// no shell reads the command line, so blanks, quotes and shell characters
// in the names reach the program unchanged. A file the system cannot
// execute as a program (a script without a "#!" line) is run by /bin/sh
// with the same arguments. The program's exit status is not looked at,
// but a program that cannot be started is a counted error: the direct
// execution failed (for another reason than an unknown format), or the
// shell it was handed to exited 127, the shell's status for a file it
// could not run. An entry that fails its CRC check is not run at all
// (counted). The run file is deleted afterwards, and never outlives the
// run. Entry names are shown through printable_name.
//
// The run file lies in a private directory (mode 0700, made by mkdtemp
// beside the reserved name, once per run) and is always created
// exclusively: in a shared temporary directory nobody else can put a
// file in its place, read it or swap it before it is executed. Its name
// is the reserved name's file name with ".RUN" appended.
//
// The archive is only read. Every name is reduced to its base part; the
// first one, completed with the extension ".*", selects the entries, so a
// name without an extension runs the entry of that base name whatever its
// extension. A pattern that selects nothing ends the command silently.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "program/archive/archive.h"
#include "program/cli/names.h"
#include "program/cli/run_state.h"
#include "program/cli/startup.h"
#include "program/cli/scan.h"
#include "program/commands/decode.h"
#include "program/commands/commands.h"
#include "program/commands/select.h"

namespace {

// True while the run file is on the list of files removed at exit: from
// its creation until it has been deleted.
bool run_file_registered = false;

// The run's private directory for the run file; empty until made.
std::string private_directory;

// The run file's name, in the private directory (made on the first call,
// registered for removal). Ends the run when the directory cannot be made.
std::string run_file_name() {
    if (private_directory.empty()) {
        std::string directory = temp_prefix + ".XXXXXX";
        SignalsHeld held;
        if (::mkdtemp(directory.data()) == nullptr)
            fatal_error("Unable to create temporary file %s", directory.c_str());
        register_temp_file(directory);
        private_directory = directory;
    }
    const std::size_t slash = temp_prefix.find_last_of('/');
    return private_directory + "/" + temp_prefix.substr(slash == std::string::npos ? 0 : slash + 1) + ".RUN";
}

// Creates the run file for writing, always exclusively: a file of that
// name already there (one this run could not delete) ends the run.
// Returns the stream; ends the run on failure.
std::FILE* create_run_file(const std::string& name) {
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) fatal_error("Temporary file %s already exists", name.c_str());
    std::FILE* file = fd < 0 ? nullptr : ::fdopen(fd, "wb");
    if (file == nullptr) {
        if (fd >= 0) ::close(fd);
        fatal_error("Unable to create temporary file %s", name.c_str());
    }
    return file;
}

// What the child tells the parent through the report pipe before its
// execution succeeds (closing the pipe) or it gives up.
constexpr char HANDED_TO_SHELL = 'S';  // the file went to the shell
constexpr char NOT_STARTED = 'F';      // followed by the errno of the failure

// Runs the program in the file with the arguments and waits for it. The
// program gets the file's name as its name and each argument separately.
// Returns true when it started; false when it could not be started
// (errno tells). Its own exit status is not looked at, except that a
// shell that exits 127 could not run the file.
bool execute(const std::string& file, const std::vector<std::string>& arguments) {
    // A name without a directory part would be looked up by /bin/sh along
    // the search path, and one starting with '-' read as an option; "./"
    // keeps it to the file meant.
    const std::string path = file.find('/') == std::string::npos || file[0] == '-' ? "./" + file : file;

    static char shell[] = "/bin/sh";
    std::vector<std::string> texts;
    texts.reserve(arguments.size() + 1);
    texts.push_back(path);
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    // argv for the program and for the shell fallback: shell, file, args.
    std::vector<char*> argv;
    argv.reserve(texts.size() + 2);
    argv.push_back(shell);
    for (std::string& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);

    // So that the program's output follows ours; nothing is lost if these
    // fail, and the pipe's closes below only end the report channel.
    std::fflush(stdout);
    std::fflush(stderr);
    // Closed by a successful execution: the parent then reads its end.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return false;
    const pid_t child = ::fork();
    if (child < 0) {
        const int saved_errno = errno;
        ::close(report[0]);
        ::close(report[1]);
        errno = saved_errno;
        return false;
    }
    if (child == 0) {
        ::close(report[0]);
        // The program gets the file-size signal as it would from a shell.
        ::signal(SIGXFSZ, SIG_DFL);
        unpin_local_time_zone();  // the program sees the environment voq was given
        ::execv(path.c_str(), argv.data() + 1);
        if (errno == ENOEXEC) {
            static_cast<void>(::write(report[1], &HANDED_TO_SHELL, 1));
            ::execv(shell, argv.data());
        }
        char failure[1 + sizeof(int)];
        failure[0] = NOT_STARTED;
        const int error = errno;
        std::memcpy(failure + 1, &error, sizeof error);
        static_cast<void>(::write(report[1], failure, sizeof failure));
        ::_exit(127);
    }
    ::close(report[1]);
    char told[2 + sizeof(int)] = {};
    std::size_t got = 0;
    while (got < sizeof told) {
        const ssize_t n = ::read(report[0], told + got, sizeof told - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(report[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }

    const std::size_t at = got > 0 && told[0] == HANDED_TO_SHELL ? 1 : 0;
    if (got >= at + 1 + sizeof(int) && told[at] == NOT_STARTED) {
        int error = 0;
        std::memcpy(&error, told + at + 1, sizeof error);
        errno = error;
        return false;
    }
    if (at == 1 && WIFEXITED(status) && WEXITSTATUS(status) == 127) {
        errno = ENOEXEC;
        return false;
    }
    return true;
}

// Counts a failure to run an entry, reporting it unless W. Counted even
// with W: the program the user asked for did not run.
void report_not_run(std::string_view name) {
    if (options.show_warnings) std::printf("Cannot run %s\n", printable_name(name).c_str());
    ++error_count;
}

// Decodes the entry whose header was just read into the run file, runs
// it with the arguments and deletes it. On return read_stream stands at
// the next header. Ends the run when the run file exists already or
// cannot be made.
void run_entry(const EntryHeader& header, std::uint8_t method, const std::vector<std::string>& arguments) {
    const std::string run_name = run_file_name();
    std::FILE* file;
    {
        SignalsHeld held;
        file = create_run_file(run_name);
        if (!run_file_registered) register_temp_file(run_name);
    }
    run_file_registered = true;

    const std::string_view name = entry_name(header);
    if (options.show_notes) std::printf("Invoking file: %s\n", printable_name(name).c_str());

    const std::string directory = current_directory();

    // A CRC failure is reported (and counted) by unpack_member unless W
    // silences it; a damaged program is not run, and its failure is
    // counted once whatever the switches.
    const int errors_before = error_count;
    const int damaged = unpack_member(archive.read_stream, file, header, method);
    if (std::fclose(file) != 0) fatal_error("Write fail");
    if (damaged != 0) {
        if (error_count == errors_before) ++error_count;
    } else if (::chmod(run_name.c_str(), S_IRWXU) != 0 || !execute(run_name, arguments)) {
        report_not_run(name);
    }

    // Back to where the run started, so that relative names (the run
    // file's among them) mean what they meant before. Should that fail
    // (the directory is gone), the deletion below reports the run file.
    if (!directory.empty()) {
        const int status = ::chdir(directory.c_str());
        static_cast<void>(status);
    }

    if (::unlink(run_name.c_str()) == 0) {
        forget_temp_file(run_name);
        run_file_registered = false;
    } else if (options.show_warnings) {
        std::printf("Cannot unsave temporary file %s\n", run_name.c_str());
        ++error_count;
    }
}

}  // namespace

void run_member(std::vector<std::string>& names) {
    strip_path(names);
    open_archive(0);
    // The programs run get no access to the archive.
    ::fcntl(::fileno(archive.read_stream), F_SETFD, FD_CLOEXEC);

    std::string pattern;
    std::vector<std::string> arguments;
    if (!names.empty()) {
        pattern = make_file_name(names[0], ".*");
        arguments.assign(names.begin() + 1, names.end());
    }

    begin_decoding();
    EntryHeader header;
    std::uint8_t method = 0;
    while (read_header(header, method, archive.read_stream) != 0) {
        const bool selected = names.empty() ? !name_arguments_given : match_name(entry_name(header), pattern) != 0;
        if (selected) {
            run_entry(header, method, arguments);
        }
    }

    close_archive(0);
}
