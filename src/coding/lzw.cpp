// Placeholder until this module is written.
#include "coding/lzw.h"

// Coding calls here touch no stream, and both table pointers stay null.
std::uint32_t* crunch_table = nullptr;
std::uint16_t* crunch_code_table = nullptr;
void allocate_crunch_tables() {}
void crunch_start(const std::uint8_t*) {}
void crunch_block(const std::uint8_t*, std::size_t, std::FILE*) {}
// The largest std::int32_t, so no other size compares greater.
std::int32_t crunch_finish(std::FILE*) { return 0x7fffffff; }
void crunch_flush(std::FILE*) {}
// Leaves bytes_left as it was, so unpack_member seeks past the entry.
void decrunch_member(int, std::FILE*, std::FILE*) {}
