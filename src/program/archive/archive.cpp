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
// is replaced and the link stays. Only a regular file (or a link to one)
// is an archive: anything else ends the run before the lock is taken, so
// a device is never replaced and a FIFO never blocks a run that holds
// the lock.
//
// A changing run holds an exclusive lock from before it opens the old
// archive until the run ends, so that two changing runs on one archive
// take turns and the second one works on what the first one left. The
// lock is a write lock on the lock file: the archive's file name (links
// followed) with ".LCK" appended, created 0600 beside it. Only a process
// that may create files in the archive's directory (and so could change
// the archive) can make that file, and only its owner can open it for
// writing, so a reader cannot stall the runs that change the archive.
// The file is removed when the run ends; one left by a killed run is
// taken over (it is empty, 0600 and ours), and any other file of that
// name ends the run untouched. A run that finds the lock taken says so
// once ("Waiting for another run to finish with ...") before it waits.
// No question is asked while the lock is held. Reading commands take no
// lock: they see the old or the new archive whole.
//
// The new archive is created 0600 and gets the old archive's mode, owner
// and group (where the system allows; or the mode of a newly created
// file) only when it is complete. The backup is compared with the
// archive by identity: a backup name that is the archive itself (through
// a link, say) ends the run. A copy kept only because damaged bytes were
// skipped (no B) never replaces a file: it takes the first free name of
// <backup>, <backup>.1, <backup>.2, ... and the message names it.

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

#include "program/archive/archive.h"
#include "program/cli/run_state.h"

namespace {

// Mode bits of the old archive, given to the new one; -1 when there was
// no old archive. Its owner, group and identity likewise.
int old_archive_mode = -1;
uid_t old_archive_owner = 0;
gid_t old_archive_group = 0;
dev_t old_archive_device = 0;
ino_t old_archive_inode = 0;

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

// Gives the file the old archive's owner and group where they differ from
// the new file's and the system allows it (root, or a group the user is
// in); where it does not, the file stays the run's own.
void give_old_owner(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return;
    if (status.st_uid == old_archive_owner && status.st_gid == old_archive_group) return;
    if (::fchown(fd, old_archive_owner, old_archive_group) == 0) return;
    // Not allowed to give the file away: keep at least the group.
    const int kept = ::fchown(fd, static_cast<uid_t>(-1), old_archive_group);
    static_cast<void>(kept);
}

// Makes a rename in a directory durable. Returns 0 on success. A
// directory the run may change but not read cannot be opened to sync it:
// the file system holding it (through the file just renamed) is synced
// instead.
int sync_directory(const std::string& path) {
    int fd = ::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == EACCES) {
        fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return -1;
        const int synced = ::syncfs(fd);
        return ::close(fd) == 0 && synced == 0 ? 0 : -1;
    }
    if (fd < 0) return -1;
    const int synced = ::fsync(fd);
    return ::close(fd) == 0 && synced == 0 ? 0 : -1;
}

// Copies the file `source` to a new temporary file (0600) in the
// directory of `destination`, gives it `mode` (-1: the mode of a created
// file; otherwise also the old archive's owner and group, where allowed)
// and the source's times, syncs it and renames it over `destination`
// (with `replace` false only where nothing stands there: errno is EEXIST
// otherwise). Returns 0 on success, 1 when `destination` was replaced
// but its directory could not be synced; -1 on failure, with the
// temporary copy removed and `destination` unchanged.
int copy_into_place(const std::string& source, const std::string& destination, int mode, bool replace = true) {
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
    // Only read, but a failure there is still a failure on the file
    // copied: the run does not pass it for success.
    const bool read_closed = std::fclose(in) == 0;
    bool written = read_closed && std::fflush(out) == 0 && !std::ferror(out);
    // Owner first: a change of owner clears the set-id bits.
    if (mode >= 0 && old_archive_mode >= 0) give_old_owner(::fileno(out));
    ::fchmod(::fileno(out), mode >= 0 ? static_cast<mode_t>(mode) : created_file_mode());
    const struct timespec times[2] = {status.st_atim, status.st_mtim};
    ::futimens(::fileno(out), times);
    written = written && ::fsync(::fileno(out)) == 0;
    written = std::fclose(out) == 0 && written;
    const bool placed = written && (replace ? std::rename(temp.c_str(), destination.c_str()) == 0
                                            : rename_without_replacing(temp, destination) == 0);
    if (!placed) {
        // The destination is untouched; the copy is only ours.
        const int saved_errno = errno;
        ::unlink(temp.c_str());
        forget_temp_file(temp);
        errno = saved_errno;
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
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string temp = unused_name_in(directory_of(backup));
        bool linked;
        {
            SignalsHeld held;
            linked = ::link(name.c_str(), temp.c_str()) == 0;
            if (linked) register_temp_file(temp);
        }
        if (!linked && errno == EEXIST) continue;  // taken: another name
        if (!linked) break;
        const bool renamed = std::rename(temp.c_str(), backup.c_str()) == 0;
        // Gone after the rename, except when the backup already was a
        // second name of the archive: then the rename left both names.
        // Either way the name is only ours, so the result does not matter.
        ::unlink(temp.c_str());
        forget_temp_file(temp);
        if (renamed) return sync_directory(backup);
        break;
    }
    return copy_into_place(name, backup, old_archive_mode) == 0 ? 0 : -1;
}

