// Unpacking driver: one member's coded bytes back into the file's bytes.
//
// Every decoder reads coded bytes only through read_member_block, which
// never reads past the member and unscrambles, and delivers bytes only
// through write_output_block (CRC, text-mode CR LF to LF, the sink),
// directly or through rle_decode. decode_member resets the per-member
// state, picks the decoder by the member's method and returns the first
// fault; it neither prints nor moves the source past what it read.

#include "core/coding/unpack.h"

#include <cstdio>

#include "core/archive/format.h"

namespace {

constexpr int FULL_BLOCK = static_cast<int>(BLOCK_SIZE);

// A block count as a size; a decoder never hands on a negative count.
std::size_t block_count(int count) { return count > 0 ? static_cast<std::size_t>(count) : 0; }

Fault fault_of(Status status) {
    Fault fault;
    fault.status = status;
    return fault;
}

// One block of the coding stage: finished here, or, raw, handed on as it
// is. Returns false once the output has failed.
bool deliver_block(MemberDecoder& d, std::uint8_t method, bool raw, std::uint8_t* bytes, int count) {
    if (raw) return hand_on_block(d.out, bytes, block_count(count));
    return finish_stage_block(d, method, bytes, block_count(count));
}

// Decodes the member by its method (raw: its coding stage alone); the
// first short block (even an empty one) ends methods 1 to 7. Stops early
// when the output has failed.
Fault decode_by_method(MemberDecoder& d, std::uint8_t method, bool raw) {
    MemberInput& in = d.in;
    int n;
    switch (method) {
    case STORED_OLD:
    case STORED:
    case PACKED:
        do {
            n = read_member_block(in);
            if (!deliver_block(d, method, raw, in.block, n)) break;
        } while (n == FULL_BLOCK);
        return Fault{};
    case SQUEEZED: {
        const Fault tree = unsqueeze_start(d.squeeze, in);
        if (!tree.ok()) return tree;
        do {
            n = unsqueeze_block(d.squeeze, in);
            if (!deliver_block(d, method, raw, d.squeeze.out, n)) break;
        } while (n == FULL_BLOCK);
        return Fault{};
    }
    case CRUNCHED_5:
    case CRUNCHED_6:
    case CRUNCHED_7: {
        old_decrunch_start(d.old_crunch, method == CRUNCHED_7 ? 1 : 0, in);
        do {
            n = old_decrunch_block(d.old_crunch, in);
            // A string too long for the stack: the member is lost, and
            // nothing of the block it broke off goes out.
            if (d.old_crunch.overflowed) return fault_of(Status::STACK_OVERFLOW);
            if (!deliver_block(d, method, raw, d.old_crunch.out, n)) break;
        } while (n == FULL_BLOCK);
        return Fault{};
    }
    case CRUNCHED_8:
    case SQUASHED: {
        const int selector = method == SQUASHED ? 1 : 0;
        if (raw) return decrunch_member_raw(d.lzw, selector, in, d.out);
        return decrunch_member(d.lzw, d.rle, selector, in, d.out);
    }
    default: {
        Fault fault = fault_of(Status::UNKNOWN_METHOD);
        fault.first = method;
        return fault;
    }
    }
}

}  // namespace

bool finish_stage_block(MemberDecoder& d, std::uint8_t method, std::uint8_t* bytes, std::size_t count) {
    const bool packs = method == PACKED || method == SQUEEZED || method == CRUNCHED_6 || method == CRUNCHED_7 ||
                       method == CRUNCHED_8;
    if (packs) return rle_decode(d.rle, bytes, count, d.out);
    return write_output_block(d.out, bytes, count);
}

Fault decode_member(MemberDecoder& d, std::uint8_t method, std::int64_t size, std::int64_t length) {
    start_member_input(d.in, size);
    start_member_output(d.out, length);
    rle_decode_reset(d.rle);

    const Fault fault = decode_by_method(d, method, false);
    // A CR that is the member's last byte is data, not half of a CR LF.
    if (fault.ok() || fault.status == Status::CORRUPT_CODE) finish_member_output(d.out);
    if (!d.in.fault.ok()) return d.in.fault;
    if (!d.out.fault.ok()) return d.out.fault;
    return fault;
}

Fault decode_coding_stage(MemberDecoder& d, std::uint8_t method) { return decode_by_method(d, method, true); }

MemberResult decode_entry_member(MemberDecoder& d, const DecodeSettings& settings, const MemberEnds& ends,
                                 std::uint8_t method, const EntryHeader& header, MemberDecodeFunction decode) {
    d.in.source = ends.source;
    d.in.scrambler = Scrambler{settings.key, settings.key_size, 0};
    d.out.sink = ends.sink;
    d.out.text_mode = settings.text_mode;
    d.out.on_damage = ends.on_damage;
    d.out.damage_context = ends.damage_context;
    MemberResult result;
    result.fault = decode(d, method, header.size, header.length);
    result.crc = d.out.crc;
    result.length = d.out.length;
    result.coded_read = header.size - d.in.bytes_left;
    return result;
}

MemberVerdict member_verdict(const MemberResult& result, const EntryHeader& header) {
    const bool crc_holds = result.crc == header.crc;
    const bool length_holds = result.length == header.length;
    switch (result.fault.status) {
    case Status::READ_FAILED: return MemberVerdict::READ_FAILED;
    case Status::WRITE_FAILED: return MemberVerdict::WRITE_FAILED;
    case Status::UNKNOWN_METHOD: return MemberVerdict::UNKNOWN_METHOD;
    case Status::BAD_BIT_WIDTH:
    case Status::BAD_TREE:
    case Status::STACK_OVERFLOW: return MemberVerdict::UNDECODABLE;
    case Status::CORRUPT_CODE:
        if (!crc_holds) return MemberVerdict::CORRUPT_CRC_FAILED;
        return length_holds ? MemberVerdict::CORRUPT_AFTER_WHOLE : MemberVerdict::CORRUPT_LENGTH_FAILED;
    case Status::OK: break;
    }
    if (!crc_holds) return MemberVerdict::CRC_FAILED;
    return length_holds ? MemberVerdict::WHOLE : MemberVerdict::LENGTH_FAILED;
}

std::string damage_words(const Fault& fault, const std::string& entry_name, const std::string& archive_name) {
    char text[96];
    switch (fault.status) {
    case Status::CORRUPT_CODE:
        std::snprintf(text, sizeof text, "Corrupted compressed file.\nInvalid code %u when max is %u.\n",
                      static_cast<unsigned>(fault.first), static_cast<unsigned>(fault.second));
        return text;
    case Status::BAD_BIT_WIDTH:
        std::snprintf(text, sizeof text, "File packed with %d bits, I can only handle %d", fault.first, fault.second);
        return text;
    case Status::BAD_TREE: return "File has an invalid decode tree";
    case Status::STACK_OVERFLOW: return "Stack overflow\n";
    case Status::UNKNOWN_METHOD:
        return "I don't know how to handle file " + entry_name +
               (archive_name.empty() ? std::string() : " in archive " + archive_name) +
               "\nI think you need a newer version of VOQ.\n";
    case Status::OK:
    case Status::READ_FAILED:
    case Status::WRITE_FAILED: break;
    }
    return "";
}
