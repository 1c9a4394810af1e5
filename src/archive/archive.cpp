// Opening and closing archives, for reading and for changing.
//
// A changing command never writes into the archive itself: it writes a
// complete new archive under new_archive_name, and close_archive puts it
// in the old one's place. The replacement is atomic: the new archive is
// checked, cut after its end marker, stamped, flushed and synced, then
// renamed over the archive's file, so that at every moment that file
// holds either the complete old archive or the complete new one, even if
// the process is killed. Any failure on the new archive ends the run
// before the old one is touched. With the B switch (or when damaged bytes
// were skipped, which must not be lost) the old archive is first linked
// (or copied) to the backup name; it is never deleted before the new one
// has taken its place. When the temporary directory lies on another file
// system, the new archive is first copied next to the archive and
// renamed from there.
//
// A symbolic link in the archive's place is followed: the file it names
// is replaced and the link stays. A changing run holds an exclusive lock
// on the directory of that file from before it opens the old archive
// until the run ends, so that two changing runs on one archive take turns
// and the second one works on what the first one left. The directory is
// locked rather than the archive because the archive's file is replaced
// (and may not exist yet); the lock leaves nothing behind. Reading
// commands take no lock: they see the old or the new archive whole.
//
// The new archive is created 0600 and gets the old archive's mode (or
// the mode of a newly created file) only when it is complete.

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "archive/archive.h"
#include "cli/run_state.h"

