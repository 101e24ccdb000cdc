// Directory entries and the current directory, in process on a RAM store:
// lookup, append (and how a directory grows), length update and removal,
// md/cd/root, md on a volume without room, and damaged chains.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "test_support.h"

using namespace zemtest;

namespace {

constexpr uint32_t ROOT = 18;
constexpr uint32_t FIRST_FREE = 19;  // the cursor of a fresh volume

// The record a lookup gives for an entry found in directory ulDir.
ZEMFile Found(uint32_t ulNumber, uint32_t ulStart, uint32_t ulLength, uint32_t ulDir) {
  return ZEMFile{ulNumber, ulLength, ulStart, ulStart, 0, ulDir, 0, 0, 0};
}

// A record to be entered; the fields an entry does not carry are set to
// values that must not show up in it.
ZEMFile Rec(uint32_t ulNumber, uint32_t ulStart, uint32_t ulLength = 0) {
  return ZEMFile{ulNumber, ulLength, ulStart, 0x11111111, 0x22222222, 0x33333333, 0x4444, 7, 0x55555555};
}

ZEMSector DirSector(uint32_t ulNumber, uint32_t ulIndex, uint32_t ulNext) {
  ZEMSector s;
  vZEMPrepareSector(&s, SECTOR_DIRECTORY, ulNumber, ulIndex, ulNext);
  return s;
}

// Write an entry straight into a sector image, as a store would hold it.
void Craft(ZEMSector& s, int iSlot, uint32_t ulNumber, uint32_t ulStart, uint32_t ulLength,
           uint8_t ucType, const char* pcName) {
  ZEMDirEntry& e = s.astEntries[iSlot];
  memset(&e, 0, sizeof e);
  e.ulFileNumber = ulNumber;
  e.ulStartSector = ulStart;
  e.ulLength = ulLength;
  e.ucType = ucType;
  memcpy(e.acName, pcName, strnlen(pcName, ZEM_NAME_MAX));
}

// Fill every slot of a sector with file entries numbered from ulFirst.
void CraftFull(ZEMSector& s, uint32_t ulFirst) {
  for (int i = 0; i < 15; ++i) {
    std::string name = "f" + std::to_string(ulFirst + i);
    Craft(s, i, ulFirst + i, 1000 + ulFirst + i, 0, SECTOR_FILE, name.c_str());
  }
}

bool SlotFree(const ZEMDirEntry& e) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&e);
  for (size_t i = 0; i < sizeof e; ++i)
    if (p[i] != 0xFF) return false;
  return true;
}

std::string Name(const ZEMDirEntry& e) { return std::string(e.acName, strnlen(e.acName, 18)); }

void ExpectEntry(const ZEMDirEntry& e, uint32_t ulNumber, uint32_t ulStart, uint32_t ulLength,
                 uint8_t ucType, const std::string& name) {
  EXPECT_EQ(e.ulFileNumber, ulNumber);
  EXPECT_EQ(e.ulStartSector, ulStart);
  EXPECT_EQ(e.ulLength, ulLength);
  EXPECT_EQ(e.ucType, ucType);
  EXPECT_EQ(e.ucReserved, 0);
  EXPECT_EQ(Name(e), name);
  EXPECT_EQ(e.acName[17], 0);
}

std::vector<std::string> ListingLines() {
  std::string out = CaptureStdout([] { vZEMDir(&zemtest::stZEMTestVolume); });
  std::vector<std::string> lines;
  size_t p = 0;
  for (size_t q; (q = out.find("\n\r", p)) != std::string::npos; p = q + 2)
    lines.push_back(out.substr(p, q - p));
  EXPECT_EQ(p, out.size());
  return lines;
}

Bytes Truncated(const Bytes& image, uint32_t ulSectors) {
  return Bytes(image.begin(), image.begin() + static_cast<long>(ulSectors) * ZEM_SECTOR_SIZE);
}

/*--------------------------------------------------------------------------
 * Filling a slot
 *------------------------------------------------------------------------*/

TEST(DirEntrySlot, FillsTheSlotFromRecordNameAndFlag) {
  struct Case {
    const char* pcName;
    uint16_t bDirectory;
    uint8_t ucType;
    std::string stored;
  } const cases[] = {
      {"a", 1, SECTOR_DIRECTORY, "a"},
      {"a", 0x100, SECTOR_DIRECTORY, "a"},  // any nonzero flag is a directory
      {"a", 0, SECTOR_FILE, "a"},
      {"", 0, SECTOR_FILE, ""},
      {"abcdefghijklmnopq", 0, SECTOR_FILE, "abcdefghijklmnopq"},
      {"abcdefghijklmnopqr", 0, SECTOR_FILE, "abcdefghijklmnopq"},
      {"abcdefghijklmnopqrstuvwxyz0123", 1, SECTOR_DIRECTORY, "abcdefghijklmnopq"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pcName);
    ZEMSector s = DirSector(0, 0, ZEM_NONE);
    vZEMSetDirEntry(&s, 14, Rec(9, 300, 1234), c.pcName, c.bDirectory);
    ExpectEntry(s.astEntries[14], 9, 300, 1234, c.ucType, c.stored);
    ZEMSector want = DirSector(0, 0, ZEM_NONE);
    EXPECT_EQ(memcmp(&want, &s, 16 + 14 * 32), 0) << "header or other slots changed";
    EXPECT_EQ(memcmp(want.aucData + 480, s.aucData + 480, 16), 0);
  }
}

