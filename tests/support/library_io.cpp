/*
 * Serves bytes to and collects them from C callbacks, with the untyped context pointer carrying
 * the Memory or the string.
 */
#include "support/library_io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

long read_memory(void* context, void* buffer, std::size_t size) {
    auto* m = static_cast<Memory*>(context);
    if (m->position >= m->fail_at) {
        errno = EIO;
        return -1;
    }
    std::size_t n = std::min(size, m->bytes.size() - m->position);
    // Stops short at fail_at, so the next read fails: position 8 and fail_at 10 give 2 bytes.
    if (m->fail_at != std::string::npos) n = std::min(n, m->fail_at - m->position);
    std::memcpy(buffer, m->bytes.data() + m->position, n);
    m->position += n;
    return static_cast<long>(n);
}

int append(void* context, const void* bytes, std::size_t size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(bytes), size);
    return 0;
}
