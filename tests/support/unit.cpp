/*
 * Gives unit tests a known starting state, turns fatal errors into exceptions, and collects output
 * by pointing descriptor 1 at a temporary file. Temporary files are handled through stdio, so
 * flushes and rewinds must stay in order.
 */
#include "support/unit.h"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "program/archive/archive.h"
#include "program/cli/run_state.h"

namespace {

void throw_fatal(const char* message) { throw FatalTrapped{message}; }

}  // namespace

void reset_run_state() {
    options = Options{};
    command_letter = 0;
    name_list.clear();
    error_count = 0;
    archive = ArchiveState{};
    current_method = 0;
    allocate_work_buffers();
    set_fatal_handler(throw_fatal);
}

StdoutCapture::StdoutCapture() {
    // Text buffered earlier would otherwise land in the capture.
    std::fflush(stdout);
    file_ = std::tmpfile();
    saved_fd_ = ::dup(1);
    ::dup2(::fileno(file_), 1);
}

StdoutCapture::~StdoutCapture() { finish(); }

std::string StdoutCapture::finish() {
    // Lets the destructor follow an explicit finish() without closing anything twice.
    if (done_) return text_;
    done_ = true;
    // Must precede the dup2 below, or buffered text would reach the real output.
    std::fflush(stdout);
    ::dup2(saved_fd_, 1);
    ::close(saved_fd_);
    std::rewind(file_);
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file_)) > 0) text_.append(chunk, n);
    std::fclose(file_);
    return text_;
}

TempFile::TempFile(const std::string& contents) {
    // Writable array, since mkstemp replaces the X's in place.
    char name[] = "/tmp/voq-unit-XXXXXX";
    int fd = ::mkstemp(name);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    path_ = name;
    file_ = ::fdopen(fd, "w+b");
    std::fwrite(contents.data(), 1, contents.size(), file_);
    std::rewind(file_);
}

TempFile::~TempFile() {
    std::fclose(file_);
    ::unlink(path_.c_str());
}

std::string TempFile::contents() const {
    // Pushes out writes still buffered in the stream before reading.
    std::fflush(file_);
    std::rewind(file_);
    std::string text;
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file_)) > 0) text.append(chunk, n);
    return text;
}
