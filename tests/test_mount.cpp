// zemtool mount: the built program mounts scratch images over FUSE and host
// tools (cp, diff, mv, rm, df, dd, truncate) and plain system calls work on
// them; afterwards the image must be sound and hold what the host wrote, as
// zemtool and the console read it. Every test unmounts what it mounted, also
// when it fails. Where the machine has no /dev/fuse, or zemtool was built
// without libfuse3, the tests are skipped and say why.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mount_support.h"
#include "test_support.h"

using namespace zemtest;

namespace {

std::string Tool(const std::string& image, const std::string& args) {
  return Quote(ZEMTOOL_BIN) + " -f " + Quote(image) + " " + args;
}

#define SKIP_WITHOUT_FUSE()                                   \
  do {                                                        \
    std::string sWhy = NoMountHere();                         \
    if (!sWhy.empty()) GTEST_SKIP() << "no FUSE: " << sWhy;   \
  } while (0)

// Take a mount away, the polite way first; a dead one needs the lazy way.
void ForceUnmount(const std::string& mnt) {
  if (!MountedAt(mnt)) return;
  if (system(("fusermount3 -u " + Quote(mnt) + " 2>/dev/null").c_str()) == 0) return;
  (void)system(("umount -l " + Quote(mnt) + " 2>/dev/null").c_str());
}

// A scratch directory with an image and a mount point; the mount served by
// zemtool --foreground in a child process, so that the test knows its pid.
struct MountFixture {
  TempDir dir;
  std::string image = dir.File("zem.dat");
  std::string mnt = dir.File("mnt");
  pid_t pid = -1;

  explicit MountFixture(const Bytes& bytes = PristineImage()) {
    WriteFileBytes(image, bytes);
    mkdir(mnt.c_str(), 0755);
  }
  ~MountFixture() {
    ForceUnmount(mnt);
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      // A start that was still under way may have mounted just before the
      // kill: that mount is dead now, and goes too.
      ForceUnmount(mnt);
    }
  }
  MountFixture(const MountFixture&) = delete;
  MountFixture& operator=(const MountFixture&) = delete;

  std::string In(const std::string& path) const { return mnt + "/" + path; }

  // Serve the mount; true once it is mounted. Its messages go to dir/log.
  bool Start(const std::vector<std::string>& options = {}) {
    return StartMount("", {}, image, options, mnt, dir.File("log"), &pid);
  }
  // Wait for the serving process to end; its exit status (128 + signal).
  int Wait() {
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid) return -1;
    pid = -1;
    return ExitStatus(status);
  }
  // Unmount as a user does and wait for the mount to end.
  int Unmount() {
    EXPECT_EQ(system(("fusermount3 -u " + Quote(mnt)).c_str()), 0);
    return Wait();
  }
  std::string Log() const {
    if (!FileExists(dir.File("log"))) return "";
    Bytes b = ReadFileBytes(dir.File("log"));
    return std::string(b.begin(), b.end());
  }
  // A shell command in the scratch directory; its own redirections fail
  // onto its standard error too.
  RunResult Sh(const std::string& command) const { return RunCommand(dir.path, "(" + command + ")"); }
  RunResult ZemTool(const std::string& args) const { return RunCommand(dir.path, Tool(image, args)); }
};

void ExpectSound(const MountFixture& m) {
  RunResult r = m.ZemTool("check");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("sound"), std::string::npos) << r.out;
}

Bytes ToolCat(const MountFixture& m, const std::string& path) {
  RunResult r = m.ZemTool("cat " + Quote(path));
  EXPECT_EQ(r.status, 0) << path << ": " << r.err;
  return Bytes(r.out.begin(), r.out.end());
}

/*--------------------------------------------------------------------------
 * A session of host tools
 *------------------------------------------------------------------------*/

TEST(Mount, HostToolsCopyCompareAppendOverwriteAndRemove) {
  SKIP_WITHOUT_FUSE();
  MountFixture m;
  // A host tree: sizes on either side of a sector's payload, nested
  // directories, a name of the full 17 bytes, an empty file.
  std::string host = m.dir.File("host");
  ASSERT_EQ(m.Sh("mkdir -p host/tree/deep/deeper host/tree/other").status, 0);
  const std::vector<std::pair<std::string, size_t>> files = {
      {"tree/empty", 0},           {"tree/one", 1},           {"tree/full", 496},
      {"tree/full+1", 497},        {"tree/deep/k", 1024},     {"tree/deep/deeper/big", 100000},
      {"tree/abcdefghijklmnopq", 3000}, {"tree/other/x", 12345}};
  uint32_t seed = 1;
  for (const auto& [name, size] : files) WriteFileBytes(host + "/" + name, SeededBytes(size, seed++));
  ASSERT_TRUE(m.Start()) << m.Log();

  RunResult r = m.Sh("cp -r host/tree mnt/ && diff -r host/tree mnt/tree");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // Appending, and overwriting with cp, longer and shorter.
  EXPECT_EQ(m.Sh("printf 'tail' >> mnt/tree/one && printf 'tail' >> host/tree/one").status, 0);
  EXPECT_EQ(m.Sh("cp host/tree/other/x mnt/tree/full && cp host/tree/other/x host/tree/full").status, 0);
  EXPECT_EQ(m.Sh("cp host/tree/one mnt/tree/deep/k && cp host/tree/one host/tree/deep/k").status, 0);
  r = m.Sh("diff -r host/tree mnt/tree");
  EXPECT_EQ(r.status, 0) << r.out << r.err;

  // A name longer than 17 bytes is refused, never cut; nothing is made.
  r = m.Sh("touch mnt/abcdefghijklmnopqr");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("File name too long"), std::string::npos) << r.err;
  r = m.Sh("mkdir mnt/tree/abcdefghijklmnopqrstuvwxyz");
  EXPECT_NE(r.err.find("File name too long"), std::string::npos) << r.err;
  r = m.Sh("ls -a mnt");
  EXPECT_EQ(r.out, ".\n..\ntree\n");
  // A directory lists no second "..".
  EXPECT_EQ(m.Sh("ls -a mnt/tree/deep").out, ".\n..\ndeeper\nk\n");

  // df: the store's sectors, and as many free as the volume has.
  struct statvfs sv {};
  ASSERT_EQ(statvfs(m.mnt.c_str(), &sv), 0);
  EXPECT_EQ(sv.f_blocks * sv.f_frsize, 65536u * 512u);
  EXPECT_EQ(sv.f_namemax, 17u);
  r = m.Sh("df -k mnt | tail -n 1");
  EXPECT_NE(r.out.find(" 32768 "), std::string::npos) << r.out;

  // mv within a directory, across directories, onto an existing file, and
  // a whole directory; the same on the host, then the trees compared.
  for (const char* mv : {"mv T/one T/uno", "mv T/uno T/deep/uno", "mv T/other/x T/full", "mv T/deep T/other/deep",
                         "mv T/other T/moved"}) {
    std::string cmd = mv;
    std::string vol = cmd, hst = cmd;
    for (size_t p; (p = vol.find("T/")) != std::string::npos;) vol.replace(p, 2, "mnt/tree/");
    for (size_t p; (p = hst.find("T/")) != std::string::npos;) hst.replace(p, 2, "host/tree/");
    r = m.Sh(vol + " && " + hst);
    EXPECT_EQ(r.status, 0) << cmd << ": " << r.err;
  }
  r = m.Sh("diff -r host/tree mnt/tree");
  EXPECT_EQ(r.status, 0) << r.out << r.err;

  // rmdir takes only an empty directory; rm -r takes a whole tree.
  EXPECT_EQ(m.Sh("mkdir mnt/made && touch mnt/made/a").status, 0);
  r = m.Sh("rmdir mnt/made");
  EXPECT_NE(r.err.find("Directory not empty"), std::string::npos) << r.err;
  EXPECT_EQ(m.Sh("rm mnt/made/a && rmdir mnt/made").status, 0);
  EXPECT_EQ(m.Sh("rm -r mnt/tree/moved && rm -r host/tree/moved").status, 0);
  EXPECT_EQ(m.Sh("rm mnt/tree/empty && rm host/tree/empty").status, 0);
  EXPECT_EQ(m.Sh("ls -a mnt").out, ".\n..\ntree\n");
  EXPECT_EQ(m.Unmount(), 0) << m.Log();
  EXPECT_FALSE(MountedAt(m.mnt));

  ExpectSound(m);
  RunResult tree = m.ZemTool("tree");
  for (const char* name : {"tree/full", "tree/full+1", "tree/abcdefghijklmnopq"})
    EXPECT_EQ(ToolCat(m, name), ReadFileBytes(host + "/" + name)) << name << "\n" << tree.out;
  for (const char* gone : {"tree/empty", "tree/one", "tree/other/x", "tree/moved/deep/k"})
    EXPECT_NE(m.ZemTool(std::string("cat ") + gone).status, 0) << gone;
  // The console reads the same bytes: export of a root file it can reach.
  ASSERT_TRUE(m.Start()) << m.Log();
  EXPECT_EQ(m.Sh("cp host/tree/full mnt/big").status, 0);
  EXPECT_EQ(m.Unmount(), 0);
  RunResult c = RunZem(m.dir.path, "ebig\r" + m.dir.File("console.out") + "\r\x1b");
  EXPECT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(ReadFileBytes(m.dir.File("console.out")), ReadFileBytes(host + "/tree/full"));
  EXPECT_EQ(ToolCat(m, "big"), ReadFileBytes(host + "/tree/full"));
}

