// Volume paths that name "." or "..", with repeated and trailing
// separators, through every zemtool command and the mount: each resolves
// as the equivalent plain path does (a POSIX path without symbolic links),
// rm, rmdir and mv refuse a last part "." or "..", and no command writes a
// host path outside its destination, whatever names a crafted image holds.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "mount_support.h"
#include "test_support.h"

using namespace zemtest;

namespace {

/*--------------------------------------------------------------------------
 * The small volume every case starts from
 *------------------------------------------------------------------------*/

// /a/ holding the file b, the empty directory e and the directory s with
// the file t; the file /b; the empty directory /z.
const Bytes& SmallVolume() {
  static const Bytes image = [] {
    TempDir d;
    WriteFileText(d.File("t"), "tee");
    WriteFileText(d.File("ab"), "a's b");
    WriteFileText(d.File("b"), "root's b");
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"format", "--sectors", "64", "--files", "50"},
                                               {"mkdir", "-p", "/a/e"},
                                               {"mkdir", "-p", "/a/s"},
                                               {"mkdir", "/z"},
                                               {"put", "ab", "/a/b"},
                                               {"put", "t", "/a/s/t"},
                                               {"put", "b", "/b"}}) {
      std::vector<std::string> v = {"-f", "v.img"};
      v.insert(v.end(), args.begin(), args.end());
      RunResult r = RunZemtool(d.path, v);
      EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
    }
    return ReadFileBytes(d.File("v.img"));
  }();
  return image;
}

// Every file and directory below dir, with the bytes of each file: what a
// command left on the host.
std::string HostTree(const std::string& dir) {
  std::vector<std::string> lines;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    std::string rel = e.path().string().substr(dir.size());
    if (e.is_directory()) lines.push_back(rel + "/");
    else lines.push_back(rel + " = " + ReadFileText(e.path().string()));
  }
  std::sort(lines.begin(), lines.end());
  std::string s;
  for (const std::string& l : lines) s += l + "\n";
  return s;
}

// One run of zemtool on a fresh copy of the small volume, in a scratch
// directory holding the host file host.txt and the empty directory out/.
struct Outcome {
  RunResult run;
  Bytes image;
  std::string host;  // the scratch directory's tree, the image aside
};

Outcome RunOnSmallVolume(const std::vector<std::string>& args) {
  TempDir d;
  WriteFileBytes(d.File("v.img"), SmallVolume());
  WriteFileText(d.File("host.txt"), "from the host");
  mkdir(d.File("out").c_str(), 0777);
  std::vector<std::string> v = {"-f", "v.img"};
  v.insert(v.end(), args.begin(), args.end());
  Outcome o;
  o.run = RunZemtool(d.path, v);
  o.image = ReadFileBytes(d.File("v.img"));
  unlink(d.File("v.img").c_str());
  o.host = HostTree(d.path);
  return o;
}

std::vector<std::string> WithPath(const std::vector<std::string>& args, const std::string& path) {
  std::vector<std::string> v = args;
  for (std::string& s : v)
    if (s == "@") s = path;
  return v;
}

/*--------------------------------------------------------------------------
 * The table
 *------------------------------------------------------------------------*/

enum Want {
  SAME,     // exactly what the plain path gives: status, output, image, host
  FAILS,    // exit 1 with a message; the image and host untouched
  REFUSED,  // rm(1)'s refusal of "." and ".."; the image and host untouched
};

struct Form {
  std::string path;
  Want want;
};

struct Row {
  std::vector<std::string> args;  // "@" stands for the path
  std::string plain;
  std::vector<Form> forms;
};

// The forms every path of an existing entry /x/y takes to the same place:
// "." inside, ".." after a sibling, repeated separators and none in front.
std::vector<Form> Around(const std::string& x, const std::string& y, std::vector<Form> more) {
  std::vector<Form> v = {{x + "/./" + y, SAME},
                         {"/z/.." + x + "/" + y, SAME},
                         {"/" + x + "//" + y, SAME},
                         {x.empty() ? y : x.substr(1) + "/" + y, SAME}};
  v.insert(v.end(), more.begin(), more.end());
  return v;
}

// The root by every form of its name.
const std::vector<Form> kRootForms = {{".", SAME},     {"..", SAME}, {"/..", SAME},
                                      {"/a/..", SAME}, {"//", SAME}, {"/a/s/../../.", SAME}};

