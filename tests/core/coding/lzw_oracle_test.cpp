// The LZW code stream against Unix compress and gzip. A method 9 stream
// behind the three bytes 1F 9D 8D is a block-mode .Z file of 13-bit codes;
// a method 8 stream with its width byte replaced by 1F 9D 8C is one of
// 12-bit codes. These tests skip when the tools are missing.

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "program/archive/archive.h"
#include "program/cli/run_state.h"
#include "core/coding/lzw_support.h"
#include "support/unit.h"

namespace {

std::string find_tool(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (!dir.empty() && tool_available(dir + "/" + name)) return dir + "/" + name;
    }
    return "";
}

const std::string z_header_13("\x1F\x9D\x8D", 3);
const std::string z_header_12("\x1F\x9D\x8C", 3);

struct DataSet {
    const char* name;
    std::string bytes;
};

// Text, binary, random and long-run data, and a mix of several MB that
// fills the dictionary again and again, so that clear codes appear.
const std::vector<DataSet>& data_sets() {
    static const std::vector<DataSet> sets = {
        {"text", make_text(200000, 41)},
        {"binary", make_binary(200000, 42)},
        {"random", make_random(100000, 43)},
        {"runs", make_runs(300000, 44)},
        {"mixed", make_mixed(3000000, 45)},
    };
    return sets;
}

TEST(LzwOracle, GzipDecodesOurStreams) {
    const std::string gzip = find_tool("gzip");
    if (gzip.empty()) GTEST_SKIP() << "gzip not installed";
    reset_run_state();
    for (const DataSet& set : data_sets()) {
        for (bool squash : {true, false}) {
            const std::string coded = lzw_encode(set.bytes, squash).bytes;
            const std::string z = squash ? z_header_13 + coded : z_header_12 + coded.substr(1);
            if (set.name == std::string("mixed")) {
                EXPECT_GT(scan_codes(z.substr(3), squash ? 13 : 12).clears, 2u) << squash;
            }
            int status = -1;
            const std::string out = run_filter(gzip + " -dc", z, &status);
            EXPECT_EQ(status, 0) << set.name << squash;
            EXPECT_TRUE(out == set.bytes) << set.name << (squash ? " squashed" : " crunched");
        }
    }
}

TEST(LzwOracle, WeDecodeCompressOutput) {
    const std::string compress = find_tool("compress");
    if (compress.empty()) GTEST_SKIP() << "compress not installed";
    for (const DataSet& set : data_sets()) {
        reset_run_state();
        int status = -1;
        const std::string z13 = run_filter(compress + " -b 13 -c", set.bytes, &status);
        ASSERT_EQ(z13.substr(0, 3), z_header_13) << set.name;
        if (set.name == std::string("mixed")) {
            EXPECT_GT(scan_codes(z13.substr(3), 13).clears, 2u);
        }
        const Decoded squashed = lzw_decode(z13.substr(3), SQUASHED, set.bytes);
        EXPECT_TRUE(squashed.bytes == set.bytes) << set.name;
        EXPECT_EQ(squashed.result, 0) << set.name;

        // Method 8 output goes through the run-length decoder, which passes
        // data without the byte 0x90 unchanged.
        const std::string plain = without_marker(set.bytes);
        const std::string z12 = run_filter(compress + " -b 12 -c", plain, &status);
        ASSERT_EQ(z12.substr(0, 3), z_header_12) << set.name;
        if (set.name == std::string("mixed")) {
            EXPECT_GT(scan_codes(z12.substr(3), 12).clears, 2u);
        }
        const Decoded crunched = lzw_decode("\x0C" + z12.substr(3), CRUNCHED_8, plain);
        EXPECT_TRUE(crunched.bytes == plain) << set.name;
        EXPECT_EQ(crunched.result, 0) << set.name;
        EXPECT_EQ(error_count, 0) << set.name;
    }
}

// compress builds the same strings and packs them the same way, so its
// output equals ours byte for byte as long as it makes no different
// choices: it decides on clear codes by its own ratio checks, and it finds
// a string "00 00" that our table may lose (a slot holding key 0 ends our
// probes). These inputs reach neither point.
TEST(LzwOracle, SameBytesAsCompressWhileTheRulesAgree) {
    const std::string compress = find_tool("compress");
    if (compress.empty()) GTEST_SKIP() << "compress not installed";
    reset_run_state();
    struct Case {
        DataSet set;
        bool squash;
    };
    // Sizes that stay short of a clear code in each method.
    const std::vector<Case> cases = {
        {{"text", make_text(30000, 51)}, true},
        {{"binary", make_binary(20000, 52)}, true},
        {{"random", make_random(6000, 53)}, true},
        {{"runs", make_runs(40000, 54)}, true},
        {{"pairs", de_bruijn_pairs().substr(0, 7000)}, true},
        {{"text", make_text(12000, 51)}, false},
        {{"binary", make_binary(8000, 52)}, false},
        {{"random", make_random(3000, 53)}, false},
        {{"runs", make_runs(20000, 54)}, false},
        {{"pairs", de_bruijn_pairs().substr(0, 3800)}, false},
    };
    for (const Case& c : cases) {
        int status = -1;
        const std::string z = run_filter(compress + (c.squash ? " -b 13 -c" : " -b 12 -c"), c.set.bytes, &status);
        const std::string ours = lzw_encode(c.set.bytes, c.squash).bytes;
        EXPECT_TRUE((c.squash ? ours : ours.substr(1)) == z.substr(3)) << c.set.name << c.squash;
    }
}

}  // namespace
