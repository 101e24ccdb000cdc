// zemtool in scripts: the spellings of its global options, the help, and an
// image that is a window of a larger file (a whole flash dump).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

using namespace zemtest;

namespace {

Bytes Noise(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 13 + seed);
  return b;
}

Bytes Concat(const Bytes& a, const Bytes& b, const Bytes& c) {
  Bytes r = a;
  r.insert(r.end(), b.begin(), b.end());
  r.insert(r.end(), c.begin(), c.end());
  return r;
}

Bytes Slice(const Bytes& b, size_t from, size_t n) { return Bytes(b.begin() + from, b.begin() + from + n); }

/*--------------------------------------------------------------------------
 * Options and help
 *------------------------------------------------------------------------*/

TEST(ZemtoolOptions, EverySpellingOfTheImageOptionNamesTheSameImage) {
  TempDir dir;
  WriteFileBytes(dir.File("other.img"), PristineImage());
  WriteFileText(dir.File("h"), "x");
  ASSERT_EQ(RunZemtool(dir.path, {"-f", "other.img", "put", "h", "/h"}).status, 0);
  const std::vector<std::vector<std::string>> spellings = {
      {"-f", "other.img"}, {"-fother.img"}, {"--file", "other.img"}, {"--file=other.img"}};
  for (const auto& opts : spellings) {
    std::vector<std::string> args = opts;
    args.push_back("ls");
    RunResult r = RunZemtool(dir.path, args);
    EXPECT_EQ(r.status, 0) << opts[0] << r.err;
    EXPECT_EQ(r.out, "file          1      19  h\n") << opts[0];
  }
  // No zem.dat was made or needed on the way.
  EXPECT_FALSE(FileExists(dir.File("zem.dat")));
  for (const auto& bad : std::vector<std::vector<std::string>>{
           {"--file"}, {"--file="}, {"--offset", "ls"}, {"--offset=-1", "ls"}, {"--size=0", "ls"},
           {"--offset", "0x", "ls"}, {"--files", "x", "ls"}}) {
    RunResult r = RunZemtool(dir.path, bad);
    EXPECT_EQ(r.status, 2) << bad[0];
    EXPECT_NE(r.err, "") << bad[0];
  }
}

TEST(ZemtoolOptions, HelpListsEveryCommandWithItsLineAndEachCommandHasItsOwn) {
  TempDir dir;
  RunResult all = RunZemtool(dir.path, {"--help"});
  ASSERT_EQ(all.status, 0);
  // The commands are the rows of the help's list: "  NAME  summary".
  size_t at = all.out.find("\ncommands:\n");
  ASSERT_NE(at, std::string::npos) << all.out;
  std::vector<std::string> names;
  for (size_t line = at + 11; line < all.out.size() && all.out.compare(line, 2, "  ") == 0;) {
    size_t end = all.out.find('\n', line);
    std::string row = all.out.substr(line + 2, end - line - 2);
    std::string name = row.substr(0, row.find(' '));
    EXPECT_GT(row.find_first_not_of(' ', name.size()), name.size()) << row;  // a summary follows
    names.push_back(name);
    line = end + 1;
  }
  EXPECT_GE(names.size(), 13u);
  for (const std::string& name : names) {
    RunResult r = RunZemtool(dir.path, {name, "--help"});
    EXPECT_EQ(r.status, 0) << name;
    EXPECT_EQ(r.out.rfind("usage: zemtool [-f IMAGE] " + name, 0), 0u) << r.out;
  }
}

/*--------------------------------------------------------------------------
 * An image inside a larger file
 *------------------------------------------------------------------------*/

// A dump: 3 odd bytes of noise before the image (no sector or page lines
// up), the image, and noise after it.
struct Dump {
  TempDir dir;
  Bytes before = Noise(4099, 1);
  Bytes after = Noise(7000, 2);
  std::vector<std::string> window = {"-f", "dump.bin", "--offset", "4099", "--size", "33554432"};
  Dump() { WriteFileBytes(dir.File("dump.bin"), Concat(before, PristineImage(), after)); }
  RunResult Run(std::vector<std::string> args, const std::string& input = "") const {
    args.insert(args.begin(), window.begin(), window.end());
    return RunZemtool(dir.path, args, input);
  }
  Bytes File() const { return ReadFileBytes(dir.File("dump.bin")); }
};

TEST(ZemtoolWindow, WritesWorkInsideTheWindowAndLeaveTheRestOfTheFileAlone) {
  Dump d;
  EXPECT_EQ(d.Run({"mkdir", "-p", "logs/old"}).status, 0);
  EXPECT_EQ(d.Run({"put", "-", "logs/a.txt"}, "alpha").status, 0);
  EXPECT_EQ(d.Run({"put", "-", "b"}, std::string(3000, 'b')).status, 0);
  EXPECT_EQ(d.Run({"put", "-o", "-", "b"}, "bee").status, 0);  // replacing goes through a copy of the window
  EXPECT_EQ(d.Run({"rm", "logs/a.txt"}).status, 0);
  EXPECT_EQ(d.Run({"put", "-", "logs/c"}, "gamma").status, 0);
  RunResult r = d.Run({"check"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(d.Run({"cat", "logs/c"}).out, "gamma");
  EXPECT_EQ(d.Run({"cat", "b"}).out, "bee");
  r = d.Run({"info"});
  EXPECT_EQ(r.out.rfind("image: dump.bin, 33554432 bytes from offset 4099, 65536 sectors of 512 bytes\n", 0), 0u)
      << r.out;

  Bytes file = d.File();
  ASSERT_EQ(file.size(), d.before.size() + PristineImage().size() + d.after.size());
  EXPECT_EQ(Slice(file, 0, d.before.size()), d.before);
  EXPECT_EQ(Slice(file, file.size() - d.after.size(), d.after.size()), d.after);
  // The window alone is an image that zemtool reads as its own.
  TempDir plain;
  WriteFileBytes(plain.File("zem.dat"), Slice(file, d.before.size(), PristineImage().size()));
  EXPECT_EQ(RunZemtool(plain.path, {"cat", "logs/c"}).out, "gamma");
}

TEST(ZemtoolWindow, WithoutSizeTheWindowRunsToTheEndAndAWindowThatDoesNotFitIsRefused) {
  TempDir dir;
  Bytes before = Noise(1024, 3);
  WriteFileBytes(dir.File("dump.bin"), Concat(before, PristineImage(), {}));
  RunResult r = RunZemtool(dir.path, {"-f", "dump.bin", "--offset", "0x400", "ls"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--offset", "1000", "ls"},
       "zemtool: ls: the window of image 'dump.bin' is 33554456 bytes, not a whole number of 512-byte sectors\n"},
      {{"--offset", "1024", "--size", "33554433", "ls"},
       "zemtool: ls: image 'dump.bin' is 33555456 bytes: the window of --offset 1024 --size 33554433 reaches "
       "beyond its end\n"},
      {{"--offset", "40000000", "check"}, ""},
      {{"--offset", "1024", "format", "--force"}, ""},
  };
  Bytes file = ReadFileBytes(dir.File("dump.bin"));
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-f", "dump.bin"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    r = RunZemtool(dir.path, args);
    EXPECT_NE(r.status, 0) << c.args[1];
    if (!c.err.empty()) EXPECT_EQ(r.err, c.err);
    else EXPECT_NE(r.err, "") << c.args[1];
  }
  EXPECT_EQ(ReadFileBytes(dir.File("dump.bin")), file);
}

}  // namespace
