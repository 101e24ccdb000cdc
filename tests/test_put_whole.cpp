// zemtool put writes a new file's chain first and its entry last, so the
// name never stands for part of the bytes. Killed by SIGKILL at many
// moments of an 8 MiB copy, /big is absent or whole, before repair and
// after it; repair leaves the volume sound, and a cut chain goes to
// lost+found, never under the name. A file whose chain fits but whose entry
// finds no room leaves nothing behind.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "test_support.h"
#include "volume_check.h"
#include "volume_tree.h"

using namespace zemtest;

namespace {

constexpr size_t kBig = 8 << 20;
// Moments tried: spread over the time one put takes, from the start of the
// program to past its end.
constexpr int kMoments = 50;
// The moments are tried in this many cases, each taking every kGroups-th
// one from its own start on (so each still spans the whole put), so that
// ctest -j runs them side by side; the figures of the whole are the sums
// of the cases'.
constexpr int kGroups = 5;

const Bytes& Big() {
  static Bytes b = SeededBytes(kBig, 3);
  return b;
}

pid_t SpawnPut(const std::string& dir) {
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    execl(ZEMTOOL_BIN, ZEMTOOL_BIN, "put", "big", "/big", static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// What the root of the image holds as /big: "absent", "whole" or "cut".
std::string BigOn(const Bytes& image) {
  RamVolume v(image);
  if (stZEMFindFile(&zemtest::stZEMTestVolume, zemtest::stZEMTestVolume.stZEMInfo.ulRootDirSector, "big", 0).ulStartSector == ZEM_NONE)
    return "absent";
  Bytes data;
  return ReadThroughFs(zemtest::stZEMTestVolume.stZEMInfo.ulRootDirSector, "big", &data) && data == Big() ? "whole" : "cut";
}

// The time one put takes here, program start to exit, in microseconds.
long long PutMicros() {
  TempDir dir;
  WritePristine(dir.path);
  WriteFileBytes(dir.File("big"), Big());
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = SpawnPut(dir.path);
  EXPECT_EQ(WaitExit(pid), 0);
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
}

// Its cases are a suite of their own: a suite's tests share one fixture.
class PutWholeKilled : public testing::TestWithParam<int> {};

}  // namespace

TEST_P(PutWholeKilled, AtAnyMomentTheNameIsAbsentOrWhole) {
  long long llSpan = std::max(PutMicros(), PutMicros()) * 3 / 2;
  int iWhole = 0, iAbsent = 0, iCut = 0, iFound = 0, iTried = 0;
  for (int i = GetParam(); i < kMoments; i += kGroups, ++iTried) {
    long long llDelay = llSpan * i / kMoments;
    SCOPED_TRACE("killed after " + std::to_string(llDelay) + " us");
    TempDir dir;
    WritePristine(dir.path);
    WriteFileBytes(dir.File("big"), Big());
    pid_t pid = SpawnPut(dir.path);
    timespec ts{static_cast<time_t>(llDelay / 1000000), static_cast<long>(llDelay % 1000000) * 1000};
    nanosleep(&ts, nullptr);
    kill(pid, SIGKILL);
    int iStatus = 0;
    waitpid(pid, &iStatus, 0);

    std::string sBefore = BigOn(ReadFileBytes(dir.File("zem.dat")));
    EXPECT_NE(sBefore, "cut") << "before repair";
    RunResult repair = RunZemtool(dir.path, {"check", "--repair"});
    EXPECT_LE(repair.status, 1) << repair.out << repair.err;
    RunResult check = RunZemtool(dir.path, {"check"});
    EXPECT_EQ(check.status, 0) << "not sound after repair:\n" << repair.out << "--- then:\n" << check.out;
    Bytes image = ReadFileBytes(dir.File("zem.dat"));
    std::string sAfter = BigOn(image);
    EXPECT_EQ(sAfter, sBefore) << "repair changed what the name holds";
    iWhole += sAfter == "whole";
    iAbsent += sAfter == "absent";
    iCut += sAfter == "cut";
    if (sAfter == "absent") {
      RamVolume v(image);
      Tree t = ReadTree();
      iFound += std::any_of(t.begin(), t.end(), [](const auto& e) { return e.first.rfind("lost+found\\", 0) == 0; });
    }
  }
  std::cout << "put of 8 MiB killed at " << iTried << " of " << kMoments << " moments: /big whole " << iWhole
            << ", absent " << iAbsent << " (its chain in lost+found after repair: " << iFound << "), cut " << iCut
            << "\n";
  EXPECT_EQ(iCut, 0);
}

INSTANTIATE_TEST_SUITE_P(Moments, PutWholeKilled, testing::Range(0, kGroups));

// The root's only sector full and two sectors free: a file of two sectors
// fits, but the root cannot then grow for its entry. The put is refused,
// its chain given back, the root as it was.
TEST(PutWhole, NoRoomForTheEntryLeavesNothingBehind) {
  TempDir dir;
  const Bytes before = FullRoot(2);
  WriteFileBytes(dir.File("zem.dat"), before);
  WriteFileBytes(dir.File("two"), SeededBytes(600, 4));
  const std::string sLs = RunZemtool(dir.path, {"ls", "/"}).out;
  RunResult r = RunZemtool(dir.path, {"put", "two", "/two"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("does not fit on the volume; nothing left behind"), std::string::npos) << r.err;
  Bytes after = ReadFileBytes(dir.File("zem.dat"));
  EXPECT_EQ(RunZemtool(dir.path, {"ls", "/"}).out, sLs);
  for (uint32_t s = ZEM_STORE_SECTORS - 2; s < ZEM_STORE_SECTORS; ++s) EXPECT_TRUE(SectorErased(SectorOf(after, s))) << s;
  // One sector, the whole of what is free but the one the entry needs, fits.
  WriteFileBytes(dir.File("one"), SeededBytes(400, 5));
  RunResult one = RunZemtool(dir.path, {"put", "one", "/one"});
  EXPECT_EQ(one.status, 0) << one.err;
  std::string sOne = RunZemtool(dir.path, {"cat", "/one"}).out;
  EXPECT_EQ(Bytes(sOne.begin(), sOne.end()), ReadFileBytes(dir.File("one")));
}
