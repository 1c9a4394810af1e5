// The archive format over a source of bytes: header fields, and headers
// read one after the other with the resynchronising scan. No file, no
// output, no run-wide state: the caller owns the HeaderScan.
//
// The scan follows the program's reader: a byte that is not a marker is
// damage; bytes are skipped up to a marker followed by a byte of 9 or
// less (or the end), and reading goes on there.

#include "archive/format.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "archive/byte_order.h"

namespace {

constexpr int MAX_METHOD = 9;
constexpr int NO_BYTE = -1;

// Fills the read-ahead block when it is used up. Returns false at the end
// or on a failure of the source (scan.fault set).
bool fill(HeaderScan& scan) {
    if (scan.position < scan.end) return true;
    if (scan.at_end) return false;
    const long n = scan.source.read(scan.source.context, scan.block, sizeof scan.block);
    if (n <= 0) {
        if (n < 0) {
            scan.fault.status = Status::READ_FAILED;
            scan.fault.saved_errno = errno;
        }
        scan.at_end = true;
        return false;
    }
    scan.position = 0;
    scan.end = static_cast<std::size_t>(n);
    return true;
}

int next_byte(HeaderScan& scan) { return fill(scan) ? scan.block[scan.position++] : NO_BYTE; }

int peek_byte(HeaderScan& scan) { return fill(scan) ? scan.block[scan.position] : NO_BYTE; }

// Reads count bytes into bytes; returns the count read.
std::size_t read_bytes(HeaderScan& scan, std::uint8_t* bytes, std::size_t count) {
    std::size_t got = 0;
    while (got < count && fill(scan)) {
        const std::size_t take = std::min(count - got, scan.end - scan.position);
        std::memcpy(bytes + got, scan.block + scan.position, take);
        scan.position += take;
        got += take;
    }
    return got;
}

// Steps over count bytes; returns false when the bytes end first.
bool skip(HeaderScan& scan, std::int64_t count) {
    while (count > 0 && fill(scan)) {
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::int64_t>(count, static_cast<std::int64_t>(scan.end - scan.position)));
        scan.position += take;
        count -= static_cast<std::int64_t>(take);
    }
    return count == 0;
}

}  // namespace

void parse_header_fields(std::uint8_t method, const std::uint8_t* fields, EntryHeader& header) {
    std::memcpy(header.name, fields, 13);
    header.name[12] = '\0';
    header.size = static_cast<std::int32_t>(load_le32(fields + 13));
    header.date = load_le16(fields + 17);
    header.time = load_le16(fields + 19);
    header.crc = load_le16(fields + 21);
    header.length = method == STORED_OLD ? header.size : static_cast<std::int32_t>(load_le32(fields + 23));
}

HeaderRead scan_next_header(HeaderScan& scan, EntryHeader& header) {
    HeaderRead read;
    const auto failed = [&]() {
        read.result = scan.fault.ok() ? HeaderResult::INVALID : HeaderResult::READ_FAILED;
        return read;
    };
    skip(scan, scan.entry_left);
    scan.entry_left = 0;
    if (!scan.fault.ok()) return failed();

    int c = next_byte(scan);
    if (c == NO_BYTE) {
        read.result = scan.fault.ok() ? HeaderResult::END : HeaderResult::READ_FAILED;
        return read;
    }
    if (c != HEADER_MARKER) {
        read.damaged = true;
        read.bad_byte = c;
        // As the program's reader: count a byte, take it, and stop at a
        // marker whose next byte is 9 or less (the end too).
        for (;;) {
            ++read.skipped;
            c = next_byte(scan);
            if (c == NO_BYTE) break;
            if (c == HEADER_MARKER && peek_byte(scan) <= MAX_METHOD) break;
        }
        if (!scan.fault.ok()) return failed();
        // The bytes ended in the scan, or right after the marker found.
        if (peek_byte(scan) == NO_BYTE) {
            read.result = scan.first_header_pending ? HeaderResult::NOT_ARCHIVE : HeaderResult::END;
            return read;
        }
    }

    const int method = next_byte(scan);
    if (method == NO_BYTE || method >= 128) return failed();
    read.method = static_cast<std::uint8_t>(method);
    if (method == 0) {
        read.result = HeaderResult::END;
        return read;
    }
    std::uint8_t fields[HEADER_SIZE - 2] = {};
    const std::size_t wanted = static_cast<std::size_t>((method == STORED_OLD ? SHORT_HEADER_SIZE : HEADER_SIZE) - 2);
    const std::size_t got = read_bytes(scan, fields, wanted);
    if (method > MAX_METHOD && got >= 13 && got < wanted && scan.fault.ok()) {
        // A newer method's name, and the bytes end in the rest of its
        // header: the entry is reported, and nothing follows it.
        parse_header_fields(read.method, fields, header);
        header.size = 0;
        read.result = HeaderResult::UNKNOWN_METHOD;
        return read;
    }
    if (got != wanted) return failed();
    parse_header_fields(read.method, fields, header);
    if (header.size < 0) return failed();
    scan.first_header_pending = false;
    scan.entry_left = header.size;
    if (method > MAX_METHOD) {
        read.result = HeaderResult::UNKNOWN_METHOD;
        return read;
    }
    if (method == STORED_OLD) read.method = STORED;
    read.result = HeaderResult::ENTRY;
    return read;
}

long read_entry_bytes(void* context, std::uint8_t* bytes, std::size_t want) {
    auto& scan = *static_cast<HeaderScan*>(context);
    const std::size_t count =
        static_cast<std::size_t>(std::min<std::int64_t>(scan.entry_left, static_cast<std::int64_t>(want)));
    std::size_t got = 0;
    // Large reads go straight from the source once the block is used up.
    while (got < count) {
        if (scan.position == scan.end && count - got >= sizeof scan.block && !scan.at_end) {
            const long n = scan.source.read(scan.source.context, bytes + got, count - got);
            if (n < 0) {
                scan.fault.status = Status::READ_FAILED;
                scan.fault.saved_errno = errno;
                scan.at_end = true;
                return -1;
            }
            if (n == 0) {
                scan.at_end = true;
                break;
            }
            got += static_cast<std::size_t>(n);
            continue;
        }
        const std::size_t n = read_bytes(scan, bytes + got, count - got);
        if (n == 0) break;
        got += n;
    }
    if (!scan.fault.ok()) return -1;
    scan.entry_left -= static_cast<std::int64_t>(got);
    if (got < count) scan.entry_left = 0;  // the bytes ended inside the entry
    return static_cast<long>(got);
}
