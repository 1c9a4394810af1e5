// Unit-test support for code that uses the run-wide state: work buffers,
// a fatal-error trap, and capture of standard output.
#pragma once

#include <cstdio>
#include <string>

// Thrown by the trap that unit tests install in place of exiting.
struct FatalTrapped {
    std::string message;
};

// Resets the run-wide state to its defaults (options, error count, name
// list), allocates the work buffers and installs the fatal-error trap.
void reset_run_state();

// Captures everything written to standard output while it lives.
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    // Stops capturing (if still capturing) and returns what was written.
    std::string finish();

private:
    int saved_fd_ = -1;
    std::FILE* file_ = nullptr;
    std::string text_;
    bool done_ = false;
};

// A temporary file opened "w+b", removed when it goes out of scope.
class TempFile {
public:
    explicit TempFile(const std::string& contents = "");
    ~TempFile();
    std::FILE* stream() const { return file_; }
    const std::string& path() const { return path_; }
    // Whole contents, read from the start; the position is left at the end.
    std::string contents() const;

private:
    std::string path_;
    std::FILE* file_ = nullptr;
};
