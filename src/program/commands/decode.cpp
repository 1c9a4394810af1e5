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

// The run's decoder record, allocated on the first member, and the
// settings every member of the run is decoded with (begin_decoding).
MemberDecoder* decoder = nullptr;
DecodeSettings run_settings;

MemberDecoder& run_decoder() {
    if (decoder == nullptr) {
        decoder = new (std::nothrow) MemberDecoder;
        if (decoder == nullptr) {
            errno = ENOMEM;
            fatal_error("Out of memory");
        }
    }
    return *decoder;
}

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
MemberResult replay_member(const DecodedMember& member, const ByteSink& sink, ReplayStop& stop) {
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
            return MemberResult{};
        }
        at = to > at ? to : at;
        if (i < member.event_count) report_damage(nullptr, member.events[i].fault);
    }
    return member.decoded;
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
bool pass_coded_bytes(std::int64_t size, const CodedDigest& digest, std::uint8_t* scratch) {
    CodedDigest read;
    while (size > 0) {
        const std::size_t want = size < static_cast<std::int64_t>(BLOCK_SIZE) ? static_cast<std::size_t>(size) : BLOCK_SIZE;
        const long got = read_archive_entry(nullptr, scratch, want);
        if (got < 0) archive_read_failed(errno);
        if (got == 0) return false;
        digest_add(read, scratch, static_cast<std::size_t>(got));
        size -= got;
    }
    return digest_value(read) == digest_value(digest);
}

// Decodes the member here, from its first coded byte through the
// archive's input, with the run's settings: the same call a worker makes
// for a job member (ahead.cpp), with the output file's sink and damage
// reported as it is met; a large member through the decoding pipe
// (dec_pipe.h), which gives what decode_member gives.
MemberResult decode_here(MemberDecoder& d, const ByteSink& sink, DamageFunction on_damage, void* damage_context,
                         std::uint8_t method, const EntryHeader& header) {
    MemberEnds ends;
    ends.source = ByteSource{read_archive_entry, nullptr};
    ends.sink = sink;
    ends.on_damage = on_damage;
    ends.damage_context = damage_context;
    return decode_entry_member(d, run_settings, ends, method, header, decode_member_piped);
}

// The member's decoding, its bytes put out to out: a worker's for exactly
// this entry, replayed, when its coded bytes are still the ones it
// decoded; else this thread's. A staging that fails the replay is
// finished here, past what the replay put out.
MemberResult decode_or_replay(MemberDecoder& d, const ByteSink& out, std::int64_t entry_start,
                              const EntryHeader& header, std::uint8_t method) {
    const DecodedMember* ready = read_ahead_take(entry_start, header, method, out.write != nullptr);
    if (ready != nullptr && !pass_coded_bytes(header.size, ready->coded_digest, d.in.block)) {
        ready = nullptr;
        reread_entry(entry_start, header.size);
    }
    if (ready == nullptr) return decode_here(d, out, report_damage, nullptr, method, header);
    ReplayStop stop;
    const MemberResult replayed = replay_member(*ready, out, stop);
    if (!stop.stopped) return replayed;
    reread_entry(entry_start, header.size);
    Resume resume{out, stop.delivered, stop.reported};
    return decode_here(d, ByteSink{resume_write, &resume}, resume_damage, &resume, method, header);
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

void begin_decoding() {
    run_settings = options_decode_settings(!options.image_mode);
}

const DecodeSettings& decoding_settings() { return run_settings; }

int unpack_member(std::FILE* archive_stream, std::FILE* out, const EntryHeader& header, std::uint8_t method,
                  bool damage_ends_run) {
    return unpack_member(archive_stream, out != nullptr ? ByteSink{write_stream, out} : ByteSink{}, header, method,
                         damage_ends_run);
}

int unpack_member(std::FILE* archive_stream, const ByteSink& out, const EntryHeader& header, std::uint8_t method,
                  bool damage_ends_run) {
    MemberDecoder& d = run_decoder();
    const bool placed_by_caller = take_entry_at(archive_stream, header.size);
    const std::int64_t entry_start = archive.entry_coded_at;

    const MemberResult result = decode_or_replay(d, out, entry_start, header, method);
    const MemberVerdict verdict = member_verdict(result, header);
    if (verdict == MemberVerdict::READ_FAILED) archive_read_failed(result.fault.saved_errno);
    if (verdict == MemberVerdict::WRITE_FAILED)
        end_with(result.fault, fault_message(result.fault, archive.archive_name, ""));

    // A caller that placed the stream at the entry finds it at the next.
    if (placed_by_caller && ::fseeko(archive_stream, static_cast<off_t>(entry_start + header.size), SEEK_SET) != 0)
        fatal_error("Cannot read archive: %s", archive.archive_name.c_str());

    bool length_only = false;  // the CRC holds
    switch (verdict) {
    // A corrupt code was reported where it was met; the bytes before it
    // are judged as any others.
    case MemberVerdict::WHOLE:
    case MemberVerdict::CORRUPT_AFTER_WHOLE: return MEMBER_OK;
    case MemberVerdict::CRC_FAILED:
    case MemberVerdict::CORRUPT_CRC_FAILED: break;
    case MemberVerdict::LENGTH_FAILED:
    case MemberVerdict::CORRUPT_LENGTH_FAILED: length_only = true; break;
    case MemberVerdict::UNDECODABLE:
    case MemberVerdict::UNKNOWN_METHOD: {
        const std::string message = fault_message(result.fault, archive.archive_name, printable_name(header.name));
        if (damage_ends_run) end_with(result.fault, message);
        if (before_member_report != nullptr && !before_member_report()) return MEMBER_UNDECODABLE;
        std::fflush(stdout);  // only orders the output
        std::fprintf(stderr, "VOQ: %s\n", message.c_str());
        if (const char* hint = password_hint(result.fault.status)) std::fprintf(stderr, "%s\n", hint);
        ++error_count;
        return MEMBER_UNDECODABLE;
    }
    case MemberVerdict::READ_FAILED:
    case MemberVerdict::WRITE_FAILED: break;  // the run has ended
    }
    if (before_member_report != nullptr && !before_member_report()) return MEMBER_CRC_FAILED;
    if (options.show_warnings || options.special_mode) {
        std::printf(length_only ? "WARNING: File %s fails length check\n" : "WARNING: File %s fails CRC check\n",
                    printable_name(header.name).c_str());
        if (const char* hint = password_hint(Status::OK)) std::printf("%s\n", hint);
        ++error_count;
    }
    return MEMBER_CRC_FAILED;
}
