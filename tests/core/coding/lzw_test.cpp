// The dynamic LZW coder (methods 8 and 9): exact coded bytes, the code
// widths and groups, the hash table's probe rule, the ratio check, the
// archive writes, and a decoder that survives any input.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "program/archive/archive.h"
#include "core/archive/crc.h"
#include "program/cli/run_state.h"
#include "core/coding/lzw.h"
#include "core/coding/lzw_support.h"
#include "program/commands/pack.h"
#include "program/commands/decode.h"
#include "support/archive_builder.h"
#include "support/unit.h"
#include "support/coding_adapters.h"

namespace {

constexpr int METHOD_8 = CRUNCHED_8;
constexpr int METHOD_9 = SQUASHED;

std::string method_8_stream(const std::string& codes) { return std::string(1, '\x0C') + codes; }

// ---- Exact bytes of small inputs ------------------------------------------

struct Example {
    const char* data;
    const char* squashed;  // method 9
    const char* crunched;  // method 8
};

const Example examples[] = {
    {"41", "41 00", "0C 41 00"},
    {"41 42", "41 84 00", "0C 41 84 00"},
    // Codes 0x41, 0x42, 257.
    {"41 42 41 42", "41 84 04 04", "0C 41 84 04 04"},
    // Codes 0x41, 257, 258, 257; the decoder meets 257 while defining it.
    {"41 41 41 41 41 41 41 41", "41 02 0A 0C 08", "0C 41 02 0A 0C 08"},
};

TEST(LzwEncoder, SmallInputsGiveExactBytes) {
    for (const Example& example : examples) {
        reset_run_state();
        const std::string data = hex_bytes(example.data);
        for (bool squash : {true, false}) {
            const std::string expected = hex_bytes(squash ? example.squashed : example.crunched);
            const Encoded coded = lzw_encode(data, squash);
            EXPECT_EQ(to_hex(coded.bytes), to_hex(expected)) << example.data << (squash ? " squashed" : " crunched");
            EXPECT_EQ(coded.size, static_cast<std::int32_t>(expected.size())) << example.data;
        }
    }
}

TEST(LzwDecoder, SmallInputsDecode) {
    for (const Example& example : examples) {
        reset_run_state();
        const std::string data = hex_bytes(example.data);
        const Decoded squashed = lzw_decode(hex_bytes(example.squashed), METHOD_9, data);
        EXPECT_EQ(to_hex(squashed.bytes), to_hex(data)) << example.data;
        EXPECT_EQ(squashed.result, 0);
        const Decoded crunched = lzw_decode(hex_bytes(example.crunched), METHOD_8, data);
        EXPECT_EQ(to_hex(crunched.bytes), to_hex(data)) << example.data;
        EXPECT_EQ(crunched.result, 0);
        EXPECT_EQ(error_count, 0);
    }
}

// A slot holding key 0 (byte 0 after code 0) ends a probe as an empty slot
// does, and the string that stops there takes the slot over. Here "10 01"
// (method 8; "20 01" for method 9) takes slot 0, so "00 00" lands in the
// last slot; "75 9B" ("EB 9B") probes from a taken slot straight to it and
// overwrites it, and the next "00 00" is not found and gets a new code.
TEST(LzwEncoder, ZeroKeyEndsAProbe) {
    struct Case {
        bool squash;
        const char* data;
        const char* expected;
    };
    const Case cases[] = {
        {false, "10 01 00 00 05 9C 75 9B 00 00 00 00", "0C 10 02 00 00 50 80 53 9D 4D 00 12 02 00"},
        {true, "20 01 00 00 0B 9C EB 9B 00 00 00 00", "20 02 00 00 B0 80 D3 BA 4D 00 12 02 00"},
    };
    for (const Case& c : cases) {
        reset_run_state();
        const std::string data = hex_bytes(c.data);
        const std::string coded = lzw_encode(data, c.squash).bytes;
        EXPECT_EQ(to_hex(coded), to_hex(hex_bytes(c.expected))) << c.data;
        // Codes ..., 0x9B, 0x00, 0x109 ("00 00" again), 0x00: with the key
        // found, the coding would go on 0x9B, 0x103, 0x103 instead.
        ReferenceRules other;
        other.zero_key_ends_probe = false;
        EXPECT_NE(reference_encode(data, c.squash, other).bytes, coded);
        EXPECT_EQ(lzw_decode(coded, c.squash ? METHOD_9 : METHOD_8, data).bytes, data);
    }
}

// Every code of these inputs is a single byte that creates a string, so the
// widths follow the code count alone: the 256th code is 9 bits wide, the
// 257th 10, the 769th 11, the 1,793rd 12 and in method 9 the 3,841st 13.
TEST(LzwEncoder, CodeWidthsGrowAtTheirCounts) {
    reset_run_state();
    const std::string pairs = de_bruijn_pairs();
    for (std::size_t count : {1u, 255u, 256u, 257u, 263u, 768u, 769u, 1792u, 1793u, 3840u, 3841u, 3850u}) {
        const std::string data = pairs.substr(0, count);
        std::vector<unsigned> codes;
        for (char ch : data) codes.push_back(static_cast<std::uint8_t>(ch));
        for (bool squash : {true, false}) {
            const std::string stream = pack_groups(groups_for(codes, squash ? 13 : 12));
            const std::string expected = squash ? stream : method_8_stream(stream);
            const Encoded coded = lzw_encode(data, squash);
            EXPECT_EQ(coded.bytes, expected) << count << (squash ? " squashed" : " crunched");
            EXPECT_EQ(coded.size, static_cast<std::int32_t>(expected.size())) << count;
        }
        EXPECT_EQ(lzw_decode(pack_groups(groups_for(codes, 13)), METHOD_9, data).bytes, data) << count;
    }
    // The sizes the widths give: 256 codes of 9 bits, 512 of 10, 1,024 of
    // 11, 2,048 of 12, then 13 bits (method 9).
    EXPECT_EQ(lzw_encode(pairs.substr(0, 3841), true).size, 288 + 640 + 1408 + 3072 + 2);
    EXPECT_EQ(lzw_encode(pairs.substr(0, 3841), false).size, 1 + 288 + 640 + 1408 + 3072 + 2);
}

// ---- Decoder: the layout ---------------------------------------------------

TEST(LzwDecoder, ClearCodeInsideAGroupEndsIt) {
    reset_run_state();
    // A clear code as the third code of a group: the group keeps its full
    // nine bytes (padding filled with ones here), the next code starts a
    // new group of 9-bit codes.
    const std::string stream = pack_groups({
        {9, {0x41, 0x42, 256}, true, 0xFF},
        {9, {0x43, 0x44, 0x41}, false, 0xFF},
    });
    ASSERT_EQ(stream.size(), 9u + 4u);
    const Decoded squashed = lzw_decode(stream, METHOD_9, "ABCDA");
    EXPECT_EQ(squashed.bytes, "ABCDA");
    EXPECT_EQ(squashed.result, 0);
    const Decoded crunched = lzw_decode(method_8_stream(stream), METHOD_8, "ABCDA");
    EXPECT_EQ(crunched.bytes, "ABCDA");

    // After the clear the codes before it are forgotten: 257 now names the
    // first string made after the clear ("CD"), not "AB".
    const std::string again = pack_groups({
        {9, {0x41, 0x42, 256}, true, 0x00},
        {9, {0x43, 0x44, 257}, false, 0x00},
    });
    EXPECT_EQ(lzw_decode(again, METHOD_9, "ABCDCD").bytes, "ABCDCD");
    EXPECT_EQ(error_count, 0);
}

TEST(LzwDecoder, EmptyAndShortEntries) {
    struct Case {
        int method;
        const char* coded;
        const char* decoded;
    };
    const Case cases[] = {
        {METHOD_9, "", ""},
        {METHOD_8, "", ""},
        {METHOD_8, "0C", ""},              // the width byte alone
        {METHOD_9, "41", ""},              // one byte holds no whole code
        {METHOD_8, "0C 41", ""},
        {METHOD_9, "41 02 0A", "41 41 41"},  // cut inside a group: whole codes only
        {METHOD_9, "41 02 0A 0C", "41 41 41 41 41 41"},
    };
    for (const Case& c : cases) {
        reset_run_state();
        const std::string decoded = hex_bytes(c.decoded);
        const Decoded result = lzw_decode(hex_bytes(c.coded), c.method, decoded);
        EXPECT_EQ(to_hex(result.bytes), to_hex(decoded)) << c.coded;
        EXPECT_EQ(result.result, 0) << c.coded;
        EXPECT_EQ(error_count, 0) << c.coded;
    }
}

// ---- Decoder: damaged input --------------------------------------------------

TEST(LzwDecoder, InvalidCodeStopsDecoding) {
    for (bool warnings : {true, false}) {
        reset_run_state();
        options.show_warnings = warnings;
        const std::string stream = pack_groups({{9, {0x41, 300, 0x42, 0x43}, false, 0}});
        StdoutCapture capture;
        const Decoded result = lzw_decode(stream, METHOD_9, "A");
        const std::string printed = capture.finish();
        EXPECT_EQ(printed, warnings ? "Corrupted compressed file.\nInvalid code 300 when max is 257.\n" : "");
        EXPECT_EQ(result.bytes, "A");
        EXPECT_EQ(result.result, 0);
        EXPECT_EQ(error_count, 1);
    }
}

TEST(LzwDecoder, Method8WidthByteOtherThan12IsFatal) {
    reset_run_state();
    try {
        lzw_decode(hex_bytes("0D 41 00"), METHOD_8, "A");
        FAIL() << "no fatal error";
    } catch (const FatalTrapped& trapped) {
        EXPECT_EQ(trapped.message, "File packed with 13 bits, I can only handle 12");
    }
}

// A stream whose prefix chain loops: code 256 right after a clear defines
// itself from the string before the clear; two such clears in a row leave
// codes 256 and 257 naming each other, and decoding 257 would never reach
// a single byte.
TEST(LzwDecoder, LoopingChainStopsAsInvalidCode) {
    reset_run_state();
    const std::string stream = pack_groups({
        {9, {0x41, 256}, true, 0},
        {9, {256, 257, 256}, true, 0},
        {9, {256, 257, 0x42}, false, 0},
    });
    const std::string decoded(10, 'A');  // "A", "AA", "AAA", "AAAA"
    StdoutCapture capture;
    const Decoded result = lzw_decode(stream, METHOD_9, decoded);
    EXPECT_EQ(capture.finish(), "Corrupted compressed file.\nInvalid code 257 when max is 257.\n");
    EXPECT_EQ(result.bytes, decoded);
    EXPECT_EQ(error_count, 1);
}

// Arbitrary bytes never make the decoder read or write out of bounds or
// hang, and decode the same whatever the tables held before.
TEST(LzwDecoder, ArbitraryBytesAreSafe) {
    reset_run_state();
    options.show_warnings = false;
    std::mt19937 rng(99);
    for (int round = 0; round < 300; ++round) {
        std::string coded(1 + rng() % 3000, '\0');
        for (char& ch : coded) ch = static_cast<char>(rng() >> 24);
        // Bias toward the troublesome codes: small alphabets of codes near
        // 256 and beyond what is defined.
        if (round % 2 == 0) {
            std::vector<unsigned> codes;
            for (std::size_t i = 0; i < coded.size() / 2; ++i) codes.push_back(250 + rng() % 20);
            coded = pack_groups(groups_for(codes, 13));
        }
        const int method = round % 3 == 0 ? METHOD_8 : METHOD_9;
        if (method == METHOD_8) coded = method_8_stream(coded);
        const Decoded first = lzw_decode(coded, method, "");
        lzw_encode(make_random(20000, round), round % 2 == 0);  // leaves other contents in the tables
        const Decoded second = lzw_decode(coded, method, "");
        EXPECT_EQ(first.bytes, second.bytes) << round;
    }
}

// ---- Long strings ------------------------------------------------------------

// 30,000,000 identical bytes: strings of 1, 2, 3, ... 7,745 bytes, each code
// the one being defined, then the string of the last 3,615 bytes.
TEST(LzwCoding, ThirtyMillionIdenticalBytes) {
    reset_run_state();
    const std::size_t total = 30000000;
    options.squash = true;
    TempFile archive;
    std::memset(input_buffer, 'Z', BLOCK_SIZE);
    crunch_start(input_buffer);
    for (std::size_t left = total;;) {
        const std::size_t n = left < BLOCK_SIZE ? left : BLOCK_SIZE;
        crunch_block(input_buffer, n, archive.stream());
        left -= n;
        if (n < BLOCK_SIZE) break;
    }
    const std::int32_t size = crunch_finish(archive.stream());
    crunch_flush(archive.stream());
    const std::string coded = archive.contents();
    ASSERT_EQ(static_cast<std::int32_t>(coded.size()), size);

    const ScannedCodes scanned = scan_codes(coded, 13);
    ASSERT_EQ(scanned.codes.size(), 7746u);
    EXPECT_EQ(scanned.clears, 0u);
    EXPECT_EQ(scanned.codes[0], unsigned{'Z'});
    for (unsigned i = 1; i < 7745; ++i) ASSERT_EQ(scanned.codes[i], 256 + i) << i;
    EXPECT_EQ(scanned.codes[7745], 257u + 3615 - 2);

    // The decoded bytes' CRC and count tell.
    std::uint16_t crc = 0;
    for (std::size_t left = total; left > 0;) {
        const std::size_t n = left < BLOCK_SIZE ? left : BLOCK_SIZE;
        crc = add_crc(crc, n, input_buffer);
        left -= n;
    }
    EntryHeader header;
    header.size = size;
    header.crc = crc;
    header.length = static_cast<std::int32_t>(total);
    std::rewind(archive.stream());
    TempFile out;
    begin_decoding();
    EXPECT_EQ(unpack_member(archive.stream(), out.stream(), header, SQUASHED), 0);
    std::fflush(out.stream());
    EXPECT_EQ(std::ftell(out.stream()), static_cast<long>(total));
    EXPECT_EQ(error_count, 0);
}

// ---- Against the plain encoder ---------------------------------------------------

// Byte for byte the same as a direct transcription of the rules, on data
// that fills the dictionary and triggers clear codes through the ratio
// check, and with the same archive writes.
TEST(LzwEncoder, MatchesPlainEncoder) {
    reset_run_state();
    struct Case {
        const char* name;
        std::string data;
    };
    const std::vector<Case> cases = {
        {"text", make_text(300000, 1)},
        {"binary", make_binary(200000, 2)},
        {"random", make_random(150000, 3)},
        {"runs", make_runs(400000, 4)},
        {"mixed", make_mixed(1500000, 5)},
    };
    for (const Case& c : cases) {
        for (bool squash : {true, false}) {
            const Encoded ours = lzw_encode(c.data, squash);
            const Encoded plain = reference_encode(c.data, squash);
            EXPECT_EQ(ours.size, plain.size) << c.name << squash;
            EXPECT_TRUE(ours.bytes == plain.bytes) << c.name << squash;
            EXPECT_EQ(ours.writes, plain.writes) << c.name << squash;
            EXPECT_EQ(static_cast<std::int32_t>(ours.bytes.size()), ours.size) << c.name << squash;
            if (std::string(c.name) == "mixed") {
                const std::string stream = squash ? ours.bytes : ours.bytes.substr(1);
                EXPECT_GT(scan_codes(stream, squash ? 13 : 12).clears, 2u) << squash;
            }
        }
    }
}

// Past 8,388,607 input bytes the ratio is taken as in_count divided by
// bytes_out / 256; on this input that moves a clear code.
TEST(LzwEncoder, RatioCheckOnLongInput) {
    reset_run_state();
    const std::string data = make_mixed(9000000, 11);
    for (bool squash : {true, false}) {
        const Encoded ours = lzw_encode(data, squash);
        const Encoded plain = reference_encode(data, squash);
        EXPECT_TRUE(ours.bytes == plain.bytes) << squash;
        EXPECT_EQ(ours.size, plain.size) << squash;
        ReferenceRules other;
        other.large_count_ratio = false;
        EXPECT_FALSE(reference_encode(data, squash, other).bytes == plain.bytes) << squash;
    }
    const Decoded decoded = lzw_decode(lzw_encode(data, true).bytes, METHOD_9, data);
    EXPECT_TRUE(decoded.bytes == data);
    EXPECT_EQ(decoded.result, 0);
}

// The encoder writes output_buffer whenever fewer than max_bits bytes are
// left behind the next group: method 8 writes carry 32,754 to 32,765
// bytes, method 9 writes 32,753 to 32,765.
TEST(LzwEncoder, WritesNearlyFullBuffers) {
    reset_run_state();
    const std::string data = make_random(200000, 21);
    for (bool squash : {true, false}) {
        const Encoded coded = lzw_encode(data, squash);
        ASSERT_GE(coded.writes.size(), 3u);
        for (std::size_t i = 0; i + 1 < coded.writes.size(); ++i) {
            EXPECT_GE(coded.writes[i], squash ? 32753u : 32754u) << i;
            EXPECT_LE(coded.writes[i], 32765u) << i;
        }
    }
}

// ---- Through the drivers ---------------------------------------------------

// The decoder hands its window to the consumers without a copy, except in
// text mode, where CR LF becomes LF in the bytes handed on: the window
// must keep the decoded bytes, or later strings copied from it would lose
// their CRs. Lines repeat, so strings span CR LF pairs and blocks.
TEST(LzwDecoder, TextModeLeavesTheWindowIntact) {
    std::string data;
    std::string expected;
    for (int i = 0; data.size() < 200000; ++i) {
        const std::string line = "line " + std::to_string(i % 97) + (i % 5 == 0 ? "\r" : "") + " of text";
        data += line + "\r\n";
        expected += line + "\n";
    }
    for (bool squash : {true, false}) {
        reset_run_state();
        // The method 8 form decodes to the run-length form, which this
        // data (no 0x90, no runs past 2) is itself.
        const Encoded coded = lzw_encode(data, squash);
        options.image_mode = false;
        const Decoded text = lzw_decode(coded.bytes, squash ? METHOD_9 : METHOD_8, data);
        EXPECT_TRUE(text.bytes == expected) << squash;
        EXPECT_EQ(text.result, 0) << squash;
        options.image_mode = true;
        const Decoded image = lzw_decode(coded.bytes, squash ? METHOD_9 : METHOD_8, data);
        EXPECT_TRUE(image.bytes == data) << squash;
        EXPECT_EQ(image.result, 0) << squash;
        // Without an output stream (the test command) only the CRC is taken.
        TempFile archive(coded.bytes);
        EntryHeader header;
        header.size = static_cast<std::int32_t>(coded.bytes.size());
        header.crc = crc_of(data);
        header.length = static_cast<std::int32_t>(data.size());
        begin_decoding();
        EXPECT_EQ(unpack_member(archive.stream(), nullptr, header, static_cast<std::uint8_t>(squash ? METHOD_9 : METHOD_8)),
                  0)
            << squash;
    }
}

TEST(LzwCoding, PackedMembersRoundTrip) {
    const std::string data = make_text(100000, 31) + make_runs(50000, 32) + make_binary(40000, 33);
    for (bool squash : {true, false}) {
        for (bool password : {false, true}) {
            reset_run_state();
            options.squash = squash;
            options.show_notes = false;
            if (password) {
                options.has_password = true;
                options.password = "Secret";
            }
            TempFile source(data);
            TempFile archive;
            EntryHeader header;
            pack_member(source.stream(), archive.stream(), header);
            EXPECT_EQ(current_method, squash ? SQUASHED : CRUNCHED_8);
            EXPECT_EQ(header.length, static_cast<std::int32_t>(data.size()));
            const std::string coded = archive.contents();
            EXPECT_EQ(static_cast<std::int32_t>(coded.size()), header.size);
            std::rewind(archive.stream());
            TempFile out;
            begin_decoding();
            EXPECT_EQ(unpack_member(archive.stream(), out.stream(), header, current_method), 0);
            EXPECT_TRUE(out.contents() == data) << squash << password;
            EXPECT_EQ(error_count, 0);
        }
    }
}

}  // namespace
