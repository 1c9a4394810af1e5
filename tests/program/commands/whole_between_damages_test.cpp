// An intact entry between two damaged stretches is read, extracted and
// carried into a changed archive like any other.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/archive_builder.h"
#include "support/sandbox.h"

namespace {

// Builds archives with stray bytes on both sides of a good entry, runs the program on them in a
// sandbox and compares its output, exit status and resulting files. The first case takes one
// archive through listing, extraction and deletion, with deletion last because it rewrites the
// archive the other steps read. The second scrambles the good entry and compares runs with and
// without the password.
TEST(WholeBetweenDamages, ListedExtractedAndCarriedOver) {
    const std::string a = stored_entry("A.TXT", "alpha, between two damages\n");
    const std::string b = stored_entry("B.TXT", "bravo\n");
    const std::string c = stored_entry("C.TXT", "charlie\n");
    Sandbox box;
    // The stray bytes return in the expected messages: X is 0x58, hence "hdrver: 58", and 0x80 is
    // shown sign-extended as ffffff80. The stretches are 3 and 2 bytes long, and the data lengths
    // 27, 6 and 8 add up to the total of 41.
    box.write("g.voq", "XYZ" + a + "\x80\x81" + b + c + end_marker());
    const RunResult listed = box.run({"l", "g.voq"});
    EXPECT_EQ(listed.out,
              "Name          Length    Date     \n"
              "============  ========  =========\n"
              "An entry in g.voq has a bad header.\n"
              "hdrver: 58\n"
              "  3 bytes skipped.\n"
              "A.TXT               27   4 Jul 95\n"
              "An entry in g.voq has a bad header.\n"
              "hdrver: ffffff80\n"
              "  2 bytes skipped.\n"
              "B.TXT                6   4 Jul 95\n"
              "C.TXT                8   4 Jul 95\n"
              "        ====  ========\n"
              "Total      3        41\n");
    EXPECT_EQ(listed.status, 2);

    const RunResult extracted = box.run({"xw", "g.voq", "A.TXT"});
    EXPECT_EQ(extracted.out, "hdrver: 58\nExtracting file: A.TXT\nhdrver: ffffff80\n");
    EXPECT_EQ(extracted.status, 0);
    EXPECT_EQ(box.read("A.TXT"), "alpha, between two damages\n");

    const RunResult deleted = box.run({"dw", "g.voq", "B.TXT"});
    EXPECT_EQ(deleted.out, "hdrver: 58\nhdrver: ffffff80\nDeleting file: B.TXT\nKeeping backup archive: g.BAK\n");
    EXPECT_EQ(deleted.status, 0);
    const std::string kept = box.read("g.voq");
    // Deleting B.TXT also drops both damaged stretches, so A and C must follow each other
    // directly, with their headers and data unchanged.
    const std::string expected = a + c + end_marker();
    EXPECT_EQ(kept.size(), expected.size());
    EXPECT_TRUE(kept == expected) << "first difference at "
                                  << std::mismatch(kept.begin(), kept.end(), expected.begin(), expected.end()).first -
                                         kept.begin();
}

// A scrambled entry between two damages is proved whole by decoding it
// with the run's password, as its extraction decodes it; without the
// password nothing proves it, and its bytes are skipped.
TEST(WholeBetweenDamages, ScrambledEntryIsProvedWithThePassword) {
    const std::string data = "alpha, scrambled between two damages\n";
    const std::string a = scrambled_stored_entry("A.TXT", data, "SECRET");
    Sandbox box;
    box.write("g.voq", "XYZ" + a + "\x80\x81" + stored_entry("B.TXT", "bravo\n") + end_marker());
    const RunResult keyed = box.run({"lgsecret", "g.voq"});
    // The header holds the length and CRC of the plain data, so the listing shows 37 for the 37
    // plain bytes.
    EXPECT_NE(keyed.out.find("A.TXT               37"), std::string::npos) << keyed.out;
    const RunResult plain = box.run({"l", "g.voq"});
    EXPECT_EQ(plain.out.find("A.TXT"), std::string::npos) << plain.out;
    EXPECT_NE(plain.out.find("B.TXT"), std::string::npos) << plain.out;

    const RunResult extracted = box.run({"xwgsecret", "g.voq", "A.TXT"});
    EXPECT_EQ(extracted.out, "hdrver: 58\nExtracting file: A.TXT\nhdrver: ffffff80\n");
    EXPECT_EQ(extracted.status, 0);
    EXPECT_EQ(box.read("A.TXT"), data);
}

}  // namespace
