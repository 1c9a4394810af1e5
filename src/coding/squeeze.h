// Squeeze: a static Huffman code (at most 16 bits per code word) over the
// packed form, with an end symbol.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Encoder, in calling order.
void squeeze_start();
void squeeze_count(const std::uint8_t* bytes, std::size_t count);
// Builds the code; returns the squeezed size (tree and coded bits).
std::int32_t squeeze_build();
// Puts the node count and tree records at the start of output_buffer;
// returns their size in bytes.
std::int32_t squeeze_write_tree();
// Codes count bytes; a source_count of 0 marks the last call, which codes
// the end symbol and writes out everything. Returns the coded bytes this
// call produced.
std::int32_t squeeze_encode(const std::uint8_t* bytes, std::size_t count,
                            std::size_t source_count, std::FILE* archive);

// Decoder. unsqueeze_start reads the tree from the member's first block
// (an invalid node count ends the run). unsqueeze_block decodes up to
// BLOCK_SIZE bytes of the packed form into output_buffer and returns the
// count; a count below BLOCK_SIZE ends the member (also on damaged data).
void unsqueeze_start(std::FILE* archive);
int unsqueeze_block(std::FILE* archive);
