#include "cli/root.h"
#include "platform/standard_streams.h"

int main(int argc, char** argv) {
  // Before anything else opens a descriptor.
  tessary::ReserveStandardStreams();
  return tessary::cli::Execute(argc, argv);
}
