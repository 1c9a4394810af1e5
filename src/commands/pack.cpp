// Packing driver: one file into one member, with the smallest method.
//
// One reading pass feeds every block at once to the run-length coder, the
// squeeze frequency count and the LZW coder; the LZW output streams into
// the archive as it is produced. After the pass the four sizes are known.
// If LZW won, its last bytes are flushed; otherwise the driver seeks back
// to the member's start and writes the winner: from the buffers for a
// file shorter than one block, by reading the file again for a longer
// one. All coded bytes go out through write_coded_block, which scrambles
// them when a password is set; the coders' state and buffers live in one
// record (PackRecords). A failed write ends the run with its errno.
//
// Every read of the file is checked: a read error is never taken for
// the end of the file. The second reading computes the CRC and length
// again; a file that changed between the two readings (or grew past what
// the header's 32-bit length holds) is reported to the caller as
// unreadable, and its member must be dropped.

#include "commands/pack.h"

#include <algorithm>
#include <cstring>

#include "archive/crc.h"
#include "cli/run_state.h"
#include "coding/lzw.h"
#include "coding/rle.h"
#include "coding/squeeze.h"
#include "commands/lzw_pipe.h"

#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <new>

namespace {

// ---------------------------------------------------------------------------
// Running values of the member being packed
// ---------------------------------------------------------------------------

std::uint16_t running_crc = 0;
std::int64_t running_length = 0;
bool crc_wanted = true;
// Set when a read of the source failed; the reading then ends there.
bool source_failed = false;

// Largest length the header's signed 32-bit field can hold.
constexpr std::int64_t MAX_LENGTH = INT32_MAX;

// Text mode reads the file through this staging block, so that the LF to
// CR LF conversion works on runs rather than on single stdio calls.
constexpr std::size_t STAGE_SIZE = 16384;
std::uint8_t stage[STAGE_SIZE];
std::size_t stage_position = 0;
std::size_t stage_length = 0;
bool lf_pending = false;

// The coders' state and work buffers for one member at a time: allocated
// on the first member and kept for the run.
struct PackRecords {
    std::uint8_t block[BLOCK_SIZE];            // the source block
    std::uint8_t packed[PACKING_BUFFER_SIZE];  // its run-length form
    RleRunState rle;
    SqueezeEncoder squeeze;
    LzwEncoder lzw;
    CodedOutput coded;
    std::uint8_t held[HELD_SIZE];  // coded bytes held back until the header is known
    LzwPipe lzw_pipe;            // the LZW coder on a thread of its own, for large files
};

// Files of at least this many bytes have their LZW coding run on a thread
// of its own when the run may use more than one core: below it, starting
// the thread costs more than it saves.
constexpr std::int64_t LZW_PIPE_MIN_SIZE = 1 << 20;

// True when the source is a file large enough for the LZW pipe and the
// run may use a second core.
bool wants_lzw_pipe(std::FILE* source) {
    if (options.workers < 2) return false;
    struct stat status {};
    return ::fstat(::fileno(source), &status) == 0 && status.st_size >= LZW_PIPE_MIN_SIZE;
}
PackRecords* records = nullptr;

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
HeldOutput held_output;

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

// A failed write of coded bytes ends the run with the errno of that write.
void check_written(const CodedOutput& coded) {
    if (coded.fault.ok()) return;
    if (held_output.header_failed) {
        errno = held_output.header_errno;
        fatal_error("Write fail");
    }
    errno = coded.fault.saved_errno;
    fatal_error("Write failed");
}

constexpr std::uint8_t CR = 0x0D;
constexpr std::uint8_t LF = 0x0A;

// Starts a new reading pass over a file at its start.
void start_reading(bool with_crc = true) {
    crc_wanted = with_crc;
    source_failed = false;
    running_crc = 0;
    running_length = 0;
    stage_position = 0;
    stage_length = 0;
    lf_pending = false;
}

// Text mode: fills input_buffer with the file's bytes, every LF stored as
// CR LF; the pair may be split between two blocks.
std::size_t read_text_block(std::uint8_t* input_buffer, std::FILE* source) {
    std::size_t n = 0;
    while (n < BLOCK_SIZE) {
        if (lf_pending) {
            input_buffer[n++] = LF;
            lf_pending = false;
            continue;
        }
        if (stage_position == stage_length) {
            stage_length = std::fread(stage, 1, STAGE_SIZE, source);
            stage_position = 0;
            if (stage_length == 0) break;
        }
        const std::uint8_t* from = stage + stage_position;
        std::size_t room = std::min(stage_length - stage_position, BLOCK_SIZE - n);
        const auto* lf = static_cast<const std::uint8_t*>(std::memchr(from, LF, room));
        std::size_t run = lf == nullptr ? room : static_cast<std::size_t>(lf - from);
        std::memcpy(input_buffer + n, from, run);
        n += run;
        stage_position += run;
        if (lf != nullptr) {
            // run < room <= BLOCK_SIZE - n: there is room for the CR.
            input_buffer[n++] = CR;
            stage_position += 1;
            lf_pending = true;
        }
    }
    return n;
}

// True when the reading just finished gave the same bytes as the one
// that filled in the header: no read error, same length, same CRC.
bool same_reading(const EntryHeader& header) {
    return !source_failed && running_length == header.length && running_crc == header.crc;
}

std::int64_t saving_percent(std::int64_t size, std::int64_t length) {
    return length == 0 ? 0 : 100 - (size * 100) / length;
}

void note(const char* text, bool flush) {
    if (!options.show_notes) return;
    std::fputs(text, stdout);
    if (flush) std::fflush(stdout);
}

}  // namespace

