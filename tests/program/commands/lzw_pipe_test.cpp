// The LZW coder on a thread of its own gives the very bytes it gives on
// the caller's thread: the same coded stream, the same size, the same
// scrambling, the same failure of a sink that stops taking bytes. And a
// large file added with one worker or with two makes the same archive.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "core/coding/lzw.h"
#include "core/coding/rle.h"
#include "program/commands/lzw_pipe.h"
#include "support/sandbox.h"

namespace {

struct Sink {
    std::string bytes;
    std::size_t fail_after = std::string::npos;  // the sink fails once it holds this many
};

int take(void* context, const std::uint8_t* bytes, std::size_t count) {
    auto* sink = static_cast<Sink*>(context);
    if (sink->bytes.size() + count > sink->fail_after) {
        errno = ENOSPC;
        return -1;
    }
    sink->bytes.append(reinterpret_cast<const char*>(bytes), count);
    return 0;
}

struct Coded {
    std::string bytes;
    std::int64_t size = 0;
    Fault fault;
};

// Codes data block by block as the packing driver does (the run-length
// form for method 8, the bytes themselves for method 9), with or without
// the pipe.
Coded code(const std::string& data, bool squash, bool piped, const std::string& key, std::size_t fail_after) {
    auto encoder = std::make_unique<LzwEncoder>();
    auto packed = std::make_unique<std::uint8_t[]>(PACKING_BUFFER_SIZE);
    auto block = std::make_unique<std::uint8_t[]>(BLOCK_SIZE);
    LzwPipe pipe;
    RleRunState rle;
    Sink sink;
    sink.fail_after = fail_after;
    CodedOutput coded;
    coded.sink = ByteSink{take, &sink};
    coded.scrambler = Scrambler{reinterpret_cast<const std::uint8_t*>(key.data()), key.size(), 0};
    std::size_t at = 0;
    std::size_t n = std::min(BLOCK_SIZE, data.size());
    std::memcpy(block.get(), data.data(), n);
    crunch_start(*encoder, squash, block.get());
    const bool on_pipe = piped && lzw_pipe_start(pipe, *encoder, coded);
    EXPECT_EQ(on_pipe, piped);
    for (;;) {
        const std::size_t packed_count = rle_encode(rle, block.get(), n, packed.get());
        const std::uint8_t* in = squash ? block.get() : packed.get();
        const std::size_t count = squash ? n : packed_count;
        if (on_pipe) {
            lzw_pipe_block(pipe, in, count);
            // The pipe took a copy: the caller's buffers are its own again.
            std::memset(packed.get(), 0xA5, PACKING_BUFFER_SIZE);
        } else {
            crunch_block(*encoder, in, count, coded);
        }
        if (n < BLOCK_SIZE) break;
        at += n;
        n = std::min(BLOCK_SIZE, data.size() - at);
        std::memcpy(block.get(), data.data() + at, n);
    }
    Coded result;
    result.size = on_pipe ? lzw_pipe_finish(pipe) : crunch_finish(*encoder, coded);
    crunch_flush(*encoder, coded);
    result.bytes = sink.bytes;
    result.fault = coded.fault;
    std::free(pipe.slots);
    return result;
}

std::string corpus(std::size_t length, unsigned seed) {
    std::mt19937 random(seed);
    std::string data;
    const char* words[] = {"static ", "int ", "return ", "{\n", "}\n", "const ", "char* ", "value", "; ", "0x1A"};
    while (data.size() < length) {
        switch (random() % 4) {
        case 0: data.append(1 + random() % 300, static_cast<char>(random() % 4)); break;  // runs
        case 1:
            for (int i = 0; i < 200; ++i) data.push_back(static_cast<char>(random()));
            break;
        default:
            for (int i = 0; i < 60; ++i) data += words[random() % 10];
        }
    }
    data.resize(length);
    return data;
}

struct PipeCase {
    const char* what;
    std::size_t length;
    bool squash;
    const char* key;
};

class LzwPipeOutput : public ::testing::TestWithParam<PipeCase> {};

TEST_P(LzwPipeOutput, SameBytesAsOnTheCallersThread) {
    const PipeCase& c = GetParam();
    const std::string data = corpus(c.length, static_cast<unsigned>(c.length));
    const Coded direct = code(data, c.squash, false, c.key, std::string::npos);
    const Coded piped = code(data, c.squash, true, c.key, std::string::npos);
    EXPECT_TRUE(direct.fault.ok());
    EXPECT_TRUE(piped.fault.ok());
    EXPECT_EQ(piped.size, direct.size);
    EXPECT_EQ(static_cast<std::int64_t>(direct.bytes.size()), direct.size);
    EXPECT_TRUE(piped.bytes == direct.bytes) << c.what;
}

// Sizes around the ring: one short block, exactly the ring, and many
// times round it (the ring holds LZW_PIPE_SLOTS blocks).
INSTANTIATE_TEST_SUITE_P(
    Cases, LzwPipeOutput,
    ::testing::Values(PipeCase{"one short block", 1000, false, ""},
                      PipeCase{"one full block and an empty one", BLOCK_SIZE, false, ""},
                      PipeCase{"the ring once", BLOCK_SIZE * LZW_PIPE_SLOTS + 17, false, ""},
                      PipeCase{"many rounds", BLOCK_SIZE * 61 + 5, false, ""},
                      PipeCase{"many rounds, squashed", BLOCK_SIZE * 61 + 5, true, ""},
                      PipeCase{"many rounds, with a password", BLOCK_SIZE * 40 + 3, false, "secret"},
                      PipeCase{"squashed, with a password", BLOCK_SIZE * 40 + 3, true, "pw"}));

TEST(LzwPipeFailure, SinkThatStopsFailsAsOnTheCallersThread) {
    const std::string data = corpus(BLOCK_SIZE * 30, 7);
    for (const std::size_t fail_after : {std::size_t{0}, std::size_t{5000}, std::size_t{100000}}) {
        const Coded direct = code(data, false, false, "", fail_after);
        const Coded piped = code(data, false, true, "", fail_after);
        EXPECT_EQ(direct.fault.status, Status::WRITE_FAILED);
        EXPECT_EQ(piped.fault.status, direct.fault.status);
        EXPECT_EQ(piped.fault.saved_errno, ENOSPC);
        EXPECT_TRUE(piped.bytes == direct.bytes) << fail_after;
    }
}

// A file large enough for the pipe: the archive and the output are the
// same with one worker and with two, for each LZW method and with a
// password, and so is the end of a run whose archive cannot grow.
TEST(LzwPipeCommand, LargeFileGivesTheSameArchiveOnOneCoreOrTwo) {
    const std::string data = corpus(3 << 20, 11);
    for (const char* command : {"a", "aq", "agkey"}) {
        std::string archives[2];
        RunResult results[2];
        for (int jobs = 1; jobs <= 2; ++jobs) {
            Sandbox box;
            box.write("big.dat", data);
            box.set_mtime("big.dat", 1700000000);
            results[jobs - 1] = box.run({command, "arc", "big.dat"}, "", {{"VOQ_JOBS", std::to_string(jobs)}});
            archives[jobs - 1] = box.read("arc.voq");
        }
        EXPECT_EQ(results[1].out, results[0].out) << command;
        EXPECT_EQ(results[1].err, results[0].err) << command;
        EXPECT_EQ(results[1].status, results[0].status) << command;
        EXPECT_EQ(results[0].status, 0) << command;
        EXPECT_TRUE(archives[1] == archives[0]) << command;
        // LZW won: the coded bytes came from the pipe's thread.
        EXPECT_TRUE(results[0].out.find("crunched") != std::string::npos ||
                    results[0].out.find("squashed") != std::string::npos)
            << results[0].out;
    }
}

}  // namespace

