#include <gtest/gtest.h>

#include "test_support.h"

using namespace zemtest;

TEST(Smoke, ConsoleStartsOnPristineStore) {
  TempDir dir;
  WritePristine(dir.path);
  RunResult r = RunZem(dir.path, "\x1b");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, BannerAndHelp());
}
