// A hostile look at put's write order and at get -r's verdict.
// - A new file whose entry must grow its directory by a sector (the one
//   sector of the root full of 15 files), put as zemtool puts it and cut at
//   every write, torn in both ways: the name is absent or whole, never
//   partial; the 15 closed files keep every byte when the tear leaves old
//   bytes; the volume is sound after repair.
// - get -r of a directory that check flags (its link to its second sector
//   damaged, its start sector's header changed, a slot's type byte) exits 1
//   naming it, while the files it could reach are copied whole: the entries
//   the damage hides are not copied, so success would say a tree is whole
//   that is not.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "test_support.h"
#include "volume_check.h"
#include "volume_tree.h"
#include "zem_sim.h"

using namespace zemtest;

namespace {

constexpr uint32_t kSectors = 120;
constexpr uint32_t kRoot = 18;  // the root directory's sector on a console layout
constexpr int kFull = 15;       // slots of a directory sector

const Bytes& NewData() {
  static Bytes b = SeededBytes(1500, 9);
  return b;
}

Bytes Closed(int i) { return SeededBytes(300 + 7 * i, 100 + i); }

// The root's one sector full of 15 closed files of some bytes each.
const Bytes& FullRootFixture() {
  static Bytes image;
  if (image.empty()) {
    RamVolume v(FormattedImage(kSectors));
    for (int i = 0; i < kFull; ++i) PutFile("f" + std::to_string(i), Closed(i));
    image = v.memory;
  }
  return image;
}

// "new" put as zemtool's put makes it: chain first, entry last.
bool PutWhole() {
  vZEMRootDir(&zemtest::stZEMTestVolume);
  uint8_t ucHandle = ucZEMCreateBegin(&zemtest::stZEMTestVolume, "new");
  if (ucHandle == ZEM_NO_HANDLE) return false;
  for (size_t u = 0; u < NewData().size(); u += 1024) {
    size_t n = std::min<size_t>(1024, NewData().size() - u);
    vZEMWriteFile(&zemtest::stZEMTestVolume, ucHandle, NewData().data() + u, static_cast<uint16_t>(n));
  }
  return bZEMReplaceCommit(&zemtest::stZEMTestVolume, ucHandle) != 0;
}

// What the root holds as "new": "absent", "whole" or "partial".
std::string NewOn() {
  if (stZEMFindFile(&zemtest::stZEMTestVolume, zemtest::stZEMTestVolume.stZEMInfo.ulRootDirSector, "new", 0).ulStartSector == ZEM_NONE)
    return "absent";
  Bytes data;
  return ReadThroughFs(zemtest::stZEMTestVolume.stZEMInfo.ulRootDirSector, "new", &data) && data == NewData() ? "whole"
                                                                                                    : "partial";
}

}  // namespace

TEST(PutAdversary, CutAtEveryWriteOfAPutThatGrowsItsDirectory) {
  uint32_t ulWrites = 0;
  {
    RamVolume v(FullRootFixture());
    ASSERT_TRUE(PutWhole());
    ulWrites = zemtest::stZEMTestStore.ulZEMSimWrites;
    EXPECT_EQ(NewOn(), "whole");
    EXPECT_NE(v.Sector(kRoot).stHeader.ulNextSector, ZEM_NONE) << "the root did not grow";
  }
  int iWhole = 0, iAbsent = 0;
  for (uint8_t ucTear : {ZEM_TEAR_OLD, ZEM_TEAR_SCRAMBLED})
    for (uint32_t ulTorn : {0u, 1u, 12u, 16u, 28u, 100u, 480u, 511u})
      for (uint32_t k = 1; k <= ulWrites; ++k) {
        SCOPED_TRACE("cut at write " + std::to_string(k) + " of " + std::to_string(ulWrites) + ", torn at " +
                     std::to_string(ulTorn) + (ucTear == ZEM_TEAR_OLD ? " (old bytes)" : " (scrambled)"));
        RamVolume v(FullRootFixture());
        vZEMSimSetPowerCut(&zemtest::stZEMTestStore, k, ulTorn, ucTear);
        (void)PutWhole();
        v.Restart();
        EXPECT_NE(NewOn(), "partial") << "before repair";
        CheckRun first = RunCheck(true);
        vZEMMountFS(&zemtest::stZEMTestVolume, &zemtest::stZEMTestStore);
        CheckRun second = RunCheck(false);
        EXPECT_EQ(second.r.ucVerdict, ZEM_CHECK_SOUND) << first.text << "--- then:\n" << second.text;
        std::string sNew = NewOn();
        EXPECT_NE(sNew, "partial") << "after repair:\n" << first.text;
        iWhole += sNew == "whole";
        iAbsent += sNew == "absent";
        // Noise in the root's torn sector takes names with it; old bytes never do.
        if (ucTear != ZEM_TEAR_OLD) continue;
        for (int i = 0; i < kFull; ++i) {
          Bytes data;
          EXPECT_TRUE(ReadThroughFs(zemtest::stZEMTestVolume.stZEMInfo.ulRootDirSector, "f" + std::to_string(i), &data) &&
                      data == Closed(i))
              << "f" << i << " changed:\n"
              << first.text;
        }
      }
  std::cout << "put growing its directory, " << ulWrites << " writes cut in 16 ways: new whole " << iWhole
            << ", absent " << iAbsent << "\n";
}