TEST(DirEntrySlot, IndexAboveFourteenOrNoImageDoesNothing) {
  ZEMSector s = DirSector(0, 0, ZEM_NONE);
  vZEMSetDirEntry(&s, 15, Rec(9, 300), "a", 0);
  vZEMSetDirEntry(&s, 255, Rec(9, 300), "a", 0);
  vZEMSetDirEntry(nullptr, 0, Rec(9, 300), "a", 0);
  ZEMSector want = DirSector(0, 0, ZEM_NONE);
  EXPECT_EQ(memcmp(&want, &s, sizeof s), 0);
}

/*--------------------------------------------------------------------------
 * Lookup
 *------------------------------------------------------------------------*/

// Root of two sectors, 18 -> 19, with same names of both kinds, long,
// short and empty names.
Bytes LookupImage() {
  Bytes img = PristineImage();
  ZEMSector a = DirSector(0, 0, 19);
  CraftFull(a, 100);
  Craft(a, 0, 1, 501, 11, SECTOR_FILE, "x");
  Craft(a, 1, 2, 502, 0, SECTOR_DIRECTORY, "x");
  Craft(a, 2, 3, 503, 0, SECTOR_DIRECTORY, "y");
  Craft(a, 3, 4, 504, 44, SECTOR_FILE, "ABCDEFGHIJKLMNOPQ");  // 17 characters
  Craft(a, 4, 5, 505, 55, SECTOR_FILE, "abcdefghijklmnopq");  // what 18 are cut to
  Craft(a, 5, 6, 506, 66, SECTOR_FILE, "");
  Craft(a, 6, 7, 507, 77, SECTOR_FREE, "gone");  // a free slot, whatever it holds
  PutSector(img, 18, a);
  ZEMSector b = DirSector(40, 1, ZEM_NONE);
  Craft(b, 3, 8, 508, 0, SECTOR_DIRECTORY, "second");
  Craft(b, 4, 9, 509, 99, SECTOR_FILE, "y");
  Craft(b, 5, 10, 510, 0, SECTOR_DIRECTORY, "");
  Craft(b, 6, 11, 511, 0, SECTOR_DIRECTORY, "x");  // a later directory x: not reached
  PutSector(img, 19, b);
  return img;
}

TEST(DirLookup, FindsByNameAndKindAndGivesTheFirstSector) {
  RamVolume v(LookupImage());
  struct Case {
    const char* pcName;
    uint16_t bDirectory;
    uint32_t ulNumber;  // ZEM_NONE: not found
    uint32_t ulStart;
    uint32_t ulLength;
  } const cases[] = {
      {"x", 0, 1, 501, 11},
      {"x", 1, 2, 502, 0},  // skips the file x before it
      {"y", 1, 3, 503, 0},
      {"y", 0, 9, 509, 99},  // skips the directory y, found in the second sector
      {"second", 1, 8, 508, 0},
      {"second", 0, ZEM_NONE, 0, 0},
      {"ABCDEFGHIJKLMNOPQ", 0, 4, 504, 44},
      {"ABCDEFGHIJKLMNOP", 0, ZEM_NONE, 0, 0},
      {"ABCDEFGHIJKLMNOPQR", 0, ZEM_NONE, 0, 0},
      {"abcdefghijklmnopqr", 0, ZEM_NONE, 0, 0},  // the full long name
      {"abcdefghijklmnopq", 0, 5, 505, 55},        // its first 17
      {"", 0, 6, 506, 66},
      {"", 1, 10, 510, 0},
      {"X", 0, ZEM_NONE, 0, 0},
      {"xx", 0, ZEM_NONE, 0, 0},
      {"gone", 0, ZEM_NONE, 0, 0},
      {"f114", 0, 114, 1114, 0},
      {"f115", 0, ZEM_NONE, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("'") + c.pcName + "' dir " + std::to_string(c.bDirectory));
    uint32_t ulWrites = zemtest::stZEMTestStore.ulZEMSimWrites;
    ZEMFile got = stZEMFindFile(&zemtest::stZEMTestVolume, ROOT, c.pcName, c.bDirectory);
    EXPECT_EQ(zemtest::stZEMTestStore.ulZEMSimWrites, ulWrites);
    ZEMFile want = c.ulNumber == ZEM_NONE ? stEmptyFile : Found(c.ulNumber, c.ulStart, c.ulLength, ROOT);
    EXPECT_EQ(Show(got), Show(want));
  }
}

