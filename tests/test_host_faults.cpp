// The console against a hostile host: sources that are no regular files, or
// that cannot be read, or that vanish between the existence test and the
// copy; a full host disk; key streams of random bytes; names with control
// characters and backslashes; lines of 79 characters and more. Each gives its
// message or stays silent as it must, and the volume loses nothing: the
// integrity check finds it sound and its files read back as they were.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"
#include "volume_check.h"
#include "volume_tree.h"

using namespace zemtest;

namespace {

std::string NotThere(const std::string& path) { return "\n\rSource File '" + path + "' doesn't exist\n\r"; }

// A file's bytes on a store image, read through the file system.
bool VolumeFile(const Bytes& image, const std::string& name, Bytes* pOut) {
  RamVolume v(image);
  return ReadThroughFs(zemtest::stZEMTestVolume.stZEMInfo.ulRootDirSector, name, pOut);
}

}  // namespace

/*--------------------------------------------------------------------------
 * Import sources that are no regular files, or cannot be read
 *------------------------------------------------------------------------*/

// Only a regular file (or a link to one) is a source: a FIFO or a device
// has no length to take, and reading one would copy whatever comes, or
// wait for ever. Each is reported as the missing file it is to import.
TEST(HostFaults, ImportSourceThatIsNoRegularFileIsReportedMissing) {
  struct Case {
    const char* pcWhat;
    std::function<bool(const std::string&)> make;  // false: cannot be made here
  } const kCases[] = {
      {"fifo", [](const std::string& p) { return mkfifo(p.c_str(), 0666) == 0; }},
      {"directory", [](const std::string& p) { return mkdir(p.c_str(), 0777) == 0; }},
      {"character device", [](const std::string& p) { return symlink("/dev/null", p.c_str()) == 0; }},
      {"link to a directory", [](const std::string& p) { return symlink(".", p.c_str()) == 0; }},
      {"dangling link", [](const std::string& p) { return symlink("nowhere", p.c_str()) == 0; }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pcWhat);
    TempDir dir;
    WritePristine(dir.path);
    ASSERT_TRUE(c.make(dir.File("src")));
    // Refused at the first line: no "into " prompt follows.
    RunResult r = RunCommand(dir.path, "timeout 30 '" ZEM_BIN "'", "isrc\rd");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, BannerAndHelp() + "import src\n\r" + NotThere("src") +
                         "\n\rDirectory :\n\r File Name         Leng   Start \n\r"
                         "--------------------------------\n\r");
    EXPECT_TRUE(ReadFileBytes(dir.File("zem.dat")) == PristineImage());
  }
}

// Root reads every file; an unreadable one needs a user who may not. The
// console runs as nobody over a file of mode 0.
TEST(HostFaults, ImportOfAnUnreadableFileIsReportedMissing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the console as another user";
  if (RunCommand("/", "command -v setpriv").status != 0) GTEST_SKIP() << "no setpriv to drop to nobody";
  TempDir dir;
  WritePristine(dir.path);
  WriteFileBytes(dir.File("zem"), ReadFileBytes(ZEM_BIN));
  WriteFileText(dir.File("secret"), "not for nobody");
  chmod(dir.File("zem").c_str(), 0755);
  chmod(dir.File("secret").c_str(), 0);
  // Root in a user namespace that maps no other user cannot give files away.
  if (chown(dir.path.c_str(), 65534, 65534) != 0 || chown(dir.File("zem.dat").c_str(), 65534, 65534) != 0)
    GTEST_SKIP() << "files cannot be given to nobody here";
  RunResult probe = RunCommand(dir.path, "setpriv --reuid=65534 --regid=65534 --clear-groups cat secret");
  if (probe.status == 0) GTEST_SKIP() << "nobody can read a file of mode 0 here";
  RunResult r = RunCommand(dir.path, "setpriv --reuid=65534 --regid=65534 --clear-groups ./zem",
                           "isecret\rs\r");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, BannerAndHelp() + "import secret\n\r" + NotThere("secret"));
  EXPECT_TRUE(ReadFileBytes(dir.File("zem.dat")) == PristineImage());
}

/*--------------------------------------------------------------------------
 * A source that changes between the existence test and the copy
 *------------------------------------------------------------------------*/

