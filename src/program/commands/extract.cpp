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
// leaves nothing usable ("", ".", "..") is refused, and so is an output
// that is the archive being read (the same file by device and inode, under
// whatever name).
//
// How it is written: an output path never holds a partly decoded entry.
// The entry goes into a new temporary file (0600) in the path's
// directory, registered for removal; when it is complete it gets the mode
// of a plain create and the entry's time stamp and takes the path's name.
// Where nothing stood at the path, the rename cannot replace a file that
// appeared there meanwhile (that file is left alone, unless O or W says
// to replace without asking, and the entry is reported as not created);
// the new file is not synced, as a plainly created one would not be.
// Where something stood (a file, or a symbolic link, pipe or device,
// which is replaced, never written through), the complete file is synced
// first and renamed over the old name. A fatal error or any signal, even
// SIGKILL, thus leaves the old file as it was (or no file) and nothing
// partial under a name the user will read.
//
// Replacements go in batches, so that the syncs cost once per batch and
// not once per file: each complete file has its writeback started at once
// (sync_file_range) and stays open; when the batch holds REPLACE_BATCH_FILES
// files or REPLACE_BATCH_BYTES bytes, before a question is asked and at
// the end of the pass, every file of the batch is synced (each on its own,
// so that an error belongs to its file and no other program's data is
// flushed) and then renamed over its target, with the signals held once
// for the renames. A fatal error first syncs and renames every complete
// file of the batch, so each file announced before the one the error hit
// is in place; a file that failed to sync is never renamed. An entry that
// fails its CRC check is still written: the check is reported, not fatal.
// Time stamps are set on the open descriptor, so a link planted at the
// path meanwhile redirects nothing.
//
// Entry names reach the terminal only through printable_name.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "program/archive/archive.h"
#include "program/cli/names.h"
#include "program/cli/run_state.h"
#include "program/cli/startup.h"
#include "program/commands/decode.h"
#include "program/commands/ahead.h"
#include "program/commands/commands.h"
#include "program/commands/select.h"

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
// The archive being read
// ============================================================================

// Identity of the archive file, taken once it is open.
dev_t archive_device = 0;
ino_t archive_inode = 0;

void note_archive_identity() {
    struct stat status {};
    if (::fstat(::fileno(archive.read_stream), &status) != 0)
        fatal_error("Cannot read archive: %s", archive.archive_name.c_str());
    archive_device = status.st_dev;
    archive_inode = status.st_ino;
}

// Passes over the coded bytes of the entry whose header was just read:
// the next header is read where the entry claims to end.
void skip_entry(const EntryHeader&) {}

// Decodes the entry whose header was just read into out (standard output
// or an output file); a failed read of the archive ends the run there.
// Reading goes on past a member that cannot be decoded (reported and
// counted there). Returns unpack_member's result.
template <typename Out>
int decode_entry(const EntryHeader& header, std::uint8_t method, Out out) {
    return unpack_member(archive.read_stream, out, header, method, false);
}

// ============================================================================
// Output files
// ============================================================================

// What stands at an output path.
enum class Occupant { NOTHING, THE_ARCHIVE, DIRECTORY, SOMETHING };

Occupant occupant_of(const std::string& path) {
    struct stat status {};
    // Any failure (no such name, a directory part that is missing or no
    // directory) is left to the creation, which reports it.
    if (::lstat(path.c_str(), &status) != 0) return Occupant::NOTHING;
    if (status.st_dev == archive_device && status.st_ino == archive_inode) return Occupant::THE_ARCHIVE;
    if (S_ISDIR(status.st_mode)) return Occupant::DIRECTORY;
    return Occupant::SOMETHING;
}

