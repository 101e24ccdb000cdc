// Programs started with standard input, output or error closed (as `zem
// >&-` or a careless daemon does). The descriptors are taken by /dev/null
// before anything is opened, so the image never becomes one of them: each
// run leaves exactly the image that the same run leaves with the descriptor
// open on /dev/null, and the volume is sound.
#include <gtest/gtest.h>

#include <string>

#include "test_support.h"
#include "volume_check.h"

using namespace zemtest;

namespace {

// The image that a command leaves on a fresh pristine store, run with
// `redirect` applied inside its shell.
Bytes ImageAfter(const std::string& command, const std::string& input, const std::string& redirect) {
  TempDir dir;
  WritePristine(dir.path);
  WriteFileText(dir.File("src"), std::string(3000, 'a'));
  RunCommand(dir.path, "( exec " + redirect + "; " + command + " )", input);
  return ReadFileBytes(dir.File("zem.dat"));
}

}  // namespace

TEST(ClosedDescriptors, NoProgramWritesToItsImageThroughAStandardDescriptor) {
  struct Case {
    const char* pcWhat;
    std::string command;
    std::string input;
  } const kCases[] = {
      {"console import and listing", kZemCommand, "isrc\rdst\rdlnothere\r"},
      {"console export of a missing file", kZemCommand, "enothere\rout\r"},
      {"zemtool put", kZemtoolCommand + " put src /dst", ""},
      {"zemtool error message", kZemtoolCommand + " put nothere /dst", ""},
      {"zemtool check --repair", kZemtoolCommand + " check --repair", ""},
  };
  const char* const kFds[][2] = {{"0<&-", "0</dev/null"}, {"1>&-", "1>/dev/null"}, {"2>&-", "2>/dev/null"}};
  for (const Case& c : kCases) {
    for (const auto& fd : kFds) {
      SCOPED_TRACE(std::string(c.pcWhat) + ", " + fd[0]);
      Bytes closed = ImageAfter(c.command, c.input, fd[0]);
      EXPECT_TRUE(closed == ImageAfter(c.command, c.input, fd[1])) << "the image differs from the run on /dev/null";
      RamVolume v(closed);
      CheckRun r = RunCheck(false);
      EXPECT_EQ(r.r.ucVerdict, ZEM_CHECK_SOUND) << r.text;
    }
  }
}
