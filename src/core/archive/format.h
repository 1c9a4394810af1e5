// The archive format, without any file or run behind it: method numbers,
// the entry header and its fields, and reading headers from a stream of
// bytes with the resynchronising scan over damaged bytes.
//
// Layout: entry, entry, ..., end marker (0x1A 0x00). An entry is a
// 29-byte little-endian header (25 bytes for method 1) and its coded
// bytes:
//   0 marker 0x1A | 1 method | 2 name[13] | 15 size | 19 date | 21 time |
//   23 crc | 25 length
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/archive/input.h"
#include "core/coding/block_io.h"

struct MemberDecoder;

// Method numbers.
enum : std::uint8_t {
    STORED_OLD = 1,
    STORED = 2,
    PACKED = 3,
    SQUEEZED = 4,
    CRUNCHED_5 = 5,
    CRUNCHED_6 = 6,
    CRUNCHED_7 = 7,
    CRUNCHED_8 = 8,
    SQUASHED = 9,
};

constexpr std::uint8_t HEADER_MARKER = 0x1A;
constexpr int HEADER_SIZE = 29;        // full header, methods 2 to 9
constexpr int SHORT_HEADER_SIZE = 25;  // method 1

// In-memory form of an entry header.
struct EntryHeader {
    char name[13] = {};        // zero-terminated, at most 12 characters
    std::int32_t size = 0;     // coded size
    std::uint16_t date = 0;    // DOS date word
    std::uint16_t time = 0;    // DOS time word
    std::uint16_t crc = 0;     // CRC-16 of the decoded bytes
    std::int32_t length = 0;   // decoded length
};

// A header as read from bytes: method and fields of an entry.
// Reads the header fields that follow marker and method (23 bytes for
// method 1, else 27) into header; method 1 gives length = size.
void parse_header_fields(std::uint8_t method, const std::uint8_t* fields, EntryHeader& header);

// What the scan tells about damage, in the order met: BAD_HEADER with the
// byte that stood where a header was expected (as a signed char; -1 when
// the archive ended there), then SKIPPED with the count of bytes passed
// over.
enum class ScanEvent : std::uint8_t { BAD_HEADER, SKIPPED };
using ScanReportFunction = void (*)(void* context, ScanEvent event, std::int64_t value);

