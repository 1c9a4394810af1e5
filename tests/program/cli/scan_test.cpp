/*
 * Checks a directory scan that keeps its place between calls. A call with a path starts a scan and
 * returns the first matching name, calls with std::nullopt return the names after it, and an empty
 * result ends the scan. The tests share one sandbox layout and go through scan_all, except where
 * the order of the single calls is what matters.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "program/cli/scan.h"
#include "support/sandbox.h"

namespace {

// Every name of one scan, from the first call to the one that ends it.
std::vector<std::string> scan_all(const std::string& path) {
    // The path goes in once; each later call passes std::nullopt, since a second call with the
    // path could start over and never end.
    std::vector<std::string> names;
    for (auto name = scan_directory(path); name; name = scan_directory(std::nullopt)) names.push_back(*name);
    return names;
}

class ScanDirectory : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"b.TXT", "A.TXT", "FOO", "FOO.C", "NOTES.txt", "c.TXT.BAK"}) box.write(name, "x");
        std::filesystem::create_directory(box.path("SUB"));
        base = box.dir().string() + "/";
    }
    Sandbox box;
    std::string base;
};

TEST_F(ScanDirectory, PatternsSelectAndSort) {
    // The order is by byte value, so b.TXT comes after SUB. The star in F* stops at a dot and
    // leaves out FOO.C, and *.TXT matches neither NOTES.txt, whose case differs, nor c.TXT.BAK.
    const std::vector<std::string> all = {".", "..", "A.TXT", "FOO", "FOO.C", "NOTES.txt", "SUB", "b.TXT", "c.TXT.BAK"};
    EXPECT_EQ(scan_all(base + "*.*"), all);
    EXPECT_EQ(scan_all(base + "*"), all);
    EXPECT_EQ(scan_all(base), all);  // empty pattern
    EXPECT_EQ(scan_all(base + "*.TXT"), (std::vector<std::string>{"A.TXT", "b.TXT"}));
    EXPECT_EQ(scan_all(base + "FOO"), (std::vector<std::string>{"FOO"}));
    EXPECT_EQ(scan_all(base + "F*"), (std::vector<std::string>{"FOO"}));
    // A '?' takes the dot of "." and "..".
    EXPECT_EQ(scan_all(base + "?.*"), (std::vector<std::string>{".", "..", "A.TXT", "b.TXT", "c.TXT.BAK"}));
    EXPECT_EQ(scan_all(base + "NOPE"), std::vector<std::string>{});
}

TEST_F(ScanDirectory, BackslashSeparatesToo) {
    EXPECT_EQ(scan_all(box.dir().string() + "\\*.C"), (std::vector<std::string>{"FOO.C"}));
}

TEST_F(ScanDirectory, RelativePatternScansTheCurrentDirectory) {
    const std::string saved = current_directory();
    // The working directory belongs to the whole process, so the saved one is restored at the end
    // for later tests.
    ASSERT_EQ(::chdir(box.dir().c_str()), 0);
    EXPECT_EQ(current_directory(), std::filesystem::canonical(box.dir()).string());
    EXPECT_EQ(scan_all("*.C"), (std::vector<std::string>{"FOO.C"}));
    EXPECT_EQ(scan_all("SUB/*.*"), (std::vector<std::string>{".", ".."}));
    ASSERT_EQ(::chdir(saved.c_str()), 0);
}

TEST_F(ScanDirectory, EndsThenStartsAFreshScan) {
    EXPECT_EQ(scan_directory(base + "*.TXT"), "A.TXT");
    EXPECT_EQ(scan_directory(std::nullopt), "b.TXT");
    // The path of a call inside a scan is ignored.
    EXPECT_EQ(scan_directory(std::nullopt), std::nullopt);
    // A new path right after the end starts a fresh scan.
    EXPECT_EQ(scan_directory(base + "FOO.C"), "FOO.C");
    EXPECT_EQ(scan_directory(std::nullopt), std::nullopt);
    EXPECT_EQ(scan_directory(std::nullopt), std::nullopt);  // no scan in progress
}

TEST_F(ScanDirectory, UnreadableDirectoryGivesNothing) {
    EXPECT_EQ(scan_directory(base + "missing/*.*"), std::nullopt);
    EXPECT_EQ(scan_directory(base + "FOO/*.*"), std::nullopt);  // not a directory
    EXPECT_EQ(scan_all(base + "*.C"), (std::vector<std::string>{"FOO.C"}));
}

TEST_F(ScanDirectory, LongPathsWork) {
    std::string deep = "d";
    // The twelve levels alone add 10 * 18 + 2 * 19 = 218 characters.
    for (int i = 0; i < 12; ++i) deep += "/directory_level_" + std::to_string(i);
    box.write(deep + "/DEEP.TXT", "x");
    const std::string path = base + deep + "/*.TXT";
    ASSERT_GT(path.size(), 200u);
    EXPECT_EQ(scan_all(path), (std::vector<std::string>{"DEEP.TXT"}));
}

}  // namespace
