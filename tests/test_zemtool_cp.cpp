// zemtool cp between two images, as a black box: a tree arrives whole and
// sound and the source stays byte for byte; destinations as cp(1) takes
// them; both images locked (the source shared, the destination alone);
// one image named twice opened once; damaged source files refused.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_support.h"

using namespace zemtest;

namespace {

// Two images of 2,048 sectors: a.img holds /t (a tree with an empty file,
// a file of exactly one payload, one across four sectors, an empty
// directory, and a file two levels down) and /f; b.img holds /keep and
// /file.
struct TwoImages {
  TempDir dir;
  TwoImages() {
    for (const char* pc : {"a.img", "b.img"}) Ok({"-f", pc, "format", "--sectors", "2048", "--files", "200"});
    const char* apcDirs[] = {"h", "h/t", "h/t/empty", "h/t/d", "h/t/d/e"};
    for (const char* pc : apcDirs) EXPECT_EQ(mkdir(dir.File(pc).c_str(), 0777), 0) << pc;
    struct File {
      const char* pcPath;
      size_t uBytes;
    };
    const File astFiles[] = {
        {"h/t/zero", 0}, {"h/t/full", 496}, {"h/t/d/long", 3 * 496 + 7}, {"h/t/d/e/leaf", 5000}, {"h/f", 10}};
    for (const File& f : astFiles)
      WriteFileBytes(dir.File(f.pcPath), SeededBytes(f.uBytes, static_cast<uint32_t>(f.uBytes)));
    Ok({"-f", "a.img", "put", "-r", "h/t", "h/f", "/"});
    WriteFileText(dir.File("keep"), "kept");
    Ok({"-f", "b.img", "put", "keep", "/keep"});
    Ok({"-f", "b.img", "put", "keep", "/file"});
  }
  RunResult Run(const std::vector<std::string>& args) const { return RunZemtool(dir.path, args); }
  RunResult Ok(const std::vector<std::string>& args) const {
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 0) << args.back() << ": " << r.err;
    return r;
  }
  // tree's listing without the start sectors, which differ between images.
  std::string Tree(const std::string& image, const std::string& path) const {
    std::string s = Ok({"-f", image, "tree", path}).out, out;
    for (size_t at = 0; at < s.size();) {
      size_t end = s.find('\n', at);
      std::string line = s.substr(at, end - at);
      size_t cut = line.find(", sector ");
      if (cut == std::string::npos) cut = line.find("sector ");
      out += line.substr(0, cut) + "\n";
      at = end + 1;
    }
    return out;
  }
};

// Holds a flock(2) on a file until it goes, as another program's open would.
struct HeldLock {
  int iFd;
  HeldLock(const std::string& path, int iHow) : iFd(open(path.c_str(), O_RDONLY)) {
    EXPECT_EQ(flock(iFd, iHow | LOCK_NB), 0);
  }
  ~HeldLock() { close(iFd); }
};

}  // namespace

