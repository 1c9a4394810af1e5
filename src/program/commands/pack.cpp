// Packing driver: one file into one member, with the smallest method.
//
// One reading pass feeds every block at once to the run-length coder, the
// squeeze frequency count and the LZW coder; the LZW output streams into
// the target as it is produced. After the pass the four sizes are known.
// If LZW won, its last bytes are flushed; otherwise the target is taken
// back to the member's start and the winner written: from the buffers for
// a file shorter than one block, by reading the file again for a longer
// one. All coded bytes go out through write_coded_block, which scrambles
// them when a password is set.
//
// Every read of the file is checked: a read error is never taken for
// the end of the file. The second reading computes the CRC and length
// again; a file that changed between the two readings (or grew past what
// the header's 32-bit length holds) is reported to the caller as
// unreadable, and its member must be dropped.
//
// pack_coded is the one packing routine. It keeps everything in the
// PackContext it is given, reads nothing run-wide but the workers' stop
// flag, and returns its failures as values: pack_member runs it on the
// main thread into the archive (printing its notes and ending the run on
// a failed write, as a command does), pack_into_staging on a worker into
// a Staging (the notes kept as text, a failed write a value).

#include "program/commands/pack.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "core/archive/crc.h"
#include "program/cli/run_state.h"
#include "program/cli/workers.h"
#include "core/coding/lzw.h"
#include "core/coding/rle.h"
#include "core/coding/squeeze.h"
#include "program/commands/lzw_pipe.h"

#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <new>

// Largest length the header's signed 32-bit field can hold.
constexpr std::int64_t MAX_LENGTH = INT32_MAX;

// Text mode reads the file through this staging block, so that the LF to
// CR LF conversion works on runs rather than on single stdio calls.
constexpr std::size_t STAGE_SIZE = 16384;

struct PackContext {
    // The coders' state and work buffers for one member at a time.
    std::uint8_t block[BLOCK_SIZE];            // the source block
    std::uint8_t packed[PACKING_BUFFER_SIZE];  // its run-length form
    RleRunState rle;
    SqueezeEncoder squeeze;
    LzwEncoder lzw;
    CodedOutput coded;
    std::uint8_t held[HELD_SIZE];  // coded bytes held back until the header is known (pack_member)
    LzwPipe lzw_pipe;              // the LZW coder on a thread of its own, for large files

    // Running values of the reading pass.
    std::uint16_t running_crc = 0;
    std::int64_t running_length = 0;
    bool crc_wanted = true;
    bool source_failed = false;  // a read failed (or a stop was asked): the reading ends there
    bool image_mode = true;
    const std::atomic<bool>* cancel = nullptr;
    bool stopped = false;  // the reading ended because a stop was asked

    // Text mode's reading block.
    std::uint8_t stage[STAGE_SIZE];
    std::size_t stage_position = 0;
    std::size_t stage_length = 0;
    bool lf_pending = false;
};

