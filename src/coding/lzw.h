// Dynamic LZW coding: method 8 (run-length form, 9 to 12 bit codes) and
// method 9 (file bytes, 9 to 13 bit codes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// The two crunch work tables, allocated on first use by any crunch coder
// and kept until the program ends.
constexpr std::size_t CRUNCH_TABLE_ENTRIES = 10007;
extern std::uint32_t* crunch_table;       // 10,007 entries of 32 bits
extern std::uint16_t* crunch_code_table;  // 10,007 entries of 16 bits
void allocate_crunch_tables();

// Encoder, in calling order for one file.
void crunch_start(const std::uint8_t* first_byte);
void crunch_block(const std::uint8_t* bytes, std::size_t count, std::FILE* archive);
std::int32_t crunch_finish(std::FILE* archive);
void crunch_flush(std::FILE* archive);

// Decodes a whole entry: selector 0 for method 8, 1 for method 9.
void decrunch_member(int selector, std::FILE* archive, std::FILE* out);
