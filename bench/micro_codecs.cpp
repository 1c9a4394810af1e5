// Throughput of the member codecs, one coder at a time, through their
// public interfaces.
//
// Each benchmark codes one sample of 1 MiB (32 full blocks) the way the
// packing and unpacking drivers do: block by block through the shared work
// buffers, with the coder reset at the start of every pass as for a new
// member. Coded output goes to /dev/null through the same block-writing
// routines the archive uses; decoders read their coded bytes from a
// temporary file through read_member_block.
//
// Three samples: "text" (source-code-like text; the file named by the
// environment variable VOQ_MICRO_TEXT when set, else a generated one),
// "runs" (long runs of equal bytes between short stretches) and "random"
// (incompressible). Throughput is in bytes of each coder's own input for
// encoders (the run-length form for squeeze and method 8) and of its own
// output for decoders.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rng.h"

#include "core/archive/crc.h"
#include "program/cli/run_state.h"
#include "core/coding/lzw.h"
#include "core/coding/old_crunch.h"
#include "core/coding/rle.h"
#include "core/coding/squeeze.h"

#if __has_include("core/coding/old_crunch_encoder.h")
#include "core/coding/old_crunch_encoder.h"
#include "support/coding_adapters.h"
#define VOQ_HAVE_OLD_CRUNCH_ENCODER 1
#endif

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t SAMPLE_SIZE = std::size_t{1} << 20;

// ---------------------------------------------------------------------------
// Run state and samples
// ---------------------------------------------------------------------------

[[noreturn]] void die(const char* message) {
    std::fprintf(stderr, "voq_micro: fatal error in a coder: %s\n", message);
    std::abort();
}

std::FILE* null_out = nullptr;

void set_up_run_state() {
    static bool done = false;
    if (done) return;
    done = true;
    options = Options{};
    allocate_work_buffers();
    set_fatal_handler(die);
    null_out = std::fopen("/dev/null", "wb");
    if (null_out == nullptr) die("cannot open /dev/null");
}


// C-like lines: keywords and operators from a fixed list, identifiers from
// a pool of made-up words, numbers and comments, with a skewed choice so
// that some tokens are common, roughly as in real code.
Bytes generated_text() {
    static const char* const fixed[] = {
        "int", "const", "static", "return", "if", "else", "for", "while", "struct", "void",
        "char", "size_t", "std::", "uint8_t", "nullptr", "sizeof", "(", ")", "{", "}", ";",
        "=", "==", "!=", "+", "-", "*", "&", "->", ",", "[", "]", "++", "<", ">", "<<", "0", "1"};
    constexpr std::size_t fixed_count = sizeof fixed / sizeof fixed[0];
    Rng rng{20240601};
    std::vector<std::string> pool(600);
    for (std::string& word : pool) {
        for (std::uint64_t n = 3 + rng.below(8); n > 0; --n) word += static_cast<char>('a' + rng.below(26));
        if (rng.below(3) == 0) word += '_' + std::to_string(rng.below(100));
    }
    auto skewed = [&rng](std::size_t size) {
        std::size_t a = rng.below(size), b = rng.below(size), c = rng.below(size);
        return std::min(a, std::min(b, c));
    };
    std::string text;
    while (text.size() < SAMPLE_SIZE) {
        text.append(4 * rng.below(5), ' ');
        if (rng.below(7) == 0) text += "// ";
        for (std::uint64_t t = 2 + rng.below(10); t > 0; --t) {
            switch (rng.below(4)) {
            case 0: text += fixed[skewed(fixed_count)]; break;
            case 1: text += std::to_string(rng.below(rng.below(2) ? 10 : 100000)); break;
            default: text += pool[skewed(pool.size())]; break;
            }
            text += rng.below(3) ? " " : "";
        }
        text += '\n';
    }
    return Bytes(text.begin(), text.begin() + SAMPLE_SIZE);
}

Bytes text_sample() {
    const char* name = std::getenv("VOQ_MICRO_TEXT");
    if (name == nullptr || *name == '\0') return generated_text();
    std::FILE* f = std::fopen(name, "rb");
    if (f == nullptr) die("cannot read VOQ_MICRO_TEXT");
    Bytes data(SAMPLE_SIZE);
    std::size_t got = std::fread(data.data(), 1, data.size(), f);
    std::fclose(f);
    if (got < data.size()) die("VOQ_MICRO_TEXT is shorter than 1 MiB");
    return data;
}

