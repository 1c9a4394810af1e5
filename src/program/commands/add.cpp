// The A, M, U and F commands: putting files into an archive.
//
// Every name argument is expanded into files by scan_directory. The files
// found are sorted by their base name (the entry name), filtered and
// checked for duplicates before the archive is touched. The archive is
// then rebuilt in one forward pass: the old entries stand in ascending
// name order, the new files come in ascending name order, and each file's
// walk copies the old entries that sort before it, drops the one it
// replaces, and leaves the rest for the next file or the final copy.
//
//   A  adds every file, replacing entries of the same name
//   M  as A, then deletes the source files once the new archive is in place
//   U  adds new files, replaces an entry only with a strictly newer file
//   F  replaces an entry only with a strictly newer file, adds nothing new
//
// Nothing is lost on the way. The archive, its backup and the run's own
// temporary files are never added, whatever name reaches them: they are
// recognised by device and inode, besides their names. A file that cannot
// be read to its end, or reads differently the second time, gives no
// member: its old entry stays and M keeps it. M deletes a file only when,
// after the new archive is in place, it is still the file that was read
// (same device, inode, size, modification and change time). To close the
// window between that check and the removal, the file is first renamed
// aside within its directory, checked there by identity, and only then
// removed; a file that changed is put back under its name.
//
// A file whose base name is longer than 12 characters is offered to the
// user cut to 12 characters; the questions are all asked before the
// archive is locked, so that no run waits on the user while holding the
// lock. The cut name is not sorted again, so it is accepted only when it
// sorts after every name already placed in the new archive or claimed by
// an earlier file; otherwise the file is skipped with a counted error, so
// that no entry name is ever repeated or out of order.
//
// When names were given and not one of them matched a file, nothing is
// added and the run counts an error (unless W, which counts nothing about
// names and files); a name that matches nothing beside names that did is
// only reported. A directory that cannot be read is a counted error like
// a file that cannot be read, never "no match".
//
// With workers (VOQ_JOBS above 1 and at least two files), the main thread
// looks ahead over the sorted files: it opens and checks the next ones
// silently and hands the ones that can be added to the workers, a run of
// small files to one job, which codes them one after the other into one
// staging. When the walk reaches a file, everything happens as without
// workers (the same messages at the same places, the same questions and
// decisions); only where the member would be packed, the main thread
// waits for the file's job and writes its header and staged bytes. A file
// the walk does not add is dropped from its job (the worker is told to
// leave it) and closed once the job has been taken back. A job that could
// not finish cleanly (its staging could not take the bytes) is only a
// lost cache: each of its files left without staged bytes is packed again
// from its start by the main thread, the old way. Files larger than
// INLINE_SIZE are always packed by the main thread while the workers code
// the files after them.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "program/archive/archive.h"
#include "program/cli/names.h"
#include "program/cli/run_state.h"
#include "program/cli/scan.h"
#include "program/cli/staging.h"
#include "program/cli/startup.h"
#include "program/cli/workers.h"
#include "program/commands/pack.h"
#include "program/commands/commands.h"
#include "program/commands/select.h"

