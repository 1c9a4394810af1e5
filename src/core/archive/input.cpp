// The archive input: kept blocks over a positioned source, a look-back
// window over a forward-only one. See input.h.

#include "core/archive/input.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace {

// Answers reads by offset over two kinds of source. input_read_at clips a request to the known
// size and hands it to read_positioned_at, which refills small slots in turn, or to
// read_forward_at, which pulls blocks into a ring where the block number picks the slot. When the
// ring is full, read_next_block lets search_dropped go through the oldest block before overwriting
// it. An open call must come before any read, since it sets slots, on which both the size of the
// memory and the slot arithmetic rest.
constexpr auto BLOCK = static_cast<std::int64_t>(INPUT_BLOCK);
constexpr auto SMALL_BLOCK = static_cast<std::int64_t>(INPUT_SMALL_BLOCK);
constexpr int MARKER = 0x1A;  // the first byte of every header

// The descriptor travels in the context pointer itself, so nothing is allocated or owned here. A
// read broken off by a signal is tried again; a short count is passed on as it is.
long pread_all(void* context, std::int64_t offset, std::uint8_t* bytes, std::size_t want) {
    const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(context));
    for (;;) {
        const ssize_t n = ::pread(fd, bytes, want, static_cast<off_t>(offset));
        if (n >= 0) return static_cast<long>(n);
        if (errno != EINTR) return -1;
    }
}

// Unlike pread, read moves the descriptor's own position, so bytes taken here cannot be asked for
// again from a pipe.
long read_descriptor(void* context, std::uint8_t* bytes, std::size_t want) {
    const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(context));
    for (;;) {
        const ssize_t n = ::read(fd, bytes, want);
        if (n >= 0) return static_cast<long>(n);
        if (errno != EINTR) return -1;
    }
}

void forget_blocks(ArchiveInput& input) {
    // Covers the whole array, not just input.slots, because the record may be changing from one
    // kind of source to the other. Empty is -1 because 0 is the start of a real block.
    for (int i = 0; i < INPUT_WINDOW_BLOCKS; ++i) {
        input.block_at[i] = -1;
        input.block_count[i] = 0;
    }
    input.next_slot = 0;
    input.read_end = 0;
    input.ended = false;
    input.dropped_to = 0;
    input.beyond_window = false;
    input.watch_from = -1;
    input.watch_byte = -1;
    input.candidate_count = 0;
    input.candidates_lost = false;
}

// The two kinds lay out memory differently: 65 slots of 64 KiB for a forward source, 16 of 4 KiB
// for a positioned one.
std::size_t block_size(const ArchiveInput& input) {
    return input_forward(input) ? INPUT_BLOCK : INPUT_SMALL_BLOCK;
}

bool have_memory(ArchiveInput& input) {
    if (input.memory != nullptr) return true;
    // Allocated on the first read that needs a block, so a record that is only opened costs no
    // block memory.
    input.memory.reset(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(input.slots) * block_size(input)]);
    if (input.memory == nullptr) {
        errno = ENOMEM;
        return false;
    }
    return true;
}

std::uint8_t* slot_bytes(ArchiveInput& input, int slot) {
    return input.memory.get() + static_cast<std::size_t>(slot) * block_size(input);
}

// The slot holding the block at block_start, or -1.
int find_slot(const ArchiveInput& input, std::int64_t block_start) {
    if (input_forward(input)) {
        // Block n lives in slot n % slots: with 65 slots, the block at 4259840 is number 65 and
        // shares slot 0 with the block at 0. The comparison tells which of the two is there now.
        const int slot = static_cast<int>((block_start / BLOCK) % input.slots);
        return input.block_at[slot] == block_start ? slot : -1;
    }
    // Positioned blocks are filled in order of use, so their offset says nothing about their slot.
    for (int i = 0; i < input.slots; ++i)
        if (input.block_at[i] == block_start) return i;
    return -1;
}

// Copies the kept bytes [offset, offset + count) out of the window of a
// forward-only source (all of them held).
void copy_kept(ArchiveInput& input, std::int64_t offset, std::uint8_t* bytes, std::size_t count) {
    // A range may cross blocks: 29 bytes at 65530 are 6 from the block at 0, then 23 from the
    // block at 65536. The result of find_slot is used unchecked, so callers must pass only held
    // bytes.
    while (count > 0) {
        const std::int64_t start = offset - offset % BLOCK;
        const int slot = find_slot(input, start);
        const auto inside = static_cast<std::size_t>(offset - start);
        const std::size_t n = std::min(count, input.block_count[slot] - inside);
        std::memcpy(bytes, slot_bytes(input, slot) + inside, n);
        bytes += n;
        offset += static_cast<std::int64_t>(n);
        count -= n;
    }
}

