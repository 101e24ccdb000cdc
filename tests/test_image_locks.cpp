// Several programs on one image: a program that may write holds the image
// alone (the console for its whole run, zemtool for one command), readers
// share it with readers, and a program that finds the image in use is
// refused at once with one line that names the holder, leaving the image as
// it was.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "test_support.h"

using namespace zemtest;

namespace {

struct Attempt {
  const char* pcWhat;
  std::string command;
  std::string input;
  std::string err;  // the refusal, with %PID% for the holder
  int iStatus = 1;  // check's own: 2, the image could not be read
};

std::string WithPid(std::string s, long lPid) {
  size_t u = s.find("%PID%");
  if (u != std::string::npos) s.replace(u, 5, std::to_string(lPid));
  return s;
}

// Each attempt is refused with its one line and leaves the image alone.
void ExpectRefused(const TempDir& dir, const std::vector<Attempt>& attempts, long lHolder) {
  Bytes before = ReadFileBytes(dir.File("zem.dat"));
  for (const Attempt& a : attempts) {
    SCOPED_TRACE(a.pcWhat);
    RunResult r = RunCommand(dir.path, a.command, a.input);
    EXPECT_EQ(r.status, a.iStatus);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, WithPid(a.err, lHolder));
    EXPECT_TRUE(ReadFileBytes(dir.File("zem.dat")) == before);
  }
}

}  // namespace

TEST(ImageLocks, ARunningConsoleHoldsItsStoreAgainstEveryOtherProgram) {
  TempDir dir;
  WritePristine(dir.path);
  WriteFileText(dir.File("src"), "new bytes");
  ConsoleSession console(dir.path);
  ASSERT_TRUE(console.WaitFor(BannerAndHelp()));
  const std::string kInUse = "image 'zem.dat' is in use by process %PID%\n";
  ExpectRefused(
      dir,
      {
          {"zemtool put", kZemtoolCommand + " put src /x", "", "zemtool: put: " + kInUse},
          {"zemtool mkdir", kZemtoolCommand + " mkdir /d", "", "zemtool: mkdir: " + kInUse},
          {"a reader beside a writer", kZemtoolCommand + " ls", "", "zemtool: ls: " + kInUse},
          {"check --repair", kZemtoolCommand + " check --repair", "", "zemtool: check: " + kInUse, 2},
          {"format --force", kZemtoolCommand + " format --force", "", "zemtool: format: " + kInUse},
          {"a second console", kZemCommand, "isrc\rx\rd", "zem: store 'zem.dat' is in use by process %PID%\n"},
      },
      console.pid);
  // The console itself goes on as before, and its lock ends with it.
  console.Type("isrc\rx\r");
  ASSERT_TRUE(console.WaitFor("9 bytes written\n\r"));
  EXPECT_EQ(console.Finish(), 0);
  RunResult r = RunCommand(dir.path, kZemtoolCommand + " cat /x");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "new bytes");
}

TEST(ImageLocks, ReadersShareTheImageAndKeepWritersOut) {
  TempDir dir;
  WritePristine(dir.path);
  WriteFileText(dir.File("src"), "bytes");
  ASSERT_EQ(RunCommand(dir.path, kZemtoolCommand + " put src /f").status, 0);
  // This process reads the image as zemtool's read-only commands do.
  ASSERT_EQ(bZEMSimOpenFile(&zemtest::stZEMTestStore, dir.File("zem.dat").c_str(), 1), 1);
  for (const char* pcReader : {" ls", " cat /f", " check", " info", " tree", " dump 0"}) {
    SCOPED_TRACE(pcReader);
    RunResult r = RunCommand(dir.path, kZemtoolCommand + pcReader);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  ExpectRefused(
      dir,
      {
          {"zemtool rm", kZemtoolCommand + " rm /f", "", "zemtool: rm: image 'zem.dat' is in use by process %PID%\n"},
          {"the console", kZemCommand, "kf\r", "zem: store 'zem.dat' is in use by process %PID%\n"},
      },
      static_cast<long>(getpid()));
  vZEMSimCloseMemory(&zemtest::stZEMTestStore);
  EXPECT_EQ(RunCommand(dir.path, kZemtoolCommand + " rm /f").status, 0);
}

// The store's lock, in process: a console's lock shuts out readers and
// writers alike, names its holder, and is gone when the console ends.
TEST(ImageLocks, TheStoreNamesTheHolderAndOpensOnceItIsGone) {
  TempDir dir;
  WritePristine(dir.path);
  std::string path = dir.File("zem.dat");
  ConsoleSession holder(dir.path);
  ASSERT_TRUE(holder.WaitFor(BannerAndHelp()));
  for (uint16_t bReadOnly : {1, 0}) {
    SCOPED_TRACE(bReadOnly ? "reader" : "writer");
    EXPECT_EQ(bZEMSimOpenFile(&zemtest::stZEMTestStore, path.c_str(), bReadOnly), 0);
    EXPECT_EQ(zemtest::stZEMTestStore.ucZEMSimFailure, ZEM_SIM_IN_USE);
    EXPECT_EQ(zemtest::stZEMTestStore.lZEMSimLockHolder, holder.pid);
    EXPECT_EQ(zemtest::stZEMTestStore.ucZEMMemState, 0);
  }
  EXPECT_EQ(holder.Finish(), 0);
  EXPECT_EQ(bZEMSimOpenFile(&zemtest::stZEMTestStore, path.c_str(), 0), 1);
  vZEMSimCloseMemory(&zemtest::stZEMTestStore);
}
