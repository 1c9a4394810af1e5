// The C library for reading archives: a handle over the format's header
// scan and the member decoder, with the caller's descriptor or read
// callback as the source of bytes. No output, no exit, no run-wide state:
// everything lives in the handle.

#include "voq/voq.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/archive/format.h"
#include "core/coding/unpack.h"

struct voq_archive {
    voq_read_function read = nullptr;
    void* context = nullptr;
    int fd = -1;
    ArchiveInput input;  // the one input every read goes through
    HeaderScan scan;
    MemberDecoder* decoder = nullptr;
    std::string password;        // upper-cased
    DecodeSettings settings;     // every member's, and the scan's candidates': the password, no text mode
    bool entry_current = false;  // an entry was read; voq_next_entry has not moved on
    bool stopped = false;        // reading cannot go on
    int fatal = VOQ_OK;          // the sticky result once stopped (VOQ_END: the end was met)
    std::uint8_t method = 0;
    EntryHeader header;
    std::int64_t header_at = 0;  // the current entry's header and coded bytes
    std::int64_t coded_at = 0;
    int ending = -1;             // a voq_ending once the end was met
    std::int64_t end_offset = 0;
    std::int64_t delivered = 0;  // of the last decoding
    std::int64_t coded_read = 0;
    int last_errno = 0;
    char message[320] = "";      // the last fault, in the program's words
};

