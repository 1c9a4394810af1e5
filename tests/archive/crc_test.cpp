/*
 * Checks the running CRC and the password scrambling on known values and on input cut in two, the
 * CRC also against a bitwise reference. Both carry state between calls: the CRC through its start
 * argument, the scrambler through a password position that reset_scrambler rewinds.
 */
#include <gtest/gtest.h>

#include <string>

#include "archive/crc.h"
#include "cli/run_state.h"
#include "support/unit.h"

namespace {

std::uint16_t crc_text(const std::string& text, std::uint16_t start = 0) {
    return add_crc(start, text.size(), reinterpret_cast<const std::uint8_t*>(text.data()));
}

TEST(Crc, CheckValues) {
    EXPECT_EQ(crc_text("123456789"), 0xBB3D);
    EXPECT_EQ(crc_text("abc"), 0x9738);
    EXPECT_EQ(crc_text(""), 0);
    // With no bytes to add, the start value comes back unchanged.
    EXPECT_EQ(add_crc(0x1234, 0, nullptr), 0x1234);
}

// The plain bit-by-bit definition, to check the table-driven routine on
// every length and alignment.
std::uint16_t crc_by_bits(const std::string& text) {
    unsigned crc = 0;
    for (unsigned char c : text) {
        crc ^= c;
        // Low bit first: a set bit shifted out folds in 0xA001, polynomial 0x8005 with its bits
        // reversed.
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return static_cast<std::uint16_t>(crc);
}

TEST(Crc, AgreesWithTheBitwiseDefinition) {
    std::string text;
    // 167 is odd, so the first 256 steps give every byte value once: 13, 180, 91 and so on.
    for (int i = 0; i < 300; ++i) text.push_back(static_cast<char>((i * 167 + 13) & 0xFF));
    for (std::size_t start = 0; start < 9; ++start)
        for (std::size_t length = 0; length + start <= text.size(); length += 7)
            EXPECT_EQ(crc_text(text.substr(start, length)), crc_by_bits(text.substr(start, length)));
}

TEST(Crc, SplitCallsGiveTheSameValue) {
    const std::string text = "The quick brown fox jumps over the lazy dog";
    for (std::size_t split = 0; split <= text.size(); ++split) {
        std::uint16_t crc = crc_text(text.substr(0, split));
        EXPECT_EQ(crc_text(text.substr(split), crc), crc_text(text)) << split;
    }
}

std::string scrambled(const std::string& password, const std::string& data, std::size_t split) {
    options.password = password;
    options.has_password = true;
    std::string bytes = data;
    auto* p = reinterpret_cast<std::uint8_t*>(bytes.data());
    // Without this, the position left by the previous call would carry over and shift the password
    // against the data.
    reset_scrambler();
    scramble(p, split);
    scramble(p + split, bytes.size() - split);
    return bytes;
}

TEST(Scramble, SplitCallsAndRoundTrip) {
    reset_run_state();
    const std::string data = "ABCDEFGHIJ";
    const std::string whole = scrambled("XYZ", data, 0);
    // Splits 2, 4 and 7 are no multiples of 3, so the second call must resume mid-password; 10
    // leaves it no bytes.
    for (std::size_t split : {2u, 4u, 7u, 10u}) EXPECT_EQ(scrambled("XYZ", data, split), whole);
    // Bytes 0, 3, 6, 9 take the first password character.
    for (std::size_t i = 0; i < data.size(); ++i)
        EXPECT_EQ(static_cast<char>(data[i] ^ "XYZ"[i % 3]), whole[i]) << i;
    EXPECT_EQ(scrambled("XYZ", whole, 5), data);
}

TEST(Scramble, OneCharacterAndEmptyPassword) {
    reset_run_state();
    EXPECT_EQ(scrambled("K", "abc", 1), std::string({'a' ^ 'K', 'b' ^ 'K', 'c' ^ 'K'}));
    EXPECT_EQ(scrambled("", "abc", 1), "abc");
    // Drops the password the helper left in the global options.
    options = Options{};
}

}  // namespace
