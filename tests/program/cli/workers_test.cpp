// The worker pool: jobs come back in the order they were handed out, a
// stop drops what waits and joins what runs, the pool starts again after
// a stop, workers never take a signal, and VOQ_JOBS is read strictly.

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "program/cli/workers.h"

namespace {

// Stops the pool whatever the test's end, so that one failing test never
// leaves threads for the next.
struct PoolGuard {
    ~PoolGuard() { workers_stop(); }
};

// A job that hashes its seed for a number of rounds chosen by the seed,
// so that jobs take very different times and finish out of order.
struct HashJob : WorkerJob {
    std::uint64_t seed = 0;
    std::uint64_t rounds = 0;
    std::uint64_t result = 0;
    unsigned worker = ~0u;
};

std::uint64_t mix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

std::uint64_t hash_rounds(std::uint64_t seed, std::uint64_t rounds) {
    std::uint64_t value = seed;
    for (std::uint64_t i = 0; i < rounds; ++i) value = mix(value);
    return value;
}

void hash_work(WorkerJob& job, unsigned worker) {
    auto& self = static_cast<HashJob&>(job);
    self.result = hash_rounds(self.seed, self.rounds);
    self.worker = worker;
}

TEST(Workers, ResultsComeBackInSubmissionOrder) {
    PoolGuard guard;
    ASSERT_EQ(workers_start(4), 4u);
    EXPECT_EQ(workers_running(), 4u);
    // The way a command uses the pool: a window of jobs in flight, taken
    // back in order, each slot handed out again once taken back.
    constexpr std::size_t count = 2000;
    constexpr std::size_t window = 8;
    std::vector<HashJob> slots(window);
    std::uint64_t state = 12345;
    std::vector<std::uint64_t> seeds(count), rounds(count);
    for (std::size_t i = 0; i < count; ++i) {
        state = mix(state);
        seeds[i] = state;
        rounds[i] = state % 20000;  // 0 to ~100 microseconds of work
    }
    std::vector<bool> used(4, false);
    std::size_t submitted = 0;
    for (std::size_t taken = 0; taken < count; ++taken) {
        while (submitted < count && submitted < taken + window) {
            HashJob& slot = slots[submitted % window];
            slot.work = hash_work;
            slot.seed = seeds[submitted];
            slot.rounds = rounds[submitted];
            slot.result = 0;
            workers_submit(slot);
            ++submitted;
        }
        HashJob& slot = slots[taken % window];
        workers_wait(slot);
        ASSERT_TRUE(slot.finished);
        ASSERT_EQ(slot.seed, seeds[taken]) << "job " << taken;
        ASSERT_EQ(slot.result, hash_rounds(seeds[taken], rounds[taken])) << "job " << taken;
        ASSERT_LT(slot.worker, 4u);
        used[slot.worker] = true;
    }
    EXPECT_EQ(used, std::vector<bool>(4, true)) << "every worker takes jobs";
}

TEST(Workers, AllWorkersRunAtOnce) {
    // Four jobs that each wait for all four to have started: they can only
    // finish when four threads take jobs at the same time.
    PoolGuard guard;
    ASSERT_EQ(workers_start(4), 4u);
    static std::atomic<int> arrived;
    static std::atomic<int> met;
    arrived = 0;
    met = 0;
    std::vector<WorkerJob> jobs(4);
    for (auto& j : jobs) {
        j.work = [](WorkerJob&, unsigned) {
            arrived.fetch_add(1);
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (arrived.load() < 4 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
            if (arrived.load() >= 4) met.fetch_add(1);
        };
        workers_submit(j);
    }
    for (auto& j : jobs) workers_wait(j);
    EXPECT_EQ(met.load(), 4);
}

// A job that holds its worker until the pool stops.
struct HoldJob : WorkerJob {
    std::atomic<bool> started{false};
    std::atomic<bool> saw_stopping{false};
    std::atomic<bool> ran{false};
};

void hold_work(WorkerJob& job, unsigned) {
    auto& self = static_cast<HoldJob&>(job);
    self.ran = true;
    self.started = true;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!workers_stopping() && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    self.saw_stopping = workers_stopping();
}

TEST(Workers, StopDropsQueuedJobsJoinsRunningOnesAndStartsAgain) {
    PoolGuard guard;
    ASSERT_EQ(workers_start(2), 2u);
    std::vector<std::unique_ptr<HoldJob>> jobs;
    for (int i = 0; i < 7; ++i) {
        jobs.push_back(std::make_unique<HoldJob>());
        jobs.back()->work = hold_work;
        workers_submit(*jobs.back());
    }
    // The first two hold both workers; the other five wait in the queue.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!(jobs[0]->started && jobs[1]->started) && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(jobs[0]->started && jobs[1]->started);
    EXPECT_FALSE(workers_stopping());

    workers_stop();
    EXPECT_EQ(workers_running(), 0u);
    EXPECT_FALSE(workers_stopping()) << "a stopped pool is ready to start afresh";
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(jobs[i]->finished) << i;
        EXPECT_TRUE(jobs[i]->saw_stopping) << "a running job is told to stop, " << i;
    }
    for (int i = 2; i < 7; ++i) {
        EXPECT_TRUE(jobs[i]->finished) << "a dropped job counts as finished, " << i;
        EXPECT_FALSE(jobs[i]->ran) << "a queued job never starts after the stop, " << i;
        if (jobs[i]->finished) workers_wait(*jobs[i]);  // returns at once
    }
    workers_stop();  // again: nothing to do
    EXPECT_EQ(workers_running(), 0u);

    // The pool starts again, and its jobs run to the end.
    ASSERT_EQ(workers_start(3), 3u);
    HashJob again;
    again.work = hash_work;
    again.seed = 7;
    again.rounds = 1000;
    workers_submit(again);
    workers_wait(again);
    EXPECT_EQ(again.result, hash_rounds(7, 1000));
    EXPECT_LT(again.worker, 3u);
}

// A job that waits until its own flag is set (or the pool stops).
struct GateJob : WorkerJob {
    std::atomic<bool> started{false};
    std::atomic<bool> open{false};
};

void gate_work(WorkerJob& job, unsigned) {
    auto& self = static_cast<GateJob&>(job);
    self.started = true;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!self.open && !workers_stopping() && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// A job that takes the next ticket when it starts.
struct TicketJob : WorkerJob {
    int ticket = -1;
};

std::atomic<int> next_ticket{0};

TEST(Workers, JobsStartInTheOrderTheyWereSubmitted) {
    // Both workers held by gates while the jobs are queued; then one gate
    // opens, and the one free worker starts the queued jobs one by one.
    PoolGuard guard;
    ASSERT_EQ(workers_start(2), 2u);
    GateJob first;
    GateJob second;
    first.work = second.work = gate_work;
    workers_submit(first);
    workers_submit(second);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!(first.started && second.started) && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(first.started && second.started);
    next_ticket = 0;
    std::vector<TicketJob> jobs(50);
    for (auto& j : jobs) {
        j.work = [](WorkerJob& job, unsigned) { static_cast<TicketJob&>(job).ticket = next_ticket.fetch_add(1); };
        workers_submit(j);
    }
    second.open = true;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        workers_wait(jobs[i]);
        EXPECT_EQ(jobs[i].ticket, static_cast<int>(i));
    }
    first.open = true;
    workers_wait(first);
    workers_wait(second);
}

TEST(Workers, StartCountsAndLimits) {
    PoolGuard guard;
    EXPECT_EQ(workers_start(0), 0u);
    EXPECT_EQ(workers_start(1), 0u) << "one worker means no thread";
    EXPECT_EQ(workers_running(), 0u);
    workers_stop();  // with nothing running
    ASSERT_EQ(workers_start(2), 2u);
    EXPECT_EQ(workers_start(5), 2u) << "a second start while running keeps the workers there are";
    workers_stop();
    ASSERT_EQ(workers_start(MAX_WORKERS + 10), MAX_WORKERS);
    EXPECT_EQ(workers_running(), MAX_WORKERS);
}

// Records every signal that is not blocked in the thread that runs it.
struct MaskJob : WorkerJob {
    std::vector<int> unblocked;
    bool read = false;
};

std::vector<int> signals_to_check() {
    std::vector<int> numbers;
    for (int s = 1; s < 32; ++s)
        if (s != SIGKILL && s != SIGSTOP) numbers.push_back(s);
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) numbers.push_back(s);
    return numbers;
}

