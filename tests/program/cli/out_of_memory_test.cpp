// Running out of memory ends the run through fatal_error ("Out of
// memory"), with the temporary files removed, instead of an uncaught
// exception and an abort. Memory that a worker, or the workers' set-up,
// cannot have never ends the run: that work is done on the main thread,
// and the run gives what it gives with one thread.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "program/cli/run_state.h"
#include "support/archive_builder.h"
#include "support/compare.h"
#include "support/fault_run.h"
#include "support/sandbox.h"
#include "support/unit.h"

namespace {

#ifdef VOQ_SANITIZED_BUILD
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

TEST(OutOfMemory, FailedAllocationIsAFatalError) {
    if (SANITIZED) GTEST_SKIP() << "the sanitizers' allocator reports an impossible size itself";
    reset_run_state();
    end_run_when_out_of_memory();
    std::string message;
    try {
        void* impossible = ::operator new(static_cast<std::size_t>(1) << 62);
        ::operator delete(impossible);
    } catch (const FatalTrapped& trapped) {
        message = trapped.message;
    }
    std::set_new_handler(nullptr);
    EXPECT_EQ(message, "Out of memory");
}

// A list file of more names than fit under a memory limit: the run ends
// with the message, status 1 and no temporary file.
TEST(OutOfMemory, ListFileOfMoreNamesThanFitUnderAMemoryLimit) {
    if (SANITIZED) GTEST_SKIP() << "the sanitizers cannot run under an address-space limit";
    const std::string prlimit = "/usr/bin/prlimit";
    if (::access(prlimit.c_str(), X_OK) != 0) GTEST_SKIP() << "prlimit is not installed";
    Sandbox box;
    std::string names;
    for (int i = 0; i < 3000000; ++i) names += "a ";
    box.write("many.CMD", names);
    FaultRun job;
    job.args = {"a", "arc", "@many"};
    job.wrapper = {prlimit, "--as=" + std::to_string(64 << 20)};
    job.time_limit = 60;
    FaultResult r = run_faulty(box, job);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "VOQ: Out of memory\nUNIX: Cannot allocate memory\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(box.list(), std::vector<std::string>{"many.CMD"});
}

// On any thread but the one that installed it, and inside an
// AllocationMayFail, the handler leaves a failed allocation to the
// caller: it throws std::bad_alloc (which new (std::nothrow) turns into
// nullptr) instead of ending the run. Plain operator new shows which.
TEST(OutOfMemory, FailedAllocationOffTheMainThreadIsTheCallers) {
    if (SANITIZED) GTEST_SKIP() << "the sanitizers' allocator reports an impossible size itself";
    reset_run_state();
    end_run_when_out_of_memory();
    // Not a constant: a compiler may refuse an array it can see is too
    // large for any machine.
    static volatile std::size_t impossible_size = static_cast<std::size_t>(1) << 62;
    static const std::size_t IMPOSSIBLE = impossible_size;
    // What a failed allocation did: "bad_alloc", or the fatal message.
    const auto allocate = [] {
        try {
            void* bytes = ::operator new(IMPOSSIBLE);
            ::operator delete(bytes);
            return std::string("allocated");
        } catch (const std::bad_alloc&) {
            return std::string("bad_alloc");
        } catch (const FatalTrapped& trapped) {
            return trapped.message;
        }
    };
    std::string on_worker;
    bool worker_nothrow_null = false;
    std::thread worker([&] {
        on_worker = allocate();
        // Called as a function, not a new-expression, which a compiler may
        // leave out together with its delete.
        void* bytes = ::operator new[](IMPOSSIBLE, std::nothrow);
        worker_nothrow_null = bytes == nullptr;
        ::operator delete[](bytes);
    });
    worker.join();
    std::string optional;
    {
        const AllocationMayFail may_fail;
        optional = allocate();
    }
    const std::string after = allocate();
    std::set_new_handler(nullptr);
    EXPECT_EQ(on_worker, "bad_alloc");
    EXPECT_TRUE(worker_nothrow_null);
    EXPECT_EQ(optional, "bad_alloc");
    EXPECT_EQ(after, "Out of memory");
}

// A command run under an address-space limit, with a stack limit that
// sets the workers' stacks and the malloc settings `tunables` (empty:
// none).
constexpr long long STACK = 256 << 10;

FaultResult run_limited(const Sandbox& box, const std::vector<std::string>& args, const std::string& tunables,
                        const std::string& jobs, long long limit) {
    FaultRun job;
    job.args = args;
    job.env = {{"VOQ_JOBS", jobs}, {"GLIBC_TUNABLES", tunables}};
    job.wrapper = {"/usr/bin/prlimit", "--stack=" + std::to_string(STACK)};
    if (limit > 0) job.wrapper.push_back("--as=" + std::to_string(limit));
    job.wrapper.push_back("--");
    job.time_limit = 60;
    return run_faulty(box, job);
}

// The smallest limit (to 16 KiB) under which the command succeeds on one
// thread: a run on one thread allocates the same every time, so halving
// the interval finds the same limit every time. `reset` puts the sandbox
// back as it was before each run.
long long smallest_limit(const Sandbox& box, const std::vector<std::string>& args, const std::string& tunables,
                         const std::function<void()>& reset) {
    long long fails = 1 << 20;
    long long works = 512LL << 20;
    reset();
    if (run_limited(box, args, tunables, "1", works).status != 0) return -1;
    while (works - fails > (16 << 10)) {
        const long long middle = (fails + works) / 2;
        reset();
        (run_limited(box, args, tunables, "1", middle).status == 0 ? works : fails) = middle;
    }
    return works;
}

// Under a limit that leaves room for the four workers' stacks but not for
// the workers' decoders (T) or for their coding contexts (A), the run
// with four workers gives what the run on one thread gives without the
// limit: what the workers cannot take is done on the main thread.
//
// Each run allocates the same as the last, so the outcome is the same
// every time: the workers' stacks come first (made before any work is
// handed out), and then
//   - T: the malloc settings make the main thread's memory come from one
//     heap reserved at its first allocation, so that it needs no address
//     space of its own later, while a worker can only map new memory:
//     each worker's decoder fails, whichever thread allocates first;
//   - A: the workers' contexts are allocated by the main thread while
//     the workers wait for work: the second fails.
TEST(OutOfMemory, WorkWithoutMemoryOnTheWorkersIsDoneOnTheMainThread) {
    if (SANITIZED) GTEST_SKIP() << "the sanitizers cannot run under an address-space limit";
    if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "prlimit is not installed";
    std::vector<std::string> names;
    std::string archive;
    for (int i = 0; i < 8; ++i) {
        names.push_back("f" + std::to_string(i) + ".bin");
        archive += stored_entry(names.back(), incompressible(static_cast<std::size_t>(30000 + 1000 * i), i + 1));
    }
    archive += end_marker();
    const long long page = ::sysconf(_SC_PAGESIZE);
    struct Case {
        std::vector<std::string> args;
        bool adding;
        std::string tunables;
    };
    const Case cases[] = {
        {{"t", "arc.voq"}, false, "glibc.malloc.top_pad=4194304:glibc.malloc.mmap_threshold=33554432"},
        {{"as", "new.voq", "f*.bin"}, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        Sandbox box;
        const auto reset = [&] {
            box.write("arc.voq", archive);
            std::filesystem::remove(box.path("new.voq"));
            for (std::size_t i = 0; i < names.size(); ++i) {
                box.write(names[i], incompressible(30000 + 1000 * i, static_cast<unsigned>(i + 1)));
                box.set_mtime(names[i], 900000000 + 2 * static_cast<long long>(i));
            }
        };
        reset();
        const FaultResult one = run_limited(box, c.args, c.tunables, "1", -1);
        ASSERT_EQ(one.status, 0) << one.err;
        const std::string made = c.adding ? box.read("new.voq") : "";
        const long long least = smallest_limit(box, c.args, c.tunables, reset);
        ASSERT_GT(least, 0) << "the run fails under every limit";
        // Room for the stacks (and their guard pages) and 128 KiB more:
        // less than a decoder or a coding context.
        const long long limit = least + 4 * (STACK + page) + (128 << 10);
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE("round " + std::to_string(round) + ", limit " + std::to_string(limit));
            reset();
            const FaultResult r = run_limited(box, c.args, c.tunables, "4", limit);
            EXPECT_FALSE(r.timed_out);
            EXPECT_EQ(r.status, 0);
            EXPECT_TRUE(same_bytes(one.out, r.out)) << "standard output";
            EXPECT_TRUE(same_bytes(one.err, r.err)) << "standard error";
            if (c.adding) {
                EXPECT_TRUE(same_bytes(made, box.read("new.voq"))) << "the archive";
            }
        }
    }
}

}  // namespace
