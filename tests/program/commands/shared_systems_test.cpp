// Command-level tests of running on shared systems and on odd files: what
// a changing command does with an archive that is no regular file, whose
// backup name reaches the archive, or that another user owns; the lock
// between changing runs; what becomes of files that cannot be read, of a
// run that matches nothing, of signals, of the run file, and of files M
// would delete after they changed. Tests that need a second user run as
// root and switch to nobody with setpriv, skipping themselves otherwise.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/archive_builder.h"
#include "support/fault_run.h"
#include "support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

bool is_root() { return ::geteuid() == 0; }

bool strace_available() { return std::system("strace -qq -o /dev/null true >/dev/null 2>&1") == 0; }

// The setpriv wrapper that runs a command as nobody, or empty when that
// cannot be done here.
Names as_nobody() {
    if (!is_root() || std::system("setpriv --reuid=65534 --regid=65534 --clear-groups true >/dev/null 2>&1") != 0)
        return {};
    return {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
}

// Runs the job; under strace without the sanitizers' leak check, which
// cannot work under a tracer.
FaultResult voq(const Sandbox& box, FaultRun job) {
    if (!job.wrapper.empty() && job.wrapper[0] == "strace" && job.env.count("ASAN_OPTIONS") == 0)
        job.env["ASAN_OPTIONS"] = "detect_leaks=0";
    FaultResult r = run_faulty(box, job);
    EXPECT_FALSE(r.timed_out) << "the run hung";
    return r;
}

FaultResult voq(const Sandbox& box, const Names& args, const std::map<std::string, std::string>& env = {}) {
    FaultRun job;
    job.args = args;
    job.env = env;
    job.time_limit = 60;
    return voq(box, job);
}

std::string stored_archive(const std::vector<std::pair<std::string, std::string>>& members) {
    std::string bytes;
    for (const auto& [name, data] : members) bytes += stored_entry(name, data);
    return bytes + end_marker();
}

// The lines of an strace log (written with -o).
Names log_lines(const std::string& path) {
    Names lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The number (from 1) of the first call in a clean traced run's log whose
// line matches `pattern`, or 0.
int call_number(const std::string& log, const std::string& syscall, const std::regex& pattern) {
    int number = 0;
    for (const std::string& line : log_lines(log)) {
        if (!line.starts_with(syscall + "(")) continue;
        ++number;
        if (std::regex_search(line, pattern)) return number;
    }
    return 0;
}

// The process of the voq binary working in the sandbox (under strace, not
// strace itself), or 0. A signal meant for the run must reach it: strace
// would detach and let the run go on.
pid_t voq_process(const Sandbox& box) {
    std::error_code ignored;
    const fs::path binary = fs::canonical(VOQ_BINARY, ignored);
    for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code error;
        if (fs::read_symlink(entry.path() / "exe", error) != binary || error) continue;
        if (fs::read_symlink(entry.path() / "cwd", error) != box.dir() || error) continue;
        return static_cast<pid_t>(std::stol(name));
    }
    return 0;
}

// The leak checker of the sanitizer builds cannot work under ptrace and
// would fail every traced run, so it is turned off for them (the variable
// means nothing to a plain build).
Names strace(const std::string& log, const Names& options) {
    Names wrapper = {"env", "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1", "strace", "-qq", "-o", log};
    wrapper.insert(wrapper.end(), options.begin(), options.end());
    return wrapper;
}

// ============================================================================
// Archives that are no regular file
// ============================================================================

// A changing command on a device, a FIFO or a link to either refuses it
// before it takes the lock or reads a byte: the node stays as it was,
// nothing is created, and a FIFO never blocks the run.
TEST(OddArchive, ChangingCommandsRefuseAnythingButARegularFile) {
    struct Case {
        std::string what;
        std::string archive;
    };
    std::vector<Case> cases = {{"fifo", "d/pipe"}, {"link to a fifo", "pipe.voq"}};
    if (is_root()) {
        cases.push_back({"device", "d/null"});
        cases.push_back({"link to a device", "null.voq"});
        cases.push_back({"endless device", "d/zero"});
    }
    for (const Case& c : cases) {
        for (const char* command : {"a", "m", "u", "f", "d", "c"}) {
            SCOPED_TRACE(c.what + ", " + command);
            Sandbox box;
            fs::create_directory(box.path("d"));
            ASSERT_EQ(::mkfifo(box.path("d/pipe").c_str(), 0644), 0);
            fs::create_symlink("d/pipe", box.path("pipe.voq"));
            if (is_root()) {
                ASSERT_EQ(::mknod(box.path("d/null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
                ASSERT_EQ(::mknod(box.path("d/zero").c_str(), S_IFCHR | 0666, ::makedev(1, 5)), 0);
                fs::create_symlink("d/null", box.path("null.voq"));
            }
            box.write("s.txt", "hi\n");
            FaultRun job;
            job.args = {command, c.archive, "s.txt"};
            job.time_limit = 20;
            FaultResult r = voq(box, job);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "VOQ: Cannot read archive: " + c.archive + "\nUNIX: Invalid argument\n");
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(box.read("s.txt"), "hi\n");
            EXPECT_TRUE(fs::is_fifo(box.path("d/pipe")));
            if (is_root()) {
                EXPECT_TRUE(fs::is_character_file(box.path("d/null")));
                EXPECT_TRUE(fs::is_character_file(box.path("d/zero")));
            }
            const Names expected =
                is_root() ? Names{"d", "null.voq", "pipe.voq", "s.txt"} : Names{"d", "pipe.voq", "s.txt"};
            EXPECT_EQ(box.list(), expected);
        }
    }
}

// ============================================================================
// Backups
// ============================================================================

// The copy kept because damaged bytes were skipped (W, no B) was not asked
// for: it never replaces a file, but takes the first free name, and the
// message names it.
TEST(KeptCopy, TakesAFreeNameAndReplacesNothing) {
    Sandbox box;
    box.write("one.txt", "one\n");
    box.write("hi.txt", "hi\n");
    ASSERT_EQ(voq(box, {"a", "inner", "one.txt"}).status, 0);
    const std::string damaged = "JUNK\n" + box.read("inner.voq");
    struct Case {
        std::string what;
        Names before;       // files standing at the backup names
        std::string taken;  // the name the copy takes
    };
    const std::vector<Case> cases = {
        {"nothing there", {}, "data.BAK"},
        {"a file there", {"data.BAK"}, "data.BAK.1"},
        {"two files there", {"data.BAK", "data.BAK.1"}, "data.BAK.2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* name : {"data.BAK", "data.BAK.1", "data.BAK.2"}) fs::remove(box.path(name));
        box.write("data.bin", damaged);
        for (const std::string& name : c.before) box.write(name, "PRECIOUS " + name);
        FaultResult r = voq(box, {"aw", "data.bin", "hi.txt"});
        EXPECT_EQ(r.out, "hdrver: 4a\nAdding file:   hi.txt         analyzing, storing, done. (0%)\n"
                         "Keeping backup archive: " + c.taken + "\n");
        EXPECT_EQ(r.status, 0);
        for (const std::string& name : c.before) EXPECT_EQ(box.read(name), "PRECIOUS " + name);
        EXPECT_EQ(box.read(c.taken), damaged);
    }
}

// A backup name that is the archive itself, through a symbolic or a hard
// link, would leave the new archive as the only copy: the run ends before
// anything is touched.
TEST(Backup, NameThatReachesTheArchiveIsRefused) {
    for (const bool hard : {false, true}) {
        SCOPED_TRACE(hard ? "hard link" : "symbolic link");
        Sandbox box;
        box.write("one.txt", "one\n");
        box.write("two.txt", "two\n");
        ASSERT_EQ(voq(box, {"a", "arc.BAK", "one.txt"}).status, 0);
        const std::string old = box.read("arc.BAK");
        if (hard)
            fs::create_hard_link(box.path("arc.BAK"), box.path("arc.voq"));
        else
            fs::create_symlink("arc.BAK", box.path("arc.voq"));
        FaultResult r = voq(box, {"ab", "arc", "two.txt"});
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.starts_with("VOQ: Cannot keep a backup of arc.voq under its own name\n")) << r.err;
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(box.read("arc.BAK"), old);
        EXPECT_EQ(box.list(), (Names{"arc.BAK", "arc.voq", "one.txt", "two.txt"}));
    }
}

// C with a password always keeps the old archive as the backup: an entry
// packed under another password may pass its check by chance and be
// recoded into garbage.
TEST(Backup, ConvertWithAPasswordKeepsTheOldArchive) {
    struct Case {
        std::string what;
        std::string convert;
        std::string out;
        int status;
    };
    const std::vector<Case> cases = {
        {"the right password", "cngsecret", "Keeping backup archive: arc.BAK\n", 0},
        {"a wrong password", "cngwrong",
         "WARNING: File a.txt fails CRC check\n(A wrong password gives this too; passwords are upper-cased.)\n"
         "Keeping backup archive: arc.BAK\n",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box;
        box.write("a.txt", std::string(3000, 'a'));
        // Stored: a wrong password gives wrong bytes, not a fatal error.
        ASSERT_EQ(voq(box, {"asngsecret", "arc", "a.txt"}).status, 0);
        const std::string old = box.read("arc.voq");
        FaultResult r = voq(box, {c.convert, "arc"});
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(box.read("arc.BAK"), old);
    }
}

// Root's change of another user's archive keeps its owner, group and mode.
TEST(Owner, ChangedArchiveKeepsOwnerGroupAndMode) {
    if (!is_root()) GTEST_SKIP() << "only root can give files to another user";
    Sandbox box;
    box.write("x.txt", "x\n");
    box.write("y.txt", "y\n");
    ASSERT_EQ(voq(box, {"a", "arc", "x.txt"}).status, 0);
    ASSERT_EQ(::chown(box.path("arc.voq").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(box.path("arc.voq").c_str(), 0640), 0);
    for (const Names& args : {Names{"a", "arc", "y.txt"}, Names{"d", "arc", "x.txt"}, Names{"c", "arc"}}) {
        SCOPED_TRACE(args[0]);
        FaultResult r = voq(box, args);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        struct stat status {};
        ASSERT_EQ(::stat(box.path("arc.voq").c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, 65534u);
        EXPECT_EQ(status.st_gid, 65534u);
        EXPECT_EQ(status.st_mode & 07777, 0640u);
    }
}

// ============================================================================
// The lock
// ============================================================================

// Holds the lock of arc.voq in the sandbox as another run would: its file
// made 0600 and write-locked. The descriptor is not inherited by the run,
// which would then hold the lock itself. Returns it, or -1.
int hold_lock(const Sandbox& box) {
    const int fd = ::open(box.path("arc.voq.LCK").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A changing run that finds the lock taken says so once, then waits, and
// goes on when it is released; the lock leaves no file behind.
TEST(Lock, BusyLockIsAnnouncedOnceThenWaitedFor) {
    Sandbox box;
    box.write("x.txt", "x\n");
    const std::string old = stored_archive({{"a.txt", "a\n"}});
    box.write("arc.voq", old);
    const int fd = hold_lock(box);
    ASSERT_GE(fd, 0);
    FaultRun job;
    job.args = {"as", "arc", "x.txt"};
    job.time_limit = 60;
    const auto start = std::chrono::steady_clock::now();
    bool released = false;
    job.kill_when = [&] {
        // Released (as a finished run does: the file removed first) after
        // a while, and the run must then have waited for it.
        if (!released && std::chrono::steady_clock::now() - start > std::chrono::milliseconds(800)) {
            EXPECT_EQ(box.read("arc.voq"), old) << "changed while the lock was held";
            fs::remove(box.path("arc.voq.LCK"));
            ::close(fd);
            released = true;
        }
        return false;
    };
    FaultResult r = voq(box, job);
    EXPECT_TRUE(released);
    EXPECT_EQ(r.out, "Waiting for another run to finish with arc.voq\n"
                     "Adding file:   x.txt          storing, done. (0%)\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(box.read("arc.voq").find("x.txt"), std::string::npos);
    EXPECT_EQ(box.list(), (Names{"arc.voq", "x.txt"}));
}

// A run that is stopped while it waits for the lock leaves the lock file
// alone: it belongs to the run that holds it, and removing it would let a
// third run take a fresh lock while the holder still works.
TEST(Lock, RunStoppedWhileWaitingLeavesTheHoldersLockFile) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        Sandbox box;
        box.write("x.txt", "x\n");
        const std::string old = stored_archive({{"a.txt", "a\n"}});
        box.write("arc.voq", old);
        const int fd = hold_lock(box);
        ASSERT_GE(fd, 0);
        FaultRun job;
        job.args = {"as", "arc", "x.txt"};
        job.time_limit = 60;
        job.kill_after = 0.8;
        job.kill_signal = signal;
        FaultResult r = voq(box, job);
        EXPECT_TRUE(r.killed);
        EXPECT_EQ(r.status, 128 + signal);
        EXPECT_EQ(box.read("arc.voq"), old);
        EXPECT_EQ(box.list(), (Names{"arc.voq", "arc.voq.LCK", "x.txt"})) << "the holder's lock file went";
        ::close(fd);
    }
}

// A user who can only read the archive's directory cannot stall the runs
// that change it: a lock the reader takes on the directory (all that
// reading allows) stops nothing.
TEST(Lock, ReaderCannotStallWriters) {
    const Names nobody = as_nobody();
    if (nobody.empty()) GTEST_SKIP() << "needs root and setpriv to act as a second user";
    Sandbox box;
    ASSERT_EQ(::chmod(box.dir().c_str(), 0755), 0);
    box.write("x.txt", "x\n");
    box.write("arc.voq", stored_archive({{"a.txt", "a\n"}}));
    // The reader holds a lock on the directory for as long as it likes.
    const pid_t reader = ::fork();
    if (reader == 0) {
        Names args = nobody;
        for (const char* word : {"flock", "-x", "-n", box.dir().c_str(), "sleep", "60"}) args.push_back(word);
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    FaultRun job;
    job.args = {"asn", "arc", "x.txt"};
    job.time_limit = 20;
    FaultResult r = run_faulty(box, job);
    ::kill(reader, SIGKILL);
    int ignored = 0;
    ::waitpid(reader, &ignored, 0);
    EXPECT_FALSE(r.timed_out) << "the reader's lock stalled the change";
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(box.read("arc.voq").find("x.txt"), std::string::npos);
}

// A run waiting for an answer holds no lock: another changing run on the
// same archive goes ahead meanwhile, and the waiting one then works on
// what that run left.
TEST(Lock, NoLockIsHeldWhileAQuestionWaits) {
    Sandbox box;
    box.write("LONGFILENAME.TXT", "long\n");
    box.write("x.txt", "x\n");
    ScratchDir scratch(fs::temp_directory_path());
    const fs::path answers = scratch.path() / "answers";
    ASSERT_EQ(::mkfifo(answers.c_str(), 0600), 0);
    // Held open for writing, so that the run's reading end opens at once
    // and its read waits for the answer.
    const int writer = ::open(answers.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    const fs::path out = scratch.path() / "out";
    const fs::path err = scratch.path() / "err";
    const pid_t asking = ::fork();
    if (asking == 0) exec_voq(box.dir(), {"as", "arc", "LONGFILENAME.TXT"}, answers, out, true, err, {});
    bool asked = false;
    for (int i = 0; i < 2000 && !asked; ++i) {
        asked = read_file(out).find("(y/n)? ") != std::string::npos;
        if (!asked) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(asked) << read_file(out);

    FaultRun other;
    other.args = {"as", "arc", "x.txt"};
    other.time_limit = 20;
    FaultResult r = run_faulty(box, other);
    EXPECT_FALSE(r.timed_out) << "the question held the lock";
    EXPECT_EQ(r.out, "Creating new archive: arc.voq\nAdding file:   x.txt          storing, done. (0%)\n");
    EXPECT_EQ(r.status, 0);

    EXPECT_EQ(::write(writer, "y\n", 2), 2);
    ::close(writer);
    int status = 0;
    ASSERT_EQ(::waitpid(asking, &status, 0), asking);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(read_file(out), "WARNING: File LONGFILENAME.TXT name too long!\n"
                              "  Truncate to LONGFILENAME (y/n)? "
                              "Adding file:   LONGFILENAME   storing, done. (0%)\n");
    const std::string archive = box.read("arc.voq");
    EXPECT_NE(archive.find("LONGFILENAME"), std::string::npos);
    EXPECT_NE(archive.find("x.txt"), std::string::npos);
}

// A directory the run can write but not read (mode 0333) does not stop a
// change: the lock needs no reading of the directory.
TEST(Lock, DirectoryWithoutReadPermissionStillTakesChanges) {
    const Names nobody = as_nobody();
    if (nobody.empty()) GTEST_SKIP() << "needs root and setpriv to act as a second user";
    Sandbox box;
    ASSERT_EQ(::chmod(box.dir().c_str(), 0755), 0);
    box.write("x.txt", "x\n");
    fs::create_directory(box.path("w"));
    ASSERT_EQ(::chown(box.path("w").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(box.path("w").c_str(), 0333), 0);
    FaultRun job;
    job.args = {"as", "w/arc.voq", "x.txt"};
    job.env = {{"VOQTEMP", "w"}};
    job.wrapper = nobody;
    job.time_limit = 20;
    FaultResult r = voq(box, job);
    EXPECT_EQ(r.out, "Creating new archive: w/arc.voq\nAdding file:   x.txt          storing, done. (0%)\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(box.read("w/arc.voq").find("x.txt"), std::string::npos);
    EXPECT_EQ(box.list("w"), Names{"arc.voq"});
}

// A file of the lock's name that the run did not make (not empty, not
// 0600, not the run's own) is never taken, changed or removed.
TEST(Lock, FileOfTheLocksNameThatIsNotALockIsLeftAlone) {
    Sandbox box;
    box.write("x.txt", "x\n");
    box.write("arc.voq.LCK", "my notes\n");
    FaultResult r = voq(box, {"a", "arc", "x.txt"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "VOQ: Cannot lock archive: arc.voq\nUNIX: File exists\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(box.read("arc.voq.LCK"), "my notes\n");
    EXPECT_EQ(box.list(), (Names{"arc.voq.LCK", "x.txt"}));

    // One left by a killed run (empty, 0600, ours) is taken over.
    box.write("arc.voq.LCK", "");
    ASSERT_EQ(::chmod(box.path("arc.voq.LCK").c_str(), 0600), 0);
    r = voq(box, {"as", "arc", "x.txt"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(box.list(), (Names{"arc.voq", "x.txt"}));
}

// Each mark of a lock left by a killed run is checked on its own: a file
// that lacks just one of them is the user's, and stays as it was.
TEST(Lock, AFileLackingOneMarkOfALeftLockIsLeftAlone) {
    struct Case {
        const char* what;
        std::string bytes;
        mode_t mode;
        bool second_name;
    };
    const Case cases[] = {
        {"not empty, mode 0600", "my notes\n", 0600, false},
        {"empty, mode 0644", "", 0644, false},
        {"empty, mode 0600, a second name", "", 0600, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box;
        box.write("x.txt", "x\n");
        box.write("arc.voq.LCK", c.bytes);
        ASSERT_EQ(::chmod(box.path("arc.voq.LCK").c_str(), c.mode), 0);
        if (c.second_name) {
            ASSERT_EQ(::link(box.path("arc.voq.LCK").c_str(), box.path("other").c_str()), 0);
        }
        const FaultResult r = voq(box, {"a", "arc", "x.txt"});
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "VOQ: Cannot lock archive: arc.voq\nUNIX: File exists\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(box.read("arc.voq.LCK"), c.bytes);
        struct stat status {};
        ASSERT_EQ(::stat(box.path("arc.voq.LCK").c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, c.mode);
        EXPECT_EQ(box.list(), c.second_name ? (Names{"arc.voq.LCK", "other", "x.txt"}) : (Names{"arc.voq.LCK", "x.txt"}));
    }
}

// ============================================================================
// Files that cannot be read, and names that match nothing
// ============================================================================

// A directory the user cannot list is no "no match", and an open file
// whose status cannot be read is not left out silently: both are counted.
TEST(Unreadable, DirectoryThatCannotBeListedIsACountedError) {
    const Names nobody = as_nobody();
    if (nobody.empty()) GTEST_SKIP() << "needs root and setpriv to act as a second user";
    Sandbox box;
    ASSERT_EQ(::chmod(box.dir().c_str(), 0777), 0);
    fs::create_directory(box.path("xo"));
    box.write("xo/file.txt", "x\n");
    ASSERT_EQ(::chmod(box.path("xo").c_str(), 0711), 0);
    FaultRun job;
    job.args = {"a", "arc", "xo/file.txt"};
    job.wrapper = nobody;
    FaultResult r = voq(box, job);
    EXPECT_EQ(r.out, "Cannot read directory of xo/file.txt: Permission denied\nNo files were added.\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(box.exists("arc.voq"));
}

TEST(Unreadable, StatusOfAnOpenedFileThatCannotBeReadIsACountedError) {
    if (!strace_available()) GTEST_SKIP() << "strace cannot run here";
    Sandbox box;
    box.write("src.txt", "x\n");
    ScratchDir logs(fs::temp_directory_path());
    const std::string log = (logs.path() / "calls").string();
    // The status query of the opened file (the one query: it sees that it
    // is a regular file and gives its size and time).
    FaultRun clean;
    clean.args = {"a", "arc", "src.txt"};
    clean.wrapper = strace(log, {"-P", box.path("src.txt").string(), "-e", "trace=newfstatat"});
    ASSERT_EQ(voq(box, clean).status, 0);
    int number = 0, seen = 0;
    for (const std::string& line : log_lines(log)) {
        if (!line.starts_with("newfstatat(")) continue;
        ++number;
        if (line.find("AT_EMPTY_PATH") != std::string::npos && ++seen == 1) break;
    }
    ASSERT_EQ(seen, 1);
    fs::remove(box.path("arc.voq"));
    FaultRun job;
    job.args = {"a", "arc", "src.txt"};
    job.wrapper = strace("/dev/null", {"-P", box.path("src.txt").string(), "-e", "trace=newfstatat", "-e",
                                       "inject=newfstatat:error=EIO:when=" + std::to_string(number)});
    FaultResult r = voq(box, job);
    EXPECT_EQ(r.out, "Creating new archive: arc.voq\nCannot read file: src.txt\nNo files were added.\n");
    EXPECT_EQ(r.status, 1);
}

// ============================================================================
// Signals
// ============================================================================

// Over the file-size limit the write fails and the run ends as a failed
// write does: no temporary file and no partial output is left, where the
// signal's default action would kill the run on the spot.
TEST(Signals, FileSizeLimitEndsTheRunAsAFailedWrite) {
    const std::string big = [] {
        std::string bytes;
        std::uint32_t x = 99;
        while (bytes.size() < 200000) {
            x = x * 1103515245u + 12345u;
            bytes.push_back(static_cast<char>(x >> 24));
        }
        return bytes;
    }();
    struct Case {
        std::string what;
        Names args;
    };
    const std::vector<Case> cases = {
        {"extracting a new file", {"xo", "arc", "out/*.*"}},
        {"adding", {"a", "new", "f1.bin", "f2.bin"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box;
        box.write("f1.bin", big);
        box.write("f2.bin", big + "2");
        box.write("arc.voq", stored_archive({{"BIG.BIN", big}}));
        fs::create_directory(box.path("out"));
        FaultRun job;
        job.args = c.args;
        // Not the harness's limit, which ignores the signal: prlimit sets
        // the limit and leaves the signal as it is.
        job.wrapper = {"prlimit", "--fsize=40960", "--"};
        FaultResult r = voq(box, job);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_TRUE(r.err.starts_with("VOQ: Write fail")) << r.err;
        EXPECT_TRUE(r.err.ends_with("UNIX: File too large\n")) << r.err;
        EXPECT_EQ(box.list("out"), Names{});
        EXPECT_EQ(box.list(), (Names{"arc.voq", "f1.bin", "f2.bin", "out"}));
    }
}

// SIGKILL cannot be handled: a new file being extracted is written
// without a name, or under a temporary name where the file system cannot
// make a file without one (refused here by an injected error), so that
// the name the user will read never holds part of an entry. The kill
// comes once the file being written holds bytes.
TEST(Signals, KillDuringExtractionLeavesNoPartialFileUnderItsName) {
    if (!strace_available()) GTEST_SKIP() << "strace cannot run here";
    std::string text;
    for (int i = 0; text.size() < 300000; ++i) text += "line " + std::to_string(i) + " of the text\n";
    for (const bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "file without a name" : "file under a temporary name");
        Sandbox box;
        box.write("arc.voq", stored_archive({{"BIG.TXT", text}}));
        fs::create_directory(box.path("out"));
        FaultRun job;
        job.args = {"x", "arc", "out/*.*"};
        Names options = {"-e", "trace=write,openat", "-e", "inject=write:delay_exit=200000"};
        if (!unnamed) {
            // The file system refuses the file without a name: the opening
            // of the directory for it fails.
            ScratchDir logs(fs::temp_directory_path());
            const std::string log = (logs.path() / "calls").string();
            FaultRun clean;
            clean.args = job.args;
            clean.wrapper = strace(log, {"-e", "trace=openat"});
            ASSERT_EQ(voq(box, clean).status, 0);
            fs::remove(box.path("out/BIG.TXT"));
            const int number = call_number(log, "openat", std::regex("O_TMPFILE"));
            ASSERT_GT(number, 0);
            options.insert(options.end(), {"-e", "inject=openat:error=EOPNOTSUPP:when=" + std::to_string(number)});
        }
        job.wrapper = strace("/dev/null", options);
        bool killed = false;
        std::string seen;
        job.kill_when = [&] {
            for (const HeldFile& file : files_held_under(box, box.path("out"))) {
                if (killed || file.size == 0) continue;
                seen = file.target;
                const pid_t pid = voq_process(box);
                if (pid != 0 && ::kill(pid, SIGKILL) == 0) killed = true;
            }
            return false;
        };
        job.time_limit = 60;
        FaultResult r = run_faulty(box, job);
        ASSERT_FALSE(r.timed_out);
        ASSERT_TRUE(killed);
        EXPECT_EQ(r.status, 128 + SIGKILL);
        EXPECT_EQ(seen.ends_with(" (deleted)"), unnamed) << seen;
        EXPECT_FALSE(box.exists("out/BIG.TXT")) << box.read("out/BIG.TXT").size() << " bytes under the name";
        if (unnamed) { EXPECT_EQ(box.list("out"), Names{}); }
    }
}

// ============================================================================
// M deletes only the file it read
// ============================================================================

// After the archive is in place, M checks each file and deletes it only
// when it is still the file that was read. Changes made while the
// archive is replaced: the same size with its time put back (only the
// change time tells), and another file renamed into its place just after
// the check (only the identity of what is deleted tells).
TEST(MoveDeletion, FileChangedOrSwappedIsKept) {
    if (!strace_available()) GTEST_SKIP() << "strace cannot run here";
    std::string lines;
    for (int i = 1; i <= 1000; ++i) lines += std::to_string(i) + "\n";
    std::string other = lines;
    other[0] = 'X';
    struct Case {
        std::string what;
        Names wrapper;      // what holds the run up while the file changes
        bool after_replace;  // change the file once the archive is replaced
        bool swap;           // rename another file into place
    };
    const std::vector<Case> cases = {
        {"rewritten, same size, time put back", {"-e", "trace=rename", "-e", "inject=rename:delay_enter=1500000"},
         false, false},
        {"another file renamed into place after the check",
         {"-e", "trace=unlink,renameat2", "-e", "inject=unlink,renameat2:delay_enter=1500000"}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box;
        box.write("a.log", lines);
        box.set_mtime("a.log", 1000000000);
        box.write("b.log", "steady\n");
        fs::create_directory(box.path("tmp"));
        FaultRun job;
        job.args = {"mn", "arc", "a.log", "b.log"};
        job.env = {{"VOQTEMP", "tmp"}};
        job.wrapper = strace("/dev/null", c.wrapper);
        job.time_limit = 60;
        bool changed = false;
        std::optional<std::chrono::steady_clock::time_point> replaced_at;
        job.kill_when = [&] {
            if (changed) return false;
            std::error_code ignored;
            bool ready = false;
            if (c.after_replace) {
                // A while after the archive took its place: past the check,
                // inside the held-up removal.
                if (!replaced_at && fs::exists(box.path("arc.voq"), ignored))
                    replaced_at = std::chrono::steady_clock::now();
                ready = replaced_at && std::chrono::steady_clock::now() - *replaced_at > std::chrono::milliseconds(400);
            } else {
                for (const auto& entry : fs::directory_iterator(box.path("tmp"), ignored))
                    if (entry.path().string().ends_with(".voq.voq") && fs::file_size(entry.path(), ignored) > 0)
                        ready = true;
            }
            if (!ready) return false;
            if (c.swap) {
                // Same size and time: only its identity differs.
                box.write("swap.tmp", other);
                box.set_mtime("swap.tmp", 1000000000);
                fs::rename(box.path("swap.tmp"), box.path("a.log"));
            } else {
                std::FILE* file = std::fopen(box.path("a.log").c_str(), "r+b");
                std::fwrite(other.data(), 1, other.size(), file);
                std::fclose(file);
                box.set_mtime("a.log", 1000000000);
            }
            changed = true;
            return false;
        };
        FaultResult r = voq(box, job);
        EXPECT_TRUE(changed);
        EXPECT_EQ(r.out, "File changed, not deleted: a.log\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(box.read("a.log"), other);
        EXPECT_FALSE(box.exists("b.log"));
        EXPECT_EQ(box.list(), (Names{"a.log", "arc.voq", "tmp"}));
        EXPECT_EQ(box.list("tmp"), Names{});
    }
}

// ============================================================================
// Small ones
// ============================================================================

// The reserved name: a signal that comes between its creation and its
// registration still removes it, and a removal that fails at the end of
// the run is reported and counted.
TEST(Reservation, SignalRightAfterItsCreationLeavesNothing) {
    if (!strace_available()) GTEST_SKIP() << "strace cannot run here";
    Sandbox box;
    fs::create_directory(box.path("tmp"));
    box.write("arc.voq", stored_archive({{"a.txt", "a\n"}}));
    ScratchDir logs(fs::temp_directory_path());
    const std::string log = (logs.path() / "calls").string();
    FaultRun clean;
    clean.args = {"d", "arc", "a.txt"};
    clean.env = {{"VOQTEMP", "tmp"}};
    clean.wrapper = strace(log, {"-e", "trace=openat"});
    ASSERT_EQ(voq(box, clean).status, 0);
    const int number = call_number(log, "openat", std::regex(R"(tmp/A[A-Za-z0-9]{6}\.voq")"));
    ASSERT_GT(number, 0);

    box.write("arc.voq", stored_archive({{"a.txt", "a\n"}}));
    FaultRun job;
    job.args = {"d", "arc", "a.txt"};
    job.env = {{"VOQTEMP", "tmp"}};
    job.wrapper = strace("/dev/null", {"-e", "trace=openat", "-e",
                                       "inject=openat:delay_exit=1000000:when=" + std::to_string(number)});
    bool signalled = false;
    job.kill_when = [&] {
        if (!signalled && !box.list("tmp").empty()) {
            const pid_t pid = voq_process(box);
            signalled = pid != 0 && ::kill(pid, SIGTERM) == 0;
        }
        return false;
    };
    job.time_limit = 60;
    FaultResult r = voq(box, job);
    EXPECT_TRUE(signalled);
    EXPECT_EQ(r.status, 128 + SIGTERM);
    EXPECT_EQ(box.list("tmp"), Names{});
}

TEST(Reservation, FailedRemovalIsACountedError) {
    if (!strace_available()) GTEST_SKIP() << "strace cannot run here";
    Sandbox box;
    fs::create_directory(box.path("tmp"));
    const std::string old = stored_archive({{"a.txt", "a\n"}, {"b.txt", "b\n"}});
    box.write("arc.voq", old);
    ScratchDir logs(fs::temp_directory_path());
    const std::string log = (logs.path() / "calls").string();
    FaultRun clean;
    clean.args = {"dn", "arc", "a.txt"};
    clean.env = {{"VOQTEMP", "tmp"}};
    clean.wrapper = strace(log, {"-e", "trace=unlink"});
    ASSERT_EQ(voq(box, clean).status, 0);
    const int number = call_number(log, "unlink", std::regex(R"(tmp/A[A-Za-z0-9]{6}\.voq")"));
    ASSERT_GT(number, 0);

    box.write("arc.voq", old);
    FaultRun job;
    job.args = {"dn", "arc", "a.txt"};
    job.env = {{"VOQTEMP", "tmp"}};
    job.wrapper = strace("/dev/null", {"-e", "trace=unlink", "-e",
                                       "inject=unlink:error=EACCES:when=" + std::to_string(number)});
    FaultResult r = voq(box, job);
    EXPECT_TRUE(std::regex_match(r.out, std::regex(R"(Cannot unsave temporary file tmp/A[A-Za-z0-9]{6}\.voq\n)")))
        << r.out;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(box.read("arc.voq"), stored_archive({{"b.txt", "b\n"}}));
}

// T reads from the archive's start: a failed seek there is never an
// archive without entries passed for success. Every seek of the run fails
// in turn; the run either tests the archive whole or does not exit 0.
TEST(TestCommand, FailedRewindIsNoSuccess) {
    if (!strace_available()) GTEST_SKIP() << "strace cannot run here";
    Sandbox box;
    // Larger than the stream's buffer, so that the rewind is a real seek.
    box.write("arc.voq", stored_archive({{"a.bin", incompressible(9000, 1)}, {"b.bin", incompressible(9000, 2)}}));
    ScratchDir logs(fs::temp_directory_path());
    const std::string log = (logs.path() / "calls").string();
    FaultRun clean;
    clean.args = {"t", "arc"};
    clean.wrapper = strace(log, {"-e", "trace=lseek"});
    const FaultResult whole = voq(box, clean);
    ASSERT_EQ(whole.status, 0);
    int calls = 0;
    for (const std::string& line : log_lines(log)) calls += line.starts_with("lseek(");
    ASSERT_GE(calls, 1);
    for (int k = 1; k <= calls; ++k) {
        SCOPED_TRACE(k);
        FaultRun job;
        job.args = {"t", "arc"};
        job.wrapper = strace("/dev/null", {"-e", "trace=lseek", "-e", "inject=lseek:error=EIO:when=" + std::to_string(k)});
        FaultResult r = voq(box, job);
        if (r.status == 0) {
            EXPECT_EQ(r.out, whole.out);
        } else {
            EXPECT_EQ(r.err, "VOQ: Cannot read archive: arc.voq\nUNIX: Input/output error\n");
        }
    }
}

}  // namespace