namespace {

// Mode bits of the old archive, given to the new one; -1 when there was
// no old archive.
int old_archive_mode = -1;

// The file the new archive replaces: archive_name with symbolic links
// followed. Set when the archive is opened for changing.
std::string replaced_name;

// The directory part of a path ("." when there is none).
std::string directory_of(const std::string& path) {
    std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// The path with every symbolic link in its last component followed, also
// a link to a file that does not exist yet. A chain of links longer than
// the system allows gives the path unchanged (opening it then fails).
std::string follow_links(const std::string& path) {
    std::string at = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat status {};
        if (::lstat(at.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return at;
        char target[PATH_MAX];
        const ssize_t length = ::readlink(at.c_str(), target, sizeof target - 1);
        if (length <= 0) return at;
        std::string next(target, static_cast<std::size_t>(length));
        if (next[0] != '/') {
            const std::string directory = directory_of(at);
            if (directory == "/")
                next = "/" + next;
            else if (at.find('/') != std::string::npos)
                next = directory + "/" + next;
        }
        at = std::move(next);
    }
    return path;
}

// Makes a rename in a directory durable. Returns 0 on success.
int sync_directory(const std::string& path) {
    int fd = ::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    const int synced = ::fsync(fd);
    return ::close(fd) == 0 && synced == 0 ? 0 : -1;
}

// Copies the file `source` to a new temporary file (0600) in the
// directory of `destination`, gives it `mode` (-1: the mode of a created
// file) and the source's times, syncs it and renames it over
// `destination`. Returns 0 on success, 1 when `destination` was replaced
// but its directory could not be synced; -1 on failure, with the
// temporary copy removed and `destination` unchanged.
int copy_into_place(const std::string& source, const std::string& destination, int mode) {
    struct stat status {};
    std::string temp = directory_of(destination) + "/.voqXXXXXX";
    int fd;
    {
        SignalsHeld held;
        fd = ::mkostemp(temp.data(), O_CLOEXEC);
        if (fd < 0) return -1;
        register_temp_file(temp);
    }
    std::FILE* out = ::fdopen(fd, "wb");
    std::FILE* in = std::fopen(source.c_str(), "rb");
    if (out == nullptr || in == nullptr || ::fstat(::fileno(in), &status) != 0) {
        // Giving up: the copy is ours and unfinished, the destination is
        // untouched, so these closes and the removal need no check.
        if (in != nullptr) std::fclose(in);
        if (out != nullptr) std::fclose(out); else ::close(fd);
        ::unlink(temp.c_str());
        forget_temp_file(temp);
        return -1;
    }
    copy_bytes(in, out, status.st_size);
    std::fclose(in);  // only read
    bool written = std::fflush(out) == 0 && !std::ferror(out);
    ::fchmod(::fileno(out), mode >= 0 ? static_cast<mode_t>(mode) : created_file_mode());
    const struct timespec times[2] = {status.st_atim, status.st_mtim};
    ::futimens(::fileno(out), times);
    written = written && ::fsync(::fileno(out)) == 0;
    written = std::fclose(out) == 0 && written;
    if (!written || std::rename(temp.c_str(), destination.c_str()) != 0) {
        // The destination is untouched; the copy is only ours.
        ::unlink(temp.c_str());
        forget_temp_file(temp);
        return -1;
    }
    forget_temp_file(temp);
    return sync_directory(destination) == 0 ? 0 : 1;
}

// Puts `source` in the place of `destination` atomically: a rename, or a
// copy next to the destination and a rename when the two lie on
// different file systems. The source is gone afterwards. Returns 0 on
// success, 1 when the destination was replaced but the directory could
// not be synced, -1 when the destination is unchanged.
int replace_file(const std::string& source, const std::string& destination, int mode) {
    if (std::rename(source.c_str(), destination.c_str()) == 0) return sync_directory(destination) == 0 ? 0 : 1;
    if (errno != EXDEV) return -1;
    const int copied = copy_into_place(source, destination, mode);
    if (copied < 0) return -1;
    // The destination is complete; a source that cannot be removed is a
    // stale temporary file, never lost data.
    ::unlink(source.c_str());
    return copied;
}

// Makes `backup` a second name of the archive's current contents, without
// ever removing the archive's own name, and without removing an older
// backup before the new one has taken its place: the second name is made
// under a temporary name and renamed over the backup (or, where no second
// name can be made, a synced copy is). Returns 0 on success; on failure
// the backup name holds what it held before.
int keep_backup_copy(const std::string& name, const std::string& backup) {
    std::string temp = directory_of(backup) + "/.voqXXXXXX";
    int fd;
    {
        SignalsHeld held;
        fd = ::mkostemp(temp.data(), O_CLOEXEC);
        if (fd >= 0) register_temp_file(temp);
    }
    if (fd >= 0) {
        ::close(fd);  // empty: only its name is wanted
        const bool linked = ::unlink(temp.c_str()) == 0 && ::link(name.c_str(), temp.c_str()) == 0 &&
                            std::rename(temp.c_str(), backup.c_str()) == 0;
        // Gone after the rename, except when the backup already was a
        // second name of the archive: then the rename left both names.
        // Either way the name is only ours, so the result does not matter.
        ::unlink(temp.c_str());
        forget_temp_file(temp);
        if (linked) return sync_directory(backup);
    }
    return copy_into_place(name, backup, old_archive_mode) == 0 ? 0 : -1;
}

// Takes the changing run's exclusive lock on the directory of `name`,
// waiting while another run holds it. The lock is released when the
// process ends. Ends the run when the directory cannot be locked.
void lock_archive_directory(const std::string& name) {
    const std::string directory = directory_of(name);
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) fatal_error("Cannot lock archive: %s", archive.archive_name.c_str());
    int locked;
    do {
        locked = ::flock(fd, LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) fatal_error("Cannot lock archive: %s", archive.archive_name.c_str());
    // The descriptor stays open, and the lock held, until the run ends.
}

// Opens the archive for reading. Only a regular file is an archive: a
// device or pipe would be read without end or could not seek, so it ends
// the run. Opening does not block on a pipe without a writer.
// The descriptor is only read, so closing it on the way to a fatal error
// needs no check.
void open_for_reading() {
    const std::string& name = archive.archive_name;
    const int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) fatal_error("Archive not found: %s", name.c_str());
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        int saved_errno = errno;
        if (!S_ISREG(status.st_mode)) saved_errno = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        errno = saved_errno;
        fatal_error("Cannot read archive: %s", name.c_str());
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags == -1 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
        const int saved_errno = errno;
        ::close(fd);
        errno = saved_errno;
        fatal_error("Cannot read archive: %s", name.c_str());
    }
    archive.read_stream = ::fdopen(fd, "rb");
    if (archive.read_stream == nullptr) {
        ::close(fd);
        fatal_error("Cannot read archive: %s", name.c_str());
    }
}

void open_for_changing() {
    const std::string& name = archive.archive_name;
    if (options.keep_backup && archive.backup_name == name)
        fatal_error("Cannot keep a backup of %s under its own name", name.c_str());

    // Wait for any other changing run on this archive, then read what it
    // left.
    replaced_name = follow_links(name);
    lock_archive_directory(replaced_name);

    archive.read_stream = std::fopen(name.c_str(), "rb");
    if (archive.read_stream == nullptr) {
        // An archive that exists but cannot be read must not be replaced
        // by a new, empty one.
        if (errno != ENOENT) fatal_error("Cannot read archive: %s", name.c_str());
        if (options.show_notes) std::printf("Creating new archive: %s\n", name.c_str());
    } else {
        struct stat status {};
        if (::fstat(::fileno(archive.read_stream), &status) == 0) old_archive_mode = status.st_mode & 07777;
    }

    const std::string& new_name = archive.new_archive_name;
    int fd;
    {
        SignalsHeld held;
        fd = ::open(new_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) register_temp_file(new_name);
    }
    archive.write_stream = fd >= 0 ? ::fdopen(fd, "w+b") : nullptr;
    if (archive.write_stream == nullptr) fatal_error("Cannot create archive copy: %s", new_name.c_str());
    archive.changing = true;
}

void close_after_reading() {
    if (archive.read_stream == nullptr) return;
    // Stamped through the open stream: a link put in the archive's place
    // meanwhile cannot redirect the stamp.
    if (options.special_mode)
        set_file_stamp(::fileno(archive.read_stream), archive.newest_read.date, archive.newest_read.time);
    std::fclose(archive.read_stream);  // only read
    archive.read_stream = nullptr;
}

void close_after_changing() {
    const bool had_archive = archive.read_stream != nullptr;
    close_after_reading();

    // Nothing replaces the old archive unless every write, seek, flush,
    // truncation, sync and close on the new one succeeded. The end marker
    // is the last thing written: anything after it (bytes an encoder
    // wrote beyond the final member during analysis, a member dropped
    // after a failed reading) is cut off.
    std::FILE* out = archive.write_stream;
    archive.write_stream = nullptr;
    const int fd = ::fileno(out);
    bool written = !std::ferror(out) && std::fflush(out) == 0;
    const off_t end = written ? ::ftello(out) : -1;
    written = end >= 0 && ::ftruncate(fd, end) == 0;
    ::fchmod(fd, old_archive_mode >= 0 ? static_cast<mode_t>(old_archive_mode) : created_file_mode());
    set_file_stamp(fd, archive.newest_written.date, archive.newest_written.time);
    written = written && ::fsync(fd) == 0;
    written = std::fclose(out) == 0 && written;
    if (!written) fatal_error("Write fail (no space?)");

    // Bytes skipped over in a damaged archive (W switch) are kept in the
    // backup, as the B switch keeps the whole old archive.
    const std::string& name = archive.archive_name;
    if (had_archive && (options.keep_backup || archive.bytes_skipped)) {
        if (archive.backup_name == name)
            fatal_error("Cannot keep a backup of %s under its own name", name.c_str());
        if (keep_backup_copy(replaced_name, archive.backup_name) != 0)
            fatal_error("Cannot rename %s to %s", name.c_str(), archive.backup_name.c_str());
        std::printf("Keeping backup archive: %s\n", archive.backup_name.c_str());
    }
    const int replaced = replace_file(archive.new_archive_name, replaced_name, old_archive_mode);
    if (replaced < 0) fatal_error("Cannot move %s to %s", archive.new_archive_name.c_str(), name.c_str());
    if (::access(archive.new_archive_name.c_str(), F_OK) != 0) forget_temp_file(archive.new_archive_name);
    archive.changing = false;
    // The new archive is in place, but a crash could still undo that.
    if (replaced != 0) fatal_error("Write fail (no space?)");
}

}  // namespace

