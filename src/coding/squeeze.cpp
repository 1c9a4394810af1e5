// Placeholder until this module is written.
#include "coding/squeeze.h"

// Squeeze calls that keep no state and touch no stream.
void squeeze_start() {}
void squeeze_count(const std::uint8_t*, std::size_t) {}
std::int32_t squeeze_build() { return 0x7fffffff; }
std::int32_t squeeze_write_tree() { return 0; }
std::int32_t squeeze_encode(const std::uint8_t*, std::size_t, std::size_t, std::FILE*) { return 0; }
void unsqueeze_start(std::FILE*) {}
// 0 is below BLOCK_SIZE, so the loop in unpack_member ends after one pass.
int unsqueeze_block(std::FILE*) { return 0; }
