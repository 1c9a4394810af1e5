// Unpacking driver: one entry's coded bytes back into the file's bytes.
//
// Every decoder reads coded bytes only through read_member_block, which
// never reads past the entry and unscrambles, and delivers bytes only
// through write_output_block (CRC, text-mode CR LF to LF, write), directly
// or through rle_decode. unpack_member resets the per-entry state, picks
// the decoder by the entry's method, skips whatever a decoder left unread
// when it stopped early, and checks the CRC and the length: the output
// never takes more bytes than the header's length, and an entry whose
// bytes pass the CRC but number more or fewer than that fails.

#include "coding/unpack.h"

#include <cstdint>
#include <cstring>

#include "archive/crc.h"
#include "cli/names.h"
#include "cli/run_state.h"
#include "coding/lzw.h"
#include "coding/old_crunch.h"
#include "coding/rle.h"
#include "coding/squeeze.h"

std::int32_t bytes_left = 0;

namespace {

std::uint16_t running_crc = 0;  // CRC of the bytes delivered so far
bool cr_pending = false;        // text mode: a CR held back at a block end
std::int64_t delivered = 0;     // decoded bytes delivered so far
// Bytes the output may still take: while unpack_member runs, the header's
// length less those written; no limit for a decoder driven on its own.
constexpr std::int64_t NO_LIMIT = INT64_MAX;
std::int64_t room = NO_LIMIT;

constexpr std::uint8_t CR = 0x0D;
constexpr std::uint8_t LF = 0x0A;

void write_exactly(const std::uint8_t* bytes, std::size_t count, std::FILE* out) {
    if (count != 0 && std::fwrite(bytes, 1, count, out) != count) fatal_error("Write fail");
}

// Text mode: drops every CR that is followed by LF in the block, keeping
// the order; a CR ending the block is held back in cr_pending. Returns
// the new count.
std::size_t drop_cr_before_lf(std::uint8_t* bytes, std::size_t count) {
    std::size_t kept = 0;
    std::size_t i = 0;
    while (i < count) {
        auto* cr = static_cast<std::uint8_t*>(std::memchr(bytes + i, CR, count - i));
        std::size_t run = cr == nullptr ? count - i : static_cast<std::size_t>(cr - (bytes + i));
        std::memmove(bytes + kept, bytes + i, run);
        kept += run;
        i += run;
        if (i == count) break;
        // bytes[i] is a CR.
        if (i + 1 < count && bytes[i + 1] == LF) {
            i += 1;  // drop it; the LF is copied with the next run
        } else {
            bytes[kept++] = CR;
            i += 1;
        }
    }
    if (kept > 0 && bytes[kept - 1] == CR) {
        --kept;
        cr_pending = true;
    }
    return kept;
}

constexpr int FULL_BLOCK = static_cast<int>(BLOCK_SIZE);

// A block count as a size; a decoder never hands on a negative count.
std::size_t block_count(int count) { return count > 0 ? static_cast<std::size_t>(count) : 0; }

}  // namespace

int read_member_block(std::FILE* archive_stream) {
    if (bytes_left <= 0) return 0;
    std::size_t wanted = static_cast<std::size_t>(bytes_left) < BLOCK_SIZE ? static_cast<std::size_t>(bytes_left)
                                                                          : BLOCK_SIZE;
    std::size_t got = std::fread(input_buffer, 1, wanted, archive_stream);
    if (options.has_password) scramble(input_buffer, got);
    bytes_left -= static_cast<std::int32_t>(got);
    // An archive that ends inside the entry has nothing more to give.
    if (got < wanted) bytes_left = 0;
    return static_cast<int>(got);
}

void write_output_block(std::uint8_t* bytes, std::size_t count, std::FILE* out) {
    running_crc = add_crc(running_crc, count, bytes);
    delivered += static_cast<std::int64_t>(count);
    if (out == nullptr) return;
    // An entry never writes more than its header declares.
    if (static_cast<std::int64_t>(count) > room) count = static_cast<std::size_t>(room);
    room -= static_cast<std::int64_t>(count);
    if (!options.image_mode && count != 0) {
        if (cr_pending) {
            cr_pending = false;
            if (bytes[0] != LF) write_exactly(&CR, 1, out);
        }
        count = drop_cr_before_lf(bytes, count);
    }
    write_exactly(bytes, count, out);
}

int unpack_member(std::FILE* archive_stream, std::FILE* out, const EntryHeader& header) {
    cr_pending = false;
    running_crc = 0;
    rle_decode_reset();
    bytes_left = header.size;
    delivered = 0;
    room = header.length > 0 ? header.length : 0;
    const off_t entry_start = ::ftello(archive_stream);
    if (entry_start < 0) fatal_error("Cannot read archive: %s", archive.archive_name.c_str());
    const std::int64_t entry_end = static_cast<std::int64_t>(entry_start) + static_cast<std::int64_t>(header.size);
    reset_scrambler();

    // Methods 1 to 7: a producer fills a block, the consumer takes it, and
    // the first short block (even an empty one) ends the entry.
    int n;
    switch (current_method) {
    case STORED_OLD:
    case STORED:
        do {
            n = read_member_block(archive_stream);
            write_output_block(input_buffer, block_count(n), out);
        } while (n == FULL_BLOCK);
        break;
    case PACKED:
        do {
            n = read_member_block(archive_stream);
            rle_decode(input_buffer, block_count(n), out);
        } while (n == FULL_BLOCK);
        break;
    case SQUEEZED:
        unsqueeze_start(archive_stream);
        do {
            n = unsqueeze_block(archive_stream);
            rle_decode(output_buffer, block_count(n), out);
        } while (n == FULL_BLOCK);
        break;
    case CRUNCHED_5:
        old_decrunch_start(0, archive_stream);
        do {
            n = old_decrunch_block(archive_stream);
            write_output_block(output_buffer, block_count(n), out);
        } while (n == FULL_BLOCK);
        break;
    case CRUNCHED_6:
    case CRUNCHED_7:
        old_decrunch_start(current_method == CRUNCHED_7 ? 1 : 0, archive_stream);
        do {
            n = old_decrunch_block(archive_stream);
            rle_decode(output_buffer, block_count(n), out);
        } while (n == FULL_BLOCK);
        break;
    case CRUNCHED_8:
        decrunch_member(0, archive_stream, out);
        break;
    case SQUASHED:
        decrunch_member(1, archive_stream, out);
        break;
    default:
        break;
    }

    // A decoder that stopped early leaves coded bytes unread: step over
    // them, so that the stream stands at the next header.
    if (bytes_left > 0 && ::fseeko(archive_stream, static_cast<off_t>(entry_end), SEEK_SET) != 0)
        fatal_error("Cannot read archive: %s", archive.archive_name.c_str());
    bytes_left = 0;
    room = NO_LIMIT;

    // A CR that is the entry's last byte is data, not half of a CR LF.
    if (cr_pending && out != nullptr) write_exactly(&CR, 1, out);
    cr_pending = false;

    // The CRC covers every decoded byte; when it holds, the count of them
    // must still be the header's length (a length field that lies, or
    // coded bytes that decode to more).
    const bool crc_holds = running_crc == header.crc;
    if (crc_holds && delivered == header.length) return 0;
    if (options.show_warnings || options.special_mode) {
        std::printf(crc_holds ? "WARNING: File %s fails length check\n" : "WARNING: File %s fails CRC check\n",
                    printable_name(header.name).c_str());
        ++error_count;
    }
    return 1;
}
