// The worker pool: a queue of jobs under one lock, taken from the front
// by whichever worker is free; each job signals its own end. Jobs are
// few (a member, or a run of small members, each) and long (their
// coding), so one lock and one condition for the queue cost nothing that
// shows.

#include "program/cli/workers.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <cstdlib>
#include <cstring>

namespace {

// Jobs are linked through their own next_queued fields, so queueing allocates nothing and a job
// must stay in place until it is finished. Submitting appends at the tail; a worker unlinks the
// head, runs the work with the lock released, then sets finished under the lock and wakes the
// waiters. Withdrawing and stopping also set finished, without the work having run, so a waiter
// learns only that the pool is done with the job. thread_count is read and written without the
// lock, so starting and stopping must not overlap.
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t work_queued = PTHREAD_COND_INITIALIZER;  // a job was queued, or the pool stops
pthread_cond_t work_done = PTHREAD_COND_INITIALIZER;    // a job finished

WorkerJob* queue_head = nullptr;
WorkerJob* queue_tail = nullptr;
std::atomic<bool> stopping{false};
bool stop_requested = false;  // under lock: the workers leave their loop

pthread_t threads[MAX_WORKERS];
unsigned thread_count = 0;
unsigned indices[MAX_WORKERS];

void* worker_main(void* argument) {
    const unsigned worker = *static_cast<const unsigned*>(argument);
    pthread_mutex_lock(&lock);
    for (;;) {
        while (queue_head == nullptr && !stop_requested) pthread_cond_wait(&work_queued, &lock);
        if (stop_requested) break;
        WorkerJob* job = queue_head;
        queue_head = job->next_queued;
        // Without this, the next submit would link its job behind one already taken, and
        // queue_head would stay null.
        if (queue_head == nullptr) queue_tail = nullptr;
        pthread_mutex_unlock(&lock);
        job->work(*job, worker);
        pthread_mutex_lock(&lock);
        job->finished = true;
        // Waiters for different jobs share this condition, so waking just one could wake the wrong
        // one.
        pthread_cond_broadcast(&work_done);
    }
    pthread_mutex_unlock(&lock);
    return nullptr;
}

}  // namespace

unsigned processors_available() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int count = CPU_COUNT(&set);
    return count < 1 ? 1 : static_cast<unsigned>(count);
}

bool start_thread_without_signals(pthread_t* thread, void* (*run)(void*), void* argument) {
    // A thread inherits the mask it is created under.
    sigset_t all;
    sigset_t saved;
    sigfillset(&all);
    // Blocking before the creation leaves no moment when the new thread could take a signal.
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    const bool started = pthread_create(thread, nullptr, run, argument) == 0;
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    return started;
}

unsigned workers_wanted(bool* valid) {
    *valid = true;
    const char* text = std::getenv("VOQ_JOBS");
    if (text == nullptr || *text == '\0') {
        const unsigned count = processors_available();
        return count > MAX_WORKERS ? MAX_WORKERS : count;
    }
    unsigned long value = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        // Testing value before it grows keeps it from overflowing: 650 is refused at its last
        // digit, when value is 65, while 100 leaves the loop and is refused by the range check
        // below.
        if (*c < '0' || *c > '9' || value > MAX_WORKERS) {
            *valid = false;
            return 1;
        }
        value = value * 10 + static_cast<unsigned long>(*c - '0');
    }
    if (value < 1 || value > MAX_WORKERS) {
        *valid = false;
        return 1;
    }
    return static_cast<unsigned>(value);
}

unsigned workers_start(unsigned count) {
    if (thread_count > 0) return thread_count;
    if (count < 2) return 0;
    if (count > MAX_WORKERS) count = MAX_WORKERS;
    stopping.store(false);
    stop_requested = false;
    for (unsigned i = 0; i < count; ++i) {
        // Each thread gets a pointer to its own element, since i changes while the threads are
        // starting.
        indices[i] = i;
        if (!start_thread_without_signals(&threads[i], worker_main, &indices[i])) break;
        ++thread_count;
    }
    if (thread_count < count) {
        // thread_count holds just the threads that did start, so these are the ones joined.
        workers_stop();
        return 0;
    }
    return thread_count;
}

unsigned workers_running() { return thread_count; }

void workers_submit(WorkerJob& job) {
    job.finished = false;
    job.next_queued = nullptr;
    pthread_mutex_lock(&lock);
    if (queue_tail == nullptr)
        queue_head = &job;
    else
        queue_tail->next_queued = &job;
    queue_tail = &job;
    pthread_cond_signal(&work_queued);
    pthread_mutex_unlock(&lock);
}

void workers_wait(WorkerJob& job) {
    pthread_mutex_lock(&lock);
    while (!job.finished) pthread_cond_wait(&work_done, &lock);
    pthread_mutex_unlock(&lock);
}

// Workers unlink jobs under this same lock, so a job is either still found here or already out of
// the queue.
bool workers_withdraw(WorkerJob& job) {
    pthread_mutex_lock(&lock);
    WorkerJob* previous = nullptr;
    WorkerJob* queued = queue_head;
    while (queued != nullptr && queued != &job) {
        previous = queued;
        queued = queued->next_queued;
    }
    if (queued != nullptr) {
        if (previous == nullptr)
            queue_head = job.next_queued;
        else
            previous->next_queued = job.next_queued;
        // With A, B queued, withdrawing B makes A the tail; withdrawing a lone job leaves head and
        // tail null.
        if (queue_tail == &job) queue_tail = previous;
        job.next_queued = nullptr;
        job.finished = true;
    }
    pthread_mutex_unlock(&lock);
    return queued != nullptr;
}

bool workers_stopping() { return stopping.load(std::memory_order_relaxed); }

void workers_stop() {
    if (thread_count == 0) return;
    stopping.store(true);
    pthread_mutex_lock(&lock);
    stop_requested = true;
    for (WorkerJob* job = queue_head; job != nullptr; job = job->next_queued) job->finished = true;
    queue_head = queue_tail = nullptr;
    pthread_cond_broadcast(&work_queued);
    pthread_cond_broadcast(&work_done);
    pthread_mutex_unlock(&lock);
    // The lock must be free here: workers take it again to mark their job finished and leave.
    for (unsigned i = 0; i < thread_count; ++i) pthread_join(threads[i], nullptr);
    thread_count = 0;
    // Cleared only after the joins, or a worker could miss the request and go back to waiting.
    stopping.store(false);
    stop_requested = false;
}
