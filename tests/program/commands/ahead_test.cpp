// The digest that ties a member decoded ahead to the bytes the main
// thread reads: the same however the bytes are cut into reads, and
// different when any byte differs.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "program/commands/ahead.h"

namespace {

// Cuts the bytes into random pieces, each from 0 to largest bytes long, and adds them in order to
// one digest, so its state must carry over from call to call. The generator is passed by
// reference, so repeated calls go on with its sequence instead of repeating the same cuts. With
// largest 0 the loop would never end for a non-empty input.
std::uint64_t digest_in_pieces(const std::vector<std::uint8_t>& bytes, std::mt19937& rng, std::size_t largest) {
    CodedDigest digest;
    std::size_t at = 0;
    while (at < bytes.size()) {
        // A piece of 0 bytes is allowed: adding nothing must leave the digest as it was.
        std::size_t piece = std::uniform_int_distribution<std::size_t>(0, largest)(rng);
        if (piece > bytes.size() - at) piece = bytes.size() - at;
        digest_add(digest, bytes.data() + at, piece);
        at += piece;
    }
    return digest_value(digest);
}

TEST(CodedDigest, TheSameHoweverTheBytesAreCut) {
    std::mt19937 rng(5);
    // Lengths just below, at and above 8 and 16, and 65543 = 65536 + 7. For 0 the helper adds
    // nothing at all, while whole gets one empty add.
    for (const std::size_t size : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 1000u, 65543u}) {
        std::vector<std::uint8_t> bytes(size);
        for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(rng());
        CodedDigest whole;
        digest_add(whole, bytes.data(), bytes.size());
        for (const std::size_t largest : {1u, 3u, 9u, 4096u}) {
            for (int round = 0; round < 5; ++round)
                EXPECT_EQ(digest_in_pieces(bytes, rng, largest), digest_value(whole)) << size << " " << largest;
        }
    }
}

TEST(CodedDigest, AnyChangedByteOrLengthChangesIt) {
    std::mt19937 rng(9);
    // 301 = 37 * 8 + 5, so the changed positions include a tail shorter than eight bytes.
    std::vector<std::uint8_t> bytes(301);
    for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(rng());
    CodedDigest original;
    digest_add(original, bytes.data(), bytes.size());
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        // No mask is zero, so the XOR really changes the byte: its lowest bit, its highest, or all
        // eight.
        for (const std::uint8_t flip : {0x01, 0x80, 0xFF}) {
            std::vector<std::uint8_t> changed = bytes;
            changed[at] ^= flip;
            CodedDigest digest;
            digest_add(digest, changed.data(), changed.size());
            EXPECT_NE(digest_value(digest), digest_value(original)) << "byte " << at;
        }
    }
    // Zero bytes added at the end: the unfinished word alone cannot tell.
    for (std::size_t extra = 1; extra <= 9; ++extra) {
        std::vector<std::uint8_t> longer = bytes;
        longer.resize(bytes.size() + extra, 0);
        CodedDigest digest;
        digest_add(digest, longer.data(), longer.size());
        EXPECT_NE(digest_value(digest), digest_value(original)) << extra;
    }
}

}  // namespace
