// Dynamic LZW coding: method 8 (crunched) and method 9 (squashed).
//
// Design
// ------
// Both methods share one coder. Codes 0 to 255 stand for single bytes, 256
// is the clear code, and 257 upward name strings in the order they are
// created, each an earlier string plus one byte. Method 8 codes the
// run-length form of the file with codes of 9 to 12 bits and stores the
// width 12 in a leading byte; method 9 codes the file's own bytes with
// codes of 9 to 13 bits and stores nothing but the codes.
//
// Codes are packed least significant bit first in groups of as many bytes
// as the current width has bits, eight codes to a full group. A width
// change (growth, or the clear code sending it back to 9) ends the group
// in progress: an unfinished group still takes its full length, and the
// bytes after its last code are padding (written as zeros, so that the
// same file always gives the same bytes). The last group of a stream is
// cut to the bytes its codes occupy.
//
// Encoder: the coded bytes are defined by an open-addressing hash table
// with double hashing (5,003 or 10,007 slots) that maps (prefix code,
// byte) to the code of that string, in which a slot holding key 0 (byte 0
// after code 0) ends a probe like an empty one and may be taken over. The
// string 00 00 is then lost and made again under a new code; the coded
// bytes depend on this, so it is kept exactly. That table's only effect
// besides plain membership is this loss, so lookups go to a larger table
// that is faster to probe, and the prime-sized table is rebuilt from the
// codes' keys only when 00 00 is looked up again (see "The dictionary").
// Once the dictionary is full, the compression ratio is checked every
// check_gap input bytes and a clear code goes out the first time it fails
// to improve. The coding loop runs over stretches of input between such
// events (see "The coding loop"), listing the codes as they come; the
// listed codes are packed into groups in the record's block after each
// stretch, and the buffer is written to the archive whenever it is nearly
// full.
//
// Decoder: per code, the prefix code and last byte, the string's length
// and first byte (info) and where the string was last decoded. Decoded
// bytes collect in a window of four blocks behind the block handed on
// before them, which moves to the front only when all four are full, so
// most strings are copied from their last place, 16 bytes at a time; a
// new string is the previous one plus one byte, so it is there too. A
// string whose place has left the window is written backwards by walking
// its prefix chain; the recorded length tells where it ends before the
// walk starts. A chain that does not reach a single byte in exactly that
// many steps (only a corrupt stream has one; it may even loop) stops
// decoding as an invalid code does, so no write ever leaves its string's
// place. Blocks of 32,765 bytes are handed on straight from the window
// (through a copy only in text mode, whose CR LF to LF rewrite
// must not reach the window).

#include "core/coding/lzw.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/archive/byte_order.h"
#include "core/coding/rle.h"

