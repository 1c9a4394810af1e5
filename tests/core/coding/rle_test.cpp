// Run-length coding: exact packed bytes, runs across blocks, the marker,
// and decoding with a marker split between calls.

#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "program/cli/run_state.h"
#include "core/coding/rle.h"
#include "support/archive_builder.h"
#include "support/unit.h"
#include "support/coding_adapters.h"

namespace {

// Codes each block with one rle_encode call, from a fresh pass; returns
// what each call wrote.
std::vector<std::string> encode_blocks(const std::vector<std::string>& blocks) {
    rle_encode_reset();
    std::vector<std::string> coded;
    for (const std::string& block : blocks) {
        std::memcpy(input_buffer, block.data(), block.size());
        const std::size_t n = rle_encode(block.size());
        coded.emplace_back(reinterpret_cast<const char*>(packing_buffer), n);
    }
    return coded;
}

// Codes data (shorter than a block) in one pass of one call.
std::string encode(const std::string& data) { return encode_blocks({data})[0]; }

// Codes data of any length the way the packing driver does: full blocks,
// then the short (possibly empty) block that ends the data.
std::string encode_file(const std::string& data) {
    std::vector<std::string> blocks;
    std::size_t at = 0;
    for (;;) {
        const std::size_t n = std::min(BLOCK_SIZE, data.size() - at);
        blocks.push_back(data.substr(at, n));
        at += n;
        if (n < BLOCK_SIZE) break;
    }
    std::string coded;
    for (const std::string& part : encode_blocks(blocks)) coded += part;
    return coded;
}

// Decodes each piece with one rle_decode call for one member; returns
// what reached the output stream.
std::string decode_pieces(const std::vector<std::string>& pieces) {
    TempFile out;
    rle_decode_reset();
    for (const std::string& piece : pieces) {
        std::memcpy(input_buffer, piece.data(), piece.size());
        rle_decode(input_buffer, piece.size(), out.stream());
    }
    return out.contents();
}

std::string decode(const std::string& coded) {
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < coded.size(); at += BLOCK_SIZE) pieces.push_back(coded.substr(at, BLOCK_SIZE));
    if (pieces.empty()) pieces.emplace_back();
    return decode_pieces(pieces);
}

// Byte-at-a-time coder written straight from the format's rules, as an
// oracle for the block-scanning one: one pass, one call per block.
std::string reference_encode(const std::string& data) {
    std::string out;
    int last = -1;
    unsigned run = 1;
    auto put_run = [&] {
        if (run == 2) out += static_cast<char>(last);
        if (run >= 3) {
            out += '\x90';
            out += static_cast<char>(run);
        }
        run = 1;
    };
    for (const char ch : data) {
        const int c = static_cast<unsigned char>(ch);
        if (c == last && run < 255) {
            ++run;
            continue;
        }
        put_run();
        out += ch;
        last = c;
        if (c == 0x90) {
            out += '\0';
            last = -1;
        }
    }
    put_run();
    return out;
}

// Data with plain stretches, runs of every length class (including runs
// past 255 and runs of 0x90) and marker bytes, placed so that they meet
// block boundaries at varying offsets.
std::string mixed_data(std::size_t length, unsigned seed) {
    std::string data;
    std::uint32_t state = seed * 2654435761u + 1;
    auto next = [&] {
        state = state * 1103515245u + 12345u;
        return state >> 8;
    };
    while (data.size() < length) {
        const unsigned kind = next() % 8;
        const char byte = static_cast<char>(next() % 4 == 0 ? 0x90 : next());
        std::size_t n;
        if (kind < 4) {
            n = next() % 40;  // plain stretch
            for (std::size_t i = 0; i < n; ++i) data += static_cast<char>(next());
            continue;
        }
        if (kind == 4) n = 1 + next() % 3;
        else if (kind == 5) n = 250 + next() % 12;
        else if (kind == 6) n = 500 + next() % 300;
        else n = 3 + next() % 20;
        data.append(n, byte);
    }
    data.resize(length);
    return data;
}

