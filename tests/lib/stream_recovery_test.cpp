// Reading a damaged archive through a stream recovers what reading the
// file recovers: the library through a descriptor and through a read
// callback that hands out odd-sized chunks gives the same entries, bytes
// and results, and a recovery that would have to look back further than
// the stream's window says so with its own result.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/archive/crc.h"
#include "support/archive_builder.h"
#include "support/damage.h"
#include "support/compare.h"
#include "support/sandbox.h"
#include "voq/voq.h"

namespace {

// A read callback over bytes in memory that hands out chunks of sizes
// from a fixed cycle (some of one byte, some odd, some larger than asked
// is never given).
struct Chunked {
    const std::string* bytes;
    std::size_t position = 0;
    unsigned turn = 0;
};

long read_chunked(void* context, void* buffer, size_t size) {
    auto* c = static_cast<Chunked*>(context);
    static const std::size_t cycle[] = {1, 7, 4093, 3, 65537, 29, 1 << 20, 511};
    std::size_t n = std::min({size, c->bytes->size() - c->position, cycle[c->turn++ % 8]});
    std::memcpy(buffer, c->bytes->data() + c->position, n);
    c->position += n;
    return static_cast<long>(n);
}

int append(void* context, const void* bytes, size_t size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(bytes), size);
    return 0;
}

// One line per call: every header's fields and the result of decoding it
// (with the decoded bytes' length and CRC), then the result that ended
// the reading.
std::vector<std::string> walk(voq_archive* archive) {
    std::vector<std::string> lines;
    voq_entry entry;
    int result;
    for (int guard = 0; guard < 10000; ++guard) {
        result = voq_next_entry(archive, &entry);
        if (result != VOQ_OK) break;
        std::string bytes;
        const int decoded = voq_extract(archive, append, &bytes);
        const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
        lines.push_back(std::string(entry.name) + " method " + std::to_string(entry.method) + " size " +
                        std::to_string(entry.size) + " length " + std::to_string(entry.length) + " damaged " +
                        std::to_string(entry.damaged_before) + " -> " + std::to_string(decoded) + " bytes " +
                        std::to_string(bytes.size()) + " crc " + std::to_string(add_crc(0, bytes.size(), data)));
    }
    lines.push_back("end " + std::to_string(result));
    return lines;
}

