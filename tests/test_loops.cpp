// Walks over a tree that leads back into itself, and over a tree 30,000
// directories deep: every zemtool command that walks a tree, run as a
// program. On a loop (a crafted small image) each one ends, names the path
// where it met a directory again on one line and exits 1, and rm -r
// removes nothing; on the deep tree each one ends with memory that grows
// with the depth, not with its square. A host tree that reaches a
// directory twice through a symbolic link goes in once, with the link named.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "test_support.h"
#include "zem_tree.h"

using namespace zemtest;

namespace {

constexpr uint32_t kSmall = 64;  // sectors of the crafted images

// A run whose standard output is read as it comes, keeping only its end:
// a deep tree's listing runs to hundreds of megabytes.
struct Measured {
  int status = -1;
  std::string tail;  // the last kTail bytes of standard output
  std::string err;
  long lPeakKiB = 0;    // the largest resident size the program reached
  long lParentKiB = 0;  // the test's own when it started the program
};

// The resident size of this process. A child's peak counts what it shares
// with its parent before it starts the program (the kernel keeps the
// largest of the two), so a bound on it allows for the parent's.
long ResidentKiB() {
  std::string s = ReadFileText("/proc/self/status");
  size_t at = s.find("VmRSS:");
  return at == std::string::npos ? 0 : std::stol(s.substr(at + 6));
}
constexpr size_t kTail = 256 * 1024;

Measured RunMeasured(const std::string& dir, const std::vector<std::string>& args) {
  Measured m;
  m.lParentKiB = ResidentKiB();
  std::string errPath = dir + "/measured.err";
  int aiPipe[2];
  if (pipe(aiPipe) != 0) return m;
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    int iErr = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int iNull = open("/dev/null", O_RDONLY);
    dup2(iNull, 0);
    dup2(aiPipe[1], 1);
    dup2(iErr, 2);
    close(aiPipe[0]);
    std::vector<char*> v{const_cast<char*>(ZEMTOOL_BIN)};
    for (const std::string& s : args) v.push_back(const_cast<char*>(s.c_str()));
    v.push_back(nullptr);
    execv(v[0], v.data());
    _exit(127);
  }
  close(aiPipe[1]);
  char ac[1 << 16];
  ssize_t n;
  while ((n = read(aiPipe[0], ac, sizeof ac)) > 0) {
    m.tail.append(ac, static_cast<size_t>(n));
    if (m.tail.size() > 2 * kTail) m.tail.erase(0, m.tail.size() - kTail);
  }
  close(aiPipe[0]);
  int iStatus = 0;
  struct rusage ru {};
  wait4(pid, &iStatus, 0, &ru);
  m.status = ExitStatus(iStatus);
  m.lPeakKiB = ru.ru_maxrss;
  m.err = ReadFileText(errPath);
  return m;
}

bool Has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

size_t Count(const std::string& s, const std::string& part) {
  size_t n = 0;
  for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + 1)) ++n;
  return n;
}

/*--------------------------------------------------------------------------
 * Loops
 *------------------------------------------------------------------------*/

// The tree every loop is made in: /a (sector 19), /a/b (20), /a/b/f (21,
// "hi\n"), /a/g (22, "g\n"), /top (23, "top\n").
const Bytes& LoopBase() {
  static Bytes image;
  if (image.empty()) {
    RamVolume v(FormattedImage(kSmall));
    EXPECT_TRUE(bZEMMkDir(&zemtest::stZEMTestVolume, "a"));
    EXPECT_TRUE(bZEMCdDir(&zemtest::stZEMTestVolume, "a"));
    EXPECT_TRUE(bZEMMkDir(&zemtest::stZEMTestVolume, "b"));
    EXPECT_TRUE(bZEMCdDir(&zemtest::stZEMTestVolume, "b"));
    PutFile("f", Bytes{'h', 'i', '\n'});
    vZEMRootDir(&zemtest::stZEMTestVolume);
    EXPECT_TRUE(bZEMCdDir(&zemtest::stZEMTestVolume, "a"));
    PutFile("g", Bytes{'g', '\n'});
    vZEMRootDir(&zemtest::stZEMTestVolume);
    PutFile("top", Bytes{'t', 'o', 'p', '\n'});
    image = v.memory;
  }
  return image;
}

