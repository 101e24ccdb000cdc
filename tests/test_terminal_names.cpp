// Names and file contents that hold terminal controls (a window title set by
// ESC ] 0 ; ... BEL, a screen cleared by ESC [ 2 J): on a terminal the console
// shows their control bytes as \xNN; into a pipe it writes the bytes as it
// always has.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "test_support.h"

using namespace zemtest;

namespace {

const std::string kTitle = "a\x1b]0;pwned\x07" "b";
const std::string kClear = "line1\n\x1b[2Jclear\n";

// A store with a file named kTitle (holding "x") and a file t holding kClear.
Bytes Hostile() {
  RamVolume v;
  for (const auto& [name, data] : {std::pair{kTitle, std::string("x")}, std::pair{std::string("t"), kClear}}) {
    uint8_t h = ucZEMCreateFile(&zemtest::stZEMTestVolume, name.c_str());
    vZEMWriteFile(&zemtest::stZEMTestVolume, h, data.data(), static_cast<uint16_t>(data.size()));
    vZEMCloseFile(&zemtest::stZEMTestVolume, h);
  }
  return v.memory;
}

}  // namespace

TEST(TerminalNames, ControlBytesAreShownEscapedOnATerminalOnly) {
  if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "no script(1) here to give a terminal";
  TempDir dir;
  WriteFileBytes(dir.File("zem.dat"), Hostile());
  WriteFileText(dir.File("keys"), "dlt\r");
  // script(1) gives the console a terminal for its output; keys come from a file.
  RunResult tty = RunCommand(dir.path, "script -qc \"" + kZemCommand + " < keys\" /dev/null");
  EXPECT_EQ(tty.status, 0) << tty.err;
  EXPECT_EQ(tty.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(tty.out.find('\x07'), std::string::npos);
  EXPECT_NE(tty.out.find(" a\\x1B]0;pwned\\x07b"), std::string::npos) << tty.out;
  EXPECT_NE(tty.out.find("line1\r\n\\x1B[2Jclear\r\n"), std::string::npos) << tty.out;  // the terminal adds \r

  RunResult pipe = RunZem(dir.path, "dlt\r");
  EXPECT_NE(pipe.out.find(" " + kTitle + " "), std::string::npos);
  EXPECT_NE(pipe.out.find("list file t\n\r" + kClear), std::string::npos);
}