// While the console waits for the volume name, the host file goes away or
// becomes something else. The copy then reads nothing: the volume file is
// made and closed empty, and the source is reported missing.
TEST(HostFaults, SourceThatVanishesBeforeTheCopyIsReportedAndNothingIsRead) {
  struct Case {
    const char* pcWhat;
    std::function<void(const std::string&)> change;
  } const kCases[] = {
      {"removed", [](const std::string& p) { unlink(p.c_str()); }},
      {"made a directory", [](const std::string& p) { unlink(p.c_str()); mkdir(p.c_str(), 0777); }},
      {"made a fifo", [](const std::string& p) { unlink(p.c_str()); mkfifo(p.c_str(), 0666); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pcWhat);
    TempDir dir;
    WritePristine(dir.path);
    WriteFileBytes(dir.File("src"), SeededBytes(3000));
    ConsoleSession s(dir.path);
    ASSERT_TRUE(s.WaitFor(BannerAndHelp()));
    s.Type("isrc\r");
    ASSERT_TRUE(s.WaitFor("into ")) << s.out;
    c.change(dir.File("src"));
    s.Type("dst\r");
    ASSERT_TRUE(s.WaitFor("(FAT16) doesn't exist\n\r")) << s.out;
    EXPECT_EQ(s.Finish(), 0);
    EXPECT_EQ(s.out, BannerAndHelp() + "import src\n\rinto dst\n\r\n\rSource File 'src' (FAT16) doesn't exist\n\r");
    Bytes image = ReadFileBytes(dir.File("zem.dat"));
    Bytes got;
    ASSERT_TRUE(VolumeFile(image, "dst", &got));
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(UnsoundReport(image), "");
  }
}

/*--------------------------------------------------------------------------
 * A full host disk
 *------------------------------------------------------------------------*/

// The failed export says so, and the volume is as it was: the same file
// exports whole to a disk with room.
TEST(HostFaults, ExportToAFullDiskLosesNothing) {
  TempDir dir;
  WritePristine(dir.path);
  Bytes data = SeededBytes(100000);
  WriteFileBytes(dir.File("h"), data);
  ASSERT_EQ(RunZem(dir.path, "ih\rb\r").status, 0);
  Bytes before = ReadFileBytes(dir.File("zem.dat"));
  RunResult r = RunZem(dir.path, "eb\r/dev/full\r");
  EXPECT_EQ(r.status, 0);
  const std::string kError = "\n\rError writing Destination File '/dev/full' (FAT16)\n\r";
  ASSERT_GE(r.out.size(), kError.size());
  EXPECT_EQ(r.out.substr(r.out.size() - kError.size()), kError);
  EXPECT_TRUE(ReadFileBytes(dir.File("zem.dat")) == before);
  ASSERT_EQ(RunZem(dir.path, "eb\rback\r").status, 0);
  EXPECT_TRUE(ReadFileBytes(dir.File("back")) == data);
}

// A disk that runs out partway (a file-size limit makes the writes fail
// there): the export says so, and the host file keeps the bytes written
// before, and no room reserved beyond them. zemtool's get writes under a
// temporary name, and leaves no host file at all (test_host_writes.cpp).
TEST(HostFaults, ExportThatRunsOutOfRoomKeepsNoRoomBeyondWhatItWrote) {
  TempDir dir;
  WritePristine(dir.path);
  Bytes data = SeededBytes(300000);
  WriteFileBytes(dir.File("h"), data);
  ASSERT_EQ(RunZem(dir.path, "ih\rb\r").status, 0);
  // Files may grow to 100 blocks (of 512 or 1024 bytes, by the shell);
  // past that a write fails instead of ending the program.
  const std::string kLimited = "(ulimit -f 100 && trap '' XFSZ && exec ";
  struct Case {
    const char* pcWho;
    std::string sCommand, sKeys, sSays;
  } aCases[] = {
      {"console", kLimited + kZemCommand + ")", "eb\rpart\r", "\n\rError writing Destination File 'part' (FAT16)\n\r"},
      {"zemtool get", kLimited + kZemtoolCommand + " -f zem.dat get /b part)", "",
       "zemtool: get: cannot write host file 'part': "},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.pcWho);
    RunResult r = RunCommand(dir.path, c.sCommand, c.sKeys);
    EXPECT_NE((c.sKeys.empty() ? r.err : r.out).find(c.sSays), std::string::npos) << r.out << r.err;
    if (c.sKeys.empty()) {
      EXPECT_FALSE(FileExists(dir.File("part")));
      EXPECT_NE(r.err.find("'part' not made"), std::string::npos) << r.err;
      continue;
    }
    Bytes part = ReadFileBytes(dir.File("part"));
    ASSERT_LT(part.size(), data.size());
    EXPECT_TRUE(IsPrefix(part, data));
    struct stat st {};
    ASSERT_EQ(stat(dir.File("part").c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), part.size());
    // The host's allocation unit, generously: far below the whole file's.
    EXPECT_LE(static_cast<uint64_t>(st.st_blocks) * 512, (part.size() + 65535) / 65536 * 65536);
    unlink(dir.File("part").c_str());
  }
}

