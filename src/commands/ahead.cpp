// Read-ahead: a silent predictor over the archive's descriptor, a window
// of decode jobs in the order the main loop will meet their entries, and
// one decoder record per worker. See read_ahead.h.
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

#include "commands/ahead.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "archive/archive.h"
#include "cli/run_state.h"
#include "cli/workers.h"
#include "coding/unpack.h"

namespace {

// Most entries the predictor looks ahead of the loop, wanted or not.
constexpr int PREDICT_LIMIT = 256;

struct ReadAheadJob : WorkerJob {
    // Set by the main thread before the job is handed out.
    int fd = -1;
    std::int64_t coded_at = 0;
    EntryHeader header;
    std::uint8_t method = 0;
    bool with_output = false;
    bool submitted = false;  // handed out and not yet waited for
    // The worker's: the next coded byte to read and how many are left.
    std::int64_t read_at = 0;
    std::int64_t left = 0;
    bool short_read = false;    // the file ended inside the member
    bool too_much_damage = false;
    bool clean = false;         // the job finished and its result may be replayed
    DecodedMember result;
};

// Each worker's decoder record, made by the worker on its first job and
// touched by no other thread.
MemberDecoder* decoders[MAX_WORKERS] = {};

struct ReadAhead {
    bool active = false;
    bool with_output = false;
    EntryWanted wanted = nullptr;
    void* context = nullptr;
    int fd = -1;
    std::int64_t archive_size = 0;
    HeaderScan* scan = nullptr;  // the predictor; nullptr until the first use
    bool on_track = false;       // the predictor's state follows the loop's
    bool scan_done = false;      // the predictor met the end, or something it cannot read past
    // Coded positions of the entries the predictor found that the loop
    // has not reached, oldest first.
    std::int64_t predicted[PREDICT_LIMIT];
    int predicted_first = 0;
    int predicted_count = 0;
    // The window: slots[(first + i) % window] for i < live are the jobs
    // handed out for entries the loop has not reached, oldest first.
    ReadAheadJob* slots = nullptr;
    int window = 0;
    int first = 0;
    int live = 0;
};

ReadAhead ahead;

// ---------------------------------------------------------------------------
// The work, on a worker
// ---------------------------------------------------------------------------

// The job's coded bytes, read by offset. A file that ends inside them, a
// failed read and a stopping run all fail the read.
long read_job_bytes(void* context, std::uint8_t* bytes, std::size_t want) {
    auto& job = *static_cast<ReadAheadJob*>(context);
    if (workers_stopping()) {
        errno = ECANCELED;
        return -1;
    }
    if (job.left <= 0) return 0;
    if (static_cast<std::int64_t>(want) > job.left) want = static_cast<std::size_t>(job.left);
    for (;;) {
        const ssize_t n = ::pread(job.fd, bytes, want, static_cast<off_t>(job.read_at));
        if (n > 0) {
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

// Keeps a corrupt code's report with the count of bytes staged before it.
void record_damage(void* context, const Fault& fault) {
    auto& job = *static_cast<ReadAheadJob*>(context);
    DecodedMember& result = job.result;
    if (result.event_count == READ_AHEAD_EVENTS) {
        job.too_much_damage = true;
        return;
    }
    result.events[result.event_count++] = DamageEvent{fault, staged_size(result.staging)};
}

void decode_job(WorkerJob& base, unsigned worker) {
    auto& job = static_cast<ReadAheadJob&>(base);
    job.clean = false;
    if (decoders[worker] == nullptr) decoders[worker] = new (std::nothrow) MemberDecoder;
    if (decoders[worker] == nullptr) return;
    MemberDecoder& d = *decoders[worker];
    DecodedMember& result = job.result;
    staging_clear(result.staging);
    result.event_count = 0;
    job.too_much_damage = false;
    job.short_read = false;
    job.read_at = job.coded_at;
    job.left = job.header.size;

    d.in.source = ByteSource{read_job_bytes, &job};
    d.in.scrambler = Scrambler{reinterpret_cast<const std::uint8_t*>(options.password.data()),
                               options.has_password ? options.password.size() : 0, 0};
    d.out.sink = job.with_output ? staging_sink(result.staging) : ByteSink{};
    d.out.text_mode = !options.image_mode;
    d.out.on_damage = record_damage;
    d.out.damage_context = &job;

    const Fault fault = decode_member(d, job.method, job.header.size, job.header.length);
    if (fault.status == Status::READ_FAILED || fault.status == Status::WRITE_FAILED) return;
    if (job.short_read || job.too_much_damage || workers_stopping()) return;
    result.fault = fault;
    result.crc = d.out.crc;
    result.length = d.out.length;
    job.clean = true;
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
    scan.position = main_scan.position;
    scan.first_header_pending = main_scan.first_header_pending;
    scan.last_coded = main_scan.last_coded;
    scan.last_end = main_scan.last_end;
    scan.scan_known = main_scan.scan_known;
    scan.scan_from = main_scan.scan_from;
    scan.scan_found = main_scan.scan_found;
    scan.entry_at = 0;
    scan.entry_left = 0;
    ahead.predicted_first = 0;
    ahead.predicted_count = 0;
    ahead.scan_done = false;
    ahead.on_track = true;
    drop_jobs();
}

bool workers_ready() {
    if (workers_running() > 0) return true;
    return workers_start(options.workers) > 0;
}

void hand_out(std::int64_t coded_at, const EntryHeader& header, std::uint8_t method) {
    ReadAheadJob& job = ahead.slots[(ahead.first + ahead.live) % ahead.window];
    if (job.submitted) workers_wait(job);  // dropped, perhaps still at work
    job.work = decode_job;
    job.fd = ahead.fd;
    job.coded_at = coded_at;
    job.header = header;
    job.method = method;
    job.with_output = ahead.with_output;
    job.clean = false;
    job.submitted = true;
    ++ahead.live;
    workers_submit(job);
}

// Runs the predictor until the window is full, it has looked far enough,
// or it cannot go on.
void fill_window() {
    HeaderScan& scan = *ahead.scan;
    while (!ahead.scan_done && ahead.live < ahead.window && ahead.predicted_count < PREDICT_LIMIT) {
        scan.source = ArchiveSource{archive.header_scan.source.read_at, archive.header_scan.source.context,
                                    ahead.archive_size};
        scan.fault = Fault{};
        EntryHeader header;
        const HeaderRead read = scan_next_header(scan, header);
        if (read.result == HeaderResult::UNKNOWN_METHOD && read.complete) continue;
        if (read.result != HeaderResult::ENTRY) {
            ahead.scan_done = true;
            return;
        }
        ahead.predicted[(ahead.predicted_first + ahead.predicted_count) % PREDICT_LIMIT] = read.coded_at;
        ++ahead.predicted_count;
        if (!ahead.wanted(ahead.context, header)) continue;
        if (read.coded_at + header.size > ahead.archive_size) continue;  // runs past the end
        if (ahead.with_output && header.length > READ_AHEAD_LARGEST) continue;
        if (!workers_ready()) {
            ahead.active = false;
            return;
        }
        hand_out(read.coded_at, header, read.method);
    }
}

}  // namespace

void read_ahead_begin(std::FILE* archive_stream, bool with_output, EntryWanted wanted, void* context) {
    ahead.active = false;
    if (options.workers < 2 || archive_stream == nullptr) return;
    const int fd = ::fileno(archive_stream);
    struct stat status {};
    if (fd < 0 || ::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return;
    if (ahead.scan == nullptr) ahead.scan = new (std::nothrow) HeaderScan;
    if (ahead.scan == nullptr) return;
    const int window = 2 * static_cast<int>(options.workers);
    if (ahead.slots == nullptr || ahead.window != window) {
        read_ahead_end();
        delete[] ahead.slots;
        ahead.slots = new (std::nothrow) ReadAheadJob[static_cast<std::size_t>(window)];
        if (ahead.slots == nullptr) return;
        ahead.window = window;
    }
    // Spilled bytes go where the run's temporary files go.
    const std::size_t slash = temp_prefix.rfind('/');
    const std::string spill_directory = slash == std::string::npos ? "." : temp_prefix.substr(0, slash + 1);
    for (int i = 0; i < window; ++i) ahead.slots[i].result.staging.spill_directory = spill_directory;
    ahead.with_output = with_output;
    ahead.wanted = wanted;
    ahead.context = context;
    ahead.fd = fd;
    ahead.archive_size = static_cast<std::int64_t>(status.st_size);
    ahead.on_track = false;
    ahead.first = 0;
    ahead.live = 0;
    ahead.active = true;
}

void read_ahead_next(std::FILE* archive_stream) {
    if (!ahead.active) return;
    const std::int64_t coded_at = ::ftello(archive_stream);
    if (coded_at < 0) {
        drop_jobs();
        ahead.on_track = false;
        return;
    }
    // Jobs for entries the loop went past are of no more use.
    while (ahead.live > 0 && ahead.slots[ahead.first].coded_at < coded_at) drop_first_job();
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
    while (ahead.live > 0 && ahead.slots[ahead.first].coded_at < coded_at) drop_first_job();
    if (ahead.live == 0) return nullptr;
    ReadAheadJob& job = ahead.slots[ahead.first];
    if (job.coded_at != coded_at) return nullptr;
    drop_first_job();
    workers_wait(job);
    job.submitted = false;
    if (!job.clean || job.method != method || job.with_output != with_output || !same_header(job.header, header))
        return nullptr;
    return &job.result;
}

void read_ahead_end() {
    for (int i = 0; i < ahead.window; ++i) {
        ReadAheadJob& job = ahead.slots[i];
        if (job.submitted) workers_wait(job);
        job.submitted = false;
        staging_release(job.result.staging);
    }
    ahead.live = 0;
    ahead.first = 0;
    ahead.active = false;
    ahead.on_track = false;
}
