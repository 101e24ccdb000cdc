// The programs start: the console on a pristine store, and both programs'
// --version, which answers without touching any store.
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

TEST(Smoke, VersionIsPrintedAndNoStoreIsMade) {
  for (auto [pcBin, pcName] : {std::pair{ZEM_BIN, "zem"}, std::pair{ZEMTOOL_BIN, "zemtool"}}) {
    SCOPED_TRACE(pcName);
    TempDir dir;
    RunResult r = RunCommand(dir.path, std::string(pcBin) + " --version");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string(pcName) + " " + ZEM_VERSION + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(FileExists(dir.File("zem.dat")));
  }
}
