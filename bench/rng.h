// A small deterministic generator (splitmix64) for the benchmark inputs:
// the same seed gives the same bytes on every machine.
#pragma once

#include <cstdint>

struct Rng {
    std::uint64_t state;

    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }

    // Uniform in [0, bound), bound > 0; the bias is far below what matters here.
    std::uint64_t below(std::uint64_t bound) { return next() % bound; }

    // Log-uniform integer in [low, high], from integer arithmetic only, so
    // that the result does not depend on the platform's floating point.
    std::uint64_t log_uniform(unsigned low_bits, unsigned high_bits) {
        unsigned bits = low_bits + static_cast<unsigned>(below(high_bits - low_bits + 1));
        std::uint64_t base = std::uint64_t{1} << bits;
        if (bits == high_bits) return base;
        return base + below(base);
    }
};
