// A new image comes into being whole or not at all: the console's first
// start and zemtool format build it under a temporary name and give it its
// name only when it is formatted; the next start removes what a killed
// build left. format --force formats an existing image through its path.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "test_support.h"

using namespace zemtest;

namespace {

// Names in the directory, sorted.
std::vector<std::string> Names(const TempDir& dir) {
  std::vector<std::string> v;
  for (const auto& e : std::filesystem::directory_iterator(dir.path)) v.push_back(e.path().filename().string());
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace

// Killed at points through the build (from the moment its temporary file
// appears): zem.dat is either absent or whole, never partial.
TEST(ImageCreation, AFirstStartKilledPartWayLeavesNoPartialStore) {
  for (int iRound = 0; iRound < 6; ++iRound) {
    SCOPED_TRACE(iRound);
    TempDir dir;
    ConsoleSession first(dir.path);
    std::string build = dir.File("zem.dat.zem-new." + std::to_string(first.pid));
    for (int i = 0; i < 20000 && !FileExists(build) && !FileExists(dir.File("zem.dat")); ++i) usleep(100);
    usleep(static_cast<useconds_t>(iRound * 4000));
    kill(first.pid, SIGKILL);
    first.Finish();
    if (FileExists(dir.File("zem.dat"))) {
      EXPECT_TRUE(ReadFileBytes(dir.File("zem.dat")) == PristineImage());
    }
    RunResult r = RunZem(dir.path, "\x1b");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ReadFileBytes(dir.File("zem.dat")) == PristineImage());
    EXPECT_EQ(Names(dir), std::vector<std::string>{"zem.dat"});  // the killed build is gone
  }
}

TEST(ImageCreation, LeftoversOfDeadBuildsGoButLiveBuildsAndOtherFilesStay) {
  TempDir dir;
  for (const char* pc : {"zem.dat.zem-new.4000001", "other.img.zem-new.77", "zem.dat.zem-new.x", "zem.dat.old"})
    WriteFileText(dir.File(pc), "left over");
  RunResult r = RunZem(dir.path, "\x1b");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Names(dir),
            (std::vector<std::string>{"other.img.zem-new.77", "zem.dat", "zem.dat.old", "zem.dat.zem-new.x"}));
  // zemtool format of another image clears its own leftovers the same way.
  r = RunCommand(dir.path, kZemtoolCommand + " -f other.img format");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(FileExists(dir.File("other.img.zem-new.77")));
  EXPECT_TRUE(ReadFileBytes(dir.File("other.img")) == PristineImage());
}

TEST(ImageCreation, FormatForceWritesThroughTheLinkAndKeepsTheMode) {
  TempDir dir;
  WriteFileText(dir.File("target.img"), "an old image of a size no store has");
  ASSERT_EQ(chmod(dir.File("target.img").c_str(), 0600), 0);
  ASSERT_EQ(symlink("target.img", dir.File("zem.dat").c_str()), 0);
  RunResult r = RunCommand(dir.path, kZemtoolCommand + " format --force");
  EXPECT_EQ(r.status, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(lstat(dir.File("zem.dat").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat(dir.File("target.img").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(ReadFileBytes(dir.File("target.img")) == PristineImage());
  EXPECT_EQ(Names(dir), (std::vector<std::string>{"target.img", "zem.dat"}));
  // A path that is no regular file is refused, and says so.
  ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0666), 0);
  r = RunCommand(dir.path, "timeout 30 " + kZemtoolCommand + " -f fifo format --force");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zemtool: format: image 'fifo' is not a regular file\n");
}

// A build that cannot be written whole (here a file-size limit, as a full
// disk would) names the error of the write that failed and leaves nothing.
TEST(ImageCreation, AFailedBuildSaysWhyAndLeavesNothing) {
  struct Case {
    const char* pcWhat;
    std::string command;
    std::string err;
  } const kCases[] = {
      {"console", kZemCommand, "zem: cannot create store 'zem.dat': File too large\n"},
      {"zemtool format", kZemtoolCommand + " format",
       "zemtool: format: cannot create image 'zem.dat': File too large\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pcWhat);
    TempDir dir;
    RunResult r = RunCommand(dir.path, "trap '' XFSZ; ulimit -f 1000; " + c.command, "\x1b");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(Names(dir), std::vector<std::string>{});
  }
}
