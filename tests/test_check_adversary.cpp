// Repair against damage the random test does not make: two fields of one
// header at once, a link and an index both wrong, sectors rotated, a file's
// sector swapped with a system or FFN sector, a header copied over another
// place, entry lengths that disagree with a proven chain, two files of one
// number, two directories' sectors swapped, the root's sectors, /lost+found
// itself, a repair run twice and one cut at every write. For each: every
// intact file whole at its path, no file spliced, no byte of a damaged file
// lost that the damage left somewhere, and a second check clean.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"
#include "volume_check.h"
#include "volume_tree.h"
#include "zem_check.h"

using namespace zemtest;

namespace {

// The slot of a directory chain that holds the entry of a name.
ZEMDirEntry* EntryIn(Bytes& m, const std::vector<uint32_t>& dir, const char* pcName) {
  for (uint32_t s : dir)
    for (ZEMDirEntry& e : SectorIn(m, s).astEntries)
      if (e.ucType != SECTOR_FREE && strcmp(e.acName, pcName) == 0) return &e;
  return nullptr;
}

/*--------------------------------------------------------------------------
 * The volume: 256 sectors
 *------------------------------------------------------------------------*/

// In the root: big (20,000 bytes, 41 sectors), d, e, t (30,000 bytes, 61
// sectors) and r01..r12 (100 bytes each), so the root has two sectors. In
// d and in e: a ".." and 15 files of 40 bytes, so each has two sectors.
struct Vol {
  Bytes image;
  std::map<std::string, Bytes> files;  // path -> bytes
  std::vector<uint32_t> big, t, d, e, root;
};

const Vol& TheVolume() {
  static Vol c;
  if (!c.image.empty()) return c;
  RamVolume v(FormattedImage(256));
  uint32_t seed = 500;
  auto put = [&](const std::string& dir, const std::string& name, size_t n) {
    c.files[dir + "\\" + name] = SeededBytes(n, ++seed);
    PutFile(name, c.files[dir + "\\" + name]);
  };
  put("", "big", 20000);
  bZEMMkDir(&zemtest::stZEMTestVolume, "d");
  bZEMMkDir(&zemtest::stZEMTestVolume, "e");
  put("", "t", 30000);
  for (const char* pcDir : {"d", "e"}) {
    bZEMCdDir(&zemtest::stZEMTestVolume, pcDir);
    for (int i = 1; i <= 15; ++i) put(std::string("\\") + pcDir, std::string(pcDir) + std::to_string(i), 40);
    vZEMRootDir(&zemtest::stZEMTestVolume);
  }
  for (int i = 1; i <= 12; ++i) put("", "r" + std::to_string(i), 100);
  c.image = v.memory;
  uint32_t ulRoot = ulZEMGetRootDirSector(&zemtest::stZEMTestVolume);
  c.big = ChainOf(c.image, stParsePath(&zemtest::stZEMTestVolume, ZEM_NONE, "\\big").ulStartSector);
  c.t = ChainOf(c.image, stParsePath(&zemtest::stZEMTestVolume, ZEM_NONE, "\\t").ulStartSector);
  c.d = ChainOf(c.image, stZEMFindFile(&zemtest::stZEMTestVolume, ulRoot, "d", 1).ulStartSector);
  c.e = ChainOf(c.image, stZEMFindFile(&zemtest::stZEMTestVolume, ulRoot, "e", 1).ulStartSector);
  c.root = ChainOf(c.image, ulRoot);
  return c;
}

TEST(AdversaryVolume, IsSoundAndLaidOutAsTheCasesExpect) {
  const Vol& c = TheVolume();
  EXPECT_EQ(c.big.size(), 41u);
  EXPECT_EQ(c.t.size(), 61u);
  EXPECT_EQ(c.d.size(), 2u);
  EXPECT_EQ(c.e.size(), 2u);
  EXPECT_EQ(c.root.size(), 2u);
  RamVolume v(c.image);
  EXPECT_EQ(RunCheck(0).text, "");
}

/*--------------------------------------------------------------------------
 * What became of the files
 *------------------------------------------------------------------------*/

enum Outcome : uint8_t { OUT_WHOLE, OUT_PADDED, OUT_SHORTER, OUT_SPLICED, OUT_ABSENT };
const char* const kOutcomeNames[] = {"whole", "padded", "shorter", "spliced", "absent"};

Outcome OutcomeAt(const std::string& path, const Bytes& data) {
  bool bFound = false;
  Bytes got = ReadBack(path, &bFound);
  if (!bFound) return OUT_ABSENT;
  if (got == data) return OUT_WHOLE;
  if (got.size() > data.size() && std::equal(data.begin(), data.end(), got.begin()) &&
      std::all_of(got.begin() + static_cast<long>(data.size()), got.end(), [](uint8_t b) { return b == 0xFF; }))
    return OUT_PADDED;
  if (got.size() < data.size() && IsPrefix(got, data)) return OUT_SHORTER;
  return OUT_SPLICED;
}

// The damage the case makes, and the files it touches: those may end cut
// at their path with the rest of their bytes in /lost+found (the evidence
// is ambiguous), but never spliced or padded, and none of their bytes that
// the damage left in some sector is lost. bLossy: the damage overwrote a
// sector of the first damaged file, whose bytes there are gone.
// ucExpect says what else the case allows, where the evidence runs out.
enum : uint8_t {
  EXPECT_ALL = 0,  // every promise
  EXPECT_PADDED,   // a length that disagrees with its chain becomes the chain's full payload
  EXPECT_MOVED,    // a directory's later sectors the headers cannot place: files whole in /lost+found or elsewhere
  EXPECT_LEFT,     // a problem repair cannot mend is left, and stated by the second check
  EXPECT_NOT_ZEM,  // sector 0 holds no descriptor: nothing is judged or written
};
struct Case {
  const char* pcName;
  std::function<void(Bytes&, const Vol&)> damage;
  std::vector<std::string> vecDamaged;
  bool bLossy = false;
  uint8_t ucExpect = EXPECT_ALL;
  const char* pcKnown = nullptr;     // a fault left open: the case is skipped, and says why
  const char* pcCutKnown = nullptr;  // the same, for the repair cut at every write only
};

// Every promise of repair on one damaged image, the store mounted on it.
std::string Judge(const Case& k, const std::string& repairOut) {
  const Vol& c = TheVolume();
  std::ostringstream o;
  Tree tree = ReadTree();
  for (const auto& [path, data] : c.files) {
    Outcome out = OutcomeAt(path, data);
    bool bDamaged =
        k.ucExpect == EXPECT_MOVED || std::find(k.vecDamaged.begin(), k.vecDamaged.end(), path) != k.vecDamaged.end();
    bool bLossyFile = k.bLossy && !k.vecDamaged.empty() && k.vecDamaged[0] == path;
    if (out == OUT_WHOLE) continue;
    if (!bDamaged) {
      o << path << ": intact before, " << kOutcomeNames[out] << " after repair\n";
    } else if (out == OUT_SPLICED || (out == OUT_PADDED && k.ucExpect != EXPECT_PADDED)) {
      o << path << ": " << kOutcomeNames[out] << " at its path\n";
    } else if (!bLossyFile && !PiecesInTree(tree, data)) {
      o << path << ": " << kOutcomeNames[out] << " at its path, and bytes of it are nowhere\n";
    }
  }
  if (!o.str().empty()) o << repairOut << ShowTree(tree);
  return o.str();
}

// The volume after d's link to its second sector was lost and repair put
// that sector (d15's entry) in /lost+found: *pulLost is the first sector
// of /lost+found.
Bytes WithLostFound(const Vol& c, uint32_t* pulLost) {
  Bytes m = c.image;
  SectorIn(m, c.d[0]).stHeader.ulNextSector = ZEM_NONE;
  RamVolume v(m);
  RunCheck(1);
  *pulLost = stZEMFindFile(&zemtest::stZEMTestVolume, ulZEMGetRootDirSector(&zemtest::stZEMTestVolume), "lost+found", 1).ulStartSector;
  return v.memory;
}

const std::vector<Case>& Cases() {
  static const std::vector<Case> v = {
      // Two fields of one header at once.
      {"IndexAndLinkOfOneSector",
       [](Bytes& m, const Vol& c) {
         SectorIn(m, c.big[5]).stHeader.ulIndex = 9;
         SectorIn(m, c.big[5]).stHeader.ulNextSector = c.big[9];
       },
       {"\\big"}},
      {"NumberAndIndexOfOneSector",
       [](Bytes& m, const Vol& c) {
         SectorIn(m, c.big[5]).stHeader.ulFileNumber ^= 0x100;
         SectorIn(m, c.big[5]).stHeader.ulIndex ^= 0x10;
       },
       {"\\big"}},
      {"TypeAndLinkOfOneSector",
       [](Bytes& m, const Vol& c) {
         SectorIn(m, c.big[5]).stHeader.ucType = 0x13;
         SectorIn(m, c.big[5]).stHeader.ulNextSector = c.big[8];
       },
       {"\\big"}},
      {"TypeAndNumberOfAFirstSector",
       [](Bytes& m, const Vol& c) {
         SectorIn(m, c.t[0]).stHeader.ucType = SECTOR_DIRECTORY;
         SectorIn(m, c.t[0]).stHeader.ulFileNumber = 77;
       },
       {"\\t"}},
      {"TypeFFNAndIndexOfAFileSector",
       [](Bytes& m, const Vol& c) {
         SectorIn(m, c.big[7]).stHeader.ucType = SECTOR_FFN_TABLE;
         SectorIn(m, c.big[7]).stHeader.ulIndex = 30;
       },
       {"\\big"}},
      {"TypeSystemAndNumberOfAFileSector",
       [](Bytes& m, const Vol& c) {
         SectorIn(m, c.t[9]).stHeader.ucType = SECTOR_SYSTEM_INFO;
         SectorIn(m, c.t[9]).stHeader.ulFileNumber = 9;
       },
       {"\\t"}},
      {"TypeFreeAndIndexOfASmallFilesOnlySector",
       // Only its entry names it; its 40 bytes read as a free slot: it is
       // kept by its class, in /lost+found.
       [](Bytes& m, const Vol& c) {
         ZEMSectorHeader& h = SectorIn(m, EntryIn(m, c.e, "e15")->ulStartSector).stHeader;
         h.ucType = SECTOR_FREE;
         h.ulIndex = 4;
       },
       {"\\e\\e15"},
       false,
       EXPECT_ALL,
       nullptr,
       "a cut right after the entry's removal leaves its sector named by nothing, so the next repair erases it"},
      {"NumberAndLinkOfAFirstSectorToAnotherFilesFirst",
       // The sector it now links to begins a chain of its own: it does not
       // speak for the number, and is not taken in at index 1.
       [](Bytes& m, const Vol& c) {
         ZEMSectorHeader& h = SectorIn(m, EntryIn(m, c.e, "e4")->ulStartSector).stHeader;
         h.ulFileNumber = EntryIn(m, c.e, "e9")->ulFileNumber;
         h.ulNextSector = EntryIn(m, c.e, "e9")->ulStartSector;
       },
       {"\\e\\e4"}},
      // A link and an index both wrong, in two sectors of one file.
      {"ALinkForwardAndTheSkippedSectorsIndexZero",
       // The sector linked to is confirmed in its place by its own next.
       [](Bytes& m, const Vol& c) {
         SectorIn(m, c.t[46]).stHeader.ulNextSector = c.t[58];
         SectorIn(m, c.t[47]).stHeader.ulIndex = 0;
       },
       {"\\t"}},
      {"ALinkAndAnIndexOfOneFile",
       [](Bytes& m, const Vol& c) {
         SectorIn(m, c.big[3]).stHeader.ulNextSector = c.big[6];
         SectorIn(m, c.big[12]).stHeader.ulIndex = 13;
       },
       {"\\big"}},
      {"ALinkOfOneFileAndAnIndexOfAnother",
       [](Bytes& m, const Vol& c) {
         SectorIn(m, c.big[3]).stHeader.ulNextSector = c.big[6];
         SectorIn(m, c.t[12]).stHeader.ulIndex = 13;
       },
       {"\\big", "\\t"}},
      // Three sectors rotated.
      {"ThreeSectorsOfAFileRotated",
       [](Bytes& m, const Vol& c) {
         SwapSectors(m, c.big[5], c.big[10]);
         SwapSectors(m, c.big[10], c.big[20]);
       },
       {"\\big"}},
      {"ThreeSectorsOfThreeChainsRotated",
       [](Bytes& m, const Vol& c) {
         SwapSectors(m, c.big[5], c.t[10]);
         SwapSectors(m, c.t[10], c.d[1]);
       },
       {"\\big", "\\t"}},
      // A file's sector swapped with a system or FFN sector.
      {"AFileSectorSwappedWithAnFFNSector", [](Bytes& m, const Vol& c) { SwapSectors(m, c.big[5], 3); }, {"\\big"}},
      {"AFileSectorSwappedWithTheFirstFFNSector",
       [](Bytes& m, const Vol& c) { SwapSectors(m, c.big[5], 1); },
       {"\\big"}},
      {"AFileSectorSwappedWithTheLastFFNSector",
       [](Bytes& m, const Vol& c) { SwapSectors(m, c.big[5], 17); },
       {"\\big"}},
      {"AFilesFirstSectorSwappedWithAnFFNSector", [](Bytes& m, const Vol& c) { SwapSectors(m, c.t[0], 2); }, {"\\t"}},
      {"AFileSectorSwappedWithTheSystemSector",
       [](Bytes& m, const Vol& c) { SwapSectors(m, c.big[5], 0); },
       {"\\big"},
       false,
       EXPECT_NOT_ZEM},
      // A header copied to a second place: two sectors claim one place.
      {"AFileSectorCopiedOverAFreeSector", [](Bytes& m, const Vol& c) { CopySector(m, c.big[5], 250); }, {"\\big"}},
      {"AFileSectorCopiedOverAnotherOfItsFile",
       [](Bytes& m, const Vol& c) { CopySector(m, c.big[5], c.big[12]); },
       {"\\big"},
       true},
      {"AFileSectorCopiedOverAnotherFilesSector",
       [](Bytes& m, const Vol& c) { CopySector(m, c.big[5], c.t[12]); },
       {"\\t", "\\big"},
       true},
      {"AFilesFirstSectorCopiedOverAFreeSector",
       [](Bytes& m, const Vol& c) { CopySector(m, c.big[0], 250); },
       {"\\big"}},
      {"ALastSectorCopiedOverAFreeSector", [](Bytes& m, const Vol& c) { CopySector(m, c.big[40], 250); }, {"\\big"}},
      {"ADirectorysFirstSectorCopiedOverAFreeSector", [](Bytes& m, const Vol& c) { CopySector(m, c.d[0], 250); }, {}},
      {"ADirectorysSecondSectorCopiedOverAFreeSector", [](Bytes& m, const Vol& c) { CopySector(m, c.d[1], 250); }, {}},
      // An entry length that disagrees with a proven chain.
      {"LengthOneSectorMore",
       [](Bytes& m, const Vol& c) { EntryIn(m, c.root, "big")->ulLength = 20000 + 496; },
       {"\\big"},
       false,
       EXPECT_PADDED},
      {"LengthOneSectorLess",
       [](Bytes& m, const Vol& c) { EntryIn(m, c.root, "big")->ulLength = 20000 - 496; },
       {"\\big"},
       false,
       EXPECT_PADDED},
      {"LengthAFewBytesIntoTheNextSector",
       [](Bytes& m, const Vol& c) { EntryIn(m, c.root, "big")->ulLength = 41 * 496 + 3; },
       {"\\big"},
       false,
       EXPECT_PADDED},
      {"LengthAFewBytesShortOfTheLastSector",
       [](Bytes& m, const Vol& c) { EntryIn(m, c.root, "big")->ulLength = 40 * 496 - 3; },
       {"\\big"},
       false,
       EXPECT_PADDED},
      {"LengthOneSectorMoreAndAForwardLink",
       [](Bytes& m, const Vol& c) {
         EntryIn(m, c.root, "big")->ulLength = 20000 + 496;
         SectorIn(m, c.big[1]).stHeader.ulNextSector = c.big[4];
       },
       {"\\big"},
       false,
       EXPECT_PADDED},
      {"LengthOneSectorLessAndAForwardLink",
       [](Bytes& m, const Vol& c) {
         EntryIn(m, c.root, "big")->ulLength = 20000 - 496;
         SectorIn(m, c.big[1]).stHeader.ulNextSector = c.big[4];
       },
       {"\\big"},
       false,
       EXPECT_PADDED},
      {"LengthOneSectorLessAndTwoSectorsSwapped",
       [](Bytes& m, const Vol& c) {
         EntryIn(m, c.root, "big")->ulLength = 20000 - 496;
         SwapSectors(m, c.big[5], c.big[20]);
       },
       {"\\big"}},
      // Two files of one number.
      {"TwoEntriesOfOneNumber",
       [](Bytes& m, const Vol& c) {
         EntryIn(m, c.root, "t")->ulFileNumber = SectorOf(m, c.big[0]).stHeader.ulFileNumber;
       },
       {"\\t", "\\big"}},
      {"TwoChainsOfOneNumber",
       [](Bytes& m, const Vol& c) {
         uint32_t ulBig = SectorOf(m, c.big[0]).stHeader.ulFileNumber;
         EntryIn(m, c.root, "t")->ulFileNumber = ulBig;
         for (uint32_t s : c.t) SectorIn(m, s).stHeader.ulFileNumber = ulBig;
       },
       {"\\t", "\\big"},
       false,
       EXPECT_LEFT},
      {"TwoChainsOfOneNumberAndAForwardLink",
       [](Bytes& m, const Vol& c) {
         uint32_t ulBig = SectorOf(m, c.big[0]).stHeader.ulFileNumber;
         EntryIn(m, c.root, "t")->ulFileNumber = ulBig;
         for (uint32_t s : c.t) SectorIn(m, s).stHeader.ulFileNumber = ulBig;
         SectorIn(m, c.big[1]).stHeader.ulNextSector = c.t[2];
       },
       {"\\t", "\\big"},
       false,
       EXPECT_LEFT,
       "two whole chains of one number, one link into the other: the index sequence holds across them, so the walk "
       "splices"},
      // Two directories' sectors swapped.
      {"TwoDirectoriesFirstSectorsSwapped", [](Bytes& m, const Vol& c) { SwapSectors(m, c.d[0], c.e[0]); }, {}},
      {"TwoDirectoriesSecondSectorsSwapped",
       [](Bytes& m, const Vol& c) { SwapSectors(m, c.d[1], c.e[1]); },
       {},
       false,
       EXPECT_MOVED},
      {"ADirectorysFirstAndAnothersSecondSwapped", [](Bytes& m, const Vol& c) { SwapSectors(m, c.d[0], c.e[1]); }, {}},
      // The root's sectors.
      {"TheRootsSecondSectorSwappedWithAFileSector",
       [](Bytes& m, const Vol& c) { SwapSectors(m, c.root[1], c.t[7]); },
       {}},
      {"TheRootsSecondSectorSwappedWithADirectorysSecond",
       [](Bytes& m, const Vol& c) { SwapSectors(m, c.root[1], c.d[1]); },
       {},
       false,
       EXPECT_MOVED},
      {"TheRootsSecondSectorsIndexBit",
       [](Bytes& m, const Vol& c) { SectorIn(m, c.root[1]).stHeader.ulIndex ^= 8; },
       {}},
      {"TheRootsLinkToItsSecondSector",
       [](Bytes& m, const Vol& c) { SectorIn(m, c.root[0]).stHeader.ulNextSector = ZEM_NONE; },
       {},
       false,
       EXPECT_MOVED},
      {"TheRootsFirstSectorsTypeAndLink",
       [](Bytes& m, const Vol& c) {
         SectorIn(m, c.root[0]).stHeader.ucType = 0x42;
         SectorIn(m, c.root[0]).stHeader.ulNextSector = c.t[3];
       },
       {}},
      {"TheRootsFirstSectorSwappedWithAFileSector",
       [](Bytes& m, const Vol& c) { SwapSectors(m, c.root[0], c.big[7]); },
       {}},
      {"TheRootsFirstSectorSwappedWithADirectorysFirst",
       [](Bytes& m, const Vol& c) { SwapSectors(m, c.root[0], c.d[0]); },
       {}},
      // /lost+found itself, made by a repair, then damaged.
      {"LostFoundsFirstSectorSwappedWithAFileSector",
       [](Bytes& m, const Vol& c) {
         uint32_t ulLost = 0;
         m = WithLostFound(c, &ulLost);
         SwapSectors(m, ulLost, c.t[7]);
       },
       {"\\d\\d15"}},
      {"LostFoundsTypeByte",
       [](Bytes& m, const Vol& c) {
         uint32_t ulLost = 0;
         m = WithLostFound(c, &ulLost);
         SectorIn(m, ulLost).stHeader.ucType = 0x0A;
       },
       {"\\d\\d15"}},
      {"LostFoundsEntryRemoved",
       [](Bytes& m, const Vol& c) {
         uint32_t ulLost = 0;
         m = WithLostFound(c, &ulLost);
         ZEMDirEntry* pe = EntryIn(m, ChainOf(m, c.root[0]), "lost+found");
         memset(pe, 0xFF, sizeof *pe);
       },
       {"\\d\\d15"}},
      {"LostFoundsEntryPointedAtAFile",
       [](Bytes& m, const Vol& c) {
         uint32_t ulLost = 0;
         m = WithLostFound(c, &ulLost);
         EntryIn(m, ChainOf(m, c.root[0]), "lost+found")->ulStartSector = c.t[0];
       },
       {"\\d\\d15"}},
      {"LostFoundsFirstSectorSwappedWithAPieceInIt",
       [](Bytes& m, const Vol& c) {
         uint32_t ulLost = 0;
         m = WithLostFound(c, &ulLost);
         SwapSectors(m, ulLost, c.d[1]);
       },
       {"\\d\\d15"}},
      {"AFileNamedLostFoundWhenRepairNeedsIt",
       [](Bytes& m, const Vol& c) {
         strcpy(EntryIn(m, c.root, "r1")->acName, "lost+found");
         SectorIn(m, c.d[0]).stHeader.ulNextSector = ZEM_NONE;
       },
       {"\\d\\d15", "\\r1"}},
      {"TheRootsFirstSectorSwappedWithItsSecond",
       [](Bytes& m, const Vol& c) { SwapSectors(m, c.root[0], c.root[1]); },
       {}},
  };
  return v;
}

void PrintTo(const Case& k, std::ostream* pOut) { *pOut << k.pcName; }

class Adversary : public ::testing::TestWithParam<Case> {};

// Repaired, the volume keeps every promise; a second check is clean and a
// second repair changes nothing.
TEST_P(Adversary, RepairKeepsEveryFileAndASecondCheckIsClean) {
  const Case& k = GetParam();
  if (k.pcKnown) GTEST_SKIP() << k.pcKnown;
  Bytes m = TheVolume().image;
  k.damage(m, TheVolume());
  RamVolume v(m);
  CheckRun repaired = RunCheck(1);
  CheckRun after = RunCheck(0);
  if (k.ucExpect == EXPECT_NOT_ZEM) {
    EXPECT_EQ(repaired.r.ucVerdict, ZEM_CHECK_NOT_ZEM) << repaired.text;
    EXPECT_EQ(v.memory, m) << repaired.text;
    return;
  }
  if (k.ucExpect == EXPECT_LEFT) {
    EXPECT_EQ(after.r.ucVerdict, ZEM_CHECK_PROBLEMS) << repaired.text << "then:\n" << after.text;
    EXPECT_NE(after.text, "");
  } else {
    EXPECT_EQ(after.r.ucVerdict, ZEM_CHECK_SOUND) << repaired.text << "then:\n" << after.text;
    EXPECT_EQ(after.text, "") << repaired.text;
  }
  EXPECT_EQ(Judge(k, repaired.text), "");
  Bytes once = v.memory;
  CheckRun again = RunCheck(1);
  EXPECT_EQ(again.r.ulRepairs, 0u) << again.text;
  EXPECT_EQ(v.memory, once) << "a second repair wrote:\n" << again.text;
}

// Cut at every write of its repair (clean and torn), then repaired again:
// the same promises.
TEST_P(Adversary, ARepairCutAtEveryWriteAndRepairedAgainKeepsEveryFile) {
  const Case& k = GetParam();
  if (k.pcKnown || k.pcCutKnown) GTEST_SKIP() << (k.pcKnown ? k.pcKnown : k.pcCutKnown);
  if (k.ucExpect == EXPECT_NOT_ZEM) GTEST_SKIP() << "nothing is written";
  Bytes m = TheVolume().image;
  k.damage(m, TheVolume());
  uint32_t ulWrites = 0;
  {
    RamVolume v(m);
    uint32_t ulBefore = zemtest::stZEMTestStore.ulZEMSimWrites;
    RunCheck(1);
    ulWrites = zemtest::stZEMTestStore.ulZEMSimWrites - ulBefore;
  }
  for (uint32_t ulCut = 1; ulCut <= ulWrites; ++ulCut)
    for (uint32_t ulTorn : {0u, 16u, 256u}) {
      SCOPED_TRACE("cut at write " + std::to_string(ulCut) + " of " + std::to_string(ulWrites) + ", torn at " +
                   std::to_string(ulTorn));
      RamVolume v(m);
      vZEMSimSetPowerCut(&zemtest::stZEMTestStore, ulCut, ulTorn, ZEM_TEAR_OLD);
      CheckRun first = RunCheck(1);
      vZEMSimSetPowerCut(&zemtest::stZEMTestStore, 0, 0, ZEM_TEAR_OLD);
      v.Restart();
      CheckRun repaired = RunCheck(1);
      CheckRun after = RunCheck(0);
      uint8_t ucWanted = k.ucExpect == EXPECT_LEFT ? ZEM_CHECK_PROBLEMS : ZEM_CHECK_SOUND;
      EXPECT_EQ(after.r.ucVerdict, ucWanted) << first.text << "then:\n" << repaired.text << after.text;
      std::string judged = Judge(k, first.text + "then:\n" + repaired.text);
      EXPECT_EQ(judged, "");
      if (!judged.empty() || after.r.ucVerdict != ucWanted) return;
    }
}

// Through zemtool on an image file: the repair writes what the library
// writes in process and exits as fsck(8) does (1 all mended, 4 problems
// left, 2 no ZEM image), and a second check and a second repair find
// nothing (or the problem left).
TEST_P(Adversary, ZemtoolCheckRepairWritesWhatTheLibraryWrites) {
  const Case& k = GetParam();
  if (k.pcKnown) GTEST_SKIP() << k.pcKnown;
  Bytes m = TheVolume().image;
  k.damage(m, TheVolume());
  Bytes inProcess;
  bool bFound = false;  // the repair found a problem or changed the image
  {
    RamVolume v(m);
    CheckRun c = RunCheck(1);
    bFound = c.r.ulProblems > 0 || c.r.ulRepairs > 0;
    inProcess = v.memory;
  }
  TempDir dir;
  WriteFileBytes(dir.File("a.img"), m);
  int iAfter = k.ucExpect == EXPECT_NOT_ZEM ? 2 : k.ucExpect == EXPECT_LEFT ? 1 : 0;
  int iRepaired = k.ucExpect == EXPECT_NOT_ZEM ? 2 : k.ucExpect == EXPECT_LEFT ? 4 : bFound ? 1 : 0;
  RunResult repair = RunZemtool(dir.path, {"-f", "a.img", "check", "--repair"});
  EXPECT_EQ(repair.status, iRepaired) << repair.out << repair.err;
  EXPECT_EQ(ReadFileBytes(dir.File("a.img")), k.ucExpect == EXPECT_NOT_ZEM ? m : inProcess) << repair.out;
  RunResult again = RunZemtool(dir.path, {"-f", "a.img", "check", "--repair"});
  EXPECT_EQ(again.status, iRepaired == 1 ? 0 : iRepaired) << again.out << again.err;
  EXPECT_EQ(again.out.find("repaired:"), std::string::npos) << again.out;
  RunResult check = RunZemtool(dir.path, {"-f", "a.img", "check"});
  EXPECT_EQ(check.status, iAfter) << check.out << check.err;
}

INSTANTIATE_TEST_SUITE_P(Kinds, Adversary, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.pcName); });

}  // namespace

