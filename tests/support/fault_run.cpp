/*
 * Runs voq as a child under chosen faults and supplies the directories and file systems such tests
 * need. run_faulty forks; the child applies the size limit and hands over to exec_voq, while the
 * parent polls for its end, sends the requested signal at most once and enforces the time limit
 * before it reads the captured streams. The scratch classes own what they create and clean up in
 * their destructors, and files_held_under looks at a running voq from outside through /proc.
 */
#include "support/fault_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

double now_seconds() {
    struct timespec moment {};
    ::clock_gettime(CLOCK_MONOTONIC, &moment);
    return static_cast<double>(moment.tv_sec) + static_cast<double>(moment.tv_nsec) / 1e9;
}

void sleep_seconds(double seconds) {
    if (seconds <= 0) return;
    struct timespec pause {};
    pause.tv_sec = static_cast<time_t>(seconds);
    pause.tv_nsec = static_cast<long>((seconds - static_cast<double>(pause.tv_sec)) * 1e9);
    // An interrupted nanosleep stores the time left in pause, so the loop sleeps only the rest.
    while (::nanosleep(&pause, &pause) != 0) {
    }
}

// The child's side: faults applied, descriptors in place, voq executed.
[[noreturn]] void exec_child(const fs::path& dir, const FaultRun& job, const fs::path& in_path,
                             const fs::path& out_path, const fs::path& err_path) {
    if (job.file_size_limit >= 0) {
        // An ignored signal stays ignored across exec: writes past the
        // limit then fail with EFBIG instead of killing the process.
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit {};
        // The limit covers the captured output files too, since the child writes them itself; 0 is
        // a real limit, and only a negative number means none.
        limit.rlim_cur = static_cast<rlim_t>(job.file_size_limit);
        limit.rlim_max = static_cast<rlim_t>(job.file_size_limit);
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(126);
    }
    const bool captured = job.stdout_path.empty();
    exec_voq(dir, job.args, in_path, captured ? out_path : fs::path(job.stdout_path), captured, err_path, job.env,
             job.wrapper);
}

}  // namespace

FaultResult run_faulty(const Sandbox& sandbox, const FaultRun& job) {
    const CaptureDir capture(job.input);
    const fs::path& out_path = capture.out();
    const fs::path& err_path = capture.err();
    const fs::path& in_path = capture.in();

    const double start = now_seconds();
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) exec_child(sandbox.dir(), job, in_path, out_path, err_path);

    FaultResult result;
    bool kill_sent = false;
    int wait_status = 0;
    for (;;) {
        pid_t done = ::waitpid(pid, &wait_status, WNOHANG);
        if (done == pid) break;
        const double elapsed = now_seconds() - start;
        const bool due = (job.kill_after >= 0 && elapsed >= job.kill_after) || (job.kill_when && job.kill_when());
        // The signal goes out once; after it the loop keeps waiting, so a process that survives it
        // still meets the time limit.
        if (!kill_sent && due) {
            ::kill(pid, job.kill_signal);
            kill_sent = true;
            continue;
        }
        if (elapsed >= job.time_limit) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &wait_status, 0);
            result.timed_out = true;
            break;
        }
        // Polls ten times as often while kill_when is pending, so that a state that lasts only
        // briefly is less likely to be missed.
        double pause = job.kill_when && !kill_sent ? 0.0002 : 0.002;
        // Ends the sleep when kill_after falls due: at 0.4995 s of 0.5 s the pause shrinks from
        // 0.002 to 0.0005.
        if (job.kill_after >= 0 && !kill_sent) pause = std::min(pause, job.kill_after - elapsed);
        sleep_seconds(pause);
    }
    result.seconds = now_seconds() - start;

    if (job.stdout_path.empty()) result.out = read_file(out_path);
    result.err = read_file(err_path);
    if (WIFEXITED(wait_status)) {
        result.status = WEXITSTATUS(wait_status);
    } else {
        result.status = 128 + WTERMSIG(wait_status);
        // SIGKILL also ends a hung run, so a timeout is ruled out before the signal is credited to
        // the test. A process that catches the signal and exits by itself does not count as
        // killed.
        result.killed = kill_sent && !result.timed_out && WTERMSIG(wait_status) == job.kill_signal;
    }
    return result;
}

// ---------------------------------------------------------------------------
// Scratch directories and file systems
// ---------------------------------------------------------------------------

ScratchDir::ScratchDir(const fs::path& parent) {
    std::string pattern = (parent / "voq-scratch-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed in " + parent.string());
    path_ = pattern;
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

std::vector<std::string> ScratchDir::list() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(path_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

bool on_different_file_systems(const fs::path& a, const fs::path& b) {
    struct stat first {};
    struct stat second {};
    if (::stat(a.c_str(), &first) != 0 || ::stat(b.c_str(), &second) != 0) return false;
    return first.st_dev != second.st_dev;
}

SmallTmpfs::SmallTmpfs(const fs::path& parent, const std::string& size) : path_(parent / "small-fs") {
    fs::create_directories(path_);
    const std::string data = "size=" + size + ",mode=0755";
    // A refused mount is recorded, not thrown, so the caller must ask mounted() before relying on
    // the size.
    mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, data.c_str()) == 0;
}

SmallTmpfs::~SmallTmpfs() {
    // Detaching works even while files are still open there, and it must come before remove_all,
    // which cannot remove a mount point.
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

std::vector<HeldFile> files_held_under(const Sandbox& sandbox, const fs::path& dir) {
    std::vector<HeldFile> held;
    std::error_code ignored;
    const fs::path binary = fs::canonical(VOQ_BINARY, ignored);
    // The final slash keeps /tmp/a from matching /tmp/ab.
    const std::string prefix = dir.string() + "/";
    for (const auto& process : fs::directory_iterator("/proc", ignored)) {
        const std::string name = process.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code error;
        // A process that has ended, or whose links may not be read, gives an error here and is
        // passed over.
        if (fs::read_symlink(process.path() / "exe", error) != binary || error) continue;
        if (fs::read_symlink(process.path() / "cwd", error) != sandbox.dir() || error) continue;
        for (const auto& descriptor : fs::directory_iterator(process.path() / "fd", ignored)) {
            const std::string target = fs::read_symlink(descriptor.path(), error).string();
            if (error || !target.starts_with(prefix)) continue;
            struct stat status {};
            // stat on the /proc link reaches the open file itself, so a file whose name was
            // removed still gives its size.
            if (::stat(descriptor.path().c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
            held.push_back({target, static_cast<std::uintmax_t>(status.st_size)});
        }
    }
    return held;
}
