// The archive format over a source of bytes: header fields, and headers
// read one after the other with the scan that recovers from damage (its
// rules in format.h and probe.h). No file, no output, no run-wide state:
// the caller owns the HeaderScan and is told of damage through its report
// function.
//
// Every look at the bytes goes through read_at at an offset, so that the
// scan can look ahead of an entry (what follows its claimed end) and back
// into it (a short entry) without moving anything of the caller's.
// Searches go block by block (memchr per marker) and remember their last
// answer, so that a search that starts again inside a stretch already
// searched costs nothing.

#include "core/archive/format.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/archive/byte_order.h"
#include "core/archive/probe.h"
#include "core/coding/unpack.h"

namespace {

constexpr int MAX_METHOD = 9;
constexpr std::int64_t NONE = -1;
constexpr std::size_t SEARCH_BLOCK = 64 * 1024;

// Reads up to count bytes at offset (none past the end). Returns how many
// were read; a failure sets scan.fault and reads nothing more.
std::size_t bytes_at(HeaderScan& scan, std::int64_t offset, std::uint8_t* bytes, std::size_t count) {
    if (!scan.fault.ok() || offset < 0 || offset >= scan.input->size) return 0;
    count = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(count), scan.input->size - offset));
    std::size_t got = 0;
    while (got < count) {
        const long n = input_read_at(*scan.input, offset + static_cast<std::int64_t>(got), bytes + got, count - got);
        if (n < 0) {
            scan.fault.status = Status::READ_FAILED;
            scan.fault.saved_errno = errno;
            return got;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

// The archive's length as the rules judge it: the size given, or where
// the bytes were found to end.
std::int64_t size_of(const HeaderScan& scan) { return scan.input->size; }

// True when the place at offset can follow an entry (probe.h).
bool successor_at(HeaderScan& scan, std::int64_t offset) {
    std::uint8_t window[HEADER_WINDOW];
    const std::size_t count = bytes_at(scan, offset, window, sizeof window);
    // Bytes that end before the size said: that is where the archive ends.
    if (count < sizeof window && scan.fault.ok() && offset + static_cast<std::int64_t>(count) < scan.input->size)
        scan.input->size = offset + static_cast<std::int64_t>(count);
    return plausible_successor(window, count, offset, size_of(scan));
}

// The byte at offset, or -1 past the end.
int byte_at(HeaderScan& scan, std::int64_t offset) {
    std::uint8_t byte = 0;
    if (bytes_at(scan, offset, &byte, 1) != 1) return -1;
    return byte;
}

// Makes the archive's length known up to offset: a forward-only input
// whose end is not yet met reads on to there, so that a judgement about
// extents gives what it gives over the whole file.
void reach(HeaderScan& scan, std::int64_t offset) {
    if (!scan.fault.ok() || input_reach(*scan.input, offset)) return;
    scan.fault.status = Status::READ_FAILED;
    scan.fault.saved_errno = errno;
}

void behind_window(HeaderScan& scan) {
    scan.input->beyond_window = true;
    scan.fault.status = Status::READ_FAILED;
    scan.fault.saved_errno = ESPIPE;
}

// The search from `from` over bytes a forward-only input has dropped: the
// candidates its watch kept, judged as the search over the bytes would.
// Sets *resume to where the search goes on over kept bytes.
std::int64_t find_dropped(HeaderScan& scan, std::int64_t from, std::int64_t* resume) {
    const ArchiveInput& input = *scan.input;
    if (input.watch_from < 0 || input.watch_from > from) {
        behind_window(scan);
        return NONE;
    }
    for (int i = 0; scan.fault.ok(); ++i) {
        if (i == input.candidate_count) {
            if (input.candidates_lost) {
                behind_window(scan);
                return NONE;
            }
            *resume = std::max(from, input_kept_from(input));
            return NONE;
        }
        const DroppedCandidate& candidate = input.candidates[i];
        if (candidate.offset < from) continue;
        const std::size_t have = static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(HEADER_WINDOW), size_of(scan) - candidate.offset));
        std::int64_t successor = 0;
        if (plausible_header(candidate.bytes, have, candidate.offset, size_of(scan), &successor) &&
            successor_at(scan, successor))
            return candidate.offset;
    }
    return NONE;
}