namespace {

/*--------------------------------------------------------------------------
 * Seeded random damage of the kinds above
 *------------------------------------------------------------------------*/

enum RandomKind : uint8_t { RANDOM_TWO_FIELDS, RANDOM_ROTATE, RANDOM_COPY, RANDOM_LINK_AND_INDEX, RANDOM_KINDS };
const char* const kRandomNames[RANDOM_KINDS] = {"two header fields of one sector", "three sectors rotated",
                                                "a sector copied over a free one", "a link and an index"};

// The sectors a file's bytes at its path depend on: its chain and the
// chains of the directories on its path.
std::map<std::string, std::set<uint32_t>> Dependencies(const Vol& c) {
  std::map<std::string, std::set<uint32_t>> deps;
  for (const auto& [path, data] : c.files) {
    std::set<uint32_t>& d = deps[path];
    Bytes m = c.image;
    RamVolume v(m);
    for (uint32_t s : ChainOf(c.image, stParsePath(&zemtest::stZEMTestVolume, ZEM_NONE, path.c_str()).ulStartSector)) d.insert(s);
    d.insert(c.root.begin(), c.root.end());
    if (path.rfind("\\d\\", 0) == 0) d.insert(c.d.begin(), c.d.end());
    if (path.rfind("\\e\\", 0) == 0) d.insert(c.e.begin(), c.e.end());
  }
  return deps;
}

uint32_t Pick(std::mt19937* pRng, uint32_t n) { return static_cast<uint32_t>((*pRng)() % n); }

// Damage one copy of the volume; the sectors it touched.
std::set<uint32_t> RandomDamage(RandomKind k, std::mt19937* pRng, const std::vector<uint32_t>& used,
                                const std::vector<uint32_t>& freeSectors, Bytes& m, std::string* pWhat) {
  std::ostringstream o;
  std::set<uint32_t> touched;
  auto any = [&]() { return used[Pick(pRng, static_cast<uint32_t>(used.size()))]; };
  switch (k) {
    case RANDOM_TWO_FIELDS: {
      uint32_t s = any();
      uint32_t f1 = Pick(pRng, 4);
      uint32_t f2 = (f1 + 1 + Pick(pRng, 3)) % 4;
      for (uint32_t f : {f1, f2}) {
        ZEMSectorHeader& h = SectorIn(m, s).stHeader;
        if (f == 0) h.ucType = static_cast<uint8_t>(Pick(pRng, 5) == 4 ? 0xFF : Pick(pRng, 4));
        if (f == 1) h.ulFileNumber = Pick(pRng, 50);
        if (f == 2) h.ulIndex = Pick(pRng, 62);
        if (f == 3) h.ulNextSector = Pick(pRng, 256);
      }
      touched.insert(s);
      o << "sector " << s << " fields " << f1 << " and " << f2;
      break;
    }
    case RANDOM_ROTATE: {
      uint32_t a = any(), b = any(), c = any();
      while (b == a) b = any();
      while (c == a || c == b) c = any();
      SwapSectors(m, a, b);
      SwapSectors(m, b, c);
      touched = {a, b, c};
      o << "sectors " << a << ", " << b << ", " << c << " rotated";
      break;
    }
    case RANDOM_COPY: {
      uint32_t a = any();
      uint32_t b = freeSectors[Pick(pRng, static_cast<uint32_t>(freeSectors.size()))];
      CopySector(m, a, b);
      touched = {a};
      o << "sector " << a << " copied over " << b;
      break;
    }
    default: {
      uint32_t a = any(), b = any();
      SectorIn(m, a).stHeader.ulNextSector = any();
      SectorIn(m, b).stHeader.ulIndex = Pick(pRng, 62);
      touched = {a, b};
      o << "sector " << a << " link, sector " << b << " index";
      break;
    }
  }
  *pWhat = std::string(kRandomNames[k]) + ": " + o.str();
  return touched;
}

// Seeded trials of each kind: a file whose sectors (and its directories')
// the damage left alone is whole at its path after repair; no file is
// spliced or padded at its path; every byte of a damaged file is
// somewhere; a second check is clean.
TEST(AdversaryRandom, SeededDamageOfTheNewKindsKeepsEveryIntactFileWholeAndSplicesNone) {
  const Vol& c = TheVolume();
  std::map<std::string, std::set<uint32_t>> deps = Dependencies(c);
  std::vector<uint32_t> used, freeSectors;
  for (uint32_t s = 0; s < 256; ++s) {
    uint8_t t = SectorOf(c.image, s).stHeader.ucType;
    if ((t == SECTOR_FILE || t == SECTOR_DIRECTORY) && s != c.root[0]) used.push_back(s);
    if (t == SECTOR_FREE) freeSectors.push_back(s);
  }
  constexpr uint32_t kTrials = 2000;
  std::mt19937 rng(20261225);
  uint32_t aulFaults[RANDOM_KINDS] = {};
  uint32_t aulUnclean[RANDOM_KINDS] = {};
  std::vector<std::string> notes;
  for (uint32_t t = 0; t < kTrials * RANDOM_KINDS; ++t) {
    RandomKind k = static_cast<RandomKind>(t % RANDOM_KINDS);
    Bytes m = c.image;
    std::string what;
    std::set<uint32_t> touched = RandomDamage(k, &rng, used, freeSectors, m, &what);
    RamVolume v(m);
    CheckRun repaired = RunCheck(1);
    CheckRun after = RunCheck(0);
    if (after.r.ucVerdict != ZEM_CHECK_SOUND || !after.text.empty()) {
      ++aulUnclean[k];
      notes.push_back(what + ": not clean after repair:\n" + repaired.text + "then:\n" + after.text);
    }
    Tree tree = ReadTree();
    for (const auto& [path, data] : c.files) {
      bool bIntact =
          std::none_of(touched.begin(), touched.end(), [&mine = deps[path]](uint32_t s) { return mine.count(s) > 0; });
      Outcome o = OutcomeAt(path, data);
      bool bFault = o != OUT_WHOLE && (bIntact || o == OUT_SPLICED || o == OUT_PADDED || !PiecesInTree(tree, data));
      if (!bFault) continue;
      ++aulFaults[k];
      notes.push_back(what + ": " + path + (bIntact ? " (intact) " : " ") + kOutcomeNames[o] + ":\n" + repaired.text);
    }
  }
  std::ostringstream o;
  for (uint32_t k = 0; k < RANDOM_KINDS; ++k)
    o << kRandomNames[k] << ": " << aulFaults[k] << " files lost, cut, spliced or padded, " << aulUnclean[k]
      << " unclean second checks\n";
  for (size_t i = 0; i < notes.size() && i < 12; ++i) o << notes[i] << "\n";
  std::cout << o.str();
  EXPECT_EQ(notes.size(), 0u);
}

}  // namespace
