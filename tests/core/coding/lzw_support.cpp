/*
 * Runs the LZW encoder and decoder on strings held in memory, and supplies an independent
 * bit-by-bit encoder, tools for reading and packing code streams, and seeded test data to compare
 * them with. Both drivers of the real encoder set the global options.squash first, then call
 * crunch_start, crunch_block, crunch_finish and crunch_flush in that order. The stream tools and
 * the plain encoder share one layout: codes lie low bit first in groups of eight, and a group cut
 * short by a width change or a clear code still takes its full length.
 */
#include "core/coding/lzw_support.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <stdexcept>

#include "program/archive/archive.h"
#include "program/cli/run_state.h"
#include "core/coding/lzw.h"
#include "program/commands/decode.h"
#include "support/archive_builder.h"
#include "support/unit.h"
#include "support/coding_adapters.h"

namespace {

// An unbuffered write-only stream that records every write, so that the
// tests see the encoder's archive writes one by one.
struct WriteLog {
    std::string bytes;
    // The write lengths in order. They add up to bytes.size(), so a test can cut bytes back into
    // single writes.
    std::vector<std::size_t> writes;
};

// Returns the full count, since a smaller result would tell the C library that the write had
// failed.
ssize_t log_write(void* cookie, const char* bytes, std::size_t count) {
    auto* log = static_cast<WriteLog*>(cookie);
    log->bytes.append(bytes, count);
    log->writes.push_back(count);
    return static_cast<ssize_t>(count);
}

// The stream keeps a pointer to log, so log must outlive it.
std::FILE* open_write_log(WriteLog& log) {
    cookie_io_functions_t functions{};
    functions.write = log_write;
    std::FILE* stream = fopencookie(&log, "w", functions);
    if (stream == nullptr) throw std::runtime_error("fopencookie failed");
    // Without this the C library would merge or split the encoder's writes, and the recorded
    // lengths would show its buffering instead. It must come before any output.
    std::setvbuf(stream, nullptr, _IONBF, 0);
    return stream;
}

// The first string made gets code 257, and the last 9-bit code is sent when the next free code is
// 512, so 512 - 256 = 256 codes fit. In the same way 1024 - 256 = 768, 2048 - 256 = 1792 and 4096
// - 256 = 3840.
constexpr unsigned width_limit(unsigned width) {
    // Codes of a stretch after which the width grows.
    return width == 9 ? 256 : width == 10 ? 768 : width == 11 ? 1792 : 3840;
}

}  // namespace

Encoded lzw_encode(const std::string& data, bool squash) {
    options.squash = squash;
    WriteLog log;
    std::FILE* archive = open_write_log(log);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
    crunch_start(bytes);
    std::size_t at = 0;
    for (;;) {
        const std::size_t n = std::min(BLOCK_SIZE, data.size() - at);
        crunch_block(bytes + at, n, archive);
        at += n;
        // A short block ends the data, so input that is empty or an exact multiple of BLOCK_SIZE
        // finishes with a call of 0 bytes.
        if (n < BLOCK_SIZE) break;
    }
    Encoded result;
    result.size = crunch_finish(archive);
    crunch_flush(archive);
    std::fclose(archive);
    result.bytes = std::move(log.bytes);
    result.writes = std::move(log.writes);
    return result;
}

// Takes the piece sizes in rotation: 10 bytes with pieces {0, 7, 1} are fed as 0, 7, 1, 0 and 2.
// The list must hold at least one size above 0, or the loop cannot advance. The writes field of
// the result stays empty here.
Encoded encode_in_pieces(const std::string& data, bool squash, const std::vector<std::size_t>& pieces) {
    options.squash = squash;
    TempFile archive;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
    crunch_start(bytes);
    std::size_t at = 0;
    for (std::size_t i = 0; at < data.size(); ++i) {
        const std::size_t n = std::min(pieces[i % pieces.size()], data.size() - at);
        crunch_block(bytes + at, n, archive.stream());
        at += n;
    }
    Encoded result;
    result.size = crunch_finish(archive.stream());
    crunch_flush(archive.stream());
    std::fflush(archive.stream());
    result.bytes = archive.contents();
    return result;
}