// True when the place at offset holds a plausible header or an end
// marker (the second link of a chain), not merely the end of the bytes or
// padding.
bool header_at(HeaderScan& scan, std::int64_t offset) {
    std::uint8_t window[HEADER_WINDOW];
    const std::size_t count = bytes_at(scan, offset, window, sizeof window);
    if (count >= 2 && window[0] == HEADER_MARKER && window[1] == 0) return true;
    std::int64_t ignored = 0;
    return plausible_header(window, count, offset, size_of(scan), &ignored);
}

// The candidate's coded bytes, read at their offsets for the decoder.
struct CandidateBytes {
    HeaderScan* scan;
    std::int64_t at;
};

long read_candidate(void* context, std::uint8_t* bytes, std::size_t want) {
    auto* c = static_cast<CandidateBytes*>(context);
    const std::size_t got = bytes_at(*c->scan, c->at, bytes, want);
    if (!c->scan->fault.ok()) return -1;
    c->at += static_cast<std::int64_t>(got);
    return static_cast<long>(got);
}

// True when the plausible header at offset (its bytes in window) has a
// member that decodes whole to the header's CRC and length. Each
// candidate is decoded once; one without coded bytes proves nothing, and
// one that would take the work past its share is not decoded.
bool decodes_whole(HeaderScan& scan, const std::uint8_t* window, std::int64_t offset) {
    if (scan.verified_at == offset) return scan.verified_whole;
    const std::uint8_t method = window[1];
    EntryHeader header;
    parse_header_fields(method, window + 2, header);
    const std::int64_t coded = offset + (method == STORED_OLD ? SHORT_HEADER_SIZE : HEADER_SIZE);
    if (header.size <= 0 || header.length <= 0 || header.size > scan.verify_limit) return false;
    if (scan.verify_spent + header.size > 4 * (coded + header.size) + (1 << 20)) return false;
    if (scan.verifier == nullptr) {
        scan.verifier.reset(new (std::nothrow) MemberDecoder);
        if (scan.verifier == nullptr) return false;
    }
    scan.verify_spent += header.size;
    CandidateBytes bytes{&scan, coded};
    MemberEnds ends;
    ends.source = ByteSource{read_candidate, &bytes};
    const MemberResult result = decode_entry_member(
        *scan.verifier, scan.verify, ends, method == STORED_OLD ? static_cast<std::uint8_t>(STORED) : method, header);
    scan.verified_at = offset;
    scan.verified_whole = scan.fault.ok() && member_verdict(result, header) == MemberVerdict::WHOLE;
    return scan.verified_whole;
}

// Offset of the first plausible header at or after from that can be
// taken for an entry: its successor can follow an entry (the first entry
// of the archive: is a plausible header), or its member decodes whole;
// NONE when there is none before the end.
std::int64_t find_plausible(HeaderScan& scan, std::int64_t from) {
    if (scan.scan_known && from >= scan.scan_from && (scan.scan_found == NONE || from <= scan.scan_found))
        return scan.scan_found;
    std::int64_t found = NONE;
    std::int64_t at = from;
    if (from < input_kept_from(*scan.input)) found = find_dropped(scan, from, &at);
    while (found == NONE && scan.fault.ok()) {
        const std::size_t count = bytes_at(scan, at, scan.block, SEARCH_BLOCK);
        if (count == 0) break;
        std::size_t i = 0;
        while (found == NONE && i < count) {
            auto* marker = static_cast<std::uint8_t*>(std::memchr(scan.block + i, HEADER_MARKER, count - i));
            if (marker == nullptr) break;
            i = static_cast<std::size_t>(marker - scan.block);
            const std::int64_t offset = at + static_cast<std::int64_t>(i);
            std::uint8_t window[HEADER_WINDOW];
            std::memcpy(window, scan.block + i, std::min(count - i, HEADER_WINDOW));
            std::size_t have = count - i;
            if (have < HEADER_WINDOW) have = bytes_at(scan, offset, window, sizeof window);
            std::int64_t successor = 0;
            if (plausible_header(window, have, offset, size_of(scan), &successor)) {
                bool chain = successor_at(scan, successor);
                if (chain && scan.first_header_pending) chain = header_at(scan, successor);
                if (chain || (scan.fault.ok() && decodes_whole(scan, window, offset))) found = offset;
            }
            // The successor's look may have read into the block's buffer
            // only through window copies; the block stays as it was.
            ++i;
        }
        at += static_cast<std::int64_t>(count);
    }
    if (!scan.fault.ok()) return NONE;
    scan.scan_known = true;
    scan.scan_from = from;
    scan.scan_found = found;
    return found;
}

