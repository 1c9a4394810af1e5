// The LZW encoder at the edges of its coding loop, against the plain
// bit-by-bit encoder. The loop codes stretches that end at events (a width
// change, the dictionary becoming full, a ratio check, a clear code), so
// every event is tried with the data ending just before it, at it and just
// after it, the data fed in whole blocks and in pieces of 0 and 1 byte;
// then long inputs (real files where the system has them, zero-heavy
// data, data with many clear codes) are compared write by write.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "program/archive/archive.h"
#include "program/cli/run_state.h"
#include "core/coding/lzw.h"
#include "core/coding/lzw_support.h"
#include "support/unit.h"
#include "support/coding_adapters.h"

namespace {

// Codes since the start or the last clear code after which the width
// grows (9 to 10, 10 to 11, 11 to 12, 12 to 13) and after which the
// dictionary is full (code 4,095 or 8,191 made).
constexpr std::size_t GROWTH_COUNTS[] = {256, 768, 1792, 3840};
constexpr std::size_t FULL_COUNT_8 = 4096 - 257;
constexpr std::size_t FULL_COUNT_9 = 8192 - 257;

struct Event {
    std::size_t byte;  // input bytes coded by the code at the event
    std::string kind;  // "width change", "dictionary full", "clear code"
    std::size_t codes; // codes since the start or the last clear code
};

// The events of coding data, found from the plain encoder's code stream:
// the lengths of the strings the codes stand for give the input byte at
// which each code was sent.
std::vector<Event> coding_events(const std::string& data, bool squash) {
    const unsigned max_bits = squash ? 13 : 12;
    const std::string coded = reference_encode(data, squash).bytes;
    const ScannedCodes scanned = scan_codes(squash ? coded : coded.substr(1), max_bits);
    std::vector<std::size_t> length(1u << max_bits, 1);
    std::vector<Event> events;
    std::size_t byte = 0;
    std::size_t since_clear = 0;
    unsigned next_code = 257;
    int previous = -1;
    for (const unsigned code : scanned.codes) {
        if (code == 256) {
            events.push_back({byte, "clear code", since_clear});
            since_clear = 0;
            next_code = 257;
            previous = -1;
            continue;
        }
        const std::size_t string_length =
            code < 256 ? 1 : code == next_code ? length[static_cast<unsigned>(previous)] + 1 : length[code];
        if (previous >= 0 && next_code < (1u << max_bits)) length[next_code++] = length[previous] + 1;
        byte += string_length;
        previous = static_cast<int>(code);
        ++since_clear;
        for (std::size_t count : GROWTH_COUNTS) {
            if (since_clear == count && (squash || count < 3840)) events.push_back({byte, "width change", count});
        }
        if (since_clear == (squash ? FULL_COUNT_9 : FULL_COUNT_8)) events.push_back({byte, "dictionary full", since_clear});
    }
    return events;
}

// The offset of the first byte in which two codings differ, for messages.
std::size_t first_difference(const std::string& a, const std::string& b) {
    const auto [i, j] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    return static_cast<std::size_t>(i - a.begin());
}

// Every event (at most `limit` of each kind) with the data cut 2 bytes
// before it to 2 bytes after it; returns the number of cuts tried.
int check_cuts_around_events(const std::string& data, bool squash, std::size_t limit, const char* name) {
    std::vector<Event> events = coding_events(data, squash);
    std::vector<std::string> seen;
    int tried = 0;
    for (const Event& event : events) {
        if (static_cast<std::size_t>(std::count(seen.begin(), seen.end(), event.kind)) >= limit) continue;
        seen.push_back(event.kind);
        const std::string what = event.kind + " after " + std::to_string(event.codes) + " codes";
        for (std::size_t length = event.byte > 2 ? event.byte - 2 : 1; length <= event.byte + 2; ++length) {
            if (length > data.size()) break;
            const std::string cut = data.substr(0, length);
            const Encoded plain = reference_encode(cut, squash);
            const Encoded whole = lzw_encode(cut, squash);
            EXPECT_TRUE(whole.bytes == plain.bytes)
                << name << ", " << what << ", length " << length << " squash " << squash << ": first difference at "
                << first_difference(whole.bytes, plain.bytes);
            EXPECT_EQ(whole.size, plain.size) << name << ", " << what << ", length " << length;
            EXPECT_EQ(whole.writes, plain.writes) << name << ", " << what << ", length " << length;
            const Encoded pieces = encode_in_pieces(cut, squash, {1, 0, 3, 1, 0, 250, 1});
            EXPECT_TRUE(pieces.bytes == plain.bytes) << name << ", " << what << ", length " << length
                                                     << " in pieces, squash " << squash;
            ++tried;
        }
    }
    return tried;
}

// With all 65,536 byte pairs once each, every code stands for one byte and
// makes a string: codes 511/512, 1023/1024, 2047/2048, 4095/4096 and 8191
// come at known bytes, the dictionary fills with no code found in it, and
// the ratio checks that follow send clear codes.
TEST(LzwEdges, EveryEventOfDistinctPairs) {
    reset_run_state();
    const std::string pairs = de_bruijn_pairs();
    for (bool squash : {false, true}) {
        const std::vector<Event> events = coding_events(pairs, squash);
        std::vector<std::string> kinds;
        for (const Event& event : events) kinds.push_back(event.kind);
        EXPECT_GE(std::count(kinds.begin(), kinds.end(), "width change"), squash ? 4 : 3) << squash;
        EXPECT_GE(std::count(kinds.begin(), kinds.end(), "dictionary full"), 1) << squash;
        EXPECT_GE(std::count(kinds.begin(), kinds.end(), "clear code"), 2) << squash;
        // One code per byte: the 256th, the last of 9 bits (sent while
        // next_code is 512), stands for byte 255.
        EXPECT_EQ(events.front().byte, 256u) << squash;
        check_cuts_around_events(pairs, squash, 3, "pairs");
    }
}

// Real-looking data: the events come after codes of many lengths, and
// the clear codes land at every place in a group, right after a group
// ended (a width change) as well.
TEST(LzwEdges, EventsOfTextBinaryAndZeroHeavyData) {
    reset_run_state();
    std::mt19937 rng(14);
    std::string zero_heavy(400000, '\0');
    for (char& ch : zero_heavy) ch = rng() % 3 == 0 ? static_cast<char>(rng()) : '\0';
    const struct {
        const char* name;
        std::string data;
    } inputs[] = {
        {"text", make_text(200000, 3)},
        {"binary", make_binary(200000, 4)},
        {"mixed", make_mixed(400000, 5)},
        {"zero-heavy", zero_heavy},
    };
    std::vector<std::size_t> clear_places(8, 0);
    for (const auto& input : inputs) {
        for (bool squash : {false, true}) {
            // Four width changes or three and a full dictionary, at least.
            EXPECT_GE(check_cuts_around_events(input.data, squash, 4, input.name), 25) << input.name << squash;
            // Where each clear code sits in its group of 8.
            const std::string coded = reference_encode(input.data, squash).bytes;
            const ScannedCodes scanned = scan_codes(squash ? coded : coded.substr(1), squash ? 13 : 12);
            std::size_t in_width = 0;
            std::size_t since_clear = 0;
            for (const unsigned code : scanned.codes) {
                if (code == 256) {
                    ++clear_places[in_width % 8];
                    in_width = since_clear = 0;
                    continue;
                }
                ++in_width;
                ++since_clear;
                const bool growth = std::count(std::begin(GROWTH_COUNTS), std::end(GROWTH_COUNTS), since_clear) != 0;
                if (growth && (squash || since_clear < 3840)) in_width = 0;
            }
        }
    }
    for (std::size_t place = 0; place < 8; ++place) EXPECT_GT(clear_places[place], 0u) << "no clear code at " << place;
}

// The bytes of a file, up to `limit`, or nothing when it cannot be read.
std::string file_start(const char* path, std::size_t limit) {
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) return "";
    std::string out(limit, '\0');
    out.resize(std::fread(out.data(), 1, limit, file));
    std::fclose(file);
    return out;
}