const std::vector<Row>& Table() {
  static const std::vector<Row> rows = {
      {{"ls", "@"}, "/a", Around("", "a", {{"/a/", SAME}, {"/a/.", SAME}, {"/a/e/..", SAME}, {"/a//.//", SAME}})},
      {{"ls", "@"}, "/", kRootForms},
      {{"ls", "--json", "@"}, "/a", Around("", "a", {{"/a/.", SAME}, {"/a/s/..", SAME}})},
      {{"ls", "@"}, "/a/s", {{"/a/b/../s", FAILS}, {"/nosuch/../a/s", FAILS}}},  // the kernel's rule
      {{"tree", "@"}, "/a", Around("", "a", {{"/a/", SAME}, {"/a/s/..", SAME}})},
      {{"tree", "@"}, "/", kRootForms},
      {{"tree", "--json", "@"}, "/a", Around("", "a", {{"/a/.", SAME}, {"/a/e/..", SAME}})},
      {{"chain", "@"}, "/a/b", Around("/a", "b", {{"/a/b/", FAILS}, {"/a/b/.", FAILS}})},
      {{"chain", "@"}, "/a/", {{"/a/.", SAME}, {"/a/e/..", SAME}, {"//a//", SAME}}},
      {{"cat", "@"}, "/a/b", Around("/a", "b", {{"/a/b/", FAILS}, {"/a/b/.", FAILS}, {"/a/b/..", FAILS}})},
      {{"get", "@", "out/f"}, "/a/b", Around("/a", "b", {{"/a/b/", FAILS}, {"/a/b/.", FAILS}})},
      {{"get", "-r", "@", "out/"},
       "/a/s",
       Around("/a", "s", {{"/a/s/", SAME}, {"/a/s//", SAME}, {"/a/s/.", SAME}, {"/a/s/t/..", FAILS}})},
      // The issue's case: the directory named goes under its own name.
      {{"get", "-r", "@", "out/"}, "/a", {{"/a/s/..", SAME}, {"/a/e/../.", SAME}, {"/a/.", SAME}}},
      {{"get", "-r", "@", "out/"}, "/", kRootForms},
      {{"put", "host.txt", "@"}, "/a/e", Around("/a", "e", {{"/a/e/", SAME}, {"/a/e/.", SAME}, {"/a/s/../e/", SAME}})},
      {{"put", "host.txt", "@"}, "/", kRootForms},
      {{"put", "host.txt", "@"}, "/a/new", Around("/a", "new", {{"/a/new/", FAILS}, {"/a/new/.", FAILS}})},
      {{"rm", "@"},
       "/a/b",
       Around("/a", "b", {{"/a/b/", FAILS}, {"/a/b/.", REFUSED}, {"/a/b/..", REFUSED}, {"/a/b/../", REFUSED}})},
      {{"rm", "-r", "@"},
       "/a/s",
       Around("/a", "s",
              {{"/a/s/", SAME}, {"/a/s//", SAME}, {"/a/s/.", REFUSED}, {"/a/s/t/..", REFUSED}, {"/a/s/./", REFUSED}})},
      {{"rm", "-r", "@"},
       "/",
       {{"/a/..", REFUSED}, {".", REFUSED}, {"..", REFUSED}, {"/..", REFUSED}, {"//", SAME}, {"", SAME}}},
      {{"rmdir", "@"}, "/a/e", Around("/a", "e", {{"/a/e/", SAME}, {"/a/e/.", REFUSED}, {"/a/e/..", REFUSED}})},
      {{"mv", "@", "/z"}, "/a/b", Around("/a", "b", {{"/a/b/", FAILS}, {"/a/b/.", REFUSED}})},
      {{"mv", "@", "/z"}, "/a/s", Around("/a", "s", {{"/a/s/", SAME}, {"/a/s/.", REFUSED}, {"/a/s/..", REFUSED}})},
      {{"mv", "/b", "@"}, "/a/e", Around("/a", "e", {{"/a/e/", SAME}, {"/a/e/.", SAME}, {"/a/s/../e", SAME}})},
      {{"mv", "/a/b", "@"}, "/", kRootForms},
      {{"mkdir", "@"}, "/a/n", Around("/a", "n", {{"/a/n/", SAME}, {"/a/n/.", FAILS}, {"/a/n/..", FAILS}})},
      {{"mkdir", "@"}, "/a", {{"/a/.", SAME}, {"/a/e/..", SAME}, {"/a/", SAME}}},
      {{"mkdir", "@"}, "/a/b/n", {{"/a/b/../n", FAILS}, {"/a/b/./n", FAILS}}},  // b is a file
      {{"mkdir", "-p", "@"},
       "/a/n/m",
       Around("/a", "n/m", {{"/a/n/m/", SAME}, {"/a/n/m/.", SAME}, {"/a/n/../n/m", SAME}, {"//a/./n//m/.", SAME}})},
      {{"mkdir", "-p", "@"}, "/a", {{"/a/.", SAME}, {"/a/e/..", SAME}, {"/a/e/../", SAME}}},
  };
  return rows;
}

