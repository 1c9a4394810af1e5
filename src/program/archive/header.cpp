// Entry headers: reading them (with recovery from damaged bytes) and
// writing them, and the newest-date tracking both directions keep.
//
// On disk, methods 2 to 9 (29 bytes, numbers little-endian):
//   0 marker 0x1A | 1 method | 2 name[13] | 15 size | 19 date | 21 time |
//   23 crc | 25 length
// Method 1 has the short 25-byte form without length. The end marker is
// 0x1A 0x00.
//
// Reading is the core's scan (scan_next_header, format.h) over the run's
// archive input (input.h) on the read stream's descriptor: the scan's
// position is the one cursor, and the entry's coded bytes are read through
// the same input; this file prints what the scan reports and decides, for
// the run, what damage and unknown methods cost.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "program/archive/archive.h"
#include "core/archive/byte_order.h"
#include "program/cli/names.h"
#include "program/cli/run_state.h"

std::uint8_t current_method = 0;
ArchiveState archive;

namespace {

[[noreturn]] void archive_unreadable() { fatal_error("Cannot read archive: %s", archive.archive_name.c_str()); }

// A header that cannot be one ends the run; damage, not a failed call, so
// no error number goes with it.
[[noreturn]] void invalid_header() {
    errno = 0;
    fatal_error("Invalid header in archive %s", archive.archive_name.c_str());
}

// Sets the run's archive input up over the stream's descriptor: a regular
// file is read at offsets from where the stream stands, anything else (a
// pipe, standard input) forward from its first byte. The stream itself is
// never read or moved after that: the input is the archive's one cursor.
void bind_input(std::FILE* stream) {
    const int fd = ::fileno(stream);
    if (fd < 0 || !input_open_descriptor(archive.input, fd)) archive_unreadable();
    std::int64_t start = 0;
    if (!input_forward(archive.input)) {
        start = ::ftello(stream);
        if (start < 0) archive_unreadable();
    }
    HeaderScan& scan = archive.header_scan;
    scan.input = &archive.input;
    scan.position = start;
    scan.last_coded = -1;
    scan.last_end = -1;
    scan.scan_known = false;
    scan.entry_at = 0;
    scan.entry_left = 0;
    archive.input_stream = stream;
}

// A read of the archive that failed ends the run; one that would have had
// to look further back than a stream's window says so.
[[noreturn]] void read_failed(int saved_errno) {
    if (archive.input.beyond_window) {
        errno = 0;  // no call failed: the bytes are gone
        fatal_error("Cannot recover %s: it would have to be read back further than %d MiB", archive.archive_name.c_str(),
                    static_cast<int>(INPUT_WINDOW >> 20));
    }
    errno = saved_errno;
    archive_unreadable();
}

// Prints what the scan reports. Skipped bytes while changing are refused
// with warnings on; with them off they are left out of the new archive,
// and the old one is kept as the backup so that they are not lost.
void report_damage(void*, ScanEvent event, std::int64_t value) {
    if (event == ScanEvent::BAD_HEADER) {
        if (options.show_warnings) {
            std::printf("An entry in %s has a bad header.\n", archive.archive_name.c_str());
            ++error_count;
        }
        std::printf("hdrver: %x\n", static_cast<unsigned>(static_cast<int>(value)));
        return;
    }
    if (archive.changing) {
        if (options.show_warnings) {
            errno = 0;  // damage, not a failed call
            fatal_error("%s is corrupted -- changes disallowed", archive.archive_name.c_str());
        }
        archive.bytes_skipped = true;
    } else if (options.show_warnings) {
        std::printf("  %lld bytes skipped.\n", static_cast<long long>(value));
    }
}

// What read_entry_header returns for an entry of an unknown method that
// was reported, counted and stepped over: the next header is to be read.
constexpr int UNKNOWN_ENTRY_SKIPPED = -1;

// One header: as read_header, or UNKNOWN_ENTRY_SKIPPED.
int read_entry_header(EntryHeader& header, std::uint8_t& method, std::FILE* stream) {
    method = 0;
    if (stream == nullptr) return 0;
    if (archive.input_stream != stream) bind_input(stream);
    archive.entry_pending = false;

    HeaderScan& scan = archive.header_scan;
    scan.report = report_damage;
    scan.report_context = nullptr;
    scan.changing = archive.changing;
    scan.carry_past_end = !options.show_warnings;
    scan.first_header_pending = archive.first_header_pending;
    scan.fault = Fault{};
    // A member found after damage may be proved whole by decoding it.
    scan.verify = options_decode_settings(false);

    const HeaderRead read = scan_next_header(scan, header);
    archive.first_header_pending = scan.first_header_pending;
    method = read.method;
    switch (read.result) {
    case HeaderResult::READ_FAILED: read_failed(scan.fault.saved_errno);
    case HeaderResult::INVALID: invalid_header();
    case HeaderResult::NOT_ARCHIVE:
        errno = 0;  // damage, not a failed call
        fatal_error("%s is not an archive", archive.archive_name.c_str());
    case HeaderResult::END: method = 0; return 0;
    case HeaderResult::UNKNOWN_METHOD:
        std::printf("I don't know how to handle file %s in archive %s\n", printable_name(header.name).c_str(),
                    archive.archive_name.c_str());
        std::printf("I think you need a newer version of VOQ.\n");
        // A changing command cannot carry the entry over: the archive
        // stays as it is. A reading command counts it and reads on behind
        // it (a header cut short after its name ends the bytes).
        if (archive.changing || !read.name_read) end_run(1);
        ++error_count;
        if (!read.complete) {
            method = 0;
            return 0;
        }
        return UNKNOWN_ENTRY_SKIPPED;
    case HeaderResult::ENTRY: break;
    }

    archive.entry_coded_at = read.coded_at;
    archive.entry_pending = true;
    DosStamp stamp{header.date, header.time};
    if (stamp_newer(stamp, archive.newest_read)) archive.newest_read = stamp;
    return 1;
}

}  // namespace

