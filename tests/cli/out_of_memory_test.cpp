// Running out of memory ends the run through fatal_error ("Out of
// memory"), with the temporary files removed, instead of an uncaught
// exception and an abort.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "cli/run_state.h"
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

}  // namespace
