// Unpacking driver: turns one member's coded bytes back into the file.
#pragma once

#include <cstdint>
#include <string>

#include "core/archive/format.h"
#include "core/coding/block_io.h"
#include "core/coding/lzw.h"
#include "core/coding/old_crunch.h"
#include "core/coding/rle.h"
#include "core/coding/squeeze.h"
#include "core/coding/status.h"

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

// Runs only the coding stage of the member's method (Huffman, LZW or old
// crunch codes into bytes; stored and packed members have none), for a
// caller that finishes the blocks elsewhere: every block decode_member
// would give rle_decode or write_output_block goes to d.out's sink as it
// is, in the same pieces, through hand_on_block (no CRC, length, room or
// text mode), with damage told through d.out.on_damage where decode_member
// tells it. d.in and d.out must have been started for the member
// (start_member_input, start_member_output). Returns the stage's own
// fault; a failed read or write is left in d.in.fault or d.out.fault.
Fault decode_coding_stage(MemberDecoder& d, std::uint8_t method);

// Finishes one block of the coding stage of method as decode_member does:
// run-length decoding where the method packs, then write_output_block
// (CRC, length, room, text mode, the sink) with d's records. Returns false
// once the output has failed.
bool finish_stage_block(MemberDecoder& d, std::uint8_t method, std::uint8_t* bytes, std::size_t count);

// Where one decoding of a member reads and delivers, and who is told of
// damage in it: what differs between decoding a member for the output
// file and for a worker's staging, or only for its CRC.
struct MemberEnds {
    ByteSource source;                   // the member's coded bytes, from the first
    ByteSink sink;                       // none: the bytes are only counted
    DamageFunction on_damage = nullptr;  // none: nobody is told
    void* damage_context = nullptr;
};

// What one decoding of a member gives back.
struct MemberResult {
    Fault fault;                  // decode_member's result
    std::uint16_t crc = 0;        // CRC of every byte decoded
    std::int64_t length = 0;      // count of bytes decoded (before text mode, past the header's length too)
    std::int64_t coded_read = 0;  // coded bytes of the member read from the source
};

// A decoder of one member set up in d: decode_member, or one that gives
// exactly what it gives by other means (the program's decoding pipe).
using MemberDecodeFunction = Fault (*)(MemberDecoder& d, std::uint8_t method, std::int64_t size,
                                       std::int64_t length);

// The one way every reader decodes a member: sets d up for the member
// from settings (key, text mode) and ends (source, sink, damage), and
// decodes the member of this method and header (its size coded bytes,
// never more than its length delivered) with decode. The program's main
// thread, its workers, the library and the header scan's check of a
// candidate all call this; they differ only in their ends and settings
// (and the main thread of the program in decode, when a large member may
// use a second core).
MemberResult decode_entry_member(MemberDecoder& d, const DecodeSettings& settings, const MemberEnds& ends,
                                 std::uint8_t method, const EntryHeader& header,
                                 MemberDecodeFunction decode = decode_member);

// What a decoding says of a member, against its header.
enum class MemberVerdict : std::uint8_t {
    WHOLE,                  // decoded to its end: the header's CRC and length
    CRC_FAILED,             // decoded to its end; the CRC is not the header's
    LENGTH_FAILED,          // decoded to its end; the CRC holds, the count is not the header's length
    CORRUPT_CRC_FAILED,     // a corrupt code stopped it; the bytes before it fail the CRC
    CORRUPT_LENGTH_FAILED,  // a corrupt code stopped it; the bytes before it pass the CRC, not the length
    CORRUPT_AFTER_WHOLE,    // a corrupt code stopped it after bytes of the header's CRC and length
    UNDECODABLE,            // a bad bit width, a bad tree, a string too long: nothing of it is to be kept
    UNKNOWN_METHOD,         // a method this program does not decode
    READ_FAILED,            // the source of coded bytes failed (the result's fault holds the errno)
    WRITE_FAILED,           // the sink failed (the result's fault holds the errno)
};

// The verdict on a decoding of the member with this header: the one place
// where a decoded CRC and length are held against a header. A failed read
// or write comes first, then a member that cannot be decoded, then the
// CRC, then the length (the CRC covers every byte decoded; when it holds,
// their count must still be the header's length).
MemberVerdict member_verdict(const MemberResult& result, const EntryHeader& header);

// The words for a member whose coded bytes cannot be decoded (a corrupt
// code, a bad width or tree, a string too long, an unknown method), as the
// program prints them and the library hands them out; empty for any other
// status, whose words name what failed in the caller's own terms. An
// unknown method names the entry, and the archive when one is given.
std::string damage_words(const Fault& fault, const std::string& entry_name, const std::string& archive_name);
