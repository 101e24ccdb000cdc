// zemtool's bulk commands and the mount keep a directory index by default
// and walk with --no-index: both ways must write the same image byte for
// byte, print the same and give the same host files back. Each step runs on
// two copies of one image, one with the index and one without, and the two
// are compared after every step. The mount's half is skipped where FUSE is
// missing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mount_support.h"
#include "test_support.h"

using namespace zemtest;

namespace {

// A host tree of many small files over a few levels: one directory that
// grows the volume's directory past several sectors, names one byte apart,
// empty files and an empty directory.
std::string MakeHostTree(const TempDir& host) {
  std::string src = host.File("src");
  for (const char* pc : {"", "/sub", "/sub/deep", "/empty"}) mkdir((src + pc).c_str(), 0755);
  for (int i = 0; i < 70; ++i)
    WriteFileBytes(src + "/f" + std::to_string(i), SeededBytes(static_cast<size_t>(i * 37 % 1500), i));
  WriteFileBytes(src + "/abcdefghijklmnopq", SeededBytes(10, 1));
  WriteFileBytes(src + "/abcdefghijklmnopr", SeededBytes(11, 2));
  for (int i = 0; i < 20; ++i) WriteFileBytes(src + "/sub/s" + std::to_string(i), SeededBytes(600, 100 + i));
  WriteFileBytes(src + "/sub/deep/leaf", SeededBytes(3000, 7));
  return src;
}

// Two scratch directories, each with a copy of one image as zem.dat (and
// other.dat): the first worked on with the index, the second without.
struct Pair {
  TempDir a, b;
  explicit Pair(const Bytes& image) {
    for (TempDir* p : {&a, &b}) {
      WriteFileBytes(p->File("zem.dat"), image);
      WriteFileBytes(p->File("other.dat"), image);
    }
  }
};

TEST(DirIndexTool, BulkCommandsWriteTheSameImagesWithAndWithoutTheIndex) {
  TempDir host;
  std::string src = MakeHostTree(host);
  RunResult fmt = RunZemtool(host.path, {"-f", "fresh.dat", "format", "--sectors", "4096", "--files", "600"});
  ASSERT_EQ(fmt.status, 0) << fmt.err;
  Pair pair(ReadFileBytes(host.File("fresh.dat")));
  const std::vector<std::vector<std::string>> kSteps = {
      {"mkdir", "-p", "a/b/c"},
      {"put", "-r", src, "/"},
      {"put", "-r", src, "a/b"},
      {"put", "-o", src + "/f3", src + "/f4", "src"},
      {"cp", "-r", "zem.dat:/src", "zem.dat:/copy"},
      {"mv", "copy/sub", "copy/moved"},
      {"mv", "copy/f10", "copy/f11"},
      {"rm", "-r", "src/sub"},
      {"mkdir", "-p", "src/sub/again/and"},
      {"put", "-r", src + "/sub", "src/sub/again"},
      {"rm", "src/f1", "src/f2", "src/f30", "src/nothing"},
      {"put", src + "/f5", "src/new"},
      {"rm", "-r", "a"},
      {"cp", "-r", "zem.dat:/copy", "other.dat:/"},
      {"rm", "-r", "other.dat:/nothing"},
      {"get", "-r", "/", "out"},
      {"ls", "-l", "src"},
      {"tree"},
      {"check"},
  };
  for (const std::vector<std::string>& step : kSteps) {
    std::string sShown;
    for (const std::string& s : step) sShown += s + " ";
    SCOPED_TRACE(sShown);
    std::vector<std::string> vecIndexed = {"-f", "zem.dat"}, vecWalked = {"--no-index", "-f", "zem.dat"};
    vecIndexed.insert(vecIndexed.end(), step.begin(), step.end());
    vecWalked.insert(vecWalked.end(), step.begin(), step.end());
    RunResult r1 = RunZemtool(pair.a.path, vecIndexed);
    RunResult r2 = RunZemtool(pair.b.path, vecWalked);
    EXPECT_EQ(r1.status, r2.status);
    EXPECT_EQ(r1.out, r2.out);
    EXPECT_EQ(r1.err, r2.err);
    for (const char* pc : {"zem.dat", "other.dat"})
      ASSERT_TRUE(ReadFileBytes(pair.a.File(pc)) == ReadFileBytes(pair.b.File(pc))) << pc << " differs";
  }
  RunResult d = RunCommand(host.path, "diff -r " + Quote(pair.a.File("out")) + " " + Quote(pair.b.File("out")));
  EXPECT_EQ(d.status, 0) << d.out;
  // What the steps left of the tree comes back whole.
  RunResult d2 =
      RunCommand(host.path, "diff -r " + Quote(src + "/sub/deep") + " " + Quote(pair.a.File("out/copy/moved/deep")));
  EXPECT_EQ(d2.status, 0) << d2.out;
  RunResult c = RunZemtool(pair.a.path, {"-f", "zem.dat", "check"});
  EXPECT_EQ(c.status, 0) << c.out << c.err;
}

// One mount served by zemtool --foreground in a child, with the global
// options given; unmounted (and the child reaped) however the test ends.
struct Mount {
  std::string mnt;
  pid_t pid = -1;
  Mount(const std::string& dir, const std::vector<std::string>& globals) : mnt(dir + "/mnt") {
    mkdir(mnt.c_str(), 0755);
    (void)StartMount(dir, globals, "zem.dat", {}, mnt, dir + "/log", &pid);
  }
  // Unmount as a user does: the exit status of the server.
  int Unmount() {
    if (system(("fusermount3 -u " + Quote(mnt)).c_str()) != 0) return -1;
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid) return -1;
    pid = -1;
    return ExitStatus(status);
  }
  ~Mount() {
    if (MountedAt(mnt) && system(("fusermount3 -u " + Quote(mnt) + " 2>/dev/null").c_str()) != 0)
      (void)system(("umount -l " + Quote(mnt) + " 2>/dev/null").c_str());
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;
};

TEST(DirIndexTool, TheMountWritesTheSameImagesWithAndWithoutTheIndex) {
  std::string sWhy = NoMountHere();
  if (!sWhy.empty()) GTEST_SKIP() << "no FUSE: " << sWhy;
  TempDir host;
  std::string src = MakeHostTree(host);
  RunResult fmt = RunZemtool(host.path, {"-f", "fresh.dat", "format", "--sectors", "4096", "--files", "600"});
  ASSERT_EQ(fmt.status, 0) << fmt.err;
  Pair pair(ReadFileBytes(host.File("fresh.dat")));
  // Steps in the mount, $M its directory; each prints what it saw.
  const std::vector<std::string> kSteps = {
      "cp -r " + Quote(src) + " \"$M/src\"",
      "cp -r " + Quote(src) + " \"$M/again\"",
      "rm -r \"$M/src/sub\"",
      "mv \"$M/again/sub\" \"$M/src/sub2\" && mv \"$M/again/f9\" \"$M/again/f8\"",
      "mkdir -p \"$M/again/x/y\" && cp " + Quote(src + "/f7") + " \"$M/again/x/y/f7\"",
      "rm -r \"$M/again/f6\" \"$M/again/empty\"",
      "cd \"$M\" && ls -lRn --time-style=+ . | sed 's/  */ /g'",
      "diff -r " + Quote(src + "/sub") + " \"$M/src/sub2\"",
  };
  std::vector<std::string> vecOut[2];
  for (int iSide = 0; iSide < 2; ++iSide) {
    TempDir& dir = iSide == 0 ? pair.a : pair.b;
    Mount m(dir.path, iSide == 0 ? std::vector<std::string>{} : std::vector<std::string>{"--no-index"});
    ASSERT_TRUE(MountedAt(m.mnt)) << ReadFileText(dir.File("log"));
    for (const std::string& step : kSteps) {
      RunResult r = RunCommand(dir.path, "(M=" + Quote(m.mnt) + "; " + step + " 2>&1; echo status $?)");
      vecOut[iSide].push_back(r.out);
    }
    ASSERT_EQ(m.Unmount(), 0) << ReadFileText(dir.File("log"));
  }
  for (size_t i = 0; i < kSteps.size(); ++i) EXPECT_EQ(vecOut[0][i], vecOut[1][i]) << kSteps[i];
  EXPECT_TRUE(ReadFileBytes(pair.a.File("zem.dat")) == ReadFileBytes(pair.b.File("zem.dat")));
  RunResult c = RunZemtool(pair.a.path, {"-f", "zem.dat", "check"});
  EXPECT_EQ(c.status, 0) << c.out << c.err;
}

}  // namespace
