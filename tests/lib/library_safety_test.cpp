// The library misused and starved: read callbacks that claim more bytes
// than they were asked for, memory that cannot be had, a buffer of no room
// or of exactly the entry's room, and members that cannot be decoded. The
// library answers each with a result code; it never ends the caller.

#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/coding/old_crunch.h"
#include "core/coding/old_crunch_encoder.h"
#include "support/archive_builder.h"
#include "voq/voq.h"

namespace {

struct Claiming {
    std::string bytes;
    std::size_t position = 0;
    long extra = 0;  // added to the count of the first read that gives bytes
};

// Gives the bytes honestly, except that the first read claims `extra`
// bytes more than it was asked for (the buffer holds only what was).
long read_claiming(void* context, void* buffer, size_t size) {
    auto* c = static_cast<Claiming*>(context);
    const size_t n = std::min(size, c->bytes.size() - c->position);
    std::memcpy(buffer, c->bytes.data() + c->position, n);
    c->position += n;
    if (c->extra == 0) return static_cast<long>(n);
    const long asked = static_cast<long>(size);
    const long claimed = c->extra > LONG_MAX - asked ? LONG_MAX : asked + c->extra;
    c->extra = 0;
    return claimed;
}

TEST(LibrarySafety, ACallbackClaimingMoreThanAskedIsAReadFailure) {
    const std::string bytes = stored_entry("A.TXT", "alpha\n") + end_marker();
    for (const long extra : {1L, 1000L, LONG_MAX}) {
        SCOPED_TRACE(extra);
        Claiming source{bytes, 0, extra};
        voq_archive* archive = nullptr;
        ASSERT_EQ(voq_open_read(&archive, read_claiming, &source), VOQ_OK);
        voq_entry entry;
        EXPECT_EQ(voq_next_entry(archive, &entry), VOQ_ERR_READ);
        EXPECT_EQ(voq_errno(archive), EOVERFLOW);
        voq_close(archive);
    }
}

// Runs `call` in a child process whose address space may grow by no more
// than `room` bytes, with every allocation of 64 KiB or more taken from
// fresh pages; returns the call's result, or a text for how the child died.
template <typename Call>
std::string in_starved_child(std::size_t room, Call call) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        mallopt(M_MMAP_THRESHOLD, 64 * 1024);
        long pages = 0;
        if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
            std::fclose(statm);
        }
        const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + room;
        const rlimit r{limit, limit};
        if (pages == 0 || ::setrlimit(RLIMIT_AS, &r) != 0) ::_exit(100);
        try {
            ::_exit(call() + 64);
        } catch (...) {
            ::_exit(120);  // an exception left the library
        }
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return "no child";
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    if (WEXITSTATUS(status) == 120) return "an exception";
    return "result " + std::to_string(WEXITSTATUS(status) - 64);
}

TEST(LibrarySafety, MemoryThatCannotBeHadIsAResult) {
#ifdef VOQ_SANITIZED_BUILD
    GTEST_SKIP() << "the sanitizers' allocator does not return failure under an address-space limit";
#endif
    const std::string expected = "result " + std::to_string(VOQ_ERR_MEMORY);
    // The scan's window over a callback grows with the entry it looks past.
    const std::string bytes = stored_entry("BIG.BIN", incompressible(3 << 20)) + end_marker();
    Claiming source{bytes};
    voq_archive* archive = nullptr;
    ASSERT_EQ(voq_open_read(&archive, read_claiming, &source), VOQ_OK);
    EXPECT_EQ(in_starved_child(0, [&] {
                  voq_entry entry;
                  // The first block read, or the window grown to look
                  // past the entry, cannot be had.
                  int result;
                  while ((result = voq_next_entry(archive, &entry)) == VOQ_OK) {
                  }
                  // Nothing more is read once memory failed half-way.
                  return voq_next_entry(archive, &entry) == result ? result : 31;
              }),
              expected);
    // A password is copied.
    const std::string password(64 << 20, 'K');
    EXPECT_EQ(in_starved_child(1 << 20, [&] { return voq_set_password(archive, password.c_str()); }), expected);
    voq_close(archive);
}