// Keeps the archive's current contents under the first name of `backup`,
// `backup`.1, ... `backup`.999 at which nothing stands, never replacing
// anything. Returns the name taken, or an empty string on failure.
std::string keep_copy_under_free_name(const std::string& name, const std::string& backup) {
    for (int number = 0; number < 1000; ++number) {
        const std::string candidate = number == 0 ? backup : backup + "." + std::to_string(number);
        struct stat status {};
        if (::lstat(candidate.c_str(), &status) == 0) continue;
        if (::link(name.c_str(), candidate.c_str()) == 0) return sync_directory(candidate) == 0 ? candidate : "";
        if (errno == EEXIST) continue;
        // No second name can be made here: a synced copy, put in place
        // only where nothing stands.
        if (copy_into_place(name, candidate, old_archive_mode, false) == 0) return candidate;
        if (errno != EEXIST) return "";
    }
    errno = EEXIST;
    return "";
}

// The lock file of the archive whose file (links followed) is `name`.
std::string lock_file_of(const std::string& name) { return name + ".LCK"; }

// Opens (or creates) the lock file, refusing anything but an empty
// regular file of our own with mode 0600 and one name: a file the user
// made under that name is never taken (and never removed). Returns the
// descriptor; ends the run on failure. The file is registered for
// removal only once its lock is held (lock_archive): until then it may be
// another run's. A run killed between creating and locking it leaves an
// empty file, which the next run takes over.
int open_lock_file(const std::string& lock_name) {
    int fd = ::open(lock_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    if (errno != EEXIST) fatal_error("Cannot lock archive: %s", archive.archive_name.c_str());
    // Left by another run: one that holds it now, or one that was killed.
    fd = ::open(lock_name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat status {};
    if (fd < 0 || ::fstat(fd, &status) != 0) fatal_error("Cannot lock archive: %s", archive.archive_name.c_str());
    if (!S_ISREG(status.st_mode) || status.st_size != 0 || status.st_nlink != 1 || status.st_uid != ::geteuid() ||
        (status.st_mode & 07777) != 0600) {
        ::close(fd);  // not ours; only opened
        errno = EEXIST;
        fatal_error("Cannot lock archive: %s", archive.archive_name.c_str());
    }
    return fd;
}

// Takes the changing run's exclusive lock on the archive whose file (links
// followed) is `name`, announcing once and then waiting while another
// run holds it. The lock is released when the process ends, and its file
// removed. Ends the run when the lock cannot be had.
void lock_archive(const std::string& name) {
    const std::string lock_name = lock_file_of(name);
    bool announced = false;
    for (;;) {
        const int fd = open_lock_file(lock_name);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
            if (errno != EAGAIN && errno != EACCES)
                fatal_error("Cannot lock archive: %s", archive.archive_name.c_str());
            if (!announced) {
                std::printf("Waiting for another run to finish with %s\n", archive.archive_name.c_str());
                std::fflush(stdout);  // the note only
                announced = true;
            }
            int locked;
            do {
                locked = ::fcntl(fd, F_OFD_SETLKW, &lock);
            } while (locked != 0 && errno == EINTR);
            if (locked != 0) fatal_error("Cannot lock archive: %s", archive.archive_name.c_str());
        }
        // The run that held the lock removes its file before it lets go:
        // a lock on a file no longer under the name locks nothing.
        struct stat held {};
        struct stat named {};
        // Only now is the file ours to remove: a run stopped while it
        // waited must leave the holder's file in place.
        if (::fstat(fd, &held) == 0 && ::lstat(lock_name.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino) {
            SignalsHeld held_signals;
            register_temp_file(lock_name);
            return;  // the descriptor stays open, and the lock held, until the run ends
        }
        ::close(fd);  // a stale lock, only opened
    }
}

// Ends the run unless the archive's name names nothing or a regular file
// (through links): a device, FIFO, socket or directory is never opened to
// be changed, and never replaced.
void refuse_non_regular_archive(const std::string& name) {
    struct stat status {};
    if (::stat(name.c_str(), &status) != 0 || S_ISREG(status.st_mode)) return;
    errno = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
    fatal_error("Cannot read archive: %s", name.c_str());
}

// Opens the archive for reading. Only a regular file is an archive: a
// device or pipe would be read without end or could not seek, so it ends
// the run. Opening does not block on a pipe without a writer.
// Sets a stream just made from a descriptor at its start to its start:
// from then on it knows its position, so that telling it (ftello) costs
// no system call. Returns false when the seek fails (errno tells).
bool knows_its_position(std::FILE* stream) { return ::fseeko(stream, 0, SEEK_SET) == 0; }

// The descriptor is only read, so closing it on the way to a fatal error
// needs no check.
void open_for_reading() {
    const std::string& name = archive.archive_name;
    if (archive.from_standard_input) {
        // Standard input holds the archive: no question can be answered
        // from it, so every one is answered as at the end of input.
        answer_no_from_now_on();
        const int fd = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
        struct stat status {};
        if (fd < 0 || ::fstat(fd, &status) != 0) fatal_error("Cannot read archive: %s", name.c_str());
        if (S_ISDIR(status.st_mode)) {
            ::close(fd);  // a duplicate only read from: nothing to lose
            errno = EISDIR;
            fatal_error("Cannot read archive: %s", name.c_str());
        }
        archive.read_stream = ::fdopen(fd, "rb");
        if (archive.read_stream == nullptr) {
            ::close(fd);  // a duplicate only read from: nothing to lose
            fatal_error("Cannot read archive: %s", name.c_str());
        }
        return;
    }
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
    if (!knows_its_position(archive.read_stream)) fatal_error("Cannot read archive: %s", name.c_str());
}

void open_for_changing() {
    const std::string& name = archive.archive_name;
    if (options.keep_backup && archive.backup_name == name)
        fatal_message("Cannot keep a backup of %s under its own name", name.c_str());

    // Wait for any other changing run on this archive, then read what it
    // left.
    refuse_non_regular_archive(name);
    replaced_name = follow_links(name);
    lock_archive(replaced_name);

    // Not blocking on a FIFO put in the archive's place meanwhile.
    const int old_fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (old_fd < 0) {
        // An archive that exists but cannot be read must not be replaced
        // by a new, empty one.
        if (errno != ENOENT) fatal_error("Cannot read archive: %s", name.c_str());
        if (options.show_notes) std::printf("Creating new archive: %s\n", name.c_str());
    } else {
        struct stat status {};
        if (::fstat(old_fd, &status) != 0 || !S_ISREG(status.st_mode)) {
            const int saved_errno = S_ISDIR(status.st_mode) ? EISDIR : errno == 0 ? EINVAL : errno;
            ::close(old_fd);  // only read
            errno = saved_errno == 0 ? EINVAL : saved_errno;
            fatal_error("Cannot read archive: %s", name.c_str());
        }
        const int flags = ::fcntl(old_fd, F_GETFL);
        if (flags == -1 || ::fcntl(old_fd, F_SETFL, flags & ~O_NONBLOCK) == -1 ||
            (archive.read_stream = ::fdopen(old_fd, "rb")) == nullptr) {
            const int saved_errno = errno;
            ::close(old_fd);  // only read
            errno = saved_errno;
            fatal_error("Cannot read archive: %s", name.c_str());
        }
        if (!knows_its_position(archive.read_stream)) fatal_error("Cannot read archive: %s", name.c_str());
        old_archive_mode = status.st_mode & 07777;
        old_archive_owner = status.st_uid;
        old_archive_group = status.st_gid;
        old_archive_device = status.st_dev;
        old_archive_inode = status.st_ino;
        // The backup name may reach the archive itself (a link): keeping
        // the backup there would leave the new archive as the only copy.
        struct stat backup {};
        if (options.keep_backup && ::stat(archive.backup_name.c_str(), &backup) == 0 &&
            backup.st_dev == status.st_dev && backup.st_ino == status.st_ino)
            fatal_message("Cannot keep a backup of %s under its own name", name.c_str());
    }

    const std::string& new_name = archive.new_archive_name;
    int fd;
    {
        SignalsHeld held;
        fd = ::open(new_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) register_temp_file(new_name);
    }
    archive.write_stream = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
    if (archive.write_stream == nullptr) fatal_error("Cannot create archive copy: %s", new_name.c_str());
    // One fixed buffer of 64 KiB for the run's one new archive: fewer,
    // larger writes.
    static char write_buffer[64 * 1024];
    if (std::setvbuf(archive.write_stream, write_buffer, _IOFBF, sizeof write_buffer) != 0 ||
        !knows_its_position(archive.write_stream))
        fatal_error("Cannot create archive copy: %s", new_name.c_str());
    archive.changing = true;
}

// Stamps the archive with the date and time of its newest entry. An
// archive without entries has none (a date word of 0, no day of any
// month, which would come out as 30 November 1979, outside the range the
// format holds): it takes the first moment of that range, 1 January 1980
// 00:00:00, so that it reads back as a valid date and sorts before every
// archive with an entry, and the same run makes the same file.
void stamp_archive(int fd, const DosStamp& newest) {
    constexpr std::uint16_t FIRST_DATE = (0 << 9) | (1 << 5) | 1;
    if (newest.date == 0)
        set_file_stamp(fd, FIRST_DATE, 0);
    else
        set_file_stamp(fd, newest.date, newest.time);
}

void close_after_reading() {
    if (archive.read_stream == nullptr) return;
    // Stamped through the open stream: a link put in the archive's place
    // meanwhile cannot redirect the stamp.
    if (options.special_mode) stamp_archive(::fileno(archive.read_stream), archive.newest_read);
    release_archive_input();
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
    // Owner first: a change of owner clears the set-id bits.
    if (old_archive_mode >= 0) give_old_owner(fd);
    ::fchmod(fd, old_archive_mode >= 0 ? static_cast<mode_t>(old_archive_mode) : created_file_mode());
    stamp_archive(fd, archive.newest_written);
    written = written && ::fsync(fd) == 0;
    written = std::fclose(out) == 0 && written;
    if (!written) fatal_error("Write fail (no space?)");

    // Bytes skipped over in a damaged archive (W switch) are kept in the
    // backup, as the B switch keeps the whole old archive.
    // A copy the user did not ask for (no B) replaces nothing.
    const std::string& name = archive.archive_name;
    if (had_archive && (options.keep_backup || archive.bytes_skipped)) {
        struct stat backup {};
        if (archive.backup_name == name ||
            (::stat(archive.backup_name.c_str(), &backup) == 0 && backup.st_dev == old_archive_device &&
             backup.st_ino == old_archive_inode && options.keep_backup))
            fatal_message("Cannot keep a backup of %s under its own name", name.c_str());
        std::string kept = archive.backup_name;
        if (options.keep_backup) {
            if (keep_backup_copy(replaced_name, kept) != 0)
                fatal_error("Cannot rename %s to %s", name.c_str(), kept.c_str());
        } else {
            kept = keep_copy_under_free_name(replaced_name, archive.backup_name);
            if (kept.empty()) fatal_error("Cannot rename %s to %s", name.c_str(), archive.backup_name.c_str());
        }
        std::printf("Keeping backup archive: %s\n", kept.c_str());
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

std::string unused_name_in(const std::string& directory) {
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[6];
    if (::getentropy(bytes, sizeof bytes) != 0) {
        // No entropy to be had: the time and the process, which the
        // exclusive operation that follows makes safe in any case.
        static unsigned counter = 0;
        const unsigned long seed = static_cast<unsigned long>(::time(nullptr)) ^ (static_cast<unsigned long>(::getpid()) << 16) ^ ++counter * 2654435761u;
        for (std::size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(seed >> (i * 5));
    }
    std::string name = (directory.empty() ? std::string(".") : directory) + "/.voq";
    for (unsigned char byte : bytes) name += letters[byte % (sizeof letters - 1)];
    return name;
}

std::string lock_file_name(const std::string& archive_name) { return lock_file_of(follow_links(archive_name)); }

int rename_without_replacing(const std::string& source, const std::string& destination) {
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return -1;
    // The file system cannot rename without replacing: a second name is
    // made (refused where something stands), then the first one dropped.
    if (::link(source.c_str(), destination.c_str()) != 0) return -1;
    // Both names now hold the file; the source name is only ours.
    ::unlink(source.c_str());
    return 0;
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
        // A short count is the end of the file unless the stream says a
        // read failed.
        if (std::ferror(source)) fatal_error("Unexpected EOF copying archive");
        if (got < block) fatal_message("Unexpected EOF copying archive");
    }
}

int skip_bytes(std::FILE* stream, std::int64_t count) {
    return ::fseeko(stream, static_cast<off_t>(count), SEEK_CUR) == 0 ? 0 : -1;
}
