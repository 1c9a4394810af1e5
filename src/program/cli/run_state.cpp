// Run-wide state, the fatal-error routine, temporary-file bookkeeping and
// yes/no questions.

#include "program/cli/run_state.h"

#include "program/cli/workers.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

Options options;
char command_letter = 0;
std::vector<std::string> name_list;
int error_count = 0;
std::string temp_prefix;

std::uint8_t* input_buffer = nullptr;

namespace {

FatalHandler fatal_handler = nullptr;
FatalCompletion fatal_completion = nullptr;
std::vector<std::string> temp_files;
bool input_ended = false;

// The output file slot: the path is written only while the flag is clear,
// so the signal handler never reads a path being changed.
char output_file[4096];
volatile std::sig_atomic_t output_file_set = 0;

// Removes a temporary file, or a temporary directory (emptied first by
// the removal of the files registered after it).
void remove_path(const char* path) {
    if (::unlink(path) != 0 && errno == EISDIR) ::rmdir(path);
}

void remove_output_file() {
    if (output_file_set != 0) ::unlink(output_file);
}

std::uint8_t* allocate_buffer(std::size_t size, const char* message) {
    auto* buffer = static_cast<std::uint8_t*>(std::malloc(size));
    if (buffer == nullptr) fatal_error("%s", message);
    return buffer;
}

}  // namespace

DecodeSettings options_decode_settings(bool text_mode) {
    return DecodeSettings{reinterpret_cast<const std::uint8_t*>(options.password.data()),
                          options.has_password ? options.password.size() : 0, text_mode};
}

void allocate_work_buffers() {
    if (input_buffer != nullptr) return;
    input_buffer = allocate_buffer(BLOCK_SIZE, "Not enough memory for input buffer.");
}

namespace {

[[noreturn]] void end_fatally(bool system_line, const char* format, va_list args) {
    int saved_errno = errno;
    if (fatal_completion != nullptr) {
        const FatalCompletion completion = fatal_completion;
        fatal_completion = nullptr;
        completion();
    }
    char message[1024];
    std::vsnprintf(message, sizeof message, format, args);

    std::fflush(stdout);  // only orders the output: the run ends with 1 anyway
    std::fprintf(stderr, "VOQ: %s\n", message);
    if (system_line && saved_errno != 0) {
        errno = saved_errno;
        std::perror("UNIX");
    }
    if (fatal_handler != nullptr) fatal_handler(message);
    end_run(1);
}

}  // namespace

void fatal_error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    end_fatally(true, format, args);
}

void fatal_message(const char* format, ...) {
    va_list args;
    va_start(args, format);
    end_fatally(false, format, args);
}

bool open_closed_standard_descriptors() {
    // In order, so that /dev/null, opened at the lowest free number, takes
    // the very descriptor that was closed.
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened == fd) continue;
        if (opened >= 0) ::close(opened);  // /dev/null: nothing to lose
        return false;
    }
    return true;
}

namespace {

// The thread whose failed allocations end the run, and the depth of the
// AllocationMayFail scopes of each thread.
pthread_t memory_thread;
thread_local int may_fail_depth = 0;

// Runs where an allocation fails: no memory is to be had. On the main
// thread, outside an AllocationMayFail, the run ends. Anywhere else the
// failure is the caller's: new (std::nothrow) catches the bad_alloc and
// gives nullptr. (Ending the run from a worker would tear the run down
// under the main thread, which may be waiting for that very worker.)
void out_of_memory() {
    if (may_fail_depth > 0 || !pthread_equal(pthread_self(), memory_thread)) throw std::bad_alloc();
    errno = ENOMEM;
    fatal_error("Out of memory");
}

}  // namespace

void end_run_when_out_of_memory() {
    memory_thread = pthread_self();
    std::set_new_handler(out_of_memory);
}

AllocationMayFail::AllocationMayFail() { ++may_fail_depth; }

AllocationMayFail::~AllocationMayFail() { --may_fail_depth; }

void end_run(int status) {
    if (fatal_handler != nullptr) fatal_handler("");
    // No worker may still be at work while the run's state is torn down.
    workers_stop();
    remove_temp_files();
    std::exit(status);
}

