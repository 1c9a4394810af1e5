/*
 * Turns data into a stream of 12-bit codes by greedy longest-match parsing against a hash table of
 * strings. Each string is stored as its predecessor's slot plus one last byte, so a slot number
 * doubles as the code. The encoder extends the current string while the table holds the longer
 * one, otherwise writes its code and adds the longer one, and finally packs the codes into bytes.
 */
#include "core/coding/old_crunch_encoder.h"

#include <array>
#include <memory>
#include <stdexcept>

namespace {

constexpr unsigned SLOTS = 4096;
// Lies above every slot number, so a root never matches a string that has a real predecessor.
constexpr std::uint16_t ROOT = 0xFFFF;

struct Entry {
    bool used = false;
    std::uint8_t suffix = 0;
    // 0 ends a chain. No link ever needs to point at slot 0, because the root of byte 1 hashes
    // there under both hashes and takes it unchained.
    std::uint16_t next = 0;
    std::uint16_t pred = 0;
};

struct Table {
    bool product;
    std::array<Entry, SLOTS> slots{};

    unsigned hash(std::uint16_t pred, std::uint8_t c) const {
        std::uint32_t sum = std::uint32_t{pred} + c;
        if (product) return ((sum & 0xFFFF) * 15073u) & 0xFFF;
        // For the root of 0x41, 0x10040 becomes 0x0840, whose square shifted right by 6 and masked
        // gives 64.
        std::uint32_t x = (sum | 0x800) & 0xFFFF;
        return ((x * x) >> 6) & 0xFFF;
    }

    // Slot of (pred, c), or -1: the string sits at its hash slot or on the
    // collision chain that starts there.
    int find(std::uint16_t pred, std::uint8_t c) const {
        unsigned s = hash(pred, c);
        for (;;) {
            const Entry& e = slots[s];
            if (e.used && e.pred == pred && e.suffix == c) return static_cast<int>(s);
            if (e.next == 0) return -1;
            s = e.next;
        }
    }

    std::uint16_t add(std::uint16_t pred, std::uint8_t c) {
        unsigned s = hash(pred, c);
        if (slots[s].used) {
            while (slots[s].next != 0) s = slots[s].next;
            // The probe ends only if a slot is free, so callers must count what they add.
            unsigned e = (s + 101) % SLOTS;
            while (slots[e].used) e = (e + 1) % SLOTS;
            slots[s].next = static_cast<std::uint16_t>(e);
            s = e;
        }
        slots[s] = Entry{true, c, 0, pred};
        return static_cast<std::uint16_t>(s);
    }

    explicit Table(bool use_product) : product(use_product) {
        // Ascending order decides who keeps a contested slot: byte 0x02 takes 64 first, so 0x41
        // moves to 165.
        for (unsigned c = 0; c < 256; ++c) add(ROOT, static_cast<std::uint8_t>(c));
    }
};

}  // namespace

std::string pack_old_crunch_codes(const std::vector<std::uint16_t>& codes) {
    std::string bytes;
    for (std::size_t i = 0; i < codes.size(); i += 2) {
        unsigned a = codes[i] & 0xFFF;
        bytes.push_back(static_cast<char>(a >> 4));
        if (i + 1 < codes.size()) {
            unsigned b = codes[i + 1] & 0xFFF;
            // Codes 0x0A5 and 0x082 become 0A 50 82.
            bytes.push_back(static_cast<char>(((a & 0xF) << 4) | (b >> 8)));
            bytes.push_back(static_cast<char>(b & 0xFF));
        } else {
            bytes.push_back(static_cast<char>((a & 0xF) << 4));
        }
    }
    return bytes;
}

std::uint16_t old_crunch_root_slot(std::uint8_t c, bool product) {
    Table table(product);
    return static_cast<std::uint16_t>(table.find(ROOT, c));
}

OldCrunchCoded old_crunch_encode(const std::string& data, bool product) {
    if (data.empty()) throw std::invalid_argument("old_crunch_encode needs data");
    auto table = std::make_unique<Table>(product);
    OldCrunchCoded coded;
    unsigned free_slots = SLOTS - 256;

    auto byte_at = [&](std::size_t i) { return static_cast<std::uint8_t>(data[i]); };
    std::uint16_t current = static_cast<std::uint16_t>(table->find(ROOT, byte_at(0)));
    for (std::size_t i = 1; i < data.size(); ++i) {
        const std::uint8_t c = byte_at(i);
        int longer = table->find(current, c);
        if (longer >= 0) {
            current = static_cast<std::uint16_t>(longer);
            continue;
        }
        coded.codes.push_back(current);
        coded.string_ends.push_back(i);
        if (free_slots > 0) {
            // Added only after the code is written, so a code never names a string not yet added.
            table->add(current, c);
            --free_slots;
            ++coded.strings_added;
        }
        current = static_cast<std::uint16_t>(table->find(ROOT, c));
    }
    // The loop writes a code only on a mismatch, so the last string is still pending here.
    coded.codes.push_back(current);
    coded.string_ends.push_back(data.size());
    coded.bytes = pack_old_crunch_codes(coded.codes);
    return coded;
}