// Multi-megabyte inputs, compared write by write so that a failure names
// the first write and byte that differ: this test program (machine code
// and tables with many zeros), a system library and C headers where they
// exist, zero-heavy data and data that sends many clear codes.
TEST(LzwEdges, LongInputsWriteByWrite) {
    reset_run_state();
    std::mt19937 rng(41);
    std::string zero_heavy(3000000, '\0');
    for (std::size_t i = 0; i < zero_heavy.size(); ++i) {
        if ((i / 5000) % 3 != 0 && rng() % 4 == 0) zero_heavy[i] = static_cast<char>(rng() % 7);
    }
    std::string headers;
    for (const char* path : {"/usr/include/stdio.h", "/usr/include/stdlib.h", "/usr/include/unistd.h",
                             "/usr/include/string.h", "/usr/include/errno.h", "/usr/include/signal.h"}) {
        headers += file_start(path, 1 << 20);
    }
    const struct {
        const char* name;
        std::string data;
    } inputs[] = {
        {"this program", file_start("/proc/self/exe", 4 << 20)},
        {"libc", file_start("/lib/x86_64-linux-gnu/libc.so.6", 2 << 20)},
        {"headers", headers},
        {"zero-heavy", zero_heavy},
        {"mixed", make_mixed(3000000, 8)},
    };
    for (const auto& input : inputs) {
        if (input.data.empty()) continue;
        for (bool squash : {false, true}) {
            const Encoded ours = lzw_encode(input.data, squash);
            const Encoded plain = reference_encode(input.data, squash);
            ASSERT_EQ(ours.size, plain.size) << input.name << " squash " << squash;
            std::size_t at = 0;
            for (std::size_t w = 0; w < std::min(ours.writes.size(), plain.writes.size()); ++w) {
                ASSERT_EQ(ours.writes[w], plain.writes[w]) << input.name << " squash " << squash << ", write " << w;
                ASSERT_TRUE(ours.bytes.compare(at, ours.writes[w], plain.bytes, at, plain.writes[w]) == 0)
                    << input.name << " squash " << squash << ", write " << w << ": first difference at byte "
                    << first_difference(ours.bytes, plain.bytes);
                at += ours.writes[w];
            }
            ASSERT_EQ(ours.writes.size(), plain.writes.size()) << input.name << " squash " << squash;
        }
    }
}

}  // namespace
