// Plausibility of candidate headers: the rules are written in
// probe.h.

#include "core/archive/probe.h"

#include "core/archive/format.h"
#include "core/archive/byte_order.h"

namespace {

// Judges from a few bytes whether an entry header could start at an offset. plausible_header
// checks the method range and leaves the rest to plausible_fields, which tests name, extent, date,
// time and lengths and yields the offset after the coded bytes; plausible_successor then judges
// the bytes found there. impossible_header and hopeless_header answer narrower questions and can
// be called alone. Lengths of the byte window are checked before fields are loaded.
bool plausible_name(const std::uint8_t* field) {
    for (int i = 0; i < 13; ++i) {
        // A zero in the first place is an empty name and fails. Bytes after the zero are not
        // looked at.
        if (field[i] == 0) return i > 0;
        if (field[i] < 0x20 || field[i] == 0x7F) return false;
    }
    return false;  // no zero byte
}

bool plausible_date(std::uint16_t date) {
    if (date == 0) return true;
    const unsigned month = (date >> 5) & 0x0F;
    const unsigned day = date & 0x1F;
    // The day needs no upper check, as five bits hold at most 31. The word 0x01A1 has month 13 and
    // fails.
    return month >= 1 && month <= 12 && day >= 1;
}

bool plausible_time(std::uint16_t time) {
    // The latest time that passes is 0xBF7D: hour 23, minute 59, seconds field 29.
    return (time >> 11) <= 23 && ((time >> 5) & 0x3F) <= 59 && (time & 0x1F) <= 29;
}

}  // namespace

bool impossible_header(const std::uint8_t* bytes, std::size_t count) {
    // Size takes bytes 15 to 18, hence 19. Method 1 has the short header without a length field,
    // so there is nothing to compare.
    if (count < 19 || bytes[1] == STORED_OLD || bytes[1] > SQUASHED) return false;
    const std::uint8_t method = bytes[1];
    const auto size = static_cast<std::int32_t>(load_le32(bytes + 15));
    if (size < 0) return false;  // invalid, and told so elsewhere
    if (size == 0 && (method == SQUEEZED || method == CRUNCHED_8)) return true;
    // Length takes bytes 25 to 28, so it can be judged only with the full 29.
    if (count < HEADER_SIZE) return false;
    const auto length = static_cast<std::int32_t>(load_le32(bytes + 25));
    return (method == STORED && length != size) || (size == 0 && length != 0);
}

bool plausible_fields(const std::uint8_t* bytes, std::size_t count, std::int64_t offset, std::int64_t file_size,
                      std::int64_t* successor) {
    if (count < 2 || bytes[0] != HEADER_MARKER) return false;
    const std::uint8_t method = bytes[1];
    const std::size_t header_size = method == STORED_OLD ? SHORT_HEADER_SIZE : HEADER_SIZE;
    if (count < header_size || offset < 0 || file_size - offset < static_cast<std::int64_t>(header_size)) return false;
    if (!plausible_name(bytes + 2)) return false;
    const auto size = static_cast<std::int32_t>(load_le32(bytes + 15));
    if (size < 0) return false;
    const std::int64_t end = offset + static_cast<std::int64_t>(header_size) + size;
    // Ending exactly at the file's end is allowed: a 29-byte header at 100 with size 50 ends at
    // 179, which fits a file of 179 bytes but not one of 178.
    if (end > file_size) return false;
    if (!plausible_date(load_le16(bytes + 19)) || !plausible_time(load_le16(bytes + 21))) return false;
    if (method != STORED_OLD) {
        const auto length = static_cast<std::int32_t>(load_le32(bytes + 25));
        if (length < 0) return false;
        if (method == STORED && length != size) return false;
    }
    // Still adds the cases with size 0: methods 4 and 8, and a length that is not 0.
    if (impossible_header(bytes, count)) return false;
    *successor = end;
    return true;
}

bool hopeless_header(const std::uint8_t* bytes, std::size_t count, std::int64_t offset, std::int64_t file_size) {
    // The marker, the method and the 13-byte name need 15 bytes.
    if (count < 15 || bytes[0] != HEADER_MARKER) return true;
    // A good name alone settles it, whatever the size says.
    if (plausible_name(bytes + 2)) return false;
    const std::size_t header_size = bytes[1] == STORED_OLD ? SHORT_HEADER_SIZE : HEADER_SIZE;
    if (count < header_size || offset < 0 || file_size - offset < static_cast<std::int64_t>(header_size)) return true;
    const auto size = static_cast<std::int32_t>(load_le32(bytes + 15));
    return size < 0 || file_size - offset - static_cast<std::int64_t>(header_size) < size;
}

bool plausible_header(const std::uint8_t* bytes, std::size_t count, std::int64_t offset, std::int64_t file_size,
                      std::int64_t* successor) {
    if (count < 2 || bytes[1] < STORED_OLD || bytes[1] > SQUASHED) return false;
    return plausible_fields(bytes, count, offset, file_size, successor);
}

bool plausible_successor(const std::uint8_t* bytes, std::size_t count, std::int64_t offset,
                         std::int64_t file_size) {
    // Just at the end is a proper place; past it means the coded bytes were cut off.
    if (offset >= file_size) return offset == file_size;
    if (count >= 2 && bytes[0] == HEADER_MARKER && bytes[1] == 0) return true;
    // Padding counts only if the bytes given reach the file's end. With NO_SIZE as the file size
    // this does not hold for any real offset.
    if (offset + static_cast<std::int64_t>(count) == file_size) {
        bool padding = true;
        for (std::size_t i = 0; i < count && padding; ++i) padding = bytes[i] == 0 || bytes[i] == HEADER_MARKER;
        if (padding) return true;
    }
    std::int64_t ignored = 0;
    return plausible_header(bytes, count, offset, file_size, &ignored);
}
