// The archive's bytes as every reader sees them: one input record over
// either a source that can be read at any offset (a regular file's
// descriptor, bytes in memory) or a source that can only be read forward
// (a pipe, standard input, a caller's read callback).
//
// Everything that reads an archive reads through one such record: the
// header scan, the predictor that plans read-ahead, and the coded bytes of
// the member being decoded. Reads go by offset (input_read_at); there is
// no second cursor to keep in step with the scan's position.
//
// The record keeps the bytes it read in blocks:
// - a positioned source keeps the last INPUT_CACHED_BLOCKS blocks of
//   INPUT_SMALL_BLOCK bytes it read until its owner forgets them
//   (input_forget_kept; the scan does so before each header, so that an
//   archive changed in place is read as it is now, and a header looked at
//   twice within one step of the scan, as the place after an entry and
//   then as the next header, is read once); reads of INPUT_DIRECT bytes or
//   more that the kept blocks do not hold go to the source directly and
//   are not kept;
// - a forward-only source keeps, in blocks of INPUT_BLOCK bytes, every
//   byte of the last INPUT_WINDOW bytes
//   read from it (the look-back window). A read behind the window fails
//   with errno ESPIPE and sets beyond_window; a read ahead of what was read
//   reads on (and drops what falls out of the window), so that looking far
//   ahead can cost the bytes behind.
// While a watch is set (input_watch), every byte a forward-only source
// drops from its window at or after the watched offset is first searched
// for candidate headers (probe.h, rules 1 to 6 with the archive's end
// unknown; one whose successor is at hand and cannot follow an entry is
// none): the first INPUT_CANDIDATES found are kept with their header
// bytes, so that a search for a header that starts behind the window can
// still be answered when the dropped bytes held at most that many.
//
// No stdio, no run-wide state: the caller owns the record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/archive/probe.h"
#include "core/coding/block_io.h"

// Reads up to want bytes at offset into bytes and returns the count (0 at
// or past the end), or -1 on failure with errno set.
using ReadAtFunction = long (*)(void* context, std::int64_t offset, std::uint8_t* bytes, std::size_t want);
constexpr std::int64_t NO_SIZE = INT64_MAX;

constexpr std::size_t INPUT_BLOCK = 64 * 1024;
// The look-back window of a forward-only source: 4 MiB, and the block
// being filled.
constexpr std::size_t INPUT_WINDOW = 4 << 20;
constexpr int INPUT_WINDOW_BLOCKS = static_cast<int>(INPUT_WINDOW / INPUT_BLOCK) + 1;
constexpr std::size_t INPUT_SMALL_BLOCK = 4096;  // a positioned source's blocks
constexpr int INPUT_CACHED_BLOCKS = 16;
constexpr std::size_t INPUT_DIRECT = 16 * 1024;
constexpr int INPUT_CANDIDATES = 64;

// A candidate header met in bytes a forward-only source dropped.
struct DroppedCandidate {
    std::int64_t offset = 0;
    std::uint8_t bytes[HEADER_WINDOW] = {};
};

struct ArchiveInput {
    // The source: read_at for a positioned one, else read (forward only).
    ReadAtFunction read_at = nullptr;
    ReadFunction read = nullptr;
    void* context = nullptr;
    // The archive's length: given for a positioned source (NO_SIZE when it
    // cannot be told); a forward-only source sets it when its bytes end.
    // Readers that find the bytes ending earlier lower it.
    std::int64_t size = NO_SIZE;
    bool beyond_window = false;  // a read wanted bytes the window no longer held

    // The kept blocks: slot i holds block_at[i] (a multiple of
    // INPUT_BLOCK; -1: empty) with block_count[i] bytes.
    std::unique_ptr<std::uint8_t[]> memory;
    int slots = 0;
    std::int64_t block_at[INPUT_WINDOW_BLOCKS] = {};
    std::size_t block_count[INPUT_WINDOW_BLOCKS] = {};
    int next_slot = 0;          // positioned: the slot filled next
    std::int64_t read_end = 0;  // forward: bytes taken from the source so far
    bool ended = false;         // forward: the source gave its last byte
    // forward: the watch, and what it found in dropped bytes.
    std::int64_t watch_from = -1;
    int watch_byte = -1;          // the byte at watch_from, once dropped
    std::int64_t dropped_to = 0;  // bytes before this are out of the window
    DroppedCandidate candidates[INPUT_CANDIDATES];
    int candidate_count = 0;
    bool candidates_lost = false;  // more were dropped than could be kept
};

// Sets the record up over a positioned source of size bytes (NO_SIZE:
// unknown), or over a forward-only one; earlier state is dropped, memory
// kept.
void input_open_at(ArchiveInput& input, ReadAtFunction read_at, void* context, std::int64_t size);
void input_open_forward(ArchiveInput& input, ReadFunction read, void* context);

// Sets the record up over a descriptor: a regular file is read at offsets
// (its size taken now), anything else forward from where it stands.
// Returns false, errno set, when the descriptor cannot be looked at.
bool input_open_descriptor(ArchiveInput& input, int fd);

// Gives back the record's memory (it may be set up again).
void input_close(ArchiveInput& input);

// True when the source is forward only.
inline bool input_forward(const ArchiveInput& input) { return input.read_at == nullptr; }

// Reads up to want bytes at offset (fewer only where the bytes end).
// Returns the count, or -1 with errno set: the source failed, memory could
// not be had (ENOMEM), or the bytes lie behind the window (ESPIPE, and
// beyond_window set).
long input_read_at(ArchiveInput& input, std::int64_t offset, std::uint8_t* bytes, std::size_t want);

// Reads like input_read_at, straight from a positioned source and keeping
// nothing, so that any thread may call it while the owner reads on (the
// source's function must allow that, as pread does). -1 with ESPIPE for a
// forward-only source.
long input_read_direct(const ArchiveInput& input, std::int64_t offset, std::uint8_t* bytes, std::size_t want);

// Makes the source's length known up to offset: a forward-only source
// whose end was not met reads on until it holds the byte before offset or
// ends. False, errno set, when that fails.
bool input_reach(ArchiveInput& input, std::int64_t offset);

// Forgets the blocks a positioned source kept: the next reads see the
// source as it is then. Nothing for a forward-only source.
void input_forget_kept(ArchiveInput& input);

// Watches a forward-only source from offset on (-1: no watch); the
// candidates found so far are forgotten.
void input_watch(ArchiveInput& input, std::int64_t from);

// The offset before which a forward-only source no longer holds bytes (0
// for a positioned one).
inline std::int64_t input_kept_from(const ArchiveInput& input) {
    return input_forward(input) ? input.dropped_to : 0;
}
