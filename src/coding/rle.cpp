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
// that equals its predecessor or is 0x90; the decoder looks for the next
// marker with memchr. Runs are measured and written with one scan and one
// memset.

#include "coding/rle.h"

#include <algorithm>
#include <cstring>

#include "cli/run_state.h"
#include "coding/unpack.h"

namespace {

constexpr std::uint8_t MARKER = 0x90;
constexpr unsigned MAX_RUN = 255;
constexpr int NO_BYTE = -1;  // no run can continue: start, or after 0x90

// ---------------------------------------------------------------------------
// Encoder state: one pass over one file
// ---------------------------------------------------------------------------

struct RleEncoder {
    int last = NO_BYTE;  // the byte of the pending run, or NO_BYTE
    unsigned run = 1;    // copies of last seen in a row, 1..255; only the
                         // first has been written
};

RleEncoder encoder;

// ---------------------------------------------------------------------------
// Decoder state: one member
// ---------------------------------------------------------------------------

struct RleDecoder {
    bool marker_seen = false;  // a marker came and its count has not
    std::uint8_t last = 0;     // the last byte decoded from a plain byte
};

RleDecoder decoder;

// ---------------------------------------------------------------------------
// Encoder helpers
// ---------------------------------------------------------------------------

// Writes out the pending run beyond its first copy, which is already out.
inline std::uint8_t* put_run(std::uint8_t* out, int last, unsigned run) {
    if (run == 2) {
        *out++ = static_cast<std::uint8_t>(last);
    } else if (run >= 3) {
        *out++ = MARKER;
        *out++ = static_cast<std::uint8_t>(run);
    }
    return out;
}

inline std::uint64_t load64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Nonzero exactly when one of the 8 bytes of v is zero.
inline std::uint64_t has_zero_byte(std::uint64_t v) {
    return (v - 0x0101010101010101ull) & ~v & 0x8080808080808080ull;
}

// Returns the first position from p on (p > start of the block) whose
// byte equals the byte before it or is a marker, or end: the end of a
// stretch of plain bytes that need no run handling.
inline const std::uint8_t* plain_stretch_end(const std::uint8_t* p, const std::uint8_t* end) {
    constexpr std::uint64_t MARKERS = 0x9090909090909090ull;
    while (end - p >= 8) {
        const std::uint64_t here = load64(p);
        const std::uint64_t before = load64(p - 1);
        if (has_zero_byte(here ^ before) | has_zero_byte(here ^ MARKERS)) break;
        p += 8;
    }
    while (p < end && *p != p[-1] && *p != MARKER) ++p;
    return p;
}

}  // namespace

// ===========================================================================
// Encoder
// ===========================================================================

// Puts the encoder in its first-call state: no run pending, and the first
// byte of the data cannot continue anything.
void rle_encode_reset() { encoder = RleEncoder{}; }

// Codes input_buffer[0, count) into packing_buffer from its start and
// returns the coded count (at most 2 * count + 2). A count below
// BLOCK_SIZE, 0 included, ends the data: the pending run is written out,
// so a further call with count 0 returns 0.
std::size_t rle_encode(std::size_t count) {
    const std::uint8_t* in = input_buffer;
    const std::uint8_t* const end = input_buffer + count;
    std::uint8_t* out = packing_buffer;
    int last = encoder.last;
    unsigned run = encoder.run;

    while (in < end) {
        const std::uint8_t c = *in;
        if (c == last && run < MAX_RUN) {
            // The run goes on: count it as far as it reaches, up to 255.
            const std::uint8_t* limit = in + std::min<std::size_t>(end - in, MAX_RUN - run);
            const std::uint8_t* p = in + 1;
            while (p < limit && *p == c) ++p;
            run += static_cast<unsigned>(p - in);
            in = p;
            continue;
        }
        out = put_run(out, last, run);
        run = 1;
        ++in;
        if (c == MARKER) {
            *out++ = MARKER;
            *out++ = 0;
            last = NO_BYTE;
            continue;
        }
        // c starts a stretch of plain bytes, each different from the one
        // before it: copy the stretch whole. Its last byte may begin a run.
        const std::uint8_t* stretch_end = plain_stretch_end(in, end);
        const std::size_t n = static_cast<std::size_t>(stretch_end - in) + 1;
        std::memcpy(out, in - 1, n);
        out += n;
        last = stretch_end[-1];
        in = stretch_end;
    }
    if (count < BLOCK_SIZE) {
        out = put_run(out, last, run);
        run = 1;
    }
    encoder.last = last;
    encoder.run = run;
    return static_cast<std::size_t>(out - packing_buffer);
}

// ===========================================================================
// Decoder
// ===========================================================================

// Clears the decoder for a new member: no marker pending, and a count
// that comes before any plain byte (damaged data) repeats the byte 0.
void rle_decode_reset() { decoder = RleDecoder{}; }

// Decodes bytes[0, count) (which must not lie in packing_buffer) through
// packing_buffer and hands the result to write_output_block with out, in
// pieces of at most BLOCK_SIZE + 254 bytes; the last piece of every call
// may be empty. A marker that ends the call takes its count from the next
// call. Damaged data decode to wrong bytes; nothing is reported.
void rle_decode(const std::uint8_t* bytes, std::size_t count, std::FILE* out) {
    const std::uint8_t* in = bytes;
    const std::uint8_t* const end = bytes + count;
    std::uint8_t* const buffer = packing_buffer;
    std::size_t level = 0;  // at most BLOCK_SIZE at the top of the loop
    bool marker_seen = decoder.marker_seen;
    std::uint8_t last = decoder.last;

    while (in < end) {
        if (marker_seen) {
            marker_seen = false;
            const std::uint8_t n = *in++;
            if (n == 0) {
                buffer[level++] = MARKER;
            } else {
                std::memset(buffer + level, last, n - 1u);
                level += n - 1u;
            }
        } else if (*in == MARKER) {
            marker_seen = true;
            ++in;
            continue;
        } else {
            // Copy plain bytes up to the next marker, but no further than
            // one byte past BLOCK_SIZE, where the buffer is handed on.
            std::size_t n = std::min<std::size_t>(end - in, BLOCK_SIZE + 1 - level);
            if (const void* m = std::memchr(in, MARKER, n)) {
                n = static_cast<std::size_t>(static_cast<const std::uint8_t*>(m) - in);
            }
            std::memcpy(buffer + level, in, n);
            level += n;
            in += n;
            last = in[-1];
        }
        if (level > BLOCK_SIZE) {
            write_output_block(buffer, level, out);
            level = 0;
        }
    }
    write_output_block(buffer, level, out);
    decoder.marker_seen = marker_seen;
    decoder.last = last;
}