namespace {

// The caller's read callback, as a forward-only source.
long read_callback(void* context, std::uint8_t* bytes, std::size_t want) {
    auto* archive = static_cast<voq_archive*>(context);
    // A callback that claims more than it was asked for has written past
    // the buffer or lies about its count: either way its bytes cannot be
    // trusted.
    const long n = archive->read(archive->context, bytes, want);
    if (n > 0 && static_cast<unsigned long>(n) > want) {
        errno = EOVERFLOW;
        return -1;
    }
    return n;
}

int open_handle(voq_archive** out) {
    if (out == nullptr) return VOQ_ERR_ARGUMENT;
    auto* archive = new (std::nothrow) voq_archive;
    if (archive == nullptr) return VOQ_ERR_MEMORY;
    archive->scan.input = &archive->input;
    *out = archive;
    return VOQ_OK;
}

struct BufferSink {
    std::uint8_t* buffer;
    std::size_t size;
    std::size_t written;
    bool overflow;
};

int write_buffer(void* context, const std::uint8_t* bytes, std::size_t count) {
    auto* sink = static_cast<BufferSink*>(context);
    std::size_t take = count;
    if (take > sink->size - sink->written) {
        take = sink->size - sink->written;
        sink->overflow = true;
    }
    if (take > 0) std::memcpy(sink->buffer + sink->written, bytes, take);
    sink->written += take;
    return 0;
}

struct CallbackSink {
    voq_write_function write;
    void* context;
};

int write_callback(void* context, const std::uint8_t* bytes, std::size_t count) {
    auto* sink = static_cast<CallbackSink*>(context);
    return sink->write(sink->context, bytes, count) == 0 ? 0 : -1;
}

// The entry's name as the program shows it in a message.
std::string shown_name(const EntryHeader& header) {
    std::string name;
    for (const char* c = header.name; *c != '\0'; ++c) name += (*c >= 0x20 && *c != 0x7F) ? *c : '?';
    return name;
}

// Sets the handle's message: the program's words for a fault, on one
// line (its line breaks become blanks, its last one goes).
void set_message(voq_archive* archive, const std::string& words) {
    std::string line = words;
    while (!line.empty() && line.back() == '\n') line.pop_back();
    for (char& c : line) if (c == '\n') c = ' ';
    std::snprintf(archive->message, sizeof archive->message, "%s", line.c_str());
}

std::string fault_words(const voq_archive* archive, const Fault& fault) {
    switch (fault.status) {
    case Status::READ_FAILED: return std::string("Cannot read archive: ") + std::strerror(fault.saved_errno);
    case Status::WRITE_FAILED: return std::string("Write fail: ") + std::strerror(fault.saved_errno);
    default: return damage_words(fault, shown_name(archive->header), "");
    }
}

// Makes reading stop for good with `result`.
int stop(voq_archive* archive, int result, const std::string& words) {
    archive->stopped = true;
    archive->fatal = result;
    archive->entry_current = false;
    set_message(archive, words);
    return result;
}

// True when the archive's bytes end before the current entry's coded
// bytes do.
bool entry_cut_off(voq_archive* archive) {
    if (archive->header.size <= 0) return false;
    std::uint8_t last = 0;
    const long n = input_read_at(*archive->scan.input, archive->coded_at + archive->header.size - 1, &last, 1);
    return n == 0;
}

int extract_through(voq_archive* archive, ByteSink sink) {
    if (archive == nullptr) return VOQ_ERR_ARGUMENT;
    if (archive->stopped && archive->fatal != VOQ_OK && archive->fatal != VOQ_END) return archive->fatal;
    if (!archive->entry_current) return VOQ_ERR_ARGUMENT;
    archive->message[0] = '\0';
    archive->delivered = 0;
    archive->coded_read = 0;
    if (archive->method < STORED_OLD || archive->method > SQUASHED) {
        set_message(archive, fault_words(archive, Fault{Status::UNKNOWN_METHOD, archive->method, 0, 0}));
        return VOQ_ERR_METHOD;
    }
    if (archive->decoder == nullptr) {
        archive->decoder = new (std::nothrow) MemberDecoder;
        if (archive->decoder == nullptr) {
            set_message(archive, "Out of memory");
            return VOQ_ERR_MEMORY;
        }
    }
    // Decoding again starts from the first coded byte; a source that can
    // no longer give it says so without stopping the scan.
    HeaderScan& scan = archive->scan;
    if (archive->header.size > 0) {
        std::uint8_t first = 0;
        if (input_read_at(*scan.input, archive->coded_at, &first, 1) < 0) {
            archive->last_errno = errno;
            set_message(archive, fault_words(archive, Fault{Status::READ_FAILED, 0, 0, errno}));
            return VOQ_ERR_READ;
        }
    }
    scan.entry_at = archive->coded_at;
    scan.entry_left = archive->header.size;
    MemberEnds ends;
    ends.source = ByteSource{read_entry_bytes, &scan};
    ends.sink = sink;
    const MemberResult decoded =
        decode_entry_member(*archive->decoder, archive->settings, ends, archive->method, archive->header);
    const Fault& fault = decoded.fault;
    archive->delivered = std::min<std::int64_t>(decoded.length, std::max<std::int32_t>(archive->header.length, 0));
    archive->coded_read = decoded.coded_read;
    const std::string name = shown_name(archive->header);
    int result = VOQ_OK;
    switch (member_verdict(decoded, archive->header)) {
    case MemberVerdict::WHOLE: return VOQ_OK;
    case MemberVerdict::CRC_FAILED: result = VOQ_ERR_CRC; break;
    case MemberVerdict::LENGTH_FAILED: result = VOQ_ERR_LENGTH; break;
    case MemberVerdict::READ_FAILED:
        archive->last_errno = fault.saved_errno;
        if (fault.saved_errno == ENOMEM) return stop(archive, VOQ_ERR_MEMORY, "Out of memory");
        return stop(archive, archive->input.beyond_window ? VOQ_ERR_WINDOW : VOQ_ERR_READ, fault_words(archive, fault));
    case MemberVerdict::WRITE_FAILED:
        archive->last_errno = fault.saved_errno;
        set_message(archive, fault_words(archive, fault));
        return VOQ_ERR_WRITE;
    case MemberVerdict::UNKNOWN_METHOD: set_message(archive, fault_words(archive, fault)); return VOQ_ERR_METHOD;
    // A corrupt code makes the member damaged whatever the bytes before
    // it were.
    case MemberVerdict::CORRUPT_CRC_FAILED:
    case MemberVerdict::CORRUPT_LENGTH_FAILED:
    case MemberVerdict::CORRUPT_AFTER_WHOLE:
    case MemberVerdict::UNDECODABLE: result = VOQ_ERR_DAMAGED; break;
    }
    // A member the archive's end cut off: that, not its decoding, is what
    // went wrong.
    if (entry_cut_off(archive)) {
        set_message(archive, "Archive truncated in file " + name);
        return VOQ_ERR_TRUNCATED;
    }
    if (!scan.fault.ok()) {
        archive->last_errno = scan.fault.saved_errno;
        return stop(archive, VOQ_ERR_READ, fault_words(archive, Fault{Status::READ_FAILED, 0, 0, scan.fault.saved_errno}));
    }
    if (result == VOQ_ERR_DAMAGED)
        set_message(archive, fault_words(archive, fault));
    else
        set_message(archive, "WARNING: File " + name + (result == VOQ_ERR_CRC ? " fails CRC check" : " fails length check"));
    return result;
}

// Runs one call of the API: memory that cannot be had anywhere below
// (a std::bad_alloc, or a length no container can hold) becomes
// VOQ_ERR_MEMORY, and the handle reads nothing more, since the scan or a
// decoder may have stopped half-way. No exception leaves the library.
template <typename Call>
int guarded(voq_archive* archive, Call call) noexcept {
    try {
        return call();
    } catch (...) {
        if (archive != nullptr) {
            archive->stopped = true;
            archive->fatal = VOQ_ERR_MEMORY;
            archive->entry_current = false;
            std::snprintf(archive->message, sizeof archive->message, "Out of memory");
        }
        return VOQ_ERR_MEMORY;
    }
}

// Reads the next header; the whole entry record into *entry.
int next_entry(voq_archive* archive, voq_entry* entry) {
    archive->entry_current = false;
    if (archive->stopped) return archive->fatal;
    archive->message[0] = '\0';
    const std::int64_t from = archive->scan.position;
    HeaderRead read;
    const int scanned = guarded(archive, [&] {
        read = scan_next_header(archive->scan, archive->header);
        return VOQ_OK;
    });
    if (scanned != VOQ_OK) return scanned;
    switch (read.result) {
    case HeaderResult::ENTRY: break;
    case HeaderResult::UNKNOWN_METHOD:
        // A header cut short: nothing follows it.
        if (!read.complete) {
            archive->stopped = true;
            archive->fatal = VOQ_END;
            archive->ending = VOQ_ENDED_NO_MARKER;
            archive->end_offset = read.header_at;
        }
        break;
    case HeaderResult::END: {
        archive->stopped = true;
        archive->fatal = VOQ_END;
        archive->end_offset = read.end_at;
        archive->ending = VOQ_ENDED_NO_MARKER;
        if (read.end_marker) {
            std::uint8_t after = 0;
            HeaderScan& scan = archive->scan;
            const long n = input_read_at(*scan.input, read.end_at + 2, &after, 1);
            archive->ending = n > 0 ? VOQ_ENDED_TRAILING : VOQ_ENDED_MARKER;
        }
        return VOQ_END;
    }
    case HeaderResult::NOT_ARCHIVE: return stop(archive, VOQ_ERR_NOT_ARCHIVE, "The bytes are not an archive");
    case HeaderResult::READ_FAILED:
        archive->last_errno = archive->scan.fault.saved_errno;
        if (archive->input.beyond_window)
            return stop(archive, VOQ_ERR_WINDOW,
                        "Cannot recover: the archive would have to be read back further than 4 MiB");
        // The input's blocks that could not be had: memory, not the source.
        if (archive->scan.fault.saved_errno == ENOMEM) return stop(archive, VOQ_ERR_MEMORY, "Out of memory");
        return stop(archive, VOQ_ERR_READ,
                    fault_words(archive, Fault{Status::READ_FAILED, 0, 0, archive->scan.fault.saved_errno}));
    case HeaderResult::INVALID: return stop(archive, VOQ_ERR_HEADER, "Invalid header in archive");
    }
    archive->method = read.method;
    archive->entry_current = true;
    archive->header_at = read.header_at;
    archive->coded_at = read.coded_at;
    archive->delivered = 0;
    archive->coded_read = 0;
    std::memset(entry, 0, sizeof *entry);
    std::memcpy(entry->name, archive->header.name, sizeof entry->name);
    entry->method = read.method;
    entry->size = archive->header.size;
    entry->length = archive->header.length;
    entry->date = archive->header.date;
    entry->time = archive->header.time;
    entry->crc = archive->header.crc;
    entry->damaged_before = read.damaged ? 1 : 0;
    entry->offset = read.header_at;
    entry->coded_offset = read.coded_at;
    entry->skipped = read.skipped;
    entry->skipped_offset = read.skipped > 0 ? read.header_at - read.skipped : -1;
    (void)from;
    return VOQ_OK;
}

}  // namespace

