// Running the built voq binary under injected faults: a file-size limit
// that makes writes fail, standard output on a file of the test's choice
// (such as /dev/full), a SIGKILL after a delay, and a bound on every wait.
#pragma once

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/sandbox.h"

struct FaultRun {
    std::vector<std::string> args;
    std::string input;                         // standard input
    std::map<std::string, std::string> env;    // as for Sandbox::run
    long long file_size_limit = -1;            // RLIMIT_FSIZE in bytes, SIGXFSZ ignored; -1: none
    std::string stdout_path;                   // standard output goes here, not captured; empty: captured
    double kill_after = -1;                    // seconds until the signal; negative: never
    std::function<bool()> kill_when;           // polled while the run lasts; the signal once it returns true
    int kill_signal = SIGKILL;                 // the signal kill_after and kill_when send
    double time_limit = 300;                   // a run still going after this is killed as hung
    std::vector<std::string> wrapper;          // command run in front of voq (strace and its options)
};

struct FaultResult {
    std::string out;         // standard output (empty when stdout_path was set)
    std::string err;         // standard error
    int status = -1;         // exit status, or 128 + signal number
    bool killed = false;     // the signal of kill_after or kill_when ended the process
    bool timed_out = false;  // killed by the time limit: the run hung
    double seconds = 0;      // wall time from fork to reaping
};

// Runs voq in the sandbox directory the way Sandbox::run does (temporary-
// directory variables unset and TZ=UTC unless env sets them), with the
// faults of `job` applied to the child before exec.
FaultResult run_faulty(const Sandbox& sandbox, const FaultRun& job);

// A directory of its own under `parent`, removed with its contents when it
// goes out of scope. Used for temporary directories on other file systems.
class ScratchDir {
public:
    explicit ScratchDir(const std::filesystem::path& parent);
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    // Names of its entries, sorted.
    std::vector<std::string> list() const;

private:
    std::filesystem::path path_;
};

// True when the two paths lie on different file systems (both must exist).
bool on_different_file_systems(const std::filesystem::path& a, const std::filesystem::path& b);

// A small tmpfs mounted on a new directory under `parent` for as long as it
// lives. mounted() is false when the mount was refused (no privilege).
class SmallTmpfs {
public:
    SmallTmpfs(const std::filesystem::path& parent, const std::string& size);
    ~SmallTmpfs();
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;
    bool mounted() const { return mounted_; }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    bool mounted_ = false;
};

// A file held open by the voq process that runs in a sandbox directory:
// what its descriptor's link reads (a file without a name reads as
// "<directory>/#<inode> (deleted)") and its size now.
struct HeldFile {
    std::string target;
    std::uintmax_t size = 0;
};

// The regular files that the voq process running in the sandbox's
// directory holds open under dir (none when no such process runs).
std::vector<HeldFile> files_held_under(const Sandbox& sandbox, const std::filesystem::path& dir);
