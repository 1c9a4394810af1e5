// Packing driver: turns one file into a member's coded bytes with the
// smallest method, in a single analysis pass feeding every coder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "archive/archive.h"

// Codes the source file (open for binary reading at its start) into the
// archive at its current position, just after a provisional header. Fills
// header.size, header.crc and header.length and sets current_method to
// the chosen method. Returns 0 when the member was written; the archive
// then stands after the member's coded bytes and the source at its end.
// Returns -1 when the source could not be read consistently (a read
// error, a file that changed between the analysis pass and the second
// reading, or a length past the header's 32-bit limit): nothing more is
// printed, the header's fields are not to be trusted, and the caller must
// drop what was written after the provisional header. A failed write or
// seek on the archive ends the run.
// With header_written given, the caller has written no header: the
// member's header is written here, before its coded bytes. Where they fit
// the hold (HELD_SIZE bytes) the final header goes first and
// *header_written is set true on success; otherwise a provisional header
// (the caller's header as it stood, full length) goes first and
// *header_written is false: the caller writes the final header over it.
// On -1 the archive may hold anything after its position at the call.
int pack_member(std::FILE* source, std::FILE* archive, EntryHeader& header, bool* header_written = nullptr);

// Coded bytes held back while a member's header is not yet known.
constexpr std::size_t HELD_SIZE = 64 * 1024;

// The method for the four sizes of the analysis pass: storing unless a
// method is strictly smaller than the length; among the coded methods a
// tie goes to squeezing over packing and to LZW (CRUNCHED_8, or SQUASHED
// with squash) over both.
std::uint8_t choose_method(std::int64_t length, std::int64_t packed_size, std::int64_t squeezed_size,
                           std::int64_t crunched_size, bool squash);

// Fills the packing block with the next block of the source (LF becomes CR LF
// in text mode) and returns its byte count, 0 at the end of the file or
// after a read error (which pack_member then reports).
// Updates the running CRC and length.
std::size_t read_source_block(std::FILE* source);

