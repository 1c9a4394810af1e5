// Old crunch decoding (methods 5, 6 and 7): fixed 12-bit codes naming the
// slots of a hashed string table of 4,096 slots.
#pragma once

#include <cstdint>
#include <cstdio>

// selector 0: mid-square hash (methods 5, 6); 1: product hash (method 7).
void old_decrunch_start(int selector, std::FILE* archive);
// Returns BLOCK_SIZE when output_buffer was filled, else the bytes in it
// once the entry's coded bytes are used up.
int old_decrunch_block(std::FILE* archive);

std::uint16_t midsquare_hash(std::uint16_t pred, std::uint8_t c);
std::uint16_t product_hash(std::uint16_t pred, std::uint8_t c);
std::uint16_t find_free_slot(std::uint16_t pred, std::uint8_t c);
