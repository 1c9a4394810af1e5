// Placeholder until this module is written.
#include "commands/commands.h"

void list_archive(std::vector<std::string>&) {}