// The header's CRC and length come from expected, not from the decoded bytes, so the decoder is
// given the values of the data the caller hopes to get back.
Decoded lzw_decode(const std::string& coded, int method, const std::string& expected) {
    TempFile archive(coded);
    TempFile out;
    EntryHeader header;
    header.size = static_cast<std::int32_t>(coded.size());
    header.crc = crc_of(expected);
    header.length = static_cast<std::int32_t>(expected.size());
    Decoded result;
    begin_decoding();
    result.result = unpack_member(archive.stream(), out.stream(), header, static_cast<std::uint8_t>(method));
    result.bytes = out.contents();
    return result;
}

std::string pack_groups(const std::vector<CodeGroup>& groups) {
    std::string out;
    for (const CodeGroup& group : groups) {
        const std::size_t code_bits = group.codes.size() * group.width;
        // Eight codes of width bits fill exactly width bytes. Three 9-bit codes make 27 bits: 4
        // bytes in a group that is not full, 9 bytes in a full one, with the remaining bits taken
        // from pad.
        const std::size_t length = group.full ? group.width : (code_bits + 7) / 8;
        std::string bytes(length, '\0');
        for (std::size_t bit = 0; bit < 8 * length; ++bit) {
            unsigned value;
            if (bit < code_bits) {
                value = (group.codes[bit / group.width] >> (bit % group.width)) & 1;
            } else {
                value = (group.pad >> (bit % 8)) & 1;
            }
            bytes[bit / 8] = static_cast<char>(bytes[bit / 8] | (value << (bit % 8)));
        }
        out += bytes;
    }
    return out;
}

// The width follows the number of codes alone; code 256 is counted like the others and does not
// reset it.
std::vector<CodeGroup> groups_for(const std::vector<unsigned>& codes, unsigned max_bits) {
    std::vector<CodeGroup> groups;
    unsigned width = 9;
    std::size_t count = 0;
    for (unsigned code : codes) {
        if (groups.empty() || groups.back().codes.size() == 8 || groups.back().width != width) {
            groups.push_back(CodeGroup{width, {}, true, 0});
        }
        groups.back().codes.push_back(code);
        ++count;
        if (width < max_bits && count == width_limit(width)) ++width;
    }
    // Only the last group may end early, at the byte holding its last code. Earlier ones keep
    // their padding so that the next group starts where a reader looks for it.
    if (!groups.empty() && groups.back().codes.size() < 8) groups.back().full = false;
    return groups;
}

ScannedCodes scan_codes(const std::string& stream, unsigned max_bits) {
    ScannedCodes result;
    auto bit = [&](std::size_t at) { return (static_cast<std::uint8_t>(stream[at / 8]) >> (at % 8)) & 1u; };
    std::size_t group = 0;  // byte position of the group
    unsigned width = 9;
    std::size_t count = 0;  // codes since the start or the last clear
    while (group < stream.size()) {
        const std::size_t available = 8 * std::min<std::size_t>(width, stream.size() - group);
        unsigned next_width = width;
        // A last group of 4 bytes at width 9 has 32 bits and gives 3 codes; the 5 bits left over
        // are too few for a code and are ignored.
        for (std::size_t i = 0; i < 8 && (i + 1) * width <= available; ++i) {
            unsigned code = 0;
            for (unsigned b = 0; b < width; ++b) code |= bit(8 * group + i * width + b) << b;
            result.codes.push_back(code);
            if (code == 256) {
                ++result.clears;
                count = 0;
                next_width = 9;
                break;
            }
            ++count;
            if (width < max_bits && count == width_limit(width)) {
                next_width = width + 1;
                break;
            }
        }
        // Skips the whole group at its old width even when a clear code or a width change ended it
        // early, because the encoder pads such a group. The new width applies only from the next
        // group.
        group += width;
        width = next_width;
    }
    return result;
}

