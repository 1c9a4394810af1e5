// Coder records used again: coding file B with a record that has already
// coded file A (whole, or stopped early by damage) gives exactly what a
// fresh record gives, for every encoder and every decoding method. Each
// record is driven through its own calls, with no run-wide state.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "program/archive/archive.h"
#include "core/archive/crc.h"
#include "core/coding/lzw.h"
#include "core/coding/old_crunch_encoder.h"
#include "core/coding/rle.h"
#include "core/coding/squeeze.h"
#include "core/coding/unpack.h"
#include "support/archive_builder.h"
#include "support/coded.h"

namespace {

// Text with runs, repeats and zeros: every coder builds large state on it.
std::string file_a() {
    std::string s;
    unsigned x = 7;
    while (s.size() < 300000) {
        x = x * 1103515245u + 12345u;
        const unsigned pick = (x >> 16) % 7;
        if (pick == 0) s.append((x >> 8) % 300, static_cast<char>(x >> 24));
        else if (pick == 1) s.append(40, '\0');
        else s += "word" + std::to_string((x >> 12) % 500) + (pick == 2 ? "\x90\n" : " ");
    }
    return s;
}

// Other bytes: zeros, the marker and incompressible stretches.
std::string file_b() {
    std::string s = incompressible(50000, 3);
    s.append(5000, '\0');
    s += std::string(3000, '\x90') + "end of b\r\n";
    s += incompressible(40000, 4);
    return s;
}

TEST(StateReuse, EncodersGiveWhatFreshRecordsGive) {
    const std::string a = file_a();
    const std::string b = file_b();
    for (const auto& [first, second] : {std::pair{a, b}, std::pair{b, a}}) {
        auto used_rle = std::make_unique<RleRunState>();
        auto fresh_rle = std::make_unique<RleRunState>();
        rle_form(*used_rle, first);
        const std::string packed = rle_form(*fresh_rle, second);
        EXPECT_EQ(rle_form(*used_rle, second), packed);

        auto used_squeeze = std::make_unique<SqueezeEncoder>();
        auto fresh_squeeze = std::make_unique<SqueezeEncoder>();
        squeezed(*used_squeeze, rle_form(*fresh_rle, first));
        EXPECT_EQ(squeezed(*used_squeeze, packed), squeezed(*fresh_squeeze, packed));

        for (const bool squash : {false, true}) {
            auto used = std::make_unique<LzwEncoder>();
            auto fresh = std::make_unique<LzwEncoder>();
            crunched(*used, squash ? first : rle_form(*fresh_rle, first), squash);
            const std::string& input = squash ? second : packed;
            EXPECT_EQ(crunched(*used, input, squash), crunched(*fresh, input, squash)) << squash;
        }
    }
}

// The coded member of data for every method the decoder reads.
std::string member(std::uint8_t method, const std::string& data) {
    RleRunState rle;
    auto squeeze = std::make_unique<SqueezeEncoder>();
    auto lzw = std::make_unique<LzwEncoder>();
    switch (method) {
    case STORED: return data;
    case PACKED: return rle_form(rle, data);
    case SQUEEZED: return squeezed(*squeeze, rle_form(rle, data));
    case CRUNCHED_5: return old_crunch_encode(data, false).bytes;
    case CRUNCHED_6: return old_crunch_encode(rle_form(rle, data), false).bytes;
    case CRUNCHED_7: return old_crunch_encode(rle_form(rle, data), true).bytes;
    case CRUNCHED_8: return crunched(*lzw, rle_form(rle, data), false);
    default: return crunched(*lzw, data, true);
    }
}

struct Decoded {
    Fault fault;
    std::string bytes;
    std::uint16_t crc = 0;
};

Decoded decode(MemberDecoder& d, std::uint8_t method, const std::string& coded, const std::string& password) {
    Decoded result;
    MemorySource source{&coded};
    d.in.source = ByteSource{read_memory, &source};
    d.in.scrambler = Scrambler{reinterpret_cast<const std::uint8_t*>(password.data()), password.size(), 0};
    d.out.sink = ByteSink{append_to_string, &result.bytes};
    d.out.text_mode = false;
    result.fault = decode_member(d, method, static_cast<std::int64_t>(coded.size()), NO_OUTPUT_LIMIT);
    result.crc = d.out.crc;
    return result;
}

TEST(StateReuse, DecodersGiveWhatFreshRecordsGive) {
    // Old crunch members are small: its table stops growing after 3,840
    // strings, and the test encoder is slow.
    const std::string a = file_a();
    const std::string b = file_b();
    const std::string password = "Sesame";
    for (std::uint8_t method = STORED; method <= SQUASHED; ++method) {
        const bool old = method >= CRUNCHED_5 && method <= CRUNCHED_7;
        const std::string data_a = old ? a.substr(0, 20000) : a;
        const std::string data_b = old ? b.substr(40000, 20000) : b;
        const std::string coded_a = scrambled(member(method, data_a), password);
        const std::string coded_b = scrambled(member(method, data_b), password);
        // A's member whole, and cut short in its middle.
        for (const std::string& first : {coded_a, coded_a.substr(0, coded_a.size() / 2)}) {
            SCOPED_TRACE("method " + std::to_string(method) + ", first member of " + std::to_string(first.size()));
            auto used = std::make_unique<MemberDecoder>();
            decode(*used, method, first, password);
            auto fresh = std::make_unique<MemberDecoder>();
            const Decoded expected = decode(*fresh, method, coded_b, password);
            ASSERT_TRUE(expected.fault.ok());
            ASSERT_EQ(expected.bytes, data_b);
            const Decoded again = decode(*used, method, coded_b, password);
            EXPECT_TRUE(again.fault.ok());
            EXPECT_EQ(again.bytes, expected.bytes);
            EXPECT_EQ(again.crc, expected.crc);
        }
    }
}

}  // namespace

