// Placeholder until this module is written.
#include "cli/startup.h"
#include "cli/run_state.h"

int voq_main(int, char**) { fatal_error("not built yet"); }
