// The decoding pipe: a one-producer, one-consumer ring of blocks under one
// lock, and a mailbox for the one read the coding stage waits for. See
// dec_pipe.h.
//
// The pipe's thread runs the member's coding stage with a decoder record
// of its own: its input's source asks the calling thread for each read
// (ask_read) and waits for the answer; its output's sink copies each block
// the stage hands on into the next free slot (hand_on), and its damage
// function puts the fault in a slot of its own (tell_damage), so that the
// slots hold, in order, exactly the calls the one-thread decoder makes of
// rle_decode or write_output_block and of on_damage. The calling thread
// answers reads first, then finishes the slots in order with the caller's
// record (run-length decoding, CRC, text mode, sink), as decode_member
// would at the same point.
//
// Keeping a run-time order that cannot be seen: the reads are answered as
// soon as they are asked, possibly before the blocks handed on before them
// are finished. Each read and each failed write therefore carries its
// place in the order of the one-thread run (the number of slots handed on
// before it): a read that failed counts only when it came before the first
// failed write, as it did on one thread, where a failed write stops the
// decoding before any later read.
//
// A damage report may ask a question or end the run: it is made only while
// the pipe's thread is waiting or done.
//
// Waiting: a block takes the coding stage some tens of microseconds, and a
// read is answered in a few. Sleeping on the condition for each would cost
// a wake-up (two context switches) per block and per read, as much time as
// the second core saves. So a side that has to wait first watches the
// ring's counters for a short while without the lock (spin_until), and
// sleeps only when nothing came. The counters are atomic for that look
// alone; everything is still decided, and every slot handed over, under
// the lock.

#include "program/commands/dec_pipe.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>

#include "core/archive/format.h"
#include "program/cli/run_state.h"
#include "program/cli/workers.h"

namespace {

enum class SlotKind : std::uint8_t { BYTES, DAMAGE };

struct PipeSlot {
    SlotKind kind = SlotKind::BYTES;
    std::size_t count = 0;
    Fault fault;  // DAMAGE: what on_damage was told
    std::uint8_t bytes[BLOCK_SIZE];
};

struct DecodePipe {
    // The pipe thread's decoder record: its input reads through ask_read,
    // its output goes to the slots.
    MemberDecoder coder;
    PipeSlot slots[DECODE_PIPE_SLOTS];
    std::uint8_t method = 0;
    ByteSource source;  // the caller's, called on the calling thread only
    // Whether a side watches before it sleeps: only where the two threads
    // can run at once (on one processor the watching would only keep the
    // other side from running).
    bool spins = false;

