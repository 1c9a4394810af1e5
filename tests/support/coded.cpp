/*
 * Runs the encoders over whole strings and collects their coded bytes in memory, cutting the input
 * into blocks of at most BLOCK_SIZE. The encoder state belongs to the caller and is restarted by
 * each helper, so one object can serve several strings in turn. Sink faults gather in the coded
 * output and are checked once, after the last call.
 */
#include "support/coded.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

long read_memory(void* context, std::uint8_t* bytes, std::size_t want) {
    auto* m = static_cast<MemorySource*>(context);
    // At the end of the data this is 0, which the caller sees as a read of no bytes. The position
    // must not pass the size, or the unsigned subtraction would wrap.
    const std::size_t n = std::min(want, m->data->size() - m->position);
    std::memcpy(bytes, m->data->data() + m->position, n);
    m->position += n;
    return static_cast<long>(n);
}

int append_to_string(void* context, const std::uint8_t* bytes, std::size_t count) {
    static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(bytes), count);
    return 0;
}

std::string rle_form(RleRunState& state, const std::string& data) {
    state = RleRunState{};
    std::string out;
    std::vector<std::uint8_t> coded(PACKING_BUFFER_SIZE);
    std::size_t at = 0;
    for (;;) {
        const std::size_t n = std::min(BLOCK_SIZE, data.size() - at);
        const std::size_t r =
            rle_encode(state, reinterpret_cast<const std::uint8_t*>(data.data()) + at, n, coded.data());
        out.append(reinterpret_cast<const char*>(coded.data()), r);
        at += n;
        // The last block is always a short one: data of exactly one BLOCK_SIZE takes a second call
        // with 0 bytes, and empty data takes a single such call.
        if (n < BLOCK_SIZE) return out;
    }
}

std::string squeezed(SqueezeEncoder& e, const std::string& packed) {
    std::string out;
    CodedOutput coded;
    coded.sink = ByteSink{append_to_string, &out};
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(packed.data());
    squeeze_start(e);
    // Counting has to see all the bytes before the tree is built, so the input is walked twice, in
    // the same blocks.
    for (std::size_t at = 0; at < packed.size(); at += BLOCK_SIZE)
        squeeze_count(e, bytes + at, std::min(BLOCK_SIZE, packed.size() - at));
    squeeze_build(e);
    squeeze_write_tree(e);
    for (std::size_t at = 0; at < packed.size(); at += BLOCK_SIZE)
        squeeze_encode(e, bytes + at, std::min(BLOCK_SIZE, packed.size() - at), 1, coded);
    // The closing call passes no bytes and a source count of 0, where the calls for data pass 1.
    squeeze_encode(e, nullptr, 0, 0, coded);
    EXPECT_TRUE(coded.fault.ok());
    return out;
}

std::string crunched(LzwEncoder& e, const std::string& data, bool squash) {
    std::string out;
    CodedOutput coded;
    coded.sink = ByteSink{append_to_string, &out};
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
    // The start call only looks at the first byte; the loop below still begins at offset 0. For
    // empty data the pointer leads to the string's terminating zero.
    crunch_start(e, squash, bytes);
    for (std::size_t at = 0; at < data.size(); at += BLOCK_SIZE)
        crunch_block(e, bytes + at, std::min(BLOCK_SIZE, data.size() - at), coded);
    crunch_finish(e, coded);
    crunch_flush(e, coded);
    EXPECT_TRUE(coded.fault.ok());
    return out;
}
