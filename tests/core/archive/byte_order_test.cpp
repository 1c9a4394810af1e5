// Little-endian loads and stores: the byte layout of each width at every
// alignment, and that a store touches only its own bytes.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "core/archive/byte_order.h"

namespace {

TEST(ByteOrder, LayoutAtEveryAlignment) {
    for (std::size_t at = 0; at < 8; ++at) {
        std::uint8_t bytes[24];
        std::memset(bytes, 0xEE, sizeof bytes);
        store_le64(bytes + at, 0x0807060504030201ull);
        for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(bytes[at + i], i + 1) << at;
        EXPECT_EQ(bytes[at + 8], 0xEE) << at;
        if (at > 0) {
            EXPECT_EQ(bytes[at - 1], 0xEE) << at;
        }
        EXPECT_EQ(load_le64(bytes + at), 0x0807060504030201ull) << at;
        EXPECT_EQ(load_le32(bytes + at + 1), 0x05040302u) << at;
        EXPECT_EQ(load_le16(bytes + at + 6), 0x0807u) << at;

        store_le32(bytes + at, 0xA1B2C3D4u);
        EXPECT_EQ(bytes[at], 0xD4) << at;
        EXPECT_EQ(bytes[at + 3], 0xA1) << at;
        EXPECT_EQ(bytes[at + 4], 5) << at;  // the rest of the 64-bit value stays
        store_le16(bytes + at + 4, 0xFF10);
        EXPECT_EQ(bytes[at + 4], 0x10) << at;
        EXPECT_EQ(bytes[at + 5], 0xFF) << at;
        EXPECT_EQ(bytes[at + 6], 7) << at;
        EXPECT_EQ(load_le64(bytes + at), 0x0807FF10A1B2C3D4ull) << at;
    }
}

}  // namespace
