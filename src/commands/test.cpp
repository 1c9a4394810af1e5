// Placeholder until this module is written.
#include "commands/commands.h"

void test_archive() {}
