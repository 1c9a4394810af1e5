// Run-length coding with 32-byte vector compares (x86 AVX2): the encoder's
// searches, and the decoder's copy of plain bytes.
//
// The same loop as the portable encoder (rle_encode_loop.h), with searches
// that compare 32 bytes at once: a stretch of plain bytes ends at the
// first byte equal to the ones before and after it (the block loaded one
// byte back and one ahead)
// or equal to 0x90, and a run at the first byte other than its own. The
// stretch is copied out 32 bytes at a time as it is scanned, and goes on
// over pairs of equal bytes, which code as themselves. Each search goes
// on byte by byte for its last 32 bytes, so that nothing is read past it.

#include "core/coding/rle.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include "core/coding/rle_encode_loop.h"

namespace {

#define VOQ_AVX2 __attribute__((target("avx2"))) inline

struct Avx2Scan {
    // A pair of equal bytes codes as itself, so the stretch may go on over
    // it: it ends only at a marker or at a byte that equals both its
    // neighbours, the second of a run of three or more (or at a pair that
    // ends the block, whose run may go on in the next). Each step loads the
    // 32 bytes at p, those one before and those one after, and stores the
    // bytes from p - 1 on to out: whatever the step finds, the stretch's
    // bytes up to there are then out.
    VOQ_AVX2 static const std::uint8_t* copy_plain_stretch(const std::uint8_t* p, const std::uint8_t* end,
                                                           std::uint8_t* out) {
        const std::uint8_t* const from = p - 1;
        const __m256i markers = _mm256_set1_epi8(static_cast<char>(rle_coding::MARKER));
        while (end - p >= 33) {
            const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
            const __m256i before = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p - 1));
            const __m256i after = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + (p - 1 - from)), before);
            const __m256i run = _mm256_and_si256(_mm256_cmpeq_epi8(here, before), _mm256_cmpeq_epi8(here, after));
            const __m256i stop = _mm256_or_si256(run, _mm256_cmpeq_epi8(here, markers));
            const auto stops = static_cast<unsigned>(_mm256_movemask_epi8(stop));
            if (stops != 0) return p + __builtin_ctz(stops);
            p += 32;
        }
        const std::uint8_t* const rest = p - 1;
        while (p < end && *p != rle_coding::MARKER && (*p != p[-1] || (p + 1 < end && p[1] != *p))) ++p;
        std::memcpy(out + (rest - from), rest, static_cast<std::size_t>(p - rest));
        return p;
    }

    VOQ_AVX2 static const std::uint8_t* run_end(const std::uint8_t* p, const std::uint8_t* limit, std::uint8_t c) {
        const __m256i copies = _mm256_set1_epi8(static_cast<char>(c));
        while (limit - p >= 32) {
            const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
            const auto same = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(here, copies)));
            if (same != 0xFFFFFFFFu) return p + __builtin_ctz(~same);
            p += 32;
        }
        while (p < limit && *p == c) ++p;
        return p;
    }
};

#undef VOQ_AVX2

}  // namespace

bool rle_avx2_supported() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

__attribute__((target("avx2"), flatten)) std::uint8_t* rle_encode_avx2(const std::uint8_t* in, const std::uint8_t* end,
                                                              std::uint8_t* out, RleRunState& state) {
    return rle_coding::encode_stretch<Avx2Scan>(in, end, out, state);
}

// 32 bytes at a time, each block copied whole and tested for a marker;
// the last 31 bytes or fewer go the portable way.
__attribute__((target("avx2"))) const std::uint8_t* rle_copy_plain_avx2(const std::uint8_t* in, const std::uint8_t* end,
                                                                        std::uint8_t* out) {
    const __m256i markers = _mm256_set1_epi8(static_cast<char>(rle_coding::MARKER));
    const std::uint8_t* p = in;
    while (end - p >= 32) {
        const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), here);
        const auto found = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(here, markers)));
        if (found != 0) return p + __builtin_ctz(found);
        p += 32;
        out += 32;
    }
    return rle_copy_plain_portable(p, end, out);
}

#else

bool rle_avx2_supported() { return false; }

const std::uint8_t* rle_copy_plain_avx2(const std::uint8_t* in, const std::uint8_t* end, std::uint8_t* out) {
    return rle_copy_plain_portable(in, end, out);
}

std::uint8_t* rle_encode_avx2(const std::uint8_t* in, const std::uint8_t* end, std::uint8_t* out,
                              RleRunState& state) {
    return rle_encode_portable(in, end, out, state);
}

#endif
