// Time of list-file expansion against the number of list files read: a
// list of N references to one empty list file, expanded the way start-up
// expands the command line. The expansion is one pass over the growing
// name list, so the time per reference should stay flat as N grows (the
// complexity fit should say O(N)); erasing each reference from the middle
// of the list made it quadratic.

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "program/cli/run_state.h"
#include "program/cli/startup.h"

namespace {

// A directory with the empty list file ONE.CMD and MANY.CMD naming it
// `count` times; removed when the benchmark ends.
struct ListFiles {
    std::string dir;
    explicit ListFiles(long count) {
        char pattern[] = "/tmp/voq-micro-lists-XXXXXX";
        dir = ::mkdtemp(pattern) != nullptr ? pattern : "/tmp";
        std::FILE* one = std::fopen((dir + "/ONE.CMD").c_str(), "w");
        if (one != nullptr) std::fclose(one);
        std::FILE* many = std::fopen((dir + "/MANY.CMD").c_str(), "w");
        if (many == nullptr) return;
        for (long i = 0; i < count; ++i) std::fprintf(many, "@%s/ONE\n", dir.c_str());
        std::fclose(many);
    }
    ~ListFiles() {
        ::unlink((dir + "/ONE.CMD").c_str());
        ::unlink((dir + "/MANY.CMD").c_str());
        ::rmdir(dir.c_str());
    }
};

void BM_list_file_references(benchmark::State& state) {
    const ListFiles files(state.range(0));
    std::string argument = "@" + files.dir + "/MANY";
    for (auto _ : state) {
        char* arguments[] = {argument.data()};
        build_name_list(1, arguments);
        benchmark::DoNotOptimize(name_list.data());
    }
    state.SetComplexityN(state.range(0));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(BM_list_file_references)->Arg(10000)->Arg(20000)->Arg(40000)->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);