// The slot of a directory sector that holds the entry of that name.
ZEMDirEntry& EntryIn(Bytes& image, uint32_t ulSector, const char* pcName) {
  ZEMSector& st = SectorIn(image, ulSector);
  for (ZEMDirEntry& e : st.astEntries)
    if (e.ucType != SECTOR_FREE && strcmp(e.acName, pcName) == 0) return e;
  ADD_FAILURE() << "no entry " << pcName << " in sector " << ulSector;
  return st.astEntries[0];
}

struct LoopCase {
  const char* pcWhat;
  void (*pMake)(Bytes&);
  const char* pcEntry;   // the path where a walk meets a directory it is in
  const char* pcTarget;  // that directory
};

const LoopCase kLoops[] = {
    // One byte of /a/b's ".." changed: it is no link up, but a directory
    // ".x" below /a/b that is /a.
    {"'..' renamed", [](Bytes& m) { EntryIn(m, 20, "..").acName[1] = 'x'; }, "/a/b/.x", "/a"},
    // /a/b names /a's first sector: /a holds itself.
    {"entry names its parent", [](Bytes& m) { EntryIn(m, 19, "b").ulStartSector = 19; }, "/a/b", "/a"},
    // A directory of the root that is the root.
    {"entry names the root",
     [](Bytes& m) {
       ZEMDirEntry& e = EntryIn(m, 18, "top");
       e.ucType = SECTOR_DIRECTORY;
       e.ulStartSector = 18;
       e.ulLength = 0;
     },
     "/top", "/"},
};

struct LoopScratch {
  TempDir dir;
  std::string image = dir.File("loop.img");
  Bytes bytes;
  explicit LoopScratch(const LoopCase& c) : bytes(LoopBase()) {
    c.pMake(bytes);
    WriteFileBytes(image, bytes);
  }
  RunResult Run(const std::vector<std::string>& args) const {
    std::vector<std::string> v{"-f", image};
    v.insert(v.end(), args.begin(), args.end());
    return RunZemtool(dir.path, v);
  }
};

// The one line a walk gives where it meets a directory it is in.
std::string LoopLine(const LoopCase& c) {
  return std::string("'") + c.pcEntry + "' leads back to '" + c.pcTarget + "', a directory it lies in";
}

TEST(Loops, EveryReadingWalkEndsAndNamesThePathOnce) {
  for (const LoopCase& c : kLoops) {
    SCOPED_TRACE(c.pcWhat);
    LoopScratch s(c);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"tree"}, {"tree", "--json"}}) {
      SCOPED_TRACE(args.back());
      RunResult r = s.Run(args);
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_EQ(Count(r.err, "\n"), 1u) << r.err;
      EXPECT_TRUE(Has(r.err, LoopLine(c))) << r.err;
      EXPECT_TRUE(Has(r.out, args.size() == 1 ? " shown before\n" : "\"shown_before\": true}")) << r.out;
      // Every file is shown once (where /a/b names /a, /a/b/f is reached no more).
      size_t uShown = std::string(c.pcEntry) == "/a/b" ? 0 : 1;
      EXPECT_EQ(Count(r.out, "f  (file") + Count(r.out, "\"name\": \"f\""), uShown) << r.out;
    }
    // get -r copies every file once, the loop's entry left out. It names
    // the loop once; any other line is the directory's damage as check
    // finds it, which fails the copy too.
    RunResult r = s.Run({"get", "-r", "/", s.dir.File("out")});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(Count(r.err, LoopLine(c)), 1u) << r.err;
    EXPECT_EQ(Count(r.err, "\n"), 1u + Count(r.err, "' is damaged: ")) << r.err;
    if (std::string(c.pcEntry) != "/a/b") {
      EXPECT_EQ(ReadFileText(s.dir.File("out/a/b/f")), "hi\n");
    }
    EXPECT_EQ(ReadFileText(s.dir.File("out/a/g")), "g\n");
    EXPECT_FALSE(FileExists(s.dir.File("out") + c.pcEntry + "/a"));
    // The check sees the loop and names it.
    r = s.Run({"check"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(Has(r.out, c.pcEntry)) << r.out;
    EXPECT_EQ(s.Run({"info"}).status, 0);
    EXPECT_EQ(ReadFileBytes(s.image), s.bytes) << "a reading walk wrote to the image";
  }
}

