/*
 * Runs the listing commands on small archives built in a sandbox and compares the printed text,
 * and in many cases the exit status, with exact expected strings. Entries are laid out field by
 * field by one helper, with dates and times packed by two others, so a test can store values such
 * as month 13 or hour 31. One sample archive, rebuilt for each fixture test, is checked against
 * heading, line and tail constants that are joined as each command form requires. A change to a
 * sample entry therefore has to be carried into those constants and their totals. The remaining
 * tests build their own archives for large numbers, empty input, method labels and totals past
 * 2^31.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/archive_builder.h"
#include "support/sandbox.h"

namespace {

// With with_bytes false the header still declares size coded bytes but none follow, which gives a
// truncated archive or leaves room for a hole in a sparse one.
std::string entry(std::uint8_t method, const std::string& name, std::int32_t length, std::int32_t size,
                  std::uint16_t date, std::uint16_t time, std::uint16_t crc, bool with_bytes = true) {
    EntryLayout layout;
    layout.method = method;
    layout.name = name;
    layout.length = length;
    layout.size = size;
    layout.date = date;
    layout.time = time;
    layout.crc = crc;
    if (with_bytes) layout.coded = std::string(static_cast<std::size_t>(size), 'c');
    return entry_bytes(layout);
}

// Day takes the low 5 bits, month the next 4, and years since 1980 the rest: 4 July 1995 is 15 *
// 512 + 7 * 32 + 4 = 7908. Nothing is range-checked, so months 0 and 13 still fit their 4 bits and
// reach the listing unchanged.
constexpr std::uint16_t dos_date(int year, int month, int day) {
    return static_cast<std::uint16_t>((year - 1980) * 512 + month * 32 + day);
}
// Seconds are stored halved, so an odd one is lost: 13:45:31 packs as 26624 + 1440 + 15 = 28079.
constexpr std::uint16_t dos_time(int hour, int minute, int second) {
    return static_cast<std::uint16_t>(hour * 2048 + minute * 32 + second / 2);
}

// Five entries covering the columns' cases: a saving of 0, a positive
// one, a zero length, a negative saving, and a member whose size times
// 100 exceeds 32 bits (its coded bytes are missing: the archive simply
// ends after its header). Month 0 and 13 show as "???".
std::string sample_archive() {
    // HUGE.BIN has to stay last: whatever followed its header would be taken for its missing coded
    // bytes.
    return entry(2, "HELLO.C", 13, 13, dos_date(1995, 7, 4), dos_time(13, 45, 31), 0x1234) +
           entry(4, "NOTES.TXT", 100, 40, dos_date(1980, 1, 1), dos_time(0, 5, 0), 0xBEEF) +
           entry(2, "EMPTY", 0, 0, dos_date(2000, 0, 15), dos_time(12, 30, 0), 0) +
           entry(8, "BIG.DAT", 30, 50, dos_date(1999, 13, 31), dos_time(23, 59, 58), 0x0ABC) +
           entry(9, "HUGE.BIN", 2000000000, 1500000000, dos_date(1990, 6, 9), dos_time(13, 7, 6), 0xFFFF, false);
}

const std::string SHORT_HEAD =
    "Name          Length    Date     \n"
    "============  ========  =========\n";
// 2000000000 needs ten digits, so it is shown as 2000000000 / 1024 = 1953125K, here without a
// remainder.
const std::string SHORT_LINES =
    "HELLO.C             13   4 Jul 95\n"
    "NOTES.TXT          100   1 Jan 80\n"
    "EMPTY                0  15 ??? 00\n"
    "BIG.DAT             30  31 ??? 99\n"
    "HUGE.BIN      1953125K   9 Jun 90\n";
// The archive ends inside HUGE.BIN: a listing that shows it says so.
const std::string TRUNCATED = "Archive truncated in file HUGE.BIN\n";
// The lengths are summed in bytes before scaling: 2000000143 / 1024 is a little over 1953125 and
// rounds up to 1953126K.
const std::string SHORT_TAIL =
    "        ====  ========\n"
    "Total      5  1953126K\n";

const std::string VERBOSE_HEAD =
    "Name          Length    Stowage    SF   Size now  Date       Time    CRC\n"
    "============  ========  ========  ====  ========  =========  ======  ====\n";
// The SF figures fit 100 minus the truncated percentage that size is of length: for BIG.DAT 50 *
// 100 / 30 gives 166, hence -66%. A zero length has no percentage and shows dashes.
const std::string VERBOSE_LINES =
    "HELLO.C             13     --       0%        13   4 Jul 95   1:45p  1234\n"
    "NOTES.TXT          100  Squeezed   60%        40   1 Jan 80   0:05a  beef\n"
    "EMPTY                0     --     ---         0  15 ??? 00  12:30p  0000\n"
    "BIG.DAT             30  Crunched  -66%        50  31 ??? 99  11:59p  0abc\n"
    "HUGE.BIN      1953125K  Squashed   25%  1464844K   9 Jun 90   1:07p  ffff\n";
// The total's 26% beside HUGE.BIN's 25% comes from the same truncation: 1500000103 * 100 /
// 2000000143 is just under 75, so it counts as 74 and leaves 26.
const std::string VERBOSE_TAIL =
    "        ====  ========            ====  ========\n"
    "Total      5  1953126K             26%  1464844K\n";

class List : public ::testing::Test {
protected:
    void SetUp() override { box.write("SAMPLE.voq", sample_archive()); }
    Sandbox box;
};

TEST_F(List, ShortAndVerbose) {
    // The archive is named without its extension here and with it below; both must reach
    // SAMPLE.voq. The truncation notice belongs to standard output, between the entries and the
    // totals, and makes the status 1.
    RunResult r = box.run({"l", "SAMPLE"});
    EXPECT_EQ(r.out, SHORT_HEAD + SHORT_LINES + TRUNCATED + SHORT_TAIL);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);

    r = box.run({"v", "SAMPLE.voq"});
    EXPECT_EQ(r.out, VERBOSE_HEAD + VERBOSE_LINES + TRUNCATED + VERBOSE_TAIL);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
}

TEST_F(List, NotesOffShowsBareNamesOnly) {
    // Kept to show that a plain names listing leaves the archive's time alone, unlike the k forms
    // tested next.
    const long long before = box.mtime("SAMPLE.voq");
    for (const char* command : {"ln", "vn"}) {
        RunResult r = box.run({command, "SAMPLE", "*.C", "NONE", "*.TXT"});
        EXPECT_EQ(r.out, "HELLO.C\nNOTES.TXT\n") << command;
        EXPECT_EQ(r.status, 0) << command;  // unmatched names are not counted
    }
    EXPECT_EQ(box.mtime("SAMPLE.voq"), before);
}

TEST_F(List, SpecialModeShowsTotalsAndStampsTheArchive) {
    // Set to a time no entry has, so that the stamp made by the command can be seen; it is reset
    // below for the same reason before vk runs.
    box.set_mtime("SAMPLE.voq", 0);
    EXPECT_EQ(box.run({"lk", "SAMPLE"}).out, TRUNCATED + "Total      5  1953126K\n");
    // The newest entry is dated 15 of month 0 of 2000: 15 December 1999.
    EXPECT_EQ(box.mtime("SAMPLE.voq"), 945261000);

    box.set_mtime("SAMPLE.voq", 0);
    RunResult r = box.run({"vk", "SAMPLE", "*.*", "NONE"});
    EXPECT_EQ(r.out, TRUNCATED + "Total      5  1953126K             26%  1464844K\nFile not found: NONE\n");
    // Two problems, the truncated entry and the unmatched NONE, give status 2, where truncation
    // alone gives 1.
    EXPECT_EQ(r.status, 2);
    // This is 12:30 UTC on EMPTY's date. The packed dates decide which entry is newest: EMPTY's is
    // 20 * 512 + 15 = 10255 and BIG.DAT's 19 * 512 + 13 * 32 + 31 = 10175, although month 13 of
    // 1999 would fall later on a calendar.
    EXPECT_EQ(box.mtime("SAMPLE.voq"), 945261000);

    // With n added to k even the totals line goes, and the unmatched name is neither reported nor
    // counted.
    r = box.run({"lkn", "SAMPLE", "NONE"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
}

TEST_F(List, EachEntryIsClaimedByTheFirstMatchingName) {
    // *.TXT claims NOTES.TXT, so the later exact name finds nothing left and is reported. The path
    // before HELLO.C is ignored, with either kind of slash, and hello.c comes too late for that
    // entry. Lines follow the archive's order, not that of the arguments, and the two unmatched
    // names make the status 2.
    RunResult r = box.run({"l", "SAMPLE", "*.TXT", "NOTES.TXT", "DIR/SUB\\HELLO.C", "hello.c"});
    EXPECT_EQ(r.out, SHORT_HEAD +
                         "HELLO.C             13   4 Jul 95\n"
                         "NOTES.TXT          100   1 Jan 80\n"
                         "        ====  ========\n"
                         "Total      2       113\n"
                         "File not found: NOTES.TXT\n"
                         "File not found: hello.c\n");
    EXPECT_EQ(r.status, 2);

    // *.* also takes EMPTY, which has no dot in its name, so the output equals that of a listing
    // without names.
    r = box.run({"v", "SAMPLE", "*.*"});
    EXPECT_EQ(r.out, VERBOSE_HEAD + VERBOSE_LINES + TRUNCATED + VERBOSE_TAIL);
    EXPECT_EQ(r.status, 1);
}

// A length or size that needs more than the column's 8 places is shown
// in K, M or G (of 1024, rounded up), so that the columns stay in line.
TEST(ListColumns, LargeNumbersKeepTheColumns) {
    // 99999999 is the last number shown whole; 100000000 / 1024 = 97656.25 rounds up to 97657K.
    // The most negative length would need nine places as -2097152K, so it moves on to -2048M. It
    // is written as a subtraction because 2147483648 does not fit an int.
    const struct {
        std::int32_t length;
        std::int32_t size;
        const char* line;
    } cases[] = {
        {99999999, 99999999, "A.BIN         99999999  Squashed    0%  99999999   4 Jul 95   1:45p  0000\n"},
        {100000000, 150000000, "A.BIN           97657K  Squashed  -50%   146485K   4 Jul 95   1:45p  0000\n"},
        {2147483647, 1024, "A.BIN         2097152K  Squashed  100%      1024   4 Jul 95   1:45p  0000\n"},
        {-2147483647 - 1, 1, "A.BIN           -2048M  Squashed  100%         1   4 Jul 95   1:45p  0000\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        Sandbox box;
        box.write("A.voq", entry(9, "A.BIN", c.length, c.size, dos_date(1995, 7, 4), dos_time(13, 45, 30), 0, false));
        const RunResult r = box.run({"v", "A"});
        // Steps past the two heading lines: the inner find stops at the first newline, the outer
        // at the second, and the entry line starts one further.
        const std::size_t start = r.out.find('\n', r.out.find('\n') + 1) + 1;
        const std::string line = r.out.substr(start, r.out.find('\n', start) + 1 - start);
        EXPECT_EQ(line, c.line);
        // Every line but the entry's keeps its columns: the date starts at
        // the same place in the entry line and the headings.
        EXPECT_EQ(line.find(" 4 Jul 95"), r.out.find("Date")) << line;
    }
}

TEST_F(List, VerboseTotalsOfOneEntry) {
    // The totals cover only the entry that was asked for, and the truncation of HUGE.BIN is not
    // mentioned because that entry is not listed.
    RunResult r = box.run({"v", "SAMPLE", "BIG.DAT"});
    EXPECT_EQ(r.out, VERBOSE_HEAD +
                         "BIG.DAT             30  Crunched  -66%        50  31 ??? 99  11:59p  0abc\n"
                         "        ====  ========            ====  ========\n"
                         "Total      1        30            -66%        50\n");
}

TEST(ListEmpty, EmptyArchivesAndZeroTotals) {
    Sandbox box;
    // An archive with only the end marker and a file of no bytes must list alike, as empty and
    // without an error.
    box.write("E.voq", end_marker());
    box.write("Z.voq", "");
    box.write("ZERO.voq", entry(2, "NOTHING", 0, 0, 0, 0, 0));
    for (const char* name : {"E", "Z"}) {
        EXPECT_EQ(box.run({"l", name}).out, SHORT_HEAD + "        ====  ========\nTotal      0         0\n");
        EXPECT_EQ(box.run({"v", name}).out,
                  VERBOSE_HEAD +
                      "        ====  ========            ====  ========\n"
                      "Total      0         0            ---         0\n");
    }
    // A packed date of 0 reads as day 0 of month 0 in 1980. The archive has no end marker, yet
    // ending right after a complete entry brings no truncation notice.
    EXPECT_EQ(box.run({"v", "ZERO"}).out,
              VERBOSE_HEAD +
                  "NOTHING              0     --     ---         0   0 ??? 80   0:00a  0000\n"
                  "        ====  ========            ====  ========\n"
                  "Total      1         0            ---         0\n");
}

TEST(ListEmpty, MissingArchiveAfterTheHeadings) {
    Sandbox box;
    // The headings are out before the archive is found missing. Only the start of the error text
    // is compared, since what follows "UNIX: " is left open, and the failed listing must not
    // create a file.
    RunResult r = box.run({"l", "NOPE"});
    EXPECT_EQ(r.out, SHORT_HEAD);
    EXPECT_TRUE(r.err.starts_with("VOQ: Archive not found: NOPE.voq\nUNIX: ")) << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(box.list(), std::vector<std::string>{});
}

TEST(ListMethods, LabelsAndTwelveHourClock) {
    Sandbox box;
    std::string bytes;
    const int methods[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    // 24 and 31 are no real hours but fit the 5-bit field. From 13 on 12 is subtracted, so they
    // show as 12:09p and 19:09p, while hour 0 stays 0 instead of becoming 12.
    const int hours[] = {0, 1, 11, 12, 13, 23, 24, 31, 7};
    for (int i = 0; i < 9; ++i) {
        std::string name = std::to_string(methods[i]);
        name.insert(name.begin(), 'M');
        // A stored entry's length is its size.
        bytes += entry(static_cast<std::uint8_t>(methods[i]), name, methods[i] <= 2 ? 5 : 10, 5, dos_date(2024, 2, 29),
                       static_cast<std::uint16_t>(hours[i] * 2048 + 9 * 32), 0);
    }
    box.write("M.voq", bytes + end_marker());
    RunResult r = box.run({"v", "M"});
    const std::vector<std::string> labels = {"   --   ", "   --   ", " Packed ", "Squeezed", "crunched",
                                             "crunched", "crunched", "Crunched", "Squashed"};
    const std::vector<std::string> clocks = {" 0:09a", " 1:09a", "11:09a", "12:09p", " 1:09p",
                                             "11:09p", "12:09p", "19:09p", " 7:09a"};
    std::vector<std::string> lines;
    for (std::size_t at = 0, next; (next = r.out.find('\n', at)) != std::string::npos; at = next + 1)
        lines.push_back(r.out.substr(at, next - at));
    // Two heading lines, nine entries and two total lines. It is an ASSERT because the loop below
    // indexes the lines and must not run on a shorter list.
    ASSERT_EQ(lines.size(), 13u) << r.out;
    for (std::size_t i = 0; i < 9; ++i) {
        const std::string& line = lines[2 + i];
        EXPECT_EQ(line.substr(24, 8), labels[i]) << line;
        // Stored: nothing saved (a method 1 entry has no length field).
        EXPECT_EQ(line.substr(32, 6), i <= 1 ? "    0%" : "   50%") << line;
        EXPECT_EQ(line.substr(50, 9), "29 Feb 24") << line;
        EXPECT_EQ(line.substr(61, 6), clocks[i]) << line;
    }
}

TEST(ListFixture, ShippedSample) {
    Sandbox box;
    // The fixture is copied into the sandbox, so the command works on the copy.
    box.write("sample.voq", read_file(std::string(VOQ_FIXTURES) + "/sample.voq"));
    RunResult r = box.run({"l", "sample.voq"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, SHORT_HEAD +
                         "HELLO.C             78  16 Mar 24\n"
                         "README.TXT         181  16 Mar 24\n"
                         "        ====  ========\n"
                         "Total      2       259\n");
}

// Three entries of 800,000,000 bytes and one of a byte: the totals pass
// 2^31 and are summed and printed whole; only their fields widen. The
// archive is sparse: the listing never reads the coded bytes.
TEST(ListTotals, PassTwoGigabytesWithoutWrapping) {
    constexpr std::int32_t BIG = 800000000;
    Sandbox box;
    {
        // The inner block closes the stream, and so flushes it, before the archive is measured and
        // listed.
        std::ofstream out(box.path("BIG.voq"), std::ios::binary);
        for (int i = 0; i < 3; ++i) {
            const std::string name = "BIG" + std::to_string(i + 1) + ".DAT";
            out << entry(2, name, BIG, BIG, dos_date(1995, 7, 4), dos_time(13, 45, 30), 0x1234, false);
            // Skips the coded bytes without writing them. The seek alone does not lengthen the
            // file; the next header, or ONE after the last round, does.
            out.seekp(BIG, std::ios::cur);
        }
        out << stored_entry("ONE", "1") << end_marker();
        ASSERT_TRUE(out.good());
    }
    ASSERT_GT(std::filesystem::file_size(box.path("BIG.voq")), 2400000000u);

    // 2,400,000,001 bytes are 2,343,751 K (rounded up): past 2^31 bytes.
    RunResult r = box.run({"l", "BIG.voq"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, SHORT_HEAD +
                         "BIG1.DAT       781250K   4 Jul 95\n"
                         "BIG2.DAT       781250K   4 Jul 95\n"
                         "BIG3.DAT       781250K   4 Jul 95\n"
                         "ONE                  1   4 Jul 95\n"
                         "        ====  ========\n"
                         "Total      4  2343751K\n");

    // The sizes equal the lengths here, so the saving stays 0% only if both sums are kept whole
    // past 2^31.
    r = box.run({"v", "BIG.voq"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with("        ====  ========            ====  ========\n"
                                "Total      4  2343751K              0%  2343751K\n"))
        << r.out;

    r = box.run({"vk", "BIG.voq"});
    EXPECT_EQ(r.out, "Total      4  2343751K              0%  2343751K\n");
}

}  // namespace