// An output file being written. Where the file system offers it, a new
// file is written without a name (O_TMPFILE) and given the path's name
// once complete, by a link that fails where anything stands at the path:
// no signal, not even SIGKILL, can leave it behind, so it needs no
// registration. Otherwise (and for a file that replaces another) it is
// written under a temporary name that takes the path's name once
// complete; that name is registered for removal at the end of the run
// until finish_output.
struct OutputFile {
    int fd = -1;
    std::string written_name;  // the temporary name the bytes are written under; empty: none yet
    bool replacing = false;    // something stood at the path: it is replaced
    bool mode_given = false;   // made with the mode of a plain create already
};

// Whether new files may be written without a name: cleared for the rest
// of the run once a file system refuses it, or when a file without a
// name could not be linked by its descriptor (no /proc).
enum class Unnamed { UNTRIED, OFFERED, REFUSED };
Unnamed unnamed_files = Unnamed::UNTRIED;

// The name under which an open descriptor's file can be linked.
struct DescriptorName {
    char text[32];
    explicit DescriptorName(int fd) { std::snprintf(text, sizeof text, "/proc/self/fd/%d", fd); }
};

// Writes to the output file go through one fixed buffer that serves
// every output file in turn (no allocation per file): a file of up to a
// block takes one write.
struct OutputWriter {
    int fd = -1;
    std::size_t used = 0;
    std::uint8_t buffer[BLOCK_SIZE];
};
OutputWriter writer;

// Writes count bytes at the descriptor's position. Returns 0, or -1 with
// errno set (a write that takes nothing is a full disk).
int write_fully(int fd, const std::uint8_t* bytes, std::size_t count) {
    while (count > 0) {
        const ssize_t n = ::write(fd, bytes, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) {
            errno = ENOSPC;
            return -1;
        }
        bytes += n;
        count -= static_cast<std::size_t>(n);
    }
    return 0;
}

// Writes what the buffer holds. Returns 0, or -1 with errno set.
int flush_writer() {
    const std::size_t used = writer.used;
    writer.used = 0;
    return used == 0 ? 0 : write_fully(writer.fd, writer.buffer, used);
}

// The sink of the decoder: a whole block goes out at once when nothing
// waits before it, anything less is gathered first.
int write_to_output(void*, const std::uint8_t* bytes, std::size_t count) {
    if (writer.used + count > sizeof writer.buffer && flush_writer() != 0) return -1;
    if (count >= sizeof writer.buffer) return write_fully(writer.fd, bytes, count);
    std::memcpy(writer.buffer + writer.used, bytes, count);
    writer.used += count;
    return 0;
}

// The directory of the temporary names of an output in directory (the
// path's directory part as typed: empty, or ending in a slash).
std::string directory_for_names(const std::string& directory) {
    if (directory.size() > 1 && directory.back() == '/') return directory.substr(0, directory.size() - 1);
    return directory;
}

// Opens a new file without a name in directory. Returns its descriptor;
// -1 when the file system does not offer such files (unnamed_files is
// then REFUSED) or the file could not be made (errno tells).
int open_unnamed(const std::string& directory) {
    if (unnamed_files == Unnamed::UNTRIED) {
        // Linking by descriptor needs /proc.
        unnamed_files = ::access("/proc/self/fd", X_OK) == 0 ? Unnamed::OFFERED : Unnamed::REFUSED;
        if (unnamed_files == Unnamed::REFUSED) return -1;
    }
    // Made with the mode of a plain create at once: a file without a name
    // cannot be opened by anyone else, and the mode spares a call later.
    const int fd = ::open(directory.empty() ? "." : directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC,
                          created_file_mode());
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) unnamed_files = Unnamed::REFUSED;
    return fd;
}

