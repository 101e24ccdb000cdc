// zemtool on a volume inside a larger file given by --offset alone: the
// window is the sector count that the volume's descriptor records when the
// file holds that much, so the data behind the volume is neither read as
// sectors of it nor ever written; info tells where the window came from.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "test_support.h"
#include "zem.h"

using namespace zemtest;

namespace {

// Sectors of the small volume in the dumps: cheap to copy and to check.
constexpr uint32_t kSectors = 256;
constexpr size_t kBoot = 8192;

Bytes Joined(const std::vector<Bytes>& parts) {
  Bytes r;
  for (const Bytes& p : parts) r.insert(r.end(), p.begin(), p.end());
  return r;
}

Bytes Slice(const Bytes& b, size_t from, size_t n) { return Bytes(b.begin() + from, b.begin() + from + n); }

// A small volume, sound or with one stray file sector that repair files in
// /lost+found.
Bytes Volume(bool bStray) {
  Bytes image = FormattedImage(kSectors);
  if (!bStray) return image;
  ZEMSector st;
  vZEMPrepareSector(&st, SECTOR_FILE, 7, 0, ZEM_NONE);
  memset(st.aucData, 'x', sizeof st.aucData);
  PutSector(image, 100, st);
  return image;
}

std::vector<std::string> Window(std::vector<std::string> args) {
  std::vector<std::string> v = {"-f", "dump.bin", "--offset", std::to_string(kBoot)};
  v.insert(v.end(), args.begin(), args.end());
  return v;
}

// A dump: 8 KiB of boot area, the volume, then other data that would read
// as sectors of all kinds (4 KiB, and an odd length that is no whole
// sector).
TEST(ZemtoolWindowFromDescriptor, RepairChangesNoByteOutsideTheVolumeAndFilesNothingFromBehindIt) {
  for (size_t uAfter : {size_t{4096}, size_t{7001}}) {
    for (bool bStray : {false, true}) {
      SCOPED_TRACE(std::to_string(uAfter) + " bytes behind, " + (bStray ? "a stray sector" : "sound"));
      TempDir dir;
      Bytes boot = SeededBytes(kBoot, 5), volume = Volume(bStray), after = SeededBytes(uAfter, 6);
      WriteFileBytes(dir.File("dump.bin"), Joined({boot, volume, after}));
      RunResult r = RunZemtool(dir.path, Window({"check", "--repair"}));
      EXPECT_EQ(r.out.find("ulSectorCount"), std::string::npos) << r.out << r.err;
      Bytes file = ReadFileBytes(dir.File("dump.bin"));
      ASSERT_EQ(file.size(), boot.size() + volume.size() + after.size());
      EXPECT_EQ(Slice(file, 0, kBoot), boot);
      EXPECT_EQ(Slice(file, kBoot + volume.size(), uAfter), after);
      if (!bStray) {
        EXPECT_EQ(Slice(file, kBoot, volume.size()), volume) << r.out;
      }
      // Only what lies inside the volume is filed.
      RunResult lost = RunZemtool(dir.path, Window({"ls", "/lost+found"}));
      if (bStray) {
        EXPECT_EQ(lost.status, 0) << lost.err;
        EXPECT_EQ(lost.out, "dir           0      18  ..\nfile        496     100  7\n");
      } else {
        EXPECT_NE(lost.status, 0) << lost.out;
      }
      EXPECT_EQ(RunZemtool(dir.path, Window({"check"})).status, 0);
      // A write goes inside the window too.
      EXPECT_EQ(RunZemtool(dir.path, Window({"put", "-", "/f"}), std::string(3000, 'x')).status, 0);
      file = ReadFileBytes(dir.File("dump.bin"));
      EXPECT_EQ(Slice(file, 0, kBoot), boot);
      EXPECT_EQ(Slice(file, kBoot + volume.size(), uAfter), after);
      EXPECT_EQ(RunZemtool(dir.path, Window({"cat", "/f"})).out, std::string(3000, 'x'));
    }
  }
}

TEST(ZemtoolWindowFromDescriptor, InfoSaysWhereTheWindowCameFrom) {
  const Bytes boot = SeededBytes(kBoot, 7), volume = Volume(false), after = SeededBytes(4096, 8);
  struct Case {
    const char* pcWhat;
    Bytes file;
    std::vector<std::string> args;
    std::string sWindow;  // info's window line, "" for none
    std::string sJson;
  };
  const std::string kBytes = std::to_string(kSectors * 512);
  // Cut short behind the root: the file holds 40 of the 256 sectors.
  const Bytes cut = Joined({boot, Slice(volume, 0, 40 * 512)});
  const Case cases[] = {
      {"--offset alone", Joined({boot, volume, after}), Window({"info"}),
       "window: the sectors the descriptor records\n", "\"window\": \"descriptor\""},
      {"--size", Joined({boot, volume, after}), Window({"--size", kBytes, "info"}), "window: as --size gives\n",
       "\"window\": \"size\""},
      {"a file that holds less", cut, Window({"info"}),
       "window: the rest of the file, which holds fewer sectors than the descriptor records\n",
       "\"window\": \"rest\""},
      {"a whole file", volume, {"-f", "dump.bin", "info"}, "", "\"window\": \"file\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pcWhat);
    TempDir dir;
    WriteFileBytes(dir.File("dump.bin"), c.file);
    RunResult r = RunZemtool(dir.path, c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    if (c.sWindow.empty()) {
      EXPECT_EQ(r.out.find("window:"), std::string::npos) << r.out;
    } else {
      EXPECT_NE(r.out.find("65535 files asked for\n" + c.sWindow), std::string::npos) << r.out;
    }
    std::vector<std::string> json = c.args;
    json.push_back("--json");
    EXPECT_NE(RunZemtool(dir.path, json).out.find(c.sJson), std::string::npos);
  }
  // The check reports the shortfall of the file that holds less.
  TempDir dir;
  WriteFileBytes(dir.File("dump.bin"), cut);
  RunResult r = RunZemtool(dir.path, Window({"check"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("the image has 40 sectors, the descriptor counts 256"), std::string::npos) << r.out;
}

// Peak resident memory of a command run through the shell, in KiB.
long PeakKib(const std::string& dir, const std::string& command) {
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int iStatus = 0;
  struct rusage ru {};
  if (wait4(pid, &iStatus, 0, &ru) != pid || !WIFEXITED(iStatus) || WEXITSTATUS(iStatus) != 0) return -1;
  return ru.ru_maxrss;
}

// A 32 MiB volume at the start of a 4 GiB sparse file: info and check look
// at the window (or, for the whole file, at no more than the volume can
// reach), not at 4 GiB of holes (that took 4.2 GB).
TEST(ZemtoolWindowFromDescriptor, InfoOfAVolumeInAHugeSparseFileTouchesOnlyTheVolume) {
  TempDir dir;
  WritePristine(dir.path);
  if (truncate(dir.File("zem.dat").c_str(), 4LL << 30) != 0) GTEST_SKIP() << "the scratch file system takes no 4 GiB file";
  const long kBound = 512 * 1024;  // KiB: the 32 MiB map and the program, with room
  for (const char* pcArgs : {"--offset 0 info", "--offset 0 check", "info"}) {
    SCOPED_TRACE(pcArgs);
    long lPeak = PeakKib(dir.path, kZemtoolCommand + " " + pcArgs + " > /dev/null");
    EXPECT_GT(lPeak, 0);
    EXPECT_LT(lPeak, kBound);
  }
}

}  // namespace