#undef voq_next_entry

extern "C" {

int voq_open_fd(voq_archive** archive, int fd) {
    if (fd < 0) return VOQ_ERR_ARGUMENT;
    const int result = open_handle(archive);
    if (result != VOQ_OK) return result;
    (*archive)->fd = fd;
    // A regular file is read at offsets from where it stands; anything
    // else forward only.
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (!input_open_descriptor((*archive)->input, fd)) {
        const int saved_errno = errno;
        voq_close(*archive);
        *archive = nullptr;
        errno = saved_errno;
        return VOQ_ERR_READ;
    }
    if (!input_forward((*archive)->input)) (*archive)->scan.position = at < 0 ? 0 : static_cast<std::int64_t>(at);
    return VOQ_OK;
}

int voq_open_read(voq_archive** archive, voq_read_function read, void* context) {
    if (read == nullptr) return VOQ_ERR_ARGUMENT;
    const int result = open_handle(archive);
    if (result == VOQ_OK) {
        (*archive)->read = read;
        (*archive)->context = context;
        input_open_forward((*archive)->input, read_callback, *archive);
    }
    return result;
}

int voq_set_password(voq_archive* archive, const char* password) {
    if (archive == nullptr) return VOQ_ERR_ARGUMENT;
    try {
        std::string upper = password == nullptr ? "" : password;
        for (char& c : upper)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        archive->password.swap(upper);
        archive->settings = DecodeSettings{reinterpret_cast<const std::uint8_t*>(archive->password.data()),
                                           archive->password.size(), false};
        archive->scan.verify = archive->settings;
    } catch (...) {
        return VOQ_ERR_MEMORY;  // the password stays as it was
    }
    return VOQ_OK;
}

int voq_next_entry_sized(voq_archive* archive, voq_entry* entry, size_t entry_size) {
    // The fields up to damaged_before are every caller's.
    if (archive == nullptr || entry == nullptr || entry_size < offsetof(voq_entry, damaged_before) + sizeof(int))
        return VOQ_ERR_ARGUMENT;
    voq_entry whole;
    const int result = next_entry(archive, &whole);
    if (result == VOQ_OK) std::memcpy(entry, &whole, std::min(entry_size, sizeof whole));
    return result;
}

int voq_next_entry(voq_archive* archive, voq_entry* entry) {
    return voq_next_entry_sized(archive, entry, offsetof(voq_entry, damaged_before) + sizeof(int));
}

int voq_extract(voq_archive* archive, voq_write_function write, void* context) {
    if (write == nullptr) return VOQ_ERR_ARGUMENT;
    CallbackSink sink{write, context};
    return guarded(archive, [&] { return extract_through(archive, ByteSink{write_callback, &sink}); });
}

int voq_extract_to_buffer(voq_archive* archive, void* buffer, size_t size, size_t* written) {
    if (buffer == nullptr && size != 0) return VOQ_ERR_ARGUMENT;
    BufferSink sink{static_cast<std::uint8_t*>(buffer), size, 0, false};
    const int result = guarded(archive, [&] { return extract_through(archive, ByteSink{write_buffer, &sink}); });
    if (written != nullptr) *written = sink.written;
    if (sink.overflow && (result == VOQ_OK || result == VOQ_ERR_CRC || result == VOQ_ERR_LENGTH)) {
        std::snprintf(archive->message, sizeof archive->message, "The entry decodes to more than %zu bytes", size);
        return VOQ_ERR_SPACE;
    }
    return result;
}

int voq_extract_progress(const voq_archive* archive, int64_t* delivered, int64_t* coded_read) {
    if (archive == nullptr) return VOQ_ERR_ARGUMENT;
    if (delivered != nullptr) *delivered = archive->delivered;
    if (coded_read != nullptr) *coded_read = archive->coded_read;
    return VOQ_OK;
}

int voq_archive_end(const voq_archive* archive, int64_t* end_offset) {
    if (archive == nullptr || archive->ending < 0) return VOQ_ERR_ARGUMENT;
    if (end_offset != nullptr) *end_offset = archive->end_offset;
    return archive->ending;
}

int voq_errno(const voq_archive* archive) { return archive == nullptr ? 0 : archive->last_errno; }

const char* voq_error_message(const voq_archive* archive) { return archive == nullptr ? "" : archive->message; }

const char* voq_result_text(int result) {
    switch (result) {
    case VOQ_OK: return "success";
    case VOQ_END: return "no more entries";
    case VOQ_ERR_ARGUMENT: return "invalid argument";
    case VOQ_ERR_MEMORY: return "out of memory";
    case VOQ_ERR_READ: return "cannot read the archive";
    case VOQ_ERR_WRITE: return "cannot write the entry's bytes";
    case VOQ_ERR_NOT_ARCHIVE: return "not an archive";
    case VOQ_ERR_HEADER: return "invalid header";
    case VOQ_ERR_METHOD: return "unknown method";
    case VOQ_ERR_DAMAGED: return "member cannot be decoded";
    case VOQ_ERR_CRC: return "CRC check failed";
    case VOQ_ERR_SPACE: return "buffer too small";
    case VOQ_ERR_LENGTH: return "length check failed";
    case VOQ_ERR_WINDOW: return "recovery would have to look back further than the stream's window";
    case VOQ_ERR_TRUNCATED: return "member cut off by the end of the archive";
    default: return "unknown result";
    }
}

const char* voq_version(void) {
#define VOQ_STRING2(x) #x
#define VOQ_STRING(x) VOQ_STRING2(x)
    return VOQ_STRING(VOQ_VERSION_MAJOR) "." VOQ_STRING(VOQ_VERSION_MINOR) "." VOQ_STRING(VOQ_VERSION_PATCH);
}

void voq_close(voq_archive* archive) {
    if (archive == nullptr) return;
    delete archive->decoder;
    delete archive;
}

}  // extern "C"
