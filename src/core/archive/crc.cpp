// CRC-16 over member data, and the password scrambler.
//
// The CRC is the reflected CRC-16 with polynomial 0xA001, initial value 0
// and no final XOR; its check value over "123456789" is 0xBB3D. The
// portable version is table driven: eight bytes per step through eight
// tables (table k gives the effect of a byte followed by k zero bytes),
// then one lookup per byte for the rest. Where the processor multiplies
// without carries, add_crc goes to the folding version in crc_fold.cpp
// instead; the choice is made once, on the first call.

#include "core/archive/crc.h"

#include <array>

#include "core/archive/byte_order.h"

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

using CrcTables = std::array<std::array<std::uint16_t, 256>, 8>;

constexpr CrcTables make_crc_tables() {
    CrcTables tables{};
    tables[0] = make_crc_table();
    for (std::size_t k = 1; k < 8; ++k)
        for (unsigned i = 0; i < 256; ++i)
            tables[k][i] = static_cast<std::uint16_t>((tables[k - 1][i] >> 8) ^ tables[0][tables[k - 1][i] & 0xFF]);
    return tables;
}

constexpr CrcTables crc_tables = make_crc_tables();
constexpr std::array<std::uint16_t, 256> crc_table = crc_tables[0];
static_assert(crc_table[1] == 0xC0C1 && crc_table[2] == 0xC181 && crc_table[128] == 0xA001 &&
              crc_table[255] == 0x4040);

}  // namespace

std::uint16_t add_crc_table(std::uint16_t crc, std::size_t count, const std::uint8_t* bytes) {
    unsigned value = crc;
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const std::uint64_t word = load_le64(bytes + i) ^ value;
        value = crc_tables[7][word & 0xFF] ^ crc_tables[6][(word >> 8) & 0xFF] ^
                crc_tables[5][(word >> 16) & 0xFF] ^ crc_tables[4][(word >> 24) & 0xFF] ^
                crc_tables[3][(word >> 32) & 0xFF] ^ crc_tables[2][(word >> 40) & 0xFF] ^
                crc_tables[1][(word >> 48) & 0xFF] ^ crc_tables[0][word >> 56];
    }
    for (; i < count; ++i) value = crc_table[(value ^ bytes[i]) & 0xFF] ^ (value >> 8);
    return static_cast<std::uint16_t>(value);
}

std::uint16_t add_crc(std::uint16_t crc, std::size_t count, const std::uint8_t* bytes) {
    using Route = std::uint16_t (*)(std::uint16_t, std::size_t, const std::uint8_t*);
    static const Route route = crc_clmul_supported() ? add_crc_clmul : add_crc_table;
    return route(crc, count, bytes);
}

void scramble(Scrambler& scrambler, std::uint8_t* bytes, std::size_t count) {
    const std::size_t length = scrambler.length;
    if (length == 0 || scrambler.key == nullptr) return;
    const std::uint8_t* const key = scrambler.key;
    std::size_t position = scrambler.position % length;
    for (std::size_t i = 0; i < count; ++i) {
        bytes[i] ^= key[position];
        if (++position == length) position = 0;
    }
    scrambler.position = position;
}
