// Read-ahead: a silent predictor over the archive's input, a window
// of decode jobs in the order the main loop will meet their entries, and
// one decoder record per worker. See ahead.h.
//
// The predictor is a second HeaderScan that starts from the main scan's
// state after the header the loop is at; fed the same bytes from the same
// state it meets the same headers the loop's next reads will. The loop
// tells, with the position of each header it reads, whether it is still
// on the predictor's track; when it is not (a seek the predictor did not
// foresee, an archive ending inside an entry), the predictor starts again
// from the loop's state and the jobs made on the old track are dropped.
// A dropped job that still runs is waited for only when its slot is
// needed again.

#include "program/commands/ahead.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "program/archive/archive.h"
#include "program/cli/run_state.h"
#include "program/cli/workers.h"
#include "program/commands/decode.h"
#include "core/coding/unpack.h"

namespace {

// Most entries the predictor looks ahead of the loop, wanted or not.
constexpr int PREDICT_LIMIT = 1024;

// One member of a job.
struct AheadMember {
    // Set by the main thread before the job is handed out.
    std::int64_t coded_at = 0;
    EntryHeader header;
    std::uint8_t method = 0;
    // The worker's: whether the decoding may be replayed, and its result.
    bool clean = false;
    DecodedMember result;
};

struct ReadAheadJob : WorkerJob {
    // Set by the main thread before the job is handed out.
    const ArchiveInput* input = nullptr;  // read only at offsets, never moved
    const DecodeSettings* settings = nullptr;  // the run's (decode.h), as the main thread decodes with
    bool with_output = false;
    int count = 0;             // members
    AheadMember members[READ_AHEAD_JOB_MEMBERS];
    bool submitted = false;    // handed out and not yet waited for
    bool waited = false;       // waited for since it was handed out
    int reached = 0;           // members the loop has reached or passed
    // The worker's, for the member being decoded.
    std::int64_t read_at = 0;
    std::int64_t left = 0;
    bool short_read = false;   // the file ended inside the member
    bool too_much_damage = false;
    AheadMember* current = nullptr;
    Staging staging;           // the decoded bytes of every member, one after the other
};

// Each worker's decoder record, made by the worker on its first job and
// touched by no other thread.
MemberDecoder* decoders[MAX_WORKERS] = {};

struct ReadAhead {
    bool active = false;
    bool with_output = false;
    EntryWanted wanted = nullptr;
    void* context = nullptr;
    HeaderScan* scan = nullptr;  // the predictor; nullptr until the first use
    bool on_track = false;       // the predictor's state follows the loop's
    bool scan_done = false;      // the predictor met the end, or something it cannot read past
    // Coded positions of the entries the predictor found that the loop
    // has not reached, oldest first.
    std::int64_t predicted[PREDICT_LIMIT];
    int predicted_first = 0;
    int predicted_count = 0;
    // The window: slots[(first + i) % window] for i < live are the jobs
    // handed out for entries the loop has not all reached, oldest first;
    // the one after them is being filled while building.
    ReadAheadJob* slots = nullptr;
    int window = 0;
    int first = 0;
    int live = 0;
    bool building = false;
    // A member the predictor found when the window was full: it goes
    // into the next job.
    bool pending = false;
    AheadMember pending_member;
};

ReadAhead ahead;

// ---------------------------------------------------------------------------
// The work, on a worker
// ---------------------------------------------------------------------------

// The member's coded bytes, read by offset. A file that ends inside them,
// a failed read and a stopping run all fail the read.
long read_job_bytes(void* context, std::uint8_t* bytes, std::size_t want) {
    auto& job = *static_cast<ReadAheadJob*>(context);
    if (workers_stopping()) {
        errno = ECANCELED;
        return -1;
    }
    if (job.left <= 0) return 0;
    if (static_cast<std::int64_t>(want) > job.left) want = static_cast<std::size_t>(job.left);
    for (;;) {
        const long n = input_read_direct(*job.input, job.read_at, bytes, want);
        if (n > 0) {
            digest_add(job.current->result.coded_digest, bytes, static_cast<std::size_t>(n));
            job.read_at += n;
            job.left -= n;
            return static_cast<long>(n);
        }
        if (n == 0) {
            job.short_read = true;
            errno = EIO;
            return -1;
        }
        if (errno != EINTR) return -1;
    }
}

// Keeps a corrupt code's report with the count of the member's bytes
// staged before it.
void record_damage(void* context, const Fault& fault) {
    auto& job = *static_cast<ReadAheadJob*>(context);
    DecodedMember& result = job.current->result;
    if (result.event_count == READ_AHEAD_EVENTS) {
        job.too_much_damage = true;
        return;
    }
    result.events[result.event_count++] = DamageEvent{fault, staged_size(job.staging) - result.from};
}

void decode_job(WorkerJob& base, unsigned worker) {
    auto& job = static_cast<ReadAheadJob&>(base);
    for (int i = 0; i < job.count; ++i) job.members[i].clean = false;
    if (decoders[worker] == nullptr) decoders[worker] = new (std::nothrow) MemberDecoder;
    if (decoders[worker] == nullptr) return;
    MemberDecoder& d = *decoders[worker];
    staging_clear(job.staging);
    for (int i = 0; i < job.count && !workers_stopping(); ++i) {
        AheadMember& member = job.members[i];
        DecodedMember& result = member.result;
        result.event_count = 0;
        result.coded_digest = CodedDigest{};
        result.staging = job.with_output ? &job.staging : nullptr;
        result.from = staged_size(job.staging);
        job.current = &member;
        job.too_much_damage = false;
        job.short_read = false;
        job.read_at = member.coded_at;
        job.left = member.header.size;

        // The main thread's call (decode.cpp), into the staging, with
        // damage kept for the replay.
        MemberEnds ends;
        ends.source = ByteSource{read_job_bytes, &job};
        ends.sink = job.with_output ? staging_sink(job.staging) : ByteSink{};
        ends.on_damage = record_damage;
        ends.damage_context = &job;
        const MemberResult decoded = decode_entry_member(d, *job.settings, ends, member.method, member.header);
        const Fault& fault = decoded.fault;
        // A staging that failed stays failed: the members after this one
        // are left to the main thread too.
        if (fault.status == Status::WRITE_FAILED) return;
        if (fault.status == Status::READ_FAILED || job.short_read || job.too_much_damage) continue;
        // The digest covers every coded byte, also those after where the
        // decoding stopped.
        std::uint8_t rest[4096];
        while (job.left > 0 && read_job_bytes(&job, rest, sizeof rest) > 0) {
        }
        if (job.left > 0) continue;
        result.to = staged_size(job.staging);
        result.decoded = decoded;
        member.clean = true;
    }
}

// ---------------------------------------------------------------------------
// The window, on the main thread
// ---------------------------------------------------------------------------

bool same_header(const EntryHeader& a, const EntryHeader& b) {
    return std::memcmp(a.name, b.name, sizeof a.name) == 0 && a.size == b.size && a.date == b.date &&
           a.time == b.time && a.crc == b.crc && a.length == b.length;
}

void drop_first_job() {
    ahead.first = (ahead.first + 1) % ahead.window;
    --ahead.live;
}

// Drops the members the loop has gone past (coded before coded_at), and
// the jobs that have none left.
void drop_passed(std::int64_t coded_at) {
    while (ahead.live > 0) {
        ReadAheadJob& job = ahead.slots[ahead.first];
        while (job.reached < job.count && job.members[job.reached].coded_at < coded_at) ++job.reached;
        if (job.reached < job.count) return;
        drop_first_job();
    }
}

void drop_jobs() {
    while (ahead.live > 0) drop_first_job();
}

// The predictor back on the loop's track: the main scan's state after the
// header the loop is at.
void follow_loop() {
    const HeaderScan& main_scan = archive.header_scan;
    HeaderScan& scan = *ahead.scan;
    scan.report = nullptr;
    scan.report_context = nullptr;
    scan.changing = main_scan.changing;
    scan.carry_past_end = main_scan.carry_past_end;
    scan.verify = main_scan.verify;  // candidates proved whole as the loop proves them
    scan.position = main_scan.position;
    scan.first_header_pending = main_scan.first_header_pending;
    scan.last_coded = main_scan.last_coded;
    scan.last_end = main_scan.last_end;
    scan.scan_known = main_scan.scan_known;
    scan.scan_from = main_scan.scan_from;
    scan.scan_found = main_scan.scan_found;
    scan.entry_at = 0;
    scan.entry_left = 0;
    scan.input = &archive.input;  // the loop's own input: a header is read once
    ahead.predicted_first = 0;
    ahead.predicted_count = 0;
    ahead.scan_done = false;
    ahead.on_track = true;
    ahead.pending = false;
    drop_jobs();
}

bool workers_ready() {
    if (workers_running() > 0) return true;
    return workers_start(options.workers) > 0;
}

// The job being filled, after the live ones; waited for first when a
// dropped job still runs in its slot.
ReadAheadJob& building_job() {
    ReadAheadJob& job = ahead.slots[(ahead.first + ahead.live) % ahead.window];
    if (!ahead.building) {
        if (job.submitted && !job.waited) workers_wait(job);
        job.submitted = false;
        job.count = 0;
        job.reached = 0;
        ahead.building = true;
    }
    return job;
}

void hand_out_building() {
    if (!ahead.building) return;
    ReadAheadJob& job = ahead.slots[(ahead.first + ahead.live) % ahead.window];
    ahead.building = false;
    if (job.count == 0) return;
    job.work = decode_job;
    job.input = &archive.input;
    job.settings = &decoding_settings();
    job.with_output = ahead.with_output;
    job.submitted = true;
    job.waited = false;
    ++ahead.live;
    workers_submit(job);
}

// Adds a member to the job being filled, handing it out first when the
// member does not fit.
void add_member(std::int64_t coded_at, const EntryHeader& header, std::uint8_t method) {
    if (ahead.building) {
        const ReadAheadJob& job = ahead.slots[(ahead.first + ahead.live) % ahead.window];
        std::int64_t coded = 0;
        std::int64_t decoded = 0;
        for (int i = 0; i < job.count; ++i) {
            coded += job.members[i].header.size;
            decoded += job.members[i].header.length;
        }
        const bool full = job.count == READ_AHEAD_JOB_MEMBERS || coded + header.size > READ_AHEAD_JOB_BYTES ||
                          (ahead.with_output && decoded + header.length > static_cast<std::int64_t>(STAGING_MEMORY));
        if (full) hand_out_building();
    }
    if (!ahead.building && ahead.live == ahead.window) {
        ahead.pending = true;
        ahead.pending_member.coded_at = coded_at;
        ahead.pending_member.header = header;
        ahead.pending_member.method = method;
        return;
    }
    ReadAheadJob& job = building_job();
    AheadMember& member = job.members[job.count++];
    member.coded_at = coded_at;
    member.header = header;
    member.method = method;
    member.clean = false;
}

// Runs the predictor until the window is full, it has looked far enough,
// or it cannot go on; the job being filled is handed out at the end.
void fill_window() {
    HeaderScan& scan = *ahead.scan;
    if (ahead.pending && ahead.live < ahead.window) {
        ahead.pending = false;
        add_member(ahead.pending_member.coded_at, ahead.pending_member.header, ahead.pending_member.method);
    }
    while (!ahead.scan_done && ahead.live < ahead.window && ahead.predicted_count < PREDICT_LIMIT) {
        scan.fault = Fault{};
        EntryHeader header;
        const HeaderRead read = scan_next_header(scan, header);
        if (read.result == HeaderResult::UNKNOWN_METHOD && read.complete) continue;
        if (read.result != HeaderResult::ENTRY) {
            ahead.scan_done = true;
            break;
        }
        ahead.predicted[(ahead.predicted_first + ahead.predicted_count) % PREDICT_LIMIT] = read.coded_at;
        ++ahead.predicted_count;
        if (!ahead.wanted(ahead.context, header)) continue;
        if (read.coded_at + header.size > archive.input.size) continue;  // runs past the end
        if (ahead.with_output && (header.length > READ_AHEAD_LARGEST || header.length < READ_AHEAD_SMALLEST)) continue;
        if (!workers_ready()) {
            ahead.building = false;
            ahead.active = false;
            return;
        }
        add_member(read.coded_at, header, read.method);
    }
    hand_out_building();
}

}  // namespace

