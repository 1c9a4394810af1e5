// Entry headers: reading them (with recovery from damaged bytes) and
// writing them, and the newest-date tracking both directions keep.
//
// On disk, methods 2 to 9 (29 bytes, numbers little-endian):
//   0 marker 0x1A | 1 method | 2 name[13] | 15 size | 19 date | 21 time |
//   23 crc | 25 length
// Method 1 has the short 25-byte form without length. The end marker is
// 0x1A 0x00.
//
// Reading looks at each header through a window of its bytes (pread: the
// stream is moved only to where the caller goes on) and recovers from
// damage without giving up on entries that can still be found:
// - bytes that are no header are skipped up to the next plausible header
//   (probe.h); with none, up to an end marker or the end of the
//   file, and the archive ends there;
// - an end marker that a plausible header follows is damage (a zeroed
//   method byte), skipped in the same way; padding is no header;
// - a marker with an invalid method byte (128 or more), or an unknown one
//   whose other fields are implausible, or a negative size, is skipped
//   when a plausible header follows, else ends the run as before;
// - an entry whose end does not land on a header, an end marker, padding
//   or the end of the file is returned as it stands, and the next call
//   looks for a plausible header from its first coded byte on: one that
//   starts inside the entry's claimed bytes (or an entry that ran past
//   the end of the file) means the entry was short or its size lied, and
//   reading goes on there. While changing, such an entry is skipped bytes
//   at once, since its bytes cannot be carried over.
// Every skip prints "hdrver" with the byte where a header was expected and
// counts the bytes the scan passed over; while changing it is refused
// with warnings on, and with them off the bytes stay out of the new
// archive (the old one is kept as the backup).

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "archive/archive.h"
#include "archive/byte_order.h"
#include "archive/probe.h"
#include "cli/names.h"
#include "cli/run_state.h"

std::uint8_t current_method = 0;
ArchiveState archive;

