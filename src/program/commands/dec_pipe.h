// The decoding pipe: one large member decoded on two threads.
//
// Decoding a member runs two stages: the coding stage proper (LZW codes,
// Huffman codes or the old crunch turned into bytes, the run-length form
// for most methods) and the stage that finishes them (run-length decoding,
// CRC, text mode, the output's sink). A member that no worker decodes
// ahead (one too large to stage, or one that is alone) would run both on
// the main thread. With a second core to spare, the pipe runs the coding
// stage on a thread of its own and the rest on the calling thread, which
// takes the coded stage's blocks through a ring of a few slots, in order.
//
// The calling thread keeps everything that can be seen: every read of the
// member's coded bytes (the pipe's thread asks for each one and waits for
// it, so that the reads are the very calls, in the same order and sizes,
// that decoding on one thread makes), every byte given to the output's
// sink (in the same pieces), every damage report (at the same place among
// them) and every fault. The pipe's thread prints nothing, ends nothing,
// allocates nothing and reads nothing itself.
#pragma once

#include <cstdint>

#include "core/coding/status.h"
#include "core/coding/unpack.h"

// Decoded length from which a member is decoded through the pipe.
constexpr std::int64_t DECODE_PIPE_SMALLEST = 1 << 20;

// Blocks of the coding stage handed on and not yet finished, at most.
constexpr unsigned DECODE_PIPE_SLOTS = 8;

// Decodes a member exactly as decode_member(d, method, size, length)
// does: the same result (with the same errno), the same reads of
// d.in.source, the same bytes to d.out.sink in the same pieces, the same
// calls of d.out.on_damage in the same places among them, and the same
// CRC and length in d.out. When the run may use a second core
// (options.workers of 2 or more), the bytes go to a sink, the method has a
// coding stage (squeezed, crunched, squashed) and length is at least
// DECODE_PIPE_SMALLEST, the
// coding stage runs on a thread of its own; elsewhere, and whenever the
// pipe's memory or thread cannot be had, decode_member runs here. Every
// call of the source, the sink and on_damage is made on this thread, and
// the pipe's thread has ended when it returns.
Fault decode_member_piped(MemberDecoder& d, std::uint8_t method, std::int64_t size, std::int64_t length);