namespace {

// Longest entry name an archive header holds.
constexpr std::size_t MAX_ENTRY_NAME = 12;

// Largest file the header's signed 32-bit length and size can describe.
constexpr std::int64_t MAX_MEMBER_LENGTH = INT32_MAX;

// The file as it was when it was opened for reading.
struct FileSnapshot {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    struct timespec modified {};
    struct timespec changed {};
};

// One file found by the scans.
struct FoundFile {
    std::string full_name;  // directory part of the argument + entry name
    std::string base_name;  // the entry name (no directory)
    FileSnapshot read_as;   // filled when the file is opened for adding
    bool cut_accepted = false;  // the user agreed to cut a long base name
};

// What one call of add_file did with its file.
enum class AddResult { handled, rejected };

// The old archive's entries, read one ahead: the header that ended a
// file's walk is kept here, with read_stream at its coded bytes, and is
// the first one the next walk looks at, together with its method, which
// writing a new entry in between changes. Each header is read once, and
// the end marker is never read past.
struct OldEntries {
    EntryHeader held;
    std::uint8_t held_method = 0;
    bool holding = false;
    bool ended = false;
};
OldEntries old_entries;

// The greatest entry name placed in the new archive or claimed by a new
// file so far. A name cut at the truncation question must sort after it.
std::string last_placed_name;

// Files larger than this are packed by the main thread when the walk
// reaches them instead of on a worker: their coded bytes would go through
// a spill file (a second copy on disk, written and read back) while the
// main thread had nothing to do but wait; packing them in place keeps the
// main thread busy while the workers code the files after them. (Smaller
// files past STAGING_MEMORY still spill; their copy on disk is small.)
constexpr off_t INLINE_SIZE = 4 * 1024 * 1024;

// A job codes a run of files: up to GROUP_FILES of them while their
// sizes add up to no more than GROUP_BYTES (a larger file has a job of its
// own), one after the other into one staging, so that handing a job out
// and taking it back is paid once for many small files, not for each.
constexpr std::size_t GROUP_FILES = 32;
constexpr off_t GROUP_BYTES = 128 * 1024;

// One file of a job.
struct CodingMember {
    std::FILE* source = nullptr;      // set before the job is handed out
    std::atomic<bool> cancel{false};  // the walk leaves the file out: the worker leaves it
    bool close_later = false;         // (main thread) left out while handed out: closed once taken back
    StagedMember staged;              // the worker's result
};

// The coding of a run of files on a worker: their open sources, the one
// staging their coded bytes go to in order, and what the worker made of
// each. Owned by the command for the whole run, so that a worker never
// outlives what it uses. Only the members, the staging and coded are the
// worker's while the job is handed out; the rest is the main thread's.
struct CodingJob : WorkerJob {
    std::size_t count = 0;     // members, set before the job is handed out
    std::size_t passed = 0;    // members the walk is done with
    bool live = false;         // it has members the walk has not passed
    bool handed_out = false;   // submitted, not yet withdrawn or waited for
    bool in_place = false;     // withdrawn unstarted: its files are packed by write_entry
    std::atomic<bool> coded{false};  // set by the worker once every member's result holds
    Staging staging;
    CodingMember members[GROUP_FILES];
};

// What planning found for one file, before the walk reaches it.
enum class FileCheck : std::uint8_t { unplanned, unopened, archive_file, too_large, fine };

struct PlannedFile {
    FileCheck check = FileCheck::unplanned;
    std::FILE* file = nullptr;   // open while check is fine
    struct stat status {};       // the open file's status (not for unopened)
    bool ahead = false;          // file opened by plan_ahead: counted in lookahead.open_files
    CodingJob* job = nullptr;    // the job coding the file, until the walk is done with it
    std::size_t member = 0;      // the file's place in the job
};

// The workers' side of the run: their coding contexts (one more for the
// main thread, which codes queued jobs itself while it would otherwise
// wait) and settings (set before the first job and not changed while any
// runs), the job slots, used in turn and freed in the same order as the
// walk passes their last members, and the plans of the files in the
// window (file i uses plan i % window; without workers there is one).
struct Lookahead {
    PackSettings settings;
    PackContext* contexts[MAX_WORKERS + 1] = {};
    unsigned context_count = 0;
    // A plain pointer: a run ended by a fatal error leaves the slots (and
    // the staging memory they hold) to the exit, never to a destructor
    // that could run while a worker still looked at them.
    CodingJob* slots = nullptr;
    std::size_t job_count = 0;    // slots: two jobs per worker
    std::size_t next_job = 0;     // jobs formed so far; the next takes slot next_job % job_count
    std::size_t group_files = 1;  // most members of one job (GROUP_FILES, fewer where files are few)
    // The files planned ahead of the walk: at most window of them, and at
    // most window open at once (window_for says how many). 0: no workers,
    // every file is packed in place.
    std::size_t window = 0;
    std::size_t open_files = 0;        // files plan_ahead opened that are not closed yet
    std::vector<PlannedFile> planned;  // window plans, or one without workers
    std::size_t next_plan = 0;   // the first file not looked at by plan_ahead
    std::size_t next_group = 0;  // the first planned file not yet looked at for a job
};
Lookahead lookahead;

// Identity of a run's own temporary file, to keep it out of the archive.
struct FileIdentity {
    dev_t device;
    ino_t inode;
};

// ============================================================================
// Helpers
// ============================================================================

void note_placed(std::string_view name) {
    if (name > last_placed_name) last_placed_name = name;
}

// Next old entry header, or false at the end of the old archive.
bool next_old_entry(EntryHeader& header) {
    if (old_entries.holding) {
        header = old_entries.held;
        current_method = old_entries.held_method;
        old_entries.holding = false;
        return true;
    }
    if (old_entries.ended) return false;
    if (read_header(header, archive.read_stream)) return true;
    old_entries.ended = true;
    return false;
}

// Gives back the header just taken, to be looked at again by the next walk.
void hold_old_entry(const EntryHeader& header) {
    old_entries.held = header;
    old_entries.held_method = current_method;
    old_entries.holding = true;
}

// Carries one old entry over unchanged: its header, then its coded bytes.
void copy_entry(const EntryHeader& header) {
    write_header(header, archive.write_stream);
    copy_entry_bytes(archive.write_stream, header.size);
    note_placed(entry_name(header));
}

// True when the path's status can be read and it names a directory.
bool is_directory(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// A path text with its leading "./" steps removed, so that "./X" and "X"
// compare equal.
std::string_view without_dot_steps(std::string_view path) {
    while (path.size() > 2 && path[0] == '.' && path[1] == '/') {
        path.remove_prefix(2);
        while (!path.empty() && path[0] == '/') path.remove_prefix(1);
    }
    return path;
}

// The run's own temporary files: the reserved file and every name derived
// from it (the new archive, the conversion and the run scratch files).
struct ReservedFiles {
    std::vector<std::string> names;
    std::vector<FileIdentity> identities;
};

// The archive's own files are among them by identity: whatever name the
// scans reach the archive (or the file a link in its place names), its
// backup or its lock file by, it is never added.
ReservedFiles reserved_files() {
    ReservedFiles reserved;
    for (const std::string* name : {&archive.archive_name, &archive.backup_name}) {
        struct stat status {};
        if (::stat(name->c_str(), &status) == 0) reserved.identities.push_back({status.st_dev, status.st_ino});
    }
    {
        std::string lock_name = lock_file_name(archive.archive_name);
        struct stat status {};
        if (::lstat(lock_name.c_str(), &status) == 0) reserved.identities.push_back({status.st_dev, status.st_ino});
        reserved.names.push_back(std::move(lock_name));
    }
    if (temp_prefix.empty()) return reserved;
    for (const char* suffix : {"", ".voq", ".CVT", ".RUN"}) {
        std::string name = temp_prefix + suffix;
        struct stat status {};
        if (::stat(name.c_str(), &status) == 0) reserved.identities.push_back({status.st_dev, status.st_ino});
        reserved.names.push_back(std::move(name));
    }
    return reserved;
}

// Identities of the old and the new archive as opened for this run, taken
// once by note_archive_files after open_archive(1).
FileIdentity archive_files[2] = {};
int archive_file_count = 0;

void note_archive_files() {
    archive_file_count = 0;
    for (std::FILE* stream : {archive.read_stream, archive.write_stream}) {
        struct stat status {};
        if (stream != nullptr && ::fstat(::fileno(stream), &status) == 0)
            archive_files[archive_file_count++] = {status.st_dev, status.st_ino};
    }
}

// True when the open file is the old archive or the new one (the archive
// may have been replaced by another run since the files were filtered).
bool is_archive_file(const struct stat& file) {
    for (int i = 0; i < archive_file_count; ++i)
        if (archive_files[i].device == file.st_dev && archive_files[i].inode == file.st_ino) return true;
    return false;
}

bool same_time(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// True when the file at path (links followed, as when it was opened) is
// still the one that was read: its identity, size and both times.
bool unchanged_since_read(const std::string& path, const FileSnapshot& read_as) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && status.st_dev == read_as.device &&
           status.st_ino == read_as.inode && status.st_size == read_as.size &&
           same_time(status.st_mtim, read_as.modified) && same_time(status.st_ctim, read_as.changed);
}

// What became of a file M was to delete.
enum class Deletion { deleted, changed, failed };

// Deletes the file that was read, and nothing else: checks it, renames it
// aside to a fresh name in its own directory, checks that what was moved
// is the same file (a file renamed into place after the first check is
// caught here; the rename itself sets the change time, so only identity,
// size and modification time are compared there), then removes it. A file
// that changed is put back under its name, never over a file that has
// appeared there meanwhile (it then keeps the temporary name, reported).
Deletion delete_if_unchanged(const std::string& path, const FileSnapshot& read_as) {
    if (!unchanged_since_read(path, read_as)) return Deletion::changed;
    const std::size_t slash = path.find_last_of('/');
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    // Held from the rename to the removal or the return: no signal leaves
    // the file under the temporary name.
    SignalsHeld held;
    std::string aside;
    for (int attempt = 0;; ++attempt) {
        aside = unused_name_in(directory);
        if (rename_without_replacing(path, aside) == 0) break;
        if (errno != EEXIST || attempt == 100) return Deletion::failed;
    }
    struct stat status {};
    if (::stat(aside.c_str(), &status) == 0 && status.st_dev == read_as.device && status.st_ino == read_as.inode &&
        status.st_size == read_as.size && same_time(status.st_mtim, read_as.modified))
        return ::unlink(aside.c_str()) == 0 ? Deletion::deleted : Deletion::failed;
    if (rename_without_replacing(aside, path) != 0 && options.show_warnings)
        std::printf("File kept as %s\n", aside.c_str());
    return Deletion::changed;
}

// status is the path's status (links followed), nullptr when it has none.
bool is_reserved(const std::string& path, const ReservedFiles& reserved, const struct stat* status) {
    const std::string_view text = without_dot_steps(path);
    for (const std::string& name : reserved.names)
        if (text == without_dot_steps(name)) return true;
    if (status == nullptr) return false;
    for (const FileIdentity& identity : reserved.identities)
        if (identity.device == status->st_dev && identity.inode == status->st_ino) return true;
    return false;
}

// True when the full name must never become a member: the archive, its
// backup and its new archive (by exact name), the run's temporary files
// (by name or identity), and directories. One status query per name.
bool is_excluded(const std::string& full_name, const ReservedFiles& reserved) {
    if (full_name == archive.archive_name || full_name == archive.new_archive_name ||
        full_name == archive.backup_name)
        return true;
    struct stat status {};
    const bool known = ::stat(full_name.c_str(), &status) == 0;
    return is_reserved(full_name, reserved, known ? &status : nullptr) || (known && S_ISDIR(status.st_mode));
}

// Length the file will have as a member: its size, plus one CR for every
// LF in text mode. Counts the LFs only when they could matter, reading the
// file through input_buffer and rewinding it.
std::int64_t member_length(std::FILE* file, std::int64_t size) {
    if (options.image_mode || size + size <= MAX_MEMBER_LENGTH) return size;
    std::int64_t length = size;
    std::size_t n;
    while ((n = std::fread(input_buffer, 1, BLOCK_SIZE, file)) > 0) {
        for (std::size_t i = 0; i < n; ++i) length += input_buffer[i] == '\n';
        if (length > MAX_MEMBER_LENGTH) break;
    }
    std::rewind(file);
    return length;
}

// True when the file's size (status of the open file) fits the header's
// 32-bit fields.
bool fits_member(std::FILE* file, const struct stat& status) {
    const std::int64_t size = status.st_size;
    if (size > MAX_MEMBER_LENGTH) return false;
    return member_length(file, size) <= MAX_MEMBER_LENGTH;
}

// Asks about a base name longer than 12 characters, before the archive is
// locked: with W it is skipped, otherwise the user is asked whether to
// cut it to 12 characters. Returns true when the cut is accepted.
bool ask_to_cut_long_name(const std::string& base_name) {
    if (!options.show_warnings) {
        if (options.show_notes) std::printf("Skipping file: %s - name too long.\n", base_name.c_str());
        return false;
    }
    std::printf("WARNING: File %s name too long!\n", base_name.c_str());
    const std::string cut = base_name.substr(0, MAX_ENTRY_NAME);
    std::string prompt = "  Truncate to " + cut + " (y/n)? ";
    if (ask_yes_no(prompt.c_str()) != 'Y') {
        std::printf("Skipping...\n");
        return false;
    }
    return true;
}

// Cuts an accepted long base name to 12 characters when the cut name
// sorts after every name placed so far; otherwise the file is skipped
// with a counted error. Returns true when the cut name is to be used.
bool cut_long_name(std::string& base_name) {
    const std::string cut = base_name.substr(0, MAX_ENTRY_NAME);
    if (cut <= last_placed_name) {
        if (options.show_warnings)
            std::printf("Skipping file: %s - name %s is taken or out of order.\n", base_name.c_str(), cut.c_str());
        ++error_count;
        return false;
    }
    base_name = cut;
    return true;
}

void print_progress(const char* action, const std::string& base_name) {
    if (!options.show_notes) return;
    std::printf("%s %-12s   ", action, base_name.c_str());
    flush_progress();
}

// Writes the file as a new entry at the new archive's end: the final
// header then the coded bytes where they fit the hold; else a provisional
// header of full length, the coded bytes, then the final header over the
// provisional one. Returns false when the file could not be read
// consistently; the new archive then stands where the entry would have
// begun, and what was written of it is covered by later writes or cut
// off when the archive is closed. A failed write or seek ends the run.
// With notes given, pack_member's notes go there instead of standard output.
bool write_entry(std::FILE* file, EntryHeader& header, PackNotes* notes = nullptr) {
    std::FILE* out = archive.write_stream;
    const off_t header_position = ::ftello(out);
    if (header_position < 0) fatal_error("Write fail");
    current_method = SQUASHED;
    bool header_written = false;
    if (pack_member(file, out, header, &header_written, notes) != 0) {
        if (::fseeko(out, header_position, SEEK_SET) != 0) fatal_error("Write fail");
        return false;
    }
    if (!header_written) {
        if (::fseeko(out, header_position, SEEK_SET) != 0) fatal_error("Write fail");
        write_header(header, out);
        if (skip_bytes(out, header.size) != 0) fatal_error("Write fail");
    }
    note_placed(entry_name(header));
    return true;
}

// A file whose reading failed: the progress line is ended, the failure
// reported, and always counted.
void report_unreadable(const std::string& full_name) {
    if (options.show_notes) std::printf("\n");
    if (options.show_warnings) std::printf("Cannot read file: %s\n", full_name.c_str());
    ++error_count;
}

// ============================================================================
// One file
// ============================================================================

// Opens a regular file for reading and fills status with its status (the
// one query of the open file); anything else (a FIFO, a device, a
// socket), or a file whose status cannot be had, gives nullptr like a
// file that cannot be opened, without waiting for a writer on the other
// end of a FIFO. O_NONBLOCK stays set: it changes nothing for a regular
// file. The stream reads straight into the caller's blocks (no buffer of
// its own, so no status query for its size).
// A source file is only ever read, so here and in add_file closing it
// needs no check.
std::FILE* open_regular_file(const std::string& path, struct stat& status) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);  // only opened for reading: nothing to lose
        return nullptr;
    }
    std::FILE* file = ::fdopen(fd, "rb");
    if (file == nullptr) {
        ::close(fd);
        return nullptr;
    }
    std::setvbuf(file, nullptr, _IONBF, 0);
    return file;
}