Bytes runs_sample() {
    Rng rng{7};
    Bytes data;
    while (data.size() < SAMPLE_SIZE) {
        if (rng.below(10) < 6) {
            std::uint8_t value = rng.below(10) < 6 ? 0x00 : static_cast<std::uint8_t>(rng.next());
            data.insert(data.end(), 16 + rng.below(4080), value);
        } else {
            for (std::uint64_t n = 1 + rng.below(64); n > 0; --n)
                data.push_back(static_cast<std::uint8_t>(rng.below(16) * 16));
        }
    }
    data.resize(SAMPLE_SIZE);
    return data;
}

Bytes random_sample() {
    Rng rng{42};
    Bytes data(SAMPLE_SIZE);
    for (std::size_t i = 0; i < data.size(); i += 8) {
        std::uint64_t v = rng.next();
        std::memcpy(data.data() + i, &v, 8);
    }
    return data;
}

const char* const SAMPLE_NAMES[] = {"text", "runs", "random"};

const Bytes& sample(std::int64_t kind) {
    static const Bytes samples[] = {text_sample(), runs_sample(), random_sample()};
    return samples[kind];
}

// ---------------------------------------------------------------------------
// Reference codings, made once per sample with the coders under test
// ---------------------------------------------------------------------------

// Runs the run-length encoder over data, block by block as the packing
// driver does, handing each coded block to sink.
template <typename Sink>
void rle_pass(const Bytes& data, Sink sink) {
    rle_encode_reset();
    std::size_t at = 0;
    for (;;) {
        std::size_t n = data.size() - at < BLOCK_SIZE ? data.size() - at : BLOCK_SIZE;
        std::memcpy(input_buffer, data.data() + at, n);
        at += n;
        std::size_t r = rle_encode(n);
        sink(packing_buffer, r, n);
        if (n < BLOCK_SIZE) break;
    }
}

const Bytes& packed_form(std::int64_t kind) {
    static Bytes cache[3];
    static bool made[3] = {};
    if (!made[kind]) {
        made[kind] = true;
        rle_pass(sample(kind), [&](const std::uint8_t* p, std::size_t r, std::size_t) {
            cache[kind].insert(cache[kind].end(), p, p + r);
        });
    }
    return cache[kind];
}

// Feeds data to fn in chunks of at most one block.
template <typename Fn>
void for_each_block(const Bytes& data, Fn fn) {
    for (std::size_t at = 0; at < data.size(); at += BLOCK_SIZE) {
        std::size_t n = data.size() - at < BLOCK_SIZE ? data.size() - at : BLOCK_SIZE;
        fn(data.data() + at, n);
    }
}

void squeeze_pass(const Bytes& packed, std::FILE* out) {
    squeeze_start();
    for_each_block(packed, [](const std::uint8_t* p, std::size_t n) { squeeze_count(p, n); });
    squeeze_build();
    squeeze_write_tree();
    std::size_t at = 0;
    while (packed.size() - at > BLOCK_SIZE) {
        squeeze_encode(packed.data() + at, BLOCK_SIZE, BLOCK_SIZE, out);
        at += BLOCK_SIZE;
    }
    squeeze_encode(packed.data() + at, packed.size() - at, 0, out);
}

void crunch_pass(const Bytes& input, bool squash, std::FILE* out) {
    options.squash = squash;
    crunch_start(input.data());
    for_each_block(input, [out](const std::uint8_t* p, std::size_t n) { crunch_block(p, n, out); });
    crunch_finish(out);
    crunch_flush(out);
    options.squash = false;
}

Bytes read_whole(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    Bytes data;
    std::uint8_t chunk[1 << 16];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) data.insert(data.end(), chunk, chunk + n);
    return data;
}

// A member's coded bytes in a temporary file, for the decoders.
struct Member {
    std::FILE* file = nullptr;
    std::int32_t size = 0;

    void rewind_for_decoding() const {
        std::rewind(file);
        bytes_left = size;
        reset_scrambler();
    }
};

Member member_from(const Bytes& coded) {
    Member m;
    m.file = std::tmpfile();
    if (m.file == nullptr) die("cannot create a temporary file");
    std::fwrite(coded.data(), 1, coded.size(), m.file);
    std::fflush(m.file);
    m.size = static_cast<std::int32_t>(coded.size());
    return m;
}

// kind 0..2 samples; method 8 or 9.
const Member& crunched_member(std::int64_t kind, int method) {
    static Member cache[3][2];
    Member& m = cache[kind][method - 8];
    if (m.file == nullptr) {
        std::FILE* tmp = std::tmpfile();
        crunch_pass(method == 8 ? packed_form(kind) : sample(kind), method == 9, tmp);
        m = member_from(read_whole(tmp));
        std::fclose(tmp);
    }
    return m;
}

