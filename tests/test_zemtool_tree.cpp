// zemtool on whole trees and several paths, as a black box: build and
// get -r round trips, format's layouts, put and get with cp semantics,
// rm -r, rmdir, mv, and reclaim on a volume that ran out of file numbers.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include <string>
#include <vector>

#include "test_support.h"

using namespace zemtest;

namespace {

struct Scratch {
  TempDir dir;
  RunResult Run(const std::vector<std::string>& args, const std::string& input = "") const {
    return RunZemtool(dir.path, args, input);
  }
  RunResult Ok(const std::vector<std::string>& args, const std::string& input = "") const {
    RunResult r = Run(args, input);
    std::string all;
    for (const std::string& s : args) all += s + " ";
    EXPECT_EQ(r.status, 0) << all << ": " << r.err;
    return r;
  }
  RunResult Sh(const std::string& command) const { return RunCommand(dir.path, command); }
  void MkDir(const std::string& rel) const { ASSERT_EQ(mkdir(dir.File(rel).c_str(), 0777), 0) << rel; }
};

// A host tree of nested directories, empty files and empty directories,
// files on both sides of a sector's payload, and a directory of 20 entries
// (two directory sectors). bReverse makes it in the opposite order, so that
// the host lists it differently.
void MakeTree(const Scratch& s, const std::string& root, bool bReverse) {
  s.MkDir(root);
  std::vector<std::string> dirs = {"a", "a/b", "a/b/c", "empty", "many", "a/b/c/deeper-empty"};
  std::vector<std::pair<std::string, size_t>> files = {{"top.txt", 5},        {"a/zero", 0},  {"a/b/x496", 496},
                                                       {"a/b/x497", 497},     {"a/b/c/big", 20000},
                                                       {"seventeen-bytes.x", 3}};
  for (int i = 0; i < 20; ++i) files.push_back({"many/f" + std::to_string(i), static_cast<size_t>(i * 37)});
  if (bReverse) std::reverse(files.begin(), files.end());
  for (const std::string& d : dirs) s.MkDir(root + "/" + d);
  for (size_t i = 0; i < files.size(); ++i) {
    const auto& [name, size] = files[i];
    WriteFileBytes(s.dir.File(root + "/" + name), SeededBytes(size, static_cast<uint32_t>(name.size())));
  }
}

}  // namespace

// On a terminal the long transfers show their progress on standard error
// (the delay set to 0, since these finish long before half a second).
TEST(ZemtoolBuild, ProgressShowsOnATerminalOnly) {
  Scratch s;
  if (s.Sh("command -v script").status != 0) GTEST_SKIP() << "no script(1) here to give a terminal";
  MakeTree(s, "src", false);
  const std::string run = "ZEMTOOL_PROGRESS_DELAY_MS=0 script -qc \"" + kZemtoolCommand + " -f t.img ";
  struct Case {
    const char* pcWhat;
    std::string args;
  };
  const Case cases[] = {{"build", "build src"},
                        {"get -r", "get -r / out"},
                        {"put -r", "put -r src /copy"},
                        {"cp -r", "cp -r t.img:/copy t.img:/again"}};
  for (const Case& c : cases) {
    RunResult tty = s.Sh(run + c.args + "\" /dev/null");
    EXPECT_EQ(tty.status, 0) << c.pcWhat << ": " << tty.out << tty.err;
    EXPECT_NE(tty.out.find("26 of 26 files, 28031 of 28031 bytes"), std::string::npos) << c.pcWhat << ": " << tty.out;
  }
  RunResult pipe = s.Sh("ZEMTOOL_PROGRESS_DELAY_MS=0 " + kZemtoolCommand + " -f p.img build src");
  EXPECT_EQ(pipe.status, 0) << pipe.err;
  EXPECT_EQ(pipe.err, "") << "no progress on a pipe";
}

