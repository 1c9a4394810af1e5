// Lists (short and verbose) and tests a whole arbitrary archive, the way
// the L, V and T commands do. The first byte picks the switches: bit 0
// warnings off, bit 1 notes off, bit 2 the K switch, bit 3 a password.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "program/archive/archive.h"
#include "program/cli/run_state.h"
#include "program/commands/commands.h"
#include "fuzz_support.h"

namespace {

std::string archive_path() {
    static std::string path;
    if (path.empty()) {
        char name[] = "/tmp/voq-fuzz-archive-XXXXXX";
        int fd = ::mkstemp(name);
        if (fd >= 0) ::close(fd);
        path = name;
    }
    return path;
}

void set_switches(std::uint8_t flags) {
    options.show_warnings = (flags & 1) == 0;
    options.show_notes = (flags & 2) == 0;
    // K would restamp the archive on closing; harmless on the scratch file.
    options.special_mode = (flags & 4) != 0;
    if (flags & 8) {
        options.has_password = true;
        options.password = "FUZZ";
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz_setup();
    if (size == 0) return 0;
    const std::string path = archive_path();
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return 0;
    std::fwrite(data + 1, 1, size - 1, file);
    std::fclose(file);

    for (int pass = 0; pass < 3; ++pass) {
        fuzz_reset();
        archive.archive_name = path;
        set_switches(data[0]);
        std::vector<std::string> names;
        try {
            if (pass == 2) {
                test_archive();
            } else {
                options.verbose_list = pass == 1;
                list_archive(names);
            }
        } catch (const FuzzRunEnded&) {
        }
    }
    fuzz_reset();
    return 0;
}
