// The two routes of the packing driver: pack_member into the archive on
// the main thread, pack_into_staging into a staging on a worker. Both
// must give the same member: coded bytes, method, CRC, length, size and
// notes, whatever the switches.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "program/archive/archive.h"
#include "program/cli/run_state.h"
#include "program/cli/staging.h"
#include "program/commands/pack.h"
#include "support/unit.h"

namespace {

struct Input {
    const char* name;
    std::string bytes;
};

std::string random_bytes(std::size_t count, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(count, '\0');
    for (char& byte : bytes) byte = static_cast<char>(generator() & 0xFF);
    return bytes;
}

// Bytes drawn from a few values with very different weights: squeezing
// beats the other methods on them.
std::string skewed_bytes(std::size_t count, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(count, '\0');
    for (char& byte : bytes) {
        const unsigned r = generator() % 100;
        byte = static_cast<char>(r < 60 ? 'e' : r < 80 ? 't' : r < 90 ? 'a' : 'a' + static_cast<int>(generator() % 26));
    }
    return bytes;
}

std::string text_lines(std::size_t lines) {
    std::string text;
    for (std::size_t i = 0; i < lines; ++i) text += "line " + std::to_string(i * 37 % 1001) + " of the text\n";
    return text;
}

// Runs of random lengths of random bytes: run-length packing wins.
std::string runs(std::size_t count, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes;
    while (bytes.size() < count) bytes.append(4 + generator() % 60, static_cast<char>(generator() & 0xFF));
    bytes.resize(count);
    return bytes;
}

std::vector<Input> corpus() {
    return {
        {"empty", ""},
        {"one byte", "x"},
        {"short", "abc"},
        {"lone LF", "\n"},
        {"runs", runs(5000, 1)},
        {"long runs", runs(150000, 2)},
        {"random", random_bytes(20000, 3)},
        {"random past one block", random_bytes(70000, 4)},
        {"random past the staging memory", random_bytes(300000, 5)},
        {"skewed", skewed_bytes(3000, 6)},
        {"skewed past one block", skewed_bytes(80000, 7)},
        {"text", text_lines(100)},
        {"text past one block", text_lines(5000)},
        {"one block exactly", std::string(BLOCK_SIZE, 'q')},
    };
}

struct Switches {
    const char* name;
    bool store_only, squash, special_mode, image_mode, show_notes;
    const char* password;
};

const Switches SWITCHES[] = {
    {"plain", false, false, false, true, true, nullptr},
    {"S", true, false, false, true, true, nullptr},
    {"Q", false, true, false, true, true, nullptr},
    {"K", false, false, true, true, true, nullptr},
    {"I (text)", false, false, false, false, true, nullptr},
    {"G", false, false, false, true, true, "pass word"},
    {"N", false, false, false, true, false, nullptr},
    {"S I G", true, false, false, false, true, "k"},
    {"K Q G", false, true, true, true, true, "xyz"},
};

void set_switches(const Switches& s) {
    reset_run_state();
    options.store_only = s.store_only;
    options.squash = s.squash;
    options.special_mode = s.special_mode;
    options.image_mode = s.image_mode;
    options.show_notes = s.show_notes;
    if (s.password != nullptr) {
        options.has_password = true;
        options.password = s.password;
    }
}

struct Member {
    int result = -1;
    std::uint8_t method = 0;
    std::uint16_t crc = 0;
    std::int32_t length = 0, size = 0;
    std::string coded;
    std::string notes;
};

// The member as pack_member writes it after a provisional header.
Member by_pack_member(const std::string& data) {
    TempFile source(data);
    TempFile archive_file;
    EntryHeader header;
    Member m;
    StdoutCapture capture;
    m.result = pack_member(source.stream(), archive_file.stream(), header);
    m.notes = capture.finish();
    m.method = current_method;
    m.crc = header.crc;
    m.length = header.length;
    m.size = header.size;
    std::fflush(archive_file.stream());
    m.coded = archive_file.contents().substr(0, static_cast<std::size_t>(header.size));
    return m;
}

std::string staged_bytes(const Staging& staging) {
    std::string bytes;
    const ByteSink sink{[](void* context, const std::uint8_t* b, std::size_t n) {
                            static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(b), n);
                            return 0;
                        },
                        &bytes};
    EXPECT_EQ(staging_copy(staging, 0, staged_size(staging), sink), 0);
    return bytes;
}

