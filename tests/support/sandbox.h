// Command-level test support: a fresh temporary directory per test, the
// built voq binary run inside it, and exact capture of its output.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

struct RunResult {
    std::string out;   // standard output
    std::string err;   // standard error
    int status = -1;   // exit status, or 128 + signal number
};

class Sandbox {
public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path path(const std::string& name) const { return dir_ / name; }

    // Files inside the sandbox, by relative name.
    void write(const std::string& name, const std::string& bytes) const;
    std::string read(const std::string& name) const;
    bool exists(const std::string& name) const;
    // Names of the entries of a directory of the sandbox, sorted.
    std::vector<std::string> list(const std::string& subdir = ".") const;
    // Sets a file's modification and access time (seconds since the epoch).
    void set_mtime(const std::string& name, long long seconds) const;
    long long mtime(const std::string& name) const;

    // Runs voq with the given arguments in the sandbox directory. Standard
    // input gets `input`. The temporary-directory variables are unset and
    // TZ is UTC unless `env` sets them (an empty value unsets a variable).
    RunResult run(const std::vector<std::string>& args, const std::string& input = "",
                  const std::map<std::string, std::string>& env = {}) const;

private:
    std::filesystem::path dir_;
};

// The child's side of a run, after fork: working directory `dir`,
// standard input from `in_path`, standard output to `out_path` (created
// afresh when `create_out`, else opened as it is, e.g. /dev/full),
// standard error to `err_path`, the environment as Sandbox::run describes
// it, then voq executed with `args` (by `wrapper` when given: a program
// and its options that run voq, such as strace). Never returns.
[[noreturn]] void exec_voq(const std::filesystem::path& dir, const std::vector<std::string>& args,
                           const std::filesystem::path& in_path, const std::filesystem::path& out_path,
                           bool create_out, const std::filesystem::path& err_path,
                           const std::map<std::string, std::string>& env,
                           const std::vector<std::string>& wrapper = {});

// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
