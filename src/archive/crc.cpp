// CRC-16 over member data, and the password scrambler.
//
// The CRC is the reflected CRC-16 with polynomial 0xA001, initial value 0
// and no final XOR; its check value over "123456789" is 0xBB3D. It is
// table driven, one lookup per byte.

#include "archive/crc.h"

#include <array>

#include "cli/run_state.h"

namespace {

constexpr std::array<std::uint16_t, 256> make_crc_table() {
    std::array<std::uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned value = i;
        for (int bit = 0; bit < 8; ++bit) value = (value & 1) ? (value >> 1) ^ 0xA001 : value >> 1;
        table[i] = static_cast<std::uint16_t>(value);
    }
    return table;
}

constexpr std::array<std::uint16_t, 256> crc_table = make_crc_table();
static_assert(crc_table[1] == 0xC0C1 && crc_table[2] == 0xC181 && crc_table[128] == 0xA001 &&
              crc_table[255] == 0x4040);

// Index of the next password character to use.
std::size_t scramble_position = 0;

}  // namespace

std::uint16_t add_crc(std::uint16_t crc, std::size_t count, const std::uint8_t* bytes) {
    unsigned value = crc;
    for (std::size_t i = 0; i < count; ++i) value = crc_table[(value ^ bytes[i]) & 0xFF] ^ (value >> 8);
    return static_cast<std::uint16_t>(value);
}

void reset_scrambler() { scramble_position = 0; }

void scramble(std::uint8_t* bytes, std::size_t count) {
    const std::string& password = options.password;
    const std::size_t length = password.size();
    if (length == 0) return;
    std::size_t position = scramble_position % length;
    for (std::size_t i = 0; i < count; ++i) {
        bytes[i] ^= static_cast<std::uint8_t>(password[position]);
        if (++position == length) position = 0;
    }
    scramble_position = position;
}
