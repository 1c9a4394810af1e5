// Command-level tests of A, M, U and F: the files found, the archive
// rebuilt, the messages and the exit status, compared exactly.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "support/archive_builder.h"
#include "support/sandbox.h"

namespace {

namespace fs = std::filesystem;

// ============================================================================
// Helpers
// ============================================================================

// A moment in UTC (the sandbox runs with TZ=UTC), as seconds since the
// epoch and as the DOS words an entry carries.
struct Stamp {
    long long seconds;
    std::uint16_t date;
    std::uint16_t time;
};

Stamp stamp_at(int year, int month, int day, int hour, int minute, int second) {
    struct tm fields {};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    return {static_cast<long long>(timegm(&fields)),
            static_cast<std::uint16_t>((year - 1980) * 512 + month * 32 + day),
            static_cast<std::uint16_t>(hour * 2048 + minute * 32 + second / 2)};
}

const Stamp OLD = stamp_at(2001, 2, 3, 4, 5, 6);
const Stamp MID = stamp_at(2010, 6, 15, 12, 30, 0);
const Stamp NEW = stamp_at(2020, 11, 30, 23, 59, 58);

// One progress line of an added file.
std::string progress(const std::string& action, const std::string& name, const std::string& tail) {
    std::string padded = name;
    if (padded.size() < 12) padded.resize(12, ' ');
    return action + padded + "   " + tail;
}

// Line of a file stored under the S switch (no analysis pass).
std::string added_s(const std::string& name) { return progress("Adding file:   ", name, "storing, done. (0%)\n"); }
std::string updated_s(const std::string& name) { return progress("Updating file: ", name, "storing, done. (0%)\n"); }

// Compressible bytes, for tests that do not care about the method.
std::string compressible(std::size_t count) {
    std::string bytes;
    while (bytes.size() < count) bytes += "the same words again and again, ";
    bytes.resize(count);
    return bytes;
}

void write_file(const Sandbox& box, const std::string& name, const std::string& bytes, const Stamp& stamp) {
    box.write(name, bytes);
    box.set_mtime(name, stamp.seconds);
}

std::string stored(const std::string& name, const std::string& data, const Stamp& stamp) {
    return stored_entry(name, data, stamp.date, stamp.time);
}

// Entries of an archive, parsed for the tests that look at one field.
struct Entry {
    int method = 0;
    std::string name;
    std::int32_t size = 0;
    std::uint16_t date = 0;
    std::uint16_t time = 0;
    std::uint16_t crc = 0;
    std::int32_t length = 0;
    std::string coded;
};

std::uint32_t get(const std::string& bytes, std::size_t at, int count) {
    std::uint32_t value = 0;
    for (int i = count - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

std::vector<Entry> entries_of(const std::string& bytes) {
    std::vector<Entry> entries;
    std::size_t at = 0;
    while (at + 2 <= bytes.size() && bytes[at] == 0x1A && bytes[at + 1] != 0) {
        if (at + 29 > bytes.size()) break;
        Entry entry;
        entry.method = static_cast<unsigned char>(bytes[at + 1]);
        entry.name = std::string(bytes.c_str() + at + 2);
        if (entry.name.size() > 12) entry.name.resize(12);
        entry.size = static_cast<std::int32_t>(get(bytes, at + 15, 4));
        entry.date = static_cast<std::uint16_t>(get(bytes, at + 19, 2));
        entry.time = static_cast<std::uint16_t>(get(bytes, at + 21, 2));
        entry.crc = static_cast<std::uint16_t>(get(bytes, at + 23, 2));
        entry.length = static_cast<std::int32_t>(get(bytes, at + 25, 4));
        entry.coded = bytes.substr(at + 29, static_cast<std::size_t>(entry.size));
        at += 29 + static_cast<std::size_t>(entry.size);
        entries.push_back(entry);
    }
    return entries;
}

std::vector<std::string> names_of(const std::string& bytes) {
    std::vector<std::string> names;
    for (const Entry& entry : entries_of(bytes)) names.push_back(entry.name);
    return names;
}

using Names = std::vector<std::string>;

// Everything in the sandbox that the run left behind apart from the
// expected files, so that stray temporary files show up.
Names files_in(const Sandbox& box) { return box.list(); }

// ============================================================================
// Creating and adding
// ============================================================================

TEST(AddCommand, CreatesArchiveWithStoredMembersInNameOrder) {
    Sandbox box;
    write_file(box, "B.TXT", "bravo\n", MID);
    write_file(box, "A.TXT", "alpha alpha\n", OLD);
    write_file(box, "EMPTY", "", OLD);

    RunResult r = box.run({"as", "ARC", "B.TXT", "A.TXT", "EMPTY"});
    EXPECT_EQ(r.out, "Creating new archive: ARC.voq\n" + added_s("A.TXT") + added_s("B.TXT") + added_s("EMPTY"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(box.read("ARC.voq"), stored("A.TXT", "alpha alpha\n", OLD) + stored("B.TXT", "bravo\n", MID) +
                                       stored("EMPTY", "", OLD) + end_marker());
    // The archive takes the stamp of its newest entry, not the run's time.
    EXPECT_EQ(box.mtime("ARC.voq"), MID.seconds);
    EXPECT_EQ(files_in(box), (Names{"A.TXT", "ARC.voq", "B.TXT", "EMPTY"}));
}

TEST(AddCommand, AnalysisLineForIncompressibleFile) {
    Sandbox box;
    const std::string data = incompressible(300);
    write_file(box, "R.BIN", data, NEW);

    RunResult r = box.run({"a", "ARC", "R.BIN"});
    EXPECT_EQ(r.out, "Creating new archive: ARC.voq\n" +
                         progress("Adding file:   ", "R.BIN", "analyzing, storing, done. (0%)\n"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(box.read("ARC.voq"), stored("R.BIN", data, NEW) + end_marker());
    EXPECT_EQ(box.mtime("ARC.voq"), NEW.seconds);
}

// Each method wins where it is smallest, with and without the special switch,
// which builds every coder's output to show its size: the methods and the
// archive's bytes are the same both ways. Squeezing wins for one block
// held in the buffers and for a file read again.
TEST(AddCommand, EveryMethodWinsWhereItIsSmallestWithOrWithoutSizesShown) {
    std::mt19937 random(11);
    auto letters = [&](std::size_t count, unsigned alphabet) {
        std::string data;
        for (std::size_t i = 0; i < count; ++i) data += static_cast<char>('a' + random() % alphabet);
        return data;
    };
    std::string noise;
    for (int i = 0; i < 5000; ++i) noise += static_cast<char>(random());
    const std::vector<std::pair<std::string, std::string>> files = {
        {"A.DAT", letters(3000, 8)}, {"B.DAT", letters(20000, 16)}, {"C.DAT", noise},
        {"E.DAT", compressible(30000)}};
    const std::vector<std::string> methods = {"Squeezed", "Squeezed", "   --   ", "Crunched"};

    Sandbox box;
    for (const auto& [name, data] : files) box.write(name, data);
    ASSERT_EQ(box.run({"an", "plain.voq", "*.DAT"}).status, 0);
    ASSERT_EQ(box.run({"ank", "sizes.voq", "*.DAT"}).status, 0);
    EXPECT_TRUE(box.read("plain.voq") == box.read("sizes.voq"));
    const std::string listing = box.run({"v", "plain.voq"}).out;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string line = listing.substr(listing.find(files[i].first));
        EXPECT_EQ(line.substr(24, 8), methods[i]) << line.substr(0, line.find('\n'));
    }
    for (const auto& [name, data] : files) std::filesystem::remove(box.path(name));
    ASSERT_EQ(box.run({"xn", "plain.voq"}).status, 0);
    for (const auto& [name, data] : files) EXPECT_TRUE(box.read(name) == data) << name;
}

TEST(AddCommand, NoNotesPrintsNothing) {
    Sandbox box;
    write_file(box, "A.TXT", compressible(5000), OLD);
    RunResult r = box.run({"an", "ARC", "A.TXT"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(names_of(box.read("ARC.voq")), (Names{"A.TXT"}));
}

TEST(AddCommand, MergesNewNamesAmongOldEntriesAndKeepsTheirBytes) {
    Sandbox box;
    // Old entries carry a method and coded bytes that adding must not touch.
    EntryLayout packed;
    packed.method = 3;
    packed.name = "B.TXT";
    packed.coded = hex_bytes("41 90 05 42");
    packed.crc = 0x1234;
    packed.length = 6;
    const std::string old_b = entry_bytes(packed);
    const std::string old_d = stored("D.TXT", "delta", OLD);
    box.write("ARC.voq", old_b + old_d + end_marker());
    write_file(box, "A.TXT", "a", MID);
    write_file(box, "C.TXT", "c", MID);
    write_file(box, "E.TXT", "e", NEW);

    RunResult r = box.run({"as", "ARC", "*.TXT"});
    EXPECT_EQ(r.out, added_s("A.TXT") + added_s("C.TXT") + added_s("E.TXT"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(box.read("ARC.voq"), stored("A.TXT", "a", MID) + old_b + stored("C.TXT", "c", MID) + old_d +
                                       stored("E.TXT", "e", NEW) + end_marker());
    EXPECT_EQ(box.mtime("ARC.voq"), NEW.seconds);
}

TEST(AddCommand, ReplacesEntryWhateverTheStamps) {
    Sandbox box;
    box.write("ARC.voq", stored("A.TXT", "old a", NEW) + stored("B.TXT", "old b", NEW) + end_marker());
    write_file(box, "A.TXT", "new a", OLD);

    RunResult r = box.run({"as", "ARC", "A.TXT"});
    EXPECT_EQ(r.out, updated_s("A.TXT"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(box.read("ARC.voq"), stored("A.TXT", "new a", OLD) + stored("B.TXT", "old b", NEW) + end_marker());
    // The carried-over entry is the newest one.
    EXPECT_EQ(box.mtime("ARC.voq"), NEW.seconds);
}

TEST(AddCommand, SameFileNamedTwiceIsAddedOnce) {
    Sandbox box;
    write_file(box, "A.TXT", "a", OLD);
    RunResult r = box.run({"as", "ARC", "A.TXT", "*.TXT", "A.TXT"});
    EXPECT_EQ(r.out, "Creating new archive: ARC.voq\n" + added_s("A.TXT"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(box.read("ARC.voq"), stored("A.TXT", "a", OLD) + end_marker());
}

TEST(AddCommand, FilesFromSubdirectoryKeepTheirBaseNames) {
    Sandbox box;
    write_file(box, "SUB/X.DAT", "x", OLD);
    write_file(box, "SUB/Y.DAT", "y", OLD);
    fs::create_directory(box.path("SUB/INNER"));
    RunResult r = box.run({"as", "ARC", "SUB/*"});
    EXPECT_EQ(r.out, "Creating new archive: ARC.voq\n" + added_s("X.DAT") + added_s("Y.DAT"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(box.read("ARC.voq"), stored("X.DAT", "x", OLD) + stored("Y.DAT", "y", OLD) + end_marker());
}

TEST(AddCommand, TextModeTurnsLineFeedsIntoCarriageReturnLineFeed) {
    Sandbox box;
    write_file(box, "T.TXT", "a\nb\r\n\n", OLD);
    RunResult r = box.run({"asi", "ARC", "T.TXT"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(box.read("ARC.voq"), stored("T.TXT", "a\r\nb\r\r\n\r\n", OLD) + end_marker());
}

TEST(AddCommand, PasswordScramblesStoredBytes) {
    Sandbox box;
    const std::string data = "hello, world";
    write_file(box, "P.TXT", data, OLD);
    RunResult r = box.run({"asgpw", "ARC", "P.TXT"});
    EXPECT_EQ(r.status, 0);
    std::string scrambled = data;
    for (std::size_t i = 0; i < scrambled.size(); ++i) scrambled[i] = static_cast<char>(scrambled[i] ^ "PW"[i % 2]);
    // The header describes the plain bytes; only the coded bytes differ.
    std::string expected = stored("P.TXT", data, OLD);
    expected.replace(29, data.size(), scrambled);
    EXPECT_EQ(box.read("ARC.voq"), expected + end_marker());
}

TEST(AddCommand, PasswordRoundTripsThroughExtraction) {
    Sandbox box;
    const std::string text = compressible(70000);
    const std::string noise = incompressible(40000, 7);
    write_file(box, "TEXT.TXT", text, OLD);
    write_file(box, "NOISE.BIN", noise, OLD);
    ASSERT_EQ(box.run({"agsecret", "ARC", "*"}).status, 0);
    fs::remove(box.path("TEXT.TXT"));
    fs::remove(box.path("NOISE.BIN"));

    RunResult r = box.run({"engsecret", "ARC"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(box.read("TEXT.TXT"), text);
    EXPECT_EQ(box.read("NOISE.BIN"), noise);
}

// ============================================================================
// Update and freshen
// ============================================================================

struct StampCase {
    const char* command;
    const Stamp* file_stamp;
    bool replaced;
};

void PrintTo(const StampCase& c, std::ostream* out) {
    *out << c.command << " file " << c.file_stamp->date << '/' << c.file_stamp->time;
}

class UpdateFreshen : public ::testing::TestWithParam<StampCase> {};

TEST_P(UpdateFreshen, ReplacesOnlyWithStrictlyNewerFile) {
    const StampCase& c = GetParam();
    Sandbox box;
    const std::string old_archive = stored("A.TXT", "old a", MID) + stored("C.TXT", "old c", MID) + end_marker();
    box.write("ARC.voq", old_archive);
    write_file(box, "A.TXT", "new a", *c.file_stamp);
    write_file(box, "B.TXT", "new b", OLD);  // no entry: U adds it, F does not

    RunResult r = box.run({std::string(c.command) + "s", "ARC", "A.TXT", "B.TXT"});
    const bool update = c.command[0] == 'u';
    std::string out = c.replaced ? updated_s("A.TXT") : "";
    if (update) out += added_s("B.TXT");
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.status, 0);

    std::string expected = c.replaced ? stored("A.TXT", "new a", *c.file_stamp) : stored("A.TXT", "old a", MID);
    if (update) expected += stored("B.TXT", "new b", OLD);
    expected += stored("C.TXT", "old c", MID) + end_marker();
    EXPECT_EQ(box.read("ARC.voq"), expected);
}

// A file one DOS time unit (two seconds) older or newer than the entry
// differs only in the time word; a day apart differs in the date word.
const Stamp MID_MINUS = stamp_at(2010, 6, 15, 12, 29, 58);
const Stamp MID_PLUS = stamp_at(2010, 6, 15, 12, 30, 2);
const Stamp MID_NEXT_DAY_EARLIER = stamp_at(2010, 6, 16, 0, 0, 0);

INSTANTIATE_TEST_SUITE_P(Stamps, UpdateFreshen,
                         ::testing::Values(StampCase{"u", &OLD, false}, StampCase{"u", &MID_MINUS, false},
                                           StampCase{"u", &MID, false}, StampCase{"u", &MID_PLUS, true},
                                           StampCase{"u", &MID_NEXT_DAY_EARLIER, true},
                                           StampCase{"f", &MID, false}, StampCase{"f", &MID_MINUS, false},
                                           StampCase{"f", &MID_PLUS, true}, StampCase{"f", &NEW, true}));

TEST(AddCommand, FreshenOfUnchangedFilesStillCountsThemHandled) {
    Sandbox box;
    const std::string old_archive = stored("A.TXT", "a", MID) + end_marker();
    box.write("ARC.voq", old_archive);
    write_file(box, "A.TXT", "a", MID);
    RunResult r = box.run({"f", "ARC", "A.TXT"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(box.read("ARC.voq"), old_archive);
    EXPECT_EQ(box.mtime("ARC.voq"), MID.seconds);
}

TEST(AddCommand, FreshenOnMissingArchiveWritesOnlyTheEndMarker) {
    Sandbox box;
    write_file(box, "A.TXT", "a", MID);
    RunResult r = box.run({"f", "ARC", "A.TXT"});
    EXPECT_EQ(r.out, "Creating new archive: ARC.voq\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(box.read("ARC.voq"), end_marker());
}

// ============================================================================
// Move
// ============================================================================

TEST(AddCommand, MoveDeletesHandledSourcesButNotRejectedOnes) {
    Sandbox box;
    box.write("ARC.voq", stored("LONGFILENAME", "old", OLD) + end_marker());
    write_file(box, "A.TXT", "a", MID);
    write_file(box, "B.TXT", "b", MID);
    write_file(box, "LONGFILENAME.TXT", "long", MID);
    fs::create_symlink("NOWHERE", box.path("DANGLING"));

    // The question comes before the archive is locked and rebuilt.
    RunResult r = box.run({"ms", "ARC"}, "n\n");
    EXPECT_EQ(r.out, "WARNING: File LONGFILENAME.TXT name too long!\n"
                     "  Truncate to LONGFILENAME (y/n)? Skipping...\n" +
                         added_s("A.TXT") + added_s("B.TXT") + "Cannot read file: DANGLING\n");
    EXPECT_EQ(r.status, 1);
    // The rejected long name leaves the old entry of that name in place.
    EXPECT_EQ(box.read("ARC.voq"), stored("A.TXT", "a", MID) + stored("B.TXT", "b", MID) +
                                       stored("LONGFILENAME", "old", OLD) + end_marker());
    EXPECT_EQ(files_in(box), (Names{"ARC.voq", "DANGLING", "LONGFILENAME.TXT"}));
}

TEST(AddCommand, MoveKeepsSourcesWhenTheArchiveCannotBeRebuilt) {
    Sandbox box;
    // The old entry claims more coded bytes than the file holds.
    const std::string truncated = stored("Z.TXT", "zzzzzzzzzz", OLD).substr(0, 35);
    box.write("ARC.voq", truncated);
    write_file(box, "A.TXT", "a", MID);

    RunResult r = box.run({"ms", "ARC", "A.TXT"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "VOQ: Unexpected EOF copying archive\n");
    EXPECT_EQ(box.read("A.TXT"), "a");
    EXPECT_EQ(box.read("ARC.voq"), truncated);
    EXPECT_EQ(files_in(box), (Names{"A.TXT", "ARC.voq"}));
}

// ============================================================================
// Nothing to add, duplicates and exclusions
// ============================================================================

// Names given of which not one matched a file: the run did nothing it
// was asked to, which is a counted error (W counts nothing). A name that
// matches nothing beside one that did is only reported.
TEST(AddCommand, NoMatchingFiles) {
    Sandbox box;
    RunResult r = box.run({"a", "ARC", "*.C", "NONE"});
    EXPECT_EQ(r.out, "No files match: *.C\nNo files match: NONE\nNo files were added.\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(box.exists("ARC.voq"));

    r = box.run({"aw", "ARC", "*.C"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);

    write_file(box, "A.TXT", "a", MID);
    r = box.run({"as", "ARC", "NONE", "A.TXT"});
    EXPECT_EQ(r.out, "No files match: NONE\nCreating new archive: ARC.voq\n" + added_s("A.TXT"));
    EXPECT_EQ(r.status, 0);
}

TEST(AddCommand, OnlyDirectoriesMatchedAddsNothing) {
    Sandbox box;
    fs::create_directory(box.path("DIR"));
    RunResult r = box.run({"a", "ARC", "DIR"});
    EXPECT_EQ(r.out, "Skipping directory: DIR - give DIR/* for the files in it.\nNo files were added.\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(box.exists("ARC.voq"));
}

TEST(AddCommand, DuplicateBaseNamesEndTheRunBeforeTheArchiveIsTouched) {
    Sandbox box;
    const std::string old_archive = stored("Q.TXT", "q", OLD) + end_marker();
    box.write("ARC.voq", old_archive);
    box.set_mtime("ARC.voq", OLD.seconds);
    write_file(box, "A.TXT", "a", MID);
    write_file(box, "SUB/A.TXT", "sub a", MID);

    RunResult r = box.run({"a", "ARC", "SUB/A.TXT", "*.TXT"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "VOQ: Duplicate filenames:\n  A.TXT\n  SUB/A.TXT\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(box.read("ARC.voq"), old_archive);
    EXPECT_EQ(box.mtime("ARC.voq"), OLD.seconds);
    EXPECT_EQ(files_in(box), (Names{"A.TXT", "ARC.voq", "SUB"}));
}

TEST(AddCommand, StarLeavesOutArchiveBackupAndTemporaryFiles) {
    Sandbox box;
    const std::string old_archive = stored("X.TXT", "old x", OLD) + end_marker();
    box.write("ARC.voq", old_archive);
    box.write("ARC.BAK", "an older backup");
    write_file(box, "X.TXT", "x", MID);
    write_file(box, "Y", "y", MID);
    fs::create_directory(box.path("DIR"));

    // With no temporary directory set, the run's reserved file lies in the
    // current directory, where "*", "./*" and "*.voq" find it. Under any
    // name the archive and its backup are recognised by identity.
    for (const char* pattern : {"*", "./*"}) {
        box.write("ARC.voq", old_archive);
        RunResult r = box.run({"as", "ARC.voq", pattern});
        EXPECT_EQ(r.status, 0) << pattern << r.out << r.err;
        EXPECT_EQ(r.out, updated_s("X.TXT") + added_s("Y"));
        EXPECT_EQ(box.read("ARC.voq"), stored("X.TXT", "x", MID) + stored("Y", "y", MID) + end_marker());
        EXPECT_EQ(files_in(box), (Names{"ARC.BAK", "ARC.voq", "DIR", "X.TXT", "Y"}));
    }

    box.write("ARC.voq", old_archive);
    RunResult r = box.run({"as", "ARC.voq", "*.voq"});
    EXPECT_EQ(r.out, "No files were added.\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(box.read("ARC.voq"), old_archive);
}

TEST(AddCommand, ReservedFileInTemporaryDirectoryIsNeverAdded) {
    Sandbox box;
    fs::create_directory(box.path("TMP"));
    write_file(box, "TMP/F.TXT", "f", MID);
    RunResult r = box.run({"as", "ARC", "TMP/*"}, "", {{"VOQTEMP", (box.dir() / "TMP").string()}});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(box.read("ARC.voq"), stored("F.TXT", "f", MID) + end_marker());
    EXPECT_EQ(files_in(box), (Names{"ARC.voq", "TMP"}));
    EXPECT_EQ(box.list("TMP"), (Names{"F.TXT"}));
}

// ============================================================================
// Names longer than 12 characters
// ============================================================================

struct LongNameCase {
    const char* first_argument;
    const char* input;
    const char* output;
    bool added;
};

void PrintTo(const LongNameCase& c, std::ostream* out) {
    std::string input = c.input;
    for (char& ch : input)
        if (ch == '\n') ch = '|';
    *out << c.first_argument << " input " << input;
}

class LongName : public ::testing::TestWithParam<LongNameCase> {};

TEST_P(LongName, IsCutSkippedOrReported) {
    const LongNameCase& c = GetParam();
    Sandbox box;
    box.write("ARC.voq", stored("B", "b", OLD) + end_marker());
    write_file(box, "LONGFILENAME.TXT", "long", MID);

    RunResult r = box.run({c.first_argument, "ARC", "LONGFILENAME.TXT"}, c.input);
    EXPECT_EQ(r.out, c.output);
    EXPECT_EQ(r.status, 0);
    std::string expected = stored("B", "b", OLD);
    if (c.added) expected += stored("LONGFILENAME", "long", MID);
    EXPECT_EQ(box.read("ARC.voq"), expected + end_marker());
}

#define WARN "WARNING: File LONGFILENAME.TXT name too long!\n"
#define ASK "  Truncate to LONGFILENAME (y/n)? "
#define ADDED "Adding file:   LONGFILENAME   storing, done. (0%)\n"
INSTANTIATE_TEST_SUITE_P(
    Answers, LongName,
    ::testing::Values(LongNameCase{"as", "y\n", WARN ASK ADDED, true},
                      LongNameCase{"as", "what\n\nYes\n", WARN ASK ASK ASK ADDED, true},
                      LongNameCase{"as", "n\n", WARN ASK "Skipping...\nNo files were added.\n", false},
                      LongNameCase{"as", "", WARN ASK "Skipping...\nNo files were added.\n", false},
                      LongNameCase{"as", "maybe\n", WARN ASK ASK "Skipping...\nNo files were added.\n", false},
                      LongNameCase{"asw", "y\n", "Skipping file: LONGFILENAME.TXT - name too long.\n", false},
                      LongNameCase{"aswn", "y\n", "", false}));
#undef WARN
#undef ASK
#undef ADDED

TEST(AddCommand, CutNameThatRepeatsAnEarlierNameIsRejected) {
    Sandbox box;
    write_file(box, "ABCDEFGHIJKL", "short", OLD);
    write_file(box, "ABCDEFGHIJKLMN", "long", MID);
    write_file(box, "LONGFILENAME.A", "a", MID);
    write_file(box, "LONGFILENAME.B", "b", MID);

    // Every question comes before the archive is locked; whether a cut
    // name is taken shows only while the archive is rebuilt.
    RunResult r = box.run({"as", "ARC"}, "y\ny\ny\n");
    EXPECT_EQ(r.out, "WARNING: File ABCDEFGHIJKLMN name too long!\n"
                     "  Truncate to ABCDEFGHIJKL (y/n)? "
                     "WARNING: File LONGFILENAME.A name too long!\n"
                     "  Truncate to LONGFILENAME (y/n)? "
                     "WARNING: File LONGFILENAME.B name too long!\n"
                     "  Truncate to LONGFILENAME (y/n)? "
                     "Creating new archive: ARC.voq\n" +
                         added_s("ABCDEFGHIJKL") +
                         "Skipping file: ABCDEFGHIJKLMN - name ABCDEFGHIJKL is taken or out of order.\n" +
                         added_s("LONGFILENAME") +
                         "Skipping file: LONGFILENAME.B - name LONGFILENAME is taken or out of order.\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(box.read("ARC.voq"),
              stored("ABCDEFGHIJKL", "short", OLD) + stored("LONGFILENAME", "a", MID) + end_marker());
}

// ============================================================================
// Backup, damaged archives and the temporary directory
// ============================================================================

TEST(AddCommand, BackupKeepsTheOldArchiveEvenWithoutNotes) {
    for (const char* first : {"asb", "asbn"}) {
        Sandbox box;
        const std::string old_archive = stored("B.TXT", "b", OLD) + end_marker();
        box.write("ARC.voq", old_archive);
        box.write("ARC.BAK", "stale backup");
        write_file(box, "A.TXT", "a", MID);

        RunResult r = box.run({first, "ARC", "A.TXT"});
        const std::string added = std::string(first) == "asb" ? added_s("A.TXT") : "";
        EXPECT_EQ(r.out, added + "Keeping backup archive: ARC.BAK\n") << first;
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(box.read("ARC.BAK"), old_archive);
        EXPECT_EQ(box.read("ARC.voq"), stored("A.TXT", "a", MID) + old_archive);
        EXPECT_EQ(files_in(box), (Names{"A.TXT", "ARC.BAK", "ARC.voq"}));
    }
}

TEST(AddCommand, BackupLiesBesideAnArchiveInAnotherDirectory) {
    struct Case {
        const char* archive_argument;
        const char* backup;
    };
    for (const Case& c : {Case{"sub/longarchive.voq", "sub/longarch.BAK"}, Case{"./sub/ARC.voq", "./sub/ARC.BAK"}}) {
        Sandbox box;
        const std::string old_archive = stored("B.TXT", "b", OLD) + end_marker();
        box.write(c.archive_argument, old_archive);
        write_file(box, "A.TXT", "a", MID);
        RunResult r = box.run({"asb", c.archive_argument, "A.TXT"});
        EXPECT_EQ(r.out, added_s("A.TXT") + "Keeping backup archive: " + c.backup + "\n");
        EXPECT_EQ(box.read(c.backup), old_archive);
    }
}

TEST(AddCommand, BackupOfNewArchiveIsNotAnnounced) {
    Sandbox box;
    write_file(box, "A.TXT", "a", MID);
    RunResult r = box.run({"asb", "ARC", "A.TXT"});
    EXPECT_EQ(r.out, "Creating new archive: ARC.voq\n" + added_s("A.TXT"));
    EXPECT_FALSE(box.exists("ARC.BAK"));
}

TEST(AddCommand, CorruptedArchiveIsNotChangedWithWarnings) {
    Sandbox box;
    const std::string entry = stored("B.TXT", "b", OLD);
    const std::string damaged = "XYZ" + entry + end_marker();
    box.write("ARC.voq", damaged);
    write_file(box, "A.TXT", "a", MID);
    write_file(box, "C.TXT", "c", MID);

    RunResult r = box.run({"as", "ARC", "*.TXT"});
    EXPECT_EQ(r.out, "An entry in ARC.voq has a bad header.\nhdrver: 58\n");
    EXPECT_EQ(r.err.rfind("VOQ: ARC.voq is corrupted -- changes disallowed\n", 0), 0u) << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(box.read("ARC.voq"), damaged);
    EXPECT_EQ(files_in(box), (Names{"A.TXT", "ARC.voq", "C.TXT"}));

    // Without warnings the change goes on and drops the damaged bytes, but
    // keeps them in the backup.
    r = box.run({"asw", "ARC", "*.TXT"});
    EXPECT_EQ(r.out, "hdrver: 58\n" + added_s("A.TXT") + added_s("C.TXT") + "Keeping backup archive: ARC.BAK\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(box.read("ARC.voq"), stored("A.TXT", "a", MID) + entry + stored("C.TXT", "c", MID) + end_marker());
    EXPECT_EQ(box.read("ARC.BAK"), damaged);
    EXPECT_EQ(files_in(box), (Names{"A.TXT", "ARC.BAK", "ARC.voq", "C.TXT"}));
}

TEST(AddCommand, TruncatedArchiveLeavesTheOldArchiveInPlace) {
    Sandbox box;
    const std::string truncated = stored("B.TXT", "b", OLD) + stored("Z.TXT", "zzzzzzzzzz", OLD).substr(0, 33);
    box.write("ARC.voq", truncated);
    write_file(box, "A.TXT", "a", MID);

    RunResult r = box.run({"as", "ARC", "A.TXT"});
    EXPECT_EQ(r.out, added_s("A.TXT"));
    EXPECT_EQ(r.err, "VOQ: Unexpected EOF copying archive\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(box.read("ARC.voq"), truncated);
    EXPECT_EQ(files_in(box), (Names{"A.TXT", "ARC.voq"}));
}

bool other_file_system(const fs::path& a, const fs::path& b) {
    struct stat sa {}, sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev != sb.st_dev;
}

TEST(AddCommand, TemporaryDirectoryOnAnotherFileSystem) {
    Sandbox box;
    if (!fs::is_directory("/dev/shm") || !other_file_system("/dev/shm", box.dir()))
        GTEST_SKIP() << "no second file system at /dev/shm";
    char pattern[] = "/dev/shm/voq-add-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path temp_dir = pattern;

    const std::string old_archive = stored("B.TXT", "b", OLD) + end_marker();
    box.write("ARC.voq", old_archive);
    write_file(box, "A.TXT", "a", MID);
    RunResult r = box.run({"asb", "ARC", "A.TXT"}, "", {{"VOQTEMP", temp_dir.string()}});
    EXPECT_EQ(r.out, added_s("A.TXT") + "Keeping backup archive: ARC.BAK\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(box.read("ARC.voq"), stored("A.TXT", "a", MID) + old_archive);
    EXPECT_EQ(box.read("ARC.BAK"), old_archive);
    EXPECT_EQ(box.mtime("ARC.voq"), MID.seconds);
    EXPECT_TRUE(fs::is_empty(temp_dir));
    fs::remove_all(temp_dir);
}

// ============================================================================
// Files too large for an entry
// ============================================================================

TEST(AddCommand, FileOfTwoGibibytesIsRejected) {
    Sandbox box;
    box.write("ARC.voq", stored("BIG", "small", OLD) + end_marker());
    // A sparse file: no disk space used.
    {
        std::FILE* big = std::fopen(box.path("BIG").c_str(), "wb");
        ASSERT_NE(big, nullptr);
        ASSERT_EQ(::ftruncate(::fileno(big), static_cast<off_t>(1) << 31), 0);
        std::fclose(big);
    }
    write_file(box, "A.TXT", "a", MID);

    RunResult r = box.run({"ms", "ARC", "BIG", "A.TXT"});
    EXPECT_EQ(r.out, added_s("A.TXT") + "File too large: BIG\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(box.read("ARC.voq").substr(0, 30), stored("A.TXT", "a", MID));
    EXPECT_EQ(names_of(box.read("ARC.voq")), (Names{"A.TXT", "BIG"}));
    EXPECT_TRUE(box.exists("BIG"));
    EXPECT_FALSE(box.exists("A.TXT"));

    r = box.run({"asw", "ARC", "BIG"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
}

// ============================================================================
// Nothing is lost on the way
// ============================================================================

// However M's names reach the archive (or its backup), they are left out
// by identity: the archive is never added to itself and then deleted.
TEST(AddSafety, MoveNeverTakesTheArchiveOrItsBackup) {
    struct Case {
        std::string what;
        Names args;  // after the command letters, as the shell gives them
    };
    const std::vector<Case> cases = {
        {"./* expanded", {"arc", "./a.log", "./arc.BAK", "./arc.voq"}},
        {"archive named ./arc", {"./arc", "*"}},
        {"absolute names", {"arc", "@abs"}},
        {"a link to the archive", {"arc", "a.log", "link.voq"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box;
        const std::string old_archive = stored("OLD.TXT", "old", OLD) + end_marker();
        box.write("arc.voq", old_archive);
        box.write("arc.BAK", "an older backup");
        write_file(box, "a.log", "log lines\n", MID);
        fs::create_symlink("arc.voq", box.path("link.voq"));
        const std::string d = box.dir().string();
        if (c.args[1] == "@abs") box.write("abs.CMD", d + "/a.log " + d + "/arc.voq " + d + "/arc.BAK");
        Names args = {"ms"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = box.run(args);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(names_of(box.read("arc.voq")), (Names{"OLD.TXT", "a.log"})) << r.out;
        EXPECT_FALSE(box.exists("a.log"));
        EXPECT_EQ(box.read("arc.BAK"), "an older backup");
        EXPECT_TRUE(fs::is_symlink(box.path("link.voq")));
        RunResult t = box.run({"t", "arc"});
        EXPECT_EQ(t.status, 0) << t.out;
    }
}

// Names that were given but come to nothing select nothing: an empty list
// file, an empty name, a list file that cannot be read. A word of a list
// file longer than 99 characters is an error, not two names (its tail
// here would name a.txt).
TEST(AddSafety, SelectionsNeverWidenToEveryFile) {
    struct Case {
        std::string what;
        Names args;
        std::string out;
        std::string fatal;
        int status;
    };
    const std::vector<Case> cases = {
        {"empty list file", {"m", "arc", "@empty"}, "No files were added.\n", "", 1},
        {"blank list file", {"m", "arc", "@blank"}, "No files were added.\n", "", 1},
        {"empty name", {"m", "arc", ""}, "No files match: \nNo files were added.\n", "", 1},
        {"unreadable list file", {"m", "arc", "@dir"}, "", "VOQ: Cannot read list of files in dir.CMD\n", 1},
        {"long word", {"m", "arc", "@long"}, "Name too long in list of files long.CMD\nNo files were added.\n", "", 2},
        {"convert, empty list file", {"c", "arc", "@empty"}, "", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box;
        const std::string old_archive = stored("a.txt", "old a", OLD) + end_marker();
        box.write("arc.voq", old_archive);
        write_file(box, "a.txt", "a", MID);
        write_file(box, "b.txt", "b", MID);
        box.write("empty.CMD", "");
        box.write("blank.CMD", " \n\t ");
        box.write("long.CMD", std::string(99, 'x') + "a.txt\n");
        fs::create_directory(box.path("dir.CMD"));
        RunResult r = box.run(c.args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.status, c.status);
        if (c.fatal.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.err.substr(0, c.fatal.size()), c.fatal);
        }
        EXPECT_EQ(box.read("arc.voq"), old_archive);
        EXPECT_EQ(box.read("a.txt"), "a");
        EXPECT_EQ(box.read("b.txt"), "b");
    }
}

// Every file a changing run creates (the new archive, the conversion
// file, the copy beside the archive, the reserved name) is created 0600;
// the new archive gets its final mode only when it is complete.
TEST(AddSafety, NewArchiveAndTemporaryFilesAreCreatedPrivate) {
    if (std::system("strace -qq -o /dev/null true >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace cannot run here";
    for (const Names& args : std::vector<Names>{{"ab", "arc", "a.txt"}, {"c", "arc"}, {"d", "arc", "a.txt"}}) {
        SCOPED_TRACE(args[0]);
        Sandbox box;
        box.write("arc.voq", stored("a.txt", "old", OLD) + end_marker());
        ::chmod(box.path("arc.voq").c_str(), 0644);
        write_file(box, "a.txt", compressible(5000), MID);
        const fs::path log = box.dir().parent_path() / (box.dir().filename().string() + ".trace");
        Names traced = {"strace", "-qq", "-f", "-o", log.string(), "-e", "trace=open,openat,creat",
                        VOQ_BINARY};
        traced.insert(traced.end(), args.begin(), args.end());
        std::string command;
        for (const std::string& word : traced) command += "'" + word + "' ";
        const std::string line = "cd '" + box.dir().string() + "' && ASAN_OPTIONS=detect_leaks=0 " + command;
        ASSERT_EQ(std::system((line + ">/dev/null").c_str()), 0);
        std::ifstream in(log);
        int created = 0;
        for (std::string line; std::getline(in, line);) {
            if (line.find("O_CREAT") == std::string::npos) continue;
            ++created;
            EXPECT_NE(line.find(", 0600)"), std::string::npos) << line;
        }
        EXPECT_GE(created, 2);
        fs::remove(log);
        struct stat status {};
        ASSERT_EQ(::stat(box.path("arc.voq").c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0644u);
    }
}

// A symbolic link in the archive's place is followed: the file it names
// is replaced (with its backup beside the link), the link stays, also when
// it names an archive that does not exist yet.
TEST(AddSafety, LinkedArchiveIsReplacedThroughTheLink) {
    Sandbox box;
    const std::string old_archive = stored("a.txt", "a", OLD) + end_marker();
    box.write("real/arc.voq", old_archive);
    fs::create_symlink("real/arc.voq", box.path("link.voq"));
    fs::create_symlink("real/new.voq", box.path("fresh.voq"));
    write_file(box, "b.txt", "b", MID);

    RunResult r = box.run({"asb", "link", "b.txt"});
    EXPECT_EQ(r.out, added_s("b.txt") + "Keeping backup archive: link.BAK\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(fs::read_symlink(box.path("link.voq")), "real/arc.voq");
    EXPECT_EQ(box.read("real/arc.voq"), stored("a.txt", "a", OLD) + stored("b.txt", "b", MID) + end_marker());
    EXPECT_EQ(box.mtime("real/arc.voq"), MID.seconds);
    EXPECT_EQ(box.read("link.BAK"), old_archive);
    EXPECT_FALSE(fs::is_symlink(box.path("link.BAK")));

    r = box.run({"as", "fresh.voq", "b.txt"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(fs::read_symlink(box.path("fresh.voq")), "real/new.voq");
    EXPECT_EQ(box.read("real/new.voq"), stored("b.txt", "b", MID) + end_marker());
    EXPECT_EQ(files_in(box), (Names{"b.txt", "fresh.voq", "link.BAK", "link.voq", "real"}));
    EXPECT_EQ(box.list("real"), (Names{"arc.voq", "new.voq"}));
}

// Dates outside what the DOS words hold are clamped, and so is the
// archive's own stamp: a file of 1975 is not dated 2103.
TEST(AddSafety, DatesOutsideTheDosRangeAreClamped) {
    Sandbox box;
    write_file(box, "old.txt", "o", stamp_at(1975, 6, 1, 12, 0, 0));
    write_file(box, "new.txt", "n", stamp_at(2150, 6, 1, 12, 0, 0));
    RunResult r = box.run({"asn", "arc", "old.txt", "new.txt"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(box.read("arc.voq"), stored_entry("new.txt", "n", 0xFF9F, 0xBF7D) +
                                       stored_entry("old.txt", "o", 0x0021, 0x0000) + end_marker());
    EXPECT_EQ(box.mtime("arc.voq"), stamp_at(2107, 12, 31, 23, 59, 58).seconds);

    box.run({"dn", "arc", "new.txt"});
    EXPECT_EQ(box.mtime("arc.voq"), stamp_at(1980, 1, 1, 0, 0, 0).seconds);
}

}  // namespace