// Where the host can reserve no room (a FIFO, a device), an export writes
// as it always did.
TEST(HostFaults, ExportToAFifoOrADevice) {
  TempDir dir;
  WritePristine(dir.path);
  // More than a pipe holds: the writer waits for the reader, so the reader
  // never comes to a pipe that was already closed.
  Bytes data = SeededBytes(300000);
  WriteFileBytes(dir.File("h"), data);
  ASSERT_EQ(RunZem(dir.path, "ih\rb\r").status, 0);
  ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0666), 0);
  const std::string kRead = "{ timeout 30 cat fifo > got & ";
  struct Case {
    const char* pcWho;
    std::string sCommand, sKeys;
    bool bGot;
  } aCases[] = {
      {"console to a FIFO", kRead + kZemCommand + "; wait; }", "eb\rfifo\r", true},
      {"console to /dev/null", kZemCommand, "eb\r/dev/null\r", false},
      {"zemtool get to a FIFO", kRead + kZemtoolCommand + " -f zem.dat get /b fifo; wait; }", "", true},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.pcWho);
    RunResult r = RunCommand(dir.path, c.sCommand, c.sKeys);
    EXPECT_EQ(r.status, 0) << r.err;
    if (!c.sKeys.empty()) {
      EXPECT_NE(r.out.find("ready      \n\r300000 bytes read\n\r"), std::string::npos);
    }
    if (c.bGot) {
      EXPECT_TRUE(ReadFileBytes(dir.File("got")) == data);
    }
    unlink(dir.File("got").c_str());
  }
}

/*--------------------------------------------------------------------------
 * Key streams of random bytes
 *------------------------------------------------------------------------*/

// Seeded streams, weighted towards the command keys, line ends and Esc so
// that commands run and lines end; '/' is left out so that no host path the
// stream types leaves the scratch directory. Whatever they do, the console
// ends with status 0 at the end of input, the volume is sound, and the
// files put there first read back unless the stream killed them.
TEST(HostFaults, RandomKeyStreamsEndCleanlyAndLeaveASoundVolume) {
  const std::string kKeys = "icdmrkel +-jghicdmrkel";
  for (uint32_t ulSeed = 1; ulSeed <= 12; ++ulSeed) {
    SCOPED_TRACE("seed " + std::to_string(ulSeed));
    TempDir dir;
    WritePristine(dir.path);
    Bytes keep = SeededBytes(5000, ulSeed);
    WriteFileBytes(dir.File("h"), keep);
    ASSERT_EQ(RunZem(dir.path, "ih\rkeep\rmsub\r").status, 0);
    std::mt19937 rng(ulSeed);
    std::string keys;
    for (int i = 0; i < 4000; ++i) {
      uint32_t r = rng() % 100;
      char c;
      if (r < 35) c = kKeys[rng() % kKeys.size()];
      else if (r < 50) c = "\r\n"[rng() % 2];
      else if (r < 53) c = '\b';
      else if (r < 54) c = 27;
      else if (r < 55) c = 0;
      else if (r < 60) c = "h.sub"[rng() % 5];
      else c = static_cast<char>(rng() % 256);
      keys += c == '/' ? '_' : c;
    }
    RunResult r = RunCommand(dir.path, "timeout 60 '" ZEM_BIN "'", keys);
    EXPECT_EQ(r.status, 0) << r.err;
    Bytes image = ReadFileBytes(dir.File("zem.dat"));
    EXPECT_EQ(UnsoundReport(image), "");
    Bytes got;
    if (VolumeFile(image, "keep", &got)) {
      EXPECT_TRUE(got == keep);
    }
  }
}

/*--------------------------------------------------------------------------
 * Names and lines
 *------------------------------------------------------------------------*/

// No byte but Enter, Esc and Backspace is special to the line editor, and
// no byte is special in a volume name: names with control characters and
// backslashes are made, listed, exported, found and killed like any other.
TEST(HostFaults, NamesWithControlCharactersAndBackslashes) {
  const std::string kNames[] = {"tab\there", "ctl\x01\x02\x7f", "back\\slash", "\\lead", "trail\\", "\x1f"};
  Bytes data = SeededBytes(1500);
  for (const std::string& name : kNames) {
    SCOPED_TRACE(name);
    TempDir dir;
    WritePristine(dir.path);
    WriteFileBytes(dir.File("h"), data);
    RunResult r = RunZem(dir.path, "ih\r" + name + "\rm" + name + "\rc" + name + "\rc..\re" + name + "\rback\rd");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("\n\rDir " + name + " created\n\r"), std::string::npos);
    EXPECT_NE(r.out.find("\n\rDir " + name + " selected\n\r"), std::string::npos);
    EXPECT_TRUE(ReadFileBytes(dir.File("back")) == data);
    std::string listed = " " + name + std::string(16 - name.size(), ' ') + "   1500     19 \n\r";
    EXPECT_NE(r.out.find(listed), std::string::npos) << r.out;
    EXPECT_EQ(UnsoundReport(ReadFileBytes(dir.File("zem.dat"))), "");
    r = RunZem(dir.path, "k" + name + "\r");
    EXPECT_EQ(r.out, BannerAndHelp() + "kill " + name + "\n\r\n\rFile " + name + " killed\n\r");
  }
}

