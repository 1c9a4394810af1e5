// Deterministic inputs for the benchmark suite.
//
// Every output is a pure function of its arguments: the same command line
// gives the same bytes on every machine. The generator is a splitmix64
// stream seeded from the command line, so no library's random engine (whose
// output may change between versions) is involved.
//
//   voq_corpus random OUT BYTES SEED
//       incompressible bytes.
//   voq_corpus runs OUT BYTES SEED
//       data with long runs: runs of 16 to 4,096 equal bytes (mostly 0x00,
//       some 0xFF, 0x20 or any value) between short stretches drawn from a
//       16-value alphabet, as in images, sparse tables or padded records.
//   voq_corpus small DIR COUNT TEXT SEED
//       COUNT small files S0000000.TXT, S0000001.TXT, ... in DIR (created
//       if missing), each a slice of the file TEXT at a random offset, of a
//       log-uniform length from 64 to 4,096 bytes.
//   voq_corpus pieces DIR COUNT SEED FILE...
//       COUNT files P0000000.DAT, P0000001.DAT, ... in DIR, each a piece of
//       one of the FILEs (picked at random) at a random offset, of a
//       log-uniform length from 128 to 16,384 bytes: the many small files
//       of headers, documentation and libraries that archives often hold.

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rng.h"

namespace {

// ---------------------------------------------------------------------------
// Generator
// ---------------------------------------------------------------------------


[[noreturn]] void fail(const char* what, const std::string& name) {
    std::fprintf(stderr, "voq_corpus: %s %s: %s\n", what, name.c_str(), std::strerror(errno));
    std::exit(1);
}

std::FILE* create(const std::string& name) {
    std::FILE* f = std::fopen(name.c_str(), "wb");
    if (f == nullptr) fail("cannot create", name);
    return f;
}

void write_all(std::FILE* f, const std::uint8_t* bytes, std::size_t count, const std::string& name) {
    if (std::fwrite(bytes, 1, count, f) != count) fail("cannot write", name);
}

void close_file(std::FILE* f, const std::string& name) {
    if (std::fclose(f) != 0) fail("cannot close", name);
}

std::uint64_t parse_number(const char* text) { return std::strtoull(text, nullptr, 10); }

// ---------------------------------------------------------------------------
// Kinds of input
// ---------------------------------------------------------------------------

void make_random(const std::string& out, std::uint64_t bytes, Rng& rng) {
    std::FILE* f = create(out);
    std::vector<std::uint8_t> block(1 << 16);
    while (bytes > 0) {
        std::size_t n = bytes < block.size() ? static_cast<std::size_t>(bytes) : block.size();
        for (std::size_t i = 0; i < n; i += 8) {
            std::uint64_t v = rng.next();
            std::memcpy(block.data() + i, &v, 8);  // block size is a multiple of 8
        }
        write_all(f, block.data(), n, out);
        bytes -= n;
    }
    close_file(f, out);
}

void make_runs(const std::string& out, std::uint64_t bytes, Rng& rng) {
    static const std::uint8_t palette[16] = {0x00, 0x01, 0x02, 0x03, 0x10, 0x20, 0x30, 0x40,
                                             0x7F, 0x80, 0x90, 0xC0, 0xE0, 0xF0, 0xFE, 0xFF};
    std::FILE* f = create(out);
    std::vector<std::uint8_t> data;
    data.reserve(1 << 20);
    std::uint64_t written = 0;
    while (written < bytes) {
        data.clear();
        while (data.size() < (1 << 20) - 8192) {
            if (rng.below(10) < 6) {
                std::uint8_t value;
                std::uint64_t pick = rng.below(10);
                if (pick < 6) value = 0x00;
                else if (pick < 7) value = 0xFF;
                else if (pick < 8) value = 0x20;
                else value = static_cast<std::uint8_t>(rng.next());
                std::uint64_t length = rng.log_uniform(4, 12);  // 16 .. 4,096
                data.insert(data.end(), length, value);
            } else {
                std::uint64_t length = 1 + rng.below(64);
                for (std::uint64_t i = 0; i < length; ++i) data.push_back(palette[rng.below(16)]);
            }
        }
        std::uint64_t n = bytes - written < data.size() ? bytes - written : data.size();
        write_all(f, data.data(), static_cast<std::size_t>(n), out);
        written += n;
    }
    close_file(f, out);
}

void make_small(const std::string& dir, std::uint64_t count, const std::string& text_name, Rng& rng) {
    std::FILE* t = std::fopen(text_name.c_str(), "rb");
    if (t == nullptr) fail("cannot read", text_name);
    std::vector<std::uint8_t> text;
    std::uint8_t chunk[1 << 16];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, t)) > 0) text.insert(text.end(), chunk, chunk + n);
    std::fclose(t);
    if (text.size() < 8192) {
        std::fprintf(stderr, "voq_corpus: %s is too short for small files\n", text_name.c_str());
        std::exit(1);
    }
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) fail("cannot create directory", dir);
    for (std::uint64_t i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/S%07llu.TXT", static_cast<unsigned long long>(i));
        std::string path = dir + name;
        std::uint64_t length = rng.log_uniform(6, 12);  // 64 .. 4,096
        std::uint64_t offset = rng.below(text.size() - length);
        std::FILE* f = create(path);
        write_all(f, text.data() + offset, static_cast<std::size_t>(length), path);
        close_file(f, path);
    }
}

