// Dynamic LZW coding: method 8 (run-length form, 9 to 12 bit codes) and
// method 9 (file bytes, 9 to 13 bit codes).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/coding/block_io.h"
#include "core/coding/rle.h"
#include "core/coding/status.h"

// Table sizes the records need (lzw.cpp explains them).
constexpr std::size_t LZW_KEY_ENTRIES = 10007;   // codes of the larger method, and more
constexpr std::size_t LZW_DICT_SIZE = 65537;     // the lookup table, a prime
constexpr std::size_t LZW_EXACT_SIZE = 10007;    // the prime-sized table of method 9
constexpr std::size_t LZW_STRETCH = 2048;        // input bytes per run of the coding loop
constexpr std::size_t LZW_MAX_CODES = 1u << 13;  // codes of method 9
constexpr std::size_t LZW_HISTORY = BLOCK_SIZE - 1;
constexpr std::size_t LZW_WINDOW_BLOCKS = 4;       // blocks decoded between moves of the window
constexpr std::size_t LZW_MAX_STRING = LZW_MAX_CODES - 256;

// The encoder of one file: the coder's state, its dictionary and the
// block its coded bytes collect in. crunch_start sets every field.
struct LzwEncoder {
    unsigned max_bits;
    unsigned hash_size;     // slots in the prime-sized table
    std::int64_t check_gap;  // input bytes between ratio checks once full
    unsigned max_max_code;  // one more than the largest code
    unsigned code_width;
    unsigned max_code;      // largest code the current width carries
    unsigned next_code;     // code of the next new string
    bool clear_pending;     // a clear code has just been written
    bool skip_first;        // the first byte was taken by crunch_start
    unsigned prefix_code;   // code of the string matched so far
    std::int64_t in_count;  // bytes given to the encoder, the first included
    std::int64_t bytes_out;      // bytes in finished groups (width byte too)
    std::int64_t bytes_flushed;  // bytes already written to the archive
    std::int64_t ratio;     // best ratio since the last clear, in 256ths
    std::int64_t checkpoint;  // in_count at which the next check may run
    // The string 00 00: its code, 0 when it is not in the dictionary (or
    // may have been taken over; placing the codes tells).
    unsigned zero_code;
    // The prime-sized table's taken slots: codes below place_next are
    // placed; zero_present tells whether 00 00 still holds its slot.
    unsigned place_next;
    bool zero_present;
    // Whether a string whose first slot is slot 0 has been made since the
    // last clear code, and whether 00 00 was made while none had (it then
    // holds slot 0 until the next clear code).
    bool first_slot_taken;
    bool zero_kept;
    // Codes not yet packed: fewer than 8 (the group in progress) between
    // stretches of the coding loop, which appends up to STRETCH more.
    std::uint16_t codes[LZW_STRETCH + 8];
    unsigned group_count;    // codes in the list
    std::size_t group_start;  // where the first of them goes in out
    std::uint32_t keys[LZW_KEY_ENTRIES];      // per code, its key; NO_KEY for code 0
    std::uint16_t dict_slots[LZW_DICT_SIZE];  // codes; 0 for an empty slot
    std::uint8_t exact_taken[LZW_EXACT_SIZE]; // SLOT_FREE, SLOT_TAKEN or SLOT_ZERO
    std::uint8_t out[BLOCK_SIZE];
};

// The coded input of the decoder: the member's block and, for a group of
// codes that lies across the block's end, a copy of it with room behind it
// for a 4-byte load at any code (other groups are read where they lie).
struct LzwCodeInput {
    MemberInput* archive;
    std::size_t pos;  // next unread byte of the block
    std::size_t end;  // bytes in the block
    std::uint8_t group[16];
};

// The decoder of one member. decrunch_member sets up what it reads.
struct LzwDecoder {
    std::uint16_t prefix[LZW_MAX_CODES];  // per code: the code of the string minus its last byte
    std::uint8_t last[LZW_MAX_CODES];     // per code: the last byte
    // Per code: the string's length (bits 0-15), the first byte of the
    // copy string_at points to (bits 16-23) and, in bit 24, whether the
    // string is always built from the prefix chain, never copied. The
    // latter are a first code above 255 (its chain says 00 00 but it gave
    // one byte) and codes whose chain runs through a code defined right
    // after a clear code: only such chains can run through codes defined
    // again since (only a corrupt stream makes them); copying them would
    // give bytes other than the chain's, and the chain is what says
    // whether the stream holds up.
    std::uint32_t info[LZW_MAX_CODES];
    // Per code, where its string was last decoded, counted from the start
    // of the window's blocks; GONE (lzw.cpp) when it is no longer there,
    // and always for a code built from its chain.
    std::int32_t string_at[LZW_MAX_CODES];
    // Decoded bytes: LZW_WINDOW_BLOCKS blocks of LZW_HISTORY bytes, each
    // handed on once it is full, behind a copy of the block handed on just
    // before them, so that a string can be copied from where it was
    // decoded before; behind them, room for a string that runs past their
    // end and for a 16-byte copy. Once the last is handed on, it and what
    // ran past it move to the front.
    std::uint8_t decoded[(LZW_WINDOW_BLOCKS + 1) * LZW_HISTORY + LZW_MAX_STRING + 16];
    LzwCodeInput input;
    std::uint8_t text_copy[BLOCK_SIZE];  // text mode: the block handed on
};

// Encoder, in calling order for one file: method 9 with squash, else 8.
// Coded bytes go out through archive whenever the record's block is nearly
// full; a failed write is kept in archive.fault and nothing more is
// written. The file must have at least one byte (*first_byte).
void crunch_start(LzwEncoder& enc, bool squash, const std::uint8_t* first_byte);
void crunch_block(LzwEncoder& enc, const std::uint8_t* bytes, std::size_t count, CodedOutput& archive);
std::int32_t crunch_finish(LzwEncoder& enc, CodedOutput& archive);
void crunch_flush(LzwEncoder& enc, CodedOutput& archive);

// Decodes a whole member: selector 0 for method 8 (through rle), 1 for
// method 9. Returns BAD_BIT_WIDTH (nothing decoded), CORRUPT_CODE (decoding
// stopped there; notify_damage was called before the bytes decoded up to
// it went out) or OK; a failed output ends decoding with out.fault set.
Fault decrunch_member(LzwDecoder& d, RleDecoder& rle, int selector, MemberInput& archive, MemberOutput& out);

// The same, handing every block of the LZW stage's own output (method 8:
// the run-length form) to out's sink as it is decoded, through
// hand_on_block: no run-length decoding, CRC, length, room or text mode.
// The blocks are those decrunch_member hands to rle_decode (method 8) or
// write_output_block (method 9), in the same pieces; damage is told as
// decrunch_member tells it. For a caller that finishes the decoding
// elsewhere (the decoding pipe).
Fault decrunch_member_raw(LzwDecoder& d, int selector, MemberInput& archive, MemberOutput& out);
