// The C library for reading: entries and their bytes through a descriptor
// or a read callback, passwords, damage that costs one entry, failures of
// the caller's callbacks with their errno, and handles in many threads.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/archive_builder.h"
#include "support/library_io.h"
#include "support/sandbox.h"
#include "voq/voq.h"

namespace {

struct Listed {
    std::string name;
    int method;
    int result;  // of voq_extract
    std::string bytes;
};

// Reads every entry and decodes it; returns the entries and the last
// result of voq_next_entry.
std::vector<Listed> read_all(voq_archive* archive, int* end_result, const char* password = nullptr) {
    std::vector<Listed> listed;
    voq_set_password(archive, password);
    voq_entry entry;
    int result;
    while ((result = voq_next_entry(archive, &entry)) == VOQ_OK) {
        Listed l{entry.name, entry.method, 0, ""};
        l.result = voq_extract(archive, append, &l.bytes);
        listed.push_back(l);
    }
    *end_result = result;
    return listed;
}

std::vector<Listed> read_memory_archive(const std::string& bytes, int* end_result, const char* password = nullptr) {
    Memory m{bytes};
    voq_archive* archive = nullptr;
    EXPECT_EQ(voq_open_read(&archive, read_memory, &m), VOQ_OK);
    std::vector<Listed> listed = read_all(archive, end_result, password);
    voq_close(archive);
    return listed;
}

// An archive made by the program, every method it writes among its entries.
std::string program_archive(const std::string& flags, const std::vector<std::pair<std::string, std::string>>& files) {
    Sandbox box;
    std::vector<std::string> args = {flags, "T.voq"};
    for (const auto& [name, data] : files) {
        box.write(name, data);
        args.push_back(name);
    }
    EXPECT_EQ(box.run(args).status, 0);
    return box.read("T.voq");
}

std::vector<std::pair<std::string, std::string>> sample_files() {
    std::string text;
    for (int i = 0; i < 3000; ++i) text += "line " + std::to_string(i % 97) + " of the text\n";
    return {{"EMPTY.TXT", ""},
            {"RUNS.BIN", std::string(5000, 'a') + std::string(3000, '\0')},
            {"SMALL.TXT", "the same the same the same the same\n"},
            {"STORED.BIN", incompressible(5000)},
            {"TEXT.TXT", text}};
}

TEST(Library, ReadsWhatTheProgramWrites) {
    for (const std::string flags : {"a", "aq", "as", "agSesame", "aqgSesame"}) {
        SCOPED_TRACE(flags);
        const auto files = sample_files();
        const std::string bytes = program_archive(flags, files);
        const bool password = flags.find('g') != std::string::npos;
        int end = 0;
        const std::vector<Listed> listed = read_memory_archive(bytes, &end, password ? "SESAME" : nullptr);
        EXPECT_EQ(end, VOQ_END);
        ASSERT_EQ(listed.size(), files.size());
        for (std::size_t i = 0; i < files.size(); ++i) {
            EXPECT_EQ(listed[i].name, files[i].first);
            EXPECT_EQ(listed[i].result, VOQ_OK) << listed[i].name;
            EXPECT_EQ(listed[i].bytes, files[i].second) << listed[i].name;
        }
    }
}

TEST(Library, ReadsFromADescriptorAndIntoABuffer) {
    const auto files = sample_files();
    Sandbox box;
    box.write("T.voq", program_archive("a", files));
    const int fd = ::open(box.path("T.voq").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    voq_archive* archive = nullptr;
    ASSERT_EQ(voq_open_fd(&archive, fd), VOQ_OK);
    voq_entry entry;
    std::vector<char> buffer(100000);
    for (const auto& [name, data] : files) {
        ASSERT_EQ(voq_next_entry(archive, &entry), VOQ_OK);
        EXPECT_EQ(entry.name, name);
        EXPECT_EQ(entry.length, static_cast<std::int64_t>(data.size()));
        if (name == "TEXT.TXT") {
            // Too small a buffer: its bytes are the start of the entry.
            size_t written = 0;
            EXPECT_EQ(voq_extract_to_buffer(archive, buffer.data(), 100, &written), VOQ_ERR_SPACE);
            EXPECT_EQ(std::string(buffer.data(), written), data.substr(0, 100));
            continue;
        }
        size_t written = 0;
        EXPECT_EQ(voq_extract_to_buffer(archive, buffer.data(), buffer.size(), &written), VOQ_OK);
        EXPECT_EQ(std::string(buffer.data(), written), data);
    }
    EXPECT_EQ(voq_next_entry(archive, &entry), VOQ_END);
    voq_close(archive);
    EXPECT_EQ(::close(fd), 0);  // the descriptor stayed the caller's
}

// The header's length bounds what an entry delivers, and an entry whose
// CRC holds but whose count differs is told apart from a CRC failure.
TEST(Library, LengthThatLiesIsCaught) {
    const std::string data = "plain text without the repeat marker, packed as itself\n";
    struct Case {
        std::int32_t length;
        int result;
        std::string delivered;
    } cases[] = {
        {static_cast<std::int32_t>(data.size()), VOQ_OK, data},
        {static_cast<std::int32_t>(data.size()) + 40, VOQ_ERR_LENGTH, data},
        {10, VOQ_ERR_LENGTH, data.substr(0, 10)},
        {0, VOQ_ERR_LENGTH, ""},
        {-5, VOQ_ERR_LENGTH, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        EntryLayout lying;
        lying.method = 3;
        lying.name = "LIE.TXT";
        lying.coded = data;
        lying.crc = crc_of(data);
        lying.length = c.length;
        int end = 0;
        const std::vector<Listed> listed =
            read_memory_archive(entry_bytes(lying) + stored_entry("NEXT.TXT", "next") + end_marker(), &end);
        ASSERT_EQ(listed.size(), 2u);
        EXPECT_EQ(listed[0].result, c.result);
        EXPECT_EQ(listed[0].bytes, c.delivered);
        EXPECT_EQ(listed[1].result, VOQ_OK);
        EXPECT_EQ(end, VOQ_END);
    }
    EXPECT_STREQ(voq_result_text(VOQ_ERR_LENGTH), "length check failed");
}

// A short entry is looked back into: through a descriptor as far as it
// takes; through a read callback no further than the bytes the handle
// keeps (1 MiB), where reading ends with ESPIPE instead of guessing.
TEST(Library, LookingBackIntoAShortEntry) {
    const std::string big = incompressible(3 << 20);
    std::string bytes = coded_entry(3, "BIG.BIN", big, big) + stored_entry("NEXT.TXT", "next") + end_marker();
    // BIG's size field claims 10 bytes more: its end lands inside NEXT's
    // header. (A packed entry: a stored one's size must be its length.)
    bytes[15] = static_cast<char>(static_cast<unsigned char>(bytes[15]) + 10);
    Sandbox box;
    box.write("T.voq", bytes);
    const int fd = ::open(box.path("T.voq").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    voq_archive* archive = nullptr;
    ASSERT_EQ(voq_open_fd(&archive, fd), VOQ_OK);
    voq_entry entry;
    ASSERT_EQ(voq_next_entry(archive, &entry), VOQ_OK);
    EXPECT_STREQ(entry.name, "BIG.BIN");
    ASSERT_EQ(voq_next_entry(archive, &entry), VOQ_OK);
    EXPECT_STREQ(entry.name, "NEXT.TXT");
    EXPECT_EQ(entry.damaged_before, 1);
    std::string next;
    EXPECT_EQ(voq_extract(archive, append, &next), VOQ_OK);
    EXPECT_EQ(next, "next");
    EXPECT_EQ(voq_next_entry(archive, &entry), VOQ_END);
    voq_close(archive);
    ::close(fd);

    // A stream keeps the entry's bytes in its window: the same.
    Memory m{bytes};
    ASSERT_EQ(voq_open_read(&archive, read_memory, &m), VOQ_OK);
    ASSERT_EQ(voq_next_entry(archive, &entry), VOQ_OK);
    EXPECT_STREQ(entry.name, "BIG.BIN");
    ASSERT_EQ(voq_next_entry(archive, &entry), VOQ_OK);
    EXPECT_STREQ(entry.name, "NEXT.TXT");
    EXPECT_EQ(entry.damaged_before, 1);
    next.clear();
    EXPECT_EQ(voq_extract(archive, append, &next), VOQ_OK);
    EXPECT_EQ(next, "next");
    EXPECT_EQ(voq_next_entry(archive, &entry), VOQ_END);
    voq_close(archive);
}

// Damage costs the entry it is in: the entries behind it are read.
TEST(Library, DamageCostsOneEntry) {
    EntryLayout unknown;
    unknown.method = 10;
    unknown.name = "NEW.TXT";
    unknown.coded = "coded bytes";
    struct Case {
        std::string what;
        std::string middle;
        int result;
    };
    const std::vector<Case> cases = {
        {"bad tree", coded_entry(4, "BAD.TXT", hex_bytes("2C 01 00 00"), "x"), VOQ_ERR_DAMAGED},
        {"bad bit width", coded_entry(8, "BAD.TXT", hex_bytes("0D 41 42"), "x"), VOQ_ERR_DAMAGED},
        {"corrupt code", coded_entry(9, "BAD.TXT", hex_bytes("41 FF FF FF FF FF FF FF FF FF"), "x"), VOQ_ERR_DAMAGED},
        // Damaged, although the bytes before the corrupt code are the
        // header's: the program says "okay" after its report.
        {"corrupt code after whole bytes", coded_entry(9, "BAD.TXT", hex_bytes("41 FF FF FF FF FF FF FF FF FF"), "A"),
         VOQ_ERR_DAMAGED},
        {"CRC", coded_entry(2, "BAD.TXT", "not what the CRC says", "not what the CRC sayz"), VOQ_ERR_CRC},
        {"unknown method", entry_bytes(unknown), VOQ_ERR_METHOD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int end = 0;
        const auto listed = read_memory_archive(
            stored_entry("A.TXT", "alpha") + c.middle + stored_entry("C.TXT", "gamma") + end_marker(), &end);
        EXPECT_EQ(end, VOQ_END);
        ASSERT_EQ(listed.size(), 3u);
        EXPECT_EQ(listed[0].bytes, "alpha");
        EXPECT_EQ(listed[1].result, c.result);
        EXPECT_EQ(listed[2].result, VOQ_OK);
        EXPECT_EQ(listed[2].bytes, "gamma");
    }
    // Entries not decoded are stepped over.
    Memory m{stored_entry("A.TXT", "alpha") + stored_entry("B.TXT", "beta") + end_marker()};
    voq_archive* archive = nullptr;
    ASSERT_EQ(voq_open_read(&archive, read_memory, &m), VOQ_OK);
    voq_entry entry;
    ASSERT_EQ(voq_next_entry(archive, &entry), VOQ_OK);
    ASSERT_EQ(voq_next_entry(archive, &entry), VOQ_OK);
    EXPECT_STREQ(entry.name, "B.TXT");
    std::string bytes;
    EXPECT_EQ(voq_extract(archive, append, &bytes), VOQ_OK);
    EXPECT_EQ(bytes, "beta");
    bytes.clear();
    EXPECT_EQ(voq_extract(archive, append, &bytes), VOQ_OK);  // decoded again
    EXPECT_EQ(bytes, "beta");
    EXPECT_EQ(voq_next_entry(archive, &entry), VOQ_END);
    EXPECT_EQ(voq_extract(archive, append, &bytes), VOQ_ERR_ARGUMENT);  // no current entry
    voq_close(archive);
}

TEST(Library, NotAnArchiveAndBadHeaders) {
    struct Case {
        std::string bytes;
        int result;
    };
    const std::vector<Case> cases = {
        {"", VOQ_END},
        {"just some text", VOQ_ERR_NOT_ARCHIVE},
        {hex_bytes("1A 80"), VOQ_ERR_HEADER},
        {hex_bytes("1A 02 41"), VOQ_ERR_HEADER},
        {hex_bytes("1A 00") + "anything after the end", VOQ_END},
    };
    for (const Case& c : cases) {
        int end = 0;
        EXPECT_TRUE(read_memory_archive(c.bytes, &end).empty()) << to_hex(c.bytes);
        EXPECT_EQ(end, c.result) << to_hex(c.bytes);
    }
}

// A failing source or sink is an error with its errno, never the end.
TEST(Library, FailedCallbacksKeepTheirErrno) {
    const std::string bytes = stored_entry("A.TXT", std::string(70000, 'a')) + end_marker();
    for (const std::size_t fail_at : {std::size_t{0}, std::size_t{10}, std::size_t{29 + 40000}}) {
        SCOPED_TRACE(fail_at);
        Memory m{bytes, 0, fail_at};
        voq_archive* archive = nullptr;
        ASSERT_EQ(voq_open_read(&archive, read_memory, &m), VOQ_OK);
        voq_entry entry;
        int result = voq_next_entry(archive, &entry);
        if (result == VOQ_OK) {
            std::string out;
            result = voq_extract(archive, append, &out);
        }
        EXPECT_EQ(result, VOQ_ERR_READ);
        EXPECT_EQ(voq_errno(archive), EIO);
        voq_close(archive);
    }
    Memory m{bytes};
    voq_archive* archive = nullptr;
    ASSERT_EQ(voq_open_read(&archive, read_memory, &m), VOQ_OK);
    voq_entry entry;
    ASSERT_EQ(voq_next_entry(archive, &entry), VOQ_OK);
    const auto refuse = [](void*, const void*, size_t) {
        errno = ENOSPC;
        return -1;
    };
    EXPECT_EQ(voq_extract(archive, refuse, nullptr), VOQ_ERR_WRITE);
    EXPECT_EQ(voq_errno(archive), ENOSPC);
    voq_close(archive);
}

// One handle per thread: handles share nothing.
TEST(Library, HandlesInManyThreads) {
    const auto files = sample_files();
    const std::string plain = program_archive("a", files);
    const std::string squashed = program_archive("aqgKEY", files);
    std::vector<std::thread> threads;
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 5; ++round) {
                int end = 0;
                const auto listed = read_memory_archive(t % 2 ? squashed : plain, &end, t % 2 ? "KEY" : nullptr);
                for (std::size_t i = 0; i < listed.size(); ++i)
                    failures[t] += listed[i].result != VOQ_OK || listed[i].bytes != files[i].second;
                failures[t] += listed.size() != files.size() || end != VOQ_END;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures, std::vector<int>(8, 0));
}

TEST(Library, NullArguments) {
    voq_entry entry;
    EXPECT_EQ(voq_open_fd(nullptr, 0), VOQ_ERR_ARGUMENT);
    EXPECT_EQ(voq_open_read(nullptr, read_memory, nullptr), VOQ_ERR_ARGUMENT);
    EXPECT_EQ(voq_next_entry(nullptr, &entry), VOQ_ERR_ARGUMENT);
    EXPECT_EQ(voq_extract(nullptr, append, nullptr), VOQ_ERR_ARGUMENT);
    EXPECT_STREQ(voq_result_text(VOQ_ERR_CRC), "CRC check failed");
    voq_close(nullptr);
}

}  // namespace
