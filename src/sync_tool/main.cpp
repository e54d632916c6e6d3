/*
 * Passes the command line to sync_main and exits with its result.
 */
#include "sync_tool/cli.h"

int main(int argc, char** argv) { return quenlo::sync_tool::sync_main(argc, argv); }
