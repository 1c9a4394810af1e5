// The LZW decoder against a plain decoder that builds every string by
// walking its prefix chain, one bit and one byte at a time. The decoder
// copies most strings from where they were decoded before and walks the
// chain only for the rest, so the cases are the ones that choose between
// the two: strings that leave the window (repeats further back than a
// block, long strings across block ends), codes defined while they are
// used, clear codes anywhere in a group, and damaged streams of every
// kind, where the output up to the fault and the fault itself must agree.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/coding/lzw.h"
#include "core/coding/lzw_support.h"
#include "core/coding/rle.h"
#include "support/compare.h"

namespace {

constexpr unsigned MARKER = 0x90;

// ---- The plain decoder -------------------------------------------------------

struct PlainResult {
    std::string bytes;  // after the run-length form for method 8
    Status status = Status::OK;
    int first = 0;
    int second = 0;
};

// Run-length form back to bytes: 90 00 is one 0x90, 90 N repeats the last
// plain byte N - 1 times.
std::string plain_unpack(const std::string& packed) {
    std::string out;
    bool marker = false;
    unsigned char last = 0;
    for (const char ch : packed) {
        const auto b = static_cast<unsigned char>(ch);
        if (marker) {
            marker = false;
            if (b == 0) {
                out.push_back(static_cast<char>(MARKER));
            } else {
                out.append(b - 1u, static_cast<char>(last));
            }
        } else if (b == MARKER) {
            marker = true;
        } else {
            out.push_back(static_cast<char>(b));
            last = b;
        }
    }
    return out;
}

PlainResult plain_decode(const std::string& coded, bool squashed) {
    PlainResult result;
    if (coded.empty()) return result;
    const unsigned max_bits = squashed ? 13 : 12;
    std::size_t pos = 0;
    if (!squashed) {
        if (static_cast<unsigned char>(coded[0]) != 12) {
            result.status = Status::BAD_BIT_WIDTH;
            result.first = static_cast<unsigned char>(coded[0]);
            result.second = 12;
            return result;
        }
        pos = 1;
    }
    const unsigned max_max_code = 1u << max_bits;
    const unsigned max_string = max_max_code - 256;
    std::vector<unsigned> prefix(max_max_code, 0), last(max_max_code, 0), length(max_max_code, 0);
    for (unsigned i = 0; i < 256; ++i) {
        last[i] = i;
        length[i] = 1;
    }
    for (unsigned i = 256; i < 512; ++i) length[i] = 2;  // 00 00 until recorded

    unsigned width = 9;
    unsigned max_code = 511;
    unsigned next = 257;
    std::vector<unsigned char> group;
    long bit = 0;
    long group_bits = 0;
    auto get_code = [&]() -> long {
        if (bit >= group_bits || next > max_code) {
            if (next > max_code) {
                ++width;
                max_code = width == max_bits ? 1u << max_bits : (1u << width) - 1;
            }
            group.clear();
            while (group.size() < width && pos < coded.size()) group.push_back(static_cast<unsigned char>(coded[pos++]));
            group_bits = 8 * static_cast<long>(group.size()) - static_cast<long>(width - 1);
            if (group_bits <= 0) return -1;
            bit = 0;
        }
        unsigned code = 0;
        for (unsigned i = 0; i < width; ++i) {
            const long at = bit + i;
            code |= ((group[static_cast<std::size_t>(at / 8)] >> (at % 8)) & 1u) << i;
        }
        bit += width;
        return code;
    };
    // The string of code, n bytes long, or false when its chain does not
    // reach a single byte in exactly n - 1 steps.
    auto walk = [&](unsigned code, unsigned n, std::string& s) {
        s.assign(n, '\0');
        for (unsigned i = n; i-- > 0;) {
            if (code < 256) {
                if (i != 0) return false;
                s[0] = static_cast<char>(code);
                return true;
            }
            s[i] = static_cast<char>(last[code]);
            code = prefix[code];
        }
        return false;
    };

    std::string lzw;
    const long first = get_code();
    if (first >= 0) {
        unsigned old = static_cast<unsigned>(first);
        unsigned char old_first = static_cast<unsigned char>(old & 0xFF);
        lzw.push_back(static_cast<char>(old_first));
        bool after_clear = false;
        std::string s;
        for (;;) {
            const long got = get_code();
            if (got < 0) break;
            const auto code = static_cast<unsigned>(got);
            if (code == 256 && !after_clear) {
                next = 256;
                width = 9;
                max_code = 511;
                group_bits = 0;
                after_clear = true;
                continue;
            }
            after_clear = false;
            const bool self = code == next;
            const unsigned n = self ? length[old] + 1 : length[code];
            bool ok = code <= next && n <= max_string;
            if (ok) {
                if (self) {
                    ok = walk(old, n - 1, s);
                    s.push_back(static_cast<char>(old_first));
                } else {
                    ok = walk(code, n, s);
                }
            }
            if (!ok) {
                result.status = Status::CORRUPT_CODE;
                result.first = static_cast<int>(code);
                result.second = static_cast<int>(next);
                break;
            }
            lzw += s;
            if (next < max_max_code) {
                prefix[next] = old;
                last[next] = static_cast<unsigned char>(s[0]);
                length[next] = length[old] + 1;
                ++next;
            }
            old = code;
            old_first = static_cast<unsigned char>(s[0]);
        }
    }
    result.bytes = squashed ? lzw : plain_unpack(lzw);
    return result;
}

// ---- The decoder under test ----------------------------------------------------

struct MemorySource {
    const std::string* bytes;
    std::size_t pos;
};

long read_memory(void* context, std::uint8_t* bytes, std::size_t want) {
    auto& source = *static_cast<MemorySource*>(context);
    const std::size_t n = std::min(want, source.bytes->size() - source.pos);
    std::memcpy(bytes, source.bytes->data() + source.pos, n);
    source.pos += n;
    return static_cast<long>(n);
}

int append_bytes(void* context, const std::uint8_t* bytes, std::size_t count) {
    static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(bytes), count);
    return 0;
}

