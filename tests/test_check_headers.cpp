// Repair that believes the headers over one damaged link: every sector's
// header carries its chain's type, file number and index, so when one link
// (or the place of two sectors) is wrong, the other headers still prove the
// order. Crafted small images, one per kind of damage, each with every byte
// back at its path and nothing but links rewritten; then seeded random
// damage of every kind on a small volume, with the figures that
// docs/reliability.md gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <random>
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
 * The crafted volume: 200 sectors
 *------------------------------------------------------------------------*/

// In the root: big (20,000 bytes, 41 sectors from sector 19), d and t
// (30,000 bytes, 61 sectors). In d: its ".." and f01..f15 (40 bytes each),
// so d's chain has two sectors.
struct Crafted {
  Bytes image;
  std::map<std::string, Bytes> files;  // path -> bytes
  std::vector<uint32_t> big, t, d;     // the chains
};

const Crafted& CraftedVolume() {
  static Crafted c;
  if (!c.image.empty()) return c;
  RamVolume v(FormattedImage(200));
  c.files["\\big"] = SeededBytes(20000, 31);
  c.files["\\t"] = SeededBytes(30000, 32);
  PutFile("big", c.files["\\big"]);
  bZEMMkDir(&zemtest::stZEMTestVolume, "d");
  PutFile("t", c.files["\\t"]);
  bZEMCdDir(&zemtest::stZEMTestVolume, "d");
  for (int i = 1; i <= 15; ++i) {
    char acName[8];
    snprintf(acName, sizeof acName, "f%02d", i);
    c.files[std::string("\\d\\") + acName] = SeededBytes(40, 40 + static_cast<uint32_t>(i));
    PutFile(acName, c.files[std::string("\\d\\") + acName]);
  }
  vZEMRootDir(&zemtest::stZEMTestVolume);
  c.image = v.memory;
  c.big = ChainOf(c.image, stParsePath(&zemtest::stZEMTestVolume, ZEM_NONE, "\\big").ulStartSector);
  c.t = ChainOf(c.image, stParsePath(&zemtest::stZEMTestVolume, ZEM_NONE, "\\t").ulStartSector);
  c.d = ChainOf(c.image, stZEMFindFile(&zemtest::stZEMTestVolume, ulZEMGetRootDirSector(&zemtest::stZEMTestVolume), "d", 1).ulStartSector);
  return c;
}

TEST(HeadersCrafted, TheVolumeIsSoundAndLaidOutAsTheCasesExpect) {
  const Crafted& c = CraftedVolume();
  ASSERT_EQ(c.big.size(), 41u);
  EXPECT_EQ(c.big[0], 19u);
  EXPECT_EQ(c.big[1], 20u);
  EXPECT_EQ(c.big[4], 23u);
  EXPECT_EQ(c.d[0], 60u);
  ASSERT_EQ(c.d.size(), 2u);
  EXPECT_EQ(c.t.size(), 61u);
  EXPECT_EQ(c.t[0], 61u);
  RamVolume v(c.image);
  EXPECT_EQ(RunCheck(0).text, "");
}

struct HeaderCase {
  const char* pcName;
  std::function<void(Bytes&, const Crafted&)> damage;
  std::vector<std::string> vecFound;    // the check's lines exactly; empty: not compared
  uint32_t ulIndexMended = ZEM_NONE;  // the one sector whose index repair may set
};

