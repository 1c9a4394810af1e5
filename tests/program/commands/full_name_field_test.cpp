// Entries whose names fill the whole name field (12 characters and the
// zero byte) are read like any other, also where the archive has to be
// searched for its entries: after bytes that belong to no entry, and as
// the entry that must follow one found by the search.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/archive_builder.h"
#include "support/sandbox.h"

namespace {

TEST(FullNameField, TwelveCharacterNamesAreFoundPastDamage) {
    const std::string first = stored_entry("ABCDEFGH.TXT", "first entry\n");
    const std::string second = stored_entry("IJKLMNOP.DAT", "second entry\n");
    struct Case {
        std::string what;
        std::string archive;
        std::string out;
        int status;
    };
    // The first is found by the search, and the second must be there for
    // it to be taken; the second is found by the search after the junk.
    const std::vector<Case> cases = {
        {"junk before the first", "junk" + first + second + end_marker(),
         "hdrver: 6a\nTesting file: ABCDEFGH.TXT  okay\nTesting file: IJKLMNOP.DAT  okay\nNo errors detected\n", 0},
        {"junk between them", first + "junk" + second + end_marker(),
         "Testing file: ABCDEFGH.TXT  okay\nhdrver: 6a\nTesting file: IJKLMNOP.DAT  okay\nNo errors detected\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box;
        box.write("arc.voq", c.archive);
        const RunResult r = box.run({"tw", "arc.voq"});
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, c.status);
    }
}

}  // namespace