TEST(ZemtoolBuild, ATreeGoesInAndComesOutWholeAndTwoBuildsAreIdentical) {
  Scratch s;
  MakeTree(s, "src", false);
  MakeTree(s, "again", true);
  RunResult r = s.Ok({"-f", "one.img", "build", "src"});
  EXPECT_EQ(r.err, "") << "no progress on a pipe";
  s.Ok({"-f", "two.img", "build", "again"});
  EXPECT_TRUE(ReadFileBytes(s.dir.File("one.img")) == ReadFileBytes(s.dir.File("two.img")))
      << "the same tree, made in another order, gives the same image";
  s.Ok({"-f", "one.img", "check"});
  r = s.Ok({"-f", "one.img", "get", "-r", "/", "out"});
  EXPECT_EQ(r.err, "");
  RunResult d = s.Sh("diff -r src out");
  EXPECT_EQ(d.status, 0) << d.out << d.err;
  // And back in through put -r, into a directory of the image.
  s.Ok({"-f", "one.img", "mkdir", "copy"});
  s.Ok({"-f", "one.img", "put", "-r", "out", "copy"});
  s.Ok({"-f", "one.img", "get", "-r", "copy/out", "out2"});
  d = s.Sh("diff -r src out2");
  EXPECT_EQ(d.status, 0) << d.out << d.err;
  s.Ok({"-f", "one.img", "check"});
}

