// Decoding for the commands: one decoder record for the run, the archive
// and output streams as its source and sink, and the faults it returns
// turned into the program's messages.

#include "program/commands/decode.h"

#include <cerrno>
#include <new>

#include "program/cli/names.h"
#include "program/cli/run_state.h"
#include "core/coding/unpack.h"
#include "program/commands/ahead.h"
#include "program/commands/dec_pipe.h"

namespace {

// The run's decoder record, allocated on the first member.
MemberDecoder* decoder = nullptr;

int write_stream(void* context, const std::uint8_t* bytes, std::size_t count) {
    errno = 0;
    if (std::fwrite(bytes, 1, count, static_cast<std::FILE*>(context)) == count) return 0;
    if (errno == 0) errno = EIO;
    return -1;
}

// Reports a corrupt code where it was found: with warnings the two lines,
// counted either way.
void report_damage(void*, const Fault& fault) {
    if (fault.status != Status::CORRUPT_CODE) return;
    if (before_member_report != nullptr && !before_member_report()) return;
    if (options.show_warnings) std::fputs(fault_message(fault, archive.archive_name, "").c_str(), stdout);
    ++error_count;
}

[[noreturn]] void end_with(const Fault& fault, const std::string& message) {
    errno = fault.saved_errno;
    fatal_error("%s", message.c_str());
}

// Bytes handed on to a sink, and whether the sink failed.
struct CountingSink {
    ByteSink inner;
    std::uint64_t delivered = 0;
    bool failed = false;
};

int counting_write(void* context, const std::uint8_t* bytes, std::size_t count) {
    auto& sink = *static_cast<CountingSink*>(context);
    if (sink.inner.write != nullptr && sink.inner.write(sink.inner.context, bytes, count) != 0) {
        sink.failed = true;
        return -1;
    }
    sink.delivered += count;
    return 0;
}

// How far a replay got when its staging could not be read back: the
// member's bytes already put out and the corrupt codes already reported.
struct ReplayStop {
    bool stopped = false;
    std::uint64_t delivered = 0;
    int reported = 0;
};

// Puts a member decoded ahead out as decoding it here would: its staged
// bytes to out, each corrupt code reported where it was met among them.
// Returns the decoding's fault. A failed write to out ends the run as the
// decoder's failed write does ("Write fail" with its errno). A staging
// whose spilled bytes cannot be read back sets stop; the caller then
// decodes the member here, past what was put out already.
Fault replay_member(const DecodedMember& member, const ByteSink& sink, ReplayStop& stop) {
    CountingSink counting{sink};
    const ByteSink counted{counting_write, &counting};
    std::uint64_t at = member.from;
    for (int i = 0; i <= member.event_count; ++i) {
        const std::uint64_t to = i < member.event_count ? member.from + member.events[i].at : member.to;
        if (to > at && member.staging != nullptr && staging_copy(*member.staging, at, to, counted) != 0) {
            if (counting.failed) {
                Fault failed{Status::WRITE_FAILED, 0, 0, errno};
                end_with(failed, fault_message(failed, archive.archive_name, ""));
            }
            stop = ReplayStop{true, counting.delivered, i};
            return Fault{};
        }
        at = to > at ? to : at;
        if (i < member.event_count) report_damage(nullptr, member.events[i].fault);
    }
    return member.fault;
}

// A decoding that resumes a replay: the bytes and reports the replay put
// out already are passed over.
struct Resume {
    ByteSink inner;
    std::uint64_t skip = 0;
    int reports_to_skip = 0;
};

int resume_write(void* context, const std::uint8_t* bytes, std::size_t count) {
    auto& resume = *static_cast<Resume*>(context);
    if (resume.skip >= count) {
        resume.skip -= count;
        return 0;
    }
    const std::size_t from = static_cast<std::size_t>(resume.skip);
    resume.skip = 0;
    if (resume.inner.write == nullptr) return 0;
    return resume.inner.write(resume.inner.context, bytes + from, count - from);
}

void resume_damage(void* context, const Fault& fault) {
    auto& resume = *static_cast<Resume*>(context);
    if (resume.reports_to_skip > 0) {
        --resume.reports_to_skip;
        return;
    }
    report_damage(nullptr, fault);
}

// Reads the coded bytes of a member decoded ahead, on this thread and
// through the archive's input, into scratch (BLOCK_SIZE bytes), as
// decoding here would: a read that fails is met here and ends the run with
// its errno. Returns false when the archive ends before them or they are
// not the bytes the job decoded (their digest differs: the archive
// changed since the job read them); the caller then decodes the member
// here.
bool pass_coded_bytes(std::int64_t size, std::uint64_t digest, std::uint8_t* scratch) {
    std::uint64_t read = CODED_DIGEST_START;
    while (size > 0) {
        const std::size_t want = size < static_cast<std::int64_t>(BLOCK_SIZE) ? static_cast<std::size_t>(size) : BLOCK_SIZE;
        const long got = read_archive_entry(nullptr, scratch, want);
        if (got < 0) archive_read_failed(errno);
        if (got == 0) return false;
        read = digest_bytes(read, scratch, static_cast<std::size_t>(got));
        size -= got;
    }
    return read == digest;
}

// The line that follows the first member failure of a run that a wrong
// password explains: any failure when a password was given; without one,
// the failures a scrambled member gives at its first bytes.
const char* password_hint(Status status) {
    static bool given = false;
    if (given) return nullptr;
    if (!options.has_password && status != Status::BAD_BIT_WIDTH && status != Status::BAD_TREE) return nullptr;
    given = true;
    return options.has_password ? "(A wrong password gives this too; passwords are upper-cased.)"
                                : "(A scrambled member read without its password gives this too; give it with g.)";
}

}  // namespace

