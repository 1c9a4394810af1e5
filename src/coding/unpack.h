// Unpacking driver: turns one member's coded bytes back into the file.
#pragma once

#include <cstdint>
#include <string>

#include "coding/block_io.h"
#include "coding/lzw.h"
#include "coding/old_crunch.h"
#include "coding/rle.h"
#include "coding/squeeze.h"
#include "coding/status.h"

// Everything decoding one member needs, owned by the caller and reused
// from member to member (decode_member resets what it uses): the coded
// input and its source, the output and its sink, and each decoder's state
// and work buffers. About 500 KB; allocate it, do not put it on a stack.
// One record decodes one member at a time; records share nothing.
struct MemberDecoder {
    MemberInput in;
    MemberOutput out;
    RleDecoder rle;
    SqueezeDecoder squeeze;
    OldCrunchDecoder old_crunch;
    LzwDecoder lzw;
};

// Decodes a member of method (1 to 9) and size coded bytes whose header
// declares length decoded bytes: reads them from d.in.source (unscrambled
// with d.in.scrambler's key, from its start) and delivers the decoded
// bytes to d.out.sink, never more than length of them (NO_OUTPUT_LIMIT:
// all); d.out.crc and d.out.length then hold the CRC and length of every
// byte decoded, so that a caller compares them with the header's. Returns the first
// fault: READ_FAILED or WRITE_FAILED (with the errno of the failing call;
// the member's bytes are not all read or written), BAD_BIT_WIDTH, BAD_TREE,
// STACK_OVERFLOW or UNKNOWN_METHOD (the member cannot be decoded; nothing
// past the fault was delivered), CORRUPT_CODE (decoding stopped there; the
// bytes before it were delivered, d.out.on_damage told first), or OK.
// Whatever the result, d.in.bytes_left coded bytes of the member are left
// unread in the source; the caller skips them.
Fault decode_member(MemberDecoder& d, std::uint8_t method, std::int64_t size, std::int64_t length);

// The words for a member whose coded bytes cannot be decoded (a corrupt
// code, a bad width or tree, a string too long, an unknown method), as the
// program prints them and the library hands them out; empty for any other
// status, whose words name what failed in the caller's own terms. An
// unknown method names the entry, and the archive when one is given.
std::string damage_words(const Fault& fault, const std::string& entry_name, const std::string& archive_name);