namespace {

constexpr unsigned CLEAR_CODE = 256;
constexpr unsigned FIRST_CODE = 257;
constexpr unsigned INIT_BITS = 9;
constexpr unsigned CRUNCH_BITS = 12;  // method 8
constexpr unsigned SQUASH_BITS = 13;  // method 9

// Hash table sizes, primes; the primary index of a string is its last byte
// shifted left by hash_shift, XOR its prefix code.
constexpr int CRUNCH_HASH_SIZE = 5003;
constexpr int SQUASH_HASH_SIZE = 10007;

// 8 minus the doublings that take the table size above 65,535.
constexpr unsigned hash_shift_for(int hash_size) {
    unsigned doublings = 0;
    for (int size = hash_size; size < 65536; size *= 2) ++doublings;
    return 8 - doublings;
}
static_assert(hash_shift_for(CRUNCH_HASH_SIZE) == 4 && hash_shift_for(SQUASH_HASH_SIZE) == 5);

// Position of the block's last byte: the encoder writes its buffer out
// when fewer than max_bits bytes are left before it, and the decoder hands
// on a block whenever it holds this many bytes.
constexpr std::size_t OUTPUT_LAST = BLOCK_SIZE - 1;

// Largest code a width can carry, or the dictionary's size at full width.
unsigned max_code_for(unsigned width, unsigned max_bits) {
    return width == max_bits ? 1u << max_bits : (1u << width) - 1;
}

/* ========================================================================
 * Encoder
 * ======================================================================== */

// The dictionary
// --------------
// The coded bytes are defined by an open-addressing table of 5,003 or
// 10,007 slots with double hashing, in which a slot holding key 0 (byte 0
// after code 0) ends a probe like an empty one. Every other key is found
// exactly when it is in the dictionary: strings are never removed, and
// when a key went in, each slot before it on its probe path held a key
// other than 0, which stays there. Key 0 is the exception: any later
// string whose probe runs into its slot (past that string's first slot)
// takes the slot over, and the string 00 00 is lost until it is made again
// under a new code.
//
// So the lookups go to a larger table of codes, at most an eighth full
// (65,537 slots, a prime; double hashing as above; key 0 never stored),
// with the key of each code in keys for checking a hit. Its first
// slot mixes the prefix code in only by an XOR, so that a hit costs one
// load after the previous one; the byte is spread over the whole table by
// a multiplication that does not wait for the prefix code.
//
// The code of the last string 00 00 is kept apart, and whether it is still
// there is worked out only when 00 00 is looked up again: the strings made
// since the last clear code are then placed, in the order of their codes,
// into a map of the taken slots of the prime-sized table (exact_taken),
// which shows whether one of them took the slot of 00 00. Each code is
// placed at most once per clear code. 00 00 probes from slot 0, and no
// other probe comes back to slot 0 past its own first slot (the steps are
// not multiples of the prime size), so when 00 00 is made while no string
// has taken slot 0, it stays there until the next clear code and nothing
// needs placing.

// The lookup table: its size, a prime, and the bits of its first slot.
constexpr int DICT_SIZE = static_cast<int>(LZW_DICT_SIZE);
constexpr unsigned DICT_BITS = 16;
static_assert(1 << DICT_BITS <= DICT_SIZE);

// The key of a string: its last byte above its prefix code. No string's
// key is NO_KEY, which keys holds for code 0, the empty slot.
constexpr std::uint32_t NO_KEY = 0xFFFFFFFF;

constexpr std::uint8_t SLOT_FREE = 0;
constexpr std::uint8_t SLOT_TAKEN = 1;  // by a key other than 0
constexpr std::uint8_t SLOT_ZERO = 2;   // by key 0

// The first slot of a string: its byte, spread over DICT_BITS bits, XOR
// its prefix code.
inline unsigned dict_slot(unsigned byte, unsigned prefix) {
    return ((byte * 0x9E3779B1u) >> (32 - DICT_BITS)) ^ prefix;
}

// A group of codes is packed into one 128-bit value and stored whole.
__extension__ typedef unsigned __int128 GroupBits;

// The coding loop takes at most this many input bytes at a time, so that
// the codes it lists (one per byte at most) fit in Encoder::codes.
constexpr std::size_t STRETCH = LZW_STRETCH;


// Stores count codes (at most 8) as one group at group_start, at its full
// length, code_width bytes; the bits after its last code are zeros, so
// that the same file always gives the same bytes.
inline void store_group(LzwEncoder& enc, const std::uint16_t* codes, unsigned count) {
    std::uint8_t* const at = enc.out + enc.group_start;
    const unsigned width = enc.code_width;  // 9 to 13: two stores cover it
    GroupBits group = 0;
    for (unsigned i = 0; i < count; ++i) group |= static_cast<GroupBits>(codes[i]) << (i * width);
    store_le64(at, static_cast<std::uint64_t>(group));
    store_le64(at + width - 8, static_cast<std::uint64_t>(group >> (8 * (width - 8))));
}

// Moves group_start past a group just stored, and writes the buffer out
// when fewer than max_bits bytes remain behind the next group's start.
inline void end_stored_group(LzwEncoder& enc, CodedOutput& archive) {
    const unsigned width = enc.code_width;
    enc.bytes_out += width;
    enc.group_start += width;
    if (OUTPUT_LAST - enc.group_start < enc.max_bits) [[unlikely]] {
        write_coded_block(archive, enc.out, static_cast<std::size_t>(enc.bytes_out - enc.bytes_flushed));
        enc.bytes_flushed = enc.bytes_out;
        enc.group_start = 0;
    }
}

// Ends the group in progress (the whole list, at most 8 codes) at its full
// length.
void commit_group(LzwEncoder& enc, CodedOutput& archive) {
    store_group(enc, enc.codes, enc.group_count);
    enc.group_count = 0;
    end_stored_group(enc, archive);
}

// Packs groups of 8 codes of WIDTH bits from codes, count of them, into
// the block, each as store_group would.
template <unsigned WIDTH>
void pack_groups(LzwEncoder& enc, const std::uint16_t* codes, unsigned count, CodedOutput& archive) {
    for (unsigned g = 0; g < count; ++g, codes += 8) {
        // Four codes fit in 64 bits at any width: the group is two halves.
        std::uint64_t low = 0;
        std::uint64_t high = 0;
        for (unsigned i = 0; i < 4; ++i) {
            low |= static_cast<std::uint64_t>(codes[i]) << (i * WIDTH);
            high |= static_cast<std::uint64_t>(codes[i + 4]) << (i * WIDTH);
        }
        const GroupBits group = static_cast<GroupBits>(high) << (4 * WIDTH) | low;
        std::uint8_t* const at = enc.out + enc.group_start;
        store_le64(at, static_cast<std::uint64_t>(group));
        store_le64(at + WIDTH - 8, static_cast<std::uint64_t>(group >> (8 * (WIDTH - 8))));
        end_stored_group(enc, archive);
    }
}

// Packs every whole group of 8 in the list, in order, and moves the rest
// (fewer than 8) to its front.
void pack_whole_groups(LzwEncoder& enc, CodedOutput& archive) {
    const unsigned groups = enc.group_count / 8;
    switch (enc.code_width) {
    case 9: pack_groups<9>(enc, enc.codes, groups, archive); break;
    case 10: pack_groups<10>(enc, enc.codes, groups, archive); break;
    case 11: pack_groups<11>(enc, enc.codes, groups, archive); break;
    case 12: pack_groups<12>(enc, enc.codes, groups, archive); break;
    default: pack_groups<13>(enc, enc.codes, groups, archive); break;
    }
    const unsigned packed = 8 * groups;
    for (unsigned k = packed; k < enc.group_count; ++k) enc.codes[k - packed] = enc.codes[k];
    enc.group_count -= packed;
}

// Ends a full group, and ends the group in progress when the width
// changes: it grows when next_code has passed max_code (next_code taken
// before the string that follows the code is recorded) and goes back to 9
// bits after a clear code.
void end_group_if_due(LzwEncoder& enc, CodedOutput& archive) {
    if (enc.group_count == 8) commit_group(enc, archive);
    if (enc.next_code > enc.max_code || enc.clear_pending) {
        if (enc.group_count > 0) commit_group(enc, archive);
        if (enc.clear_pending) {
            enc.code_width = INIT_BITS;
            enc.max_code = (1u << INIT_BITS) - 1;
            enc.clear_pending = false;
        } else {
            enc.code_width += 1;
            enc.max_code = max_code_for(enc.code_width, enc.max_bits);
        }
    }
}

// Puts one code of the current width into the group in progress (the
// list holds fewer than 8).
void put_code(LzwEncoder& enc, unsigned code, CodedOutput& archive) {
    enc.codes[enc.group_count++] = static_cast<std::uint16_t>(code);
    end_group_if_due(enc, archive);
}

// Empties the dictionary: at the start of a file and at a clear code.
void clear_dictionary(LzwEncoder& enc) {
    std::memset(enc.dict_slots, 0, sizeof enc.dict_slots);
    if (enc.place_next > FIRST_CODE) std::memset(enc.exact_taken, 0, enc.hash_size);
    enc.place_next = FIRST_CODE;
    enc.zero_code = 0;
    enc.zero_present = false;
    enc.first_slot_taken = false;
    enc.zero_kept = false;
}

// Places the strings with codes from place_next up to next_code - 1 into
// the prime-sized table, each in the slot where its lookup stopped, and
// returns whether 00 00 is still in the dictionary. A probe starts at
// last byte << HASH_SHIFT XOR prefix code and steps back by HASH_SIZE
// minus that slot (1 from slot 0); past its first slot it stops at a free
// slot or at the slot of 00 00, which it then takes over. The first four
// slots of a probe are looked at without branching, since whether each is
// free cannot be foretold; a longer probe goes on in a loop.
template <unsigned MAX_BITS, int HASH_SIZE, unsigned HASH_SHIFT>
bool zero_string_present(LzwEncoder& enc, unsigned next_code) {
    std::uint8_t* const taken = enc.exact_taken;
    const std::uint32_t* const keys = enc.keys;
    bool present = enc.zero_present;
    // Branch-free forms: one step back with wrap-around, and a choice.
    auto back = [](int slot, int step) {
        slot -= step;
        return slot + ((slot >> 31) & HASH_SIZE);
    };
    auto choose = [](bool which, int first, int second) {
        return second ^ ((first ^ second) & -static_cast<int>(which));
    };
    for (unsigned code = enc.place_next; code < next_code; ++code) {
        const std::uint32_t key = keys[code];
        const int s1 = static_cast<int>(((key >> MAX_BITS) << HASH_SHIFT) ^ (key & ((1u << MAX_BITS) - 1)));
        const int step = choose(s1 == 0, 1, HASH_SIZE - s1);
        const int s2 = back(s1, step);
        const int s3 = back(s2, step);
        const int s4 = back(s3, step);
        const bool free1 = taken[s1] == SLOT_FREE;
        const bool stop2 = taken[s2] != SLOT_TAKEN;
        const bool stop3 = taken[s3] != SLOT_TAKEN;
        const bool stop4 = taken[s4] != SLOT_TAKEN;
        int slot = choose(stop3, s3, s4);
        slot = choose(stop2, s2, slot);
        slot = choose(free1, s1, slot);
        if (!(free1 | stop2 | stop3 | stop4)) [[unlikely]] {
            do {
                slot = back(slot, step);
            } while (taken[slot] == SLOT_TAKEN);
        }
        if (key == 0) [[unlikely]] {
            present = true;
            taken[slot] = SLOT_ZERO;
        } else {
            present &= taken[slot] != SLOT_ZERO;
            taken[slot] = SLOT_TAKEN;
        }
    }
    enc.place_next = next_code;
    enc.zero_present = present;
    return present;
}

}  // namespace

