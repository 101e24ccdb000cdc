// Tried as an adversary would, on what the host side promises: a check that
// could not open its image never says it judged or mended it.
#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

using namespace zemtest;

// An image held by another program is not read at all: check must not exit
// 1, which with --repair says "problems found and all mended" and without it
// "problems found"; it is unreadable (2), and left as it was.
TEST(HostAdversary, ACheckOfAnImageInUseSaysItCouldNotReadIt) {
  TempDir dir;
  WritePristine(dir.path);
  Bytes before = ReadFileBytes(dir.File("zem.dat"));
  // This process holds the image as a writer does.
  ASSERT_EQ(bZEMSimOpenFile(dir.File("zem.dat").c_str(), 0), 1);
  for (const char* pcCheck : {" check --repair", " check"}) {
    SCOPED_TRACE(pcCheck);
    RunResult r = RunCommand(dir.path, kZemtoolCommand + pcCheck);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("is in use by process"), std::string::npos) << r.err;
  }
  vZEMSimCloseMemory();
  EXPECT_TRUE(ReadFileBytes(dir.File("zem.dat")) == before);
}
