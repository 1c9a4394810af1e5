// Plausibility of candidate headers: each rule rejects what it names and
// nothing that a sound entry holds.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/archive/probe.h"
#include "support/archive_builder.h"

namespace {

const std::uint8_t* bytes_of(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

// Judges the first bytes of `header` as a candidate at offset 100 of a
// file of file_size bytes.
bool plausible(const std::string& header, std::int64_t file_size, std::int64_t* successor) {
    const std::size_t count = header.size() < HEADER_WINDOW ? header.size() : HEADER_WINDOW;
    return plausible_header(bytes_of(header), count, 100, file_size, successor);
}

// A sound stored header of 10 coded bytes.
std::string sound() { return stored_entry("GOOD.TXT", "0123456789").substr(0, 29); }

std::string with(std::string header, std::size_t at, const std::string& bytes) {
    header.replace(at, bytes.size(), bytes);
    return header;
}

TEST(PlausibleHeader, SoundHeadersPass) {
    std::int64_t successor = 0;
    ASSERT_TRUE(plausible(sound(), 1000, &successor));
    EXPECT_EQ(successor, 100 + 29 + 10);
    // Exactly reaching the end of the file.
    EXPECT_TRUE(plausible(sound(), 139, &successor));
    // Every method this archive can hold, with a length beside the size.
    for (int method = 3; method <= 9; ++method) {
        SCOPED_TRACE(method);
        EXPECT_TRUE(plausible(coded_entry(static_cast<std::uint8_t>(method), "M.BIN", "xyz", "longer data"), 1000,
                              &successor));
        EXPECT_EQ(successor, 100 + 29 + 3);
    }
    // Method 1: short header, no length.
    EntryLayout old;
    old.method = 1;
    old.name = "OLD";
    old.coded = "abc";
    EXPECT_TRUE(plausible(entry_bytes(old), 1000, &successor));
    EXPECT_EQ(successor, 100 + 25 + 3);
    // A zero date (some writers leave it) and the last moments of a day.
    EXPECT_TRUE(plausible(with(sound(), 19, hex_bytes("00 00")), 1000, &successor));
    EXPECT_TRUE(plausible(with(sound(), 19, hex_bytes("9F FF 7D BF")), 1000, &successor));  // 31 Dec 2107 23:59:58
}

// The longest name an entry holds has 12 characters: its zero byte is
// the name field's last byte, and each judgement takes it as sound.
TEST(PlausibleHeader, TwelveCharacterNameFillsTheFieldAndPasses) {
    const std::string header = stored_entry("ABCDEFGH.TXT", "0123456789").substr(0, 29);
    ASSERT_EQ(header[2 + 12], '\0');
    std::int64_t successor = 0;
    EXPECT_TRUE(plausible(header, 1000, &successor));
    EXPECT_EQ(successor, 100 + 29 + 10);
    EXPECT_TRUE(plausible_fields(bytes_of(header), 29, 100, 1000, &successor));
    EXPECT_FALSE(hopeless_header(bytes_of(with(header, 15, hex_bytes("FF FF FF 7F"))), 29, 0, 1000));
    EXPECT_TRUE(plausible_successor(bytes_of(header), 29, 100, 1000));
    // Thirteen characters leave no room for the zero byte.
    EXPECT_FALSE(plausible(with(header, 14, "X"), 1000, &successor));
}

TEST(PlausibleHeader, EachRuleRejects) {
    struct Case {
        const char* what;
        std::string header;
        std::int64_t file_size;
    };
    const Case cases[] = {
        {"no marker", with(sound(), 0, "\x1B"), 1000},
        {"method 0", with(sound(), 1, std::string(1, '\0')), 1000},
        {"method 10", with(sound(), 1, "\x0A"), 1000},
        {"method 128", with(sound(), 1, "\x80"), 1000},
        {"header past the end", sound(), 128},
        {"window cut short", sound().substr(0, 28), 1000},
        {"name without zero byte", with(sound(), 2, "ABCDEFGHIJKLM"), 1000},
        {"empty name", with(sound(), 2, std::string(1, '\0')), 1000},
        {"control byte in the name", with(sound(), 3, "\x01"), 1000},
        {"DEL in the name", with(sound(), 3, "\x7F"), 1000},
        {"negative size", with(sound(), 15, hex_bytes("0A 00 00 80")), 1000},
        {"coded bytes past the end", sound(), 138},
        {"month 0", with(sound(), 19, hex_bytes("01 00")), 1000},
        {"month 13", with(sound(), 19, hex_bytes("A1 01")), 1000},
        {"day 0", with(sound(), 19, hex_bytes("20 00")), 1000},
        {"hour 24", with(sound(), 21, hex_bytes("00 C0")), 1000},
        {"minute 60", with(sound(), 21, hex_bytes("80 07")), 1000},
        {"seconds 30", with(sound(), 21, hex_bytes("1E 00")), 1000},
        {"negative length", with(coded_entry(8, "C", "xyz", "abcdef").substr(0, 29), 25, hex_bytes("06 00 00 80")),
         1000},
        {"stored length differs from size", with(sound(), 25, hex_bytes("0B 00 00 00")), 1000},
        {"squeezed of no coded bytes", coded_entry(4, "S", "", ""), 1000},
        {"crunched of no coded bytes", coded_entry(8, "C", "", ""), 1000},
        {"no coded bytes decoding to some", coded_entry(3, "P", "", "abc"), 1000},
    };
    for (const Case& c : cases) {
        std::int64_t successor = -7;
        EXPECT_FALSE(plausible(c.header, c.file_size, &successor)) << c.what;
        EXPECT_EQ(successor, -7) << c.what;
    }
}

// The name field holds up to 12 characters and their zero byte: a name
// of 12 is an entry's, 13 without a zero byte is none.
TEST(PlausibleHeader, NameFieldBounds) {
    const struct {
        std::string name_field;  // the 13 bytes
        bool expected;
    } cases[] = {
        {std::string("A") + std::string(12, '\0'), true},
        {std::string("ABCDEFG.TXT") + std::string(2, '\0'), true},
        {std::string("ABCDEFGH.TXT") + std::string(1, '\0'), true},
        {"ABCDEFGHI.TXT", false},
        {std::string(13, '\0'), false},
    };
    for (const auto& c : cases) {
        std::int64_t successor = 0;
        EXPECT_EQ(plausible(with(sound(), 2, c.name_field), 1000, &successor), c.expected) << to_hex(c.name_field);
    }
}

TEST(PlausibleFields, AnyMethodByteButTheSameRules) {
    std::int64_t successor = 0;
    const std::string unknown = with(sound(), 1, "\x0A");
    EXPECT_TRUE(plausible_fields(bytes_of(unknown), 29, 0, 1000, &successor));
    EXPECT_EQ(successor, 39);
    const std::string no_name = with(unknown, 2, "ABCDEFGHIJKLM");
    EXPECT_FALSE(plausible_fields(bytes_of(no_name), 29, 0, 1000, &successor));
    // A newer method may code nothing into something: its sizes are its own.
    const std::string unknown_empty = coded_entry(10, "N", "", "abc");
    EXPECT_TRUE(plausible_fields(bytes_of(unknown_empty), 29, 0, 1000, &successor));
}

TEST(HopelessHeader, OnlyWhenNameAndExtentBothFail) {
    const std::string bad_name = with(sound(), 2, "\x01ODD");
    const std::string bad_size = with(sound(), 15, hex_bytes("FF FF FF 7F"));
    const std::string both = with(bad_name, 15, hex_bytes("FF FF FF 7F"));
    EXPECT_FALSE(hopeless_header(bytes_of(sound()), 29, 0, 1000));
    EXPECT_FALSE(hopeless_header(bytes_of(bad_name), 29, 0, 1000));
    EXPECT_FALSE(hopeless_header(bytes_of(bad_size), 29, 0, 1000));
    EXPECT_TRUE(hopeless_header(bytes_of(both), 29, 0, 1000));
    EXPECT_TRUE(hopeless_header(bytes_of(with(bad_name, 15, hex_bytes("00 00 00 80"))), 29, 0, 1000));
    EXPECT_TRUE(hopeless_header(bytes_of(bad_name), 29, 0, 38));   // coded bytes past the end
    EXPECT_FALSE(hopeless_header(bytes_of(bad_name), 29, 0, 39));  // exactly to the end
    EXPECT_TRUE(hopeless_header(bytes_of(bad_name), 20, 0, 20));   // header cut short
    // An odd date or length is no reason.
    EXPECT_FALSE(hopeless_header(bytes_of(with(bad_name, 19, hex_bytes("01 00 00 C0"))), 29, 0, 1000));
}

TEST(PlausibleSuccessor, WhatMayFollowAnEntry) {
    struct Case {
        const char* what;
        std::string bytes;    // the window at offset 500
        std::int64_t file_size;
        bool expected;
    };
    const Case cases[] = {
        {"end of the file", "", 500, true},
        {"past the end of the file", "", 499, false},
        {"end marker", end_marker() + "junk after it", 1000, true},
        {"end marker at the end", end_marker(), 502, true},
        {"padding of 0x1A up to the end", std::string(20, '\x1A'), 520, true},
        {"padding of 0x00 up to the end", std::string(7, '\0'), 507, true},
        {"mixed padding up to the end", hex_bytes("1A 1A 00 1A"), 504, true},
        {"padding that does not reach the end", std::string(20, '\x1A'), 900, false},
        {"a header", sound(), 1000, true},
        {"a header whose bytes run past the end", sound(), 520, false},
        {"text", "plain text, no header here", 1000, false},
        {"a lone marker at the end", "\x1A", 501, true},  // padding: one 0x1A
        {"a false header", with(sound(), 2, "ABCDEFGHIJKLM"), 1000, false},
    };
    for (const Case& c : cases) {
        const std::size_t count = c.bytes.size() < HEADER_WINDOW ? c.bytes.size() : HEADER_WINDOW;
        EXPECT_EQ(plausible_successor(bytes_of(c.bytes), count, 500, c.file_size), c.expected) << c.what;
    }
}

}  // namespace