// Starts a file: all encoder state reset, method 9 with the squash option
// else method 8 (width byte put at out[0]), the dictionary
// emptied, and *first_byte taken as the string matched so far. The file
// must have at least one byte.
void crunch_start(LzwEncoder& enc, bool squash, const std::uint8_t* first_byte) {
    enc.clear_pending = false;
    enc.prefix_code = 0;
    enc.bytes_flushed = 0;
    enc.ratio = 0;
    enc.zero_code = 0;
    enc.place_next = 0;
    enc.zero_present = false;
    enc.first_slot_taken = false;
    enc.zero_kept = false;
    enc.group_count = 0;
    enc.group_start = 0;
    enc.skip_first = true;
    enc.next_code = FIRST_CODE;
    enc.in_count = 1;
    enc.code_width = INIT_BITS;
    enc.max_code = (1u << INIT_BITS) - 1;
    if (squash) {
        enc.max_bits = SQUASH_BITS;
        enc.hash_size = SQUASH_HASH_SIZE;
        enc.check_gap = 10000;
        enc.bytes_out = 0;
    } else {
        enc.max_bits = CRUNCH_BITS;
        enc.hash_size = CRUNCH_HASH_SIZE;
        enc.check_gap = 2048;
        enc.bytes_out = 1;
        enc.out[0] = CRUNCH_BITS;
        enc.group_start = 1;
    }
    enc.checkpoint = enc.check_gap;
    enc.max_max_code = 1u << enc.max_bits;
    clear_dictionary(enc);
    std::memset(enc.exact_taken, 0, sizeof enc.exact_taken);
    enc.keys[0] = NO_KEY;
    enc.prefix_code = *first_byte;
}

