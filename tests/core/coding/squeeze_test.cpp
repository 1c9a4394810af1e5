// Squeeze coding: exact members, the size figure, rescaling of deep
// codes, block boundaries, whole files through run-length and squeeze, and
// damaged members.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/archive/crc.h"
#include "program/cli/run_state.h"
#include "core/coding/rle.h"
#include "core/coding/squeeze.h"
#include "support/archive_builder.h"
#include "support/unit.h"
#include "support/coding_adapters.h"

namespace {

struct Squeezed {
    std::int32_t built = 0;    // what squeeze_build returned
    std::int32_t written = 0;  // tree size plus what squeeze_encode returned
    std::string coded;         // the bytes that reached the archive
};

// Squeezes a packed form given in pieces: counts them, builds the code,
// writes the tree and codes the pieces, the last call with source count 0.
Squeezed squeeze_pieces(const std::vector<std::string>& pieces) {
    squeeze_start();
    for (const std::string& piece : pieces)
        squeeze_count(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size());
    Squeezed result;
    result.built = squeeze_build();
    TempFile archive_file;
    result.written = squeeze_write_tree();
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const std::size_t source_count = i + 1 == pieces.size() ? 0 : BLOCK_SIZE;
        result.written += squeeze_encode(reinterpret_cast<const std::uint8_t*>(pieces[i].data()), pieces[i].size(),
                                         source_count, archive_file.stream());
    }
    result.coded = archive_file.contents();
    return result;
}

// Cuts a packed form into pieces of at most one packing buffer.
Squeezed squeeze(const std::string& packed) {
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < packed.size(); at += PACKING_BUFFER_SIZE)
        pieces.push_back(packed.substr(at, PACKING_BUFFER_SIZE));
    if (pieces.empty()) pieces.emplace_back();
    return squeeze_pieces(pieces);
}

struct Unsqueezed {
    std::string packed;
    std::vector<int> counts;  // what each unsqueeze_block call returned
};

// Decodes a member's coded bytes the way the unpacking driver calls the
// decoder: blocks while they are full, then one more call to see that a
// finished member stays finished.
Unsqueezed unsqueeze(const std::string& coded) {
    TempFile archive_file(coded);
    bytes_left = static_cast<std::int32_t>(coded.size());
    unsqueeze_start(archive_file.stream());
    Unsqueezed result;
    int n;
    do {
        n = unsqueeze_block(archive_file.stream());
        result.counts.push_back(n);
        if (n > 0) result.packed.append(reinterpret_cast<const char*>(output_buffer), static_cast<std::size_t>(n));
    } while (n == static_cast<int>(BLOCK_SIZE));
    EXPECT_EQ(unsqueeze_block(archive_file.stream()), 0);
    return result;
}

// The code length of every symbol in a member's tree, by walking it.
std::vector<int> code_lengths(const std::string& coded) {
    auto value = [&](std::size_t at) {
        return static_cast<std::int16_t>(static_cast<std::uint8_t>(coded[at]) |
                                         static_cast<std::uint8_t>(coded[at + 1]) << 8);
    };
    std::vector<int> lengths(257, 0);
    auto walk = [&](auto&& self, int record, int depth) -> void {
        for (int bit = 0; bit < 2; ++bit) {
            const int child = value(2 + 4 * static_cast<std::size_t>(record) + 2 * static_cast<std::size_t>(bit));
            if (child < 0) lengths[static_cast<std::size_t>(-(child + 1))] = depth + 1;
            else self(self, child, depth + 1);
        }
    };
    if (value(0) > 0) walk(walk, 0, 0);
    return lengths;
}

// Deterministic bytes: a skewed mix, so that code lengths vary widely.
std::string skewed_bytes(std::size_t length, unsigned seed) {
    std::string data(length, '\0');
    std::uint32_t state = seed * 2654435761u + 7;
    for (char& c : data) {
        state = state * 1103515245u + 12345u;
        const unsigned r = state >> 16;
        c = static_cast<char>(r % 3 == 0 ? 'e' : r % 7 == 0 ? (r >> 3) % 256 : 'a' + (r >> 4) % 12);
    }
    return data;
}

// ---------------------------------------------------------------------------
// Encoder
// ---------------------------------------------------------------------------