// Reads headers from the archive's bytes, one after the other, recovering
// from damage (rules of a plausible header: probe.h):
// - bytes that are no header are skipped up to the next plausible header;
//   with none, up to an end marker or the end, and the archive ends there;
// - an end marker that a plausible header follows is damage (a zeroed
//   method byte), skipped in the same way; padding is no header;
// - a marker with a method byte of 128 or more, or an unknown one whose
//   other fields are implausible, or a negative size, is skipped when a
//   plausible header follows, else the header is INVALID;
// - an entry whose end does not land on a header, an end marker, padding
//   or the end is returned as it stands, and the next read looks for a
//   plausible header from its first coded byte on: one that starts inside
//   the entry's claimed bytes (or an entry that ran past the end) means
//   the entry was short or its size lied, and reading goes on there.
//   While changing, such an entry is skipped bytes at once (its bytes
//   cannot be carried over), and with carry_past_end so is one that runs
//   past the end;
// - a header where one is expected whose fields no entry can have (a
//   stored entry whose length is not its size, a squeezed or crunched one
//   of no coded bytes: probe.h) is damage like a byte that is no marker;
// - a plausible header found by scanning whose successor cannot follow an
//   entry is still taken when its member decodes whole, to the header's
//   CRC and length (decoded with the settings verify); so is the first entry of
//   the archive, which must either decode whole or be followed by a
//   plausible header or an end marker (a chain of two): where nothing is
//   found that way before the end, the bytes are NOT_ARCHIVE, end marker
//   or not.
//   A candidate is decoded at most once, only when it has coded bytes,
//   and all decoding for this costs at most four times the bytes of the
//   archive, so that a scan stays linear.
// The caller owns the record; it holds the scan's block buffer (64 KiB)
// and its memory between reads, and reuses it for one archive. Every byte
// comes through input (input.h), which several scans of one archive may
// share (one thread at a time); over a forward-only input the scan keeps
// a watch on the last entry's coded bytes, so that a look back into a
// short entry needs of the window only what follows its first candidate
// header. A look further back than the window fails the read with
// input->beyond_window set.
struct HeaderScan {
    ArchiveInput* input = nullptr;
    ScanReportFunction report = nullptr;  // none: nobody is told
    void* report_context = nullptr;
    bool changing = false;        // the entries are to be copied into a new archive
    bool carry_past_end = false;  // changing: an entry running past the end is skipped bytes
    std::int64_t position = 0;    // where the next header is expected
    Fault fault;                  // READ_FAILED once the source failed
    bool first_header_pending = true;
    // The last entry returned: its first coded byte and where it claims to
    // end (-1: no entry to look back into).
    std::int64_t last_coded = -1;
    std::int64_t last_end = -1;
    // The last search for a plausible header: from scan_from it found one
    // at scan_found (-1: none up to the end).
    bool scan_known = false;
    std::int64_t scan_from = 0;
    std::int64_t scan_found = -1;
    std::int64_t entry_at = 0;    // the current entry's next coded byte
    std::int64_t entry_left = 0;  // coded bytes of the current entry not yet read
    // Decoding a candidate to see that it is whole: the settings (the key
    // of scrambled members, none: members are taken as plain; nothing is
    // delivered, so text mode changes nothing), the most coded bytes a
    // candidate may have to be decoded (the same for a file and a stream,
    // whose window keeps four times as much, so that both take the same
    // candidates), the bytes decoded so far, the last candidate
    // decoded and its verdict, and the decoder (made on first use).
    DecodeSettings verify;
    std::int64_t verify_limit = std::int64_t{1} << 20;
    std::int64_t verify_spent = 0;
    std::int64_t verified_at = -1;
    bool verified_whole = false;
    std::unique_ptr<MemberDecoder> verifier;
    std::uint8_t block[64 * 1024 + 1];

    HeaderScan();
    ~HeaderScan();
    HeaderScan(HeaderScan&&) noexcept;
    HeaderScan& operator=(HeaderScan&&) noexcept;
};

enum class HeaderResult : std::uint8_t {
    ENTRY,           // header and method filled in; the entry's coded bytes follow
    END,             // end marker or end of the bytes
    NOT_ARCHIVE,     // no header at all before the end
    INVALID,         // a header cut short, a method of 128 or more, a negative size
    UNKNOWN_METHOD,  // a method 10 to 127: header filled in (name_read: its name;
                     // complete: the rest too, and the scan steps over it)
    READ_FAILED,     // scan.fault holds the errno
};

struct HeaderRead {
    HeaderResult result = HeaderResult::END;
    std::uint8_t method = 0;       // method 1 is reported as 2
    bool damaged = false;          // bytes were skipped before this header
    std::int64_t skipped = 0;      // bytes skipped before this header, in all
    std::int64_t header_at = 0;    // ENTRY, complete UNKNOWN_METHOD: where its header starts
    std::int64_t coded_at = 0;     // ENTRY, complete UNKNOWN_METHOD: where its coded bytes start
    bool name_read = false;        // UNKNOWN_METHOD: the name field was there
    bool complete = false;         // UNKNOWN_METHOD: the whole header was there
    bool end_marker = false;       // END: at an end marker (else where the bytes ended)
    std::int64_t end_at = 0;       // END: the end marker's offset, or where the bytes ended
};

// Reads the next header at scan.position (the end of the entry before it,
// or where the caller put it), recovering from damage as above; every
// damage is told to scan.report first. After ENTRY (and a complete
// UNKNOWN_METHOD) scan.position is the end the entry claims and
// read_entry_bytes reads its coded bytes.
HeaderRead scan_next_header(HeaderScan& scan, EntryHeader& header);

// Reads up to want bytes of the current entry's coded bytes, never past
// the entry. Returns the count (0 at the entry's end), or -1 when the
// source failed. A ReadFunction over a HeaderScan.
long read_entry_bytes(void* scan, std::uint8_t* bytes, std::size_t want);
