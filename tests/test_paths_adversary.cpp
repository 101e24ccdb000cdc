// Faults found by trying the path resolver and the tree walks as a hostile
// user would: a directory that two entries share on a damaged volume, which
// rm -r removed through the entry that is not its own (taking the other
// path's files with it, exit 0), and a host destination holding symbolic
// links, through which get wrote outside the destination.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

using namespace zemtest;

namespace {

constexpr uint32_t kSmall = 64;  // sectors of the crafted images

// /a holding the directory b (with the file f) and the file g; /z holding
// the file zf.
struct Base {
  Bytes image;
  uint32_t ulA = 0, ulB = 0, ulZ = 0;  // first sectors of /a, /a/b, /z
};

const Base& SharedBase() {
  static Base b;
  if (b.image.empty()) {
    RamVolume v(FormattedImage(kSmall));
    uint32_t ulRoot = ulZEMGetRootDirSector(&zemtest::stZEMTestVolume);
    EXPECT_TRUE(bZEMMkDir(&zemtest::stZEMTestVolume, "a"));
    EXPECT_TRUE(bZEMMkDir(&zemtest::stZEMTestVolume, "z"));
    EXPECT_TRUE(bZEMCdDir(&zemtest::stZEMTestVolume, "a"));
    PutFile("g", Bytes{'g', '\n'});
    EXPECT_TRUE(bZEMMkDir(&zemtest::stZEMTestVolume, "b"));
    EXPECT_TRUE(bZEMCdDir(&zemtest::stZEMTestVolume, "b"));
    PutFile("f", Bytes{'f', '\n'});
    vZEMRootDir(&zemtest::stZEMTestVolume);
    EXPECT_TRUE(bZEMCdDir(&zemtest::stZEMTestVolume, "z"));
    PutFile("zf", Bytes{'z', 'f', '\n'});
    b.ulA = stZEMFindFile(&zemtest::stZEMTestVolume, ulRoot, "a", 1).ulStartSector;
    b.ulZ = stZEMFindFile(&zemtest::stZEMTestVolume, ulRoot, "z", 1).ulStartSector;
    b.ulB = stZEMFindFile(&zemtest::stZEMTestVolume, b.ulA, "b", 1).ulStartSector;
    b.image = v.memory;
  }
  return b;
}

// A new directory entry sName in the directory whose first sector is
// ulDir, naming the directory that starts at ulTarget: two entries then
// share that directory, as a damaged volume may have them.
void AddSharedEntry(Bytes& image, uint32_t ulDir, const char* pcName, uint32_t ulTarget) {
  ZEMSector& st = SectorIn(image, ulDir);
  for (ZEMDirEntry& e : st.astEntries) {
    if (e.ucType != SECTOR_FREE) continue;
    memset(&e, 0, sizeof e);
    e.ulFileNumber = SectorOf(image, ulTarget).stHeader.ulFileNumber;
    e.ulStartSector = ulTarget;
    e.ucType = SECTOR_DIRECTORY;
    strncpy(e.acName, pcName, sizeof e.acName - 1);
    return;
  }
  ADD_FAILURE() << "no free slot in sector " << ulDir;
}

struct Scratch {
  TempDir dir;
  std::string image = dir.File("img");
  RunResult Run(const std::vector<std::string>& args) const {
    std::vector<std::string> v{"-f", image};
    v.insert(v.end(), args.begin(), args.end());
    return RunZemtool(dir.path, v);
  }
};

}  // namespace