void set_fatal_handler(FatalHandler handler) { fatal_handler = handler; }

void set_fatal_completion(FatalCompletion completion) { fatal_completion = completion; }

namespace {
bool time_zone_pinned = false;
}  // namespace

void pin_local_time_zone() {
    if (std::getenv("TZ") != nullptr) return;
    time_zone_pinned = ::setenv("TZ", ":/etc/localtime", 0) == 0;
}

void unpin_local_time_zone() {
    if (time_zone_pinned) ::unsetenv("TZ");
    time_zone_pinned = false;
}

// The list of temporary files is read by the signal handler below, so
// the signals it handles are held back while the list changes.
// Only the outermost of nested holds changes the mask: the inner ones
// (a registry call inside a batch of renames) cost no system call.
namespace {
int signals_held_depth = 0;
}  // namespace

SignalsHeld::SignalsHeld() {
    if (signals_held_depth++ > 0) return;
    sigset_t all;
    sigfillset(&all);
    ::sigprocmask(SIG_BLOCK, &all, &saved_);
}

SignalsHeld::~SignalsHeld() {
    if (--signals_held_depth > 0) return;
    ::sigprocmask(SIG_SETMASK, &saved_, nullptr);
}

void register_temp_file(const std::string& path) {
    SignalsHeld held;
    temp_files.push_back(path);
}

void forget_temp_file(const std::string& path) {
    SignalsHeld held;
    auto it = std::find(temp_files.begin(), temp_files.end(), path);
    if (it != temp_files.end()) temp_files.erase(it);
}

void remove_temp_files() {
    SignalsHeld held;
    // Newest first: a file before the private directory that holds it.
    for (auto it = temp_files.rbegin(); it != temp_files.rend(); ++it) remove_path(it->c_str());
    temp_files.clear();
    remove_output_file();
    output_file_set = 0;
}

void register_output_file(const std::string& path) {
    if (output_file_set != 0 || path.size() >= sizeof output_file) {
        register_temp_file(path);
        return;
    }
    std::memcpy(output_file, path.c_str(), path.size() + 1);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    output_file_set = 1;
}

void forget_output_file(const std::string& path) {
    if (output_file_set != 0 && path == output_file) {
        output_file_set = 0;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        return;
    }
    forget_temp_file(path);
}

namespace {

// An interrupted run removes its temporary files, then dies of the signal
// as it would have without the handler.
void remove_temp_files_and_die(int signal_number) {
    for (auto it = temp_files.rbegin(); it != temp_files.rend(); ++it) remove_path(it->c_str());
    remove_output_file();
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

}  // namespace

void remove_temp_files_on_signals() {
    // A file grown past the size limit: the write fails (EFBIG) and ends
    // the run like any failed write, temporary files removed.
    ::signal(SIGXFSZ, SIG_IGN);
    for (int signal_number : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGXCPU}) {
        struct sigaction action {};
        action.sa_handler = remove_temp_files_and_die;
        sigfillset(&action.sa_mask);
        ::sigaction(signal_number, &action, nullptr);
    }
}

void flush_progress() {
    static const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    if (terminal) std::fflush(stdout);
}

void answer_no_from_now_on() { input_ended = true; }

char ask_yes_no(const char* prompt) {
    for (;;) {
        std::fputs(prompt, stdout);
        std::fflush(stdout);  // shows the prompt; the answer is read either way
        if (input_ended) return 'N';
        char line[101];
        if (std::fgets(line, sizeof line, stdin) == nullptr) {
            input_ended = true;
            return 'N';
        }
        // A line longer than the buffer is read to its end, so that its
        // rest is not taken as the next answer.
        if (std::strchr(line, '\n') == nullptr) {
            int c;
            while ((c = std::fgetc(stdin)) != EOF && c != '\n') {
            }
        }
        char answer = line[0];
        if (answer >= 'a' && answer <= 'z') answer = static_cast<char>(answer - 'a' + 'A');
        if (answer == 'Y' || answer == 'N') return answer;
    }
}

int exit_status() { return std::clamp(error_count, 0, 255); }