TEST(DirLookup, StartingInTheSecondSectorSearchesFromThere) {
  RamVolume v(LookupImage());
  EXPECT_EQ(Show(stZEMFindFile(&zemtest::stZEMTestVolume, 19, "x", 1)), Show(Found(11, 511, 0, 19)));
  EXPECT_EQ(stZEMFindFile(&zemtest::stZEMTestVolume, 19, "ABCDEFGHIJKLMNOPQ", 0).ulStartSector, ZEM_NONE);
}

TEST(DirLookup, NoDirectoryAtTheGivenSectorFindsNothing) {
  RamVolume v(LookupImage());
  for (uint32_t ulStart : {0u, 1u, 20u, 65536u, 0x7FFFFFFFu, ZEM_NONE}) {
    SCOPED_TRACE(ulStart);
    EXPECT_EQ(Show(stZEMFindFile(&zemtest::stZEMTestVolume, ulStart, "", 0)), Show(stEmptyFile));
    EXPECT_EQ(Show(stZEMFindFile(&zemtest::stZEMTestVolume, ulStart, "x", 1)), Show(stEmptyFile));
  }
}

/*--------------------------------------------------------------------------
 * Append
 *------------------------------------------------------------------------*/

TEST(DirAppend, FirstEntryGoesIntoSlotZeroWithOneWrite) {
  RamVolume v;
  Bytes before = v.memory;
  uint32_t ulWrites = zemtest::stZEMTestStore.ulZEMSimWrites;
  ZEMFile r = Rec(5, 77, 300);
  vZEMAppendFileToDirectory(&zemtest::stZEMTestVolume, ROOT, &r, "a", 0);
  EXPECT_EQ(zemtest::stZEMTestStore.ulZEMSimWrites - ulWrites, 1u);
  ZEMSector s = v.Sector(ROOT);
  ExpectEntry(s.astEntries[0], 5, 77, 300, SECTOR_FILE, "a");
  PutSector(before, ROOT, s);
  EXPECT_TRUE(before == v.memory) << "another sector changed";
  ZEMSector want = DirSector(0, 0, ZEM_NONE);
  s.astEntries[0] = want.astEntries[0];
  EXPECT_EQ(memcmp(&want, &s, sizeof s), 0) << "more than slot 0 changed";
}

// 15 entries fill the first sector; the 16th adds sector 19 (index 1), the
// 31st sector 20 (index 2). A new sector carries the number of the entry
// whose insertion added it.
TEST(DirAppend, FullSectorGrowsTheChainByOne) {
  RamVolume v;
  for (uint32_t i = 0; i < 15; ++i) {
    ZEMFile r = Rec(100 + i, 500 + i);
    vZEMAppendFileToDirectory(&zemtest::stZEMTestVolume, ROOT, &r, ("e" + std::to_string(i)).c_str(), 0);
  }
  EXPECT_EQ(v.Sector(ROOT).stHeader.ulNextSector, ZEM_NONE);
  EXPECT_TRUE(SectorErased(v.Sector(FIRST_FREE)));

  ZEMSector before = v.Sector(ROOT);
  uint32_t ulWrites = zemtest::stZEMTestStore.ulZEMSimWrites;
  ZEMFile r16 = Rec(200, 600, 16);
  vZEMAppendFileToDirectory(&zemtest::stZEMTestVolume, ROOT, &r16, "sixteenth", 1);
  EXPECT_EQ(zemtest::stZEMTestStore.ulZEMSimWrites - ulWrites, 2u);
  ZEMSector first = v.Sector(ROOT);
  EXPECT_EQ(first.stHeader.ulNextSector, 19u);
  first.stHeader.ulNextSector = ZEM_NONE;
  EXPECT_EQ(memcmp(&first, &before, sizeof first), 0) << "the first sector changed beyond its link";

  ZEMSector grown = v.Sector(19);
  EXPECT_EQ(grown.stHeader.ucType, SECTOR_DIRECTORY);
  EXPECT_EQ(grown.stHeader.ulFileNumber, 200u);
  EXPECT_EQ(grown.stHeader.ulIndex, 1u);
  EXPECT_EQ(grown.stHeader.ulNextSector, ZEM_NONE);
  ExpectEntry(grown.astEntries[0], 200, 600, 16, SECTOR_DIRECTORY, "sixteenth");
  for (int i = 1; i < 15; ++i) EXPECT_TRUE(SlotFree(grown.astEntries[i])) << i;
  for (int i = 480; i < 496; ++i) EXPECT_EQ(grown.aucData[i], 0xFF) << i;
  EXPECT_EQ(Show(stZEMFindFile(&zemtest::stZEMTestVolume, ROOT, "sixteenth", 1)), Show(Found(200, 600, 16, ROOT)));

  for (uint32_t i = 16; i < 31; ++i) {
    ZEMFile r = Rec(200 + i, 600 + i);
    vZEMAppendFileToDirectory(&zemtest::stZEMTestVolume, ROOT, &r, ("e" + std::to_string(i)).c_str(), 0);
  }
  EXPECT_EQ(v.Sector(19).stHeader.ulNextSector, 20u);
  ZEMSector third = v.Sector(20);
  EXPECT_EQ(third.stHeader.ulIndex, 2u);
  EXPECT_EQ(third.stHeader.ulFileNumber, 230u);
  ExpectEntry(third.astEntries[0], 230, 630, 0, SECTOR_FILE, "e30");
}

