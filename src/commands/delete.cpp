// Placeholder until this module is written.
#include "commands/commands.h"

void delete_members(std::vector<std::string>&) {}