// Offset of the first end marker (0x1A 0x00) at or after from; NONE.
std::int64_t find_end_marker(HeaderScan& scan, std::int64_t from) {
    std::int64_t at = from;
    for (;;) {
        const std::size_t count = bytes_at(scan, at, scan.block, SEARCH_BLOCK + 1);
        if (count < 2) break;
        for (std::size_t i = 0; i + 1 < count; ++i) {
            auto* marker = static_cast<std::uint8_t*>(std::memchr(scan.block + i, HEADER_MARKER, count - 1 - i));
            if (marker == nullptr) break;
            i = static_cast<std::size_t>(marker - scan.block);
            if (scan.block[i + 1] == 0) return at + static_cast<std::int64_t>(i);
        }
        at += static_cast<std::int64_t>(count - 1);
    }
    return NONE;
}

void tell(HeaderScan& scan, ScanEvent event, std::int64_t value) {
    if (scan.report != nullptr) scan.report(scan.report_context, event, value);
}

// A header was expected where `shown` stood.
void bad_header(HeaderScan& scan, HeaderRead& read, int shown) {
    read.damaged = true;
    tell(scan, ScanEvent::BAD_HEADER, static_cast<signed char>(shown));
}

void skipped(HeaderScan& scan, HeaderRead& read, std::int64_t count) {
    read.skipped += count;
    tell(scan, ScanEvent::SKIPPED, count);
}

// The header at `position` was damage, shown by its method byte: reports
// it and the bytes passed over, and returns `found`, where reading goes on.
std::int64_t read_on_at(HeaderScan& scan, HeaderRead& read, int method, std::int64_t position, std::int64_t found) {
    bad_header(scan, read, method);
    skipped(scan, read, found - position);
    return found;
}

HeaderRead ended(HeaderScan& scan, HeaderRead read, HeaderResult result) {
    read.result = scan.fault.ok() ? result : HeaderResult::READ_FAILED;
    return read;
}