TEST(RleEncode, PackedFormOfWholeFiles) {
    reset_run_state();
    struct Case {
        std::string data;
        const char* packed;
    };
    const std::vector<Case> cases = {
        {hex_bytes("41 42"), "41 42"},
        {hex_bytes("41 41"), "41 41"},
        {hex_bytes("41 41 41"), "41 90 03"},
        {hex_bytes("90"), "90 00"},
        {hex_bytes("90 90 90"), "90 00 90 00 90 00"},
        {std::string(255, 'A'), "41 90 FF"},
        {std::string(256, 'A'), "41 90 FF 41"},
        {std::string(257, 'A'), "41 90 FF 41 41"},
        {std::string(258, 'A'), "41 90 FF 41 90 03"},
        {std::string(510, 'A'), "41 90 FF 41 90 FF"},
        {hex_bytes("41 41 41 90"), "41 90 03 90 00"},
        {hex_bytes("90 41 41 41"), "90 00 41 90 03"},
        {hex_bytes("41 90 41 41"), "41 90 00 41 41"},  // 0x90 breaks the run of 41
        {hex_bytes("00 00 00 01 01 02"), "00 90 03 01 01 02"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(to_hex(encode(c.data)), c.packed) << to_hex(c.data);
}

TEST(RleEncode, RunContinuesIntoTheNextBlock) {
    reset_run_state();
    std::string full(BLOCK_SIZE - 4, '\0');
    for (std::size_t i = 0; i < full.size(); ++i) full[i] = static_cast<char>('a' + i % 26);
    full += "AAAA";
    const auto coded = encode_blocks({full, "AAB"});
    EXPECT_EQ(coded[0], full.substr(0, BLOCK_SIZE - 3));  // the run's first A only
    EXPECT_EQ(to_hex(coded[1]), "90 06 42");
}

TEST(RleEncode, EmptyLastBlockWritesThePendingRunOnce) {
    reset_run_state();
    std::string full(BLOCK_SIZE - 5, 'q');
    full[0] = 'p';
    full += "ZZZZZ";
    // The q run also reaches 255 several times inside the block.
    rle_encode_reset();
    std::memcpy(input_buffer, full.data(), full.size());
    const std::string first(reinterpret_cast<const char*>(packing_buffer), rle_encode(BLOCK_SIZE));
    EXPECT_EQ(first.substr(first.size() - 1), "Z");
    EXPECT_EQ(to_hex(std::string(reinterpret_cast<const char*>(packing_buffer), rle_encode(0))), "90 05");
    EXPECT_EQ(rle_encode(0), 0u);
    EXPECT_EQ(decode(first + hex_bytes("90 05")), full);

    // A short last block writes the run; an empty call after it adds nothing.
    const auto coded = encode_blocks({full, "ZZ", ""});
    EXPECT_EQ(to_hex(coded[1]), "90 07");
    EXPECT_EQ(coded[2], "");
}

TEST(RleEncode, WorstCaseBlockFillsThePackingBuffer) {
    reset_run_state();
    // 32,766 = 128 * 255 + 126: the first block leaves a run of 126 pending.
    const auto coded = encode_blocks({std::string(BLOCK_SIZE, 'a'), std::string(BLOCK_SIZE, '\x90'), ""});
    std::string worst = hex_bytes("90 7E");
    for (std::size_t i = 0; i < BLOCK_SIZE; ++i) worst += hex_bytes("90 00");
    ASSERT_EQ(coded[1].size(), PACKING_BUFFER_SIZE);
    EXPECT_EQ(coded[1], worst);
    EXPECT_EQ(coded[2], "");
}

TEST(RleEncode, MatchesByteAtATimeCodingAcrossBlocks) {
    reset_run_state();
    for (unsigned seed = 1; seed <= 6; ++seed) {
        for (std::size_t length : {1u, 7u, 100u, 32765u, 32766u, 32767u, 65532u, 70000u}) {
            const std::string data = mixed_data(length, seed + static_cast<unsigned>(length));
            const std::string coded = encode_file(data);
            ASSERT_EQ(coded, reference_encode(data)) << "seed " << seed << " length " << length;
            ASSERT_EQ(decode(coded), data) << "seed " << seed << " length " << length;
        }
    }
}

// Bytes for comparing the two encoder versions: plain stretches, runs of
// 2 to 40, runs around the 255 limit, and 0x90 bytes (alone and in runs),
// with many pairs and markers on 8- and 32-byte edges.
std::vector<std::uint8_t> scan_edges_data(std::size_t length, std::mt19937& rng) {
    std::vector<std::uint8_t> data;
    while (data.size() < length) {
        const unsigned kind = rng() % 16;
        const auto byte = static_cast<std::uint8_t>(rng() % 3 == 0 ? 0x90 : rng());
        if (kind < 7) {
            data.push_back(static_cast<std::uint8_t>(rng()));
        } else if (kind < 10) {
            data.insert(data.end(), 2 + rng() % 39, byte);
        } else if (kind == 10) {
            data.insert(data.end(), 253 + rng() % 6, byte);
        } else if (kind == 11) {
            data.push_back(0x90);
        } else {
            // A pair or a marker just before, at or after a lane edge.
            const std::size_t edge = (data.size() | 31) + 1;
            while (data.size() + 2 < edge + rng() % 3) data.push_back(static_cast<std::uint8_t>(rng() | 1));
            data.push_back(kind == 12 ? 0x90 : byte);
            if (kind != 12) data.push_back(byte);
        }
    }
    data.resize(length);
    return data;
}

// Codes bytes with one version, cut at the given lengths, from state.
std::string encode_with(bool vector, const std::uint8_t* bytes, const std::vector<std::size_t>& cuts,
                        RleRunState& state) {
    std::vector<std::uint8_t> out;
    std::string coded;
    for (const std::size_t n : cuts) {
        out.assign(2 * n + 2, 0);
        const std::uint8_t* const end = bytes + n;
        std::uint8_t* const stop = vector ? rle_encode_avx2(bytes, end, out.data(), state)
                                          : rle_encode_portable(bytes, end, out.data(), state);
        coded.append(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(stop - out.data()));
        bytes = end;
    }
    return coded;
}

// The AVX2 version against the portable one: every length 0-300 at every
// alignment from several pending runs, then random blocks cut at random
// places, so that runs and marker bytes cross lane and block edges.
TEST(RleEncode, VectorVersionAgreesWithThePortableOne) {
    if (!rle_avx2_supported()) GTEST_SKIP() << "no AVX2 on this processor";
    std::mt19937 rng(90);
    const std::vector<std::uint8_t> data = scan_edges_data(400000, rng);
    const RleRunState starts[] = {{-1, 1}, {data[64], 1}, {data[64], 200}, {data[64], 254}, {data[64], 255}, {0x41, 7}};
    for (std::size_t offset = 0; offset < 64; ++offset) {
        for (std::size_t length = 0; length <= 300; ++length) {
            for (const RleRunState& start : starts) {
                RleRunState portable = start;
                RleRunState vector = start;
                const std::uint8_t* at = data.data() + 64 + offset + length * 97;
                ASSERT_EQ(encode_with(true, at, {length}, vector), encode_with(false, at, {length}, portable))
                    << "offset " << offset << " length " << length << " pending " << start.last << "x" << start.run;
                ASSERT_EQ(vector.last, portable.last);
                ASSERT_EQ(vector.run, portable.run);
            }
        }
    }
    for (int round = 0; round < 200; ++round) {
        std::vector<std::size_t> cuts;
        std::size_t total = 0;
        for (std::size_t n; total < 100000; total += n) {
            n = rng() % 4 == 0 ? rng() % 40 : rng() % 3000;
            cuts.push_back(n);
        }
        const std::size_t from = rng() % (data.size() - total);
        RleRunState portable;
        RleRunState vector;
        ASSERT_EQ(encode_with(true, data.data() + from, cuts, vector), encode_with(false, data.data() + from, cuts, portable))
            << "round " << round;
        ASSERT_EQ(vector.last, portable.last);
        ASSERT_EQ(vector.run, portable.run);
    }
}

// Runs of exactly 255 and 256 bytes ending at every place in a lane,
// coded whole by both versions and by the byte-at-a-time coder.
TEST(RleEncode, RunsAtTheLimitInEveryLanePosition) {
    reset_run_state();
    for (const std::size_t run : {254u, 255u, 256u, 510u, 511u}) {
        for (std::size_t lead = 0; lead < 40; ++lead) {
            for (const char byte : {'\x90', 'r'}) {
                std::string data;
                for (std::size_t i = 0; i < lead; ++i) data += static_cast<char>('a' + i % 2);
                data.append(run, byte);
                data += "xy";
                const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
                RleRunState portable;
                // The data ends in a plain byte: nothing is left pending.
                const std::string coded = encode_with(false, bytes, {data.size()}, portable);
                ASSERT_EQ(portable.run, 1u);
                ASSERT_EQ(coded, reference_encode(data)) << "run " << run << " lead " << lead;
                if (rle_avx2_supported()) {
                    RleRunState vector;
                    ASSERT_EQ(encode_with(true, bytes, {data.size()}, vector), coded)
                        << "run " << run << " lead " << lead;
                }
                ASSERT_EQ(encode(data), reference_encode(data));
            }
        }
    }
}

// The plain-byte copy of the decoder, both versions, against a byte search:
// every length 0-300 at every alignment, with no marker or one at every
// place (a second one after it), so that the marker falls in every lane
// of a word and of a vector and in the tail each leaves. Each stops at the
// first marker, copies exactly the bytes before it and writes at most 32
// bytes past them.
TEST(RleDecode, PlainCopyStopsAtTheFirstMarkerInEveryVersion) {
    constexpr std::size_t SLACK = 32;
    constexpr std::uint8_t UNTOUCHED = 0xA5;
    std::mt19937 rng(31);
    std::vector<std::uint8_t> data(512 + 64);
    for (std::uint8_t& b : data) {
        b = static_cast<std::uint8_t>(rng());
        if (b == 0x90) b = 0x91;
    }
    for (std::size_t offset = 0; offset < 40; ++offset) {
        for (std::size_t length = 0; length <= 300; ++length) {
            for (std::size_t marker = 0; marker <= length; ++marker) {
                std::vector<std::uint8_t> in(data.begin() + static_cast<long>(offset),
                                             data.begin() + static_cast<long>(offset + length));
                if (marker < length) in[marker] = 0x90;
                if (marker + 5 < length) in[marker + 5] = 0x90;
                const std::size_t expected = marker;  // where the first marker is, or the end
                for (const bool vector : {false, true}) {
                    if (vector && !rle_avx2_supported()) continue;
                    std::vector<std::uint8_t> out(length + SLACK + 8, UNTOUCHED);
                    const std::uint8_t* const begin = in.data();
                    const std::uint8_t* const stop =
                        vector ? rle_copy_plain_avx2(begin, begin + length, out.data())
                               : rle_copy_plain_portable(begin, begin + length, out.data());
                    const std::string how = (vector ? "vector" : "portable") + std::string(" offset ") +
                                            std::to_string(offset) + " length " + std::to_string(length) +
                                            " marker " + std::to_string(marker);
                    ASSERT_EQ(static_cast<std::size_t>(stop - begin), expected) << how;
                    ASSERT_TRUE(std::equal(begin, begin + expected, out.begin())) << how;
                    for (std::size_t i = expected + SLACK; i < out.size(); ++i)
                        ASSERT_EQ(out[i], UNTOUCHED) << how << " at " << i;
                }
                if (marker == length) break;
            }
        }
    }
}

TEST(RleDecode, CodedBytesToData) {
    reset_run_state();
    struct Case {
        const char* coded;
        const char* data;
    };
    const std::vector<Case> cases = {
        {"41 90 01", "41"},
        {"41 90 02", "41 41"},
        {"41 90 00", "41 90"},
        {"41 90 00 90 03", "41 90 41 41"},  // 90 00 does not change the repeated byte
        {"41 90 03 42 90 02", "41 41 41 42 42"},
        {"41 90", "41"},                    // a marker without a count adds nothing
        {"90 03 41", "00 00 41"},           // a count before any plain byte repeats 00
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(to_hex(decode(hex_bytes(c.coded))), c.data) << c.coded;
}

TEST(RleDecode, MarkerSplitBetweenCalls) {
    reset_run_state();
    EXPECT_EQ(decode_pieces({hex_bytes("41 90"), hex_bytes("05")}), std::string(5, 'A'));
    EXPECT_EQ(decode_pieces({hex_bytes("41"), hex_bytes("90"), "", hex_bytes("00 42")}), hex_bytes("41 90 42"));
    // A new member starts with no marker and a last byte of 0.
    EXPECT_EQ(decode_pieces({hex_bytes("41 90")}), "A");
    EXPECT_EQ(to_hex(decode_pieces({hex_bytes("90 02")})), "00");
}

// The decoder copies plain bytes a word at a time and stops at the first
// marker in the word: markers at every place of a word, right after the
// place where the output is handed on (BLOCK_SIZE + 1 bytes), and repeats
// of every length there.
TEST(RleDecode, MarkersAtEveryPlaceOfAWord) {
    reset_run_state();
    for (std::size_t lead = 0; lead < 24; ++lead) {
        for (const unsigned repeat : {0u, 1u, 2u, 3u, 17u, 255u}) {
            std::string data;
            for (std::size_t i = 0; i < lead; ++i) data += static_cast<char>('a' + i % 3);
            data += repeat == 0 ? std::string(1, '\x90') : std::string(repeat, 'z');
            data += "tail of the data";
            const std::string coded = reference_encode(data);
            ASSERT_EQ(decode(coded), data) << "lead " << lead << " repeat " << repeat;
            // The same coded bytes cut after each of their first 12.
            for (std::size_t cut = 1; cut < 12 && cut < coded.size(); ++cut)
                ASSERT_EQ(decode_pieces({coded.substr(0, cut), coded.substr(cut)}), data) << lead << " " << cut;
        }
    }
    for (std::size_t place = BLOCK_SIZE - 9; place < BLOCK_SIZE + 9; ++place) {
        for (const unsigned repeat : {0u, 5u, 255u}) {
            std::string data;
            for (std::size_t i = 0; i < place; ++i) data += static_cast<char>('a' + i % 7);
            data += repeat == 0 ? std::string(1, '\x90') : std::string(repeat, data.back());
            for (std::size_t i = 0; i < 40000; ++i) data += static_cast<char>('A' + i % 5);
            ASSERT_EQ(decode(reference_encode(data)), data) << "place " << place << " repeat " << repeat;
        }
    }
}

TEST(RleDecode, LongRepeatsAcrossTheOutputLimit) {
    reset_run_state();
    // Every coded pair adds 254 copies, so the output passes its hand-on
    // level in the middle of a repeat many times over.
    std::string coded = "x";
    for (int i = 0; i < 1000; ++i) coded += hex_bytes("90 FF");
    EXPECT_EQ(decode(coded), std::string(1 + 1000 * 254, 'x'));
}

}  // namespace
