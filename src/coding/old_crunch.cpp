// Placeholder until this module is written.
#include "coding/old_crunch.h"

void old_decrunch_start(int, std::FILE*) {}
int old_decrunch_block(std::FILE*) { return 0; }
std::uint16_t midsquare_hash(std::uint16_t, std::uint8_t) { return 0; }
std::uint16_t product_hash(std::uint16_t, std::uint8_t) { return 0; }
std::uint16_t find_free_slot(std::uint16_t, std::uint8_t) { return 0; }