// The member as a worker stages it; the done line comes from
// print_done_note, as the committing thread prints it.
Member by_staging(PackContext& context, Staging& staging, const std::string& data, StagedResult& result) {
    TempFile source(data);
    StagedMember staged;
    pack_into_staging(context, pack_settings_from_options(), source.stream(), staging, nullptr, staged);
    result = staged.result;
    Member m;
    m.result = staged.result == StagedResult::done ? 0 : -1;
    m.method = staged.method;
    m.crc = staged.crc;
    m.length = staged.length;
    m.size = staged.size;
    m.coded = staged_bytes(staging);
    EntryHeader header;
    header.length = staged.length;
    header.size = staged.size;
    StdoutCapture capture;
    print_done_note(header);
    m.notes = std::string(staged.notes.text, staged.notes.length) + capture.finish();
    return m;
}

// Coded bytes that fit the hold, up to its last byte, wait there for the
// final header, which then goes out once: no provisional header, no seek
// back over it. One byte more and the provisional header goes first. The
// archive holds the same either way.
TEST(PackMember, CodedBytesFillingTheHoldExactlyWaitForTheHeader) {
    for (const std::size_t size : {HELD_SIZE - 1, HELD_SIZE, HELD_SIZE + 1}) {
        SCOPED_TRACE(size);
        reset_run_state();
        options.store_only = true;
        options.show_notes = false;
        const std::string data = random_bytes(size, 11);
        TempFile source(data);
        TempFile archive_file;
        EntryHeader header;
        std::memcpy(header.name, "HELD.BIN", 8);
        bool header_written = false;
        ASSERT_EQ(pack_member(source.stream(), archive_file.stream(), header, &header_written), 0);
        EXPECT_EQ(header.size, static_cast<std::int32_t>(size));
        EXPECT_EQ(header_written, size <= HELD_SIZE);
        if (!header_written) {
            // The caller's part: the final header over the provisional one.
            ASSERT_EQ(::fseeko(archive_file.stream(), 0, SEEK_SET), 0);
            write_header(header, archive_file.stream());
        }
        std::fflush(archive_file.stream());
        const std::string written = archive_file.contents();
        ASSERT_EQ(written.size(), 29 + size);
        EXPECT_TRUE(written.substr(29) == data);
        EXPECT_EQ(written.substr(2, 9), std::string("HELD.BIN\0", 9));
    }
}

TEST(PackIntoStaging, GivesTheMemberPackMemberWrites) {
    PackContext* context = pack_context_new();
    ASSERT_NE(context, nullptr);
    Staging staging;
    staging.spill_directory = ::testing::TempDir();
    std::set<int> methods;
    for (const Switches& s : SWITCHES) {
        for (const Input& input : corpus()) {
            SCOPED_TRACE(std::string(s.name) + ", " + input.name);
            set_switches(s);
            const Member expected = by_pack_member(input.bytes);
            set_switches(s);
            StagedResult result{};
            const Member got = by_staging(*context, staging, input.bytes, result);
            ASSERT_EQ(result, StagedResult::done);
            EXPECT_EQ(got.result, expected.result);
            EXPECT_EQ(got.method, expected.method);
            EXPECT_EQ(got.crc, expected.crc);
            EXPECT_EQ(got.length, expected.length);
            EXPECT_EQ(got.size, expected.size);
            EXPECT_EQ(got.notes, expected.notes);
            EXPECT_TRUE(got.coded == expected.coded);
            methods.insert(expected.method);
        }
    }
    // The corpus reaches every method the packer writes.
    EXPECT_EQ(methods, (std::set<int>{STORED, PACKED, SQUEEZED, CRUNCHED_8, SQUASHED}));
    staging_release(staging);
    pack_context_free(context);
}