// ---------------------------------------------------------------------------
// Block routines
// ---------------------------------------------------------------------------

std::size_t read_source_block(std::FILE* source) {
    if (source_failed) return 0;
    std::uint8_t* const input_buffer = records->block;
    std::size_t n = options.image_mode ? std::fread(input_buffer, 1, BLOCK_SIZE, source) : read_text_block(input_buffer, source);
    if (std::ferror(source)) {
        source_failed = true;
        return 0;
    }
    if (crc_wanted) running_crc = add_crc(running_crc, n, input_buffer);
    running_length += static_cast<std::int64_t>(n);
    return n;
}


// ---------------------------------------------------------------------------
// The member
// ---------------------------------------------------------------------------

std::uint8_t choose_method(std::int64_t length, std::int64_t packed_size, std::int64_t squeezed_size,
                           std::int64_t crunched_size, bool squash) {
    // Storing wins every tie with the file's own length; among the coded
    // methods a tie goes to the later one in this order.
    if (length <= packed_size && length <= squeezed_size && length <= crunched_size) return STORED;
    if (packed_size < crunched_size && packed_size < squeezed_size) return PACKED;
    if (squeezed_size < crunched_size) return SQUEEZED;
    return squash ? SQUASHED : CRUNCHED_8;
}

int pack_member(std::FILE* source, std::FILE* archive_stream, EntryHeader& header, bool* header_written) {
    off_t start = ::ftello(archive_stream);
    if (start < 0) fatal_error("Write fail");
    if (records == nullptr) {
        records = new (std::nothrow) PackRecords;
        if (records == nullptr) fatal_error("Out of memory");
    }
    PackRecords& r = *records;
    std::uint8_t* const input_buffer = r.block;
    std::uint8_t* const packing_buffer = r.packed;
    CodedOutput& coded = r.coded;
    coded.sink = ByteSink{write_stream, archive_stream};
    held_output.header_failed = false;
    if (header_written != nullptr) {
        held_output = HeldOutput{r.held, 0, false, false, 0, 0, archive_stream, &header, current_method};
        coded.sink = ByteSink{write_held, &held_output};
    }
    coded.scrambler = Scrambler{reinterpret_cast<const std::uint8_t*>(options.password.data()),
                                options.has_password ? options.password.size() : 0, 0};
    coded.fault = Fault{};
    std::int64_t packed_size = 0;
    std::int64_t squeezed_size = 0;
    std::int64_t crunched_size = 0;

    start_reading();
    if (options.store_only) {
        packed_size = squeezed_size = crunched_size = 1;
    } else {
        // The analysis pass: every coder sees every block once.
        note(" analyzing, ", true);
        r.rle = RleRunState{};
        coded.scrambler.position = 0;
        squeeze_start(r.squeeze);
        const bool piped = wants_lzw_pipe(source);
        std::size_t n = read_source_block(source);
        if (n > 0) {
            crunch_start(r.lzw, options.squash, input_buffer);
            // With the pipe running, the LZW record and the coded output
            // are its thread's until lzw_pipe_finish.
            const bool on_pipe = piped && lzw_pipe_start(r.lzw_pipe, r.lzw, coded);
            for (;;) {
                std::size_t coded_count = rle_encode(r.rle, input_buffer, n, packing_buffer);
                packed_size += static_cast<std::int64_t>(coded_count);
                const std::uint8_t* lzw_input = options.squash ? input_buffer : packing_buffer;
                const std::size_t lzw_count = options.squash ? n : coded_count;
                if (on_pipe) {
                    lzw_pipe_block(r.lzw_pipe, lzw_input, lzw_count);
                    squeeze_count(r.squeeze, packing_buffer, coded_count);
                } else {
                    squeeze_count(r.squeeze, packing_buffer, coded_count);
                    crunch_block(r.lzw, lzw_input, lzw_count, coded);
                    check_written(coded);
                }
                if (n < BLOCK_SIZE) break;
                n = read_source_block(source);
            }
            crunched_size = on_pipe ? lzw_pipe_finish(r.lzw_pipe) : crunch_finish(r.lzw, coded);
            check_written(coded);
            // Squeezing can win only where its floor is below the LZW size
            // and not above the packed size; elsewhere the floor decides
            // the choice as the exact size would, and the code is not
            // built. K shows the exact size, so it always builds.
            const std::int64_t floor = squeeze_size_floor(r.squeeze);
            if (options.special_mode || (floor < crunched_size && floor <= packed_size))
                squeezed_size = squeeze_build(r.squeeze);
            else
                squeezed_size = floor;
        }
    }

    if (source_failed || running_length > MAX_LENGTH) return -1;
    header.crc = running_crc;
    header.length = static_cast<std::int32_t>(running_length);
    const std::int64_t length = running_length;
    const bool read_again = options.store_only || length >= static_cast<std::int64_t>(BLOCK_SIZE);
    if (length >= static_cast<std::int64_t>(BLOCK_SIZE)) {
        if (::fseeko(source, 0, SEEK_SET) != 0) return -1;
        r.rle = RleRunState{};
    }

    if (options.special_mode && options.show_notes)
        std::printf("\n\tS:%ld  P:%ld  S:%ld\t C:%ld,\t ", static_cast<long>(length), static_cast<long>(packed_size),
                    static_cast<long>(squeezed_size), static_cast<long>(crunched_size));

    current_method = choose_method(length, packed_size, squeezed_size, crunched_size, options.squash);
    switch (current_method) {
        case STORED: note("storing, ", true); break;
        case PACKED: note("packing, ", true); break;
        case SQUEEZED: note("squeezing, ", true); break;
        default: note(options.squash ? "squashed, " : "crunched, ", false); break;
    }

    std::int64_t size = 0;
    if (current_method == CRUNCHED_8 || current_method == SQUASHED) {
        // The LZW output has been going into the archive all along, and the
        // scrambler runs on unbroken from the analysis pass.
        crunch_flush(r.lzw, coded);
        size = crunched_size;
    } else {
        if (header_written != nullptr && !held_output.spilled) {
            held_output.count = 0;  // the LZW bytes never reached the archive
        } else {
            if (header_written != nullptr) start = held_output.coded_start;
            if (::fseeko(archive_stream, start, SEEK_SET) != 0) fatal_error("Write fail");
        }
        coded.scrambler.position = 0;
        if (!read_again) {
            // One block: every coded form is still in the buffers.
            if (current_method == STORED) {
                write_coded_block(coded, input_buffer, static_cast<std::size_t>(length));
                size = length;
            } else if (current_method == PACKED) {
                write_coded_block(coded, packing_buffer, static_cast<std::size_t>(packed_size));
                size = packed_size;
            } else {
                size = squeeze_write_tree(r.squeeze);
                size += squeeze_encode(r.squeeze, packing_buffer, static_cast<std::size_t>(packed_size), 0, coded);
            }
        } else if (current_method == STORED) {
            start_reading();
            std::size_t n;
            while ((n = read_source_block(source)) != 0 && write_coded_block(coded, input_buffer, n)) {
            }
            check_written(coded);
            if (!options.store_only && !same_reading(header)) return -1;
            if (source_failed || running_length > MAX_LENGTH) return -1;
            header.crc = running_crc;
            header.length = static_cast<std::int32_t>(running_length);
            size = running_length;
        } else if (current_method == PACKED) {
            start_reading();
            std::size_t n;
            do {
                n = read_source_block(source);
                const std::size_t coded_count = rle_encode(r.rle, input_buffer, n, packing_buffer);
                write_coded_block(coded, packing_buffer, coded_count);
                check_written(coded);
                size += static_cast<std::int64_t>(coded_count);
            } while (n != 0);
            if (!same_reading(header)) return -1;
        } else {
            start_reading();
            size = squeeze_write_tree(r.squeeze);
            std::size_t n;
            do {
                n = read_source_block(source);
                const std::size_t coded_count = rle_encode(r.rle, input_buffer, n, packing_buffer);
                size += squeeze_encode(r.squeeze, packing_buffer, coded_count, n, coded);
                check_written(coded);
            } while (n != 0);
            if (!same_reading(header)) return -1;
        }
    }
    check_written(coded);
    header.size = static_cast<std::int32_t>(size);
    if (header_written != nullptr) {
        *header_written = !held_output.spilled;
        if (!held_output.spilled) {
            write_header(header, archive_stream);
            if (held_output.count > 0 && std::fwrite(held_output.bytes, 1, held_output.count, archive_stream) != held_output.count)
                fatal_error("Write failed");
        }
    }

    if (options.show_notes)
        std::printf("done. (%ld%%)\n", static_cast<long>(saving_percent(size, static_cast<std::int64_t>(header.length))));
    return 0;
}
