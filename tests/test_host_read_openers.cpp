// Programs that open a host file for writing while imports read it never
// wait: the imports hold no lease on it. Here the consoles cannot run on (no
// one reads their progress, so they block on a full pipe in the middle of
// the import), which is when a lease would have held every opener for the
// host's lease-break time (45 s) before; and the import of a file cut short
// through such an open still ends with what was read.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "test_support.h"
#include "volume_check.h"
#include "volume_tree.h"
#include "zem.h"

using namespace zemtest;

namespace {

constexpr size_t MIB = 1 << 20;
// Consoles importing at once, and the rounds of opens of every host file.
constexpr int kImports = 4;
constexpr int kRounds = 200;

// True once the process has the file open.
bool HasOpen(pid_t pid, const std::string& path) {
  std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
  for (int fd = 0; fd < 64; ++fd) {
    char ac[4096];
    ssize_t n = readlink((dir + std::to_string(fd)).c_str(), ac, sizeof ac - 1);
    if (n > 0 && std::string(ac, static_cast<size_t>(n)) == path) return true;
  }
  return false;
}

TEST(HostReadOpeners, OpenersForWritingNeverWaitWhileImportsReadTheFile) {
  std::vector<TempDir> dirs(kImports);
  std::vector<Bytes> data;
  std::vector<ConsoleSession*> sessions;
  for (int i = 0; i < kImports; ++i) {
    WritePristine(dirs[i].path);
    data.push_back(SeededBytes(30 * MIB, static_cast<uint32_t>(i + 1)));
    WriteFileBytes(dirs[i].File("host"), data[i]);
    sessions.push_back(new ConsoleSession(dirs[i].path));
    ASSERT_TRUE(sessions[i]->WaitFor("esc - quits console\n\r\n\r"));
    sessions[i]->Type("i" + dirs[i].File("host") + "\rf\r");
  }
  for (int i = 0; i < kImports; ++i)
    for (int k = 0; k < 5000 && !HasOpen(sessions[i]->pid, dirs[i].File("host")); ++k) usleep(1000);
  // Opens that would wait fail at once instead (EWOULDBLOCK): none may.
  int iRefused = 0;
  for (int r = 0; r < kRounds; ++r) {
    for (int i = 0; i < kImports; ++i) {
      int fd = open(dirs[i].File("host").c_str(), O_WRONLY | O_NONBLOCK);
      if (fd < 0) {
        ++iRefused;
        ADD_FAILURE() << "round " << r << ", import " << i << ": " << strerror(errno);
        continue;
      }
      // The last file is cut short through one of them, mid-import.
      if (r == kRounds / 2 && i == kImports - 1) {
        EXPECT_EQ(ftruncate(fd, 5 * MIB + 17), 0);
      }
      close(fd);
    }
    if (iRefused > 10) break;
    usleep(500);
  }
  for (int i = 0; i < kImports; ++i) {
    SCOPED_TRACE("import " + std::to_string(i));
    ConsoleSession& s = *sessions[i];
    EXPECT_TRUE(s.WaitFor(" bytes written\n\r"));
    // Esc, not the end of input: the consoles started later hold the other
    // end of this one's input too.
    s.Type("\x1b");
    EXPECT_EQ(s.Finish(), 0);
    size_t uReady = s.out.rfind("ready      \n\r");
    ASSERT_NE(uReady, std::string::npos);
    size_t uCount = std::stoull(s.out.substr(uReady + 13));
    Bytes image = ReadFileBytes(dirs[i].File("zem.dat")), stored;
    RamVolume v(image);
    ASSERT_TRUE(ReadThroughFs(zemtest::stZEMTestVolume.stZEMInfo.ulRootDirSector, "f", &stored));
    EXPECT_EQ(stored.size(), uCount);
    if (i == kImports - 1) {
      EXPECT_GE(uCount, 5 * MIB + 17);
      EXPECT_TRUE(IsPrefix(stored, data[i]));
    } else {
      EXPECT_TRUE(stored == data[i]);
    }
    EXPECT_EQ(UnsoundReport(image), "");
    delete sessions[i];
  }
}

}  // namespace
