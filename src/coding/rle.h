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

// Clears the decoder's marker-seen state, for a new member.
void rle_decode_reset();

// Decodes count coded bytes and hands the result to write_output_block
// with out, through packing_buffer.
void rle_decode(const std::uint8_t* bytes, std::size_t count, std::FILE* out);
