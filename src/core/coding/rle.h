// Run-length coding (the packed form): 0x90 is the repeat marker.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/coding/block_io.h"

// The encoder's state between blocks: the byte of the pending run (-1
// when no run can continue) and its copies so far, only the first of them
// written. A value-initialised record is the first-call state of a pass.
struct RleRunState {
    int last = -1;
    unsigned run = 1;
};

// Codes in[0, count) into out (room for PACKING_BUFFER_SIZE bytes, or
// 2 * count + 2) and returns the coded count, carrying the pending run in
// state. A count below BLOCK_SIZE marks the end of the data and writes
// out the pending run.
std::size_t rle_encode(RleRunState& state, const std::uint8_t* in, std::size_t count, std::uint8_t* out);

// The two ways of coding [in, end) into out (room for 2 * (end - in) + 2
// bytes), from state and leaving the pending run in it; both return the
// end of the coded bytes and give the same bytes. rle_encode takes the
// vector version where the processor has AVX2 (decided once), else the
// portable one, which scans 8 bytes at a time.
std::uint8_t* rle_encode_portable(const std::uint8_t* in, const std::uint8_t* end, std::uint8_t* out,
                                  RleRunState& state);
bool rle_avx2_supported();
// May be called only when rle_avx2_supported().
std::uint8_t* rle_encode_avx2(const std::uint8_t* in, const std::uint8_t* end, std::uint8_t* out,
                              RleRunState& state);

// The decoder of one member: whether a marker came whose count has not,
// the last byte decoded from a plain byte, and the buffer it decodes into.
struct RleDecoder {
    bool marker_seen = false;
    std::uint8_t last = 0;
    std::uint8_t staging[PACKING_BUFFER_SIZE];
};

// Clears the decoder for a new member.
void rle_decode_reset(RleDecoder& decoder);

// The two ways of copying the plain bytes at the start of [in, end) (those
// before the first marker, or all of them) to out; both return where they
// stopped, and may write up to 32 bytes past what they copy into out.
// rle_decode takes the vector version where the processor has AVX2
// (decided once), else the portable one, which scans 8 bytes at a time.
const std::uint8_t* rle_copy_plain_portable(const std::uint8_t* in, const std::uint8_t* end, std::uint8_t* out);
// May be called only when rle_avx2_supported().
const std::uint8_t* rle_copy_plain_avx2(const std::uint8_t* in, const std::uint8_t* end, std::uint8_t* out);

// Decodes count coded bytes (which must not lie in decoder.staging) and
// hands the result to write_output_block with out. Returns false once the
// output has failed.
bool rle_decode(RleDecoder& decoder, const std::uint8_t* bytes, std::size_t count, MemberOutput& out);
