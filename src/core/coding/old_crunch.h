// Old crunch decoding (methods 5, 6 and 7): fixed 12-bit codes naming the
// slots of a hashed string table of 4,096 slots.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/coding/block_io.h"

struct OldCrunchSlot {
    std::uint8_t used;         // the slot holds a string
    std::uint8_t suffix;       // the string's last byte
    std::uint16_t chain_next;  // next slot of the collision chain; 0: none
    std::uint16_t pred;        // slot of the string without its last byte
};

// The decoder of one member; old_decrunch_start sets it up.
struct OldCrunchDecoder {
    static constexpr std::size_t SLOT_COUNT = 4096;
    static constexpr std::size_t STACK_SIZE = 4096;
    OldCrunchSlot table[SLOT_COUNT];
    bool use_product_hash;
    unsigned free_slots;       // strings that may still be added
    unsigned old_code;         // the code before the current one
    std::uint8_t first_byte;   // first byte of the string decoded last
    // in.block[in_pos, in_end) is the unused part of the block; between the
    // two codes of a pair, in_pos is the byte whose low half belongs to the
    // second code.
    std::size_t in_pos;
    std::size_t in_end;
    bool second_of_pair;
    // The string lies in order at stack[stack_top, STACK_SIZE); stack_top
    // never goes below 1.
    std::uint8_t stack[STACK_SIZE];
    std::size_t stack_top;
    bool overflowed;           // a string needed a 4,096th stack byte
    std::size_t out_pos;       // next free byte of out
    std::uint8_t out[BLOCK_SIZE];
};

// selector 0: mid-square hash (methods 5, 6); 1: product hash (method 7).
// Reads the member's first block from in.
void old_decrunch_start(OldCrunchDecoder& d, int selector, MemberInput& in);
// Returns BLOCK_SIZE when d.out was filled, else the bytes in it once the
// member's coded bytes are used up or decoding stopped at a string of
// 4,096 bytes or more (d.overflowed; only a corrupt member has one).
int old_decrunch_block(OldCrunchDecoder& d, MemberInput& in);

std::uint16_t midsquare_hash(std::uint16_t pred, std::uint8_t c);
std::uint16_t product_hash(std::uint16_t pred, std::uint8_t c);
std::uint16_t find_free_slot(OldCrunchDecoder& d, std::uint16_t pred, std::uint8_t c);
