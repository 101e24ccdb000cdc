// A name a directory holds as one kind is never taken by the other kind
// through zemtool: mkdir, put, put -r and mv refuse, with the message of
// mkdir(1), cp(1) or mv(1), and change nothing. The console keeps its own
// rule, which allows a file and a directory of one name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

using namespace zemtest;

namespace {

// The volume: files /f, /e/x and /hd; directories /d, /d/h, /e, /e/f, /x,
// /hd2 and /hd3/x, a file /hd2/x. The host: a file h, trees hd (a file y),
// hd2 (a directory x and a file y) and hd3 (a file x).
struct Fixture {
  TempDir dir;
  Fixture() {
    WriteFileText(dir.File("h"), "hello\n");
    RunResult r =
        RunCommand(dir.path, "mkdir -p hd hd2/x hd3 && echo y > hd/y && echo y > hd2/y && echo x > hd3/x && " +
                                 kZemtoolCommand + " format --sectors 300");
    EXPECT_EQ(r.status, 0) << r.err;
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"put", "h", "/f"},
                                                                                      {"mkdir", "-p", "/d/h"},
                                                                                      {"mkdir", "-p", "/e/f"},
                                                                                      {"put", "h", "/e/x"},
                                                                                      {"mkdir", "/x"},
                                                                                      {"put", "h", "/hd"},
                                                                                      {"mkdir", "/hd2"},
                                                                                      {"put", "h", "/hd2/x"},
                                                                                      {"mkdir", "-p", "/hd3/x"}}) {
      RunResult p = RunZemtool(dir.path, args);
      EXPECT_EQ(p.status, 0) << args[0] << " " << args.back() << ": " << p.err;
    }
  }
};

TEST(NameKinds, ZemtoolRefusesTheOtherKindUnderATakenName) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
    bool bUnchanged;  // nothing at all written (put -r goes on with the rest of its tree)
  } const kCases[] = {
      {{"mkdir", "/f"}, "zemtool: mkdir: cannot create directory '/f': File exists\n", true},
      {{"mkdir", "-p", "/f"}, "zemtool: mkdir: cannot create directory '/f': File exists\n", true},
      {{"mkdir", "-p", "/f/g"}, "zemtool: mkdir: cannot create directory '/f/g': Not a directory\n", true},
      {{"mkdir", "/f/g"}, "zemtool: mkdir: cannot create directory '/f/g': Not a directory\n", true},
      {{"put", "h", "/d"}, "zemtool: put: cannot overwrite directory '/d/h' with non-directory\n", true},
      {{"put", "-o", "h", "/d/"}, "zemtool: put: cannot overwrite directory '/d/h' with non-directory\n", true},
      {{"put", "-r", "hd", "/f"}, "zemtool: put: cannot overwrite non-directory '/f' with directory 'hd'\n", true},
      {{"put", "-r", "hd", "/"}, "zemtool: put: cannot overwrite non-directory '/hd' with directory 'hd'\n", true},
      {{"put", "-r", "hd2", "/"},
       "zemtool: put: cannot overwrite non-directory '/hd2/x' with directory 'hd2/x'\n",
       false},
      {{"put", "-r", "hd3", "/"}, "zemtool: put: cannot overwrite directory '/hd3/x' with non-directory\n", true},
      {{"mv", "/f", "/e"}, "zemtool: mv: cannot overwrite directory '/e/f' with non-directory\n", true},
      {{"mv", "/x", "/e/"}, "zemtool: mv: cannot overwrite non-directory '/e/x' with directory '/x'\n", true},
      {{"mv", "/x", "/f"}, "zemtool: mv: cannot overwrite non-directory '/f' with directory '/x'\n", true},
  };
  Fixture fx;
  const Bytes before = ReadFileBytes(fx.dir.File("zem.dat"));
  const std::string sTree = RunZemtool(fx.dir.path, {"tree", "/"}).out;
  for (const Case& c : kCases) {
    std::string sLine;
    for (const std::string& s : c.args) sLine += s + " ";
    SCOPED_TRACE(sLine);
    RunResult r = RunZemtool(fx.dir.path, c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    if (c.bUnchanged) {
      EXPECT_TRUE(ReadFileBytes(fx.dir.File("zem.dat")) == before) << "the image changed";
    }
    RunResult check = RunZemtool(fx.dir.path, {"check"});
    EXPECT_EQ(check.status, 0) << check.out;
    // No entry of the refused kind: the tree is the one before, plus what
    // the rest of a tree copy put in.
    std::string sNow = RunZemtool(fx.dir.path, {"tree", "/"}).out;
    if (c.bUnchanged) {
      EXPECT_EQ(sNow, sTree);
    }
    WriteFileBytes(fx.dir.File("zem.dat"), before);
  }
  // The rest of hd2 went in: its file y beside the refused x.
  EXPECT_EQ(RunZemtool(fx.dir.path, {"put", "-r", "hd2", "/"}).status, 1);
  EXPECT_EQ(RunZemtool(fx.dir.path, {"cat", "/hd2/y"}).out, "y\n");
  EXPECT_EQ(RunZemtool(fx.dir.path, {"cat", "/hd2/x"}).out, "hello\n");
}

// The same names where nothing of the other kind stands: made as asked.
TEST(NameKinds, ZemtoolMakesTheKindWhereTheNameIsFree) {
  Fixture fx;
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"mkdir", "/g"},
                                                                                    {"put", "h", "/d/h2"},
                                                                                    {"put", "-r", "hd", "/d"},
                                                                                    {"mv", "/f", "/e/f2"},
                                                                                    {"mv", "/x", "/e/y"}}) {
    RunResult r = RunZemtool(fx.dir.path, args);
    EXPECT_EQ(r.status, 0) << args[0] << " " << args.back() << ": " << r.err;
  }
  RunResult ls = RunZemtool(fx.dir.path, {"ls", "/e"});
  EXPECT_NE(ls.out.find("f2"), std::string::npos) << ls.out;
  EXPECT_NE(ls.out.find("y"), std::string::npos) << ls.out;
  EXPECT_EQ(RunZemtool(fx.dir.path, {"cat", "/d/hd/y"}).out, "y\n");
  EXPECT_EQ(RunZemtool(fx.dir.path, {"check"}).status, 0);
}

// The console's md makes a directory beside a file of the same name, as it
// always has: scripts rely on what it leaves on the media.
TEST(NameKinds, TheConsoleKeepsItsOwnRule) {
  TempDir dir;
  WritePristine(dir.path);
  WriteFileText(dir.File("h"), "hello\n");
  RunResult r = RunZem(dir.path, "ih\rf\rmf\r");
  EXPECT_NE(r.out.find("Dir f created"), std::string::npos) << r.out;
  RunResult ls = RunZemtool(dir.path, {"ls", "/"});
  EXPECT_NE(ls.out.find("file"), std::string::npos) << ls.out;
  EXPECT_NE(ls.out.find("dir "), std::string::npos) << ls.out;
}

}  // namespace
