// Squeeze: a static Huffman code over the packed form.
//
// Member layout: a node count (signed 16-bit little-endian, 0..256), that
// many tree records of two signed 16-bit little-endian child values (the
// child for bit 0, then for bit 1), then the coded bits, packed from the
// least significant bit of each byte upward and padded with zero bits. A
// child value 0..count-1 is another record (record 0 is the root); a
// negative value -(s + 1) is the leaf of symbol s: the bytes 0..255 and
// the end symbol 256, which follows the last byte. A node count of 0 means
// a root with the end symbol on both branches.
//
// Encoder. The analysis pass counts byte frequencies. The tree is built
// from weights capped at 65,535, scaled down so that they fit under a
// ceiling, with a binary heap ordered by weight and then by subtree depth,
// so that of equal weights the shallower subtree is joined first. If any
// code word comes out longer than 16 bits, the weights are scaled again
// under half the ceiling and the tree is built anew. The exact order of
// these steps is part of the format: it decides which tree, and so which
// bytes, a given input produces. The squeezed size is worked out from the
// code lengths and the true counts without coding anything. The coder
// appends code words to a 64-bit accumulator and stores whole bytes.
//
// Decoder. The tree comes from the member's first block. Every child value
// is checked once, when the records are read: a value that points outside
// the records read, or below the end symbol's leaf, is replaced by a bad
// mark that stops decoding when it is reached. A code word is decoded by a
// lookup of its first 8 bits in a table built from the tree for each
// member, and only longer code words go on bit by bit from the record the
// table reached. A walk that takes more steps than there are records has
// gone round a loop and stops; no code word of a tree without loops is
// longer than that.
//
// Damaged members never make the decoder read outside its records and
// buffers. They end decoding quietly (a member too short for its tree, a
// bad mark reached, the bits running out before the end symbol), and the
// CRC check of the unpacking driver reports them. Only a node count
// outside 0..256 is a fault of its own (BAD_TREE), for the caller to report.

#include "core/coding/squeeze.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>
#include <limits>

#include "core/archive/byte_order.h"