// The old last sector's link reaches the store before the new sector: a
// power cut between the two leaves the link and a new sector still free.
TEST(DirAppend, LinkIsWrittenBeforeTheNewSector) {
  RamVolume v;
  Bytes img = v.memory;
  ZEMSector full = DirSector(0, 0, ZEM_NONE);
  CraftFull(full, 100);
  PutSector(img, ROOT, full);
  RamVolume w(img);
  vZEMSimSetPowerCut(&zemtest::stZEMTestStore, 2, 0, ZEM_TEAR_OLD);
  ZEMFile r = Rec(300, 700);
  vZEMAppendFileToDirectory(&zemtest::stZEMTestVolume, ROOT, &r, "late", 0);
  EXPECT_TRUE(zemtest::stZEMTestStore.bZEMSimPowerCut);
  EXPECT_EQ(w.Sector(ROOT).stHeader.ulNextSector, 19u);
  EXPECT_TRUE(SectorErased(w.Sector(19)));
}

TEST(DirAppend, HolesAreRefilledEarliestFirstBeforeTheChainGrows) {
  Bytes img = PristineImage();
  ZEMSector a = DirSector(0, 0, 19);
  CraftFull(a, 100);
  ZEMSector b = DirSector(115, 1, ZEM_NONE);
  CraftFull(b, 115);
  PutSector(img, ROOT, a);
  PutSector(img, 19, b);
  RamVolume v(img);
  // Holes: slot 5 of the second sector, then slots 7 and 3 of the first.
  for (uint32_t ulNumber : {120u, 107u, 103u}) {
    ZEMFile r = Found(ulNumber, 0, 0, ROOT);
    vZEMRemoveFileInDir(&zemtest::stZEMTestVolume, &r);
  }
  EXPECT_TRUE(SlotFree(v.Sector(ROOT).astEntries[3]));
  EXPECT_TRUE(SlotFree(v.Sector(ROOT).astEntries[7]));
  EXPECT_TRUE(SlotFree(v.Sector(19).astEntries[5]));

  struct Step {
    uint32_t ulSector;
    int iSlot;
  } const steps[] = {{ROOT, 3}, {ROOT, 7}, {19, 5}};
  uint32_t ulNumber = 900;
  for (const Step& st : steps) {
    ZEMFile r = Rec(ulNumber, ulNumber);
    uint32_t ulWrites = zemtest::stZEMTestStore.ulZEMSimWrites;
    vZEMAppendFileToDirectory(&zemtest::stZEMTestVolume, ROOT, &r, "h", 0);
    EXPECT_EQ(zemtest::stZEMTestStore.ulZEMSimWrites - ulWrites, 1u);
    ExpectEntry(v.Sector(st.ulSector).astEntries[st.iSlot], ulNumber, ulNumber, 0, SECTOR_FILE, "h");
    ++ulNumber;
  }
  EXPECT_EQ(v.Sector(19).stHeader.ulNextSector, ZEM_NONE);
  EXPECT_TRUE(SectorErased(v.Sector(20)));
}

TEST(DirAppend, FullDirectoryWithoutAFreeSectorStaysAsItWas) {
  Bytes img = Truncated(PristineImage(), 19);  // no sector after the root
  ZEMSector full = DirSector(0, 0, ZEM_NONE);
  CraftFull(full, 100);
  PutSector(img, ROOT, full);
  RamVolume v(img);
  ZEMFile r = Rec(300, 700);
  vZEMAppendFileToDirectory(&zemtest::stZEMTestVolume, ROOT, &r, "late", 0);
  EXPECT_TRUE(img == v.memory);
}

/*--------------------------------------------------------------------------
 * Length update and removal
 *------------------------------------------------------------------------*/

// Root 18 -> 19. Number 7 stands twice (18 slot 4, 19 slot 2), 9 only in the
// second sector, 11 on a directory entry.
Bytes ByNumberImage() {
  Bytes img = PristineImage();
  ZEMSector a = DirSector(0, 0, 19);
  CraftFull(a, 100);
  Craft(a, 4, 7, 507, 70, SECTOR_FILE, "seven");
  Craft(a, 6, 11, 511, 0, SECTOR_DIRECTORY, "eleven");
  PutSector(img, ROOT, a);
  ZEMSector b = DirSector(40, 1, ZEM_NONE);
  Craft(b, 0, 9, 509, 90, SECTOR_FILE, "nine");
  Craft(b, 2, 7, 517, 71, SECTOR_FILE, "seven too");
  PutSector(img, 19, b);
  return img;
}