TEST(ZemtoolCp, ATreeArrivesWholeAndSoundAndTheSourceStaysAsItWas) {
  TwoImages s;
  Bytes aBefore = ReadFileBytes(s.dir.File("a.img"));
  RunResult r = s.Run({"cp", "-r", "a.img:/t", "b.img:/"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_TRUE(ReadFileBytes(s.dir.File("a.img")) == aBefore);
  EXPECT_EQ(s.Tree("b.img", "/t"), s.Tree("a.img", "/t"));
  // Every file byte for byte, through get -r of both.
  s.Ok({"-f", "a.img", "get", "-r", "/t", "outa"});
  s.Ok({"-f", "b.img", "get", "-r", "/t", "outb"});
  for (const char* pc : {"zero", "full", "d/long", "d/e/leaf"}) {
    Bytes b = ReadFileBytes(s.dir.File(std::string("outb/") + pc));
    EXPECT_EQ(b.size(), ReadFileBytes(s.dir.File(std::string("h/t/") + pc)).size()) << pc;
    EXPECT_TRUE(b == ReadFileBytes(s.dir.File(std::string("outa/") + pc))) << pc;
    EXPECT_TRUE(b == ReadFileBytes(s.dir.File(std::string("h/t/") + pc))) << pc;
  }
  EXPECT_EQ(s.Run({"-f", "b.img", "check"}).status, 0);
  EXPECT_EQ(s.Ok({"-f", "b.img", "cat", "/keep"}).out, "kept");
  // A file onto a directory of its name, inside the directory named.
  s.Ok({"-f", "b.img", "mkdir", "/f"});
  RunResult onto = s.Run({"cp", "a.img:/f", "b.img:/"});
  EXPECT_EQ(onto.status, 1);
  EXPECT_EQ(onto.err, "zemtool: cp: cannot overwrite directory 'b.img:/f' with non-directory\n");
  // The whole volume: the root's entries go into the directory named.
  s.Ok({"cp", "-r", "a.img:/", "b.img:/all"});
  EXPECT_EQ(s.Tree("b.img", "/all").substr(4), s.Tree("a.img", "/").substr(1));
  EXPECT_EQ(s.Run({"-f", "b.img", "check"}).status, 0);
}

// cp(1)'s destinations and refusals: each case from a fresh pair, with what
// it prints and what the destination then holds where it names.
TEST(ZemtoolCp, DestinationsAsCpHasThem) {
  struct Case {
    const char* pcWhat;
    std::vector<std::string> args;
    int iStatus;
    std::string err;
    std::string look;  // a path of b.img whose tree is then shown
    std::string tree;  // that tree, sectors left out
  };
  const std::string kTool = "zemtool: cp: ";
  const Case cases[] = {
      {"a file under a new name",
       {"cp", "a.img:/f", "b.img:/g"},
       0,
       "",
       "/",
       "/  (dir\n  keep  (file, 4 bytes\n  file  (file, 4 bytes\n  g  (file, 10 bytes\n"},
      {"a file into a directory",
       {"cp", "a.img:/t/full", "b.img:/"},
       0,
       "",
       "/",
       "/  (dir\n  keep  (file, 4 bytes\n  file  (file, 4 bytes\n  full  (file, 496 bytes\n"},
      {"a file onto a file: replaced whole",
       {"cp", "a.img:/f", "b.img:/file"},
       0,
       "",
       "/",
       "/  (dir\n  keep  (file, 4 bytes\n  file  (file, 10 bytes\n"},
      {"a tree under a new name",
       {"cp", "-r", "a.img:/t/d", "b.img:/n"},
       0,
       "",
       "/n",
       "/n  (dir\n  e/  (dir\n    leaf  (file, 5000 bytes\n  long  (file, 1495 bytes\n"},
      {"a tree into an existing directory, by a path with ..",
       {"cp", "-r", "a.img:/t/d/e/..", "b.img:/."},
       0,
       "",
       "/d",
       "/d  (dir\n  e/  (dir\n    leaf  (file, 5000 bytes\n  long  (file, 1495 bytes\n"},
      {"a directory without -r",
       {"cp", "a.img:/t", "b.img:/"},
       1,
       kTool + "-r not specified; omitting directory 'a.img:/t'\n",
       "",
       ""},
      {"a directory onto a file",
       {"cp", "-r", "a.img:/t", "b.img:/file"},
       1,
       kTool + "cannot overwrite non-directory 'b.img:/file' with directory 'a.img:/t'\n",
       "/",
       "/  (dir\n  keep  (file, 4 bytes\n  file  (file, 4 bytes\n"},
      {"a file onto a directory", {"cp", "a.img:/f", "b.img:/d/"}, 1, kTool + "no directory 'b.img:/d'\n", "", ""},
      {"nothing at the source",
       {"cp", "a.img:/none", "b.img:/"},
       1,
       kTool + "no file or directory 'a.img:/none'\n",
       "",
       ""},
      {"a missing parent at the destination",
       {"cp", "a.img:/f", "b.img:/no/f"},
       1,
       kTool + "no directory 'no' in b.img:/\n",
       "",
       ""},
      {"the root as a file's name",
       {"cp", "a.img:/f", "b.img:"},
       2,
       kTool + "'b.img:' names no image: give IMAGE:/PATH\n",
       "",
       ""},
      {"no image", {"cp", "a.img:/f", "/f"}, 2, kTool + "'/f' names no image: give IMAGE:/PATH\n", "", ""},
      {"a missing image",
       {"cp", "a.img:/f", "c.img:/f"},
       1,
       kTool + "image 'c.img': No such file or directory\n",
       "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pcWhat);
    TwoImages s;
    Bytes bBefore = ReadFileBytes(s.dir.File("b.img"));
    RunResult r = s.Run(c.args);
    EXPECT_EQ(r.status, c.iStatus);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    if (c.iStatus != 0) {
      EXPECT_TRUE(ReadFileBytes(s.dir.File("b.img")) == bBefore) << "b.img changed";
    }
    if (!c.look.empty()) {
      EXPECT_EQ(s.Tree("b.img", c.look), c.tree);
    }
    EXPECT_EQ(s.Run({"-f", "b.img", "check"}).status, 0);
  }
}

TEST(ZemtoolCp, TheSourceIsSharedAndTheDestinationHeldAlone) {
  TwoImages s;
  Bytes bBefore = ReadFileBytes(s.dir.File("b.img"));
  const std::string kBusy = "is in use by process " + std::to_string(getpid()) + "\n";
  {
    HeldLock reader(s.dir.File("b.img"), LOCK_SH);
    RunResult r = s.Run({"cp", "a.img:/f", "b.img:/g"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zemtool: cp: image 'b.img' " + kBusy) << "a reader of the destination";
  }
  {
    HeldLock writer(s.dir.File("a.img"), LOCK_EX);
    RunResult r = s.Run({"cp", "a.img:/f", "b.img:/g"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zemtool: cp: image 'a.img' " + kBusy) << "a writer on the source";
  }
  EXPECT_TRUE(ReadFileBytes(s.dir.File("b.img")) == bBefore);
  HeldLock reader(s.dir.File("a.img"), LOCK_SH);
  RunResult r = s.Run({"cp", "a.img:/f", "b.img:/g"});
  EXPECT_EQ(r.status, 0) << "a reader beside the source: " << r.err;
}

// One image file named twice (here through a link) is one volume, opened
// once and exclusively: the copy is made inside it.
TEST(ZemtoolCp, OneImageNamedTwiceIsOneVolume) {
  TwoImages s;
  ASSERT_EQ(symlink("a.img", s.dir.File("link.img").c_str()), 0);
  s.Ok({"cp", "-r", "a.img:/t", "link.img:/copy"});
  EXPECT_EQ(s.Tree("a.img", "/copy").substr(6), s.Tree("a.img", "/t").substr(3));
  EXPECT_EQ(s.Run({"-f", "a.img", "check"}).status, 0);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"cp", "a.img:/f", "link.img:/"}, "zemtool: cp: 'a.img:/f' and 'link.img:/f' are the same file\n"},
      {{"cp", "-r", "a.img:/t", "a.img:/t/d"},
       "zemtool: cp: cannot copy a directory, 'a.img:/t', into itself, 'a.img:/t/d/t'\n"},
      {{"cp", "-r", "a.img:/t", "a.img:/"},
       "zemtool: cp: cannot copy a directory, 'a.img:/t', into itself, 'a.img:/t'\n"},
  };
  Bytes aBefore = ReadFileBytes(s.dir.File("a.img"));
  for (const Case& c : cases) {
    RunResult r = s.Run(c.args);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_TRUE(ReadFileBytes(s.dir.File("a.img")) == aBefore);
  // A writer beside it: the one open is exclusive even for the source's part.
  HeldLock reader(s.dir.File("a.img"), LOCK_SH);
  EXPECT_EQ(s.Run({"cp", "a.img:/f", "a.img:/g"}).status, 1);
}

// A file that check flags is refused as get refuses it; the sound one
// beside it is copied, and the tree's status says one failed.
TEST(ZemtoolCp, ADamagedSourceFileIsRefusedNamingTheFinding) {
  TempDir dir;
  RamVolume v(FormattedImage(200));
  PutFile("f", SeededBytes(20000, 1));
  PutFile("g", SeededBytes(2000, 2));
  Bytes image = v.memory;
  SectorIn(image, 18).astEntries[0].ulLength = 100;  // f's entry, its chain 41 sectors
  WriteFileBytes(dir.File("a.img"), image);
  ASSERT_EQ(RunZemtool(dir.path, {"-f", "b.img", "format", "--sectors", "400", "--files", "50"}).status, 0);
  const std::string kSays = "zemtool: cp: '/f' is damaged: length 100 needs 1 sector, the chain has 41 (sector 18)\n";
  RunResult r = RunZemtool(dir.path, {"cp", "a.img:/f", "b.img:/f"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kSays);
  r = RunZemtool(dir.path, {"cp", "-r", "a.img:/", "b.img:/"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kSays);
  EXPECT_EQ(RunZemtool(dir.path, {"-f", "b.img", "ls"}).out.find(" f\n"), std::string::npos);
  ASSERT_EQ(RunZemtool(dir.path, {"-f", "b.img", "get", "/g", "g"}).status, 0);
  EXPECT_TRUE(ReadFileBytes(dir.File("g")) == SeededBytes(2000, 2));
  EXPECT_EQ(RunZemtool(dir.path, {"-f", "b.img", "check"}).status, 0);
}
