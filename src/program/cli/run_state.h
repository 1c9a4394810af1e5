// Run-wide state of one VOQ run: the switch settings, the name arguments,
// the error count, the temporary name and the three work buffers.
//
// A run is one pass: start-up fills this state, one command handler runs,
// and the program exits with the error count. Everything here is written
// only during start-up, except error_count, which only grows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <signal.h>
#include <string>
#include <vector>

// Switch settings read from the first argument.
struct Options {
    bool keep_backup = false;     // B: keep the old archive as the backup
    bool has_password = false;    // G seen
    std::string password;         // G: rest of the first argument
    bool image_mode = true;       // I toggles; off = text mode
    bool special_mode = false;    // K
    bool show_notes = true;       // N turns off
    bool overwrite = false;       // O
    bool squash = false;          // Q
    bool store_only = false;      // S
    bool show_warnings = true;    // W turns off
    bool verbose_list = false;    // set by the V command
    unsigned workers = 1;         // VOQ_JOBS: threads that code and decode members (1: none started)
};

extern Options options;

// The command letter, one of "AMUFDXEPLVTCR", or 0 before it is read.
extern char command_letter;

// Name arguments after the archive name, with list files expanded.
extern std::vector<std::string> name_list;

// Errors counted during the run; the exit status (capped at 255).
extern int error_count;

// The reserved unique temporary file name ("<dir>/AXXXXXX.voq") for the
// commands that write temporary files under names; for the others the
// temporary directory alone, ending in '/' (unnamed files go there).
extern std::string temp_prefix;

// The work buffer size (BLOCK_SIZE) comes from the block I/O of member
// coding.
#include "core/coding/block_io.h"

// How members are decoded under the run's options: the password given
// with G (none without it), and text mode as asked.
DecodeSettings options_decode_settings(bool text_mode);

// The run's one work buffer, allocated once by allocate_work_buffers():
// the archive code's block for copying entries (copy_bytes). Every coder
// and command keeps its blocks in records of its own.
extern std::uint8_t* input_buffer;  // BLOCK_SIZE bytes

// Allocates the work buffer (once; later calls do nothing). Ends the run
// through fatal_error when memory cannot be had.
void allocate_work_buffers();

// Unrecoverable failure of a system call: writes "VOQ: ", the formatted
// message and a newline to standard error, then the system error line
// "UNIX: ..." for errno as perror does (none when errno is 0: the caller
// says no call failed), and ends the run with status 1 (temporary files
// removed).
[[noreturn]] void fatal_error(const char* format, ...)
    __attribute__((format(printf, 1, 2)));

// The same for a failure no system call reported (a usage error, two
// files of one name, a damaged archive): no "UNIX:" line, whose text
// would be whatever an unrelated call left in errno.
[[noreturn]] void fatal_message(const char* format, ...)
    __attribute__((format(printf, 1, 2)));

// Opens each of the standard descriptors 0, 1 and 2 that is closed on
// /dev/null (standard input for reading, the others for writing). Called
// first thing, before the run opens any file: a closed descriptor would
// otherwise be taken by the archive or an extracted file, so that a
// question read the archive as its answer and progress lines went into
// a file. Returns false when one of them cannot be opened.
bool open_closed_standard_descriptors();

// Makes a failed allocation of the thread that installs it (the main
// thread) end the run through fatal_error with "Out of memory"
// (temporary files removed), in place of an uncaught exception and an
// abort. Installed once at start-up. On any other thread (a worker, the
// LZW pipe) and inside an AllocationMayFail, a failed allocation is left
// to the caller: new (std::nothrow) gives nullptr, and the caller falls
// back as it does for any other failure of its work.
void end_run_when_out_of_memory();

// While one lives, a failed allocation of this thread never ends the
// run: new (std::nothrow) gives nullptr. For the main thread's optional
// allocations (the workers' contexts and job slots), whose failure only
// means working without them.
class AllocationMayFail {
public:
    AllocationMayFail();
    ~AllocationMayFail();
    AllocationMayFail(const AllocationMayFail&) = delete;
    AllocationMayFail& operator=(const AllocationMayFail&) = delete;
};

// Handler that fatal_error runs after writing its message, in place of
// exiting. The program leaves it unset; a harness that must survive fatal
// errors (fuzzing, unit tests) installs one that never returns to the
// caller. The handler receives the formatted message.
using FatalHandler = void (*)(const char* message);
void set_fatal_handler(FatalHandler handler);

// Work that must be completed before a fatal error ends the run (the
// extract command's batch of complete files still waiting to take their
// names). fatal_error runs it once, before its message, and clears it
// first, so it never runs twice; it must not end the run itself. nullptr
// clears it. Returns nothing.
using FatalCompletion = void (*)();
void set_fatal_completion(FatalCompletion completion);

// Makes local time be read once for the run: where TZ is unset, the C
// library reads /etc/localtime again for every conversion (one system
// call per file stamped), so TZ is set to that very file.
// unpin_local_time_zone takes that setting away again (in a child before
// it runs a program); a TZ the user set is never touched.
void pin_local_time_zone();
void unpin_local_time_zone();

// Ends the run at once with the given status, temporary files removed.
// With a fatal handler installed, that handler runs instead (with an
// empty message) and must not return.
[[noreturn]] void end_run(int status);

// Holds back the signals that remove temporary files while it lives, so
// that a temporary file created and registered under it is never left
// behind by a signal that comes between the two steps.
class SignalsHeld {
public:
    SignalsHeld();
    ~SignalsHeld();
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t saved_;
};

// Temporary files (and private temporary directories, registered before
// the files in them) that must not outlive the run: removed at exit,
// normal or fatal, newest first. forget_temp_file takes a name off the list (once the file is
// gone or has become the archive).
void register_temp_file(const std::string& path);
void forget_temp_file(const std::string& path);
void remove_temp_files();

// The same for the one output file a command is writing at a time (an
// extracted file until it is complete): kept in a fixed slot that the
// signal handler reads, so that taking it off costs no system call.
// register_output_file must be called with the signals held (SignalsHeld)
// together with the file's creation; a path too long for the slot goes
// on the list above. forget_output_file takes it off again.
void register_output_file(const std::string& path);
void forget_output_file(const std::string& path);
// Removes the temporary files also when the run is ended by a hang-up,
// interrupt, quit, termination, broken-pipe or CPU-limit signal. The
// file-size-limit signal is ignored: the write past the limit then fails
// and ends the run as a failed write does. A program started afterwards
// must set that signal back to its default.
void remove_temp_files_on_signals();

// Shows the progress text printed so far at once where a person watches
// standard output (a terminal). Elsewhere (a pipe, a file) it waits in
// the buffer: every message on standard error, every question and the
// end of the run flush standard output first, so the order of everything
// stays.
void flush_progress();

// Asks a yes/no question: prints the prompt, flushes standard output and
// reads one line (at most 100 characters) from standard input. Returns
// 'Y' or 'N'; any other answer asks again. The end of standard input
// answers 'N', and every later question is answered 'N' without reading.
char ask_yes_no(const char* prompt);
// From now on ask_yes_no answers as at the end of input, without reading
// standard input (it holds the archive).
void answer_no_from_now_on();

// Exit status for the current error count: error_count capped to 0..255.
int exit_status();