// rm -r of a tree that holds an entry of a directory another entry names
// as well, and rm -r of that entry itself: the directory's link up names
// the directory of its own entry, so the other is not its own. Removing
// through it freed the other path's files and exited 0; now nothing is
// removed, the line names the entry, and after repair the same rm -r
// removes its own tree only.
TEST(SharedDirectories, RmRemovesNothingThroughAnEntryThatIsNotTheDirectorysOwn) {
  const Base& b = SharedBase();
  struct Case {
    const char* pcWhat;
    uint32_t Base::*pHolder;  // the directory that gets the second entry
    const char* pcName;
    uint32_t Base::*pTarget;  // the directory it names
    const char* pcRemoved;    // what rm -r is asked to remove
    const char* pcShared;     // the entry the line names ("it": the operand)
    const char* pcKept;       // a file of the shared directory, there after the refusal
    const char* pcKeptText;   // its bytes
  };
  const Case kCases[] = {
      {"/z/sh names /a; rm -r /z", &Base::ulZ, "sh", &Base::ulA, "/z", "'/z/sh'", "/a/g", "g\n"},
      {"/z/sh names /a; rm -r /z/sh", &Base::ulZ, "sh", &Base::ulA, "/z/sh", "it", "/a/b/f", "f\n"},
      {"/a/b/zz names /z; rm -r /a", &Base::ulB, "zz", &Base::ulZ, "/a", "'/a/b/zz'", "/z/zf", "zf\n"},
      {"/a/b/zz names /z; rm -r /a/b", &Base::ulB, "zz", &Base::ulZ, "/a/b", "'/a/b/zz'", "/z/zf", "zf\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pcWhat);
    Scratch s;
    Bytes image = b.image;
    AddSharedEntry(image, b.*c.pHolder, c.pcName, b.*c.pTarget);
    WriteFileBytes(s.image, image);
    RunResult r = s.Run({"rm", "-r", c.pcRemoved});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("zemtool: rm: cannot remove '") + c.pcRemoved + "': " + c.pcShared +
                         " names a directory whose link up leads elsewhere: one shared with another entry (a "
                         "damaged volume); nothing removed (zemtool -f " +
                         s.image + " check --repair mends it)\n");
    EXPECT_TRUE(ReadFileBytes(s.image) == image) << s.Run({"tree"}).out;
    EXPECT_EQ(s.Run({"cat", c.pcKept}).out, c.pcKeptText);

    // Repair drops the entry that has no chain of its own; then rm -r
    // removes what is the operand's and nothing else.
    ASSERT_EQ(s.Run({"check", "--repair"}).status, 1);  // problems found, all mended
    if (std::string(c.pcShared) == "it") continue;  // the operand is gone with its entry
    r = s.Run({"rm", "-r", c.pcRemoved});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(s.Run({"check"}).status, 0) << s.Run({"check"}).out;
    EXPECT_EQ(s.Run({"cat", c.pcKept}).out, c.pcKeptText);
  }
}

