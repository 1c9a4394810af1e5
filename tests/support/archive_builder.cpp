/*
 * Assembles archive entries byte by byte, so that a test controls each header field. The entry
 * helpers funnel into one layout writer: a stored entry is a coded entry whose coded and decoded
 * bytes are the same, and a scrambled one differs only in its coded bytes. CRC and length are
 * taken from the decoded bytes before the header is written.
 */
#include "support/archive_builder.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <random>

#include "core/archive/crc.h"

namespace {
constexpr std::uint8_t STORED_METHOD = 2;
}  // namespace

std::uint16_t crc_of(const std::string& bytes) {
    return add_crc(0, bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()));
}

namespace {

void put16(std::string& out, std::uint32_t value) {
    // Low byte first: 0x1EE4 goes out as E4 1E. Bits above the low 16 are dropped.
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
}

void put32(std::string& out, std::uint32_t value) {
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

}  // namespace

std::string entry_bytes(const EntryLayout& layout) {
    std::string out;
    out.push_back(0x1A);
    out.push_back(static_cast<char>(layout.method));
    char name[13] = {};
    // Shorter names are padded with zeros to 13 bytes, so A.TXT is followed by 8 of them. A name
    // of 13 or more characters is cut at 13 and has no terminating zero.
    std::memcpy(name, layout.name.data(), layout.name.size() < 13 ? layout.name.size() : 13);
    out.append(name, 13);
    // A size of 0 or more is written as given, even if it disagrees with the coded bytes, which
    // lets a test build a header that lies about its data.
    std::int32_t size = layout.size >= 0 ? layout.size : static_cast<std::int32_t>(layout.coded.size());
    put32(out, static_cast<std::uint32_t>(size));
    put16(out, layout.date);
    put16(out, layout.time);
    put16(out, layout.crc);
    // Method 1 headers end after the CRC, at 25 bytes; the others carry this length too and take
    // 29.
    if (layout.method != 1) put32(out, static_cast<std::uint32_t>(layout.length));
    out += layout.coded;
    return out;
}

std::string coded_entry(std::uint8_t method, const std::string& name, const std::string& coded,
                        const std::string& decoded, std::uint16_t date, std::uint16_t time) {
    EntryLayout layout;
    layout.method = method;
    layout.name = name;
    layout.coded = coded;
    layout.date = date;
    layout.time = time;
    layout.crc = crc_of(decoded);
    layout.length = static_cast<std::int32_t>(decoded.size());
    return entry_bytes(layout);
}

std::string stored_entry(const std::string& name, const std::string& data, std::uint16_t date,
                         std::uint16_t time) {
    return coded_entry(STORED_METHOD, name, data, data, date, time);
}

std::string scrambled(std::string bytes, const std::string& password) {
    // The password must not be empty, as its size is the divisor. With SECRET, byte 6 meets the S
    // again.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(bytes[i] ^ password[i % password.size()]);
    return bytes;
}

// The explicit count of 2 keeps the zero byte, at which a plain C string would end.
std::string end_marker() { return std::string("\x1A\x00", 2); }

std::string hex_bytes(const std::string& hex) {
    std::string out;
    // Holds the first digit of a pair until the second arrives; -1 means none is waiting. For "41"
    // it becomes 4, then 4 * 16 + 1 gives 0x41. A last digit without a partner is dropped.
    int high = -1;
    for (char c : hex) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) continue;
        int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10);
        if (high < 0) {
            high = digit;
        } else {
            out.push_back(static_cast<char>(high * 16 + digit));
            high = -1;
        }
    }
    return out;
}

std::string to_hex(const std::string& bytes) {
    std::string out;
    char piece[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(piece, sizeof piece, "%02X", static_cast<unsigned char>(bytes[i]));
        if (i) out.push_back(' ');
        out += piece;
    }
    return out;
}

std::string scrambled_stored_entry(const std::string& name, const std::string& data, const std::string& password) {
    return coded_entry(STORED_METHOD, name, scrambled(data, password), data);
}

std::string incompressible(std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(count, '\0');
    for (std::size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<char>(random() & 0xFF);
        // Flipping the lowest bit is enough to differ from the neighbour, which is already final:
        // after 0x41, a second 0x41 becomes 0x40.
        if (i > 0 && bytes[i] == bytes[i - 1]) bytes[i] = static_cast<char>(bytes[i] ^ 1);
    }
    return bytes;
}
