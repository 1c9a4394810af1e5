#include "core/coding/old_crunch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "program/archive/archive.h"
#include "core/archive/crc.h"
#include "program/cli/run_state.h"
#include "core/coding/old_crunch_encoder.h"
#include "program/commands/decode.h"
#include "support/archive_builder.h"
#include "support/unit.h"
#include "support/coding_adapters.h"

namespace {

constexpr int MIDSQUARE = 0;
constexpr int PRODUCT = 1;

struct Decoded {
    std::string bytes;
    std::vector<int> blocks;  // counts returned by old_decrunch_block
};

// Decodes one entry's coded bytes the way the unpacking driver does.
Decoded decode(int selector, const std::string& coded) {
    TempFile file(coded);
    bytes_left = static_cast<std::int32_t>(coded.size());
    old_decrunch_start(selector, file.stream());
    Decoded result;
    int count;
    do {
        count = old_decrunch_block(file.stream());
        result.blocks.push_back(count);
        result.bytes.append(reinterpret_cast<const char*>(output_buffer), static_cast<std::size_t>(count));
    } while (count == static_cast<int>(BLOCK_SIZE) && result.blocks.size() < 100000);
    return result;
}

// Coded bytes of a single code: two bytes, the last four bits padding.
std::string one_code(unsigned code, unsigned padding = 0) {
    return std::string{static_cast<char>(code >> 4), static_cast<char>(((code & 0xF) << 4) | padding)};
}

std::string text_data(std::size_t size, unsigned seed) {
    static const char* const words[] = {
        "the", "archive", "member", "of", "and", "a", "to", "in", "file", "is", "code",
        "string", "table", "slot", "hash", "with", "for", "decoder", "bytes", "block",
        "entry", "that", "which", "output", "input", "stack", "chain", "free", "crunch"};
    std::mt19937 random(seed);
    std::string text;
    while (text.size() < size) {
        text += words[random() % std::size(words)];
        unsigned r = random() % 20;
        text += r == 0 ? ".\r\n" : r == 1 ? ", " : " ";
    }
    text.resize(size);
    return text;
}

std::string binary_data(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string data;
    std::uint32_t counter = 0;
    while (data.size() < size) {
        switch (random() % 4) {
        case 0:  // a record: little-endian counter and a small value
            for (int i = 0; i < 4; ++i) data.push_back(static_cast<char>(counter >> (8 * i)));
            data.push_back(static_cast<char>(random() % 8));
            ++counter;
            break;
        case 1:  // noise
            for (int i = 0; i < 12; ++i) data.push_back(static_cast<char>(random()));
            break;
        case 2:  // a run
            data.append(random() % 40, static_cast<char>(random()));
            break;
        default:  // zeros and 0xFF
            data.append(random() % 16, '\0');
            data.append(random() % 4, '\xFF');
        }
    }
    data.resize(size);
    return data;
}

// ---------------------------------------------------------------------------
// Hashes and the roots of the table
// ---------------------------------------------------------------------------

TEST(OldCrunchHash, Values) {
    EXPECT_EQ(midsquare_hash(0xFFFF, 0x41), 64);  // (0x10040 | 0x800) cut to 0x0840
    EXPECT_EQ(midsquare_hash(0xFFFF, 0x00), 2048);
    EXPECT_EQ(midsquare_hash(0xFFFF, 0x01), 0);
    EXPECT_EQ(midsquare_hash(0xFFFF, 0x02), 64);
    EXPECT_EQ(midsquare_hash(0xFFFF, 0xFF), midsquare_hash(0x00FE, 0));
    EXPECT_EQ(product_hash(0xFFFF, 0x00), 1311);
    EXPECT_EQ(product_hash(0xFFFF, 0x01), 0);
    EXPECT_EQ(product_hash(0xFFFF, 0x41), 2112);
    EXPECT_EQ(product_hash(0xFFFF, 0x42), 801);
    for (unsigned pred : {0u, 1u, 0x7FFu, 0xFFFu, 0xFFFEu, 0xFFFFu}) {
        for (unsigned c : {0u, 0x80u, 0xFFu}) {
            EXPECT_LT(midsquare_hash(static_cast<std::uint16_t>(pred), static_cast<std::uint8_t>(c)), 4096);
            EXPECT_LT(product_hash(static_cast<std::uint16_t>(pred), static_cast<std::uint8_t>(c)), 4096);
        }
    }
}

TEST(OldCrunchRoots, FirstCodeNamesItsRoot) {
    reset_run_state();
    struct Case {
        int selector;
        unsigned slot;
        std::uint8_t byte;
    };
    const Case cases[] = {
        {MIDSQUARE, 2048, 0x00}, {MIDSQUARE, 0, 0x01}, {MIDSQUARE, 165, 0x41}, {MIDSQUARE, 130, 0x42},
        {PRODUCT, 1311, 0x00},   {PRODUCT, 0, 0x01},   {PRODUCT, 2112, 0x41},  {PRODUCT, 801, 0x42},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decode(c.selector, one_code(c.slot)).bytes, std::string(1, static_cast<char>(c.byte)))
            << c.selector << " slot " << c.slot;
        EXPECT_EQ(old_crunch_root_slot(c.byte, c.selector == PRODUCT), c.slot);
    }
}

