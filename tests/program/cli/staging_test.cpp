// Staging: bytes held in memory up to a bound, then in an unnamed file,
// come back exactly for any range; every failure to hold them is a value.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "program/cli/staging.h"
#include "support/fault_run.h"
#include "support/sandbox.h"

namespace fs = std::filesystem;

namespace {

// Makes bytes that depend only on the seed and the position, so a range returned from the wrong
// place shows up as a difference. The generator shifts and xors one 32-bit state and would stay at
// zero once there; the added 1 keeps seed 0 from starting it at zero. A shorter pattern with the
// same seed is a prefix of a longer one.
std::string pattern(std::size_t count, std::uint32_t seed) {
    std::string bytes(count, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x >> 24);
    }
    return bytes;
}

// Writes bytes in pieces of the given sizes, cycling through them.
int write_in_pieces(Staging& staging, const std::string& bytes, const std::vector<std::size_t>& pieces) {
    // The list must not be empty and needs a size above zero, or the loop would divide by zero or
    // never advance. With {7777, 1, 40000, 3} one cycle covers 47781 bytes, and the last piece is
    // cut to what remains. The first failed write ends the loop, with errno still as staging_write
    // left it.
    std::size_t at = 0;
    for (std::size_t i = 0; at < bytes.size(); ++i) {
        const std::size_t n = std::min(pieces[i % pieces.size()], bytes.size() - at);
        if (staging_write(&staging, reinterpret_cast<const std::uint8_t*>(bytes.data()) + at, n) != 0) return -1;
        at += n;
    }
    return 0;
}

// Records what a sink received, for the test to compare after the copy. fail_at_call counts from
// 1, so 10 makes the tenth call fail.
struct Collected {
    std::string bytes;
    std::size_t largest_block = 0;
    std::size_t calls = 0;
    std::size_t fail_at_call = 0;  // 0: never fail
};

// The sink function handed to staging_copy through ByteSink, with a Collected as its context. A
// failing call is counted but adds no bytes, so a test can tell that no call followed it. EPIPE
// serves as a mark: seeing it after staging_copy shows that the sink's own errno came through.
int collect(void* context, const std::uint8_t* bytes, std::size_t count) {
    auto& c = *static_cast<Collected*>(context);
    ++c.calls;
    if (c.fail_at_call != 0 && c.calls == c.fail_at_call) {
        errno = EPIPE;
        return -1;
    }
    c.bytes.append(reinterpret_cast<const char*>(bytes), count);
    c.largest_block = std::max(c.largest_block, count);
    return 0;
}

// Names in a directory, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    // Directory iteration has no set order, hence the sort before names are compared.
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Releases the staging when the test's scope ends, also when a failed ASSERT returns early. It
// holds a reference, so it must be declared after the staging, which makes it go first. One test
// releases by hand as well, so a second release has to do no harm.
struct StagingGuard {
    Staging& staging;
    ~StagingGuard() { staging_release(staging); }
};