// Before the oldest block of a forward-only source is dropped: the
// candidate headers in it at or after the watched offset are kept.
void search_dropped(ArchiveInput& input, int slot) {
    const std::int64_t start = input.block_at[slot];
    const std::int64_t end = start + static_cast<std::int64_t>(input.block_count[slot]);
    // Nothing to do without a watch, or when the whole block lies before the watched offset.
    if (input.watch_from < 0 || end <= input.watch_from) return;
    const std::uint8_t* block = slot_bytes(input, slot);
    if (input.watch_from >= start) input.watch_byte = block[input.watch_from - start];
    std::size_t i = input.watch_from > start ? static_cast<std::size_t>(input.watch_from - start) : 0;
    while (i < input.block_count[slot] && !input.candidates_lost) {
        const auto* marker = static_cast<const std::uint8_t*>(
            std::memchr(block + i, MARKER, input.block_count[slot] - i));
        if (marker == nullptr) break;
        // Jumps straight to the next marker byte; the increment at the loop's end moves one byte
        // on, so candidates that overlap are each judged.
        i = static_cast<std::size_t>(marker - block);
        const std::int64_t offset = start + static_cast<std::int64_t>(i);
        std::uint8_t window[HEADER_WINDOW] = {};
        const std::size_t have =
            static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(HEADER_WINDOW), input.read_end - offset));
        // The header may run into the following block. This works because the block being dropped
        // is still listed in block_at and the later ones are still held.
        copy_kept(input, offset, window, have);
        std::int64_t successor = 0;
        bool candidate = plausible_header(window, have, offset, NO_SIZE, &successor);
        // A candidate whose successor is in the window already, and is no
        // place that can follow an entry even where the archive goes on
        // past it, is none whatever the archive's length turns out to be.
        if (candidate && successor + static_cast<std::int64_t>(HEADER_WINDOW) < input.read_end) {
            std::uint8_t next[HEADER_WINDOW];
            copy_kept(input, successor, next, sizeof next);
            candidate = plausible_successor(next, sizeof next, successor, NO_SIZE);
        }
        if (candidate) {
            // The first 64 are kept; the next one sets the flag, which also stops the search in
            // later blocks until the watch is set anew.
            if (input.candidate_count == INPUT_CANDIDATES) {
                input.candidates_lost = true;
                break;
            }
            DroppedCandidate& kept = input.candidates[input.candidate_count++];
            kept.offset = offset;
            std::memcpy(kept.bytes, window, sizeof window);
        }
        ++i;
    }
}

// Reads the next block of a forward-only source into its slot, dropping
// the oldest when the window is full. False, errno set, on failure.
bool read_next_block(ArchiveInput& input) {
    // A multiple of BLOCK, since only the last block may be partly filled and callers stop once
    // ended is set.
    const std::int64_t start = input.read_end;
    const int slot = static_cast<int>((start / BLOCK) % input.slots);
    if (input.block_at[slot] >= 0) {
        // Must run before the slot is emptied and refilled, as it reads the old block through
        // find_slot.
        search_dropped(input, slot);
        input.dropped_to = input.block_at[slot] + BLOCK;
        input.block_at[slot] = -1;
    }
    std::uint8_t* bytes = slot_bytes(input, slot);
    std::size_t got = 0;
    // Pipes often give less than was asked for, so reading goes on until the block is full or the
    // source ends; offsets map to slots only if earlier blocks are full.
    while (got < INPUT_BLOCK) {
        const long n = input.read(input.context, bytes + got, INPUT_BLOCK - got);
        if (n < 0) return false;
        // More than was asked for is a broken source, not bytes.
        if (static_cast<std::size_t>(n) > INPUT_BLOCK - got) {
            errno = EIO;
            return false;
        }
        if (n == 0) {
            input.ended = true;
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    input.block_at[slot] = start;
    input.block_count[slot] = got;
    input.read_end = start + static_cast<std::int64_t>(got);
    // The size is only lowered, so an earlier, smaller value set by a reader stays.
    if (input.ended) input.size = std::min(input.size, input.read_end);
    return true;
}

long read_forward_at(ArchiveInput& input, std::int64_t offset, std::uint8_t* bytes, std::size_t want) {
    if (offset < input.dropped_to) {
        input.beyond_window = true;
        errno = ESPIPE;
        return -1;
    }
    if (!have_memory(input)) return -1;
    // Blocks are taken one after another up to the one holding offset; those passed on the way
    // enter the window and push older ones out.
    while (offset >= input.read_end && !input.ended)
        if (!read_next_block(input)) return -1;
    // The block holding offset may be the last, still partly filled.
    if (offset >= input.read_end) return 0;
    const auto count =
        static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(want), input.read_end - offset));
    copy_kept(input, offset, bytes, count);
    return static_cast<long>(count);
}