// rmdir of an entry that names another entry's empty directory freed
// that directory's chain, leaving its own entry on a free sector (exit 0).
TEST(SharedDirectories, RmdirOfAnEntryThatIsNotTheDirectorysOwnIsRefused) {
  Bytes image;
  uint32_t ulZ = 0, ulQ = 0;
  {
    RamVolume v(FormattedImage(kSmall));
    uint32_t ulRoot = ulZEMGetRootDirSector(&zemtest::stZEMTestVolume);
    EXPECT_TRUE(bZEMMkDir(&zemtest::stZEMTestVolume, "z"));
    EXPECT_TRUE(bZEMMkDir(&zemtest::stZEMTestVolume, "q"));
    ulZ = stZEMFindFile(&zemtest::stZEMTestVolume, ulRoot, "z", 1).ulStartSector;
    ulQ = stZEMFindFile(&zemtest::stZEMTestVolume, ulRoot, "q", 1).ulStartSector;
    image = v.memory;
  }
  AddSharedEntry(image, ulZ, "e", ulQ);
  Scratch s;
  WriteFileBytes(s.image, image);
  RunResult r = s.Run({"rmdir", "/z/e"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "zemtool: rmdir: cannot remove '/z/e': it names a directory whose link up leads elsewhere: one "
            "shared with another entry (a damaged volume); nothing removed (zemtool -f " +
                s.image + " check --repair mends it)\n");
  EXPECT_TRUE(ReadFileBytes(s.image) == image);
  r = s.Run({"rmdir", "/q"});  // the directory's own entry
  EXPECT_EQ(r.status, 0) << r.err;
}

// get into a host directory that holds symbolic links where the copy's
// files and directories go: each such path is refused and named, what
// lies elsewhere is copied, and nothing is written where the link leads
// (cp(1) refuses a directory over a link and a write through a dangling
// one). The destination named on the command line may itself be a link:
// the user chose where it leads.
TEST(HostDestinations, GetWritesNothingThroughALinkInTheDestination) {
  const Base& b = SharedBase();
  struct Case {
    const char* pcWhat;
    std::vector<std::string> vecMake;  // relative to the scratch directory: "d PATH", or "l PATH TARGET"
    std::vector<std::string> vecArgs;
    int iStatus;
    std::string sErr;
    std::vector<std::string> vecThere;  // host paths the copy makes
  };
  const std::string kRefused = "': it is a symbolic link, which may lead outside the destination; skipped\n";
  const Case kCases[] = {
      {"a directory of the tree is a link",
       {"d out", "l out/a ../elsewhere"},
       {"get", "-r", "/a", "out"},
       1,
       "zemtool: get: cannot write host path 'out/a" + kRefused,
       {}},
      {"a directory below it is a link",
       {"d out/a", "l out/a/b ../../elsewhere"},
       {"get", "-r", "/a", "out"},
       1,
       "zemtool: get: cannot write host path 'out/a/b" + kRefused,
       {"out/a/g"}},
      {"a file is a dangling link",
       {"d out/a", "l out/a/g ../../elsewhere/g"},
       {"get", "-r", "/a", "out/"},
       1,
       "zemtool: get: cannot write host path 'out/a/g" + kRefused,
       {"out/a/b/f"}},
      {"a file got into a directory is a link",
       {"d out", "l out/g ../elsewhere/g"},
       {"get", "/a/g", "out"},
       1,
       "zemtool: get: cannot write host path 'out/g" + kRefused,
       {}},
      {"the destination itself is a link", {"l out elsewhere"}, {"get", "-r", "/a/b", "out"}, 0, "", {"elsewhere/b/f"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pcWhat);
    Scratch s;
    WriteFileBytes(s.image, b.image);
    mkdir(s.dir.File("elsewhere").c_str(), 0777);
    for (const std::string& sMake : c.vecMake) {
      std::string sPath = sMake.substr(2, sMake.find(' ', 2) - 2);
      if (sMake[0] == 'd') std::filesystem::create_directories(s.dir.File(sPath));
      else ASSERT_EQ(symlink(sMake.substr(3 + sPath.size()).c_str(), s.dir.File(sPath).c_str()), 0);
    }
    RunResult r = s.Run(c.vecArgs);
    EXPECT_EQ(r.status, c.iStatus);
    EXPECT_EQ(r.err, c.sErr);
    for (const std::string& sThere : c.vecThere) EXPECT_TRUE(FileExists(s.dir.File(sThere))) << sThere;
    if (std::string(c.pcWhat) != "the destination itself is a link") {
      EXPECT_TRUE(std::filesystem::is_empty(s.dir.File("elsewhere")));
    }
  }
}

// put -r of a host path whose last part is "." or "..": the copy takes the
// name of the directory it stands for, as get -r names a copy of /d/e/..
// by d. It made a volume directory "." or ".." (a name no path reaches,
// and ".." a second link up), and what went "into" /z/.. landed in the
// root.
TEST(HostSources, PutOfDotOrDotDotTakesTheDirectorysOwnName) {
  struct Case {
    const char* pcSource;  // relative to the scratch directory's in/sub
    std::string sTree;     // tree /z afterwards
  };
  const std::string kSub = "/z  (dir, sector 3)\n  sub/  (dir, sector 4)\n    y  (file, 1 bytes, sector 5)\n";
  const std::string kIn =
      "/z  (dir, sector 3)\n  in/  (dir, sector 4)\n    sub/  (dir, sector 5)\n      y  (file, 1 bytes, sector "
      "6)\n    x  (file, 1 bytes, sector 7)\n";
  const Case kCases[] = {{".", kSub}, {"./", kSub}, {"..", kIn}, {"../.", kIn}, {"../sub/..", kIn}, {"..//", kIn}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pcSource);
    TempDir d;
    std::filesystem::create_directories(d.File("in/sub"));
    WriteFileText(d.File("in/x"), "x");
    WriteFileText(d.File("in/sub/y"), "y");
    std::string image = d.File("img");
    ASSERT_EQ(RunZemtool(d.path, {"-f", image, "format", "--sectors", "64", "--files", "50"}).status, 0);
    ASSERT_EQ(RunZemtool(d.path, {"-f", image, "mkdir", "/z"}).status, 0);
    RunResult r = RunZemtool(d.File("in/sub"), {"-f", image, "put", "-r", c.pcSource, "/z"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(RunZemtool(d.path, {"-f", image, "tree", "/z"}).out, c.sTree);
    EXPECT_EQ(RunZemtool(d.path, {"-f", image, "ls", "/"}).out, "dir           0       3  z\n");
    EXPECT_EQ(RunZemtool(d.path, {"-f", image, "check"}).status, 0);
  }
  TempDir d;
  std::string image = d.File("img");
  ASSERT_EQ(RunZemtool(d.path, {"-f", image, "format", "--sectors", "64", "--files", "50"}).status, 0);
  RunResult r = RunZemtool(d.path, {"-f", image, "put", "-r", "/", "/"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zemtool: put: '/' has no name to take in '/': give the volume path it goes to\n");
}

// A host name holding a '\': on the volume the character separates a
// path's parts, so an entry of that name is one no path names (cat, rm and
// the console reach it not; the mount refuses to make one). put, put -r and
// build took such names in; now each is named and left out, and build
// leaves no image, as for a name too long.
TEST(HostSources, ANameWithABackslashIsRefused) {
  TempDir d;
  std::filesystem::create_directories(d.File("t/d\\e"));
  WriteFileText(d.File("t/a\\b"), "1");
  WriteFileText(d.File("t/d\\e/f"), "2");
  WriteFileText(d.File("t/ok"), "3");
  std::string image = d.File("img");
  ASSERT_EQ(RunZemtool(d.path, {"-f", image, "format", "--sectors", "64", "--files", "50"}).status, 0);
  const std::string kA = "'t/a\\b': a volume name cannot hold '\\', which separates the parts of a volume path\n";
  const std::string kD = "'t/d\\e': a volume name cannot hold '\\', which separates the parts of a volume path\n";

  RunResult r = RunZemtool(d.path, {"-f", image, "put", "-r", "t", "/"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zemtool: put: " + kA + "zemtool: put: " + kD);
  EXPECT_EQ(RunZemtool(d.path, {"-f", image, "ls", "/t"}).out,
            "dir           0       2  ..\nfile          1       4  ok\n");

  r = RunZemtool(d.path, {"-f", image, "put", "t/a\\b", "/"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zemtool: put: " + kA);
  EXPECT_EQ(RunZemtool(d.path, {"-f", image, "check"}).out, image + ": sound; 1 file in 2 directories\n");

  r = RunZemtool(d.path, {"-f", d.File("built.img"), "build", "--sectors", "64", "t"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zemtool: build: " + kA + "zemtool: build: " + kD + "zemtool: build: nothing built\n");
  EXPECT_FALSE(FileExists(d.File("built.img")));
}

// A trailing separator, "." or ".." after a file's name: rm, mv and get
// said "no file or directory" of a file that is there; the line says
// what stands there instead, as cat's does.
TEST(DotPathMessages, AFileNamedAsADirectoryIsCalledAFile) {
  const Base& b = SharedBase();
  const std::vector<std::vector<std::string>> kRuns = {
      {"rm", "/a/g/"}, {"rm", "-r", "/a/b/../g/"}, {"mv", "/a/g/", "/z"}, {"get", "/a/g//", "out"}};
  for (const std::vector<std::string>& args : kRuns) {
    SCOPED_TRACE(args[0] + " " + args[args.size() > 2 && args[1] == "-r" ? 2 : 1]);
    Scratch s;
    WriteFileBytes(s.image, b.image);
    RunResult r = s.Run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zemtool: " + args[0] + ": '/a/g' is a file, not a directory\n");
    EXPECT_TRUE(ReadFileBytes(s.image) == b.image);
    EXPECT_FALSE(FileExists(s.dir.File("out")));
  }
}

// put -r of a host tree as deep as host paths go (4096 bytes: 2,047
// levels of one letter): the copy went down by recursion with a copy of
// the volume path at every level, 150 MB at this depth where the tree
// read takes a tenth of it. One path, grown and cut back, keeps the peak
// near what the read takes (16 MB; under the sanitizers 80).
TEST(HostSources, PutOfAHostTreeAsDeepAsPathsGoKeepsMemoryNearTheDepth) {
  TempDir d;
  std::string sPath = d.File("t");
  ASSERT_EQ(mkdir(sPath.c_str(), 0777), 0);
  int iDepth = 0;
  while (sPath.size() + 2 < PATH_MAX - 8 && mkdir((sPath + "/d").c_str(), 0777) == 0) sPath += "/d", ++iDepth;
  WriteFileText(sPath + "/f", "f");
  std::string image = d.File("img");
  ASSERT_EQ(RunZemtool(d.path, {"-f", image, "format", "--sectors", "6000", "--files", "5000"}).status, 0);
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(d.path.c_str()) != 0) _exit(126);
    int iNull = open("/dev/null", O_RDWR);
    dup2(iNull, 1);
    dup2(iNull, 2);
    execl(ZEMTOOL_BIN, ZEMTOOL_BIN, "-f", image.c_str(), "put", "-r", "t", "/", static_cast<char*>(nullptr));
    _exit(127);
  }
  int iStatus = 0;
  struct rusage ru {};
  wait4(pid, &iStatus, 0, &ru);
  EXPECT_EQ(ExitStatus(iStatus), 0);
  EXPECT_LE(ru.ru_maxrss, 100 * 1024) << "KiB at depth " << iDepth;
  RunResult r = RunZemtool(d.path, {"-f", image, "check"});
  EXPECT_EQ(r.out, image + ": sound; 1 file in " + std::to_string(iDepth + 2) + " directories\n");
}
