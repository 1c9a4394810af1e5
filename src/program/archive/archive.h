// The archive file: entry headers, DOS time stamps, and opening, walking
// and closing archives, for reading and for changing.
//
// Layout: entry, entry, ..., end marker (0x1A 0x00). An entry is a
// 29-byte little-endian header (25 bytes for method 1) and its coded
// bytes. Bytes after the end marker are never read.
#pragma once

struct stat;

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "core/archive/format.h"

// Method of the entry being written (0 writes the end marker), or of the
// entry just read by the changing commands, which write what they read
// (read_header without a method). The reading commands take the method
// of the entry they read from read_header instead.
extern std::uint8_t current_method;

struct DosStamp {
    std::uint16_t date = 0;
    std::uint16_t time = 0;
};

// True when a is strictly newer than b (date first, then time, unsigned).
bool stamp_newer(DosStamp a, DosStamp b);

// The archive's names and streams for the run.
struct ArchiveState {
    std::string archive_name;
    std::string new_archive_name;
    std::string backup_name;
    std::FILE* read_stream = nullptr;
    std::FILE* write_stream = nullptr;
    bool changing = false;
    // The archive is read from standard input (named "-", no such file).
    bool from_standard_input = false;
    DosStamp newest_read;
    DosStamp newest_written;
    bool first_header_pending = true;
    bool bytes_skipped = false;  // damaged bytes left out of the new archive (W)
    // The archive's one input (on read_stream's descriptor, set up by the
    // first read_header), read_header's scan over it and its memory
    // between calls, and where the coded bytes of the entry it last read
    // start.
    ArchiveInput input;
    std::FILE* input_stream = nullptr;
    HeaderScan header_scan;
    std::int64_t entry_coded_at = 0;
    bool entry_pending = false;  // read_header read an entry not yet taken
};

extern ArchiveState archive;

// Reads the next entry header from the stream into header. Returns 1 when
// an entry header was read (the stream stands at its first coded byte),
// 0 when there are no more entries (end marker, end of file, or no
// stream), and the entry's method in method (method 1 is reported as
// method 2; 0 when there are no more entries).
// Recovers from damage as scan_next_header does (format.h), printing
// each damage ("An entry in %s has a bad header." with warnings, "hdrver:
// %x", "  %d bytes skipped." with warnings); while changing, skipped
// bytes are refused with warnings on and left out (the old archive kept
// as the backup) with them off. Ends the run on an invalid header, on an
// archive of unknown format, or on a read that fails ("Cannot read
// archive"). An
// entry of a method past 9 is reported ("I don't know how to handle file
// ...") and ends the run when the archive is being changed; a reading run
// counts it, steps over it by its size and reads the next header.
int read_header(EntryHeader& header, std::uint8_t& method, std::FILE* stream);
// The same for the changing commands: the method goes to current_method,
// where write_header takes it.
int read_header(EntryHeader& header, std::FILE* stream);

// The coded bytes of the entry read_header just read, through the
// archive's input: a ReadFunction (the context is not used) that reads up
// to want of them, never past the entry; 0 at its end, -1 (errno set)
// when the read failed. Nothing needs skipping: the next read_header
// starts where the entry claims to end, whatever was read of it.
long read_archive_entry(void* context, std::uint8_t* bytes, std::size_t want);

// Ends the run for a read of the archive that failed with saved_errno
// ("Cannot read archive"), or that would have had to look back further
// than a stream's window ("Cannot recover").
[[noreturn]] void archive_read_failed(int saved_errno);

// True when the archive ends before the coded bytes of the entry
// read_header just read do. A stream is read on to there only while the
// window can keep the entry's bytes; a longer entry counts as whole here
// and is found cut short when it is read.
bool entry_cut_short(const EntryHeader& header);

// Copies count coded bytes of the entry read_header just read to the
// destination. Ends the run as copy_bytes does.
void copy_entry_bytes(std::FILE* destination, std::int64_t count);

// Reads the entry whose coded bytes start at coded_at again, from its
// first coded byte (a source read at offsets only).
void reread_entry(std::int64_t coded_at, std::int64_t size);

