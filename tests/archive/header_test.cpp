// Entry headers: reading (with resynchronisation and its failures),
// writing, and the newest-date tracking.

#include <gtest/gtest.h>

#include <string>

#include "archive/archive.h"
#include "cli/run_state.h"
#include "support/archive_builder.h"
#include "support/unit.h"

namespace {

// Feeds hand-built archive bytes to read_header and checks what comes back, then checks the bytes
// that write_header produces. Many tests go through walk, which puts the bytes in a temporary
// file, reads header after header and gathers names, printed output, error count and fatal message
// in one Walk. The code under test shares the globals archive, options, error_count and
// current_method with the tests. So reset_run_state comes before each walk, and an option is
// changed only after that reset.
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
        // The loop ends when read_header returns 0. Damage may throw FatalTrapped instead; the
        // names read up to then stay in the result.
        while (read_header(header, file.stream())) {
            if (!result.names.empty()) result.names += ' ';
            result.names += header.name;
            // The method is not taken from the header but from the global that read_header sets,
            // so a stored entry appears as "A.TXT:2".
            result.names += ':' + std::to_string(current_method);
            // The stream stands at the coded bytes after a header. Without this skip the next
            // read_header would scan them as garbage.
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
    // A method 1 header lacks the length field: marker 1, method 1, name 13, size 4, date 2, time
    // 2 and CRC 2 make 25 bytes, against 29 with the 4-byte length.
    ASSERT_EQ(bytes.size(), 25u + 5 + 29 + 1 + 2);
    TempFile file(bytes);
    EntryHeader header;
    ASSERT_EQ(read_header(header, file.stream()), 1);
    EXPECT_EQ(current_method, STORED);
    EXPECT_EQ(header.size, 5);
    // No length was stored, so it must be filled from the size.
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
    // The first garbage byte is printed sign-extended, hence ffffffc3 for 0xC3.
    EXPECT_EQ(warned.output, "An entry in TEST.VOQ has a bad header.\nhdrver: ffffffc3\n  3 bytes skipped.\n");
    EXPECT_EQ(warned.errors, 1);

    reset_run_state();
    options.show_warnings = false;
    Walk quiet = walk(bytes);
    EXPECT_EQ(quiet.names, "A.TXT:2");
    // Switching warnings off drops the warning, the skip count and the counted error, but the
    // hdrver line is still printed.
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
    // Whether damage stops a change depends on the warnings: with them on it is fatal, with them
    // off the scan goes on to the next entry.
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
             // The size sits low byte first at offsets 15 to 18, behind marker, method and 13 name
             // bytes. Replacing the top byte 0x7f turns 0x7fffffff into 0x80ffffff.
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
    // Text without a marker is fatal at the start of an archive, but after a valid entry it only
    // gives a warning and ends the walk.
    Walk result = walk(stored_entry("A", "") + "no more markers");
    EXPECT_EQ(result.names, "A:2");
    EXPECT_EQ(result.fatal, "");
    EXPECT_EQ(result.output, "An entry in TEST.VOQ has a bad header.\nhdrver: 6e\n  15 bytes skipped.\n");
}

TEST(ReadHeader, NameWithoutZeroByteIsCutToTwelve) {
    reset_run_state();
    std::string bytes = stored_entry("ABCDEFGHIJKL", "");
    // Now none of the 13 name bytes is zero, so read_header has to end the string itself.
    bytes[14] = 'M';  // the 13th name byte, normally the terminator
    TempFile file(bytes);
    EntryHeader header;
    ASSERT_EQ(read_header(header, file.stream()), 1);
    EXPECT_STREQ(header.name, "ABCDEFGHIJKL");
}

TEST(ReadHeader, NewestDateAndTime) {
    reset_run_state();
    // Time counts only between equal dates: B beats A by 9 to 5, while C loses in spite of its 900
    // because date 99 is older.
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
    // For method 0 only the marker and the method byte are written, the final 1A 00 below; the
    // other header fields are ignored.
    current_method = 0;
    write_header(header, file.stream());
    EXPECT_EQ(to_hex(file.contents()),
              "1A 08 46 4F 4F 2E 54 58 54 00 00 00 00 00 00 04 03 02 01 E4 1E AF 6D 3D BB 0D 0C 0B 0A 1A 00");
    EXPECT_EQ(archive.newest_written.date, 0x1EE4);
    EXPECT_EQ(archive.newest_written.time, 0x6DAF);
}

}  // namespace