bool (*before_member_report)() = nullptr;

std::string fault_message(const Fault& fault, const std::string& archive_name, const std::string& entry_name) {
    switch (fault.status) {
    case Status::READ_FAILED: return "Cannot read archive: " + archive_name;
    case Status::WRITE_FAILED: return "Write fail";
    default: return damage_words(fault, entry_name, archive_name);
    }
}

int unpack_member(std::FILE* archive_stream, std::FILE* out, const EntryHeader& header, bool damage_ends_run) {
    return unpack_member(archive_stream, out != nullptr ? ByteSink{write_stream, out} : ByteSink{}, header,
                         damage_ends_run);
}

int unpack_member(std::FILE* archive_stream, const ByteSink& out, const EntryHeader& header, bool damage_ends_run) {
    if (decoder == nullptr) {
        decoder = new (std::nothrow) MemberDecoder;
        if (decoder == nullptr) {
            errno = ENOMEM;
            fatal_error("Out of memory");
        }
    }
    MemberDecoder& d = *decoder;
    const bool placed_by_caller = take_entry_at(archive_stream, header.size);
    const std::int64_t entry_start = archive.entry_coded_at;

    d.in.source = ByteSource{read_archive_entry, nullptr};
    d.in.scrambler = Scrambler{reinterpret_cast<const std::uint8_t*>(options.password.data()),
                               options.has_password ? options.password.size() : 0, 0};
    d.out.sink = out;
    d.out.text_mode = !options.image_mode;
    d.out.on_damage = report_damage;
    d.out.damage_context = nullptr;

    // A member decoded ahead by a worker for exactly this entry is put
    // out from there, its coded bytes read past; otherwise it is decoded
    // here.
    const DecodedMember* ready = read_ahead_take(entry_start, header, current_method, out.write != nullptr);
    if (ready != nullptr && !pass_coded_bytes(header.size, ready->coded_digest, d.in.block)) {
        ready = nullptr;
        reread_entry(entry_start, header.size);
    }
    Fault fault;
    std::uint16_t crc = 0;
    std::int64_t length = 0;
    Resume resume{out};
    if (ready != nullptr) {
        ReplayStop stop;
        fault = replay_member(*ready, out, stop);
        crc = ready->crc;
        length = ready->length;
        if (stop.stopped) {
            // The staging failed the replay: the member is decoded here
            // from its first coded byte, and goes on where the replay
            // stopped.
            ready = nullptr;
            reread_entry(entry_start, header.size);
            resume.skip = stop.delivered;
            resume.reports_to_skip = stop.reported;
            d.out.sink = ByteSink{resume_write, &resume};
            d.out.on_damage = resume_damage;
            d.out.damage_context = &resume;
        }
    }
    if (ready == nullptr) {
        fault = decode_member_piped(d, current_method, header.size, header.length);
        if (fault.status == Status::READ_FAILED) archive_read_failed(fault.saved_errno);
        if (fault.status == Status::WRITE_FAILED) end_with(fault, fault_message(fault, archive.archive_name, ""));
        crc = d.out.crc;
        length = d.out.length;
    }

    // A caller that placed the stream at the entry finds it at the next.
    if (placed_by_caller && ::fseeko(archive_stream, static_cast<off_t>(entry_start + header.size), SEEK_SET) != 0)
        fatal_error("Cannot read archive: %s", archive.archive_name.c_str());

    if (undecodable(fault.status)) {
        const std::string message = fault_message(fault, archive.archive_name, printable_name(header.name));
        if (damage_ends_run) end_with(fault, message);
        if (before_member_report != nullptr && !before_member_report()) return MEMBER_UNDECODABLE;
        std::fflush(stdout);  // only orders the output
        std::fprintf(stderr, "VOQ: %s\n", message.c_str());
        if (const char* hint = password_hint(fault.status)) std::fprintf(stderr, "%s\n", hint);
        ++error_count;
        return MEMBER_UNDECODABLE;
    }

    // The CRC covers every decoded byte; when it holds, their count must
    // still be the header's length (a length field that lies, or coded
    // bytes that decode to more).
    const bool crc_holds = crc == header.crc;
    if (crc_holds && length == header.length) return MEMBER_OK;
    if (before_member_report != nullptr && !before_member_report()) return MEMBER_CRC_FAILED;
    if (options.show_warnings || options.special_mode) {
        std::printf(crc_holds ? "WARNING: File %s fails length check\n" : "WARNING: File %s fails CRC check\n",
                    printable_name(header.name).c_str());
        if (const char* hint = password_hint(Status::OK)) std::printf("%s\n", hint);
        ++error_count;
    }
    return MEMBER_CRC_FAILED;
}