mode_t created_file_mode() {
    static int mode = -1;
    if (mode < 0) {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = static_cast<int>(0666 & ~mask);
    }
    return static_cast<mode_t>(mode);
}

void open_archive(int changing) {
    if (changing)
        open_for_changing();
    else
        open_for_reading();
}

void close_archive(int changing) {
    if (changing)
        close_after_changing();
    else
        close_after_reading();
}

int move_file(const std::string& source, const std::string& destination) {
    return replace_file(source, destination, -1);
}

void copy_bytes(std::FILE* source, std::FILE* destination, std::int64_t count) {
    while (count > 0) {
        std::size_t block = count < static_cast<std::int64_t>(BLOCK_SIZE) ? static_cast<std::size_t>(count) : BLOCK_SIZE;
        std::size_t got = std::fread(input_buffer, 1, block, source);
        if (std::fwrite(input_buffer, 1, got, destination) != got) fatal_error("Write fail (no space?)");
        count -= static_cast<std::int64_t>(got);
        if (got < block || std::ferror(source)) fatal_error("Unexpected EOF copying archive");
    }
}

int skip_bytes(std::FILE* stream, std::int64_t count) {
    return ::fseeko(stream, static_cast<off_t>(count), SEEK_CUR) == 0 ? 0 : -1;
}