/*--------------------------------------------------------------------------
 * Writes elsewhere than at the end, and lengths set
 *------------------------------------------------------------------------*/

TEST(Mount, WritesAtAnyOffsetAndTruncationsMatchAHostFile) {
  SKIP_WITHOUT_FUSE();
  MountFixture m;
  ASSERT_TRUE(m.Start()) << m.Log();
  struct Case {
    const char* what;
    off_t offset;  // a write of count bytes here, or with count -1 a truncate to offset
    long count;
  };
  // On a file of 3000 bytes (7 sectors, the last holding 24).
  const Case cases[] = {
      {"inside one sector", 10, 20},
      {"across a sector boundary", 490, 20},
      {"across several sectors", 100, 1500},
      {"up to the end exactly", 2900, 100},
      {"over the end", 2990, 600},
      {"behind the end, leaving a gap", 5000, 10},
      {"at the start", 0, 1},
      {"truncate inside the last sector", 4990, -1},
      {"truncate to a full sector", 992, -1},
      {"truncate to one byte", 1, -1},
      {"grow by truncate", 1500, -1},
      {"truncate to 0", 0, -1},
      {"then write at the end again", 0, 700},
  };
  std::string vol = m.In("f"), host = m.dir.File("f");
  Bytes start = SeededBytes(3000, 9);
  WriteFileBytes(vol, start);
  WriteFileBytes(host, start);
  uint32_t seed = 20;
  for (const Case& c : cases) {
    for (const std::string& path : {vol, host}) {
      if (c.count < 0) {
        ASSERT_EQ(truncate(path.c_str(), c.offset), 0) << c.what << ": " << strerror(errno);
        continue;
      }
      int fd = open(path.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0) << c.what;
      Bytes b = SeededBytes(static_cast<size_t>(c.count), seed);
      EXPECT_EQ(pwrite(fd, b.data(), b.size(), c.offset), c.count) << c.what << ": " << strerror(errno);
      close(fd);
    }
    ++seed;
    EXPECT_EQ(ReadFileBytes(vol), ReadFileBytes(host)) << c.what;
  }
  // Reads at any offset, through one descriptor, backwards.
  Bytes want = ReadFileBytes(host);
  int fd = open(vol.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  for (off_t off : {600, 496, 1, 0}) {
    char ac[300];
    ASSERT_EQ(pread(fd, ac, 100, off), 100);
    EXPECT_EQ(0, memcmp(ac, want.data() + off, 100)) << off;
  }
  close(fd);
  EXPECT_EQ(m.Unmount(), 0);
  ExpectSound(m);
  EXPECT_EQ(ToolCat(m, "f"), want);
}

/*--------------------------------------------------------------------------
 * Open files
 *------------------------------------------------------------------------*/

TEST(Mount, ThirtyTwoFilesOpenAtOnceAndGrowingLengthsShow) {
  SKIP_WITHOUT_FUSE();
  MountFixture m;
  ASSERT_TRUE(m.Start()) << m.Log();
  std::vector<int> fds;
  for (int i = 0; i < 32; ++i) {
    int fd = open(m.In("f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0644);
    EXPECT_GE(fd, 0) << i << ": " << strerror(errno);
    fds.push_back(fd);
  }
  errno = 0;
  EXPECT_EQ(open(m.In("f32").c_str(), O_WRONLY | O_CREAT, 0644), -1);
  EXPECT_EQ(errno, EMFILE);
  EXPECT_EQ(open(m.In("f0").c_str(), O_RDONLY), -1);
  EXPECT_EQ(errno, EMFILE);
  // A file being written shows its length to others as it grows.
  Bytes b = SeededBytes(1000, 3);
  for (int round = 1; round <= 3; ++round) {
    ASSERT_EQ(write(fds[0], b.data(), b.size()), 1000);
    struct stat st {};
    ASSERT_EQ(stat(m.In("f0").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 1000 * round);
  }
  close(fds[1]);
  fds.erase(fds.begin() + 1);
  int reader = open(m.In("f0").c_str(), O_RDONLY);
  ASSERT_GE(reader, 0) << strerror(errno);
  char ac[1000];
  EXPECT_EQ(pread(reader, ac, sizeof ac, 2000), 1000);
  EXPECT_EQ(0, memcmp(ac, b.data(), 1000));
  ASSERT_EQ(write(fds[0], b.data(), 500), 500);
  // The host's cache dropped, so that the read reaches the mount.
  ASSERT_EQ(posix_fadvise(reader, 0, 0, POSIX_FADV_DONTNEED), 0);
  EXPECT_EQ(pread(reader, ac, sizeof ac, 3000), 500);
  // The reader, closed last, must not take the length back.
  close(fds[0]);
  close(reader);
  for (size_t i = 1; i < fds.size(); ++i) close(fds[i]);
  struct stat st {};
  ASSERT_EQ(stat(m.In("f0").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 3500);
  EXPECT_EQ(m.Unmount(), 0);
  ExpectSound(m);
  EXPECT_EQ(ToolCat(m, "f0").size(), 3500u);
}

/*--------------------------------------------------------------------------
 * A full volume
 *------------------------------------------------------------------------*/

TEST(Mount, AFullVolumeSaysNoSpaceAndLeavesNothingHalfMade) {
  SKIP_WITHOUT_FUSE();
  // 40 sectors: the system's 19 and 21 free (a root of one sector, 15 slots).
  MountFixture m(FormattedImage(40));
  ASSERT_TRUE(m.Start()) << m.Log();
  std::string big = m.dir.File("big");
  WriteFileBytes(big, SeededBytes(30 * 496, 5));
  RunResult r = m.Sh("cp big mnt/big");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("No space left"), std::string::npos) << r.err;
  EXPECT_EQ(m.Sh("rm mnt/big").status, 0);
  // Fill the root's 15 slots (15 of the 21 sectors) and then every sector
  // left: neither a file nor a directory can be made, and nothing of them
  // stays.
  for (int i = 0; i < 15; ++i) ASSERT_EQ(m.Sh("touch mnt/e" + std::to_string(i)).status, 0) << i;
  r = m.Sh("head -c 2000 big > mnt/e0");
  EXPECT_EQ(r.status, 0) << r.err;
  r = m.Sh("cat big >> mnt/e1");
  EXPECT_NE(r.err.find("No space left"), std::string::npos) << r.err;
  for (const char* cmd : {"touch mnt/more", "mkdir mnt/more"}) {
    r = m.Sh(cmd);
    EXPECT_NE(r.err.find("No space left"), std::string::npos) << cmd << ": " << r.err;
  }
  EXPECT_EQ(m.Sh("ls mnt | wc -l").out, "15\n");
  EXPECT_EQ(m.Unmount(), 0);
  ExpectSound(m);
}

TEST(Mount, NoFileNumberLeftSaysNoSpaceAndMakesNothing) {
  SKIP_WITHOUT_FUSE();
  // Every number of the FFN table taken: sectors to spare, no number.
  Bytes image = FormattedImage(64);
  for (uint32_t s = 1; s <= 17; ++s) {
    ZEMSector t = SectorOf(image, s);
    memset(t.aucData, 0, sizeof t.aucData);
    PutSector(image, s, t);
  }
  MountFixture m(image);
  ASSERT_TRUE(m.Start()) << m.Log();
  for (const char* cmd : {"touch mnt/f", "mkdir mnt/d", "cp /dev/null mnt/g"}) {
    RunResult r = m.Sh(cmd);
    EXPECT_NE(r.err.find("No space left"), std::string::npos) << cmd << ": " << r.err;
  }
  EXPECT_EQ(m.Sh("ls -a mnt").out, ".\n..\n");
  EXPECT_EQ(m.Unmount(), 0);
  ExpectSound(m);
  EXPECT_TRUE(ReadFileBytes(m.image) == image);
}

/*--------------------------------------------------------------------------
 * Read-only, refusals, damaged volumes
 *------------------------------------------------------------------------*/

TEST(Mount, ReadOnlyRefusesEveryWriteAndLeavesTheImageByteForByte) {
  SKIP_WITHOUT_FUSE();
  MountFixture m;
  ASSERT_EQ(m.Sh("printf 'hello' > h && " + Tool(m.image, "mkdir d") + " && " + Tool(m.image, "put h d/h")).status, 0);
  Bytes before = ReadFileBytes(m.image);
  ASSERT_TRUE(m.Start({"--read-only"})) << m.Log();
  EXPECT_EQ(m.Sh("cat mnt/d/h").out, "hello");
  for (const char* cmd : {"touch mnt/new", "printf x >> mnt/d/h", "printf x > mnt/d/h", "mkdir mnt/e", "rm mnt/d/h",
                          "truncate -s 0 mnt/d/h", "mv mnt/d/h mnt/d/g"}) {
    RunResult r = m.Sh(cmd);
    EXPECT_NE(r.status, 0) << cmd;
    EXPECT_NE(r.err.find("Read-only file system"), std::string::npos) << cmd << ": " << r.err;
  }
  EXPECT_EQ(m.Unmount(), 0);
  EXPECT_TRUE(ReadFileBytes(m.image) == before);
}

TEST(Mount, ADamagedVolumeIsRefusedReadWriteButMountsReadOnlyOrForced) {
  SKIP_WITHOUT_FUSE();
  Bytes image = PristineImage();
  {
    RamVolume v;
    uint8_t h = ucZEMCreateFile(&zemtest::stZEMTestVolume, "a");
    Bytes b = SeededBytes(2000, 1);
    vZEMWriteFile(&zemtest::stZEMTestVolume, h, b.data(), static_cast<uint16_t>(b.size()));
    vZEMCloseFile(&zemtest::stZEMTestVolume, h);
    // The chain's second sector is lost: the first now links to a free one.
    ZEMSector s = v.Sector(19);
    ZEMSector second = v.Sector(s.stHeader.ulNextSector);
    memset(&second, 0xFF, sizeof second);
    PutSector(v.memory, s.stHeader.ulNextSector, second);
    image = v.memory;
  }
  MountFixture m(image);
  Bytes before = ReadFileBytes(m.image);
  RunResult r = m.Sh(Tool(m.image, "mount mnt"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("check --repair"), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_FALSE(MountedAt(m.mnt));
  // In a window of a file, the check it points to is of that window.
  Bytes dump(512 + image.size(), 0);
  std::copy(image.begin(), image.end(), dump.begin() + 512);
  std::string dumpPath = m.dir.File("dump.bin");
  WriteFileBytes(dumpPath, dump);
  RunResult w = m.Sh(Tool(dumpPath, "--offset 512 mount mnt"));
  EXPECT_EQ(w.status, 1);
  EXPECT_NE(w.err.find(": zemtool -f " + dumpPath + " --offset 512 check --repair mends it"), std::string::npos)
      << w.err;
  EXPECT_FALSE(MountedAt(m.mnt));
  ASSERT_TRUE(m.Start({"--read-only"})) << m.Log();
  EXPECT_EQ(m.Sh("ls mnt").out, "a\n");
  EXPECT_EQ(m.Unmount(), 0);
  EXPECT_TRUE(ReadFileBytes(m.image) == before);
  ASSERT_TRUE(m.Start({"-o", "force"})) << m.Log();
  EXPECT_EQ(m.Unmount(), 0);
}

TEST(Mount, OwnerAndModesAreTheMountingUsersOrFromTheOptions) {
  SKIP_WITHOUT_FUSE();
  struct Case {
    std::vector<std::string> options;
    uid_t uid;
    gid_t gid;
    mode_t file, dir;
  } cases[] = {
      {{}, getuid(), getgid(), 0644, 0755},
      {{"-o", "uid=1234,gid=99,umask=027"}, 1234, 99, 0640, 0750},
  };
  for (const Case& c : cases) {
    MountFixture m;
    ASSERT_EQ(m.ZemTool("mkdir d").status, 0);
    ASSERT_TRUE(m.Start(c.options)) << m.Log();
    ASSERT_EQ(m.Sh("touch mnt/d/f").status, 0);
    struct stat f {}, d {};
    ASSERT_EQ(stat(m.In("d/f").c_str(), &f), 0);
    ASSERT_EQ(stat(m.In("d").c_str(), &d), 0);
    EXPECT_EQ(f.st_mode, S_IFREG | c.file);
    EXPECT_EQ(d.st_mode, S_IFDIR | c.dir);
    EXPECT_EQ(f.st_uid, c.uid);
    EXPECT_EQ(d.st_gid, c.gid);
    // Modes and owners are not the volume's to keep.
    EXPECT_NE(m.Sh("chmod 600 mnt/d/f").status, 0);
    EXPECT_EQ(m.Unmount(), 0);
  }
}

TEST(Mount, HoldsTheImagesLockWhileMounted) {
  SKIP_WITHOUT_FUSE();
  MountFixture m;
  ASSERT_EQ(m.ZemTool("mkdir d").status, 0);
  ASSERT_TRUE(m.Start()) << m.Log();
  // Read-write: no other program, reading or writing, opens the image (a
  // second mount over the first, which shows d, with -o nonempty).
  for (const char* cmd : {"mount -o nonempty mnt", "ls", "mkdir e"}) {
    RunResult r = m.ZemTool(cmd);
    EXPECT_EQ(r.status, 1) << cmd;
    EXPECT_NE(r.err.find("in use"), std::string::npos) << cmd << ": " << r.err;
  }
  EXPECT_EQ(m.Unmount(), 0);
  // Read-only: readers beside it, writers not.
  ASSERT_TRUE(m.Start({"--read-only"})) << m.Log();
  EXPECT_EQ(m.ZemTool("ls").status, 0);
  RunResult r = m.ZemTool("mkdir e");
  EXPECT_NE(r.err.find("in use"), std::string::npos) << r.err;
  EXPECT_EQ(m.Unmount(), 0);
}

TEST(Mount, RefusesWithOneLineSayingWhy) {
  SKIP_WITHOUT_FUSE();
  MountFixture m;
  WriteFileBytes(m.dir.File("junk.dat"), Bytes(64 * 512, 0x55));
  struct Case {
    std::string args;
    std::string why;
  } cases[] = {
      {Tool(m.dir.File("junk.dat"), "mount mnt"), "not a ZEM image"},
      {Tool(m.image, "mount missing"), "does not exist"},
      {Tool(m.dir.File("nothing.dat"), "mount mnt"), "nothing.dat"},
      {Tool(m.image, "mount -o nosuchoption mnt"), "FUSE refused"},
  };
  for (const Case& c : cases) {
    RunResult r = m.Sh(c.args);
    EXPECT_EQ(r.status, 1) << c.args;
    EXPECT_NE(r.err.find(c.why), std::string::npos) << c.args << ": " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.args << ": " << r.err;
    EXPECT_FALSE(MountedAt(m.mnt)) << c.args;
  }
}

/*--------------------------------------------------------------------------
 * How a mount ends
 *------------------------------------------------------------------------*/

TEST(Mount, InTheBackgroundItReturnsOnceReadyAndUmountEndsIt) {
  SKIP_WITHOUT_FUSE();
  MountFixture m;
  RunResult r = m.Sh(Tool(m.image, "mount mnt"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(MountedAt(m.mnt));
  EXPECT_EQ(m.Sh("printf 'abc' > mnt/x && cat mnt/x").out, "abc");
  EXPECT_EQ(m.Sh("umount " + Quote(m.mnt)).status, 0);
  EXPECT_FALSE(MountedAt(m.mnt));
  // The background process ends on its own once unmounted.
  for (int i = 0; i < 3000 && m.ZemTool("cat x").out != "abc"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(m.ZemTool("cat x").out, "abc");
}

TEST(Mount, SigtermAndSigintEndItCleanly) {
  SKIP_WITHOUT_FUSE();
  for (int sig : {SIGTERM, SIGINT}) {
    MountFixture m;
    ASSERT_TRUE(m.Start()) << m.Log();
    int fd = open(m.In("open").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "12345", 5), 5);
    kill(m.pid, sig);
    EXPECT_EQ(m.Wait(), 0) << sig << ": " << m.Log();
    close(fd);
    EXPECT_FALSE(MountedAt(m.mnt)) << sig;
    ExpectSound(m);
    EXPECT_EQ(ToolCat(m, "open").size(), 5u);
  }
}

TEST(Mount, KilledMidCopyLeavesAVolumeRepairMendsWithClosedFilesIntact) {
  SKIP_WITHOUT_FUSE();
  MountFixture m;
  ASSERT_TRUE(m.Start()) << m.Log();
  std::vector<Bytes> closed;
  for (uint32_t i = 0; i < 3; ++i) {
    closed.push_back(SeededBytes(20000 + i * 777, i));
    WriteFileBytes(m.In("c" + std::to_string(i)), closed.back());
  }
  // A copy that is still writing when the mount dies.
  int fd = open(m.In("inflight").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  Bytes chunk = SeededBytes(4096, 7);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(write(fd, chunk.data(), chunk.size()), 4096);
  kill(m.pid, SIGKILL);
  EXPECT_EQ(m.Wait(), 128 + SIGKILL);
  EXPECT_LT(write(fd, chunk.data(), chunk.size()), 0);
  close(fd);
  ForceUnmount(m.mnt);
  EXPECT_FALSE(MountedAt(m.mnt));
  (void)m.ZemTool("check --repair");
  ExpectSound(m);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(ToolCat(m, "c" + std::to_string(i)), closed[i]) << i;
}

/*--------------------------------------------------------------------------
 * Inode numbers, and a volume whose tree leads back into itself
 *------------------------------------------------------------------------*/

ino_t InodeAt(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// Every file and directory has the first sector of its chain as its inode
// number, the same at every lookup, and readdir gives the same numbers.
TEST(MountLoops, InodeNumbersAreTheStartSectors) {
  SKIP_WITHOUT_FUSE();
  MountFixture m;
  ASSERT_TRUE(m.Start()) << m.Log();
  ASSERT_EQ(m.Sh("mkdir mnt/d && echo x > mnt/d/f && mkdir mnt/d/e").status, 0);
  EXPECT_EQ(InodeAt(m.mnt), 18u);
  const std::vector<std::string> paths = {"d", "d/f", "d/e"};
  std::vector<ino_t> inodes;
  for (const std::string& p : paths) {
    inodes.push_back(InodeAt(m.In(p)));
    EXPECT_EQ(InodeAt(m.In(p)), inodes.back()) << p;
  }
  // readdir's numbers are the same: ls -i takes them from it.
  RunResult r = m.Sh("ls -ia mnt/d");
  std::istringstream in(r.out);
  std::string sIno, sName;
  size_t uChecked = 0;
  while (in >> sIno >> sName) {
    if (sName == "..") continue;
    EXPECT_EQ(std::stoul(sIno), InodeAt(m.In(sName == "." ? "d" : "d/" + sName))) << sName;
    ++uChecked;
  }
  EXPECT_EQ(uChecked, 3u) << r.out;
  EXPECT_EQ(m.Unmount(), 0);
  ExpectSound(m);
  for (size_t i = 0; i < paths.size(); ++i) {
    r = m.ZemTool("chain " + paths[i]);
    size_t at = r.out.find("start sector ");
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_EQ(inodes[i], std::stoul(r.out.substr(at + 13))) << paths[i];
  }
}

// A directory below /a/b that is /a again (one byte of /a/b's ".." entry
// changed): find and du know the directory they meet again by its inode
// number, say so and end, and the volume is as it was.
TEST(MountLoops, FindAndDuEndOnALoop) {
  SKIP_WITHOUT_FUSE();
  Bytes image = FormattedImage(64);
  {
    RamVolume v(image);
    ASSERT_TRUE(bZEMMkDir(&zemtest::stZEMTestVolume, "a"));
    ASSERT_TRUE(bZEMCdDir(&zemtest::stZEMTestVolume, "a"));
    ASSERT_TRUE(bZEMMkDir(&zemtest::stZEMTestVolume, "b"));
    ASSERT_TRUE(bZEMCdDir(&zemtest::stZEMTestVolume, "b"));
    PutFile("f", Bytes{'f'});
    image = v.memory;
  }
  ZEMSector& st = SectorIn(image, 20);
  ASSERT_STREQ(st.astEntries[0].acName, "..");
  st.astEntries[0].acName[1] = 'x';
  MountFixture m(image);
  ASSERT_TRUE(m.Start({"-o", "force"})) << m.Log();
  EXPECT_EQ(InodeAt(m.In("a/b/.x")), InodeAt(m.In("a")));
  // A bound on the wait only, so that a walk without end fails the test
  // instead of hanging it.
  RunResult r = m.Sh("timeout 60 find mnt");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("File system loop detected"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "mnt\nmnt/a\nmnt/a/b\nmnt/a/b/f\n");
  r = m.Sh("timeout 60 du -s mnt");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("Circular directory structure"), std::string::npos) << r.err;
  EXPECT_EQ(m.Unmount(), 0);
  EXPECT_EQ(ReadFileBytes(m.image), image);
}

// A directory named by two entries, /a/x and /b/x (a damaged volume): the
// mount shows it at both places, with its one inode number, and lists the
// same names there; the kernel, which keeps one place per directory node,
// is never handed one node for both.
TEST(MountLoops, ADirectoryNamedTwiceShowsAtBothPlaces) {
  SKIP_WITHOUT_FUSE();
  Bytes image = FormattedImage(64);
  uint32_t ulB = 0;
  {
    RamVolume v(image);
    ASSERT_TRUE(bZEMMkDir(&zemtest::stZEMTestVolume, "a") && bZEMMkDir(&zemtest::stZEMTestVolume, "b") && bZEMCdDir(&zemtest::stZEMTestVolume, "a") &&
                bZEMMkDir(&zemtest::stZEMTestVolume, "x") && bZEMCdDir(&zemtest::stZEMTestVolume, "x"));
    PutFile("f", Bytes{'f', '\n'});
    vZEMRootDir(&zemtest::stZEMTestVolume);
    ASSERT_TRUE(bZEMCdDir(&zemtest::stZEMTestVolume, "b") && bZEMMkDir(&zemtest::stZEMTestVolume, "x"));
    ulB = zemtest::stZEMTestVolume.stCurrentDir.ulStartSector;
    ZEMFile stX = stZEMFindFile(
        &zemtest::stZEMTestVolume, stZEMFindFile(&zemtest::stZEMTestVolume, zemtest::stZEMTestVolume.stZEMInfo.ulRootDirSector, "a", 1).ulStartSector,
        "x", 1);
    image = v.memory;
    for (ZEMDirEntry& e : SectorIn(image, ulB).astEntries) {
      if (strcmp(e.acName, "x") != 0) continue;
      e.ulStartSector = stX.ulStartSector;
      e.ulFileNumber = stX.ulFileNumber;
    }
  }
  MountFixture m(image);
  ASSERT_TRUE(m.Start({"-o", "force"})) << m.Log();
  EXPECT_EQ(InodeAt(m.In("b/x")), InodeAt(m.In("a/x")));
  RunResult r = m.Sh("cat mnt/a/x/f mnt/b/x/f && ls mnt/a/x mnt/b/x && timeout 60 find mnt");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "f\nf\nmnt/a/x:\nf\n\nmnt/b/x:\nf\nmnt\nmnt/a\nmnt/a/x\nmnt/a/x/f\nmnt/b\nmnt/b/x\nmnt/b/x/f\n");
  EXPECT_EQ(m.Unmount(), 0) << m.Log();
  EXPECT_EQ(ReadFileBytes(m.image), image);
}

// /a/a/.../a, 5,000 directories, with a file "f" ("d\n") in the first, the
// 1000th and the deepest: find and du walk it to its end, and a file at
// every depth reads, since each call names its directory by node number
// and looks into that one directory only (a call that walked its whole
// path made the walk grow with the square of the depth). The depth is what
// find and du cover in a few seconds here; each level costs the kernel
// about half a millisecond of calls.
TEST(MountLoops, FindAndDuWalkATreeThousandsDeep) {
  SKIP_WITHOUT_FUSE();
  constexpr uint32_t kDepth = 5000;
  Bytes image = FormattedImage(8192);
  {
    RamVolume v(image);
    for (uint32_t i = 1; i <= kDepth; ++i) {
      ASSERT_TRUE(bZEMMkDir(&zemtest::stZEMTestVolume, "a") && bZEMCdDir(&zemtest::stZEMTestVolume, "a")) << i;
      if (i == 1 || i == 1000 || i == kDepth) PutFile("f", Bytes{'d', '\n'});
    }
    image = v.memory;
  }
  MountFixture m(image);
  ASSERT_TRUE(m.Start({"--read-only"})) << m.Log();
  // A bound on the wait only, so that a walk without end fails the test
  // instead of hanging it. The paths themselves grow with the depth: find
  // prints them to wc.
  RunResult r = m.Sh("timeout 120 find mnt | wc -l");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, std::to_string(kDepth + 4) + "\n");
  r = m.Sh("timeout 120 find mnt -name f -execdir cat {} ';'");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "d\nd\nd\n");
  // du adds up every level: the directories show no bytes, the files 2 each.
  r = m.Sh("timeout 120 du -s --apparent-size -B1 mnt");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "6\tmnt\n");
  EXPECT_EQ(m.Unmount(), 0) << m.Log();
}

// A directory held open is removed, and the next directory made takes its
// first sector, so its node number too: the kernel, which still holds the
// old node, must see a new one (the generation changes), not take the new
// directory for the removed one (which would leave it a dead directory
// nothing can be made in).
TEST(MountLoops, ANodeNumberGivenBackStandsForTheNewEntryAlone) {
  SKIP_WITHOUT_FUSE();
  MountFixture m;
  ASSERT_TRUE(m.Start()) << m.Log();
  ASSERT_EQ(mkdir(m.In("old").c_str(), 0755), 0);
  int fd = open(m.In("old").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0) << strerror(errno);
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  ASSERT_EQ(rmdir(m.In("old").c_str()), 0) << strerror(errno);
  ASSERT_EQ(mkdir(m.In("new").c_str(), 0755), 0) << strerror(errno);
  ASSERT_EQ(InodeAt(m.In("new")), st.st_ino) << "the sector was not taken again";
  RunResult r = m.Sh("touch mnt/new/x && ls mnt/new");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "x\n");
  // The removed directory shows nothing of the new one: the kernel has
  // dropped its node (EIO), or it lists no "x".
  DIR* pDir = fdopendir(fd);
  if (pDir == nullptr) {
    EXPECT_EQ(errno, EIO) << strerror(errno);
    close(fd);
  } else {
    std::string sOld;
    for (struct dirent* pe; (pe = readdir(pDir)) != nullptr;) sOld += std::string(pe->d_name) + " ";
    EXPECT_EQ(sOld.find('x'), std::string::npos) << sOld;
    closedir(pDir);
  }
  EXPECT_EQ(m.Unmount(), 0) << m.Log();
  ExpectSound(m);
  EXPECT_EQ(m.ZemTool("ls new").status, 0);
  EXPECT_EQ(ToolCat(m, "new/x").size(), 0u);
}

/*--------------------------------------------------------------------------
 * A name of one kind is not taken by the other
 *------------------------------------------------------------------------*/

// Where a directory holds a file f and a directory d, the mount makes no
// directory f and no file d, and moves neither kind onto the other's name:
// each call fails with the host's error and the volume stays as it was.
TEST(Mount, RefusesTheOtherKindUnderATakenName) {
  SKIP_WITHOUT_FUSE();
  MountFixture m;
  ASSERT_EQ(m.ZemTool("mkdir /d").status, 0);
  WriteFileText(m.dir.File("h"), "hello\n");
  ASSERT_EQ(m.ZemTool("put " + Quote(m.dir.File("h")) + " /f").status, 0);
  const std::string sTree = m.ZemTool("tree /").out;
  ASSERT_TRUE(m.Start()) << m.Log();
  struct Call {
    const char* pcWhat;
    int iResult;
    int iWanted;
  };
  errno = 0;
  int iMkdir = mkdir(m.In("f").c_str(), 0755) == 0 ? 0 : errno;
  int iCreate = 0;
  int fd = open(m.In("d").c_str(), O_WRONLY | O_CREAT, 0644);
  if (fd >= 0) close(fd);
  else iCreate = errno;
  int iFileOntoDir = rename(m.In("f").c_str(), m.In("d").c_str()) == 0 ? 0 : errno;
  int iDirOntoFile = rename(m.In("d").c_str(), m.In("f").c_str()) == 0 ? 0 : errno;
  for (const Call& c : {Call{"mkdir over a file", iMkdir, EEXIST}, Call{"create over a directory", iCreate, EISDIR},
                        Call{"a file renamed onto a directory", iFileOntoDir, EISDIR},
                        Call{"a directory renamed onto a file", iDirOntoFile, ENOTDIR}})
    EXPECT_EQ(c.iResult, c.iWanted) << c.pcWhat << ": " << strerror(c.iResult);
  EXPECT_EQ(m.Unmount(), 0) << m.Log();
  EXPECT_EQ(m.ZemTool("tree /").out, sTree);
  ExpectSound(m);
}

/*--------------------------------------------------------------------------
 * A file whose chain holds less than its entry says
 *------------------------------------------------------------------------*/

// A 1000-sector volume (root at 18) holding, in this order: f, 3,000 bytes
// in sectors 19..25; g, the same size, 26..32; h, 992 bytes, the payload of
// its two sectors exactly, 33..34; e, empty, 35; big, 300,000 bytes,
// 36..640. The rest is free.
constexpr uint32_t kDamageRoot = 18;
constexpr uint32_t kDamageFree = 900;

struct DamageFile {
  const char* pcName;
  Bytes data;
  uint32_t ulStart;
};

const std::vector<DamageFile>& DamageFiles() {
  static const std::vector<DamageFile> v = {{"f", SeededBytes(3000, 1), 19},
                                            {"g", SeededBytes(3000, 2), 26},
                                            {"h", SeededBytes(992, 3), 33},
                                            {"e", Bytes(), 35},
                                            {"big", SeededBytes(300000, 4), 36}};
  return v;
}

const Bytes& DamageFixture() {
  static Bytes image;
  if (image.empty()) {
    RamVolume v(FormattedImage(1000));
    for (const DamageFile& f : DamageFiles()) PutFile(f.pcName, f.data);
    image = v.memory;
  }
  return image;
}

// A damage of one file and the bytes its chain then holds, of those its
// entry gives it.
struct ChainCut {
  const char* pcWhat;
  size_t uFile;  // in DamageFiles()
  std::function<void(Bytes&)> damage;
  uint32_t ulHeld;
  uint32_t ulLength;
};

// Reads through the mount of what the entry gives a file and its chain does
// not hold fail with EIO at any offset, whichever way the chain is cut and
// whether the mount is read-only or forced read-write: cp and cat exit
// non-zero, what cp wrote is a true beginning of the file, and zemtool cat
// fails the same file. ls -l shows the entry's length still. The files
// beside it (one exactly as long as its sectors hold, one empty) read whole,
// and the image stays as it was.
TEST(MountDamage, ReadsOfBytesTheChainDoesNotHoldFailWithEIO) {
  SKIP_WITHOUT_FUSE();
  auto Entry = [](Bytes& i, size_t u) -> ZEMDirEntry& { return SectorIn(i, kDamageRoot).astEntries[u]; };
  const std::vector<ChainCut> cuts = {
      {"the second sector ends the chain", 0, [](Bytes& i) { SectorIn(i, 20).stHeader.ulNextSector = ZEM_NONE; }, 992,
       3000},
      {"a link to a free sector", 0, [](Bytes& i) { SectorIn(i, 21).stHeader.ulNextSector = kDamageFree; }, 1488, 3000},
      {"a link back to the first sector", 0, [](Bytes& i) { SectorIn(i, 22).stHeader.ulNextSector = 19; }, 1984, 3000},
      {"a start sector that begins no chain of the file", 0, [&](Bytes& i) { Entry(i, 0).ulStartSector = kDamageFree; },
       0, 3000},
      {"an entry longer than the whole chain", 0, [&](Bytes& i) { Entry(i, 0).ulLength = 5000; }, 3472, 5000},
      {"a long file cut after 200 sectors", 4, [](Bytes& i) { SectorIn(i, 235).stHeader.ulNextSector = ZEM_NONE; },
       99200, 300000},
  };
  for (const ChainCut& c : cuts) {
    for (const std::vector<std::string>& options : {std::vector<std::string>{"--read-only"}, {"-o", "force"}}) {
      SCOPED_TRACE(std::string(c.pcWhat) + ", mount " + options[0]);
      const DamageFile& bad = DamageFiles()[c.uFile];
      Bytes image = DamageFixture();
      ASSERT_EQ(Entry(image, c.uFile).ulStartSector, bad.ulStart);
      c.damage(image);
      MountFixture m(image);
      const std::string sPath = std::string("mnt/") + bad.pcName;
      EXPECT_EQ(m.ZemTool(std::string("cat /") + bad.pcName).status, 1);
      ASSERT_TRUE(m.Start(options)) << m.Log();

      struct stat st {};
      ASSERT_EQ(stat(m.In(bad.pcName).c_str(), &st), 0);
      EXPECT_EQ(static_cast<uint64_t>(st.st_size), c.ulLength);
      RunResult cp = m.Sh("cp " + sPath + " out");
      EXPECT_NE(cp.status, 0);
      EXPECT_NE(cp.err.find("Input/output error"), std::string::npos) << cp.err;
      Bytes out = ReadFileBytes(m.dir.File("out"));
      EXPECT_LE(out.size(), c.ulHeld);
      EXPECT_TRUE(IsPrefix(out, bad.data)) << out.size() << " bytes";
      // Anywhere behind what the chain holds: the last byte, and in the
      // sector after the last it has.
      for (const std::string& read :
           {"cat " + sPath + " > /dev/null", "tail -c 1 " + sPath + " > /dev/null",
            "dd if=" + sPath + " of=/dev/null bs=1 count=1 skip=" + std::to_string(c.ulHeld + 10) + " status=none"}) {
        RunResult r = m.Sh(read);
        EXPECT_NE(r.status, 0) << read;
        EXPECT_NE(r.err.find("Input/output error"), std::string::npos) << read << ": " << r.err;
      }
      for (const DamageFile& f : DamageFiles())
        if (&f != &bad) {
          EXPECT_TRUE(ReadFileBytes(m.In(f.pcName)) == f.data) << f.pcName;
        }
      EXPECT_EQ(m.Unmount(), 0) << m.Log();
      EXPECT_TRUE(ReadFileBytes(m.image) == image);
    }
  }
}

// The undamaged fixture mounts read-write and reads every file whole with
// cp, the empty one and the one that fills its sectors exactly included.
TEST(MountDamage, TheUndamagedFixtureReadsWhole) {
  SKIP_WITHOUT_FUSE();
  MountFixture m(DamageFixture());
  ExpectSound(m);
  ASSERT_TRUE(m.Start()) << m.Log();
  for (const DamageFile& f : DamageFiles()) {
    RunResult r = m.Sh(std::string("cp mnt/") + f.pcName + " out");
    EXPECT_EQ(r.status, 0) << f.pcName << ": " << r.err;
    EXPECT_TRUE(ReadFileBytes(m.dir.File("out")) == f.data) << f.pcName;
  }
  EXPECT_EQ(m.Unmount(), 0) << m.Log();
  ExpectSound(m);
}

/*--------------------------------------------------------------------------
 * A mount point that holds files
 *------------------------------------------------------------------------*/

// A mount would hide what its directory holds: a directory with anything
// in it (a file, a hidden one, an empty directory) is refused in one line
// naming it, in the background and in the foreground, read-write or not,
// and nothing is mounted. -o nonempty (alone or in a list) mounts over it,
// and the host's files are back after the unmount.
TEST(Mount, AMountPointThatHoldsFilesIsRefusedUnlessNonempty) {
  SKIP_WITHOUT_FUSE();
  for (const char* pcHolds : {"touch mnt/x", "touch mnt/.x", "mkdir mnt/x"}) {
    SCOPED_TRACE(pcHolds);
    MountFixture m;
    ASSERT_EQ(m.ZemTool("mkdir /docs").status, 0);
    ASSERT_EQ(m.Sh(pcHolds).status, 0);
    const std::string sHost = m.Sh("ls -A mnt").out;
    Bytes before = ReadFileBytes(m.image);
    for (const char* pcMount : {"mount mnt", "mount --foreground mnt", "mount --read-only mnt", "mount -o ro mnt"}) {
      RunResult r = m.ZemTool(pcMount);
      EXPECT_EQ(r.status, 1) << pcMount;
      EXPECT_EQ(r.err,
                "zemtool: mount: mount point 'mnt' is not empty: the mount would hide its files (-o nonempty "
                "mounts on it all the same)\n")
          << pcMount;
      EXPECT_FALSE(MountedAt(m.mnt)) << pcMount;
    }
    EXPECT_EQ(m.Sh("ls -A mnt").out, sHost);
    EXPECT_TRUE(ReadFileBytes(m.image) == before);
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{"-o", "nonempty"}, {"-o", "umask=022,nonempty,ro"}}) {
      ASSERT_TRUE(m.Start(options)) << m.Log();
      EXPECT_EQ(m.Sh("ls -A mnt").out, "docs\n");
      EXPECT_EQ(m.Unmount(), 0) << m.Log();
      EXPECT_EQ(m.Sh("ls -A mnt").out, sHost);
    }
    // In the background as well.
    RunResult r = m.ZemTool("mount -o nonempty mnt");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(m.Sh("ls -A mnt").out, "docs\n");
    EXPECT_EQ(system(("fusermount3 -u " + Quote(m.mnt)).c_str()), 0);
  }
}

/*--------------------------------------------------------------------------
 * What the kernel keeps: names, attributes and pages for a minute
 *------------------------------------------------------------------------*/

// The mount is the volume's one writer, so the kernel keeps what it was
// told; every change made through the mount must show at once all the
// same. Each step is done on a host directory and through the mount, and
// right after it the file's length (stat), its bytes (read) and the
// listing's lengths (ls -l, from readdirplus) must be the host's; with
// the kernel's write-back cache as well. The image holds the same bytes
// afterwards.
TEST(MountCache, EveryChangeThroughTheMountShowsAtOnce) {
  SKIP_WITHOUT_FUSE();
  const std::vector<std::pair<const char*, const char*>> steps = {
      {"a new file", "printf abc > D/f"},
      {"an append", "printf defg >> D/f"},
      {"a write inside", "printf XY | dd of=D/f bs=1 seek=1 conv=notrunc status=none"},
      {"a truncate shorter", "truncate -s 2 D/f"},
      {"a truncate longer", "truncate -s 5000 D/f"},
      {"a write behind the end", "printf Z | dd of=D/f bs=1 seek=7000 conv=notrunc status=none"},
      {"replaced by a rename", "printf xyz12345 > D/g && mv D/g D/f"},
      {"removed and made again", "rm D/f && printf Q > D/f"},
      {"overwritten shorter by cp", "printf 12 > D/h && cp D/h D/f && rm D/h"},
      {"a larger copy replaces it", "cp big D/h && cp D/h D/f && mv D/h D/f"},
      {"a directory made and a file in it", "mkdir D/d && printf 123 > D/d/f"},
      {"the directory renamed", "mv D/d D/e"},
      {"the file in it grows", "printf 4567 >> D/e/f"},
  };
  for (const std::vector<std::string>& options : {std::vector<std::string>{}, {"-o", "writeback_cache"}}) {
    SCOPED_TRACE(options.empty() ? "defaults" : options[1]);
    MountFixture m;
    ASSERT_EQ(m.Sh("mkdir host").status, 0);
    WriteFileBytes(m.dir.File("big"), SeededBytes(70000, 5));
    ASSERT_TRUE(m.Start(options)) << m.Log();
    // The listing is read once before any change, so that the kernel holds
    // every name and its attributes from the start.
    EXPECT_EQ(m.Sh("ls -lR mnt").status, 0);
    for (const auto& [pcWhat, pcStep] : steps) {
      SCOPED_TRACE(pcWhat);
      std::string sVol = pcStep, sHost = pcStep;
      for (size_t p; (p = sVol.find("D/")) != std::string::npos;) sVol.replace(p, 2, "mnt/");
      for (size_t p; (p = sHost.find("D/")) != std::string::npos;) sHost.replace(p, 2, "host/");
      RunResult r = m.Sh(sVol + " && " + sHost);
      ASSERT_EQ(r.status, 0) << r.err;
      const std::string sFile = FileExists(m.dir.File("host/f")) ? "f" : "e/f";
      struct stat stVol {};
      struct stat stHost {};
      ASSERT_EQ(stat(m.In(sFile).c_str(), &stVol), 0) << strerror(errno);
      ASSERT_EQ(stat(m.dir.File("host/" + sFile).c_str(), &stHost), 0);
      EXPECT_EQ(stVol.st_size, stHost.st_size);
      EXPECT_TRUE(ReadFileBytes(m.In(sFile)) == ReadFileBytes(m.dir.File("host/" + sFile)));
      const std::string sSizes = " && find . -printf '%P %y %s\\n' | grep -v ' d ' | sort";
      EXPECT_EQ(m.Sh("cd mnt" + sSizes).out, m.Sh("cd host" + sSizes).out);
    }
    EXPECT_EQ(m.Unmount(), 0) << m.Log();
    ExpectSound(m);
    EXPECT_EQ(ToolCat(m, "e/f"), ReadFileBytes(m.dir.File("host/e/f")));
    EXPECT_EQ(ToolCat(m, "f"), ReadFileBytes(m.dir.File("host/f")));
  }
}

// A write behind the end and a truncate to a longer length whose zero
// bytes do not all fit: the file keeps those that did, the call says
// ENOSPC, and the kernel, which the failed call's reply told nothing, shows
// the length the image has at once.
TEST(MountCache, ACallThatRunsOutOfRoomShowsTheLengthItLeft) {
  SKIP_WITHOUT_FUSE();
  const std::vector<std::pair<const char*, std::function<int(int)>>> calls = {
      {"a write behind the end", [](int fd) { return static_cast<int>(pwrite(fd, "x", 1, 40 * 496)); }},
      {"a truncate longer", [](int fd) { return ftruncate(fd, 40 * 496); }},
  };
  for (const auto& [pcWhat, call] : calls) {
    SCOPED_TRACE(pcWhat);
    // 40 sectors: 21 free.
    MountFixture m(FormattedImage(40));
    ASSERT_TRUE(m.Start()) << m.Log();
    int fd = open(m.In("f").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, 0);
    errno = 0;
    EXPECT_EQ(call(fd), -1);
    EXPECT_EQ(errno, ENOSPC);
    ASSERT_EQ(fstat(fd, &st), 0);
    close(fd);
    EXPECT_GT(st.st_size, 0);
    const off_t llShown = st.st_size;
    EXPECT_EQ(static_cast<off_t>(ReadFileBytes(m.In("f")).size()), llShown);
    EXPECT_EQ(m.Unmount(), 0) << m.Log();
    ExpectSound(m);
    EXPECT_EQ(static_cast<off_t>(ToolCat(m, "f").size()), llShown);
  }
}

/*--------------------------------------------------------------------------
 * Listings with attributes (readdirplus)
 *------------------------------------------------------------------------*/

// ls -l takes every entry's kind and length from the listing: a name that
// stands as a file and as a directory shows once, as the directory, with
// the directory's attributes; lengths are the entries' (a file open for
// writing with the bytes written so far); the files read whole afterwards.
TEST(MountListing, LongListingsShowEachEntrysKindAndLength) {
  SKIP_WITHOUT_FUSE();
  Bytes image = FormattedImage(200);
  {
    RamVolume v(image);
    ASSERT_TRUE(bZEMMkDir(&zemtest::stZEMTestVolume, "x"));
    PutFile("x", SeededBytes(700, 1));
    PutFile("a", SeededBytes(1000, 2));
    PutFile("b", Bytes());
    ASSERT_TRUE(bZEMMkDir(&zemtest::stZEMTestVolume, "d"));
    image = v.memory;
  }
  MountFixture m(image);
  ASSERT_TRUE(m.Start({"-o", "force"})) << m.Log();
  int fd = open(m.In("d/w").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0) << strerror(errno);
  ASSERT_EQ(write(fd, "12345", 5), 5);
  RunResult r = m.Sh("cd mnt && find . -mindepth 1 -printf '%p %y %s\\n' | sort");
  EXPECT_EQ(r.out, "./a f 1000\n./b f 0\n./d d 0\n./d/w f 5\n./x d 0\n") << r.err;
  r = m.Sh("ls -l mnt | awk 'NR > 1 { print substr($1, 1, 1), $5, $NF }'");
  EXPECT_EQ(r.out, "- 1000 a\n- 0 b\nd 0 d\nd 0 x\n") << r.err;
  close(fd);
  EXPECT_TRUE(ReadFileBytes(m.In("a")) == SeededBytes(1000, 2));
  EXPECT_EQ(m.Sh("ls -a mnt/x").out, ".\n..\n");
  EXPECT_EQ(m.Unmount(), 0) << m.Log();
}

// Names removed while a listing is being read, between two of its reads:
// what the listing hands out afterwards holds none of them, and the kernel
// takes none for a name that stands (a removed name stats as missing at
// once, a kept one with its length).
TEST(MountListing, NamesRemovedWhileAListingIsReadAreNotHandedOut) {
  SKIP_WITHOUT_FUSE();
  constexpr int kFiles = 3000;
  MountFixture m;
  ASSERT_TRUE(m.Start()) << m.Log();
  ASSERT_EQ(m.Sh("mkdir mnt/d && cd mnt/d && for i in $(seq 1000 " + std::to_string(999 + kFiles) +
                 "); do printf $i > f$i; done")
                .status,
            0);
  DIR* pDir = opendir(m.In("d").c_str());
  ASSERT_NE(pDir, nullptr) << strerror(errno);
  std::vector<std::string> vecSeen;
  // The first read takes a part of the listing only.
  for (struct dirent* pe; vecSeen.size() < 10 && (pe = readdir(pDir)) != nullptr;) vecSeen.push_back(pe->d_name);
  // The names from the back of the directory are removed.
  std::vector<std::string> vecRemoved;
  for (int i = 999 + kFiles; i > 999 + kFiles - 500; --i) {
    vecRemoved.push_back("f" + std::to_string(i));
    ASSERT_EQ(unlink(m.In("d/" + vecRemoved.back()).c_str()), 0) << strerror(errno);
  }
  size_t uAfter = vecSeen.size();
  for (struct dirent* pe; (pe = readdir(pDir)) != nullptr;) vecSeen.push_back(pe->d_name);
  closedir(pDir);
  for (size_t i = uAfter; i < vecSeen.size(); ++i)
    EXPECT_EQ(std::find(vecRemoved.begin(), vecRemoved.end(), vecSeen[i]), vecRemoved.end()) << vecSeen[i];
  EXPECT_GE(vecSeen.size(), static_cast<size_t>(kFiles - 500));
  for (const std::string& sName : vecRemoved) {
    struct stat st {};
    EXPECT_EQ(stat(m.In("d/" + sName).c_str(), &st), -1) << sName;
  }
  for (const std::string& sName : vecSeen) {
    if (sName == "." || sName == "..") continue;
    struct stat st {};
    ASSERT_EQ(stat(m.In("d/" + sName).c_str(), &st), 0) << sName;
    EXPECT_EQ(st.st_size, 4) << sName;
  }
  EXPECT_EQ(m.Sh("ls mnt/d | wc -l").out, std::to_string(kFiles - 500) + "\n");
  EXPECT_EQ(m.Unmount(), 0) << m.Log();
  ExpectSound(m);
}

/*--------------------------------------------------------------------------
 * -o: the options of libfuse's connection and the kernel's caches
 *------------------------------------------------------------------------*/

// Each option the mount takes mounts, and the mount then copies a file in
// and out whole; each it does not take is refused in one line saying why,
// and nothing is mounted.
TEST(MountOptions, TakesTheConnectionAndCacheOptionsAndRefusesTheRest) {
  SKIP_WITHOUT_FUSE();
  const std::vector<std::string> accepted = {
      "writeback_cache",
      "max_write=65536",
      "max_readahead=131072,max_background=16",
      "max_threads=4",
      "kernel_cache",
      "no_kernel_cache",
      "entry_timeout=0.5,attr_timeout=2,negative_timeout=1",
      "entry_timeout=0,attr_timeout=0",
      "readdirplus=no",
      "readdirplus=yes",
      "readdirplus=auto,no_writeback_cache",
  };
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"nosuchoption", "FUSE refused"},
      {"direct_io", "FUSE refused"},
      {"readdirplus=maybe", "FUSE refused"},
      {"max_write=lots", "FUSE refused"},
      {"entry_timeout=x", "option 'entry_timeout=x' needs a number of seconds"},
      {"attr_timeout=-1", "option 'attr_timeout=-1' needs a number of seconds"},
      {"negative_timeout=", "needs a number of seconds"},
      {"max_threads=0", "option 'max_threads=0' needs a number of at least 1"},
      {"max_threads=many", "option 'max_threads=many' needs a number"},
  };
  Bytes data = SeededBytes(200000, 4);
  for (const std::string& sOption : accepted) {
    SCOPED_TRACE(sOption);
    MountFixture m;
    WriteFileBytes(m.dir.File("in"), data);
    ASSERT_TRUE(m.Start({"-o", sOption})) << m.Log();
    EXPECT_EQ(m.Sh("cp in mnt/f && cp mnt/f out && ls -l mnt/f").status, 0);
    EXPECT_TRUE(ReadFileBytes(m.dir.File("out")) == data);
    EXPECT_EQ(m.Unmount(), 0) << m.Log();
    EXPECT_EQ(ToolCat(m, "f"), data);
  }
  for (const auto& [sOption, sWhy] : refused) {
    SCOPED_TRACE(sOption);
    MountFixture m;
    RunResult r = m.ZemTool("mount -o " + sOption + " mnt");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(sWhy), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_FALSE(MountedAt(m.mnt));
  }
}

}  // namespace