const std::vector<HeaderCase>& HeaderCases() {
  static const std::vector<HeaderCase> v = {
      {"ForwardLinkInAFile",
       // Index 1 links to index 4: indexes 2 and 3 are skipped.
       [](Bytes& m, const Crafted& c) { SectorIn(m, c.big[1]).stHeader.ulNextSector = c.big[4]; },
       {"problem: sector 20: /big: link to sector 23 with index 4, expected 2; the headers put index 2 of file "
        "number 1 at sector 21"}},
      {"BackwardLinkInAFile",
       [](Bytes& m, const Crafted& c) { SectorIn(m, c.big[10]).stHeader.ulNextSector = c.big[3]; },
       {"problem: sector 29: /big: link back to sector 22 of its own chain (loop); the headers put index 11 of "
        "file number 1 at sector 30"}},
      {"LinkToItself", [](Bytes& m, const Crafted& c) { SectorIn(m, c.big[7]).stHeader.ulNextSector = c.big[7]; }, {}},
      {"TwoSectorsOfAFileSwapped", [](Bytes& m, const Crafted& c) { SwapSectors(m, c.big[5], c.big[20]); }, {}},
      {"TwoNeighbouringSectorsOfAFileSwapped",
       [](Bytes& m, const Crafted& c) { SwapSectors(m, c.big[7], c.big[8]); },
       {}},
      {"AFilesFirstSectorSwappedWithItsOwn",
       [](Bytes& m, const Crafted& c) { SwapSectors(m, c.big[0], c.big[9]); },
       {}},
      {"SectorsOfTwoFilesSwapped", [](Bytes& m, const Crafted& c) { SwapSectors(m, c.big[5], c.t[30]); }, {}},
      {"FirstSectorsOfTwoFilesSwapped", [](Bytes& m, const Crafted& c) { SwapSectors(m, c.big[0], c.t[0]); }, {}},
      {"ADirectorysFirstSectorSwappedWithAFileSector",
       [](Bytes& m, const Crafted& c) { SwapSectors(m, c.d[0], c.t[20]); },
       {}},
      {"ADirectorysFirstSectorSwappedWithAFilesFirst",
       [](Bytes& m, const Crafted& c) { SwapSectors(m, c.d[0], c.big[0]); },
       {}},
      {"ADirectorysSecondSectorSwappedWithAFileSector",
       [](Bytes& m, const Crafted& c) { SwapSectors(m, c.d[1], c.t[1]); },
       {}},
      {"OneBitInTheIndexOfADirectorysSecondSector",
       [](Bytes& m, const Crafted& c) { SectorIn(m, c.d[1]).stHeader.ulIndex ^= 4; },
       // Without repair the walk of d's slots stops where the walker's rule
       // does, so f15, whose entry the second sector holds, shows as on no
       // chain.
       {"problem: sector 137: /d: index 5, expected 1: the chain links here, and type, slots and the next sector "
        "fit",
        "problem: sector 136: used sector of type 3 (file) on no chain (orphan)"},
       137},
      {"TheLowBitOfTheIndexOfADirectorysSecondSector",
       // Index 0 now, but no ".." in its slot 0: no first sector.
       [](Bytes& m, const Crafted& c) { SectorIn(m, c.d[1]).stHeader.ulIndex ^= 1; },
       {},
       137},
  };
  return v;
}

void PrintTo(const HeaderCase& hc, std::ostream* pOut) { *pOut << hc.pcName; }

class HeadersCrafted : public ::testing::TestWithParam<HeaderCase> {};