// The whole of a file, read into memory.
std::vector<std::uint8_t> read_whole(const std::string& name) {
    std::FILE* t = std::fopen(name.c_str(), "rb");
    if (t == nullptr) fail("cannot read", name);
    std::vector<std::uint8_t> bytes;
    std::uint8_t chunk[1 << 16];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, t)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
    std::fclose(t);
    return bytes;
}

void make_pieces(const std::string& dir, std::uint64_t count, const std::vector<std::string>& sources, Rng& rng) {
    std::vector<std::vector<std::uint8_t>> texts;
    for (const std::string& name : sources) {
        texts.push_back(read_whole(name));
        if (texts.back().size() < 32768) {
            std::fprintf(stderr, "voq_corpus: %s is too short for pieces\n", name.c_str());
            std::exit(1);
        }
    }
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) fail("cannot create directory", dir);
    for (std::uint64_t i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/P%07llu.DAT", static_cast<unsigned long long>(i));
        const std::string path = dir + name;
        const std::vector<std::uint8_t>& text = texts[rng.below(texts.size())];
        const std::uint64_t length = rng.log_uniform(7, 14);  // 128 .. 16,384
        const std::uint64_t offset = rng.below(text.size() - length);
        std::FILE* f = create(path);
        write_all(f, text.data() + offset, static_cast<std::size_t>(length), path);
        close_file(f, path);
    }
}

void usage() {
    std::fputs("usage: voq_corpus random OUT BYTES SEED\n"
               "       voq_corpus runs OUT BYTES SEED\n"
               "       voq_corpus small DIR COUNT TEXT SEED\n"
               "       voq_corpus pieces DIR COUNT SEED FILE...\n",
               stderr);
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) usage();
    std::string kind = argv[1];
    if ((kind == "random" || kind == "runs") && argc == 5) {
        Rng rng{parse_number(argv[4])};
        if (kind == "random") make_random(argv[2], parse_number(argv[3]), rng);
        else make_runs(argv[2], parse_number(argv[3]), rng);
    } else if (kind == "small" && argc == 6) {
        Rng rng{parse_number(argv[5])};
        make_small(argv[2], parse_number(argv[3]), argv[4], rng);
    } else if (kind == "pieces" && argc >= 6) {
        Rng rng{parse_number(argv[4])};
        make_pieces(argv[2], parse_number(argv[3]), std::vector<std::string>(argv + 5, argv + argc), rng);
    } else {
        usage();
    }
    return 0;
}
