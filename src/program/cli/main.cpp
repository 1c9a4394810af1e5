/*
 * Passes the command line unchanged to voq_main, whose result becomes the exit status.
 */
#include "program/cli/startup.h"

int main(int argc, char** argv) { return voq_main(argc, argv); }