TEST(OldCrunchRoots, EightMidsquareRootsMoveAndNoProductRoot) {
    reset_run_state();
    std::set<unsigned> moved[2];
    for (int selector : {MIDSQUARE, PRODUCT}) {
        for (unsigned c = 0; c < 256; ++c) {
            const auto byte = static_cast<std::uint8_t>(c);
            const unsigned hashed = selector == PRODUCT ? product_hash(0xFFFF, byte) : midsquare_hash(0xFFFF, byte);
            const unsigned slot = old_crunch_root_slot(byte, selector == PRODUCT);
            if (slot != hashed) {
                moved[selector].insert(c);
                EXPECT_EQ(slot, (hashed + 101) & 0xFFF) << c;  // no chain behind the hash slot
            }
            // The decoder built the same root there.
            EXPECT_EQ(decode(selector, one_code(slot)).bytes, std::string(1, static_cast<char>(c)));
        }
    }
    EXPECT_EQ(moved[MIDSQUARE], (std::set<unsigned>{0x41, 0x62, 0x81, 0x84, 0xB4, 0xD8, 0xF2, 0xFC}));
    EXPECT_TRUE(moved[PRODUCT].empty());
}

// ---------------------------------------------------------------------------
// Small streams
// ---------------------------------------------------------------------------

TEST(OldCrunchDecode, WorkedStreams) {
    reset_run_state();
    struct Case {
        int selector;
        const char* coded;
        const char* decoded;
    };
    const Case cases[] = {
        {MIDSQUARE, "0A 50 82", "41 42"},
        {MIDSQUARE, "0A 50 82 D6 69 8B", "41 42 41 42 41 42 41"},  // 165 130 3430 2443
        {MIDSQUARE, "0A 5D 1F B9 00", "41 41 41 41 41 41"},        // 3359 defined by itself
        {PRODUCT, "84 03 21", "41 42"},
        {PRODUCT, "84 03 21 E4 2F 23", "41 42 41 42 41 42 41"},
        {PRODUCT, "84 03 61 56 20", "41 41 41 41 41 41"},
        // One code in two bytes: the last four bits are padding.
        {MIDSQUARE, "0A 50", "41"},
        {MIDSQUARE, "0A 5F", "41"},
        {PRODUCT, "84 0A", "41"},
        // A single byte left over at the end is dropped.
        {MIDSQUARE, "0A 50 82 D6", "41 42"},
        // Fewer than two bytes: nothing.
        {MIDSQUARE, "", ""},
        {MIDSQUARE, "0A", ""},
        {PRODUCT, "84", ""},
    };
    for (const Case& c : cases) {
        const Decoded d = decode(c.selector, hex_bytes(c.coded));
        EXPECT_EQ(to_hex(d.bytes), to_hex(hex_bytes(c.decoded))) << c.coded;
        EXPECT_EQ(d.blocks.size(), 1u) << c.coded;
    }
}

TEST(OldCrunchDecode, EncoderAgreesWithWorkedStreams) {
    // The test encoder reproduces the hand-worked code streams.
    EXPECT_EQ(to_hex(old_crunch_encode("ABABABA", false).bytes), "0A 50 82 D6 69 8B");
    EXPECT_EQ(to_hex(old_crunch_encode("AAAAAA", false).bytes), "0A 5D 1F B9 00");
    EXPECT_EQ(to_hex(old_crunch_encode("ABABABA", true).bytes), "84 03 21 E4 2F 23");
    EXPECT_EQ(to_hex(old_crunch_encode("AAAAAA", true).bytes), "84 03 61 56 20");
}

TEST(OldCrunchDecode, NewEntryStartsClean) {
    reset_run_state();
    // Leave a long entry after its first block, with bytes still on the
    // stack and a grown table; the next entry must not see any of it.
    const std::string data(100000, 'A');
    const std::string coded = old_crunch_encode(data, true).bytes;
    TempFile file(coded);
    bytes_left = static_cast<std::int32_t>(coded.size());
    old_decrunch_start(PRODUCT, file.stream());
    ASSERT_EQ(old_decrunch_block(file.stream()), static_cast<int>(BLOCK_SIZE));

    EXPECT_EQ(to_hex(decode(MIDSQUARE, hex_bytes("0A 50 82 D6 69 8B")).bytes), "41 42 41 42 41 42 41");
    EXPECT_EQ(to_hex(decode(PRODUCT, hex_bytes("84 03 61 56 20")).bytes), "41 41 41 41 41 41");
}

