// Finish or undo: SIGINT, SIGTERM and SIGHUP at points through imports,
// puts, exports and repairs, and output into pipes that close early. After
// each the volume is sound as it stands (no repair), a file on the volume or
// the host is whole or absent, and a repair that was asked for is done
// whole. A second signal ends a program at once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "test_support.h"
#include "volume_check.h"
#include "volume_tree.h"

using namespace zemtest;

namespace {

constexpr size_t kBig = 3 << 20;  // bytes of the file moved: long enough to be hit in flight

const Bytes& Big() {
  static Bytes b = SeededBytes(kBig, 0);
  return b;
}

// Start a program in dir with standard input from a file, output to
// /dev/null; its PID.
pid_t Spawn(const std::string& dir, const std::vector<std::string>& argv, const std::string& input) {
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    int iIn = open(input.c_str(), O_RDONLY);
    int iNull = open("/dev/null", O_WRONLY);
    dup2(iIn, 0);
    dup2(iNull, 1);
    dup2(iNull, 2);
    std::vector<char*> v;
    for (const std::string& s : argv) v.push_back(const_cast<char*>(s.c_str()));
    v.push_back(nullptr);
    execv(v[0], v.data());
    _exit(127);
  }
  return pid;
}

// What the root holds under that name: "absent", "whole" or "cut".
std::string VolumeFile(const Bytes& image, const std::string& name) {
  RamVolume v(image);
  if (stZEMFindFile(&zemtest::stZEMTestVolume, zemtest::stZEMTestVolume.stZEMInfo.ulRootDirSector, name.c_str(), 0).ulStartSector ==
      ZEM_NONE)
    return "absent";
  Bytes data;
  return ReadThroughFs(zemtest::stZEMTestVolume.stZEMInfo.ulRootDirSector, name, &data) && data == Big() ? "whole" : "cut";
}

std::string HostFile(const std::string& path) {
  if (!FileExists(path)) return "absent";
  return ReadFileBytes(path) == Big() ? "whole" : "cut";
}

// A store holding the big file as /big.
const Bytes& WithBig() {
  static Bytes image;
  if (image.empty()) {
    RamVolume v;
    PutFile("big", Big());
    image = v.memory;
  }
  return image;
}

// The pristine store with 3000 sectors of no type: 3000 repairs.
const Bytes& Damaged() {
  static Bytes image;
  if (image.empty()) {
    image = PristineImage();
    for (uint32_t s = 1000; s < 7000; s += 2) {
      ZEMSector st = SectorOf(image, s);
      st.stHeader.ucType = 0x07;
      PutSector(image, s, st);
    }
  }
  return image;
}

// True while a signal sent to the process waits to be taken.
bool SignalPending(pid_t pid, int iSig) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  uint64_t ullMask = 0;
  while (std::getline(in, line))
    if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0)
      ullMask |= std::stoull(line.substr(line.find(':') + 1), nullptr, 16);
  return (ullMask >> (iSig - 1)) & 1;
}

}  // namespace

TEST(Signals, AnOperationHitBySignalIsFinishedOrUndone) {
  struct Case {
    const char* pcWhat;
    std::vector<std::string> argv;
    std::string keys;
    bool bOntoVolume;  // the file moves onto the volume (else out to the host)
  } const kCases[] = {
      {"zemtool put", {ZEMTOOL_BIN, "put", "src", "/big"}, "", true},
      {"console import", {ZEM_BIN}, "isrc\rbig\r", true},
      {"zemtool get", {ZEMTOOL_BIN, "get", "/big", "out"}, "", false},
      {"console export", {ZEM_BIN}, "ebig\rout\r", false},
  };
  const int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
  const useconds_t kDelays[] = {0, 3000, 10000, 30000};
  for (const Case& c : kCases) {
    for (int iSig : kSignals) {
      for (useconds_t uDelay : kDelays) {
        SCOPED_TRACE(std::string(c.pcWhat) + ", signal " + std::to_string(iSig) + ", after " +
                     std::to_string(uDelay) + " us");
        TempDir dir;
        WriteFileBytes(dir.File("zem.dat"), c.bOntoVolume ? PristineImage() : WithBig());
        WriteFileBytes(dir.File("src"), Big());
        WriteFileText(dir.File("keys"), c.keys);
        pid_t pid = Spawn(dir.path, c.argv, dir.File("keys"));
        usleep(uDelay);
        kill(pid, iSig);
        int iStatus = WaitExit(pid);
        EXPECT_TRUE(iStatus == 0 || iStatus == 128 + iSig) << iStatus;
        Bytes image = ReadFileBytes(dir.File("zem.dat"));
        EXPECT_EQ(UnsoundReport(image), "");
        std::string sFile = c.bOntoVolume ? VolumeFile(image, "big") : HostFile(dir.File("out"));
        EXPECT_NE(sFile, "cut");
        // The console ends at the end of its keys: done, it has the file.
        if (iStatus == 0) {
          EXPECT_EQ(sFile, "whole");
        }
      }
    }
  }
}

