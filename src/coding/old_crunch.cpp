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
//  - The slot table is file-local and rebuilt for every entry. Every table
//    access goes through slot(), which masks the index to 12 bits, so no
//    value read from an entry can index outside it.
//  - The string stack is filled from its top end downward, so the string
//    lies in order at its low end and is copied into output_buffer in one
//    block. A string that does not fit in the rest of output_buffer stays
//    on the stack for the next call.
//  - A push that would make the stack hold 4,096 bytes ends the run: a
//    valid entry's longest string is 3,842 bytes, so only a corrupt entry
//    (a predecessor chain that runs in a circle) gets there.

#include "coding/old_crunch.h"

#include <cstring>

#include "cli/run_state.h"
#include "coding/unpack.h"

namespace {

// ============================================================================
// String table
// ============================================================================

constexpr unsigned SLOT_COUNT = 4096;
constexpr unsigned SLOT_MASK = SLOT_COUNT - 1;
constexpr std::uint16_t NO_PRED = 0xFFFF;        // predecessor of a root
constexpr unsigned ADDABLE_STRINGS = SLOT_COUNT - 256;
constexpr unsigned PROBE_STEP = 101;              // first probe after a chain's end

struct Slot {
    std::uint8_t used;         // the slot holds a string
    std::uint8_t suffix;       // the string's last byte
    std::uint16_t chain_next;  // next slot of the collision chain; 0: none
    std::uint16_t pred;        // slot of the string without its last byte
};
static_assert(sizeof(Slot) == 6, "the table takes 24,576 bytes");

Slot table[SLOT_COUNT];

// The one bounds idiom for the table: every index is cut to 12 bits.
inline Slot& slot(unsigned index) { return table[index & SLOT_MASK]; }

// ============================================================================
// Decoder state, set up by old_decrunch_start for each entry
// ============================================================================

bool use_product_hash = false;
unsigned free_slots = 0;       // strings that may still be added
unsigned old_code = 0;         // the code before the current one
std::uint8_t first_byte = 0;   // first byte of the string decoded last

// Input: input_buffer[in_pos, in_end) is the unused part of the block.
// Between the two codes of a pair, in_pos is the byte whose low half
// belongs to the second code.
std::size_t in_pos = 0;
std::size_t in_end = 0;
bool second_of_pair = false;

// String stack: the string lies in order at stack[stack_top, STACK_SIZE).
// stack_top never goes below 1, so the stack holds at most 4,095 bytes.
constexpr std::size_t STACK_SIZE = 4096;
std::uint8_t stack[STACK_SIZE];
std::size_t stack_top = STACK_SIZE;

std::size_t out_pos = 0;       // next free byte of output_buffer

inline unsigned slot_hash(std::uint16_t pred, std::uint8_t c) {
    return use_product_hash ? product_hash(pred, c) : midsquare_hash(pred, c);
}

inline void push(std::uint8_t byte) {
    if (stack_top <= 1) fatal_error("Stack overflow\n");
    stack[--stack_top] = byte;
}

// Places a string in the table at the slot find_free_slot picks.
void add_string(std::uint16_t pred, std::uint8_t c) {
    Slot& s = slot(find_free_slot(pred, c));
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
bool next_code(std::FILE* archive, unsigned* code) {
    while (in_end - in_pos < 2) {
        in_end = block_count(read_member_block(archive));
        in_pos = 0;
        if (in_end == 0) return false;
    }
    const std::uint8_t* p = input_buffer + in_pos;
    if (!second_of_pair) {
        *code = (static_cast<unsigned>(p[0]) << 4) | (p[1] >> 4);
        in_pos += 1;
    } else {
        *code = (static_cast<unsigned>(p[0] & 0x0F) << 8) | p[1];
        in_pos += 2;
    }
    second_of_pair = !second_of_pair;
    return true;
}

// Pushes the string of code (a 12-bit value) on the empty stack and adds
// the previous string plus its first byte to the table.
void expand_code(unsigned code) {
    unsigned e = code;
    if (!slot(e).used) {
        // The string this very code defines: the previous string followed
        // by its own first byte.
        push(first_byte);
        e = old_code;
    }
    while (slot(e).pred != NO_PRED) {
        push(slot(e).suffix);
        e = slot(e).pred;
    }
    first_byte = slot(e).suffix;
    push(first_byte);

    if (free_slots > 0) {
        add_string(static_cast<std::uint16_t>(old_code), first_byte);
        --free_slots;
    }
    old_code = code;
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
std::uint16_t find_free_slot(std::uint16_t pred, std::uint8_t c) {
    const unsigned s = slot_hash(pred, c);
    if (!slot(s).used) return static_cast<std::uint16_t>(s);

    unsigned d = s;
    for (unsigned steps = 0; slot(d).chain_next != 0 && steps < SLOT_COUNT; ++steps)
        d = slot(d).chain_next & SLOT_MASK;

    unsigned e = (d + PROBE_STEP) & SLOT_MASK;
    for (unsigned steps = 0; slot(e).used && steps < SLOT_COUNT; ++steps) e = (e + 1) & SLOT_MASK;

    slot(d).chain_next = static_cast<std::uint16_t>(e);
    return static_cast<std::uint16_t>(e);
}

// ============================================================================
// Decoding
// ============================================================================

// Rebuilds the table (the 256 roots, in byte order), reads the first block
// and puts the first code's byte at the start of output_buffer. With fewer
// than two coded bytes the entry decodes to nothing.
void old_decrunch_start(int selector, std::FILE* archive) {
    use_product_hash = selector != 0;
    std::memset(table, 0, sizeof table);
    for (unsigned c = 0; c < 256; ++c) add_string(NO_PRED, static_cast<std::uint8_t>(c));
    free_slots = ADDABLE_STRINGS;
    stack_top = STACK_SIZE;
    out_pos = 0;
    old_code = 0;
    first_byte = 0;
    second_of_pair = false;

    in_end = block_count(read_member_block(archive));
    in_pos = 0;
    if (in_end < 2) {
        in_pos = in_end;  // nothing to decode; the next call finds no code
        return;
    }

    // The first code names a root; its slot is taken as it stands.
    const unsigned code = (static_cast<unsigned>(input_buffer[0]) << 4) | (input_buffer[1] >> 4);
    in_pos = 1;
    second_of_pair = true;
    old_code = code;
    first_byte = slot(code).suffix;
    output_buffer[0] = first_byte;
    out_pos = 1;
}

// Fills output_buffer. Returns BLOCK_SIZE when it is full (bytes of a string
// that did not fit wait on the stack for the next call), else the bytes in
// it once the coded bytes are used up. Ends the run with "Stack overflow"
// on a string of 4,096 bytes or more (only a corrupt entry has one).
int old_decrunch_block(std::FILE* archive) {
    for (;;) {
        if (stack_top == STACK_SIZE) {
            unsigned code;
            if (!next_code(archive, &code)) {
                const std::size_t count = out_pos;
                out_pos = 0;
                return static_cast<int>(count);
            }
            expand_code(code);
        }

        std::size_t count = STACK_SIZE - stack_top;
        const std::size_t room = BLOCK_SIZE - out_pos;
        if (count > room) count = room;
        std::memcpy(output_buffer + out_pos, stack + stack_top, count);
        stack_top += count;
        out_pos += count;

        if (out_pos == BLOCK_SIZE) {
            out_pos = 0;
            return static_cast<int>(BLOCK_SIZE);
        }
    }
}