TEST(Staging, EveryRangeAcrossTheSpillBoundComesBackExactly) {
    Sandbox box;
    Staging staging;
    StagingGuard guard{staging};
    staging.spill_directory = box.dir().string();
    // Three whole blocks and a part of one lie past the bound, so copies from the spill also meet
    // a short last block.
    const std::size_t total = STAGING_MEMORY + 3 * BLOCK_SIZE + 1234;
    const std::string data = pattern(total, 1);
    // Pieces that do not divide the bound, so that one write straddles it.
    ASSERT_EQ(write_in_pieces(staging, data, {7777, 1, 40000, 3}), 0);
    EXPECT_FALSE(staging.failed);
    // Memory is filled exactly to the bound before anything spills, even when one write lies
    // across it. The two counters therefore split the total with no gap and no overlap.
    EXPECT_EQ(staging.in_memory, STAGING_MEMORY);
    EXPECT_EQ(staging.spilled, total - STAGING_MEMORY);
    EXPECT_EQ(staged_size(staging), total);

    const std::uint64_t m = STAGING_MEMORY;
    // Offsets on and one byte to either side of the block edges and of the bound, where an error
    // of one would show. Taken in pairs, the 14 cuts give at most 14 * 15 / 2 = 105 ranges,
    // including the empty ones where both ends are equal.
    const std::set<std::uint64_t> cuts = {0, 1, BLOCK_SIZE - 1, BLOCK_SIZE, BLOCK_SIZE + 1, m - BLOCK_SIZE, m - 1,
                                          m, m + 1, m + BLOCK_SIZE - 1, m + BLOCK_SIZE, m + BLOCK_SIZE + 1,
                                          total - 1, total};
    for (std::uint64_t from : cuts)
        for (std::uint64_t to : cuts) {
            if (to < from) continue;
            Collected got;
            ASSERT_EQ(staging_copy(staging, from, to, ByteSink{collect, &got}), 0) << from << ".." << to;
            ASSERT_EQ(got.bytes, data.substr(from, to - from)) << from << ".." << to;
            // Holds for ranges across the bound too: a sink may count on never getting more than
            // BLOCK_SIZE bytes at once.
            EXPECT_LE(got.largest_block, BLOCK_SIZE) << from << ".." << to;
        }
    // A range past the end gives what there is.
    Collected tail;
    // The range asks for 1010 bytes where 10 are left; the end is cut to the staged size and the
    // call still succeeds.
    ASSERT_EQ(staging_copy(staging, total - 10, total + 1000, ByteSink{collect, &tail}), 0);
    EXPECT_EQ(tail.bytes, data.substr(total - 10));
    // A sink with no function only counts: it must not fail.
    EXPECT_EQ(staging_copy(staging, 0, total, ByteSink{}), 0);
}

TEST(Staging, NothingSpillsUpToTheBoundAndOneByteMoreSpills) {
    Sandbox box;
    Staging staging;
    StagingGuard guard{staging};
    staging.spill_directory = box.dir().string();
    const std::string data = pattern(STAGING_MEMORY + 1, 2);
    // Filling memory to its last byte must not open a file yet: spill_fd stays -1 until a byte has
    // no room in memory.
    ASSERT_EQ(staging_write(&staging, reinterpret_cast<const std::uint8_t*>(data.data()), STAGING_MEMORY), 0);
    EXPECT_EQ(staging.spill_fd, -1);
    EXPECT_EQ(staging.spilled, 0u);
    EXPECT_EQ(staged_size(staging), STAGING_MEMORY);

    // This single byte is the first without room in memory, so it alone creates the file and is
    // all that the file holds.
    ASSERT_EQ(staging_write(&staging, reinterpret_cast<const std::uint8_t*>(data.data()) + STAGING_MEMORY, 1), 0);
    ASSERT_GE(staging.spill_fd, 0);
    EXPECT_EQ(staging.spilled, 1u);
    Collected got;
    ASSERT_EQ(staging_copy(staging, 0, staged_size(staging), ByteSink{collect, &got}), 0);
    EXPECT_EQ(got.bytes, data);
}

TEST(Staging, TheSpillFileIsUnnamedAndPrivate) {
    Sandbox box;
    box.write("keep", "k");
    Staging staging;
    StagingGuard guard{staging};
    staging.spill_directory = box.dir().string();
    const std::string data = pattern(STAGING_MEMORY + 5000, 3);
    ASSERT_EQ(write_in_pieces(staging, data, {BLOCK_SIZE}), 0);
    ASSERT_GE(staging.spill_fd, 0);
    // Checked while the spill is open, since a named file that is removed later would show here.
    EXPECT_EQ(names_in(box.dir()), std::vector<std::string>{"keep"}) << "nothing appears in the directory";
    struct stat st {};
    // With no name to look up, the file can be examined only through its descriptor.
    ASSERT_EQ(::fstat(staging.spill_fd, &st), 0);
    // No links means no directory entry, so the system frees the file once its last descriptor
    // closes, even if the run is killed.
    EXPECT_EQ(st.st_nlink, 0u);
    // The mask drops the file type and keeps the permission bits, including set-user-ID and the
    // like: read and write for the owner and nothing else.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_NE(::fcntl(staging.spill_fd, F_GETFD) & FD_CLOEXEC, 0) << "a child process never inherits it";
    // Release closes the descriptor and gives up the memory, leaving -1 and nullptr so that the
    // guard's later release finds nothing to free twice.
    staging_release(staging);
    EXPECT_EQ(staging.spill_fd, -1);
    EXPECT_EQ(staging.memory, nullptr);
    EXPECT_EQ(names_in(box.dir()), std::vector<std::string>{"keep"});
}

