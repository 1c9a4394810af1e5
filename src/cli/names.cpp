// Placeholder until this module is written.
#include "cli/names.h"
#include "cli/run_state.h"

// Name helpers that leave their arguments unchanged and return 0, except that building a file name
// ends the run.
void upper_case(std::string&) {}
std::string make_file_name(std::string_view, std::string_view) { fatal_error("not built yet"); }
int match_name(std::string_view, std::string_view) { return 0; }
std::size_t base_offset(std::string_view) { return 0; }
void strip_path(std::vector<std::string>&) {}
