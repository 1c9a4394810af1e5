// Staging: where a worker puts a member's bytes until the one writing
// thread takes them, in order.
//
// The bytes go into memory up to STAGING_MEMORY; past it, everything goes
// on into an unnamed temporary file (O_TMPFILE, 0600, gone with its
// descriptor, so no signal or crash leaves it behind), created on first
// need in the directory the staging was given. Memory stays bounded
// whatever the member's size. A staging that cannot spill (no such
// directory, a full disk, a failed write) fails as a value; the caller
// then does the member itself, the way a run without workers does, so
// that a failing temporary file never changes what the run writes.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/coding/block_io.h"

// Bytes a staging keeps in memory before it spills.
constexpr std::size_t STAGING_MEMORY = 256 * 1024;

struct Staging {
    std::string spill_directory;   // where the unnamed file is made; empty: no spilling
    std::uint8_t* memory = nullptr;  // STAGING_MEMORY bytes once needed
    std::size_t in_memory = 0;       // bytes held in memory
    int spill_fd = -1;               // the unnamed file, -1 until needed
    std::uint64_t spilled = 0;       // bytes written to it (they follow the memory bytes)
    bool failed = false;             // memory or the spill could not be had, or a write failed
    int saved_errno = 0;             // errno of that failure
};

// Bytes staged so far.
inline std::uint64_t staged_size(const Staging& staging) { return staging.in_memory + staging.spilled; }

// A WriteFunction that appends to the Staging its context points to.
// Returns 0, or -1 with errno set (and the staging marked failed) when
// memory or the spill file cannot be had or a write to it fails.
int staging_write(void* context, const std::uint8_t* bytes, std::size_t count);

// A ByteSink that appends to staging.
inline ByteSink staging_sink(Staging& staging) { return ByteSink{staging_write, &staging}; }

// Forgets what was staged (memory and spill file kept for reuse) and
// clears a failure.
void staging_clear(Staging& staging);

// Forgets the staged bytes past the first size (nothing when fewer are
// staged), so that the next write goes on from there; the bytes before
// size stay as they were, and so does a failure. Lets one member's bytes
// be taken back without touching those of the members staged before it.
void staging_truncate(Staging& staging, std::uint64_t size);

// Hands the staged bytes [from, to) to sink in order, in blocks of at
// most BLOCK_SIZE bytes. Returns 0, or -1 with errno set when reading the
// spill back failed (the sink got part of them) or the sink failed.
int staging_copy(const Staging& staging, std::uint64_t from, std::uint64_t to, ByteSink sink);

// Gives back the memory and closes the spill file. The staging may be
// used again afterwards.
void staging_release(Staging& staging);