// Opens the file and checks it as add_file needs it, silently: the
// messages are add_file's, when it reaches the file. Returns false, with
// nothing done, when a file opened ahead of the walk finds the process
// out of descriptors: the walk then opens it itself when it gets there.
bool plan_file(const std::string& full_name, PlannedFile& plan, bool ahead) {
    errno = 0;
    std::FILE* file = open_regular_file(full_name, plan.status);
    if (file == nullptr) {
        if (ahead && (errno == EMFILE || errno == ENFILE)) return false;
        plan.check = FileCheck::unopened;
        return true;
    }
    // The source was only opened for reading: closing it can lose nothing.
    if (is_archive_file(plan.status)) {
        std::fclose(file);
        plan.check = FileCheck::archive_file;
        return true;
    }
    if (!fits_member(file, plan.status)) {
        std::fclose(file);
        plan.check = FileCheck::too_large;
        return true;
    }
    plan.file = file;
    plan.check = FileCheck::fine;
    return true;
}

// Runs on a worker (or on the main thread for a job it took back): codes
// the job's files one after the other into its staging. A file the walk
// has left out is passed over; once the staging has failed, the files
// after it are left to the main thread.
void code_job(WorkerJob& work, unsigned worker) {
    auto& job = static_cast<CodingJob&>(work);
    PackContext& context = *lookahead.contexts[worker];
    staging_clear(job.staging);
    bool staging_lost = false;
    for (std::size_t k = 0; k < job.count; ++k) {
        CodingMember& member = job.members[k];
        if (staging_lost || member.cancel.load(std::memory_order_relaxed) || workers_stopping()) {
            member.staged = StagedMember{};  // stopped: nothing holds
            continue;
        }
        pack_onto_staging(context, lookahead.settings, member.source, job.staging, &member.cancel, member.staged);
        staging_lost = member.staged.result == StagedResult::staging_failed;
    }
    job.coded.store(true, std::memory_order_release);
}

