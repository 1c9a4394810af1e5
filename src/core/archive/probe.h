// Plausibility of a candidate entry header, judged from bytes alone.
//
// Reading a damaged archive means guessing where entries begin. A byte
// 0x1A followed by a method number turns up in coded data about once in
// a few thousand bytes, so a candidate found by scanning is taken only
// when every field can belong to an entry of this archive and the place
// right after its coded bytes can follow an entry. The rules:
//
// A candidate at `offset` is a plausible header when
//   1. its first byte is the marker 0x1A and its method byte is 1 to 9
//      (plausible_fields alone accepts any method byte; the header is
//      then taken as 29 bytes long, 25 for method 1);
//   2. the whole header lies inside the file;
//   3. its 13-byte name field holds a zero byte, the name before it is
//      not empty, and no byte of that name is a control character
//      (below 0x20, or 0x7F);
//   4. `size` is not negative and the coded bytes end inside the file;
//   5. the date word is 0 or names a day (month 1 to 12, day 1 to 31), and
//      the time word names a time of day (hour 0 to 23, minute 0 to 59,
//      seconds field 0 to 29);
//   6. for methods 2 to 9 `length` is not negative, and for a stored
//      entry (method 2) it equals `size`; no coded bytes decode to some
//      bytes, and a squeezed (4) or crunched (8) member always holds
//      something (its node count, its width byte), so `size` 0 goes with
//      `length` 0 only, and never with methods 4 and 8.
// The place after an entry (offset + header + size, its successor) can
// follow an entry when it is the end of the file, an end marker (0x1A
// 0x00), a run of padding bytes (0x1A or 0x00 only) up to the end of the
// file, or a plausible header by rules 1 to 6. A candidate found by a
// scan must also have a successor that can follow an entry.
//
// Pure functions over the bytes given: no I/O, no run-wide state.
#pragma once

#include <cstddef>
#include <cstdint>

// Bytes of the judging window: a full header.
constexpr std::size_t HEADER_WINDOW = 29;

// True when the bytes at `offset` (count of them, count < HEADER_WINDOW
// only where the file ends) satisfy rules 2 to 6 for their method byte,
// whatever its value (rule 1 asks only for the marker). Sets *successor
// to the offset just past the coded bytes when true.
bool plausible_fields(const std::uint8_t* bytes, std::size_t count, std::int64_t offset, std::int64_t file_size,
                      std::int64_t* successor);

// True when the header's fields break rule 6 in a way no writer makes:
// a stored entry whose length is not its size, coded bytes of none that
// decode to some, a squeezed or crunched (8) member of no bytes. Looks
// only at the fields the count of bytes holds; a negative size is no
// business of this rule.
bool impossible_header(const std::uint8_t* bytes, std::size_t count);

// True when the bytes at `offset` fail both rule 3 (the name) and rules 2
// and 4 (the header and its coded bytes inside the file), whatever their
// method byte: no entry, however damaged elsewhere, looks like that. A
// header with an odd name alone, or a size alone that lies, may still be
// an entry.
bool hopeless_header(const std::uint8_t* bytes, std::size_t count, std::int64_t offset, std::int64_t file_size);

// True when the bytes at `offset` are a plausible header (rules 1 to 6);
// sets *successor as plausible_fields does.
bool plausible_header(const std::uint8_t* bytes, std::size_t count, std::int64_t offset, std::int64_t file_size,
                      std::int64_t* successor);

// True when the place `offset`, whose bytes are given as above (count 0
// at or past the end of the file), can follow an entry: the end of the
// file, an end marker, padding up to the end of the file, or a plausible
// header.
bool plausible_successor(const std::uint8_t* bytes, std::size_t count, std::int64_t offset,
                         std::int64_t file_size);
