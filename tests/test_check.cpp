// The integrity check and repair, in process on RAM stores: one crafted
// fixture per kind of damage, each with the exact findings, then repair,
// then a sound volume with every intact file's bytes unchanged; the check on
// volumes left by normal console sessions; power cuts at every write of a
// session, repaired; and the check's own promises (no writes without repair,
// linear reads, verdicts for stores that are no ZEM volume).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"
#include "volume_check.h"
#include "volume_tree.h"
#include "zem_check.h"

using namespace zemtest;

namespace {

/*--------------------------------------------------------------------------
 * Helpers
 *------------------------------------------------------------------------*/

// A file's bytes somewhere on the volume: a file whose chain begins with
// them, with at most the erased rest of a sector behind.
bool Reachable(const Bytes& data) {
  for (const auto& [path, n] : ReadTree()) {
    if (n.bDirectory || n.data.size() < data.size() || n.data.size() - data.size() >= ZEM_PAYLOAD_SIZE + (data.empty() ? 1 : 0))
      continue;
    if (std::equal(data.begin(), data.end(), n.data.begin()) &&
        std::all_of(n.data.begin() + data.size(), n.data.end(), [](uint8_t b) { return b == 0xFF; }))
      return true;
  }
  return data.empty();
}

/*--------------------------------------------------------------------------
 * The base volume of the fixtures
 *------------------------------------------------------------------------*/

// Sectors of the base volume's store: room for its files and for every
// sector a fixture names (up to 500), with the console's layout (65535 file
// numbers: FFN table 1..17, root 18), yet small enough that each case's
// copies and checks of it cost little. Only the console's own images are
// the full 65536 sectors.
constexpr uint32_t kBaseSectors = 1024;

// Root: a.txt (1000 bytes, 3 sectors), b.txt (100 bytes), d. In d: c.txt
// (1200 bytes, 3 sectors), e (a directory), f01..f13 (empty): with its ".."
// that is 16 entries, so d's chain has two sectors.
struct Base {
  Bytes image;
  std::map<std::string, Bytes> files;  // path -> bytes
  uint32_t a, b, c, d, e, d1;          // first sectors; d1: d's second sector
  uint32_t a1, a2;                     // a.txt's second and third sectors
};

const Base& BaseVolume() {
  static Base base;
  if (!base.image.empty()) return base;
  RamVolume v(FormattedImage(kBaseSectors));
  base.files["\\a.txt"] = SeededBytes(1000, 1);
  base.files["\\b.txt"] = SeededBytes(100, 2);
  base.files["\\d\\c.txt"] = SeededBytes(1200, 3);
  PutFile("a.txt", base.files["\\a.txt"]);
  PutFile("b.txt", base.files["\\b.txt"]);
  bZEMMkDir(&zemtest::stZEMTestVolume, "d");
  bZEMCdDir(&zemtest::stZEMTestVolume, "d");
  PutFile("c.txt", base.files["\\d\\c.txt"]);
  bZEMMkDir(&zemtest::stZEMTestVolume, "e");
  for (int i = 1; i <= 13; ++i) {
    char acName[8];
    snprintf(acName, sizeof acName, "f%02d", i);
    PutFile(acName, {});
    base.files[std::string("\\d\\") + acName] = {};
  }
  vZEMRootDir(&zemtest::stZEMTestVolume);
  base.a = stParsePath(&zemtest::stZEMTestVolume, ZEM_NONE, "\\a.txt").ulStartSector;
  base.b = stParsePath(&zemtest::stZEMTestVolume, ZEM_NONE, "\\b.txt").ulStartSector;
  base.c = stParsePath(&zemtest::stZEMTestVolume, ZEM_NONE, "\\d\\c.txt").ulStartSector;
  base.d = stZEMFindFile(&zemtest::stZEMTestVolume, ulZEMGetRootDirSector(&zemtest::stZEMTestVolume), "d", 1).ulStartSector;
  base.e = stZEMFindFile(&zemtest::stZEMTestVolume, base.d, "e", 1).ulStartSector;
  base.d1 = v.Sector(base.d).stHeader.ulNextSector;
  base.a1 = v.Sector(base.a).stHeader.ulNextSector;
  base.a2 = v.Sector(base.a1).stHeader.ulNextSector;
  base.image = v.memory;
  return base;
}

TEST(CheckBase, IsSoundAndLaidOutAsTheFixturesExpect) {
  const Base& b = BaseVolume();
  EXPECT_EQ(b.a, 19u);
  EXPECT_EQ(b.a1, 20u);
  EXPECT_EQ(b.a2, 21u);
  EXPECT_EQ(b.b, 22u);
  EXPECT_EQ(b.d, 23u);
  EXPECT_EQ(b.c, 24u);
  EXPECT_EQ(b.e, 27u);
  EXPECT_EQ(b.d1, 41u);
  RamVolume v(b.image);
  CheckRun c = RunCheck(0);
  EXPECT_EQ(c.r.ucVerdict, ZEM_CHECK_SOUND);
  EXPECT_EQ(c.text, "");
  EXPECT_EQ(c.r.ulFiles, 16u);
  EXPECT_EQ(c.r.ulDirectories, 3u);
}

}  // namespace

