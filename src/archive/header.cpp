// Entry headers: reading them (with recovery from damaged bytes) and
// writing them, and the newest-date tracking both directions keep.
//
// On disk, methods 2 to 9 (29 bytes, numbers little-endian):
//   0 marker 0x1A | 1 method | 2 name[13] | 15 size | 19 date | 21 time |
//   23 crc | 25 length
// Method 1 has the short 25-byte form without length. The end marker is
// 0x1A 0x00.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archive/archive.h"
#include "archive/byte_order.h"
#include "cli/names.h"
#include "cli/run_state.h"

std::uint8_t current_method = 0;
ArchiveState archive;

namespace {

constexpr int MAX_METHOD = 9;

// Copies a 13-byte name field; a field without a zero byte is taken as
// its first 12 characters.
void take_name(char (&name)[13], const std::uint8_t* field) {
    std::memcpy(name, field, 13);
    name[12] = '\0';
}

// A read that failed (rather than met the end of the file) ends the run:
// an archive that cannot be read must not pass for an empty one.
void check_read_error(std::FILE* stream) {
    if (std::ferror(stream)) fatal_error("Cannot read archive: %s", archive.archive_name.c_str());
}

// A header that cannot be one ends the run; damage, not a failed call, so
// no error number goes with it.
[[noreturn]] void invalid_header() {
    errno = 0;
    fatal_error("Invalid header in archive %s", archive.archive_name.c_str());
}

// Scans for the next entry marker after a byte that was not one. Returns
// the number of bytes skipped.
int resynchronise(std::FILE* stream) {
    int skipped = 0;
    while (!std::feof(stream)) {
        ++skipped;
        int c = std::getc(stream);
        if (c == HEADER_MARKER) {
            int next = std::getc(stream);
            std::ungetc(next, stream);
            if (next <= MAX_METHOD) break;  // EOF too: the end check follows
        }
    }
    check_read_error(stream);
    return skipped;
}

// What read_entry_header returns for an entry of an unknown method that
// was reported, counted and stepped over: the next header is to be read.
constexpr int UNKNOWN_ENTRY_SKIPPED = -1;

// Steps over an entry of a method this program does not know, its name
// field read: the rest of a full header gives the size of its coded bytes.
// Returns false when the header ends the file (nothing more to read), and
// ends the run on a size that cannot be one or a failed read or seek.
bool skip_unknown_entry(std::FILE* stream) {
    std::uint8_t rest[HEADER_SIZE - 2 - 13];
    if (std::fread(rest, 1, sizeof rest, stream) != sizeof rest) {
        check_read_error(stream);
        return false;
    }
    const auto size = static_cast<std::int32_t>(load_le32(rest));
    if (size < 0) invalid_header();
    if (::fseeko(stream, static_cast<off_t>(size), SEEK_CUR) != 0)
        fatal_error("Cannot read archive: %s", archive.archive_name.c_str());
    archive.first_header_pending = false;  // an entry, if not one of ours
    return true;
}

int read_entry_header(EntryHeader& header, std::FILE* stream);

}  // namespace

// Reads headers until one that is an entry of a known method or the end.
int read_header(EntryHeader& header, std::FILE* stream) {
    int result;
    while ((result = read_entry_header(header, stream)) == UNKNOWN_ENTRY_SKIPPED) {
    }
    return result;
}

bool stamp_newer(DosStamp a, DosStamp b) { return a.date > b.date || (a.date == b.date && a.time > b.time); }