TEST(DirByNumber, FirstMatchInChainOrderOnlyAndNoWriteWithoutOne) {
  struct Case {
    const char* pcWhat;
    uint32_t ulNumber;
    uint32_t ulDirSector;
    bool bRemove;
    uint32_t ulSector;  // where the entry changes; ZEM_NONE: nowhere
    int iSlot;
    uint32_t ulHint = 0;  // the record's entry sector, 0: not known
  } const cases[] = {
      {"update duplicate", 7, ROOT, false, ROOT, 4},
      {"remove duplicate", 7, ROOT, true, ROOT, 4},
      {"update in second sector", 9, ROOT, false, 19, 0},
      {"remove in second sector", 9, ROOT, true, 19, 0},
      {"update directory entry", 11, ROOT, false, ROOT, 6},
      {"no directory means the root", 7, ZEM_NONE, true, ROOT, 4},
      {"search starts at the record's sector", 7, 19, false, 19, 2},
      {"update absent number", 555, ROOT, false, ZEM_NONE, 0},
      {"remove absent number", 555, ROOT, true, ZEM_NONE, 0},
      {"remove number found only before the start", 11, 19, true, ZEM_NONE, 0},
      // The sector a lookup or create saw the entry in is tried first; a
      // hint that no longer holds it costs nothing but its read.
      {"hint names the entry's sector", 9, ROOT, false, 19, 0, 19},
      {"hint without the number: the walk", 9, ROOT, true, 19, 0, ROOT},
      {"hint to no directory sector: the walk", 11, ROOT, false, ROOT, 6, 1},
      {"hint outside the store: the walk", 9, ROOT, false, 19, 0, 0xFFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pcWhat);
    Bytes img = ByNumberImage();
    RamVolume v(img);
    ZEMFile r = Found(c.ulNumber, 0, 4321, c.ulDirSector);
    r.ulEntrySector = c.ulHint;
    uint32_t ulWrites = zemtest::stZEMTestStore.ulZEMSimWrites;
    if (c.bRemove) vZEMRemoveFileInDir(&zemtest::stZEMTestVolume, &r);
    else vZEMUpdateFileLengthInDir(&zemtest::stZEMTestVolume, &r);
    if (c.ulSector == ZEM_NONE) {
      EXPECT_EQ(zemtest::stZEMTestStore.ulZEMSimWrites, ulWrites);
      EXPECT_TRUE(img == v.memory);
      continue;
    }
    EXPECT_EQ(zemtest::stZEMTestStore.ulZEMSimWrites - ulWrites, 1u);
    ZEMSector s = SectorOf(img, c.ulSector);
    if (c.bRemove) memset(&s.astEntries[c.iSlot], 0xFF, sizeof(ZEMDirEntry));
    else s.astEntries[c.iSlot].ulLength = 4321;
    PutSector(img, c.ulSector, s);
    EXPECT_TRUE(img == v.memory);
  }
}

/*--------------------------------------------------------------------------
 * md, cd and root
 *------------------------------------------------------------------------*/

TEST(CurrentDir, MdEntersTheDirectoryAndItsDotDot) {
  RamVolume v;
  ASSERT_EQ(bZEMMkDir(&zemtest::stZEMTestVolume, "a"), 1);
  ExpectEntry(v.Sector(ROOT).astEntries[0], 1, 19, 0, SECTOR_DIRECTORY, "a");
  ZEMSector a = v.Sector(19);
  EXPECT_EQ(a.stHeader.ucType, SECTOR_DIRECTORY);
  EXPECT_EQ(a.stHeader.ulFileNumber, 1u);
  EXPECT_EQ(a.stHeader.ulIndex, 0u);
  EXPECT_EQ(a.stHeader.ulNextSector, ZEM_NONE);
  ExpectEntry(a.astEntries[0], ZEM_NONE, ROOT, 0, SECTOR_DIRECTORY, "..");
  for (int i = 1; i < 15; ++i) EXPECT_TRUE(SlotFree(a.astEntries[i]));
  EXPECT_EQ(v.Sector(1).aucData[0], 0xFC);  // numbers 0 and 1 taken

  EXPECT_EQ(bZEMMkDir(&zemtest::stZEMTestVolume, "a"), 0);
  EXPECT_TRUE(SectorErased(v.Sector(20)));
  EXPECT_EQ(v.Sector(1).aucData[0], 0xFC);
  EXPECT_TRUE(SlotFree(v.Sector(ROOT).astEntries[1]));
}

