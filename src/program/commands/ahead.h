// Read-ahead for the reading commands (T, X, E, P): members decoded on
// worker threads ahead of the main loop.
//
// The main loop reads the archive as it always has: one header after the
// other (read_header), its checks and questions, then unpack_member. After
// each header it calls read_ahead_next, which runs a silent predictor (the
// core header scan on its own record, reading the archive's descriptor by
// offset, printing and counting nothing) a few entries ahead and hands
// each entry the command will decode to a worker as a job. A job reads the
// member's coded bytes itself, by offset, decodes them with a decoder
// record of its worker into its own staging (nothing when only the CRC is
// wanted), by the very call the main thread makes to decode a member
// (decode_entry_member with the run's settings, decode.h), and keeps as
// values what the main thread needs to replay the
// decoding: the fault, the CRC and length of the decoded bytes, and where
// among them each corrupt code was reported.
//
// A job is only a cache. unpack_member asks read_ahead_take for a job made
// for exactly the entry it is at (same offset, same header fields, same
// method, same kind of output) and replays it once the coded bytes it
// reads past have the digest the worker took of the bytes it decoded; it
// decodes inline, as a run without workers does, whenever there is none,
// the digests differ (the archive changed in between) or the job could
// not finish cleanly (a read of the archive failed or came up short, the
// staging could not spill, the run was stopping). A staging whose spilled
// bytes cannot be read back is finished inline, past the bytes already
// put out. A wrong prediction therefore
// costs time, never a byte of output: every message, question, write and
// exit status stays where the one-thread run has it.
//
// Small members go several to a job (up to READ_AHEAD_JOB_MEMBERS of them
// and READ_AHEAD_JOB_BYTES coded bytes), so that handing a job over costs
// little beside its decoding.
//
// Bounds: at most 2 jobs per worker in flight, each staging at most
// STAGING_MEMORY bytes in memory; members whose decoded length is past
// READ_AHEAD_LARGEST are left to the main thread when their bytes are to
// be written (staging them would write them twice; dec_pipe.h puts a
// second core to work on them there), and any size is taken when only
// their CRC is wanted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "core/archive/byte_order.h"
#include "core/archive/format.h"
#include "program/cli/staging.h"
#include "core/coding/status.h"
#include "core/coding/unpack.h"

// Decoded length past which a member that is to be written is decoded by
// the main thread.
constexpr std::int64_t READ_AHEAD_LARGEST = 4 << 20;
// Members whose bytes are to be written and that decode to fewer bytes
// than this are left to the main thread too: decoding them costs less
// than handing them out and putting their bytes back, and the main
// thread's file steps, not the decoding, set the pace of such a run.
constexpr std::int64_t READ_AHEAD_SMALLEST = 16 << 10;

// Most members, and coded bytes, one job decodes (one member at least).
constexpr int READ_AHEAD_JOB_MEMBERS = 32;
constexpr std::int64_t READ_AHEAD_JOB_BYTES = 128 * 1024;

// Most corrupt-code reports one member decoded ahead keeps; a member with
// more is decoded inline.
constexpr int READ_AHEAD_EVENTS = 4;

// A corrupt code reported while a member was decoded ahead: the fault and
// the number of the member's decoded bytes delivered before it.
struct DamageEvent {
    Fault fault;
    std::uint64_t at = 0;
};

// A 64-bit digest of a member's coded bytes, the same however they are
// cut into reads: adding a and then b gives the digest of a then b. It
// tells a job made from other bytes than the ones the main thread reads
// (the archive changed in between). Eight bytes at a time (one multiply
// each), the bytes of an unfinished word carried to the next call.
struct CodedDigest {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    std::uint64_t carry = 0;  // the unfinished word's bytes, first byte lowest
    unsigned carried = 0;     // how many (0 to 7)
    std::uint64_t count = 0;  // bytes added
};

inline std::uint64_t digest_mix(std::uint64_t hash, std::uint64_t word) {
    hash = (hash ^ word) * 0x9E3779B97F4A7C15ULL;
    return hash ^ (hash >> 29);
}

inline void digest_add(CodedDigest& digest, const std::uint8_t* bytes, std::size_t count) {
    digest.count += count;
    while (count > 0 && digest.carried != 0) {
        digest.carry |= static_cast<std::uint64_t>(*bytes++) << (8 * digest.carried);
        --count;
        if (++digest.carried == 8) {
            digest.hash = digest_mix(digest.hash, digest.carry);
            digest.carry = 0;
            digest.carried = 0;
        }
    }
    for (; count >= 8; bytes += 8, count -= 8) digest.hash = digest_mix(digest.hash, load_le64(bytes));
    for (std::size_t i = 0; i < count; ++i)
        digest.carry |= static_cast<std::uint64_t>(bytes[i]) << (8 * digest.carried++);
}

// The digest of every byte added: the unfinished word and the count
// folded in.
inline std::uint64_t digest_value(const CodedDigest& digest) {
    return digest_mix(digest_mix(digest.hash, digest.carry), digest.count);
}

// What a member decoded ahead hands back to unpack_member.
struct DecodedMember {
    MemberResult decoded;        // the decoding's (its fault never READ_FAILED or WRITE_FAILED)
    CodedDigest coded_digest;    // of every coded byte of the member, as read
    DamageEvent events[READ_AHEAD_EVENTS];
    int event_count = 0;
    // The decoded bytes: [from, to) of staging; none when only the CRC
    // was wanted.
    const Staging* staging = nullptr;
    std::uint64_t from = 0;
    std::uint64_t to = 0;
};

// Whether the command will decode an entry, by its header (the name rules
// of X, E and P; everything for T). A wrong answer only costs time.
using EntryWanted = bool (*)(void* context, const EntryHeader& header);

// Starts the read-ahead for one reading command over the open archive
// stream. with_output: the decoded bytes are wanted (X, E, P), not only
// their CRC (T). Does nothing when the run has one worker. No result; the
// read-ahead stays off when anything it needs cannot be had.
void read_ahead_begin(std::FILE* archive_stream, bool with_output, EntryWanted wanted, void* context);

// Called by the main loop after each header read_header returns, the
// stream at that entry's first coded byte (its position is only asked
// for while the read-ahead is on; one that cannot be told drops every
// job and gives nothing out). Drops
// jobs for entries the loop has passed, checks that the predictor is on
// the loop's track (else puts it back there, dropping its jobs), and hands
// out jobs up to the window. Starts the workers when a second member to
// decode is found. Never prints or ends the run.
void read_ahead_next(std::FILE* archive_stream);

// The job for the entry whose coded bytes start at coded_at, with this
// header and method, decoded with or without output, waited for and
// taken out of the window; nullptr when there is none or it did not
// finish cleanly (the caller then decodes the entry itself). What it
// points to stays valid until the next read_ahead_next or read_ahead_end.
const DecodedMember* read_ahead_take(std::int64_t coded_at, const EntryHeader& header, std::uint8_t method,
                                     bool with_output);

// Ends the read-ahead: waits for every job handed out (none may read the
// archive once it is closed) and gives back the stagings' memory.
void read_ahead_end();
