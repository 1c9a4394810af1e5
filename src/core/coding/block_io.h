// Block I/O of member coding: the one place where coded bytes come in and
// decoded bytes go out. The codecs use it; it uses no codec.
//
// The caller owns the files: it hands the coding code a ByteSource to read
// coded bytes from and a ByteSink to deliver bytes to, each a function and
// a context. The records below carry the per-member state of the two
// directions (bytes left, scrambler position, running CRC and length, the
// text-mode CR held back) and the first fault met, so that a codec needs
// nothing run-wide.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/archive/crc.h"
#include "core/coding/status.h"

// A block is at most BLOCK_SIZE bytes; a shorter block marks the end of
// the data. The run-length form of one block takes at most
// PACKING_BUFFER_SIZE bytes.
constexpr std::size_t BLOCK_SIZE = 32766;
constexpr std::size_t PACKING_BUFFER_SIZE = 2 * BLOCK_SIZE + 2;

// Reads up to want bytes into bytes. Returns the count read (0 at the end
// of the data), or -1 on failure with errno set.
using ReadFunction = long (*)(void* context, std::uint8_t* bytes, std::size_t want);
// Writes count bytes. Returns 0 when all were written, -1 on failure with
// errno set.
using WriteFunction = int (*)(void* context, const std::uint8_t* bytes, std::size_t count);

struct ByteSource {
    ReadFunction read = nullptr;
    void* context = nullptr;
};

struct ByteSink {
    WriteFunction write = nullptr;  // none: the bytes are only counted
    void* context = nullptr;
};

// How the members of a run are decoded: set up once (by the program from
// its options when a reading command starts, by the library from its
// handle, by a header scan from its key) and only read after that, by any
// number of decodings on any thread. The key is borrowed: its bytes must
// outlive every decoding that uses the settings.
struct DecodeSettings {
    const std::uint8_t* key = nullptr;  // the password, upper-cased; none: members are plain
    std::size_t key_size = 0;
    bool text_mode = false;             // CR LF becomes LF in the bytes delivered
};

// ---------------------------------------------------------------------------
// Coded bytes of one member, coming in
// ---------------------------------------------------------------------------

struct MemberInput {
    ByteSource source;
    std::int64_t bytes_left = 0;  // coded bytes of the member not yet read
    Scrambler scrambler;
    Fault fault;                  // READ_FAILED once the source failed
    std::uint8_t block[BLOCK_SIZE];
};

// Puts the input at the start of a member of size coded bytes.
void start_member_input(MemberInput& in, std::int64_t size);

// Reads the next block (at most BLOCK_SIZE bytes) of the member's coded
// bytes into in.block, unscrambled; returns its count, 0 when the member
// has none left. Never reads past the member. A source that ends early
// ends the member; a source that fails ends it too and sets in.fault.
int read_member_block(MemberInput& in);

// ---------------------------------------------------------------------------
// Decoded bytes of one member, going out
// ---------------------------------------------------------------------------

// Told about damage the moment a decoder finds it, before the bytes decoded
// up to it are delivered, so that a report keeps its place among them.
using DamageFunction = void (*)(void* context, const Fault& fault);

constexpr std::int64_t NO_OUTPUT_LIMIT = INT64_MAX;

struct MemberOutput {
    ByteSink sink;
    DamageFunction on_damage = nullptr;  // none: nobody is told
    void* damage_context = nullptr;
    bool text_mode = false;  // CR LF becomes LF
    bool cr_pending = false; // text mode: a CR held back at a block end
    std::uint16_t crc = 0;   // CRC of the bytes delivered so far
    std::int64_t length = 0; // bytes delivered so far (before text mode)
    // Bytes the sink may still take (counted before text mode): a member
    // never writes more than its header's length, whatever it decodes to.
    std::int64_t room = NO_OUTPUT_LIMIT;
    Fault fault;             // WRITE_FAILED once the sink failed
};

// Puts the output at the start of a member whose header declares length
// decoded bytes: CRC, length and the held CR cleared, room = length (none
// when negative). NO_OUTPUT_LIMIT: the sink takes whatever is decoded.
void start_member_output(MemberOutput& out, std::int64_t length = NO_OUTPUT_LIMIT);

// Delivers decoded bytes: adds them all to the CRC and length and, with a
// sink, writes as many of them as out.room allows (CR LF becomes LF in
// text mode; the block may then be rewritten in place, but only then).
// Returns false once the sink has failed (out.fault is set; later calls
// write nothing).
bool write_output_block(MemberOutput& out, std::uint8_t* bytes, std::size_t count);

// Hands count bytes to out's sink as they are: no CRC, length, room or
// text mode (nothing at all without a sink), for a decoder stage whose
// output is decoded further elsewhere. Returns false once the sink has
// failed (out.fault is set; later calls write nothing).
bool hand_on_block(MemberOutput& out, const std::uint8_t* bytes, std::size_t count);

// Calls out.on_damage, if there is one, with fault.
void notify_damage(MemberOutput& out, const Fault& fault);

// Ends the member's output: a CR held back at the very end is data.
// Returns false when the sink failed.
bool finish_member_output(MemberOutput& out);

// ---------------------------------------------------------------------------
// Coded bytes of one member, going out
// ---------------------------------------------------------------------------

struct CodedOutput {
    ByteSink sink;  // none: nothing is written
    Scrambler scrambler;
    Fault fault;    // WRITE_FAILED once the sink failed
};

// Writes count coded bytes, scrambling them in place first when the
// scrambler has a key. Returns false once the sink has failed (out.fault
// is set; later calls write nothing).
bool write_coded_block(CodedOutput& out, std::uint8_t* bytes, std::size_t count);
