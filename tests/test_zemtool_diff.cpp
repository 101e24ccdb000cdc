// zemtool diff as a black box: pairs of small images, one made from the
// other by zemtool's own commands or by a crafted fault, give the lines
// and exit status diff(1) users expect; windows on either side; the JSON
// document; trouble gives 2; neither image changes by a byte.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "test_support.h"

using namespace zemtest;

namespace {

using Commands = std::vector<std::vector<std::string>>;

// a.img of 256 sectors: /keep (1000 bytes, sectors 3-5), /d (sector 6)
// holding /d/x (10 bytes, sector 7); b.img a copy of it. Host files beside
// them: keep, keep-600 (keep with byte 600 changed), keep-longer (keep
// and 200 bytes more), ten.
struct Pair {
  TempDir dir;
  Bytes keep = SeededBytes(1000, 7);
  Pair() {
    Ok({"-f", "a.img", "format", "--sectors", "256", "--files", "50"});
    WriteFileBytes(dir.File("keep"), keep);
    Bytes changed = keep;
    changed[600] ^= 0x01;
    WriteFileBytes(dir.File("keep-600"), changed);
    Bytes longer = keep;
    Bytes more = SeededBytes(200, 8);
    longer.insert(longer.end(), more.begin(), more.end());
    WriteFileBytes(dir.File("keep-longer"), longer);
    WriteFileBytes(dir.File("ten"), SeededBytes(10, 9));
    Ok({"-f", "a.img", "put", "keep", "/keep"});
    Ok({"-f", "a.img", "mkdir", "/d"});
    Ok({"-f", "a.img", "put", "ten", "/d/x"});
    WriteFileBytes(dir.File("b.img"), ReadFileBytes(dir.File("a.img")));
  }
  RunResult Run(const std::vector<std::string>& args) const { return RunZemtool(dir.path, args); }
  void Ok(const std::vector<std::string>& args) const {
    RunResult r = Run(args);
    ASSERT_EQ(r.status, 0) << args.back() << ": " << r.err;
  }
};

struct Case {
  const char* pcName;
  Commands vecOnB;    // zemtool commands run on b.img
  int iErase;         // a sector of b.img erased afterwards; -1: none; -2: /d's sector given an unknown type
  const char* pcOut;  // diff a.img b.img
  int iStatus;
};

const Case kCases[] = {
    {"same", {}, -1, "", 0},
    {"file added",
     {{"put", "ten", "/new"}},
     -1,
     "added file (10 bytes) /new\n"
     "sectors of FFN table: 1\n"
     "sectors of directory /: 2\n"
     "sectors of free in A, file /new in B: 8\n",
     1},
    {"file removed",
     {{"rm", "/keep"}},
     -1,
     "removed file (1000 bytes) /keep\n"
     "sectors of directory /: 2\n"
     "sectors of file /keep in A, free in B: 3-5\n",
     1},
    {"changed in length",
     {{"put", "-o", "keep-longer", "/keep"}},
     -1,
     "changed file (1000 -> 1200 bytes, first difference at byte offset 1000) /keep\n"
     "sectors of FFN table: 1\n"
     "sectors of directory /: 2\n"
     "sectors of file /keep in A, free in B: 3-5\n"
     "sectors of free in A, file /keep in B: 8-10\n",
     1},
    {"changed in one byte",
     {{"put", "-o", "keep-600", "/keep"}},
     -1,
     "changed file (1000 bytes, first difference at byte offset 600) /keep\n"
     "sectors of FFN table: 1\n"
     "sectors of directory /: 2\n"
     "sectors of file /keep in A, free in B: 3-5\n"
     "sectors of free in A, file /keep in B: 8-10\n",
     1},
    {"directory added",
     {{"mkdir", "/e"}},
     -1,
     "added directory /e\n"
     "sectors of FFN table: 1\n"
     "sectors of directory /: 2\n"
     "sectors of free in A, directory /e in B: 8\n",
     1},
    {"directory removed",
     {{"rm", "-r", "/d"}},
     -1,
     "removed directory /d\n"
     "removed file (10 bytes) /d/x\n"
     "sectors of directory /: 2\n"
     "sectors of directory /d in A, free in B: 6\n"
     "sectors of file /d/x in A, free in B: 7\n",
     1},
    {"renamed",
     {{"mv", "/keep", "/kept"}},
     -1,
     "removed file (1000 bytes) /keep\n"
     "added file (1000 bytes) /kept\n"
     "sectors of directory /: 2\n",
     1},
    // The chain of /keep breaks at its second sector: what it holds is its
    // first payload, and it says so.
    {"a damaged file",
     {},
     4,
     "changed file (1000 bytes, first difference at byte offset 496, damaged in B: its chain holds 496 of 1000 "
     "bytes) /keep\n"
     "sectors of file /keep in A, free in B: 4\n",
     1},
    // /d's sector is of no known type: its chain breaks at once, and what
    // it held is reached no more.
    {"a damaged directory",
     {},
     -2,
     "changed directory (damaged in B: its chain breaks) /d\n"
     "removed file (10 bytes) /d/x\n"
     "sectors of directory /d in A, unknown in B: 6\n",
     1},
};

TEST(ZemtoolDiff, PairsGiveTheirLinesAndStatusAndNeitherImageChanges) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pcName);
    Pair p;
    for (std::vector<std::string> vec : c.vecOnB) {
      vec.insert(vec.begin(), {"-f", "b.img"});
      p.Ok(vec);
    }
    if (c.iErase != -1) {
      Bytes b = ReadFileBytes(p.dir.File("b.img"));
      if (c.iErase == -2) SectorIn(b, 6).stHeader.ucType = 0x55;
      else memset(&SectorIn(b, static_cast<uint32_t>(c.iErase)), 0xFF, ZEM_SECTOR_SIZE);
      WriteFileBytes(p.dir.File("b.img"), b);
    }
    Bytes a = ReadFileBytes(p.dir.File("a.img")), b = ReadFileBytes(p.dir.File("b.img"));
    RunResult r = p.Run({"diff", "a.img", "b.img"});
    EXPECT_EQ(r.status, c.iStatus) << r.err;
    EXPECT_EQ(r.out, c.pcOut);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(ReadFileBytes(p.dir.File("a.img")) == a);
    EXPECT_TRUE(ReadFileBytes(p.dir.File("b.img")) == b);
    // Turned round, what was added is removed: the same count of lines.
    RunResult back = p.Run({"diff", "b.img", "a.img"});
    EXPECT_EQ(back.status, c.iStatus);
    EXPECT_EQ(std::count(back.out.begin(), back.out.end(), '\n'), std::count(r.out.begin(), r.out.end(), '\n'));
  }
}

