// Support for the LZW tests: running the coder on whole byte strings, an
// independent plain encoder to compare against, a reader and a writer of
// the code-stream layout, test data and the external-tool oracles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// ---- Running the coder ----------------------------------------------------

struct Encoded {
    std::string bytes;               // every coded byte, in archive order
    std::int32_t size = 0;           // what crunch_finish returned
    std::vector<std::size_t> writes; // byte counts of the archive writes
};

// Codes non-empty data as method 9 (squash) or method 8 (the bytes are
// coded as given, without run-length coding), fed in blocks of at most
// BLOCK_SIZE bytes as the packing driver does.
Encoded lzw_encode(const std::string& data, bool squash);

// Codes data through crunch_start and crunch_block calls of the given
// sizes, cycling through them (a size of 0 is an empty call).
Encoded encode_in_pieces(const std::string& data, bool squash, const std::vector<std::size_t>& pieces);

struct Decoded {
    std::string bytes;  // what reached the output stream
    int result = -1;    // unpack_member's result (0: CRC matched)
};

// Decodes coded bytes as an entry of the given method (8 or 9) through
// unpack_member, with `expected` giving the header's CRC.
Decoded lzw_decode(const std::string& coded, int method, const std::string& expected);

// ---- The layout -----------------------------------------------------------

// One group of codes: `width` bytes long when `full`, else cut to the bytes
// its codes occupy. Bits after the last code are filled with `pad`.
struct CodeGroup {
    unsigned width = 9;
    std::vector<unsigned> codes;
    bool full = true;
    std::uint8_t pad = 0;
};
std::string pack_groups(const std::vector<CodeGroup>& groups);

// Groups for a run of codes without clear codes, widths growing after the
// 256th, 768th, 1,792nd and 3,840th code up to max_bits; the last group cut.
std::vector<CodeGroup> groups_for(const std::vector<unsigned>& codes, unsigned max_bits);

// Reads a code stream (method 8: without its width byte) by the layout
// alone: widths by the count of codes since the start or the last clear,
// groups ended by width changes. Counts the clear codes.
struct ScannedCodes {
    std::vector<unsigned> codes;
    std::size_t clears = 0;
};
ScannedCodes scan_codes(const std::string& stream, unsigned max_bits);

// ---- Plain encoder --------------------------------------------------------

// A direct transcription of the coding rules, one bit at a time, for
// comparison. The switches turn two rules off, to show that test data
// depends on them.
struct ReferenceRules {
    bool zero_key_ends_probe = true;  // a slot holding key 0 ends a probe
    bool large_count_ratio = true;    // in_count > 8,388,607: divide by bytes_out >> 8
};
Encoded reference_encode(const std::string& data, bool squash, ReferenceRules rules = {});

// ---- Test data ------------------------------------------------------------

std::string make_text(std::size_t size, std::uint32_t seed);
std::string make_binary(std::size_t size, std::uint32_t seed);
std::string make_random(std::size_t size, std::uint32_t seed);
std::string make_runs(std::size_t size, std::uint32_t seed);  // many zero runs
// Text, random bytes, runs and binary in turn: fills the dictionary and
// makes the encoder send clear codes.
std::string make_mixed(std::size_t size, std::uint32_t seed);
// All 65,536 byte pairs once each (plus one byte): every code of its
// coding stands for a single byte and creates a string.
std::string de_bruijn_pairs();
// The bytes with every 0x90 replaced by 0x91, so that the run-length
// decoder passes them unchanged.
std::string without_marker(std::string data);

// ---- External tools -------------------------------------------------------

bool tool_available(const std::string& path);
// Runs `command < input > output` through the shell; returns the output,
// and the exit status in *status.
std::string run_filter(const std::string& command, const std::string& input, int* status);
