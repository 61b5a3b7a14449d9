// gtest main of every test executable: isolates the process first.
#include <gtest/gtest.h>

#include "harness/harness.h"

int main(int argc, char** argv) {
  vorn_test::EnterIsolation();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