namespace {

// The coding loop
// ---------------
// Between two events that change how codes are sent (a width change, the
// dictionary becoming full, a ratio check, a clear code) every code is
// sent the same way, and when the next event comes is known in advance:
// while the dictionary grows, every code sent makes one string, so the
// width changes after a known number of codes; once it is full, the next
// ratio check comes at a known input byte. So the loop runs over such a
// stretch (at most STRETCH input bytes, and fewer codes) doing per byte
// only the lookup, and per code only the listing of the code and the new
// string; one compare per code tells whether the event has come. The
// codes of the stretch are then packed into groups together, and the
// event is handled as the byte-at-a-time rules would handle it.
//
// The state touched per byte and per code lives in locals; it goes back
// to enc around the rare 00 00 lookups and at the end of every stretch.

enum class Stop { INPUT, CODES, CHECK };

// Codes [p, limit) while the dictionary grows (FULL false) or once it is
// full (FULL true). Growing, it stops after the code that makes next_code
// reach code_stop; full, after the first code sent at or past check_from.
// Returns where it stopped; *at is the next byte to code.
template <bool FULL, unsigned MAX_BITS, int HASH_SIZE, unsigned HASH_SHIFT>
__attribute__((always_inline)) inline Stop crunch_stretch(LzwEncoder& enc, const std::uint8_t** at, const std::uint8_t* const limit,
                                                          unsigned code_stop, const std::uint8_t* check_from) {
    std::uint32_t* const keys = enc.keys;
    std::uint16_t* const slots = enc.dict_slots;
    std::uint16_t* const list = enc.codes;
    unsigned listed = enc.group_count;
    unsigned prefix = enc.prefix_code;
    unsigned next_code = enc.next_code;
    const std::uint8_t* p = *at;
    Stop stop = Stop::INPUT;

    for (; p < limit; ++p) {
        const unsigned c = *p;
        const std::uint32_t key = c << MAX_BITS | prefix;
        unsigned slot = dict_slot(c, prefix);
        // An empty slot is told by the first load alone, before the key
        // of the code found is compared.
        unsigned code = slots[slot];
        if (code != 0 && keys[code] != key) [[unlikely]] {
            const unsigned step = slot == 0 ? 1 : DICT_SIZE - slot;
            do {
                slot = slot >= step ? slot - step : slot + (DICT_SIZE - step);
                code = slots[slot];
            } while (code != 0 && keys[code] != key);
        }
        if (code != 0) [[likely]] {
            prefix = code;
            continue;
        }
        if (key == 0 && enc.zero_code != 0) [[unlikely]] {
            // 00 00 was made since the last clear code; is it still there?
            if (enc.zero_kept || zero_string_present<MAX_BITS, HASH_SIZE, HASH_SHIFT>(enc, next_code)) {
                prefix = enc.zero_code;
                continue;
            }
            enc.zero_code = 0;
        }

        // Not in the dictionary: send the string matched so far.
        list[listed++] = static_cast<std::uint16_t>(prefix);
        prefix = c;
        if constexpr (FULL) {
            if (p >= check_from) [[unlikely]] {
                ++p;
                stop = Stop::CHECK;
                break;
            }
        } else {
            keys[next_code] = key;
            if (key == 0) {
                enc.zero_code = next_code;
                enc.zero_kept = !enc.first_slot_taken;
            } else {
                slots[slot] = static_cast<std::uint16_t>(next_code);
                if ((c << HASH_SHIFT) == (key & ((1u << MAX_BITS) - 1))) enc.first_slot_taken = true;
            }
            if (++next_code == code_stop) [[unlikely]] {
                ++p;
                stop = Stop::CODES;
                break;
            }
        }
    }
    enc.group_count = listed;
    enc.prefix_code = prefix;
    enc.next_code = next_code;
    *at = p;
    return stop;
}

// The coding loop over one call's bytes, with the method's constants fixed
// at compile time: stretch after stretch, each followed by the packing of
// its codes and the event that ended it.
template <unsigned MAX_BITS, int HASH_SIZE, unsigned HASH_SHIFT>
void crunch_bytes(LzwEncoder& enc, const std::uint8_t* const begin, const std::uint8_t* const end, CodedOutput& archive) {
    constexpr unsigned MAX_MAX_CODE = 1u << MAX_BITS;
    const std::int64_t in_before = enc.in_count;  // in_count before *begin
    const std::uint8_t* p = begin;
    while (p < end) {
        const std::uint8_t* const limit = end - p > static_cast<std::ptrdiff_t>(STRETCH) ? p + STRETCH : end;
        if (enc.next_code < MAX_MAX_CODE) {
            // Growing: the width changes after the code sent while next_code
            // is max_code + 1, the string that code makes included; at full
            // width the dictionary fills with code MAX_MAX_CODE - 1.
            const unsigned code_stop = enc.max_code < MAX_MAX_CODE ? enc.max_code + 2 : MAX_MAX_CODE;
            const Stop stop = crunch_stretch<false, MAX_BITS, HASH_SIZE, HASH_SHIFT>(enc, &p, limit, code_stop, nullptr);
            pack_whole_groups(enc, archive);
            if (stop == Stop::CODES) end_group_if_due(enc, archive);
            continue;
        }

        // Full: a code sent at in_count >= checkpoint checks the ratio; the
        // byte at p has in_count in_before + (p - begin) + 1.
        const std::int64_t check_offset = enc.checkpoint - in_before - 1;
        const std::uint8_t* const check_from =
            check_offset <= p - begin ? p : check_offset >= end - begin ? end : begin + check_offset;
        const Stop stop = crunch_stretch<true, MAX_BITS, HASH_SIZE, HASH_SHIFT>(enc, &p, limit, 0, check_from);
        pack_whole_groups(enc, archive);
        if (stop != Stop::CHECK) continue;

        const std::int64_t in_count = in_before + (p - begin);
        enc.checkpoint = in_count + enc.check_gap;
        std::int64_t rat;
        if (in_count > 8388607) {
            const std::int64_t r = enc.bytes_out >> 8;
            rat = r == 0 ? 2147483647 : in_count / r;
        } else {
            rat = (in_count * 256) / enc.bytes_out;
        }
        if (rat > enc.ratio) {
            enc.ratio = rat;
        } else {
            enc.ratio = 0;
            clear_dictionary(enc);
            enc.next_code = FIRST_CODE;
            enc.clear_pending = true;
            put_code(enc, CLEAR_CODE, archive);
        }
    }
    enc.in_count = in_before + (end - begin);
}

}  // namespace

