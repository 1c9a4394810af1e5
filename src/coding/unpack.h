// Unpacking driver: turns one member's coded bytes back into the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "archive/archive.h"

// Decodes the entry whose header read_header just read (method taken from
// current_method) from the archive into out (none: only the CRC is
// computed). Returns 0 when the decoded bytes' CRC equals header.crc and
// their count equals header.length, 1 otherwise, reported ("fails CRC
// check", or "fails length check" when only the count differs) and
// counted with warnings or the K switch on. Never writes more than
// header.length bytes to out (before text-mode conversion); the CRC
// covers every decoded byte.
// On return the archive stands at the next header, even when decoding
// stopped early; a position that cannot be told or sought ends the run
// with "Cannot read archive: %s".
int unpack_member(std::FILE* archive, std::FILE* out, const EntryHeader& header);

// Reads the next block (at most BLOCK_SIZE bytes) of the entry's coded
// bytes into input_buffer, unscrambled; returns its count, 0 when the
// entry has none left. Never reads past the entry.
int read_member_block(std::FILE* archive);

// Delivers decoded bytes: adds them to the running CRC and, when out is
// given, writes them (CR LF becomes LF in text mode; the block may then be
// rewritten in place, but only then: in image mode or without out it is
// left as it is). Ends the run with "Write fail" on a short write.
void write_output_block(std::uint8_t* bytes, std::size_t count, std::FILE* out);

// Coded bytes of the current entry not yet read.
extern std::int32_t bytes_left;
