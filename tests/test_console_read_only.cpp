// The read-only console (zem --read-only IMAGE) keeps step with a script on
// a pipe: a command that it refuses reads its lines exactly as the writable
// console does (prompts, echo, Esc and backspace alike), then says so, so
// that the same keys are left for the command loop.
#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

using namespace zemtest;

namespace {

const std::string kRefusal = "\n\rZEM volume is read-only\n\r";
// Keys after the command: a jump to sector 0 (the same on both images, as
// nothing writes it), then Esc. Both consoles must leave exactly these.
const std::string kTail = "j0\n\x1b";

struct Case {
  const char* pcWhat;
  std::string keys;  // the command's key and its lines
  std::string echo;  // what the console shows of them
  bool bRefused;     // a command that writes the volume
};

TEST(ConsoleReadOnly, EveryKeyWithALineReadsItsLinesAsTheWritableConsoleDoes) {
  const Case cases[] = {
      {"import", "ihost.txt\nnew.txt\n", "import host.txt\n\rinto new.txt\n\r", true},
      {"import of a missing file", "imissing\n", "import missing\n\r", true},
      {"import left at the host path", "iho\x1b", "import ho", true},
      {"import left at the name", "ihost.txt\nne\x1b", "import host.txt\n\rinto ne", true},
      {"kill", "ka.txt\n", "kill a.txt\n\r", true},
      {"kill left", "ka\x1b", "kill a", true},
      {"md", "mnew\n", "md new\n\r", true},
      {"md with a backspace", "mnex\bw\n", "md nex\b \bw\n\r", true},
      {"md of a long line", "m" + std::string(90, 'n') + "\n", "md " + std::string(79, 'n') + "\n\r", true},
      {"export", "ea.txt\nout\n", "export a.txt\n\rinto out\n\r", false},
      {"list", "la.txt\n", "list file a.txt\n\r", false},
      {"cd", "cdocs\n", "cd docs\n\r", false},
      {"jump", "j19\n", "jump 19\n\r", false},
  };
  TempDir made;
  WriteFileText(made.File("host.txt"), "data");
  ASSERT_EQ(RunZem(made.path, {"dump.img"}, "mdocs\nihost.txt\na.txt\n\x1b").status, 0);
  const Bytes image = ReadFileBytes(made.File("dump.img"));
  RunResult tail = RunZem(made.path, {"--read-only", "dump.img"}, kTail);
  ASSERT_EQ(tail.out.rfind(BannerAndHelp(), 0), 0u);
  const std::string sTail = tail.out.substr(BannerAndHelp().size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pcWhat);
    TempDir rw, ro;
    for (const TempDir* p : {&rw, &ro}) {
      WriteFileBytes(p->File("dump.img"), image);
      WriteFileText(p->File("host.txt"), "data");
    }
    RunResult w = RunZem(rw.path, {"dump.img"}, c.keys + kTail);
    RunResult r = RunZem(ro.path, {"--read-only", "dump.img"}, c.keys + kTail);
    ASSERT_EQ(w.status, 0);
    ASSERT_EQ(r.status, 0);
    // The writable console takes the lines and leaves the tail.
    const std::string sStart = BannerAndHelp() + c.echo;
    EXPECT_EQ(w.out.rfind(sStart, 0), 0u) << w.out;
    ASSERT_GE(w.out.size(), sTail.size());
    EXPECT_EQ(w.out.substr(w.out.size() - sTail.size()), sTail);
    // The read-only console leaves the same: the refusal comes after the
    // same lines, and the tail runs as it does there.
    if (c.bRefused) EXPECT_EQ(r.out, sStart + kRefusal + sTail);
    else EXPECT_EQ(r.out, w.out);
    EXPECT_EQ(ReadFileBytes(ro.File("dump.img")), image);
  }
}

// The script of the issue: a refused md no longer leaves its name to be
// taken as keys (it ran as e, then as the export of "w" into "kdocs").
TEST(ConsoleReadOnly, RefusedCommandsInARowEachTakeTheirOwnLine) {
  TempDir dir;
  ASSERT_EQ(RunZem(dir.path, {"dump.img"}, "mdocs\n\x1b").status, 0);
  const Bytes image = ReadFileBytes(dir.File("dump.img"));
  RunResult r = RunZem(dir.path, {"--read-only", "dump.img"}, "mnew\nkdocs\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, BannerAndHelp() + "md new\n\r" + kRefusal + "kill docs\n\r" + kRefusal);
  EXPECT_FALSE(FileExists(dir.File("kdocs")));
  EXPECT_EQ(ReadFileBytes(dir.File("dump.img")), image);
}

}  // namespace
