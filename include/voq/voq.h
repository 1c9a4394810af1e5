/*
 * voq.h - reading VOQ archives from any program.
 *
 * A voq_archive handle reads one archive from a file descriptor or from a
 * read callback, front to back: voq_next_entry gives each entry's header
 * in turn, and voq_extract or voq_extract_to_buffer decodes the current
 * entry. The library prints nothing, never ends the process and keeps no
 * state outside its handles: one handle per thread, any number of threads.
 * Every function returns a result code (VOQ_OK, or a negative VOQ_ERR_*);
 * voq_result_text describes it.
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
    VOQ_ERR_WINDOW = -12       /* a stream: recovering from damage would have to look back further than
                                  the 4 MiB the handle keeps; reading cannot go on */
};

/* One entry's header. method 1 is reported as 2. */
struct voq_entry {
    char name[13];      /* zero-terminated; bytes as stored (may be unprintable) */
    int method;         /* 2 to 9, or 10 to 127 for a method of a newer version */
    int64_t size;       /* coded bytes */
    int64_t length;     /* decoded bytes, as the header says */
    uint16_t date;      /* DOS date word */
    uint16_t time;      /* DOS time word */
    uint16_t crc;       /* CRC-16 of the decoded bytes */
    int damaged_before; /* nonzero: damaged bytes were skipped before this header */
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
 * The password is copied. */
VOQ_API int voq_set_password(voq_archive *archive, const char *password);
/* Reads the next entry's header into *entry. Returns VOQ_OK, VOQ_END when
 * there are no more entries, or an error; after VOQ_ERR_READ,
 * VOQ_ERR_WINDOW, VOQ_ERR_NOT_ARCHIVE or VOQ_ERR_HEADER nothing more can be
 * read. An entry
 * of an unknown method is returned too (voq_extract then gives
 * VOQ_ERR_METHOD), so that a caller can step over it. */
VOQ_API int voq_next_entry(voq_archive *archive, struct voq_entry *entry);
/* Decodes the current entry and hands its bytes to write(context, ...).
 * Returns VOQ_OK when the bytes' CRC is the header's, VOQ_ERR_CRC when it
 * is not, VOQ_ERR_LENGTH when the CRC holds but the entry decoded to more
 * or fewer bytes than its header's length (never more than that length is
 * delivered), VOQ_ERR_DAMAGED or VOQ_ERR_METHOD
 * when the member cannot be decoded, or VOQ_ERR_READ / VOQ_ERR_WRITE. A
 * member is decoded at most once; voq_next_entry goes on after it. */
VOQ_API int voq_extract(voq_archive *archive, voq_write_function write, void *context);
/* The same into buffer (size bytes); *written receives the count. Returns
 * VOQ_ERR_SPACE, with the first size bytes in buffer, when the entry
 * decodes to more. */
VOQ_API int voq_extract_to_buffer(voq_archive *archive, void *buffer, size_t size, size_t *written);
/* The errno of the last VOQ_ERR_READ or VOQ_ERR_WRITE on the handle. */
VOQ_API int voq_errno(const voq_archive *archive);
/* A short English text for a result code. */
VOQ_API const char *voq_result_text(int result);
/* Frees the handle. NULL is allowed. */
VOQ_API void voq_close(voq_archive *archive);

#ifdef __cplusplus
}
#endif

#endif