TEST(SqueezeEncode, SmallMembersExactly) {
    reset_run_state();
    struct Case {
        const char* packed;
        const char* coded;
    };
    const std::vector<Case> cases = {
        // A on bit 0, the end symbol on bit 1.
        {"41", "01 00 BE FF FF FE 02"},
        // B and end (weight 1) join first; A (weight 2, depth 0) is taken
        // before that node: A = 0, B = 1 0, end = 1 1.
        {"41 41 42", "02 00 BE FF 01 00 BD FF FF FE 34"},
        // Only the end symbol: no records and no bits.
        {"", "00 00"},
    };
    for (const Case& c : cases) {
        const Squeezed s = squeeze(hex_bytes(c.packed));
        EXPECT_EQ(to_hex(s.coded), c.coded) << c.packed;
        EXPECT_EQ(s.built, static_cast<std::int32_t>(s.coded.size())) << c.packed;
        EXPECT_EQ(s.written, s.built) << c.packed;
        EXPECT_EQ(to_hex(unsqueeze(s.coded).packed), c.packed);
    }
}

TEST(SqueezeEncode, SizeIsWhatIsWrittenForEverySplit) {
    reset_run_state();
    // The end symbol's code lands at every bit offset, and the pieces cut
    // the bit string at every place within a byte.
    const std::string base = hex_bytes("41 41 42 43 41 44 41 41 45 42 46 41 47 00 FF 90 41 41 42 41");
    for (std::size_t length = 0; length <= base.size(); ++length) {
        const std::string packed = base.substr(0, length);
        for (std::size_t split = 0; split <= length; ++split) {
            const Squeezed whole = squeeze(packed);
            const Squeezed parts = squeeze_pieces({packed.substr(0, split), "", packed.substr(split)});
            ASSERT_EQ(parts.coded, whole.coded) << length << " " << split;
            ASSERT_EQ(whole.built, static_cast<std::int32_t>(whole.coded.size())) << length;
            ASSERT_EQ(whole.written, whole.built) << length;
            ASSERT_EQ(unsqueeze(whole.coded).packed, packed) << length;
        }
    }
}

TEST(SqueezeEncode, FibonacciWeightsAreRescaledToShortCodes) {
    reset_run_state();
    // 24 byte values occurring 1, 1, 2, 3, 5, ..., 46,368 times: the first
    // tree is 19 deep, so the weights are scaled again.
    std::vector<std::uint64_t> counts = {1, 1};
    while (counts.size() < 24) counts.push_back(counts[counts.size() - 1] + counts[counts.size() - 2]);
    std::string packed;
    for (std::size_t i = 0; i < counts.size(); ++i) packed.append(counts[i], static_cast<char>('A' + i));
    std::rotate(packed.begin(), packed.begin() + 12345, packed.end());

    const Squeezed s = squeeze(packed);
    const std::vector<int> lengths = code_lengths(s.coded);
    std::uint64_t bits = static_cast<std::uint64_t>(lengths[256]);
    int longest = 0;
    for (std::size_t i = 0; i < counts.size(); ++i) {
        bits += counts[i] * static_cast<std::uint64_t>(lengths['A' + i]);
        longest = std::max(longest, lengths['A' + i]);
    }
    EXPECT_EQ(longest, 8);
    EXPECT_EQ(s.built, static_cast<std::int32_t>((bits + 7) / 8 + 4 * 24 + 2));
    EXPECT_EQ(s.built, static_cast<std::int32_t>(s.coded.size()));
    EXPECT_EQ(s.written, s.built);
    EXPECT_EQ(unsqueeze(s.coded).packed, packed);
}

TEST(SqueezeEncode, WeightStopsAtMaximumButSizeUsesTrueCounts) {
    reset_run_state();
    // B and end join first (B = 0 0, end = 0 1), A = 1: 70,000 + 2 + 2
    // bits, plus the node count and two records.
    std::string packed(70000, 'A');
    packed += 'B';
    const Squeezed s = squeeze(packed);
    EXPECT_EQ(s.built, (70004 + 7) / 8 + 10);
    EXPECT_EQ(s.coded.substr(0, 10), hex_bytes("02 00 01 00 BE FF BD FF FF FE"));
    EXPECT_EQ(s.built, static_cast<std::int32_t>(s.coded.size()));
    EXPECT_EQ(s.written, s.built);
    EXPECT_EQ(unsqueeze(s.coded).packed, packed);
}

