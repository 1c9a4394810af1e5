// Results of the coders and the header reader, as values.
//
// A coder never prints, counts or ends the run: it stops and returns a
// Fault, which carries what went wrong, the numbers that belong to it
// (an invalid code and the largest valid one, a bit width) and the error
// number saved at the failing system call, if there was one. Only the
// command layer turns a Fault into a message, counts it or ends the run.
#pragma once

#include <cstdint>

enum class Status : std::uint8_t {
    OK = 0,
    CORRUPT_CODE,    // an LZW code past the next free one, or a broken chain: first, second = code, max
    BAD_BIT_WIDTH,   // a crunched member's width byte: first = the byte, second = the width handled
    BAD_TREE,        // a squeezed member's node count outside 0..256: first = the count
    STACK_OVERFLOW,  // an old-crunch string of 4,096 bytes or more
    READ_FAILED,     // the source of coded bytes failed: saved_errno
    WRITE_FAILED,    // the sink failed: saved_errno
    UNKNOWN_METHOD,  // a member of a method this program does not decode: first = the method
};

struct Fault {
    Status status = Status::OK;
    int first = 0;
    int second = 0;
    int saved_errno = 0;  // errno at the failing call; 0 for damaged data

    bool ok() const { return status == Status::OK; }
};

// Faults that mean the member's coded bytes cannot be decoded: the member
// is lost, but the archive can be read on past it.
inline bool undecodable(Status status) {
    return status == Status::BAD_BIT_WIDTH || status == Status::BAD_TREE || status == Status::STACK_OVERFLOW ||
           status == Status::UNKNOWN_METHOD;
}
