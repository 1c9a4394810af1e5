// Packs arbitrary data and unpacks the member again; the bytes must come
// back unchanged with a sound CRC. The first byte picks the switches:
// bit 0 the Q switch, bit 1 text mode, bit 2 a password, bit 3 the S
// switch.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "program/archive/archive.h"
#include "program/cli/run_state.h"
#include "program/commands/pack.h"
#include "program/commands/decode.h"
#include "fuzz_support.h"

namespace {

std::string contents(std::FILE* stream) {
    std::string text;
    std::rewind(stream);
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, stream)) > 0) text.append(chunk, n);
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz_setup();
    fuzz_reset();
    if (size == 0) return 0;
    const std::uint8_t flags = data[0];
    options.squash = (flags & 1) != 0;
    options.image_mode = (flags & 2) == 0;
    if (flags & 4) {
        options.has_password = true;
        options.password = "ROUND";
    }
    options.store_only = (flags & 8) != 0;

    std::FILE* source = fuzz_stream(data + 1, size - 1);
    std::FILE* packed = std::tmpfile();
    std::FILE* unpacked = std::tmpfile();
    if (source == nullptr || packed == nullptr || unpacked == nullptr) std::abort();

    EntryHeader header;
    pack_member(source, packed, header);
    const std::uint8_t method = current_method;
    std::rewind(packed);
    begin_decoding();
    if (unpack_member(packed, unpacked, header, method) != 0) std::abort();
    std::string original(reinterpret_cast<const char*>(data + 1), size - 1);
    if (contents(unpacked) != original) std::abort();

    std::fclose(source);
    std::fclose(packed);
    std::fclose(unpacked);
    return 0;
}