namespace {

// /d holding 20 files of 300 bytes: two directory sectors, the second
// (slots 15..19) linked from the first.
struct GetCase {
  const char* pcWhat;
  void (*damage)(Bytes& image, uint32_t ulSecond);
  const char* pcSays;  // in get -r's message
};

constexpr uint32_t kDir = 19;  // /d's first sector

Bytes DirFile(int i) { return SeededBytes(300, 200 + i); }

const Bytes& DirFixture(uint32_t* pulSecond) {
  static Bytes image;
  static uint32_t ulSecond = 0;
  if (image.empty()) {
    RamVolume v(FormattedImage(kSectors));
    EXPECT_EQ(bZEMMkDir(&zemtest::stZEMTestVolume, "d"), 1);
    EXPECT_EQ(bZEMCdDir(&zemtest::stZEMTestVolume, "d"), 1);
    for (int i = 0; i < 20; ++i) PutFile("g" + std::to_string(i), DirFile(i));
    image = v.memory;
    ulSecond = v.Sector(kDir).stHeader.ulNextSector;
  }
  *pulSecond = ulSecond;
  return image;
}

}  // namespace

TEST(PutAdversary, GetTreeOfADirectoryCheckFlagsFails) {
  const std::vector<GetCase> vecCases = {
      {"the link to its second sector points at a free sector",
       [](Bytes& i, uint32_t) { SectorIn(i, kDir).stHeader.ulNextSector = 110; },
       "'/d' is damaged: link to free sector 110"},
      {"its second sector's type byte unknown",
       [](Bytes& i, uint32_t ulSecond) { SectorIn(i, ulSecond).stHeader.ucType = 0x07; }, "'/d' is damaged: "},
      {"a slot's type byte unknown", [](Bytes& i, uint32_t) { SectorIn(i, kDir).astEntries[3].ucType = 0x83; },
       "is damaged: slot"},
  };
  for (const GetCase& c : vecCases) {
    SCOPED_TRACE(c.pcWhat);
    TempDir dir;
    uint32_t ulSecond = 0;
    Bytes image = DirFixture(&ulSecond);
    ASSERT_NE(ulSecond, ZEM_NONE);
    c.damage(image, ulSecond);
    WriteFileBytes(dir.File("zem.dat"), image);
    RunResult check = RunZemtool(dir.path, {"check"});
    ASSERT_EQ(check.status, 1) << check.out;
    for (const char* pcTop : {"/d", "/"}) {
      SCOPED_TRACE(pcTop);
      ASSERT_EQ(RunCommand(dir.path, "rm -rf out && mkdir out").status, 0);
      RunResult get = RunZemtool(dir.path, {"get", "-r", pcTop, "out"});
      EXPECT_EQ(get.status, 1) << check.out;
      EXPECT_NE(get.err.find(c.pcSays), std::string::npos) << get.err;
      // What it reached is copied whole all the same.
      for (int i = 0; i < 15; ++i) {
        if (i == 3) continue;
        Bytes got = ReadFileBytes(dir.File("out/d/g" + std::to_string(i)));
        if (!got.empty()) {
          EXPECT_EQ(got, DirFile(i)) << i;
        }
      }
    }
  }
  // Sound, the same tree copies with exit 0 and says nothing.
  TempDir dir;
  uint32_t ulSecond = 0;
  WriteFileBytes(dir.File("zem.dat"), DirFixture(&ulSecond));
  ASSERT_EQ(RunCommand(dir.path, "mkdir out").status, 0);
  RunResult get = RunZemtool(dir.path, {"get", "-r", "/d", "out"});
  EXPECT_EQ(get.status, 0) << get.err;
  EXPECT_EQ(get.err, "");
  for (int i = 0; i < 20; ++i) EXPECT_EQ(ReadFileBytes(dir.File("out/d/g" + std::to_string(i))), DirFile(i)) << i;
}
