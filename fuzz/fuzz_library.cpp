// Drives the C reading library over arbitrary bytes: the first byte picks
// a password (bit 0), decoding into a small buffer (bit 1) and reads of
// odd sizes from the callback (bit 2); the rest is the archive. Every
// entry is listed and decoded; the handle must survive anything.

#include <cstdint>
#include <cstring>
#include <vector>

#include "voq/voq.h"

namespace {

struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t position;
    bool odd_reads;
};

long read_input(void* context, void* buffer, size_t size) {
    auto* in = static_cast<Input*>(context);
    std::size_t n = std::min(size, in->size - in->position);
    if (in->odd_reads && n > 7) n = 7 + in->position % 13;
    n = std::min(n, in->size - in->position);
    std::memcpy(buffer, in->data + in->position, n);
    in->position += n;
    return static_cast<long>(n);
}

int discard(void* context, const void*, size_t size) {
    *static_cast<std::size_t*>(context) += size;
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t flags = data[0];
    Input in{data + 1, size - 1, 0, (flags & 4) != 0};
    voq_archive* archive = nullptr;
    if (voq_open_read(&archive, read_input, &in) != VOQ_OK) return 0;
    if (flags & 1) voq_set_password(archive, "PASSWORD");
    voq_entry entry;
    std::vector<char> buffer(4096);
    // Every header read consumes at least two bytes, so this ends.
    while (voq_next_entry(archive, &entry) == VOQ_OK) {
        if (flags & 2) {
            size_t written = 0;
            voq_extract_to_buffer(archive, buffer.data(), buffer.size(), &written);
            if (written > buffer.size()) __builtin_trap();
        } else {
            std::size_t total = 0;
            voq_extract(archive, discard, &total);
        }
    }
    voq_close(archive);
    return 0;
}
