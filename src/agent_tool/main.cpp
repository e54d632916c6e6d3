/*
 * Hands the process arguments to agent_main and returns its exit status.
 */
#include "agent_tool/agent_tool.h"

int main(int argc, char** argv) { return quenlo::agent::agent_main(argc, argv); }