// Closes a source file; one opened by plan_ahead leaves room for another.
// A source is only ever read: closing it can lose nothing.
void close_source(std::FILE*& file, bool ahead) {
    if (file == nullptr) return;
    std::fclose(file);  // only ever read: nothing to lose
    file = nullptr;
    if (ahead) --lookahead.open_files;
}

// Takes a job back that the walk has passed every member of (the ones it
// left out are cancelled, so a worker that has it stops soon), closes the
// files it left out, and frees the slot.
void retire_job(CodingJob& job) {
    if (job.handed_out) {
        job.handed_out = false;
        if (!workers_withdraw(job)) workers_wait(job);
    }
    for (std::size_t k = 0; k < job.count; ++k) {
        CodingMember& member = job.members[k];
        if (member.close_later) close_source(member.source, true);
        member.close_later = false;
        member.source = nullptr;
    }
    job.live = false;
}

// Hands a job just filled to the workers.
void hand_out(CodingJob& job) {
    job.work = code_job;
    job.coded.store(false, std::memory_order_relaxed);
    job.in_place = false;
    job.handed_out = true;
    workers_submit(job);
}

// Plans the files from the walk's position up to the window's end, and
// gives the files after the walk's own that a worker can pack to jobs, in
// order: a run of small files to one job. Files that find no free slot
// wait, planned, for the next call; the walk packs one it reaches first.
void plan_ahead(const std::vector<FoundFile>& files, std::size_t position) {
    const std::size_t end = std::min(files.size(), position + lookahead.window);
    // Files before the walk's position are done with (planned by the walk
    // itself when the descriptors ran out).
    if (lookahead.next_plan < position) lookahead.next_plan = position;
    for (; lookahead.next_plan < end && lookahead.open_files < lookahead.window; ++lookahead.next_plan) {
        const std::size_t i = lookahead.next_plan;
        PlannedFile& plan = lookahead.planned[i % lookahead.planned.size()];
        if (plan.check != FileCheck::unplanned) continue;
        if (!plan_file(files[i].full_name, plan, true)) break;
        plan.ahead = plan.file != nullptr;
        if (plan.ahead) ++lookahead.open_files;
    }
    // The walk's own file is packed in place when it has no job yet: a job
    // made for it now would only be waited for at once.
    if (lookahead.next_group <= position) lookahead.next_group = position + 1;
    CodingJob* forming = nullptr;
    off_t bytes = 0;
    for (; lookahead.next_group < lookahead.next_plan; ++lookahead.next_group) {
        PlannedFile& plan = lookahead.planned[lookahead.next_group % lookahead.planned.size()];
        if (plan.check != FileCheck::fine || plan.status.st_size > INLINE_SIZE) continue;
        const off_t size = plan.status.st_size;
        if (forming != nullptr && (forming->count == lookahead.group_files || bytes + size > GROUP_BYTES)) {
            hand_out(*forming);
            forming = nullptr;
        }
        if (forming == nullptr) {
            CodingJob& slot = lookahead.slots[lookahead.next_job % lookahead.job_count];
            if (slot.live) break;
            ++lookahead.next_job;
            slot.count = 0;
            slot.passed = 0;
            slot.live = true;
            forming = &slot;
            bytes = 0;
        }
        CodingMember& member = forming->members[forming->count];
        member.source = plan.file;
        member.cancel.store(false, std::memory_order_relaxed);
        member.close_later = false;
        plan.job = forming;
        plan.member = forming->count++;
        bytes += size;
    }
    if (forming != nullptr) hand_out(*forming);
}

