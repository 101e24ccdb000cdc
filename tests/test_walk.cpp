// One set of rules for following a chain: the walker's verdict on each kind
// of link, and a root directory whose first sector carries a wrong index,
// which every command must read alike (and the check report and mend).
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"
#include "volume_check.h"
#include "zem_check.h"
#include "zem_walk.h"

using namespace zemtest;

namespace {

constexpr uint32_t kRoot = 18;
constexpr uint32_t kSectors = 64;

/*--------------------------------------------------------------------------
 * The walker's rules, link by link
 *------------------------------------------------------------------------*/

// A file "f" of three sectors (19, 20, 21) and a file "g" after it (22).
struct ChainCase {
  const char* pcWhat;
  void (*pDamage)(Bytes&);
  uint32_t ulSectors;  // sectors the walk takes
  uint8_t ucEnd;
};

void SetHeader(Bytes& image, uint32_t n, void (*pSet)(ZEMSectorHeader&)) {
  ZEMSector st = SectorOf(image, n);
  pSet(st.stHeader);
  PutSector(image, n, st);
}

const ChainCase kChainCases[] = {
    {"sound", [](Bytes&) {}, 3, ZEM_WALK_LAST},
    {"first sector's index is not looked at",
     [](Bytes& m) { SetHeader(m, 19, [](ZEMSectorHeader& h) { h.ulIndex = 7; }); }, 3, ZEM_WALK_LAST},
    {"a later index is its place, not the one before plus one",
     [](Bytes& m) {
       SetHeader(m, 19, [](ZEMSectorHeader& h) { h.ulIndex = 7; });
       SetHeader(m, 20, [](ZEMSectorHeader& h) { h.ulIndex = 8; });
     },
     1, ZEM_WALK_INDEX},
    {"loop back to the first sector", [](Bytes& m) { SetHeader(m, 21, [](ZEMSectorHeader& h) { h.ulNextSector = 19; }); },
     3, ZEM_WALK_INDEX},
    {"link outside the store", [](Bytes& m) { SetHeader(m, 20, [](ZEMSectorHeader& h) { h.ulNextSector = 9999; }); },
     2, ZEM_WALK_OUTSIDE},
    {"link to a free sector", [](Bytes& m) { SetHeader(m, 20, [](ZEMSectorHeader& h) { h.ulNextSector = 40; }); }, 2,
     ZEM_WALK_FREE},
    {"link into another file", [](Bytes& m) { SetHeader(m, 20, [](ZEMSectorHeader& h) { h.ulNextSector = 22; }); }, 2,
     ZEM_WALK_NUMBER},
    {"link into the root directory",
     [](Bytes& m) { SetHeader(m, 20, [](ZEMSectorHeader& h) { h.ulNextSector = kRoot; }); }, 2, ZEM_WALK_TYPE},
    {"start of another type", [](Bytes& m) { SetHeader(m, 19, [](ZEMSectorHeader& h) { h.ucType = SECTOR_DIRECTORY; }); },
     0, ZEM_WALK_TYPE},
};

TEST(Walker, EachLinkIsJudgedByOneRule) {
  Bytes base = FormattedImage(kSectors);
  uint32_t ulNumber;
  {
    RamVolume v(base);
    uint8_t h = ucZEMCreateFile(&zemtest::stZEMTestVolume, "f");
    Bytes data(1200, 'f');
    vZEMWriteFile(&zemtest::stZEMTestVolume, h, data.data(), static_cast<uint16_t>(data.size()));
    ulNumber = zemtest::stZEMTestVolume.stFiles[h].ulFileNumber;
    vZEMCloseFile(&zemtest::stZEMTestVolume, h);
    h = ucZEMCreateFile(&zemtest::stZEMTestVolume, "g");
    vZEMWriteFile(&zemtest::stZEMTestVolume, h, data.data(), 10);
    vZEMCloseFile(&zemtest::stZEMTestVolume, h);
    base = v.memory;
  }
  ASSERT_EQ(SectorOf(base, 22).stHeader.ucType, SECTOR_FILE);
  for (const ChainCase& c : kChainCases) {
    SCOPED_TRACE(c.pcWhat);
    Bytes image = base;
    c.pDamage(image);
    RamVolume v(image);
    // A copy, a look, and a walk by the check's tables of the headers it
    // read, by the walk's own rules for a link and a sector (as view walks).
    (void)stZEMCheckVolume(&zemtest::stZEMTestVolume, &stZEMTestCheckWork, nullptr, ZEM_REPAIR_NONE);
    ZEMCheckHeaderFields stFields;
    ASSERT_EQ(ulZEMCheckHeaderFields(&zemtest::stZEMTestVolume, &stZEMTestCheckWork, &stFields), kSectors);
    for (int iStep = 0; iStep < 3; ++iStep) {
      SCOPED_TRACE(iStep);
      ZEMChainWalk w;
      vZEMWalkBegin(&w, 19, SECTOR_FILE, ulNumber);
      uint32_t n = 0;
      auto Step = [&] {
        if (iStep == 0) return bZEMWalkNext(&zemtest::stZEMTestVolume, &w) != 0;
        if (iStep == 1) return bZEMWalkLook(&zemtest::stZEMTestVolume, &w) != 0;
        if (w.ulSector != ZEM_NONE) w.ulNext = stFields.pulNextSector[w.ulSector];
        w.ucEnd = ucZEMLinkEnd(&zemtest::stZEMTestVolume, w.ulNext, w.ulIndex);
        if (w.ucEnd != ZEM_WALK_GOING) return false;
        ZEMSectorHeader stOnMedia = SectorOf(image, w.ulNext).stHeader;
        EXPECT_EQ(stFields.pucType[w.ulNext], stOnMedia.ucType) << w.ulNext;
        EXPECT_EQ(stFields.pulFileNumber[w.ulNext], stOnMedia.ulFileNumber) << w.ulNext;
        EXPECT_EQ(stFields.pulIndex[w.ulNext], stOnMedia.ulIndex) << w.ulNext;
        EXPECT_EQ(stFields.pulNextSector[w.ulNext], stOnMedia.ulNextSector) << w.ulNext;
        ZEMSectorHeader h = stOnMedia;
        h.ucType = stFields.pucType[w.ulNext];
        h.ulFileNumber = stFields.pulFileNumber[w.ulNext];
        h.ulIndex = stFields.pulIndex[w.ulNext];
        w.ucEnd = ucZEMChainFault(&h, SECTOR_FILE, ulNumber, w.ulIndex);
        if (w.ucEnd != ZEM_WALK_GOING) return false;
        w.ulSector = w.ulNext;
        ++w.ulIndex;
        return true;
      };
      while (Step()) {
        EXPECT_EQ(w.ulSector, 19 + n);
        ++n;
      }
      EXPECT_EQ(n, c.ulSectors);
      EXPECT_EQ(w.ucEnd, c.ucEnd);
    }
  }
}

/*--------------------------------------------------------------------------
 * A root whose first sector carries index 5
 *------------------------------------------------------------------------*/

// Root: "d" and f01..f15, so the 16th entry (f15) lies in the root's second
// sector, whose index 1 is its place; then the root's own index set to 5.
struct RootIndexImage {
  Bytes image;
  std::vector<std::string> names;  // in slot order
  RootIndexImage() {
    RamVolume v(FormattedImage(kSectors));
    EXPECT_TRUE(bZEMMkDir(&zemtest::stZEMTestVolume, "d"));
    names.push_back("d");
    for (int i = 1; i <= 15; ++i) {
      char ac[8];
      snprintf(ac, sizeof ac, "f%02d", i);
      uint8_t h = ucZEMCreateFile(&zemtest::stZEMTestVolume, ac);
      std::string text = std::string("this is ") + ac + "\n";
      vZEMWriteFile(&zemtest::stZEMTestVolume, h, text.data(), static_cast<uint16_t>(text.size()));
      vZEMCloseFile(&zemtest::stZEMTestVolume, h);
      names.push_back(ac);
    }
    image = v.memory;
    ZEMSector root = SectorOf(image, kRoot);
    EXPECT_NE(root.stHeader.ulNextSector, ZEM_NONE);
    root.stHeader.ulIndex = 5;
    PutSector(image, kRoot, root);
  }
};

// The names of lines such as " f01                 9     21 " (console d,
// zemtool ls -l): the name column, blanks cut.
std::vector<std::string> ListingNames(const std::string& text) {
  std::vector<std::string> v;
  std::istringstream in(text);
  std::string line;
  bool bBody = false;
  while (std::getline(in, line)) {
    // The console ends its lines with "\n\r", zemtool on a pipe with "\n".
    if (!line.empty() && line.front() == '\r') line.erase(0, 1);
    if (line.rfind("----", 0) == 0) {
      bBody = true;
      continue;
    }
    if (!bBody || line.size() < 17) continue;
    if (line.find("<DIR>") == std::string::npos && line.find_first_of("0123456789", 17) == std::string::npos) break;
    std::string name = line.substr(1, 16);
    name.erase(name.find_last_not_of(' ') + 1);
    v.push_back(name);
  }
  return v;
}

// The last word of each line (zemtool ls), or the first (zemtool tree,
// whose directories end in "/"), from line ulFrom on.
std::vector<std::string> Words(const std::string& text, bool bLast, size_t uFrom = 0) {
  std::vector<std::string> v;
  std::istringstream in(text);
  std::string line;
  for (size_t i = 0; std::getline(in, line); ++i) {
    if (i < uFrom) continue;
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string s; words >> s;) w.push_back(s);
    if (w.empty()) continue;
    std::string s = bLast ? w.back() : w.front();
    if (!s.empty() && s.back() == '/') s.pop_back();
    v.push_back(s);
  }
  return v;
}