TEST(LibrarySafety, BufferRoom) {
    const std::string data = "exactly this\n";
    const std::size_t n = data.size();
    struct Case {
        std::string what;
        std::string entry;
        bool null_buffer;
        std::size_t size;
        int result;
        std::string delivered;
    };
    const std::vector<Case> cases = {
        {"no room, empty entry", stored_entry("E.TXT", ""), true, 0, VOQ_OK, ""},
        {"no room", stored_entry("A.TXT", data), true, 0, VOQ_ERR_SPACE, ""},
        {"room for all but one", stored_entry("A.TXT", data), false, n - 1, VOQ_ERR_SPACE, data.substr(0, n - 1)},
        {"exactly the room", stored_entry("A.TXT", data), false, n, VOQ_OK, data},
        {"exactly the room, packed", coded_entry(3, "A.TXT", data, data), false, n, VOQ_OK, data},
        {"room to spare", stored_entry("A.TXT", data), false, n + 1, VOQ_OK, data},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Claiming source{c.entry + end_marker()};
        voq_archive* archive = nullptr;
        ASSERT_EQ(voq_open_read(&archive, read_claiming, &source), VOQ_OK);
        voq_entry entry;
        ASSERT_EQ(voq_next_entry(archive, &entry), VOQ_OK);
        std::vector<char> buffer(c.size + 1, '#');
        size_t written = 99;
        EXPECT_EQ(voq_extract_to_buffer(archive, c.null_buffer ? nullptr : buffer.data(), c.size, &written), c.result);
        ASSERT_EQ(written, c.delivered.size());
        EXPECT_EQ(std::string(buffer.data(), written), c.delivered);
        voq_close(archive);
    }
}

// Old crunch codes whose predecessor chain runs in a circle: a first code
// naming an empty slot X, then the root of a byte b with hash(X, b) = X, and
// X again.
std::string circular_old_crunch() {
    for (unsigned x = 0; x < 4096; ++x) {
        bool root = false;
        for (unsigned c = 0; c < 256; ++c) root = root || old_crunch_root_slot(static_cast<std::uint8_t>(c), false) == x;
        if (root) continue;
        for (unsigned b = 0; b < 256; ++b) {
            if (midsquare_hash(static_cast<std::uint16_t>(x), static_cast<std::uint8_t>(b)) != x) continue;
            return pack_old_crunch_codes(
                {static_cast<std::uint16_t>(x), old_crunch_root_slot(static_cast<std::uint8_t>(b), false),
                 static_cast<std::uint16_t>(x)});
        }
    }
    return "";
}

TEST(LibrarySafety, ACircularOldCrunchIsDamageNotACrcFailure) {
    const std::string decoded = "never seen\n";
    Claiming source{stored_entry("A.TXT", "alpha") + coded_entry(5, "BAD.TXT", circular_old_crunch(), decoded) +
                    stored_entry("C.TXT", "gamma") + end_marker()};
    voq_archive* archive = nullptr;
    ASSERT_EQ(voq_open_read(&archive, read_claiming, &source), VOQ_OK);
    voq_entry entry;
    ASSERT_EQ(voq_next_entry(archive, &entry), VOQ_OK);
    ASSERT_EQ(voq_next_entry(archive, &entry), VOQ_OK);
    ASSERT_STREQ(entry.name, "BAD.TXT");
    char buffer[64];
    size_t written = 0;
    EXPECT_EQ(voq_extract_to_buffer(archive, buffer, sizeof buffer, &written), VOQ_ERR_DAMAGED);
    ASSERT_EQ(voq_next_entry(archive, &entry), VOQ_OK);
    EXPECT_STREQ(entry.name, "C.TXT");
    voq_close(archive);
}

}  // namespace
