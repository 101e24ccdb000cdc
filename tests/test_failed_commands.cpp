// Failed commands leave nothing: a put that does not fit, a mkdir -p
// deeper than the room, a put -r with a name too long somewhere all leave
// the image byte for byte as it was; an interrupted put -r keeps exactly
// whole files, makes no further directory and says so in one line.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_support.h"
#include "volume_check.h"
#include "volume_tree.h"

using namespace zemtest;

namespace {

// A small image: 256 sectors, 400 file numbers.
Bytes SmallImage(const TempDir& dir) {
  RunResult r = RunZemtool(dir.path, {"-f", "small.dat", "format", "--sectors", "256", "--files", "400"});
  EXPECT_EQ(r.status, 0) << r.err;
  return ReadFileBytes(dir.File("small.dat"));
}

size_t LineCount(const std::string& s) {
  size_t n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

}  // namespace

// Every way a put can fail for room, tried again and again: the image is
// unchanged, and no file number is used up by nothing.
TEST(FailedCommands, APutThatDoesNotFitLeavesTheImageAsItWas) {
  struct Case {
    const char* pcWhat;
    std::string command;  // run in the scratch directory; small.dat holds /keep
  } const kCases[] = {
      {"a host file of known size", kZemtoolCommand + " -f small.dat put big /new"},
      {"standard input, its size unknown", "(cat big | " + kZemtoolCommand + " -f small.dat put - /new)"},
      {"a replacement", kZemtoolCommand + " -f small.dat put -o big /keep"},
      {"a replacement from standard input", "(cat big | " + kZemtoolCommand + " -f small.dat put -o - /keep)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pcWhat);
    TempDir dir;
    SmallImage(dir);
    WriteFileBytes(dir.File("keep"), SeededBytes(3000, 1));
    WriteFileBytes(dir.File("big"), SeededBytes(200000, 2));
    ASSERT_EQ(RunZemtool(dir.path, {"-f", "small.dat", "put", "keep", "/keep"}).status, 0);
    Bytes before = ReadFileBytes(dir.File("small.dat"));
    for (int i = 0; i < 6; ++i) {
      RunResult r = RunCommand(dir.path, c.command);
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_NE(r.err.find("does not fit"), std::string::npos) << r.err;
    }
    EXPECT_TRUE(ReadFileBytes(dir.File("small.dat")) == before);
    RunResult info = RunZemtool(dir.path, {"-f", "small.dat", "info"});
    EXPECT_NE(info.out.find("used by nothing: 0"), std::string::npos) << info.out;
  }
}

// mkdir -p deeper than the volume has room for makes nothing; one that
// fits exactly is made whole.
TEST(FailedCommands, MkdirPThatDoesNotFitMakesNothing) {
  TempDir dir;
  Bytes before = SmallImage(dir);
  auto Deep = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "/d" + std::to_string(i);
    return s;
  };
  RunResult r = RunZemtool(dir.path, {"-f", "small.dat", "mkdir", "-p", Deep(301)});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(LineCount(r.err), 1u) << r.err;
  EXPECT_NE(r.err.find("nothing made"), std::string::npos) << r.err;
  EXPECT_TRUE(ReadFileBytes(dir.File("small.dat")) == before);
  // The room left: every free sector is one directory (the root has a free
  // slot for the first).
  int iFree = 0;
  {
    RamVolume v(before);
    iFree = static_cast<int>(ulZEMCountFreeSectors(&zemtest::stZEMTestVolume));
  }
  r = RunZemtool(dir.path, {"-f", "small.dat", "mkdir", "-p", Deep(iFree + 1)});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(ReadFileBytes(dir.File("small.dat")) == before);
  r = RunZemtool(dir.path, {"-f", "small.dat", "mkdir", "-p", Deep(iFree)});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(UnsoundReport(ReadFileBytes(dir.File("small.dat"))), "");
}

// A name too long anywhere in a put -r: every bad path is named before
// anything is written, and nothing is.
TEST(FailedCommands, PutRWithANameTooLongAnywhereWritesNothing) {
  TempDir dir;
  Bytes before = SmallImage(dir);
  for (const char* pc : {"tree", "tree/a", "tree/b", "tree/b/c", "tree/b/abcdefghijklmnopqrs"})
    mkdir(dir.File(pc).c_str(), 0755);
  WriteFileText(dir.File("tree/a/first"), "written first, if anything were\n");
  WriteFileText(dir.File("tree/b/c/abcdefghijklmnopqr"), "18-byte name\n");
  RunResult r = RunZemtool(dir.path, {"-f", "small.dat", "put", "-r", "tree", "/"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("tree/b/abcdefghijklmnopqrs"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("tree/b/c/abcdefghijklmnopqr"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("nothing written"), std::string::npos) << r.err;
  EXPECT_TRUE(ReadFileBytes(dir.File("small.dat")) == before);
}

// put -r stopped by SIGTERM at points through a tree of many directories:
// every file on the volume is whole, no directory is made after the stop
// (at most the one whose file was in flight is empty), and one line tells.
// The stops begin a few milliseconds in: put -r no longer counts the
// volume's free sectors before each file, and a tree this size goes in
// within about 30 ms.
TEST(FailedCommands, AnInterruptedPutRStopsAtOnceWithOneLine) {
  constexpr int kDirs = 600;
  TempDir host;
  mkdir(host.File("tree").c_str(), 0755);
  for (int i = 0; i < kDirs; ++i) {
    std::string d = host.File("tree/d" + std::to_string(1000 + i));
    mkdir(d.c_str(), 0755);
    WriteFileBytes(d + "/f", SeededBytes(30000, static_cast<uint32_t>(i)));
  }
  int iStopped = 0;
  for (useconds_t uDelay : {2000u, 5000u, 10000u, 20000u, 50000u, 100000u, 200000u}) {
    SCOPED_TRACE("after " + std::to_string(uDelay) + " us");
    TempDir dir;
    WritePristine(dir.path);
    pid_t pid = fork();
    if (pid == 0) {
      if (chdir(dir.path.c_str()) != 0) _exit(126);
      int iErr = open("err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int iNull = open("/dev/null", O_RDWR);
      dup2(iNull, 0);
      dup2(iNull, 1);
      dup2(iErr, 2);
      std::string tree = host.File("tree");
      execl(ZEMTOOL_BIN, ZEMTOOL_BIN, "put", "-r", tree.c_str(), "/", static_cast<char*>(nullptr));
      _exit(127);
    }
    usleep(uDelay);
    kill(pid, SIGTERM);
    int iWait = 0;
    waitpid(pid, &iWait, 0);
    std::string err = ReadFileText(dir.File("err"));
    Bytes image = ReadFileBytes(dir.File("zem.dat"));
    EXPECT_EQ(UnsoundReport(image), "");
    RamVolume v(image);
    Tree t = ReadTree();
    int iDirs = 0, iEmpty = 0;
    for (const auto& [path, n] : t) {
      if (!n.bDirectory) continue;
      if (path == "tree\\") continue;
      ++iDirs;
      auto f = t.find(path + "f");
      if (f == t.end()) {
        ++iEmpty;
        continue;
      }
      int i = std::stoi(path.substr(path.size() - 5, 4)) - 1000;
      EXPECT_TRUE(f->second.data == SeededBytes(30000, static_cast<uint32_t>(i))) << path;
    }
    if (iDirs == kDirs && iEmpty == 0) {
      EXPECT_EQ(err, "");
      continue;
    }
    // Ended before it began: nothing done, nothing to tell.
    if (iDirs == 0 && err.empty()) continue;
    ++iStopped;
    EXPECT_LE(iEmpty, 1) << ShowTree(t);
    EXPECT_EQ(LineCount(err), 1u) << err;
    EXPECT_NE(err.find("interrupted"), std::string::npos) << err;
  }
  EXPECT_GT(iStopped, 0) << "no run was stopped in flight";
}
