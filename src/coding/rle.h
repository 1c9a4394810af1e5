// Run-length coding (the packed form): 0x90 is the repeat marker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Puts the encoder in its first-call state for a new pass over a file.
void rle_encode_reset();

// Codes the first count bytes of input_buffer into packing_buffer (from
// its start) and returns the coded count. A count below BLOCK_SIZE marks
// the end of the data and writes out the pending run.
std::size_t rle_encode(std::size_t count);

// The encoder's state between blocks: the byte of the pending run (-1
// when no run can continue) and its copies so far, only the first of them
// written.
struct RleRunState {
    int last = -1;
    unsigned run = 1;
};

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

// Clears the decoder's marker-seen state, for a new member.
void rle_decode_reset();

// Decodes count coded bytes and hands the result to write_output_block
// with out, through packing_buffer.
void rle_decode(const std::uint8_t* bytes, std::size_t count, std::FILE* out);
