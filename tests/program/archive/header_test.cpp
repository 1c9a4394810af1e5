// Entry headers: reading (with resynchronisation and its failures),
// writing, and the newest-date tracking.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "program/archive/archive.h"
#include "program/cli/run_state.h"
#include "support/archive_builder.h"
#include "support/unit.h"

namespace {

struct Walk {
    std::string names;   // names of the entries read, separated by blanks
    std::string output;  // what went to standard output
    int errors = 0;
    std::string fatal;   // message of a fatal error, if one ended the walk
};

// Reads every header of the archive bytes, skipping the coded bytes.
Walk walk(const std::string& bytes, bool changing = false) {
    TempFile file(bytes);
    archive.archive_name = "TEST.VOQ";
    archive.changing = changing;
    Walk result;
    StdoutCapture capture;
    try {
        EntryHeader header;
        while (read_header(header, file.stream())) {
            if (!result.names.empty()) result.names += ' ';
            result.names += header.name;
            result.names += ':' + std::to_string(current_method);
            skip_bytes(file.stream(), header.size);
        }
    } catch (const FatalTrapped& trapped) {
        result.fatal = trapped.message;
    }
    result.output = capture.finish();
    result.errors = error_count;
    return result;
}

TEST(ReadHeader, WalksEntriesUntilTheEnd) {
    reset_run_state();
    const std::string two = stored_entry("A.TXT", "aaa") + stored_entry("B.TXT", "");
    EXPECT_EQ(walk(two + end_marker() + "trailing junk").names, "A.TXT:2 B.TXT:2");
    reset_run_state();
    EXPECT_EQ(walk(two).names, "A.TXT:2 B.TXT:2");  // no end marker
    reset_run_state();
    Walk empty = walk("");
    EXPECT_EQ(empty.names, "");
    EXPECT_EQ(empty.output, "");
}

TEST(ReadHeader, MethodOneIsReadAsMethodTwo) {
    reset_run_state();
    EntryLayout layout;
    layout.method = 1;
    layout.name = "OLD.TXT";
    layout.coded = "hello";
    const std::string bytes = entry_bytes(layout) + stored_entry("NEXT", "x") + end_marker();
    ASSERT_EQ(bytes.size(), 25u + 5 + 29 + 1 + 2);
    TempFile file(bytes);
    EntryHeader header;
    ASSERT_EQ(read_header(header, file.stream()), 1);
    EXPECT_EQ(current_method, STORED);
    EXPECT_EQ(header.size, 5);
    EXPECT_EQ(header.length, 5);
    skip_bytes(file.stream(), header.size);
    ASSERT_EQ(read_header(header, file.stream()), 1);
    EXPECT_STREQ(header.name, "NEXT");
}

TEST(ReadHeader, GarbageBeforeAnEntryIsSkipped) {
    const std::string bytes = std::string("\xC3\x01\x02", 3) + stored_entry("A.TXT", "a") + end_marker();
    reset_run_state();
    Walk warned = walk(bytes);
    EXPECT_EQ(warned.names, "A.TXT:2");
    EXPECT_EQ(warned.output, "An entry in TEST.VOQ has a bad header.\nhdrver: ffffffc3\n  3 bytes skipped.\n");
    EXPECT_EQ(warned.errors, 1);

    reset_run_state();
    options.show_warnings = false;
    Walk quiet = walk(bytes);
    EXPECT_EQ(quiet.names, "A.TXT:2");
    EXPECT_EQ(quiet.output, "hdrver: ffffffc3\n");
    EXPECT_EQ(quiet.errors, 0);
}

TEST(ReadHeader, MarkerFollowedByLargeByteDoesNotEndTheScan) {
    reset_run_state();
    // 0x1A 0xFF is no header; the 0xFF is scanned in turn.
    const std::string bytes = std::string("x\x1A\xFF", 3) + stored_entry("A", "") + end_marker();
    Walk result = walk(bytes);
    EXPECT_EQ(result.names, "A:2");
    EXPECT_EQ(result.output, "An entry in TEST.VOQ has a bad header.\nhdrver: 78\n  3 bytes skipped.\n");
}

TEST(ReadHeader, DamageWhileChanging) {
    const std::string bytes = "zz" + stored_entry("A", "") + end_marker();
    reset_run_state();
    EXPECT_EQ(walk(bytes, true).fatal, "TEST.VOQ is corrupted -- changes disallowed");
    reset_run_state();
    options.show_warnings = false;
    Walk quiet = walk(bytes, true);
    EXPECT_EQ(quiet.fatal, "");
    EXPECT_EQ(quiet.names, "A:2");
    EXPECT_EQ(quiet.output, "hdrver: 7a\n");
}

TEST(ReadHeader, FatalCases) {
    struct Case {
        std::string bytes;
        const char* fatal;
    };
    const std::string good = stored_entry("A", "");
    const Case cases[] = {
        {"plain text without markers", "TEST.VOQ is not an archive"},
        {"\x1A", "Invalid header in archive TEST.VOQ"},
        {std::string("\x1A\x80", 2), "Invalid header in archive TEST.VOQ"},
        {good.substr(0, 20), "Invalid header in archive TEST.VOQ"},  // header cut short
        {[] {
             EntryLayout layout;
             layout.name = "NEG";
             layout.size = -1 & 0x7fffffff;
             std::string b = entry_bytes(layout);
             b[18] = '\x80';  // size field's high byte: negative
             return b;
         }(),
         "Invalid header in archive TEST.VOQ"},
    };
    for (const Case& c : cases) {
        reset_run_state();
        EXPECT_EQ(walk(c.bytes).fatal, c.fatal) << to_hex(c.bytes.substr(0, 8));
    }
}

TEST(ReadHeader, GarbageAfterAValidEntryEndsTheArchive) {
    reset_run_state();
    Walk result = walk(stored_entry("A", "") + "no more markers");
    EXPECT_EQ(result.names, "A:2");
    EXPECT_EQ(result.fatal, "");
    EXPECT_EQ(result.output, "An entry in TEST.VOQ has a bad header.\nhdrver: 6e\n  15 bytes skipped.\n");
}

// Damage that the scan must see through. Entries A to D hold distinct
// bytes; B is the one that damage hits.
struct Damage {
    const char* what;
    std::string bytes;
    bool changing;
    bool warnings;
    const char* names;
    std::string output;
    const char* fatal;
    bool skipped;  // bytes left out of a new archive
};

// An entry whose size field lies: packed (its bytes, free of the repeat
// marker, decode as themselves), since a stored entry's size that is not
// its length is no entry's at all.
std::string entry_with_size(const std::string& name, const std::string& data, std::int32_t size, std::uint8_t method = 3) {
    EntryLayout layout;
    layout.method = method;
    layout.name = name;
    layout.coded = data;
    layout.size = size;
    layout.crc = crc_of(data);
    layout.length = static_cast<std::int32_t>(data.size());
    return entry_bytes(layout);
}

TEST(ReadHeader, DamageCostsOnlyTheBytesItHit) {
    const std::string A = stored_entry("A", "alpha");
    const std::string C = stored_entry("C", "charlie");
    const std::string D = stored_entry("D", "delta");
    const std::string b_data(40, 'b');
    const std::string B = stored_entry("B", b_data);
    const std::string E = end_marker();
    // A false header in B's bytes: marker, method 5 and garbage.
    const std::string false_header = "\x1A\x05" + std::string(27, '\x7F');
    const std::string B_false = stored_entry("B", "bb" + false_header + "bbbbbbbbb");
    const std::string skipped_b = "An entry in TEST.VOQ has a bad header.\nhdrver: 62\n  40 bytes skipped.\n";
    std::string fake = stored_entry("FAKE", "abc");
    fake[23] = static_cast<char>(fake[23] ^ 0x55);  // its CRC: it does not decode whole
    const Damage cases[] = {
        {"sound", A + B + C + D + E, false, true, "A:2 B:2 C:2 D:2", "", "", false},
        {"false marker in garbage", A + "xx" + false_header + C + E, false, true, "A:2 C:2",
         "An entry in TEST.VOQ has a bad header.\nhdrver: 78\n  31 bytes skipped.\n", "", false},
        // Fields that could belong to an entry, but its coded bytes end in
        // garbage: no header, unless its member decodes whole.
        {"plausible fields, no successor", A + "xx" + fake + "zz" + C + E, false, true,
         "A:2 C:2", "An entry in TEST.VOQ has a bad header.\nhdrver: 78\n  36 bytes skipped.\n", "", false},
        {"a whole entry between damages", A + "xx" + stored_entry("WHOLE", "abc") + "zz" + C + E, false, true,
         "A:2 WHOLE:2 C:2",
         "An entry in TEST.VOQ has a bad header.\nhdrver: 78\n  2 bytes skipped.\n"
         "An entry in TEST.VOQ has a bad header.\nhdrver: 7a\n  2 bytes skipped.\n",
         "", false},
        // The false header inside B lies within an entry that is read whole.
        {"false marker inside an entry", A + B_false + C + E, false, true, "A:2 B:2 C:2", "", "", false},
        {"size too large: lands inside C", A + entry_with_size("B", b_data, 50) + C + D + E, false, true,
         "A:2 B:3 C:2 D:2", "An entry in TEST.VOQ has a bad header.\nhdrver: 0\n  40 bytes skipped.\n", "", false},
        {"size too small", A + entry_with_size("B", b_data, 30) + C + D + E, false, true, "A:2 B:3 C:2 D:2",
         "An entry in TEST.VOQ has a bad header.\nhdrver: 62\n  10 bytes skipped.\n", "", false},
        // Without the check of what stands there, the false header would
        // be an entry, and X would make a file of its name.
        {"size too small, its end on a false header",
         A + entry_with_size("B", "bbbb" + false_header + "bbbbbbb", 4) + C + E, false, true, "A:2 B:3 C:2",
         "An entry in TEST.VOQ has a bad header.\nhdrver: 5\n  36 bytes skipped.\n", "", false},
        {"size past the end of the file", A + entry_with_size("B", b_data, 100000) + C + D + E, false, true,
         "A:2 B:3 C:2 D:2", skipped_b, "", false},
        {"bytes deleted from B", A + stored_entry("B", b_data).substr(0, 29 + 25) + C + D + E, false, true,
         "A:2 B:2 C:2 D:2", "An entry in TEST.VOQ has a bad header.\nhdrver: 7\n  25 bytes skipped.\n", "", false},
        {"zeroed method: forged end marker", A + B.substr(0, 1) + std::string(1, '\0') + B.substr(2) + C + E, false,
         true, "A:2 C:2", "An entry in TEST.VOQ has a bad header.\nhdrver: 0\n  69 bytes skipped.\n", "", false},
        {"entries after the end marker", A + E + C + E, false, true, "A:2 C:2",
         "An entry in TEST.VOQ has a bad header.\nhdrver: 0\n  2 bytes skipped.\n", "", false},
        {"padding of 0x1A after the end marker", A + E + std::string(300, '\x1A'), false, true, "A:2", "", "", false},
        {"padding of 0x00 after the end marker", A + E + std::string(300, '\0'), false, true, "A:2", "", "", false},
        {"method 128 and more", A + B.substr(0, 1) + "\x88" + B.substr(2) + C + E, false, true, "A:2 C:2",
         "An entry in TEST.VOQ has a bad header.\nhdrver: ffffff88\n  69 bytes skipped.\n", "", false},
        {"unknown method on an implausible header", A + B.substr(0, 1) + "\x2A" + std::string(27, '\x7F') + C + E,
         false, true, "A:2 C:2", "An entry in TEST.VOQ has a bad header.\nhdrver: 2a\n  29 bytes skipped.\n", "",
         false},
        {"negative size", A + B.substr(0, 15) + hex_bytes("FB FF FF FF") + B.substr(19) + C + E, false, true, "A:2 C:2",
         "An entry in TEST.VOQ has a bad header.\nhdrver: 2\n  69 bytes skipped.\n", "", false},
        // Changing: a short entry cannot be carried over.
        {"changing, size too large, warnings", A + entry_with_size("B", b_data, 50) + C + E, true, true, "A:2",
         "An entry in TEST.VOQ has a bad header.\nhdrver: 0\n", "TEST.VOQ is corrupted -- changes disallowed",
         false},
        {"changing, size too large, W", A + entry_with_size("B", b_data, 50) + C + D + E, true, false,
         "A:2 C:2 D:2", "hdrver: 0\n", "", true},
        {"changing, size past the end, W", A + entry_with_size("B", b_data, 100000) + C + E, true, false, "A:2 C:2",
         "hdrver: 3\n", "", true},
        {"changing, forged end marker, W", A + B.substr(0, 1) + std::string(1, '\0') + B.substr(2) + C + E, true,
         false, "A:2 C:2", "hdrver: 0\n", "", true},
        {"changing, forged end marker, warnings", A + B.substr(0, 1) + std::string(1, '\0') + B.substr(2) + C + E,
         true, true, "A:2", "An entry in TEST.VOQ has a bad header.\nhdrver: 0\n",
         "TEST.VOQ is corrupted -- changes disallowed", false},
        {"changing, padding after the end marker", A + E + std::string(100, '\x1A'), true, true, "A:2", "", "",
         false},
    };
    for (const Damage& c : cases) {
        SCOPED_TRACE(c.what);
        reset_run_state();
        options.show_warnings = c.warnings;
        Walk result = walk(c.bytes, c.changing);
        EXPECT_EQ(result.names, c.names);
        EXPECT_EQ(result.output, c.output);
        EXPECT_EQ(result.fatal, c.fatal);
        EXPECT_EQ(archive.bytes_skipped, c.skipped);
    }
}

// A file whose entries' ends never land on a plausible header (names with
// control bytes) is still read entry by entry, as it always was: a scan
// that finds nothing plausible leaves the chain of headers alone.
TEST(ReadHeader, ImplausibleButChainedEntriesAreReadAsTheyStand) {
    std::string bytes;
    std::string names;
    for (int i = 0; i < 3000; ++i) {
        bytes += stored_entry(std::string("\x01N") + std::to_string(i), "x");
        if (i < 3) names += (i ? " " : "") + std::string("\x01N") + std::to_string(i) + ":2";
    }
    reset_run_state();
    Walk result = walk(bytes + end_marker());
    EXPECT_EQ(result.names.substr(0, names.size()), names);
    EXPECT_EQ(static_cast<std::size_t>(std::count(result.names.begin(), result.names.end(), ':')), 3000u);
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(result.fatal, "");
}

TEST(ReadHeader, NameWithoutZeroByteIsCutToTwelve) {
    reset_run_state();
    std::string bytes = stored_entry("ABCDEFGHIJKL", "");
    bytes[14] = 'M';  // the 13th name byte, normally the terminator
    TempFile file(bytes);
    EntryHeader header;
    ASSERT_EQ(read_header(header, file.stream()), 1);
    EXPECT_STREQ(header.name, "ABCDEFGHIJKL");
}

TEST(ReadHeader, NewestDateAndTime) {
    reset_run_state();
    std::string bytes = stored_entry("A", "", 100, 5) + stored_entry("B", "", 100, 9) + stored_entry("C", "", 99, 900);
    walk(bytes);
    EXPECT_EQ(archive.newest_read.date, 100);
    EXPECT_EQ(archive.newest_read.time, 9);
}

TEST(WriteHeader, BytesAndNewestWritten) {
    reset_run_state();
    TempFile file;
    EntryHeader header;
    std::snprintf(header.name, sizeof header.name, "FOO.TXT");
    header.size = 0x01020304;
    header.date = 0x1EE4;
    header.time = 0x6DAF;
    header.crc = 0xBB3D;
    header.length = 0x0A0B0C0D;
    current_method = CRUNCHED_8;
    write_header(header, file.stream());
    current_method = 0;
    write_header(header, file.stream());
    EXPECT_EQ(to_hex(file.contents()),
              "1A 08 46 4F 4F 2E 54 58 54 00 00 00 00 00 00 04 03 02 01 E4 1E AF 6D 3D BB 0D 0C 0B 0A 1A 00");
    EXPECT_EQ(archive.newest_written.date, 0x1EE4);
    EXPECT_EQ(archive.newest_written.time, 0x6DAF);
}

}  // namespace