TEST(CurrentDir, DownAndUpThroughDotDotAndBackToRoot) {
  RamVolume v;
  const ZEMFile root = zemtest::stZEMTestVolume.stCurrentDir;
  EXPECT_EQ(Show(root), Show(ZEMFile{ZEM_NONE, 0, ROOT, ZEM_NONE, ZEM_NONE, ZEM_NONE, 0, 0, 0}));
  EXPECT_EQ(bZEMCdDir(&zemtest::stZEMTestVolume, ".."), 0);
  EXPECT_EQ(Show(zemtest::stZEMTestVolume.stCurrentDir), Show(root));

  ASSERT_EQ(bZEMMkDir(&zemtest::stZEMTestVolume, "a"), 1);  // sector 19, number 1
  ASSERT_EQ(bZEMCdDir(&zemtest::stZEMTestVolume, "a"), 1);
  EXPECT_EQ(Show(zemtest::stZEMTestVolume.stCurrentDir), Show(Found(1, 19, 0, ROOT)));
  ASSERT_EQ(bZEMMkDir(&zemtest::stZEMTestVolume, "b"), 1);  // sector 20, number 2
  ExpectEntry(v.Sector(20).astEntries[0], 1, 19, 0, SECTOR_DIRECTORY, "..");
  ASSERT_EQ(bZEMCdDir(&zemtest::stZEMTestVolume, "b"), 1);
  EXPECT_EQ(Show(zemtest::stZEMTestVolume.stCurrentDir), Show(Found(2, 20, 0, 19)));
  ASSERT_EQ(bZEMCdDir(&zemtest::stZEMTestVolume, ".."), 1);
  EXPECT_EQ(Show(zemtest::stZEMTestVolume.stCurrentDir), Show(Found(1, 19, 0, 20)));
  ASSERT_EQ(bZEMCdDir(&zemtest::stZEMTestVolume, ".."), 1);
  EXPECT_EQ(Show(zemtest::stZEMTestVolume.stCurrentDir), Show(Found(ZEM_NONE, ROOT, 0, 19)));
  EXPECT_EQ(bZEMCdDir(&zemtest::stZEMTestVolume, "b"), 0);  // b is not in the root
  EXPECT_EQ(Show(zemtest::stZEMTestVolume.stCurrentDir), Show(Found(ZEM_NONE, ROOT, 0, 19)));

  ASSERT_EQ(bZEMCdDir(&zemtest::stZEMTestVolume, "a"), 1);
  vZEMRootDir(&zemtest::stZEMTestVolume);
  EXPECT_EQ(Show(zemtest::stZEMTestVolume.stCurrentDir), Show(root));
}

TEST(CurrentDir, MdFindsOnlyDirectoriesAndCdOnlyDirectories) {
  RamVolume v;
  ASSERT_NE(ucZEMCreateFile(&zemtest::stZEMTestVolume, "x"), ZEM_NO_HANDLE);  // sector 19, number 1
  vZEMCloseFile(&zemtest::stZEMTestVolume, 0);
  EXPECT_EQ(bZEMCdDir(&zemtest::stZEMTestVolume, "x"), 0);
  ASSERT_EQ(bZEMMkDir(&zemtest::stZEMTestVolume, "x"), 1);  // sector 20, number 2, beside the file
  ExpectEntry(v.Sector(ROOT).astEntries[0], 1, 19, 0, SECTOR_FILE, "x");
  ExpectEntry(v.Sector(ROOT).astEntries[1], 2, 20, 0, SECTOR_DIRECTORY, "x");
  ASSERT_EQ(bZEMCdDir(&zemtest::stZEMTestVolume, "x"), 1);
  EXPECT_EQ(zemtest::stZEMTestVolume.stCurrentDir.ulStartSector, 20u);
}

/*--------------------------------------------------------------------------
 * Listing
 *------------------------------------------------------------------------*/

TEST(DirListing, FixedWidthNames) {
  struct Case {
    const char* pcText;
    uint8_t ucWidth;
    const char* pcOut;
  } const cases[] = {
      {"abc", 5, "abc  "}, {"abcdef", 3, "abc"}, {"abc", 0, ""}, {"", 2, "  "}, {"ab\0cd", 4, "ab  "},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CaptureStdout([&] { vOutputString(&zemtest::stZEMTestVolume, c.pcText, c.ucWidth); }), c.pcOut) << c.pcText;
}

// Numbers print as signed decimals of at least 5 columns; an entry of
// another type has no size field at all.
TEST(DirListing, NumbersAndUnknownTypes) {
  Bytes img = PristineImage();
  ZEMSector s = DirSector(0, 0, ZEM_NONE);
  Craft(s, 1, 1, ZEM_NONE, ZEM_NONE, SECTOR_FILE, "minus");
  Craft(s, 4, 2, 1234567, 987654, SECTOR_FILE, "wide");
  Craft(s, 9, 3, 42, 9, 7, "odd");
  Craft(s, 14, 4, 65535, 0, SECTOR_DIRECTORY, "last slot");
  PutSector(img, ROOT, s);
  RamVolume v(img);
  std::vector<std::string> lines = ListingLines();
  // blank, name in 16 columns, blank, size field, start field
  std::vector<std::string> want = {
      " File Name         Leng   Start ",
      "--------------------------------",
      " minus           " " " "    -1 " "    -1 ",
      " wide            " " " " 987654 " " 1234567 ",
      " odd             " " " "    42 ",
      " last slot       " " " " <DIR> " " 65535 ",
  };
  EXPECT_EQ(lines, want);
}

/*--------------------------------------------------------------------------
 * md on a volume without room
 *------------------------------------------------------------------------*/

