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
  ASSERT_EQ(bZEMSimOpenFile(&zemtest::stZEMTestStore, dir.File("zem.dat").c_str(), 0), 1);
  for (const char* pcCheck : {" check --repair", " check"}) {
    SCOPED_TRACE(pcCheck);
    RunResult r = RunCommand(dir.path, kZemtoolCommand + pcCheck);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("is in use by process"), std::string::npos) << r.err;
  }
  vZEMSimCloseMemory(&zemtest::stZEMTestStore);
  EXPECT_TRUE(ReadFileBytes(dir.File("zem.dat")) == before);
}

// A get of a damaged file fails (exit 1); what it could read is kept for
// salvage only under a name that did not exist: a host file that was there
// keeps its bytes, by get and by get -r alike. The fixture: /f of 20,000
// bytes at sectors 19..59 of a 200-sector volume, its link at sector 20 cut.
TEST(HostAdversary, AGetOfADamagedFileLeavesAnExistingHostFileAsItWas) {
  Bytes image;
  {
    RamVolume v(FormattedImage(200));
    PutFile("f", SeededBytes(20000, 1));
    image = v.memory;
  }
  SectorIn(image, 20).stHeader.ulNextSector = 1000;
  TempDir dir;
  WriteFileBytes(dir.File("zem.dat"), image);
  const Bytes old = SeededBytes(5000, 2);
  ASSERT_EQ(RunCommand(dir.path, "mkdir tree").status, 0);
  for (const char* pcHost : {"out", "tree/f"}) WriteFileBytes(dir.File(pcHost), old);
  struct Case {
    std::vector<std::string> args;
    const char* pcHost;
  } const kCases[] = {{{"get", "/f", "out"}, "out"}, {{"get", "-r", "/", "tree"}, "tree/f"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pcHost);
    RunResult r = RunZemtool(dir.path, c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("'/f' is damaged: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("left as it was"), std::string::npos) << r.err;
    EXPECT_TRUE(ReadFileBytes(dir.File(c.pcHost)) == old);
  }
  EXPECT_EQ(RunCommand(dir.path, "ls tree out | grep -c zem-get").out, "0\n");
  // A new name takes what could be read: two sectors' payload.
  RunResult r = RunZemtool(dir.path, {"get", "/f", "new"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(ReadFileBytes(dir.File("new")).size(), 992u);
}
