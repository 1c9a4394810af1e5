// What a caller of the library builds on: where each entry and the bytes
// skipped before it lie, a member cut off by the archive's end told apart
// from a CRC failure, how the archive ended, fatal results that stay, an
// entry decoded again, the program's words for a fault, the bytes decoded
// before a fault, the version, and passwords typed as for the program.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "core/coding/old_crunch.h"
#include "core/coding/old_crunch_encoder.h"
#include "support/archive_builder.h"
#include "support/library_io.h"
#include "support/sandbox.h"
#include "voq/voq.h"

namespace {

// A handle over the bytes, through a descriptor (a file in the sandbox)
// or through a read callback.
struct Opened {
    // These members are destroyed only after the destructor's body has run, so the sandbox file
    // and the bytes behind the callback outlast the archive that reads them.
    Sandbox box;
    Memory memory;
    int fd = -1;
    // The test owns this handle and closes it once. A copied Opened would close it, and the
    // descriptor, a second time.
    voq_archive* archive = nullptr;

    // The callback's context is the address of this object's own memory member, so an Opened has
    // to stay where it was built for as long as the archive is open.
    Opened(const std::string& bytes, bool through_fd) : memory{bytes} {
        if (through_fd) {
            box.write("T.voq", bytes);
            fd = ::open(box.path("T.voq").c_str(), O_RDONLY);
            // EXPECT rather than ASSERT, because GoogleTest's fatal assertions return from the
            // function and cannot be used in a constructor. A failed open therefore doesn't stop
            // the test here.
            EXPECT_GE(fd, 0);
            EXPECT_EQ(voq_open_fd(&archive, fd), VOQ_OK);
        } else {
            EXPECT_EQ(voq_open_read(&archive, read_memory, &memory), VOQ_OK);
        }
    }
    ~Opened() {
        // The archive is closed before the descriptor it reads from. The test opened that
        // descriptor itself, so it also closes it; with a callback fd stays -1 and there is
        // nothing to close.
        voq_close(archive);
        if (fd >= 0) ::close(fd);
    }
};

// Offsets count from the first byte of the source, skipped bytes included. A.TXT starts at 3,
// after XYZ, and its coded bytes at 32, after a header of 29 bytes.
TEST(LibraryApi, EntriesTellWhereTheyAndTheSkippedBytesLie) {
    const std::string a = stored_entry("A.TXT", "alpha, the first entry\n");
    const std::string b = stored_entry("B.TXT", "beta\n");
    const std::string bytes = "XYZ" + a + "\x80\x81" + b + end_marker();
    // Both ways of opening must report the same places, although a callback can only hand over the
    // next bytes and a descriptor stands for a real file.
    for (const bool through_fd : {true, false}) {
        SCOPED_TRACE(through_fd ? "descriptor" : "callback");
        Opened o(bytes, through_fd);
        voq_entry entry;
        ASSERT_EQ(voq_next_entry(o.archive, &entry), VOQ_OK);
        EXPECT_STREQ(entry.name, "A.TXT");
        EXPECT_EQ(entry.offset, 3);
        EXPECT_EQ(entry.coded_offset, 3 + 29);
        EXPECT_EQ(entry.skipped_offset, 0);
        EXPECT_EQ(entry.skipped, 3);
        EXPECT_EQ(entry.damaged_before, 1);
        ASSERT_EQ(voq_next_entry(o.archive, &entry), VOQ_OK);
        EXPECT_STREQ(entry.name, "B.TXT");
        // With 29 header bytes and 23 of text the first entry is 52 bytes long, so B.TXT lies at 3
        // + 52 + 2 = 57 and the two bytes skipped before it at 55.
        const std::int64_t b_at = 3 + static_cast<std::int64_t>(a.size()) + 2;
        EXPECT_EQ(entry.offset, b_at);
        EXPECT_EQ(entry.skipped_offset, b_at - 2);
        EXPECT_EQ(entry.skipped, 2);
        EXPECT_EQ(voq_next_entry(o.archive, &entry), VOQ_END);
    }
    // Nothing skipped: no place.
    Opened o(a + b + end_marker(), true);
    voq_entry entry;
    ASSERT_EQ(voq_next_entry(o.archive, &entry), VOQ_OK);
    ASSERT_EQ(voq_next_entry(o.archive, &entry), VOQ_OK);
    EXPECT_EQ(entry.offset, static_cast<std::int64_t>(a.size()));
    // The place is -1 and not 0 when nothing was skipped, since 0 is a real place: the XYZ above
    // was skipped at offset 0.
    EXPECT_EQ(entry.skipped_offset, -1);
    EXPECT_EQ(entry.skipped, 0);
    EXPECT_EQ(entry.damaged_before, 0);
    for (const std::int64_t r : entry.reserved) EXPECT_EQ(r, 0);
}

// A member the end of the archive cuts off is VOQ_ERR_TRUNCATED; a whole
// member whose bytes are wrong stays VOQ_ERR_CRC.
TEST(LibraryApi, ATruncatedMemberIsNoCrcFailure) {
    const std::string text = "a line of text, a line of text, a line of text\n";
    const std::string a = stored_entry("A.TXT", "alpha\n");
    const std::string b = stored_entry("B.TXT", text);
    // The text serves as both the coded and the decoded bytes, so this member holds the same data
    // as the stored one under another method.
    const std::string packed = coded_entry(3, "P.TXT", text, text);
    std::string wrong = b;
    // Byte 5 of the data, just past the 29 header bytes, turns from 'e' into 'X'. The length stays
    // right, so the CRC alone can tell that the member is wrong.
    wrong[29 + 5] = 'X';
    struct Case {
        std::string what;
        std::string bytes;
        int result;
        std::string message;
    };
    // Both cuts leave the header whole and take only data: the stored member keeps 37 of its 47
    // bytes, the packed one 3. A cut inside the header would not reach the extraction tested here.
    const std::vector<Case> cases = {
        {"stored, cut", a + b.substr(0, b.size() - 10), VOQ_ERR_TRUNCATED, "Archive truncated in file B.TXT"},
        {"packed, cut", a + packed.substr(0, 29 + 3), VOQ_ERR_TRUNCATED, "Archive truncated in file P.TXT"},
        {"stored, whole but wrong", a + wrong + end_marker(), VOQ_ERR_CRC, "WARNING: File B.TXT fails CRC check"},
    };
    for (const Case& c : cases) {
        for (const bool through_fd : {true, false}) {
            SCOPED_TRACE(c.what + (through_fd ? ", descriptor" : ", callback"));
            Opened o(c.bytes, through_fd);
            voq_entry entry;
            ASSERT_EQ(voq_next_entry(o.archive, &entry), VOQ_OK);
            // The damaged member is still handed out as an entry with VOQ_OK. Its fault comes to
            // light only when it is extracted.
            ASSERT_EQ(voq_next_entry(o.archive, &entry), VOQ_OK);
            std::string out;
            EXPECT_EQ(voq_extract(o.archive, append, &out), c.result);
            EXPECT_EQ(std::string(voq_error_message(o.archive)), c.message);
        }
    }
    // This text belongs to the result code alone and needs no archive, while the message above
    // also names the member.
    EXPECT_STREQ(voq_result_text(VOQ_ERR_TRUNCATED), "member cut off by the end of the archive");
}

TEST(LibraryApi, HowTheArchiveEnded) {
    const std::string a = stored_entry("A.TXT", "alpha\n");
    const auto size = static_cast<std::int64_t>(a.size());
    struct Case {
        std::string what;
        std::string bytes;
        int ending;
        std::int64_t end_offset;
    };
    // The end offset is where the entries stop: the end marker's place, or the archive's size if
    // there is no marker. Bytes after the marker change the ending but not the offset, and five
    // zero bytes count as trailing just as 3002 letters do.
    const std::vector<Case> cases = {
        {"end marker", a + end_marker(), VOQ_ENDED_MARKER, size},
        {"no end marker", a, VOQ_ENDED_NO_MARKER, size},
        {"bytes after the end marker", a + end_marker() + std::string(3002, 'z'), VOQ_ENDED_TRAILING, size},
        {"padding after the end marker", a + end_marker() + std::string(5, '\0'), VOQ_ENDED_TRAILING, size},
        {"an empty archive", end_marker(), VOQ_ENDED_MARKER, 0},
    };
    for (const Case& c : cases) {
        for (const bool through_fd : {true, false}) {
            SCOPED_TRACE(c.what + (through_fd ? ", descriptor" : ", callback"));
            Opened o(c.bytes, through_fd);
            voq_entry entry;
            // No case expects -7, so an offset that was never filled in shows up as a failure.
            std::int64_t end_offset = -7;
            int result;
            // How the archive ended can be asked only after voq_next_entry has given VOQ_END;
            // after each entry before that the question is a wrong argument. The empty archive
            // never enters the loop body.
            while ((result = voq_next_entry(o.archive, &entry)) == VOQ_OK)
                EXPECT_EQ(voq_archive_end(o.archive, &end_offset), VOQ_ERR_ARGUMENT);  // not yet
            EXPECT_EQ(result, VOQ_END);
            EXPECT_EQ(voq_archive_end(o.archive, &end_offset), c.ending);
            EXPECT_EQ(end_offset, c.end_offset);
        }
    }
}

TEST(LibraryApi, FatalResultsStay) {
    struct Case {
        std::string what;
        Memory memory;
        int result;
    };
    const std::string a = stored_entry("A.TXT", "alpha\n");
    // Not const, because reading moves the position inside each case's memory. In the read failure
    // case a.size() + 3 lies three bytes into the second entry, so the first one is whole.
    std::vector<Case> cases = {
        {"not an archive", Memory{"just some text"}, VOQ_ERR_NOT_ARCHIVE},
        {"invalid header", Memory{a + hex_bytes("1A 80")}, VOQ_ERR_HEADER},
        {"read failure", Memory{a + a + end_marker(), 0, a.size() + 3}, VOQ_ERR_READ},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        voq_archive* archive = nullptr;
        // Opening succeeds even over bytes that are no archive. The fault is reported by
        // voq_next_entry.
        ASSERT_EQ(voq_open_read(&archive, read_memory, &c.memory), VOQ_OK);
        voq_entry entry;
        int result;
        while ((result = voq_next_entry(archive, &entry)) == VOQ_OK) {
        }
        EXPECT_EQ(result, c.result);
        // Copied into a string, so that the checks below compare with the text as it was now and
        // not with whatever the library's pointer shows after further calls.
        const std::string message = voq_error_message(archive);
        EXPECT_FALSE(message.empty());
        // Two rounds show that neither call clears the failure or replaces its message. Extraction
        // repeats the fatal result too, unlike after a normal VOQ_END, where it gives
        // VOQ_ERR_ARGUMENT.
        for (int again = 0; again < 2; ++again) {
            EXPECT_EQ(voq_next_entry(archive, &entry), c.result);
            std::string out;
            EXPECT_EQ(voq_extract(archive, append, &out), c.result);
            EXPECT_EQ(voq_error_message(archive), message);
        }
        voq_close(archive);
    }
}

// The current entry decodes as often as the caller asks, until
// voq_next_entry moves on.
TEST(LibraryApi, AnEntryDecodesAgain) {
    const std::string text(5000, 'q');
    const std::string bytes =
        stored_entry("A.TXT", text) + scrambled_stored_entry("S.TXT", "the secret\n", "KEY") + end_marker();
    for (const bool through_fd : {true, false}) {
        SCOPED_TRACE(through_fd ? "descriptor" : "callback");
        Opened o(bytes, through_fd);
        voq_entry entry;
        ASSERT_EQ(voq_next_entry(o.archive, &entry), VOQ_OK);
        std::vector<char> buffer(10000);
        size_t written = 0;
        // Too small a buffer is filled to its end and the count says so: 100 of the 5000 bytes
        // arrive along with VOQ_ERR_SPACE.
        EXPECT_EQ(voq_extract_to_buffer(o.archive, buffer.data(), 100, &written), VOQ_ERR_SPACE);
        EXPECT_EQ(written, 100u);
        // The second call starts over at the entry's first byte and does not go on from byte 100,
        // so the whole text has to come back. This must hold for the callback as well, which only
        // reads forward.
        EXPECT_EQ(voq_extract_to_buffer(o.archive, buffer.data(), buffer.size(), &written), VOQ_OK);
        EXPECT_EQ(std::string(buffer.data(), written), text);
        ASSERT_EQ(voq_next_entry(o.archive, &entry), VOQ_OK);
        std::string out;
        // Without a password the scrambled bytes are delivered as they are, and only the CRC shows
        // that they are wrong.
        EXPECT_EQ(voq_extract(o.archive, append, &out), VOQ_ERR_CRC);  // no password
        // The password takes effect on the entry already current, with no need to move on and come
        // back. It is given in lower case although the member was scrambled with KEY.
        ASSERT_EQ(voq_set_password(o.archive, "key"), VOQ_OK);
        // The failed attempt has already appended its bytes, and the callback only ever adds to
        // the string.
        out.clear();
        EXPECT_EQ(voq_extract(o.archive, append, &out), VOQ_OK);
        EXPECT_EQ(out, "the secret\n");
        EXPECT_EQ(voq_next_entry(o.archive, &entry), VOQ_END);
        // After VOQ_END there is no current entry left to decode.
        EXPECT_EQ(voq_extract(o.archive, append, &out), VOQ_ERR_ARGUMENT);
    }
}

// Old crunch codes whose predecessor chain runs in a circle.
std::string circular_old_crunch() {
    // Looks for a slot x that no single byte has as its root and for a byte b whose hash with x
    // gives x again. A root slot is passed over because it already stands for its own byte and
    // would end the chain.
    for (unsigned x = 0; x < 4096; ++x) {
        bool root = false;
        for (unsigned c = 0; c < 256; ++c) root = root || old_crunch_root_slot(static_cast<std::uint8_t>(c), false) == x;
        if (root) continue;
        for (unsigned b = 0; b < 256; ++b) {
            if (midsquare_hash(static_cast<std::uint16_t>(x), static_cast<std::uint8_t>(b)) != x) continue;
            // The first x names a slot still empty. The root of b then makes the decoder enter the
            // pair of x and b, which hashes to slot x itself, so the slot becomes its own
            // predecessor. The last x follows that chain and never comes to a root.
            return pack_old_crunch_codes(
                {static_cast<std::uint16_t>(x), old_crunch_root_slot(static_cast<std::uint8_t>(b), false),
                 static_cast<std::uint16_t>(x)});
        }
    }
    return "";
}

// The message of a fault is the program's, on one line.
TEST(LibraryApi, FaultsInTheProgramsWords) {
    const std::string decoded = "never seen\n";
    struct Case {
        std::string what;
        std::string entry;
        int result;
    };
    // Four different faults share the one result VOQ_ERR_DAMAGED, so the message is what tells
    // them apart.
    const std::vector<Case> cases = {
        {"bad decode tree", coded_entry(4, "BAD.TXT", hex_bytes("2C 01 00 00 00 00"), decoded), VOQ_ERR_DAMAGED},
        {"bad bit width", coded_entry(8, "BAD.TXT", hex_bytes("0D 41 42 43"), decoded), VOQ_ERR_DAMAGED},
        {"stack overflow", coded_entry(5, "BAD.TXT", circular_old_crunch(), decoded), VOQ_ERR_DAMAGED},
        {"corrupt code", coded_entry(9, "BAD.TXT", hex_bytes("41 FF FF FF FF FF FF FF FF FF"), decoded),
         VOQ_ERR_DAMAGED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string bytes = c.entry + end_marker();
        Sandbox box;
        box.write("T.voq", bytes);
        // The program tests the very bytes the library is given below, so its output is the
        // standard for the wording and no message needs to be written out here.
        const RunResult run = box.run({"t", "T.voq"});
        // Both streams are joined, so it does not matter to which of them the program writes the
        // message.
        std::string said = run.out + run.err;
        // The program may break its message over lines while the library keeps it on one, so line
        // ends become spaces before the search.
        for (char& ch : said)
            if (ch == '\n') ch = ' ';
        Opened o(bytes, true);
        voq_entry entry;
        ASSERT_EQ(voq_next_entry(o.archive, &entry), VOQ_OK);
        std::string out;
        EXPECT_EQ(voq_extract(o.archive, append, &out), c.result);
        const std::string message = voq_error_message(o.archive);
        // An empty message would be found in any output, and the search below would then prove
        // nothing.
        EXPECT_FALSE(message.empty());
        EXPECT_NE(said.find(message), std::string::npos) << "library: " << message << "\nprogram: " << said;
    }
}

// A member that cannot be decoded whole hands over what came before the
// fault, and says how much that was.
TEST(LibraryApi, SalvageBeforeAFault) {
    std::string text;
    // The numbers jump about instead of counting up: 0, 919, 838 and so on, repeating only after a
    // thousand words. The largest product, 3999 * 7919, still fits an int.
    for (int i = 0; i < 4000; ++i) text += "word " + std::to_string(i * 7919 % 1000) + " ";
    Sandbox box;
    box.write("TEXT.TXT", text);
    ASSERT_EQ(box.run({"aq", "T.voq", "TEXT.TXT"}).status, 0);
    const std::string sound = box.read("T.voq");
    // The second byte of an entry is its method. The test needs method 9, whose codes can be
    // invalid; had the program chosen another one, the search below might meet no such fault.
    ASSERT_EQ(sound[1], '\x09');
    // Damage from some way into the coded bytes on, until a code fails.
    bool met = false;
    // Starting in the middle leaves half of the member intact, which is why at least a quarter of
    // the text can be expected below. Each round damages a new copy, so only two bytes are ever
    // wrong.
    for (std::size_t at = sound.size() / 2; at + 2 < sound.size() && !met; ++at) {
        std::string bytes = sound;
        bytes[at] = '\xFF';
        bytes[at + 1] = '\xFF';
        Opened o(bytes, true);
        voq_entry entry;
        ASSERT_EQ(voq_next_entry(o.archive, &entry), VOQ_OK);
        std::string out;
        // The overwritten bytes may still form codes the decoder accepts, and the member then ends
        // with another result. Such a position is passed over and the next one tried.
        if (voq_extract(o.archive, append, &out) != VOQ_ERR_DAMAGED) continue;
        met = true;
        std::int64_t delivered = -1, coded_read = -1;
        ASSERT_EQ(voq_extract_progress(o.archive, &delivered, &coded_read), VOQ_OK);
        EXPECT_EQ(delivered, static_cast<std::int64_t>(out.size()));
        EXPECT_GT(out.size(), text.size() / 4);
        EXPECT_LT(out.size(), text.size());
        EXPECT_GT(coded_read, 0);
        // The coded bytes read are held only between zero and the member's size, not to the
        // damaged place, since a decoder may have read ahead of the code it failed on.
        EXPECT_LE(coded_read, entry.size);
        // The bytes before the damaged codes are the file's.
        EXPECT_EQ(out.substr(0, text.size() / 4), text.substr(0, text.size() / 4));
        EXPECT_NE(std::string(voq_error_message(o.archive)).find("Invalid code"), std::string::npos);
    }
    // Without this check the test would pass with nothing examined if no position led to a damaged
    // code.
    EXPECT_TRUE(met);
}

// The password is typed as for the program: the G switch upper-cases it,
// and so does the library.
TEST(LibraryApi, PasswordsAsTheProgramTakesThem) {
    Sandbox box;
    const std::string text = "words words words words and more words\n";
    box.write("A.TXT", text);
    // Everything after the g in the first argument is the password, here Secret9 in mixed case.
    ASSERT_EQ(box.run({"agSecret9", "T.voq", "A.TXT"}).status, 0);
    for (const char* typed : {"Secret9", "SECRET9", "secret9"}) {
        SCOPED_TRACE(typed);
        Opened o(box.read("T.voq"), false);
        // Here the password is set before the first entry is asked for, and it must still hold
        // when that entry is extracted.
        ASSERT_EQ(voq_set_password(o.archive, typed), VOQ_OK);
        voq_entry entry;
        ASSERT_EQ(voq_next_entry(o.archive, &entry), VOQ_OK);
        std::string out;
        EXPECT_EQ(voq_extract(o.archive, append, &out), VOQ_OK);
        EXPECT_EQ(out, text);
    }
}

TEST(LibraryApi, Version) {
    const std::string header_version = std::to_string(VOQ_VERSION_MAJOR) + "." + std::to_string(VOQ_VERSION_MINOR) +
                                       "." + std::to_string(VOQ_VERSION_PATCH);
    // The numbers come from the header this test was compiled with, voq_version() from the library
    // it is linked to, so a mismatch between the two shows here.
    EXPECT_EQ(std::string(voq_version()), header_version);
    // The library's version is the project's.
    EXPECT_EQ(header_version, VOQ_VERSION);
}

// Fields only ever come after those of voq.h 1.0.
TEST(LibraryApi, NewFieldsComeAfterTheOldOnes) {
    // A program built with the older header has this offset compiled in. Were the field to move,
    // that program would read other bytes in its place.
    EXPECT_EQ(offsetof(voq_entry, damaged_before), 48u);
    // The older fields end at 48 + 4 = 52. The bound is a minimum, because alignment may put
    // padding before the first new field.
    EXPECT_GE(offsetof(voq_entry, offset), 52u);
}

}  // namespace
