// Unit-test adapters over the coders' records: the calling forms the codec
// tests were written in (one set of records, owned here; the run's work
// buffers and options; streams as sources and sinks), so that each test
// keeps driving a codec block by block exactly as before. A fault that the
// program ends the run on is turned into fatal_error here, so that the
// tests' fatal trap sees the program's message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "core/coding/block_io.h"
#include "core/coding/lzw.h"
#include "core/coding/old_crunch.h"
#include "core/coding/rle.h"
#include "core/coding/squeeze.h"

// Sources and sinks over stdio streams (a null stream: a sink that only
// counts).
ByteSource stream_source(std::FILE* stream);
ByteSink stream_sink(std::FILE* stream);

// The test-owned coded input; set its bytes_left before a decoder starts.
MemberInput& test_input();
inline std::int64_t& bytes_left = test_input().bytes_left;

// Scrambling with options.password.
void reset_scrambler();
void scramble(std::uint8_t* bytes, std::size_t count);

// The adapters' scratch blocks: coded bytes of the run-length encoder
// (PACKING_BUFFER_SIZE bytes) and decoded blocks (BLOCK_SIZE bytes).
extern std::uint8_t* const packing_buffer;
extern std::uint8_t* const output_buffer;

// Run-length coding: input_buffer[0, count) into packing_buffer.
void rle_encode_reset();
std::size_t rle_encode(std::size_t count);
void rle_decode_reset();
void rle_decode(const std::uint8_t* bytes, std::size_t count, std::FILE* out);

// Squeeze; coded bytes of the encoder go to archive, decoded blocks are
// copied to output_buffer.
void squeeze_start();
void squeeze_count(const std::uint8_t* bytes, std::size_t count);
std::int32_t squeeze_build();
std::int32_t squeeze_write_tree();
std::int32_t squeeze_encode(const std::uint8_t* bytes, std::size_t count, std::size_t source_count,
                            std::FILE* archive);
void unsqueeze_start(std::FILE* archive);
int unsqueeze_block(std::FILE* archive);

// Old crunch; decoded blocks are copied to output_buffer.
void old_decrunch_start(int selector, std::FILE* archive);
int old_decrunch_block(std::FILE* archive);
std::uint16_t find_free_slot(std::uint16_t pred, std::uint8_t c);

// LZW encoder with options.squash.
void crunch_start(const std::uint8_t* first_byte);
void crunch_block(const std::uint8_t* bytes, std::size_t count, std::FILE* archive);
std::int32_t crunch_finish(std::FILE* archive);
void crunch_flush(std::FILE* archive);

// LZW decoder (selector 0: method 8 through the run-length decoder, 1:
// method 9) from the test input to out; a corrupt code is reported as the
// program reports it (warnings on) and counted, a bad bit width ends the run.
void decrunch_member(int selector, std::FILE* archive, std::FILE* out);

// Delivers decoded bytes through the test-owned output (its CR held back
// across calls until rle_decode_reset), text mode from options.
void write_output_block(std::uint8_t* bytes, std::size_t count, std::FILE* out);
