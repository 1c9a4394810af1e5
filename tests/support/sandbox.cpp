/*
 * Gives a test a private directory and runs the voq binary in it as a child process. Sandbox::run
 * stores the input in a separate capture directory and forks; the child goes through exec_voq,
 * which sets the directory, streams and environment and then replaces itself with the program. The
 * parent waits without a time limit, and only then reads the captured streams, since they are
 * complete once the child has ended.
 */
#include "support/sandbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

Sandbox::Sandbox() {
    std::string pattern = (fs::temp_directory_path() / "voq-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
}

Sandbox::~Sandbox() {
    std::error_code ignored;
    // Make everything removable again, whatever a test did to permissions.
    for (auto it = fs::recursive_directory_iterator(dir_, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
        // Links are skipped because permissions() follows them and could change targets outside
        // the sandbox.
        if (!it->is_symlink(ignored)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(dir_, ignored);
}

void Sandbox::write(const std::string& name, const std::string& bytes) const {
    fs::path p = path(name);
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string Sandbox::read(const std::string& name) const { return read_file(path(name)); }

bool Sandbox::exists(const std::string& name) const {
    std::error_code ignored;
    // symlink_status does not follow links, so a dangling link counts as existing.
    return fs::exists(fs::symlink_status(path(name), ignored));
}

std::vector<std::string> Sandbox::list(const std::string& subdir) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(path(subdir))) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

void Sandbox::set_mtime(const std::string& name, long long seconds) const {
    struct utimbuf times {};
    times.actime = static_cast<time_t>(seconds);
    times.modtime = static_cast<time_t>(seconds);
    ::utime(path(name).c_str(), &times);
}

long long Sandbox::mtime(const std::string& name) const {
    struct stat status {};
    if (::stat(path(name).c_str(), &status) != 0) return -1;
    return static_cast<long long>(status.st_mtime);
}

// Runs in the forked child and never returns. Failures leave through _exit, which does not flush
// the stdio buffers copied from the parent: 126 when the setup fails, 127 when execv does.
void exec_voq(const fs::path& dir, const std::vector<std::string>& args, const fs::path& in_path,
              const fs::path& out_path, bool create_out, const fs::path& err_path,
              const std::map<std::string, std::string>& env, const std::vector<std::string>& wrapper) {
    // Comes before the opens, so relative paths are taken from dir.
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    int in_fd = ::open(in_path.c_str(), O_RDONLY);
    // Without create_out the target must exist and is not truncated, as suits a device.
    int out_fd = create_out ? ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)
                            : ::open(out_path.c_str(), O_WRONLY);
    int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in_fd < 0 || out_fd < 0 || err_fd < 0) ::_exit(126);
    ::dup2(in_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    for (const char* name : {"VOQTEMP", "TMPDIR", "TMP", "TEMP"}) ::unsetenv(name);
    ::setenv("TZ", "UTC", 1);
    for (const auto& [name, value] : env) {
        // An empty value removes a variable, except for the four temporary-directory names, where
        // it is passed on as set but empty: {"TZ", ""} unsets TZ, while {"TMPDIR", ""} sets an
        // empty TMPDIR.
        if (value.empty() && name != "VOQTEMP" && name != "TMPDIR" && name != "TMP" && name != "TEMP")
            ::unsetenv(name.c_str());
        else
            ::setenv(name.c_str(), value.c_str(), 1);
    }
    // argv holds pointers into program, runner and copies, so these must not change or go away
    // before execv. execv does not search PATH, so a wrapper's first word must be a path to its
    // program.
    std::vector<char*> argv;
    std::string program = VOQ_BINARY;
    std::vector<std::string> runner(wrapper);
    for (std::string& word : runner) argv.push_back(word.data());
    argv.push_back(program.data());
    std::vector<std::string> copies(args);
    for (std::string& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
}

RunResult Sandbox::run(const std::vector<std::string>& args, const std::string& input,
                       const std::map<std::string, std::string>& env) const {
    // Output and input go through files outside the sandbox, so that they
    // never show up among the files a command sees.
    char capture_dir[] = "/tmp/voq-run-XXXXXX";
    if (::mkdtemp(capture_dir) == nullptr) throw std::runtime_error("mkdtemp failed");
    const fs::path out_path = fs::path(capture_dir) / "out";
    const fs::path err_path = fs::path(capture_dir) / "err";
    const fs::path in_path = fs::path(capture_dir) / "in";
    {
        // The inner block closes the stream, so the input is written out before the child opens
        // it.
        std::ofstream in(in_path, std::ios::binary);
        in.write(input.data(), static_cast<std::streamsize>(input.size()));
    }

    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) exec_voq(dir_, args, in_path, out_path, true, err_path, env);
    int wait_status = 0;
    ::waitpid(pid, &wait_status, 0);

    RunResult result;
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    std::error_code ignored;
    fs::remove_all(capture_dir, ignored);
    return result;
}
