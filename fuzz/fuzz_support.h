// Support shared by the fuzz targets: a fatal-error handler that unwinds
// back to the target instead of ending the process, and a reset of the
// run-wide state between inputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Thrown by the fuzz build's fatal-error handler; caught by the targets.
struct FuzzRunEnded {};

// Once per process: work buffers, the handler, standard output to
// /dev/null (the program's messages are not wanted while fuzzing).
void fuzz_setup();

// Before each input: options to their defaults, error count 0, archive
// state cleared (closing any stream a previous input left open).
void fuzz_reset();

// A stream reading the given bytes (a temporary file, so that every
// stream operation the program uses is available). Closed by the caller.
std::FILE* fuzz_stream(const std::uint8_t* data, std::size_t size);

// The /dev/null stream, for decoding with an output stream.
std::FILE* fuzz_null_output();
