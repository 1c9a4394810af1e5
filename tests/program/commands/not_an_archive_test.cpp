// Files that hold no entry are no archive, whatever marker bytes they
// happen to hold; and a listing of an archive that ends inside an entry
// says so and fails, as the test does.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "support/archive_builder.h"
#include "support/sandbox.h"

namespace {

std::string fixture(const std::string& name) {
    std::ifstream in(std::string(VOQ_FIXTURES) + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The byte as "hdrver" shows it: signed, in hexadecimal.
std::string hdrver(char byte) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(static_cast<int>(static_cast<signed char>(byte))));
    return text;
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n') + 1); }

TEST(NotAnArchive, NothingThatIsAnEntry) {
    std::mt19937 random(5);
    std::string noise;
    while (noise.size() < 100000) noise.push_back(static_cast<char>(random()));
    // Markers of every kind among the noise: an end marker, and stored
    // headers whose CRC and successor fail.
    noise.replace(30000, 2, end_marker());
    std::string lone = stored_entry("LONE.TXT", "a lone entry\n");
    lone[23] = static_cast<char>(lone[23] ^ 0x55);
    noise.replace(60000, lone.size(), lone);
    struct Case {
        std::string what;
        std::string bytes;
        std::string hdrver;
    };
    const std::vector<Case> cases = {
        {"zip file", fixture("notvoq.zip"), "50"},
        {"random bytes", noise, hdrver(noise[0])},
        {"text and an end marker", "just some text" + end_marker(), "6a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box;
        box.write("notvoq.voq", c.bytes);
        const RunResult run = box.run({"t", "notvoq.voq"});
        EXPECT_EQ(run.out, "An entry in notvoq.voq has a bad header.\nhdrver: " + c.hdrver + "\n");
        EXPECT_EQ(first_line(run.err), "VOQ: notvoq.voq is not an archive\n");
        EXPECT_EQ(run.status, 1);
    }
}

TEST(NotAnArchive, AListingSaysTheArchiveIsTruncated) {
    const std::string a = stored_entry("A.TXT", "hello\n");
    const std::string b = stored_entry("B.TXT", std::string(3000, 'b'));
    Sandbox box;
    box.write("cut.voq", a + b.substr(0, 2000));
    const RunResult listed = box.run({"l", "cut.voq"});
    EXPECT_EQ(listed.out,
              "Name          Length    Date     \n"
              "============  ========  =========\n"
              "A.TXT                6   4 Jul 95\n"
              "B.TXT             3000   4 Jul 95\n"
              "Archive truncated in file B.TXT\n"
              "        ====  ========\n"
              "Total      2      3006\n");
    EXPECT_EQ(listed.err, "");
    EXPECT_EQ(listed.status, 1);
    // The test has always said so.
    const RunResult tested = box.run({"t", "cut.voq"});
    EXPECT_EQ(tested.out, "Testing file: A.TXT         okay\nArchive truncated in file B.TXT\nOne error detected\n");
    EXPECT_EQ(tested.status, 1);
    // A whole archive lists as it did.
    box.write("whole.voq", a + b + end_marker());
    const RunResult whole = box.run({"l", "whole.voq"});
    EXPECT_EQ(whole.out.find("truncated"), std::string::npos);
    EXPECT_EQ(whole.status, 0);
}

}  // namespace