std::string Shown(const std::vector<std::string>& args) {
  std::string s = "zemtool";
  for (const std::string& a : args) s += " '" + a + "'";
  return s;
}

}  // namespace

// Every command, against every form a path of its takes, compared with the
// plain path on a fresh copy of the volume: the same exit status, output,
// messages, image and host files; or the refusal, with nothing changed.
TEST(DotPaths, EveryCommandResolvesEveryFormAsItsPlainPath) {
  Outcome untouched = RunOnSmallVolume({"info"});
  for (const Row& row : Table()) {
    Outcome plain = RunOnSmallVolume(WithPath(row.args, row.plain));
    for (const Form& f : row.forms) {
      std::vector<std::string> args = WithPath(row.args, f.path);
      SCOPED_TRACE(Shown(args) + " against " + Shown(WithPath(row.args, row.plain)));
      Outcome o = RunOnSmallVolume(args);
      if (f.want == SAME) {
        EXPECT_EQ(o.run.status, plain.run.status) << o.run.err;
        EXPECT_EQ(o.run.out, plain.run.out);
        EXPECT_EQ(o.run.err, plain.run.err);
        EXPECT_TRUE(o.image == plain.image) << "the image differs";
        EXPECT_EQ(o.host, plain.host);
        continue;
      }
      EXPECT_EQ(o.run.status, 1) << o.run.out << o.run.err;
      if (f.want == REFUSED)
        EXPECT_EQ(o.run.err, "zemtool: " + row.args[0] + ": refusing to remove '.' or '..' directory: skipping '" +
                                 f.path + "'\n");
      else EXPECT_NE(o.run.err, "");
      EXPECT_TRUE(o.image == SmallVolume()) << "the image changed";
      EXPECT_EQ(o.host, untouched.host) << "the host changed";
    }
  }
}

namespace {

// A scratch directory and zemtool on the image img there.
struct Scratch {
  TempDir dir;
  RunResult Run(const std::vector<std::string>& args) const {
    std::vector<std::string> v = {"-f", "img"};
    v.insert(v.end(), args.begin(), args.end());
    return RunZemtool(dir.path, v);
  }
  void Ok(const std::vector<std::string>& args) const {
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 0) << Shown(args) << ": " << r.err;
  }
  Bytes Image() const { return ReadFileBytes(dir.File("img")); }
};

}  // namespace

// The issue's two cases. rm -r /z/.. took '..' through the volume's own
// ".." entry to the root and removed every entry but /z; get -r /d/e/..
// wrote into OUT/.., outside its destination.
TEST(DotPaths, RmOfDotDotRemovesNothingAndGetCopiesTheDirectoryItNames) {
  Scratch s;
  WriteFileText(s.dir.File("f"), "x");
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"format", "--sectors", "64", "--files", "50"},
                                             {"put", "f", "/a"},
                                             {"put", "f", "/b"},
                                             {"put", "f", "/c"},
                                             {"mkdir", "/docs"},
                                             {"put", "f", "/docs/keep"},
                                             {"mkdir", "/z"}})
    s.Ok(args);
  Bytes before = s.Image();
  RunResult r = s.Run({"rm", "-r", "/z/.."});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zemtool: rm: refusing to remove '.' or '..' directory: skipping '/z/..'\n");
  EXPECT_TRUE(s.Image() == before) << s.Run({"tree"}).out;
  // The other operands are still done.
  r = s.Run({"rm", "-r", "/z/..", "/a", "/docs/."});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "zemtool: rm: refusing to remove '.' or '..' directory: skipping '/z/..'\n"
            "zemtool: rm: refusing to remove '.' or '..' directory: skipping '/docs/.'\n");
  EXPECT_EQ(s.Run({"ls"}).out,
            "file          1       4  b\nfile          1       5  c\ndir           0       6  docs\n"
            "dir           0       8  z\n");
  EXPECT_EQ(s.Run({"cat", "/docs/keep"}).out, "x");

  Scratch g;
  WriteFileText(g.dir.File("f"), "x");
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"format", "--sectors", "64", "--files", "50"}, {"mkdir", "-p", "/d/e"}, {"put", "f", "/d/x"}})
    g.Ok(args);
  unlink(g.dir.File("f").c_str());
  mkdir(g.dir.File("out").c_str(), 0777);
  g.Ok({"get", "-r", "/d/e/..", "out/"});
  g.Ok({"get", "-r", "/d/e/.", "out"});
  g.Ok({"get", "-r", "/d/..", "out/root"});
  unlink(g.dir.File("img").c_str());
  EXPECT_EQ(HostTree(g.dir.path),
            "/out/\n/out/d/\n/out/d/e/\n/out/d/x = x\n/out/e/\n/out/root/\n/out/root/d/\n"
            "/out/root/d/e/\n/out/root/d/x = x\n");
}

