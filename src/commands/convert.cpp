// Placeholder until this module is written.
#include "commands/commands.h"

void convert_members(std::vector<std::string>&) {}
