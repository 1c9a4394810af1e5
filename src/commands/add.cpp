// Placeholder until this module is written.
#include "commands/commands.h"

void add_members(std::vector<std::string>&, bool, bool, bool) {}