// Reads headers until one that is an entry of a known method or the end.
int read_header(EntryHeader& header, std::uint8_t& method, std::FILE* stream) {
    int result;
    while ((result = read_entry_header(header, method, stream)) == UNKNOWN_ENTRY_SKIPPED) {
    }
    return result;
}

int read_header(EntryHeader& header, std::FILE* stream) {
    if (stream == nullptr) return 0;  // no old archive: the method being written stays
    std::uint8_t method = 0;
    const int result = read_header(header, method, stream);
    current_method = method;
    return result;
}

long read_archive_entry(void*, std::uint8_t* bytes, std::size_t want) {
    return read_entry_bytes(&archive.header_scan, bytes, want);
}

void archive_read_failed(int saved_errno) { read_failed(saved_errno); }

bool entry_cut_short(const EntryHeader& header) {
    const std::int64_t end = archive.entry_coded_at + header.size;
    ArchiveInput& input = archive.input;
    // A stream is read on to the entry's end only where the window keeps
    // the entry's bytes meanwhile; a longer one is found cut short by its
    // decoding.
    if (input_forward(input) && end - input_kept_from(input) <= static_cast<std::int64_t>(INPUT_WINDOW) &&
        !input_reach(input, end))
        read_failed(errno);
    return end > input.size;
}

void copy_entry_bytes(std::FILE* destination, std::int64_t count) {
    std::uint8_t block[BLOCK_SIZE];
    while (count > 0) {
        const std::size_t want = count < static_cast<std::int64_t>(BLOCK_SIZE) ? static_cast<std::size_t>(count) : BLOCK_SIZE;
        std::size_t got = 0;
        long n = 0;
        while (got < want && (n = read_archive_entry(nullptr, block + got, want - got)) > 0) got += static_cast<std::size_t>(n);
        if (std::fwrite(block, 1, got, destination) != got) fatal_error("Write fail (no space?)");
        count -= static_cast<std::int64_t>(got);
        if (n < 0 && archive.input.beyond_window) read_failed(0);
        if (got < want) {
            if (n >= 0) errno = 0;  // the archive ended: no call failed
            fatal_error("Unexpected EOF copying archive");
        }
    }
}

void reread_entry(std::int64_t coded_at, std::int64_t size) {
    HeaderScan& scan = archive.header_scan;
    scan.entry_at = coded_at;
    scan.entry_left = size;
}

bool take_entry_at(std::FILE* stream, std::int64_t size) {
    if (archive.entry_pending && archive.input_stream == stream) {
        archive.entry_pending = false;
        return false;
    }
    if (archive.input_stream != stream) bind_input(stream);
    const std::int64_t at = input_forward(archive.input) ? archive.header_scan.position : ::ftello(stream);
    if (at < 0) archive_unreadable();
    archive.entry_coded_at = at;
    reread_entry(at, size);
    archive.header_scan.position = at + size;
    return true;
}

void release_archive_input() {
    input_close(archive.input);
    archive.header_scan.input = nullptr;
    archive.input_stream = nullptr;
}

bool stamp_newer(DosStamp a, DosStamp b) { return a.date > b.date || (a.date == b.date && a.time > b.time); }

bool put_header(const EntryHeader& header, std::uint8_t method, std::FILE* stream) {
    std::uint8_t bytes[HEADER_SIZE];
    bytes[0] = HEADER_MARKER;
    bytes[1] = method;
    std::memcpy(bytes + 2, header.name, 13);
    store_le32(bytes + 15, static_cast<std::uint32_t>(header.size));
    store_le16(bytes + 19, header.date);
    store_le16(bytes + 21, header.time);
    store_le16(bytes + 23, header.crc);
    store_le32(bytes + 25, static_cast<std::uint32_t>(header.length));
    errno = 0;
    if (std::fwrite(bytes, 1, HEADER_SIZE, stream) == HEADER_SIZE) return true;
    if (errno == 0) errno = EIO;
    return false;
}

void write_header(const EntryHeader& header, std::FILE* stream) {
    std::uint8_t bytes[HEADER_SIZE];
    bytes[0] = HEADER_MARKER;
    bytes[1] = current_method;
    if (current_method == 0) {
        if (std::fwrite(bytes, 1, 2, stream) != 2) fatal_error("Write fail");
        return;
    }
    if (!put_header(header, current_method, stream)) fatal_error("Write fail");

    DosStamp stamp{header.date, header.time};
    if (stamp_newer(stamp, archive.newest_written)) archive.newest_written = stamp;
}