#include "support/fault_run.h"

namespace {

// An archive that cannot grow past a limit fails the same way whichever
// thread met the failed write: around the provisional header (the first
// 64 KiB of coded bytes are held back) and deep inside the member.
TEST(LzwPipeCommand, FailedWriteEndsTheRunAsOnOneCore) {
    const std::string data = corpus(2 << 20, 12);
    for (const long long limit : {40LL, 65000LL, 65536LL + 29, 70000LL, 600000LL}) {
        FaultResult results[2];
        std::vector<std::string> files[2];
        for (int jobs = 1; jobs <= 2; ++jobs) {
            Sandbox box;
            box.write("big.dat", data);
            FaultRun run;
            run.args = {"a", "arc", "big.dat"};
            run.env = {{"VOQ_JOBS", std::to_string(jobs)}};
            run.file_size_limit = limit;
            results[jobs - 1] = run_faulty(box, run);
            files[jobs - 1] = box.list();
        }
        EXPECT_EQ(results[1].out, results[0].out) << limit;
        EXPECT_EQ(results[1].err, results[0].err) << limit;
        EXPECT_EQ(results[1].status, results[0].status) << limit;
        EXPECT_NE(results[0].status, 0) << limit;
        EXPECT_EQ(files[1], files[0]) << limit;
        EXPECT_EQ(files[0], (std::vector<std::string>{"big.dat"})) << limit;
    }
}

}  // namespace