namespace {

constexpr int MAX_METHOD = 9;
constexpr std::int64_t NONE = -1;

// Copies a 13-byte name field; a field without a zero byte is taken as
// its first 12 characters.
void take_name(char (&name)[13], const std::uint8_t* field) {
    std::memcpy(name, field, 13);
    name[12] = '\0';
}

[[noreturn]] void archive_unreadable() { fatal_error("Cannot read archive: %s", archive.archive_name.c_str()); }

// Length of the archive file; the largest value when it cannot be told.
std::int64_t file_size_of(std::FILE* stream) {
    struct stat status {};
    if (::fstat(::fileno(stream), &status) != 0 || !S_ISREG(status.st_mode))
        return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(status.st_size);
}

// A header that cannot be one ends the run; damage, not a failed call, so
// no error number goes with it.
[[noreturn]] void invalid_header() {
    errno = 0;
    fatal_error("Invalid header in archive %s", archive.archive_name.c_str());
}

// Reads up to `count` bytes at offset (none past the end of the file)
// without moving the stream. Returns how many were read; a failed read
// ends the run.
std::size_t bytes_at(int fd, std::int64_t offset, std::uint8_t* bytes, std::size_t count) {
    std::size_t got = 0;
    while (got < count) {
        const ssize_t n = ::pread(fd, bytes + got, count - got, static_cast<off_t>(offset) + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) archive_unreadable();
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

// True when the place at offset can follow an entry (probe.h).
bool successor_at(int fd, std::int64_t offset, std::int64_t file_size) {
    std::uint8_t window[HEADER_WINDOW];
    const std::size_t count = offset < file_size ? bytes_at(fd, offset, window, sizeof window) : 0;
    return plausible_successor(window, count, offset, file_size);
}

// The byte at offset, or -1 past the end of the file.
int byte_at(int fd, std::int64_t offset, std::int64_t file_size) {
    std::uint8_t byte = 0;
    if (offset >= file_size || bytes_at(fd, offset, &byte, 1) != 1) return -1;
    return byte;
}

// Offset of the first plausible header at or after `from` whose successor
// can follow an entry; NONE when there is none before the end of the
// file. Reads block by block; remembers its last answer, so that scans
// that start again inside a stretch already scanned cost nothing.
std::int64_t find_plausible(int fd, std::int64_t from, std::int64_t file_size) {
    if (archive.scan_known && from >= archive.scan_from && (archive.scan_found == NONE || from <= archive.scan_found))
        return archive.scan_found;
    static std::uint8_t block[64 * 1024];
    std::int64_t found = NONE;
    std::int64_t at = from;
    while (found == NONE && at < file_size) {
        const std::size_t count = bytes_at(fd, at, block, sizeof block);
        if (count == 0) break;
        std::size_t i = 0;
        while (found == NONE && i < count) {
            auto* marker = static_cast<std::uint8_t*>(std::memchr(block + i, HEADER_MARKER, count - i));
            if (marker == nullptr) break;
            i = static_cast<std::size_t>(marker - block);
            const std::int64_t offset = at + static_cast<std::int64_t>(i);
            std::uint8_t window[HEADER_WINDOW];
            const std::uint8_t* candidate = block + i;
            std::size_t have = count - i;
            if (have < HEADER_WINDOW) {
                have = bytes_at(fd, offset, window, sizeof window);
                candidate = window;
            }
            std::int64_t successor = 0;
            if (plausible_header(candidate, have, offset, file_size, &successor) &&
                successor_at(fd, successor, file_size))
                found = offset;
            ++i;
        }
        at += static_cast<std::int64_t>(count);
    }
    archive.scan_known = true;
    archive.scan_from = from;
    archive.scan_found = found;
    return found;
}

// Offset of the first end marker (0x1A 0x00) at or after from; NONE.
std::int64_t find_end_marker(int fd, std::int64_t from, std::int64_t file_size) {
    static std::uint8_t block[64 * 1024 + 1];
    std::int64_t at = from;
    while (at < file_size) {
        const std::size_t count = bytes_at(fd, at, block, sizeof block);
        if (count < 2) break;
        for (std::size_t i = 0; i + 1 < count; ++i) {
            auto* marker = static_cast<std::uint8_t*>(std::memchr(block + i, HEADER_MARKER, count - 1 - i));
            if (marker == nullptr) break;
            i = static_cast<std::size_t>(marker - block);
            if (block[i + 1] == 0) return at + static_cast<std::int64_t>(i);
        }
        at += static_cast<std::int64_t>(count - 1);
    }
    return NONE;
}

void seek_to(std::FILE* stream, std::int64_t offset) {
    if (::fseeko(stream, static_cast<off_t>(offset), SEEK_SET) != 0) archive_unreadable();
}

// What read_entry_header returns for an entry of an unknown method that
// was reported, counted and stepped over: the next header is to be read.
constexpr int UNKNOWN_ENTRY_SKIPPED = -1;

// The first report of damage: where a header was expected stood `shown`.
void report_bad_header(int shown) {
    if (options.show_warnings) {
        std::printf("An entry in %s has a bad header.\n", archive.archive_name.c_str());
        ++error_count;
    }
    std::printf("hdrver: %x\n", static_cast<unsigned>(static_cast<int>(static_cast<signed char>(shown))));
}

// The second: `skipped` bytes were passed over. While changing they are
// not carried into the new archive, which is refused with warnings on.
void report_skipped(std::int64_t skipped) {
    if (archive.changing) {
        if (options.show_warnings) {
            errno = 0;  // damage, not a failed call
            fatal_error("%s is corrupted -- changes disallowed", archive.archive_name.c_str());
        }
        // The skipped bytes are left out of the new archive; the old
        // one is kept as the backup so that they are not lost.
        archive.bytes_skipped = true;
    } else if (options.show_warnings) {
        std::printf("  %lld bytes skipped.\n", static_cast<long long>(skipped));
    }
}

// Reads the header at `position`, recovering from damage there; the
// stream stands at stream_at. `suspect`: the last entry's end did not land
// on a plausible header, so a header at `position` that no entry can look
// like (hopeless_header) is taken for damaged bytes when a plausible header
// follows.
int read_header_at(EntryHeader& header, std::FILE* stream, std::int64_t position, std::int64_t stream_at,
                   std::int64_t file_size, bool suspect) {
    const int fd = ::fileno(stream);
    for (;; suspect = false) {
        std::uint8_t window[HEADER_WINDOW] = {};
        const std::size_t count = position < file_size ? bytes_at(fd, position, window, sizeof window) : 0;
        if (count == 0) return 0;  // a file that ends between entries has no more of them

        if (window[0] != HEADER_MARKER) {
            report_bad_header(window[0]);
            const std::int64_t found = find_plausible(fd, position + 1, file_size);
            if (found == NONE) {
                // Nothing more to read; an end marker among the bytes
                // ends the archive, and the bytes up to it are skipped.
                const std::int64_t end = find_end_marker(fd, position + 1, file_size);
                if (end == NONE && archive.first_header_pending) {
                    errno = 0;  // damage, not a failed call
                    fatal_error("%s is not an archive", archive.archive_name.c_str());
                }
                report_skipped((end == NONE ? file_size : end) - position);
                current_method = 0;
                return 0;
            }
            report_skipped(found - position);
            position = found;
            continue;
        }

        if (count < 2) invalid_header();
        const int method = window[1];
        std::int64_t successor = 0;
        if (method == 0) {
            // An end marker that plausible entries follow is damage, not
            // the end: a zeroed method byte reads as one.
            const std::int64_t found = find_plausible(fd, position + 2, file_size);
            if (found == NONE) {
                current_method = 0;
                return 0;
            }
            report_bad_header(method);
            report_skipped(found - position);
            position = found;
            continue;
        }
        const bool unknown = method > MAX_METHOD;
        if (method >= 128 || (unknown && !plausible_fields(window, count, position, file_size, &successor))) {
            // No header of any method: read on at the next plausible one.
            const std::int64_t found = find_plausible(fd, position + 1, file_size);
            if (found != NONE) {
                report_bad_header(method);
                report_skipped(found - position);
                position = found;
                continue;
            }
            if (method >= 128) invalid_header();
        }
        current_method = static_cast<std::uint8_t>(method);
        if (unknown) {
            char name[13];
            take_name(name, window + 2);
            std::printf("I don't know how to handle file %s in archive %s\n", printable_name(name).c_str(),
                        archive.archive_name.c_str());
            std::printf("I think you need a newer version of VOQ.\n");
            // A changing command cannot carry the entry over: the archive
            // stays as it is. A reading command counts it and reads on
            // behind it (a header cut short after its name ends the bytes).
            if (archive.changing || count < 15) end_run(1);
            ++error_count;
            archive.first_header_pending = false;  // an entry, if not one of ours
            if (count < HEADER_SIZE) {
                current_method = 0;
                return 0;
            }
            const auto size = static_cast<std::int32_t>(load_le32(window + 15));
            if (size < 0) invalid_header();
            const std::int64_t coded = position + HEADER_SIZE;
            seek_to(stream, coded + size);
            // Its end did not land on a header: the next call looks inside it.
            if (!successor_at(fd, coded + size, file_size)) archive.short_entry_start = coded;
            return UNKNOWN_ENTRY_SKIPPED;
        }

        const std::size_t header_size = method == STORED_OLD ? SHORT_HEADER_SIZE : HEADER_SIZE;
        if (count < header_size) invalid_header();
        const auto size = static_cast<std::int32_t>(load_le32(window + 15));
        if (size < 0) {
            const std::int64_t found = find_plausible(fd, position + 1, file_size);
            if (found == NONE) invalid_header();
            report_bad_header(method);
            report_skipped(found - position);
            position = found;
            continue;
        }

        if (suspect && hopeless_header(window, count, position, file_size)) {
            const std::int64_t found = find_plausible(fd, position + 1, file_size);
            if (found != NONE) {
                report_bad_header(method);
                report_skipped(found - position);
                position = found;
                continue;
            }
        }

        const std::int64_t coded = position + static_cast<std::int64_t>(header_size);
        successor = coded + size;
        if (!successor_at(fd, successor, file_size)) {
            if (!archive.changing) {
                // Taken as it stands; the next call looks inside it.
                archive.short_entry_start = coded;
            } else {
                // A header inside the claimed coded bytes means the entry
                // is short or its size lies: it cannot be carried over.
                const std::int64_t found = find_plausible(fd, coded, file_size);
                const bool short_entry = found != NONE && found < successor;
                const bool beyond = successor > file_size;
                if (short_entry || (beyond && !options.show_warnings)) {
                    report_bad_header(successor < file_size ? byte_at(fd, successor, file_size) : method);
                    if (!short_entry) {
                        report_skipped(file_size - position);
                        current_method = 0;
                        return 0;
                    }
                    report_skipped(found - position);
                    position = found;
                    continue;
                }
            }
        }

        // Where nothing was skipped the stream reads on from the header,
        // as it always has; after a skip it is moved there.
        if (position == stream_at) {
            std::uint8_t ignored[HEADER_WINDOW];
            if (std::fread(ignored, 1, header_size, stream) != header_size) archive_unreadable();
        } else {
            seek_to(stream, coded);
        }
        take_name(header.name, window + 2);
        header.size = size;
        header.date = load_le16(window + 19);
        header.time = load_le16(window + 21);
        header.crc = load_le16(window + 23);
        if (method == STORED_OLD) {
            header.length = header.size;
            current_method = STORED;
        } else {
            header.length = static_cast<std::int32_t>(load_le32(window + 25));
        }
        return 1;
    }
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
    // A read that failed (rather than met the end of the file) ends the
    // run: an archive that cannot be read must not pass for an empty one.
    if (std::ferror(stream)) archive_unreadable();
    const std::int64_t file_size = file_size_of(stream);
    const std::int64_t stream_at = ::ftello(stream);
    if (stream_at < 0) archive_unreadable();
    std::int64_t position = stream_at;

    // The last entry's end did not land on a header. When a plausible
    // header starts inside it (or the entry ran past the end of the
    // file), the entry was short or its size lied: it costs only itself,
    // and reading goes on from that header.
    const bool suspect = archive.short_entry_start != NONE;
    if (archive.short_entry_start != NONE) {
        const std::int64_t from = archive.short_entry_start;
        archive.short_entry_start = NONE;
        const std::int64_t found = find_plausible(::fileno(stream), from, file_size);
        if (found != NONE && found < position) {
            const int fd = ::fileno(stream);
            report_bad_header(position < file_size ? byte_at(fd, position, file_size) : byte_at(fd, from, file_size));
            report_skipped(found - from);
            position = found;
        }
    }

    const int result = read_header_at(header, stream, position, stream_at, file_size, suspect);
    if (result != 1) return result;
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