namespace {

// One header: as read_header, or UNKNOWN_ENTRY_SKIPPED.
int read_entry_header(EntryHeader& header, std::FILE* stream) {
    if (stream == nullptr) return 0;

    int c = std::getc(stream);
    if (c == EOF) {
        check_read_error(stream);
        return 0;
    }

    if (c != HEADER_MARKER) {
        if (options.show_warnings) {
            std::printf("An entry in %s has a bad header.\n", archive.archive_name.c_str());
            ++error_count;
        }
        std::printf("hdrver: %x\n", static_cast<unsigned>(static_cast<int>(static_cast<signed char>(c))));
        int skipped = resynchronise(stream);
        // Damage is no failure of a call: no error number goes with it.
        if (std::feof(stream) && archive.first_header_pending) {
            errno = 0;
            fatal_error("%s is not an archive", archive.archive_name.c_str());
        }
        if (archive.changing) {
            if (options.show_warnings) {
                errno = 0;
                fatal_error("%s is corrupted -- changes disallowed", archive.archive_name.c_str());
            }
            // The skipped bytes are left out of the new archive; the old
            // one is kept as the backup so that they are not lost.
            archive.bytes_skipped = true;
        } else if (options.show_warnings) {
            std::printf("  %d bytes skipped.\n", skipped);
        }
        if (std::feof(stream)) return 0;
    }

    int method = std::getc(stream);
    check_read_error(stream);
    if (method == EOF || method >= 128) invalid_header();
    current_method = static_cast<std::uint8_t>(method);
    if (method == 0) return 0;
    if (method > MAX_METHOD) {
        std::uint8_t field[13] = {};
        std::size_t got = std::fread(field, 1, sizeof field, stream);
        std::memset(field + got, 0, sizeof field - got);
        char name[13];
        take_name(name, field);
        std::printf("I don't know how to handle file %s in archive %s\n", printable_name(name).c_str(), archive.archive_name.c_str());
        std::printf("I think you need a newer version of VOQ.\n");
        // A changing command cannot carry the entry over: the archive stays
        // as it is. A reading command counts it and reads on behind it.
        if (archive.changing || got != sizeof field) end_run(1);
        ++error_count;
        return skip_unknown_entry(stream) ? UNKNOWN_ENTRY_SKIPPED : 0;
    }

    // The rest of the header after marker and method.
    std::uint8_t bytes[HEADER_SIZE - 2];
    const std::size_t wanted = (method == STORED_OLD ? SHORT_HEADER_SIZE : HEADER_SIZE) - 2;
    if (std::fread(bytes, 1, wanted, stream) != wanted) {
        check_read_error(stream);
        invalid_header();
    }

    take_name(header.name, bytes);
    header.size = static_cast<std::int32_t>(load_le32(bytes + 13));
    header.date = load_le16(bytes + 17);
    header.time = load_le16(bytes + 19);
    header.crc = load_le16(bytes + 21);
    if (method == STORED_OLD) {
        header.length = header.size;
        current_method = STORED;
    } else {
        header.length = static_cast<std::int32_t>(load_le32(bytes + 23));
    }
    if (header.size < 0) invalid_header();

    DosStamp stamp{header.date, header.time};
    if (stamp_newer(stamp, archive.newest_read)) archive.newest_read = stamp;
    archive.first_header_pending = false;
    return 1;
}

}  // namespace

void write_header(const EntryHeader& header, std::FILE* stream) {
    std::uint8_t bytes[HEADER_SIZE];
    bytes[0] = HEADER_MARKER;
    bytes[1] = current_method;
    if (current_method == 0) {
        if (std::fwrite(bytes, 1, 2, stream) != 2) fatal_error("Write fail");
        return;
    }
    std::memcpy(bytes + 2, header.name, 13);
    store_le32(bytes + 15, static_cast<std::uint32_t>(header.size));
    store_le16(bytes + 19, header.date);
    store_le16(bytes + 21, header.time);
    store_le16(bytes + 23, header.crc);
    store_le32(bytes + 25, static_cast<std::uint32_t>(header.length));
    if (std::fwrite(bytes, 1, HEADER_SIZE, stream) != HEADER_SIZE) fatal_error("Write fail");

    DosStamp stamp{header.date, header.time};
    if (stamp_newer(stamp, archive.newest_written)) archive.newest_written = stamp;
}