// Codes data the slow, plain way as the yardstick for the real encoder. The data must not be
// empty, as its first byte is the starting prefix. The rules switch single decisions, so that a
// test can tell whether an input depends on them.
Encoded reference_encode(const std::string& data, bool squash, ReferenceRules rules) {
    const unsigned max_bits = squash ? 13 : 12;
    const int hash_size = squash ? 10007 : 5003;
    const std::int64_t check_gap = squash ? 10000 : 2048;
    const unsigned hash_shift = squash ? 5 : 4;
    const unsigned max_max_code = 1u << max_bits;
    // -1 marks an empty slot. 0 cannot, since it is the key of the string 00 00.
    std::vector<std::int32_t> keys(hash_size, -1);
    std::vector<unsigned> codes(hash_size, 0);

    Encoded result;
    std::vector<std::uint8_t> buffer(BLOCK_SIZE, 0);
    std::size_t group_start = 0;
    unsigned bit_offset = 0;
    std::int64_t bytes_out = 0;
    std::int64_t bytes_flushed = 0;
    unsigned width = 9;
    unsigned max_code = 511;
    unsigned next_code = 257;
    bool clear_pending = false;
    if (!squash) {
        buffer[0] = 12;
        group_start = 1;
        bytes_out = 1;
    }

    auto write_out = [&](std::size_t count) {
        result.bytes.append(reinterpret_cast<const char*>(buffer.data()), count);
        result.writes.push_back(count);
    };
    auto commit = [&] {
        bytes_out += width;
        group_start += width;
        // Compares with max_bits and not the current width, so the next group fits even if the
        // width grows or resets in between. In method 9 the buffer is written out once group_start
        // passes 32,752.
        if (32765 - group_start < max_bits) {
            write_out(static_cast<std::size_t>(bytes_out - bytes_flushed));
            bytes_flushed = bytes_out;
            group_start = 0;
        }
    };
    auto put_code = [&](unsigned code) {
        // The buffer is reused after each write-out and bits are only ORed in, so a new group must
        // be zeroed first. This also makes the padding zero.
        if (bit_offset == 0) std::fill_n(buffer.begin() + static_cast<std::ptrdiff_t>(group_start), width, 0);
        for (unsigned b = 0; b < width; ++b) {
            const std::size_t at = 8 * group_start + bit_offset + b;
            buffer[at / 8] = static_cast<std::uint8_t>(buffer[at / 8] | (((code >> b) & 1) << (at % 8)));
        }
        bit_offset += width;
        if (bit_offset == 8 * width) {
            commit();
            bit_offset = 0;
        }
        // Runs after the code is stored, so a clear code itself still goes out at the old width. A
        // group just completed has bit_offset 0 and is not committed twice.
        if (next_code > max_code || clear_pending) {
            if (bit_offset > 0) commit();
            bit_offset = 0;
            if (clear_pending) {
                width = 9;
                max_code = 511;
                clear_pending = false;
            } else {
                ++width;
                // At the widest size the limit is one more than the largest code. next_code stops
                // at that value and never exceeds it, so the width stops growing.
                max_code = width == max_bits ? max_max_code : (1u << width) - 1;
            }
        }
    };

    unsigned prefix = static_cast<std::uint8_t>(data[0]);
    std::int64_t in_count = 1;
    std::int64_t ratio = 0;
    std::int64_t checkpoint = check_gap;
    for (std::size_t i = 1; i < data.size(); ++i) {
        const unsigned c = static_cast<std::uint8_t>(data[i]);
        ++in_count;
        const std::int32_t key = static_cast<std::int32_t>((c << max_bits) + prefix);
        // Stays below 8192 for method 9 and 4096 for method 8, so it is always inside the table.
        // With c = 1 and prefix = 0x20 in method 9, 32 ^ 32 gives slot 0.
        int slot = static_cast<int>((c << hash_shift) ^ prefix);
        bool found = keys[slot] == key;
        if (!found && keys[slot] >= 0) {
            // Slot 100 of 10007 gives step 9907, so the probes go to 200, 300 and so on. Both
            // table sizes are prime and the table never fills, so a probe reaches an empty slot in
            // the end.
            const int step = slot == 0 ? 1 : hash_size - slot;
            for (;;) {
                slot -= step;
                if (slot < 0) slot += hash_size;
                if (keys[slot] == key) {
                    found = true;
                    break;
                }
                if (keys[slot] > 0) continue;
                // By default a later probe stops at a slot with key 0 as if it were empty. The new
                // string is then stored there, and 00 00 is lost.
                if (keys[slot] == 0 && !rules.zero_key_ends_probe) continue;
                break;
            }
        }
        if (found) {
            prefix = codes[slot];
            continue;
        }
        put_code(prefix);
        prefix = c;
        if (next_code < max_max_code) {
            codes[slot] = next_code++;
            keys[slot] = key;
            continue;
        }
        // Reached only with a full dictionary. The test is made when a code is sent, so a check
        // may come some bytes after the checkpoint.
        if (in_count < checkpoint) continue;
        checkpoint = in_count + check_gap;
        std::int64_t rat;
        // From 8,388,608 input bytes on, in_count * 256 no longer fits in 31 bits, so the output
        // count is divided instead. This rounds differently and can change when a clear code is
        // sent.
        if (in_count > 8388607 && rules.large_count_ratio) {
            const std::int64_t r = bytes_out >> 8;
            rat = r == 0 ? 2147483647 : in_count / r;
        } else {
            rat = in_count * 256 / bytes_out;
        }
        // The ratio is input per output times 256: 20,000 bytes in and 8,000 out give 640. An
        // equal ratio counts as no gain and clears. After a clear the stored ratio is 0, so the
        // next check passes.
        if (rat > ratio) {
            ratio = rat;
        } else {
            ratio = 0;
            std::fill(keys.begin(), keys.end(), -1);
            next_code = 257;
            // Must be set before put_code(256), which sends the clear code, pads its group and
            // returns the width to 9.
            clear_pending = true;
            put_code(256);
        }
    }
    put_code(prefix);
    bytes_out += (bit_offset + 7) / 8;
    result.size = static_cast<std::int32_t>(bytes_out);
    // Nothing is left when the last commit has just emptied the buffer, and then no empty write is
    // recorded.
    if (bytes_out > bytes_flushed) write_out(static_cast<std::size_t>(bytes_out - bytes_flushed));
    return result;
}

