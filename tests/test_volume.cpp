// The volume: the fresh map, mounting, the free-sector cursor and the FFN
// file numbers, in process on RAM stores.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fresh_map.h"
#include "test_support.h"

using namespace zemtest;

namespace {

constexpr size_t kHeader = 16;

uint8_t* SectorAt(Bytes& image, uint32_t s) { return image.data() + static_cast<size_t>(s) * 512; }

// Mark sectors from..to as used (type 3), leaving the rest of their bytes.
void MarkUsed(Bytes& image, uint32_t from, uint32_t to) {
  for (uint32_t s = from; s <= to; ++s) SectorAt(image, s)[0] = 3;
}

void Free(uint32_t s) {
  ZEMSector st;
  memset(&st, 0xFF, sizeof st);
  vZEMWriteSector(&zemtest::stZEMTestVolume, &st, s);
}

// Every FFN table payload bit of the pristine volume 0: no number free.
Bytes NoFreeNumbers() {
  Bytes image = PristineImage();
  for (uint32_t s = 1; s <= 17; ++s) memset(SectorAt(image, s) + kHeader, 0, 496);
  return image;
}

/*--------------------------------------------------------------------------
 * Fresh volume
 *------------------------------------------------------------------------*/

TEST(FreshVolume, ConsoleFirstStartLeavesTheSectorMap) {
  EXPECT_EQ(FreshMapDifferences(PristineImage()), "");
}

TEST(FreshVolume, FormattingWritesSectors0To18AndNothingElse) {
  // Sectors beyond the root carry a mark that formatting must leave alone.
  Bytes image(static_cast<size_t>(kFreshSectors) * 512, 0xFF);
  for (uint32_t s = 19; s < kFreshSectors; ++s) SectorAt(image, s)[100] = 0x5A;
  const Bytes before = image;
  ASSERT_EQ(bZEMSimOpenRam(&zemtest::stZEMTestStore, image.data(), kFreshSectors), 1);
  zemtest::stZEMTestVolume.stZEMInfo = ZEMInfo{};
  vZEMCreateFS(&zemtest::stZEMTestVolume, &zemtest::stZEMTestStore, 65536, 65535);
  vZEMSimCloseMemory(&zemtest::stZEMTestStore);
  EXPECT_EQ(FreshMapDifferences(image, 0, 18), "");
  EXPECT_TRUE(std::equal(image.begin() + 19 * 512, image.end(), before.begin() + 19 * 512));
  EXPECT_EQ(zemtest::stZEMTestVolume.stZEMInfo.ulFFNSector, 1u);
  EXPECT_EQ(zemtest::stZEMTestVolume.stZEMInfo.ulRootDirSector, 18u);
  EXPECT_EQ(zemtest::stZEMTestVolume.stZEMInfo.ulSectorCount, 65536u);
}

TEST(FreshVolume, MountTakesTheDescriptorAndPrimesTheCursor) {
  RamVolume vol;
  EXPECT_EQ(zemtest::stZEMTestVolume.ucZEMVolumeState, ZEM_VOL_OK);
  EXPECT_EQ(ulZEMGetRootDirSector(&zemtest::stZEMTestVolume), 18u);
  EXPECT_EQ(zemtest::stZEMTestVolume.stZEMInfo.ulSystemSector, 0u);
  EXPECT_EQ(zemtest::stZEMTestVolume.stZEMInfo.ulFFNSector, 1u);
  EXPECT_EQ(zemtest::stZEMTestVolume.stZEMInfo.ulSectorSize, 512u);
  EXPECT_EQ(zemtest::stZEMTestVolume.stZEMInfo.ulMaxFiles, 65535u);
  EXPECT_EQ(zemtest::stZEMTestVolume.ulLastFreeSector, 19u);
  EXPECT_EQ(zemtest::stZEMTestVolume.stCurrentDir.ulStartSector, 18u);
  for (const ZEMFile& f : zemtest::stZEMTestVolume.stFiles) EXPECT_EQ(f.ulStartSector, kNone);
  EXPECT_EQ(vol.memory, PristineImage());  // mounting writes nothing
}

TEST(FreshVolume, PrepareSectorFillsWithFFAndSetsTheHeader) {
  ZEMSector st;
  memset(&st, 0x00, sizeof st);
  vZEMPrepareSector(&st, 3, 0x01020304, 7, 0x0A0B0C0D);
  Bytes b(512, 0xFF);
  b[0] = 3;
  PutLE32(&b[4], 0x01020304);
  PutLE32(&b[8], 7);
  PutLE32(&b[12], 0x0A0B0C0D);
  EXPECT_EQ(0, memcmp(&st, b.data(), 512));
}

/*--------------------------------------------------------------------------
 * Mounting what is there
 *------------------------------------------------------------------------*/

TEST(Mount, StateTellsWhatTheStoreHolds) {
  struct Case {
    const char* what;
    Bytes image;
    uint8_t state;
  };
  // The faults lie in the descriptor alone: a small formatted store shows
  // them as a full one does.
  const Bytes formatted = FormattedImage(256);
  Bytes typeOne = formatted;
  SectorAt(typeOne, 0)[0] = 1;
  Bytes ffnOutside = formatted;
  PutLE32(SectorAt(ffnOutside, 0) + kHeader + 4, 65536);
  Bytes rootOutside = formatted;
  PutLE32(SectorAt(rootOutside, 0) + kHeader + 8, 0xFFFFFFFF);
  Bytes truncated(PristineImage().begin(), PristineImage().begin() + 10 * 512);  // root is 18
  Bytes small(PristineImage().begin(), PristineImage().begin() + 40 * 512);
  Bytes zeros(20 * 512, 0);
  const Case cases[] = {
      {"pristine", PristineImage(), ZEM_VOL_OK},
      {"256 sectors formatted", formatted, ZEM_VOL_OK},
      {"40 sectors of a fresh volume", small, ZEM_VOL_OK},
      {"0 sectors", {}, ZEM_VOL_EMPTY},
      {"never formatted (all 0xFF)", Bytes(20 * 512, 0xFF), ZEM_VOL_NOT_FORMATTED},
      {"sector 0 of type 1", typeOne, ZEM_VOL_NOT_FORMATTED},
      {"all zero", zeros, ZEM_VOL_NOT_ZEM},
      {"FFN table at 65536", ffnOutside, ZEM_VOL_NOT_ZEM},
      {"root at 0xFFFFFFFF", rootOutside, ZEM_VOL_NOT_ZEM},
      {"10 sectors, root at 18", truncated, ZEM_VOL_BAD_DESCRIPTOR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    { RamVolume earlier(formatted); }  // a descriptor from an earlier mount
    RamVolume vol(c.image);
    EXPECT_EQ(zemtest::stZEMTestVolume.ucZEMVolumeState, c.state);
    EXPECT_EQ(vol.memory, c.image);
    // Without a ZEM descriptor the descriptor is all zero, as at a program
    // start; it is never taken from an earlier mount.
    bool bFormatted = c.state == ZEM_VOL_OK || c.state == ZEM_VOL_BAD_DESCRIPTOR;
    EXPECT_EQ(ulZEMGetRootDirSector(&zemtest::stZEMTestVolume), bFormatted ? SectorOf(c.image, 0).stInfo.ulRootDirSector : 0u);
    EXPECT_EQ(zemtest::stZEMTestVolume.stZEMInfo.ulFFNSector, bFormatted ? SectorOf(c.image, 0).stInfo.ulFFNSector : 0u);
  }
}

// Only a descriptor that formatting could have written makes a ZEM volume.
TEST(Mount, AVolumeIsWhatFormattingCouldHaveWritten) {
  auto Formatted = [](uint32_t ulSectors, uint32_t ulMaxFiles) {
    ZEMSector st;
    vZEMPrepareSector(&st, SECTOR_SYSTEM_INFO, 0, 0, ZEM_NONE);
    st.stInfo = ZEMInfo{0, 1, 2 + ulMaxFiles / ZEM_FFN_PER_SECTOR, ulSectors, 512, ulMaxFiles, {}};
    return st;
  };
  ZEMSector zeros;
  memset(&zeros, 0, sizeof zeros);
  // A disk's partition sector: no boot code, one partition, the signature.
  ZEMSector mbr = zeros;
  uint8_t* pucMbr = reinterpret_cast<uint8_t*>(&mbr);
  const uint8_t aucPartition[16] = {0x80, 0x20, 0x21, 0x00, 0x83, 0xFE, 0xFF, 0xFF, 0x00, 0x08, 0, 0, 0, 0, 0x10, 0};
  memcpy(pucMbr + 446, aucPartition, sizeof aucPartition);
  pucMbr[510] = 0x55;
  pucMbr[511] = 0xAA;
  struct Case {
    const char* what;
    ZEMSector st;
    uint16_t bVolume;
  };
  std::vector<Case> cases = {
      {"the console's", Formatted(65536, 65535), 1},
      {"the smallest for 100 files", Formatted(3, 100), 1},
      {"4294967295 files", Formatted(1082404, 0xFFFFFFFF), 1},
      {"all zero", zeros, 0},
      {"a partition sector", mbr, 0},
      {"no sector after the root", Formatted(18, 65535), 0},
  };
  auto Changed = [&](const char* what, auto change) {
    Case c{what, Formatted(65536, 65535), 0};
    change(c.st);
    cases.push_back(c);
  };
  Changed("type 1", [](ZEMSector& st) { st.stHeader.ucType = SECTOR_FFN_TABLE; });
  Changed("1024-byte sectors", [](ZEMSector& st) { st.stInfo.ulSectorSize = 1024; });
  Changed("system info at 1", [](ZEMSector& st) { st.stInfo.ulSystemSector = 1; });
  Changed("FFN table at 2", [](ZEMSector& st) { st.stInfo.ulFFNSector = 2; });
  Changed("root one early", [](ZEMSector& st) { st.stInfo.ulRootDirSector = 17; });
  Changed("root one late", [](ZEMSector& st) { st.stInfo.ulRootDirSector = 19; });
  Changed("more files than the table holds", [](ZEMSector& st) { st.stInfo.ulMaxFiles = 67456; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(bZEMIsVolume(&c.st), c.bVolume);
    EXPECT_EQ(ulZEMVolumeSectors(&c.st), c.bVolume ? c.st.stInfo.ulSectorCount : 0u);
  }
  EXPECT_EQ(bZEMIsVolume(nullptr), 0);
}

TEST(Mount, ClosedStoreIsNoStore) {
  vZEMSimCloseMemory(&zemtest::stZEMTestStore);
  vZEMLoadFS(&zemtest::stZEMTestVolume);
  EXPECT_EQ(zemtest::stZEMTestVolume.ucZEMVolumeState, ZEM_VOL_NO_STORE);
  EXPECT_EQ(ulZEMFindFreeSector(&zemtest::stZEMTestVolume), kNone);
}

/*--------------------------------------------------------------------------
 * Free-sector cursor
 *------------------------------------------------------------------------*/

TEST(FreeSector, SearchWithoutWriteReturnsTheSameSector) {
  RamVolume vol;
  EXPECT_EQ(ulZEMFindFreeSector(&zemtest::stZEMTestVolume), 19u);
  EXPECT_EQ(ulZEMFindFreeSector(&zemtest::stZEMTestVolume), 19u);
  EXPECT_EQ(zemtest::stZEMTestVolume.ulLastFreeSector, 19u);
  EXPECT_EQ(vol.memory, PristineImage());
}

// A store opened for reading only is mounted without the search (it takes
// no writes); a search there finds what the mount of the same image opened
// for writing finds.
TEST(FreeSector, ReadOnlyStoreFindsWhatAWritableMountFinds) {
  Bytes image = PristineImage();
  MarkUsed(image, 19, 300);
  SectorAt(image, 200)[0] = 0xFF;
  TempDir dir;
  WriteFileBytes(dir.File("zem.dat"), image);
  ASSERT_EQ(bZEMSimOpenFile(&zemtest::stZEMTestStore, dir.File("zem.dat").c_str(), 0), 1);
  vZEMMountFS(&zemtest::stZEMTestVolume, &zemtest::stZEMTestStore);
  uint32_t ulWritable = zemtest::stZEMTestVolume.ulLastFreeSector;
  EXPECT_EQ(ulWritable, 200u);
  ASSERT_EQ(bZEMSimOpenFile(&zemtest::stZEMTestStore, dir.File("zem.dat").c_str(), 1), 1);
  vZEMMountFS(&zemtest::stZEMTestVolume, &zemtest::stZEMTestStore);
  EXPECT_EQ(zemtest::stZEMTestVolume.ucZEMVolumeState, ZEM_VOL_OK);
  EXPECT_EQ(ulZEMFindFreeSector(&zemtest::stZEMTestVolume), ulWritable);
  vZEMSimCloseMemory(&zemtest::stZEMTestStore);
  EXPECT_EQ(ReadFileBytes(dir.File("zem.dat")), image);
}

TEST(FreeSector, ReserveWritesTheHeaderAndTheCursorMovesOn) {
  RamVolume vol;
  EXPECT_EQ(ulZEMReserveFreeSector(&zemtest::stZEMTestVolume, 3, 42, 5), 19u);
  Bytes expected(512, 0xFF);
  expected[0] = 3;
  PutLE32(&expected[4], 42);
  PutLE32(&expected[8], 5);
  EXPECT_EQ(SectorBytes(vol.memory, 19), expected);
  EXPECT_EQ(ulZEMFindFreeSector(&zemtest::stZEMTestVolume), 20u);
}

TEST(FreeSector, FreedBelowTheCursorComesBackOnlyAfterRestart) {
  RamVolume vol;
  for (uint32_t s : {19u, 20u, 21u}) EXPECT_EQ(ulZEMReserveFreeSector(&zemtest::stZEMTestVolume, 3, 1, s - 19), s);
  Free(21);
  Free(20);
  EXPECT_EQ(ulZEMFindFreeSector(&zemtest::stZEMTestVolume), 21u);  // the cursor stood on 21
  EXPECT_EQ(ulZEMReserveFreeSector(&zemtest::stZEMTestVolume, 3, 1, 0), 21u);
  EXPECT_EQ(ulZEMFindFreeSector(&zemtest::stZEMTestVolume), 22u);  // 20 is below the cursor
  vol.Restart();
  EXPECT_EQ(zemtest::stZEMTestVolume.ulLastFreeSector, 20u);
  EXPECT_EQ(ulZEMFindFreeSector(&zemtest::stZEMTestVolume), 20u);
}

TEST(FreeSector, NothingFreeFromTheCursorUpIsNone) {
  // One sector more than the search's bound: 65536 is free but beyond it,
  // and sector 20 is free but below the cursor.
  Bytes image = PristineImage();
  image.resize(image.size() + 512, 0xFF);
  MarkUsed(image, 19, 65535);
  SectorAt(image, 25)[0] = 0xFF;
  RamVolume vol(image);
  EXPECT_EQ(zemtest::stZEMTestVolume.ulLastFreeSector, 25u);
  EXPECT_EQ(ulZEMReserveFreeSector(&zemtest::stZEMTestVolume, 3, 1, 0), 25u);
  Free(20);
  EXPECT_EQ(ulZEMFindFreeSector(&zemtest::stZEMTestVolume), kNone);
  EXPECT_EQ(ulZEMReserveFreeSector(&zemtest::stZEMTestVolume, 3, 1, 0), kNone);
  EXPECT_EQ(zemtest::stZEMTestVolume.ulLastFreeSector, 25u);  // a failed search keeps the cursor
  vol.Restart();
  EXPECT_EQ(ulZEMFindFreeSector(&zemtest::stZEMTestVolume), 20u);
}

TEST(FreeSector, SearchStopsAtTheStoresLastSector) {
  Bytes image(PristineImage().begin(), PristineImage().begin() + 40 * 512);
  MarkUsed(image, 19, 39);
  const Bytes before = image;
  RamVolume vol(image);
  EXPECT_EQ(zemtest::stZEMTestVolume.ucZEMVolumeState, ZEM_VOL_OK);
  EXPECT_EQ(ulZEMFindFreeSector(&zemtest::stZEMTestVolume), kNone);
  EXPECT_EQ(ulZEMReserveFreeSector(&zemtest::stZEMTestVolume, 3, 1, 0), kNone);
  // A cursor beyond the store finds nothing there, whatever a buffer held.
  zemtest::stZEMTestVolume.ulLastFreeSector = 45;
  EXPECT_EQ(ulZEMFindFreeSector(&zemtest::stZEMTestVolume), kNone);
  EXPECT_EQ(ulZEMReserveFreeSector(&zemtest::stZEMTestVolume, 3, 1, 0), kNone);
  EXPECT_EQ(vol.memory, before);
  // The last sector itself is searched.
  SectorAt(vol.memory, 39)[0] = 0xFF;
  vol.Restart();
  EXPECT_EQ(ulZEMFindFreeSector(&zemtest::stZEMTestVolume), 39u);
}

/*--------------------------------------------------------------------------
 * File numbers
 *------------------------------------------------------------------------*/

TEST(FileNumbers, BitScanOfOneTableSector) {
  struct Case {
    const char* what;
    uint32_t tableIndex;
    std::vector<std::pair<int, uint8_t>> bytes;  // payload byte, value
    uint32_t expected;
  };
  const Case cases[] = {
      {"bits 3 and 5 of byte 1, table 2", 2, {{1, 0x28}}, 7947},
      {"bit 0 of byte 0", 0, {{0, 0x01}}, 0},
      {"lowest bit first", 0, {{0, 0xFF}}, 0},
      {"lowest byte first", 0, {{3, 0x80}, {5, 0x01}}, 31},
      {"bit 7 of byte 495, table 16", 16, {{495, 0x80}}, 67455},
      {"all zero", 1, {}, kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ZEMSector st;
    memset(&st, 0xFF, sizeof st);
    memset(st.aucData, 0, sizeof st.aucData);
    for (auto [i, v] : c.bytes) st.aucData[i] = v;
    EXPECT_EQ(ulZEMFindFreeFileNumberSector(c.tableIndex, &st), c.expected);
  }
}

// Where each number's bit lies: with that bit the only free one, the number
// is handed out and the whole table is 0 afterwards.
TEST(FileNumbers, BitPositions) {
  struct Case {
    uint32_t number, sector, byte, bit;
  };
  const Case cases[] = {
      {0, 1, 0, 0}, {3967, 1, 495, 7}, {3968, 2, 0, 0}, {5000, 2, 129, 0}, {67455, 17, 495, 7},
  };
  const Bytes none = NoFreeNumbers();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    Bytes image = none;
    SectorAt(image, c.sector)[kHeader + c.byte] = static_cast<uint8_t>(1u << c.bit);
    RamVolume vol(image);
    EXPECT_EQ(ulZEMGetFreeFileNumber(&zemtest::stZEMTestVolume), c.number);
    EXPECT_TRUE(vol.memory == none) << "the search wrote";
  }
}

TEST(FileNumbers, FreshVolumeHandsOut1Then2Then3) {
  RamVolume vol;
  for (uint32_t n : {1u, 2u, 3u}) EXPECT_EQ(ulZEMGetFreeFileNumber(&zemtest::stZEMTestVolume), n);
  Bytes expected = PristineImage();
  SectorAt(expected, 1)[kHeader] = 0xF0;  // 0..3 taken
  EXPECT_EQ(vol.memory, expected);
}

TEST(FileNumbers, After0To3967Comes3968FromTheSecondTableSector) {
  Bytes image = PristineImage();
  memset(SectorAt(image, 1) + kHeader, 0, 496);
  Bytes expected = image;
  SectorAt(expected, 2)[kHeader] = 0xFE;
  RamVolume vol(image);
  EXPECT_EQ(ulZEMGetFreeFileNumber(&zemtest::stZEMTestVolume), 3968u);
  EXPECT_EQ(vol.memory, expected);
}

TEST(FileNumbers, TableIndexComesFromTheSectorHeader) {
  Bytes image = NoFreeNumbers();
  PutLE32(SectorAt(image, 1) + 8, 5);  // first table sector says index 5
  SectorAt(image, 1)[kHeader] = 0x01;
  RamVolume vol(image);
  EXPECT_EQ(ulZEMGetFreeFileNumber(&zemtest::stZEMTestVolume), 5u * 3968);
}

TEST(FileNumbers, NoFreeNumberIsNoneAndWritesNothing) {
  RamVolume vol(NoFreeNumbers());
  uint32_t ulWrites = zemtest::stZEMTestStore.ulZEMSimWrites;
  EXPECT_EQ(ulZEMGetFreeFileNumber(&zemtest::stZEMTestVolume), kNone);
  EXPECT_EQ(zemtest::stZEMTestStore.ulZEMSimWrites, ulWrites);
  EXPECT_EQ(vol.memory, NoFreeNumbers());
}

}  // namespace

// The bounded count that put and cp ask before each file gives what the
// whole count would, wherever the cursor stands and whether the free
// sectors lie above it, below it or both; a store of 40 sectors, the root
// at 18, sectors 19..39 used but for those freed.
TEST(FreeSector, AtLeastAgreesWithTheWholeCountWhereverTheCursorStands) {
  struct Case {
    const char* pcName;
    std::vector<uint32_t> vecFree;  // sectors made free
    uint32_t ulCursor;              // ulLastFreeSector; kNone: not set
  };
  const Case kCases[] = {
      {"none free", {}, kNone},
      {"above the cursor only", {30, 31, 39}, 25},
      {"below the cursor only", {19, 20, 22}, 30},
      {"on both sides", {19, 26, 33, 39}, 26},
      {"the cursor on the last sector", {19, 39}, 39},
      {"no cursor yet", {21, 35}, kNone},
      {"a cursor beyond the store", {21, 35}, 45},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pcName);
    Bytes image(PristineImage().begin(), PristineImage().begin() + 40 * 512);
    MarkUsed(image, 19, 39);
    for (uint32_t s : c.vecFree) SectorAt(image, s)[0] = 0xFF;
    RamVolume vol(image);
    zemtest::stZEMTestVolume.ulLastFreeSector = c.ulCursor;
    uint32_t ulCount = ulZEMCountFreeSectors(&zemtest::stZEMTestVolume);
    EXPECT_EQ(ulCount, c.vecFree.size());
    for (uint64_t ullWanted : {uint64_t{0}, uint64_t{1}, uint64_t{ulCount}, uint64_t{ulCount} + 1, uint64_t{1} << 40})
      EXPECT_EQ(bZEMFreeSectorsAtLeast(&zemtest::stZEMTestVolume, ullWanted), ulCount >= ullWanted ? 1 : 0)
          << ullWanted << " wanted";
    EXPECT_EQ(zemtest::stZEMTestVolume.ulLastFreeSector, c.ulCursor);  // the count moves no cursor
  }
}