void ExpectEveryCommandSees(const TempDir& dir, const std::vector<std::string>& names) {
  {
    RamVolume v(ReadFileBytes(dir.File("zem.dat")));
    std::vector<std::string> fs;
    ZEMDirWalk w;
    vZEMDirBegin(&w, ulZEMGetRootDirSector(&zemtest::stZEMTestVolume));
    ZEMDirEntry e;
    while (bZEMDirNext(&zemtest::stZEMTestVolume, &w, &e)) fs.push_back(e.acName);
    EXPECT_EQ(fs, names) << "the file system's walk";
    EXPECT_EQ(ListingNames(CaptureStdout([] { vZEMDir(&zemtest::stZEMTestVolume); })), names) << "the file system's listing";
  }
  RunResult d = RunZem(dir.path, "d\x1b");
  EXPECT_EQ(ListingNames(d.out.substr(d.out.find("Directory :"))), names) << "console d";
  RunResult ls = RunZemtool(dir.path, {"ls", "/"});
  EXPECT_EQ(ls.status, 0);
  EXPECT_EQ(Words(ls.out, true), names) << "zemtool ls";
  RunResult lsl = RunZemtool(dir.path, {"ls", "-l", "/"});
  EXPECT_EQ(ListingNames(lsl.out), names) << "zemtool ls -l";
  RunResult tree = RunZemtool(dir.path, {"tree", "/"});
  EXPECT_EQ(tree.status, 0);
  EXPECT_EQ(Words(tree.out, false, 1), names) << "zemtool tree, below its line of the root";
  for (const char* pcName : {"f01", "f15"}) {
    RunResult cat = RunZemtool(dir.path, {"cat", std::string("/") + pcName});
    EXPECT_EQ(cat.status, 0) << cat.err;
    EXPECT_EQ(cat.out, std::string("this is ") + pcName + "\n") << "zemtool cat " << pcName;
  }
}

TEST(Walker, RootWithAWrongIndexReadsAlikeEverywhereAndIsMended) {
  RootIndexImage fixture;
  TempDir dir;
  WriteFileBytes(dir.File("zem.dat"), fixture.image);
  ExpectEveryCommandSees(dir, fixture.names);

  RunResult check = RunZemtool(dir.path, {"check"});
  EXPECT_EQ(check.status, 1);
  EXPECT_NE(check.out.find("problem: sector 18: /: index 5, expected 0"), std::string::npos) << check.out;
  RunResult repair = RunZemtool(dir.path, {"check", "--repair"});
  EXPECT_NE(repair.out.find("repaired: sector 18: /: index set to 0"), std::string::npos) << repair.out;
  EXPECT_EQ(RunZemtool(dir.path, {"check"}).status, 0);
  EXPECT_EQ(SectorOf(ReadFileBytes(dir.File("zem.dat")), kRoot).stHeader.ulIndex, 0u);
  ExpectEveryCommandSees(dir, fixture.names);
}

}  // namespace