// ---------------------------------------------------------------------------
// Round trips through the test encoder
// ---------------------------------------------------------------------------

void expect_round_trip(const std::string& data, int selector, bool table_fills = true) {
    const OldCrunchCoded coded = old_crunch_encode(data, selector == PRODUCT);
    if (table_fills) {
        EXPECT_EQ(coded.strings_added, 4096u - 256u);
    }
    const Decoded d = decode(selector, coded.bytes);
    ASSERT_EQ(d.bytes.size(), data.size());
    EXPECT_TRUE(d.bytes == data);
    // Every block is full but the last, which is shorter.
    for (std::size_t i = 0; i + 1 < d.blocks.size(); ++i) EXPECT_EQ(d.blocks[i], static_cast<int>(BLOCK_SIZE));
    EXPECT_EQ(d.blocks.size(), data.size() / BLOCK_SIZE + 1);
}

TEST(OldCrunchRoundTrip, TextAndBinary) {
    reset_run_state();
    const std::string text = text_data(400000, 1);
    const std::string binary = binary_data(300000, 2);
    for (int selector : {MIDSQUARE, PRODUCT}) {
        SCOPED_TRACE(selector);
        expect_round_trip(text, selector);
        expect_round_trip(binary, selector);
    }
}

TEST(OldCrunchRoundTrip, AllByteValuesAndShortInputs) {
    reset_run_state();
    std::string all;
    for (int i = 0; i < 4; ++i)
        for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
    for (int selector : {MIDSQUARE, PRODUCT}) {
        for (const std::string& data : {std::string("x"), std::string("xy"), std::string("xyz"), all})
            expect_round_trip(data, selector, false);
    }
}

TEST(OldCrunchRoundTrip, LongestStringsOfAFullTable) {
    reset_run_state();
    // One byte repeated: each string is one longer than the last, so the
    // table fills with strings of up to 3,841 bytes, and the rest of the
    // data is coded with the full table.
    const std::string data(3841u * 3842u / 2u + 50000u, 'A');
    for (int selector : {MIDSQUARE, PRODUCT}) {
        SCOPED_TRACE(selector);
        const OldCrunchCoded coded = old_crunch_encode(data, selector == PRODUCT);
        std::size_t longest = 0;
        for (std::size_t i = 0, start = 0; i < coded.string_ends.size(); start = coded.string_ends[i++])
            longest = std::max(longest, coded.string_ends[i] - start);
        EXPECT_EQ(longest, 3841u);
        expect_round_trip(data, selector);
    }
}

// Whether some code's string ends just before offset in the data.
bool has_string_ending_at(const OldCrunchCoded& coded, std::size_t offset) {
    return std::find(coded.string_ends.begin(), coded.string_ends.end(), offset) != coded.string_ends.end();
}

TEST(OldCrunchRoundTrip, StringsEndingAtAndAcrossAFullBuffer) {
    reset_run_state();
    // Exactly at the end of output_buffer: the next call starts with an
    // empty stack. Look for a text whose parse puts a string end there.
    bool found_exact = false;
    for (unsigned seed = 0; seed < 200 && !found_exact; ++seed) {
        const std::string data = text_data(BLOCK_SIZE + 5000, seed);
        const OldCrunchCoded coded = old_crunch_encode(data, false);
        if (!has_string_ending_at(coded, BLOCK_SIZE)) continue;
        found_exact = true;
        const Decoded d = decode(MIDSQUARE, coded.bytes);
        EXPECT_EQ(d.blocks, (std::vector<int>{static_cast<int>(BLOCK_SIZE), 5000}));
        EXPECT_TRUE(d.bytes == data);
    }
    EXPECT_TRUE(found_exact);

    // Across it: with one byte repeated, strings of 255 and 256 bytes end at
    // 32,640 and 32,896, so the longer one is split between two calls.
    const std::string data(40000, 'Z');
    const OldCrunchCoded coded = old_crunch_encode(data, true);
    ASSERT_TRUE(has_string_ending_at(coded, 32640));
    ASSERT_TRUE(has_string_ending_at(coded, 32896));
    const Decoded d = decode(PRODUCT, coded.bytes);
    EXPECT_EQ(d.blocks, (std::vector<int>{static_cast<int>(BLOCK_SIZE), 40000 - static_cast<int>(BLOCK_SIZE)}));
    EXPECT_TRUE(d.bytes == data);

    // Data of exactly one block ends with an empty block.
    const std::string one_block = text_data(BLOCK_SIZE, 7);
    const Decoded e = decode(PRODUCT, old_crunch_encode(one_block, true).bytes);
    EXPECT_EQ(e.blocks, (std::vector<int>{static_cast<int>(BLOCK_SIZE), 0}));
    EXPECT_TRUE(e.bytes == one_block);
}

