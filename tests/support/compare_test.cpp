// The comparison helpers report a difference in a few hundred bytes,
// whatever the size of what differs.

#include <gtest/gtest.h>

#include <string>

#include "support/compare.h"

namespace {

// One byte in 8 MiB is changed and four are appended, so the sizes are 8 << 20 = 8388608 and
// 8388612, yet the message must stay under 300 bytes. The failures here print only substr(0, 300),
// so a broken helper cannot flood the log.
TEST(Compare, HugeOutputsShowSizesAndTheFirstDifferenceOnly) {
    std::string expected(8 << 20, 'a');
    std::string actual = expected;
    actual[5000000] = '\n';
    actual += "tail";
    const ::testing::AssertionResult result = same_bytes(expected, actual);
    ASSERT_FALSE(result);
    const std::string message = result.message();
    EXPECT_LT(message.size(), 300u) << message.substr(0, 300);
    EXPECT_NE(message.find("sizes 8388608 and 8388612, first difference at byte 5000000: "), std::string::npos)
        << message.substr(0, 300);
    EXPECT_NE(message.find("aaaa\\naaaa"), std::string::npos) << message.substr(0, 300);
}

TEST(Compare, OneTextEndingFirstAndUnprintableBytes) {
    // The shorter text is a prefix of the longer, so the difference is placed at its length, byte
    // 2.
    EXPECT_EQ(first_difference("ab", "ab\x01\xFF\""), "sizes 2 and 5, first difference at byte 2: \"ab\" against \"ab\\x01\\xFF\\\"\"");
    EXPECT_TRUE(same_bytes("same", "same"));
}

TEST(Compare, FilesNameTheFirstOneMissingLeftOverOrDifferent) {
    const std::map<std::string, std::string> one = {{"A", "x"}, {"B", "y"}};
    EXPECT_TRUE(same_files(one, one));
    EXPECT_EQ(std::string(same_files(one, {{"A", "x"}}).message()), "B is missing");
    EXPECT_EQ(std::string(same_files({{"A", "x"}}, one).message()), "B is left over");
    // Both names are present here, so the contents decide: A matches and B is reported.
    EXPECT_EQ(std::string(same_files(one, {{"A", "x"}, {"B", "z"}}).message()),
              "B differs: sizes 1 and 1, first difference at byte 0: \"y\" against \"z\"");
}

}  // namespace