// Codes count bytes (the first call skips the byte crunch_start took).
// Every time the block is nearly full its coded bytes go to the archive
// through write_coded_block; after a failed write nothing more is written.
void crunch_block(LzwEncoder& enc, const std::uint8_t* bytes, std::size_t count, CodedOutput& archive) {
    if (count == 0) return;
    const std::uint8_t* p = bytes;
    if (enc.skip_first) ++p;
    enc.skip_first = false;
    if (enc.max_bits == SQUASH_BITS) {
        crunch_bytes<SQUASH_BITS, SQUASH_HASH_SIZE, hash_shift_for(SQUASH_HASH_SIZE)>(enc, p, bytes + count, archive);
    } else {
        crunch_bytes<CRUNCH_BITS, CRUNCH_HASH_SIZE, hash_shift_for(CRUNCH_HASH_SIZE)>(enc, p, bytes + count, archive);
    }
}

// Sends the last code and returns the member's whole coded size: the bytes
// already written and those still in the block, width byte included.
std::int32_t crunch_finish(LzwEncoder& enc, CodedOutput& archive) {
    put_code(enc, enc.prefix_code, archive);
    // The last group is cut to the bytes its codes occupy.
    if (enc.group_count > 0) store_group(enc, enc.codes, enc.group_count);
    enc.bytes_out += (enc.group_count * enc.code_width + 7) / 8;
    return static_cast<std::int32_t>(enc.bytes_out);
}

// Writes the coded bytes still held in the block to the archive.
void crunch_flush(LzwEncoder& enc, CodedOutput& archive) {
    write_coded_block(archive, enc.out, static_cast<std::size_t>(enc.bytes_out - enc.bytes_flushed));
    enc.bytes_flushed = enc.bytes_out;
}

/* ========================================================================
 * Decoder
 * ======================================================================== */

