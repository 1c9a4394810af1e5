// Walks arbitrary bytes as an archive with read_header, skipping each
// entry's coded bytes, as the listing does. The first byte picks the
// switches: bit 0 warnings off, bit 1 the archive is being changed.

#include <cstdint>

#include "program/archive/archive.h"
#include "program/cli/run_state.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz_setup();
    fuzz_reset();
    if (size == 0) return 0;
    options.show_warnings = (data[0] & 1) == 0;
    archive.changing = (data[0] & 2) != 0;
    std::FILE* stream = fuzz_stream(data + 1, size - 1);
    if (stream == nullptr) return 0;
    try {
        EntryHeader header;
        while (read_header(header, stream)) skip_bytes(stream, header.size);
    } catch (const FuzzRunEnded&) {
    }
    std::fclose(stream);
    return 0;
}
