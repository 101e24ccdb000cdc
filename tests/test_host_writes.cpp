// Host files that get writes: every kind of destination (missing, a regular
// file, a symlink to one, a character device, a FIFO) under every fault (a
// full disk, a file size limit, SIGTERM in flight). A regular file is
// replaced whole or not at all, keeping its mode; a symlink stays a symlink
// and its target is replaced the same way; a device or FIFO is written in
// place and never removed; no temporary file is left behind; the image is
// never changed. A new name is written unnamed (O_TMPFILE) and linked in
// whole; where a host refuses that (a ZEM mount) or the name appears
// meanwhile, the temporary name and the rename take over. Temporary names
// fit their directory, a ZEM mount's 17-byte names included; format under
// a file size limit leaves nothing.
#include <gtest/gtest.h>

#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "test_support.h"

using namespace zemtest;

namespace {

constexpr size_t kBig = 3 << 20;            // bytes of the file got: larger than the full disk below
constexpr size_t kLimit = 1 << 20;          // the file size limit (ulimit -f) a fault sets
constexpr const char* kSmallDisk = "size=1m";  // a tmpfs that the big file cannot fit on

const Bytes& Big() {
  static Bytes b = SeededBytes(kBig, 20);
  return b;
}

const Bytes& Old() {
  static Bytes b = SeededBytes(5000, 21);
  return b;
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

enum class Dest { Missing, Regular, Symlink, CharDevice, Fifo };
enum class Fault { None, NoSpace, SizeLimit, Sigterm };

// The names in dir that a temporary file of an export or a build takes.
std::vector<std::string> Leftovers(const std::string& dir) {
  std::vector<std::string> v;
  DIR* p = opendir(dir.c_str());
  if (p == nullptr) return v;
  while (dirent* e = readdir(p)) {
    std::string s = e->d_name;
    if (s.find(".zem-") != std::string::npos || s.find('~') != std::string::npos) v.push_back(s);
  }
  closedir(p);
  return v;
}

// Start zemtool in dir with these arguments, standard error into errPath,
// with a file size limit when ullLimit > 0; its PID.
pid_t Spawn(const std::string& dir, const std::vector<std::string>& args, const std::string& errPath,
            rlim_t ullLimit) {
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    int iNull = open("/dev/null", O_RDWR);
    int iErr = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(iNull, 0);
    dup2(iNull, 1);
    dup2(iErr, 2);
    if (ullLimit > 0) {
      rlimit r{ullLimit, ullLimit};
      setrlimit(RLIMIT_FSIZE, &r);
    }
    std::vector<std::string> argv = {ZEMTOOL_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> v;
    for (const std::string& s : argv) v.push_back(const_cast<char*>(s.c_str()));
    v.push_back(nullptr);
    execv(v[0], v.data());
    _exit(127);
  }
  return pid;
}

// A scratch tmpfs too small for the big file, unmounted at the end; empty
// path where this machine cannot mount one (not root).
struct SmallDisk {
  std::string path;
  // A plain directory at "at" where bMount is false.
  SmallDisk(const std::string& at, bool bMount) {
    mkdir(at.c_str(), 0755);
    if (bMount && mount("tmpfs", at.c_str(), "tmpfs", 0, kSmallDisk) == 0) path = at;
  }
  ~SmallDisk() {
    if (!path.empty()) umount2(path.c_str(), MNT_DETACH);
  }
};

// Make the destination "out" in dir; false (with why) when this machine
// cannot (a device node needs root).
bool MakeDest(Dest d, const std::string& dir, std::string* pWhy) {
  std::string out = dir + "/out";
  switch (d) {
    case Dest::Missing:
      return true;
    case Dest::Regular:
      WriteFileBytes(out, Old());
      return chmod(out.c_str(), 0640) == 0;
    case Dest::Symlink:
      WriteFileBytes(dir + "/target", Old());
      chmod((dir + "/target").c_str(), 0640);
      return symlink("target", out.c_str()) == 0;
    case Dest::CharDevice:
      if (mknod(out.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) return true;
      *pWhy = "mknod needs root";
      return false;
    case Dest::Fifo:
      return mkfifo(out.c_str(), 0644) == 0;
  }
  return false;
}

const char* Name(Dest d) {
  const char* k[] = {"missing", "regular file", "symlink to a file", "character device", "FIFO"};
  return k[static_cast<int>(d)];
}
const char* Name(Fault f) {
  const char* k[] = {"no fault", "full disk", "file size limit", "SIGTERM in flight"};
  return k[static_cast<int>(f)];
}

// The size of a file being written that pid holds open in dir and that no
// name shows (an unnamed O_TMPFILE, which /proc shows as "DIR/#INODE
// (deleted)"); -1 when it holds none.
off_t UnnamedInFlight(pid_t pid, const std::string& dir) {
  char acReal[PATH_MAX];
  if (realpath(dir.c_str(), acReal) == nullptr) return -1;
  std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* p = opendir(fds.c_str());
  if (p == nullptr) return -1;
  off_t iSize = -1;
  while (dirent* e = readdir(p)) {
    std::string fd = fds + "/" + e->d_name;
    char acLink[PATH_MAX];
    ssize_t k = readlink(fd.c_str(), acLink, sizeof acLink - 1);
    if (k <= 0) continue;
    std::string link(acLink, static_cast<size_t>(k));
    struct stat st {};
    if (link.rfind(std::string(acReal) + "/#", 0) == 0 && link.find(" (deleted)") != std::string::npos &&
        stat(fd.c_str(), &st) == 0)
      iSize = st.st_size;
  }
  closedir(p);
  return iSize;
}

// Stop pid once a file it writes in dir holds bytes (the copy in flight),
// a temporary file by its name or an unnamed one through /proc; false when
// it ended before one showed.
bool StopInFlight(pid_t pid, const std::string& dir) {
  for (;;) {
    // Not reaped here: the caller's wait reads its real exit status.
    siginfo_t si{};
    if (waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == pid) return false;
    bool bSeen = UnnamedInFlight(pid, dir) > 0;
    for (const std::string& s : Leftovers(dir)) {
      struct stat st {};
      bSeen = bSeen || (stat((dir + "/" + s).c_str(), &st) == 0 && st.st_size > 0);
    }
    if (bSeen) {
      kill(pid, SIGSTOP);
      return true;
    }
  }
}

// Kill pid with SIGTERM once a file it writes in dir holds bytes, stopped
// meanwhile so that it cannot finish first; false when it ended before one
// showed.
bool TermInFlight(pid_t pid, const std::string& dir) {
  if (!StopInFlight(pid, dir)) return false;
  kill(pid, SIGTERM);
  kill(pid, SIGCONT);
  return true;
}

}  // namespace

// Every destination under every fault: what was there before is there
// after, byte for byte and of its kind and mode, unless the get succeeded,
// and then the bytes are the volume file's, whole.
TEST(HostWrites, EveryDestinationUnderEveryFaultIsWholeOrAsItWas) {
  const Dest kDests[] = {Dest::Missing, Dest::Regular, Dest::Symlink, Dest::CharDevice, Dest::Fifo};
  const Fault kFaults[] = {Fault::None, Fault::NoSpace, Fault::SizeLimit, Fault::Sigterm};
  for (Dest d : kDests) {
    for (Fault f : kFaults) {
      SCOPED_TRACE(std::string(Name(d)) + ", " + Name(f));
      TempDir scratch;
      std::string image = scratch.File("zem.dat");
      WriteFileBytes(image, WithBig());
      std::string dir = scratch.File("dest");
      SmallDisk disk(dir, f == Fault::NoSpace);
      if (f == Fault::NoSpace && disk.path.empty()) {
        std::cout << "skipped: a tmpfs mount needs root\n";
        continue;
      }
      std::string sWhy;
      if (!MakeDest(d, dir, &sWhy)) {
        std::cout << "skipped: " << sWhy << "\n";
        continue;
      }
      // A FIFO's reader: the test itself, draining it slowly enough that
      // SIGTERM finds the copy in flight.
      int iFifo = d == Dest::Fifo ? open((dir + "/out").c_str(), O_RDONLY | O_NONBLOCK) : -1;
      pid_t pid = Spawn(dir, {"-f", image, "get", "/big", "out"}, scratch.File("err"),
                        f == Fault::SizeLimit ? kLimit : 0);
      bool bHit = false;
      Bytes got;
      if (iFifo >= 0) {
        fcntl(iFifo, F_SETFL, 0);
        uint8_t auc[65536];
        // No writer yet reads as the end: wait for the first bytes.
        for (ssize_t k; got.empty();) {
          k = read(iFifo, auc, sizeof auc);
          if (k > 0) got.insert(got.end(), auc, auc + k);
        }
        if (f == Fault::Sigterm) bHit = kill(pid, SIGTERM) == 0;
        for (ssize_t k; (k = read(iFifo, auc, sizeof auc)) > 0;) got.insert(got.end(), auc, auc + k);
        close(iFifo);
      } else if (f == Fault::Sigterm) {
        bHit = TermInFlight(pid, dir);
      }
      int iStatus = WaitExit(pid);
      std::string err = ReadFileText(scratch.File("err"));
      bool bDirect = d == Dest::CharDevice || d == Dest::Fifo;
      // A device or FIFO meets neither a full disk nor a file size limit. A
      // signal that lands once the bytes are all written (the rename, the
      // damage check) lets the get finish: the program still ends by it.
      bool bFails = f == Fault::Sigterm ? bHit && err.find("interrupted") != std::string::npos
                                        : f != Fault::None && !bDirect;
      EXPECT_EQ(iStatus, f == Fault::Sigterm && bHit ? 128 + SIGTERM : bFails ? 1 : 0) << err;
      if (bFails && f == Fault::Sigterm) {
        EXPECT_NE(err.find("interrupted"), std::string::npos) << err;
      }
      if (f == Fault::NoSpace && bFails) {
        EXPECT_NE(err.find("'out': No space left on device"), std::string::npos) << err;
      }
      if (f == Fault::SizeLimit && bFails) {
        EXPECT_NE(err.find("'out': File too large"), std::string::npos) << err;
      }
      EXPECT_EQ(Leftovers(dir), std::vector<std::string>{});
      EXPECT_EQ(ReadFileBytes(image), WithBig());
      std::string out = dir + "/out";
      struct stat st {};
      int iLstat = lstat(out.c_str(), &st);
      switch (d) {
        case Dest::Missing:
          if (bFails) {
            EXPECT_NE(iLstat, 0);
          } else {
            EXPECT_EQ(ReadFileBytes(out), Big());
          }
          break;
        case Dest::Regular:
        case Dest::Symlink: {
          std::string file = d == Dest::Symlink ? dir + "/target" : out;
          if (d == Dest::Symlink) {
            EXPECT_TRUE(iLstat == 0 && S_ISLNK(st.st_mode));
          }
          EXPECT_TRUE(ReadFileBytes(file) == (bFails ? Old() : Big()));
          ASSERT_EQ(stat(file.c_str(), &st), 0);
          EXPECT_EQ(st.st_mode & 07777, 0640u);
          break;
        }
        case Dest::CharDevice:
          EXPECT_TRUE(iLstat == 0 && S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3));
          break;
        case Dest::Fifo:
          EXPECT_TRUE(iLstat == 0 && S_ISFIFO(st.st_mode));
          if (!bFails) {
            EXPECT_EQ(got, Big());
          }
          break;
      }
    }
  }
}

// A name that another program makes while the get writes a new file
// (unnamed until it is whole, or under a temporary name where the host
// refuses that): the get replaces it whole, as it replaces a file that was
// there from the start, and leaves no temporary file.
TEST(HostWrites, ANameMadeWhileTheGetWritesIsReplacedWhole) {
  bool bRaced = false;
  // The get may finish before the test sees it writing: a few tries.
  for (int iTry = 0; iTry < 5 && !bRaced; ++iTry) {
    TempDir scratch;
    std::string image = scratch.File("zem.dat");
    WriteFileBytes(image, WithBig());
    std::string dir = scratch.File("dest");
    mkdir(dir.c_str(), 0755);
    pid_t pid = Spawn(dir, {"-f", image, "get", "/big", "out"}, scratch.File("err"), 0);
    bool bStopped = StopInFlight(pid, dir);
    if (bStopped) {
      int iFd = open((dir + "/out").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      bRaced = iFd >= 0 && write(iFd, Old().data(), Old().size()) == static_cast<ssize_t>(Old().size());
      if (iFd >= 0) close(iFd);
      kill(pid, SIGCONT);
    }
    int iStatus = WaitExit(pid);
    std::string err = ReadFileText(scratch.File("err"));
    EXPECT_EQ(iStatus, 0) << err;
    EXPECT_EQ(ReadFileBytes(dir + "/out"), Big());
    EXPECT_EQ(Leftovers(dir), std::vector<std::string>{});
  }
  if (!bRaced) std::cout << "skipped: the get finished before a name could be made\n";
}

// get -r onto a disk too small for one of its files: every host file it
// made is whole, the one that did not fit is not there under any name, and
// the get fails with the reason.
TEST(HostWrites, GetRecursiveOnAFullDiskMakesOnlyWholeFiles) {
  const Bytes kSmall = SeededBytes(3000, 22);
  Bytes image;
  {
    RamVolume v;
    ASSERT_EQ(bZEMMkDir(&stZEMTestVolume, "d"), 1);
    ASSERT_EQ(bZEMCdDir(&stZEMTestVolume, "d"), 1);
    PutFile("a", kSmall);
    PutFile("big", Big());
    PutFile("z", kSmall);
    image = v.memory;
  }
  TempDir scratch;
  WriteFileBytes(scratch.File("zem.dat"), image);
  SmallDisk disk(scratch.File("dest"), true);
  if (disk.path.empty()) GTEST_SKIP() << "a tmpfs mount needs root";
  RunResult r = RunZemtool(scratch.path, {"get", "-r", "/d", "dest"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("'dest/d/big': No space left on device"), std::string::npos) << r.err;
  EXPECT_FALSE(FileExists(scratch.File("dest/d/big")));
  for (const char* pc : {"dest/d/a", "dest/d/z"}) {
    if (FileExists(scratch.File(pc))) {
      EXPECT_EQ(ReadFileBytes(scratch.File(pc)), kSmall) << pc;
    }
  }
  EXPECT_EQ(Leftovers(scratch.File("dest/d")), std::vector<std::string>{});
  EXPECT_EQ(ReadFileBytes(scratch.File("zem.dat")), image);
}

// A destination whose name leaves no room for the temporary suffix in the
// directory's names: the temporary name is cut to fit, and the get works.
TEST(HostWrites, ATemporaryNameFitsTheDirectory) {
  TempDir dir;
  WriteFileBytes(dir.File("zem.dat"), WithBig());
  long lMax = pathconf(dir.path.c_str(), _PC_NAME_MAX);
  ASSERT_GT(lMax, 20);
  std::string name(static_cast<size_t>(lMax), 'n');
  WriteFileBytes(dir.File(name), Old());
  RunResult r = RunZemtool(dir.path, {"get", "/big", name});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFileBytes(dir.File(name)), Big());
  EXPECT_EQ(Leftovers(dir.path), std::vector<std::string>{});
}

// format under a file size limit fails with the reason and leaves no
// temporary image behind.
TEST(HostWrites, FormatUnderAFileSizeLimitLeavesNothing) {
  TempDir dir;
  pid_t pid = Spawn(dir.path, {"-f", "new.img", "format"}, dir.File("err"), 100 << 10);
  EXPECT_EQ(WaitExit(pid), 1);
  std::string err = ReadFileText(dir.File("err"));
  EXPECT_NE(err.find("'new.img': File too large"), std::string::npos) << err;
  EXPECT_FALSE(FileExists(dir.File("new.img")));
  EXPECT_EQ(Leftovers(dir.path), std::vector<std::string>{});
}

// Inside a ZEM mount names have 17 bytes at most: format of an image with
// a name of 17 bytes, and get onto a file of that name, still find a
// temporary name that fits.
TEST(HostWrites, TemporaryNamesFitAZemMount) {
  TempDir dir;
  WriteFileBytes(dir.File("zem.dat"), WithBig());
  WriteFileBytes(dir.File("m.dat"), PristineImage());
  std::string mnt = dir.File("mnt");
  mkdir(mnt.c_str(), 0755);
  RunResult m = RunZemtool(dir.path, {"-f", "m.dat", "mount", mnt});
  if (m.status != 0) GTEST_SKIP() << "no FUSE mount here: " << m.err;
  const std::string kName = "abcdefghijklmnopq";  // 17 bytes, the most a ZEM name takes
  RunResult f = RunZemtool(dir.path, {"-f", "mnt/" + kName, "format", "--sectors", "300", "--files", "100"});
  EXPECT_EQ(f.status, 0) << f.err;
  // The image just made, replaced by a get under a temporary name.
  RunResult g = RunZemtool(dir.path, {"get", "/big", "mnt/" + kName});
  EXPECT_EQ(g.status, 0) << g.err;
  EXPECT_EQ(ReadFileBytes(mnt + "/" + kName), Big());
  // A new name in the mount, which refuses unnamed files (O_TMPFILE): the
  // get falls back to a temporary name and the rename.
  int iTmp = open(mnt.c_str(), O_TMPFILE | O_WRONLY, 0644);
  if (iTmp >= 0) {
    close(iTmp);
    std::cout << "note: this mount takes O_TMPFILE; the fallback is not exercised\n";
  }
  RunResult n = RunZemtool(dir.path, {"get", "/big", "mnt/new"});
  EXPECT_EQ(n.status, 0) << n.err;
  EXPECT_EQ(ReadFileBytes(mnt + "/new"), Big());
  EXPECT_EQ(Leftovers(mnt), std::vector<std::string>{});
  EXPECT_EQ(system(("fusermount3 -u " + Quote(mnt)).c_str()), 0);
}
