// Placeholder until this module is written.
#include "commands/commands.h"

void extract_members(std::vector<std::string>&, bool) {}
