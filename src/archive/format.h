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

#include "coding/block_io.h"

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

// Reads headers from a source of archive bytes, one after the other,
// stepping over each entry's coded bytes that the caller did not read.
// The caller owns the record; it holds a read-ahead block.
struct HeaderScan {
    ByteSource source;
    std::uint8_t block[4096];
    std::size_t position = 0;
    std::size_t end = 0;
    bool at_end = false;        // the source is used up
    Fault fault;                // READ_FAILED once the source failed
    bool first_header_pending = true;
    std::int64_t entry_left = 0;  // coded bytes of the current entry not yet read
};

enum class HeaderResult : std::uint8_t {
    ENTRY,           // header and method filled in; the entry's coded bytes follow
    END,             // end marker or end of the bytes
    NOT_ARCHIVE,     // no header at all before the end
    INVALID,         // a header cut short, a method of 128 or more, a negative size
    UNKNOWN_METHOD,  // a method 10 to 127: header filled in (size from a full header;
                     // 0 when the bytes end inside it, after its name)
    READ_FAILED,     // scan.fault holds the errno
};

struct HeaderRead {
    HeaderResult result = HeaderResult::END;
    std::uint8_t method = 0;       // method 1 is reported as 2
    bool damaged = false;          // bytes were skipped before this header
    int bad_byte = 0;              // the first byte that was no marker
    std::int64_t skipped = 0;      // bytes skipped looking for a marker
};

// Reads the next header: first steps over what is left of the current
// entry, then reads a marker (scanning past damaged bytes for a marker
// followed by a byte of 9 or less, as the program's reader does), the
// method and the fields.
HeaderRead scan_next_header(HeaderScan& scan, EntryHeader& header);

// Reads up to want bytes of the current entry's coded bytes, never past
// the entry. Returns the count (0 at the entry's end), or -1 when the
// source failed. A ReadFunction over a HeaderScan.
long read_entry_bytes(void* scan, std::uint8_t* bytes, std::size_t want);
