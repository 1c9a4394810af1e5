/*
 * Lets tests drive the coders through stdio streams and global options, while the state the coders
 * need between calls stays in one shared set of records. Before a call, an adapter points the
 * input or output record at the stream and renews its scrambler from the options, keeping the
 * position reached. After it, decoded blocks are copied to the common output buffer and write
 * faults become fatal errors with errno restored. Because the state outlives a test, each coder's
 * start or reset call must come before its block calls.
 */
#include "support/coding_adapters.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include "program/cli/run_state.h"

namespace {
std::uint8_t packing_block[PACKING_BUFFER_SIZE];
std::uint8_t output_block[BLOCK_SIZE];
}  // namespace

std::uint8_t* const packing_buffer = packing_block;
std::uint8_t* const output_buffer = output_block;

namespace {

// The input and output records are shared between coders, so work on one member should end before
// another begins; only the encoder and decoder states are separate.
struct Records {
    MemberInput input;
    MemberOutput output;
    RleRunState rle_encoder;
    RleDecoder rle_decoder;
    SqueezeEncoder squeeze_encoder;
    SqueezeDecoder squeeze_decoder;
    OldCrunchDecoder old_crunch;
    LzwEncoder lzw;
    CodedOutput coded;
    Scrambler scrambler;
};

Records& records() {
    // Created on first use, because the header binds bytes_left to the input record during static
    // initialisation, possibly before this file's own objects are set up. It is never deleted, so
    // that reference stays valid until the process ends.
    static Records* r = new Records;
    return *r;
}

long read_stream(void* context, std::uint8_t* bytes, std::size_t want) {
    auto* stream = static_cast<std::FILE*>(context);
    const std::size_t got = std::fread(bytes, 1, want, stream);
    // A short count alone means the end of the stream and is returned as it is, 0 included. A
    // stream error gives -1 even if some bytes arrived.
    if (got < want && std::ferror(stream)) return -1;
    return static_cast<long>(got);
}

int write_stream(void* context, const std::uint8_t* bytes, std::size_t count) {
    if (std::fwrite(bytes, 1, count, static_cast<std::FILE*>(context)) == count) return 0;
    // Gives the later error message a reason when the library has set none.
    if (errno == 0) errno = EIO;
    return -1;
}

Scrambler password_scrambler() {
    // The scrambler points into the option's own string, so it is built anew for each call rather
    // than kept across a change of password. Without a password its length is 0.
    return Scrambler{reinterpret_cast<const std::uint8_t*>(options.password.data()),
                     options.has_password ? options.password.size() : 0, 0};
}

// The coded input reads from archive, unscrambled with the password.
MemberInput& input_from(std::FILE* archive) {
    MemberInput& in = records().input;
    in.source = stream_source(archive);
    // A member is read over several calls, so the position must survive the new scrambler. After
    // 10 bytes with a six-letter password the next byte needs character 4, not character 0.
    const std::size_t position = in.scrambler.position;
    in.scrambler = password_scrambler();
    in.scrambler.position = position;
    return in;
}

CodedOutput& coded_to(std::FILE* archive) {
    CodedOutput& coded = records().coded;
    coded.sink = stream_sink(archive);
    const std::size_t position = coded.scrambler.position;
    coded.scrambler = password_scrambler();
    coded.scrambler.position = position;
    if (!coded.fault.ok()) {
        errno = coded.fault.saved_errno;
        coded.fault = Fault{};
        fatal_error("Write failed");
    }
    return coded;
}

void check_coded(CodedOutput& coded) {
    if (coded.fault.ok()) return;
    errno = coded.fault.saved_errno;
    // The fault is cleared before fatal_error, since the tests trap that call and go on using the
    // same records; a fault left here would be reported again by the next test.
    coded.fault = Fault{};
    fatal_error("Write failed");
}

}  // namespace

ByteSource stream_source(std::FILE* stream) { return ByteSource{read_stream, stream}; }
ByteSink stream_sink(std::FILE* stream) { return stream == nullptr ? ByteSink{} : ByteSink{write_stream, stream}; }

MemberInput& test_input() { return records().input; }

// Rewinds three separate positions: the one of the direct scramble call, that of the coded input
// and that of the coded output. Needed before each new member, as the adapters otherwise carry on
// where the last one stopped.
void reset_scrambler() {
    records().scrambler.position = 0;
    records().input.scrambler.position = 0;
    records().coded.scrambler.position = 0;
}

void scramble(std::uint8_t* bytes, std::size_t count) {
    // This position is independent of those of the coded input and output, so scrambling a buffer
    // directly does not shift a member being read or written.
    Scrambler& s = records().scrambler;
    const std::size_t position = s.position;
    s = password_scrambler();
    s.position = position;
    scramble(s, bytes, count);
}

void rle_encode_reset() { records().rle_encoder = RleRunState{}; }
std::size_t rle_encode(std::size_t count) { return rle_encode(records().rle_encoder, input_buffer, count, packing_buffer); }
void rle_decode_reset() {
    rle_decode_reset(records().rle_decoder);
    // The output record is restarted along with the decoder, so that a CR held back from the
    // previous member does not leak into the next.
    start_member_output(records().output);
}
void rle_decode(const std::uint8_t* bytes, std::size_t count, std::FILE* out) {
    MemberOutput& o = records().output;
    o.sink = stream_sink(out);
    // Read from the options at each call, so a test can change image_mode between blocks.
    o.text_mode = !options.image_mode;
    if (!rle_decode(records().rle_decoder, bytes, count, o)) {
        // Puts back the errno saved at the failed write, since calls made after it may have
        // changed the value.
        errno = o.fault.saved_errno;
        o.fault = Fault{};
        fatal_error("Write fail");
    }
}