// ---- Test data ------------------------------------------------------------

namespace {

const char* const words[] = {
    "the",    "of",      "and",     "archive", "member",  "file",   "to",      "a",      "in",
    "is",     "code",    "string",  "bytes",   "that",    "for",    "with",    "header", "block",
    "buffer", "count",   "width",   "group",   "clear",   "table",  "slot",    "key",    "prefix",
    "byte",   "written", "read",    "each",    "when",    "this",   "output",  "input",  "entry",
    "name",   "date",    "time",    "size",    "length",  "method", "packing", "crunch", "squash",
    "data",   "stream",  "program", "command", "switch",  "option", "value",   "next",   "first",
    "last",   "one",     "two",     "three",   "hundred", "error",  "message", "return", "call"};

}  // namespace

// Takes its choices straight from the generator's bits, whose sequence the C++ standard fixes, so
// a seed gives the same text everywhere. The final resize may cut a word.
std::string make_text(std::size_t size, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::string out;
    out.reserve(size + 16);
    std::size_t line = 0;
    while (out.size() < size) {
        std::uint32_t r = rng();
        const char* word = words[r % (sizeof words / sizeof words[0])];
        std::string w = word;
        if ((r >> 8) % 13 == 0) w[0] = static_cast<char>(w[0] - 'a' + 'A');
        if ((r >> 12) % 17 == 0) w += std::to_string((r >> 16) % 1000);
        out += w;
        line += w.size() + 1;
        if ((r >> 20) % 11 == 0) {
            out += ".";
            ++line;
        }
        if (line > 64) {
            out += "\n";
            line = 0;
        } else {
            out += " ";
        }
    }
    out.resize(size);
    return out;
}

