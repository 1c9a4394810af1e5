// The packing and unpacking drivers: block routines, text mode, stored
// round trips and the password.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "program/archive/archive.h"
#include "program/cli/run_state.h"
#include "program/commands/pack.h"
#include "program/commands/decode.h"
#include "support/archive_builder.h"
#include "support/unit.h"
#include "support/coding_adapters.h"

namespace {

// Delivers the pieces one call each through write_output_block and
// returns what reached the output.
std::string deliver(const std::vector<std::string>& pieces) {
    TempFile out;
    EntryHeader header;
    header.crc = 0;
    // unpack_member resets the per-entry state; a stored entry of size 0
    // does that without delivering anything but an empty block.
    TempFile empty_archive;
    begin_decoding();
    unpack_member(empty_archive.stream(), out.stream(), header, STORED);
    std::FILE* stream = out.stream();
    std::fseek(stream, 0, SEEK_SET);
    rle_decode_reset();  // a new member for the test-owned output
    for (const std::string& piece : pieces) {
        std::string copy = piece;
        write_output_block(reinterpret_cast<std::uint8_t*>(copy.data()), copy.size(), stream);
    }
    return out.contents();
}

TEST(WriteOutputBlock, TextModeTurnsCrLfIntoLf) {
    reset_run_state();
    options.image_mode = false;
    struct Case {
        std::vector<std::string> pieces;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{"x\r\ny"}, "x\ny"},
        {{"x\r", "\ny"}, "x\ny"},       // pair split after the CR
        {{"x\r", "y"}, "x\ry"},         // held CR released before another byte
        {{"\r\r\n"}, "\r\n"},
        {{"a\rb"}, "a\rb"},
        {{"\n\n"}, "\n\n"},
        {{"x\r", "", "\ny"}, "x\ny"},   // an empty block keeps the held CR
    };
    for (const Case& c : cases) EXPECT_EQ(deliver(c.pieces), c.expected);
    options.image_mode = true;
    EXPECT_EQ(deliver({"x\r\ny"}), "x\r\ny");
}

// Packs `data` with the current options into a fresh archive stream and
// unpacks it again. Returns the unpacked bytes; the header is left in
// `header` and the coded bytes in `coded`.
std::string round_trip(const std::string& data, EntryHeader& header, std::string& coded) {
    TempFile source(data);
    TempFile archive_file;
    std::FILE* archive_stream = archive_file.stream();
    {
        StdoutCapture quiet;
        pack_member(source.stream(), archive_stream, header);
    }
    const std::uint8_t method = current_method;
    coded = archive_file.contents().substr(0, static_cast<std::size_t>(header.size));
    std::fseek(archive_stream, 0, SEEK_SET);
    TempFile out;
    begin_decoding();
    EXPECT_EQ(unpack_member(archive_stream, out.stream(), header, method), 0);
    return out.contents();
}

TEST(PackMember, StoredRoundTripAtBlockBoundaries) {
    reset_run_state();
    options.store_only = true;
    for (std::size_t length : {0u, 1u, 32765u, 32766u, 32767u, 65532u, 100000u}) {
        std::string data(length, '\0');
        for (std::size_t i = 0; i < length; ++i) data[i] = static_cast<char>((i * 7919) >> 3);
        EntryHeader header;
        std::string coded;
        EXPECT_EQ(round_trip(data, header, coded), data) << length;
        EXPECT_EQ(current_method, STORED);
        EXPECT_EQ(header.size, static_cast<std::int32_t>(length));
        EXPECT_EQ(header.length, static_cast<std::int32_t>(length));
        EXPECT_EQ(header.crc, crc_of(data));
        EXPECT_EQ(coded, data);
    }
}

TEST(PackMember, TextModeArchivesLfAsCrLf) {
    reset_run_state();
    options.store_only = true;
    options.image_mode = false;
    EntryHeader header;
    std::string coded;
    EXPECT_EQ(round_trip("a\nb", header, coded), "a\nb");
    EXPECT_EQ(coded, "a\r\nb");
    EXPECT_EQ(header.length, 4);
    EXPECT_EQ(header.crc, crc_of("a\r\nb"));

    // The only LF is the last byte of a full block: the CR ends the first
    // block and the LF makes a second one.
    std::string data(32765, 'x');
    data += '\n';
    EXPECT_EQ(round_trip(data, header, coded), data);
    EXPECT_EQ(header.length, 32767);
    EXPECT_EQ(coded.substr(32764), "x\r\n");
}

TEST(PackMember, PasswordScramblesFromTheFirstCharacter) {
    reset_run_state();
    options.store_only = true;
    options.has_password = true;
    options.password = "KEY";
    EntryHeader header;
    std::string coded;
    const std::string data = "secret text";
    EXPECT_EQ(round_trip(data, header, coded), data);
    for (std::size_t i = 0; i < data.size(); ++i) EXPECT_EQ(coded[i], static_cast<char>(data[i] ^ "KEY"[i % 3]));
}

