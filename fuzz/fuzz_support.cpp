/*
 * Gives the fuzz targets clean program state for each input; fuzz_setup has to run first, since it
 * installs the throwing handler and opens the null stream.
 */
#include "fuzz_support.h"

#include "program/archive/archive.h"
#include "program/cli/run_state.h"

namespace {

void unwind(const char*) { throw FuzzRunEnded{}; }

void close_stream(std::FILE*& stream) {
    if (stream != nullptr) std::fclose(stream);
    stream = nullptr;
}

std::FILE* null_output = nullptr;

}  // namespace

void fuzz_setup() {
    static bool done = false;
    if (done) return;
    done = true;
    allocate_work_buffers();
    set_fatal_handler(unwind);
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::perror("freopen");
    null_output = std::fopen("/dev/null", "wb");
}

void fuzz_reset() {
    options = Options{};
    error_count = 0;
    name_list.clear();
    // Closed before archive is overwritten below, which would lose the pointers and leak the open
    // files.
    close_stream(archive.read_stream);
    close_stream(archive.write_stream);
    archive = ArchiveState{};
    archive.archive_name = "FUZZ.VOQ";
    current_method = 0;
}

std::FILE* fuzz_stream(const std::uint8_t* data, std::size_t size) {
    std::FILE* stream = std::tmpfile();
    if (stream == nullptr) return nullptr;
    if (size != 0) std::fwrite(data, 1, size, stream);
    // C requires a reposition or flush between writing and reading one stream.
    std::rewind(stream);
    return stream;
}

// Shared across inputs, so callers must not close it; null before fuzz_setup.
std::FILE* fuzz_null_output() { return null_output; }