namespace {

// Codes of 9 bits, lowest bit first, as the LZW decoders read them.
std::string nine_bit_codes(const std::vector<unsigned>& codes) {
    std::string out;
    std::uint32_t bits = 0;
    int held = 0;
    for (const unsigned code : codes) {
        bits |= code << held;
        held += 9;
        while (held >= 8) {
            out += static_cast<char>(bits & 0xFF);
            bits >>= 8;
            held -= 8;
        }
    }
    if (held > 0) out += static_cast<char>(bits & 0xFF);
    return out;
}

}  // namespace

// A first code above 255 names no string of its member (only damage makes
// one): a record that decoded a large member before, whose table holds
// strings at those codes, reads it and the codes built on it as a fresh
// record does.
TEST(StateReuse, UnrecordedFirstCodeReadsAsInAFreshRecord) {
    const std::string a = file_a();
    const std::string password = "Sesame";
    for (const std::uint8_t method : {std::uint8_t{CRUNCHED_8}, std::uint8_t{SQUASHED}}) {
        for (const unsigned first : {257u, 300u, 511u}) {
            SCOPED_TRACE("method " + std::to_string(method) + ", first code " + std::to_string(first));
            std::string codes = nine_bit_codes({first, 'A', 257, 258, 'B'});
            if (method == CRUNCHED_8) codes.insert(0, 1, '\x0c');  // the width byte
            const std::string coded = scrambled(codes, password);
            auto used = std::make_unique<MemberDecoder>();
            decode(*used, method, scrambled(member(method, a), password), password);
            auto fresh = std::make_unique<MemberDecoder>();
            const Decoded expected = decode(*fresh, method, coded, password);
            const Decoded again = decode(*used, method, coded, password);
            EXPECT_EQ(again.fault.status, expected.fault.status);
            EXPECT_EQ(again.bytes.size(), expected.bytes.size());
            EXPECT_EQ(again.bytes, expected.bytes);
            EXPECT_EQ(again.crc, expected.crc);
        }
    }
}
