// The console on a named image (zem IMAGE) and read-only (zem --read-only
// IMAGE): the same session as on zem.dat, nothing written to a read-only
// image, and the command line's help and refusals.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "test_support.h"

using namespace zemtest;

namespace {

// A session that creates a directory and a file, lists, browses, exports.
const std::string kSession = "mdocs\ncdocs\nihost.txt\nin.txt\ndr j19\neout.txt\n+g \x1b";

TEST(ConsoleImage, ANamedImageRunsTheSessionZemDatWouldAndIsMadeOnlyWhenMissing) {
  TempDir plain, named;
  WriteFileText(plain.File("host.txt"), "hello from the host\n");
  WriteFileText(named.File("host.txt"), "hello from the host\n");
  RunResult a = RunZem(plain.path, kSession);
  RunResult b = RunZem(named.path, {"sub.img"}, kSession);
  ASSERT_EQ(a.status, 0) << a.err;
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(b.out, a.out);  // byte for byte, creation lines included
  EXPECT_FALSE(FileExists(named.File("zem.dat")));
  EXPECT_EQ(ReadFileBytes(named.File("sub.img")), ReadFileBytes(plain.File("zem.dat")));
  EXPECT_EQ(ReadFileBytes(named.File("out.txt")), ReadFileBytes(plain.File("out.txt")));

  // A second start finds it: no creation, the directory still there.
  RunResult again = RunZem(named.path, {"sub.img"}, "d\x1b");
  EXPECT_EQ(again.out.rfind("ZEM Console\n\r", 0), 0u) << again.out;
  EXPECT_NE(again.out.find(" docs              <DIR>"), std::string::npos) << again.out;
}

TEST(ConsoleImage, ReadOnlyBrowsesAndRefusesEveryWriteInOneLine) {
  TempDir dir;
  WriteFileText(dir.File("host.txt"), "data");
  ASSERT_EQ(RunZem(dir.path, {"dump.img"}, "mdocs\nihost.txt\na.txt\n\x1b").status, 0);
  // No write permission: the image is opened for reading only.
  ASSERT_EQ(chmod(dir.File("dump.img").c_str(), 0444), 0);
  Bytes before = ReadFileBytes(dir.File("dump.img"));
  RunResult r = RunZem(dir.path, {"--read-only", "dump.img"},
                       "ihost.txt\nb.txt\n" "ka.txt\n" "mnew\n" "la.txt\nea.txt\nout\ncdocs\nd \x1b");
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string refusal = "\n\rZEM volume is read-only\n\r";
  std::string refusals = "import host.txt\n\rinto b.txt\n\r" + refusal + "kill a.txt\n\r" + refusal + "md new\n\r" + refusal;
  size_t at = r.out.find(refusals);
  ASSERT_NE(at, std::string::npos) << r.out;
  // Each took its lines and no more: the next output is the list command's prompt.
  EXPECT_EQ(r.out.compare(at + refusals.size(), 10, "list file "), 0) << r.out;
  EXPECT_NE(r.out.find("data"), std::string::npos);
  EXPECT_EQ(ReadFileBytes(dir.File("out")), Bytes({'d', 'a', 't', 'a'}));
  EXPECT_NE(r.out.find("Dir docs selected"), std::string::npos);
  EXPECT_EQ(ReadFileBytes(dir.File("dump.img")), before);
}

TEST(ConsoleImage, ReadOnlyTakesASharedLockThatKeepsWritersOut) {
  TempDir dir;
  ASSERT_EQ(RunZem(dir.path, {"dump.img"}, "\x1b").status, 0);
  // The console waits for keys from a FIFO; once it has listed the root it
  // holds its lock, and zemtool's reader may run beside it, a writer not.
  std::string script =
      "(mkfifo keys && (" ZEM_BIN " --read-only dump.img < keys > out 2>&1 &) && exec 3> keys && "
      "printf d >&3 && for i in $(seq 1200); do grep -q Directory out && break; sleep 0.05; done; " ZEMTOOL_BIN " -f dump.img ls; echo \"ls $?\"; " ZEMTOOL_BIN
      " -f dump.img mkdir x; echo \"mkdir $?\"; printf '\\033' >&3; exec 3>&-)";
  RunResult r = RunCommand(dir.path, script);
  EXPECT_NE(r.out.find("ls 0\n"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("mkdir 1\n"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.err.find("in use"), std::string::npos) << r.err;
}

TEST(ConsoleImage, CommandLineHelpAndRefusals) {
  TempDir dir;
  RunResult help = RunZem(dir.path, {"--help"}, "");
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: zem [--read-only] [IMAGE]\n", 0), 0u) << help.out;
  EXPECT_NE(help.out.find("read-only"), std::string::npos);
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {{"--bogus"}, 2}, {{"a.img", "b.img"}, 2}, {{"--read-only"}, 2}, {{"--read-only", "missing.img"}, 1}};
  for (const Case& c : cases) {
    RunResult r = RunZem(dir.path, c.args, "\x1b");
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_NE(r.err, "") << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
  }
  // Nothing was created on the way.
  EXPECT_FALSE(FileExists(dir.File("zem.dat")));
  EXPECT_FALSE(FileExists(dir.File("missing.img")));
  EXPECT_FALSE(FileExists(dir.File("a.img")));
}

}  // namespace