// ---------------------------------------------------------------------------
// Through the unpacking driver
// ---------------------------------------------------------------------------

// Unpacks one entry of the method from an archive stream holding its coded
// bytes and one byte after them. Returns the output; checks the CRC result
// and that the stream stands just past the entry.
std::string unpack_entry(std::uint8_t method, const std::string& coded, const std::string& data) {
    TempFile archive_file(coded + '\x1A');
    TempFile out;
    EntryHeader header;
    std::snprintf(header.name, sizeof header.name, "OLD.DAT");
    header.size = static_cast<std::int32_t>(coded.size());
    header.crc = crc_of(data);
    header.length = static_cast<std::int32_t>(data.size());
    begin_decoding();
    EXPECT_EQ(unpack_member(archive_file.stream(), out.stream(), header, method), 0);
    EXPECT_EQ(std::ftell(archive_file.stream()), static_cast<long>(coded.size()));
    return out.contents();
}

TEST(OldCrunchUnpack, Method5WithPasswordOverSeveralBlocks) {
    reset_run_state();
    const std::string data = text_data(100000, 3);
    std::string coded = old_crunch_encode(data, false).bytes;
    options.has_password = true;
    options.password = "SECRET";
    reset_scrambler();
    scramble(reinterpret_cast<std::uint8_t*>(coded.data()), coded.size());
    EXPECT_TRUE(unpack_entry(CRUNCHED_5, coded, data) == data);
}

TEST(OldCrunchUnpack, Methods6And7DecodeToThePackedForm) {
    reset_run_state();
    // The packed form of the data: a run of ten 'C' and a literal 0x90.
    const std::string data = std::string("AB") + std::string(10, 'C') + "D\x90" + "E";
    const std::string packed = hex_bytes("41 42 43 90 0A 44 90 00 45");
    EXPECT_EQ(unpack_entry(CRUNCHED_6, old_crunch_encode(packed, false).bytes, data), data);
    EXPECT_EQ(unpack_entry(CRUNCHED_7, old_crunch_encode(packed, true).bytes, data), data);
}

// ---------------------------------------------------------------------------
// Corrupt entries
// ---------------------------------------------------------------------------

TEST(OldCrunchCorrupt, PredCycleEndsWithStackOverflow) {
    reset_run_state();
    // A first code naming an empty slot X, then the root of a byte b with
    // hash(X, b) = X: the string added goes into X itself with X as its
    // predecessor. Naming X again walks that circle until the stack is full.
    for (int selector : {MIDSQUARE, PRODUCT}) {
        std::set<unsigned> roots;
        for (unsigned c = 0; c < 256; ++c) roots.insert(old_crunch_root_slot(static_cast<std::uint8_t>(c), selector == PRODUCT));
        bool tried = false;
        for (unsigned x = 0; x < 4096 && !tried; ++x) {
            if (roots.count(x) != 0) continue;
            for (unsigned b = 0; b < 256 && !tried; ++b) {
                const auto pred = static_cast<std::uint16_t>(x);
                const auto byte = static_cast<std::uint8_t>(b);
                const unsigned h = selector == PRODUCT ? product_hash(pred, byte) : midsquare_hash(pred, byte);
                if (h != x) continue;
                tried = true;
                const std::uint16_t root = old_crunch_root_slot(byte, selector == PRODUCT);
                const std::string coded = pack_old_crunch_codes({pred, root, pred});
                try {
                    decode(selector, coded);
                    ADD_FAILURE() << "no fatal error for selector " << selector;
                } catch (const FatalTrapped& trapped) {
                    EXPECT_EQ(trapped.message, "Stack overflow\n");
                }
            }
        }
        EXPECT_TRUE(tried) << selector;
    }
}

TEST(OldCrunchCorrupt, ArbitraryBytesNeverGoOutOfBounds) {
    reset_run_state();
    std::mt19937 random(99);
    int overflows = 0;
    for (int round = 0; round < 300; ++round) {
        std::string coded(random() % 3000, '\0');
        for (char& byte : coded) byte = static_cast<char>(random());
        if (round % 3 == 0)  // codes of empty slots and long self-defined strings
            for (std::size_t i = 0; i < coded.size(); ++i) coded[i] = (i % 3 == 1) ? '\xFF' : coded[i] | '\xF0';
        try {
            decode(round % 2, coded);
        } catch (const FatalTrapped& trapped) {
            EXPECT_EQ(trapped.message, "Stack overflow\n");
            ++overflows;
        }
    }
    RecordProperty("overflows", overflows);
}

}  // namespace
