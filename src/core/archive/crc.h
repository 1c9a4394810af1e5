// CRC-16 of member data, and password scrambling of coded bytes.
#pragma once

#include <cstddef>
#include <cstdint>

// Adds count bytes to the running CRC-16 (reflected, polynomial 0xA001,
// initial value 0, no final XOR) and returns the new value.
// Runs through add_crc_clmul where the processor has carry-less
// multiplication (decided once, on the first call), else add_crc_table.
std::uint16_t add_crc(std::uint16_t crc, std::size_t count, const std::uint8_t* bytes);

// The two ways of computing add_crc, for tests and benchmarks; both give
// exactly add_crc's value. The table version runs everywhere.
std::uint16_t add_crc_table(std::uint16_t crc, std::size_t count, const std::uint8_t* bytes);
// Whether this processor runs add_crc_clmul (x86 with PCLMULQDQ).
bool crc_clmul_supported();
// Folds 64 bytes per step with carry-less multiplications; may be called
// only when crc_clmul_supported().
std::uint16_t add_crc_clmul(std::uint16_t crc, std::size_t count, const std::uint8_t* bytes);

// Password scrambling of one member's coded bytes. The key is not owned:
// it must outlive the record. A member's coded bytes begin with position 0.
struct Scrambler {
    const std::uint8_t* key = nullptr;
    std::size_t length = 0;    // 0: no scrambling
    std::size_t position = 0;  // index of the next key byte to use
};

// XORs count bytes in place with the key, continuing at the scrambler's
// position. The same call scrambles and unscrambles. Does nothing without
// a key or with an empty one.
void scramble(Scrambler& scrambler, std::uint8_t* bytes, std::size_t count);
