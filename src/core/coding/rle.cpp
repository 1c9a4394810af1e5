// Run-length coding: the packed form.
//
// The packed form is a byte stream in which 0x90 is a marker:
//
//   b          (b not 0x90)   the byte b
//   90 00                     one byte 0x90
//   90 N       (N = 1..255)   N - 1 more copies of the last plain byte, so
//                             that it occurs N times in all
//
// The encoder writes a run of k copies of b as b (k = 1), b b (k = 2) or
// b 90 k (k = 3..255); a longer run is cut after 255 and its rest starts a
// new run. 0x90 never starts a run: every 0x90 is written as 90 00, and
// the byte after it is never taken as a continuation. A run may go on from
// one full block into the next, so the encoder keeps the pending run from
// call to call and writes it out when a different byte comes, when it
// reaches 255, or at the end of the data (the first block shorter than
// BLOCK_SIZE). One block codes to at most 2 * BLOCK_SIZE + 2 bytes: a run
// pending from the block before, then nothing but 0x90 bytes.
//
// Both directions spend most of their time in stretches of plain bytes,
// so both look for the end of such a stretch and copy it whole instead of
// deciding byte by byte: the encoder tests 8 bytes at a time for a byte
// that equals its predecessor or is 0x90 (32 at a time with AVX2, in
// rle_avx2.cpp; the loop itself is in rle_encode_loop.h); the decoder
// looks for the next marker 8 bytes at a time, copying each word as it
// goes (32 at a time with AVX2, in rle_avx2.cpp). Runs are measured with
// the same wide compares; the decoder writes them 16 copies at a time.

#include "core/coding/rle.h"

#include <algorithm>
#include <cstring>

#include "core/archive/byte_order.h"
#include "core/coding/rle_encode_loop.h"

namespace {

using rle_coding::MARKER;

// ---------------------------------------------------------------------------
// The portable searches: 8 bytes at a time
// ---------------------------------------------------------------------------

// Nonzero exactly when one of the 8 bytes of v is zero.
inline std::uint64_t has_zero_byte(std::uint64_t v) {
    return (v - 0x0101010101010101ull) & ~v & 0x8080808080808080ull;
}

struct WordScan {
    static const std::uint8_t* copy_plain_stretch(const std::uint8_t* p, const std::uint8_t* end,
                                                  std::uint8_t* out) {
        constexpr std::uint64_t MARKERS = 0x9090909090909090ull;
        const std::uint8_t* const from = p - 1;
        while (end - p >= 8) {
            const std::uint64_t here = load_le64(p);
            const std::uint64_t before = load_le64(p - 1);
            if (has_zero_byte(here ^ before) | has_zero_byte(here ^ MARKERS)) break;
            p += 8;
        }
        while (p < end && *p != p[-1] && *p != MARKER) ++p;
        std::memcpy(out, from, static_cast<std::size_t>(p - from));
        return p;
    }

    static const std::uint8_t* run_end(const std::uint8_t* p, const std::uint8_t* limit, std::uint8_t c) {
        const std::uint64_t copies = 0x0101010101010101ull * c;
        while (limit - p >= 8 && load_le64(p) == copies) p += 8;
        while (p < limit && *p == c) ++p;
        return p;
    }
};

using Route = std::uint8_t* (*)(const std::uint8_t*, const std::uint8_t*, std::uint8_t*, RleRunState&);

}  // namespace

// ===========================================================================
// Encoder
// ===========================================================================

__attribute__((flatten)) std::uint8_t* rle_encode_portable(const std::uint8_t* in, const std::uint8_t* end, std::uint8_t* out,
                                  RleRunState& state) {
    return rle_coding::encode_stretch<WordScan>(in, end, out, state);
}

// Codes in[0, count) into out and returns the coded count (at most
// 2 * count + 2). A count below BLOCK_SIZE, 0 included, ends the data: the
// pending run is written out, so a further call with count 0 returns 0.
// A fresh state has no run pending, and the first byte of the data
// cannot continue anything.
std::size_t rle_encode(RleRunState& state, const std::uint8_t* in, std::size_t count, std::uint8_t* out) {
    static const Route route = rle_avx2_supported() ? rle_encode_avx2 : rle_encode_portable;
    std::uint8_t* end = route(in, in + count, out, state);
    if (count < BLOCK_SIZE) {
        end = rle_coding::put_run(end, state.last, state.run);
        state.run = 1;
    }
    return static_cast<std::size_t>(end - out);
}