std::string make_binary(std::size_t size, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::string out;
    out.reserve(size + 64);
    std::uint32_t counter = 0x1000;
    while (out.size() < size) {
        // A 32-byte record: an increasing id, a small value, flags, a name
        // and zero padding.
        std::uint32_t r = rng();
        counter += 1 + r % 3;
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(counter >> (8 * i)));
        std::uint32_t value = (r >> 4) % 5000;
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
        out.push_back(static_cast<char>((r >> 20) & 0x0F));
        // Gives 0x90 or 0x91, so about half the records hold the byte that is special to the
        // run-length decoder.
        out.push_back(static_cast<char>(0x90 + ((r >> 24) & 1)));
        const char* word = words[(r >> 9) % (sizeof words / sizeof words[0])];
        std::string name(word);
        name.resize(14, '\0');
        out += name;
        out.append(8, '\0');
    }
    out.resize(size);
    return out;
}

std::string make_random(std::size_t size, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::string out(size, '\0');
    for (char& ch : out) ch = static_cast<char>(rng() >> 24);
    return out;
}

// One run in four may reach 3,000 bytes, the others 40. About two thirds are runs of zero bytes.
std::string make_runs(std::size_t size, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::string out;
    out.reserve(size + 4096);
    while (out.size() < size) {
        std::uint32_t r = rng();
        std::size_t length = 1 + (r >> 8) % ((r & 3) == 0 ? 3000 : 40);
        char value = (r >> 4) % 3 == 0 ? static_cast<char>(r >> 24) : '\0';
        out.append(length, value);
    }
    out.resize(size);
    return out;
}

// Joins text, random, run and binary parts in turn. Size 400,000 with seed 5 gives 189,595 bytes
// of text, 98,108 random ones and the first 112,297 of the runs, so short sizes may not reach the
// binary part.
std::string make_mixed(std::size_t size, std::uint32_t seed) {
    std::string out;
    std::uint32_t part = 0;
    while (out.size() < size) {
        const std::size_t piece = 150000 + (seed * 7919 + part * 104729) % 200000;
        switch (part % 4) {
        case 0: out += make_text(piece, seed + part); break;
        case 1: out += make_random(piece / 3, seed + part); break;
        case 2: out += make_runs(piece, seed + part); break;
        default: out += make_binary(piece, seed + part); break;
        }
        ++part;
    }
    out.resize(size);
    return out;
}

// With three symbols the result would be 0 01 02 1 12 2 0, which holds all nine pairs. With 256 it
// is 65,537 bytes long.
std::string de_bruijn_pairs() {
    // Concatenated Lyndon words of length 1 and 2 in order, closed by the
    // first byte again: every ordered pair occurs exactly once.
    std::string out;
    for (unsigned a = 0; a < 256; ++a) {
        out.push_back(static_cast<char>(a));
        for (unsigned b = a + 1; b < 256; ++b) {
            out.push_back(static_cast<char>(a));
            out.push_back(static_cast<char>(b));
        }
    }
    out.push_back('\0');
    return out;
}

// Replaces the byte by another of the same length, so sizes and offsets stay as they were.
std::string without_marker(std::string data) {
    for (char& ch : data) {
        if (static_cast<std::uint8_t>(ch) == 0x90) ch = static_cast<char>(0x91);
    }
    return data;
}

bool tool_available(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// Goes through files, so a large output cannot block against the input as it could with pipes. The
// status is the raw std::system result, where 0 means success, and error messages are dropped.
std::string run_filter(const std::string& command, const std::string& input, int* status) {
    TempFile in(input);
    TempFile out;
    const std::string line = command + " < '" + in.path() + "' > '" + out.path() + "' 2>/dev/null";
    *status = std::system(line.c_str());
    return out.contents();
}