namespace {

constexpr int BYTE_SYMBOLS = 256;
constexpr int END_SYMBOL = 256;
constexpr int SYMBOLS = 257;
constexpr int FIRST_INTERNAL = SYMBOLS;
constexpr int MAX_CODE_BITS = 16;
constexpr int MAX_RECORDS = 256;
constexpr unsigned MAX_WEIGHT = 65535;
constexpr int END_LEAF_VALUE = -(END_SYMBOL + 1);  // -257, the lowest leaf value

static_assert(SqueezeEncoder::SYMBOLS == SYMBOLS && SqueezeDecoder::MAX_RECORDS == MAX_RECORDS);

constexpr std::int16_t BAD_CHILD = SqueezeDecoder::BAD_CHILD;

// What the first 8 bits of a code word lead to: a byte or the end symbol
// (a code word of up to 8 bits), a record (a longer code word), or a bad
// mark or a loop (damage).
enum : std::uint8_t { LOOKUP_BYTE, LOOKUP_END, LOOKUP_RECORD, LOOKUP_BAD };

// ===========================================================================
// Building the code
// ===========================================================================

// Heap order: more weight, or equal weight and a deeper subtree.
inline bool heavier(const SqueezeEncoder& e, int a, int b) {
    return e.nodes[a].weight > e.nodes[b].weight ||
           (e.nodes[a].weight == e.nodes[b].weight && e.nodes[a].depth > e.nodes[b].depth);
}

// Sifts heap[t] down within heap[0, last]. Equal entries are never swapped,
// and of two equal children the left one is taken.
void sift_down(const SqueezeEncoder& e, std::int16_t* heap, int t, int last) {
    for (;;) {
        int k = 2 * t + 1;
        if (k > last) return;
        if (k < last && heavier(e, heap[k], heap[k + 1])) ++k;
        if (!heavier(e, heap[t], heap[k])) return;
        std::swap(heap[t], heap[k]);
        t = k;
    }
}

// Scales the leaf weights so that they fit under the ceiling: the more
// leaves push the (16-bit, wrapping) running sum past the ceiling, the
// larger the divisor. Weights below the divisor are raised to it first,
// so every leaf that occurs keeps a weight of at least 1.
void scale_weights(SqueezeEncoder& e, int ceiling) {
    unsigned divisor;
    bool raised;
    do {
        unsigned overflow = 0;
        std::uint16_t sum = 0;
        for (int s = 0; s < SYMBOLS; ++s) {
            if (static_cast<int>(e.nodes[s].weight) > ceiling - static_cast<int>(sum)) ++overflow;
            sum = static_cast<std::uint16_t>(sum + e.nodes[s].weight);
        }
        divisor = overflow + 1;
        raised = false;
        for (int s = 0; s < SYMBOLS; ++s) {
            if (e.nodes[s].weight != 0 && e.nodes[s].weight < divisor) {
                e.nodes[s].weight = static_cast<std::uint16_t>(divisor);
                raised = true;
            }
        }
    } while (raised);
    if (divisor > 1) {
        for (int s = 0; s < SYMBOLS; ++s) {
            e.nodes[s].weight = static_cast<std::uint16_t>(e.nodes[s].weight / divisor);
        }
    }
}

// Builds the tree over the leaves of nonzero weight; sets root. Internal
// nodes are numbered from FIRST_INTERNAL in the order they are made.
void build_tree(SqueezeEncoder& e) {
    std::int16_t heap[SYMBOLS];
    int n = 0;
    for (int s = 0; s < SYMBOLS; ++s) {
        if (e.nodes[s].weight != 0) {
            e.nodes[s].depth = 0;
            heap[n++] = static_cast<std::int16_t>(s);
        }
    }
    for (int i = (n - 2) / 2; i >= 0; --i) sift_down(e, heap, i, n - 1);

    int next = FIRST_INTERNAL;
    while (n > 1) {
        const int left = heap[0];
        heap[0] = heap[--n];
        sift_down(e, heap, 0, n - 1);
        const int right = heap[0];
        SqueezeEncoder::Node& node = e.nodes[next];
        node.left = static_cast<std::int16_t>(left);
        node.right = static_cast<std::int16_t>(right);
        node.weight = static_cast<std::uint16_t>(e.nodes[left].weight + e.nodes[right].weight);
        node.depth = static_cast<std::int16_t>(std::max(e.nodes[left].depth, e.nodes[right].depth) + 1);
        heap[0] = static_cast<std::int16_t>(next++);
        sift_down(e, heap, 0, n - 1);
    }
    e.root = heap[0];
}

// Gives every leaf below node its code: left is bit 0, right is bit 1,
// the first branch in the lowest bit. The tree is at most 16 deep.
void assign_codes(SqueezeEncoder& e, int node, int depth, unsigned path) {
    if (node < FIRST_INTERNAL) {
        e.code_length[node] = static_cast<std::uint8_t>(depth);
        e.code_word[node] = static_cast<std::uint16_t>(path);
        return;
    }
    assign_codes(e, e.nodes[node].left, depth + 1, path);
    assign_codes(e, e.nodes[node].right, depth + 1, path | (1u << depth));
}

// Record index or leaf value of a table entry, as the tree records hold it.
inline std::int16_t child_value(const SqueezeEncoder& e, int entry) {
    return static_cast<std::int16_t>(entry < FIRST_INTERNAL ? -(entry + 1) : e.root - entry);
}

// ===========================================================================
// Storing coded bytes
// ===========================================================================

// Stores one byte into e.out, writing out a full buffer first.
inline void store_byte(SqueezeEncoder& e, std::uint8_t byte, std::size_t& position, CodedOutput& archive) {
    if (position == BLOCK_SIZE) {
        write_coded_block(archive, e.out, BLOCK_SIZE);
        position = 0;
    }
    e.out[position++] = byte;
}

// ===========================================================================
// Reading coded bits
// ===========================================================================

// Tops the bit buffer up to at least 57 bits, reading the member's next
// block when the current one is used up; fewer only at the member's end.
void refill(SqueezeDecoder& d, MemberInput& archive, std::uint64_t& bits, unsigned& count) {
    while (count <= 56) {
        if (d.read_end - d.read_position >= 8) {
            // Whole bytes that fit; the rest of the word is the same bytes
            // the next fill adds again at the same places.
            bits |= load_le64(d.read_position) << count;
            const unsigned taken = (63 - count) >> 3;
            d.read_position += taken;
            count += taken * 8;
            return;
        }
        if (d.read_position == d.read_end) {
            if (d.input_ended) return;
            const int n = read_member_block(archive);
            if (n <= 0) {
                d.input_ended = true;
                return;
            }
            d.read_position = archive.block;
            d.read_end = archive.block + n;
            continue;
        }
        bits |= static_cast<std::uint64_t>(*d.read_position++) << count;
        count += 8;
    }
}

// Checks one child value read from a member: a record index below
// record_count or a leaf value down to the end leaf stays; anything else
// becomes BAD_CHILD.
inline std::int16_t checked_child(const SqueezeDecoder& d, int value) {
    if (value >= 0) return value < d.record_count ? static_cast<std::int16_t>(value) : BAD_CHILD;
    return value >= END_LEAF_VALUE ? static_cast<std::int16_t>(value) : BAD_CHILD;
}

// Fills root_lookup: for each 8-bit value, where its bits lead from the
// root, taking at most record_count steps.
void build_root_lookup(SqueezeDecoder& d) {
    for (unsigned byte = 0; byte < 256; ++byte) {
        SqueezeLookup entry{0, 0, LOOKUP_BAD};
        int record = 0;
        for (unsigned step = 1;; ++step) {
            const int child = d.records[record].child[(byte >> (step - 1)) & 1];
            if (child < 0) {
                if (child != BAD_CHILD) {
                    const int symbol = -(child + 1);
                    entry = {static_cast<std::int16_t>(symbol), static_cast<std::uint8_t>(step),
                             symbol == END_SYMBOL ? LOOKUP_END : LOOKUP_BYTE};
                }
                break;
            }
            if (step == static_cast<unsigned>(d.record_count)) break;  // a loop
            if (step == 8) {
                entry = {static_cast<std::int16_t>(child), 8, LOOKUP_RECORD};
                break;
            }
            record = child;
        }
        d.root_lookup[byte] = entry;
    }
}

// Finishes a code word that the lookup alone does not decode to a byte:
// the end symbol, a code word longer than 8 bits, damage, or bits that
// have run out. Returns the byte decoded, or -1 when the member ends here.
int decode_rest(SqueezeDecoder& d, MemberInput& archive, const SqueezeLookup& entry, std::uint64_t& bits, unsigned& nbits) {
    if (entry.kind == LOOKUP_BAD || entry.bits > nbits) return -1;
    bits >>= entry.bits;
    nbits -= entry.bits;
    if (entry.kind != LOOKUP_RECORD) return -1;  // the end symbol

    // Walk on bit by bit from the record reached, at most record_count
    // steps in all: a longer walk has gone round a loop.
    int record = entry.value;
    for (int steps_left = d.record_count - 8; steps_left > 0; --steps_left) {
        if (nbits == 0) {
            refill(d, archive, bits, nbits);
            if (nbits == 0) return -1;
        }
        const int child = d.records[record].child[bits & 1];
        bits >>= 1;
        --nbits;
        if (child < 0) {
            const int symbol = -(child + 1);
            return child == BAD_CHILD || symbol == END_SYMBOL ? -1 : symbol;
        }
        record = child;
    }
    return -1;
}

}  // namespace

