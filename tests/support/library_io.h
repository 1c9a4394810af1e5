// Sources and sinks for tests of the C library: archive bytes read from
// memory through a read callback (with a read that fails at a chosen
// offset), and decoded bytes appended to a string.
#pragma once

#include <cstddef>
#include <string>

struct Memory {
    std::string bytes;
    std::size_t position = 0;
    std::size_t fail_at = std::string::npos;  // a read from here fails with EIO
};

// A voq_read_function over a Memory.
long read_memory(void* context, void* buffer, std::size_t size);

// A voq_write_function appending to a std::string.
int append(void* context, const void* bytes, std::size_t size);
