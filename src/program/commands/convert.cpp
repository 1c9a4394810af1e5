// Convert command (C): re-codes archive entries with the current packing
// rules.
//
// Every selected entry, whatever its method, is decoded completely into
// the conversion file (temp_prefix + ".CVT") and then packed again from
// that file by pack_member, which chooses the best method anew; entries
// that no name selects are copied unchanged. This is how entries of the
// older, read-only methods become entries of the methods the packer
// writes. A converted entry keeps its name, date and time; its size, CRC,
// length and method come from the new packing. An entry that cannot be
// decoded faithfully (its CRC fails, or the decoded length differs from
// its header, as when a wrong password is given or its coded bytes are
// damaged) is copied unchanged, header and coded bytes, and counted as an
// error: re-coding the garbage would lose it for good.
//
// Conversion is byte for byte: image mode is forced on, so no line-end
// translation happens in either direction. Decoding is finished before
// packing begins, so the CRC and scrambling state serve one side at a
// time; both sides use the run's password. With a password the old
// archive is always kept as the backup (as with B): a wrong password can
// pass an entry's 16-bit check by chance.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "program/archive/archive.h"
#include "program/cli/names.h"
#include "program/cli/run_state.h"
#include "program/cli/startup.h"
#include "program/commands/pack.h"
#include "program/commands/decode.h"
#include "program/commands/commands.h"
#include "program/commands/select.h"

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
        // Our own empty file, given up: nothing to lose.
        ::close(fd);
        ::unlink(name.c_str());
    }
    return file;
}

// Carries the entry whose coded bytes begin at coded_start over unchanged.
// On return read_stream stands at the next header.
void copy_unchanged(const EntryHeader& header, std::uint8_t method, std::int64_t coded_start) {
    reread_entry(coded_start, header.size);
    current_method = method;
    write_header(header, archive.write_stream);
    copy_entry_bytes(archive.write_stream, header.size);
    if (options.show_notes) std::printf("copied unchanged.\n");
}

// Decodes the entry whose header was just read into the conversion file
// and packs it again into the new archive at write_stream's position; an
// entry that does not decode faithfully is copied unchanged instead.
// On return read_stream stands at the next header and write_stream just
// after the entry's coded bytes. Ends the run when the conversion file
// cannot be made or a write or seek fails.
void convert_entry(EntryHeader& header, std::uint8_t old_method, const std::string& conversion_name) {
    const EntryHeader old_header = header;
    const std::int64_t coded_start = archive.entry_coded_at;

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
        flush_progress();
    }

    // A CRC or length failure is reported by unpack_member (and counted
    // there with warnings or K on); counted here without them. A member
    // that passes both checks gave the header's length in bytes.
    const int crc_failed = unpack_member(archive.read_stream, scratch, header, old_method);
    if (std::fflush(scratch) != 0 || std::ferror(scratch)) fatal_error("Write fail");
    bool faithful = crc_failed == 0;
    if (!faithful && !(options.show_warnings || options.special_mode)) ++error_count;
    if (::fseeko(scratch, 0, SEEK_SET) != 0) fatal_error("Cannot read file: %s", conversion_name.c_str());

    std::FILE* out = archive.write_stream;
    const off_t header_position = ::ftello(out);
    if (header_position < 0) fatal_error("Write fail");
    if (faithful) {
        // Provisional header at full length, the coded bytes, then the
        // final header over the provisional one.
        current_method = SQUASHED;
        write_header(header, out);
        if (pack_member(scratch, out, header) == 0) {
            if (::fseeko(out, header_position, SEEK_SET) != 0) fatal_error("Write fail");
            write_header(header, out);
            if (::fseeko(out, header.size, SEEK_CUR) != 0) fatal_error("Write fail");
        } else {
            // The conversion file could not be read back: keep the entry.
            if (::fseeko(out, header_position, SEEK_SET) != 0) fatal_error("Write fail");
            if (options.show_notes) std::printf("\n");
            ++error_count;
            faithful = false;
        }
    }
    if (!faithful) {
        header = old_header;
        copy_unchanged(header, old_method, coded_start);
    }

    std::fclose(scratch);  // its bytes are in the new archive already, and it goes next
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

    // With a password, an entry packed under a wrong one whose check
    // happens to pass would be lost for good: the old archive is always
    // kept as the backup, as the B switch keeps it.
    if (options.has_password) options.keep_backup = true;

    // Entries are decoded and packed again byte for byte.
    options.image_mode = true;
    begin_decoding();

    open_archive(1);
    std::vector<bool> found(names.size(), false);
    strip_path(names);

    // Only a command line without name arguments converts every entry.
    const bool every_entry = names.empty() && !name_arguments_given;
    EntryHeader header;
    std::uint8_t method = 0;
    while (read_header(header, method, archive.read_stream) != 0) {
        if (every_entry) {
            convert_entry(header, method, conversion_name);
            continue;
        }
        const std::size_t claimer = claiming_name(entry_name(header), names);
        if (claimer < names.size()) {
            found[claimer] = true;
            convert_entry(header, method, conversion_name);
        } else {
            current_method = method;
            write_header(header, archive.write_stream);
            copy_entry_bytes(archive.write_stream, header.size);
        }
    }

    current_method = 0;
    write_header(header, archive.write_stream);
    close_archive(1);

    if (options.show_notes) report_names_not_found(names, found);
}
