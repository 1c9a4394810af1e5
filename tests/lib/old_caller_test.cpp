// A caller built against voq.h as it was in version 1.0 (a copy kept as a
// fixture) runs against today's library: voq_next_entry fills the struct
// it knows and not a byte past it.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/archive_builder.h"

namespace old_api {
#include "lib/fixtures/voq_1_0.h"
}  // namespace old_api

namespace {

struct Memory {
    std::string bytes;
    std::size_t position = 0;
};

long read_memory(void* context, void* buffer, size_t size) {
    auto* m = static_cast<Memory*>(context);
    const size_t n = std::min(size, m->bytes.size() - m->position);
    std::memcpy(buffer, m->bytes.data() + m->position, n);
    m->position += n;
    return static_cast<long>(n);
}

int append(void* context, const void* bytes, size_t size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(bytes), size);
    return 0;
}

TEST(LibraryOldCaller, ReadsWithTheStructItKnows) {
    using namespace old_api;
    static_assert(sizeof(voq_entry) == 56, "the 1.0 struct");
    Memory m{"XY" + stored_entry("A.TXT", "alpha\n") + stored_entry("B.TXT", "beta\n") + end_marker()};
    voq_archive* archive = nullptr;
    ASSERT_EQ(voq_open_read(&archive, read_memory, &m), VOQ_OK);
    // The caller's struct, and bytes of its own right behind it.
    struct {
        voq_entry entry;
        unsigned char after[128];
    } caller;
    std::memset(&caller, 0xA5, sizeof caller);
    const std::string names[] = {"A.TXT", "B.TXT"};
    const std::string data[] = {"alpha\n", "beta\n"};
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(voq_next_entry(archive, &caller.entry), VOQ_OK);
        EXPECT_EQ(std::string(caller.entry.name), names[i]);
        EXPECT_EQ(caller.entry.method, 2);
        EXPECT_EQ(caller.entry.length, static_cast<int64_t>(data[i].size()));
        EXPECT_EQ(caller.entry.damaged_before, i == 0 ? 1 : 0);
        std::string out;
        EXPECT_EQ(voq_extract(archive, append, &out), VOQ_OK);
        EXPECT_EQ(out, data[i]);
        for (std::size_t k = 0; k < sizeof caller.after; ++k) ASSERT_EQ(caller.after[k], 0xA5) << k;
    }
    EXPECT_EQ(voq_next_entry(archive, &caller.entry), VOQ_END);
    voq_close(archive);
}

}  // namespace