// Reads the header at `position`, recovering from damage there.
// `suspect`: the last entry's end did not land on a plausible header, so
// a header at `position` that no entry can look like (hopeless_header) is
// taken for damaged bytes when a plausible header follows.
HeaderRead read_header_at(HeaderScan& scan, EntryHeader& header, HeaderRead read, std::int64_t position,
                          bool suspect) {
    for (;; suspect = false) {
        std::uint8_t window[HEADER_WINDOW] = {};
        const std::size_t count = bytes_at(scan, position, window, sizeof window);
        if (!scan.fault.ok()) return ended(scan, read, HeaderResult::READ_FAILED);
        // Bytes that end between entries have no more of them.
        if (count == 0) {
            read.end_at = position;
            return ended(scan, read, HeaderResult::END);
        }
        if (count < sizeof window && position + static_cast<std::int64_t>(count) < scan.input->size)
            scan.input->size = position + static_cast<std::int64_t>(count);

        // A header that no entry can have (probe.h) is damage as much as
        // a byte that is no marker.
        const bool impossible = window[0] == HEADER_MARKER && count >= 2 && window[1] >= STORED_OLD &&
                                window[1] <= MAX_METHOD && impossible_header(window, count);
        if (window[0] != HEADER_MARKER || impossible) {
            bad_header(scan, read, impossible ? window[1] : window[0]);
            const std::int64_t found = find_plausible(scan, position + 1);
            if (!scan.fault.ok()) return ended(scan, read, HeaderResult::READ_FAILED);
            if (found == NONE) {
                // Nothing more to read; an end marker among the bytes
                // ends the archive, and the bytes up to it are skipped.
                // Bytes in which no entry was ever found are no archive,
                // whatever end marker they hold.
                if (scan.first_header_pending) return ended(scan, read, HeaderResult::NOT_ARCHIVE);
                const std::int64_t end = find_end_marker(scan, position + 1);
                if (!scan.fault.ok()) return ended(scan, read, HeaderResult::READ_FAILED);
                skipped(scan, read, (end == NONE ? size_of(scan) : end) - position);
                read.end_marker = end != NONE;
                read.end_at = end == NONE ? size_of(scan) : end;
                return ended(scan, read, HeaderResult::END);
            }
            skipped(scan, read, found - position);
            position = found;
            continue;
        }

        if (count < 2) return ended(scan, read, HeaderResult::INVALID);
        const int method = window[1];
        read.method = static_cast<std::uint8_t>(method);
        std::int64_t successor = 0;
        if (method == 0) {
            // An end marker that plausible entries follow is damage, not
            // the end: a zeroed method byte reads as one.
            const std::int64_t found = find_plausible(scan, position + 2);
            if (found == NONE) {
                read.end_marker = true;
                read.end_at = position;
                return ended(scan, read, HeaderResult::END);
            }
            position = read_on_at(scan, read, method, position, found);
            continue;
        }
        const bool unknown = method > MAX_METHOD;
        if (unknown && method < 128 && count >= static_cast<std::size_t>(HEADER_SIZE))
            reach(scan, position + HEADER_SIZE + static_cast<std::int32_t>(load_le32(window + 15)));
        if (method >= 128 || (unknown && !plausible_fields(window, count, position, size_of(scan), &successor))) {
            // No header of any method: read on at the next plausible one.
            const std::int64_t found = find_plausible(scan, position + 1);
            if (found != NONE) {
                position = read_on_at(scan, read, method, position, found);
                continue;
            }
            if (method >= 128) return ended(scan, read, HeaderResult::INVALID);
        }
        if (unknown) {
            // A newer method's entry: its name is reported; with a whole
            // header it is stepped over by its size.
            parse_header_fields(read.method, window + 2, header);
            read.name_read = count >= 15;
            read.complete = count >= static_cast<std::size_t>(HEADER_SIZE);
            if (!read.name_read) std::memset(header.name, 0, sizeof header.name);
            std::memcpy(header.name, window + 2, 13);
            header.name[12] = '\0';
            scan.first_header_pending = false;  // an entry, if not one of ours
            if (!read.complete) return ended(scan, read, HeaderResult::UNKNOWN_METHOD);
            if (header.size < 0) return ended(scan, read, HeaderResult::INVALID);
            const std::int64_t coded = position + HEADER_SIZE;
            read.header_at = position;
            read.coded_at = coded;
            scan.last_coded = coded;
            input_watch(*scan.input, coded);
            scan.last_end = coded + header.size;
            scan.position = scan.last_end;
            scan.entry_at = coded;
            scan.entry_left = 0;
            return ended(scan, read, HeaderResult::UNKNOWN_METHOD);
        }

        const std::size_t header_size = method == STORED_OLD ? SHORT_HEADER_SIZE : HEADER_SIZE;
        if (count < header_size) return ended(scan, read, HeaderResult::INVALID);
        const auto size = static_cast<std::int32_t>(load_le32(window + 15));
        if (size < 0) {
            const std::int64_t found = find_plausible(scan, position + 1);
            if (found == NONE) return ended(scan, read, HeaderResult::INVALID);
            position = read_on_at(scan, read, method, position, found);
            continue;
        }

        if (suspect) reach(scan, position + static_cast<std::int64_t>(header_size) + size);
        if (suspect && hopeless_header(window, count, position, size_of(scan))) {
            const std::int64_t found = find_plausible(scan, position + 1);
            if (found != NONE) {
                position = read_on_at(scan, read, method, position, found);
                continue;
            }
        }

        const std::int64_t coded = position + static_cast<std::int64_t>(header_size);
        successor = coded + size;
        if (scan.changing && !successor_at(scan, successor)) {
            // A header inside the claimed coded bytes means the entry is
            // short or its size lies: it cannot be carried over.
            const std::int64_t found = find_plausible(scan, coded);
            const bool short_entry = found != NONE && found < successor;
            const bool beyond = successor > size_of(scan);
            if (short_entry || (beyond && scan.carry_past_end)) {
                bad_header(scan, read, successor < size_of(scan) ? byte_at(scan, successor) : method);
                if (!short_entry) {
                    skipped(scan, read, size_of(scan) - position);
                    read.end_at = size_of(scan);
                    return ended(scan, read, HeaderResult::END);
                }
                skipped(scan, read, found - position);
                position = found;
                continue;
            }
        }
        if (!scan.fault.ok()) return ended(scan, read, HeaderResult::READ_FAILED);

        parse_header_fields(read.method, window + 2, header);
        if (method == STORED_OLD) read.method = STORED;
        scan.first_header_pending = false;
        // Reading: whether its end lands on a header is looked at by the
        // next read, which starts there.
        scan.last_coded = scan.changing ? -1 : coded;
        input_watch(*scan.input, scan.last_coded);
        scan.last_end = successor;
        scan.position = successor;
        scan.entry_at = coded;
        scan.entry_left = size;
        read.header_at = position;
        read.coded_at = coded;
        return ended(scan, read, HeaderResult::ENTRY);
    }
}

}  // namespace