TEST(ZemtoolBuild, RefusesTreesThatDoNotFitOrHaveLongNamesAndLeavesNoImage) {
  Scratch s;
  s.MkDir("long");
  s.MkDir("long/a-directory-name-too-long");
  WriteFileText(s.dir.File("long/eighteen-bytes.xyz"), "x");
  WriteFileText(s.dir.File("long/fine"), "x");
  RunResult r = s.Run({"-f", "l.img", "build", "long"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("'a-directory-name-too-long'"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("'eighteen-bytes.xyz'"), std::string::npos) << r.err;
  EXPECT_FALSE(FileExists(s.dir.File("l.img")));

  s.MkDir("big");
  WriteFileBytes(s.dir.File("big/f"), SeededBytes(30 * 496, 1));
  // 40 sectors: system, one FFN sector, root and 37 free; the file needs 30,
  // so 10 more files of one sector each make it 3 too many.
  for (int i = 0; i < 10; ++i) WriteFileText(s.dir.File("big/g" + std::to_string(i)), "g");
  r = s.Run({"-f", "b.img", "build", "--sectors", "40", "--files", "100", "big"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("3 sectors (1536 bytes) missing"), std::string::npos) << r.err;
  EXPECT_FALSE(FileExists(s.dir.File("b.img")));
  // It fits with three sectors more.
  s.Ok({"-f", "b.img", "build", "--sectors", "43", "--files", "100", "big"});
  s.Ok({"-f", "b.img", "check"});
}

TEST(ZemtoolFormat, SizesAndFileNumbersTheLayoutFollows) {
  struct Case {
    std::vector<std::string> opts;
    int status;
    uint32_t ulSectors;  // of the image made
    uint32_t ulRoot;     // the root's sector: 1 + FFN table sectors
  };
  const Case cases[] = {
      {{"--sectors", "64", "--files", "10"}, 0, 64, 2},
      {{"--sectors", "100", "--files", "3968"}, 0, 100, 3},  // 3968 numbers need a second table sector
      {{"--sectors", "19"}, 0, 19, 18},                      // the smallest for 65535 files
      {{"--sectors", "18"}, 2, 0, 0},
      {{"--sectors", "65537"}, 2, 0, 0},
      {{"--files", "0"}, 2, 0, 0},
      {{"--sectors", "12x"}, 2, 0, 0},
  };
  for (const Case& c : cases) {
    Scratch s;
    std::vector<std::string> args = {"-f", "i.img", "format"};
    args.insert(args.end(), c.opts.begin(), c.opts.end());
    RunResult r = s.Run(args);
    EXPECT_EQ(r.status, c.status) << c.opts[0] << " " << c.opts[1] << ": " << r.err;
    if (c.status != 0) {
      EXPECT_FALSE(FileExists(s.dir.File("i.img")));
      continue;
    }
    Bytes image = ReadFileBytes(s.dir.File("i.img"));
    ASSERT_EQ(image.size(), static_cast<size_t>(c.ulSectors) * 512);
    ZEMSector st = SectorOf(image, 0);
    EXPECT_EQ(st.stInfo.ulRootDirSector, c.ulRoot);
    EXPECT_EQ(st.stInfo.ulSectorCount, c.ulSectors);
    s.Ok({"-f", "i.img", "check"});
    if (c.ulSectors > c.ulRoot + 1) s.Ok({"-f", "i.img", "put", "-", "file"}, "bytes");
  }
  Scratch s;
  EXPECT_NE(s.Run({"-f", "i.img", "format", "--sectors", "65537"}).err.find("free-sector search"), std::string::npos);
  s.Ok({"-f", "d.img", "format", "--sectors", "65536", "--files", "65535"});
  EXPECT_TRUE(ReadFileBytes(s.dir.File("d.img")) == PristineImage()) << "the default layout, given";
}

TEST(ZemtoolCopy, PutAndGetIntoDirectoriesAsCpDoes) {
  Scratch s;
  s.Ok({"format"});
  WriteFileText(s.dir.File("a"), "aaa");
  WriteFileText(s.dir.File("b"), "bbbb");
  s.MkDir("tree");
  s.MkDir("tree/in");
  WriteFileText(s.dir.File("tree/in/c"), "c");
  s.Ok({"mkdir", "docs"});
  s.Ok({"put", "a", "docs"});           // an existing directory: under its own name
  s.Ok({"put", "a", "b", "/"});         // several sources
  s.Ok({"mkdir", "more"});
  s.Ok({"put", "b", "more/"});          // a trailing separator
  s.Ok({"put", "a", "more/renamed"});   // one source, a new name
  s.Ok({"put", "-r", "tree", "docs"});  // a tree into a directory
  s.Ok({"put", "-r", "tree", "fresh"}); // a tree to a new name
  std::string ls = s.Ok({"tree"}).out;
  for (const char* pc : {"docs/", "  a  ", "more/", "renamed", "fresh/", "in/"})
    EXPECT_NE(ls.find(pc), std::string::npos) << pc << " in\n" << ls;
  EXPECT_EQ(s.Ok({"cat", "docs/a"}).out, "aaa");
  EXPECT_EQ(s.Ok({"cat", "more/b"}).out, "bbbb");
  EXPECT_EQ(s.Ok({"cat", "docs/tree/in/c"}).out, "c");
  EXPECT_EQ(s.Ok({"cat", "fresh/in/c"}).out, "c");
  EXPECT_FALSE(ls.find("docs  (file") != std::string::npos) << "no file named like the directory";

  s.MkDir("out");
  s.Ok({"get", "docs/a", "more/b", "out"});
  EXPECT_EQ(ReadFileBytes(s.dir.File("out/a")), ReadFileBytes(s.dir.File("a")));
  EXPECT_EQ(ReadFileBytes(s.dir.File("out/b")), ReadFileBytes(s.dir.File("b")));
  s.Ok({"get", "-r", "docs/tree", "out"});
  EXPECT_EQ(s.Sh("diff -r tree out/tree").status, 0);
  EXPECT_EQ(s.Ok({"get", "docs/a", "-"}).out, "aaa");

  struct Refusal {
    std::vector<std::string> args;
    std::string err;
  };
  const Refusal refusals[] = {
      {{"put", "tree", "docs"}, "zemtool: put: 'tree' is a directory (-r copies trees)\n"},
      {{"put", "a", "b", "nodir"}, "zemtool: put: no directory '/nodir'\n"},
      {{"put", "-", "docs"}, "zemtool: put: standard input needs a file name: give PATH, not a directory\n"},
      {{"get", "docs", "out"}, "zemtool: get: '/docs' is a directory (-r copies trees)\n"},
      {{"get", "docs/a", "more/b", "nohost"}, "zemtool: get: no host directory 'nohost'\n"},
  };
  for (const Refusal& r : refusals) {
    RunResult x = s.Run(r.args);
    EXPECT_EQ(x.status, 1) << r.err;
    EXPECT_EQ(x.err, r.err);
  }
  // A name too long for ZEM in a tree: named, and nothing goes in.
  WriteFileText(s.dir.File("tree/a-name-of-19-bytes"), "long");
  RunResult x = s.Run({"put", "-r", "tree", "third"});
  EXPECT_EQ(x.status, 1);
  EXPECT_NE(x.err.find("'a-name-of-19-bytes'"), std::string::npos) << x.err;
  EXPECT_EQ(s.Run({"cat", "third/in/c"}).status, 1);
}

TEST(ZemtoolTree, RmRmdirAndMvKeepTheVolumeSound) {
  Scratch s;
  s.Ok({"format"});
  MakeTree(s, "src", false);
  s.Ok({"put", "-r", "src", "t"});
  s.Ok({"mkdir", "t/e2"});
  std::string free0 = s.Ok({"info"}).out;

  struct Step {
    std::vector<std::string> args;
    int status;
    std::string err;  // checked when not empty
  };
  const Step steps[] = {
      {{"rmdir", "t/empty", "t/e2"}, 0, ""},
      {{"rmdir", "t/a"}, 1, "zemtool: rmdir: cannot remove '/t/a': directory not empty\n"},
      {{"rmdir", "t/top.txt"}, 1, "zemtool: rmdir: no directory '/t/top.txt'\n"},
      {{"rm", "t/a"}, 1, "zemtool: rm: '/t/a' is a directory (-r removes it with everything in it)\n"},
      {{"mv", "t/top.txt", "t/top2"}, 0, ""},
      {{"mv", "t/top2", "t/a"}, 0, ""},
      {{"mv", "t/a", "t/a/b/c"}, 1,
       "zemtool: mv: cannot move '/t/a' to '/t/a/b/c/a': a directory cannot move into itself or below itself\n"},
      {{"mv", "t/a/b", "/"}, 0, ""},
      {{"mv", "t/many", "manyfiles"}, 0, ""},
      {{"mv", "nothing", "x"}, 1, "zemtool: mv: no file or directory '/nothing'\n"},
      {{"rm", "-r", "b", "t/a"}, 0, ""},
      {{"rm", "-r", "/"}, 1, "zemtool: rm: the root directory cannot be removed\n"},
  };
  for (const Step& st : steps) {
    RunResult r = s.Run(st.args);
    EXPECT_EQ(r.status, st.status) << st.args[0] << " " << st.args[1] << ": " << r.err;
    if (!st.err.empty()) {
      EXPECT_EQ(r.err, st.err);
    }
    EXPECT_EQ(s.Run({"check"}).status, 0) << "after " << st.args[0] << " " << st.args[1];
  }
  std::string tree = s.Ok({"tree"}).out;
  EXPECT_NE(tree.find("manyfiles/"), std::string::npos) << tree;
  EXPECT_NE(tree.find("f19"), std::string::npos) << tree;
  EXPECT_EQ(tree.find("top2"), std::string::npos) << tree;
  EXPECT_EQ(tree.find("x496"), std::string::npos) << tree;
  s.Ok({"rm", "-r", "t", "manyfiles"});
  EXPECT_EQ(s.Ok({"ls"}).out, "");
}

TEST(ZemtoolReclaim, RestoresAVolumeThatRanOutOfNumbers) {
  Scratch s;
  s.Ok({"-f", "n.img", "format", "--sectors", "64", "--files", "10"});
  s.Ok({"-f", "n.img", "put", "-", "kept"}, "k");
  // As after 3966 files made and killed: every number of the one FFN table
  // sector taken (the root's 0 and kept's 1 among them), no file but kept.
  Bytes image = ReadFileBytes(s.dir.File("n.img"));
  ZEMSector ffn = SectorOf(image, 1);
  memset(ffn.aucData, 0, sizeof ffn.aucData);
  PutSector(image, 1, ffn);
  WriteFileBytes(s.dir.File("n.img"), image);

  EXPECT_EQ(s.Run({"-f", "n.img", "put", "-", "new"}, "n").status, 1);
  EXPECT_NE(s.Ok({"-f", "n.img", "info"}).out.find("file numbers used by nothing: 3966"), std::string::npos);
  RunResult c = s.Run({"-f", "n.img", "check"});
  EXPECT_EQ(c.status, 0) << "a warning alone";
  EXPECT_NE(c.out.find("warning: sector 1: FFN table: only 0 of 3968 file numbers are left"), std::string::npos)
      << c.out;
  EXPECT_NE(c.out.find("reclaim"), std::string::npos) << c.out;
  EXPECT_EQ(s.Ok({"-f", "n.img", "reclaim"}).out, "n.img: 3966 file numbers given back\n");
  s.Ok({"-f", "n.img", "put", "-", "new"}, "n");
  EXPECT_EQ(s.Ok({"-f", "n.img", "cat", "kept"}).out, "k");
  c = s.Ok({"-f", "n.img", "check"});
  EXPECT_EQ(c.out.find("warning"), std::string::npos) << c.out;
}