TEST(SqueezeEncode, AllSymbolsPresent) {
    reset_run_state();
    std::string packed;
    for (int round = 0; round < 3; ++round)
        for (int b = 0; b < 256; ++b) packed.append(static_cast<std::size_t>(1 + (b * round) % 17), static_cast<char>(b));
    const Squeezed s = squeeze(packed);
    EXPECT_EQ(to_hex(s.coded.substr(0, 2)), "00 01");  // 256 records
    EXPECT_EQ(s.built, static_cast<std::int32_t>(s.coded.size()));
    EXPECT_EQ(unsqueeze(s.coded).packed, packed);
}

// The floor is never above the size squeeze_build gives, whatever the
// counts (a single byte value, two, all of them, weights past the
// ceiling that are scaled, Fibonacci counts whose code is cut to 16 bits,
// skewed and flat data), and it is close to it where the code is good,
// so that it can rule squeezing out where squeezing cannot win.
TEST(SqueezeEncode, SizeFloorIsNeverAboveTheBuiltSize) {
    std::vector<std::pair<std::string, std::string>> cases = {
        {"nothing", ""},
        {"one byte", "A"},
        {"one value", std::string(100000, 'x')},
        {"two values", std::string(70000, 'A') + "B"},
        {"skewed", skewed_bytes(60000, 1)},
        {"skewed, short", skewed_bytes(300, 2)},
    };
    std::string flat;
    for (int i = 0; i < 40000; ++i) flat += static_cast<char>((i * 7919u + (i >> 5)) % 256);
    cases.emplace_back("all values, flat", flat);
    std::string fibonacci;
    std::uint64_t a = 1, b = 1;
    for (int i = 0; i < 24; ++i) {
        fibonacci.append(a, static_cast<char>('A' + i));
        const std::uint64_t next = a + b;
        a = b;
        b = next;
    }
    cases.emplace_back("Fibonacci counts", fibonacci);
    for (int spread = 2; spread <= 256; spread *= 2) {
        std::string data;
        for (int i = 0; i < 50000; ++i) data += static_cast<char>(i % 3 == 0 ? 0 : (i * 31) % spread);
        cases.emplace_back("spread " + std::to_string(spread), data);
    }

    auto e = std::make_unique<SqueezeEncoder>();
    for (const auto& [what, packed] : cases) {
        SCOPED_TRACE(what);
        squeeze_start(*e);
        squeeze_count(*e, reinterpret_cast<const std::uint8_t*>(packed.data()), packed.size());
        const std::int64_t floor = squeeze_size_floor(*e);
        const std::int64_t built = squeeze_build(*e);
        EXPECT_LE(floor, built);
        // Close: within the rounding of the code lengths to whole bits,
        // one bit a symbol at most.
        EXPECT_GE(floor + static_cast<std::int64_t>(packed.size()) / 8 + 2, built);
    }
    // Flat data: the floor is the built size within a tenth of a percent.
    squeeze_start(*e);
    squeeze_count(*e, reinterpret_cast<const std::uint8_t*>(flat.data()), flat.size());
    const std::int64_t floor = squeeze_size_floor(*e);
    EXPECT_GE(floor + floor / 1000, squeeze_build(*e));
}

// ---------------------------------------------------------------------------
// Decoder: block boundaries
// ---------------------------------------------------------------------------

TEST(SqueezeDecode, BlocksOfTheDecodedForm) {
    reset_run_state();
    struct Case {
        std::size_t length;
        std::vector<int> counts;
    };
    const int full = static_cast<int>(BLOCK_SIZE);
    for (const Case& c : {Case{32765, {32765}}, Case{32766, {full, 0}}, Case{65532, {full, full, 0}},
                          Case{70000, {full, full, 70000 - 2 * full}}}) {
        const std::string packed = skewed_bytes(c.length, static_cast<unsigned>(c.length));
        const Squeezed s = squeeze(packed);
        ASSERT_EQ(s.built, static_cast<std::int32_t>(s.coded.size()));
        const Unsqueezed u = unsqueeze(s.coded);
        EXPECT_EQ(u.counts, c.counts) << c.length;
        EXPECT_EQ(u.packed, packed) << c.length;
    }
}

// ---------------------------------------------------------------------------
// Whole files: run-length coding, then squeezing, block by block
// ---------------------------------------------------------------------------