// A line holds 79 characters: a host path of 79 is taken whole, and the
// keys after it are dropped unseen, so a longer path names its first 79. A
// volume name of 79 is stored as its first 17 and found under those.
TEST(HostFaults, LinesOfSeventyNineCharactersAndMore) {
  TempDir dir;
  WritePristine(dir.path);
  const std::string k79(79, 'p');
  Bytes data = SeededBytes(700);
  WriteFileBytes(dir.File(k79), data);
  const std::string kName(79, 'n');
  RunResult r = RunZem(dir.path, "i" + k79 + "qqq\r" + kName + "zz\re" + kName.substr(0, 17) + "\rback\r");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, BannerAndHelp() + "import " + k79 + "\n\rinto " + kName + "\n\rready      \n\r700 bytes written\n\r" +
                       "export " + kName.substr(0, 17) + "\n\rinto back\n\rready      \n\r700 bytes read\n\r");
  EXPECT_TRUE(ReadFileBytes(dir.File("back")) == data);
  r = RunZem(dir.path, "i" + std::string(78, 'p') + "\r");
  EXPECT_EQ(r.out, BannerAndHelp() + "import " + std::string(78, 'p') + "\n\r" + NotThere(std::string(78, 'p')));
}

namespace {

// A regular file whose size says more than it holds, as kernel attribute
// files do (a page, for a few bytes of text), or as a file that shrinks
// while it is copied.
TEST(HostFaults, ImportOfAFileHoldingLessThanItsSizeStoresWhatItHolds) {
  const std::string src = "/sys/kernel/mm/transparent_hugepage/enabled";
  struct stat st {};
  Bytes held = ReadFileBytes(src);
  if (stat(src.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || held.empty() ||
      static_cast<size_t>(st.st_size) <= held.size() || access(src.c_str(), R_OK | W_OK) != 0)
    GTEST_SKIP() << "no kernel file here that holds less than its size";
  TempDir dir;
  WritePristine(dir.path);
  RunResult r = RunZem(dir.path, "i" + src + "\rthp\r");
  EXPECT_EQ(r.status, 0);
  // The written line tells what was stored, not the size that was claimed.
  EXPECT_EQ(r.out, BannerAndHelp() + "import " + src + "\n\rinto thp\n\r" + "ready      \n\r" +
                       std::to_string(held.size()) + " bytes written\n\r");
  Bytes image = ReadFileBytes(dir.File("zem.dat")), stored;
  ASSERT_TRUE(VolumeFile(image, "thp", &stored));
  EXPECT_EQ(stored, held);
  EXPECT_EQ(UnsoundReport(image), "");
}

// Kernel files that say their size is 0: one that holds bytes is read to
// its end, one whose read fails is reported and leaves nothing behind.
TEST(HostFaults, ImportReadsToTheEndAndReportsAReadError) {
  const std::string kHolds = "/proc/version", kFails = "/proc/self/mem";
  Bytes held = ReadFileBytes(kHolds);
  struct stat st {};
  if (held.empty() || stat(kHolds.c_str(), &st) != 0 || st.st_size != 0 || stat(kFails.c_str(), &st) != 0)
    GTEST_SKIP() << "no kernel files here of size 0";
  TempDir dir;
  WritePristine(dir.path);
  RunResult r = RunZem(dir.path, "i" + kHolds + "\rv\ri" + kFails + "\rm\r");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, BannerAndHelp() + "import " + kHolds + "\n\rinto v\n\rready      \n\r" +
                       std::to_string(held.size()) + " bytes written\n\r" + "import " + kFails +
                       "\n\rinto m\n\r\n\rError reading Source File '" + kFails + "' (FAT16), 'm' not imported\n\r");
  Bytes image = ReadFileBytes(dir.File("zem.dat")), stored;
  ASSERT_TRUE(VolumeFile(image, "v", &stored));
  EXPECT_EQ(stored, held);
  EXPECT_FALSE(VolumeFile(image, "m", &stored));
  EXPECT_EQ(UnsoundReport(image), "");
  // zemtool names the read's own error, after the partial file is dropped.
  r = RunCommand(dir.path, kZemtoolCommand + " -f zem.dat put " + kFails + " /m", "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zemtool: put: cannot read host file '" + kFails + "': Input/output error\n");
  image = ReadFileBytes(dir.File("zem.dat"));
  EXPECT_FALSE(VolumeFile(image, "m", &stored));
  EXPECT_EQ(UnsoundReport(image), "");
}

}  // namespace