// Patterns go through the same resolver: "." and ".." are no names to
// match, ".." goes back to the directory each match came through (once for
// all of them), and the paths given on keep their "..", so rm refuses them.
TEST(DotPaths, PatternsTakeDotsAsPathsDo) {
  Scratch s;
  WriteFileBytes(s.dir.File("img"), SmallVolume());
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  const Case cases[] = {
      {{"ls", "/a/*/.."}, 0, "dir           0       3  /a\n", ""},
      {{"ls", "/*/./b"}, 0, "file          5       7  /a/b\n", ""},
      {{"ls", "/a/*/../b"}, 0, "file          5       7  /a/b\n", ""},
      {{"ls", "/a/s/../[bt]"}, 0, "file          5       7  /a/b\n", ""},
      {{"ls", "/*/../z*"}, 0, "dir           0       6  /z\n", ""},
      {{"ls", "/a/b/../*"}, 1, "", "zemtool: ls: no match for '/a/b/../*'\n"},
      {{"rm", "-r", "/a/*/.."}, 1, "", "zemtool: rm: refusing to remove '.' or '..' directory: skipping '/a/e/..'\n"},
      {{"rm", "-r", "/*/."},
       1,
       "",
       "zemtool: rm: refusing to remove '.' or '..' directory: skipping '/a/.'\n"
       "zemtool: rm: refusing to remove '.' or '..' directory: skipping '/z/.'\n"},
  };
  for (const Case& c : cases) {
    RunResult r = s.Run(c.args);
    EXPECT_EQ(r.status, c.status) << Shown(c.args) << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << Shown(c.args);
    EXPECT_EQ(r.err, c.err) << Shown(c.args);
  }
  EXPECT_TRUE(s.Image() == SmallVolume()) << "the image changed";
}

namespace {

// Rename the entry sFrom of the directory whose first sector is ulDir to
// sTo, byte for byte, as only a crafted image (or the console, for names
// with '/') holds it; its first sector.
uint32_t RenameEntry(Bytes& image, uint32_t ulDir, const std::string& sFrom, const std::string& sTo) {
  ZEMSector& st = SectorIn(image, ulDir);
  for (ZEMDirEntry& e : st.astEntries) {
    if (e.ucType == SECTOR_FREE || std::string(e.acName, strnlen(e.acName, sizeof e.acName)) != sFrom) continue;
    memset(e.acName, 0, sizeof e.acName);
    memcpy(e.acName, sTo.data(), sTo.size());
    return e.ulStartSector;
  }
  ADD_FAILURE() << "no entry '" << sFrom << "' in sector " << ulDir;
  return 0;
}

}  // namespace