    pthread_t thread{};
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
    // Changed under lock; the atomic ones are also watched without it
    // while a side spins before it sleeps.
    std::atomic<unsigned> pushed = 0;  // slots handed on, counted from the member's start
    std::atomic<unsigned> taken = 0;   // slots the caller is done with
    std::atomic<bool> finished = false;   // the coding stage has returned result
    Fault result;
    std::atomic<bool> cancelled = false;  // the caller wants nothing more: reads and hand-ons fail
    std::atomic<bool> read_wanted = false;
    std::uint8_t* read_into = nullptr;
    std::size_t read_want = 0;
    std::atomic<bool> read_answered = false;
    long read_got = 0;
    int read_errno = 0;
    bool caller_waiting = false;
    bool thread_waiting_for_room = false;
    bool thread_waiting = false;  // asleep: for room or for an answer
};

// The run's pipe record, allocated on the first large member.
DecodePipe* pipe_record = nullptr;

// How long a side watches for what it waits for before it sleeps: a few
// blocks' worth of the coding stage.
constexpr auto SPIN_LIMIT = std::chrono::microseconds(100);

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Called with the lock held where the caller may have to wait: unless
// ready() already holds (or the pipe does not spin), lets the lock go,
// watches ready() for up to SPIN_LIMIT and takes it again. The caller then
// checks under the lock as before and sleeps if there is still nothing.
template <class Ready>
void spin_until(DecodePipe& pipe, Ready ready) {
    if (!pipe.spins || ready()) return;
    pthread_mutex_unlock(&pipe.lock);
    const auto until = std::chrono::steady_clock::now() + SPIN_LIMIT;
    for (unsigned round = 1;; ++round) {
        if (ready()) break;
        cpu_relax();
        if (round % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
    }
    pthread_mutex_lock(&pipe.lock);
}

// Whether the thread waits for a read the caller is still to answer.
bool read_pending(const DecodePipe& pipe) { return pipe.read_wanted && !pipe.read_answered && !pipe.cancelled; }

// ---------------------------------------------------------------------------
// The pipe's thread
// ---------------------------------------------------------------------------

// The coding stage's source: the caller reads, on its own thread.
long ask_read(void* context, std::uint8_t* bytes, std::size_t want) {
    auto& pipe = *static_cast<DecodePipe*>(context);
    pthread_mutex_lock(&pipe.lock);
    pipe.read_into = bytes;
    pipe.read_want = want;
    pipe.read_answered = false;
    pipe.read_wanted = true;
    if (pipe.caller_waiting) pthread_cond_broadcast(&pipe.changed);
    const auto answered = [&] { return pipe.read_answered || pipe.cancelled; };
    spin_until(pipe, answered);
    while (!answered()) {
        pipe.thread_waiting = true;
        pthread_cond_wait(&pipe.changed, &pipe.lock);
        pipe.thread_waiting = false;
    }
    long got = -1;
    int saved_errno = ECANCELED;
    if (pipe.read_answered) {
        got = pipe.read_got;
        saved_errno = pipe.read_errno;
    }
    pipe.read_wanted = false;
    pthread_mutex_unlock(&pipe.lock);
    if (got < 0) errno = saved_errno;
    return got;
}

// Puts one slot's worth into the next free slot, waiting for one. False
// when the caller has cancelled.
bool push_slot(DecodePipe& pipe, SlotKind kind, const std::uint8_t* bytes, std::size_t count, const Fault& fault) {
    pthread_mutex_lock(&pipe.lock);
    const auto room_or_cancelled = [&] { return pipe.pushed - pipe.taken < DECODE_PIPE_SLOTS || pipe.cancelled; };
    spin_until(pipe, room_or_cancelled);
    while (!room_or_cancelled()) {
        pipe.thread_waiting = pipe.thread_waiting_for_room = true;
        // A damage report may be waiting for this thread to sleep.
        if (pipe.caller_waiting) pthread_cond_broadcast(&pipe.changed);
        pthread_cond_wait(&pipe.changed, &pipe.lock);
        pipe.thread_waiting = pipe.thread_waiting_for_room = false;
    }
    const bool cancelled = pipe.cancelled;
    pthread_mutex_unlock(&pipe.lock);
    if (cancelled) return false;
    // The slot is free: the caller reads only slots below pushed.
    PipeSlot& slot = pipe.slots[pipe.pushed % DECODE_PIPE_SLOTS];
    slot.kind = kind;
    slot.count = count;
    slot.fault = fault;
    if (count > 0) std::memcpy(slot.bytes, bytes, count);
    pthread_mutex_lock(&pipe.lock);
    ++pipe.pushed;
    // The caller is woken for half a ring, a damage report or a read (the
    // blocks handed on before a read are finished after it is answered).
    if (pipe.caller_waiting && (kind == SlotKind::DAMAGE || pipe.pushed - pipe.taken >= DECODE_PIPE_SLOTS / 2))
        pthread_cond_broadcast(&pipe.changed);
    pthread_mutex_unlock(&pipe.lock);
    return true;
}

// The coding stage's sink. Every stage hands on at most BLOCK_SIZE bytes
// at a time; more would be cut into slots, which gives the same bytes.
int hand_on(void* context, const std::uint8_t* bytes, std::size_t count) {
    auto& pipe = *static_cast<DecodePipe*>(context);
    do {
        const std::size_t piece = count < BLOCK_SIZE ? count : BLOCK_SIZE;
        if (!push_slot(pipe, SlotKind::BYTES, bytes, piece, Fault{})) {
            errno = ECANCELED;
            return -1;
        }
        bytes += piece;
        count -= piece;
    } while (count > 0);
    return 0;
}

void tell_damage(void* context, const Fault& fault) {
    push_slot(*static_cast<DecodePipe*>(context), SlotKind::DAMAGE, nullptr, 0, fault);
}

void* pipe_main(void* argument) {
    auto& pipe = *static_cast<DecodePipe*>(argument);
    const Fault fault = decode_coding_stage(pipe.coder, pipe.method);
    pthread_mutex_lock(&pipe.lock);
    pipe.result = fault;
    pipe.finished = true;
    if (pipe.caller_waiting) pthread_cond_broadcast(&pipe.changed);
    pthread_mutex_unlock(&pipe.lock);
    return nullptr;
}

// ---------------------------------------------------------------------------
// The calling thread
// ---------------------------------------------------------------------------

bool has_coding_stage(std::uint8_t method) {
    return method == SQUEEZED || method == CRUNCHED_5 || method == CRUNCHED_6 || method == CRUNCHED_7 ||
           method == CRUNCHED_8 || method == SQUASHED;
}

// Where in the one-thread run's order something happened: the number of
// slots handed on before it.
struct Place {
    bool happened = false;
    unsigned at = 0;
};

// The calling thread's side of one member.
struct PipeRun {
    DecodePipe* pipe = nullptr;
    ByteSink sink;  // the caller's: the blocks' bytes go there through finishing_sink
    Place failed_read;
    int failed_read_errno = 0;
};

// Answers the read the thread waits for (lock held; let go during the
// read). Its place is the number of slots handed on before it was asked.
void answer_read(PipeRun& run) {
    DecodePipe& pipe = *run.pipe;
    const unsigned at = pipe.pushed;
    std::uint8_t* const into = pipe.read_into;
    const std::size_t want = pipe.read_want;
    pthread_mutex_unlock(&pipe.lock);
    // The thread waits for the answer: its buffer is ours until then.
    const long got = pipe.source.read(pipe.source.context, into, want);
    const int saved_errno = errno;
    if (got < 0 && !run.failed_read.happened) {
        run.failed_read = Place{true, at};
        run.failed_read_errno = saved_errno;
    }
    pthread_mutex_lock(&pipe.lock);
    pipe.read_got = got;
    pipe.read_errno = saved_errno;
    pipe.read_answered = true;
    pthread_cond_broadcast(&pipe.changed);
}

// The output's sink while slots are finished: before each write, which is
// the longest step of finishing a block, a read the thread has asked for
// meanwhile is answered, so that the thread waits for its input no longer
// than for a run-length step. Nothing else changes: the write goes to the
// caller's sink as it comes. (No damage report can be among the slots
// then: the coding stage tells damage only once it has stopped reading.)
int finishing_sink(void* context, const std::uint8_t* bytes, std::size_t count) {
    auto& run = *static_cast<PipeRun*>(context);
    DecodePipe& pipe = *run.pipe;
    if (read_pending(pipe)) {
        pthread_mutex_lock(&pipe.lock);
        if (read_pending(pipe)) answer_read(run);
        pthread_mutex_unlock(&pipe.lock);
    }
    return run.sink.write(run.sink.context, bytes, count);
}

Fault run_pipe(DecodePipe& pipe, MemberDecoder& d) {
    PipeRun run;
    run.pipe = &pipe;
    run.sink = d.out.sink;
    if (d.out.sink.write != nullptr) d.out.sink = ByteSink{finishing_sink, &run};
    Place failed_write;
    bool stopped = false;  // the output failed: nothing more is finished or read
    pthread_mutex_lock(&pipe.lock);
    for (;;) {
        const bool slot_ready = pipe.taken != pipe.pushed;
        PipeSlot& slot = pipe.slots[pipe.taken % DECODE_PIPE_SLOTS];
        // A damage report comes before anything the thread asked for after
        // telling it, and it may ask a question or end the run: the
        // thread is to be waiting or done first.
        const bool report_due = slot_ready && slot.kind == SlotKind::DAMAGE && !stopped;
        if (report_due && !pipe.finished && !pipe.thread_waiting) {
            pipe.caller_waiting = true;
            pthread_cond_wait(&pipe.changed, &pipe.lock);
            pipe.caller_waiting = false;
            continue;
        }
        if (!report_due && read_pending(pipe)) {
            answer_read(run);
            continue;
        }
        if (slot_ready) {
            const unsigned at = pipe.taken;
            pthread_mutex_unlock(&pipe.lock);
            if (!stopped) {
                if (slot.kind == SlotKind::DAMAGE) {
                    notify_damage(d.out, slot.fault);
                } else if (!finish_stage_block(d, pipe.method, slot.bytes, slot.count)) {
                    stopped = true;
                    failed_write = Place{true, at};
                }
            }
            pthread_mutex_lock(&pipe.lock);
            if (stopped && !pipe.cancelled) {
                pipe.cancelled = true;
                pthread_cond_broadcast(&pipe.changed);
            }
            ++pipe.taken;
            if (pipe.thread_waiting_for_room && pipe.pushed - pipe.taken <= DECODE_PIPE_SLOTS / 2)
                pthread_cond_broadcast(&pipe.changed);
            continue;
        }
        if (pipe.finished) break;
        const auto work_came = [&] {
            return pipe.taken != pipe.pushed || read_pending(pipe) || pipe.finished;
        };
        spin_until(pipe, work_came);
        if (!work_came()) {
            pipe.caller_waiting = true;
            pthread_cond_wait(&pipe.changed, &pipe.lock);
            pipe.caller_waiting = false;
        }
    }
    const Fault stage = pipe.result;
    pthread_mutex_unlock(&pipe.lock);
    pthread_join(pipe.thread, nullptr);
    d.out.sink = run.sink;

    // What decode_member does after its decoder returns.
    d.in.bytes_left = pipe.coder.in.bytes_left;
    if (stage.ok() || stage.status == Status::CORRUPT_CODE) finish_member_output(d.out);
    // A read counts when the one-thread run made it: before the first
    // failed write.
    if (run.failed_read.happened && (!failed_write.happened || run.failed_read.at <= failed_write.at)) {
        d.in.fault.status = Status::READ_FAILED;
        d.in.fault.saved_errno = run.failed_read_errno;
        return d.in.fault;
    }
    if (!d.out.fault.ok()) return d.out.fault;
    return stage;
}

}  // namespace

Fault decode_member_piped(MemberDecoder& d, std::uint8_t method, std::int64_t size, std::int64_t length) {
    // A member only tested (no sink) stays here: its finishing stage
    // (run-length decoding and the CRC) is too small to pay for handing
    // every block across threads.
    if (options.workers < 2 || length < DECODE_PIPE_SMALLEST || !has_coding_stage(method) ||
        d.out.sink.write == nullptr)
        return decode_member(d, method, size, length);
    if (pipe_record == nullptr) {
        // Without the pipe the member is decoded here: memory that cannot
        // be had does not end the run.
        const AllocationMayFail optional;
        pipe_record = new (std::nothrow) DecodePipe;
        if (pipe_record == nullptr) return decode_member(d, method, size, length);
        pipe_record->spins = processors_available() >= 2;
    }
    DecodePipe& pipe = *pipe_record;
    pipe.method = method;
    pipe.pushed = 0;
    pipe.taken = 0;
    pipe.finished = false;
    pipe.result = Fault{};
    pipe.cancelled = false;
    pipe.read_wanted = false;
    pipe.read_answered = false;
    pipe.caller_waiting = false;
    pipe.thread_waiting = false;
    pipe.thread_waiting_for_room = false;
    start_member_input(d.in, size);
    start_member_output(d.out, length);
    rle_decode_reset(d.rle);

    MemberDecoder& c = pipe.coder;
    c.in.source = ByteSource{ask_read, &pipe};
    c.in.scrambler = d.in.scrambler;
    start_member_input(c.in, size);
    c.out.sink = ByteSink{hand_on, &pipe};
    c.out.text_mode = false;
    c.out.on_damage = tell_damage;
    c.out.damage_context = &pipe;
    start_member_output(c.out, NO_OUTPUT_LIMIT);
    pipe.source = d.in.source;
    if (!start_thread_without_signals(&pipe.thread, pipe_main, &pipe)) return decode_member(d, method, size, length);
    return run_pipe(pipe, d);
}
