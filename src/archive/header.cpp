// Entry headers: reading them (with recovery from damaged bytes) and
// writing them, and the newest-date tracking both directions keep.
//
// On disk, methods 2 to 9 (29 bytes, numbers little-endian):
//   0 marker 0x1A | 1 method | 2 name[13] | 15 size | 19 date | 21 time |
//   23 crc | 25 length
// Method 1 has the short 25-byte form without length. The end marker is
// 0x1A 0x00.
//
// Reading is the core's scan (scan_next_header, format.h) over the read
// stream's descriptor (pread: the stream is moved only to where the
// caller goes on); this file prints what it reports and decides, for the
// run, what damage and unknown methods cost.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "archive/archive.h"
#include "archive/byte_order.h"
#include "cli/names.h"
#include "cli/run_state.h"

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

// Length of the archive file; NO_SIZE when it cannot be told.
std::int64_t file_size_of(std::FILE* stream) {
    struct stat status {};
    if (::fstat(::fileno(stream), &status) != 0 || !S_ISREG(status.st_mode)) return NO_SIZE;
    return static_cast<std::int64_t>(status.st_size);
}

// The scan's source: the descriptor (held in the context) read at an
// offset, the stream left where it stands.
long read_descriptor_at(void* context, std::int64_t offset, std::uint8_t* bytes, std::size_t want) {
    const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(context));
    for (;;) {
        const ssize_t n = ::pread(fd, bytes, want, static_cast<off_t>(offset));
        if (n >= 0) return static_cast<long>(n);
        if (errno != EINTR) return -1;
    }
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
int read_entry_header(EntryHeader& header, std::FILE* stream) {
    if (stream == nullptr) return 0;
    // A read that failed (rather than met the end of the file) ends the
    // run: an archive that cannot be read must not pass for an empty one.
    if (std::ferror(stream)) archive_unreadable();
    const std::int64_t stream_at = ::ftello(stream);
    if (stream_at < 0) archive_unreadable();

    HeaderScan& scan = archive.header_scan;
    scan.source = ArchiveSource{read_descriptor_at, reinterpret_cast<void*>(static_cast<std::intptr_t>(::fileno(stream))),
                                file_size_of(stream)};
    scan.report = report_damage;
    scan.report_context = nullptr;
    scan.changing = archive.changing;
    scan.carry_past_end = !options.show_warnings;
    scan.position = stream_at;
    scan.first_header_pending = archive.first_header_pending;
    scan.fault = Fault{};
    // A member found after damage may be proved whole by decoding it.
    scan.verify_key = reinterpret_cast<const std::uint8_t*>(options.password.data());
    scan.verify_key_size = options.has_password ? options.password.size() : 0;

    const HeaderRead read = scan_next_header(scan, header);
    archive.first_header_pending = scan.first_header_pending;
    current_method = read.method;
    switch (read.result) {
    case HeaderResult::READ_FAILED:
        errno = scan.fault.saved_errno;
        archive_unreadable();
    case HeaderResult::INVALID: invalid_header();
    case HeaderResult::NOT_ARCHIVE:
        errno = 0;  // damage, not a failed call
        fatal_error("%s is not an archive", archive.archive_name.c_str());
    case HeaderResult::END: current_method = 0; return 0;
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
            current_method = 0;
            return 0;
        }
        if (::fseeko(stream, static_cast<off_t>(scan.position), SEEK_SET) != 0) archive_unreadable();
        return UNKNOWN_ENTRY_SKIPPED;
    case HeaderResult::ENTRY: break;
    }

    // Where nothing was skipped the stream reads on from the header, as
    // it always has; after a skip it is moved there.
    if (read.header_at == stream_at) {
        std::uint8_t ignored[HEADER_SIZE];
        const auto header_size = static_cast<std::size_t>(read.coded_at - read.header_at);
        if (std::fread(ignored, 1, header_size, stream) != header_size) archive_unreadable();
    } else if (::fseeko(stream, static_cast<off_t>(read.coded_at), SEEK_SET) != 0) {
        archive_unreadable();
    }
    DosStamp stamp{header.date, header.time};
    if (stamp_newer(stamp, archive.newest_read)) archive.newest_read = stamp;
    return 1;
}

}  // namespace

// Reads headers until one that is an entry of a known method or the end.
int read_header(EntryHeader& header, std::FILE* stream) {
    int result;
    while ((result = read_entry_header(header, stream)) == UNKNOWN_ENTRY_SKIPPED) {
    }
    return result;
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
