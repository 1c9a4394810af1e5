/*
 * voq.h - reading VOQ archives from any program.
 *
 * A voq_archive handle reads one archive from a file descriptor or from a
 * read callback, front to back: voq_next_entry gives each entry's header
 * in turn, and voq_extract or voq_extract_to_buffer decodes the current
 * entry, as often as the caller likes until voq_next_entry moves on. The
 * library prints nothing, never ends the process, lets no C++ exception
 * out and keeps no state outside its handles: one handle per thread, any
 * number of threads. Every function returns a result code (VOQ_OK, or a
 * negative VOQ_ERR_*); voq_result_text describes a code, and
 * voq_error_message tells the last fault of a handle in the program's
 * own words.
 *
 * Passwords are upper-cased, as the program upper-cases what follows its
 * G switch: the same typed password gives the same bytes in both.
 */
#ifndef VOQ_VOQ_H
#define VOQ_VOQ_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define VOQ_API __attribute__((visibility("default")))
#else
#define VOQ_API
#endif

#define VOQ_VERSION_MAJOR 1
#define VOQ_VERSION_MINOR 1
#define VOQ_VERSION_PATCH 0

#ifdef __cplusplus
extern "C" {
#endif

enum voq_result {
    VOQ_OK = 0,
    VOQ_END = 1,               /* voq_next_entry: no more entries */
    VOQ_ERR_ARGUMENT = -1,     /* a null handle or pointer, or no current entry */
    VOQ_ERR_MEMORY = -2,       /* memory could not be had */
    VOQ_ERR_READ = -3,         /* the read callback or descriptor failed (voq_errno) */
    VOQ_ERR_WRITE = -4,        /* the write callback failed (voq_errno) */
    VOQ_ERR_NOT_ARCHIVE = -5,  /* no entry header at all */
    VOQ_ERR_HEADER = -6,       /* a header cut short or impossible: reading cannot go on */
    VOQ_ERR_METHOD = -7,       /* an entry of a method this library does not decode */
    VOQ_ERR_DAMAGED = -8,      /* a member that cannot be decoded (bad tree, bad width, ...) */
    VOQ_ERR_CRC = -9,          /* decoded, but the CRC differs from the header's */
    VOQ_ERR_SPACE = -10,       /* voq_extract_to_buffer: the buffer is too small */
    VOQ_ERR_LENGTH = -11,      /* decoded, the CRC holds, but the count differs from the header's length */
    VOQ_ERR_TRUNCATED = -12,   /* the archive ends inside the member's coded bytes */
    VOQ_ERR_WINDOW = -13       /* a stream: recovering from damage would have to look back further than
                                  the 4 MiB the handle keeps; reading cannot go on */
};

/* How an archive ended (voq_archive_end). */
enum voq_ending {
    VOQ_ENDED_MARKER = 0,   /* at its end marker, and nothing follows it */
    VOQ_ENDED_NO_MARKER = 1,/* the bytes ended after an entry, without an end marker */
    VOQ_ENDED_TRAILING = 2  /* at its end marker, and bytes follow it (never read) */
};

/* One entry's header and where it lies. method 1 is reported as 2.
 * Offsets count from the start of what the handle reads: the descriptor's
 * offset when it was opened, or the first byte the callback gave.
 * Fields are only ever added at the end (in reserved's room): a caller
 * built against an older voq.h keeps working, and voq_next_entry fills
 * only the fields its caller knows of. */
struct voq_entry {
    char name[13];      /* zero-terminated; bytes as stored (may be unprintable) */
    int method;         /* 2 to 9, or 10 to 127 for a method of a newer version */
    int64_t size;       /* coded bytes */
    int64_t length;     /* decoded bytes, as the header says */
    uint16_t date;      /* DOS date word */
    uint16_t time;      /* DOS time word */
    uint16_t crc;       /* CRC-16 of the decoded bytes */
    int damaged_before; /* nonzero: damaged bytes were skipped before this header */
    /* Since 1.1: */
    int64_t offset;     /* where the entry's header starts */
    int64_t coded_offset;   /* where its coded bytes start */
    int64_t skipped_offset; /* where the bytes skipped before it start (-1: none skipped) */
    int64_t skipped;    /* how many bytes were skipped right before it (0: none) */
    int64_t reserved[6];/* zero: room for fields to come */
};

/* Reads up to size bytes; returns the count, 0 at the end, -1 on failure
 * (with errno set). */
typedef long (*voq_read_function)(void *context, void *buffer, size_t size);
/* Writes size bytes; returns 0, or -1 on failure (with errno set). */
typedef int (*voq_write_function)(void *context, const void *buffer, size_t size);

typedef struct voq_archive voq_archive;

/* Opens a handle reading the archive from fd (from its current offset).
 * The descriptor stays the caller's: voq_close does not close it. */
VOQ_API int voq_open_fd(voq_archive **archive, int fd);
/* Opens a handle reading the archive through read(context, ...). A
 * stream (this, or a descriptor that is no regular file) is read forward
 * only; the handle keeps the last 4 MiB read, so that damage is recovered
 * from as in a file wherever that needs no look further back
 * (VOQ_ERR_WINDOW otherwise). */
VOQ_API int voq_open_read(voq_archive **archive, voq_read_function read, void *context);
/* Sets the password for the entries decoded from now on (NULL: none).
 * The password is copied and upper-cased (ASCII letters), as the program
 * does with the password after its G switch. */
VOQ_API int voq_set_password(voq_archive *archive, const char *password);
/* Reads the next entry's header into *entry. Returns VOQ_OK, VOQ_END when
 * there are no more entries, or an error. VOQ_ERR_READ, VOQ_ERR_WINDOW,
 * VOQ_ERR_MEMORY, VOQ_ERR_NOT_ARCHIVE and VOQ_ERR_HEADER are fatal and
 * sticky: every later call returns the same result. An entry of an unknown
 * method is returned too (voq_extract then gives VOQ_ERR_METHOD), so that
 * a caller can step over it. voq_next_entry is a macro over
 * voq_next_entry_sized that passes the size of the caller's struct; the
 * function of that name remains for callers built against voq.h 1.0 and
 * fills the fields up to damaged_before. */
VOQ_API int voq_next_entry_sized(voq_archive *archive, struct voq_entry *entry, size_t entry_size);
VOQ_API int voq_next_entry(voq_archive *archive, struct voq_entry *entry);
#define voq_next_entry(archive, entry) voq_next_entry_sized((archive), (entry), sizeof *(entry))
/* Decodes the current entry and hands its bytes to write(context, ...).
 * Returns VOQ_OK when the bytes' CRC is the header's, VOQ_ERR_CRC when it
 * is not, VOQ_ERR_LENGTH when the CRC holds but the entry decoded to more
 * or fewer bytes than its header's length (never more than that length is
 * delivered), VOQ_ERR_TRUNCATED when the archive ends inside the member,
 * VOQ_ERR_DAMAGED or VOQ_ERR_METHOD when the member cannot be decoded, or
 * VOQ_ERR_READ / VOQ_ERR_WRITE. Whatever the result, the bytes decoded
 * before a fault have been handed over (voq_extract_progress tells how
 * many). The current entry may be decoded again, into a larger buffer or
 * with another password, until voq_next_entry moves on; a source read
 * through a callback or a pipe keeps only its last 4 MiB, and an entry
 * further back gives VOQ_ERR_READ with errno ESPIPE. */
VOQ_API int voq_extract(voq_archive *archive, voq_write_function write, void *context);
/* The same into buffer (size bytes); *written receives the count. Returns
 * VOQ_ERR_SPACE, with the first size bytes in buffer, when the entry
 * decodes to more. */
VOQ_API int voq_extract_to_buffer(voq_archive *archive, void *buffer, size_t size, size_t *written);
/* After the last decoding of the current entry: *delivered receives the
 * count of decoded bytes handed over, *coded_read the count of coded bytes
 * the decoder had read when it stopped (by whole blocks: the fault lies
 * in the last block read). Either pointer may be NULL. */
VOQ_API int voq_extract_progress(const voq_archive *archive, int64_t *delivered, int64_t *coded_read);
/* After voq_next_entry returned VOQ_END: how the archive ended (a
 * voq_ending), and in *end_offset (may be NULL) where: the end marker's
 * offset, or the end of the bytes. VOQ_ERR_ARGUMENT before the end. */
VOQ_API int voq_archive_end(const voq_archive *archive, int64_t *end_offset);
/* The errno of the last VOQ_ERR_READ or VOQ_ERR_WRITE on the handle. */
VOQ_API int voq_errno(const voq_archive *archive);
/* The last fault of the handle in the words the program prints for it
 * ("Invalid code 907 when max is 727", "File has an invalid decode
 * tree", ...); "" when the last call succeeded. The text stays valid
 * until the next call on the handle. */
VOQ_API const char *voq_error_message(const voq_archive *archive);
/* A short English text for a result code. */
VOQ_API const char *voq_result_text(int result);
/* The library's version, "MAJOR.MINOR.PATCH"; VOQ_VERSION_* give the
 * version of the header a caller was built against. */
VOQ_API const char *voq_version(void);
/* Frees the handle. NULL is allowed. */
VOQ_API void voq_close(voq_archive *archive);

#ifdef __cplusplus
}
#endif

#endif
