/*
 * Checks the CRC routines against known values, against a bitwise reference and against each
 * other, and checks the password scrambling. add_crc takes a start value and returns the new one,
 * so a caller can pass data in pieces. The scrambler instead keeps its place in the password
 * between calls, in state that reset_scrambler clears, and takes the password from the global
 * options. The Scramble tests therefore reset the run state before they begin.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/archive/crc.h"
#include "program/cli/run_state.h"
#include "support/unit.h"
#include "support/coding_adapters.h"

namespace {

std::uint16_t crc_text(const std::string& text, std::uint16_t start = 0) {
    return add_crc(start, text.size(), reinterpret_cast<const std::uint8_t*>(text.data()));
}

// 0xBB3D is the usual check value of CRC-16 with the reflected polynomial 0xA001 and start value
// 0. A length of zero must return the start value without touching the pointer.
TEST(Crc, CheckValues) {
    EXPECT_EQ(crc_text("123456789"), 0xBB3D);
    EXPECT_EQ(crc_text("abc"), 0x9738);
    EXPECT_EQ(crc_text(""), 0);
    EXPECT_EQ(add_crc(0x1234, 0, nullptr), 0x1234);
}

// The plain bit-by-bit definition, to check the table-driven routine on
// every length and alignment.
std::uint16_t crc_by_bits(const std::string& text) {
    // Works from the lowest bit up: a single byte 0x01 passes through 0xA001 and ends as 0xC0C1.
    // The loop variable is unsigned so that bytes from 0x80 up do not set bits above the low
    // eight.
    unsigned crc = 0;
    for (unsigned char c : text) {
        crc ^= c;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return static_cast<std::uint16_t>(crc);
}

TEST(Crc, AgreesWithTheBitwiseDefinition) {
    std::string text;
    // 167 is odd, so 256 steps in a row give 256 different bytes, and the 300 bytes contain every
    // value.
    for (int i = 0; i < 300; ++i) text.push_back(static_cast<char>((i * 167 + 13) & 0xFF));
    for (std::size_t start = 0; start < 9; ++start)
        for (std::size_t length = 0; length + start <= text.size(); length += 7)
            EXPECT_EQ(crc_text(text.substr(start, length)), crc_by_bits(text.substr(start, length)));
}

TEST(Crc, SplitCallsGiveTheSameValue) {
    const std::string text = "The quick brown fox jumps over the lazy dog";
    for (std::size_t split = 0; split <= text.size(); ++split) {
        // The first result goes in as the start value of the second call. This works only as long
        // as add_crc applies no final change to its result.
        std::uint16_t crc = crc_text(text.substr(0, split));
        EXPECT_EQ(crc_text(text.substr(split), crc), crc_text(text)) << split;
    }
}

// The folding version against the table version: every length 0-300 at
// every alignment, then random lengths (across the 64-byte steps and the
// 16-byte tail), offsets and start values, on bytes that include long runs
// of zeros and of 0xFF.
TEST(Crc, CarrylessVersionAgreesWithTheTable) {
    if (!crc_clmul_supported()) GTEST_SKIP() << "no carry-less multiplication on this processor";
    // A fixed seed makes a failure repeatable.
    std::mt19937 rng(16);
    std::vector<std::uint8_t> bytes(70000);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Blocks of 1000 bytes alternate: random, zeros, random, 0xFF, then from the start again.
        // The first loop stays below byte 363, so only the random rounds reach the long runs.
        const std::size_t stretch = i / 1000 % 4;
        bytes[i] = stretch == 1 ? 0 : stretch == 3 ? 0xFF : static_cast<std::uint8_t>(rng());
    }
    for (std::size_t offset = 0; offset < 64; ++offset) {
        for (std::size_t length = 0; length <= 300; ++length) {
            const auto start = static_cast<std::uint16_t>(rng());
            ASSERT_EQ(add_crc_clmul(start, length, bytes.data() + offset),
                      add_crc_table(start, length, bytes.data() + offset))
                << "offset " << offset << " length " << length << " start " << start;
        }
    }
    for (int round = 0; round < 20000; ++round) {
        const std::size_t offset = rng() % 2000;
        const std::size_t length = rng() % (bytes.size() - offset);
        const auto start = static_cast<std::uint16_t>(rng());
        ASSERT_EQ(add_crc_clmul(start, length, bytes.data() + offset),
                  add_crc_table(start, length, bytes.data() + offset))
            << "offset " << offset << " length " << length << " start " << start;
    }
    const std::string check = "123456789123456789123456789123456789123456789123456789123456789123456789";
    const auto* text = reinterpret_cast<const std::uint8_t*>(check.data());
    // Compared with the bitwise reference, so an error shared by both fast versions would show.
    EXPECT_EQ(add_crc_clmul(0, check.size(), text), crc_by_bits(check));
}

// add_crc takes whichever version the processor runs and gives the
// table's value either way.
TEST(Crc, ChosenVersionGivesTheTableValue) {
    std::vector<std::uint8_t> bytes(100000);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
    for (std::size_t length : {0u, 1u, 63u, 64u, 65u, 32766u, 100000u})
        EXPECT_EQ(add_crc(0x5A5A, length, bytes.data()), add_crc_table(0x5A5A, length, bytes.data())) << length;
}

std::string scrambled(const std::string& password, const std::string& data, std::size_t split) {
    options.password = password;
    options.has_password = true;
    std::string bytes = data;
    auto* p = reinterpret_cast<std::uint8_t*>(bytes.data());
    // Must come after the password is set and before the first piece, but not between the pieces:
    // the second call has to carry on at the password character where the first one stopped.
    reset_scrambler();
    scramble(p, split);
    scramble(p + split, bytes.size() - split);
    return bytes;
}

TEST(Scramble, SplitCallsAndRoundTrip) {
    reset_run_state();
    const std::string data = "ABCDEFGHIJ";
    const std::string whole = scrambled("XYZ", data, 0);
    // Splits 2, 4 and 7 are no multiples of the password length 3, so the second call starts in
    // mid-password. Split 10 leaves it nothing to do.
    for (std::size_t split : {2u, 4u, 7u, 10u}) EXPECT_EQ(scrambled("XYZ", data, split), whole);
    // Bytes 0, 3, 6, 9 take the first password character.
    for (std::size_t i = 0; i < data.size(); ++i)
        EXPECT_EQ(static_cast<char>(data[i] ^ "XYZ"[i % 3]), whole[i]) << i;
    // Scrambling is an XOR, so a second pass with the same password restores the data.
    EXPECT_EQ(scrambled("XYZ", whole, 5), data);
}

TEST(Scramble, OneCharacterAndEmptyPassword) {
    reset_run_state();
    EXPECT_EQ(scrambled("K", "abc", 1), std::string({'a' ^ 'K', 'b' ^ 'K', 'c' ^ 'K'}));
    // has_password is set here as well, so the empty password itself must leave the bytes
    // unchanged.
    EXPECT_EQ(scrambled("", "abc", 1), "abc");
    // Removes the password so that later tests in the same process do not inherit it.
    options = Options{};
}

}  // namespace