namespace {

ZEMDirEntry& Slot(Bytes& image, uint32_t s, uint32_t k) { return SectorIn(image, s).astEntries[k]; }

/*--------------------------------------------------------------------------
 * One crafted fixture per kind of damage
 *------------------------------------------------------------------------*/

struct Fixture {
  const char* pcName;
  std::function<void(Bytes&, const Base&)> damage;
  std::vector<std::string> vecFound;     // the check's lines, exactly
  std::vector<std::string> vecRepaired;  // the lines of the repair, exactly
  std::vector<std::string> vecDamaged;   // files repair may shorten or pad (never alter a stored byte)
  std::vector<std::string> vecRemoved;   // files repair removes (no chain of their own)
};

// The sectors of the base volume: root 18 (a.txt, b.txt, d in slots 0..2),
// a.txt 19, 20, 21; b.txt 22; d 23 and 41 (".." in slot 0, c.txt, e,
// f01..); c.txt 24, 25, 26; e 27.
const std::vector<Fixture>& Fixtures() {
  static const std::vector<Fixture> v = {
      {"RootHeader",
       // The root is known by its place after the FFN table.
       [](Bytes& m, const Base&) {
         SectorIn(m, 18).stHeader.ulFileNumber = 5;
         SectorIn(m, 18).stHeader.ulIndex = 2;
       },
       {"problem: sector 18: /: file number 5, expected 0", "problem: sector 18: /: index 2, expected 0"},
       {"problem: sector 18: /: file number 5, expected 0", "repaired: sector 18: /: file number set to 0",
        "problem: sector 18: /: index 2, expected 0", "repaired: sector 18: /: index set to 0"},
       {}, {}},
      {"RootType",
       // The root's type byte alone: its place and its slots tell what it is.
       [](Bytes& m, const Base&) { SectorIn(m, 18).stHeader.ucType = 0x65; },
       {"problem: sector 18: type byte 0x65 is no sector type",
        "problem: sector 18: /: type 0x65 (no sector type), expected 2 (directory)"},
       {"problem: sector 18: type byte 0x65 is no sector type",
        "problem: sector 18: /: type 0x65 (no sector type), expected 2 (directory)",
        "repaired: sector 18: /: type set to 2 (directory)"},
       {}, {}},
      {"FFNChainBroken",
       [](Bytes& m, const Base&) { SectorIn(m, 5).stHeader.ulNextSector = 9; },
       {"problem: sector 5: FFN table: next sector 9, expected 6"},
       {"problem: sector 5: FFN table: next sector 9, expected 6",
        "repaired: sector 5: FFN table: header set to type 1, file number 0, index 4, next 6"},
       {}, {}},
      {"FFNOutOfOrder",
       [](Bytes& m, const Base&) { SectorIn(m, 7).stHeader.ulIndex = 3; },
       {"problem: sector 7: FFN table: index 3, expected 6"},
       {"problem: sector 7: FFN table: index 3, expected 6",
        "repaired: sector 7: FFN table: header set to type 1, file number 0, index 6, next 8"},
       {}, {}},
      {"UnknownSectorType",
       [](Bytes& m, const Base&) { SectorIn(m, 100).stHeader.ucType = 7; },
       {"problem: sector 100: type byte 0x07 is no sector type"},
       {"problem: sector 100: type byte 0x07 is no sector type", "repaired: sector 100: erased"},
       {}, {}},
      {"ChainWrongType",
       // A lone damaged type byte on the chain's way: number and index fit.
       [](Bytes& m, const Base& b) { SectorIn(m, b.a1).stHeader.ucType = SECTOR_DIRECTORY; },
       {"problem: sector 20: /a.txt: type 2 (directory), expected 3 (file): the chain links here, and number and "
        "index fit"},
       {"problem: sector 20: /a.txt: type 2 (directory), expected 3 (file): the chain links here, and number and "
        "index fit",
        "repaired: sector 20: /a.txt: type set to 3 (file)"},
       {}, {}},
      {"ChainWrongFileNumber",
       [](Bytes& m, const Base& b) { SectorIn(m, b.a2).stHeader.ulFileNumber = 99; },
       {"problem: sector 21: /a.txt: file number 99, expected 1: the chain links here, and type and index fit"},
       {"problem: sector 21: /a.txt: file number 99, expected 1: the chain links here, and type and index fit",
        "repaired: sector 21: /a.txt: file number set to 1"},
       {}, {}},
      {"ChainWrongIndex",
       [](Bytes& m, const Base& b) { SectorIn(m, SectorIn(m, b.c).stHeader.ulNextSector).stHeader.ulIndex = 5; },
       {"problem: sector 25: /d/c.txt: index 5, expected 1"},
       {"problem: sector 25: /d/c.txt: index 5, expected 1", "repaired: sector 25: /d/c.txt: index set to 1"},
       {}, {}},
      {"ChainLoop",
       [](Bytes& m, const Base& b) { SectorIn(m, b.a2).stHeader.ulNextSector = b.a; },
       {"problem: sector 21: /a.txt: link back to sector 19 of its own chain (loop)"},
       {"problem: sector 21: /a.txt: link back to sector 19 of its own chain (loop)",
        "repaired: sector 21: /a.txt: chain ends at sector 21: it keeps 3 sectors, 1488 bytes"},
       {}, {}},
      {"LinkOutsideStore",
       [](Bytes& m, const Base& b) { SectorIn(m, b.b).stHeader.ulNextSector = 70000; },
       {"problem: sector 22: /b.txt: link to sector 70000 outside the store"},
       {"problem: sector 22: /b.txt: link to sector 70000 outside the store",
        "repaired: sector 22: /b.txt: chain ends at sector 22: it keeps 1 sector, 496 bytes"},
       {}, {}},
      {"LinkToFreeSector",
       [](Bytes& m, const Base& b) { SectorIn(m, b.b).stHeader.ulNextSector = 200; },
       {"problem: sector 22: /b.txt: link to free sector 200"},
       {"problem: sector 22: /b.txt: link to free sector 200", "repaired: sector 22: /b.txt: chain ends at sector 22: it keeps 1 sector, 496 bytes"},
       {}, {}},
      {"CrossLinked",
       // e's only sector links to d's second one, which carries index 1 as
       // e's second sector would.
       [](Bytes& m, const Base& b) { SectorIn(m, b.e).stHeader.ulNextSector = b.d1; },
       {"problem: sector 27: /d/e: link to sector 41 on the chain that starts at sector 23 (cross-linked)"},
       {"problem: sector 27: /d/e: link to sector 41 on the chain that starts at sector 23 (cross-linked)",
        "repaired: sector 27: /d/e: chain ends at sector 27: it keeps 1 sector"},
       {}, {}},
      {"DuplicateEntryCrossLinked",
       [](Bytes& m, const Base&) {
         Slot(m, 18, 3) = Slot(m, 18, 0);
         strcpy(Slot(m, 18, 3).acName, "a2");
       },
       {"problem: sector 18: /a2: start sector 19 already begins another entry's chain (cross-linked)"},
       {"problem: sector 18: /a2: start sector 19 already begins another entry's chain (cross-linked)",
        "repaired: sector 18: /a2: entry removed: it has no chain of its own"},
       {}, {}},
      {"Orphan",
       [](Bytes& m, const Base&) { vZEMPrepareSector(&SectorIn(m, 300), SECTOR_FILE, 1, 0, ZEM_NONE); },
       {"problem: sector 300: used sector of type 3 (file) on no chain (orphan)"},
       {"problem: sector 300: used sector of type 3 (file) on no chain (orphan)", "repaired: sector 300: erased"},
       {}, {}},
      {"LengthBeyondChain",
       [](Bytes& m, const Base&) { Slot(m, 18, 1).ulLength = 5000; },
       {"problem: sector 18: /b.txt: length 5000 needs 11 sectors, the chain has 1"},
       {"problem: sector 18: /b.txt: length 5000 needs 11 sectors, the chain has 1",
        "repaired: sector 18: /b.txt: length set from 5000 to 496"},
       {"\\b.txt"}, {}},
      {"NumberInUseMarkedFree",
       [](Bytes& m, const Base&) { SectorIn(m, 1).aucData[0] |= 0x02; },
       {"problem: sector 1: /a.txt: file number 1 is in use but marked free in the FFN table"},
       {"problem: sector 1: /a.txt: file number 1 is in use but marked free in the FFN table",
        "repaired: sector 1: /a.txt: file number 1 marked in use"},
       {}, {}},
      {"NoParentLink",
       [](Bytes& m, const Base& b) { memset(&Slot(m, b.e, 0), 0xFF, sizeof(ZEMDirEntry)); },
       {"problem: sector 27: /d/e: no '..' entry"},
       {"problem: sector 27: /d/e: no '..' entry", "repaired: sector 27: /d/e: '..' entry written in slot 0"},
       {}, {}},
      {"ParentLinkWrong",
       [](Bytes& m, const Base& b) { Slot(m, b.e, 0).ulStartSector = 18; },
       {"problem: sector 27: /d/e: '..' names sector 18, expected 23"},
       {"problem: sector 27: /d/e: '..' names sector 18, expected 23",
        "repaired: sector 27: /d/e: '..' set to sector 23, file number 3, length 0"},
       {}, {}},
      {"FreeSlotNotErased",
       [](Bytes& m, const Base&) { reinterpret_cast<uint8_t*>(&Slot(m, 18, 10))[5] = 0; },
       {"problem: sector 18: /: free slot 10 is not all 0xFF"},
       {"problem: sector 18: /: free slot 10 is not all 0xFF", "repaired: sector 18: /: free slot erased"},
       {}, {}},
      {"StartOutsideStore",
       // The chain is still there, and its first sector carries the
       // entry's number.
       [](Bytes& m, const Base&) { Slot(m, 18, 1).ulStartSector = 70000; },
       {"problem: sector 18: /b.txt: start sector 70000 lies outside the store; "
        "sector 22 begins the chain of its file number"},
       {"problem: sector 18: /b.txt: start sector 70000 lies outside the store; "
        "sector 22 begins the chain of its file number",
        "repaired: sector 18: /b.txt: start sector set to 22"},
       {}, {}},
      {"DirectoryStartToFreeSector",
       // A directory's chain is found by its number and its "..": the whole
       // tree below it stays.
       [](Bytes& m, const Base&) { Slot(m, 18, 2).ulStartSector = 200; },
       {"problem: sector 18: /d: start sector 200 is free; sector 23 begins the chain of its file number"},
       {"problem: sector 18: /d: start sector 200 is free; sector 23 begins the chain of its file number",
        "repaired: sector 18: /d: start sector set to 23"},
       {}, {}},
      {"StartAndNumberLost",
       // No chain carries the entry's number: the entry goes, and its
       // chain, on no entry now, is kept in /lost+found.
       [](Bytes& m, const Base&) {
         Slot(m, 18, 1).ulStartSector = 200;
         Slot(m, 18, 1).ulFileNumber = 61;
       },
       {"problem: sector 18: /b.txt: start sector 200 is free",
        "problem: sector 22: used sector of type 3 (file) on no chain (orphan)"},
       {"problem: sector 18: /b.txt: start sector 200 is free",
        "repaired: sector 18: /b.txt: entry removed: it has no chain of its own",
        "problem: sector 22: 1 file sector of file number 2 on no chain (index 0 on)",
        "repaired: sector 42: /lost+found: directory made for what no entry reaches",
        "repaired: sector 22: /lost+found/2: file entered with the 496 bytes its chain of 1 sector holds (before: on "
        "no chain)"},
       {}, {"\\b.txt"}},
      {"SlotOfUnknownType",
       [](Bytes& m, const Base&) { Slot(m, 18, 1).ucType = 9; },
       {"problem: sector 18: /b.txt: slot 1 has type 0x09; its start sector begins a file"},
       {"problem: sector 18: /b.txt: slot 1 has type 0x09; its start sector begins a file",
        "repaired: sector 18: /b.txt: type set to 3 (file)"},
       {}, {}},
      {"EntryOfTheOtherKind",
       // A directory whose entry says file keeps its whole tree: its first
       // sector holds its "..".
       [](Bytes& m, const Base&) { Slot(m, 18, 2).ucType = SECTOR_FILE; },
       {"problem: sector 18: /d: start sector 23 has type 2 (directory), the entry is a file's"},
       {"problem: sector 18: /d: start sector 23 has type 2 (directory), the entry is a file's",
        "repaired: sector 18: /d: type set to 2 (directory)"},
       {}, {}},
      {"FirstSectorOfTheOtherKind",
       // A file whose first sector says directory holds no ".." there: its
       // data must not be taken for directory slots.
       [](Bytes& m, const Base& b) { SectorIn(m, b.a).stHeader.ucType = SECTOR_DIRECTORY; },
       {"problem: sector 18: /a.txt: start sector 19 has type 2 (directory), the entry is a file's"},
       {"problem: sector 18: /a.txt: start sector 19 has type 2 (directory), the entry is a file's",
        "repaired: sector 19: /a.txt: start sector's type set to 3 (file)"},
       {}, {}},
      {"EntryNumberWrong",
       [](Bytes& m, const Base&) { Slot(m, 18, 0).ulFileNumber = 60; },
       {"problem: sector 18: /a.txt: start sector 19 carries file number 1, the entry 60, "
        "the rest of the chain as its first sector"},
       {"problem: sector 18: /a.txt: start sector 19 carries file number 1, the entry 60, "
        "the rest of the chain as its first sector",
        "repaired: sector 18: /a.txt: file number set to 1"},
       {}, {}},
      {"EntryNumberNeverHandedOut",
       // b.txt has one sector; of the two numbers only the sector's was
       // ever handed out.
       [](Bytes& m, const Base&) { Slot(m, 18, 1).ulFileNumber = 2969567238u; },
       {"problem: sector 18: /b.txt: start sector 22 carries file number 2, the entry 2969567238, "
        "a number the FFN table never handed out"},
       {"problem: sector 18: /b.txt: start sector 22 carries file number 2, the entry 2969567238, "
        "a number the FFN table never handed out",
        "repaired: sector 18: /b.txt: file number set to 2"},
       {}, {}},
      {"FirstSectorNumberWrong",
       // b.txt has one sector: nothing but the entry tells its number.
       [](Bytes& m, const Base& b) { SectorIn(m, b.b).stHeader.ulFileNumber = 14; },
       {"problem: sector 18: /b.txt: start sector 22 carries file number 14, the entry 2"},
       {"problem: sector 18: /b.txt: start sector 22 carries file number 14, the entry 2",
        "repaired: sector 22: /b.txt: start sector's file number set to 2"},
       {}, {}},
      {"FreeSectorNotErased",
       [](Bytes& m, const Base&) { SectorIn(m, 500).aucData[300] = 0; },
       {"problem: sector 500: free sector is not all 0xFF"},
       {"problem: sector 500: free sector is not all 0xFF", "repaired: sector 500: erased"},
       {}, {}},
      {"HeaderFiller",
       [](Bytes& m, const Base& b) { SectorIn(m, b.a1).stHeader.aucFiller[1] = 0; },
       {"problem: sector 20: /a.txt: header filler bytes are not 0xFF"},
       {"problem: sector 20: /a.txt: header filler bytes are not 0xFF",
        "repaired: sector 20: /a.txt: filler bytes set to 0xFF"},
       {}, {}},
      {"DirectoryPayloadEnd",
       [](Bytes& m, const Base& b) { SectorIn(m, b.d).aucData[490] = 0x11; },
       {"problem: sector 23: /d: payload bytes 480..495 are not all 0xFF"},
       {"problem: sector 23: /d: payload bytes 480..495 are not all 0xFF",
        "repaired: sector 23: /d: payload bytes 480..495 set to 0xFF"},
       {}, {}},
  };
  return v;
}

void PrintTo(const Fixture& fx, std::ostream* pOut) { *pOut << fx.pcName; }

bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Every file of the base volume after repair: intact ones unchanged,
// damaged ones still there with no stored byte altered, removed ones gone.
void ExpectFilesAfterRepair(const Fixture& fx) {
  for (const auto& [path, bytes] : BaseVolume().files) {
    bool bFound = false;
    Bytes got = ReadBack(path, &bFound);
    if (Contains(fx.vecRemoved, path)) {
      // Gone from its place, but not from the volume.
      EXPECT_FALSE(bFound) << path;
      EXPECT_TRUE(Reachable(bytes)) << path;
    } else if (Contains(fx.vecDamaged, path)) {
      ASSERT_TRUE(bFound) << path;
      size_t n = std::min(got.size(), bytes.size());
      EXPECT_TRUE(std::equal(got.begin(), got.begin() + static_cast<long>(n), bytes.begin())) << path;
    } else {
      EXPECT_EQ(got, bytes) << path;
    }
  }
}

class CheckFixture : public ::testing::TestWithParam<Fixture> {};

TEST_P(CheckFixture, FindsExactlyItRepairsItAndKeepsEveryIntactFile) {
  const Fixture& fx = GetParam();
  Bytes m = BaseVolume().image;
  fx.damage(m, BaseVolume());
  RamVolume v(m);

  uint32_t ulWrites = zemtest::stZEMTestStore.ulZEMSimWrites;
  CheckRun found = RunCheck(0);
  EXPECT_EQ(Lines(found.text), fx.vecFound);
  EXPECT_EQ(found.r.ucVerdict, ZEM_CHECK_PROBLEMS);
  EXPECT_EQ(found.r.ulProblems, fx.vecFound.size());
  EXPECT_EQ(zemtest::stZEMTestStore.ulZEMSimWrites, ulWrites) << "a check without repair wrote";
  EXPECT_EQ(v.memory, m);

  CheckRun repaired = RunCheck(1);
  EXPECT_EQ(Lines(repaired.text), fx.vecRepaired);
  EXPECT_EQ(repaired.r.ulRepairs, std::count_if(fx.vecRepaired.begin(), fx.vecRepaired.end(), [](const std::string& l) {
              return l.rfind("repaired:", 0) == 0;
            }));

  CheckRun after = RunCheck(0);
  EXPECT_EQ(after.r.ucVerdict, ZEM_CHECK_SOUND) << after.text;
  EXPECT_EQ(after.text, "");
  ExpectFilesAfterRepair(fx);
  // The repaired volume also reads the same after a new start.
  v.Restart();
  EXPECT_EQ(RunCheck(0).r.ucVerdict, ZEM_CHECK_SOUND);
  ExpectFilesAfterRepair(fx);
}

INSTANTIATE_TEST_SUITE_P(Kinds, CheckFixture, ::testing::ValuesIn(Fixtures()),
                         [](const ::testing::TestParamInfo<Fixture>& i) { return std::string(i.param.pcName); });

// A finding names its entry by path: the name's plain bytes as they are,
// control bytes and DEL escaped so that the finding stays on its line.
TEST(CheckPaths, AFindingNamesItsEntryWithControlBytesEscaped) {
  struct Case {
    const char* name;
    const char* path;
  };
  const Case cases[] = {
      {"b.txt", "/b.txt"},
      {"a b~c", "/a b~c"},
      {"\x01x\x1f", "/\\x01x\\x1F"},
      {"x\x7f", "/x\\x7F"},
      {"\xc3\xa9", "/\xc3\xa9"},
      {"12345678901234567", "/12345678901234567"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Bytes m = BaseVolume().image;
    ZEMDirEntry& e = Slot(m, 18, 1);
    memset(e.acName, 0, sizeof e.acName);
    memcpy(e.acName, c.name, strlen(c.name));
    e.ulLength = 5000;
    RamVolume v(m);
    EXPECT_EQ(RunCheck(0).text,
              std::string("problem: sector 18: ") + c.path + ": length 5000 needs 11 sectors, the chain has 1\n");
  }
}

TEST(CheckClasses, DamagedSectorsAndOrphansAreClassedDamaged) {
  Bytes m = BaseVolume().image;
  // Two fields off: nothing proves the sector is a.txt's.
  SectorIn(m, BaseVolume().a1).stHeader.ucType = SECTOR_DIRECTORY;
  SectorIn(m, BaseVolume().a1).stHeader.ulIndex = 7;
  RamVolume v(m);
  ZEMCheckResult r = stZEMCheckVolume(&zemtest::stZEMTestVolume, &stZEMTestCheckWork, nullptr, 0);
  EXPECT_EQ(ucZEMCheckSectorClass(&zemtest::stZEMTestVolume, &stZEMTestCheckWork, 0), ZEM_CLASS_SYSTEM);
  EXPECT_EQ(ucZEMCheckSectorClass(&zemtest::stZEMTestVolume, &stZEMTestCheckWork, 17), ZEM_CLASS_FFN);
  EXPECT_EQ(ucZEMCheckSectorClass(&zemtest::stZEMTestVolume, &stZEMTestCheckWork, 18), ZEM_CLASS_DAMAGED);  // a.txt's length is wrong there
  EXPECT_EQ(ucZEMCheckSectorClass(&zemtest::stZEMTestVolume, &stZEMTestCheckWork, 19), ZEM_CLASS_DAMAGED);  // the bad link
  EXPECT_EQ(ucZEMCheckSectorClass(&zemtest::stZEMTestVolume, &stZEMTestCheckWork, 20), ZEM_CLASS_DAMAGED);  // orphans
  EXPECT_EQ(ucZEMCheckSectorClass(&zemtest::stZEMTestVolume, &stZEMTestCheckWork, 21), ZEM_CLASS_DAMAGED);
  EXPECT_EQ(ucZEMCheckSectorClass(&zemtest::stZEMTestVolume, &stZEMTestCheckWork, 22), ZEM_CLASS_FILE);
  EXPECT_EQ(ucZEMCheckSectorClass(&zemtest::stZEMTestVolume, &stZEMTestCheckWork, 23), ZEM_CLASS_DIRECTORY);
  EXPECT_EQ(ucZEMCheckSectorClass(&zemtest::stZEMTestVolume, &stZEMTestCheckWork, 100), ZEM_CLASS_FREE);
  EXPECT_EQ(ucZEMCheckSectorClass(&zemtest::stZEMTestVolume, &stZEMTestCheckWork, kBaseSectors), ZEM_CLASS_NONE);
  EXPECT_EQ(r.aulClass[ZEM_CLASS_DAMAGED], 4u);
  EXPECT_EQ(r.ulSectors, kBaseSectors);
}

// Each work record holds its own check: a check in a second record, of
// another image and in the record form, leaves the first record's classes
// and line form as they were; and its classes are the checked volume's.
TEST(CheckClasses, EachWorkRecordKeepsItsOwnCheck) {
  static ZEMCheckWork stOther;
  auto Other = [](std::string* ps) {
    char* pc = nullptr;
    size_t u = 0;
    FILE* f = open_memstream(&pc, &u);
    ZEMCheckResult r = stZEMCheckVolume(&zemtest::stZEMTestVolume, &stOther, f, 0);
    fclose(f);
    ps->assign(pc, u);
    free(pc);
    return r;
  };
  const uint32_t a1 = BaseVolume().a1;
  Bytes m = BaseVolume().image;
  SectorIn(m, a1).stHeader.ucType = SECTOR_DIRECTORY;
  SectorIn(m, a1).stHeader.ulIndex = 7;
  std::string s;
  {
    RamVolume v(m);
    EXPECT_EQ(RunCheck(0).r.ucVerdict, ZEM_CHECK_PROBLEMS);
  }
  {
    RamVolume v(BaseVolume().image);
    EXPECT_EQ(Other(&s).ucVerdict, ZEM_CHECK_SOUND);
  }
  EXPECT_EQ(ucZEMCheckSectorClass(&zemtest::stZEMTestVolume, &stZEMTestCheckWork, a1), ZEM_CLASS_DAMAGED);
  EXPECT_EQ(ucZEMCheckSectorClass(&zemtest::stZEMTestVolume, &stOther, a1), ZEM_CLASS_FILE);
  // The classes are the checked volume's: another volume has none there.
  static ZEMVolume stOtherVolume;
  EXPECT_EQ(ucZEMCheckSectorClass(&stOtherVolume, &stOther, a1), ZEM_CLASS_NONE);
  ZEMCheckHeaderFields stFields;
  EXPECT_EQ(ulZEMCheckHeaderFields(&stOtherVolume, &stOther, &stFields), 0u);
  RamVolume v(m);
  stOther.bRecords = 1;
  EXPECT_EQ(Other(&s).ucVerdict, ZEM_CHECK_PROBLEMS);
  stOther.bRecords = 0;
  EXPECT_NE(s.find("problem\t"), std::string::npos) << s;
  CheckRun c = RunCheck(0);
  EXPECT_NE(c.text.find("problem: "), std::string::npos) << c.text;
  EXPECT_EQ(c.text.find('\t'), std::string::npos) << c.text;
}

/*--------------------------------------------------------------------------
 * Duplicate names and files left open
 *------------------------------------------------------------------------*/

TEST(CheckWarnings, NamesCutToTheSame17BytesAreAWarningAndRepairChangesNothing) {
  RamVolume v(FormattedImage(kBaseSectors));
  PutFile("abcdefghijklmnopqX", SeededBytes(10, 4));
  PutFile("abcdefghijklmnopqY", SeededBytes(20, 5));
  bZEMMkDir(&zemtest::stZEMTestVolume, "abcdefghijklmnopqX");  // a directory of that name is no duplicate of a file
  Bytes before = v.memory;
  CheckRun c = RunCheck(0);
  EXPECT_EQ(c.text, "warning: sector 18: /abcdefghijklmnopq: another file of this name is in the directory\n");
  EXPECT_EQ(c.r.ucVerdict, ZEM_CHECK_SOUND);
  EXPECT_EQ(c.r.ulWarnings, 1u);
  EXPECT_EQ(RunCheck(1).r.ulRepairs, 0u);
  EXPECT_EQ(v.memory, before);
}

TEST(CheckWarnings, ADirectoryBeyondTheNameTableSaysSoOnce) {
  // Room for 4100 empty files, a sector each, and the directory sectors
  // that list them.
  RamVolume v(FormattedImage(5000));
  bZEMMkDir(&zemtest::stZEMTestVolume, "many");
  bZEMCdDir(&zemtest::stZEMTestVolume, "many");
  for (int i = 0; i < 4100; ++i) PutFile(("n" + std::to_string(i)).c_str(), {});
  CheckRun c = RunCheck(0);
  EXPECT_EQ(c.r.ucVerdict, ZEM_CHECK_SOUND);
  // One line, at the directory sector that holds the 4097th name.
  ASSERT_EQ(Lines(c.text).size(), 1u) << c.text;
  EXPECT_EQ(c.text.rfind("warning: sector ", 0), 0u) << c.text;
  EXPECT_NE(c.text.find(": /many: more than 4096 entries: later names are not compared\n"), std::string::npos);
  EXPECT_EQ(c.r.ulFiles, 4100u);
}

// A program that dies while a file is open leaves the entry at its old
// length (0 for a new file) while the chain has grown.
TEST(CheckOpenFiles, AnOpenFileIsJudgedByItsSlotAndADeadOneIsRepairedKeepingEveryByte) {
  RamVolume v(BaseVolume().image);
  Bytes data = SeededBytes(1500, 6);
  uint8_t h = ucZEMCreateFile(&zemtest::stZEMTestVolume, "open.bin");
  vZEMWriteFile(&zemtest::stZEMTestVolume, h, data.data(), 1024);
  vZEMWriteFile(&zemtest::stZEMTestVolume, h, data.data() + 1024, 476);
  // In process, with the slot still open, the volume is as close will leave it.
  CheckRun open = RunCheck(1);
  EXPECT_EQ(open.r.ucVerdict, ZEM_CHECK_SOUND);
  EXPECT_EQ(open.text, "warning: files are open: nothing is repaired\n");

  v.Restart();  // the program died: the slot is gone, the entry says 0
  CheckRun dead = RunCheck(0);
  EXPECT_EQ(dead.text, "problem: sector 18: /open.bin: length 0 needs 1 sector, the chain has 4\n");
  CheckRun repaired = RunCheck(1);
  EXPECT_NE(repaired.text.find("repaired: sector 18: /open.bin: length set from 0 to 1984\n"), std::string::npos);
  EXPECT_EQ(RunCheck(0).r.ucVerdict, ZEM_CHECK_SOUND);
  // Every written byte is back, followed by the erased rest of the last sector.
  Bytes expected = data;
  expected.resize(4 * ZEM_PAYLOAD_SIZE, 0xFF);
  EXPECT_EQ(ReadBack("\\open.bin"), expected);
}

/*--------------------------------------------------------------------------
 * Stores that are no ZEM volume, or too large for the check
 *------------------------------------------------------------------------*/

TEST(CheckVerdicts, StoresWithoutAVolume) {
  Bytes erased(64 * ZEM_SECTOR_SIZE, 0xFF);
  RamVolume v(erased);
  EXPECT_EQ(RunCheck(1).r.ucVerdict, ZEM_CHECK_NOT_ZEM);
  EXPECT_EQ(v.memory, erased);

  bZEMSimOpenRam(&zemtest::stZEMTestStore, nullptr, 0);
  CheckRun none = RunCheck(0);
  EXPECT_EQ(none.r.ucVerdict, ZEM_CHECK_NOT_ZEM);
  EXPECT_EQ(none.text, "not a ZEM image: the store has no sectors\n");
  vZEMSimCloseMemory(&zemtest::stZEMTestStore);
  EXPECT_EQ(RunCheck(0).r.ucVerdict, ZEM_CHECK_NOT_ZEM);
}

TEST(CheckVerdicts, AnFFNTableBeyondTheTablesIsNotCheckedAndNotTouched) {
  Bytes m(400 * ZEM_SECTOR_SIZE, 0xFF);
  bZEMSimOpenRam(&zemtest::stZEMTestStore, m.data(), 400);
  vZEMCreateFS(&zemtest::stZEMTestVolume, &zemtest::stZEMTestStore, 400, 200 * ZEM_FFN_PER_SECTOR);  // 201 table sectors
  vZEMSimCloseMemory(&zemtest::stZEMTestStore);
  RamVolume v(m);
  vZEMPrepareSector(&SectorIn(v.memory, 300), SECTOR_FILE, 7, 0, ZEM_NONE);  // would be an orphan
  Bytes before = v.memory;
  CheckRun c = RunCheck(1);
  EXPECT_EQ(c.r.ucVerdict, ZEM_CHECK_UNCHECKABLE);
  EXPECT_EQ(c.text, "not checkable: the FFN table has 201 sectors, more than 128\n");
  EXPECT_EQ(v.memory, before);
}

// No root where the descriptor puts it, and none behind the FFN table:
// the check alone judges nothing below; repair makes the root anew there,
// and everything it held is found again in /lost+found.
TEST(CheckVerdicts, ARootThatCannotBeFoundIsMadeAnewAndWhatItHeldGoesToLostAndFound) {
  Bytes m = BaseVolume().image;
  SectorIn(m, 18).stHeader.ucType = SECTOR_FILE;  // no root where the table ends,
  SectorIn(m, 18).astEntries[3].ucType = 0x07;    // and no slots there either
  RamVolume v(m);
  CheckRun c = RunCheck(0);
  EXPECT_EQ(c.r.ucVerdict, ZEM_CHECK_PROBLEMS);
  EXPECT_EQ(c.text, "problem: sector 0: descriptor: ulRootDirSector 18 names no root directory, "
                   "and no directory follows the FFN table\n");
  EXPECT_EQ(v.memory, m) << "the check alone writes nothing";
  c = RunCheck(1);
  EXPECT_EQ(c.r.ucVerdict, ZEM_CHECK_PROBLEMS);
  EXPECT_NE(c.text.find("repaired: sector 18: /: root directory made anew"), std::string::npos) << c.text;
  // a.txt, b.txt and d (with what d holds), and the bytes the root's place
  // held, kept as a file before the root is made there.
  EXPECT_EQ(c.r.ulRecovered, 4u) << c.text;
  EXPECT_NE(c.text.find("repaired: sector 42: what sector 18 held copied here, before the root directory goes there\n"),
            std::string::npos);
  CheckRun after = RunCheck(0);
  EXPECT_EQ(after.r.ucVerdict, ZEM_CHECK_SOUND) << c.text << "then:\n" << after.text;
  for (const auto& [path, data] : BaseVolume().files) EXPECT_TRUE(Reachable(data)) << path;
  EXPECT_EQ(ReadBack("\\lost+found\\3\\c.txt"), BaseVolume().files.at("\\d\\c.txt"));
}

// A descriptor that formatting never writes makes no volume, whatever else
// the image holds: the check says so and repair writes nothing.
TEST(CheckVerdicts, DescriptorsFormattingNeverWritesAreNoVolumeAndRepairWritesNothing) {
  struct Case {
    const char* what;
    std::function<void(Bytes&)> change;
  };
  const Case cases[] = {
      {"root outside the store", [](Bytes& m) { SectorIn(m, 0).stInfo.ulRootDirSector = 70000; }},
      {"1024-byte sectors", [](Bytes& m) { SectorIn(m, 0).stInfo.ulSectorSize = 1024; }},
      {"FFN table at 2", [](Bytes& m) { SectorIn(m, 0).stInfo.ulFFNSector = 2; }},
      {"fewer sectors than the layout", [](Bytes& m) { SectorIn(m, 0).stInfo.ulSectorCount = 10; }},
      {"all zero", [](Bytes& m) { std::fill(m.begin(), m.end(), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes m(BaseVolume().image.begin(), BaseVolume().image.begin() + 64 * ZEM_SECTOR_SIZE);
    c.change(m);
    RamVolume v(m);
    EXPECT_EQ(zemtest::stZEMTestVolume.ucZEMVolumeState, ZEM_VOL_NOT_ZEM);
    CheckRun checked = RunCheck(1);
    EXPECT_EQ(checked.r.ucVerdict, ZEM_CHECK_NOT_ZEM);
    EXPECT_EQ(checked.text, "not a ZEM image: sector 0 holds no descriptor that formatting writes\n");
    EXPECT_EQ(v.memory, m);
  }
}

// An image cut short of its descriptor's count lacks the sectors behind its
// end: a problem; repair adds them erased on an image file, and a RAM store,
// which cannot grow, stays as it is.
TEST(CheckImageLength, AnImageShorterThanItsDescriptorIsAProblemThatRepairExtends) {
  const Bytes cut(BaseVolume().image.begin(), BaseVolume().image.begin() + 64 * ZEM_SECTOR_SIZE);
  const std::string missing = "problem: sector 0: descriptor: the image has 64 sectors, the descriptor counts " +
                              std::to_string(kBaseSectors) + ": sectors 64.." + std::to_string(kBaseSectors - 1) +
                              " are missing\n";
  {
    RamVolume v(cut);
    EXPECT_EQ(zemtest::stZEMTestVolume.ucZEMVolumeState, ZEM_VOL_OK);
    CheckRun c = RunCheck(1);
    EXPECT_EQ(c.r.ucVerdict, ZEM_CHECK_PROBLEMS);
    EXPECT_EQ(c.text, missing);
    EXPECT_EQ(v.memory, cut);
  }
  FileVolume f(cut);
  CheckRun c = RunCheck(0);
  EXPECT_EQ(c.text, missing);
  EXPECT_EQ(f.Image(), cut) << "the check alone writes nothing";
  c = RunCheck(1);
  EXPECT_EQ(c.text, missing + "repaired: sector 0: descriptor: image extended by " + std::to_string(kBaseSectors - 64) +
                        " erased sectors to " + std::to_string(kBaseSectors) + "\n");
  Bytes grown = f.Image();
  ASSERT_EQ(grown.size(), BaseVolume().image.size());
  EXPECT_TRUE(std::equal(cut.begin(), cut.end(), grown.begin()));
  EXPECT_TRUE(std::all_of(grown.begin() + cut.size(), grown.end(), [](uint8_t b) { return b == 0xFF; }));
  EXPECT_EQ(RunCheck(0).r.ucVerdict, ZEM_CHECK_SOUND);
  for (const auto& [path, data] : BaseVolume().files) EXPECT_EQ(ReadBack(path), data) << path;
}

/*--------------------------------------------------------------------------
 * Recovery: single damaged fields, every byte kept
 *------------------------------------------------------------------------*/

// A small volume of files, directories and a large file: in the root f1
// (1000 bytes), f2 (100), big (200000, 404 sectors), d, and r0..r11 (so the
// root has two sectors); in d c.txt (1200) and e; in e g (700).
struct Small {
  Bytes image;
  std::map<std::string, Bytes> files;
  uint32_t f1, big, d, c, e, root1;
};

const Small& SmallVolume() {
  static Small v;
  if (!v.image.empty()) return v;
  RamVolume ram(FormattedImage(700));
  v.files["\\f1"] = SeededBytes(1000, 11);
  v.files["\\f2"] = SeededBytes(100, 12);
  v.files["\\big"] = SeededBytes(200000, 13);
  PutFile("f1", v.files["\\f1"]);
  PutFile("f2", v.files["\\f2"]);
  PutFile("big", v.files["\\big"]);
  bZEMMkDir(&zemtest::stZEMTestVolume, "d");
  for (int i = 0; i < 12; ++i) {
    std::string n = "r" + std::to_string(i);
    v.files["\\" + n] = SeededBytes(50 + i, 20 + i);
    PutFile(n.c_str(), v.files["\\" + n]);
  }
  bZEMCdDir(&zemtest::stZEMTestVolume, "d");
  v.files["\\d\\c.txt"] = SeededBytes(1200, 14);
  PutFile("c.txt", v.files["\\d\\c.txt"]);
  bZEMMkDir(&zemtest::stZEMTestVolume, "e");
  bZEMCdDir(&zemtest::stZEMTestVolume, "e");
  v.files["\\d\\e\\g"] = SeededBytes(700, 15);
  PutFile("g", v.files["\\d\\e\\g"]);
  vZEMRootDir(&zemtest::stZEMTestVolume);
  v.f1 = stParsePath(&zemtest::stZEMTestVolume, ZEM_NONE, "\\f1").ulStartSector;
  v.big = stParsePath(&zemtest::stZEMTestVolume, ZEM_NONE, "\\big").ulStartSector;
  v.c = stParsePath(&zemtest::stZEMTestVolume, ZEM_NONE, "\\d\\c.txt").ulStartSector;
  v.d = stZEMFindFile(&zemtest::stZEMTestVolume, ulZEMGetRootDirSector(&zemtest::stZEMTestVolume), "d", 1).ulStartSector;
  v.e = stZEMFindFile(&zemtest::stZEMTestVolume, v.d, "e", 1).ulStartSector;
  v.root1 = ram.Sector(ulZEMGetRootDirSector(&zemtest::stZEMTestVolume)).stHeader.ulNextSector;
  v.image = ram.memory;
  return v;
}

// Sector k of a chain from its first sector.
uint32_t NthOfChain(Bytes& m, uint32_t ulFirst, uint32_t k) {
  uint32_t s = ulFirst;
  for (uint32_t i = 0; i < k; ++i) s = SectorIn(m, s).stHeader.ulNextSector;
  return s;
}

// Freeing orphans instead of keeping them, for those who want the space
// back: no /lost+found, the orphan erased as before recovery.
TEST(CheckRecovery, DiscardingOrphansFreesThemAndMakesNoLostAndFound) {
  Bytes m = BaseVolume().image;
  memset(&Slot(m, 18, 1), 0xFF, sizeof(ZEMDirEntry));  // b.txt's entry
  RamVolume v(m);
  CheckRun c = RunCheck(ZEM_REPAIR_DISCARD);
  EXPECT_EQ(c.text, "problem: sector 22: used sector of type 3 (file) on no chain (orphan)\n"
                   "repaired: sector 22: erased\n");
  EXPECT_EQ(c.r.ulRecovered, 0u);
  EXPECT_EQ(stZEMFindFile(&zemtest::stZEMTestVolume, ulZEMGetRootDirSector(&zemtest::stZEMTestVolume), "lost+found", 1).ulStartSector,
            ZEM_NONE);
  EXPECT_EQ(RunCheck(0).r.ucVerdict, ZEM_CHECK_SOUND);
  EXPECT_EQ(v.Sector(22).stHeader.ucType, SECTOR_FREE);
}

// One field damaged each (and two, where nothing can prove the join):
// repair leaves every byte of every file on the volume (in place, or in
// /lost+found), and a second check finds nothing.
TEST(CheckRecovery, EverySingleDamagedFieldKeepsEveryByteAndASecondCheckIsClean) {
  struct Case {
    const char* what;
    std::function<void(Bytes&, const Small&)> damage;
    bool bInPlace;  // every file stays under its own path
    bool bOneField = true;  // else two: a file may be kept in pieces
  };
  const Case cases[] = {
      {"the root's link to its second sector names a free sector",
       [](Bytes& m, const Small&) { SectorIn(m, 18).stHeader.ulNextSector = 650; }, true},
      {"a file's first link names a free sector",
       [](Bytes& m, const Small& v) { SectorIn(m, v.f1).stHeader.ulNextSector = 650; }, true},
      {"the type byte of a directory's first sector",
       [](Bytes& m, const Small& v) { SectorIn(m, v.d).stHeader.ucType = 0x47; }, true},
      {"the type byte of sector 100 of the large file",
       [](Bytes& m, const Small& v) { SectorIn(m, NthOfChain(m, v.big, 100)).stHeader.ucType = SECTOR_DIRECTORY; }, true},
      {"the large file's entry names its own index-256 sector",
       [](Bytes& m, const Small& v) { Slot(m, 18, 2).ulStartSector = NthOfChain(m, v.big, 256); }, true},
      {"the file number of sector 300 of the large file",
       [](Bytes& m, const Small& v) { SectorIn(m, NthOfChain(m, v.big, 300)).stHeader.ulFileNumber = 77; }, true},
      {"the index of sector 50 of the large file",
       [](Bytes& m, const Small& v) { SectorIn(m, NthOfChain(m, v.big, 50)).stHeader.ulIndex = 9; }, true},
      {"a link of the large file loops back", [](Bytes& m, const Small& v) {
         SectorIn(m, NthOfChain(m, v.big, 200)).stHeader.ulNextSector = v.big;
       }, true},
      {"an entry's start sector names a free sector",
       [](Bytes& m, const Small& v) { Slot(m, v.d, 1).ulStartSector = 650; }, true},
      // One link, or the places of two sectors: the headers prove the order.
      {"a forward link within the large file (index 1 to index 4)",
       [](Bytes& m, const Small& v) {
         SectorIn(m, NthOfChain(m, v.big, 1)).stHeader.ulNextSector = NthOfChain(m, v.big, 4);
       }, true},
      {"a backward link within the large file (index 300 to index 10)",
       [](Bytes& m, const Small& v) {
         SectorIn(m, NthOfChain(m, v.big, 300)).stHeader.ulNextSector = NthOfChain(m, v.big, 10);
       }, true},
      {"two sectors of the large file swapped",
       [](Bytes& m, const Small& v) { SwapSectors(m, NthOfChain(m, v.big, 50), NthOfChain(m, v.big, 250)); }, true},
      {"sectors of two files swapped",
       [](Bytes& m, const Small& v) { SwapSectors(m, NthOfChain(m, v.big, 100), NthOfChain(m, v.f1, 1)); }, true},
      {"a directory's first sector swapped with a file sector",
       [](Bytes& m, const Small& v) { SwapSectors(m, v.d, NthOfChain(m, v.big, 150)); }, true},
      {"a directory's second sector swapped with a file sector",
       [](Bytes& m, const Small& v) { SwapSectors(m, v.root1, NthOfChain(m, v.big, 3)); }, true},
      {"one bit of the index of a directory's second sector",
       [](Bytes& m, const Small& v) { SectorIn(m, v.root1).stHeader.ulIndex ^= 2; }, true},
      {"the large file's entry erased",
       [](Bytes& m, const Small&) { memset(&Slot(m, 18, 2), 0xFF, sizeof(ZEMDirEntry)); }, false},
      {"the directory's entry erased",
       [](Bytes& m, const Small&) { memset(&Slot(m, 18, 3), 0xFF, sizeof(ZEMDirEntry)); }, false},
      {"the root's second sector's type byte and index",
       [](Bytes& m, const Small& v) {
         SectorIn(m, v.root1).stHeader.ucType = 0x33;
         SectorIn(m, v.root1).stHeader.ulIndex = 7;
       }, false, false},
      {"the type byte and index of sector 100 of the large file",
       [](Bytes& m, const Small& v) {
         uint32_t s = NthOfChain(m, v.big, 100);
         SectorIn(m, s).stHeader.ucType = SECTOR_DIRECTORY;
         SectorIn(m, s).stHeader.ulIndex = 3;
       }, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes m = SmallVolume().image;
    c.damage(m, SmallVolume());
    RamVolume v(m);
    CheckRun repaired = RunCheck(1);
    CheckRun after = RunCheck(0);
    EXPECT_EQ(after.r.ucVerdict, ZEM_CHECK_SOUND) << repaired.text << "then:\n" << after.text;
    EXPECT_EQ(after.text, "") << repaired.text;
    for (const auto& [path, data] : SmallVolume().files) {
      EXPECT_TRUE(c.bOneField ? Reachable(data) : PiecesInTree(ReadTree(), data)) << path << "\n" << repaired.text;
      if (c.bInPlace) {
        // In place, maybe with the erased rest of its last sector behind.
        Bytes got = ReadBack(path);
        got.resize(std::min(got.size(), data.size()));
        EXPECT_EQ(got, data) << path << "\n" << repaired.text;
      }
    }
    if (c.bOneField) {
      EXPECT_EQ(repaired.r.ulCut, 0u) << repaired.text;
    }
  }
}

// Every depth a volume can hold is checked: here 5000 directories, each
// in the one before.
TEST(CheckDepth, DirectoriesNestedDeeperThanFourThousandAreCheckedAndSound) {
  RamVolume v(FormattedImage(5100));
  for (int i = 0; i < 5000; ++i) {
    ASSERT_EQ(bZEMMkDir(&zemtest::stZEMTestVolume, "n"), 1) << i;
    ASSERT_EQ(bZEMCdDir(&zemtest::stZEMTestVolume, "n"), 1) << i;
  }
  PutFile("leaf", SeededBytes(600, 9));
  CheckRun c = RunCheck(1);
  EXPECT_EQ(c.r.ucVerdict, ZEM_CHECK_SOUND) << c.text.substr(0, 400);
  EXPECT_EQ(c.r.ulDirectories, 5001u);
  EXPECT_EQ(c.r.ulFiles, 1u);
  EXPECT_EQ(c.r.ulRepairs, 0u);
}

/*--------------------------------------------------------------------------
 * Cost
 *------------------------------------------------------------------------*/

TEST(CheckCost, ReadsEachSectorAFewTimesAtMost) {
  // A store four times the tree's 500 or so sectors: mostly free sectors,
  // each read once, as on the console's store.
  constexpr uint32_t kSectors = 2048;
  RamVolume v(FormattedImage(kSectors));
  // A deep and a wide tree: 40 nested directories, 200 files beside them.
  for (int i = 0; i < 40; ++i) {
    std::string sName = "n" + std::to_string(i);
    bZEMMkDir(&zemtest::stZEMTestVolume, sName.c_str());
    bZEMCdDir(&zemtest::stZEMTestVolume, sName.c_str());
    PutFile("x", SeededBytes(700, static_cast<uint32_t>(i)));
  }
  vZEMRootDir(&zemtest::stZEMTestVolume);
  bZEMMkDir(&zemtest::stZEMTestVolume, "wide");
  bZEMCdDir(&zemtest::stZEMTestVolume, "wide");
  for (int i = 0; i < 200; ++i) PutFile(("w" + std::to_string(i)).c_str(), SeededBytes(100, 9));
  uint32_t ulReads = zemtest::stZEMTestStore.ulZEMSimReads;
  CheckRun c = RunCheck(0);
  EXPECT_EQ(c.r.ucVerdict, ZEM_CHECK_SOUND) << c.text;
  EXPECT_EQ(c.r.ulDirectories, 42u);
  EXPECT_LE(zemtest::stZEMTestStore.ulZEMSimReads - ulReads, 2 * kSectors);
}

/*--------------------------------------------------------------------------
 * Volumes left by the console
 *------------------------------------------------------------------------*/

ZEMCheckResult CheckImageFile(const std::string& path, std::string* psOut) {
  EXPECT_EQ(bZEMSimOpenFile(&zemtest::stZEMTestStore, path.c_str(), 1), 1);
  CheckRun c = RunCheck(0);
  vZEMSimCloseMemory(&zemtest::stZEMTestStore);
  *psOut = c.text;
  return c.r;
}

TEST(CheckConsoleSessions, EveryVolumeTheConsoleLeavesIsSound) {
  TempDir dir;
  for (size_t n : {0, 1, 496, 497, 992, 3000, 70000}) WriteFileBytes(dir.File("h" + std::to_string(n)), SeededBytes(n, 7));
  // Imports of every shape, directories two deep, kills, a restart between
  // sessions (the free-sector cursor starts over) and imports into freed space.
  std::string sFirst = "ih0\nzero\nih1\none\nih496\nfull\nih497\nover\nmdocs\ncdocs\nih3000\nthree\nmsub\ncsub\n"
                       "ih70000\nbig\nc..\nkthree\nrih992\ntwo\nkone\nm..\n";
  ASSERT_EQ(RunZem(dir.path, sFirst).status, 0);
  std::string sOut;
  ZEMCheckResult r = CheckImageFile(dir.File("zem.dat"), &sOut);
  EXPECT_EQ(r.ucVerdict, ZEM_CHECK_SOUND) << sOut;
  EXPECT_EQ(r.ulWarnings, 0u) << sOut;

  std::string sSecond = "ih3000\nagain\ncdocs\nih497\nnear\nkbig\nih70000\nbig\nr";
  ASSERT_EQ(RunZem(dir.path, sSecond).status, 0);
  r = CheckImageFile(dir.File("zem.dat"), &sOut);
  EXPECT_EQ(r.ucVerdict, ZEM_CHECK_SOUND) << sOut;
  EXPECT_EQ(sOut, "");
  EXPECT_EQ(r.ulFiles, 8u);
  EXPECT_EQ(r.ulDirectories, 4u);
}

TEST(CheckConsoleSessions, NamesTheConsoleCutsGiveWarningsOnly) {
  TempDir dir;
  WriteFileText(dir.File("h"), "x");
  ASSERT_EQ(RunZem(dir.path, "ih\nabcdefghijklmnopq-1\nih\nabcdefghijklmnopq-2\nmabcdefghijklmnopqA\n"
                             "mabcdefghijklmnopqB\n").status, 0);
  std::string sOut;
  ZEMCheckResult r = CheckImageFile(dir.File("zem.dat"), &sOut);
  EXPECT_EQ(r.ucVerdict, ZEM_CHECK_SOUND);
  EXPECT_EQ(sOut,
            "warning: sector 18: /abcdefghijklmnopq: another file of this name is in the directory\n"
            "warning: sector 18: /abcdefghijklmnopq: another directory of this name is in the directory\n");
}

/*--------------------------------------------------------------------------
 * Power cuts
 *------------------------------------------------------------------------*/

// Put without asserting: under a power cut the file system may refuse.
void TryPut(const char* pcName, const Bytes& data) {
  uint8_t h = ucZEMCreateFile(&zemtest::stZEMTestVolume, pcName);
  if (h == ZEM_NO_HANDLE) return;
  for (size_t at = 0; at < data.size(); at += 1024)
    vZEMWriteFile(&zemtest::stZEMTestVolume, h, data.data() + at,
                  static_cast<uint16_t>(std::min<size_t>(1024, data.size() - at)));
  vZEMCloseFile(&zemtest::stZEMTestVolume, h);
}

// What a session does: directories made and entered, files written across
// sector boundaries, a directory grown past its first sector, a kill.
void Session() {
  bZEMMkDir(&zemtest::stZEMTestVolume, "x");
  bZEMCdDir(&zemtest::stZEMTestVolume, "x");
  TryPut("a", SeededBytes(1200, 10));
  for (int i = 0; i < 15; ++i) TryPut(("s" + std::to_string(i)).c_str(), SeededBytes(30, 11));
  bZEMCdDir(&zemtest::stZEMTestVolume, "..");
  TryPut("c", SeededBytes(2000, 12));
  bZEMKillFile(&zemtest::stZEMTestVolume, "c");
  bZEMCdDir(&zemtest::stZEMTestVolume, "d");
  TryPut("e", SeededBytes(800, 13));
}

TEST(CheckPowerCuts, RepairAfterACutAtAnyWriteLeavesASoundVolumeAndKeepsEarlierFiles) {
  // A small store, so that every cut can be tried.
  Bytes base(512 * ZEM_SECTOR_SIZE, 0xFF);
  Bytes keep = SeededBytes(1500, 14);
  {
    RamVolume v(base);
    vZEMCreateFS(&zemtest::stZEMTestVolume, &zemtest::stZEMTestStore, 512, ZEM_MAX_FILES);
    v.Restart();
    PutFile("keep", keep);
    bZEMMkDir(&zemtest::stZEMTestVolume, "d");
    base = v.memory;
  }
  uint32_t ulWrites;
  {
    RamVolume v(base);
    uint32_t ulBefore = zemtest::stZEMTestStore.ulZEMSimWrites;
    Session();
    ulWrites = zemtest::stZEMTestStore.ulZEMSimWrites - ulBefore;
    EXPECT_EQ(RunCheck(0).r.ucVerdict, ZEM_CHECK_SOUND);
  }
  ASSERT_GT(ulWrites, 40u);
  for (uint16_t bTorn = 0; bTorn <= 1; ++bTorn) {
    for (uint32_t ulCut = 1; ulCut <= ulWrites; ++ulCut) {
      SCOPED_TRACE("cut at write " + std::to_string(ulCut) + (bTorn ? ", torn" : ""));
      RamVolume v(base);
      vZEMSimSetPowerCut(&zemtest::stZEMTestStore, ulCut, bTorn ? 256 : 0, ZEM_TEAR_OLD);
      Session();
      vZEMSimSetPowerCut(&zemtest::stZEMTestStore, 0, 0, ZEM_TEAR_OLD);
      v.Restart();
      CheckRun repaired = RunCheck(1);
      CheckRun after = RunCheck(0);
      EXPECT_EQ(after.r.ucVerdict, ZEM_CHECK_SOUND) << repaired.text << "after:\n" << after.text;
      EXPECT_EQ(ReadBack("\\keep"), keep);
    }
  }
}

}  // namespace
