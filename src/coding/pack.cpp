// Placeholder until this module is written.
#include "coding/pack.h"
#include "cli/run_state.h"

void pack_member(std::FILE*, std::FILE*, EntryHeader&) { fatal_error("not built yet"); }
std::size_t read_source_block(std::FILE*) { return 0; }
void write_archive_block(std::uint8_t*, std::size_t, std::FILE*) {}
