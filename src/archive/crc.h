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

// Restarts the password at its first character.
void reset_scrambler();

// XORs count bytes in place with the password, continuing at the current
// password position. The same call scrambles and unscrambles. Does
// nothing without a password or with an empty one.
void scramble(std::uint8_t* bytes, std::size_t count);