TEST(Staging, ACutShortStagingIsReusedWithoutOldBytes) {
    Sandbox box;
    Staging staging;
    StagingGuard guard{staging};
    staging.spill_directory = box.dir().string();
    const std::string first = pattern(STAGING_MEMORY + 100000, 4);
    ASSERT_EQ(write_in_pieces(staging, first, {BLOCK_SIZE}), 0);
    // Clearing sets the staged size back to zero in both parts, so the next write starts at offset
    // 0.
    staging_clear(staging);
    EXPECT_EQ(staged_size(staging), 0u);
    Collected none;
    ASSERT_EQ(staging_copy(staging, 0, 1000000, ByteSink{collect, &none}), 0);
    EXPECT_EQ(none.bytes, "") << "nothing is staged after a clear";
    // The second filling puts 10 bytes past the bound where the first put 100000. The copy below
    // asks for more than is staged, so old spill bytes still counted would follow the new ones and
    // fail the comparison.
    const std::string second = pattern(STAGING_MEMORY + 10, 5);
    ASSERT_EQ(write_in_pieces(staging, second, {1000}), 0);
    Collected got;
    ASSERT_EQ(staging_copy(staging, 0, 10000000, ByteSink{collect, &got}), 0);
    EXPECT_EQ(got.bytes, second);
}