// Closes a planned file the walk is done with. A worker may still read a
// file whose job is handed out: it is told to leave the file, which is
// closed when the job is taken back. The job is retired with the last of
// its files.
void close_planned(PlannedFile& plan) {
    CodingJob* job = plan.job;
    plan.job = nullptr;
    if (job != nullptr && job->handed_out) {
        CodingMember& member = job->members[plan.member];
        member.cancel.store(true, std::memory_order_relaxed);
        member.close_later = true;
        plan.file = nullptr;  // the member's now
    }
    close_source(plan.file, plan.ahead);
    if (job != nullptr && ++job->passed == job->count) retire_job(*job);
}

// Copying staged bytes to the new archive: a failed write of the archive
// is told apart from a failed reading of the staging.
struct ArchiveSink {
    std::FILE* out;
    bool failed = false;
    int saved_errno = 0;
};

int write_archive(void* context, const std::uint8_t* bytes, std::size_t count) {
    auto& sink = *static_cast<ArchiveSink*>(context);
    errno = 0;
    if (std::fwrite(bytes, 1, count, sink.out) == count) return 0;
    sink.failed = true;
    sink.saved_errno = errno == 0 ? EIO : errno;
    errno = sink.saved_errno;
    return -1;
}

// Progress notes on standard output, as pack_member prints them: a failed
// write of standard output is caught where the run ends (its flush and
// error indicator are checked), as for every other line printed.
void print_notes(const PackNotes& notes) {
    if (notes.length == 0) return;
    std::fwrite(notes.text, 1, notes.length, stdout);
    flush_progress();
}