// ===========================================================================
// Encoder
// ===========================================================================

// Clears the node table and the counts for a new member.
void squeeze_start(SqueezeEncoder& e) {
    for (SqueezeEncoder::Node& node : e.nodes) node = SqueezeEncoder::Node{0, 0, -1, -1};
    std::fill(std::begin(e.true_counts), std::end(e.true_counts), 0);
    e.root = END_SYMBOL;
}

// Adds count bytes of the packed form to the frequency counts. The leaf
// weights follow the counts and stop at 65,535.
void squeeze_count(SqueezeEncoder& e, const std::uint8_t* bytes, std::size_t count) {
    // Four interleaved histograms keep neighbouring equal bytes from
    // waiting on each other's increments.
    std::uint32_t histogram[4][BYTE_SYMBOLS] = {};
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        ++histogram[0][bytes[i]];
        ++histogram[1][bytes[i + 1]];
        ++histogram[2][bytes[i + 2]];
        ++histogram[3][bytes[i + 3]];
    }
    for (; i < count; ++i) ++histogram[0][bytes[i]];
    for (int s = 0; s < BYTE_SYMBOLS; ++s) {
        e.true_counts[s] += static_cast<std::uint64_t>(histogram[0][s]) + histogram[1][s] +
                          histogram[2][s] + histogram[3][s];
        e.nodes[s].weight = static_cast<std::uint16_t>(std::min<std::uint64_t>(e.true_counts[s], MAX_WEIGHT));
    }
}