// Volume names that no host path part may be (empty, ".", "..", holding a
// '/') are skipped by get -r with a line naming each, exit 1; the rest is
// copied, and nothing is written outside the destination. Patterns never
// match them, nor a name holding a '\', which no volume path can name.
TEST(DotPaths, NamesNoHostPathMayTakeAreSkippedAndNothingLeavesTheDestination) {
  Scratch s;
  for (const char* pc : {"f1", "f2", "f3", "f4", "ok", "sf"}) WriteFileText(s.dir.File(pc), pc);
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"format", "--sectors", "64", "--files", "50"},
                                             {"put", "f1", "f2", "f3", "f4", "ok", "/"},
                                             {"mkdir", "/d1"},
                                             {"put", "ok", "/d1/evil"},
                                             {"mkdir", "/d2"},
                                             {"put", "ok", "/d2/in"},
                                             {"mkdir", "/s"},
                                             {"put", "sf", "/s/sf"},
                                             {"put", "ok", "/s/ok"}})
    s.Ok(args);
  Bytes image = s.Image();
  uint32_t ulRoot = SectorOf(image, 0).stInfo.ulRootDirSector;
  RenameEntry(image, ulRoot, "f1", ".");
  RenameEntry(image, ulRoot, "f2", "");
  RenameEntry(image, ulRoot, "f3", "x/y");
  RenameEntry(image, ulRoot, "f4", "q\\r");
  RenameEntry(image, ulRoot, "d1", "..");  // a directory ".." in the root
  RenameEntry(image, ulRoot, "d2", ".");
  uint32_t ulS = RenameEntry(image, ulRoot, "s", "s");
  RenameEntry(image, ulS, "sf", "..");  // a file ".." beside the directory's own
  WriteFileBytes(s.dir.File("img"), image);
  for (const char* pc : {"f1", "f2", "f3", "f4", "ok", "sf"}) unlink(s.dir.File(pc).c_str());
  mkdir(s.dir.File("deep").c_str(), 0777);
  mkdir(s.dir.File("deep/out").c_str(), 0777);

  RunResult r = s.Run({"get", "-r", "/", "deep/out"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "zemtool: get: '.' in /: not a name a host file may take; skipped\n"
            "zemtool: get: '' in /: not a name a host file may take; skipped\n"
            "zemtool: get: 'x/y' in /: not a name a host file may take; skipped\n"
            "zemtool: get: '..' in /: not a name a host file may take; skipped\n"
            "zemtool: get: '.' in /: not a name a host file may take; skipped\n"
            "zemtool: get: '..' in /s: not a name a host file may take; skipped\n");
  unlink(s.dir.File("img").c_str());
  EXPECT_EQ(HostTree(s.dir.path),
            "/deep/\n/deep/out/\n/deep/out/ok = ok\n/deep/out/q\\r = f4\n/deep/out/s/\n"
            "/deep/out/s/ok = ok\n");
  WriteFileBytes(s.dir.File("img"), image);

  // A pattern names only what a path can: here the file ok and /s.
  r = s.Run({"ls", "/*"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "file          2       7  /ok\ndir           0      12  /s\n");
  r = s.Run({"get", "-r", "/*", "deep/out2/"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zemtool: get: no host directory 'deep/out2/'\n");
  mkdir(s.dir.File("deep/out2").c_str(), 0777);
  r = s.Run({"get", "-r", "/*", "deep/out2/"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zemtool: get: '..' in /s: not a name a host file may take; skipped\n");
  unlink(s.dir.File("img").c_str());
  EXPECT_EQ(HostTree(s.dir.File("deep/out2")), "/ok = ok\n/s/\n/s/ok = ok\n");
}

/*--------------------------------------------------------------------------
 * The mount
 *------------------------------------------------------------------------*/

namespace {

// The parts of a path between its separators.
std::vector<std::string> SplitPath(const std::string& sPath) {
  std::vector<std::string> v(1);
  for (char c : sPath) {
    if (c == '/') v.emplace_back();
    else v.back() += c;
  }
  return v;
}

// True when a ".." of the path leads above the root: on the volume it
// stays at the root, on the mount it leaves it.
bool AboveTheRoot(const std::string& sPath) {
  int iDepth = 0;
  for (const std::string& sPart : SplitPath(sPath)) {
    if (sPart == "..") --iDepth;
    else if (!sPart.empty() && sPart != ".") ++iDepth;
    if (iDepth < 0) return true;
  }
  return false;
}

// The small volume mounted on dir/mnt for the life of the record.
struct Mounted {
  TempDir dir;
  bool bUp = false;
  explicit Mounted(const Bytes& image) {
    WriteFileBytes(dir.File("img"), image);
    mkdir(dir.File("mnt").c_str(), 0777);
    mkdir(dir.File("out").c_str(), 0777);
    RunResult r = RunZemtool(dir.path, {"-f", "img", "mount", "mnt"});
    EXPECT_EQ(r.status, 0) << r.err;
    bUp = r.status == 0;
  }
  ~Mounted() { Unmount(); }
  Mounted(const Mounted&) = delete;
  Mounted& operator=(const Mounted&) = delete;
  RunResult Sh(const std::string& command) const { return RunCommand(dir.path, "(" + command + ")"); }
  // Unmount, and wait until the mount has let go of the image.
  void Unmount() {
    if (!bUp) return;
    bUp = false;
    EXPECT_EQ(Sh("fusermount3 -u mnt").status, 0);
    for (int i = 0; i < 500 && RunZemtool(dir.path, {"-f", "img", "check"}).status != 0; ++i) usleep(10000);
  }
};

}  // namespace

// Through the mount the kernel takes "." and ".." before the mount sees a
// path, so host tools meet each form as on any directory: the read forms of
// the table show what their plain paths show. A new name holding a '\'
// is refused (the volume's separator: no zemtool path could name it),
// while one the console made is read as it is.
TEST(DotPaths, TheMountShowsEveryReadFormAsItsPlainPath) {
  std::string sWhy = NoMountHere();
  if (!sWhy.empty()) GTEST_SKIP() << "no FUSE: " << sWhy;
  Bytes image = SmallVolume();
  RenameEntry(image, SectorOf(image, 0).stInfo.ulRootDirSector, "b", "q\\r");
  Mounted m(image);
  ASSERT_TRUE(m.bUp);
  for (const Row& row : Table()) {
    const std::string& c = row.args[0];
    bool bRecursive = row.args.size() > 1 && row.args[1] == "-r";
    if (c != "ls" && c != "cat" && !(c == "get" && bRecursive)) continue;
    auto Tool = [&](const std::string& p) {
      std::string sAt = "mnt/" + Quote(p);
      if (c == "ls") return "ls -a " + sAt;
      if (c == "cat") return "cat " + sAt;
      return "rm -rf out/* && cp -r " + sAt + " out/x && find out | sort";
    };
    RunResult plain = m.Sh(Tool(row.plain));
    for (const Form& f : row.forms) {
      // The mount's root has the host's directory above it.
      if (AboveTheRoot(f.path)) continue;
      RunResult r = m.Sh(Tool(f.path));
      SCOPED_TRACE(Tool(f.path) + " against " + Tool(row.plain));
      if (f.want == SAME) {
        EXPECT_EQ(r.status, plain.status);
        EXPECT_EQ(r.out, plain.out);
      } else {
        EXPECT_NE(r.status, 0) << r.out;
      }
    }
  }
  EXPECT_EQ(m.Sh("cat 'mnt/q\\r'").out, "root's b");
  for (const char* pc : {"touch 'mnt/a\\b'", "mkdir 'mnt/x\\y'", "mv mnt/z 'mnt/z\\z'"}) {
    RunResult r = m.Sh(pc);
    EXPECT_NE(r.status, 0) << pc;
    EXPECT_NE(r.err, "") << pc;
  }
  EXPECT_NE(m.Sh("touch 'mnt/a\\b'").err.find("Invalid argument"), std::string::npos);
  EXPECT_EQ(m.Sh("ls mnt").out, "a\nq\\r\nz\n");
  m.Unmount();
  EXPECT_TRUE(ReadFileBytes(m.dir.File("img")) == image) << "the mount changed the image";
}

// A directory entry ".." besides a directory's link up (a damaged image's)
// leads elsewhere: rm -r does not follow it, so nothing outside the operand
// goes (it followed this one to the root, removed /keep and then ran in
// circles until the stack overflowed).
TEST(DotPaths, RmRFollowsNoSecondLinkUp) {
  Scratch s;
  WriteFileText(s.dir.File("f"), "x");
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"format", "--sectors", "64", "--files", "50"},
                                             {"put", "f", "/keep"},
                                             {"mkdir", "-p", "/s/dd"},
                                             {"put", "f", "/s/g"}})
    s.Ok(args);
  Bytes image = s.Image();
  uint32_t ulRoot = SectorOf(image, 0).stInfo.ulRootDirSector;
  uint32_t ulS = RenameEntry(image, ulRoot, "s", "s");
  RenameEntry(image, ulS, "dd", "..");
  for (ZEMDirEntry& e : SectorIn(image, ulS).astEntries)
    if (e.ucType == SECTOR_DIRECTORY) e.ulStartSector = ulRoot;  // both links up lead to the root
  WriteFileBytes(s.dir.File("img"), image);
  RunResult r = s.Run({"rm", "-r", "/s"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "zemtool: rm: cannot remove '/s': it holds a second directory entry '..', which leads elsewhere; "
            "not followed\n");
  EXPECT_EQ(s.Run({"cat", "/keep"}).out, "x");
  EXPECT_TRUE(s.Image() == image) << "the second '..' comes before the file g, so nothing went";
}