HeaderScan::HeaderScan() = default;
HeaderScan::~HeaderScan() = default;
HeaderScan::HeaderScan(HeaderScan&&) noexcept = default;
HeaderScan& HeaderScan::operator=(HeaderScan&&) noexcept = default;

void parse_header_fields(std::uint8_t method, const std::uint8_t* fields, EntryHeader& header) {
    std::memcpy(header.name, fields, 13);
    header.name[12] = '\0';
    header.size = static_cast<std::int32_t>(load_le32(fields + 13));
    header.date = load_le16(fields + 17);
    header.time = load_le16(fields + 19);
    header.crc = load_le16(fields + 21);
    header.length = method == STORED_OLD ? header.size : static_cast<std::int32_t>(load_le32(fields + 23));
}

HeaderRead scan_next_header(HeaderScan& scan, EntryHeader& header) {
    HeaderRead read;
    scan.entry_left = 0;
    if (!scan.fault.ok()) return ended(scan, read, HeaderResult::READ_FAILED);
    input_forget_kept(*scan.input);
    std::int64_t position = scan.position;

    // The last entry's end did not land on a header. When a plausible
    // header starts inside it (or the entry ran past the end), the entry
    // was short or its size lied: it costs only itself, and reading goes
    // on from that header.
    bool suspect = false;
    if (scan.last_coded != NONE) {
        const std::int64_t from = scan.last_coded;
        const std::int64_t claimed_end = scan.last_end;
        scan.last_coded = NONE;
        if (!successor_at(scan, claimed_end)) {
            suspect = true;
            const std::int64_t found = find_plausible(scan, from);
            if (found != NONE && found < position) {
                // What stood at the entry's first coded byte, when the
                // input dropped it: the watch kept it.
                const int first = from < input_kept_from(*scan.input) ? scan.input->watch_byte : byte_at(scan, from);
                bad_header(scan, read, position < size_of(scan) ? byte_at(scan, position) : first);
                skipped(scan, read, found - from);
                position = found;
            }
        }
        if (!scan.fault.ok()) return ended(scan, read, HeaderResult::READ_FAILED);
    }
    input_watch(*scan.input, -1);
    scan.last_end = NONE;
    return read_header_at(scan, header, read, position, suspect);
}

long read_entry_bytes(void* context, std::uint8_t* bytes, std::size_t want) {
    auto& scan = *static_cast<HeaderScan*>(context);
    std::size_t count =
        static_cast<std::size_t>(std::min<std::int64_t>(scan.entry_left, static_cast<std::int64_t>(want)));
    std::size_t got = 0;
    if (input_forward(*scan.input)) {
        got = bytes_at(scan, scan.entry_at, bytes, count);
    } else if (scan.fault.ok()) {
        // Coded bytes come from the source itself, never from what the
        // input kept: they are read once, and as they are now.
        while (got < count) {
            const long n = input_read_direct(*scan.input, scan.entry_at + static_cast<std::int64_t>(got), bytes + got,
                                             count - got);
            if (n < 0) {
                scan.fault.status = Status::READ_FAILED;
                scan.fault.saved_errno = errno;
                break;
            }
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
    }
    if (!scan.fault.ok()) return -1;
    scan.entry_at += static_cast<std::int64_t>(got);
    scan.entry_left -= static_cast<std::int64_t>(got);
    if (got < count) scan.entry_left = 0;  // the bytes ended inside the entry
    return static_cast<long>(got);
}
