/*
 * Passes the command line to the cli layer and returns its status.
 */
#include "cli/root.h"

int main(int argc, char** argv) { return tessary::cli::Execute(argc, argv); }