// md refuses when the volume cannot take the new directory: result 0, no
// sector claimed, no entry written. A file number may stay used up.
TEST(MdWithoutRoom, RefusesAndLeavesNothingBehind) {
  const Bytes& pristine = PristineImage();
  ZEMSector full = DirSector(0, 0, ZEM_NONE);
  CraftFull(full, 100);

  struct Case {
    const char* pcWhat;
    uint32_t ulSectors;
    bool bFullRoot;
    bool bNoNumbers;
  } const cases[] = {
      {"no free sector", 19, false, false},
      {"no file number left", 65536, false, true},
      {"full root, one free sector", 20, true, false},
      {"full root, no free sector", 19, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pcWhat);
    Bytes img = Truncated(pristine, c.ulSectors);
    if (c.bFullRoot) PutSector(img, ROOT, full);
    if (c.bNoNumbers)
      for (uint32_t s = 1; s <= 17; ++s) {
        ZEMSector t = SectorOf(img, s);
        memset(t.aucData, 0, sizeof t.aucData);
        PutSector(img, s, t);
      }
    RamVolume v(img);
    EXPECT_EQ(bZEMMkDir(&zemtest::stZEMTestVolume, "a"), 0);
    for (uint32_t s = 0; s < c.ulSectors; ++s) {
      if (s >= 1 && s <= 17) continue;  // the FFN table
      ZEMSector want = SectorOf(img, s), got = v.Sector(s);
      ASSERT_EQ(memcmp(&want, &got, sizeof want), 0) << "sector " << s;
    }
    EXPECT_EQ(stZEMFindFile(&zemtest::stZEMTestVolume, ROOT, "a", 1).ulStartSector, ZEM_NONE);
  }
}

// With two free sectors a full root takes the new directory: its first
// sector comes first, then the root's new sector.
TEST(MdWithoutRoom, TwoFreeSectorsAreEnoughForAFullDirectory) {
  Bytes img = Truncated(PristineImage(), 21);
  ZEMSector full = DirSector(0, 0, ZEM_NONE);
  CraftFull(full, 100);
  PutSector(img, ROOT, full);
  RamVolume v(img);
  ASSERT_EQ(bZEMMkDir(&zemtest::stZEMTestVolume, "a"), 1);
  EXPECT_EQ(v.Sector(ROOT).stHeader.ulNextSector, 20u);
  ZEMSector grown = v.Sector(20);
  EXPECT_EQ(grown.stHeader.ulFileNumber, 1u);
  EXPECT_EQ(grown.stHeader.ulIndex, 1u);
  ExpectEntry(grown.astEntries[0], 1, 19, 0, SECTOR_DIRECTORY, "a");
  ExpectEntry(v.Sector(19).astEntries[0], ZEM_NONE, ROOT, 0, SECTOR_DIRECTORY, "..");
}

/*--------------------------------------------------------------------------
 * Damaged chains
 *------------------------------------------------------------------------*/


// Root chains that loop back or link where no directory sector of theirs
// is. Each sector is full, so an append has to grow.
TEST(DamagedChain, BadLinkEndsTheChainAndAppendRelinksThere) {
  struct Case {
    const char* pcWhat;
    std::vector<uint32_t> chain;  // sectors from the root on
    uint32_t ulBackTo;            // where the last one links
  } const cases[] = {
      {"self", {18}, 18},
      {"two", {18, 19}, 18},
      {"three", {18, 19, 20}, 18},
      {"into the middle", {18, 19, 20}, 19},
      {"outside the store", {18, 19}, 70000},
      {"into the FFN table", {18, 19}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pcWhat);
    Bytes img = PristineImage();
    for (size_t k = 0; k < c.chain.size(); ++k) {
      uint32_t ulNext = k + 1 < c.chain.size() ? c.chain[k + 1] : c.ulBackTo;
      ZEMSector s = DirSector(0, static_cast<uint32_t>(k), ulNext);
      CraftFull(s, 100 + 15 * static_cast<uint32_t>(k));
      PutSector(img, c.chain[k], s);
    }
    uint32_t ulEntries = 15 * static_cast<uint32_t>(c.chain.size());
    RamVolume v(img);

    EXPECT_EQ(stZEMFindFile(&zemtest::stZEMTestVolume, ROOT, "missing", 0).ulStartSector, ZEM_NONE);
    std::string last = "f" + std::to_string(100 + ulEntries - 1);
    EXPECT_EQ(stZEMFindFile(&zemtest::stZEMTestVolume, ROOT, last.c_str(), 0).ulFileNumber, 100 + ulEntries - 1);

    std::vector<std::string> lines = ListingLines();
    EXPECT_EQ(lines.size(), 2 + ulEntries) << "each entry listed once";

    ZEMFile r = Rec(900, 950);
    vZEMAppendFileToDirectory(&zemtest::stZEMTestVolume, ROOT, &r, "new", 0);
    // The bad link is replaced: the last sector now links the new one.
    uint32_t ulNew = ROOT + static_cast<uint32_t>(c.chain.size());
    EXPECT_EQ(v.Sector(c.chain.back()).stHeader.ulNextSector, ulNew);
    EXPECT_EQ(v.Sector(ulNew).stHeader.ulIndex, c.chain.size());
    EXPECT_EQ(stZEMFindFile(&zemtest::stZEMTestVolume, ROOT, "new", 0).ulFileNumber, 900u);
    EXPECT_EQ(ListingLines().size(), 3 + ulEntries) << "no entry lost";
    EXPECT_EQ(bZEMMkDir(&zemtest::stZEMTestVolume, "d"), 1);
    EXPECT_EQ(bZEMCdDir(&zemtest::stZEMTestVolume, "d"), 1);
  }
}

