// The LZW encoder against the plain bit-by-bit encoder on many generated
// inputs: small and large alphabets, few and many zero bytes, runs and
// repeats, fed in blocks of every size. Zero bytes matter most: the string
// 00 00 may be lost from the dictionary when a later string takes over its
// slot, and the encoder must lose it exactly when the plain one does.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "program/cli/run_state.h"
#include "core/coding/lzw.h"
#include "core/coding/lzw_support.h"
#include "support/unit.h"
#include "support/coding_adapters.h"

namespace {

// Random bytes drawn from `alphabet` symbols (a random set, 0 among them
// when zeros > 0), a byte 0 in place of a drawn one with probability
// zeros, runs of the last byte with probability runs, and copies of
// earlier stretches with probability repeats.
struct Shape {
    unsigned alphabet;
    double zeros;
    double runs;
    double repeats;
};

std::string generate(std::size_t size, const Shape& shape, std::mt19937& rng) {
    std::vector<char> symbols;
    std::vector<unsigned> all(256);
    for (unsigned i = 0; i < 256; ++i) all[i] = i;
    std::shuffle(all.begin(), all.end(), rng);
    for (unsigned i = 0; i < shape.alphabet; ++i) symbols.push_back(static_cast<char>(all[i]));
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::string out;
    out.reserve(size + 300);
    while (out.size() < size) {
        const double r = unit(rng);
        if (r < shape.runs && !out.empty()) {
            out.append(1 + rng() % 40, out.back());
        } else if (r < shape.runs + shape.repeats && out.size() > 16) {
            const std::size_t length = 3 + rng() % 60;
            const std::size_t from = rng() % (out.size() - 8);
            for (std::size_t i = 0; i < length; ++i) out.push_back(out[from + i]);
        } else if (unit(rng) < shape.zeros) {
            out.push_back('\0');
        } else {
            out.push_back(symbols[rng() % symbols.size()]);
        }
    }
    out.resize(size);
    return out;
}

// Stretches without zero bytes, then stretches with many. The first kind
// carries, now and then, the pairs whose string hashes to the table's
// first slot (0x10 0x01 ... 0xF0 0x0F for method 8, 0x20 0x01 ... 0xE0
// 0x07 for method 9), so that by the time 00 00 is made the first slot is
// taken and 00 00 lands in a slot that later strings can run into.
std::string late_zeros(std::size_t size, std::mt19937& rng) {
    std::string out;
    out.reserve(size + 8000);
    while (out.size() < size) {
        for (std::size_t n = 1000 + rng() % 4000; n > 0; --n) {
            if (rng() % 100 == 0) {
                const unsigned c = 1 + rng() % 15;
                const unsigned shift = rng() % 2 == 0 ? 4 : 5;
                if ((c << shift) < 256) {
                    out.push_back(static_cast<char>(c << shift));
                    out.push_back(static_cast<char>(c));
                    continue;
                }
            }
            out.push_back(static_cast<char>(1 + rng() % 255));
        }
        for (std::size_t n = 300 + rng() % 1700; n > 0; --n) {
            out.push_back(rng() % 10 < 3 ? '\0' : static_cast<char>(1 + rng() % 255));
        }
    }
    out.resize(size);
    return out;
}

// The first bytes of this test program: machine code and tables with
// many zeros, of a kind the generators do not make.
std::string own_program(std::size_t size) {
    std::FILE* self = std::fopen("/proc/self/exe", "rb");
    if (self == nullptr) return "";
    std::string out(size, '\0');
    out.resize(std::fread(out.data(), 1, size, self));
    std::fclose(self);
    return out;
}

TEST(LzwDifferential, GeneratedInputsMatchPlainEncoder) {
    reset_run_state();
    const Shape shapes[] = {
        {2, 0.5, 0.0, 0.0},     // zeros and one other byte
        {3, 0.3, 0.05, 0.0},
        {8, 0.6, 0.1, 0.1},     // mostly zeros
        {16, 0.2, 0.0, 0.2},
        {40, 0.35, 0.02, 0.05},
        {64, 0.05, 0.0, 0.3},
        {160, 0.3, 0.0, 0.0},
        {256, 0.0, 0.0, 0.0},   // random bytes, zeros as often as any
        {256, 0.4, 0.01, 0.02},
        {200, 0.0, 0.1, 0.3},   // zeros only by chance
    };
    std::mt19937 rng(2024);
    int cases = 0;
    int zero_rule_matters = 0;
    for (int round = 0; round < 24; ++round) {
        for (const Shape& shape : shapes) {
            const std::size_t size = round % 6 == 5 ? 40000 + rng() % 60000 : 1 + rng() % 16000;
            const std::string data = generate(size, shape, rng);
            const bool squash = (round + cases) % 2 == 0;
            const Encoded ours = lzw_encode(data, squash);
            const Encoded plain = reference_encode(data, squash);
            ASSERT_TRUE(ours.bytes == plain.bytes) << "round " << round << " alphabet " << shape.alphabet
                                                   << " size " << size << " squash " << squash;
            ASSERT_EQ(ours.size, plain.size);
            ASSERT_EQ(ours.writes, plain.writes);
            ReferenceRules other;
            other.zero_key_ends_probe = false;
            if (reference_encode(data, squash, other).bytes != plain.bytes) ++zero_rule_matters;
            ++cases;
        }
        for (bool squash : {true, false}) {
            const std::string data = late_zeros(30000 + rng() % 30000, rng);
            const Encoded ours = lzw_encode(data, squash);
            const Encoded plain = reference_encode(data, squash);
            ASSERT_TRUE(ours.bytes == plain.bytes) << "late zeros, round " << round << " squash " << squash;
            ASSERT_EQ(ours.writes, plain.writes);
            ReferenceRules other;
            other.zero_key_ends_probe = false;
            if (reference_encode(data, squash, other).bytes != plain.bytes) ++zero_rule_matters;
            ++cases;
        }
    }
    // The inputs must reach the point where 00 00 is lost, or they would
    // not test it.
    EXPECT_GE(zero_rule_matters, 20) << "of " << cases;
}

// Zero-heavy inputs long enough for many clear codes: the dictionary is
// emptied and 00 00 made and lost again and again.
TEST(LzwDifferential, ZeroHeavyInputsWithManyClearCodes) {
    reset_run_state();
    std::mt19937 rng(77);
    const std::string program = own_program(1500000);
    const std::vector<std::string> inputs = {
        generate(1200000, {12, 0.45, 0.02, 0.05}, rng),
        generate(800000, {256, 0.3, 0.0, 0.0}, rng),
        make_binary(900000, 5) + make_random(200000, 6) + make_binary(300000, 7),
        late_zeros(1000000, rng),
        program,
    };
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (inputs[i].empty()) continue;
        for (bool squash : {true, false}) {
            const Encoded ours = lzw_encode(inputs[i], squash);
            const Encoded plain = reference_encode(inputs[i], squash);
            EXPECT_TRUE(ours.bytes == plain.bytes) << "input " << i << " squash " << squash;
            EXPECT_EQ(ours.writes, plain.writes) << "input " << i << " squash " << squash;
            const std::string stream = squash ? ours.bytes : ours.bytes.substr(1);
            EXPECT_GT(scan_codes(stream, squash ? 13 : 12).clears, 3u) << "input " << i << " squash " << squash;
        }
    }
}

// The coded bytes do not depend on how the data is cut into blocks: the
// encoder's state carries over between calls, even empty ones and calls
// of one byte, and blocks longer than the work buffers' 32,766 bytes (the
// run-length form reaches 65,534).
TEST(LzwDifferential, BlockSizesDoNotMatter) {
    reset_run_state();
    std::mt19937 rng(5);
    const std::string data = generate(150000, {24, 0.4, 0.03, 0.1}, rng);
    const std::vector<std::vector<std::size_t>> cuttings = {
        {1}, {0, 7, 1, 0, 4093}, {65534}, {32766}, {100000, 3}, {12345, 1, 2, 3},
    };
    for (bool squash : {true, false}) {
        const Encoded plain = reference_encode(data, squash);
        for (const auto& pieces : cuttings) {
            const Encoded ours = encode_in_pieces(data, squash, pieces);
            EXPECT_TRUE(ours.bytes == plain.bytes) << "pieces from " << pieces[0] << " squash " << squash;
            EXPECT_EQ(ours.size, plain.size);
        }
    }
}

}  // namespace
