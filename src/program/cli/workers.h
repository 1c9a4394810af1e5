// Worker threads for coding and decoding members.
//
// A format that is written front to back can still use every core: the
// thread that runs the command hands a member (or a run of small ones)
// to a worker as a job, goes on planning the next ones, and takes the jobs back in the
// order it handed them out. Everything the user sees (the archive, the
// files written, standard output and error, the questions, the error
// count) comes from that one thread, in that order, so a run prints and
// writes the same bytes whatever the number of workers.
//
// Rules for a job's work function, which runs on a worker thread:
//   - it reads only what its job holds and the run-wide options, which
//     no thread changes once the command has started;
//   - it reports failures as values in its job, never through
//     fatal_error, stdio, error_count or any other run-wide state;
//   - it allocates nothing that can throw (new (std::nothrow), malloc);
//   - it polls workers_stopping() between blocks and returns early when
//     it is set: the run is ending and nobody will look at the job.
// Workers block every signal: a signal is always taken by the main
// thread, which removes the run's temporary files as it does without
// workers.
#pragma once

#include <atomic>
#include <cstddef>

#include <pthread.h>

// Starts a thread with every signal blocked in it (the caller's own mask
// is left as it was), so that every signal goes to the main thread.
// Returns true when it was started.
bool start_thread_without_signals(pthread_t* thread, void* (*run)(void*), void* argument);

// Most workers a run starts, whatever VOQ_JOBS asks for.
constexpr unsigned MAX_WORKERS = 64;

struct WorkerJob {
    // Runs on a worker; worker is its index, 0 .. workers_running() - 1,
    // so that the work can use per-worker records.
    void (*work)(WorkerJob& job, unsigned worker) = nullptr;
    // Owned by the pool.
    WorkerJob* next_queued = nullptr;
    bool finished = false;
};

// The processors this process may run on, at least 1.
unsigned processors_available();

// The number of workers the command asks for: VOQ_JOBS when it is set
// and not empty, else the processors this process may run on (at least
// 1, at most MAX_WORKERS). Sets *valid to false, and returns 1, when
// VOQ_JOBS is not a whole number from 1 to MAX_WORKERS.
unsigned workers_wanted(bool* valid);

// Starts count worker threads (count >= 2; nothing is started for 1) with
// every signal blocked in them. Returns the number started: count, or 0
// when no thread could be started (the run then works on one thread; a
// partial start is taken back). Calling it again while workers run
// returns the number already running.
unsigned workers_start(unsigned count);

// The number of workers running, 0 when none.
unsigned workers_running();

// Queues a job (work set, not queued already). Jobs are started in the
// order they are submitted.
void workers_submit(WorkerJob& job);

// Waits until the job's work has returned. Returns at once for a job
// already finished. Its results may be read by the caller from then on.
void workers_wait(WorkerJob& job);

// Takes a queued job back before any worker has started it: returns
// true, with the job marked finished and its work never run, so that the
// caller may do the work itself; false when a worker has the job already
// (or it was never queued): wait for it then.
bool workers_withdraw(WorkerJob& job);

// True once workers_stop has been called: work functions return early.
bool workers_stopping();

// Stops the workers: queued jobs that have not started are dropped
// (marked finished without running), running ones are told to stop and
// waited for. Safe to call when none run and more than once; a later
// workers_start starts afresh. Called by the end of the run before
// anything run-wide is torn down.
void workers_stop();