// A power cut between the link and the new sector leaves the last root
// sector linking a free sector. After a restart that sector is the first
// free one, and md takes it for the new directory: the root's chain must
// not run on into the new directory.
TEST(DamagedChain, LinkToASectorThatIsNoLongerTheChainsEndsIt) {
  RamVolume v;
  for (int i = 0; i < 15; ++i) ASSERT_EQ(bZEMMkDir(&zemtest::stZEMTestVolume, ("d" + std::to_string(i)).c_str()), 1);
  // md x: FFN, x's sector 34, root link to 35, root sector 35 (lost), "..".
  vZEMSimSetPowerCut(&zemtest::stZEMTestStore, 4, 0, ZEM_TEAR_OLD);
  bZEMMkDir(&zemtest::stZEMTestVolume, "x");
  vZEMSimSetPowerCut(&zemtest::stZEMTestStore, 0, 0, ZEM_TEAR_OLD);
  ASSERT_EQ(v.Sector(ROOT).stHeader.ulNextSector, 35u);
  ASSERT_TRUE(SectorErased(v.Sector(35)));
  v.Restart();

  ASSERT_EQ(bZEMMkDir(&zemtest::stZEMTestVolume, "y"), 1);  // takes sector 35
  ASSERT_EQ(stZEMFindFile(&zemtest::stZEMTestVolume, ROOT, "y", 1).ulStartSector, 35u);
  std::vector<std::string> lines = ListingLines();
  ASSERT_EQ(lines.size(), 2u + 16u);
  EXPECT_EQ(lines.back().substr(0, 4), " y  ");
  ZEMSector y = v.Sector(35);
  ExpectEntry(y.astEntries[0], ZEM_NONE, ROOT, 0, SECTOR_DIRECTORY, "..");
  EXPECT_TRUE(SlotFree(y.astEntries[1]));
  ASSERT_EQ(bZEMCdDir(&zemtest::stZEMTestVolume, "y"), 1);
  EXPECT_EQ(ListingLines().size(), 3u);
}

}  // namespace

/*--------------------------------------------------------------------------
 * The cost of a create in a large directory
 *------------------------------------------------------------------------*/

// A create walks its directory once (the name's absence, the first free
// slot, the last sector) and close finds the entry where create put it: the
// n-th file or directory costs one read per directory sector and a few
// more, not one walk per step.
TEST(CreateWalk, ReadsTheDirectoryOnce) {
  constexpr int kFiles = 300;  // 20 full sectors
  constexpr uint32_t kDirSectors = kFiles / ZEM_DIR_ENTRIES;
  for (bool bDirectory : {false, true}) {
    SCOPED_TRACE(bDirectory ? "md" : "create and close");
    RamVolume v(FormattedImage(2000));
    for (int n = 0; n < kFiles; ++n) {
      uint8_t h = ucZEMCreateFile(&zemtest::stZEMTestVolume, ("f" + std::to_string(n)).c_str());
      ASSERT_NE(h, ZEM_NO_HANDLE);
      vZEMCloseFile(&zemtest::stZEMTestVolume, h);
    }
    uint32_t ulReads = zemtest::stZEMTestStore.ulZEMSimReads;
    if (bDirectory) {
      ASSERT_EQ(bZEMMkDir(&zemtest::stZEMTestVolume, "last"), 1);
    } else {
      uint8_t h = ucZEMCreateFile(&zemtest::stZEMTestVolume, "last");
      ASSERT_NE(h, ZEM_NO_HANDLE);
      vZEMWriteFile(&zemtest::stZEMTestVolume, h, "abc", 3);
      vZEMCloseFile(&zemtest::stZEMTestVolume, h);
    }
    EXPECT_LE(zemtest::stZEMTestStore.ulZEMSimReads - ulReads, kDirSectors + 12);
    ZEMFile f = stZEMFindFile(&zemtest::stZEMTestVolume, ROOT, "last", bDirectory);
    ASSERT_NE(f.ulStartSector, ZEM_NONE);
    EXPECT_EQ(f.ulLength, bDirectory ? 0u : 3u);
    // A second create of the name is refused after the same single walk.
    ulReads = zemtest::stZEMTestStore.ulZEMSimReads;
    uint32_t ulWrites = zemtest::stZEMTestStore.ulZEMSimWrites;
    if (bDirectory) EXPECT_EQ(bZEMMkDir(&zemtest::stZEMTestVolume, "last"), 0);
    else EXPECT_EQ(ucZEMCreateFile(&zemtest::stZEMTestVolume, "last"), ZEM_NO_HANDLE);
    EXPECT_LE(zemtest::stZEMTestStore.ulZEMSimReads - ulReads, kDirSectors + 1);
    EXPECT_EQ(zemtest::stZEMTestStore.ulZEMSimWrites, ulWrites);
  }
}