namespace {

// The longest string the dictionary can describe (8,192 − 256 bytes).
constexpr std::size_t MAX_STRING = (1u << SQUASH_BITS) - CLEAR_CODE;
static_assert(MAX_STRING == LZW_MAX_STRING && LZW_MAX_CODES == 1u << SQUASH_BITS);
static_assert(LZW_EXACT_SIZE == SQUASH_HASH_SIZE && LZW_KEY_ENTRIES >= 1u << SQUASH_BITS);

constexpr std::int32_t HISTORY = static_cast<std::int32_t>(OUTPUT_LAST);
static_assert(LZW_HISTORY == OUTPUT_LAST);
constexpr std::int32_t GONE = -HISTORY - 1;
constexpr std::int32_t WINDOW = static_cast<std::int32_t>(LZW_WINDOW_BLOCKS) * HISTORY;

// Copies count bytes forward, 16 at a time; it may write up to 15 bytes
// past dst + count and read as far past src + count. The source ends
// before dst, so every byte is read before anything overwrites it.
inline void copy_string(std::uint8_t* dst, const std::uint8_t* src, std::size_t count) {
    for (std::size_t i = 0; i < count; i += 16) {
        std::uint8_t chunk[16];
        std::memcpy(chunk, src + i, 16);
        std::memcpy(dst + i, chunk, 16);
    }
}

// Reads the next group, up to width bytes, across block ends; the unread
// rest of the old group is dropped. Returns the number of whole codes in
// it: 0 at the end of the entry.
__attribute__((noinline)) unsigned read_group_across_blocks(LzwCodeInput& input, unsigned width) {
    std::size_t got = 0;
    while (got < width) {
        if (input.pos == input.end) {
            const int block = read_member_block(*input.archive);
            if (block <= 0) break;
            input.pos = 0;
            input.end = static_cast<std::size_t>(block);
        }
        const std::size_t take = std::min<std::size_t>(width - got, input.end - input.pos);
        std::memcpy(input.group + got, input.archive->block + input.pos, take);
        got += take;
        input.pos += take;
    }
    return static_cast<unsigned>(8 * got / width);
}

// The same, for the usual case of a whole group left in the block with
// the 3 bytes after it that unpacking its last code may load: the group is
// unpacked where it lies (bytes just stored and loaded again at other
// offsets would stall the loads). Sets *group to its bytes.
inline unsigned read_group(LzwCodeInput& input, unsigned width, const std::uint8_t** group) {
    if (input.end - input.pos < width + 3) [[unlikely]] {
        *group = input.group;
        return read_group_across_blocks(input, width);
    }
    *group = input.archive->block + input.pos;
    input.pos += width;
    return 8;
}

// The eight codes a group of width bytes can hold, least significant bit
// first; those past its whole codes are whatever its bytes make.
template <unsigned WIDTH>
inline void unpack_width(const std::uint8_t* group, unsigned* codes) {
    for (unsigned k = 0; k < 8; ++k) {
        const unsigned bit = k * WIDTH;
        codes[k] = (load_le32(group + bit / 8) >> (bit % 8)) & ((1u << WIDTH) - 1);
    }
}

inline void unpack_group(unsigned width, const std::uint8_t* group, unsigned* codes) {
    switch (width) {
    case 9: unpack_width<9>(group, codes); break;
    case 10: unpack_width<10>(group, codes); break;
    case 11: unpack_width<11>(group, codes); break;
    case 12: unpack_width<12>(group, codes); break;
    default: unpack_width<13>(group, codes); break;
    }
}

Fault invalid_code(unsigned code, unsigned max) {
    Fault fault;
    fault.status = Status::CORRUPT_CODE;
    fault.first = static_cast<int>(code);
    fault.second = static_cast<int>(max);
    return fault;
}

// Writes the string of code (length bytes, as recorded) backwards into
// dst[0 .. length-1]. Returns false when the prefix chain does not reach a
// single byte in exactly length - 1 steps: the stream is corrupt.
inline bool write_string(std::uint8_t* dst, unsigned code, unsigned length, const LzwDecoder& d) {
    std::uint8_t* p = dst + length - 1;
    while (code > 255) {
        if (p == dst) return false;
        *p-- = d.last[code];
        code = d.prefix[code];
    }
    if (p != dst) return false;
    *p = static_cast<std::uint8_t>(code);
    return true;
}

// The fields of LzwDecoder::info.
constexpr std::uint32_t LENGTH_MASK = 0xFFFF;
constexpr unsigned FIRST_SHIFT = 16;
constexpr std::uint32_t FIRST_MASK = 0xFFu << FIRST_SHIFT;
constexpr std::uint32_t CHAIN_ONLY = 1u << 24;

inline unsigned info_length(std::uint32_t info) { return info & LENGTH_MASK; }
inline unsigned info_first(std::uint32_t info) { return (info >> FIRST_SHIFT) & 0xFF; }

// Copies 16 bytes; the source is read whole before anything is written.
inline void copy16(std::uint8_t* dst, const std::uint8_t* src) {
    std::uint8_t chunk[16];
    std::memcpy(chunk, src, 16);
    std::memcpy(dst, chunk, 16);
}

}  // namespace