struct Records {
    MemberInput in;
    MemberOutput out;
    RleDecoder rle;
    LzwDecoder lzw;
};

PlainResult real_decode(const std::string& coded, bool squashed) {
    static Records* const records = new Records;
    Records& r = *records;
    MemorySource source{&coded, 0};
    PlainResult result;
    r.in.source = ByteSource{read_memory, &source};
    start_member_input(r.in, static_cast<std::int64_t>(coded.size()));
    start_member_output(r.out);
    r.out.sink = ByteSink{append_bytes, &result.bytes};
    rle_decode_reset(r.rle);
    const Fault fault = decrunch_member(r.lzw, r.rle, squashed ? 1 : 0, r.in, r.out);
    result.status = fault.status;
    result.first = fault.first;
    result.second = fault.second;
    return result;
}

// Decodes coded both ways and compares; returns whether they agreed.
bool agree(const std::string& coded, bool squashed, const std::string& what) {
    const PlainResult expected = plain_decode(coded, squashed);
    const PlainResult actual = real_decode(coded, squashed);
    EXPECT_TRUE(same_bytes(expected.bytes, actual.bytes)) << what;
    EXPECT_EQ(static_cast<int>(expected.status), static_cast<int>(actual.status)) << what;
    EXPECT_EQ(expected.first, actual.first) << what;
    EXPECT_EQ(expected.second, actual.second) << what;
    return expected.bytes == actual.bytes && expected.status == actual.status && expected.first == actual.first &&
           expected.second == actual.second;
}

std::string with_width_byte(const std::string& codes, bool squashed) {
    return squashed ? codes : std::string(1, '\x0C') + codes;
}

// A random block of `size` bytes repeated with small changes: the repeats
// lie further back than the window holds, so the strings defined in the
// first copy are gone when the later copies use them.
std::string far_repeats(std::size_t size, int copies, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::string block = make_text(size, seed);
    std::string data;
    for (int i = 0; i < copies; ++i) {
        for (int k = 0; k < 20; ++k) block[rng() % block.size()] = static_cast<char>(rng());
        data += block;
    }
    return data;
}

// ---- Valid streams -----------------------------------------------------------

// Encoded data of every kind, both methods: strings copied, strings walked
// after leaving the window, long strings running over block ends, and
// streams whose dictionary fills and is cleared.
TEST(LzwDecoderDifferential, ValidStreams) {
    struct Case {
        const char* name;
        std::string data;
    };
    const Case cases[] = {
        {"one byte", "A"},
        {"text", make_text(300000, 1)},
        {"binary", make_binary(200000, 2)},
        {"random", make_random(100000, 3)},
        {"zero runs", make_runs(400000, 4)},
        {"mixed", make_mixed(2000000, 5)},
        {"far repeats", far_repeats(45000, 6, 6)},
        {"near-window repeats", far_repeats(32700, 5, 7)},
        {"one byte repeated", std::string(3000000, 'x')},
        {"short runs of one byte", std::string(40000, '\x90') + std::string(70000, 'y') + make_text(5000, 8)},
    };
    for (const Case& c : cases) {
        for (bool squashed : {true, false}) {
            const std::string coded = lzw_encode(c.data, squashed).bytes;  // method 8's with its width byte
            const std::string what = std::string(c.name) + (squashed ? " squashed" : " crunched");
            // The plain decoder reads back what was coded (method 8 codes
            // the bytes as given, so its output is their run-length form).
            const PlainResult plain = plain_decode(coded, squashed);
            EXPECT_TRUE(same_bytes(squashed ? c.data : plain_unpack(c.data), plain.bytes)) << what;
            agree(coded, squashed, what);
        }
    }
}

