// zemtool as a black box: the built program on scratch images, against the
// console's own import, export, listing and dump on the same image; exit
// statuses, refusals, and read-only commands that leave the image alone.
#include <gtest/gtest.h>

#include <functional>

#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "test_support.h"
#include "volume_check.h"
#include "zem_check.h"

using namespace zemtest;

namespace {

Bytes Pattern(size_t n, uint32_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 31 + seed * 7 + (i >> 9)) & 0xFF);
  return b;
}

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A scratch directory with a pristine zem.dat.
struct Scratch {
  TempDir dir;
  Scratch() { WritePristine(dir.path); }
  std::string Image() const { return dir.File("zem.dat"); }
  RunResult Run(const std::vector<std::string>& args, const std::string& input = "") const {
    return RunZemtool(dir.path, args, input);
  }
  // Run and expect success.
  RunResult Ok(const std::vector<std::string>& args, const std::string& input = "") const {
    RunResult r = Run(args, input);
    EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
    return r;
  }
};

// The console's output after its banner and help, for these keys.
std::string ConsoleAfterBanner(const Scratch& s, const std::string& keys) {
  RunResult r = RunZem(s.dir.path, keys);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.compare(0, BannerAndHelp().size(), BannerAndHelp()), 0);
  return r.out.substr(BannerAndHelp().size());
}

// The console's output as zemtool gives it to a pipe: lines end with \n
// alone, and bytes 0x80..0xFF (only the dump's text column has them) are '.'.
std::string ForScripts(const std::string& console) {
  std::string s;
  for (size_t i = 0; i < console.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(console[i]);
    if (c == '\r' && i > 0 && console[i - 1] == '\n') continue;
    s += c >= 0x80 ? '.' : static_cast<char>(c);
  }
  return s;
}

ZEMCheckResult CheckInProcess(const std::string& image) {
  EXPECT_EQ(bZEMSimOpenFile(&zemtest::stZEMTestStore, image.c_str(), 1), 1);
  ZEMCheckResult r = stZEMCheckVolume(&zemtest::stZEMTestVolume, &zemtest::stZEMTestCheckWork, nullptr, 0);
  vZEMSimCloseMemory(&zemtest::stZEMTestStore);
  return r;
}

/*--------------------------------------------------------------------------
 * format
 *------------------------------------------------------------------------*/