// Cutting a staging back keeps the bytes before the cut and writes on
// from it, wherever the cut and the bound lie: the bytes past the cut
// never come back, in memory or in the spill.
TEST(Staging, ACutKeepsTheBytesBeforeItAndWritesOnFromThere) {
    const std::uint64_t m = STAGING_MEMORY;
    struct Case {
        const char* what;
        std::uint64_t first;   // bytes written before the cut
        std::uint64_t cut;
        std::uint64_t second;  // bytes written after it
    };
    // The cases place the cut below, at and above the bound, and let the second write stay on one
    // side or cross over. For example, m + 90000 bytes cut at m + 40000 and followed by 200000
    // must leave m + 240000.
    const Case cases[] = {
        {"in memory, nothing spilled", 50000, 20000, 30000},
        {"in memory, the next bytes spilling", 50000, 20000, m},
        {"in memory while the spill holds bytes", m + 90000, 1000, 70000},
        {"in memory while the spill holds bytes, spilling again", m + 90000, 1000, m + 5000},
        {"at the bound while the spill holds bytes", m + 90000, m, 70000},
        {"in the spill", m + 90000, m + 40000, 30000},
        {"in the spill, writing past what was there", m + 90000, m + 40000, 200000},
        {"to nothing", m + 10, 0, 100},
        {"at the end: nothing cut", 60000, 60000, 1000},
        {"past the end: nothing cut", 60000, 70000, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box;
        Staging staging;
        StagingGuard guard{staging};
        staging.spill_directory = box.dir().string();
        // Different seeds keep old and new bytes apart, so a leftover of the first write cannot
        // pass for the second.
        const std::string first = pattern(c.first, 21);
        const std::string second = pattern(c.second, 22);
        ASSERT_EQ(write_in_pieces(staging, first, {7777, BLOCK_SIZE}), 0);
        staging_truncate(staging, c.cut);
        // A cut past the end must not lengthen the staging: 60000 bytes cut at 70000 stay 60000.
        const std::uint64_t kept = std::min(c.cut, c.first);
        EXPECT_EQ(staged_size(staging), kept);
        ASSERT_EQ(write_in_pieces(staging, second, {5000, 1}), 0);
        const std::string expected = first.substr(0, kept) + second;
        EXPECT_EQ(staged_size(staging), expected.size());
        Collected got;
        // Reading 100000 past the expected end brings out leftovers. With m + 90000 bytes cut at m
        // + 40000 and 30000 written after, the end is m + 70000, and 20000 old bytes could still
        // lie behind it.
        ASSERT_EQ(staging_copy(staging, 0, expected.size() + 100000, ByteSink{collect, &got}), 0);
        EXPECT_EQ(got.bytes.size(), expected.size());
        // Compared inside EXPECT_TRUE so that a failure does not print the whole contents.
        EXPECT_TRUE(got.bytes == expected) << "the staged bytes differ";
    }
}

// A cut leaves a failure as it was: bytes of the failed write are missing
// past the cut as much as before it.
TEST(Staging, ACutDoesNotClearAFailure) {
    Staging staging;  // no spill directory: nothing past the memory bound
    StagingGuard guard{staging};
    // One byte more than memory holds, with nowhere to spill it, so the write fails.
    ASSERT_EQ(write_in_pieces(staging, pattern(STAGING_MEMORY + 1, 23), {BLOCK_SIZE}), -1);
    staging_truncate(staging, 100);
    EXPECT_TRUE(staging.failed);
    const std::uint8_t byte = 1;
    // The cut left room in memory for this byte, so the refusal comes from the failed mark and not
    // from a lack of space.
    EXPECT_EQ(staging_write(&staging, &byte, 1), -1);
}

TEST(Staging, ASpillThatCannotBeMadeFailsAsAValue) {
    Sandbox box;
    box.write("file", "f");
    struct Case {
        const char* what;
        std::string directory;
        int expected_errno;
    };
    const Case cases[] = {
        {"no directory given", "", ENOSPC},
        {"a directory that does not exist", box.path("missing").string(), ENOENT},
        {"a file, not a directory", box.path("file").string(), ENOTDIR},
    };
    // One byte past the bound, because the spill directory matters only once a byte needs the
    // file.
    const std::string data = pattern(STAGING_MEMORY + 1, 6);
    for (const Case& c : cases) {
        Staging staging;
        StagingGuard guard{staging};
        staging.spill_directory = c.directory;
        // Set to zero so that an errno left by an earlier call cannot satisfy the check.
        errno = 0;
        EXPECT_EQ(write_in_pieces(staging, data, {BLOCK_SIZE}), -1) << c.what;
        EXPECT_EQ(errno, c.expected_errno) << c.what;
        EXPECT_TRUE(staging.failed) << c.what;
        // The cause is stored in the staging as well as in errno, so later calls can report it
        // after errno has changed.
        EXPECT_EQ(staging.saved_errno, c.expected_errno) << c.what;
        // A failed staging stays failed until cleared, even once a spill
        // could be made: the bytes of the failed write are missing.
        staging.spill_directory = box.dir().string();
        const std::uint8_t byte = 1;
        // Zero again: the refused write has to set errno back to the first cause, although no new
        // system call needs to fail.
        errno = 0;
        EXPECT_EQ(staging_write(&staging, &byte, 1), -1) << c.what;
        EXPECT_EQ(errno, c.expected_errno) << c.what;
        // Clearing is the way back from a failure. It drops the incomplete bytes together with the
        // mark, so the staging is whole again, if empty.
        staging_clear(staging);
        EXPECT_FALSE(staging.failed) << c.what;
        EXPECT_EQ(staging_write(&staging, &byte, 1), 0) << c.what;
        EXPECT_EQ(staged_size(staging), 1u) << c.what;
    }
    EXPECT_EQ(names_in(box.dir()), std::vector<std::string>{"file"});
}

TEST(Staging, AFailedSpillWriteIsAValue) {
    // A file-size limit makes the spill file's writes fail past 64 KiB;
    // in a child, so that the limit binds nobody else.
    Sandbox box;
    // The child reports through its exit status, a different number for each check, because a test
    // assertion made there would be recorded only in the child's copy of the test state. It leaves
    // by _exit, which runs no destructors or exit handlers, so it does not tear down what the
    // parent still uses.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // Going over this limit raises SIGXFSZ, which by default kills the process. With the
        // signal ignored above, the write returns the error EFBIG instead.
        struct rlimit limit {64 * 1024, 64 * 1024};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(10);
        Staging staging;
        staging.spill_directory = box.dir().string();
        // 200000 bytes would have to go to the file, far more than the 65536 the limit allows.
        const std::string data = pattern(STAGING_MEMORY + 200000, 7);
        errno = 0;
        if (write_in_pieces(staging, data, {BLOCK_SIZE}) != -1) ::_exit(11);
        if (errno != EFBIG) ::_exit(12);
        if (!staging.failed || staging.saved_errno != EFBIG) ::_exit(13);
        // What was staged before the failure still reads back exactly.
        Collected got;
        if (staging_copy(staging, 0, staged_size(staging), ByteSink{collect, &got}) != 0) ::_exit(14);
        // Only a prefix is compared, since how much was staged before the failure depends on where
        // the writes were split.
        if (got.bytes != data.substr(0, got.bytes.size())) ::_exit(15);
        // The counter must not include bytes that the file did not take, or a later copy would
        // look for them.
        if (staging.spilled > 64 * 1024) ::_exit(16);
        staging_release(staging);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // A status from 10 to 16 tells which check in the child failed.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(box.list(), std::vector<std::string>{});
}

TEST(Staging, AFullFileSystemIsAValue) {
    Sandbox box;
    // Declared before the staging, so it outlives the guard that closes the spill file lying on
    // it.
    SmallTmpfs small(box.dir(), "128k");
    if (!small.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
    Staging staging;
    StagingGuard guard{staging};
    staging.spill_directory = small.path().string();
    // The 1 MiB past the bound cannot fit into 128 KiB, so the file system fills up while the
    // spill is being written.
    const std::string data = pattern(STAGING_MEMORY + 1024 * 1024, 8);
    errno = 0;
    EXPECT_EQ(write_in_pieces(staging, data, {BLOCK_SIZE}), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_TRUE(staging.failed);
    EXPECT_EQ(staging.saved_errno, ENOSPC);
}

TEST(Staging, FailuresWhileHandingBytesOnAreValues) {
    Sandbox box;
    Staging staging;
    StagingGuard guard{staging};
    staging.spill_directory = box.dir().string();
    const std::string data = pattern(STAGING_MEMORY + 3 * BLOCK_SIZE, 9);
    ASSERT_EQ(write_in_pieces(staging, data, {BLOCK_SIZE}), 0);
    // The sink fails in memory, and in the spill.
    for (std::size_t call : {std::size_t{1}, std::size_t{10}}) {
        Collected got;
        got.fail_at_call = call;
        errno = 0;
        EXPECT_EQ(staging_copy(staging, 0, staged_size(staging), ByteSink{collect, &got}), -1) << call;
        EXPECT_EQ(errno, EPIPE) << call;
        // After the sink fails, the copy must stop at once: the call count equals the failing
        // call's number.
        EXPECT_EQ(got.calls, call) << "no write after the failing one, " << call;
    }
    // The spill file cannot be read back.
    const int fd = staging.spill_fd;
    // The real descriptor is kept in fd and put back at the end, so that the guard closes it.
    // Reading from a descriptor opened only for writing fails with EBADF, which stands in for a
    // spill that cannot be read.
    staging.spill_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);  // reads fail
    ASSERT_GE(staging.spill_fd, 0);
    Collected got;
    EXPECT_EQ(staging_copy(staging, 0, staged_size(staging), ByteSink{collect, &got}), -1);
    EXPECT_EQ(errno, EBADF);
    // Memory is handed on before the spill is read, so a read failure comes after the sink already
    // has those bytes. A caller must treat what it received as incomplete.
    EXPECT_EQ(got.bytes, data.substr(0, STAGING_MEMORY)) << "the memory part went out before";
    ::close(staging.spill_fd);
    // A spill file shorter than what was counted is a failure, not an end.
    staging.spill_fd = ::open(box.path("short").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(staging.spill_fd, 0);
    // Three bytes in a file that should hold 3 * BLOCK_SIZE by the staging's own count.
    ASSERT_EQ(::write(staging.spill_fd, "abc", 3), 3);
    Collected short_got;
    // The range starts at the bound, which is offset 0 of the spill file, so memory plays no part
    // here.
    EXPECT_EQ(staging_copy(staging, STAGING_MEMORY, staged_size(staging), ByteSink{collect, &short_got}), -1);
    // A read at the end of a file returns 0 and sets no errno, so the copy has to supply EIO
    // itself.
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(short_got.bytes, "abc");
    ::close(staging.spill_fd);
    staging.spill_fd = fd;
}

}  // namespace