TEST(Workers, EverySignalIsBlockedInAWorker) {
    PoolGuard guard;
    sigset_t before;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &before), 0);
    ASSERT_EQ(workers_start(4), 4u);
    sigset_t after;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &after), 0);
    for (int s : signals_to_check())
        EXPECT_EQ(sigismember(&before, s), sigismember(&after, s)) << "the main thread's mask is kept: " << s;

    std::vector<MaskJob> jobs(16);
    for (auto& j : jobs) {
        j.work = [](WorkerJob& job, unsigned) {
            auto& self = static_cast<MaskJob&>(job);
            sigset_t mask;
            if (pthread_sigmask(SIG_BLOCK, nullptr, &mask) != 0) return;
            self.read = true;
            for (int s : signals_to_check())
                if (sigismember(&mask, s) != 1) self.unblocked.push_back(s);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));  // let every worker take one
        };
        workers_submit(j);
    }
    for (auto& j : jobs) {
        workers_wait(j);
        EXPECT_TRUE(j.read);
        EXPECT_EQ(j.unblocked, std::vector<int>{});
    }
}

// Sets or unsets VOQ_JOBS for one test and puts it back after.
class JobsVariable {
public:
    explicit JobsVariable(const char* value) {
        const char* old = std::getenv("VOQ_JOBS");
        if (old != nullptr) saved_ = old;
        if (value == nullptr)
            unsetenv("VOQ_JOBS");
        else
            setenv("VOQ_JOBS", value, 1);
    }
    ~JobsVariable() {
        if (saved_)
            setenv("VOQ_JOBS", saved_->c_str(), 1);
        else
            unsetenv("VOQ_JOBS");
    }

private:
    std::optional<std::string> saved_;
};

