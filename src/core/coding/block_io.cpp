// Block I/O of member coding: reading a member's coded bytes without
// passing its end, delivering decoded bytes with CRC and text mode, and
// writing coded bytes. Every failure of a source or sink is kept in the
// record with the errno of the failing call, and nothing more is read or
// written through it.

#include "core/coding/block_io.h"

#include <cerrno>
#include <cstring>

namespace {

constexpr std::uint8_t CR = 0x0D;
constexpr std::uint8_t LF = 0x0A;

Fault failure(Status status) {
    Fault fault;
    fault.status = status;
    fault.saved_errno = errno;
    return fault;
}

bool write_exactly(MemberOutput& out, const std::uint8_t* bytes, std::size_t count) {
    if (!out.fault.ok()) return false;
    if (count == 0) return true;
    if (out.sink.write(out.sink.context, bytes, count) != 0) {
        out.fault = failure(Status::WRITE_FAILED);
        return false;
    }
    return true;
}

// Text mode: drops every CR that is followed by LF in the block, keeping
// the order; a CR ending the block is held back in cr_pending. Returns
// the new count.
std::size_t drop_cr_before_lf(MemberOutput& out, std::uint8_t* bytes, std::size_t count) {
    std::size_t kept = 0;
    std::size_t i = 0;
    while (i < count) {
        auto* cr = static_cast<std::uint8_t*>(std::memchr(bytes + i, CR, count - i));
        std::size_t run = cr == nullptr ? count - i : static_cast<std::size_t>(cr - (bytes + i));
        std::memmove(bytes + kept, bytes + i, run);
        kept += run;
        i += run;
        if (i == count) break;
        // bytes[i] is a CR.
        if (i + 1 < count && bytes[i + 1] == LF) {
            i += 1;  // drop it; the LF is copied with the next run
        } else {
            bytes[kept++] = CR;
            i += 1;
        }
    }
    if (kept > 0 && bytes[kept - 1] == CR) {
        --kept;
        out.cr_pending = true;
    }
    return kept;
}

}  // namespace

void start_member_input(MemberInput& in, std::int64_t size) {
    in.bytes_left = size;
    in.scrambler.position = 0;
    in.fault = Fault{};
}

int read_member_block(MemberInput& in) {
    if (in.bytes_left <= 0) return 0;
    const std::size_t wanted =
        static_cast<std::uint64_t>(in.bytes_left) < BLOCK_SIZE ? static_cast<std::size_t>(in.bytes_left) : BLOCK_SIZE;
    std::size_t got = 0;
    while (got < wanted) {
        const long n = in.source.read(in.source.context, in.block + got, wanted - got);
        if (n < 0) {
            in.fault = failure(Status::READ_FAILED);
            break;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    scramble(in.scrambler, in.block, got);
    in.bytes_left -= static_cast<std::int64_t>(got);
    // A source that ends inside the member has nothing more to give.
    if (got < wanted) in.bytes_left = 0;
    return static_cast<int>(got);
}

void start_member_output(MemberOutput& out, std::int64_t length) {
    out.cr_pending = false;
    out.crc = 0;
    out.length = 0;
    out.room = length > 0 ? length : 0;
    out.fault = Fault{};
}

bool write_output_block(MemberOutput& out, std::uint8_t* bytes, std::size_t count) {
    out.crc = add_crc(out.crc, count, bytes);
    out.length += static_cast<std::int64_t>(count);
    if (out.sink.write == nullptr) return true;
    // A member never writes more than its header declares.
    if (static_cast<std::int64_t>(count) > out.room) count = static_cast<std::size_t>(out.room);
    out.room -= static_cast<std::int64_t>(count);
    if (out.text_mode && count != 0) {
        if (out.cr_pending) {
            out.cr_pending = false;
            if (bytes[0] != LF && !write_exactly(out, &CR, 1)) return false;
        }
        count = drop_cr_before_lf(out, bytes, count);
    }
    return write_exactly(out, bytes, count);
}

bool hand_on_block(MemberOutput& out, const std::uint8_t* bytes, std::size_t count) {
    if (out.sink.write == nullptr) return out.fault.ok();
    return write_exactly(out, bytes, count);
}

void notify_damage(MemberOutput& out, const Fault& fault) {
    if (out.on_damage != nullptr) out.on_damage(out.damage_context, fault);
}

bool finish_member_output(MemberOutput& out) {
    const bool held = out.cr_pending;
    out.cr_pending = false;
    if (held && out.sink.write != nullptr) return write_exactly(out, &CR, 1);
    return out.fault.ok();
}

bool write_coded_block(CodedOutput& out, std::uint8_t* bytes, std::size_t count) {
    if (!out.fault.ok()) return false;
    if (count == 0 || out.sink.write == nullptr) return true;
    scramble(out.scrambler, bytes, count);
    if (out.sink.write(out.sink.context, bytes, count) != 0) {
        out.fault = failure(Status::WRITE_FAILED);
        return false;
    }
    return true;
}