void read_ahead_begin(std::FILE* archive_stream, bool with_output, EntryWanted wanted, void* context) {
    ahead.active = false;
    if (options.workers < 2 || archive_stream == nullptr) return;
    const int fd = ::fileno(archive_stream);
    struct stat status {};
    if (fd < 0 || ::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return;
    const int window = 2 * static_cast<int>(options.workers);
    {
        // Without the predictor or the job slots the members are decoded
        // inline: memory that cannot be had here does not end the run.
        const AllocationMayFail optional;
        if (ahead.scan == nullptr) ahead.scan = new (std::nothrow) HeaderScan;
        if (ahead.scan == nullptr) return;
        if (ahead.slots == nullptr || ahead.window != window) {
            read_ahead_end();
            delete[] ahead.slots;
            ahead.window = 0;
            ahead.slots = new (std::nothrow) ReadAheadJob[static_cast<std::size_t>(window)];
            if (ahead.slots == nullptr) return;
            ahead.window = window;
        }
    }
    // Spilled bytes go where the run's temporary files go.
    const std::size_t slash = temp_prefix.rfind('/');
    const std::string spill_directory = slash == std::string::npos ? "." : temp_prefix.substr(0, slash + 1);
    for (int i = 0; i < window; ++i) ahead.slots[i].staging.spill_directory = spill_directory;
    ahead.with_output = with_output;
    ahead.wanted = wanted;
    ahead.context = context;
    ahead.on_track = false;
    ahead.first = 0;
    ahead.live = 0;
    ahead.building = false;
    ahead.pending = false;
    ahead.active = true;
}

void read_ahead_next(std::FILE*) {
    if (!ahead.active) return;
    // A stream is read forward only: what is decoded ahead could not be
    // read again by the loop, so the loop decodes every member itself.
    if (archive.header_scan.input == nullptr || input_forward(*archive.header_scan.input)) {
        ahead.active = false;
        return;
    }
    const std::int64_t coded_at = archive.entry_coded_at;
    // Members the loop went past are of no more use.
    drop_passed(coded_at);
    while (ahead.predicted_count > 0 && ahead.predicted[ahead.predicted_first] < coded_at) {
        ahead.predicted_first = (ahead.predicted_first + 1) % PREDICT_LIMIT;
        --ahead.predicted_count;
    }
    if (ahead.on_track && ahead.predicted_count > 0 && ahead.predicted[ahead.predicted_first] == coded_at) {
        ahead.predicted_first = (ahead.predicted_first + 1) % PREDICT_LIMIT;
        --ahead.predicted_count;
    } else {
        follow_loop();
    }
    fill_window();
}

const DecodedMember* read_ahead_take(std::int64_t coded_at, const EntryHeader& header, std::uint8_t method,
                                     bool with_output) {
    if (!ahead.active) return nullptr;
    drop_passed(coded_at);
    if (ahead.live == 0) return nullptr;
    ReadAheadJob& job = ahead.slots[ahead.first];
    AheadMember& member = job.members[job.reached];
    if (member.coded_at != coded_at) return nullptr;
    ++job.reached;
    if (!job.waited) {
        workers_wait(job);
        job.waited = true;
    }
    // The job's slot is not filled again before the next read_ahead_next.
    if (job.reached == job.count) drop_first_job();
    if (!member.clean || member.method != method || job.with_output != with_output ||
        !same_header(member.header, header))
        return nullptr;
    return &member.result;
}

void read_ahead_end() {
    for (int i = 0; i < ahead.window; ++i) {
        ReadAheadJob& job = ahead.slots[i];
        if (job.submitted && !job.waited) workers_wait(job);
        job.submitted = false;
        staging_release(job.staging);
    }
    ahead.live = 0;
    ahead.first = 0;
    ahead.building = false;
    ahead.active = false;
    ahead.on_track = false;
}