const Member& squeezed_member(std::int64_t kind) {
    static Member cache[3];
    Member& m = cache[kind];
    if (m.file == nullptr) {
        std::FILE* tmp = std::tmpfile();
        squeeze_pass(packed_form(kind), tmp);
        m = member_from(read_whole(tmp));
        std::fclose(tmp);
    }
    return m;
}

void label(benchmark::State& state, std::int64_t kind, std::size_t coded, std::size_t plain) {
    char text[96];
    std::snprintf(text, sizeof text, "%s, coded %.1f%% of input", SAMPLE_NAMES[kind],
                  plain == 0 ? 0.0 : 100.0 * static_cast<double>(coded) / static_cast<double>(plain));
    state.SetLabel(text);
}

void set_bytes(benchmark::State& state, std::size_t per_iteration) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(per_iteration));
}

// ---------------------------------------------------------------------------
// Benchmarks
// ---------------------------------------------------------------------------

void BM_add_crc(benchmark::State& state) {
    set_up_run_state();
    const Bytes& data = sample(state.range(0));
    for (auto _ : state) {
        std::uint16_t crc = 0;
        for_each_block(data, [&crc](const std::uint8_t* p, std::size_t n) { crc = add_crc(crc, n, p); });
        benchmark::DoNotOptimize(crc);
    }
    state.SetLabel(SAMPLE_NAMES[state.range(0)]);
    set_bytes(state, data.size());
}

void BM_rle_encode(benchmark::State& state) {
    set_up_run_state();
    const Bytes& data = sample(state.range(0));
    std::size_t coded = 0;
    for (auto _ : state) {
        coded = 0;
        rle_pass(data, [&coded](const std::uint8_t*, std::size_t r, std::size_t) { coded += r; });
    }
    label(state, state.range(0), coded, data.size());
    set_bytes(state, data.size());
}

// The portable versions of the two routines that have a fast path, on the
// same samples, to show what the fast path gains.
void BM_add_crc_table(benchmark::State& state) {
    set_up_run_state();
    const Bytes& data = sample(state.range(0));
    for (auto _ : state) {
        std::uint16_t crc = 0;
        for_each_block(data, [&crc](const std::uint8_t* p, std::size_t n) { crc = add_crc_table(crc, n, p); });
        benchmark::DoNotOptimize(crc);
    }
    state.SetLabel(SAMPLE_NAMES[state.range(0)]);
    set_bytes(state, data.size());
}

void BM_rle_encode_portable(benchmark::State& state) {
    set_up_run_state();
    const Bytes& data = sample(state.range(0));
    std::size_t coded = 0;
    for (auto _ : state) {
        RleRunState run;
        coded = 0;
        for_each_block(data, [&](const std::uint8_t* p, std::size_t n) {
            coded += static_cast<std::size_t>(rle_encode_portable(p, p + n, packing_buffer, run) - packing_buffer);
        });
        benchmark::DoNotOptimize(coded);
    }
    label(state, state.range(0), coded, data.size());
    set_bytes(state, data.size());
}

void BM_rle_decode(benchmark::State& state) {
    set_up_run_state();
    const Bytes& packed = packed_form(state.range(0));
    for (auto _ : state) {
        rle_decode_reset();
        for_each_block(packed, [](const std::uint8_t* p, std::size_t n) { rle_decode(p, n, null_out); });
    }
    label(state, state.range(0), packed.size(), sample(state.range(0)).size());
    set_bytes(state, sample(state.range(0)).size());
}

void BM_squeeze_count(benchmark::State& state) {
    set_up_run_state();
    const Bytes& packed = packed_form(state.range(0));
    for (auto _ : state) {
        squeeze_start();
        for_each_block(packed, [](const std::uint8_t* p, std::size_t n) { squeeze_count(p, n); });
        benchmark::DoNotOptimize(squeeze_build());
    }
    state.SetLabel(SAMPLE_NAMES[state.range(0)]);
    set_bytes(state, packed.size());
}

// The whole squeeze of a member: count, build the code, write tree and data.
void BM_squeeze_encode(benchmark::State& state) {
    set_up_run_state();
    const Bytes& packed = packed_form(state.range(0));
    for (auto _ : state) squeeze_pass(packed, null_out);
    label(state, state.range(0), static_cast<std::size_t>(squeezed_member(state.range(0)).size), packed.size());
    set_bytes(state, packed.size());
}

