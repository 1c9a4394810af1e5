// Packing driver: turns one file into a member's coded bytes with the
// smallest method, in a single analysis pass feeding every coder.
//
// The coding state lives in a PackContext the caller owns: one for the
// main thread (kept by pack_member) and one per worker thread, so that a
// worker can code a member into a Staging (pack_into_staging) while the
// main thread writes another. Both routes produce the same coded bytes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "program/archive/archive.h"
#include "program/cli/staging.h"

// Coded bytes held back while a member's header is not yet known.
constexpr std::size_t HELD_SIZE = 64 * 1024;

// The settings packing reads: the switches of the run.
struct PackSettings {
    bool image_mode = true;    // off: every LF of the file is stored as CR LF
    bool store_only = false;   // S: every member stored
    bool squash = false;       // Q: LZW codes of up to 13 bits on the plain bytes
    bool special_mode = false; // K: the four sizes are noted
    bool show_notes = true;    // the progress notes are made
    const std::uint8_t* key = nullptr;  // G: the password scrambling the coded bytes
    std::size_t key_size = 0;           // 0: no scrambling
    // Large files may have their LZW coding on a thread of its own (when a
    // second core may be used and the caller is not itself one of many
    // workers).
    bool lzw_pipe = false;
};

// The settings of this run's options (valid while options stand).
PackSettings pack_settings_from_options();

// The progress notes of one member, as text in place of printing, so that
// a worker can hand them to the main thread. Long enough for every note
// of one member; text past the end is dropped, never written out of bounds.
struct PackNotes {
    char text[256];
    std::size_t length = 0;
};

// Coding state and buffers of one packing thread; about 420 KB.
struct PackContext;

// A fresh context, or nullptr when memory cannot be had. Never throws.
PackContext* pack_context_new();
void pack_context_free(PackContext* context);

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
// With notes given, the progress notes (the done line included) are put
// there instead of on standard output.
int pack_member(std::FILE* source, std::FILE* archive, EntryHeader& header, bool* header_written = nullptr,
                PackNotes* notes = nullptr);

// What pack_into_staging made of a file.
enum class StagedResult : std::uint8_t {
    done,            // the coded bytes are staged; method, crc, length and size hold
    unreadable,      // pack_member would have returned -1 (read error, file changed, too long)
    staging_failed,  // the staging could not take the bytes: the file is to be packed again
    stopped,         // cancelled or the workers were stopped: nothing holds
};

struct StagedMember {
    StagedResult result = StagedResult::stopped;
    std::uint64_t staged_at = 0;  // where the member's coded bytes begin in the staging
    std::uint8_t method = 0;
    std::uint16_t crc = 0;
    std::int32_t length = 0;
    std::int32_t size = 0;
    // The notes pack_member would have printed up to its return, the done
    // line left out (print_done_note makes it once the member is written).
    PackNotes notes;
};

// Codes the source file (open for binary reading at its start) into
// staging, which is cleared first: exactly the bytes pack_member writes
// after the member's header, scrambled when settings have a key. Runs on
// any thread: no printing, no run-wide state, no end of the run; it
// returns when *cancel (if given) or workers_stopping() becomes true, at
// the next block. The staging keeps what was written; on anything but
// done its bytes mean nothing.
void pack_into_staging(PackContext& context, const PackSettings& settings, std::FILE* source, Staging& staging,
                       const std::atomic<bool>* cancel, StagedMember& member);

// As pack_into_staging, but the member's coded bytes go after those
// already staged (member.staged_at), which stay as they were whatever
// happens to this member: several files coded one after the other into
// one staging. A staging that has failed takes no more bytes: a member
// that has any is staging_failed too.
void pack_onto_staging(PackContext& context, const PackSettings& settings, std::FILE* source, Staging& staging,
                       const std::atomic<bool>* cancel, StagedMember& member);

// Prints the last note of a member written (N off): its saving in percent.
void print_done_note(const EntryHeader& header);

// The method for the four sizes of the analysis pass: storing unless a
// method is strictly smaller than the length; among the coded methods a
// tie goes to squeezing over packing and to LZW (CRUNCHED_8, or SQUASHED
// with squash) over both.
std::uint8_t choose_method(std::int64_t length, std::int64_t packed_size, std::int64_t squeezed_size,
                           std::int64_t crunched_size, bool squash);

// Fills the context's packing block with the next block of the source (LF
// becomes CR LF in text mode) and returns its byte count, 0 at the end of
// the file, after a read error (which the packing then reports) or once
// the packing was asked to stop. Updates the running CRC and length.
std::size_t read_source_block(PackContext& context, std::FILE* source);
