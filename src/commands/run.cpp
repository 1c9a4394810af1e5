// Placeholder until this module is written.
#include "commands/commands.h"

void run_member(std::vector<std::string>&) {}