// A repair hit by a signal runs to its end: the image is the damaged one
// as it was (the signal came before zemtool started) or the one a whole
// repair leaves, never a repair in part.
TEST(Signals, ARepairHitBySignalIsDoneWhole) {
  TempDir ref;
  WriteFileBytes(ref.File("zem.dat"), Damaged());
  ASSERT_EQ(RunCommand(ref.path, kZemtoolCommand + " check --repair").status, 1);  // mended
  const Bytes repaired = ReadFileBytes(ref.File("zem.dat"));
  int iWhole = 0;
  for (int iSig : {SIGINT, SIGTERM, SIGHUP}) {
    for (useconds_t uDelay : {4000u, 8000u, 16000u, 32000u}) {
      SCOPED_TRACE("signal " + std::to_string(iSig) + " after " + std::to_string(uDelay) + " us");
      TempDir dir;
      WriteFileBytes(dir.File("zem.dat"), Damaged());
      pid_t pid = Spawn(dir.path, {ZEMTOOL_BIN, "check", "--repair"}, "/dev/null");
      usleep(uDelay);
      kill(pid, iSig);
      int iStatus = WaitExit(pid);
      EXPECT_TRUE(iStatus == 1 || iStatus == 128 + iSig) << iStatus;
      Bytes image = ReadFileBytes(dir.File("zem.dat"));
      bool bWhole = image == repaired;
      EXPECT_TRUE(bWhole || image == Damaged()) << "a repair in part";
      iWhole += bWhole;
    }
  }
  std::cout << "repairs hit by a signal: " << iWhole << " of 12 done whole, the rest not begun\n";
}

// Output into a pipe whose reader has gone: the printing stops, the work
// goes on to its end.
TEST(Signals, AClosedPipeStopsThePrintingNotTheWork) {
  TempDir dir;
  WritePristine(dir.path);
  WriteFileBytes(dir.File("src"), Big());
  RunResult r = RunCommand(dir.path, "( " + kZemCommand + " | head -c 100 )", "isrc\rbig\rd");
  EXPECT_EQ(r.out.size(), 100u);
  Bytes image = ReadFileBytes(dir.File("zem.dat"));
  EXPECT_EQ(UnsoundReport(image), "");
  EXPECT_EQ(VolumeFile(image, "big"), "whole");

  // A repair of thousands of problems, its report cut after one line, is
  // carried out whole: the image is the one a repair into /dev/null leaves.
  const Bytes& damaged = Damaged();
  TempDir whole, cut;
  WriteFileBytes(whole.File("zem.dat"), damaged);
  WriteFileBytes(cut.File("zem.dat"), damaged);
  std::string sRepair = kZemtoolCommand + " check --repair";
  EXPECT_EQ(RunCommand(whole.path, sRepair + " > /dev/null").status, 1);
  r = RunCommand(cut.path, "( " + sRepair + " | head -1 )");
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.err;
  EXPECT_TRUE(ReadFileBytes(cut.File("zem.dat")) == ReadFileBytes(whole.File("zem.dat")));
  EXPECT_EQ(UnsoundReport(ReadFileBytes(cut.File("zem.dat"))), "");
}

// A put held up by its source (a FIFO the test writes and keeps open): one
// signal breaks into its wait for input, and the put undoes itself without
// waiting for bytes that may never come; a second ends zemtool at once.
TEST(Signals, ASecondSignalEndsAtOnce) {
  signal(SIGPIPE, SIG_IGN);  // a write into the FIFO after zemtool ended fails, no more
  for (bool bSecond : {false, true}) {
    SCOPED_TRACE(bSecond ? "two signals" : "one signal, the source still open");
    TempDir dir;
    WritePristine(dir.path);
    ASSERT_EQ(mkfifo(dir.File("pipe").c_str(), 0666), 0);
    pid_t pid = Spawn(dir.path, {ZEMTOOL_BIN, "put", "-", "/x"}, dir.File("pipe"));
    int iPipe = open(dir.File("pipe").c_str(), O_WRONLY);
    ASSERT_EQ(write(iPipe, Big().data(), 4096), 4096);
    // Under way once it has written: put enters its file only when whole,
    // so the first sign is its chain's first sector and file number.
    for (int i = 0; i < 20000 && ReadFileBytes(dir.File("zem.dat")) == PristineImage(); ++i) usleep(1000);
    kill(pid, SIGTERM);
    if (bSecond) {
      // Signals of one kind do not queue: the second only once the first
      // has been taken.
      while (SignalPending(pid, SIGTERM)) usleep(1000);
      kill(pid, SIGTERM);
    }
    int iStatus = -1;
    for (int i = 0; i < 20000 && waitpid(pid, &iStatus, WNOHANG) == 0; ++i) usleep(1000);
    close(iPipe);
    ASSERT_TRUE(WIFSIGNALED(iStatus)) << "zemtool did not end";
    EXPECT_EQ(WTERMSIG(iStatus), SIGTERM);
    if (bSecond) continue;
    Bytes image = ReadFileBytes(dir.File("zem.dat"));
    EXPECT_EQ(UnsoundReport(image), "");
    EXPECT_EQ(VolumeFile(image, "x"), "absent");
  }
}
