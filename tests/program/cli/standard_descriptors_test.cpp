// A run started with standard input, output or error closed: the closed
// descriptors are opened on /dev/null before anything else is opened, so
// that neither the archive nor an extracted file takes their numbers. A
// question then reads the end of input (no), and nothing printed lands in
// a file.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/archive_builder.h"
#include "support/compare.h"
#include "support/fault_run.h"
#include "support/sandbox.h"

namespace {

// Lines of "y" for a member that a question reading the archive would
// take as consent, long enough (80,000 bytes) to go to a worker.
std::string yes_lines() {
    std::string bytes;
    while (bytes.size() < 80000) bytes += "y\n";
    return bytes;
}

// voq run by a shell that closes the given descriptors first.
FaultResult run_closed(const Sandbox& box, const std::vector<std::string>& args, const std::string& closing,
                       const std::string& jobs) {
    FaultRun job;
    job.args = args;
    job.env = {{"VOQ_JOBS", jobs}};
    job.wrapper = {"/bin/sh", "-c", "exec \"$0\" \"$@\" " + closing};
    job.time_limit = 60;
    return run_faulty(box, job);
}

TEST(StandardDescriptors, ClosedInputAnswersNoAndNothingPrintedReachesAFile) {
    const std::string hello = "hello\n";
    const std::string yes = yes_lines();
    const std::string archive = stored_entry("a.txt", hello) + stored_entry("b.txt", yes) + end_marker();
    const std::string question =
        "Extracting file: xo/a.txt\nWARNING: File xo/a.txt already exists!  Overwrite it (y/n)? ";
    struct Case {
        std::string closing;  // shell redirections
        std::string out;      // standard output, when it is open
        std::string err;
    };
    const std::vector<Case> cases = {
        {"<&-", question + "xo/a.txt not extracted.\nExtracting file: xo/b.txt\n", ""},
        {"<&- >&-", "", ""},
        {"<&- >&- 2>&-", "", ""},
    };
    for (const std::string jobs : {"1", "8"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE("VOQ_JOBS=" + jobs + " " + c.closing);
            Sandbox box;
            box.write("t.voq", archive);
            box.write("xo/a.txt", "precious\n");
            const FaultResult r = run_closed(box, {"x", "t.voq", "xo/*.*"}, c.closing, jobs);
            EXPECT_FALSE(r.timed_out);
            EXPECT_EQ(r.status, 0);
            EXPECT_TRUE(same_bytes(c.out, r.out)) << "standard output";
            EXPECT_TRUE(same_bytes(c.err, r.err)) << "standard error";
            EXPECT_EQ(box.read("xo/a.txt"), "precious\n");
            EXPECT_TRUE(same_bytes(yes, box.read("xo/b.txt"))) << "xo/b.txt";
            EXPECT_EQ(box.list("xo"), (std::vector<std::string>{"a.txt", "b.txt"}));
            EXPECT_EQ(box.read("t.voq"), archive);
        }
    }
}

// With standard output closed as well, the progress lines of the files
// written go nowhere: every file holds its member's bytes alone.
TEST(StandardDescriptors, ClosedOutputKeepsProgressLinesOutOfExtractedFiles) {
    std::map<std::string, std::string> members;
    std::string archive;
    for (int i = 0; i < 6; ++i) {
        const std::string name = "m" + std::to_string(i) + ".txt";
        members["out/" + name] = std::string(static_cast<std::size_t>(1000 + 9000 * i), static_cast<char>('a' + i));
        archive += stored_entry(name, members["out/" + name]);
    }
    archive += end_marker();
    for (const std::string jobs : {"1", "8"}) {
        for (const std::string closing : {"<&- >&-", ">&-", ">&- 2>&-"}) {
            SCOPED_TRACE("VOQ_JOBS=" + jobs + " " + closing);
            Sandbox box;
            box.write("a.voq", archive);
            box.write("out/.keep", "");
            const FaultResult r = run_closed(box, {"xo", "a.voq", "out/*.*"}, closing, jobs);
            EXPECT_FALSE(r.timed_out);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "");
            std::map<std::string, std::string> written;
            for (const std::string& name : box.list("out"))
                if (name != ".keep") written["out/" + name] = box.read("out/" + name);
            EXPECT_TRUE(same_files(members, written));
        }
    }
}

}  // namespace