// Creates the file the entry is written into in directory (the path's
// directory part, as typed): without a name where it will take a free
// name and the file system offers that, else under a temporary name,
// registered for removal. Returns false when no file could be made
// (errno tells).
bool create_output(const std::string& directory, Occupant occupant, OutputFile& output) {
    output.replacing = occupant != Occupant::NOTHING;
    output.written_name.clear();
    output.mode_given = false;
    if (!output.replacing && unnamed_files != Unnamed::REFUSED) {
        output.fd = open_unnamed(directory);
        output.mode_given = output.fd >= 0;
        if (output.fd >= 0) return true;
        if (unnamed_files != Unnamed::REFUSED) return false;
    }
    output.written_name = directory + ".voqXXXXXX";
    SignalsHeld held;
    output.fd = ::mkostemp(output.written_name.data(), O_CLOEXEC);
    if (output.fd < 0) return false;
    register_output_file(output.written_name);
    return true;
}

// Gives a file without a name a temporary name in directory, registered
// for removal, so that it can replace another file. Returns false when no
// name could be given (errno tells).
bool name_output(const std::string& directory, OutputFile& output) {
    const DescriptorName source(output.fd);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = unused_name_in(directory_for_names(directory));
        SignalsHeld held;
        if (::linkat(AT_FDCWD, source.text, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            register_output_file(name);
            output.written_name = name;
            return true;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

// A complete file waiting in the batch to be synced and renamed over the
// file at path.
struct PendingReplacement {
    int fd;                    // open; everything written
    std::string written_name;  // the temporary name, registered for removal
    std::string path;          // the target, as typed and formed
};

// A batch is synced and renamed when it holds this many files or bytes.
constexpr std::size_t REPLACE_BATCH_FILES = 256;
constexpr std::uint64_t REPLACE_BATCH_BYTES = 32u << 20;

std::vector<PendingReplacement> pending;
std::uint64_t pending_bytes = 0;

// The files a batch may keep open: REPLACE_BATCH_FILES, or fewer where
// the limit on open files is low (a quarter of it, at least one).
std::size_t batch_file_limit() {
    static std::size_t limit = 0;
    if (limit == 0) {
        struct rlimit files {};
        limit = REPLACE_BATCH_FILES;
        if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY && files.rlim_cur / 4 < limit)
            limit = files.rlim_cur / 4 > 0 ? files.rlim_cur / 4 : 1;
    }
    return limit;
}

// Syncs every file of the batch, each on its own, then renames each one
// that synced and closed over its target, the signals held once for all
// the renames; a file that could not be put in place is removed and
// reported ("Cannot create", counted, unless W) and its target stays as
// it was. A file that failed to sync or close is removed, never renamed.
// Returns true when every file synced and closed; false otherwise, with
// errno from the first failure (the caller then ends the run as a failed
// write). Leaves the batch empty.
bool complete_batch() {
    int first_errno = 0;
    std::vector<bool> synced(pending.size(), false);
    for (std::size_t i = 0; i < pending.size(); ++i) {
        bool written = ::fsync(pending[i].fd) == 0;
        if (!written && first_errno == 0) first_errno = errno;
        const bool closed = ::close(pending[i].fd) == 0;
        if (!closed && written && first_errno == 0) first_errno = errno;
        pending[i].fd = -1;
        synced[i] = written && closed;
    }
    {
        SignalsHeld held;
        for (std::size_t i = 0; i < pending.size(); ++i) {
            const PendingReplacement& file = pending[i];
            if (synced[i] && std::rename(file.written_name.c_str(), file.path.c_str()) == 0) {
                forget_output_file(file.written_name);
                continue;
            }
            ::unlink(file.written_name.c_str());  // only ours; the target is untouched
            forget_output_file(file.written_name);
            if (synced[i] && options.show_warnings) {
                std::printf("Cannot create %s\n", printable_name(file.path).c_str());
                ++error_count;
            }
        }
    }
    pending.clear();
    pending_bytes = 0;
    errno = first_errno;
    return first_errno == 0;
}

// Completes the batch or ends the run as a failed write.
void complete_batch_or_fail() {
    if (!complete_batch()) fatal_error("Write fail");
}

// What a fatal error does first: the complete files of the batch take
// their names (a failure here is already part of a failing run).
void complete_batch_before_the_end() { complete_batch(); }

// Puts a complete, flushed and stamped replacement into the batch, its
// writeback started; completes the batch when it is full. A writeback
// that cannot be started for a reason other than the file system not
// offering it ends the run as a failed write (the file is removed, its
// target untouched).
void add_to_batch(OutputFile& output, const std::string& path, std::uint64_t length) {
    const int fd = output.fd;
    if (::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE) != 0 && errno != EINVAL && errno != ENOSYS &&
        errno != ESPIPE && errno != EOPNOTSUPP)
        fatal_error("Write fail");
    pending.push_back({output.fd, output.written_name, path});
    output.fd = -1;
    pending_bytes += length;
    if (pending.size() >= batch_file_limit() || pending_bytes >= REPLACE_BATCH_BYTES) complete_batch_or_fail();
}

// After a name is found taken, this many entries look at their path
// before they are written.
constexpr int LOOKS_FIRST_AFTER_A_TAKEN_NAME = 64;
int looks_first_left = 0;

// The look at an output path put off while its entry is decoded.
struct DeferredLook {
    bool pending;        // the look is still to be made
    bool done;           // it was made
    bool refused;        // the path turned out not to be had: the entry is dropped
    const std::string* path;
    OutputFile* output;
};
DeferredLook* deferred_look = nullptr;

// Makes the put-off look, once, with the same messages and question the
// look before decoding would have given at this point of the output (only
// "Extracting file" precedes them). Returns true when the entry is still
// to be written (then output->replacing tells whether something stands at
// the path).
bool make_deferred_look(DeferredLook& look) {
    if (!look.pending || look.done) return !look.refused;
    look.done = true;
    const Occupant occupant = occupant_of(*look.path);
    if (occupant == Occupant::NOTHING) return true;
    looks_first_left = LOOKS_FIRST_AFTER_A_TAKEN_NAME;
    const std::string& path = *look.path;
    if (occupant == Occupant::THE_ARCHIVE || occupant == Occupant::DIRECTORY) {
        if (options.show_warnings) {
            std::printf("Cannot create %s\n", printable_name(path).c_str());
            ++error_count;
        }
        look.refused = true;
        return false;
    }
    if (options.show_warnings && !options.overwrite) {
        complete_batch_or_fail();
        std::printf("WARNING: File %s already exists!", printable_name(path).c_str());
        std::fflush(stdout);  // shows the question; the answer is read either way
        if (ask_yes_no("  Overwrite it (y/n)? ") != 'Y') {
            std::printf("%s not extracted.\n", printable_name(path).c_str());
            look.refused = true;
            return false;
        }
    }
    look.output->replacing = true;
    return true;
}

// Reports about a member whose path was not looked at come after the
// look; none at all when the entry is dropped.
bool look_before_reporting() { return deferred_look == nullptr || make_deferred_look(*deferred_look); }

// Completes the output file once its entry is decoded: writes what is
// buffered, gives it the mode of a plain create, stamps it, and puts it
// at path: where nothing stood, only where nothing has appeared since
// (a file that appeared is replaced only where no question would have
// been asked about it, and then as a replacement); where something
// stood, put into the batch that is synced and renamed over the targets
// (complete_batch). Returns true when path now holds the entry or will
// when the batch is completed; false when it could not be put there (the
// file written is then gone and whatever stands at path is untouched).
// A failed write ends the run, the file written removed.
bool finish_output(OutputFile& output, const std::string& directory, const std::string& path,
                   const EntryHeader& header, DeferredLook* look) {
    const int fd = output.fd;
    bool written = flush_writer() == 0;
    if (!output.mode_given) ::fchmod(fd, created_file_mode());
    // After the last write, which would set the time again.
    set_file_stamp(fd, header.date, header.time);
    if (output.replacing && output.written_name.empty()) {
        if (!written) fatal_error("Write fail");
        if (!name_output(directory, output)) {
            const int saved_errno = errno;
            ::close(output.fd);  // the file without a name goes with it
            output.fd = -1;
            errno = saved_errno;
            return false;
        }
    }
    if (output.replacing) {
        if (!written) fatal_error("Write fail");
        add_to_batch(output, path, static_cast<std::uint64_t>(header.length > 0 ? header.length : 0));
        return true;
    }
    if (!written) fatal_error("Write fail");
    int saved_errno = 0;
    if (output.written_name.empty()) {
        // A file without a name: linked into place by its descriptor,
        // refused where anything stands at the path.
        const DescriptorName source(fd);
        if (::linkat(AT_FDCWD, source.text, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            output.fd = -1;
            if (::close(fd) != 0) {
                // What the file holds is not known to be whole: the name
                // just made (ours) goes again.
                const int close_errno = errno;
                // If the name cannot go, the run still ends with the
                // failure and a status that is no success.
                ::unlink(path.c_str());
                errno = close_errno;
                fatal_error("Write fail");
            }
            return true;
        }
        saved_errno = errno;
    } else {
        output.fd = -1;
        if (::close(fd) != 0) fatal_error("Write fail");
        SignalsHeld held;
        if (rename_without_replacing(output.written_name, path) == 0) {
            forget_output_file(output.written_name);
            return true;
        }
        saved_errno = errno;
    }
    bool may_replace = options.overwrite || !options.show_warnings;
    bool keep = saved_errno == EEXIST;
    if (keep && look != nullptr && look->pending && !look->done) {
        // The name was taken: the look put off until now, with its
        // question (no signal held while the user is asked).
        keep = make_deferred_look(*look);
        may_replace = output.replacing;
    }
    if (!keep || !may_replace) {
        // Only ours goes; the path is untouched.
        if (output.fd >= 0) {
            ::close(output.fd);  // unnamed, never linked: it goes with its descriptor
            output.fd = -1;
        } else {
            SignalsHeld held;
            // A temporary of ours that cannot go now stays registered, so
            // that the end of the run tries to remove it again.
            if (::unlink(output.written_name.c_str()) == 0 || errno == ENOENT)
                forget_output_file(output.written_name);
        }
        errno = saved_errno;
        // Reported by the look, or answered no; else not created.
        return saved_errno == EEXIST && !keep;
    }
    // Something appeared at the path and may be replaced: only by a
    // complete, synced file.
    if (output.fd >= 0) {
        written = name_output(directory, output) && ::fsync(output.fd) == 0;
        written = ::close(output.fd) == 0 && written;
        output.fd = -1;
    } else {
        const int again = ::open(output.written_name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        written = again >= 0 && ::fsync(again) == 0;
        if (again >= 0) written = ::close(again) == 0 && written;
    }
    if (!written) fatal_error("Write fail");

    SignalsHeld held;
    if (std::rename(output.written_name.c_str(), path.c_str()) != 0) {
        // The old file stays as it was; the copy is only ours.
        saved_errno = errno;
        ::unlink(output.written_name.c_str());
        forget_output_file(output.written_name);
        errno = saved_errno;
        return false;
    }
    forget_output_file(output.written_name);
    return true;
}

// Gives up an output file whose entry could not be decoded: nothing of it
// is kept, and the file it was to replace stays as it was.
void discard_output(OutputFile& output) {
    writer.used = 0;
    ::close(output.fd);  // the file goes: what it held is of no use
    output.fd = -1;
    if (output.written_name.empty()) return;  // it had no name
    SignalsHeld held;
    // A file that could not be removed now stays registered, so that the
    // end of the run tries again.
    if (::unlink(output.written_name.c_str()) == 0 || errno == ENOENT) forget_output_file(output.written_name);
}

// ============================================================================
// Printing
// ============================================================================

// Where P puts the members' bytes (print_members_alone).
std::FILE* printed_data = stdout;

// ============================================================================
// One entry
// ============================================================================

// The directory parts of names (as typed) in which no file could be
// created because the directory is missing or cannot be written.
std::set<std::string> unusable_directories;

// True for a failure to create a file that every file in the same
// directory would meet.
bool directory_cannot_take_files(int error) {
    return error == ENOENT || error == ENOTDIR || error == EACCES || error == EPERM || error == EROFS ||
           error == ELOOP || error == ENAMETOOLONG;
}

// Reports an output path that cannot be had (unless W, counted then) and
// skips the entry.
void refuse_output(const EntryHeader& header, const std::string& path) {
    if (options.show_warnings) {
        std::printf("Cannot create %s\n", printable_name(path).c_str());
        ++error_count;
    }
    skip_entry(header);
}

// Acts on what stands at path before its entry is decoded: refuses the
// archive itself and a directory ("Cannot create", the entry skipped),
// asks about anything else unless O or no warnings ("not extracted", the
// entry skipped, on any answer but yes). Returns true when the entry is
// to be written.
bool settle_occupant(Occupant occupant, const std::string& path, const EntryHeader& header) {
    if (occupant != Occupant::NOTHING) looks_first_left = LOOKS_FIRST_AFTER_A_TAKEN_NAME;
    if (occupant == Occupant::THE_ARCHIVE || occupant == Occupant::DIRECTORY) {
        refuse_output(header, path);
        return false;
    }
    if (options.show_warnings && !options.overwrite && occupant != Occupant::NOTHING) {
        // Nothing waits for its name while the user is asked.
        complete_batch_or_fail();
        std::printf("WARNING: File %s already exists!", printable_name(path).c_str());
        std::fflush(stdout);  // shows the question; the answer is read either way
        if (ask_yes_no("  Overwrite it (y/n)? ") != 'Y') {
            std::printf("%s not extracted.\n", printable_name(path).c_str());
            skip_entry(header);
            return false;
        }
    }
    return true;
}

// Handles the entry whose header was just read: decodes it onto standard
// output (print) or into its output file, or skips it when the file is
// not to be written. selecting_name is the name argument that claimed the
// entry, empty when no names were given. On return read_stream stands at
// the next header. Failures are reported and counted here or by
// unpack_member; a failed write or read ends the run.
void extract_entry(const EntryHeader& header, std::uint8_t method, const std::string& selecting_name, bool print) {
    if (print) {
        // A member that cannot be decoded printed nothing: no page ends.
        if (decode_entry(header, method, printed_data) == MEMBER_UNDECODABLE) return;
        if (std::fputc('\f', printed_data) == EOF || std::fflush(printed_data) != 0) fatal_error("Write fail");
        return;
    }

    std::string_view file_name = entry_file_name(header);
    const std::string directory = selecting_name.substr(0, base_offset(selecting_name));
    std::string path = directory;
    path += file_name;

    // A directory found unable to take files has been reported once; its
    // further entries are skipped without a word.
    if (unusable_directories.count(directory) != 0) {
        skip_entry(header);
        return;
    }

    if (options.show_notes) std::printf("Extracting file: %s\n", printable_name(path).c_str());

    if (!usable_file_name(file_name)) {
        refuse_output(header, path);
        return;
    }

    // Most names of a run into a fresh directory are free: the look at
    // what stands at the path waits until it matters (a report about the
    // member, or the name found taken when the file is put there), unless
    // O (the look decides what is replaced) or a name was found taken a
    // short while ago.
    const bool look_later = !options.overwrite && looks_first_left == 0;
    if (looks_first_left > 0) --looks_first_left;
    const Occupant occupant = look_later ? Occupant::NOTHING : occupant_of(path);
    if (!look_later && !settle_occupant(occupant, path, header)) return;

    OutputFile output;
    if (!create_output(directory, occupant, output)) {
        if (directory_cannot_take_files(errno)) {
            // Once per directory, with the system's reason.
            unusable_directories.insert(directory);
            if (options.show_warnings) {
                std::printf("Cannot create %s: %s; every entry for %s is skipped\n", printable_name(path).c_str(),
                            std::strerror(errno), directory.empty() ? "./" : printable_name(directory).c_str());
                ++error_count;
            }
            skip_entry(header);
            return;
        }
        refuse_output(header, path);
        return;
    }

    DeferredLook look{look_later, false, false, &path, &output};
    if (look_later) {
        deferred_look = &look;
        before_member_report = look_before_reporting;
    }
    writer.fd = output.fd;
    writer.used = 0;
    const int decoded = decode_entry(header, method, ByteSink{write_to_output, nullptr});
    before_member_report = nullptr;
    deferred_look = nullptr;
    if (decoded == MEMBER_UNDECODABLE || look.refused) {
        discard_output(output);
        return;
    }
    if (!finish_output(output, directory, path, header, &look) && options.show_warnings) {
        std::printf("Cannot create %s\n", printable_name(path).c_str());
        ++error_count;
    }
}

// The name rules of the pass, for the read-ahead: whether an entry will
// be decoded (unless its output turns out not to be had).
struct Selection {
    const std::vector<std::string>* names;
    const std::vector<std::string_view>* patterns;
};

bool selected(void* context, const EntryHeader& header) {
    const auto& selection = *static_cast<const Selection*>(context);
    if (selection.names->empty() && !name_arguments_given) return true;
    return claiming_name(entry_name(header), *selection.patterns) != selection.names->size();
}

}  // namespace

// ============================================================================
// The command
// ============================================================================

void print_members_alone() {
    std::fflush(stdout);  // only orders the output
    const int data = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (data < 0) fatal_error("Write fail");
    printed_data = ::fdopen(data, "wb");
    if (printed_data == nullptr) fatal_error("Write fail");
    // With standard error closed, the messages go nowhere rather than
    // into the data.
    if (::dup2(2, 1) < 0) {
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null < 0 || ::dup2(null, 1) < 0) fatal_error("Write fail");
        ::close(null);  // /dev/null, duplicated on 1: no data of ours went through it
    }
}

// E, X and P. Takes every entry when names is empty, else the entries that
// some name's base part matches, each claimed by the first such name.
// Reports (unless N) and counts every name that claimed nothing. No result;
// failures are counted in error_count, fatal ones end the run.
void extract_members(std::vector<std::string>& names, bool print) {
    // A name that is a directory part alone ("out/") means every entry
    // into that directory.
    if (!print) {
        for (std::string& name : names) {
            if (!name.empty() && base_offset(name) == name.size()) name += "*.*";
        }
    }
    std::vector<std::string_view> patterns;
    patterns.reserve(names.size());
    for (const std::string& name : names) patterns.push_back(std::string_view(name).substr(base_offset(name)));
    std::vector<bool> found(names.size(), false);

    open_archive(0);
    note_archive_identity();
    looks_first_left = 0;
    unusable_directories.clear();
    set_fatal_completion(complete_batch_before_the_end);

    Selection selection{&names, &patterns};
    begin_decoding();
    read_ahead_begin(archive.read_stream, true, selected, &selection);
    EntryHeader header;
    std::uint8_t method = 0;
    while (read_header(header, method, archive.read_stream) != 0) {
        read_ahead_next(archive.read_stream);
        if (names.empty() && !name_arguments_given) {
            extract_entry(header, method, std::string(), print);
            continue;
        }
        const std::size_t claimer = claiming_name(entry_name(header), patterns);
        if (claimer == names.size()) {
            skip_entry(header);
            continue;
        }
        found[claimer] = true;
        extract_entry(header, method, names[claimer], print);
    }
    read_ahead_end();
    complete_batch_or_fail();
    set_fatal_completion(nullptr);

    close_archive(0);

    if (options.show_notes) report_names_not_found(names, found);
}
