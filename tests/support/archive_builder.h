// Builds archive bytes by hand, for fixtures that the tests need exactly.
#pragma once

#include <cstdint>
#include <string>

// CRC-16 of the bytes, as an entry header carries it.
std::uint16_t crc_of(const std::string& bytes);

struct EntryLayout {
    std::uint8_t method = 2;
    std::string name;
    std::string coded;         // the entry's coded bytes
    std::uint16_t date = 0x1EE4;  // 4 Jul 1995
    std::uint16_t time = 0x6DAF;  // 13:45:30
    std::uint16_t crc = 0;
    std::int32_t length = 0;
    std::int32_t size = -1;    // -1: the size of `coded`
};

// The header and coded bytes of one entry (25-byte header for method 1).
std::string entry_bytes(const EntryLayout& layout);

// An entry of the given method whose coded bytes decode to `decoded`,
// with the CRC and length of the decoded bytes.
std::string coded_entry(std::uint8_t method, const std::string& name, const std::string& coded,
                        const std::string& decoded, std::uint16_t date = 0x1EE4, std::uint16_t time = 0x6DAF);

// A stored (method 2) entry holding `data`, with its CRC and length.
std::string stored_entry(const std::string& name, const std::string& data,
                         std::uint16_t date = 0x1EE4, std::uint16_t time = 0x6DAF);

// Coded bytes scrambled with a password (the k-th byte XORed with the
// password's character k modulo its length); scrambling again restores.
std::string scrambled(std::string bytes, const std::string& password);

// A stored entry holding `data`, its coded bytes scrambled with `password`
// (as the G switch gives it: upper case); the header describes the plain
// bytes.
std::string scrambled_stored_entry(const std::string& name, const std::string& data, const std::string& password);

// Bytes that no method makes smaller, so that they are always stored: a
// pseudo-random sequence from `seed` without two equal neighbours (no run
// for run-length coding to shorten).
std::string incompressible(std::size_t count, unsigned seed = 1);

// The end-of-archive marker.
std::string end_marker();

// Bytes given as hexadecimal pairs, blanks ignored: "41 90 03".
std::string hex_bytes(const std::string& hex);
// Bytes shown as hexadecimal pairs separated by blanks.
std::string to_hex(const std::string& bytes);