// Codes a file the way the packing driver squeezes one: an analysis pass
// over the blocks, then a second pass that codes them again.
Squeezed squeeze_file(const std::string& data) {
    std::vector<std::string> blocks;
    for (std::size_t at = 0;; at += BLOCK_SIZE) {
        blocks.push_back(data.substr(std::min(at, data.size()), BLOCK_SIZE));
        if (blocks.back().size() < BLOCK_SIZE) break;
    }
    rle_encode_reset();
    squeeze_start();
    for (const std::string& block : blocks) {
        std::memcpy(input_buffer, block.data(), block.size());
        squeeze_count(packing_buffer, rle_encode(block.size()));
    }
    Squeezed result;
    result.built = squeeze_build();

    TempFile archive_file;
    rle_encode_reset();
    result.written = squeeze_write_tree();
    if (blocks.back().size() != 0) blocks.emplace_back();  // the second pass reads up to an empty block
    for (const std::string& block : blocks) {
        std::memcpy(input_buffer, block.data(), block.size());
        const std::size_t r = rle_encode(block.size());
        result.written += squeeze_encode(packing_buffer, r, block.size(), archive_file.stream());
    }
    result.coded = archive_file.contents();
    return result;
}

// Decodes a squeezed file as the unpacking driver does.
std::string unsqueeze_file(const std::string& coded) {
    TempFile archive_file(coded);
    TempFile out;
    bytes_left = static_cast<std::int32_t>(coded.size());
    rle_decode_reset();
    unsqueeze_start(archive_file.stream());
    int n;
    do {
        n = unsqueeze_block(archive_file.stream());
        rle_decode(output_buffer, static_cast<std::size_t>(n), out.stream());
    } while (n == static_cast<int>(BLOCK_SIZE));
    return out.contents();
}

TEST(SqueezeFile, RoundTripsAtBlockBoundaries) {
    reset_run_state();
    std::string ends_in_run = skewed_bytes(2 * BLOCK_SIZE + 100 - 600, 3) + std::string(600, 'r');
    std::vector<std::string> files = {skewed_bytes(32765, 1), skewed_bytes(32766, 2), skewed_bytes(65532, 4),
                                      ends_in_run, std::string(BLOCK_SIZE, 'z'), std::string(70000, '\x90')};
    for (const std::string& data : files) {
        const Squeezed s = squeeze_file(data);
        EXPECT_EQ(s.built, static_cast<std::int32_t>(s.coded.size())) << data.size();
        EXPECT_EQ(s.written, s.built) << data.size();
        EXPECT_EQ(unsqueeze_file(s.coded), data) << data.size();
    }
}

TEST(SqueezeFile, PasswordRunsOnAcrossBufferLoads) {
    reset_run_state();
    const std::string data = skewed_bytes(3 * BLOCK_SIZE + 5, 9);
    const Squeezed plain = squeeze_file(data);
    ASSERT_GT(plain.coded.size(), BLOCK_SIZE);
    options.has_password = true;
    options.password = "SECRET";
    reset_scrambler();
    const Squeezed scrambled = squeeze_file(data);
    ASSERT_EQ(scrambled.coded.size(), plain.coded.size());
    for (std::size_t i = 0; i < plain.coded.size(); i += 997)
        ASSERT_EQ(scrambled.coded[i], static_cast<char>(plain.coded[i] ^ "SECRET"[i % 6])) << i;
    reset_scrambler();
    EXPECT_EQ(unsqueeze_file(scrambled.coded), data);
}

// ---------------------------------------------------------------------------
// Decoder: damaged members
// ---------------------------------------------------------------------------

TEST(SqueezeDecode, InvalidNodeCountEndsTheRun) {
    reset_run_state();
    for (const char* coded : {"01 01", "00 80 00 00", "FF FF", "01 01 BE FF"}) {
        try {
            unsqueeze(hex_bytes(coded));
            ADD_FAILURE() << coded << " was accepted";
        } catch (const FatalTrapped& trapped) {
            EXPECT_EQ(trapped.message, "File has an invalid decode tree") << coded;
        }
    }
}

