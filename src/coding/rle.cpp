// Placeholder until this module is written.
#include "coding/rle.h"

void rle_encode_reset() {}
// Until the coder exists, report a size that never wins.
std::size_t rle_encode(std::size_t) { return 0x3fffffff; }
void rle_decode_reset() {}
void rle_decode(const std::uint8_t*, std::size_t, std::FILE*) {}