// Every byte back at its path, no file sector's header changed but its
// link (and the one index the case names), nothing in /lost+found, and a
// second check clean; the check alone reports the damage and writes nothing.
TEST_P(HeadersCrafted, RepairRelinksByTheHeadersAndEveryByteIsBackAtItsPath) {
  const HeaderCase& hc = GetParam();
  const Crafted& c = CraftedVolume();
  Bytes m = c.image;
  hc.damage(m, c);
  RamVolume v(m);
  CheckRun found = RunCheck(0);
  EXPECT_EQ(found.r.ucVerdict, ZEM_CHECK_PROBLEMS) << found.text;
  if (!hc.vecFound.empty()) {
    EXPECT_EQ(Lines(found.text), hc.vecFound);
  }
  EXPECT_EQ(v.memory, m) << "a check without repair wrote";

  CheckRun repaired = RunCheck(1);
  CheckRun after = RunCheck(0);
  EXPECT_EQ(after.r.ucVerdict, ZEM_CHECK_SOUND) << repaired.text << "then:\n" << after.text;
  EXPECT_EQ(after.text, "") << repaired.text;
  EXPECT_EQ(repaired.r.ulCut, 0u) << repaired.text;
  EXPECT_EQ(repaired.r.ulRecovered, 0u) << repaired.text;
  for (const auto& [path, data] : c.files) {
    bool bFound = false;
    Bytes got = ReadBack(path, &bFound);
    EXPECT_TRUE(bFound) << path << "\n" << repaired.text;
    EXPECT_EQ(got, data) << path << "\n" << repaired.text;
  }
  // What the headers prove stays as it is: only links change in a file's
  // sectors (and the index the case damaged).
  for (uint32_t s = 0; s < 200; ++s) {
    const ZEMSector& a = SectorIn(m, s);
    ZEMSector b = v.Sector(s);
    if (a.stHeader.ucType != SECTOR_FILE && a.stHeader.ucType != SECTOR_DIRECTORY) continue;
    if (s == hc.ulIndexMended) b.stHeader.ulIndex = a.stHeader.ulIndex;
    EXPECT_EQ(b.stHeader.ucType, a.stHeader.ucType) << "sector " << s;
    EXPECT_EQ(b.stHeader.ulFileNumber, a.stHeader.ulFileNumber) << "sector " << s;
    EXPECT_EQ(b.stHeader.ulIndex, a.stHeader.ulIndex) << "sector " << s;
    if (a.stHeader.ucType == SECTOR_FILE) {
      EXPECT_EQ(memcmp(a.aucData, b.aucData, ZEM_PAYLOAD_SIZE), 0) << "sector " << s;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, HeadersCrafted, ::testing::ValuesIn(HeaderCases()),
                         [](const ::testing::TestParamInfo<HeaderCase>& i) { return std::string(i.param.pcName); });

/*--------------------------------------------------------------------------
 * The root's first sector away from its place
 *------------------------------------------------------------------------*/

// The root is known by its place: when its first sector changed places
// with a file's sector, the file's sector is kept elsewhere first and the
// root moved back; every file whole at its path, a second check clean. Cut
// at every write of that repair, the next repair still ends there.
TEST(HeadersRoot, ARootSwappedWithAFileSectorIsMovedBackAndTheFileKeepsItsSector) {
  const Crafted& c = CraftedVolume();
  Bytes m = c.image;
  SwapSectors(m, 18, c.t[20]);
  uint32_t ulWrites = 0;
  {
    RamVolume v(m);
    uint32_t ulBefore = zemtest::stZEMTestStore.ulZEMSimWrites;
    CheckRun repaired = RunCheck(1);
    ulWrites = zemtest::stZEMTestStore.ulZEMSimWrites - ulBefore;
    EXPECT_NE(repaired.text.find("repaired: sector 18: /: root directory's first sector moved back from sector 81\n"),
              std::string::npos)
        << repaired.text;
    EXPECT_EQ(repaired.r.ulRecovered, 0u) << repaired.text;
    std::cout << "power-cut figures, a repair that moves the root back: " << ulWrites << " sector writes, "
              << 3 * ulWrites << " cuts (clean, torn at 16 and 256)\n";
  }
  for (uint32_t ulCut = 0; ulCut <= ulWrites; ++ulCut)
    for (uint32_t ulTorn : {0u, 16u, 256u}) {
      if (ulCut == 0 && ulTorn != 0) continue;
      SCOPED_TRACE("cut at write " + std::to_string(ulCut) + ", torn at " + std::to_string(ulTorn));
      RamVolume v(m);
      vZEMSimSetPowerCut(&zemtest::stZEMTestStore, ulCut, ulTorn, ZEM_TEAR_OLD);
      CheckRun first = RunCheck(1);
      vZEMSimSetPowerCut(&zemtest::stZEMTestStore, 0, 0, ZEM_TEAR_OLD);
      v.Restart();
      CheckRun repaired = RunCheck(1);
      CheckRun after = RunCheck(0);
      EXPECT_EQ(after.r.ucVerdict, ZEM_CHECK_SOUND) << first.text << "then:\n" << repaired.text << after.text;
      EXPECT_EQ(after.text, "") << repaired.text;
      for (const auto& [path, data] : c.files) {
        bool bFound = false;
        EXPECT_EQ(ReadBack(path, &bFound), data) << path << "\n" << first.text << "then:\n" << repaired.text;
      }
    }
}

/*--------------------------------------------------------------------------
 * What the headers cannot place: a directory's later sectors in lost+found
 *------------------------------------------------------------------------*/

// A directory's chain that ends after its first sector leaves its later
// sectors on no chain: they go to /lost+found as a directory of their own,
// entries and names kept, with a ".." (in a sector of its own when theirs
// are full) and a number no file inside uses; a second check is clean.
TEST(HeadersLostAndFound, ADirectorysLaterSectorsOnNoChainAreEnteredWithTheirEntries) {
  for (uint32_t ulFiles : {29u, 30u, 31u}) {
    SCOPED_TRACE(std::to_string(ulFiles) + " files");
    std::map<std::string, Bytes> files;
    Bytes m;
    {
      RamVolume v(FormattedImage(200));
      bZEMMkDir(&zemtest::stZEMTestVolume, "w");
      bZEMCdDir(&zemtest::stZEMTestVolume, "w");
      for (uint32_t i = 0; i < ulFiles; ++i) {
        std::string name = "f" + std::to_string(i);
        files[name] = SeededBytes(30 + i, 60 + i);
        PutFile(name, files[name]);
      }
      vZEMRootDir(&zemtest::stZEMTestVolume);
      m = v.memory;
      uint32_t w = stZEMFindFile(&zemtest::stZEMTestVolume, ulZEMGetRootDirSector(&zemtest::stZEMTestVolume), "w", 1).ulStartSector;
      SectorIn(m, w).stHeader.ulNextSector = ZEM_NONE;
    }
    RamVolume v(m);
    CheckRun repaired = RunCheck(1);
    EXPECT_EQ(repaired.r.ulRecovered, 1u) << repaired.text;
    CheckRun after = RunCheck(0);
    EXPECT_EQ(after.r.ucVerdict, ZEM_CHECK_SOUND) << repaired.text << "then:\n" << after.text;
    EXPECT_EQ(after.text, "") << repaired.text;
    Tree tree = ReadTree();
    for (const auto& [name, data] : files) {
      bool bFound = false;
      Bytes got = ReadBack("\\w\\" + name, &bFound);
      if (!bFound) {
        // In the directory /lost+found holds for the later sectors.
        bool bThere = false;
        for (const auto& [path, n] : tree)
          bThere = bThere ||
                   (path.rfind("lost+found\\", 0) == 0 && path.size() > name.size() &&
                    path.compare(path.size() - name.size() - 1, std::string::npos, "\\" + name) == 0 && n.data == data);
        EXPECT_TRUE(bThere) << name << "\n" << repaired.text << ShowTree(tree);
      } else {
        EXPECT_EQ(got, data) << name;
      }
    }
  }
}

/*--------------------------------------------------------------------------
 * Random damage of every kind
 *------------------------------------------------------------------------*/

// A small volume of many shapes, 300 sectors: in the root files of 0, 1,
// 496, 497, 3000 and 20,000 bytes, r01..r10 (so the root has two sectors),
// d and g; in d its ".." and 15 files (two sectors) and e, which holds a
// file of 1200 bytes; in g 35 files (three sectors).
struct Varied {
  Bytes image;
  std::map<std::string, Bytes> files;
  std::vector<std::vector<uint32_t>> fileChains;  // of every file
  std::vector<std::vector<uint32_t>> dirChains;   // of every directory, the root first
};

void PutSeeded(Varied* pv, const std::string& dir, const std::string& name, size_t n, uint32_t seed) {
  pv->files[dir + "\\" + name] = SeededBytes(n, seed);
  PutFile(name, pv->files[dir + "\\" + name]);
}

const Varied& VariedVolume() {
  static Varied v;
  if (!v.image.empty()) return v;
  RamVolume ram(FormattedImage(300));
  uint32_t seed = 100;
  for (size_t n : {0, 1, 496, 497, 3000, 20000}) PutSeeded(&v, "", "s" + std::to_string(n), n, ++seed);
  for (int i = 1; i <= 10; ++i) PutSeeded(&v, "", "r" + std::to_string(i), 30u * static_cast<size_t>(i), ++seed);
  bZEMMkDir(&zemtest::stZEMTestVolume, "d");
  bZEMMkDir(&zemtest::stZEMTestVolume, "g");
  bZEMCdDir(&zemtest::stZEMTestVolume, "d");
  for (int i = 1; i <= 14; ++i) PutSeeded(&v, "\\d", "f" + std::to_string(i), 50u + static_cast<size_t>(i), ++seed);
  bZEMMkDir(&zemtest::stZEMTestVolume, "e");
  bZEMCdDir(&zemtest::stZEMTestVolume, "e");
  PutSeeded(&v, "\\d\\e", "x", 1200, ++seed);
  vZEMRootDir(&zemtest::stZEMTestVolume);
  bZEMCdDir(&zemtest::stZEMTestVolume, "g");
  for (int i = 1; i <= 35; ++i) PutSeeded(&v, "\\g", "n" + std::to_string(i), 20u * static_cast<size_t>(i), ++seed);
  vZEMRootDir(&zemtest::stZEMTestVolume);
  v.image = ram.memory;
  for (const auto& [path, data] : v.files)
    v.fileChains.push_back(ChainOf(v.image, stParsePath(&zemtest::stZEMTestVolume, ZEM_NONE, path.c_str()).ulStartSector));
  uint32_t ulRoot = ulZEMGetRootDirSector(&zemtest::stZEMTestVolume);
  uint32_t ulD = stZEMFindFile(&zemtest::stZEMTestVolume, ulRoot, "d", 1).ulStartSector;
  for (uint32_t s : {ulRoot, ulD, stZEMFindFile(&zemtest::stZEMTestVolume, ulRoot, "g", 1).ulStartSector,
                     stZEMFindFile(&zemtest::stZEMTestVolume, ulD, "e", 1).ulStartSector})
    v.dirChains.push_back(ChainOf(v.image, s));
  return v;
}

enum DamageKind : uint8_t {
  DAMAGE_HEADER_BIT,    // one bit of a file or directory sector's type, number, index or link
  DAMAGE_FORWARD,       // a file's link skips one sector or more
  DAMAGE_BACKWARD,      // a file's link goes back to itself or an earlier sector
  DAMAGE_SWAP_IN_FILE,  // two sectors of one file change places
  DAMAGE_SWAP_FILES,    // a sector of one file and one of another
  DAMAGE_SWAP_DIR,      // a directory sector (not the root's first) and a file sector
  DAMAGE_DIR_INDEX,     // one bit of the index of a directory's later sector
  DAMAGE_KINDS,
};

const char* const kDamageNames[DAMAGE_KINDS] = {"one header bit",
                                                "forward link in a file",
                                                "backward link in a file",
                                                "two sectors of a file swapped",
                                                "sectors of two files swapped",
                                                "directory sector swapped with a file sector",
                                                "directory's index bit"};

// What became of one file at its path after repair.
enum Outcome : uint8_t { OUT_WHOLE, OUT_PADDED, OUT_SHORTER, OUT_SPLICED, OUT_MOVED, OUT_LOST, OUTCOMES };

// Deterministic on every standard library: the generator's raw output.
uint32_t Pick(std::mt19937* pRng, size_t n) { return static_cast<uint32_t>((*pRng)() % n); }

const std::vector<uint32_t>& PickChain(std::mt19937* pRng, const std::vector<std::vector<uint32_t>>& chains,
                                       size_t uAtLeast) {
  for (;;) {
    const std::vector<uint32_t>& c = chains[Pick(pRng, chains.size())];
    if (c.size() >= uAtLeast) return c;
  }
}

// Damage one trial's copy of the volume; a line that says what was done.
std::string Damage(DamageKind k, std::mt19937* pRng, const Varied& v, Bytes& m) {
  const auto& files = v.fileChains;
  std::ostringstream o;
  switch (k) {
    case DAMAGE_HEADER_BIT: {
      // Type (byte 0), number, index or link (bytes 4..15).
      bool bDir = Pick(pRng, 4) == 0;
      const std::vector<uint32_t>& c = PickChain(pRng, bDir ? v.dirChains : files, 1);
      uint32_t s = c[Pick(pRng, c.size())];
      uint32_t ulByte = Pick(pRng, 13);
      ulByte = ulByte == 0 ? 0 : ulByte + 3;
      uint32_t ulBit = Pick(pRng, 8);
      m[static_cast<size_t>(s) * ZEM_SECTOR_SIZE + ulByte] ^= static_cast<uint8_t>(1u << ulBit);
      o << "sector " << s << " header byte " << ulByte << " bit " << ulBit;
      break;
    }
    case DAMAGE_FORWARD: {
      const std::vector<uint32_t>& c = PickChain(pRng, files, 3);
      uint32_t i = Pick(pRng, c.size() - 2);
      uint32_t j = i + 2 + Pick(pRng, c.size() - i - 2);
      SectorIn(m, c[i]).stHeader.ulNextSector = c[j];
      o << "index " << i << " (sector " << c[i] << ") links to index " << j;
      break;
    }
    case DAMAGE_BACKWARD: {
      const std::vector<uint32_t>& c = PickChain(pRng, files, 1);
      uint32_t i = Pick(pRng, c.size());
      uint32_t j = Pick(pRng, i + 1);
      SectorIn(m, c[i]).stHeader.ulNextSector = c[j];
      o << "index " << i << " (sector " << c[i] << ") links to index " << j;
      break;
    }
    case DAMAGE_SWAP_IN_FILE: {
      const std::vector<uint32_t>& c = PickChain(pRng, files, 2);
      uint32_t i = Pick(pRng, c.size());
      uint32_t j = (i + 1 + Pick(pRng, c.size() - 1)) % static_cast<uint32_t>(c.size());
      SwapSectors(m, c[i], c[j]);
      o << "sectors " << c[i] << " and " << c[j] << " swapped";
      break;
    }
    case DAMAGE_SWAP_FILES:
    case DAMAGE_SWAP_DIR: {
      const std::vector<uint32_t>* pa = &PickChain(pRng, files, 1);
      const std::vector<uint32_t>* pb = pa;
      if (k == DAMAGE_SWAP_FILES) {
        while (pb == pa) pb = &PickChain(pRng, files, 1);
      } else {
        pb = &PickChain(pRng, v.dirChains, 1);
      }
      uint32_t a = (*pa)[Pick(pRng, pa->size())];
      // The root's first sector is known by its place; every other
      // directory sector may move.
      uint32_t ulFrom = pb == &v.dirChains[0] ? 1 : 0;
      if (pb->size() <= ulFrom) pb = &v.dirChains[1];
      uint32_t b = (*pb)[ulFrom + Pick(pRng, pb->size() - ulFrom)];
      SwapSectors(m, a, b);
      o << "sectors " << a << " and " << b << " swapped";
      break;
    }
    default: {
      const std::vector<uint32_t>& c = PickChain(pRng, v.dirChains, 2);
      uint32_t i = 1 + Pick(pRng, c.size() - 1);
      uint32_t ulBit = Pick(pRng, 32);
      SectorIn(m, c[i]).stHeader.ulIndex ^= 1u << ulBit;
      o << "directory sector " << c[i] << " (index " << i << ") index bit " << ulBit;
      break;
    }
  }
  return o.str();
}

Outcome OutcomeOf(const std::string& path, const Bytes& data, const Tree& tree) {
  bool bFound = false;
  Bytes got = ReadBack(path, &bFound);
  if (!bFound) {
    for (const auto& [p, n] : tree)
      if (!n.bDirectory && n.data.size() >= data.size() && std::equal(data.begin(), data.end(), n.data.begin()))
        return OUT_MOVED;
    return OUT_LOST;
  }
  if (got == data) return OUT_WHOLE;
  if (got.size() > data.size() && std::equal(data.begin(), data.end(), got.begin()) &&
      std::all_of(got.begin() + static_cast<long>(data.size()), got.end(), [](uint8_t b) { return b == 0xFF; }))
    return OUT_PADDED;
  if (got.size() < data.size() && IsPrefix(got, data)) return OUT_SHORTER;
  return OUT_SPLICED;
}

// Seeded trials of every kind, each on a fresh copy: repair, a second check,
// and every file looked for at its path. Header and link damage leaves
// every byte of every file in place, so every file must come back whole
// where it was.
TEST(HeadersRandom, RandomDamageOfEveryKindLeavesEveryFileWholeAtItsPathAndASecondCheckClean) {
  const Varied& v = VariedVolume();
  {
    RamVolume ram(v.image);
    ASSERT_EQ(RunCheck(0).text, "");
  }
  constexpr uint32_t kTrialsPerKind = 300;
  std::mt19937 rng(20261225);
  uint32_t aulOutcomes[DAMAGE_KINDS][OUTCOMES] = {};
  uint32_t aulUnclean[DAMAGE_KINDS] = {};
  uint32_t aulRepaired[DAMAGE_KINDS] = {};
  std::vector<std::string> notes;
  for (uint32_t t = 0; t < kTrialsPerKind * DAMAGE_KINDS; ++t) {
    DamageKind k = static_cast<DamageKind>(t % DAMAGE_KINDS);
    Bytes m = v.image;
    std::string what = std::string(kDamageNames[k]) + ": " + Damage(k, &rng, v, m);
    RamVolume ram(m);
    CheckRun repaired = RunCheck(1);
    if (repaired.r.ulRepairs > 0) ++aulRepaired[k];
    CheckRun after = RunCheck(0);
    if (after.r.ucVerdict != ZEM_CHECK_SOUND || !after.text.empty()) {
      ++aulUnclean[k];
      notes.push_back(what + ": not clean after repair:\n" + repaired.text + "then:\n" + after.text);
    }
    Tree tree = ReadTree();
    for (const auto& [path, data] : v.files) {
      Outcome o = OutcomeOf(path, data, tree);
      ++aulOutcomes[k][o];
      if (o != OUT_WHOLE)
        notes.push_back(what + ": " + path + " not whole at its path (outcome " + std::to_string(o) + "):\n" +
                        repaired.text);
    }
  }
  std::ostringstream o;
  o << "random damage, " << kTrialsPerKind << " trials of each kind on a 300-sector volume of " << v.files.size()
    << " files in 4 directories:\n"
    << "  kind: repaired / files whole, padded, shorter, spliced, moved, lost / unclean second checks\n";
  uint32_t aulTotal[OUTCOMES] = {};
  uint32_t ulUnclean = 0;
  for (uint32_t k = 0; k < DAMAGE_KINDS; ++k) {
    o << "  " << kDamageNames[k] << ": " << aulRepaired[k] << " /";
    for (uint32_t i = 0; i < OUTCOMES; ++i) {
      o << " " << aulOutcomes[k][i];
      aulTotal[i] += aulOutcomes[k][i];
    }
    o << " / " << aulUnclean[k] << "\n";
    ulUnclean += aulUnclean[k];
  }
  for (size_t i = 0; i < notes.size() && i < 20; ++i) o << "  " << notes[i] << "\n";
  std::cout << o.str();
  EXPECT_EQ(aulTotal[OUT_SPLICED], 0u);
  EXPECT_EQ(aulTotal[OUT_SHORTER], 0u);
  EXPECT_EQ(aulTotal[OUT_PADDED], 0u);
  EXPECT_EQ(aulTotal[OUT_MOVED], 0u);
  EXPECT_EQ(aulTotal[OUT_LOST], 0u);
  EXPECT_EQ(ulUnclean, 0u);
}

}  // namespace