TEST(SqueezeDecode, DamagedMembersStopQuietly) {
    reset_run_state();
    struct Case {
        const char* what;
        const char* coded;
        const char* packed;  // what is decoded before the damage
    };
    const std::vector<Case> cases = {
        {"no node count", "", ""},
        {"half a node count", "01", ""},
        {"no records", "03 00", ""},
        {"records cut short", "02 00 BE FF 01 00 BD FF FF", ""},
        {"node count 0, then a byte", "00 00 FF", ""},
        {"node count 256, member short", "00 01 BE FF BD FF", ""},
        // record 0: bit 0 to record 5 (there is one record), bit 1 is B.
        {"child index past the records", "01 00 05 00 BD FF 03", "42 42"},
        {"child index equal to the count", "01 00 01 00 BD FF 03", "42 42"},
        {"leaf value below the end symbol", "01 00 FE FE BD FF 03", "42 42"},
        // record 0: bit 0 to record 1, bit 1 is B; record 1: bit 0 back to 0.
        {"loop through the root", "02 00 01 00 BD FF 00 00 BC FF 05 00", "42 43"},
        {"record pointing at itself", "01 00 00 00 00 00 FF", ""},
        // The bits run out before the end symbol: A A B, then the zero
        // padding reads as four more A (code 0).
        {"end symbol missing", "02 00 BE FF 01 00 BD FF FF FE 04", "41 41 42 41 41 41 41"},
        {"no coded bits", "02 00 BE FF 01 00 BD FF FF FE", ""},
    };
    for (const Case& c : cases) {
        const Unsqueezed u = unsqueeze(hex_bytes(c.coded));
        EXPECT_EQ(to_hex(u.packed), c.packed) << c.what;
        EXPECT_EQ(u.counts.size(), 1u) << c.what;
    }
}

// A chain of records: record k has the leaf of byte k on bit 1 and record
// k + 1 on bit 0; the last record goes back to `last_target` on bit 0.
std::string chain_tree(int records, int last_target) {
    std::string coded;
    auto put = [&](int v) {
        coded += static_cast<char>(v & 0xFF);
        coded += static_cast<char>((v >> 8) & 0xFF);
    };
    put(records);
    for (int k = 0; k < records; ++k) {
        put(k + 1 < records ? k + 1 : last_target);
        put(-(k + 1));
    }
    return coded;
}

TEST(SqueezeDecode, DeepTreesAndLoops) {
    reset_run_state();
    // Codes longer than 16 bits are read from any tree without loops:
    // byte 19 is 19 zero bits then a one; the end symbol is 20 zero bits.
    std::string deep = chain_tree(20, -257);
    deep += hex_bytes("00 00 08 00 00 00");  // byte 19, then the end symbol
    EXPECT_EQ(to_hex(unsqueeze(deep).packed), "13");

    // The same chain closed into a loop: 20 zero bits come back to the
    // root; the walk stops after as many steps as there are records.
    for (int target : {0, 7, 12, 19}) {
        std::string looped = chain_tree(20, target);
        looped += hex_bytes("01");  // byte 0
        looped += std::string(40, '\0');
        EXPECT_EQ(to_hex(unsqueeze(looped).packed), "00") << target;
    }
}

TEST(SqueezeDecode, ArbitraryBytesNeverReadOutsideTheMember) {
    reset_run_state();
    std::uint32_t state = 12345;
    auto next = [&] {
        state = state * 1103515245u + 12345u;
        return state >> 8;
    };
    for (int round = 0; round < 400; ++round) {
        const int records = static_cast<int>(next() % 257);
        std::string coded;
        coded += static_cast<char>(records & 0xFF);
        coded += static_cast<char>(records >> 8);
        const std::size_t tree_bytes = 4 * static_cast<std::size_t>(records);
        const std::size_t length = next() % 3 == 0 ? next() % (tree_bytes + 1) : tree_bytes + next() % 2000;
        for (std::size_t i = 0; i < length; ++i) {
            if (i < tree_bytes && i % 2 == 0) {
                // Mostly plausible child values, some out of range.
                const int pick = static_cast<int>(next() % 10);
                const int v = pick < 5 ? static_cast<int>(next() % (static_cast<unsigned>(records) + 2))
                              : pick < 9 ? -1 - static_cast<int>(next() % 258)
                                         : static_cast<int>(static_cast<std::int16_t>(next()));
                coded += static_cast<char>(v & 0xFF);
                coded += static_cast<char>((v >> 8) & 0xFF);
                ++i;
            } else {
                coded += static_cast<char>(next());
            }
        }
        const Unsqueezed u = unsqueeze(coded);
        for (int n : u.counts) ASSERT_TRUE(n >= 0 && n <= static_cast<int>(BLOCK_SIZE));
    }
}

}  // namespace