unsigned processors_here() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const unsigned count = static_cast<unsigned>(CPU_COUNT(&set));
    return count < 1 ? 1 : count > MAX_WORKERS ? MAX_WORKERS : count;
}

TEST(Workers, WantedReadsVoqJobsStrictly) {
    struct Case {
        const char* value;   // nullptr: unset
        bool valid;
        unsigned expected;   // 0: the processors this process may run on
    };
    const Case cases[] = {
        {nullptr, true, 0},
        {"", true, 0},
        {"1", true, 1},
        {"2", true, 2},
        {"8", true, 8},
        {"64", true, 64},
        {"064", true, 64},
        {"0", false, 1},
        {"00", false, 1},
        {"65", false, 1},
        {"640", false, 1},
        {"-1", false, 1},
        {"+2", false, 1},
        {"2x", false, 1},
        {"x2", false, 1},
        {" 2", false, 1},
        {"2 ", false, 1},
        {"2.0", false, 1},
        {"0x10", false, 1},
        {"99999999999999999999", false, 1},
        {"18446744073709551618", false, 1},  // 2 past the largest 64-bit number
    };
    for (const Case& c : cases) {
        JobsVariable variable(c.value);
        bool valid = !c.valid;
        const unsigned got = workers_wanted(&valid);
        const std::string shown = c.value == nullptr ? "(unset)" : "\"" + std::string(c.value) + "\"";
        EXPECT_EQ(valid, c.valid) << shown;
        EXPECT_EQ(got, c.expected == 0 ? processors_here() : c.expected) << shown;
    }
}

TEST(Workers, WantedFollowsTheProcessorsThisProcessMayRunOn) {
    cpu_set_t saved;
    CPU_ZERO(&saved);
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    int first = -1;
    for (int cpu = 0; cpu < CPU_SETSIZE && first < 0; ++cpu)
        if (CPU_ISSET(cpu, &saved)) first = cpu;
    ASSERT_GE(first, 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    JobsVariable variable(nullptr);
    bool valid = false;
    const unsigned got = workers_wanted(&valid);
    ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
    EXPECT_TRUE(valid);
    EXPECT_EQ(got, 1u);
}

}  // namespace
