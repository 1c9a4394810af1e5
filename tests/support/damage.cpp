/*
 * Walks an archive's headers to find where each entry lies, then spoils a copy at places drawn
 * from a seeded generator. entry_spans supplies the offsets; damage_archive uses them to choose a
 * target, to note which entries lost bytes and to follow each old header to its new offset. After
 * the kind's own case has run, a common tail compares the damaged bytes with the sound ones and
 * derives the flags and the allowed names. DamageRng's state carries over from call to call, so
 * the order of draws decides the result.
 */
#include "support/damage.h"

#include <algorithm>
#include <cstring>

namespace {

// These count the fixed bytes before the coded ones: method 1 leaves out the four-byte length
// field at offset 25, hence 29 - 4 = 25.
constexpr std::size_t FULL_HEADER = 29;
constexpr std::size_t SHORT_HEADER = 25;

// Reads a little-endian number from the highest byte down: bytes 10 27 00 00 give 0x2710 = 10000.
// The cast to uint8_t keeps a byte of 0x80 or more from being sign-extended over the others. There
// is no bounds check, so at + 4 must not pass the end.
std::uint32_t load32(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(i)]);
    return value;
}

void store32(std::string& bytes, std::size_t at, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// The name field at a header's offset as a name: up to its zero byte, at
// most 12 characters.
std::string name_at(const std::string& bytes, std::size_t header) {
    if (header + 15 > bytes.size()) return {};
    std::string name = bytes.substr(header + 2, 12);
    std::size_t zero = name.find('\0');
    if (zero != std::string::npos) name.resize(zero);
    return name;
}

// The last offset (exclusive) of the entries.
std::size_t entries_end(const std::vector<EntrySpan>& spans) { return spans.back().end; }

// Marks the entries that overlap [from, to) as damaged.
void hit(Damaged& d, const std::vector<EntrySpan>& spans, std::size_t from, std::size_t to) {
    // Both ranges are half-open, so neighbours do not count: [60, 61) misses an entry that ends at
    // 60.
    for (std::size_t i = 0; i < spans.size(); ++i)
        if (spans[i].start < to && from < spans[i].end) d.intact[i] = false;
}

}  // namespace

const char* damage_name(DamageKind kind) {
    switch (kind) {
        case DamageKind::FLIP_BITS: return "flipped bits";
        case DamageKind::ZERO_SECTOR: return "zeroed sector";
        case DamageKind::HEADER_FIELD: return "header field";
        case DamageKind::INSERT: return "bytes inserted";
        case DamageKind::DELETE: return "bytes deleted";
        case DamageKind::TRUNCATE: return "truncation";
        case DamageKind::FORGED_END: return "forged end marker";
        case DamageKind::PADDING: return "padding after the end";
        case DamageKind::LYING_LENGTH: return "lying length field";
    }
    return "?";
}

// Goes from header to header by adding the header length and the stored size: a method 2 entry at
// 0 with size 100 has coded 29 and end 129, where the next header must start. An end marker or the
// exact end of the bytes finishes the list; one bad header discards it whole.
std::vector<EntrySpan> entry_spans(const std::string& archive) {
    std::vector<EntrySpan> spans;
    std::size_t at = 0;
    while (at < archive.size()) {
        if (static_cast<std::uint8_t>(archive[at]) != 0x1A || at + 1 >= archive.size()) return {};
        const auto method = static_cast<std::uint8_t>(archive[at + 1]);
        if (method == 0) break;
        if (method > 9) return {};
        const std::size_t header = method == 1 ? SHORT_HEADER : FULL_HEADER;
        if (at + header > archive.size()) return {};
        const std::uint32_t size = load32(archive, at + 15);
        // Subtracting keeps the test free of overflow; the check above has shown that at + header
        // fits.
        if (size > archive.size() - at - header) return {};
        EntrySpan span;
        span.name = name_at(archive, at);
        span.method = method;
        span.start = at;
        span.coded = at + header;
        span.end = span.coded + size;
        spans.push_back(span);
        at = span.end;
    }
    return spans;
}

// The state moves by a fixed odd step and wraps at 64 bits. The shifts and multiplications mix a
// copy of it and do not feed back into the state.
std::uint64_t DamageRng::next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

std::uint64_t DamageRng::below(std::uint64_t bound) { return next() % bound; }

