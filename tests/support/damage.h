// A damage generator for archives: takes a sound archive and spoils it in
// one of the ways that floppies, transfers and storage spoil files, and
// says which entries the damage left intact. The command-level recovery
// tests and the recovery benchmark (bench/recovery.cpp) share it.
//
// An entry is intact when no byte of it (header or coded bytes) was
// changed, removed or split by inserted bytes. Damage kinds:
//   FLIP_BITS     1 to 4 bits flipped anywhere in the entries
//   ZERO_SECTOR   one 512-byte sector of the file (by file offset) zeroed
//   HEADER_FIELD  one field of one entry's header overwritten: marker,
//                 method, name, size, date, time, crc or length
//   INSERT        1 to 300 random bytes inserted anywhere in the entries
//   DELETE        1 to 300 bytes removed from the entries
//   TRUNCATE      the file cut inside an entry
//   FORGED_END    an entry's method byte set to 0, so that its header
//                 reads as the end marker
//   PADDING       0x1A or 0x00 bytes after the end marker (no damage)
//   LYING_LENGTH  an entry's length field changed to another number
// Self-contained: depends on nothing in the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum class DamageKind {
    FLIP_BITS,
    ZERO_SECTOR,
    HEADER_FIELD,
    INSERT,
    DELETE,
    TRUNCATE,
    FORGED_END,
    PADDING,
    LYING_LENGTH,
};
constexpr int DAMAGE_KIND_COUNT = 9;

// Short name of a damage kind ("flip-bits", ...).
const char* damage_name(DamageKind kind);

// Where one entry lies in a sound archive.
struct EntrySpan {
    std::string name;           // its stored name
    std::uint8_t method = 0;    // its method byte
    std::size_t start = 0;      // offset of its header's marker
    std::size_t coded = 0;      // offset of its first coded byte
    std::size_t end = 0;        // offset just past its coded bytes
};

// The entries of a sound archive, in order, up to its end marker (or its
// end). Returns an empty list when the bytes are not a sound archive.
std::vector<EntrySpan> entry_spans(const std::string& archive);

// splitmix64: the same seed gives the same damage on every machine.
struct DamageRng {
    std::uint64_t state;
    std::uint64_t next();
    std::uint64_t below(std::uint64_t bound);  // uniform in [0, bound), bound > 0
};

struct Damaged {
    std::string bytes;                  // the damaged archive
    std::vector<bool> intact;           // per entry of the sound archive
    // Names a file made from the damaged archive may have: those of the
    // entries, and the (damaged) name field of an entry whose name was hit.
    std::vector<std::string> allowed_names;
    // Some entry's method byte now holds a method this program does not
    // know (10 to 127): a reading run counts it and reads on; a change is
    // refused.
    bool unknown_method = false;
    bool harmless = false;              // only padding was added
    // Only bytes that no check covers changed: a header's name, date or
    // time, or the method byte of the last entry turned into an end
    // marker (what follows an end marker is never an entry unless a
    // plausible header is among it). A reader cannot tell.
    bool undetectable = false;
    std::string what;                   // a one-line description, for messages
};

// Damages the sound archive (entries as entry_spans gives them, at least
// one) in the way `kind` names, choosing the place and bytes with rng.
Damaged damage_archive(const std::string& archive, const std::vector<EntrySpan>& spans, DamageKind kind,
                       DamageRng& rng);
