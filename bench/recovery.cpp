// Recovery benchmark: how much of a damaged archive comes back.
//
//   voq_recovery VOQ_BINARY [ARCHIVES] [SEED] [many]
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
// With "many", each archive is damaged two to four times over, the kinds
// chosen at random, every damage after the first among the entries that
// the ones before left intact; the table then has one row per count of
// damages.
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

// Damages the base archive `count` times: each damage among the entries
// that the ones before left intact (found again by their bytes, which the
// damage did not touch). The result is told as one damage.
Damaged damage_many(const Base& base, int count, DamageRng& rng) {
    Damaged all;
    all.bytes = base.bytes;
    all.intact.assign(base.spans.size(), true);
    std::vector<EntrySpan> spans = base.spans;
    std::vector<std::size_t> original(spans.size());
    for (std::size_t i = 0; i < original.size(); ++i) original[i] = i;
    for (int n = 0; n < count && !spans.empty(); ++n) {
        const auto kind = static_cast<DamageKind>(rng.below(DAMAGE_KIND_COUNT));
        const Damaged d = damage_archive(all.bytes, spans, kind, rng);
        all.what += (n ? "; " : "") + d.what;
        all.unknown_method = all.unknown_method || d.unknown_method;
        all.undetectable = (n == 0 || all.undetectable) && (d.undetectable || d.harmless);
        all.harmless = (n == 0 || all.harmless) && d.harmless;
        for (const std::string& name : d.allowed_names) all.allowed_names.push_back(name);
        for (std::size_t j = 0; j < spans.size(); ++j)
            if (!d.intact[j]) all.intact[original[j]] = false;
        all.bytes = d.bytes;
        // The entries still intact, where they stand now.
        std::vector<EntrySpan> next;
        std::vector<std::size_t> next_original;
        std::size_t from = 0;
        for (std::size_t i = 0; i < base.spans.size(); ++i) {
            if (!all.intact[i]) continue;
            const EntrySpan& old = base.spans[i];
            const std::string whole = base.bytes.substr(old.start, old.end - old.start);
            const std::size_t at = all.bytes.find(whole, from);
            if (at == std::string::npos) {
                all.intact[i] = false;
                continue;
            }
            EntrySpan moved = old;
            moved.start = at;
            moved.coded = at + (old.coded - old.start);
            moved.end = at + whole.size();
            next.push_back(moved);
            next_original.push_back(i);
            from = moved.end;
        }
        spans = next;
        original = next_original;
    }
    return all;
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
    const bool many = argc > 4 && std::string(argv[4]) == "many";

    char pattern[] = "/tmp/voq-recoveryXXXXXX";
    if (mkdtemp(pattern) == nullptr) return 2;
    const fs::path work = pattern;

    std::vector<Base> bases;
    for (int i = 0; i < 6; ++i) bases.push_back(make_base(work, i, i % 2 == 1));

    // Rows: one per damage kind, or with "many" one per count of damages.
    const int rows = many ? 3 : DAMAGE_KIND_COUNT;
    std::vector<Tally> tallies(static_cast<std::size_t>(rows));
    DamageRng rng{seed};
    for (long n = 0; n < archives; ++n) {
        const int row = static_cast<int>(n % rows);
        const Base& base = bases[rng.below(bases.size())];
        const Damaged d = many ? damage_many(base, 2 + row, rng)
                               : damage_archive(base.bytes, base.spans, static_cast<DamageKind>(row), rng);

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

        Tally& t = tallies[static_cast<std::size_t>(row)];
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
    for (int k = 0; k < rows; ++k) {
        const Tally& t = tallies[static_cast<std::size_t>(k)];
        const std::string name = many ? std::to_string(2 + k) + " damages" : damage_name(static_cast<DamageKind>(k));
        std::printf("| %s | %ld | %ld | %s | %ld | %ld | %ld |\n", name.c_str(), t.archives,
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