TEST(PackMember, NotesShowStoringAndTheSaving) {
    reset_run_state();
    options.store_only = true;
    options.special_mode = true;
    TempFile source("abc");
    TempFile archive_file;
    EntryHeader header;
    StdoutCapture capture;
    pack_member(source.stream(), archive_file.stream(), header);
    EXPECT_EQ(capture.finish(), "\n\tS:0  P:1  S:1\t C:1,\t storing, done. (0%)\n");
}

TEST(UnpackMember, CrcFailureIsReportedUnlessSilenced) {
    struct Case {
        bool warnings, special;
        const char* expected;
        int counted;
    };
    for (const Case& c : {Case{true, false, "WARNING: File BAD.TXT fails CRC check\n", 1},
                          Case{false, false, "", 0}, Case{false, true, "WARNING: File BAD.TXT fails CRC check\n", 1}}) {
        reset_run_state();
        options.show_warnings = c.warnings;
        options.special_mode = c.special;
        TempFile archive_file("data");
        EntryHeader header;
        std::snprintf(header.name, sizeof header.name, "BAD.TXT");
        header.size = 4;
        header.crc = static_cast<std::uint16_t>(crc_of("data") + 1);
        StdoutCapture capture;
        begin_decoding();
        EXPECT_EQ(unpack_member(archive_file.stream(), nullptr, header, STORED), 1);
        EXPECT_EQ(capture.finish(), c.expected);
        EXPECT_EQ(error_count, c.counted);
    }
}

// The header's length bounds what is written and is checked when the CRC
// holds; a CRC failure is the one report of an entry that fails both.
TEST(UnpackMember, LengthIsCheckedAndBoundsTheOutput) {
    struct Case {
        const char* what;
        std::string stored;     // the stored entry's bytes
        std::int32_t length;    // what its header says
        std::uint16_t crc_flip; // XORed into the right CRC
        bool text_mode;
        std::string written;
        const char* report;
        int result;
    };
    const char* LENGTH = "WARNING: File E fails length check\n";
    const char* CRC = "WARNING: File E fails CRC check\n";
    const Case cases[] = {
        {"sound", "0123456789", 10, 0, false, "0123456789", "", 0},
        {"length says fewer", "0123456789", 4, 0, false, "0123", LENGTH, 1},
        {"length says more", "0123456789", 11, 0, false, "0123456789", LENGTH, 1},
        {"length negative", "0123456789", -3, 0, false, "", LENGTH, 1},
        {"length zero", "0123456789", 0, 0, false, "", LENGTH, 1},
        {"CRC and length both wrong", "0123456789", 4, 1, false, "0123", CRC, 1},
        // Text mode: the length counts the bytes before CR LF becomes LF.
        {"text mode, sound", "a\r\nb\r\n", 6, 0, true, "a\nb\n", "", 0},
        {"text mode, length inside a pair", "a\r\nb\r\n", 2, 0, true, "a\r", LENGTH, 1},
        {"text mode, length after a pair", "a\r\nb\r\n", 4, 0, true, "a\nb", LENGTH, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset_run_state();
        options.image_mode = !c.text_mode;
        TempFile archive_file(c.stored);
        EntryHeader header;
        std::snprintf(header.name, sizeof header.name, "E");
        header.size = static_cast<std::int32_t>(c.stored.size());
        header.crc = static_cast<std::uint16_t>(crc_of(c.stored) ^ c.crc_flip);
        header.length = c.length;
        TempFile out;
        StdoutCapture capture;
        begin_decoding();
        EXPECT_EQ(unpack_member(archive_file.stream(), out.stream(), header, STORED), c.result);
        EXPECT_EQ(capture.finish(), c.report);
        EXPECT_EQ(out.contents(), c.written);
        EXPECT_EQ(error_count, c.result);
    }
}

TEST(UnpackMember, LengthBoundHoldsAcrossBlocks) {
    reset_run_state();
    const std::string data(3 * 32766 + 5, 'q');
    for (std::int32_t length : {1, 32766, 32767, 65533, 3 * 32766 + 4}) {
        SCOPED_TRACE(length);
        TempFile archive_file(data);
        EntryHeader header;
        header.size = static_cast<std::int32_t>(data.size());
        header.crc = crc_of(data);
        header.length = length;
        TempFile out;
        StdoutCapture capture;
        begin_decoding();
        // Through the run-length decoder, no 0x90 in the data.
        EXPECT_EQ(unpack_member(archive_file.stream(), out.stream(), header, PACKED), 1);
        capture.finish();
        EXPECT_EQ(out.contents().size(), static_cast<std::size_t>(length));
    }
}

TEST(UnpackMember, TruncatedEntryLeavesStreamAtItsEnd) {
    reset_run_state();
    TempFile archive_file("abc");
    EntryHeader header;
    header.size = 10;
    header.crc = crc_of("abc");
    header.length = 3;
    TempFile out;
    begin_decoding();
    EXPECT_EQ(unpack_member(archive_file.stream(), out.stream(), header, STORED), 0);
    EXPECT_EQ(out.contents(), "abc");
}

}  // namespace
