// Command-level tests of C: entries decoded and packed again, names kept,
// unselected entries copied, byte-for-byte conversion, passwords, CRC
// failures and the conversion file's lifetime.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/archive_builder.h"
#include "support/sandbox.h"

namespace {

const std::string ARC = "ARC.voq";
const std::uint16_t DATE = 0x1EE4;  // 4 Jul 1995
const std::uint16_t TIME = 0x6DAF;  // 13:45:30

// The archive's bytes up to and including its end marker: what a reader
// sees (bytes after the marker are never read).
std::string through_end_marker(const std::string& bytes) {
    std::size_t pos = 0;
    while (pos + 1 < bytes.size() && bytes[pos] == 0x1A && bytes[pos + 1] != 0) {
        const auto method = static_cast<std::uint8_t>(bytes[pos + 1]);
        const std::size_t header = method == 1 ? 25 : 29;
        if (pos + header > bytes.size()) return bytes;
        std::uint32_t size = 0;
        for (int i = 3; i >= 0; --i) size = size * 256 + static_cast<std::uint8_t>(bytes[pos + 15 + i]);
        pos += header + size;
    }
    return bytes.substr(0, pos + 2);
}

// Names of conversion or run files left in a directory of the sandbox.
std::vector<std::string> scratch_files(const Sandbox& box, const std::string& dir = ".") {
    std::vector<std::string> left;
    for (const std::string& name : box.list(dir)) {
        if (name.ends_with(".CVT") || name.ends_with(".RUN")) left.push_back(name);
    }
    return left;
}

const std::string ABABABA = "ABABABA";
const std::string AAAAA = "AAAAA";
// ABABABA as crunched by method 8: width byte 12, codes 41 42 257 259.
const std::string ABABABA_CRUNCHED = hex_bytes("0C 41 84 04 1C 08");
// AAAAA packed: A, marker, count 5.
const std::string AAAAA_PACKED = hex_bytes("41 90 05");

struct MethodCase {
    std::uint8_t method;
    std::string name;
    std::string coded;
    std::string decoded;
    std::uint8_t new_method;
    std::string new_coded;
    std::string progress;  // method word and "done." part
};

const std::vector<MethodCase> METHOD_CASES = {
    {1, "M1.DAT", AAAAA, AAAAA, 3, AAAAA_PACKED, "packing, done. (40%)"},
    {2, "M2.DAT", "ABAB", "ABAB", 2, "ABAB", "storing, done. (0%)"},
    // Already packed as it would be now: re-coded all the same.
    {3, "M3.DAT", AAAAA_PACKED, AAAAA, 3, AAAAA_PACKED, "packing, done. (40%)"},
    // Mid-square hash, straight to the output.
    {5, "M5.DAT", hex_bytes("0A 50 82 D6 69 8B"), ABABABA, 8, ABABABA_CRUNCHED, "crunched, done. (15%)"},
    // Mid-square hash over the packed form: 41 90 05.
    {6, "M6.DAT", hex_bytes("0A 54 FF 10 00"), AAAAA, 3, AAAAA_PACKED, "packing, done. (40%)"},
    // Product hash over the packed form.
    {7, "M7.DAT", hex_bytes("84 03 21 E4 2F 23"), ABABABA, 8, ABABABA_CRUNCHED, "crunched, done. (15%)"},
    {8, "M8.DAT", hex_bytes("0C 41 84 04 04"), "ABAB", 2, "ABAB", "storing, done. (0%)"},
    {9, "M9.DAT", hex_bytes("41 84 04 04"), "ABAB", 2, "ABAB", "storing, done. (0%)"},
};

std::string progress_line(const std::string& name, const std::string& rest) {
    std::string padded = name;
    padded.resize(12, ' ');
    return "Converting file: " + padded + "   reading, analyzing, " + rest + "\n";
}

TEST(Convert, EveryMethodIsRecodedKeepingNameDateTimeCrcAndLength) {
    Sandbox box;
    std::string input;
    std::string expected;
    std::string expected_out;
    std::uint16_t date = DATE;
    for (const MethodCase& c : METHOD_CASES) {
        // Each entry its own date, so a mixed-up stamp shows.
        ++date;
        input += coded_entry(c.method, c.name, c.coded, c.decoded, date, TIME);
        expected += coded_entry(c.new_method, c.name, c.new_coded, c.decoded, date, TIME);
        expected_out += progress_line(c.name, c.progress);
    }
    box.write(ARC, input + end_marker());

    RunResult r = box.run({"C", ARC});
    EXPECT_EQ(r.out, expected_out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(to_hex(through_end_marker(box.read(ARC))), to_hex(expected + end_marker()));
    EXPECT_EQ(scratch_files(box), std::vector<std::string>{});

    RunResult test = box.run({"T", ARC});
    EXPECT_EQ(test.status, 0) << test.out;
}

TEST(Convert, NamesSelectEntriesAndUnclaimedNamesAreReported) {
    const std::string old5 = coded_entry(5, "D.BIN", hex_bytes("0A 50 82 D6 69 8B"), ABABABA);
    const std::string input = coded_entry(1, "A.TXT", AAAAA, AAAAA) + coded_entry(1, "B.DAT", AAAAA, AAAAA) +
                              coded_entry(1, "C.TXT", AAAAA, AAAAA) + old5 + end_marker();
    // C.TXT is claimed by *.TXT, the first name that fits, so the name
    // C.TXT itself finds nothing; the directory part of sub/B.DAT is cut.
    const std::string expected = coded_entry(3, "A.TXT", AAAAA_PACKED, AAAAA) +
                                 coded_entry(3, "B.DAT", AAAAA_PACKED, AAAAA) +
                                 coded_entry(3, "C.TXT", AAAAA_PACKED, AAAAA) + old5 + end_marker();
    const std::vector<std::string> names = {"*.TXT", "NOPE.X", "sub/B.DAT", "C.TXT"};

    struct Case {
        std::string command;
        std::string out;
        int status;
    };
    const std::vector<Case> cases = {
        {"C",
         progress_line("A.TXT", "packing, done. (40%)") + progress_line("B.DAT", "packing, done. (40%)") +
             progress_line("C.TXT", "packing, done. (40%)") + "File not found: NOPE.X\nFile not found: C.TXT\n",
         2},
        {"CN", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        Sandbox box;
        box.write(ARC, input);
        std::vector<std::string> args = {c.command, ARC};
        args.insert(args.end(), names.begin(), names.end());
        RunResult r = box.run(args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(to_hex(through_end_marker(box.read(ARC))), to_hex(expected));
        EXPECT_EQ(scratch_files(box), std::vector<std::string>{});
    }
}

TEST(Convert, NameThatSelectsNothingLeavesEveryEntryAsItWas) {
    Sandbox box;
    const std::string input = coded_entry(5, "OLD.DAT", hex_bytes("0A 50 82 D6 69 8B"), ABABABA) + end_marker();
    box.write(ARC, input);
    RunResult r = box.run({"C", ARC, "dir/MISSING.TXT"});
    EXPECT_EQ(r.out, "File not found: MISSING.TXT\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(to_hex(through_end_marker(box.read(ARC))), to_hex(input));
}

// An entry that does not decode to its CRC is carried over unchanged,
// header and coded bytes, and counted: re-coded, it would be lost.
TEST(Convert, EntryFailingCrcIsCopiedUnchanged) {
    Sandbox box;
    EntryLayout bad;
    bad.name = "BAD.TXT";
    bad.coded = "hello";
    bad.crc = static_cast<std::uint16_t>(crc_of("hello") ^ 0x1234);
    bad.length = 5;
    const std::string good = coded_entry(1, "M1.DAT", AAAAA, AAAAA);
    box.write(ARC, entry_bytes(bad) + good + end_marker());

    RunResult r = box.run({"C", ARC});
    EXPECT_EQ(r.out, "Converting file: BAD.TXT        reading, WARNING: File BAD.TXT fails CRC check\n"
                     "copied unchanged.\n" +
                         progress_line("M1.DAT", "packing, done. (40%)"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(to_hex(through_end_marker(box.read(ARC))),
              to_hex(entry_bytes(bad) + coded_entry(3, "M1.DAT", AAAAA_PACKED, AAAAA) + end_marker()));
    EXPECT_EQ(scratch_files(box), std::vector<std::string>{});

    // Without warnings it is still kept and counted.
    box.write(ARC, entry_bytes(bad) + end_marker());
    r = box.run({"CNW", ARC});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(to_hex(through_end_marker(box.read(ARC))), to_hex(entry_bytes(bad) + end_marker()));
}

// An archive made with a password and converted without it: its entries
// decode to garbage that fails the CRC, and are kept as they were, so the
// password still gives the files back.
TEST(Convert, EntriesOfAnotherPasswordAreKept) {
    Sandbox box;
    const std::string text = "the same words again and again, the same words again\n";
    box.write("a.txt", text);
    box.write("b.bin", std::string(3000, 'b'));
    RunResult made_run = box.run({"ASNGSECRET", ARC, "a.txt", "b.bin"});
    ASSERT_EQ(made_run.status, 0);
    const std::string made = box.read(ARC);

    RunResult r = box.run({"CN", ARC});
    EXPECT_EQ(r.out, "WARNING: File a.txt fails CRC check\nWARNING: File b.bin fails CRC check\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(to_hex(box.read(ARC)), to_hex(made));

    std::filesystem::remove(box.path("a.txt"));
    std::filesystem::remove(box.path("b.bin"));
    RunResult x = box.run({"XGSECRET", ARC});
    EXPECT_EQ(x.status, 0) << x.out;
    EXPECT_EQ(box.read("a.txt"), text);
    EXPECT_EQ(box.read("b.bin"), std::string(3000, 'b'));
}

TEST(Convert, PasswordUnscramblesAndScramblesAgain) {
    Sandbox box;
    const std::string password = "SECRET";
    box.write(ARC, coded_entry(2, "P.DAT", scrambled(AAAAA, password), AAAAA) +
                       coded_entry(5, "Q.DAT", scrambled(hex_bytes("0A 50 82 D6 69 8B"), password), ABABABA) +
                       end_marker());
    // The first argument is upper-cased, the password with it.
    RunResult r = box.run({"cgsecret", ARC});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(to_hex(through_end_marker(box.read(ARC))),
              to_hex(coded_entry(3, "P.DAT", scrambled(AAAAA_PACKED, password), AAAAA) +
                     coded_entry(8, "Q.DAT", scrambled(ABABABA_CRUNCHED, password), ABABABA) + end_marker()));
}

TEST(Convert, LineEndsAreNeverTranslatedEvenWithTheISwitch) {
    // A lone LF, CR LF and a final CR: text mode would change each of them.
    const std::string text = "x\ny\r\nz\r";
    const std::string input = stored_entry("TEXT.TXT", text) + end_marker();
    for (const std::string command : {"C", "CI", "CIII"}) {
        SCOPED_TRACE(command);
        Sandbox box;
        box.write(ARC, input);
        RunResult r = box.run({command, ARC});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(to_hex(through_end_marker(box.read(ARC))), to_hex(input));
    }
}

TEST(Convert, ConvertedArchiveEqualsTheOneAddingMakes) {
    // Files of several blocks: one crunched, one stored; with and without
    // a password. Converting what A wrote gives A's archive again.
    std::string text;
    for (int i = 0; text.size() < 100000; ++i) text += "line " + std::to_string(i % 977) + " of some text\n";
    std::string noise;
    std::uint32_t x = 12345;
    for (int i = 0; i < 70000; ++i) {
        x = x * 1103515245u + 12345u;
        noise.push_back(static_cast<char>(x >> 24));
    }
    for (const std::string password : {"", "GKEY"}) {
        SCOPED_TRACE(password);
        Sandbox box;
        box.write("TEXT.TXT", text);
        box.write("NOISE.BIN", noise);
        box.set_mtime("TEXT.TXT", 804865530);
        box.set_mtime("NOISE.BIN", 804865530 + 86400);
        ASSERT_EQ(box.run({"AN" + password, ARC, "TEXT.TXT", "NOISE.BIN"}).status, 0);
        const std::string added = through_end_marker(box.read(ARC));

        // With a password the old archive is kept as the backup, as B does.
        RunResult r = box.run({"C" + password, ARC});
        EXPECT_TRUE(std::regex_match(r.out, std::regex("Converting file: NOISE.BIN      reading, analyzing, "
                                                       "storing, done. \\(0%\\)\n"
                                                       "Converting file: TEXT.TXT       reading, analyzing, "
                                                       "crunched, done. \\([0-9]+%\\)\n" +
                                                       std::string(password.empty() ? "" : "Keeping backup archive: ARC.BAK\n"))))
            << r.out;
        if (!password.empty()) {
            EXPECT_TRUE(through_end_marker(box.read("ARC.BAK")) == added) << "backup differs from the old archive";
        }
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(through_end_marker(box.read(ARC)) == added) << "converted archive differs";
        EXPECT_EQ(scratch_files(box), std::vector<std::string>{});
    }
}

TEST(Convert, FatalErrorWhileDecodingRemovesTheConversionFile) {
    Sandbox box;
    // A method 8 entry whose width byte is 13.
    const std::string input = coded_entry(8, "WIDE.DAT", hex_bytes("0D 41 84 04 04"), "ABAB") + end_marker();
    box.write(ARC, input);
    RunResult r = box.run({"C", ARC});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("VOQ: File packed with 13 bits, I can only handle 12\n")) << r.err;
    EXPECT_EQ(box.read(ARC), input);
    EXPECT_EQ(scratch_files(box), std::vector<std::string>{});
}

}  // namespace
