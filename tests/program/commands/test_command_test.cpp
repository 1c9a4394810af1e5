// The T command, run on the built binary in a sandbox.

#include <gtest/gtest.h>

#include <string>

#include "support/archive_builder.h"
#include "support/sandbox.h"

namespace {

// A stored entry whose header CRC does not fit its bytes.
std::string bad_crc_entry(const std::string& name, const std::string& data) {
    EntryLayout layout;
    layout.name = name;
    layout.coded = data;
    layout.crc = static_cast<std::uint16_t>(crc_of(data) ^ 0x0100);
    layout.length = static_cast<std::int32_t>(data.size());
    return entry_bytes(layout);
}

}  // namespace

TEST(TestCommand, SoundArchiveIsOkay) {
    EntryLayout old;
    old.method = 1;
    old.name = "OLD";
    old.coded = "short header";
    old.crc = crc_of(old.coded);
    std::string big(70000, 'q');
    Sandbox sb;
    sb.write("T.voq", stored_entry("A.TXT", "alpha\r\n") + entry_bytes(old) + stored_entry("BIG.BIN", big) +
                          stored_entry("LONGNAME.TXT", "") + end_marker());
    // Names play no part; I changes nothing when nothing is written.
    for (const std::string first : {"t", "-T", "ti"}) {
        SCOPED_TRACE(first);
        RunResult r = sb.run({first, "T.voq", "NOTHING"});
        EXPECT_EQ(r.out,
                  "Testing file: A.TXT         okay\n"
                  "Testing file: OLD           okay\n"
                  "Testing file: BIG.BIN       okay\n"
                  "Testing file: LONGNAME.TXT  okay\n"
                  "No errors detected\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
}

TEST(TestCommand, ArchiveWithoutEntries) {
    for (const std::string& bytes : {end_marker(), std::string()}) {
        Sandbox sb;
        sb.write("T.voq", bytes);
        RunResult r = sb.run({"t", "T.voq"});
        EXPECT_EQ(r.out, "No errors detected\n");
        EXPECT_EQ(r.status, 0);
    }
}

TEST(TestCommand, MissingArchiveIsFatal) {
    Sandbox sb;
    RunResult r = sb.run({"t", "NOPE"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("VOQ: Archive not found: NOPE.voq\nUNIX: ", 0), 0u) << r.err;
    EXPECT_EQ(r.status, 1);
}

struct CrcCase {
    const char* first;
    const char* out;
    int status;
};

TEST(TestCommand, CrcFailureIsCountedByTheDriverAndAgainHere) {
    const CrcCase cases[] = {
        {"t",
         "Testing file: BAD.TXT       WARNING: File BAD.TXT fails CRC check\n"
         "Testing file: GOOD.TXT      okay\n"
         "2 errors detected\n",
         2},
        {"tk",
         "Testing file: BAD.TXT       WARNING: File BAD.TXT fails CRC check\n"
         "Testing file: GOOD.TXT      okay\n"
         "2 errors detected\n",
         2},
        // Silenced: the line of the bad entry is never ended.
        {"tw",
         "Testing file: BAD.TXT       Testing file: GOOD.TXT      okay\n"
         "One error detected\n",
         1},
        {"twk",
         "Testing file: BAD.TXT       WARNING: File BAD.TXT fails CRC check\n"
         "Testing file: GOOD.TXT      okay\n"
         "2 errors detected\n",
         2},
    };
    for (const CrcCase& c : cases) {
        SCOPED_TRACE(c.first);
        Sandbox sb;
        sb.write("T.voq", bad_crc_entry("BAD.TXT", "damaged bytes") + stored_entry("GOOD.TXT", "fine") + end_marker());
        RunResult r = sb.run({c.first, "T.voq"});
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, c.status);
    }
}

TEST(TestCommand, SummaryCountsEveryFailure) {
    Sandbox sb;
    sb.write("T.voq", bad_crc_entry("B1", "x") + bad_crc_entry("B2", "y") + bad_crc_entry("B3", "z") + end_marker());
    RunResult r = sb.run({"t", "T.voq"});
    EXPECT_EQ(r.out,
              "Testing file: B1            WARNING: File B1 fails CRC check\n"
              "Testing file: B2            WARNING: File B2 fails CRC check\n"
              "Testing file: B3            WARNING: File B3 fails CRC check\n"
              "6 errors detected\n");
    EXPECT_EQ(r.status, 6);
}

TEST(TestCommand, TruncatedArchiveStopsTheTest) {
    // The second entry claims 100 coded bytes; 10 are there. The bytes
    // that follow would pass for a third entry if the test went on.
    EntryLayout cut;
    cut.name = "CUT.TXT";
    cut.coded = "0123456789";
    cut.size = 100;
    cut.length = 100;  // a stored entry's length is its size
    cut.crc = crc_of(cut.coded);
    Sandbox sb;
    sb.write("T.voq", stored_entry("A.TXT", "a") + entry_bytes(cut));
    RunResult r = sb.run({"t", "T.voq"});
    EXPECT_EQ(r.out,
              "Testing file: A.TXT         okay\n"
              "Archive truncated in file CUT.TXT\n"
              "One error detected\n");
    EXPECT_EQ(r.status, 1);

    // Coded bytes that reach exactly to the end of the file are all there.
    sb.write("T.voq", stored_entry("A.TXT", "a") + stored_entry("LAST.TXT", "last"));
    r = sb.run({"t", "T.voq"});
    EXPECT_EQ(r.out, "Testing file: A.TXT         okay\nTesting file: LAST.TXT      okay\nNo errors detected\n");
    EXPECT_EQ(r.status, 0);
}

TEST(TestCommand, EarlierErrorsOfTheRunAreInTheSummary) {
    Sandbox sb;
    sb.write("T.voq", "XYZ" + stored_entry("A.TXT", "a") + end_marker());
    RunResult r = sb.run({"t", "T.voq"});
    EXPECT_EQ(r.out,
              "An entry in T.voq has a bad header.\n"
              "hdrver: 58\n"
              "  3 bytes skipped.\n"
              "Testing file: A.TXT         okay\n"
              "One error detected\n");
    EXPECT_EQ(r.status, 1);
}

TEST(TestCommand, PasswordRoundTrip) {
    std::string data;
    for (int i = 0; i < 40000; ++i) data.push_back(static_cast<char>(i * 13));
    Sandbox sb;
    sb.write("T.voq", scrambled_stored_entry("SECRET", data, "PASSW") + end_marker());

    RunResult r = sb.run({"tgPassw", "T.voq"});
    EXPECT_EQ(r.out, "Testing file: SECRET        okay\nNo errors detected\n");
    EXPECT_EQ(r.status, 0);

    // A failed CRC check gets a line about the password when one was given.
    for (const std::string first : {"t", "tg", "tgpass"}) {
        SCOPED_TRACE(first);
        r = sb.run({first, "T.voq"});
        EXPECT_EQ(r.out, "Testing file: SECRET        WARNING: File SECRET fails CRC check\n" +
                             std::string(first == "t" ? "" : "(A wrong password gives this too; passwords are upper-cased.)\n") +
                             "2 errors detected\n");
        EXPECT_EQ(r.status, 2);
    }
}

TEST(TestCommand, KSwitchDoesNotRestampTheArchive) {
    Sandbox sb;
    sb.write("T.voq", stored_entry("A.TXT", "a") + end_marker());
    sb.set_mtime("T.voq", 1000000000);
    RunResult r = sb.run({"tk", "T.voq"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(sb.mtime("T.voq"), 1000000000);
}

// A corrupt code is reported where it is met, and the bytes decoded
// before it are judged as any others: whole, short of the header's
// length, or failing the CRC (the member here decodes to "A" before codes
// past the next free one).
TEST(TestCommand, BytesBeforeACorruptCodeAreJudgedAsAnyOthers) {
    const std::string coded = "\x41" + std::string(40, '\xFF');
    const std::string report = "Corrupted compressed file.\nInvalid code 511 when max is 257.\n";
    struct Case {
        std::string what;
        std::uint16_t crc;
        std::int32_t length;
        std::string after;  // what T says after the report
        std::string summary;
        int status;
    };
    const std::vector<Case> cases = {
        // The report counts; a failed check counts as it is reported and
        // again as T's failure.
        {"whole before it", crc_of("A"), 1, "okay\n", "One error detected\n", 1},
        {"short of the length", crc_of("A"), 2, "WARNING: File BAD.TXT fails length check\n", "3 errors detected\n", 3},
        {"CRC fails", crc_of("B"), 1, "WARNING: File BAD.TXT fails CRC check\n", "3 errors detected\n", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EntryLayout layout;
        layout.method = 9;
        layout.name = "BAD.TXT";
        layout.coded = coded;
        layout.crc = c.crc;
        layout.length = c.length;
        Sandbox sb;
        sb.write("T.voq", entry_bytes(layout) + stored_entry("C.TXT", "gamma\n") + end_marker());
        const RunResult r = sb.run({"t", "T.voq"});
        EXPECT_EQ(r.out, "Testing file: BAD.TXT       " + report + c.after + "Testing file: C.TXT         okay\n" + c.summary);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, c.status);
    }
}
