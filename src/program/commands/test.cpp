// Test: the T command.
//
// Decodes every entry without an output stream, so that each entry's CRC
// is checked and nothing is written, after making sure that the entry's
// coded bytes lie within the archive file. An entry that runs past the end
// of the file is reported and not decoded, and the test reads on (a size
// that lies hides no entry behind it); a read that fails ends the run. Entry names
// are shown through printable_name. A summary of the run's error count
// closes the output. The archive is never restamped: it is left open and
// released when the program ends.

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "program/archive/archive.h"
#include "program/cli/names.h"
#include "program/cli/run_state.h"
#include "program/commands/decode.h"
#include "program/commands/ahead.h"
#include "program/commands/commands.h"
#include "program/commands/select.h"

namespace {

// T decodes every entry.
bool every_entry(void*, const EntryHeader&) { return true; }

}  // namespace

// T. Prints one line per entry tested and the summary. No result; errors
// are counted in error_count, which the summary reports whole.
void test_archive() {
    open_archive(0);
    std::FILE* stream = archive.read_stream;

    // Only the CRC is wanted: members of any size are checked ahead on
    // the workers.
    begin_decoding();
    read_ahead_begin(stream, false, every_entry, nullptr);
    EntryHeader header;
    std::uint8_t method = 0;
    while (read_header(header, method, stream) != 0) {
        const std::string name = printable_name(entry_name(header));
        read_ahead_next(stream);
        if (entry_cut_short(header)) {
            // Its size may be what is damaged: the next read_header looks
            // for entries inside it.
            std::printf("Archive truncated in file %s\n", name.c_str());
            ++error_count;
            continue;
        }
        std::printf("Testing file: %-12s  ", name.c_str());
        flush_progress();
        // A member that cannot be decoded is reported and counted there,
        // and testing goes on with the next entry.
        const int result = unpack_member(stream, nullptr, header, method, false);
        if (result == MEMBER_OK) {
            std::printf("okay\n");
        } else if (result == MEMBER_UNDECODABLE) {
            std::printf("\n");
        } else {
            ++error_count;
        }
    }
    read_ahead_end();

    if (error_count <= 0) {
        std::printf("No errors detected\n");
    } else if (error_count == 1) {
        std::printf("One error detected\n");
    } else {
        std::printf("%d errors detected\n", error_count);
    }
}