// A file that only one image holds in a damaged form says so on its line.
TEST(ZemtoolDiff, AnAddedDamagedFileSaysWhatItsChainHolds) {
  Pair p;
  p.Ok({"-f", "b.img", "put", "keep", "/new"});  // sectors 8-10
  Bytes b = ReadFileBytes(p.dir.File("b.img"));
  SectorIn(b, 9).stHeader.ulIndex = 7;  // the link to it no longer leads to place 1
  WriteFileBytes(p.dir.File("b.img"), b);
  RunResult r = p.Run({"diff", "a.img", "b.img"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1),
            "added file (1000 bytes, damaged in B: its chain holds 496 of 1000 bytes) /new\n");
}

// A name is bytes on the media: in text a control byte is shown escaped,
// so that no name can make a line of its own, and other bytes are written
// as they are; in JSON a name that is no UTF-8 also gives its bytes in hex,
// in the lists and in the sector groups alike.
TEST(ZemtoolDiff, CraftedNamesStayOnTheirLine) {
  Pair p;
  p.Ok({"-f", "b.img", "put", "ten", "/AAA"});
  p.Ok({"-f", "b.img", "put", "ten", "/CCC"});
  Bytes b = ReadFileBytes(p.dir.File("b.img"));
  std::string sText(b.begin(), b.end());
  for (const auto& [pcFrom, pcTo] : {std::pair<const char*, const char*>{"AAA", "a\nb"}, {"CCC", "c\xff\x01"}}) {
    size_t uAt = sText.find(pcFrom);
    ASSERT_NE(uAt, std::string::npos);
    memcpy(b.data() + uAt, pcTo, 3);
  }
  WriteFileBytes(p.dir.File("b.img"), b);
  RunResult r = p.Run({"diff", "a.img", "b.img"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out,
            "added file (10 bytes) /a\\x0Ab\n"
            "added file (10 bytes) /c\xff\\x01\n"
            "sectors of FFN table: 1\n"
            "sectors of directory /: 2\n"
            "sectors of free in A, file /a\\x0Ab in B: 8\n"
            "sectors of free in A, file /c\xff\\x01 in B: 9\n");
  r = p.Run({"diff", "--json", "a.img", "b.img"});
  EXPECT_EQ(r.status, 1) << r.err;
  for (const char* pc : {"{\"path\": \"/a\\u000ab\", \"kind\": \"file\"",
                         "{\"path\": \"/c\\ufffd\\u0001\", \"path_hex\": \"2f63ff01\", \"kind\": \"file\"",
                         "\"b\": {\"kind\": \"file\", \"path\": \"/c\\ufffd\\u0001\", \"path_hex\": \"2f63ff01\"}"})
    EXPECT_NE(r.out.find(pc), std::string::npos) << pc << " in " << r.out;
}

// A damaged volume whose 300 entries all lead to one chain of 7000 sectors
// (3.4 MB): diff compares each pair of files by walking both chains, so it
// runs in a bounded amount of memory, not one copy of the chain's bytes
// per entry and side (2 GB here).
TEST(ZemtoolDiff, EntriesSharingOneLongChainAreComparedInBoundedMemory) {
#ifdef ZEM_UNDER_ASAN
  GTEST_SKIP() << "the sanitizer's shadow memory needs more address space than the limit leaves";
#endif
  TempDir dir;
  ASSERT_EQ(RunZemtool(dir.path, {"-f", "a.img", "format", "--sectors", "8192", "--files", "400"}).status, 0);
  const uint32_t kLength = 7000 * 496;
  WriteFileBytes(dir.File("big"), SeededBytes(kLength, 11));
  std::vector<std::string> vecPut = {"-f", "a.img", "put"};
  for (int i = 0; i < 300; ++i) {
    char acName[8];
    snprintf(acName, sizeof acName, "e%03d", i);
    WriteFileText(dir.File(acName), "x");
    vecPut.push_back(acName);
  }
  vecPut.push_back("/d/");
  ASSERT_EQ(RunZemtool(dir.path, {"-f", "a.img", "put", "big", "/big"}).status, 0);
  ASSERT_EQ(RunZemtool(dir.path, {"-f", "a.img", "mkdir", "/d"}).status, 0);
  ASSERT_EQ(RunZemtool(dir.path, vecPut).status, 0);
  Bytes a = ReadFileBytes(dir.File("a.img"));
  std::string sText(a.begin(), a.end());
  size_t uBig = sText.find(std::string("big\0", 4)) - 14;  // the entry's first byte
  for (int i = 0; i < 300; ++i) {
    char acName[8];
    snprintf(acName, sizeof acName, "e%03d", i);
    size_t uEntry = sText.find(std::string(acName) + '\0') - 14;
    memcpy(a.data() + uEntry, a.data() + uBig, 12);  // file number, start sector, length
  }
  WriteFileBytes(dir.File("a.img"), a);
  // b.img: one byte of the chain's 5001st sector changed.
  uint32_t ulSector = 0;
  memcpy(&ulSector, a.data() + uBig + 4, 4);
  for (int i = 0; i < 5000; ++i) ulSector = SectorIn(a, ulSector).stHeader.ulNextSector;
  Bytes b = a;
  b[static_cast<size_t>(ulSector) * 512 + 16 + 7] ^= 0x40;
  WriteFileBytes(dir.File("b.img"), b);
  const std::string kLimit = "ulimit -v 300000; ";  // 300 MB of address space
  RunResult r = RunCommand(dir.path, kLimit + kZemtoolCommand + " diff a.img a.img");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  r = RunCommand(dir.path, kLimit + kZemtoolCommand + " diff a.img b.img");
  EXPECT_EQ(r.status, 1) << r.err;
  const std::string kChanged = "changed file (" + std::to_string(kLength) + " bytes, first difference at byte offset " +
                               std::to_string(5000 * 496 + 7) + ") /d/e";
  size_t uChanged = 0;
  for (size_t u = r.out.find(kChanged); u != std::string::npos; u = r.out.find(kChanged, u + 1)) ++uChanged;
  EXPECT_EQ(uChanged, 300u) << r.out.substr(0, 400);
}

// Images of different lengths: the sectors only the longer one has are
// reported against no sector, as runs.
TEST(ZemtoolDiff, SectorsBeyondTheShorterImageAreNamed) {
  TempDir dir;
  for (const char* pc : {"256", "300"})
    ASSERT_EQ(RunZemtool(dir.path, {"-f", std::string(pc) + ".img", "format", "--sectors", pc, "--files", "50"}).status,
              0);
  RunResult r = RunZemtool(dir.path, {"diff", "256.img", "300.img"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out,
            "sectors of system info: 0\n"
            "sectors of no sector in A, free in B: 256-299\n");
}

// A dump cut before its root directory is compared, as check checks it:
// what the longer image holds beyond the cut is reported removed, and the
// cut image against itself is the same.
TEST(ZemtoolDiff, AnImageCutBeforeItsRootIsCompared) {
  TempDir dir;
  ASSERT_EQ(RunZemtool(dir.path, {"-f", "a.img", "format", "--sectors", "256", "--files", "50"}).status, 0);
  ASSERT_EQ(RunZemtool(dir.path, {"-f", "a.img", "mkdir", "/logs"}).status, 0);
  Bytes b = ReadFileBytes(dir.File("a.img"));
  b.resize(2 * 512);
  WriteFileBytes(dir.File("cut.img"), b);
  RunResult r = RunZemtool(dir.path, {"diff", "a.img", "cut.img"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out,
            "removed directory /logs\n"
            "sectors of directory / in A, no sector in B: 2\n"
            "sectors of directory /logs in A, no sector in B: 3\n"
            "sectors of free in A, no sector in B: 4-255\n");
  EXPECT_EQ(RunZemtool(dir.path, {"diff", "cut.img", "cut.img"}).status, 0);
  EXPECT_TRUE(ReadFileBytes(dir.File("cut.img")) == b);
}

// Each image may be a window of a larger file: A through --offset and
// --size before the command, B through --offset-b and --size-b.
TEST(ZemtoolDiff, EitherImageMayBeAWindowOfItsFile) {
  Pair p;
  Bytes a = ReadFileBytes(p.dir.File("a.img"));
  Bytes dump(1024, 0x5A);
  dump.insert(dump.end(), a.begin(), a.end());
  dump.resize(dump.size() + 2048, 0x00);
  WriteFileBytes(p.dir.File("dump.bin"), dump);
  const std::string kSize = std::to_string(a.size());
  struct Window {
    std::vector<std::string> vecArgs;
    int iStatus;
  };
  const Window kWindows[] = {
      {{"--offset", "1024", "diff", "dump.bin", "a.img"}, 0},
      {{"--offset", "0x400", "--size", kSize, "diff", "dump.bin", "a.img"}, 0},
      {{"diff", "--offset-b", "1024", "a.img", "dump.bin"}, 0},
      {{"diff", "--offset-b", "1024", "--size-b", kSize, "a.img", "dump.bin"}, 0},
      {{"--offset", "1024", "diff", "--offset-b", "1024", "dump.bin", "dump.bin"}, 0},
      // The window of A does not apply to B: B's whole file is no image.
      {{"--offset", "1024", "diff", "dump.bin", "dump.bin"}, 2},
      // Seen one sector later, A is no ZEM image.
      {{"--offset", "1536", "--size", kSize, "diff", "--offset-b", "1024", "--size-b", kSize, "dump.bin", "dump.bin"},
       2},
  };
  for (const Window& w : kWindows) {
    SCOPED_TRACE(w.vecArgs[0] + " " + w.vecArgs[1] + " " + w.vecArgs[2]);
    RunResult r = p.Run(w.vecArgs);
    EXPECT_EQ(r.status, w.iStatus) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.empty(), w.iStatus == 0) << r.err;
  }
  EXPECT_TRUE(ReadFileBytes(p.dir.File("dump.bin")) == dump);
}

// The document's shape: the images, the verdict, the four lists.
TEST(ZemtoolDiff, JsonNamesEveryChangeAndSectorGroup) {
  Pair p;
  p.Ok({"-f", "b.img", "put", "-o", "keep-600", "/keep"});
  p.Ok({"-f", "b.img", "rm", "/d/x"});
  RunResult r = p.Run({"diff", "--json", "a.img", "b.img"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(
      r.out,
      "{\"image_a\": \"a.img\", \"image_b\": \"b.img\", \"same\": false, \"added\": [], "
      "\"removed\": [{\"path\": \"/d/x\", \"kind\": \"file\", \"length\": 10, \"damaged\": false}], "
      "\"changed\": [{\"path\": \"/keep\", \"kind\": \"file\", \"length_a\": 1000, \"length_b\": 1000, "
      "\"first_difference\": 600, \"damaged_a\": false, \"damaged_b\": false}], "
      "\"sectors\": [{\"a\": {\"kind\": \"ffn_table\"}, \"b\": {\"kind\": \"ffn_table\"}, \"sectors\": [1]}, "
      "{\"a\": {\"kind\": \"dir\", \"path\": \"/\"}, \"b\": {\"kind\": \"dir\", \"path\": \"/\"}, "
      "\"sectors\": [2]}, "
      "{\"a\": {\"kind\": \"file\", \"path\": \"/keep\"}, \"b\": {\"kind\": \"free\"}, \"sectors\": [3, 4, 5]}, "
      "{\"a\": {\"kind\": \"dir\", \"path\": \"/d\"}, \"b\": {\"kind\": \"dir\", \"path\": \"/d\"}, "
      "\"sectors\": [6]}, "
      "{\"a\": {\"kind\": \"file\", \"path\": \"/d/x\"}, \"b\": {\"kind\": \"free\"}, \"sectors\": [7]}, "
      "{\"a\": {\"kind\": \"free\"}, \"b\": {\"kind\": \"file\", \"path\": \"/keep\"}, \"sectors\": [8, 9, 10]}]}\n");
  RunResult same = p.Run({"diff", "--json", "a.img", "a.img"});
  EXPECT_EQ(same.status, 0);
  EXPECT_EQ(same.out,
            "{\"image_a\": \"a.img\", \"image_b\": \"a.img\", \"same\": true, \"added\": [], \"removed\": [], "
            "\"changed\": [], \"sectors\": []}\n");
}

// Holds a flock(2) on a file until it goes, as another program's open would.
struct HeldLock {
  int iFd;
  HeldLock(const std::string& path, int iHow) : iFd(open(path.c_str(), O_RDONLY)) {
    EXPECT_EQ(flock(iFd, iHow | LOCK_NB), 0);
  }
  ~HeldLock() { close(iFd); }
};

// Trouble is 2 with one line on standard error and nothing on standard
// output, whichever side it is on; a reader beside diff is no trouble.
TEST(ZemtoolDiff, TroubleGivesTwoWithAMessage) {
  Pair p;
  WriteFileBytes(p.dir.File("zeros.img"), Bytes(4 * 512, 0x00));
  WriteFileBytes(p.dir.File("erased.img"), Bytes(4 * 512, 0xFF));
  WriteFileBytes(p.dir.File("odd.img"), Bytes(700, 0xFF));
  struct Trouble {
    std::vector<std::string> vecArgs;
    const char* pcErr;
  };
  const Trouble kTroubles[] = {
      {{"diff", "a.img", "missing.img"}, "zemtool: diff: image 'missing.img': No such file or directory\n"},
      {{"diff", "missing.img", "a.img"}, "zemtool: diff: image 'missing.img': No such file or directory\n"},
      {{"diff", "zeros.img", "a.img"},
       "zemtool: diff: image 'zeros.img' is not a ZEM image: sector 0 holds no descriptor that formatting writes\n"},
      {{"diff", "a.img", "erased.img"},
       "zemtool: diff: image 'erased.img' is not a ZEM image: sector 0 is no system info sector\n"},
      {{"diff", "a.img", "odd.img"},
       "zemtool: diff: image 'odd.img' is 700 bytes, not a whole number of 512-byte sectors\n"},
      {{"diff", "--size-b", "0", "a.img", "b.img"},
       "zemtool: diff: --size-b takes a number of bytes above 0, not '0'\n"},
      {{"diff", "--offset-b", "x", "a.img", "b.img"}, "zemtool: diff: --offset-b takes a number of bytes, not 'x'\n"},
  };
  for (const Trouble& t : kTroubles) {
    SCOPED_TRACE(t.vecArgs[1] + " " + t.vecArgs[2]);
    RunResult r = p.Run(t.vecArgs);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, t.pcErr);
  }
  Bytes b = ReadFileBytes(p.dir.File("b.img"));
  {
    HeldLock writer(p.dir.File("b.img"), LOCK_EX);
    RunResult r = p.Run({"diff", "a.img", "b.img"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("zemtool: diff: image 'b.img' is in use by ", 0), 0u) << r.err;
  }
  {
    HeldLock reader(p.dir.File("b.img"), LOCK_SH);
    EXPECT_EQ(p.Run({"diff", "a.img", "b.img"}).status, 0);
  }
  EXPECT_TRUE(ReadFileBytes(p.dir.File("b.img")) == b);
}

}  // namespace