// ---- Damaged streams ----------------------------------------------------------

// Valid streams with bytes changed, cut short, or a clear code put in at
// every place of a group: each stops at the same code with the same bytes
// before it, or decodes to the same wrong bytes.
TEST(LzwDecoderDifferential, DamagedStreams) {
    std::mt19937 rng(29);
    const std::string sources[] = {make_mixed(300000, 11), far_repeats(40000, 3, 12), make_text(60000, 13)};
    int disagreements = 0;
    for (int round = 0; round < 240 && disagreements < 3; ++round) {
        const bool squashed = round % 2 == 0;
        // Method 8's width byte stays: a stream without it is not decoded.
        const std::string whole = lzw_encode(sources[round % 3], squashed).bytes;
        std::string coded = whole.substr(squashed ? 0 : 1);
        switch (round % 4) {
        case 0:  // a few bytes changed
            for (int k = 0; k < 1 + round % 5; ++k) coded[rng() % coded.size()] = static_cast<char>(rng());
            break;
        case 1:  // one bit flipped late, once the dictionary is full
            coded[coded.size() / 2 + rng() % (coded.size() / 2)] ^= static_cast<char>(1u << (rng() % 8));
            break;
        case 2:  // cut short
            coded.resize(rng() % coded.size());
            break;
        default:  // a run of 0xFF: codes above the next free one, and clear codes
            coded.replace(rng() % coded.size(), 1 + rng() % 40, std::string(1 + rng() % 40, '\xFF'));
            break;
        }
        if (!agree(with_width_byte(coded, squashed), squashed, "round " + std::to_string(round))) ++disagreements;
    }
}

// Code streams made up code by code: small alphabets of codes around 256
// and the next free code, clear codes (one after another too) at random
// places, so that codes are defined while used, defined right after a
// clear, defined again in a loop, and used before they are defined.
TEST(LzwDecoderDifferential, MadeUpCodeStreams) {
    std::mt19937 rng(7);
    int disagreements = 0;
    for (int round = 0; round < 400 && disagreements < 3; ++round) {
        const bool squashed = round % 3 != 0;
        const unsigned max_bits = squashed ? 13 : 12;
        std::vector<CodeGroup> groups;
        std::vector<unsigned> codes;
        unsigned next = 257;
        const std::size_t count = 10 + rng() % 6000;
        const unsigned clears = round % 4 == 0 ? 20 : 2;  // per thousand codes
        for (std::size_t i = 0; i < count; ++i) {
            const unsigned pick = rng() % 1000;
            unsigned code;
            if (pick < clears) {
                code = 256;
            } else if (pick < 100) {
                code = next;  // the code being defined
            } else if (pick < 101) {
                code = next + 1 + rng() % 3;  // not defined yet
            } else if (pick < 500) {
                code = next > 300 ? next - 1 - rng() % 40 : rng() % next;  // recent strings
            } else if (pick < 600) {
                code = std::min(250u + static_cast<unsigned>(rng() % 12), next);
            } else {
                code = rng() % 256;
            }
            codes.push_back(code);
            if (code == 256) {
                // Close the group as the encoder does: the next code starts
                // a new group at width 9.
                auto part = groups_for(codes, max_bits);
                for (auto& g : part) g.full = true;
                groups.insert(groups.end(), part.begin(), part.end());
                codes.clear();
                next = 256;
                if (rng() % 4 == 0) {
                    codes.push_back(256);  // taken as the code after the clear
                    next = 257;
                }
                continue;
            }
            // The first code of the stream defines nothing.
            if (i > 0 && next < (1u << max_bits)) ++next;
        }
        auto part = groups_for(codes, max_bits);
        groups.insert(groups.end(), part.begin(), part.end());
        const std::string coded = with_width_byte(pack_groups(groups), squashed);
        if (!agree(coded, squashed, "round " + std::to_string(round))) ++disagreements;
    }
}

// Random bytes, behind method 8's width byte in front for that method.
TEST(LzwDecoderDifferential, RandomBytes) {
    std::mt19937 rng(5);
    int disagreements = 0;
    for (int round = 0; round < 400 && disagreements < 3; ++round) {
        std::string coded(1 + rng() % 20000, '\0');
        for (char& ch : coded) ch = static_cast<char>(rng() >> 24);
        const bool squashed = round % 2 == 0;
        if (!agree(with_width_byte(coded, squashed), squashed, "round " + std::to_string(round))) ++disagreements;
    }
}

}  // namespace
