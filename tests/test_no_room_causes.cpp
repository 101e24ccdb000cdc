// zemtool put on volumes where a new file cannot be made for another reason
// than a lack of sectors: each cause in its own words, and "does not fit"
// only when the sectors are missing. Nothing is left behind in any case.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "test_support.h"
#include "volume_tree.h"

using namespace zemtest;

namespace {

// 200 sectors, its FFN table emptied: every file number is taken.
Bytes NumbersUsedUp() {
  Bytes image = FormattedImage(200);
  RamVolume v(image);
  for (uint32_t s = zemtest::stZEMTestVolume.stZEMInfo.ulFFNSector; s < zemtest::stZEMTestVolume.stZEMInfo.ulRootDirSector; ++s) {
    ZEMSector st = SectorOf(image, s);
    memset(st.aucData, 0, sizeof st.aucData);
    PutSector(image, s, st);
  }
  return image;
}

// A root whose first sector carries the type of a file sector.
Bytes BrokenRoot() {
  Bytes image = FormattedImage(200);
  ZEMSector root = SectorOf(image, 18);
  root.stHeader.ucType = SECTOR_FILE;
  PutSector(image, 18, root);
  return image;
}

// More sectors than the free-sector search reaches, all it reaches used.
Bytes FreeOnlyBeyondTheSearch() {
  Bytes image = FormattedImage(ZEM_SEARCH_LIMIT + 65);
  ZEMSector used = SectorOf(image, 100);
  used.stHeader.ucType = SECTOR_FILE;
  used.stHeader.ulFileNumber = 1;
  for (uint32_t s = 19; s <= ZEM_SEARCH_LIMIT; ++s) PutSector(image, s, used);
  return image;
}

}  // namespace

TEST(NoRoomCauses, EachCauseInItsOwnWords) {
  struct Case {
    const char* pcWhat;
    Bytes image;
    std::string err;
  } const kCases[] = {
      {"file numbers used up", NumbersUsedUp(),
       "zemtool: put: '/f' cannot be written: the volume's file numbers are used up (zemtool reclaim gives back "
       "those no file uses); nothing left behind\n"},
      {"damaged directory", BrokenRoot(),
       "zemtool: put: '/f' cannot be written: its directory is damaged (zemtool check --repair mends it); "
       "nothing left behind\n"},
      {"free sectors beyond the search", FreeOnlyBeyondTheSearch(),
       "zemtool: put: '/f' cannot be written: the free sectors left lie beyond sector 65535, where the search for "
       "free sectors ends; nothing left behind\n"},
      {"no free sector", NearlyFull(0), "zemtool: put: '/f' (5 bytes) does not fit on the volume; nothing left behind\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pcWhat);
    TempDir dir;
    WriteFileBytes(dir.File("zem.dat"), c.image);
    WriteFileText(dir.File("src"), "bytes");
    RunResult r = RunCommand(dir.path, kZemtoolCommand + " put src /f");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    RamVolume v(ReadFileBytes(dir.File("zem.dat")));
    EXPECT_EQ(stZEMFindFile(&zemtest::stZEMTestVolume, zemtest::stZEMTestVolume.stZEMInfo.ulRootDirSector, "f", 0).ulStartSector, ZEM_NONE);
  }
}
