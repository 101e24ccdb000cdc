// A store that is no regular file (a FIFO, a device) is opened without
// waiting and refused in words that say so, by every program.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "test_support.h"

using namespace zemtest;

TEST(StoreMessages, AStoreThatIsNoRegularFileSaysSo) {
  TempDir dir;
  ASSERT_EQ(mkfifo(dir.File("zem.dat").c_str(), 0666), 0);
  ASSERT_EQ(symlink("/dev/zero", dir.File("dev.img").c_str()), 0);
  const std::string kTool = "timeout 30 " + kZemtoolCommand;
  struct Case {
    std::string command;
    int iStatus;
    std::string err;
  } const kCases[] = {
      {"timeout 30 " + kZemCommand, 1, "zem: store 'zem.dat' is not a regular file\n"},
      {kTool + " ls", 1, "zemtool: ls: image 'zem.dat' is not a regular file\n"},
      {kTool + " put /dev/null /x", 1, "zemtool: put: image 'zem.dat' is not a regular file\n"},
      {kTool + " check", 2, "zemtool: check: cannot read image 'zem.dat': not a regular file\n"},
      {kTool + " -f dev.img info", 1, "zemtool: info: image 'dev.img' is not a regular file\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.command);
    RunResult r = RunCommand(dir.path, c.command, "\x1b");
    EXPECT_EQ(r.status, c.iStatus);
    EXPECT_EQ(r.err, c.err);
  }
}
