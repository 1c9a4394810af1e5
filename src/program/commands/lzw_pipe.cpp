// A one-producer, one-consumer ring of blocks under one lock: see
// lzw_pipe.h. Blocks are 32 KiB to 64 KiB and take the LZW coder tens of
// microseconds each, so a lock and a condition per block cost nothing that
// shows.

#include "program/commands/lzw_pipe.h"

#include "program/cli/workers.h"

#include <cstdlib>
#include <cstring>

namespace {

void* pipe_main(void* argument) {
    auto& pipe = *static_cast<LzwPipe*>(argument);
    pthread_mutex_lock(&pipe.lock);
    for (;;) {
        while (pipe.coded_count == pipe.filled && !pipe.last_handed) {
            pipe.consumer_waiting = true;
            pthread_cond_wait(&pipe.changed, &pipe.lock);
            pipe.consumer_waiting = false;
        }
        if (pipe.coded_count == pipe.filled) break;  // all coded, and no more come
        LzwPipeSlot& slot = pipe.slots[pipe.coded_count % LZW_PIPE_SLOTS];
        pthread_mutex_unlock(&pipe.lock);
        crunch_block(*pipe.encoder, slot.bytes, slot.count, *pipe.coded);
        pthread_mutex_lock(&pipe.lock);
        ++pipe.coded_count;
        // The caller, when it waits for a free slot, is woken only once
        // half the ring is free: a wake-up per block would cost more
        // than the copying.
        if (pipe.producer_waiting && pipe.filled - pipe.coded_count <= LZW_PIPE_SLOTS / 2)
            pthread_cond_broadcast(&pipe.changed);
    }
    pthread_mutex_unlock(&pipe.lock);
    pipe.coded_size = crunch_finish(*pipe.encoder, *pipe.coded);
    return nullptr;
}

}  // namespace

bool lzw_pipe_start(LzwPipe& pipe, LzwEncoder& encoder, CodedOutput& coded) {
    pipe.encoder = &encoder;
    pipe.coded = &coded;
    pipe.filled = 0;
    pipe.coded_count = 0;
    pipe.last_handed = false;
    pipe.coded_size = 0;
    pipe.producer_waiting = false;
    pipe.consumer_waiting = false;
    if (pipe.slots == nullptr) {
        pipe.slots = static_cast<LzwPipeSlot*>(std::malloc(sizeof(LzwPipeSlot) * LZW_PIPE_SLOTS));
        if (pipe.slots == nullptr) return false;
    }
    return start_thread_without_signals(&pipe.thread, pipe_main, &pipe);
}

void lzw_pipe_block(LzwPipe& pipe, const std::uint8_t* bytes, std::size_t count) {
    pthread_mutex_lock(&pipe.lock);
    if (pipe.filled - pipe.coded_count == LZW_PIPE_SLOTS) {
        pipe.producer_waiting = true;
        while (pipe.filled - pipe.coded_count > LZW_PIPE_SLOTS / 2) pthread_cond_wait(&pipe.changed, &pipe.lock);
        pipe.producer_waiting = false;
    }
    pthread_mutex_unlock(&pipe.lock);
    // The slot is free: the thread reads only slots below filled.
    LzwPipeSlot& slot = pipe.slots[pipe.filled % LZW_PIPE_SLOTS];
    std::memcpy(slot.bytes, bytes, count);
    slot.count = count;
    pthread_mutex_lock(&pipe.lock);
    ++pipe.filled;
    if (pipe.consumer_waiting) pthread_cond_broadcast(&pipe.changed);
    pthread_mutex_unlock(&pipe.lock);
}

std::int64_t lzw_pipe_finish(LzwPipe& pipe) {
    pthread_mutex_lock(&pipe.lock);
    pipe.last_handed = true;
    pthread_cond_broadcast(&pipe.changed);
    pthread_mutex_unlock(&pipe.lock);
    pthread_join(pipe.thread, nullptr);
    return pipe.coded_size;
}