void squeeze_start() { squeeze_start(records().squeeze_encoder); }
void squeeze_count(const std::uint8_t* bytes, std::size_t count) { squeeze_count(records().squeeze_encoder, bytes, count); }
std::int32_t squeeze_build() { return squeeze_build(records().squeeze_encoder); }
std::int32_t squeeze_write_tree() {
    const std::int32_t size = squeeze_write_tree(records().squeeze_encoder);
    // The encoder leaves the tree in its own block; only the first size bytes of output_buffer are
    // replaced, the rest keeps older contents.
    std::memcpy(output_buffer, records().squeeze_encoder.out, static_cast<std::size_t>(size));
    return size;
}
std::int32_t squeeze_encode(const std::uint8_t* bytes, std::size_t count, std::size_t source_count,
                            std::FILE* archive) {
    CodedOutput& coded = coded_to(archive);
    const std::int32_t stored = squeeze_encode(records().squeeze_encoder, bytes, count, source_count, coded);
    check_coded(coded);
    return stored;
}

void unsqueeze_start(std::FILE* archive) {
    const Fault fault = unsqueeze_start(records().squeeze_decoder, input_from(archive));
    if (fault.status == Status::BAD_TREE) fatal_error("File has an invalid decode tree");
}
int unsqueeze_block(std::FILE* archive) {
    const int n = unsqueeze_block(records().squeeze_decoder, input_from(archive));
    // A count of 0 or less is passed on to the caller and leaves output_buffer untouched.
    if (n > 0) std::memcpy(output_buffer, records().squeeze_decoder.out, static_cast<std::size_t>(n));
    return n;
}

void old_decrunch_start(int selector, std::FILE* archive) {
    old_decrunch_start(records().old_crunch, selector, input_from(archive));
}
int old_decrunch_block(std::FILE* archive) {
    const int n = old_decrunch_block(records().old_crunch, input_from(archive));
    // Checked before the copy, so a block from an overflowed decoder never reaches output_buffer.
    if (records().old_crunch.overflowed) fatal_error("Stack overflow\n");
    if (n > 0) std::memcpy(output_buffer, records().old_crunch.out, static_cast<std::size_t>(n));
    return n;
}
std::uint16_t find_free_slot(std::uint16_t pred, std::uint8_t c) { return find_free_slot(records().old_crunch, pred, c); }

void crunch_start(const std::uint8_t* first_byte) {
    // Begins the coded output afresh: the password is applied from its first character and an old
    // fault is forgotten. This has to precede the first crunch_block of a member.
    records().coded.scrambler.position = 0;
    records().coded.fault = Fault{};
    crunch_start(records().lzw, options.squash, first_byte);
}
void crunch_block(const std::uint8_t* bytes, std::size_t count, std::FILE* archive) {
    CodedOutput& coded = coded_to(archive);
    crunch_block(records().lzw, bytes, count, coded);
    check_coded(coded);
}
// Comes after the last crunch_block and before crunch_flush; the size it returns is the encoder's
// own figure, handed on once the write fault has been checked.
std::int32_t crunch_finish(std::FILE* archive) {
    CodedOutput& coded = coded_to(archive);
    const std::int32_t size = crunch_finish(records().lzw, coded);
    check_coded(coded);
    return size;
}
void crunch_flush(std::FILE* archive) {
    CodedOutput& coded = coded_to(archive);
    crunch_flush(records().lzw, coded);
    check_coded(coded);
}

namespace {

void report_corrupt_code(void*, const Fault& fault) {
    // Only corrupt codes are handled here. They are counted even when warnings are off, which
    // silences just the two printed lines.
    if (fault.status != Status::CORRUPT_CODE) return;
    if (options.show_warnings) {
        std::fputs("Corrupted compressed file.\n", stdout);
        std::printf("Invalid code %u when max is %u.\n", static_cast<unsigned>(fault.first),
                    static_cast<unsigned>(fault.second));
    }
    ++error_count;
}

}  // namespace

void decrunch_member(int selector, std::FILE* archive, std::FILE* out) {
    static LzwDecoder* decoder = new LzwDecoder;
    MemberOutput& o = records().output;
    o.sink = stream_sink(out);
    o.text_mode = !options.image_mode;
    o.on_damage = report_corrupt_code;
    const Fault fault = decrunch_member(*decoder, records().rle_decoder, selector, input_from(archive), o);
    // The output record is also used by rle_decode and write_output_block, so the callback is
    // removed once this member is done.
    o.on_damage = nullptr;
    if (fault.status == Status::BAD_BIT_WIDTH)
        fatal_error("File packed with %d bits, I can only handle %d", fault.first, fault.second);
}

void write_output_block(std::uint8_t* bytes, std::size_t count, std::FILE* out) {
    MemberOutput& o = records().output;
    // Uses the same record as rle_decode, so a CR held back by one call is still pending in the
    // next, whichever of the two functions makes it.
    o.sink = stream_sink(out);
    o.text_mode = !options.image_mode;
    if (!write_output_block(o, bytes, count)) {
        errno = o.fault.saved_errno;
        o.fault = Fault{};
        fatal_error("Write fail");
    }
}
