// Staging in memory, then in an unnamed file: see staging.h.

#include "program/cli/staging.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Returns -1 so that a caller can pass the result straight on. The error is kept in the staging as
// well as in errno, because later calls may change errno before the next write has to report it.
int fail(Staging& staging, int error) {
    staging.failed = true;
    staging.saved_errno = error;
    errno = error;
    return -1;
}

// pwrite may take fewer bytes than asked, so the loop moves pointer, count and offset on by what
// was taken until nothing is left.
int write_all(int fd, const std::uint8_t* bytes, std::size_t count, off_t offset) {
    while (count > 0) {
        const ssize_t n = ::pwrite(fd, bytes, count, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        // No progress with bytes still to write would repeat forever, so it counts as an I/O
        // error.
        if (n == 0) {
            errno = EIO;
            return -1;
        }
        bytes += n;
        count -= static_cast<std::size_t>(n);
        offset += n;
    }
    return 0;
}

}  // namespace

// Fills memory first and sends the rest to the spill: with 200 KiB held, a write of 100 KiB puts
// 56 KiB in memory and 44 KiB at spill offset 0.
int staging_write(void* context, const std::uint8_t* bytes, std::size_t count) {
    auto& staging = *static_cast<Staging*>(context);
    // Bytes accepted after a failed write would follow a gap, so each later write repeats the
    // first error until staging_clear.
    if (staging.failed) return fail(staging, staging.saved_errno);
    if (count == 0) return 0;
    // Spilled bytes exist only while memory is full, so once there are some, new bytes must go
    // behind them.
    if (staging.spilled == 0) {
        if (staging.memory == nullptr) {
            staging.memory = static_cast<std::uint8_t*>(std::malloc(STAGING_MEMORY));
            if (staging.memory == nullptr) return fail(staging, ENOMEM);
        }
        const std::size_t room = STAGING_MEMORY - staging.in_memory;
        const std::size_t take = std::min(room, count);
        std::memcpy(staging.memory + staging.in_memory, bytes, take);
        staging.in_memory += take;
        bytes += take;
        count -= take;
        if (count == 0) return 0;
    }
    if (staging.spill_fd < 0) {
        if (staging.spill_directory.empty()) return fail(staging, ENOSPC);
        staging.spill_fd = ::open(staging.spill_directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (staging.spill_fd < 0) return fail(staging, errno);
    }
    if (write_all(staging.spill_fd, bytes, count, static_cast<off_t>(staging.spilled)) != 0)
        return fail(staging, errno);
    // Counted only after the whole write succeeded; a partly written tail stays outside
    // staged_size.
    staging.spilled += count;
    return 0;
}

void staging_truncate(Staging& staging, std::uint64_t size) {
    if (size >= staged_size(staging)) return;
    if (size <= staging.in_memory) {
        // The spill follows the memory bytes: once they are cut, it holds
        // nothing that is kept, and is written again from its start.
        staging.in_memory = static_cast<std::size_t>(size);
        staging.spilled = 0;
    } else {
        // The file keeps its length; the next write starts at the lowered offset and overwrites
        // the dropped bytes.
        staging.spilled = size - staging.in_memory;
    }
}

void staging_clear(Staging& staging) {
    staging_truncate(staging, 0);
    staging.failed = false;
    staging.saved_errno = 0;
}

int staging_copy(const Staging& staging, std::uint64_t from, std::uint64_t to, ByteSink sink) {
    to = std::min<std::uint64_t>(to, staged_size(staging));
    if (from < staging.in_memory) {
        const std::size_t end = static_cast<std::size_t>(std::min<std::uint64_t>(to, staging.in_memory));
        for (std::size_t at = static_cast<std::size_t>(from); at < end;) {
            const std::size_t n = std::min(BLOCK_SIZE, end - at);
            if (sink.write != nullptr && sink.write(sink.context, staging.memory + at, n) != 0) return -1;
            at += n;
        }
        // When the range ends within memory, from now equals to, and the spill, which may not be
        // open, is not read.
        from = end;
    }
    std::uint8_t block[BLOCK_SIZE];
    while (from < to) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(BLOCK_SIZE, to - from));
        // Spill offsets start where memory ends: with 256 KiB in memory, position 300 KiB is read
        // at offset 44 KiB.
        const ssize_t n = ::pread(staging.spill_fd, block, want, static_cast<off_t>(from - staging.in_memory));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) {
            errno = EIO;  // the spill file is shorter than what was written to it
            return -1;
        }
        if (sink.write != nullptr && sink.write(sink.context, block, static_cast<std::size_t>(n)) != 0) return -1;
        from += static_cast<std::uint64_t>(n);
    }
    return 0;
}

void staging_release(Staging& staging) {
    std::free(staging.memory);
    staging.memory = nullptr;
    if (staging.spill_fd >= 0) ::close(staging.spill_fd);  // unnamed: nothing in it is kept
    staging.spill_fd = -1;
    // Resets the counts to match the freed memory and closed file; spill_directory stays, so a
    // reused staging can spill again.
    staging_clear(staging);
}