// Puts the archive's input at the coded bytes of an entry of size coded
// bytes, for decoding: the entry read_header just read on the stream, or
// else the one at the stream's own position (a caller that placed the
// stream there itself: true is returned, and the caller puts the stream
// at the entry's end when done).
bool take_entry_at(std::FILE* stream, std::int64_t size);

// Gives back the archive input's memory; the next read_header sets it up
// again over the stream it is given.
void release_archive_input();

// Writes the header for current_method at the stream's position: the
// 2-byte end marker when current_method is 0, else the 29-byte header.
// Ends the run with "Write fail" when the stream does not take it.
void write_header(const EntryHeader& header, std::FILE* stream);

// Writes the header of an entry of the given method (1 to 9) at the
// stream's position, and nothing else: no run-wide state is read or
// changed, so any thread may call it for a stream it owns. Returns true
// when the stream took it; false (errno set) when it did not.
bool put_header(const EntryHeader& header, std::uint8_t method, std::FILE* stream);

// The modification time of the open file as DOS date and time words
// (local time). Times before 1 January 1980 00:00:00 give that moment,
// times after 31 December 2107 23:59:58 give that moment (the range the
// words can hold). A time that cannot be read gives 0 and 0.
void get_file_stamp(std::FILE* file, std::uint16_t& date, std::uint16_t& time);
// The same from a status already taken (no system call).
void get_file_stamp(const struct stat& status, std::uint16_t& date, std::uint16_t& time);

// Sets the access and modification time of the named file to the moment
// the DOS date and time words describe (local time). Returns the status
// of the time-setting call.
int set_file_stamp(const std::string& path, std::uint16_t date, std::uint16_t time);

// The same for an open file: stamps the file itself, whatever its name
// refers to meanwhile. Returns the status of futimens.
int set_file_stamp(int fd, std::uint16_t date, std::uint16_t time);

// Opens the archive. With changing 0: opens archive_name for reading or
// ends the run with "Archive not found". With changing 1: ends the run
// when the archive's name stands for anything but a regular file, then
// waits for the exclusive lock that changing runs take on the archive
// (held until the run ends; a busy lock is announced once), opens the old archive if there is one and
// creates the new archive (mode 0600) as write_stream. Ends the run on
// failure.
void open_archive(int changing);

// Closes the archive opened by open_archive with the same flag. With
// changing 1 the new archive, stamped with its newest entry, takes the
// place of the file archive_name names (through symbolic links); the old
// one is kept as the backup with the B switch or when damaged bytes were
// skipped. Ends the run ("Write fail (no space?)" and the others) before
// the old archive is touched when the new one could not be completed;
// the run also ends, with the new archive in place, when the replacement
// could not be made durable.
void close_archive(int changing);

// Mode bits a file created now gets: 0666 less the process's umask (read
// once per run; the program never changes its umask).
mode_t created_file_mode();

// A name ("<directory>/.voq" and six letters or digits) at which nothing
// stood a moment ago, for a temporary name made by an exclusive operation
// (a link, or a rename that replaces nothing), which must be tried again
// with another name when it finds the name taken.
std::string unused_name_in(const std::string& directory);

// The name of the lock file of a changing run on the archive (its file,
// links followed, with ".LCK" appended): never to be added to it.
std::string lock_file_name(const std::string& archive_name);

// Renames `source` to `destination` only where nothing stands at
// `destination` (whatever appears there meanwhile): renameat2 with
// RENAME_NOREPLACE, or a new link and the removal of the old name where
// the file system cannot do that. Returns 0 on success; -1 on failure
// (errno EEXIST when something stood there), `destination` untouched.
int rename_without_replacing(const std::string& source, const std::string& destination);

// Moves a file: rename, or copy and delete when the names lie on
// different file systems. Returns 0 on success, non-zero on failure.
int move_file(const std::string& source, const std::string& destination);

// Copies count bytes from source to destination through input_buffer.
// Ends the run with "Write fail (no space?)" when a write falls short and
// with "Unexpected EOF copying archive" when the source ends early.
void copy_bytes(std::FILE* source, std::FILE* destination, std::int64_t count);

// Seeks a stream forward by count bytes from its current position.
// Returns 0 on success, -1 when the seek failed.
int skip_bytes(std::FILE* stream, std::int64_t count);
