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
// the chosen method. On return the archive stands after the member's coded
// bytes and the source at its end. A failed write ends the run.
void pack_member(std::FILE* source, std::FILE* archive, EntryHeader& header);

// Fills input_buffer with the next block of the source (LF becomes CR LF
// in text mode) and returns its byte count, 0 at the end of the file.
// Updates the running CRC and length.
std::size_t read_source_block(std::FILE* source);

// Writes count coded bytes to the archive, scrambling them in place first
// when a password is set. Ends the run with "Write failed" on a short
// write. Does nothing for a count of 0 or no stream.
void write_archive_block(std::uint8_t* bytes, std::size_t count, std::FILE* archive);
