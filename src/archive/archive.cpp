// Opening and closing archives, for reading and for changing.
//
// A changing command never writes into the archive itself: it writes a
// complete new archive under new_archive_name, and close_archive puts it
// in the old one's place. The replacement is atomic: the new archive is
// flushed and synced, then renamed over the archive's name, so that at
// every moment that name holds either the complete old archive or the
// complete new one, even if the process is killed. With the B switch the
// old archive is first linked (or copied) to the backup name; it is never
// deleted before the new one has taken its place. When the temporary
// directory lies on another file system, the new archive is first copied
// next to the archive and renamed from there.

#include <fcntl.h>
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

// Mode bits a file created now gets: 0666 less the process's umask.
mode_t created_file_mode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// The directory part of a path ("." when there is none).
std::string directory_of(const std::string& path) {
    std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Makes a rename in a directory durable. Failures are ignored: the
// rename itself has already happened.
void sync_directory(const std::string& path) {
    int fd = ::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Copies the file `source` to a new temporary file in the directory of
// `destination`, syncs it and renames it over `destination`. Returns 0 on
// success; on failure the temporary copy is removed and `destination` is
// unchanged.
int copy_into_place(const std::string& source, const std::string& destination, int mode) {
    struct stat status {};
    if (::stat(source.c_str(), &status) != 0) return -1;
    std::string temp = directory_of(destination) + "/.voqXXXXXX";
    int fd;
    {
        SignalsHeld held;
        fd = ::mkstemp(temp.data());
        if (fd < 0) return -1;
        register_temp_file(temp);
    }
    std::FILE* out = ::fdopen(fd, "wb");
    std::FILE* in = std::fopen(source.c_str(), "rb");
    if (out == nullptr || in == nullptr) {
        if (in != nullptr) std::fclose(in);
        if (out != nullptr) std::fclose(out); else ::close(fd);
        ::unlink(temp.c_str());
        forget_temp_file(temp);
        return -1;
    }
    copy_bytes(in, out, status.st_size);
    std::fclose(in);
    bool written = std::fflush(out) == 0 && ::fsync(::fileno(out)) == 0;
    ::fchmod(::fileno(out), mode >= 0 ? static_cast<mode_t>(mode) : created_file_mode());
    written = std::fclose(out) == 0 && written;
    if (!written || std::rename(temp.c_str(), destination.c_str()) != 0) {
        ::unlink(temp.c_str());
        forget_temp_file(temp);
        return -1;
    }
    forget_temp_file(temp);
    sync_directory(destination);
    return 0;
}

// Puts `source` in the place of `destination` atomically: a rename, or a
// copy next to the destination and a rename when the two lie on
// different file systems. The source is gone afterwards. Returns 0 on
// success.
int replace_file(const std::string& source, const std::string& destination, int mode) {
    if (std::rename(source.c_str(), destination.c_str()) == 0) {
        sync_directory(destination);
        return 0;
    }
    if (errno != EXDEV) return -1;
    if (copy_into_place(source, destination, mode) != 0) return -1;
    ::unlink(source.c_str());
    return 0;
}

// Makes `backup` a second name of the archive's current contents, without
// ever removing the archive's own name. Returns 0 on success.
int keep_backup_copy(const std::string& name, const std::string& backup) {
    ::unlink(backup.c_str());
    if (::link(name.c_str(), backup.c_str()) == 0) return 0;
    return copy_into_place(name, backup, old_archive_mode);
}

// Opens the archive for reading. Only a regular file is an archive: a
// device or pipe would be read without end or could not seek, so it ends
// the run. Opening does not block on a pipe without a writer.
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
        fd = ::open(new_name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
        if (fd >= 0) register_temp_file(new_name);
    }
    archive.write_stream = fd >= 0 ? ::fdopen(fd, "w+b") : nullptr;
    if (archive.write_stream == nullptr) fatal_error("Cannot create archive copy: %s", new_name.c_str());
    archive.changing = true;
}

void close_after_reading() {
    if (archive.read_stream == nullptr) return;
    std::fclose(archive.read_stream);
    archive.read_stream = nullptr;
    if (options.special_mode)
        set_file_stamp(archive.archive_name, archive.newest_read.date, archive.newest_read.time);
}

void close_after_changing() {
    const bool had_archive = archive.read_stream != nullptr;
    close_after_reading();

    // The end marker is the last thing written: cut off anything after it
    // (bytes an encoder wrote beyond the final member during analysis).
    std::FILE* out = archive.write_stream;
    archive.write_stream = nullptr;
    bool written = std::fflush(out) == 0;
    off_t end = ::ftello(out);
    if (written && end >= 0) written = ::ftruncate(::fileno(out), end) == 0;
    if (old_archive_mode >= 0) ::fchmod(::fileno(out), static_cast<mode_t>(old_archive_mode));
    written = written && ::fsync(::fileno(out)) == 0;
    written = std::fclose(out) == 0 && written;
    if (!written) fatal_error("Write fail (no space?)");

    const std::string& name = archive.archive_name;
    if (had_archive && options.keep_backup) {
        if (keep_backup_copy(name, archive.backup_name) != 0)
            fatal_error("Cannot rename %s to %s", name.c_str(), archive.backup_name.c_str());
        std::printf("Keeping backup archive: %s\n", archive.backup_name.c_str());
    }
    if (replace_file(archive.new_archive_name, name, old_archive_mode) != 0)
        fatal_error("Cannot move %s to %s", archive.new_archive_name.c_str(), name.c_str());
    forget_temp_file(archive.new_archive_name);
    archive.changing = false;

    set_file_stamp(name, archive.newest_written.date, archive.newest_written.time);
}

}  // namespace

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

void skip_bytes(std::FILE* stream, std::int64_t count) { ::fseeko(stream, static_cast<off_t>(count), SEEK_CUR); }
