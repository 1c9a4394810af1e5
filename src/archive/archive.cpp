// Placeholder until this module is written.
#include "archive/archive.h"
#include "cli/run_state.h"

std::uint8_t current_method = 0;
ArchiveState archive;
bool stamp_newer(DosStamp, DosStamp) { return false; }
int read_header(EntryHeader&, std::FILE*) { return 0; }
void write_header(const EntryHeader&, std::FILE*) {}
void get_file_stamp(std::FILE*, std::uint16_t& d, std::uint16_t& t) { d = t = 0; }
int set_file_stamp(const std::string&, std::uint16_t, std::uint16_t) { return 0; }
void open_archive(int) { fatal_error("not built yet"); }
void close_archive(int) {}
int move_file(const std::string&, const std::string&) { return 1; }
void copy_bytes(std::FILE*, std::FILE*, std::int64_t) {}
void skip_bytes(std::FILE*, std::int64_t) {}
