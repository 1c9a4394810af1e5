// Recovery benchmark: how much of a damaged archive comes back.
//
//   voq_recovery VOQ_BINARY [ARCHIVES] [SEED]
//
// Makes a few sound archives with the given voq (files chosen so that every
// method it writes is used: stored, packed, squeezed, crunched, squashed;
// half of them with a password), then damages ARCHIVES copies (default
// 1,800), each once, in one of the ways of tests/support/damage.h, taking
// the kinds in turn. Each damaged archive is extracted with "x" (with the
// switch o, and the password where there is one) into an empty directory.
// Counted per damage kind: the entries whose bytes the damage left intact,
// how many of those came out with exactly their bytes, the files made under
// a name that was no entry's ("invented"), the runs that met damage that a
// reader can see yet exited 0, and the intact entries lost because the run
// stopped at a member of unknown method or one that could not be decoded
// (reading runs go on past both: a guard that this stays 0).
// Prints a Markdown table on standard output; with VOQ_RECOVERY_DEBUG set,
// each lost entry is told on standard error.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/damage.h"

namespace fs = std::filesystem;

namespace {

std::string voq_binary;

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(2);
    }
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs voq with the arguments in dir, its standard output and error into
// `log` (thrown away when empty). Returns its exit status, or 128 + signal
// (a run that hangs is killed after a minute).
int run_voq(const fs::path& dir, const std::vector<std::string>& args, const fs::path& log = {}) {
    const pid_t child = fork();
    if (child < 0) std::exit(2);
    if (child == 0) {
        if (chdir(dir.c_str()) != 0) _exit(126);
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        const int out = log.empty() ? null : open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, 1);
        dup2(out, 2);
        alarm(60);
        std::vector<char*> argv;
        argv.push_back(voq_binary.data());
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(voq_binary.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Contents of the sample files: every method this program writes wins for
// one kind.
std::string sample(int kind, DamageRng& rng) {
    std::string bytes;
    const std::size_t size = 200 + static_cast<std::size_t>(rng.below(6000));
    static const char* const words[] = {"alpha", "beta", "gamma", "delta", "archive", "entry", "file", "disk"};
    switch (kind) {
        case 0:  // random: stored
            while (bytes.size() < size) bytes.push_back(static_cast<char>(rng.next() & 0xFF));
            break;
        case 1:  // random with long runs: packed
            while (bytes.size() < size) {
                for (int i = 0; i < 400; ++i) bytes.push_back(static_cast<char>(rng.next() & 0xFF));
                bytes.append(200 + rng.below(200), static_cast<char>(rng.next() & 0xFF));
            }
            break;
        case 2:  // few symbols, no repeated strings to speak of: squeezed
            while (bytes.size() < size)
                bytes.push_back(rng.below(20) == 0 ? static_cast<char>(rng.next() & 0xFF)
                                                   : static_cast<char>('a' + rng.below(16)));
            break;
        default:  // text: crunched, or squashed with q
            while (bytes.size() < size) {
                bytes += words[rng.below(8)];
                bytes += rng.below(10) == 0 ? '\n' : ' ';
            }
            break;
    }
    return bytes;
}

struct Base {
    std::string bytes;
    std::vector<EntrySpan> spans;
    std::map<std::string, std::string> contents;  // by stored name
    std::string password;                          // empty: none
};

Base make_base(const fs::path& work, int number, bool password) {
    DamageRng rng{static_cast<std::uint64_t>(number) * 7919 + 17};
    const fs::path dir = work / ("base" + std::to_string(number));
    fs::create_directories(dir);
    Base base;
    if (password) base.password = "SECRET";
    std::vector<std::string> plain, squashed;
    for (int i = 0; i < 24; ++i) {
        const int kind = i % 5;
        const std::string name = "f" + std::to_string(i) + (kind >= 3 ? ".txt" : ".bin");
        base.contents[name] = sample(kind, rng);
        write_file(dir / name, base.contents[name]);
        (kind == 4 ? squashed : plain).push_back(name);
    }
    const std::string g = password ? "g" + base.password : "";
    std::vector<std::string> args = {"a" + g, "base.voq"};
    args.insert(args.end(), plain.begin(), plain.end());
    if (run_voq(dir, args) != 0) std::exit(2);
    args = {"aq" + g, "base.voq"};
    args.insert(args.end(), squashed.begin(), squashed.end());
    if (run_voq(dir, args) != 0) std::exit(2);
    base.bytes = read_file(dir / "base.voq");
    base.spans = entry_spans(base.bytes);
    if (base.spans.size() != 24) {
        std::fprintf(stderr, "base archive %d not understood\n", number);
        std::exit(2);
    }
    return base;
}

struct Tally {
    long archives = 0;
    long intact = 0;
    long recovered = 0;
    long invented = 0;
    long silent = 0;  // met damage, exited 0
    long lost_to_stop = 0;  // intact entries lost because the run stopped at an undecodable member
};

std::string percent(long part, long whole) {
    if (whole == 0) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f%%", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: voq_recovery VOQ_BINARY [ARCHIVES] [SEED]\n");
        return 2;
    }
    voq_binary = fs::absolute(argv[1]).string();
    const long archives = argc > 2 ? std::atol(argv[2]) : 1800;
    const std::uint64_t seed = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1;

    char pattern[] = "/tmp/voq-recoveryXXXXXX";
    if (mkdtemp(pattern) == nullptr) return 2;
    const fs::path work = pattern;

    std::vector<Base> bases;
    for (int i = 0; i < 6; ++i) bases.push_back(make_base(work, i, i % 2 == 1));

    std::vector<Tally> tallies(DAMAGE_KIND_COUNT);
    DamageRng rng{seed};
    for (long n = 0; n < archives; ++n) {
        const auto kind = static_cast<DamageKind>(n % DAMAGE_KIND_COUNT);
        const Base& base = bases[rng.below(bases.size())];
        const Damaged d = damage_archive(base.bytes, base.spans, kind, rng);

        const fs::path dir = work / "run";
        fs::remove_all(dir);
        fs::create_directories(dir / "out");
        write_file(dir / "damaged.voq", d.bytes);
        const std::string g = base.password.empty() ? "" : "g" + base.password;
        const int status = run_voq(dir / "out", {"xo" + g, "../damaged.voq"}, dir / "log");
        const std::string log = read_file(dir / "log");
        // An unknown method or an undecodable member still ends the run.
        const bool stopped = log.find("newer version") != std::string::npos ||
                             log.find("decode tree") != std::string::npos ||
                             log.find("packed with") != std::string::npos ||
                             log.find("Stack overflow") != std::string::npos;

        Tally& t = tallies[static_cast<int>(kind)];
        t.archives += 1;
        for (std::size_t i = 0; i < base.spans.size(); ++i) {
            if (!d.intact[i]) continue;
            t.intact += 1;
            const fs::path file = dir / "out" / base.spans[i].name;
            if (fs::is_regular_file(file) && read_file(file) == base.contents.at(base.spans[i].name)) {
                t.recovered += 1;
            } else {
                if (stopped) t.lost_to_stop += 1;
                if (std::getenv("VOQ_RECOVERY_DEBUG"))
                    std::fprintf(stderr, "%s: entry %zu (%s) lost\n%s\n", d.what.c_str(), i,
                                 base.spans[i].name.c_str(), log.substr(log.size() > 300 ? log.size() - 300 : 0).c_str());
            }
        }
        std::set<std::string> allowed;
        for (const std::string& name : d.allowed_names) allowed.insert(name.substr(name.find_last_of("\\/:") + 1));
        for (const auto& file : fs::directory_iterator(dir / "out"))
            if (!allowed.count(file.path().filename().string())) t.invented += 1;
        if (!d.harmless && !d.undetectable && status == 0) t.silent += 1;
    }
    fs::remove_all(work);

    std::printf("| damage | archives | intact entries | recovered | invented files | damage unreported | lost to a stop |\n");
    std::printf("|---|---:|---:|---:|---:|---:|---:|\n");
    Tally all;
    for (int k = 0; k < DAMAGE_KIND_COUNT; ++k) {
        const Tally& t = tallies[k];
        std::printf("| %s | %ld | %ld | %s | %ld | %ld | %ld |\n", damage_name(static_cast<DamageKind>(k)), t.archives,
                    t.intact, percent(t.recovered, t.intact).c_str(), t.invented, t.silent, t.lost_to_stop);
        all.archives += t.archives;
        all.intact += t.intact;
        all.recovered += t.recovered;
        all.invented += t.invented;
        all.silent += t.silent;
        all.lost_to_stop += t.lost_to_stop;
    }
    std::printf("| **all** | %ld | %ld | **%s** | **%ld** | %ld | %ld |\n", all.archives, all.intact,
                percent(all.recovered, all.intact).c_str(), all.invented, all.silent, all.lost_to_stop);
    return 0;
}
