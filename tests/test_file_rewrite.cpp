// Positioning anywhere in a file, rewriting its bytes in place, shortening
// it, and the free counts: the file-system calls under the mount's reads at
// any offset, writes inside a file and truncation, in process on RAM stores.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "test_support.h"

using namespace zemtest;

namespace {

Bytes ReadFrom(uint8_t h, uint32_t ulOffset, uint32_t ulCount) {
  Bytes b(ulCount);
  EXPECT_EQ(bZEMSeekTo(&zemtest::stZEMTestVolume, &zemtest::stZEMTestVolume.stFiles[h], ulOffset), 1) << ulOffset;
  vZEMReadFile(&zemtest::stZEMTestVolume, h, b.data(), static_cast<uint16_t>(ulCount));
  return b;
}

uint32_t ChainSectors(uint32_t ulStart) {
  uint32_t n = 0;
  for (uint32_t s = ulStart; s != ZEM_NONE && n < 70000; ++n) {
    ZEMSector st;
    vZEMReadSector(&zemtest::stZEMTestVolume, &st, s);
    s = st.stHeader.ulNextSector;
  }
  return n;
}

TEST(FileRewrite, SeekToAnyOffsetReadsWhatIsThereAndAWriteAtTheEndStillAppends) {
  RamVolume v;
  Bytes data = SeededBytes(1500, 1);
  PutFile("f", data);
  uint8_t h = ucZEMOpenFile(&zemtest::stZEMTestVolume, "f");
  // Inside a sector, at a boundary (stays behind the full sector), at the end.
  for (uint32_t ulOffset : {0u, 7u, 495u, 496u, 497u, 992u, 1499u}) {
    uint32_t n = std::min<uint32_t>(200, 1500 - ulOffset);
    Bytes want(data.begin() + ulOffset, data.begin() + ulOffset + n);
    EXPECT_EQ(ReadFrom(h, ulOffset, n), want) << ulOffset;
  }
  EXPECT_EQ(bZEMSeekTo(&zemtest::stZEMTestVolume, &zemtest::stZEMTestVolume.stFiles[h], 1501), 0);
  ASSERT_EQ(bZEMSeekTo(&zemtest::stZEMTestVolume, &zemtest::stZEMTestVolume.stFiles[h], 1500), 1);
  vZEMWriteFile(&zemtest::stZEMTestVolume, h, "xyz", 3);
  EXPECT_EQ(ulZEMFileLength(&zemtest::stZEMTestVolume, h), 1503u);
  // A file whose length ends a sector: the position stays in it, and the
  // next byte written adds exactly one sector.
  vZEMCloseFile(&zemtest::stZEMTestVolume, h);
  PutFile("g", SeededBytes(992, 2));
  h = ucZEMOpenFile(&zemtest::stZEMTestVolume, "g");
  ASSERT_EQ(bZEMSeekTo(&zemtest::stZEMTestVolume, &zemtest::stZEMTestVolume.stFiles[h], 992), 1);
  EXPECT_EQ(zemtest::stZEMTestVolume.stFiles[h].uiPos, ZEM_PAYLOAD_SIZE);
  EXPECT_EQ(zemtest::stZEMTestVolume.stFiles[h].ulCurrentIndex, 1u);
  vZEMWriteFile(&zemtest::stZEMTestVolume, h, "!", 1);
  EXPECT_EQ(ChainSectors(zemtest::stZEMTestVolume.stFiles[h].ulStartSector), 3u);
  vZEMCloseFile(&zemtest::stZEMTestVolume, h);
}

TEST(FileRewrite, OverwriteChangesOnlyItsBytesInPlaceAndRefusesBeyondTheLength) {
  struct Case {
    uint32_t ulAt, ulCount;
    bool bDone;
  } cases[] = {
      {0, 1, true}, {10, 100, true}, {490, 20, true}, {100, 1400, true}, {1499, 1, true},
      {1500, 0, true}, {1400, 101, false}, {1500, 1, false},
  };
  for (const Case& c : cases) {
    RamVolume v;
    Bytes data = SeededBytes(1500, 3);
    PutFile("f", data);
    uint8_t h = ucZEMOpenFile(&zemtest::stZEMTestVolume, "f");
    ZEMFile stBefore = zemtest::stZEMTestVolume.stFiles[h];
    Bytes before = v.memory;
    Bytes fresh = SeededBytes(c.ulCount, c.ulAt);
    EXPECT_EQ(bZEMOverwriteFile(&zemtest::stZEMTestVolume, &zemtest::stZEMTestVolume.stFiles[h], c.ulAt, fresh.data(),
                                static_cast<uint16_t>(c.ulCount)),
              c.bDone)
        << c.ulAt << "+" << c.ulCount;
    if (c.bDone) std::copy(fresh.begin(), fresh.end(), data.begin() + c.ulAt);
    else EXPECT_TRUE(v.memory == before) << "a refused overwrite wrote something";
    // Same chain, same headers, same position; only the payload bytes.
    EXPECT_EQ(Show(zemtest::stZEMTestVolume.stFiles[h]), Show(stBefore));
    for (uint32_t s = 0; s < 64; ++s) {
      ZEMSector now = v.Sector(s);
      EXPECT_EQ(0, memcmp(&now.stHeader, before.data() + s * 512, 16)) << s;
    }
    EXPECT_EQ(ReadFrom(h, 0, 1500), data) << c.ulAt << "+" << c.ulCount;
    vZEMCloseFile(&zemtest::stZEMTestVolume, h);
  }
}

TEST(FileRewrite, TruncateKeepsTheEntryFreesTheRestAndPutsEverySlotAtTheNewEnd) {
  struct Case {
    uint32_t ulTo, ulSectors;  // sectors the chain keeps
  } cases[] = {{1500, 4}, {1499, 4}, {993, 3}, {992, 2}, {497, 2}, {1, 1}, {0, 1}};
  for (const Case& c : cases) {
    RamVolume v;
    Bytes data = SeededBytes(1500, 4);
    PutFile("f", data);
    uint32_t ulFreeBefore = ulZEMCountFreeSectors(&zemtest::stZEMTestVolume);
    uint8_t h = ucZEMOpenFile(&zemtest::stZEMTestVolume, "f");
    uint8_t r = ucZEMOpenFile(&zemtest::stZEMTestVolume, "f");
    ASSERT_EQ(bZEMSeekTo(&zemtest::stZEMTestVolume, &zemtest::stZEMTestVolume.stFiles[r], 1200), 1);
    uint32_t ulStart = zemtest::stZEMTestVolume.stFiles[h].ulStartSector;
    ASSERT_EQ(bZEMTruncateFile(&zemtest::stZEMTestVolume, &zemtest::stZEMTestVolume.stFiles[h], c.ulTo), 1) << c.ulTo;
    EXPECT_EQ(ChainSectors(ulStart), c.ulSectors) << c.ulTo;
    EXPECT_EQ(ulZEMCountFreeSectors(&zemtest::stZEMTestVolume), ulFreeBefore + 4 - c.ulSectors) << c.ulTo;
    EXPECT_EQ(stZEMFindFile(&zemtest::stZEMTestVolume, zemtest::stZEMTestVolume.stCurrentDir.ulStartSector, "f", 0).ulLength, c.ulTo);
    EXPECT_EQ(stZEMFindFile(&zemtest::stZEMTestVolume, zemtest::stZEMTestVolume.stCurrentDir.ulStartSector, "f", 0).ulStartSector, ulStart);
    for (uint8_t s : {h, r}) {
      EXPECT_EQ(zemtest::stZEMTestVolume.stFiles[s].ulLength, c.ulTo);
      EXPECT_EQ(zemtest::stZEMTestVolume.stFiles[s].uiPos, c.ulTo == 0 ? 0 : (c.ulTo - 1) % ZEM_PAYLOAD_SIZE + 1);
    }
    // The bytes behind the new end are erased, as in a file written to here.
    ZEMSector last;
    vZEMReadSector(&zemtest::stZEMTestVolume, &last, zemtest::stZEMTestVolume.stFiles[h].ulCurrentSector);
    for (uint32_t i = zemtest::stZEMTestVolume.stFiles[h].uiPos; i < ZEM_PAYLOAD_SIZE; ++i) EXPECT_EQ(last.aucData[i], 0xFF) << i;
    EXPECT_EQ(bZEMTruncateFile(&zemtest::stZEMTestVolume, &zemtest::stZEMTestVolume.stFiles[h], c.ulTo + 1), 0);
    vZEMWriteFile(&zemtest::stZEMTestVolume, h, "tail", 4);
    vZEMCloseFile(&zemtest::stZEMTestVolume, r);
    vZEMCloseFile(&zemtest::stZEMTestVolume, h);
    Bytes want(data.begin(), data.begin() + c.ulTo);
    want.insert(want.end(), {'t', 'a', 'i', 'l'});
    h = ucZEMOpenFile(&zemtest::stZEMTestVolume, "f");
    EXPECT_EQ(ReadFrom(h, 0, c.ulTo + 4), want) << c.ulTo;
    vZEMCloseFile(&zemtest::stZEMTestVolume, h);
  }
}

TEST(FileRewrite, FreeCountsFollowWhatIsTakenAndGivenBack) {
  RamVolume v;
  // A fresh volume: sectors 19..65535 free, numbers 1..67455 free.
  EXPECT_EQ(ulZEMCountFreeSectors(&zemtest::stZEMTestVolume), 65536u - 19u);
  EXPECT_EQ(ulZEMCountFreeFileNumbers(&zemtest::stZEMTestVolume), 17u * 3968u - 1u);
  PutFile("f", SeededBytes(1000, 5));
  EXPECT_EQ(ulZEMCountFreeSectors(&zemtest::stZEMTestVolume), 65536u - 19u - 3u);
  EXPECT_EQ(ulZEMCountFreeFileNumbers(&zemtest::stZEMTestVolume), 17u * 3968u - 2u);
  // Given back below the cursor: counted free, found again after a rewind.
  uint32_t ulFirst = stZEMFindFile(&zemtest::stZEMTestVolume, zemtest::stZEMTestVolume.stCurrentDir.ulStartSector, "f", 0).ulStartSector;
  ASSERT_EQ(bZEMKillFile(&zemtest::stZEMTestVolume, "f"), 1);
  EXPECT_EQ(ulZEMCountFreeSectors(&zemtest::stZEMTestVolume), 65536u - 19u);
  EXPECT_NE(ulZEMFindFreeSector(&zemtest::stZEMTestVolume), ulFirst);
  vZEMRewindFreeSearch(&zemtest::stZEMTestVolume);
  EXPECT_EQ(ulZEMFindFreeSector(&zemtest::stZEMTestVolume), ulFirst);
}

// The bounded room check answers as the full count would at every bound:
// free sectors at the first sector after the root, in the middle and at
// the search's last sector, none at all, and free ones past the search's
// reach, which count for neither. It moves no cursor.
TEST(FileRewrite, RoomCheckAgreesWithTheCountAtEveryBound) {
  Bytes holes = FormattedImage(200);
  FillUsed(holes, 20, 99);
  FillUsed(holes, 101, 198);
  Bytes full = FormattedImage(200);
  FillUsed(full, 19, 199);
  Bytes beyond = FormattedImage(ZEM_SEARCH_LIMIT + 65);
  FillUsed(beyond, 19, ZEM_SEARCH_LIMIT);
  struct Case {
    const char* pcWhat;
    const Bytes* pImage;
    uint32_t ulFree;
  } const kCases[] = {
      {"fresh", nullptr, 200 - 19},
      {"three holes", &holes, 3},
      {"full", &full, 0},
      {"free only beyond the search", &beyond, 0},
  };
  for (const Case& c : kCases) {
    Bytes image = c.pImage != nullptr ? *c.pImage : FormattedImage(200);
    RamVolume v(image);
    ASSERT_EQ(ulZEMCountFreeSectors(&zemtest::stZEMTestVolume), c.ulFree) << c.pcWhat;
    uint32_t ulCursor = zemtest::stZEMTestVolume.ulLastFreeSector;
    uint64_t ullFree = c.ulFree;
    for (uint64_t ullNeed : {uint64_t{0}, uint64_t{1}, ullFree - 1, ullFree, ullFree + 1, uint64_t{1} << 32})
      EXPECT_EQ(bZEMFreeSectorsAtLeast(&zemtest::stZEMTestVolume, ullNeed), ullNeed <= ullFree)
          << c.pcWhat << ", " << ullNeed;
    EXPECT_EQ(zemtest::stZEMTestVolume.ulLastFreeSector, ulCursor) << c.pcWhat;
  }
}

}  // namespace