// Decodes a whole entry (selector 0: method 8, through rle_decode; else
// method 9, through write_output_block), reading it with
// read_member_block. An entry without coded bytes gives nothing. A method
// 8 width byte other than 12 returns BAD_BIT_WIDTH before anything is
// decoded. A code above the next free one, or a corrupt prefix chain,
// returns CORRUPT_CODE (the code and the next free one), and decoding stops
// there: the bytes decoded so far are handed on, and the rest of the entry
// is left unread. A failed output stops decoding too (its fault is in out).
//
// The loop takes the usual code (below the next free one, not a clear
// code, its string in the window and not too long) in a few steps: copy
// its string, record the previous string plus its first byte. Everything
// else (a clear code and the code after it, a code defined while it is
// used, a string to build from its chain, a corrupt code) goes through
// decode_other, which follows every rule. A group's codes are unpacked
// when it is read; the width can change only where a group ends.
namespace {

// rle nullptr: every block is handed on as it is decoded
// (decrunch_member_raw).
template <unsigned MAX_BITS>
Fault decrunch(LzwDecoder& d, RleDecoder* rle, MemberInput& archive, MemberOutput& out) {
    const int first_block = read_member_block(archive);
    constexpr bool squashed = MAX_BITS == SQUASH_BITS;
    constexpr unsigned max_bits = MAX_BITS;
    if (first_block <= 0) return Fault{};

    LzwCodeInput& input = d.input;
    input.archive = &archive;
    input.pos = 0;
    input.end = static_cast<std::size_t>(first_block);
    std::memset(input.group, 0, sizeof input.group);
    if constexpr (!squashed) {
        const unsigned width_byte = archive.block[0];
        if (width_byte != CRUNCH_BITS) {
            Fault fault;
            fault.status = Status::BAD_BIT_WIDTH;
            fault.first = static_cast<int>(width_byte);
            fault.second = static_cast<int>(CRUNCH_BITS);
            return fault;
        }
        input.pos = 1;
    }

    // Codes 0-255 are their own bytes. Codes never recorded in this member
    // (reachable only in a corrupt stream) read as the two bytes 0, 0, so
    // that every chain stays inside the table and agrees with its length.
    // Only the first code can be one of them: every later one is at most
    // the next free code, and a code is recorded before it is free. So
    // only the codes of the first width are set here; the others are set
    // as they are recorded (codes_set tells how far), which spares a small
    // member the cost of the whole table.
    constexpr unsigned max_max_code = 1u << max_bits;
    constexpr unsigned max_string = max_max_code - CLEAR_CODE;
    constexpr unsigned FIRST_WIDTH_CODES = 1u << INIT_BITS;
    unsigned codes_set = FIRST_WIDTH_CODES;
    for (unsigned i = 0; i < 256; ++i) {
        d.prefix[i] = 0;
        d.last[i] = static_cast<std::uint8_t>(i);
        d.info[i] = 1u | i << FIRST_SHIFT;
    }
    for (unsigned i = 256; i < FIRST_WIDTH_CODES; ++i) {
        d.prefix[i] = 0;
        d.last[i] = 0;
        d.info[i] = 2u;
    }
    for (unsigned i = 0; i < FIRST_WIDTH_CODES; ++i) d.string_at[i] = GONE;
    std::uint8_t* const decoded = d.decoded;
    std::uint8_t* const block = decoded + HISTORY;

    // Hands on count bytes from block + at. The run-length decoder and
    // write_output_block read them where they are, in the window; only
    // text mode, in which write_output_block rewrites the bytes it is
    // given, takes a copy in d.text_copy, since the window must keep the
    // decoded bytes for the strings still to come. Returns false once the
    // output has failed.
    const bool copy_out = squashed && out.sink.write != nullptr && out.text_mode;
    auto deliver = [&](std::ptrdiff_t at, std::size_t count) -> bool {
        if (rle == nullptr) return hand_on_block(out, block + at, count);
        if constexpr (!squashed) return rle_decode(*rle, block + at, count, out);
        if (copy_out) {
            std::memcpy(d.text_copy, block + at, count);
            return write_output_block(out, d.text_copy, count);
        }
        return write_output_block(out, block + at, count);
    };

    unsigned code_width = INIT_BITS;
    unsigned max_code = (1u << INIT_BITS) - 1;
    unsigned next_code = FIRST_CODE;
    // The codes of the group being read, unpacked when it is read.
    unsigned codes[8];
    unsigned code_at = 0;      // the next one to take
    unsigned group_codes = 0;  // whole codes in the group; none yet

    // Reads the next group, the width grown first when the next free code
    // needs it. False at the end of the entry.
    auto read_next_group = [&]() -> bool {
        if (next_code > max_code) {
            code_width += 1;
            max_code = max_code_for(code_width, max_bits);
        }
        const std::uint8_t* group;
        group_codes = read_group(input, code_width, &group);
        if (group_codes == 0) return false;
        unpack_group(code_width, group, codes);
        code_at = 0;
        return true;
    };
    auto take_code = [&]() __attribute__((always_inline)) -> unsigned { return codes[code_at++]; };

    if (!read_next_group()) return Fault{};
    const unsigned first = take_code();
    unsigned old_code = first;
    // The previous string: its info (with the first byte it gave) and
    // where it was decoded (GONE when built from its chain).
    std::uint32_t prev_info;
    std::int32_t prev_at;
    {
        const unsigned first_byte = first & 0xFF;
        block[0] = static_cast<std::uint8_t>(first_byte);
        if (first < CLEAR_CODE) {
            d.string_at[first] = 0;
        } else {
            d.info[first] |= CHAIN_ONLY;
        }
        prev_info = (d.info[first] & ~FIRST_MASK) | first_byte << FIRST_SHIFT;
        prev_at = d.string_at[first];
    }
    std::ptrdiff_t out_pos = 1;     // where the next string goes in the window
    std::ptrdiff_t handed_on = 0;   // bytes of the window handed on
    Fault fault;

    // Every rule for one code other than a clear code that is due: the
    // code defined while it is used, strings built from their chain, the
    // string recorded right after a clear code, corrupt codes. False when
    // the code is corrupt (fault is set).
    auto decode_other = [&](unsigned code) -> bool {
        if (code > next_code) {
            fault = invalid_code(code, next_code);
            return false;
        }
        // The string's length; the code being defined right now is the
        // previous string plus its first byte.
        const bool defines_itself = code == next_code;
        const unsigned length = defines_itself ? info_length(prev_info) + 1u : info_length(d.info[code]);
        if (length > max_string) {
            fault = invalid_code(code, next_code);
            return false;
        }
        std::uint8_t* const dst = block + out_pos;
        const std::int32_t from = defines_itself ? prev_at : d.string_at[code];
        const unsigned old_first = info_first(prev_info);
        unsigned first_byte = old_first;
        if (from != GONE) {
            // Copy the string from where it was decoded last; its first
            // byte is known without reading the copy back.
            if (defines_itself) {
                copy_string(dst, block + from, length - 1);
                dst[length - 1] = static_cast<std::uint8_t>(old_first);
            } else {
                copy_string(dst, block + from, length);
                first_byte = info_first(d.info[code]);
            }
        } else {
            // Gone from the window, or never to be copied: walk its chain.
            bool intact;
            if (defines_itself) {
                dst[length - 1] = static_cast<std::uint8_t>(old_first);
                intact = write_string(dst, old_code, length - 1, d);
            } else {
                intact = write_string(dst, code, length, d);
            }
            if (!intact) {
                fault = invalid_code(code, next_code);
                return false;
            }
            first_byte = dst[0];
            d.info[code] = (d.info[code] & ~FIRST_MASK) | first_byte << FIRST_SHIFT;
        }
        if (next_code < max_max_code) {
            d.prefix[next_code] = static_cast<std::uint16_t>(old_code);
            d.last[next_code] = static_cast<std::uint8_t>(first_byte);
            const bool chain = next_code == CLEAR_CODE || (prev_info & CHAIN_ONLY) != 0;
            d.info[next_code] = ((info_length(prev_info) + 1u) & LENGTH_MASK) | old_first << FIRST_SHIFT |
                                (chain ? CHAIN_ONLY : 0u);
            d.string_at[next_code] = chain ? GONE : prev_at;
            ++next_code;
        }
        const std::uint32_t info = d.info[code];
        d.string_at[code] = (info & CHAIN_ONLY) != 0 ? GONE : static_cast<std::int32_t>(out_pos);
        prev_info = (info & ~FIRST_MASK) | first_byte << FIRST_SHIFT;
        prev_at = d.string_at[code];
        old_code = code;
        out_pos += length;
        return true;
    };

    for (;;) {
        // The width grows only where a group ends: 256, 512, 1,024 and
        // 2,048 codes after the start or a clear code (where a group
        // starts) all make whole groups of 8.
        if (code_at >= group_codes) [[unlikely]] {
            if (!read_next_group()) break;
        }
        const unsigned code = take_code();
        // A clear code takes the slow way too: code 256 is never copied.
        // (Only codes below the next free one have their tables set.)
        const std::ptrdiff_t from = code < next_code ? d.string_at[code] : GONE;
        if (from == GONE || info_length(d.info[code]) > max_string) [[unlikely]] {
            if (code == CLEAR_CODE) {
                // The code after a clear is taken as it comes, even another
                // 256, and whatever it is, the string recorded next is code
                // 256. It starts a new group.
                codes_set = std::max(codes_set, next_code);
                next_code = CLEAR_CODE;
                code_width = INIT_BITS;
                max_code = (1u << INIT_BITS) - 1;
                if (!read_next_group()) break;
                const unsigned after_clear = take_code();
                if (!decode_other(after_clear)) break;
            } else if (!decode_other(code)) {
                break;
            }
        } else {
            // The usual code: its string is copied, 16 bytes at a time,
            // from where it was decoded last (no chain-only code is ever
            // there), and the previous string plus this one's first byte
            // is recorded while the dictionary has room.
            const std::uint32_t info = d.info[code];
            const unsigned length = info_length(info);
            std::uint8_t* const dst = block + out_pos;
            const std::uint8_t* const src = block + from;
            copy16(dst, src);
            if (length > 16) [[unlikely]] copy_string(dst + 16, src + 16, length - 16);
            if (next_code < max_max_code) [[likely]] {
                d.prefix[next_code] = static_cast<std::uint16_t>(old_code);
                d.last[next_code] = static_cast<std::uint8_t>(info_first(info));
                d.info[next_code] = prev_info + 1;
                d.string_at[next_code] = prev_at;
                ++next_code;
            }
            d.string_at[code] = static_cast<std::int32_t>(out_pos);
            prev_info = info;
            prev_at = static_cast<std::int32_t>(out_pos);
            old_code = code;
            out_pos += length;
        }

        if (out_pos >= handed_on + HISTORY) [[unlikely]] {
            // Hand the next block on (no string is as long as a block).
            if (!deliver(handed_on, OUTPUT_LAST)) return fault;
            handed_on += HISTORY;
            if (handed_on == WINDOW) {
                // The last block becomes the history, and what ran past its
                // end starts the next window. The previous string ran past
                // it, so it starts in the history.
                std::memmove(decoded, block + WINDOW - HISTORY, static_cast<std::size_t>(out_pos - WINDOW + HISTORY));
                out_pos -= WINDOW;
                handed_on = 0;
                if (prev_at != GONE) prev_at -= WINDOW;
                const unsigned recorded = std::max(codes_set, next_code);
                for (unsigned i = 0; i < recorded; ++i) {
                    d.string_at[i] = std::max(d.string_at[i] - WINDOW, GONE);
                }
            }
        }
    }
    // Damage is made known before the bytes decoded up to it go out.
    if (!fault.ok()) notify_damage(out, fault);
    if (out_pos > handed_on) deliver(handed_on, static_cast<std::size_t>(out_pos - handed_on));
    return fault;
}

}  // namespace

Fault decrunch_member(LzwDecoder& d, RleDecoder& rle, int selector, MemberInput& archive, MemberOutput& out) {
    if (selector == 0) return decrunch<CRUNCH_BITS>(d, &rle, archive, out);
    return decrunch<SQUASH_BITS>(d, &rle, archive, out);
}

Fault decrunch_member_raw(LzwDecoder& d, int selector, MemberInput& archive, MemberOutput& out) {
    if (selector == 0) return decrunch<CRUNCH_BITS>(d, nullptr, archive, out);
    return decrunch<SQUASH_BITS>(d, nullptr, archive, out);
}