// rm -r of a tree that loops removes nothing (removing through the loop
// would free chains that entries outside still name); repair mends the
// loop, and rm -r then removes the tree.
TEST(Loops, RmOfALoopingTreeRemovesNothingUntilRepaired) {
  for (const LoopCase& c : kLoops) {
    SCOPED_TRACE(c.pcWhat);
    LoopScratch s(c);
    // Where /top is the root, the walk of /top meets it again as /top/top.
    bool bRoot = std::string(c.pcTarget) == "/";
    RunResult r = s.Run({"rm", "-r", bRoot ? c.pcEntry : "/a"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(Count(r.err, "\n"), 1u) << r.err;
    EXPECT_TRUE(Has(r.err, bRoot ? "'/top/top' leads back to '/top', a directory it lies in" : LoopLine(c))) << r.err;
    EXPECT_TRUE(Has(r.err, "nothing removed")) << r.err;
    EXPECT_EQ(ReadFileBytes(s.image), s.bytes);
    (void)s.Run({"check", "--repair"});
    r = s.Run({"check"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(s.Run({"cat", "/a/g"}).out, "g\n");
    if (std::string(c.pcEntry) != "/a/b") {
      EXPECT_EQ(s.Run({"cat", "/a/b/f"}).out, "hi\n");
    }
    r = s.Run({"rm", "-r", "/a"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(s.Run({"check"}).status, 0);
    EXPECT_EQ(s.Run({"cat", "/a/g"}).status, 1);
  }
}

// One directory named by two entries is walked once; the second entry is
// named as a directory reached before.
TEST(Loops, ADirectoryNamedTwiceIsWalkedOnce) {
  Bytes image = LoopBase();
  // /top becomes a second entry of /a/b.
  ZEMDirEntry& e = EntryIn(image, 18, "top");
  e.ucType = SECTOR_DIRECTORY;
  e.ulStartSector = 20;
  e.ulLength = 0;
  TempDir dir;
  WriteFileBytes(dir.File("two.img"), image);
  RunResult r = RunZemtool(dir.path, {"-f", "two.img", "tree"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r.err, "'/top' names a directory reached before by another path")) << r.err;
  EXPECT_EQ(Count(r.out, "f  (file"), 1u) << r.out;
  r = RunZemtool(dir.path, {"-f", "two.img", "get", "-r", "/", "out"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(ReadFileText(dir.File("out/a/b/f")), "hi\n");
  EXPECT_FALSE(FileExists(dir.File("out/top")));
  r = RunZemtool(dir.path, {"-f", "two.img", "rm", "-r", "/"});
  EXPECT_EQ(r.status, 1);
}

// One byte of a directory entry's start sector or name changed at random
// in a small tree of nested directories: every walk ends by itself (never
// by a signal or a sanitizer), with 0 or 1, and loops are among what the
// bytes make.
TEST(Loops, RandomEntryBytesNeverHangOrCrashAWalk) {
  Bytes base;
  std::vector<uint32_t> vecDirSectors{18};
  {
    RamVolume v(FormattedImage(kSmall));
    for (const std::vector<std::string>& vecPath :
         std::vector<std::vector<std::string>>{{"a"}, {"a", "b"}, {"a", "b", "c"}, {"a", "d"}, {"e"}, {"e", "f"}}) {
      vZEMRootDir(&zemtest::stZEMTestVolume);
      for (size_t k = 0; k + 1 < vecPath.size(); ++k) ASSERT_TRUE(bZEMCdDir(&zemtest::stZEMTestVolume, vecPath[k].c_str()));
      ASSERT_TRUE(bZEMMkDir(&zemtest::stZEMTestVolume, vecPath.back().c_str()));
      ASSERT_TRUE(bZEMCdDir(&zemtest::stZEMTestVolume, vecPath.back().c_str()));
      vecDirSectors.push_back(zemtest::stZEMTestVolume.stCurrentDir.ulStartSector);
      PutFile("x", Bytes{'x'});
    }
    base = v.memory;
  }
  TempDir dir;
  uint32_t x = 12345;
  auto Next = [&x](uint32_t n) {
    x = x * 1103515245u + 12345;
    return (x >> 8) % n;
  };
  size_t uLoops = 0;
  constexpr int kTrials = 60;
  for (int i = 0; i < kTrials; ++i) {
    Bytes image = base;
    ZEMSector& st = SectorIn(image, vecDirSectors[Next(static_cast<uint32_t>(vecDirSectors.size()))]);
    ZEMDirEntry& e = st.astEntries[Next(3)];
    // The start sector's low byte to a directory's, or a byte of the name.
    if (Next(2) == 0) e.ulStartSector = vecDirSectors[Next(static_cast<uint32_t>(vecDirSectors.size()))];
    else e.acName[Next(3)] ^= static_cast<char>(1 + Next(127));
    WriteFileBytes(dir.File("r.img"), image);
    SCOPED_TRACE("trial " + std::to_string(i));
    for (const char* pcCommand : {"tree", "tree --json", "get -r / out", "rm -r /a /e", "check"}) {
      RunResult r = RunCommand(dir.path, "rm -rf out; timeout 60 " + kZemtoolCommand + " -f r.img " + pcCommand);
      EXPECT_LE(r.status, 1) << pcCommand << ": " << r.err;
      if (Has(r.err, "a loop, not followed")) ++uLoops;
    }
  }
  EXPECT_GT(uLoops, 0u);
}

// The file system's own walk up, by the ".." entries, before it moves a
// directory: where they lead round in a ring that passes neither the moved
// directory nor the root, the move is refused and nothing changes.
TEST(Loops, AMoveIntoARingOfParentLinksIsRefused) {
  Bytes image = LoopBase();
  // /a/b's ".." names /a/b itself, and /a's names /a/b.
  EntryIn(image, 20, "..").ulStartSector = 20;
  EntryIn(image, 19, "..").ulStartSector = 20;
  RamVolume v(image);
  ASSERT_TRUE(bZEMMkDir(&zemtest::stZEMTestVolume, "x"));
  Bytes before = v.memory;
  EXPECT_EQ(ucZEMMove(&zemtest::stZEMTestVolume, ZEM_NONE, "x", 1, 20, "x"), ZEM_TREE_INTO_ITSELF);
  EXPECT_EQ(ucZEMMove(&zemtest::stZEMTestVolume, ZEM_NONE, "x", 1, 19, "x"), ZEM_TREE_INTO_ITSELF);
  EXPECT_EQ(v.memory, before);
  // A file is no directory to walk up from: it moves.
  EXPECT_EQ(ucZEMMove(&zemtest::stZEMTestVolume, ZEM_NONE, "top", 0, 20, "top"), ZEM_TREE_OK);
}

/*--------------------------------------------------------------------------
 * Depth
 *------------------------------------------------------------------------*/

constexpr uint32_t kDepth = 30000;
constexpr uint32_t kDeepSectors = 32768;
// Most memory a walk of the deep tree may take: a few dozen bytes per level
// and a word per sector, with room for the sanitizers. A walk whose memory
// grows with the square of the depth (the path of every directory on the
// way kept whole) takes gigabytes.
constexpr long kDeepKiB = 512 * 1024;

// /a/a/.../a, kDepth directories, with a file "f" in the first, in the
// 1000th and in the deepest.
const Bytes& DeepImage() {
  static Bytes image;
  if (image.empty()) {
    RamVolume v(FormattedImage(kDeepSectors));
    for (uint32_t i = 1; i <= kDepth; ++i) {
      if (!bZEMMkDir(&zemtest::stZEMTestVolume, "a") || !bZEMCdDir(&zemtest::stZEMTestVolume, "a")) {
        ADD_FAILURE() << "mkdir at depth " << i;
        break;
      }
      if (i == 1 || i == 1000 || i == kDepth) PutFile("f", Bytes{'d', '\n'});
    }
    image = v.memory;
  }
  return image;
}

struct DeepScratch {
  TempDir dir;
  std::string image = dir.File("deep.img");
  DeepScratch() { WriteFileBytes(image, DeepImage()); }
  Measured Run(const std::vector<std::string>& args) const {
    std::vector<std::string> v{"-f", image};
    v.insert(v.end(), args.begin(), args.end());
    return RunMeasured(dir.path, v);
  }
};

TEST(Depth, EveryReadingWalkOfThirtyThousandLevelsEndsInBoundedMemory) {
  DeepScratch s;
  Measured m = s.Run({"tree"});
  EXPECT_EQ(m.status, 0) << m.err;
  EXPECT_LE(m.lPeakKiB, kDeepKiB + m.lParentKiB);
  std::string sDeepest = std::string(2 * kDepth + 2, ' ') + "f  (file, 2 bytes";
  EXPECT_TRUE(Has(m.tail, sDeepest)) << m.tail.substr(m.tail.size() > 200 ? m.tail.size() - 200 : 0);

  m = s.Run({"tree", "--json"});
  EXPECT_EQ(m.status, 0) << m.err;
  EXPECT_LE(m.lPeakKiB, kDeepKiB + m.lParentKiB);
  // The deepest file, then every directory closed.
  EXPECT_TRUE(Has(m.tail, "/a/a/f\", \"kind\": \"file\", \"type\": 3, \"length\": 2, \"start_sector\": "));
  std::string sClose;
  for (uint32_t i = 0; i < 100; ++i) sClose += "]}";
  EXPECT_EQ(m.tail.substr(m.tail.size() - sClose.size() - 1), sClose + "\n");

  m = s.Run({"check"});
  EXPECT_EQ(m.status, 0) << m.tail;
  EXPECT_TRUE(Has(m.tail, "sound; 3 files in " + std::to_string(kDepth + 1) + " directories")) << m.tail;
  EXPECT_LE(m.lPeakKiB, kDeepKiB + m.lParentKiB);
  m = s.Run({"info"});
  EXPECT_EQ(m.status, 0) << m.err;
  EXPECT_LE(m.lPeakKiB, kDeepKiB + m.lParentKiB);
}

// get -r copies as deep as the host takes paths, then names the one
// directory it cannot make: the rest lies below it.
TEST(Depth, GetOfThirtyThousandLevelsCopiesWhatTheHostTakes) {
  DeepScratch s;
  Measured m = s.Run({"get", "-r", "/a", s.dir.File("out")});
  EXPECT_EQ(m.status, 1);
  EXPECT_EQ(Count(m.err, "\n"), 1u) << m.err.substr(0, 300);
  EXPECT_TRUE(Has(m.err, "File name too long")) << m.err.substr(0, 300);
  EXPECT_EQ(ReadFileText(s.dir.File("out/f")), "d\n");
  EXPECT_LE(m.lPeakKiB, kDeepKiB + m.lParentKiB);
  std::string sThousand = s.dir.File("out");
  for (uint32_t i = 1; i < 1000; ++i) sThousand += "/a";
  EXPECT_EQ(ReadFileText(sThousand + "/f"), "d\n");
}

// mv looks up through every ".." above the target before it moves a
// directory: never into itself, however deep; then the deepest directory
// moves to the root, and rm -r removes both trees.
TEST(Depth, MvAndRmOfThirtyThousandLevels) {
  DeepScratch s;
  std::string sDeepest;
  for (uint32_t i = 0; i < kDepth; ++i) sDeepest += "/a";
  Measured m = s.Run({"mv", "/a", sDeepest + "/"});
  EXPECT_EQ(m.status, 1);
  EXPECT_TRUE(Has(m.err, "a directory cannot move into itself or below itself")) << m.err.substr(m.err.size() - 200);
  m = s.Run({"mv", sDeepest, "/z"});
  EXPECT_EQ(m.status, 0) << m.err.substr(0, 200);
  EXPECT_EQ(s.Run({"cat", "/z/f"}).tail, "d\n");
  m = s.Run({"rm", "-r", "/a", "/z"});
  EXPECT_EQ(m.status, 0) << m.err;
  EXPECT_LE(m.lPeakKiB, kDeepKiB + m.lParentKiB);
  m = s.Run({"check"});
  EXPECT_EQ(m.status, 0) << m.tail;
  EXPECT_TRUE(Has(m.tail, "sound; 0 files in 1 directory")) << m.tail;
}

// The root's entry of the deep tree lost: its 30,000 directories are
// orphans, more than one repair gathers. Repair keeps what it cannot
// gather (before, it erased it), and what it enters reaches the rest: every
// directory and file is back, below /lost+found.
TEST(Depth, RepairOfThirtyThousandOrphanedLevelsKeepsThemAll) {
  DeepScratch s;
  Bytes image = DeepImage();
  ZEMDirEntry& e = EntryIn(image, 18, "a");
  memset(&e, 0xFF, sizeof e);
  WriteFileBytes(s.image, image);
  Measured m = s.Run({"check", "--repair"});
  EXPECT_EQ(m.status, 1) << m.tail;  // all mended
  EXPECT_TRUE(Has(m.tail, "the rest are kept for the next")) << m.tail;
  m = s.Run({"check"});
  EXPECT_EQ(m.status, 0) << m.tail;
  EXPECT_TRUE(Has(m.tail, "sound; 3 files in " + std::to_string(kDepth + 2) + " directories")) << m.tail;
  std::string sDeepest = "/lost+found/1";
  for (uint32_t i = 1; i < kDepth; ++i) sDeepest += "/a";
  EXPECT_EQ(s.Run({"cat", sDeepest + "/f"}).tail, "d\n");
}

// A held signal ends a long reading walk between two entries.
TEST(Depth, SigtermEndsATreeWalkInFlight) {
  DeepScratch s;
  for (const char* pcMode : {"--json", ""}) {
    SCOPED_TRACE(pcMode);
    std::vector<std::string> args{ZEMTOOL_BIN, "-f", s.image, "tree"};
    if (*pcMode) args.push_back(pcMode);
    int aiPipe[2];
    ASSERT_EQ(pipe(aiPipe), 0);
    pid_t pid = fork();
    if (pid == 0) {
      dup2(aiPipe[1], 1);
      close(aiPipe[0]);
      std::vector<char*> v;
      for (std::string& a : args) v.push_back(a.data());
      v.push_back(nullptr);
      execv(v[0], v.data());
      _exit(127);
    }
    close(aiPipe[1]);
    // Once it has printed, it is in the walk; then the pipe is drained
    // until the program ends.
    char ac[1 << 16];
    ASSERT_GT(read(aiPipe[0], ac, sizeof ac), 0);
    kill(pid, SIGTERM);
    while (read(aiPipe[0], ac, sizeof ac) > 0) {
    }
    close(aiPipe[0]);
    EXPECT_EQ(WaitExit(pid), 128 + SIGTERM);
  }
}

/*--------------------------------------------------------------------------
 * Host trees
 *------------------------------------------------------------------------*/

// A host directory reached twice (a link to a directory above it, a link to
// a directory beside it): put -r and build take each directory once and
// name the path that leads back; nothing of the link goes in.
TEST(HostLoops, PutAndBuildTakeEachHostDirectoryOnce) {
  TempDir dir;
  std::string t = dir.File("t");
  ASSERT_EQ(mkdir(t.c_str(), 0777), 0);
  ASSERT_EQ(mkdir((t + "/d").c_str(), 0777), 0);
  WriteFileText(t + "/d/f", "f\n");
  ASSERT_EQ(symlink("..", (t + "/d/up").c_str()), 0);
  ASSERT_EQ(mkdir((t + "/e").c_str(), 0777), 0);
  ASSERT_EQ(symlink("../d", (t + "/e/side").c_str()), 0);
  RunResult r = RunZemtool(dir.path, {"-f", "b.img", "build", "--sectors", "200", "t"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(Has(r.err, "'t/d/up' leads back to 't', a directory it lies in")) << r.err;
  EXPECT_TRUE(Has(r.err, "'t/e/side' is the directory 't/d' again")) << r.err;
  EXPECT_FALSE(FileExists(dir.File("b.img")));

  ASSERT_EQ(RunZemtool(dir.path, {"-f", "p.img", "format", "--sectors", "200"}).status, 0);
  r = RunZemtool(dir.path, {"-f", "p.img", "put", "-r", "t", "/"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(Has(r.err, "'t/d/up' leads back to 't', a directory it lies in")) << r.err;
  r = RunZemtool(dir.path, {"-f", "p.img", "tree"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Count(r.out, "f  (file"), 1u) << r.out;
  EXPECT_FALSE(Has(r.out, "up/")) << r.out;
  EXPECT_FALSE(Has(r.out, "side/")) << r.out;
  EXPECT_EQ(RunZemtool(dir.path, {"-f", "p.img", "check"}).status, 0);
}

}  // namespace
