// The C library for reading archives: a handle over the format's header
// scan and the member decoder, with the caller's descriptor or read
// callback as the source of bytes. No output, no exit, no run-wide state:
// everything lives in the handle.

#include "voq/voq.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "archive/format.h"
#include "coding/unpack.h"

struct voq_archive {
    voq_read_function read = nullptr;
    void* context = nullptr;
    int fd = -1;
    ArchiveInput input;  // the one input every read goes through
    HeaderScan scan;
    MemberDecoder* decoder = nullptr;
    std::string password;
    bool entry_current = false;  // an entry was read and not yet decoded
    bool stopped = false;        // reading cannot go on
    std::uint8_t method = 0;
    EntryHeader header;
    int last_errno = 0;
};

namespace {

// The caller's read callback, as a forward-only source.
long read_callback(void* context, std::uint8_t* bytes, std::size_t want) {
    auto* archive = static_cast<voq_archive*>(context);
    return archive->read(archive->context, bytes, want);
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
    std::memcpy(sink->buffer + sink->written, bytes, take);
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

int extract_through(voq_archive* archive, ByteSink sink) {
    if (archive == nullptr || !archive->entry_current) return VOQ_ERR_ARGUMENT;
    archive->entry_current = false;
    if (archive->method < STORED_OLD || archive->method > SQUASHED) return VOQ_ERR_METHOD;
    if (archive->decoder == nullptr) {
        archive->decoder = new (std::nothrow) MemberDecoder;
        if (archive->decoder == nullptr) return VOQ_ERR_MEMORY;
    }
    MemberDecoder& d = *archive->decoder;
    d.in.source = ByteSource{read_entry_bytes, &archive->scan};
    d.in.scrambler = Scrambler{reinterpret_cast<const std::uint8_t*>(archive->password.data()),
                               archive->password.size(), 0};
    d.out.sink = sink;
    d.out.text_mode = false;
    d.out.on_damage = nullptr;
    const Fault fault = decode_member(d, archive->method, archive->header.size, archive->header.length);
    switch (fault.status) {
    case Status::OK:
    case Status::CORRUPT_CODE: break;
    case Status::READ_FAILED:
        archive->last_errno = fault.saved_errno;
        archive->stopped = true;
        return archive->input.beyond_window ? VOQ_ERR_WINDOW : VOQ_ERR_READ;
    case Status::WRITE_FAILED: archive->last_errno = fault.saved_errno; return VOQ_ERR_WRITE;
    case Status::UNKNOWN_METHOD: return VOQ_ERR_METHOD;
    default: return VOQ_ERR_DAMAGED;
    }
    if (fault.status == Status::CORRUPT_CODE) return VOQ_ERR_DAMAGED;
    if (d.out.crc != archive->header.crc) return VOQ_ERR_CRC;
    return d.out.length == archive->header.length ? VOQ_OK : VOQ_ERR_LENGTH;
}

}  // namespace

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
    archive->password = password == nullptr ? "" : password;
    return VOQ_OK;
}

int voq_next_entry(voq_archive* archive, voq_entry* entry) {
    if (archive == nullptr || entry == nullptr) return VOQ_ERR_ARGUMENT;
    archive->entry_current = false;
    if (archive->stopped) return VOQ_END;
    const HeaderRead read = scan_next_header(archive->scan, archive->header);
    switch (read.result) {
    case HeaderResult::ENTRY: break;
    case HeaderResult::UNKNOWN_METHOD:
        // A header cut short: nothing follows it.
        if (!read.complete) archive->stopped = true;
        break;
    case HeaderResult::END: archive->stopped = true; return VOQ_END;
    case HeaderResult::NOT_ARCHIVE: archive->stopped = true; return VOQ_ERR_NOT_ARCHIVE;
    case HeaderResult::READ_FAILED:
        archive->stopped = true;
        archive->last_errno = archive->scan.fault.saved_errno;
        return archive->input.beyond_window ? VOQ_ERR_WINDOW : VOQ_ERR_READ;
    case HeaderResult::INVALID: archive->stopped = true; return VOQ_ERR_HEADER;
    }
    archive->method = read.method;
    archive->entry_current = true;
    std::memcpy(entry->name, archive->header.name, sizeof entry->name);
    entry->method = read.method;
    entry->size = archive->header.size;
    entry->length = archive->header.length;
    entry->date = archive->header.date;
    entry->time = archive->header.time;
    entry->crc = archive->header.crc;
    entry->damaged_before = read.damaged ? 1 : 0;
    return VOQ_OK;
}

int voq_extract(voq_archive* archive, voq_write_function write, void* context) {
    if (write == nullptr) return VOQ_ERR_ARGUMENT;
    CallbackSink sink{write, context};
    return extract_through(archive, ByteSink{write_callback, &sink});
}

int voq_extract_to_buffer(voq_archive* archive, void* buffer, size_t size, size_t* written) {
    if (buffer == nullptr && size != 0) return VOQ_ERR_ARGUMENT;
    BufferSink sink{static_cast<std::uint8_t*>(buffer), size, 0, false};
    const int result = extract_through(archive, ByteSink{write_buffer, &sink});
    if (written != nullptr) *written = sink.written;
    if (sink.overflow && (result == VOQ_OK || result == VOQ_ERR_CRC || result == VOQ_ERR_LENGTH)) return VOQ_ERR_SPACE;
    return result;
}

int voq_errno(const voq_archive* archive) { return archive == nullptr ? 0 : archive->last_errno; }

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
    default: return "unknown result";
    }
}

void voq_close(voq_archive* archive) {
    if (archive == nullptr) return;
    delete archive->decoder;
    delete archive;
}

}  // extern "C"