// ===========================================================================
// Decoder
// ===========================================================================

// Clears the decoder for a new member: no marker pending, and a count
// that comes before any plain byte (damaged data) repeats the byte 0.
void rle_decode_reset(RleDecoder& decoder) {
    decoder.marker_seen = false;
    decoder.last = 0;
}

namespace {

// What the count n after a marker stands for, put at buffer[level]: a
// 0x90 for 0, else n - 1 more copies of last, written 16 at a time (at most
// 15 bytes past them, which the buffer's room past BLOCK_SIZE + 254
// holds). Returns the new level.
inline std::size_t repeat(std::uint8_t* buffer, std::size_t level, std::uint8_t n, std::uint8_t last) {
    if (n == 0) {
        buffer[level] = MARKER;
        return level + 1;
    }
    std::uint8_t copies[16];
    std::memset(copies, last, sizeof copies);
    for (unsigned i = 0; i < n - 1u; i += 16) std::memcpy(buffer + level + i, copies, 16);
    return level + n - 1u;
}

}  // namespace

const std::uint8_t* rle_copy_plain_portable(const std::uint8_t* in, const std::uint8_t* end, std::uint8_t* out) {
    // 8 bytes at a time, each word copied whole and tested for a marker.
    const std::uint8_t* p = in;
    while (end - p >= 8) {
        const std::uint64_t word = load_le64(p);
        store_le64(out, word);
        const std::uint64_t markers = has_zero_byte(word ^ 0x9090909090909090ull);
        if (markers != 0) {
            // The lowest flagged byte is the first marker.
            return p + static_cast<unsigned>(__builtin_ctzll(markers)) / 8;
        }
        p += 8;
        out += 8;
    }
    while (p < end && *p != MARKER) *out++ = *p++;
    return p;
}

// Decodes bytes[0, count) (which must not lie in decoder.staging) through
// the staging buffer and hands the result to write_output_block with out, in
// pieces of at most BLOCK_SIZE + 254 bytes; the last piece of every call
// may be empty. The buffer is filled up to 32 bytes past each piece's end
// (the buffer holds 2 * BLOCK_SIZE + 2). A marker that ends the call takes its count from the next
// call. Damaged data decode to wrong bytes; nothing is reported. Returns
// false once the output has failed (the rest of the call is dropped).
bool rle_decode(RleDecoder& decoder, const std::uint8_t* bytes, std::size_t count, MemberOutput& out) {
    using CopyPlain = const std::uint8_t* (*)(const std::uint8_t*, const std::uint8_t*, std::uint8_t*);
    static const CopyPlain route = rle_avx2_supported() ? rle_copy_plain_avx2 : rle_copy_plain_portable;
    const std::uint8_t* in = bytes;
    const std::uint8_t* const end = bytes + count;
    std::uint8_t* const buffer = decoder.staging;
    std::size_t level = 0;  // at most BLOCK_SIZE at the top of the loop
    bool marker_seen = decoder.marker_seen;
    std::uint8_t last = decoder.last;

    // A marker that ended the last call: its count comes first.
    if (marker_seen && in < end) {
        marker_seen = false;
        level = repeat(buffer, level, *in++, last);
    }
    while (in < end) {
        if (*in != MARKER) {
            // Copy plain bytes up to the next marker, but no further than
            // one byte past BLOCK_SIZE, where the buffer is handed on.
            const std::uint8_t* const limit = in + std::min<std::size_t>(end - in, BLOCK_SIZE + 1 - level);
            const std::uint8_t* const p = route(in, limit, buffer + level);
            level += static_cast<std::size_t>(p - in);
            in = p;
            last = in[-1];
        } else if (end - in >= 2) {
            level = repeat(buffer, level, in[1], last);
            in += 2;
        } else {
            marker_seen = true;  // its count is in the next call
            ++in;
        }
        if (level > BLOCK_SIZE) {
            if (!write_output_block(out, buffer, level)) return false;
            level = 0;
        }
    }
    decoder.marker_seen = marker_seen;
    decoder.last = last;
    return write_output_block(out, buffer, level);
}
