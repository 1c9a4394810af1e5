// The decoding pipe's calling thread answers a read the pipe's thread asks
// for whenever it can, even in the middle of finishing a block, before
// that block's next write. Such a read, when it fails, still counts only
// where decoding on one thread would have made it: after every write of
// the blocks handed on before it was asked. These tests drive
// decode_member_piped itself, with a sink that holds its first write long
// enough for the pipe's thread to ask for its next read.

#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "core/archive/format.h"
#include "core/coding/unpack.h"
#include "program/cli/run_state.h"
#include "program/commands/dec_pipe.h"
#include "support/coded.h"
#include "support/compare.h"

namespace {

constexpr int NEVER = 0;

// Words and long runs: the run-length form is far shorter than the bytes,
// so that every block the coding stage hands on is written in pieces, and
// LZW codes it at a few to one, so that the first block of coded bytes
// fills only a few of the pipe's slots before the next read is asked for.
std::string words_and_runs(std::size_t length) {
    std::string s;
    unsigned x = 11;
    while (s.size() < length) {
        x = x * 1103515245u + 12345u;
        s += "name" + std::to_string((x >> 10) % 5000) + ' ';
        if ((x >> 20) % 3 == 0) s.append(200 + (x >> 8) % 50, static_cast<char>('a' + (x >> 24) % 26));
    }
    s.resize(length);
    return s;
}

struct Ends {
    MemorySource memory;
    int reads = 0;
    int fail_read = NEVER;  // this read fails with EIO
    std::string written;
    int writes = 0;
    int fail_write = NEVER;  // this write fails with ENOSPC
};

long read_failing(void* context, std::uint8_t* bytes, std::size_t want) {
    auto& ends = *static_cast<Ends*>(context);
    if (++ends.reads == ends.fail_read) {
        errno = EIO;
        return -1;
    }
    return read_memory(&ends.memory, bytes, want);
}

int write_failing(void* context, const std::uint8_t* bytes, std::size_t count) {
    auto& ends = *static_cast<Ends*>(context);
    ++ends.writes;
    // The pipe's thread decodes on meanwhile and asks for its next read.
    if (ends.writes == 1) usleep(50000);
    if (ends.writes == ends.fail_write) {
        errno = ENOSPC;
        return -1;
    }
    ends.written.append(reinterpret_cast<const char*>(bytes), count);
    return 0;
}

struct Outcome {
    Fault fault;
    std::string written;
};

Outcome decode(const std::string& coded, std::int64_t length, unsigned workers, int fail_read, int fail_write) {
    auto d = std::make_unique<MemberDecoder>();
    Ends ends;
    ends.memory.data = &coded;
    ends.fail_read = fail_read;
    ends.fail_write = fail_write;
    d->in.source = ByteSource{read_failing, &ends};
    d->out.sink = ByteSink{write_failing, &ends};
    const unsigned saved = options.workers;
    options.workers = workers;
    Outcome outcome;
    outcome.fault = decode_member_piped(*d, CRUNCHED_8, static_cast<std::int64_t>(coded.size()), length);
    options.workers = saved;
    outcome.written = ends.written;
    return outcome;
}

// Each case once on one thread and once through the pipe. A side left
// asleep ends the test within a minute (SIGALRM), not at ctest's limit.
void expect_reads_counted_as_on_one_thread() {
    alarm(60);
    const std::string data = words_and_runs(3u << 20);
    auto lzw = std::make_unique<LzwEncoder>();
    RleRunState rle;
    const std::string coded = crunched(*lzw, rle_form(rle, data), false);
    ASSERT_GT(coded.size(), 4 * BLOCK_SIZE);
    const auto length = static_cast<std::int64_t>(data.size());

    struct Case {
        int fail_read;
        int fail_write;
        Status status;  // what decoding on one thread gives
        int saved_errno;
    };
    const Case cases[] = {
        // The second read is asked for while the first write is held; on
        // one thread it would come after the second write, which fails.
        {2, 2, Status::WRITE_FAILED, ENOSPC},
        {2, NEVER, Status::READ_FAILED, EIO},
        {NEVER, 2, Status::WRITE_FAILED, ENOSPC},
        {3, 3, Status::WRITE_FAILED, ENOSPC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("read " + std::to_string(c.fail_read) + " and write " + std::to_string(c.fail_write) + " fail");
        const Outcome one = decode(coded, length, 1, c.fail_read, c.fail_write);
        ASSERT_EQ(one.fault.status, c.status);
        EXPECT_EQ(one.fault.saved_errno, c.saved_errno);
        const Outcome piped = decode(coded, length, 2, c.fail_read, c.fail_write);
        EXPECT_EQ(piped.fault.status, one.fault.status);
        EXPECT_EQ(piped.fault.saved_errno, one.fault.saved_errno);
        EXPECT_TRUE(same_bytes(one.written, piped.written));
    }
    alarm(0);
}

TEST(ParallelPipeReads, AReadAnsweredDuringAWriteCountsOnlyWhereOneThreadMakesIt) {
    expect_reads_counted_as_on_one_thread();
}

// On one processor neither side watches for the other: every wait is a
// sleep on the condition, so that a wake-up that is never given would
// hang here rather than hide behind the watching. (The pipe decides once
// per process, when it is first used, so run alone, as ctest does.)
TEST(ParallelPipeReads, OnOneProcessorTheSidesSleepAndAreWoken) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    expect_reads_counted_as_on_one_thread();
    EXPECT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
}

}  // namespace
