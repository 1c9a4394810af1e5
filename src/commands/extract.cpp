// Extract and print: the E, X and P commands.
//
// One forward pass over the archive. Each entry is claimed by the first
// name argument whose base part matches it (or by nobody when names were
// given and none matches, in which case its coded bytes are skipped);
// claimed entries are decoded by unpack_member into a file (E, X) or onto
// standard output followed by a form feed (P). Names that claimed nothing
// are reported after the pass.
//
// Where an extracted file goes: the directory part of the selecting name,
// as the user typed it, followed by the entry's file name. The entry's file
// name is the last component of its stored name, so nothing an archive
// holds can direct a file outside the chosen directory. A stored name that
// leaves nothing usable ("", ".", "..") is refused. An existing symbolic
// link, pipe or device at the output path is replaced, never written
// through; an existing regular file is emptied and rewritten.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive.h"
#include "cli/names.h"
#include "cli/run_state.h"
#include "coding/unpack.h"
#include "commands/commands.h"
#include "commands/select.h"

namespace {

// ============================================================================
// Names
// ============================================================================

// The entry's file name: its stored name after the last '\', '/' or ':'.
std::string_view entry_file_name(const EntryHeader& header) {
    std::string_view name = entry_name(header);
    std::size_t last = name.find_last_of("\\/:");
    return last == std::string_view::npos ? name : name.substr(last + 1);
}

// True for a file name that names a file of its own in the directory it
// is put in (not the directory itself or its parent).
bool usable_file_name(std::string_view name) { return !name.empty() && name != "." && name != ".."; }

// ============================================================================
// Output files
// ============================================================================

// Opens path for writing as a regular file, emptied. Whatever else stands
// at the path and is not a directory (a symbolic link, even a dangling
// one, a pipe, a device) is removed first and a new file is made in its
// place, so the bytes never reach anything the path would lead to.
// Returns the stream, or null when the file cannot be had (errno tells).
std::FILE* create_output_file(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) {
        if (::unlink(path.c_str()) != 0) return nullptr;
    }
    // O_NOFOLLOW: a link that appears after the check is not followed.
    // O_NONBLOCK: a pipe that appears after it cannot stall the run.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        errno = EEXIST;
        return nullptr;
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags != -1) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    std::FILE* file = ::fdopen(fd, "wb");
    if (file == nullptr) ::close(fd);
    return file;
}

// True when something, even a dangling symbolic link, stands at the path.
bool path_exists(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

// ============================================================================
// One entry
// ============================================================================

void skip_entry(const EntryHeader& header) { skip_bytes(archive.read_stream, header.size); }

// Handles the entry whose header was just read: decodes it onto standard
// output (print) or into its output file, or skips it when the file is
// not to be written. selecting_name is the name argument that claimed the
// entry, empty when no names were given. On return read_stream stands at
// the next header. Failures are reported and counted here or by
// unpack_member; a failed write ends the run.
void extract_entry(const EntryHeader& header, const std::string& selecting_name, bool print) {
    if (print) {
        unpack_member(archive.read_stream, stdout, header);
        if (std::fputc('\f', stdout) == EOF || std::fflush(stdout) != 0) fatal_error("Write fail");
        return;
    }

    std::string_view file_name = entry_file_name(header);
    std::string path = selecting_name.substr(0, base_offset(selecting_name));
    path += file_name;

    if (options.show_notes) std::printf("Extracting file: %s\n", path.c_str());

    if (!usable_file_name(file_name)) {
        if (options.show_warnings) {
            std::printf("Cannot create %s\n", path.c_str());
            ++error_count;
        }
        skip_entry(header);
        return;
    }

    if (options.show_warnings && !options.overwrite && path_exists(path)) {
        std::printf("WARNING: File %s already exists!", path.c_str());
        std::fflush(stdout);
        if (ask_yes_no("  Overwrite it (y/n)? ") != 'Y') {
            std::printf("%s not extracted.\n", path.c_str());
            skip_entry(header);
            return;
        }
    }

    std::FILE* out = create_output_file(path);
    if (out == nullptr) {
        if (options.show_warnings) {
            std::printf("Cannot create %s\n", path.c_str());
            ++error_count;
        }
        skip_entry(header);
        return;
    }

    unpack_member(archive.read_stream, out, header);
    // Bytes still buffered are written here; losing them is a failed write.
    if (std::fclose(out) != 0) fatal_error("Write fail");
    set_file_stamp(path, header.date, header.time);
}

}  // namespace

// ============================================================================
// The command
// ============================================================================

// E, X and P. Takes every entry when names is empty, else the entries that
// some name's base part matches, each claimed by the first such name.
// Reports (unless N) and counts every name that claimed nothing. No result;
// failures are counted in error_count, fatal ones end the run.
void extract_members(std::vector<std::string>& names, bool print) {
    std::vector<std::string_view> patterns;
    patterns.reserve(names.size());
    for (const std::string& name : names) patterns.push_back(std::string_view(name).substr(base_offset(name)));
    std::vector<bool> found(names.size(), false);

    open_archive(0);

    EntryHeader header;
    while (read_header(header, archive.read_stream) != 0) {
        if (names.empty()) {
            extract_entry(header, std::string(), print);
            continue;
        }
        const std::size_t claimer = claiming_name(entry_name(header), patterns);
        if (claimer == names.size()) {
            skip_entry(header);
            continue;
        }
        found[claimer] = true;
        extract_entry(header, names[claimer], print);
    }

    close_archive(0);

    if (options.show_notes) report_names_not_found(names, found);
}
