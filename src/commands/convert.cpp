// Convert command (C): re-codes archive entries with the current packing
// rules.
//
// Every selected entry, whatever its method, is decoded completely into
// the conversion file (temp_prefix + ".CVT") and then packed again from
// that file by pack_member, which chooses the best method anew; entries
// that no name selects are copied unchanged. This is how entries of the
// older, read-only methods become entries of the methods the packer
// writes. A converted entry keeps its name, date and time; its size, CRC,
// length and method come from the new packing, so an entry whose CRC
// failed is re-coded from the bytes that were decoded and carries their
// CRC from then on.
//
// Conversion is byte for byte: image mode is forced on, so no line-end
// translation happens in either direction. Decoding is finished before
// packing begins, so the CRC and scrambling state serve one side at a
// time; both sides use the run's password.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive.h"
#include "cli/names.h"
#include "cli/run_state.h"
#include "coding/pack.h"
#include "coding/unpack.h"
#include "commands/commands.h"
#include "commands/select.h"

namespace {

// True while a conversion file that this run could not delete is still
// lying there: the next entry may then reuse it instead of failing the
// exclusive creation.
bool conversion_file_left = false;

// Opens the conversion file for update, empty. It is created exclusively,
// so that a file of that name which this run did not make is never
// truncated or followed through a link; only the run's own leftover (a
// file it failed to delete) is emptied and used again.
// Returns the stream, or nullptr when the file cannot be made.
std::FILE* create_conversion_file(const std::string& name) {
    int flags = O_RDWR | O_CREAT | O_NOFOLLOW;
    flags |= conversion_file_left ? O_TRUNC : O_EXCL;
    int fd = ::open(name.c_str(), flags, 0600);
    if (fd < 0) return nullptr;
    std::FILE* file = ::fdopen(fd, "w+b");
    if (file == nullptr) {
        ::close(fd);
        ::unlink(name.c_str());
    }
    return file;
}

// Decodes the entry whose header was just read into the conversion file
// and packs it again into the new archive at write_stream's position.
// On return read_stream stands at the next header and write_stream just
// after the new entry's coded bytes. Ends the run when the conversion
// file cannot be made.
void convert_entry(EntryHeader& header, const std::string& conversion_name) {
    std::FILE* scratch;
    {
        SignalsHeld held;
        scratch = create_conversion_file(conversion_name);
        if (scratch != nullptr && !conversion_file_left) register_temp_file(conversion_name);
    }
    if (scratch == nullptr) fatal_error("Unable to create temporary file %s", conversion_name.c_str());

    if (options.show_notes) {
        const std::string_view name = entry_name(header);
        std::printf("Converting file: %-12s   reading, ", printable_name(name).c_str());
        std::fflush(stdout);
    }

    // A CRC failure is reported (and counted) by unpack_member; the entry
    // is packed again from the bytes that were decoded all the same.
    unpack_member(archive.read_stream, scratch, header);
    if (std::fflush(scratch) != 0 || std::ferror(scratch)) fatal_error("Write fail");
    std::rewind(scratch);

    // Provisional header at full length, the coded bytes, then the final
    // header over the provisional one.
    std::FILE* out = archive.write_stream;
    const off_t header_position = ::ftello(out);
    current_method = SQUASHED;
    write_header(header, out);
    pack_member(scratch, out, header);
    ::fseeko(out, header_position, SEEK_SET);
    write_header(header, out);
    ::fseeko(out, header.size, SEEK_CUR);

    std::fclose(scratch);
    if (::unlink(conversion_name.c_str()) == 0) {
        forget_temp_file(conversion_name);
        conversion_file_left = false;
    } else {
        conversion_file_left = true;
        if (options.show_warnings) {
            std::printf("Cannot unsave %s\n", conversion_name.c_str());
            ++error_count;
        }
    }
}

}  // namespace

void convert_members(std::vector<std::string>& names) {
    const std::string conversion_name = temp_prefix + ".CVT";

    // Entries are decoded and packed again byte for byte.
    options.image_mode = true;

    open_archive(1);
    std::vector<bool> found(names.size(), false);
    strip_path(names);

    EntryHeader header;
    while (read_header(header, archive.read_stream) != 0) {
        if (names.empty()) {
            convert_entry(header, conversion_name);
            continue;
        }
        const std::size_t claimer = claiming_name(entry_name(header), names);
        if (claimer < names.size()) {
            found[claimer] = true;
            convert_entry(header, conversion_name);
        } else {
            write_header(header, archive.write_stream);
            copy_bytes(archive.read_stream, archive.write_stream, header.size);
        }
    }

    current_method = 0;
    write_header(header, archive.write_stream);
    close_archive(1);

    if (options.show_notes) report_names_not_found(names, found);
}