std::vector<std::string> walk_descriptor(const std::string& bytes) {
    Sandbox box;
    box.write("a.voq", bytes);
    const int fd = ::open(box.path("a.voq").c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    voq_archive* archive = nullptr;
    EXPECT_EQ(voq_open_fd(&archive, fd), VOQ_OK);
    std::vector<std::string> lines = walk(archive);
    voq_close(archive);
    ::close(fd);
    return lines;
}

std::vector<std::string> walk_stream(const std::string& bytes) {
    Chunked chunked{&bytes};
    voq_archive* archive = nullptr;
    EXPECT_EQ(voq_open_read(&archive, read_chunked, &chunked), VOQ_OK);
    std::vector<std::string> lines = walk(archive);
    voq_close(archive);
    return lines;
}

// Through a pipe written by another thread, as `cat a.voq | ...` gives it.
std::vector<std::string> walk_pipe(const std::string& bytes) {
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    const pid_t writer = ::fork();
    if (writer == 0) {
        ::close(ends[0]);
        std::size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t n = ::write(ends[1], bytes.data() + at, std::min<std::size_t>(bytes.size() - at, 3000));
            if (n <= 0) ::_exit(1);
            at += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(ends[1]);
    voq_archive* archive = nullptr;
    EXPECT_EQ(voq_open_fd(&archive, ends[0]), VOQ_OK);
    std::vector<std::string> lines = walk(archive);
    voq_close(archive);
    ::close(ends[0]);  // a writer still blocked ends on SIGPIPE
    int status = 0;
    ::waitpid(writer, &status, 0);
    return lines;
}

// The first line where two walks differ, with both walks' sizes.
std::string first_difference(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        const std::string x = i < a.size() ? a[i] : "(none)";
        const std::string y = i < b.size() ? b[i] : "(none)";
        if (x != y)
            return "lines " + std::to_string(a.size()) + " and " + std::to_string(b.size()) + "; first difference at " +
                   std::to_string(i) + ": file \"" + x + "\", stream \"" + y + "\"";
    }
    return "";
}

// A stored entry whose size (and so its length, which a stored entry's
// always equals) lies.
std::string lying_size(std::string bytes, std::size_t header_at, std::uint32_t size) {
    for (int i = 0; i < 4; ++i) {
        bytes[header_at + 15 + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
        bytes[header_at + 25 + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
    }
    return bytes;
}

// Three small entries, the first of whose size points past the end.
TEST(StreamRecovery, SizePastTheEndOnAThreeEntryArchive) {
    const std::string sound = stored_entry("ONE.TXT", "first entry\n") + stored_entry("TWO.TXT", "second entry\n") +
                              stored_entry("THREE.TXT", "third entry\n") + end_marker();
    const std::string bytes = lying_size(sound, 0, 0x7FFFFFFF);
    const std::vector<std::string> file = walk_descriptor(bytes);
    ASSERT_EQ(file.size(), 4u) << file.back();
    EXPECT_EQ(first_difference(file, walk_pipe(bytes)), "");
    EXPECT_EQ(first_difference(file, walk_stream(bytes)), "");
}

// Ten bytes deleted from the middle of an 800,000-byte member: its size
// now points past the next header, which reading finds inside it.
TEST(StreamRecovery, BytesDeletedFromALongMember) {
    std::string bytes = stored_entry("LONG.BIN", incompressible(800000)) + stored_entry("AFTER.TXT", "after\n") +
                        stored_entry("LAST.TXT", "last\n") + end_marker();
    bytes.erase(400000, 10);
    const std::vector<std::string> file = walk_descriptor(bytes);
    ASSERT_EQ(file.size(), 4u) << file.back();
    EXPECT_NE(file[1].find("AFTER.TXT"), std::string::npos) << file[1];
    EXPECT_EQ(first_difference(file, walk_pipe(bytes)), "");
    EXPECT_EQ(first_difference(file, walk_stream(bytes)), "");
}

// A member longer than the window whose size lies: its bytes were
// searched for candidate headers as they passed, so the look back finds
// the next entry without the bytes themselves.
TEST(StreamRecovery, LongMemberIsSearchedAsItPasses) {
    std::string bytes = stored_entry("HUGE.BIN", incompressible(6 << 20)) + stored_entry("NEXT.TXT", "next\n") +
                        end_marker();
    bytes = lying_size(bytes, 0, (6u << 20) + 10);
    const std::vector<std::string> file = walk_descriptor(bytes);
    ASSERT_EQ(file.size(), 3u) << file.back();
    EXPECT_EQ(first_difference(file, walk_stream(bytes)), "");
}

// A long member holding a few fake headers whose successors are at hand:
// they are judged as they pass, and the look back costs nothing.
TEST(StreamRecovery, FakeHeadersThatPassAreJudgedThere) {
    std::string data;
    for (int i = 0; i < 100; ++i) {
        EntryLayout fake;
        fake.method = 2;
        fake.name = "FAKE.TXT";
        fake.coded = "x";
        fake.size = 3;
        fake.length = 3;
        data += entry_bytes(fake) + "\x01\x02\x03\x04\x05";
    }
    data += incompressible(6 << 20);
    std::string bytes = stored_entry("HOLDS.BIN", data) + stored_entry("NEXT.TXT", "next\n") + end_marker();
    bytes = lying_size(bytes, 0, static_cast<std::uint32_t>(data.size() + 10));
    const std::vector<std::string> file = walk_descriptor(bytes);
    ASSERT_EQ(file.size(), 3u) << file.back();
    EXPECT_EQ(first_difference(file, walk_stream(bytes)), "");
}

// A long member holding many fake headers, whose size lies: the window
// cannot say which of them reading would go on at, and says so.
TEST(StreamRecovery, LookingBackBeyondTheWindowIsItsOwnResult) {
    // Each fake header claims coded bytes that end 5 MiB on, among random
    // bytes: no place that can follow an entry, but too far ahead to be
    // judged before the fake header leaves the window.
    std::string data;
    for (int i = 0; i < 100; ++i) {
        EntryLayout fake;
        fake.method = 2;
        fake.name = "FAKE.TXT";
        fake.coded = "x";
        fake.size = (5 << 20) + i;
        fake.length = fake.size;
        data += entry_bytes(fake);
    }
    data += incompressible(6 << 20);
    std::string bytes = stored_entry("HOLDS.BIN", data) + stored_entry("NEXT.TXT", "next\n") + end_marker();
    bytes = lying_size(bytes, 0, static_cast<std::uint32_t>(data.size() + 10));
    const std::vector<std::string> file = walk_descriptor(bytes);
    ASSERT_EQ(file.size(), 3u) << file.back();
    const std::vector<std::string> stream = walk_stream(bytes);
    ASSERT_EQ(stream.size(), 2u) << first_difference(file, stream);
    EXPECT_EQ(stream[0], file[0]);
    EXPECT_EQ(stream[1], "end " + std::to_string(VOQ_ERR_WINDOW));
    EXPECT_STRNE(voq_result_text(VOQ_ERR_WINDOW), voq_result_text(VOQ_END));
}

// Archives of every damage kind, two to four damages in one: the stream
// gives exactly what the file gives.
TEST(StreamRecovery, DamagedArchivesReadTheSameThroughAStream) {
    DamageRng content{5};
    std::string sound;
    for (int i = 0; i < 12; ++i) {
        std::string data;
        const std::size_t size = 100 + content.below(20000);
        for (std::size_t j = 0; j < size; ++j)
            data.push_back(i % 2 ? static_cast<char>(content.next()) : static_cast<char>('a' + content.below(5)));
        sound += stored_entry("E" + std::to_string(i) + ".BIN", data);
    }
    sound += end_marker();
    const std::vector<EntrySpan> spans = entry_spans(sound);
    ASSERT_EQ(spans.size(), 12u);
    int compared = 0;
    for (int k = 0; k < DAMAGE_KIND_COUNT; ++k) {
        for (int seed = 0; seed < 12; ++seed) {
            DamageRng rng{static_cast<std::uint64_t>(7000 + 100 * k + seed)};
            const int damages = 2 + static_cast<int>(rng.below(3));
            std::string bytes = sound;
            std::string what;
            for (int d = 0; d < damages; ++d) {
                // The first damage is of kind k, the others of any kind,
                // each placed by the sound archive's entries that still fit.
                const auto kind = static_cast<DamageKind>(d == 0 ? k : static_cast<int>(rng.below(DAMAGE_KIND_COUNT)));
                std::vector<EntrySpan> fitting;
                for (const EntrySpan& span : spans)
                    if (span.end <= bytes.size()) fitting.push_back(span);
                if (fitting.empty()) break;
                const Damaged damaged = damage_archive(bytes, fitting, kind, rng);
                bytes = damaged.bytes;
                what += std::string(damage_name(kind)) + ": " + damaged.what + "; ";
            }
            SCOPED_TRACE(what);
            const std::vector<std::string> file = walk_descriptor(bytes);
            EXPECT_EQ(first_difference(file, walk_stream(bytes)), "");
            ++compared;
        }
    }
    EXPECT_EQ(compared, DAMAGE_KIND_COUNT * 12);
}

// What the program prints of a damaged archive is what the library
// decodes of it: `voq p` from the file and from a pipe, with one, two and
// eight workers, prints every entry the library finds, each entry's bytes
// as the library delivers them, followed by a form feed where the
// decoding reached the member's end.
std::string library_print(const std::string& bytes, std::string& results) {
    Chunked chunked{&bytes};
    voq_archive* archive = nullptr;
    EXPECT_EQ(voq_open_read(&archive, read_chunked, &chunked), VOQ_OK);
    std::string printed;
    voq_entry entry;
    for (int guard = 0; guard < 10000 && voq_next_entry(archive, &entry) == VOQ_OK; ++guard) {
        std::string decoded;
        const int result = voq_extract(archive, append, &decoded);
        printed += decoded;
        // An entry decoded to its end, whole or not, is closed by a form
        // feed; one whose decoding stopped at damage is not.
        if (result == VOQ_OK || result == VOQ_ERR_CRC || result == VOQ_ERR_LENGTH || result == VOQ_ERR_TRUNCATED)
            printed += '\f';
        results += std::to_string(result) + " ";
    }
    voq_close(archive);
    return printed;
}

TEST(StreamRecovery, TheProgramPrintsWhatTheLibraryDecodes) {
    Sandbox box;
    DamageRng content{11};
    std::vector<std::string> names;
    for (int i = 0; i < 10; ++i) {
        std::string data;
        // Random bytes, text with CR LF line ends, runs; some members
        // small enough to be decoded on the main thread, some large
        // enough for the workers.
        const std::size_t size = 200 + content.below(60000);
        for (std::size_t j = 0; j < size; ++j) {
            if (i % 3 == 0)
                data.push_back(static_cast<char>(content.next()));
            else if (i % 3 == 1)
                data += content.below(30) == 0 ? std::string("\r\n") : std::string(1, static_cast<char>('a' + content.below(6)));
            else
                data.push_back('x');
        }
        names.push_back("F" + std::to_string(i) + ".BIN");
        box.write(names.back(), data);
    }
    std::vector<std::string> args{"a", "sound"};
    args.insert(args.end(), names.begin(), names.end());
    ASSERT_EQ(box.run(args).status, 0);
    const std::string sound = box.read("sound.voq");
    const std::vector<EntrySpan> spans = entry_spans(sound);
    ASSERT_EQ(spans.size(), 10u);
    int compared = 0;
    for (int k = 0; k < DAMAGE_KIND_COUNT; ++k) {
        for (int seed = 0; seed < 5; ++seed) {
            DamageRng rng{static_cast<std::uint64_t>(9000 + 100 * k + seed)};
            const Damaged damaged = damage_archive(sound, spans, static_cast<DamageKind>(k), rng);
            SCOPED_TRACE(std::string(damage_name(static_cast<DamageKind>(k))) + ": " + damaged.what);
            if (damaged.unknown_method) continue;
            box.write("d.voq", damaged.bytes);
            std::string results;
            const std::string expected = library_print(damaged.bytes, results);
            SCOPED_TRACE("the library's results: " + results);
            for (const char* jobs : {"1", "2", "8"}) {
                SCOPED_TRACE(jobs);
                EXPECT_TRUE(same_bytes(expected, box.run({"p", "d.voq"}, "", {{"VOQ_JOBS", jobs}}).out));
                EXPECT_TRUE(same_bytes(expected, box.run({"p", "-"}, damaged.bytes, {{"VOQ_JOBS", jobs}}).out));
            }
            ++compared;
        }
    }
    EXPECT_GT(compared, DAMAGE_KIND_COUNT * 4);
}

}  // namespace
