// Squeeze: a static Huffman code (at most 16 bits per code word) over the
// packed form, with an end symbol.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "core/coding/block_io.h"
#include "core/coding/status.h"

// The encoder of one file: the node table, the counts, the code, the bits
// not yet stored and the block the coded bytes are stored in.
struct SqueezeEncoder {
    static constexpr int SYMBOLS = 257;  // the bytes and the end symbol
    struct Node {
        std::uint16_t weight;
        std::int16_t depth;  // height of the subtree below; 0 for a leaf
        std::int16_t left;   // entry numbers, -1 for none
        std::int16_t right;
    };
    Node nodes[2 * SYMBOLS - 1];  // leaves, then internal nodes
    std::uint64_t true_counts[SYMBOLS];
    std::uint8_t code_length[SYMBOLS];  // 0 for a symbol that does not occur
    std::uint16_t code_word[SYMBOLS];   // first bit in the least significant place
    int root;
    // Bits of the member not yet stored: never 8 or more between calls.
    std::uint64_t pending_bits;
    unsigned pending_count;
    std::size_t write_position;  // in out
    std::uint8_t out[BLOCK_SIZE];
};

// What the first 8 bits of a code word lead to (see squeeze.cpp).
struct SqueezeLookup {
    std::int16_t value;  // the symbol, or the record reached after 8 bits
    std::uint8_t bits;   // bits used: the code length, or 8
    std::uint8_t kind;
};

// The decoder of one member: the tree records, the lookup table built
// from them, the coded bits not yet used and the block it decodes into.
struct SqueezeDecoder {
    static constexpr int MAX_RECORDS = 256;
    // Child value that replaces every value outside the records read or
    // below the end leaf; reaching it stops decoding.
    static constexpr std::int16_t BAD_CHILD = std::numeric_limits<std::int16_t>::min();
    struct Record {
        std::int16_t child[2];
    };
    Record records[MAX_RECORDS];
    int record_count;  // records in use, at least 1; also the longest walk
    SqueezeLookup root_lookup[256];
    // Coded bits not yet used, the lowest first; bit_count of them are
    // valid. Bits above bit_count may hold the following bytes of the block.
    std::uint64_t bit_buffer;
    unsigned bit_count;
    const std::uint8_t* read_position;  // in the input's block
    const std::uint8_t* read_end;
    bool input_ended;   // read_member_block has returned 0
    bool member_ended;  // end symbol decoded, or decoding stopped
    std::uint8_t out[BLOCK_SIZE];
};

// Encoder, in calling order.
void squeeze_start(SqueezeEncoder& e);
void squeeze_count(SqueezeEncoder& e, const std::uint8_t* bytes, std::size_t count);
// Builds the code; returns the squeezed size (tree and coded bits).
std::int32_t squeeze_build(SqueezeEncoder& e);
// A lower bound of what squeeze_build would return for the counts so far,
// without building anything: no prefix code codes the symbols in fewer
// bits than their entropy, and a tree of n leaves has n - 1 records. Reads
// the counts only; e is left as it was.
std::int64_t squeeze_size_floor(const SqueezeEncoder& e);
// Puts the node count and tree records at the start of e.out; returns
// their size in bytes.
std::int32_t squeeze_write_tree(SqueezeEncoder& e);
// Codes count bytes; a source_count of 0 marks the last call, which codes
// the end symbol and writes out everything through archive. Returns the
// coded bytes this call produced (a failed write is kept in archive.fault).
std::int32_t squeeze_encode(SqueezeEncoder& e, const std::uint8_t* bytes, std::size_t count,
                            std::size_t source_count, CodedOutput& archive);

// Decoder. unsqueeze_start reads the tree from the member's first block;
// a node count outside 0..256 returns BAD_TREE. unsqueeze_block decodes up
// to BLOCK_SIZE bytes of the packed form into d.out and returns the count;
// a count below BLOCK_SIZE ends the member (also on damaged data).
Fault unsqueeze_start(SqueezeDecoder& d, MemberInput& archive);
int unsqueeze_block(SqueezeDecoder& d, MemberInput& archive);
