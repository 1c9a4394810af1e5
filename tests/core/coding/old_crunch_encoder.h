// Test-only encoder for the old crunch code stream (methods 5 to 7), built
// from the decoder's table rules so that round trips can exercise it: each
// code is the slot of its string, and after each code the string before it
// plus the first byte of the current one is added, until 3,840 strings have
// been added. It keeps its own table and hashes, independent of the decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct OldCrunchCoded {
    std::string bytes;                     // the coded bytes
    std::vector<std::uint16_t> codes;      // the codes written, in order
    std::vector<std::size_t> string_ends;  // offset in the data after each code's string
    unsigned strings_added = 0;
};

// Codes data (at least one byte) with the mid-square hash (methods 5 and 6)
// or the product hash (method 7).
OldCrunchCoded old_crunch_encode(const std::string& data, bool product);

// Packs 12-bit codes, two in three bytes, an odd last code in two bytes.
std::string pack_old_crunch_codes(const std::vector<std::uint16_t>& codes);

// The slot of the single-byte string c in a freshly built table.
std::uint16_t old_crunch_root_slot(std::uint8_t c, bool product);