// Builds the code from the counts and returns the squeezed size: node
// count, tree records and every coded bit with the end symbol's code,
// exactly what squeeze_write_tree and squeeze_encode will produce for the
// same packed form (capped at INT32_MAX for data past any header's reach).
std::int32_t squeeze_build(SqueezeEncoder& e) {
    e.nodes[END_SYMBOL].weight = 1;
    e.true_counts[END_SYMBOL] = 1;

    // Each attempt scales the weights left by the one before, under a
    // halved ceiling. Once the ceiling is small the scaling makes all
    // weights equal, and 257 equal leaves give a tree 9 deep, so this ends.
    int ceiling = MAX_WEIGHT;
    do {
        scale_weights(e, ceiling);
        ceiling /= 2;
        build_tree(e);
    } while (e.nodes[e.root].depth > MAX_CODE_BITS);

    std::fill(std::begin(e.code_length), std::end(e.code_length), 0);
    std::fill(std::begin(e.code_word), std::end(e.code_word), 0);
    assign_codes(e, e.root, 0, 0);

    e.pending_bits = 0;
    e.pending_count = 0;

    std::uint64_t total_bits = 0;
    for (int s = 0; s < SYMBOLS; ++s) total_bits += e.code_length[s] * e.true_counts[s];
    const std::uint64_t size = (total_bits + 7) / 8 + 4 * static_cast<std::uint64_t>(e.root - END_SYMBOL) + 2;
    return static_cast<std::int32_t>(std::min<std::uint64_t>(size, std::numeric_limits<std::int32_t>::max()));
}

namespace {

// log2(1 + k / 16) for k = 0 .. 16.
constexpr double LOG2_SIXTEENTHS[17] = {
    0,
    0.087462841250339401,
    0.16992500144231237,
    0.24792751344358549,
    0.32192809488736235,
    0.39231742277876031,
    0.45943161863729726,
    0.52356195605701283,
    0.58496250072115619,
    0.6438561897747247,
    0.70043971814109218,
    0.75488750216346856,
    0.80735492205760406,
    0.85798099512757209,
    0.90689059560851848,
    0.95419631038687525,
    1,
};

// A lower bound of log2(x) for 1 <= x < 2^63, within a thousandth of a
// bit, from arithmetic alone (the core links no maths library): the
// power of two below x, then the chord of the sixteenth of an octave that
// holds the rest, which lies below the logarithm's curve.
double log2_below(double x) {
    const int power = std::bit_width(static_cast<std::uint64_t>(x)) - 1;
    const double m = x / static_cast<double>(std::uint64_t{1} << power);  // in [1, 2)
    const double position = (m - 1) * 16;
    const int k = std::min(static_cast<int>(position), 15);
    return power + LOG2_SIXTEENTHS[k] + (LOG2_SIXTEENTHS[k + 1] - LOG2_SIXTEENTHS[k]) * (position - k);
}

}  // namespace

