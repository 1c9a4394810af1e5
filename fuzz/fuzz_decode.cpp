// Feeds arbitrary coded bytes to the decoder of one method through
// unpack_member. The first byte picks the method (2 to 9) and the
// switches: bit 3 a password, bit 4 text mode with an output stream,
// bit 5 warnings off. The second byte is the low half of the CRC.

#include <cstdint>

#include "program/archive/archive.h"
#include "program/cli/run_state.h"
#include "program/commands/decode.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz_setup();
    fuzz_reset();
    if (size < 2) return 0;
    const std::uint8_t flags = data[0];
    if (flags & 0x08) {
        options.has_password = true;
        options.password = "FUZZ";
    }
    const bool text = (flags & 0x10) != 0;
    options.image_mode = !text;
    options.show_warnings = (flags & 0x20) == 0;

    EntryHeader header;
    header.size = static_cast<std::int32_t>(size - 2);
    header.crc = data[1];
    std::FILE* stream = fuzz_stream(data + 2, size - 2);
    if (stream == nullptr) return 0;
    begin_decoding();
    try {
        unpack_member(stream, text ? fuzz_null_output() : nullptr, header, static_cast<std::uint8_t>(2 + (flags & 7)));
    } catch (const FuzzRunEnded&) {
    }
    std::fclose(stream);
    return 0;
}
