// The run-length encoder's loop, shared by the portable version (rle.cpp)
// and the vector version (rle_avx2.cpp). Each instantiates it with its own
// two searches, so that both give the same bytes by construction and
// differ only in how far they look at a time:
//
//   Scan::copy_plain_stretch(p, end, out)  finds the first position from
//       p on (p past the start of the block) whose byte equals the byte
//       before it or is 0x90, or end, returns it, and copies the bytes
//       from p - 1 up to it to out. It may go on over a pair of equal
//       bytes that is not followed by a third (nor by the end of the
//       block), which codes as itself. It may write up to 32 bytes more
//       while at least 32 bytes of input remain, which the room for
//       2 * (end - in) + 2 coded bytes always leaves
//   Scan::run_end(p, limit, c)       the first position from p on whose
//       byte is not c, or limit
//
// Both read only bytes in [p - 1, end) or [p, limit).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/coding/rle.h"

namespace rle_coding {

constexpr std::uint8_t MARKER = 0x90;
constexpr unsigned MAX_RUN = 255;
constexpr int NO_BYTE = -1;  // no run can continue: start, or after 0x90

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

// Codes [in, end) into out, carrying the pending run in state; returns
// the end of the coded bytes. The pending run stays pending. Each user
// calls it from one function marked flatten (and with the target of its
// searches), so that the loop and the searches become one body.
template <class Scan>
inline std::uint8_t* encode_stretch(const std::uint8_t* in, const std::uint8_t* end, std::uint8_t* out,
                                    RleRunState& state) {
    int last = state.last;
    unsigned run = state.run;
    while (in < end) {
        const std::uint8_t c = *in;
        if (c == last && run < MAX_RUN) {
            // The run goes on: count it as far as it reaches, up to 255.
            const std::uint8_t* limit = in + std::min<std::size_t>(end - in, MAX_RUN - run);
            const std::uint8_t* p = Scan::run_end(in + 1, limit, c);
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
        const std::uint8_t* stretch_end = Scan::copy_plain_stretch(in, end, out);
        out += stretch_end - in + 1;
        last = stretch_end[-1];
        in = stretch_end;
    }
    state.last = last;
    state.run = run;
    return out;
}

}  // namespace rle_coding
