// Placeholder until this module is written.
#include "coding/unpack.h"
#include "cli/run_state.h"

std::int32_t bytes_left = 0;
int unpack_member(std::FILE*, std::FILE*, const EntryHeader&) { fatal_error("not built yet"); }
int read_member_block(std::FILE*) { return 0; }
void write_output_block(std::uint8_t*, std::size_t, std::FILE*) {}