namespace {

// Files of at least this many bytes have their LZW coding run on a thread
// of its own when the settings allow it: below it, starting the thread
// costs more than it saves.
constexpr std::int64_t LZW_PIPE_MIN_SIZE = 1 << 20;

// True when the source is a file large enough for the LZW pipe.
bool wants_lzw_pipe(const PackSettings& s, std::FILE* source) {
    if (!s.lzw_pipe) return false;
    struct stat status {};
    return ::fstat(::fileno(source), &status) == 0 && status.st_size >= LZW_PIPE_MIN_SIZE;
}

// The main thread's context, allocated on the first member and kept for
// the run.
PackContext* main_context = nullptr;

// Coded bytes on their way to the archive while the member's header is
// not yet written: they are held until the header is final, or, once they
// outgrow the hold, a provisional header goes first and they follow it
// straight into the archive (the caller then writes the final header over
// the provisional one).
// It may run on the LZW pipe's thread: it ends nothing itself, and
// keeps a failure of the provisional header for the caller to report.
struct HeldOutput {
    std::uint8_t* bytes;
    std::size_t count;
    bool spilled;            // the provisional header and the bytes went out
    bool header_failed;      // the provisional header could not be written (errno kept)
    int header_errno;
    off_t coded_start;       // where the coded bytes begin, once spilled
    std::FILE* archive;
    const EntryHeader* header;
    std::uint8_t method;     // the provisional header's method
};

int write_held(void* context, const std::uint8_t* bytes, std::size_t count) {
    auto* held = static_cast<HeldOutput*>(context);
    if (!held->spilled && count <= HELD_SIZE - held->count) {
        std::memcpy(held->bytes + held->count, bytes, count);
        held->count += count;
        return 0;
    }
    errno = 0;
    if (!held->spilled) {
        if (!put_header(*held->header, held->method, held->archive) ||
            (held->coded_start = ::ftello(held->archive)) < 0) {
            held->header_failed = true;
            held->header_errno = errno;
            return -1;
        }
        held->spilled = true;
        if (held->count > 0 && std::fwrite(held->bytes, 1, held->count, held->archive) != held->count) {
            if (errno == 0) errno = EIO;
            return -1;
        }
        held->count = 0;
    }
    if (std::fwrite(bytes, 1, count, held->archive) == count) return 0;
    if (errno == 0) errno = EIO;
    return -1;
}

int write_stream(void* context, const std::uint8_t* bytes, std::size_t count) {
    errno = 0;
    if (std::fwrite(bytes, 1, count, static_cast<std::FILE*>(context)) == count) return 0;
    if (errno == 0) errno = EIO;
    return -1;
}

constexpr std::uint8_t CR = 0x0D;
constexpr std::uint8_t LF = 0x0A;

// Starts a new reading pass over a file at its start.
void start_reading(PackContext& c, bool with_crc = true) {
    c.crc_wanted = with_crc;
    c.source_failed = false;
    c.running_crc = 0;
    c.running_length = 0;
    c.stage_position = 0;
    c.stage_length = 0;
    c.lf_pending = false;
}

// Text mode: fills input_buffer with the file's bytes, every LF stored as
// CR LF; the pair may be split between two blocks.
std::size_t read_text_block(PackContext& c, std::uint8_t* input_buffer, std::FILE* source) {
    std::size_t n = 0;
    while (n < BLOCK_SIZE) {
        if (c.lf_pending) {
            input_buffer[n++] = LF;
            c.lf_pending = false;
            continue;
        }
        if (c.stage_position == c.stage_length) {
            c.stage_length = std::fread(c.stage, 1, STAGE_SIZE, source);
            c.stage_position = 0;
            if (c.stage_length == 0) break;
        }
        const std::uint8_t* from = c.stage + c.stage_position;
        std::size_t room = std::min(c.stage_length - c.stage_position, BLOCK_SIZE - n);
        const auto* lf = static_cast<const std::uint8_t*>(std::memchr(from, LF, room));
        std::size_t run = lf == nullptr ? room : static_cast<std::size_t>(lf - from);
        std::memcpy(input_buffer + n, from, run);
        n += run;
        c.stage_position += run;
        if (lf != nullptr) {
            // run < room <= BLOCK_SIZE - n: there is room for the CR.
            input_buffer[n++] = CR;
            c.stage_position += 1;
            c.lf_pending = true;
        }
    }
    return n;
}

// True when the reading just finished gave the same bytes as the one
// that filled in the header: no read error, same length, same CRC.
bool same_reading(const PackContext& c, const EntryHeader& header) {
    return !c.source_failed && c.running_length == header.length && c.running_crc == header.crc;
}

std::int64_t saving_percent(std::int64_t size, std::int64_t length) {
    return length == 0 ? 0 : 100 - (size * 100) / length;
}

// Where the notes of one member go: standard output (flushed where the
// reader should see them at once), or a PackNotes.
struct NoteOutput {
    bool show = true;
    PackNotes* notes = nullptr;  // nullptr: standard output
};

void note(const NoteOutput& out, const char* text, bool flush) {
    if (!out.show) return;
    if (out.notes == nullptr) {
        std::fputs(text, stdout);
        if (flush) flush_progress();
        return;
    }
    PackNotes& n = *out.notes;
    const std::size_t room = sizeof n.text - 1 - n.length;
    const std::size_t count = std::min(std::strlen(text), room);
    std::memcpy(n.text + n.length, text, count);
    n.length += count;
    n.text[n.length] = '\0';
}

__attribute__((format(printf, 2, 3))) void note_format(const NoteOutput& out, const char* format, ...) {
    char text[sizeof(PackNotes::text)];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    note(out, text, false);
}

// Where the coded bytes go, and how they are taken back to the member's
// start when the LZW bytes of the analysis pass lose.
struct PackTarget {
    ByteSink sink;
    int (*restart)(void* context) = nullptr;  // 0, or -1 with errno set
    void* context = nullptr;
};

enum class PackStatus : std::uint8_t { done, unreadable, write_failed, restart_failed, stopped };

struct PackOutcome {
    PackStatus status = PackStatus::done;
    int saved_errno = 0;
    bool method_chosen = false;
    std::uint8_t method = 0;
};

PackOutcome failed_write(const CodedOutput& coded, const PackOutcome& so_far) {
    PackOutcome outcome = so_far;
    outcome.status = PackStatus::write_failed;
    outcome.saved_errno = coded.fault.saved_errno;
    return outcome;
}

PackOutcome unreadable(const PackContext& c, const PackOutcome& so_far) {
    PackOutcome outcome = so_far;
    outcome.status = c.stopped ? PackStatus::stopped : PackStatus::unreadable;
    return outcome;
}

// Codes the source into the target: the one packing routine of both
// routes. Fills header.crc, header.length and header.size on done. Prints
// nothing but the notes up to the method's one (the done line is the
// caller's); stops at the first failure and returns it.
PackOutcome pack_coded(PackContext& c, const PackSettings& s, std::FILE* source, const PackTarget& target,
                       EntryHeader& header, const NoteOutput& notes) {
    std::uint8_t* const input_buffer = c.block;
    std::uint8_t* const packing_buffer = c.packed;
    CodedOutput& coded = c.coded;
    coded.sink = target.sink;
    coded.scrambler = Scrambler{s.key, s.key_size, 0};
    coded.fault = Fault{};
    c.image_mode = s.image_mode;
    c.stopped = false;
    PackOutcome outcome;
    std::int64_t packed_size = 0;
    std::int64_t squeezed_size = 0;
    std::int64_t crunched_size = 0;

    start_reading(c);
    if (s.store_only) {
        packed_size = squeezed_size = crunched_size = 1;
    } else {
        // The analysis pass: every coder sees every block once.
        note(notes, "analyzing, ", true);
        c.rle = RleRunState{};
        coded.scrambler.position = 0;
        squeeze_start(c.squeeze);
        const bool piped = wants_lzw_pipe(s, source);
        std::size_t n = read_source_block(c, source);
        if (n > 0) {
            crunch_start(c.lzw, s.squash, input_buffer);
            // With the pipe running, the LZW record and the coded output
            // are its thread's until lzw_pipe_finish.
            const bool on_pipe = piped && lzw_pipe_start(c.lzw_pipe, c.lzw, coded);
            for (;;) {
                std::size_t coded_count = rle_encode(c.rle, input_buffer, n, packing_buffer);
                packed_size += static_cast<std::int64_t>(coded_count);
                const std::uint8_t* lzw_input = s.squash ? input_buffer : packing_buffer;
                const std::size_t lzw_count = s.squash ? n : coded_count;
                if (on_pipe) {
                    lzw_pipe_block(c.lzw_pipe, lzw_input, lzw_count);
                    squeeze_count(c.squeeze, packing_buffer, coded_count);
                } else {
                    squeeze_count(c.squeeze, packing_buffer, coded_count);
                    crunch_block(c.lzw, lzw_input, lzw_count, coded);
                    if (!coded.fault.ok()) return failed_write(coded, outcome);
                }
                if (n < BLOCK_SIZE) break;
                n = read_source_block(c, source);
            }
            crunched_size = on_pipe ? lzw_pipe_finish(c.lzw_pipe) : crunch_finish(c.lzw, coded);
            if (!coded.fault.ok()) return failed_write(coded, outcome);
            // Squeezing can win only where its floor is below the LZW size
            // and not above the packed size; elsewhere the floor decides
            // the choice as the exact size would, and the code is not
            // built. K shows the exact size, so it always builds.
            const std::int64_t floor = squeeze_size_floor(c.squeeze);
            if (s.special_mode || (floor < crunched_size && floor <= packed_size))
                squeezed_size = squeeze_build(c.squeeze);
            else
                squeezed_size = floor;
        }
    }

    if (c.source_failed || c.running_length > MAX_LENGTH) return unreadable(c, outcome);
    header.crc = c.running_crc;
    header.length = static_cast<std::int32_t>(c.running_length);
    const std::int64_t length = c.running_length;
    const bool read_again = s.store_only || length >= static_cast<std::int64_t>(BLOCK_SIZE);
    if (length >= static_cast<std::int64_t>(BLOCK_SIZE)) {
        if (::fseeko(source, 0, SEEK_SET) != 0) return unreadable(c, outcome);
        c.rle = RleRunState{};
    }

    if (s.special_mode)
        note_format(notes, "\n\tS:%ld  P:%ld  S:%ld\t C:%ld,\t ", static_cast<long>(length),
                    static_cast<long>(packed_size), static_cast<long>(squeezed_size),
                    static_cast<long>(crunched_size));

    const std::uint8_t method = choose_method(length, packed_size, squeezed_size, crunched_size, s.squash);
    outcome.method_chosen = true;
    outcome.method = method;
    switch (method) {
        case STORED: note(notes, "storing, ", true); break;
        case PACKED: note(notes, "packing, ", true); break;
        case SQUEEZED: note(notes, "squeezing, ", true); break;
        default: note(notes, s.squash ? "squashed, " : "crunched, ", false); break;
    }

    std::int64_t size = 0;
    if (method == CRUNCHED_8 || method == SQUASHED) {
        // The LZW output has been going into the target all along, and the
        // scrambler runs on unbroken from the analysis pass.
        crunch_flush(c.lzw, coded);
        size = crunched_size;
    } else {
        if (target.restart(target.context) != 0) {
            outcome.status = PackStatus::restart_failed;
            outcome.saved_errno = errno;
            return outcome;
        }
        coded.scrambler.position = 0;
        if (!read_again) {
            // One block: every coded form is still in the buffers.
            if (method == STORED) {
                write_coded_block(coded, input_buffer, static_cast<std::size_t>(length));
                size = length;
            } else if (method == PACKED) {
                write_coded_block(coded, packing_buffer, static_cast<std::size_t>(packed_size));
                size = packed_size;
            } else {
                size = squeeze_write_tree(c.squeeze);
                size += squeeze_encode(c.squeeze, packing_buffer, static_cast<std::size_t>(packed_size), 0, coded);
            }
        } else if (method == STORED) {
            start_reading(c);
            std::size_t n;
            while ((n = read_source_block(c, source)) != 0 && write_coded_block(coded, input_buffer, n)) {
            }
            if (!coded.fault.ok()) return failed_write(coded, outcome);
            if (!s.store_only && !same_reading(c, header)) return unreadable(c, outcome);
            if (c.source_failed || c.running_length > MAX_LENGTH) return unreadable(c, outcome);
            header.crc = c.running_crc;
            header.length = static_cast<std::int32_t>(c.running_length);
            size = c.running_length;
        } else if (method == PACKED) {
            start_reading(c);
            std::size_t n;
            do {
                n = read_source_block(c, source);
                const std::size_t coded_count = rle_encode(c.rle, input_buffer, n, packing_buffer);
                write_coded_block(coded, packing_buffer, coded_count);
                if (!coded.fault.ok()) return failed_write(coded, outcome);
                size += static_cast<std::int64_t>(coded_count);
            } while (n != 0);
            if (!same_reading(c, header)) return unreadable(c, outcome);
        } else {
            start_reading(c);
            size = squeeze_write_tree(c.squeeze);
            std::size_t n;
            do {
                n = read_source_block(c, source);
                const std::size_t coded_count = rle_encode(c.rle, input_buffer, n, packing_buffer);
                size += squeeze_encode(c.squeeze, packing_buffer, coded_count, n, coded);
                if (!coded.fault.ok()) return failed_write(coded, outcome);
            } while (n != 0);
            if (!same_reading(c, header)) return unreadable(c, outcome);
        }
    }
    if (!coded.fault.ok()) return failed_write(coded, outcome);
    header.size = static_cast<std::int32_t>(size);
    return outcome;
}

// pack_member's way back to the member's start: the hold emptied while
// nothing went out, else the archive sought back to where the coded bytes
// began.
struct ArchiveRestart {
    std::FILE* archive;
    off_t start;
    HeldOutput* held;  // nullptr: the bytes went straight to the archive
};

int restart_archive(void* context) {
    auto& r = *static_cast<ArchiveRestart*>(context);
    if (r.held != nullptr && !r.held->spilled) {
        r.held->count = 0;  // the LZW bytes never reached the archive
        return 0;
    }
    const off_t start = r.held != nullptr ? r.held->coded_start : r.start;
    return ::fseeko(r.archive, start, SEEK_SET) != 0 ? -1 : 0;
}

// A staged member's way back to its start: the bytes staged from there
// on are dropped, those of the members before it kept.
struct StagingRestart {
    Staging* staging;
    std::uint64_t start;
};

int restart_staging(void* context) {
    const auto& r = *static_cast<const StagingRestart*>(context);
    staging_truncate(*r.staging, r.start);
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Block routines
// ---------------------------------------------------------------------------

std::size_t read_source_block(PackContext& c, std::FILE* source) {
    if (c.source_failed) return 0;
    if ((c.cancel != nullptr && c.cancel->load(std::memory_order_relaxed)) || workers_stopping()) {
        c.source_failed = true;
        c.stopped = true;
        return 0;
    }
    std::uint8_t* const input_buffer = c.block;
    std::size_t n = c.image_mode ? std::fread(input_buffer, 1, BLOCK_SIZE, source) : read_text_block(c, input_buffer, source);
    if (std::ferror(source)) {
        c.source_failed = true;
        return 0;
    }
    if (c.crc_wanted) c.running_crc = add_crc(c.running_crc, n, input_buffer);
    c.running_length += static_cast<std::int64_t>(n);
    return n;
}


// ---------------------------------------------------------------------------
// The member
// ---------------------------------------------------------------------------

PackSettings pack_settings_from_options() {
    PackSettings s;
    s.image_mode = options.image_mode;
    s.store_only = options.store_only;
    s.squash = options.squash;
    s.special_mode = options.special_mode;
    s.show_notes = options.show_notes;
    s.key = reinterpret_cast<const std::uint8_t*>(options.password.data());
    s.key_size = options.has_password ? options.password.size() : 0;
    s.lzw_pipe = options.workers >= 2;
    return s;
}

PackContext* pack_context_new() { return new (std::nothrow) PackContext; }

void pack_context_free(PackContext* context) { delete context; }

std::uint8_t choose_method(std::int64_t length, std::int64_t packed_size, std::int64_t squeezed_size,
                           std::int64_t crunched_size, bool squash) {
    // Storing wins every tie with the file's own length; among the coded
    // methods a tie goes to the later one in this order.
    if (length <= packed_size && length <= squeezed_size && length <= crunched_size) return STORED;
    if (packed_size < crunched_size && packed_size < squeezed_size) return PACKED;
    if (squeezed_size < crunched_size) return SQUEEZED;
    return squash ? SQUASHED : CRUNCHED_8;
}

void print_done_note(const EntryHeader& header) {
    if (options.show_notes)
        std::printf("done. (%ld%%)\n", static_cast<long>(saving_percent(header.size, header.length)));
}

int pack_member(std::FILE* source, std::FILE* archive_stream, EntryHeader& header, bool* header_written,
                PackNotes* notes) {
    const off_t start = ::ftello(archive_stream);
    if (start < 0) fatal_error("Write fail");
    if (main_context == nullptr) {
        main_context = pack_context_new();
        if (main_context == nullptr) fatal_error("Out of memory");
    }
    PackContext& c = *main_context;
    c.cancel = nullptr;
    HeldOutput held{c.held, 0, false, false, 0, 0, archive_stream, &header, current_method};
    ArchiveRestart restart{archive_stream, start, header_written != nullptr ? &held : nullptr};
    PackTarget target;
    target.sink = header_written != nullptr ? ByteSink{write_held, &held} : ByteSink{write_stream, archive_stream};
    target.restart = restart_archive;
    target.context = &restart;
    const PackSettings settings = pack_settings_from_options();
    const NoteOutput note_output{settings.show_notes, notes};

    const PackOutcome outcome = pack_coded(c, settings, source, target, header, note_output);
    if (outcome.method_chosen) current_method = outcome.method;
    switch (outcome.status) {
        case PackStatus::done: break;
        case PackStatus::unreadable:
        case PackStatus::stopped: return -1;
        case PackStatus::write_failed:
            if (held.header_failed) {
                errno = held.header_errno;
                fatal_error("Write fail");
            }
            errno = outcome.saved_errno;
            fatal_error("Write failed");
        case PackStatus::restart_failed: errno = outcome.saved_errno; fatal_error("Write fail");
    }
    if (header_written != nullptr) {
        *header_written = !held.spilled;
        if (!held.spilled) {
            write_header(header, archive_stream);
            if (held.count > 0 && std::fwrite(held.bytes, 1, held.count, archive_stream) != held.count)
                fatal_error("Write failed");
        }
    }

    if (notes != nullptr) {
        if (settings.show_notes)
            note_format(note_output, "done. (%ld%%)\n",
                        static_cast<long>(saving_percent(header.size, static_cast<std::int64_t>(header.length))));
    } else {
        print_done_note(header);
    }
    return 0;
}

void pack_into_staging(PackContext& context, const PackSettings& settings, std::FILE* source, Staging& staging,
                       const std::atomic<bool>* cancel, StagedMember& member) {
    staging_clear(staging);
    pack_onto_staging(context, settings, source, staging, cancel, member);
}

void pack_onto_staging(PackContext& context, const PackSettings& settings, std::FILE* source, Staging& staging,
                       const std::atomic<bool>* cancel, StagedMember& member) {
    member = StagedMember{};
    member.notes.text[0] = '\0';
    member.staged_at = staged_size(staging);
    StagingRestart restart{&staging, member.staged_at};
    context.cancel = cancel;
    PackTarget target;
    target.sink = staging_sink(staging);
    target.restart = restart_staging;
    target.context = &restart;
    EntryHeader header;
    const PackOutcome outcome =
        pack_coded(context, settings, source, target, header, NoteOutput{settings.show_notes, &member.notes});
    context.cancel = nullptr;
    member.method = outcome.method;
    switch (outcome.status) {
        case PackStatus::done:
            member.result = StagedResult::done;
            member.crc = header.crc;
            member.length = header.length;
            member.size = header.size;
            break;
        case PackStatus::unreadable: member.result = StagedResult::unreadable; break;
        case PackStatus::stopped: member.result = StagedResult::stopped; break;
        case PackStatus::write_failed:
        case PackStatus::restart_failed: member.result = StagedResult::staging_failed; break;
    }
}
