/*
 * Checks the file name helpers by comparing their results with literal expectations. The
 * name-building and matching rules are tables run through one loop each, so a new rule needs only
 * a new row, and a failing row prints its inputs. Upper-casing and path stripping change their
 * argument in place, so those tests inspect the variable after the call.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "program/cli/names.h"

namespace {

TEST(UpperCase, OnlyLettersAToZChange) {
    // The byte 0xE9 lies outside ASCII and must come through unchanged; the z after it ends the
    // hex escape and shows that conversion continues past that byte.
    std::string text = "lg-abc/xyz09\xE9z";
    upper_case(text);
    EXPECT_EQ(text, "LG-ABC/XYZ09\xE9Z");
}

struct MakeCase {
    const char* raw;
    const char* template_name;
    const char* result;
};

TEST(MakeFileName, Table) {
    // An extension in raw wins over the template's, and even the bare dot of "NAME." counts as
    // one. The base is cut to eight characters and the extension to four including its dot, so
    // "A.B.CDE" splits at the first dot and gives "A.B.C".
    const MakeCase cases[] = {
        {"C:\\WORK\\REPORT", ".voq", "C:\\WORK\\REPORT.voq"},
        {"C:\\WORK\\LONGFILENAME.TEXT", ".voq", "C:\\WORK\\LONGFILE.TEX"},
        {"NOTES", ".CMD", "NOTES.CMD"},
        {"LIST.TXT", ".CMD", "LIST.TXT"},
        {".BAK", "FOO.VOQ", "FOO.BAK"},
        // The template is split as one text: its base is its first eight
        // characters before the first '.'.
        {".BAK", "C:\\DATA\\FOO.VOQ", "C:\\DATA\\.BAK"},
        {".BAK", "sub/archive.voq", "sub/arch.BAK"},
        // '/' separates directories too: the directory part is kept whole.
        {"DIR/NAME", ".voq", "DIR/NAME.voq"},
        {"/a/very/long/directory.d/VERYLONGNAME", ".voq", "/a/very/long/directory.d/VERYLONG.voq"},
        {"a\\b/c.d\\NAME.X", ".voq", "a\\b/c.d\\NAME.X"},
        {"VERYLONGNAME", ".voq", "VERYLONG.voq"},
        {"NAME.", ".voq", "NAME."},
        {"A.B.CDE", ".voq", "A.B.C"},
        {"DIR/", ".voq", "DIR/.voq"},
        {"", ".voq", ".voq"},
        {"X", "", "X"},
    };
    for (const MakeCase& c : cases)
        EXPECT_EQ(make_file_name(c.raw, c.template_name), c.result) << c.raw << " + " << c.template_name;
}

struct MatchCase {
    const char* pattern;
    const char* name;
    int result;
};

TEST(MatchName, Table) {
    // A '*' stops at the dot and ignores pattern text before it, so "*X.TXT" accepts "FOO.TXT". A
    // '?' can consume a dot, which makes "AB?.C" fail on "AB.C", yet matches nothing at the name's
    // end.
    const MatchCase cases[] = {
        {"*.*", "FOO", 1},
        {"*.*", "FOO.TXT", 1},
        {"*.*", ".PROFILE", 1},
        {"*", "FOO", 1},
        {"*", "FOO.TXT", 0},
        {"FOO", "FOO", 1},
        {"FOO", "FOO.TXT", 0},
        {"FOO.TXT", "FOO", 0},
        {"FOO.*", "FOO", 1},
        {"FOO.*", "FOO.TXT", 1},
        {"F*.T*", "FOO.TXT", 1},
        {"*X.TXT", "FOO.TXT", 1},
        {"*X.TXT", "FOO.DOC", 0},
        {"AB?C", "AB.C", 1},
        {"AB?.C", "AB.C", 0},
        {"FOO.T??", "FOO.T", 1},
        {"FOO.T??", "FOO.TXTX", 0},
        {"FO?", "FO", 1},
        {"F??", "FOO", 1},
        {"F??", "FOOD", 0},
        {"?OO.TXT", "FOO.TXT", 1},
        {"foo.txt", "FOO.TXT", 0},
        {"*.C", "MAIN.C", 1},
        {"*.C", "MAIN.CPP", 0},
        {"*.C*", "MAIN.CPP", 1},
        {"", "", 1},
        {"", "FOO", 0},
        {"FOO", "", 0},
        {"*", "", 1},
    };
    // The name is passed first, the reverse of the column order in the table.
    for (const MatchCase& c : cases)
        EXPECT_EQ(match_name(c.name, c.pattern), c.result) << c.pattern << " vs " << c.name;
}

TEST(StripPath, BackslashThenSlashThenColon) {
    // A backslash takes precedence over a later slash: "A\B/C" is cut after the backslash only,
    // leaving "B/C".
    std::vector<std::string> names = {"A\\B/C", "A/B\\C", "C:FOO", "DIR/SUB/FILE.TXT",
                                      "C:\\DOCS\\FOO.TXT", "PLAIN", "ENDS/", ""};
    strip_path(names);
    EXPECT_EQ(names, (std::vector<std::string>{"B/C", "C", "FOO", "FILE.TXT", "FOO.TXT", "PLAIN", "", ""}));
    EXPECT_EQ(base_offset("A\\B/C"), 2u);
    EXPECT_EQ(base_offset("NONE"), 0u);
}

}  // namespace
