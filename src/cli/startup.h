// Program start-up and dispatch.
#pragma once

// Runs one VOQ command from the command line; returns the exit status.
int voq_main(int argc, char** argv);