std::int64_t squeeze_size_floor(const SqueezeEncoder& e) {
    // The end symbol is coded once, whatever the counts say so far.
    double total = 1;
    int leaves = 1;
    for (int s = 0; s < BYTE_SYMBOLS; ++s) {
        if (e.true_counts[s] == 0) continue;
        total += static_cast<double>(e.true_counts[s]);
        ++leaves;
    }
    // At least the sum of c * log2(total / c) over the symbols (the end
    // symbol's c = 1): the entropy, below which no prefix code goes.
    double bits = log2_below(total);
    for (int s = 0; s < BYTE_SYMBOLS; ++s) {
        if (e.true_counts[s] == 0) continue;
        const double count = static_cast<double>(e.true_counts[s]);
        bits += count * log2_below(total / count);
    }
    // Below the exact figure by more than any rounding of the sums.
    bits = bits * (1 - 1e-9) - 1;
    const std::int64_t coded_bytes = bits > 0 ? static_cast<std::int64_t>(bits / 8) : 0;
    return coded_bytes + 4 * static_cast<std::int64_t>(leaves - 1) + 2;
}

// Puts the node count and the tree records at the start of e.out
// (record k is internal node root - k) and returns their size,
// 4 * node count + 2. The coded bits follow them in the buffer.
std::int32_t squeeze_write_tree(SqueezeEncoder& e) {
    const int node_count = e.root - END_SYMBOL;
    std::uint8_t* out = e.out;
    store_le16(out, static_cast<std::uint16_t>(node_count));
    out += 2;
    for (int k = 0; k < node_count; ++k) {
        const SqueezeEncoder::Node& node = e.nodes[e.root - k];
        for (const int child : {node.left, node.right}) {
            store_le16(out, static_cast<std::uint16_t>(child_value(e, child)));
            out += 2;
        }
    }
    e.write_position = static_cast<std::size_t>(out - e.out);
    return static_cast<std::int32_t>(e.write_position);
}

// Appends the code words of bytes[0, count) to the member's bit string and
// stores every completed byte into e.out, writing each full buffer
// to the archive first. A source_count of 0 marks the last call: it also
// codes the end symbol, stores the last bits padded with zero bits, and
// writes out the buffer. Returns the bytes stored by this call.
std::int32_t squeeze_encode(SqueezeEncoder& e, const std::uint8_t* bytes, std::size_t count, std::size_t source_count,
                            CodedOutput& archive) {
    std::uint64_t bits = e.pending_bits;
    unsigned nbits = e.pending_count;  // at most 31 at the top of the loop
    std::size_t position = e.write_position;
    std::size_t stored = 0;

    const std::uint8_t* p = bytes;
    const std::uint8_t* const end = bytes + count;
    while (p < end) {
        // Two code words of at most 16 bits each fit beside 31 waiting bits.
        bits |= static_cast<std::uint64_t>(e.code_word[p[0]]) << nbits;
        nbits += e.code_length[p[0]];
        if (end - p >= 2) {
            bits |= static_cast<std::uint64_t>(e.code_word[p[1]]) << nbits;
            nbits += e.code_length[p[1]];
            p += 2;
        } else {
            p += 1;
        }
        if (nbits >= 32) {
            if (position + 4 <= BLOCK_SIZE) {
                std::uint8_t* out = e.out + position;
                store_le32(out, static_cast<std::uint32_t>(bits));
                position += 4;
            } else {
                for (int i = 0; i < 4; ++i) store_byte(e, static_cast<std::uint8_t>(bits >> (8 * i)), position, archive);
            }
            bits >>= 32;
            nbits -= 32;
            stored += 4;
        }
    }

    if (source_count == 0) {
        bits |= static_cast<std::uint64_t>(e.code_word[END_SYMBOL]) << nbits;
        nbits += e.code_length[END_SYMBOL];
        nbits = (nbits + 7) & ~7u;  // complete the last byte with zero bits
    }
    for (; nbits >= 8; nbits -= 8, bits >>= 8) {
        store_byte(e, static_cast<std::uint8_t>(bits), position, archive);
        ++stored;
    }
    if (source_count == 0) {
        write_coded_block(archive, e.out, position);
        position = 0;
    }

    e.pending_bits = bits;
    e.pending_count = nbits;
    e.write_position = position;
    return static_cast<std::int32_t>(stored);
}

