// A member's coded bytes made in memory by the encoders, and the memory
// ends a decoder reads from and writes to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/coding/lzw.h"
#include "core/coding/rle.h"
#include "core/coding/squeeze.h"

// A source reading data from position on.
struct MemorySource {
    const std::string* data;
    std::size_t position = 0;
};
long read_memory(void* context, std::uint8_t* bytes, std::size_t want);

// A sink appending to the std::string at context.
int append_to_string(void* context, const std::uint8_t* bytes, std::size_t count);

// The run-length form of data, coded block by block with state.
std::string rle_form(RleRunState& state, const std::string& data);

// Huffman coding of the run-length form packed, tree first.
std::string squeezed(SqueezeEncoder& e, const std::string& packed);

// LZW coding of data with e: method 9 with squash, else 8 (width byte
// first; data is then the run-length form).
std::string crunched(LzwEncoder& e, const std::string& data, bool squash);