// Several files coded one after the other into one staging: each member
// is what pack_member writes, found where it was staged, and a member
// whose LZW trial lost (the staging taken back to that member's start), a
// file that cannot be read or a member cut short by a cancel never
// touches the bytes of the members staged before it.
TEST(PackOntoStaging, MembersOneAfterAnotherEachGiveWhatPackMemberWrites) {
    PackContext* context = pack_context_new();
    ASSERT_NE(context, nullptr);
    for (const Switches& s : SWITCHES) {
        SCOPED_TRACE(s.name);
        Staging staging;
        staging.spill_directory = ::testing::TempDir();
        std::vector<Member> expected;
        std::vector<StagedMember> staged;
        const std::vector<Input> inputs = corpus();
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            set_switches(s);
            expected.push_back(by_pack_member(inputs[i].bytes));
            set_switches(s);
            const std::uint64_t before = staged_size(staging);
            TempFile source(inputs[i].bytes);
            staged.emplace_back();
            pack_onto_staging(*context, pack_settings_from_options(), source.stream(), staging, nullptr, staged.back());
            ASSERT_EQ(staged.back().result, StagedResult::done) << inputs[i].name;
            EXPECT_EQ(staged.back().staged_at, before) << inputs[i].name;
            // Between the members, one that cannot be read and one that is
            // cancelled: each leaves what it staged after the others' bytes.
            if (i % 3 == 1) {
                TempFile file("abc");
                std::FILE* write_only = std::fopen(file.path().c_str(), "ab");
                ASSERT_NE(write_only, nullptr);
                StagedMember failed;
                pack_onto_staging(*context, pack_settings_from_options(), write_only, staging, nullptr, failed);
                std::fclose(write_only);
                EXPECT_EQ(failed.result, StagedResult::unreadable);
            } else if (i % 3 == 2) {
                TempFile long_one(runs(200000, 12));
                std::atomic<bool> cancel{true};
                StagedMember stopped;
                pack_onto_staging(*context, pack_settings_from_options(), long_one.stream(), staging, &cancel, stopped);
                EXPECT_EQ(stopped.result, StagedResult::stopped);
            }
        }
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            SCOPED_TRACE(inputs[i].name);
            const StagedMember& got = staged[i];
            EXPECT_EQ(got.method, expected[i].method);
            EXPECT_EQ(got.crc, expected[i].crc);
            EXPECT_EQ(got.length, expected[i].length);
            EXPECT_EQ(got.size, expected[i].size);
            std::string bytes;
            const ByteSink sink{[](void* c, const std::uint8_t* b, std::size_t n) {
                                    static_cast<std::string*>(c)->append(reinterpret_cast<const char*>(b), n);
                                    return 0;
                                },
                                &bytes};
            ASSERT_EQ(staging_copy(staging, got.staged_at, got.staged_at + static_cast<std::uint64_t>(got.size), sink), 0);
            EXPECT_EQ(bytes.size(), expected[i].coded.size());
            EXPECT_TRUE(bytes == expected[i].coded) << "the staged bytes differ";
        }
        staging_release(staging);
    }
    pack_context_free(context);
}

TEST(PackIntoStaging, AStagingThatCannotSpillFailsAsAValue) {
    PackContext* context = pack_context_new();
    ASSERT_NE(context, nullptr);
    set_switches(SWITCHES[0]);
    Staging staging;  // no spill directory: nothing past the memory bound
    const std::string data = random_bytes(STAGING_MEMORY + 5000, 9);
    StagedResult result{};
    by_staging(*context, staging, data, result);
    EXPECT_EQ(result, StagedResult::staging_failed);

    // The same context and staging code the next member as fresh ones.
    set_switches(SWITCHES[0]);
    const Member expected = by_pack_member(text_lines(50));
    set_switches(SWITCHES[0]);
    const Member got = by_staging(*context, staging, text_lines(50), result);
    EXPECT_EQ(result, StagedResult::done);
    EXPECT_TRUE(got.coded == expected.coded);
    EXPECT_EQ(got.notes, expected.notes);
    staging_release(staging);
    pack_context_free(context);
}

TEST(PackIntoStaging, ACancelledJobStopsAndClaimsNothing) {
    PackContext* context = pack_context_new();
    ASSERT_NE(context, nullptr);
    set_switches(SWITCHES[0]);
    Staging staging;
    staging.spill_directory = ::testing::TempDir();
    TempFile source(runs(200000, 11));
    std::atomic<bool> cancel{true};
    StagedMember staged;
    pack_into_staging(*context, pack_settings_from_options(), source.stream(), staging, &cancel, staged);
    EXPECT_EQ(staged.result, StagedResult::stopped);
    staging_release(staging);
    pack_context_free(context);
}

TEST(PackIntoStaging, AReadErrorIsUnreadableWithTheNotesSoFar) {
    PackContext* context = pack_context_new();
    ASSERT_NE(context, nullptr);
    set_switches(SWITCHES[0]);
    Staging staging;
    // A stream open for writing only: its first read fails.
    TempFile file("abc");
    std::FILE* write_only = std::fopen(file.path().c_str(), "ab");
    ASSERT_NE(write_only, nullptr);
    StagedMember staged;
    pack_into_staging(*context, pack_settings_from_options(), write_only, staging, nullptr, staged);
    std::fclose(write_only);
    EXPECT_EQ(staged.result, StagedResult::unreadable);
    EXPECT_EQ(std::string(staged.notes.text, staged.notes.length), "analyzing, ");
    staging_release(staging);
    pack_context_free(context);
}

}  // namespace
