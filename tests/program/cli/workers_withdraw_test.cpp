// Taking a queued job back from the worker pool before any worker has
// started it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "program/cli/workers.h"

namespace {

// A job that counts its runs and, while `hold` is set, keeps its worker.
struct CountingJob : WorkerJob {
    std::atomic<int> runs{0};
    std::atomic<bool> started{false};
    std::atomic<bool>* hold = nullptr;
};

void count_run(WorkerJob& work, unsigned) {
    auto& job = static_cast<CountingJob&>(work);
    job.started.store(true);
    while (job.hold != nullptr && job.hold->load()) std::this_thread::yield();
    job.runs.fetch_add(1);
}

// True once the job has run, within a few seconds (a broken queue never
// runs it: the test fails instead of hanging).
bool runs_soon(const CountingJob& job) {
    for (int i = 0; i < 5000 && job.runs.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return job.runs.load() == 1;
}

TEST(WorkersWithdraw, TakesBackOnlyJobsNoWorkerHasStarted) {
    ASSERT_EQ(workers_start(2), 2u);
    std::atomic<bool> hold{true};
    CountingJob busy[2];
    for (CountingJob& job : busy) {
        job.work = count_run;
        job.hold = &hold;
        workers_submit(job);
    }
    for (CountingJob& job : busy)
        while (!job.started.load()) std::this_thread::yield();

    // Both workers are held: these three wait in the queue.
    CountingJob queued[3];
    for (CountingJob& job : queued) {
        job.work = count_run;
        workers_submit(job);
    }
    EXPECT_TRUE(workers_withdraw(queued[1]));   // from the middle of the queue
    EXPECT_TRUE(queued[1].finished);
    EXPECT_FALSE(workers_withdraw(queued[1]));  // not queued any more
    EXPECT_FALSE(workers_withdraw(busy[0]));    // a worker has it

    hold.store(false);
    EXPECT_TRUE(runs_soon(queued[0]));
    EXPECT_TRUE(runs_soon(queued[2]));  // the queue was relinked around the withdrawn job
    for (CountingJob& job : busy) EXPECT_TRUE(runs_soon(job));
    EXPECT_EQ(queued[1].runs.load(), 0);
    workers_wait(queued[1]);  // returns at once: finished without running

    // The last job of the queue: its tail is set back, and a later job
    // still runs.
    workers_wait(queued[0]);
    workers_wait(queued[2]);
    for (CountingJob& job : busy) workers_wait(job);
    hold.store(true);
    for (CountingJob& job : busy) {
        job.started.store(false);
        job.runs.store(0);
        workers_submit(job);
    }
    for (CountingJob& job : busy)
        while (!job.started.load()) std::this_thread::yield();
    CountingJob last;
    last.work = count_run;
    workers_submit(last);
    EXPECT_TRUE(workers_withdraw(last));
    CountingJob after;
    after.work = count_run;
    workers_submit(after);
    hold.store(false);
    EXPECT_TRUE(runs_soon(after));
    EXPECT_EQ(last.runs.load(), 0);
    workers_stop();
}

}  // namespace
