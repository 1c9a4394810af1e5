// Old crunch decoding: methods 5, 6 and 7 (read only; nothing writes them).
//
// The coded bytes are a stream of fixed 12-bit codes, two codes in three
// bytes, most significant bits first. Each code is the slot number of a
// string in a hashed table of 4,096 slots. A slot holds the string's last
// byte and the slot of the string without it (its predecessor), so a code
// is expanded by walking predecessors back to a single-byte root, pushing
// the bytes on a stack, last byte first. After every code but the first,
// the decoder adds the previous string plus the first byte of the current
// one, at the slot the hash and the collision rule choose; the encoder did
// the same, so the slots agree. The table stops growing after 3,840 added
// strings. There is no clear code and no end code.
//
// Methods 5 and 6 place strings with the mid-square hash, method 7 with the
// product hash. For methods 6 and 7 the decoded bytes are the run-length
// coded form of the file; the unpacking driver expands them.
//
// Design:
//  - The slot table lives in the caller's decoder record and is rebuilt
//    for every entry. Every table
//    access goes through slot(), which masks the index to 12 bits, so no
//    value read from an entry can index outside it.
//  - The string stack is filled from its top end downward, so the string
//    lies in order at its low end and is copied into the record's output
//    block. A string that does not fit in the rest of that block stays
//    on the stack for the next call.
//  - A push that would make the stack hold 4,096 bytes stops decoding and
//    marks the record (overflowed), which the driver reports as a stack
//    overflow: a valid entry's longest string is 3,842 bytes, so only a
//    corrupt entry (a predecessor chain that runs in a circle) gets there.

#include "core/coding/old_crunch.h"

#include <cstring>

namespace {

// ============================================================================
// String table
// ============================================================================

constexpr unsigned SLOT_COUNT = OldCrunchDecoder::SLOT_COUNT;
constexpr unsigned SLOT_MASK = SLOT_COUNT - 1;
constexpr std::uint16_t NO_PRED = 0xFFFF;        // predecessor of a root
constexpr unsigned ADDABLE_STRINGS = SLOT_COUNT - 256;
constexpr unsigned PROBE_STEP = 101;              // first probe after a chain's end
constexpr std::size_t STACK_SIZE = OldCrunchDecoder::STACK_SIZE;
static_assert(sizeof(OldCrunchSlot) == 6, "the table takes 24,576 bytes");

// The one bounds idiom for the table: every index is cut to 12 bits.
inline OldCrunchSlot& slot(OldCrunchDecoder& d, unsigned index) { return d.table[index & SLOT_MASK]; }

inline unsigned slot_hash(const OldCrunchDecoder& d, std::uint16_t pred, std::uint8_t c) {
    return d.use_product_hash ? product_hash(pred, c) : midsquare_hash(pred, c);
}

// Pushes a byte; returns false (and marks the record) when the stack is
// full.
inline bool push(OldCrunchDecoder& d, std::uint8_t byte) {
    if (d.stack_top <= 1) {
        d.overflowed = true;
        return false;
    }
    d.stack[--d.stack_top] = byte;
    return true;
}

// Places a string in the table at the slot find_free_slot picks.
void add_string(OldCrunchDecoder& d, std::uint16_t pred, std::uint8_t c) {
    OldCrunchSlot& s = slot(d, find_free_slot(d, pred, c));
    s.used = 1;
    s.suffix = c;
    s.chain_next = 0;
    s.pred = pred;
}

// Clamps a block count from read_member_block to the buffer.
std::size_t block_count(int got) {
    if (got <= 0) return 0;
    return static_cast<std::size_t>(got) < BLOCK_SIZE ? static_cast<std::size_t>(got) : BLOCK_SIZE;
}

// Takes the next 12-bit code into *code. Returns false once the entry's
// coded bytes are used up (a single leftover byte is dropped).
bool next_code(OldCrunchDecoder& d, MemberInput& in, unsigned* code) {
    while (d.in_end - d.in_pos < 2) {
        d.in_end = block_count(read_member_block(in));
        d.in_pos = 0;
        if (d.in_end == 0) return false;
    }
    const std::uint8_t* p = in.block + d.in_pos;
    if (!d.second_of_pair) {
        *code = (static_cast<unsigned>(p[0]) << 4) | (p[1] >> 4);
        d.in_pos += 1;
    } else {
        *code = (static_cast<unsigned>(p[0] & 0x0F) << 8) | p[1];
        d.in_pos += 2;
    }
    d.second_of_pair = !d.second_of_pair;
    return true;
}

// Pushes the string of code (a 12-bit value) on the empty stack and adds
// the previous string plus its first byte to the table. Returns false on
// a stack overflow.
bool expand_code(OldCrunchDecoder& d, unsigned code) {
    unsigned e = code;
    if (!slot(d, e).used) {
        // The string this very code defines: the previous string followed
        // by its own first byte.
        if (!push(d, d.first_byte)) return false;
        e = d.old_code;
    }
    while (slot(d, e).pred != NO_PRED) {
        if (!push(d, slot(d, e).suffix)) return false;
        e = slot(d, e).pred;
    }
    d.first_byte = slot(d, e).suffix;
    if (!push(d, d.first_byte)) return false;

    if (d.free_slots > 0) {
        add_string(d, static_cast<std::uint16_t>(d.old_code), d.first_byte);
        --d.free_slots;
    }
    d.old_code = code;
    return true;
}

}  // namespace