// Writes the file as a new entry from its job, once the job is done (one
// that no worker has started yet is taken back and packed here): the
// notes the packing made, the final header, the staged bytes and the done
// line, as write_entry gives them. Returns false when the worker found
// the file unreadable, as write_entry does. Where the job could not
// finish (its staging failed) or its bytes cannot be read back, the file
// is packed again from its start by write_entry. A failed write ends the
// run.
bool write_staged_entry(PlannedFile& plan, EntryHeader& header) {
    CodingJob& job = *plan.job;
    if (job.handed_out) {
        job.handed_out = false;
        if (workers_withdraw(job)) {
            // No worker has started the job: its files have not been read,
            // and each is packed here, when the walk reaches it.
            job.in_place = true;
        } else {
            // While a worker codes this job, the main thread codes the next
            // queued ones into their stagings itself rather than sleep.
            const std::size_t slot = static_cast<std::size_t>(&job - lookahead.slots);
            while (!job.coded.load(std::memory_order_acquire)) {
                CodingJob* next = nullptr;
                for (std::size_t d = 1; d < lookahead.job_count && next == nullptr; ++d) {
                    CodingJob& other = lookahead.slots[(slot + d) % lookahead.job_count];  // in file order
                    if (other.handed_out && workers_withdraw(other)) next = &other;
                }
                if (next == nullptr) break;
                next->handed_out = false;
                code_job(*next, lookahead.context_count - 1);
            }
            workers_wait(job);
        }
    }
    if (job.in_place) return write_entry(plan.file, header);
    const StagedMember& member = job.members[plan.member].staged;
    if (member.result == StagedResult::unreadable) {
        print_notes(member.notes);
        return false;
    }
    const std::uint64_t from = member.staged_at;
    const std::uint64_t to = from + static_cast<std::uint64_t>(member.size);
    const bool staged = member.result == StagedResult::done && to <= staged_size(job.staging);
    if (!staged) {
        if (::fseeko(plan.file, 0, SEEK_SET) != 0) return false;
        std::clearerr(plan.file);
        return write_entry(plan.file, header);
    }
    std::FILE* out = archive.write_stream;
    const off_t header_position = ::ftello(out);
    if (header_position < 0) fatal_error("Write fail");
    print_notes(member.notes);
    header.crc = member.crc;
    header.length = member.length;
    header.size = member.size;
    current_method = member.method;
    write_header(header, out);
    ArchiveSink sink{out};
    if (staging_copy(job.staging, from, to, ByteSink{write_archive, &sink}) != 0) {
        if (sink.failed) {
            errno = sink.saved_errno;
            fatal_error("Write failed");
        }
        // The staging could not be read back: the member is made again
        // here, its notes already printed.
        if (::fseeko(out, header_position, SEEK_SET) != 0) fatal_error("Write fail");
        if (::fseeko(plan.file, 0, SEEK_SET) != 0) return false;
        std::clearerr(plan.file);
        PackNotes again;
        if (!write_entry(plan.file, header, &again)) return false;
    } else {
        note_placed(entry_name(header));
    }
    print_done_note(header);
    return true;
}

