// Repair that believes the headers over one damaged link: every sector's
// header carries its chain's type, file number and index, so when one link
// (or the place of two sectors) is wrong, the other headers still prove the
// order. Crafted small images, one per kind of damage, each with every byte
// back at its path and nothing but links rewritten; then seeded random
// damage of every kind on a small volume, with the figures the README gives.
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
#include "volume_tree.h"
#include "zem_check.h"

using namespace zemtest;

namespace {

struct Checked {
  ZEMCheckResult r;
  std::string out;
};

Checked Check(uint16_t bRepair) {
  char* pcBuf = nullptr;
  size_t uLen = 0;
  FILE* f = open_memstream(&pcBuf, &uLen);
  Checked c;
  c.r = stZEMCheckVolume(f, bRepair);
  fclose(f);
  c.out.assign(pcBuf, uLen);
  free(pcBuf);
  return c;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> v;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) v.push_back(line);
  return v;
}

// A file's bytes as the file system reads them, by a path from the root;
// found false when there is no such file.
Bytes ReadBack(const std::string& path, bool* pbFound) {
  ZEMFile r = stParsePath(ZEM_NONE, path.c_str());
  *pbFound = r.ulStartSector != ZEM_NONE;
  if (!*pbFound) return {};
  Bytes b(r.ulLength);
  for (size_t at = 0; at < b.size(); at += 1024) {
    uint16_t n = static_cast<uint16_t>(std::min<size_t>(1024, b.size() - at));
    vZEMReadFileBuffer(&r, b.data() + at, n);
  }
  return b;
}

// The sectors of a chain by its links, from its first sector.
std::vector<uint32_t> ChainOf(const Bytes& m, uint32_t ulFirst) {
  std::vector<uint32_t> v;
  for (uint32_t s = ulFirst; s != ZEM_NONE && v.size() < m.size() / ZEM_SECTOR_SIZE;
       s = SectorOf(m, s).stHeader.ulNextSector)
    v.push_back(s);
  return v;
}

void SwapSectors(Bytes& m, uint32_t a, uint32_t b) {
  std::swap_ranges(m.begin() + static_cast<long>(a) * ZEM_SECTOR_SIZE,
                   m.begin() + static_cast<long>(a + 1) * ZEM_SECTOR_SIZE,
                   m.begin() + static_cast<long>(b) * ZEM_SECTOR_SIZE);
}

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
  bZEMMkDir("d");
  PutFile("t", c.files["\\t"]);
  bZEMCdDir("d");
  for (int i = 1; i <= 15; ++i) {
    char acName[8];
    snprintf(acName, sizeof acName, "f%02d", i);
    c.files[std::string("\\d\\") + acName] = SeededBytes(40, 40 + static_cast<uint32_t>(i));
    PutFile(acName, c.files[std::string("\\d\\") + acName]);
  }
  vZEMRootDir();
  c.image = v.memory;
  c.big = ChainOf(c.image, stParsePath(ZEM_NONE, "\\big").ulStartSector);
  c.t = ChainOf(c.image, stParsePath(ZEM_NONE, "\\t").ulStartSector);
  c.d = ChainOf(c.image, stZEMFindFile(ulZEMGetRootDirSector(), "d", 1).ulStartSector);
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
  EXPECT_EQ(Check(0).out, "");
}

struct HeaderCase {
  const char* pcName;
  std::function<void(Bytes&, const Crafted&)> damage;
  std::vector<std::string> vFound;  // the check's lines exactly; empty: not compared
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
      {"LinkToItself",
       [](Bytes& m, const Crafted& c) { SectorIn(m, c.big[7]).stHeader.ulNextSector = c.big[7]; },
       {}},
      {"TwoSectorsOfAFileSwapped",
       [](Bytes& m, const Crafted& c) { SwapSectors(m, c.big[5], c.big[20]); },
       {}},
      {"TwoNeighbouringSectorsOfAFileSwapped",
       [](Bytes& m, const Crafted& c) { SwapSectors(m, c.big[7], c.big[8]); },
       {}},
      {"AFilesFirstSectorSwappedWithItsOwn",
       [](Bytes& m, const Crafted& c) { SwapSectors(m, c.big[0], c.big[9]); },
       {}},
      {"SectorsOfTwoFilesSwapped",
       [](Bytes& m, const Crafted& c) { SwapSectors(m, c.big[5], c.t[30]); },
       {}},
      {"FirstSectorsOfTwoFilesSwapped",
       [](Bytes& m, const Crafted& c) { SwapSectors(m, c.big[0], c.t[0]); },
       {}},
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
  Checked found = Check(0);
  EXPECT_EQ(found.r.ucVerdict, ZEM_CHECK_PROBLEMS) << found.out;
  if (!hc.vFound.empty()) {
    EXPECT_EQ(Lines(found.out), hc.vFound);
  }
  EXPECT_EQ(v.memory, m) << "a check without repair wrote";

  Checked repaired = Check(1);
  Checked after = Check(0);
  EXPECT_EQ(after.r.ucVerdict, ZEM_CHECK_SOUND) << repaired.out << "then:\n" << after.out;
  EXPECT_EQ(after.out, "") << repaired.out;
  EXPECT_EQ(repaired.r.ulCut, 0u) << repaired.out;
  EXPECT_EQ(repaired.r.ulRecovered, 0u) << repaired.out;
  for (const auto& [path, data] : c.files) {
    bool bFound = false;
    Bytes got = ReadBack(path, &bFound);
    EXPECT_TRUE(bFound) << path << "\n" << repaired.out;
    EXPECT_EQ(got, data) << path << "\n" << repaired.out;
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

}  // namespace
