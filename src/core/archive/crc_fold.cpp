// CRC-16 by carry-less multiplication (x86 PCLMULQDQ).
//
// The CRC of a message is M(x) * x^16 mod P(x), P = x^16 + x^15 + x^2 + 1,
// where the first bit of the message (bit 0 of its first byte: the CRC is
// reflected) is the highest power. A 16-byte block loaded little-endian
// into a 128-bit register then holds the powers 127 (bit 0) down to 0 (bit
// 127), so that such a register is a polynomial in the same reflected
// order, and a running value of 16 starting bytes is XORed into bits 0-15.
//
// Folding: four registers hold the first 64 bytes. To take in the next 64
// bytes, each register R = H * x^64 + L (H its low half, the higher powers)
// is replaced by H * (x^575 mod P) + L * (x^511 mod P), which is R * x^512
// mod P up to multiples of P, each product one carry-less multiplication,
// and the new block is XORed in. A 64-bit constant in the same reflected
// order has the power d at bit 63 - d, and a product of two reflected
// 64-bit values comes out as a reflected 128-bit value times x, which the
// exponents 575 and 511 (one less than the shift) make up for. The four
// registers are then folded into one by 128 bits at a time, and whole
// 16-byte blocks go on in the same way. What is left is 16 bytes that are
// congruent to the message so far: the table version gives their CRC
// (starting from 0), and goes on with the last bytes of the call.
//
// Calls shorter than 64 bytes go to the table version directly.

#include "core/archive/crc.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <cstdint>

namespace {

// x^n mod P, its coefficient of x^d at bit d.
constexpr std::uint32_t power_mod(unsigned n) {
    std::uint32_t value = 1;  // x^0
    for (unsigned i = 0; i < n; ++i) {
        value <<= 1;
        if (value & 0x10000) value ^= 0x18005;
    }
    return value;
}

// A polynomial of degree below 16 as a reflected 64-bit value: x^d at bit
// 63 - d.
constexpr std::uint64_t reflected64(std::uint32_t poly) {
    std::uint64_t value = 0;
    for (unsigned d = 0; d < 16; ++d)
        if (poly >> d & 1) value |= std::uint64_t{1} << (63 - d);
    return value;
}

// Multipliers for a shift by bits: of the high powers (the low half) and
// of the low powers (the high half).
constexpr std::uint64_t high_multiplier(unsigned bits) { return reflected64(power_mod(bits + 64 - 1)); }
constexpr std::uint64_t low_multiplier(unsigned bits) { return reflected64(power_mod(bits - 1)); }

static_assert(power_mod(16) == 0x8005);

// Low half: the high-power multiplier; high half: the low-power one.
#define VOQ_FOLD_CONSTANTS(bits) \
    _mm_set_epi64x(static_cast<long long>(low_multiplier(bits)), static_cast<long long>(high_multiplier(bits)))

__attribute__((target("pclmul,sse2"), always_inline)) inline __m128i fold(__m128i value, __m128i multipliers) {
    const __m128i high = _mm_clmulepi64_si128(value, multipliers, 0x00);  // value.low * high multiplier
    const __m128i low = _mm_clmulepi64_si128(value, multipliers, 0x11);   // value.high * low multiplier
    return _mm_xor_si128(high, low);
}

__attribute__((target("pclmul,sse2"), always_inline)) inline __m128i load(const std::uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

}  // namespace

bool crc_clmul_supported() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
}

__attribute__((target("pclmul,sse2"))) std::uint16_t add_crc_clmul(std::uint16_t crc, std::size_t count,
                                                                   const std::uint8_t* bytes) {
    if (count < 64) return add_crc_table(crc, count, bytes);
    const std::uint8_t* p = bytes;
    const std::uint8_t* const end = bytes + count;

    __m128i r0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(crc));
    __m128i r1 = load(p + 16);
    __m128i r2 = load(p + 32);
    __m128i r3 = load(p + 48);
    p += 64;
    const __m128i by512 = VOQ_FOLD_CONSTANTS(512);
    while (end - p >= 64) {
        r0 = _mm_xor_si128(fold(r0, by512), load(p));
        r1 = _mm_xor_si128(fold(r1, by512), load(p + 16));
        r2 = _mm_xor_si128(fold(r2, by512), load(p + 32));
        r3 = _mm_xor_si128(fold(r3, by512), load(p + 48));
        p += 64;
    }
    const __m128i by128 = VOQ_FOLD_CONSTANTS(128);
    r1 = _mm_xor_si128(fold(r0, by128), r1);
    r2 = _mm_xor_si128(fold(r1, by128), r2);
    __m128i r = _mm_xor_si128(fold(r2, by128), r3);
    while (end - p >= 16) {
        r = _mm_xor_si128(fold(r, by128), load(p));
        p += 16;
    }

    alignas(16) std::uint8_t rest[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(rest), r);
    const std::uint16_t value = add_crc_table(0, sizeof rest, rest);
    return add_crc_table(value, static_cast<std::size_t>(end - p), p);
}

#else

bool crc_clmul_supported() { return false; }

std::uint16_t add_crc_clmul(std::uint16_t crc, std::size_t count, const std::uint8_t* bytes) {
    return add_crc_table(crc, count, bytes);
}

#endif