// Puts one file into the new archive, with the archive open for changing.
// Returns handled when the file was added, replaced its entry, or was left
// out because it is not newer than its entry or (F) has no entry; returns
// rejected when it cannot be read, is too large, or its long name is not
// used. May cut base_name to 12 characters.
// The file is opened and checked here unless plan_ahead did it already.
AddResult add_file(const std::string& full_name, std::string& base_name, FileSnapshot& read_as, bool cut_accepted,
                   bool update, bool freshen, PlannedFile& plan) {
    if (plan.check == FileCheck::unplanned) plan_file(full_name, plan, false);
    if (plan.check == FileCheck::unopened) {
        if (options.show_warnings) {
            std::printf("Cannot read file: %s\n", full_name.c_str());
            ++error_count;
        }
        return AddResult::rejected;
    }
    if (plan.check == FileCheck::archive_file) return AddResult::rejected;
    const struct stat& status = plan.status;
    read_as = {status.st_dev, status.st_ino, status.st_size, status.st_mtim, status.st_ctim};
    if (plan.check == FileCheck::too_large) {
        if (options.show_warnings) {
            std::printf("File too large: %s\n", full_name.c_str());
            ++error_count;
        }
        return AddResult::rejected;
    }
    if (base_name.size() > MAX_ENTRY_NAME && !(cut_accepted && cut_long_name(base_name))) {
        close_planned(plan);
        return AddResult::rejected;
    }

    EntryHeader header;
    std::memcpy(header.name, base_name.data(), base_name.size());
    get_file_stamp(status, header.date, header.time);
    const DosStamp stamp{header.date, header.time};

    // Walk the old entries up to the first one that does not sort before
    // the file; copy those before it. Without an old archive there are none.
    EntryHeader old;
    bool more = false;
    while ((more = next_old_entry(old))) {
        const std::string_view old_name = entry_name(old);
        if (old_name == base_name && (update || freshen) &&
            !stamp_newer(stamp, DosStamp{old.date, old.time})) {
            // Not newer: the entry stays, to be copied later.
            hold_old_entry(old);
            note_placed(base_name);
            close_planned(plan);
            return AddResult::handled;
        }
        if (old_name >= base_name) break;
        copy_entry(old);
    }

    note_placed(base_name);
    const bool replacing = more && entry_name(old) == base_name;
    const std::uint8_t old_method = current_method;
    if (replacing) {
        // The old entry's coded bytes are skipped only once the new entry
        // is written; until then it can still be kept.
        print_progress("Updating file:", base_name);
    } else {
        if (more) hold_old_entry(old);
        if (freshen) {
            close_planned(plan);
            return AddResult::handled;
        }
        print_progress("Adding file:  ", base_name);
    }
    const bool written = plan.job != nullptr ? write_staged_entry(plan, header) : write_entry(plan.file, header);
    close_planned(plan);
    if (!written) {
        report_unreadable(full_name);
        if (replacing) {
            current_method = old_method;
            copy_entry(old);
        }
        return AddResult::rejected;
    }
    return AddResult::handled;
}

// ============================================================================
// The whole set of files
// ============================================================================

// Gives back what start_lookahead took, once the walk has passed every
// file (and so retired every job).
void end_lookahead() {
    if (lookahead.slots != nullptr)
        for (std::size_t i = 0; i < lookahead.job_count; ++i) {
            if (lookahead.slots[i].live) retire_job(lookahead.slots[i]);
            staging_release(lookahead.slots[i].staging);
        }
    delete[] lookahead.slots;
    lookahead.slots = nullptr;
    for (unsigned i = 0; i < lookahead.context_count; ++i) pack_context_free(lookahead.contexts[i]);
    lookahead.context_count = 0;
    lookahead.job_count = 0;
    lookahead.window = 0;
}

// Files planned ahead of the walk for jobs jobs: enough for each to have
// GROUP_FILES files, but at most a quarter of the limit on open files
// (they stay open until the walk is done with them), and never fewer than
// one per job.
std::size_t window_for(std::size_t jobs) {
    std::size_t window = jobs * GROUP_FILES;
    struct rlimit files {};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY && files.rlim_cur / 4 < window)
        window = std::max<std::size_t>(jobs, files.rlim_cur / 4);
    return window;
}

// Starts the workers for a walk over count files when the run asks for
// them and there are at least two files; without them (or without the
// memory for their contexts) every file is packed in place.
void start_lookahead(std::size_t count) {
    lookahead.planned.assign(1, PlannedFile{});
    lookahead.next_plan = 0;
    lookahead.window = 0;
    if (options.workers < 2 || count < 2) return;
    const unsigned running = workers_start(options.workers);
    if (running == 0) return;
    lookahead.context_count = 0;
    // Memory the workers cannot have only means packing on this thread.
    const AllocationMayFail optional;
    for (unsigned i = 0; i < running + 1; ++i) {
        lookahead.contexts[i] = pack_context_new();
        if (lookahead.contexts[i] == nullptr) break;
        ++lookahead.context_count;
    }
    const std::size_t jobs = 2 * static_cast<std::size_t>(running);
    const std::size_t window = window_for(jobs);
    lookahead.slots = new (std::nothrow) CodingJob[jobs];
    if (lookahead.context_count < running + 1 || lookahead.slots == nullptr) {
        end_lookahead();
        return;
    }
    const std::size_t slash = temp_prefix.find_last_of('/');
    const std::string spill_directory =
        slash == std::string::npos ? "." : slash == 0 ? "/" : temp_prefix.substr(0, slash);
    for (std::size_t i = 0; i < jobs; ++i) lookahead.slots[i].staging.spill_directory = spill_directory;
    lookahead.settings = pack_settings_from_options();
    lookahead.settings.lzw_pipe = false;  // the workers have the cores already
    lookahead.planned.assign(window, PlannedFile{});
    lookahead.job_count = jobs;
    lookahead.next_job = 0;
    lookahead.group_files = std::min(GROUP_FILES, window / jobs);
    lookahead.window = window;
    lookahead.open_files = 0;
    lookahead.next_group = 0;
}


