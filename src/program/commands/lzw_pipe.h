// The LZW pipe of one large file on a thread of its own.
//
// Packing a file runs one analysis pass in which every block goes through
// the CRC, the run-length coder, the squeeze count and the LZW coder; the
// LZW coder costs about three times the rest together. With a second core
// to spare, the pipe hands each block (a copy, in a ring of a few slots)
// to a thread that runs the LZW coder on it while the calling thread goes
// on with the next block. The coder sees the same blocks in the same
// order, so its output is the same bytes: only the time changes.
//
// While the pipe runs, the LZW encoder record and the coded output (its
// sink, scrambler and fault) belong to the pipe's thread; the caller
// must not touch them until lzw_pipe_finish has returned.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "core/coding/block_io.h"
#include "core/coding/lzw.h"

// Blocks handed on that the pipe's thread has not coded yet, at most.
constexpr unsigned LZW_PIPE_SLOTS = 8;

struct LzwPipeSlot {
    std::size_t count;
    std::uint8_t bytes[PACKING_BUFFER_SIZE];
};

struct LzwPipe {
    LzwEncoder* encoder = nullptr;
    CodedOutput* coded = nullptr;
    LzwPipeSlot* slots = nullptr;  // LZW_PIPE_SLOTS of them
    unsigned filled = 0;            // slots handed on, counted from the start
    unsigned coded_count = 0;       // slots the thread has coded
    bool last_handed = false;       // no more blocks come
    std::int64_t coded_size = 0;    // crunch_finish's result, once the thread ends
    bool producer_waiting = false;  // the caller waits for free slots
    bool consumer_waiting = false;  // the thread waits for a block
    pthread_t thread{};
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
};

// Starts the pipe's thread (every signal blocked in it) for an encoder
// that crunch_start has set up. Returns true when it runs; false when its
// memory or its thread could not be had: nothing was started, and the
// caller codes the blocks itself with crunch_block and crunch_finish.
bool lzw_pipe_start(LzwPipe& pipe, LzwEncoder& encoder, CodedOutput& coded);

// Hands the next block of count bytes (count <= PACKING_BUFFER_SIZE) to
// the pipe: copies it, waiting for a free slot. The bytes may be reused
// on return.
void lzw_pipe_block(LzwPipe& pipe, const std::uint8_t* bytes, std::size_t count);

// Tells the pipe no more blocks come, waits for its thread to code them
// and end, and returns crunch_finish's result. The encoder and the coded
// output are the caller's again (a failed write is in coded.fault).
std::int64_t lzw_pipe_finish(LzwPipe& pipe);