// ============================================================================
// Hashes and slot placement
// ============================================================================

// Middle twelve bits of the square of (pred + c) with bit 11 set.
std::uint16_t midsquare_hash(std::uint16_t pred, std::uint8_t c) {
    std::uint32_t x = (static_cast<std::uint32_t>(pred) + c) | 0x800;
    x &= 0xFFFF;
    return static_cast<std::uint16_t>(((x * x) >> 6) & 0xFFF);
}

std::uint16_t product_hash(std::uint16_t pred, std::uint8_t c) {
    std::uint32_t x = (static_cast<std::uint32_t>(pred) + c) & 0xFFFF;
    return static_cast<std::uint16_t>((x * 15073u) & 0xFFF);
}

// Returns the hash slot if it is free. Otherwise walks the collision chain
// from it to its last slot, probes upward (wrapping) from 101 slots past
// that for a free slot, links it behind the chain and returns it; a link
// to slot 0 reads as none. The decoder calls this only while a slot is
// free. Both walks are also bounded by the table size, so a full table
// cannot make them loop; the slot returned is then not free.
std::uint16_t find_free_slot(OldCrunchDecoder& d, std::uint16_t pred, std::uint8_t c) {
    const unsigned s = slot_hash(d, pred, c);
    if (!slot(d, s).used) return static_cast<std::uint16_t>(s);

    unsigned t = s;
    for (unsigned steps = 0; slot(d, t).chain_next != 0 && steps < SLOT_COUNT; ++steps)
        t = slot(d, t).chain_next & SLOT_MASK;

    unsigned e = (t + PROBE_STEP) & SLOT_MASK;
    for (unsigned steps = 0; slot(d, e).used && steps < SLOT_COUNT; ++steps) e = (e + 1) & SLOT_MASK;

    slot(d, t).chain_next = static_cast<std::uint16_t>(e);
    return static_cast<std::uint16_t>(e);
}

// ============================================================================
// Decoding
// ============================================================================

// Rebuilds the table (the 256 roots, in byte order), reads the first block
// and puts the first code's byte at the start of d.out. With fewer than
// two coded bytes the entry decodes to nothing.
void old_decrunch_start(OldCrunchDecoder& d, int selector, MemberInput& in) {
    d.use_product_hash = selector != 0;
    std::memset(d.table, 0, sizeof d.table);
    for (unsigned c = 0; c < 256; ++c) add_string(d, NO_PRED, static_cast<std::uint8_t>(c));
    d.free_slots = ADDABLE_STRINGS;
    d.stack_top = STACK_SIZE;
    d.overflowed = false;
    d.out_pos = 0;
    d.old_code = 0;
    d.first_byte = 0;
    d.second_of_pair = false;

    d.in_end = block_count(read_member_block(in));
    d.in_pos = 0;
    if (d.in_end < 2) {
        d.in_pos = d.in_end;  // nothing to decode; the next call finds no code
        return;
    }

    // The first code names a root; its slot is taken as it stands.
    const unsigned code = (static_cast<unsigned>(in.block[0]) << 4) | (in.block[1] >> 4);
    d.in_pos = 1;
    d.second_of_pair = true;
    d.old_code = code;
    d.first_byte = slot(d, code).suffix;
    d.out[0] = d.first_byte;
    d.out_pos = 1;
}

// Fills d.out. Returns BLOCK_SIZE when it is full (bytes of a string that
// did not fit wait on the stack for the next call), else the bytes in it
// once the coded bytes are used up. Stops (a short count, d.overflowed
// set) on a string of 4,096 bytes or more (only a corrupt entry has one).
int old_decrunch_block(OldCrunchDecoder& d, MemberInput& in) {
    for (;;) {
        if (d.stack_top == STACK_SIZE) {
            unsigned code;
            if (d.overflowed || !next_code(d, in, &code) || !expand_code(d, code)) {
                const std::size_t count = d.out_pos;
                d.out_pos = 0;
                return static_cast<int>(count);
            }
        }

        std::size_t count = STACK_SIZE - d.stack_top;
        const std::size_t room = BLOCK_SIZE - d.out_pos;
        if (count > room) count = room;
        std::memcpy(d.out + d.out_pos, d.stack + d.stack_top, count);
        d.stack_top += count;
        d.out_pos += count;

        if (d.out_pos == BLOCK_SIZE) {
            d.out_pos = 0;
            return static_cast<int>(BLOCK_SIZE);
        }
    }
}