long read_positioned_at(ArchiveInput& input, std::int64_t offset, std::uint8_t* bytes, std::size_t want) {
    const std::int64_t start = offset - offset % SMALL_BLOCK;
    int slot = find_slot(input, start);
    const auto inside = static_cast<std::size_t>(offset - start);
    if (slot >= 0 && inside + want <= input.block_count[slot]) {
        std::memcpy(bytes, slot_bytes(input, slot) + inside, want);
        return static_cast<long>(want);
    }
    // Comes after the lookup, so a large request that one kept block holds in full is still served
    // from memory.
    if (want >= INPUT_DIRECT) return input.read_at(input.context, offset, bytes, want);
    if (slot < 0) {
        if (!have_memory(input)) return -1;
        slot = input.next_slot;
        // Slots are replaced in the order they were filled, whether or not they were used since.
        input.next_slot = (input.next_slot + 1) % input.slots;
        // Emptied before the first byte is overwritten, so that a failed read cannot leave the old
        // offset standing over mixed bytes.
        input.block_at[slot] = -1;
        std::size_t got = 0;
        while (got < INPUT_SMALL_BLOCK) {
            const long n = input.read_at(input.context, start + static_cast<std::int64_t>(got), slot_bytes(input, slot) + got,
                                         INPUT_SMALL_BLOCK - got);
            if (n < 0) return -1;
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        input.block_at[slot] = start;
        input.block_count[slot] = got;
    }
    if (inside >= input.block_count[slot]) return 0;
    const std::size_t n = std::min(want, input.block_count[slot] - inside);
    std::memcpy(bytes, slot_bytes(input, slot) + inside, n);
    return static_cast<long>(n);
}

}  // namespace

void input_open_at(ArchiveInput& input, ReadAtFunction read_at, void* context, std::int64_t size) {
    // Memory was sized for the old slot count, so a change of kind releases it; reopening the same
    // kind uses it again.
    if (input.slots != INPUT_CACHED_BLOCKS) input_close(input);
    input.read_at = read_at;
    input.read = nullptr;
    input.context = context;
    input.size = size;
    input.slots = INPUT_CACHED_BLOCKS;
    forget_blocks(input);
}

void input_open_forward(ArchiveInput& input, ReadFunction read, void* context) {
    if (input.slots != INPUT_WINDOW_BLOCKS) input_close(input);
    input.read_at = nullptr;
    input.read = read;
    input.context = context;
    // Stays unknown until read_next_block meets the end.
    input.size = NO_SIZE;
    input.slots = INPUT_WINDOW_BLOCKS;
    forget_blocks(input);
}

bool input_open_descriptor(ArchiveInput& input, int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return false;
    // Only the number is stored: the descriptor must stay open while the record is read, and
    // input_close does not close it.
    void* context = reinterpret_cast<void*>(static_cast<std::intptr_t>(fd));
    if (S_ISREG(status.st_mode))
        input_open_at(input, pread_all, context, static_cast<std::int64_t>(status.st_size));
    else
        input_open_forward(input, read_descriptor, context);
    return true;
}

void input_close(ArchiveInput& input) {
    input.memory.reset();
    // With no slots, either open call sees a mismatch and starts from fresh memory.
    input.slots = 0;
    forget_blocks(input);
}

long input_read_at(ArchiveInput& input, std::int64_t offset, std::uint8_t* bytes, std::size_t want) {
    if (offset < 0) {
        errno = EINVAL;
        return -1;
    }
    if (want == 0 || offset >= input.size) return 0;
    // With size 100, a request for 29 bytes at 90 becomes one for 10.
    want = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(want), input.size - offset));
    return input_forward(input) ? read_forward_at(input, offset, bytes, want) : read_positioned_at(input, offset, bytes, want);
}

long input_read_direct(const ArchiveInput& input, std::int64_t offset, std::uint8_t* bytes, std::size_t want) {
    if (input_forward(input)) {
        errno = ESPIPE;
        return -1;
    }
    // Touches neither the kept blocks nor size, only the source's function and context.
    return input.read_at(input.context, offset, bytes, want);
}

bool input_reach(ArchiveInput& input, std::int64_t offset) {
    if (!input_forward(input) || input.ended || offset <= input.read_end) return true;
    std::uint8_t byte = 0;
    // Asking for the one byte before offset pulls in the blocks up to it. A count of 0 means the
    // source ended sooner, which is success too, as the length is then known.
    return input_read_at(input, offset - 1, &byte, 1) >= 0;
}

void input_forget_kept(ArchiveInput& input) {
    // Dropped bytes of a forward source could not be read again, so its window is left alone.
    if (input_forward(input)) return;
    // Clearing the offsets is enough, since find_slot matches on them alone; the memory stays for
    // the next blocks.
    for (int i = 0; i < input.slots; ++i) input.block_at[i] = -1;
}

void input_watch(ArchiveInput& input, std::int64_t from) {
    // Bytes dropped before this call are not searched, so the watch has to be set while from is
    // still in the window or ahead of it.
    input.watch_from = from;
    input.watch_byte = -1;
    input.candidate_count = 0;
    input.candidates_lost = false;
}