// ===========================================================================
// Decoder
// ===========================================================================

// Reads the tree from the member's first block (read_member_block). A node
// count outside 0..256 returns BAD_TREE with the count; the member cannot
// be decoded. A member too short for its node count or its records decodes to
// nothing. Child values outside the records read are marked bad here.
Fault unsqueeze_start(SqueezeDecoder& d, MemberInput& archive) {
    d.bit_buffer = 0;
    d.bit_count = 0;
    d.input_ended = false;
    d.member_ended = true;
    d.record_count = 1;

    const int n = std::max(read_member_block(archive), 0);
    d.read_position = archive.block;
    d.read_end = archive.block + n;
    if (n < 2) return Fault{};

    const auto node_count = static_cast<std::int16_t>(load_le16(archive.block));
    if (node_count < 0 || node_count > MAX_RECORDS) {
        Fault fault;
        fault.status = Status::BAD_TREE;
        fault.first = node_count;
        return fault;
    }
    if (n - 2 < 4 * node_count) return Fault{};

    d.records[0] = SqueezeDecoder::Record{{END_LEAF_VALUE, END_LEAF_VALUE}};
    d.record_count = std::max<int>(node_count, 1);
    const std::uint8_t* p = archive.block + 2;
    for (int k = 0; k < node_count; ++k, p += 4) {
        d.records[k].child[0] = checked_child(d, static_cast<std::int16_t>(load_le16(p)));
        d.records[k].child[1] = checked_child(d, static_cast<std::int16_t>(load_le16(p + 2)));
    }
    d.read_position = p;
    build_root_lookup(d);
    d.member_ended = false;
    return Fault{};
}

// Decodes the next up to BLOCK_SIZE bytes of the packed form into
// d.out and returns their count. A count below BLOCK_SIZE ends
// the member: the end symbol was decoded, or decoding stopped at damage
// (bits running out, a bad child value, a loop in the tree) and the count
// holds every byte decoded before it. Once ended, returns 0.
int unsqueeze_block(SqueezeDecoder& d, MemberInput& archive) {
    if (d.member_ended) return 0;

    std::uint64_t bits = d.bit_buffer;
    unsigned nbits = d.bit_count;
    std::uint8_t* const out = d.out;
    int count = 0;

    while (count < static_cast<int>(BLOCK_SIZE)) {
        if (nbits < 8) refill(d, archive, bits, nbits);
        const SqueezeLookup entry = d.root_lookup[bits & 0xFF];
        if (entry.kind == LOOKUP_BYTE && entry.bits <= nbits) {
            bits >>= entry.bits;
            nbits -= entry.bits;
            out[count++] = static_cast<std::uint8_t>(entry.value);
            continue;
        }
        const int symbol = decode_rest(d, archive, entry, bits, nbits);
        if (symbol < 0) {
            d.member_ended = true;
            break;
        }
        out[count++] = static_cast<std::uint8_t>(symbol);
    }

    d.bit_buffer = bits;
    d.bit_count = nbits;
    return count;
}