TEST(ZemtoolFormat, MakesTheConsolesFirstStartByteForByteAndRefusesToOverwrite) {
  TempDir dir;
  RunResult r = RunZemtool(dir.path, {"format"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFileBytes(dir.File("zem.dat")), PristineImage());

  WriteFileText(dir.File("h"), "data");
  ASSERT_EQ(RunZemtool(dir.path, {"put", "h", "/h"}).status, 0);
  Bytes used = ReadFileBytes(dir.File("zem.dat"));
  r = RunZemtool(dir.path, {"format"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zemtool: format: image 'zem.dat' exists (--force overwrites it)\n");
  EXPECT_EQ(ReadFileBytes(dir.File("zem.dat")), used);

  EXPECT_EQ(RunZemtool(dir.path, {"format", "--force"}).status, 0);
  EXPECT_EQ(ReadFileBytes(dir.File("zem.dat")), PristineImage());
  EXPECT_EQ(RunZemtool(dir.path, {"-f", "other.img", "format"}).status, 0);
  EXPECT_EQ(ReadFileBytes(dir.File("other.img")), PristineImage());
}

/*--------------------------------------------------------------------------
 * Round trips with the console
 *------------------------------------------------------------------------*/

const std::vector<size_t> kSizes = {0, 1, 495, 496, 497, 992, 993, 3000, 70000};

TEST(ZemtoolRoundTrip, PutThenConsoleExportGivesTheSameBytes) {
  Scratch s;
  s.Ok({"mkdir", "-p", "docs/sub"});
  std::string keys = "cdocs\ncsub\n";
  for (size_t n : kSizes) {
    std::string name = "f" + std::to_string(n);
    WriteFileBytes(s.dir.File(name), Pattern(n, static_cast<uint32_t>(n)));
    s.Ok({"put", name, "/docs/sub/" + name});
    keys += "e" + name + "\nout" + name + "\n";
  }
  ConsoleAfterBanner(s, keys);
  for (size_t n : kSizes) {
    std::string name = "f" + std::to_string(n);
    if (n == 0) continue;  // the console writes nothing for an empty file
    EXPECT_EQ(ReadFileBytes(s.dir.File("out" + name)), Pattern(n, static_cast<uint32_t>(n))) << name;
  }
}

TEST(ZemtoolRoundTrip, ConsoleImportThenGetAndCatGiveTheSameBytes) {
  Scratch s;
  std::string keys = "mdocs\ncdocs\n";
  for (size_t n : kSizes) {
    if (n == 0) continue;  // the console's import needs a host file with bytes
    std::string name = "f" + std::to_string(n);
    WriteFileBytes(s.dir.File(name), Pattern(n, static_cast<uint32_t>(n + 1)));
    keys += "i" + name + "\n" + name + "\n";
  }
  ConsoleAfterBanner(s, keys);
  for (size_t n : kSizes) {
    if (n == 0) continue;
    std::string name = "f" + std::to_string(n);
    Bytes want = Pattern(n, static_cast<uint32_t>(n + 1));
    s.Ok({"get", "docs/" + name, "back"});
    EXPECT_EQ(ReadFileBytes(s.dir.File("back")), want) << name;
    EXPECT_EQ(s.Ok({"cat", "\\docs\\" + name}).out, Text(want)) << name;
    EXPECT_EQ(s.Ok({"get", "/docs/" + name, "-"}).out, Text(want)) << name;
  }
}

// get and cat on a file whose chain does not hold its entry: what can be
// read is written, and the exit status and message say the file is damaged.
TEST(ZemtoolRoundTrip, GetAndCatOfADamagedFileWriteWhatCanBeReadAndExit1) {
  const Bytes data = Pattern(200000, 5);
  Scratch s;
  WriteFileBytes(s.dir.File("h"), data);
  s.Ok({"put", "h", "big"});  // sectors 19..422, index k at 19 + k
  const Bytes healthy = ReadFileBytes(s.Image());
  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
    size_t uOut;  // bytes written, the first of the file's unless noted
    const char* pcErr;
  };
  const Case cases[] = {
      {"healthy", [](Bytes&) {}, 200000, ""},
      {"entry longer than its chain", [&](Bytes& m) { SectorIn(m, 18).astEntries[0].ulLength = 300000; }, 200384,
       "its chain has 404 sectors, holding 200384 of its 300000 bytes"},
      {"link to a free sector", [&](Bytes& m) { SectorIn(m, 119).stHeader.ulNextSector = 60000; }, 50096,
       "its chain is cut after 101 sectors at sector 119, whose link 60000 leads to no sector of the file, "
       "holding 50096 of its 200000 bytes"},
      {"loop", [&](Bytes& m) { SectorIn(m, 119).stHeader.ulNextSector = 19; }, 50096,
       "its chain is cut after 101 sectors at sector 119, whose link 19 leads back or out of order, holding "
       "50096 of its 200000 bytes"},
      // The named sector is taken as the first whatever its index; the next
      // one's index is not its place, so the chain ends after it.
      {"start at index 256", [&](Bytes& m) { SectorIn(m, 18).astEntries[0].ulStartSector = 275; }, 496,
       "its chain is cut after 1 sector at sector 275, whose link 276 leads back or out of order, holding 496 of "
       "its 200000 bytes"},
      // An entry that says less than its chain holds (as a power cut leaves
      // one): its bytes are written, and the file fails as check fails it.
      {"entry shorter than its sound chain", [&](Bytes& m) { SectorIn(m, 18).astEntries[0].ulLength = 100000; },
       100000, "length 100000 needs 202 sectors, the chain has 404 (sector 18)"},
      {"entry shorter than its chain, cut after them",
       [&](Bytes& m) {
         SectorIn(m, 18).astEntries[0].ulLength = 100000;
         SectorIn(m, 319).stHeader.ulNextSector = 60000;
       },
       100000,
       "its chain is cut after 301 sectors at sector 319, whose link 60000 leads to no sector of the file, "
       "holding 100000 of its 100000 bytes"},
      {"empty entry on a chain", [&](Bytes& m) { SectorIn(m, 18).astEntries[0].ulLength = 0; }, 0,
       "length 0 needs 1 sector, the chain has 404 (sector 18)"},
      {"empty entry on a chain cut after its first sector",
       [&](Bytes& m) {
         SectorIn(m, 18).astEntries[0].ulLength = 0;
         SectorIn(m, 19).stHeader.ulNextSector = 60000;
       },
       0,
       "its chain is cut after 1 sector at sector 19, whose link 60000 leads to no sector of the file, holding 0 "
       "of its 0 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes m = healthy;
    c.damage(m);
    WriteFileBytes(s.Image(), m);
    std::string err = *c.pcErr ? std::string("'/big' is damaged: ") + c.pcErr + "\n" : "";
    RunResult cat = s.Run({"cat", "big"});
    EXPECT_EQ(cat.status, *c.pcErr ? 1 : 0);
    EXPECT_EQ(cat.err, err.empty() ? "" : "zemtool: cat: " + err);
    ASSERT_EQ(cat.out.size(), c.uOut);
    if (c.uOut <= data.size() && std::string(c.what) != "start at index 256") {
      EXPECT_EQ(cat.out, Text(data).substr(0, c.uOut));
    }
    // Salvage goes to a new host file: one that was there is kept.
    std::remove(s.dir.File("out").c_str());
    RunResult get = s.Run({"get", "big", "out"});
    EXPECT_EQ(get.status, cat.status);
    EXPECT_EQ(get.err, err.empty() ? "" : "zemtool: get: " + err);
    EXPECT_EQ(Text(ReadFileBytes(s.dir.File("out"))), cat.out);
    EXPECT_EQ(ReadFileBytes(s.Image()), m) << "reading never writes";
  }
}

TEST(ZemtoolRoundTrip, StandardInputAndSeventeenByteNames) {
  Scratch s;
  std::string name17 = "abcdefghijklmnopq";
  s.Ok({"mkdir", name17});
  s.Ok({"put", "-", name17 + "/" + name17}, "from standard input");
  EXPECT_EQ(s.Ok({"cat", "/" + name17 + "/" + name17}).out, "from standard input");
  // The console finds both under their whole names.
  std::string out = ConsoleAfterBanner(s, "c" + name17 + "\nl" + name17 + "\n");
  EXPECT_NE(out.find("from standard input"), std::string::npos) << out;
}

/*--------------------------------------------------------------------------
 * Listings and the dump, against the console
 *------------------------------------------------------------------------*/

// A volume with files and directories in two levels.
void Populate(const Scratch& s) {
  WriteFileBytes(s.dir.File("h"), Pattern(1000, 3));
  s.Ok({"put", "h", "a.txt"});
  s.Ok({"mkdir", "-p", "docs/sub"});
  s.Ok({"put", "h", "docs/b.bin"});
  s.Ok({"put", "-", "docs/sub/c"}, "c");
}

TEST(ZemtoolListing, LsLongIsTheConsolesListingWithScriptLineEnds) {
  Scratch s;
  Populate(s);
  std::string root = ConsoleAfterBanner(s, "d");
  std::string heading = "\n\rDirectory :\n\r";
  ASSERT_EQ(root.compare(0, heading.size(), heading), 0);
  EXPECT_EQ(s.Ok({"ls", "-l"}).out, ForScripts(root.substr(heading.size())));
  std::string docs = ConsoleAfterBanner(s, "cdocs\nd");
  std::string head = "cd docs\n\r\n\rDir docs selected\n\r" + heading;
  ASSERT_EQ(docs.compare(0, head.size(), head), 0);
  EXPECT_EQ(s.Ok({"ls", "-l", "/docs/"}).out, ForScripts(docs.substr(head.size())));
}

TEST(ZemtoolListing, LsAndTreeShowKindsLengthsAndStartSectors) {
  Scratch s;
  Populate(s);
  EXPECT_EQ(s.Ok({"ls"}).out,
            "file       1000      19  a.txt\n"
            "dir           0      22  docs\n");
  EXPECT_EQ(s.Ok({"ls", "docs"}).out,
            "dir           0      18  ..\n"
            "dir           0      23  sub\n"
            "file       1000      24  b.bin\n");
  EXPECT_EQ(s.Ok({"tree"}).out,
            "/  (dir, sector 18)\n"
            "  a.txt  (file, 1000 bytes, sector 19)\n"
            "  docs/  (dir, sector 22)\n"
            "    sub/  (dir, sector 23)\n"
            "      c  (file, 1 bytes, sector 27)\n"
            "    b.bin  (file, 1000 bytes, sector 24)\n");
  EXPECT_EQ(s.Ok({"tree", "/docs/sub"}).out,
            "/docs/sub  (dir, sector 23)\n"
            "  c  (file, 1 bytes, sector 27)\n");
}

TEST(ZemtoolListing, DumpIsTheConsolesDumpInPlainAscii) {
  Scratch s;
  Populate(s);
  for (uint32_t n : {0u, 1u, 18u, 19u, 22u, 65535u}) {
    std::string keys = "j" + std::to_string(n) + "\n";
    std::string console = ConsoleAfterBanner(s, keys);
    std::string head = "jump " + std::to_string(n) + "\n\r\n\r";
    ASSERT_EQ(console.compare(0, head.size(), head), 0) << n;
    EXPECT_EQ(s.Ok({"dump", std::to_string(n)}).out, ForScripts(console.substr(head.size()))) << n;
  }
  RunResult r = s.Run({"dump", "65536"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "zemtool: dump: sector 65536 lies outside the store (65536 sectors)\n");
}

TEST(ZemtoolListing, ChainShowsEverySectorsHeader) {
  Scratch s;
  Populate(s);
  EXPECT_EQ(s.Ok({"chain", "a.txt"}).out,
            "/a.txt: file, file number 1, length 1000, start sector 19\n"
            "     19  type 3 (file)  file number 1  index 0  next 20\n"
            "     20  type 3 (file)  file number 1  index 1  next 21\n"
            "     21  type 3 (file)  file number 1  index 2  next -1\n"
            "3 sectors\n");
  EXPECT_EQ(s.Ok({"chain", "/docs/"}).out,
            "/docs: directory, file number 2, start sector 22\n"
            "     22  type 2 (directory)  file number 2  index 0  next -1\n"
            "1 sector\n");
}

TEST(ZemtoolListing, MapInAPipeIsPlainLettersWithALegend) {
  Scratch s;
  Populate(s);
  std::string out = s.Ok({"map", "--width", "16"}).out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  EXPECT_EQ(out.substr(0, out.find('\n', out.find('\n') + 1) + 1),
            "zem.dat: 65536 sectors, 256 per cell\n"
            "      0..4095    s...............\n");
  EXPECT_NE(out.find("S system info  T FFN table  D directory  F file  . free  X damaged\n"), std::string::npos);
  // 65536 sectors in rows of 16 cells of 256 sectors: 16 rows, the last ending at 65535.
  EXPECT_NE(out.find("\n  61440..65535   ................\n"), std::string::npos) << out;
}

TEST(ZemtoolListing, InfoTellsTheTruthAboutTheLargestFile) {
  Scratch s;
  RunResult r = s.Ok({"info"});
  EXPECT_NE(r.out.find("sectors: 1 system info, 17 FFN table, 1 directory, 0 file, 65517 free, 0 damaged\n"),
            std::string::npos) << r.out;
  EXPECT_NE(r.out.find("file numbers: 1 used, 67455 free, of 67456\n"), std::string::npos) << r.out;
  const uint32_t kLargest = 65517 * 496;
  ASSERT_NE(r.out.find("largest file that fits now: " + std::to_string(kLargest) + " bytes"), std::string::npos)
      << r.out;
  WriteFileBytes(s.dir.File("big"), Pattern(kLargest + 1, 1));
  EXPECT_EQ(s.Run({"put", "big", "big"}).status, 1);
  WriteFileBytes(s.dir.File("big"), Pattern(kLargest, 1));
  s.Ok({"put", "big", "big"});
  EXPECT_NE(s.Ok({"info"}).out.find("largest file that fits now: none\n"), std::string::npos);
}

/*--------------------------------------------------------------------------
 * Refusals
 *------------------------------------------------------------------------*/

TEST(ZemtoolRefusals, EachLeavesTheImageAsItWas) {
  Scratch s;
  Populate(s);
  WriteFileText(s.dir.File("new"), "new");
  ASSERT_EQ(symlink("zem.dat", s.dir.File("link").c_str()), 0);
  Bytes before = ReadFileBytes(s.Image());
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"put", "new", "abcdefghijklmnopqr"},
       "zemtool: put: name 'abcdefghijklmnopqr' is 18 bytes long; ZEM names hold at most 17\n"},
      {{"mkdir", "docs/abcdefghijklmnopqrstuvwxyz/x"},
       "zemtool: mkdir: name 'abcdefghijklmnopqrstuvwxyz' is 26 bytes long; ZEM names hold at most 17\n"},
      {{"put", "new", "a.txt"}, "zemtool: put: '/a.txt' exists (-o replaces it)\n"},
      {{"put", "new", "nodir/x"}, "zemtool: put: no directory 'nodir' in /\n"},
      {{"put", "new", "nodir/"}, "zemtool: put: no directory '/nodir'\n"},
      {{"put", "missing", "x"}, "zemtool: put: cannot read host file 'missing': No such file or directory\n"},
      {{"rm", "docs"}, "zemtool: rm: '/docs' is a directory (-r removes it with everything in it)\n"},
      {{"rm", "docs/nothing"}, "zemtool: rm: no file or directory '/docs/nothing'\n"},
      {{"get", "nothing", "out"}, "zemtool: get: no file or directory '/nothing'\n"},
      // The image as the host file would empty the volume under the copy.
      {{"get", "a.txt", "zem.dat"}, "zemtool: get: cannot write host file 'zem.dat': it is the image itself\n"},
      {{"get", "a.txt", "./link"}, "zemtool: get: cannot write host file './link': it is the image itself\n"},
      {{"mkdir", "docs/sub"}, "zemtool: mkdir: '/docs/sub' exists\n"},
      {{"mkdir", "x/y"}, "zemtool: mkdir: no directory 'x' in / (-p makes it)\n"},
      {{"chain", "nothing"}, "zemtool: chain: no file or directory '/nothing'\n"},
  };
  for (const Case& c : cases) {
    RunResult r = s.Run(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0] << " " << c.args.back();
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(ReadFileBytes(s.Image()), before) << c.args[0] << " " << c.args.back();
  }
  EXPECT_FALSE(FileExists(s.dir.File("out")));
  s.Ok({"mkdir", "-p", "docs/sub"});
  EXPECT_EQ(ReadFileBytes(s.Image()), before);
}

TEST(ZemtoolRefusals, PutThatDoesNotFitLeavesNothingBehind) {
  Scratch s;
  WriteFileBytes(s.dir.File("most"), Pattern(65510 * 496, 2));  // 7 sectors stay free
  s.Ok({"put", "most", "most"});
  WriteFileBytes(s.dir.File("old"), Pattern(2000, 3));
  s.Ok({"put", "old", "old"});  // 5 sectors: 2 stay free
  WriteFileBytes(s.dir.File("eight"), Pattern(8 * 496, 4));
  std::string listing = s.Ok({"ls"}).out;

  RunResult r = s.Run({"put", "eight", "eight"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zemtool: put: '/eight' (3968 bytes) does not fit on the volume; nothing left behind\n");
  EXPECT_EQ(s.Ok({"ls"}).out, listing);
  EXPECT_EQ(s.Ok({"check"}).status, 0);
  // Streamed from standard input (a file here) it is refused the same way.
  r = s.Run({"put", "-", "eight"}, Text(Pattern(8 * 496, 4)));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zemtool: put: '/eight' (3968 bytes) does not fit on the volume; nothing left behind\n");
  EXPECT_EQ(s.Ok({"ls"}).out, listing);
  EXPECT_EQ(s.Ok({"check"}).status, 0);

  // Replacing: the new file is written beside the old one, and 3 sectors do
  // not fit in the 2 free ones, so nothing changes and the old file stays.
  std::string sOld = s.Ok({"cat", "old"}).out;
  WriteFileBytes(s.dir.File("three"), Pattern(3 * 496, 5));
  r = s.Run({"put", "-o", "three", "old"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zemtool: put: '/old' (1488 bytes) does not fit on the volume beside the old file; "
                   "the old file stays as it was\n");
  EXPECT_EQ(s.Ok({"ls"}).out, listing);
  EXPECT_EQ(s.Ok({"cat", "old"}).out, sOld);
  EXPECT_EQ(s.Ok({"check"}).status, 0);
  // Within the free sectors it fits, and the old file's sectors come free.
  WriteFileBytes(s.dir.File("two"), Pattern(2 * 496, 5));
  s.Ok({"put", "-o", "two", "old"});
  EXPECT_EQ(s.Ok({"cat", "old"}).out, Text(Pattern(2 * 496, 5)));
  EXPECT_EQ(s.Ok({"check"}).status, 0);
  s.Ok({"put", "-o", "three", "old"});
  EXPECT_EQ(s.Ok({"cat", "old"}).out, Text(Pattern(3 * 496, 5)));
  EXPECT_EQ(s.Ok({"check"}).status, 0);
}

TEST(ZemtoolRefusals, UsageErrorsExitWith2AndEveryCommandHasHelp) {
  Scratch s;
  const std::vector<std::vector<std::string>> usage = {
      {}, {"nope"}, {"-x", "ls"}, {"-f"}, {"ls", "-z"}, {"ls", "a", "b"}, {"put", "a"},
      {"get", "a"}, {"cat"}, {"rm"}, {"mkdir"}, {"info", "x"}, {"check", "x"}, {"map", "--width"},
      {"map", "--width", "0"}, {"map", "--width", "many"}, {"chain"}, {"dump"}, {"dump", "-1"}, {"dump", "12x"},
      {"format", "x"}};
  Bytes before = ReadFileBytes(s.Image());
  for (const auto& args : usage) {
    RunResult r = s.Run(args);
    EXPECT_EQ(r.status, 2) << (args.empty() ? "(none)" : args[0]);
    EXPECT_NE(r.err, "");
  }
  EXPECT_EQ(ReadFileBytes(s.Image()), before);
  for (const char* pc : {"format", "ls", "tree", "put", "get", "cat", "rm", "mkdir", "info", "check", "map",
                         "chain", "dump"}) {
    RunResult r = s.Run({pc, "--help"});
    EXPECT_EQ(r.status, 0) << pc;
    EXPECT_EQ(r.out.rfind(std::string("usage: zemtool [-f IMAGE] ") + pc, 0), 0u) << r.out;
  }
  EXPECT_EQ(s.Run({"--help"}).status, 0);
}

/*--------------------------------------------------------------------------
 * Read-only commands
 *------------------------------------------------------------------------*/

TEST(ZemtoolReadOnly, ReadOnlyCommandsChangeNeitherBytesNorModificationTime) {
  Scratch s;
  Populate(s);
  // An old modification time, so that any write would show.
  struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, s.Image().c_str(), times, 0), 0);
  Bytes before = ReadFileBytes(s.Image());
  const std::vector<std::vector<std::string>> commands = {
      {"ls"}, {"ls", "-l", "docs"}, {"tree"}, {"get", "a.txt", "out"}, {"cat", "docs/sub/c"}, {"info"},
      {"check"}, {"map"}, {"chain", "docs/b.bin"}, {"dump", "19"}};
  for (const auto& args : commands) {
    s.Ok(args);
    struct stat st {};
    ASSERT_EQ(stat(s.Image().c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000) << args[0];
    EXPECT_EQ(st.st_mtim.tv_nsec, 0) << args[0];
    EXPECT_EQ(ReadFileBytes(s.Image()), before) << args[0];
  }
}

/*--------------------------------------------------------------------------
 * check
 *------------------------------------------------------------------------*/

TEST(ZemtoolCheck, ExitStatusesAndRepair) {
  Scratch s;
  Populate(s);
  RunResult r = s.Ok({"check"});
  EXPECT_EQ(r.out, "zem.dat: sound; 3 files in 3 directories\n");

  // a.txt's first sector links to a free sector instead of its second.
  Bytes m = ReadFileBytes(s.Image());
  ZEMSector st = SectorOf(m, 19);
  st.stHeader.ulNextSector = 300;
  PutSector(m, 19, st);
  WriteFileBytes(s.Image(), m);
  r = s.Run({"check"});
  EXPECT_EQ(r.status, 1);
  // The second sector, named by no link now, carries a.txt's number and
  // index 1: the check goes on through it, as repair will.
  EXPECT_EQ(r.out,
            "problem: sector 19: /a.txt: link to free sector 300\n"
            "zem.dat: 1 problem; 3 files in 3 directories\n");
  // chain shows where the chain ends, map where the damage lies.
  EXPECT_EQ(s.Ok({"chain", "a.txt"}).out,
            "/a.txt: file, file number 1, length 1000, start sector 19\n"
            "     19  type 3 (file)  file number 1  index 0  next 300\n"
            "1 sector; the chain ends: sector 300 is free\n"
            "    300  type 255 (free)  file number -1  index -1  next -1\n");
  std::string map = s.Ok({"map"}).out;
  EXPECT_EQ(map.substr(0, map.find('\n', map.find('\n') + 1) + 1),
            "zem.dat: 65536 sectors, 64 per cell\n"
            "      0..4095    x...............................................................\n");
  // Problems found and all mended: 1, as fsck(8) has it.
  r = s.Run({"check", "--repair"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(r.out, "problem: sector 19: /a.txt: link to free sector 300\n"
                   "repaired: sector 19: /a.txt: link set to sector 20, the chain's sector with index 1\n"
                   "zem.dat: 1 problem found, 1 repair made (1 joined, 0 restored, 0 moved to lost+found, 0 cut); "
                   "zem.dat: sound; 3 files in 3 directories\n");
  EXPECT_EQ(s.Ok({"check"}).out, "zem.dat: sound; 3 files in 3 directories\n");
  EXPECT_EQ(s.Ok({"cat", "a.txt"}).out, Text(Pattern(1000, 3)));
}

// A file whose entry is lost is kept in /lost+found under its number, or,
// with --discard-orphans, freed.
TEST(ZemtoolCheck, RepairKeepsWhatNoEntryReachesInLostAndFoundUnlessDiscarding) {
  Scratch s;
  Populate(s);
  Bytes m = ReadFileBytes(s.Image());
  ZEMSector root = SectorOf(m, 18);
  ASSERT_EQ(std::string(root.astEntries[0].acName), "a.txt");
  uint32_t ulNumber = root.astEntries[0].ulFileNumber;
  memset(&root.astEntries[0], 0xFF, sizeof(ZEMDirEntry));
  PutSector(m, 18, root);
  WriteFileBytes(s.Image(), m);
  RunResult r = s.Run({"check", "--repair"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("(0 joined, 0 restored, 1 moved to lost+found, 0 cut)"), std::string::npos) << r.out;
  std::string kept = s.Ok({"cat", "lost+found/" + std::to_string(ulNumber)}).out;
  EXPECT_EQ(kept.substr(0, 1000), Text(Pattern(1000, 3)));
  EXPECT_EQ(kept.size(), 3u * 496);
  WriteFileBytes(s.Image(), m);
  r = s.Run({"check", "--repair", "--discard-orphans"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("erased"), std::string::npos) << r.out;
  EXPECT_EQ(s.Run({"ls", "lost+found"}).status, 1);
}

TEST(ZemtoolCheck, ImagesThatAreNoZemVolumeExitWith2) {
  TempDir dir;
  WriteFileBytes(dir.File("erased"), Bytes(64 * 512, 0xFF));
  WriteFileBytes(dir.File("odd"), Bytes(1000, 0xFF));
  struct Case {
    const char* pcImage;
    const char* pcErr;
  };
  // A zero-filled file has a type byte of 0 in sector 0, and a disk image
  // with no boot code as well: neither is a volume, and repair writes nothing.
  Bytes disk(64 * 512, 0);
  disk[510] = 0x55;
  disk[511] = 0xAA;
  disk[446] = 0x80;
  disk[450] = 0x83;
  WriteFileBytes(dir.File("zeros"), Bytes(64 * 512, 0));
  WriteFileBytes(dir.File("disk"), disk);
  for (const char* pcImage : {"zeros", "disk"}) {
    RunResult r = RunZemtool(dir.path, {"-f", pcImage, "check", "--repair"});
    EXPECT_EQ(r.status, 2) << pcImage;
    EXPECT_EQ(r.out, "not a ZEM image: sector 0 holds no descriptor that formatting writes\n") << pcImage;
    EXPECT_EQ(r.err, std::string("zemtool: check: image '") + pcImage + "' is not a ZEM image\n");
  }
  EXPECT_EQ(ReadFileBytes(dir.File("zeros")), Bytes(64 * 512, 0));
  EXPECT_EQ(ReadFileBytes(dir.File("disk")), disk);
  for (const Case& c : {Case{"erased", "zemtool: check: image 'erased' is not a ZEM image\n"},
                        Case{"odd", "zemtool: check: cannot read image 'odd': not a whole number of 512-byte sectors\n"},
                        Case{"missing", "zemtool: check: cannot read image 'missing': No such file or directory\n"}}) {
    RunResult r = RunZemtool(dir.path, {"-f", c.pcImage, "check"});
    EXPECT_EQ(r.status, 2) << c.pcImage;
    EXPECT_EQ(r.err, c.pcErr);
  }
  RunResult r = RunZemtool(dir.path, {"-f", "erased", "ls"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zemtool: ls: image 'erased' is not a ZEM image: sector 0 is no system info sector\n");
}

TEST(ZemtoolCheck, PassesOnWhatConsoleSessionsLeave) {
  Scratch s;
  WriteFileBytes(s.dir.File("h"), Pattern(5000, 8));
  WriteFileText(s.dir.File("t"), "text");
  ConsoleAfterBanner(s, "ih\nh\nmdocs\ncdocs\nit\nt\nmdeep\ncdeep\nih\nh2\nc..\nkt\nr"
                        "ih\nabcdefghijklmnopqrs\nih\nabcdefghijklmnopqrt\n");
  ConsoleAfterBanner(s, "it\nagain\ncdocs\nih\nbig\nkbig\nit\nlast\n");
  RunResult r = s.Run({"check"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out,
            "warning: sector 18: /abcdefghijklmnopq: another file of this name is in the directory\n"
            "zem.dat: sound, 1 warning; 6 files in 3 directories\n");
  EXPECT_EQ(CheckInProcess(s.Image()).ucVerdict, ZEM_CHECK_SOUND);
  // And zemtool's own changes leave it sound too.
  s.Ok({"put", "h", "docs/deep/more"});
  s.Ok({"rm", "again"});
  s.Ok({"mkdir", "-p", "x/y/z"});
  EXPECT_EQ(s.Run({"check"}).status, 0);
}

}  // namespace