// Needs at least one span, since it reads spans.back() and draws below the span count. The pick is
// drawn first for every kind, even those that ignore it, so a new draw before or between the
// others changes what a seed produces.
Damaged damage_archive(const std::string& archive, const std::vector<EntrySpan>& spans, DamageKind kind,
                       DamageRng& rng) {
    Damaged d;
    d.bytes = archive;
    d.intact.assign(spans.size(), true);
    const std::size_t end = entries_end(spans);
    const std::size_t pick = static_cast<std::size_t>(rng.below(spans.size()));
    const EntrySpan& entry = spans[pick];
    // Where each old header now starts, for the names and methods that
    // the damage may have changed (npos: removed).
    std::vector<std::size_t> moved(spans.size());
    for (std::size_t i = 0; i < spans.size(); ++i) moved[i] = spans[i].start;

    switch (kind) {
        case DamageKind::FLIP_BITS: {
            const int flips = 1 + static_cast<int>(rng.below(4));
            d.what = "bits flipped at";
            for (int i = 0; i < flips; ++i) {
                const std::size_t at = static_cast<std::size_t>(rng.below(end));
                d.bytes[at] = static_cast<char>(d.bytes[at] ^ (1 << rng.below(8)));
                hit(d, spans, at, at + 1);
                d.what += " " + std::to_string(at);
            }
            break;
        }
        case DamageKind::ZERO_SECTOR: {
            // Rounds up so that a short last sector can be chosen: 1300 bytes give 3 sectors, the
            // last one from 1024 to 1300.
            const std::size_t sectors = (archive.size() + 511) / 512;
            const std::size_t from = 512 * static_cast<std::size_t>(rng.below(sectors));
            const std::size_t to = std::min(from + 512, archive.size());
            std::fill(d.bytes.begin() + static_cast<std::ptrdiff_t>(from), d.bytes.begin() + static_cast<std::ptrdiff_t>(to), '\0');
            hit(d, spans, from, to);
            d.what = "sector zeroed at " + std::to_string(from);
            break;
        }
        case DamageKind::HEADER_FIELD: {
            struct Field {
                const char* name;
                std::size_t offset, size;
            };
            static const Field fields[] = {{"marker", 0, 1}, {"method", 1, 1}, {"name", 2, 13}, {"size", 15, 4},
                                           {"date", 19, 2},  {"time", 21, 2},  {"crc", 23, 2},   {"length", 25, 4}};
            // The short header of method 1 has no length field, so the table's last row is left
            // out.
            const std::size_t count = entry.method == 1 ? 7 : 8;
            const Field& field = fields[rng.below(count)];
            const std::size_t at = entry.start + field.offset;
            const std::string old = d.bytes.substr(at, field.size);
            // Draws again when the random bytes equal the old ones, so that the field surely
            // changes.
            do {
                for (std::size_t i = 0; i < field.size; ++i) d.bytes[at + i] = static_cast<char>(rng.next() & 0xFF);
            } while (d.bytes.substr(at, field.size) == old);
            d.intact[pick] = false;
            d.what = std::string(field.name) + " of entry " + std::to_string(pick);
            break;
        }
        case DamageKind::INSERT: {
            const std::size_t at = static_cast<std::size_t>(rng.below(end + 1));
            const std::size_t count = 1 + static_cast<std::size_t>(rng.below(300));
            std::string inserted(count, '\0');
            for (char& c : inserted) c = static_cast<char>(rng.next() & 0xFF);
            d.bytes.insert(at, inserted);
            for (std::size_t i = 0; i < spans.size(); ++i) {
                // Inserting exactly at an entry's start shifts it whole: for an entry at [129,
                // 200), 10 bytes at 129 leave it intact at 139, while at 130 they split it and its
                // header stays at 129.
                if (spans[i].start < at && at < spans[i].end) d.intact[i] = false;
                if (spans[i].start >= at) moved[i] += count;
            }
            d.what = std::to_string(count) + " bytes inserted at " + std::to_string(at);
            break;
        }
        case DamageKind::DELETE: {
            const std::size_t at = static_cast<std::size_t>(rng.below(end));
            // Clamped so that the cut stops before the end marker.
            const std::size_t count = std::min<std::size_t>(1 + static_cast<std::size_t>(rng.below(300)), end - at);
            d.bytes.erase(at, count);
            hit(d, spans, at, at + count);
            for (std::size_t i = 0; i < spans.size(); ++i) {
                // Headers past the cut slide back, those whose first byte was cut are gone, and
                // earlier ones keep their offset.
                if (spans[i].start >= at + count) moved[i] -= count;
                else if (spans[i].start >= at) moved[i] = std::string::npos;
            }
            d.what = std::to_string(count) + " bytes deleted at " + std::to_string(at);
            break;
        }
        case DamageKind::TRUNCATE: {
            // Inside an entry, never at its start: a cut between entries
            // cannot be told from an archive that ends there.
            std::size_t victim = pick;
            while (spans[victim].end - spans[victim].start < 2) victim = (victim + 1) % spans.size();
            // Leaves at least one byte of the victim and removes at least one: for [129, 200) the
            // draw is 0 to 69 and the cut 130 to 199.
            const std::size_t at = spans[victim].start + 1 +
                                   static_cast<std::size_t>(rng.below(spans[victim].end - spans[victim].start - 1));
            d.bytes.resize(at);
            for (std::size_t i = 0; i < spans.size(); ++i) {
                if (spans[i].end > at) d.intact[i] = false;
                if (spans[i].start + 15 > at) moved[i] = std::string::npos;
            }
            d.what = "cut at " + std::to_string(at);
            break;
        }
        case DamageKind::FORGED_END:
            d.bytes[entry.start + 1] = '\0';
            d.intact[pick] = false;
            d.what = "end marker forged at entry " + std::to_string(pick);
            break;
        case DamageKind::PADDING: {
            const std::size_t count = 1 + static_cast<std::size_t>(rng.below(300));
            const char pad = rng.below(2) ? '\x1A' : '\0';
            d.bytes.append(count, pad);
            d.what = std::to_string(count) + (pad ? " bytes 0x1A" : " bytes 0x00") + " after the end";
            break;
        }
        case DamageKind::LYING_LENGTH: {
            std::size_t victim = pick;
            for (std::size_t i = 0; i < spans.size() && spans[victim].method == 1; ++i)
                victim = (victim + 1) % spans.size();
            const std::size_t at = spans[victim].start + 25;
            const std::uint32_t old = load32(d.bytes, at);
            std::uint32_t lie = old;
            // Repeats because a lie can equal the truth: half of 0 is 0, and a random number may
            // match.
            while (lie == old) {
                switch (rng.below(3)) {
                    case 0: lie = old / 2; break;
                    case 1: lie = old + 1 + static_cast<std::uint32_t>(rng.below(100000)); break;
                    default: lie = static_cast<std::uint32_t>(rng.next()); break;
                }
            }
            store32(d.bytes, at, lie);
            d.intact[victim] = false;
            d.what = "length of entry " + std::to_string(victim) + " says " + std::to_string(lie);
            break;
        }
    }

    if (kind == DamageKind::FLIP_BITS || kind == DamageKind::HEADER_FIELD) {
        // Starts true and drops at the first changed byte that lies outside every header's name
        // (offsets 2 to 14) and date and time (19 to 22).
        bool unchecked = true;
        for (std::size_t at = 0; at < archive.size() && unchecked; ++at) {
            if (d.bytes[at] == archive[at]) continue;
            bool in_field = false;
            for (const EntrySpan& span : spans) {
                const bool name = at >= span.start + 2 && at < span.start + 15;
                const bool stamp = at >= span.start + 19 && at < span.start + 23;
                if (name || stamp) in_field = true;
            }
            unchecked = in_field;
        }
        d.undetectable = unchecked;
    }
    if (kind == DamageKind::FORGED_END && pick + 1 == spans.size()) d.undetectable = true;
    d.harmless = d.bytes == archive || kind == DamageKind::PADDING;
    // Flips that cancel out, or a sector that already held zeros, change nothing, so the entries
    // marked above count as intact again.
    if (d.bytes == archive) d.intact.assign(spans.size(), true);
    for (std::size_t i = 0; i < spans.size(); ++i) {
        d.allowed_names.push_back(spans[i].name);
        // A removed header must be skipped here, as npos + 15 in name_at would wrap round and pass
        // its bounds check.
        if (moved[i] == std::string::npos) continue;
        d.allowed_names.push_back(name_at(d.bytes, moved[i]));
        if (moved[i] + 1 < d.bytes.size()) {
            const auto method = static_cast<std::uint8_t>(d.bytes[moved[i] + 1]);
            if (method >= 10 && method < 128 && static_cast<std::uint8_t>(d.bytes[moved[i]]) == 0x1A)
                d.unknown_method = true;
        }
    }
    return d;
}