// Sorts and filters the files found, rebuilds the archive with them and
// returns how many were handled. Rejected files are removed from the list;
// a duplicate base name ends the run before the archive is touched.
std::size_t add_files(std::vector<FoundFile>& files, bool move, bool update, bool freshen) {
    std::stable_sort(files.begin(), files.end(), [](const FoundFile& a, const FoundFile& b) {
        if (a.base_name != b.base_name) return a.base_name < b.base_name;
        return a.full_name < b.full_name;
    });

    // The same file named twice appears under one full name; keep it once.
    // Leave out the archive's own files and directories.
    const ReservedFiles reserved = reserved_files();
    std::vector<FoundFile> kept;
    kept.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (i + 1 < files.size() && files[i].full_name == files[i + 1].full_name) continue;
        if (is_excluded(files[i].full_name, reserved)) continue;
        kept.push_back(std::move(files[i]));
    }
    files = std::move(kept);
    if (files.empty()) return 0;

    for (std::size_t i = 0; i + 1 < files.size(); ++i) {
        if (files[i].base_name == files[i + 1].base_name)
            fatal_message("Duplicate filenames:\n  %s\n  %s", files[i].full_name.c_str(),
                        files[i + 1].full_name.c_str());
    }

    // Every question is asked before the lock is taken.
    kept.clear();
    for (FoundFile& found : files) {
        if (found.base_name.size() > MAX_ENTRY_NAME) {
            if (!ask_to_cut_long_name(found.base_name)) continue;
            found.cut_accepted = true;
        }
        kept.push_back(std::move(found));
    }
    files = std::move(kept);

    open_archive(1);
    note_archive_files();
    old_entries = OldEntries{};
    last_placed_name.clear();
    start_lookahead(files.size());
    std::vector<FoundFile> handled;
    handled.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (lookahead.window > 0) plan_ahead(files, i);
        FoundFile& found = files[i];
        PlannedFile& plan = lookahead.planned[i % lookahead.planned.size()];
        const AddResult result =
            add_file(found.full_name, found.base_name, found.read_as, found.cut_accepted, update, freshen, plan);
        plan = PlannedFile{};  // add_file has closed the file and waited for its job
        if (result == AddResult::handled) handled.push_back(std::move(found));
    }
    files = std::move(handled);
    end_lookahead();
    lookahead.planned.clear();

    EntryHeader old;
    while (next_old_entry(old)) copy_entry(old);
    current_method = 0;
    write_header(old, archive.write_stream);
    close_archive(1);

    // Only a file that is still the one that went into the archive is
    // deleted; one that changed since is kept, with a counted warning.
    if (move) {
        for (const FoundFile& found : files) {
            const Deletion deletion = delete_if_unchanged(found.full_name, found.read_as);
            if (deletion == Deletion::changed) {
                if (options.show_warnings) std::printf("File changed, not deleted: %s\n", found.full_name.c_str());
                ++error_count;
            } else if (deletion == Deletion::failed && options.show_warnings) {
                std::printf("Cannot unsave %s\n", found.full_name.c_str());
                ++error_count;
            }
        }
    }
    return files.size();
}

}  // namespace

// ============================================================================
// Command handler
// ============================================================================

void add_members(std::vector<std::string>& names, bool move, bool update, bool freshen) {
    // Only a command line without name arguments means every file: names
    // that were given but came to nothing (an empty list file) select
    // nothing, and an empty name matches no file.
    std::vector<std::string> patterns = names;
    if (patterns.empty() && !name_arguments_given) patterns.emplace_back("*");

    std::vector<FoundFile> files;
    const int errors_before = error_count;
    for (const std::string& pattern : patterns) {
        if (pattern.empty()) {
            if (options.show_warnings) std::printf("No files match: %s\n", pattern.c_str());
            continue;
        }
        const std::string directory = pattern.substr(0, base_offset(pattern));
        std::optional<std::string> found = scan_directory(pattern);
        if (!found && scan_error() != 0) {
            // Not a "no match": whatever the directory holds is unknown.
            if (options.show_warnings) {
                std::printf("Cannot read directory of %s: %s\n", pattern.c_str(), std::strerror(scan_error()));
                ++error_count;
            }
            continue;
        }
        if (!found && options.show_warnings) std::printf("No files match: %s\n", pattern.c_str());
        // A directory named without a wildcard is no file to add.
        if (found && options.show_warnings && base_offset(pattern) < pattern.size() &&
            pattern.find_first_of("*?") == std::string::npos && is_directory(pattern))
            std::printf("Skipping directory: %s - give %s/* for the files in it.\n", pattern.c_str(), pattern.c_str());
        for (; found; found = scan_directory(std::nullopt))
            files.push_back({directory + *found, std::move(*found), {}});
    }

    // Names given of which not one matched a file: nothing was done that
    // the user asked for.
    // (A scan that failed has been counted already.)
    const bool nothing_matched =
        name_arguments_given && error_count == errors_before &&
        std::none_of(files.begin(), files.end(), [](const FoundFile& found) { return !is_directory(found.full_name); });
    if (files.empty() || add_files(files, move, update, freshen) == 0) {
        if (options.show_warnings) std::printf("No files were added.\n");
        if (nothing_matched && options.show_warnings) ++error_count;
    }
}
