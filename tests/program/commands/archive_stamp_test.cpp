// An archive takes the date and time of its newest entry; one without
// entries takes the first moment of the format's range, 1 January 1980
// 00:00:00 (local time), never the day before it that a date word of 0
// would give.

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "support/archive_builder.h"
#include "support/sandbox.h"

namespace {

constexpr long long FIRST_MOMENT = 315532800;  // 1980-01-01 00:00:00 UTC (the runs' TZ)
constexpr long long STAMP_1995 = 804865530;    // the builder's entries: 4 Jul 1995 13:45:30

TEST(ArchiveStamp, AnArchiveWithoutEntriesTakesTheFirstMomentOfTheRange) {
    struct Case {
        std::string what;
        std::vector<std::string> args;
        int status;
    };
    const std::vector<Case> cases = {
        {"every entry deleted", {"d", "arc", "ONE.TXT"}, 0},
        {"an empty archive dated by K", {"lk", "empty"}, 0},
        {"a first adding that adds nothing", {"a", "new", "big.tar"}, 1},
        {"an empty archive changed", {"d", "empty", "NONE.TXT"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box;
        box.write("arc.voq", stored_entry("ONE.TXT", "one\n") + end_marker());
        box.write("empty.voq", end_marker());
        box.set_mtime("empty.voq", STAMP_1995);
        // Too large for an entry: only its length counts, so it is sparse.
        box.write("big.tar", "");
        ASSERT_EQ(::truncate(box.path("big.tar").c_str(), 2LL << 30), 0);
        const RunResult r = box.run(c.args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        const std::string archive = c.args[1] + ".voq";
        EXPECT_EQ(box.read(archive), end_marker());
        EXPECT_EQ(box.mtime(archive), FIRST_MOMENT);
    }
}

// An archive with an entry keeps that entry's stamp.
TEST(ArchiveStamp, AnArchiveWithEntriesTakesItsNewestEntrysStamp) {
    Sandbox box;
    box.write("arc.voq", stored_entry("ONE.TXT", "one\n") + stored_entry("TWO.TXT", "two\n", 0x1EE4, 0x6DA0) +
                             end_marker());
    ASSERT_EQ(box.run({"d", "arc", "TWO.TXT"}).status, 0);
    EXPECT_EQ(box.mtime("arc.voq"), STAMP_1995);
    box.set_mtime("arc.voq", 0);
    ASSERT_EQ(box.run({"lk", "arc"}).status, 0);
    EXPECT_EQ(box.mtime("arc.voq"), STAMP_1995);
}

}  // namespace
