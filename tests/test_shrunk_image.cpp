// An image truncated by another program while a ZEM program has it mapped:
// the next access beyond the new end ends the program with one line naming
// the image and status 1, not with SIGBUS.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "test_support.h"

using namespace zemtest;

namespace {

constexpr off_t kShrunk = 1 << 20;  // what the other program leaves: 2048 sectors

}  // namespace

// The store alone, in a child process: a read and a write beyond the end.
TEST(ShrunkImage, TheStoreEndsTheProgramWithOneLine) {
  for (bool bWrite : {false, true}) {
    SCOPED_TRACE(bWrite ? "write" : "read");
    TempDir dir;
    WritePristine(dir.path);
    std::string path = dir.File("zem.dat"), err = dir.File("err");
    pid_t pid = fork();
    if (pid == 0) {
      int iErr = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(iErr, STDERR_FILENO);
      if (!bZEMSimOpenFile(&zemtest::stZEMTestStore, path.c_str(), bWrite ? 0 : 1) || truncate(path.c_str(), kShrunk) != 0)
        _exit(99);
      uint8_t auc[512] = {};
      if (bWrite) vZEMSimWriteSector(&zemtest::stZEMTestStore, auc, 60000);
      else vZEMSimReadSector(&zemtest::stZEMTestStore, auc, 60000);
      _exit(0);
    }
    EXPECT_EQ(WaitExit(pid), 1);
    EXPECT_EQ(ReadFileText(err),
              "test_shrunk_image: image '" + path + "' was cut short by another program while in use; stopped\n");
  }
}

// Two stores mapped at once: the line names the image that shrank, and the
// other store's map goes on working until then.
TEST(ShrunkImage, OfTwoMappedStoresTheOneThatShrankIsNamed) {
  TempDir dir;
  WritePristine(dir.path);
  std::string first = dir.File("zem.dat"), second = dir.File("b.dat"), err = dir.File("err");
  WriteFileBytes(second, ReadFileBytes(first));
  pid_t pid = fork();
  if (pid == 0) {
    int iErr = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(iErr, STDERR_FILENO);
    ZEMStore stFirst{}, stSecond{};
    if (!bZEMSimOpenFile(&stFirst, first.c_str(), 1) || !bZEMSimOpenFile(&stSecond, second.c_str(), 1) ||
        truncate(second.c_str(), kShrunk) != 0)
      _exit(99);
    uint8_t auc[512] = {};
    vZEMSimReadSector(&stFirst, auc, 60000);  // the first file is whole
    vZEMSimReadSector(&stSecond, auc, 60000);
    _exit(0);
  }
  EXPECT_EQ(WaitExit(pid), 1);
  EXPECT_EQ(ReadFileText(err),
            "test_shrunk_image: image '" + second + "' was cut short by another program while in use; stopped\n");
}

TEST(ShrunkImage, AConsoleOnAShrunkStoreSaysSo) {
  TempDir dir;
  WritePristine(dir.path);
  ConsoleSession console(dir.path, dir.File("err"));
  ASSERT_TRUE(console.WaitFor(BannerAndHelp()));
  ASSERT_EQ(truncate(dir.File("zem.dat").c_str(), kShrunk), 0);
  console.Type("j60000\r");
  EXPECT_EQ(console.Finish(), 1);
  Bytes err = ReadFileBytes(dir.File("err"));
  EXPECT_EQ(std::string(err.begin(), err.end()),
            "zem: image 'zem.dat' was cut short by another program while in use; stopped\n");
}