void BM_unsqueeze(benchmark::State& state) {
    set_up_run_state();
    const Member& m = squeezed_member(state.range(0));
    std::size_t decoded = 0;
    for (auto _ : state) {
        m.rewind_for_decoding();
        unsqueeze_start(m.file);
        decoded = 0;
        int n;
        do {
            n = unsqueeze_block(m.file);
            decoded += n > 0 ? static_cast<std::size_t>(n) : 0;
            benchmark::DoNotOptimize(output_buffer[0]);
        } while (n == static_cast<int>(BLOCK_SIZE));
    }
    if (decoded != packed_form(state.range(0)).size()) state.SkipWithError("unsqueeze lost bytes");
    label(state, state.range(0), static_cast<std::size_t>(m.size), decoded);
    set_bytes(state, decoded);
}

// Argument 1: the method, 8 (run-length form, 12 bits) or 9 (file bytes, 13 bits).
void BM_crunch(benchmark::State& state) {
    set_up_run_state();
    const int method = static_cast<int>(state.range(1));
    const Bytes& input = method == 8 ? packed_form(state.range(0)) : sample(state.range(0));
    for (auto _ : state) crunch_pass(input, method == 9, null_out);
    label(state, state.range(0), static_cast<std::size_t>(crunched_member(state.range(0), method).size),
          input.size());
    set_bytes(state, input.size());
}

void BM_decrunch(benchmark::State& state) {
    set_up_run_state();
    const int method = static_cast<int>(state.range(1));
    const Member& m = crunched_member(state.range(0), method);
    for (auto _ : state) {
        m.rewind_for_decoding();
        rle_decode_reset();
        decrunch_member(method - 8, m.file, null_out);
    }
    label(state, state.range(0), static_cast<std::size_t>(m.size), sample(state.range(0)).size());
    set_bytes(state, sample(state.range(0)).size());
}

#ifdef VOQ_HAVE_OLD_CRUNCH_ENCODER
// Argument 1: the method, 5 (mid-square hash) or 7 (product hash). The
// decoder alone: its blocks are not passed on to the run-length decoder.
void BM_old_decrunch(benchmark::State& state) {
    set_up_run_state();
    const int method = static_cast<int>(state.range(1));
    static Member cache[3][2];
    Member& m = cache[state.range(0)][method == 7];
    if (m.file == nullptr) {
        const Bytes& data = sample(state.range(0));
        OldCrunchCoded coded = old_crunch_encode(std::string(data.begin(), data.end()), method == 7);
        m = member_from(Bytes(coded.bytes.begin(), coded.bytes.end()));
    }
    std::size_t decoded = 0;
    for (auto _ : state) {
        m.rewind_for_decoding();
        old_decrunch_start(method == 7 ? 1 : 0, m.file);
        decoded = 0;
        int n;
        do {
            n = old_decrunch_block(m.file);
            decoded += n > 0 ? static_cast<std::size_t>(n) : 0;
            benchmark::DoNotOptimize(output_buffer[0]);
        } while (n == static_cast<int>(BLOCK_SIZE));
    }
    if (decoded != sample(state.range(0)).size()) state.SkipWithError("old crunch decoding lost bytes");
    label(state, state.range(0), static_cast<std::size_t>(m.size), decoded);
    set_bytes(state, decoded);
}
#endif

// ---------------------------------------------------------------------------
// Registration: argument 0 is the sample (0 text, 1 runs, 2 random)
// ---------------------------------------------------------------------------

void samples(benchmark::internal::Benchmark* b) {
    b->ArgName("sample")->DenseRange(0, 2);
}

void samples_and(benchmark::internal::Benchmark* b, int m1, int m2) {
    b->ArgNames({"sample", "method"});
    for (int m : {m1, m2})
        for (int k = 0; k < 3; ++k) b->Args({k, m});
}

}  // namespace

BENCHMARK(BM_add_crc)->Apply(samples);
BENCHMARK(BM_add_crc_table)->Apply(samples);
BENCHMARK(BM_rle_encode)->Apply(samples);
BENCHMARK(BM_rle_encode_portable)->Apply(samples);
BENCHMARK(BM_rle_decode)->Apply(samples);
BENCHMARK(BM_squeeze_count)->Apply(samples);
BENCHMARK(BM_squeeze_encode)->Apply(samples);
BENCHMARK(BM_unsqueeze)->Apply(samples);
BENCHMARK(BM_crunch)->Apply([](benchmark::internal::Benchmark* b) { samples_and(b, 8, 9); });
BENCHMARK(BM_decrunch)->Apply([](benchmark::internal::Benchmark* b) { samples_and(b, 8, 9); });
#ifdef VOQ_HAVE_OLD_CRUNCH_ENCODER
BENCHMARK(BM_old_decrunch)->Apply([](benchmark::internal::Benchmark* b) { samples_and(b, 5, 7); });
#endif

BENCHMARK_MAIN();
