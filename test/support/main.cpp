// The main of every test program: the process is prepared the way the
// program prepares itself (SIGPIPE ignored, environment snapshot taken)
// before any test runs.

#include <gtest/gtest.h>

#include "cli/root.h"

int main(int argc, char** argv) {
  tessary::cli::PrepareProcess();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
