// Removing directories, moving and renaming, and giving back file numbers,
// in process on a small RAM store: what each leaves on the volume (entries,
// "..", freed sectors), what each refuses, and that the check finds the
// volume sound afterwards.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"
#include "volume_check.h"
#include "volume_tree.h"
#include "zem_reclaim.h"
#include "zem_tree.h"

using namespace zemtest;

namespace {

constexpr uint32_t kSectors = 256;

// A file of the current directory holding these bytes.
void MakeFile(const std::string& name, const Bytes& data) {
  // The file lands in whatever directory is current, so a caller that wants it elsewhere changes
  // directory first.
  uint8_t h = ucZEMCreateFile(&zemtest::stZEMTestVolume, name.c_str());
  // A failed ASSERT here returns from this helper alone; the calling test goes on without the
  // file.
  ASSERT_NE(h, ZEM_NO_HANDLE) << name;
  // The length is passed in 16 bits, so data may hold at most 65535 bytes. An empty file is
  // created and closed without a write.
  if (!data.empty()) vZEMWriteFile(&zemtest::stZEMTestVolume, h, data.data(), static_cast<uint16_t>(data.size()));
  // Closing puts the file's length into its directory entry, which ReadTree's results depend on.
  vZEMCloseFile(&zemtest::stZEMTestVolume, h);
}

// The start sector of a directory (or a file) by its path in ReadTree's
// form ("a\b\"); the root for "".
uint32_t Dir(const std::string& path) {
  // The root has no key of its own in the tree, so it is answered from the mounted volume's info.
  if (path.empty()) return zemtest::stZEMTestVolume.stZEMInfo.ulRootDirSector;
  // The tree is read afresh on each call, so the answer reflects the volume at that moment.
  // Callers that need a sector after a move or removal must fetch it beforehand.
  Tree t = ReadTree();
  auto it = t.find(path);
  // A path that is not there gives ZEM_NONE. The tests below also pass ZEM_NONE on purpose as a
  // directory while the root is current, so a mistyped path may act on a directory rather than
  // fail.
  return it == t.end() ? ZEM_NONE : it->second.ulStartSector;
}

// root: a\ (x: 600 bytes, sub\ empty), b\ (empty), f (100 bytes).
struct Fixture : RamVolume {
  Fixture() : RamVolume(FormattedImage(kSectors)) {
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return from the function and cannot
    // be used in a constructor.
    EXPECT_TRUE(bZEMMkDir(&zemtest::stZEMTestVolume, "a"));
    EXPECT_TRUE(bZEMMkDir(&zemtest::stZEMTestVolume, "b"));
    MakeFile("f", SeededBytes(100, 1));
    EXPECT_TRUE(bZEMCdDir(&zemtest::stZEMTestVolume, "a"));
    // 600 bytes do not fit one sector's payload of 496, so x has a chain of two sectors.
    MakeFile("x", SeededBytes(600, 2));
    EXPECT_TRUE(bZEMMkDir(&zemtest::stZEMTestVolume, "sub"));
    // Leaves the root current. The tests count on this when they create files, change directory by
    // a single name or pass ZEM_NONE.
    vZEMRootDir(&zemtest::stZEMTestVolume);
  }
};

// The paths come in the tree's own order, and the lists are compared element by element. Expected
// lists must therefore be written in byte order, with "b" before "b\".
std::vector<std::string> Paths() {
  std::vector<std::string> v;
  for (const auto& [path, n] : ReadTree()) v.push_back(path);
  return v;
}

void ExpectSound(const std::string& what) {
  CheckRun c = RunCheck(false);
  EXPECT_EQ(c.r.ucVerdict, ZEM_CHECK_SOUND) << what << "\n" << c.text;
  // Warnings are held to zero separately, so a volume judged sound but with warnings still fails
  // the test.
  EXPECT_EQ(c.r.ulWarnings, 0u) << what << "\n" << c.text;
}

}  // namespace

TEST(RemoveDir, EmptyOnlyAndWhatItRefuses) {
  struct Case {
    const char* pcWhat;
    const char* pcIn;    // directory the name is looked up in, ReadTree form
    const char* pcCd;    // made current first ("" for the root)
    const char* pcName;
    uint8_t ucResult;
  };
  const Case cases[] = {
      {"an empty directory", "", "", "b", ZEM_TREE_OK},
      {"an empty directory below another", "a\\", "", "sub", ZEM_TREE_OK},
      {"a directory holding a file and a directory", "", "", "a", ZEM_TREE_NOT_EMPTY},
      {"no such name", "", "", "nope", ZEM_TREE_NOT_FOUND},
      {"a file's name", "", "", "f", ZEM_TREE_NOT_FOUND},
      {"the current directory", "", "b", "b", ZEM_TREE_BUSY},
      {"the link up", "a\\", "", "..", ZEM_TREE_BAD_NAME},
  };
  for (const Case& c : cases) {
    Fixture v;
    if (*c.pcCd) {
      ASSERT_TRUE(bZEMCdDir(&zemtest::stZEMTestVolume, c.pcCd));
    }
    std::vector<std::string> before = Paths();
    // Taken before the call, since a removed directory can no longer be looked up by path. For a
    // name that is no directory it is ZEM_NONE, and is then not used.
    uint32_t ulStart = Dir(std::string(c.pcIn) + c.pcName + "\\");
    // The parent is passed by its start sector, so it need not be the current directory: sub is
    // removed from a while the root is current.
    EXPECT_EQ(ucZEMRemoveDir(&zemtest::stZEMTestVolume, Dir(c.pcIn), c.pcName), c.ucResult) << c.pcWhat;
    std::vector<std::string> after = Paths();
    if (c.ucResult == ZEM_TREE_OK) {
      // Taking the removed path out of the old list lets one comparison below serve both outcomes:
      // just that path gone on success, nothing changed on refusal.
      std::erase(before, std::string(c.pcIn) + c.pcName + "\\");
      EXPECT_TRUE(SectorErased(v.Sector(ulStart))) << c.pcWhat << ": its sector is given back";
    }
    EXPECT_EQ(after, before) << c.pcWhat;
    ExpectSound(c.pcWhat);
  }
}

TEST(RemoveDir, FreesEverySectorOfALongChain) {
  Fixture v;
  ASSERT_TRUE(bZEMCdDir(&zemtest::stZEMTestVolume, "b"));
  for (int i = 0; i < 40; ++i) MakeFile("e" + std::to_string(i), {});
  // Killing the files empties the directory but leaves its grown chain in place, which the count
  // of three sectors below confirms.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(bZEMKillFile(&zemtest::stZEMTestVolume, ("e" + std::to_string(i)).c_str()));
  // Three sectors: ".." and 14 files, 15 files, 11 files.
  std::vector<uint32_t> chain;
  // The chain is collected before the removal, because the erased sectors no longer hold the links
  // to follow.
  for (uint32_t s = Dir("b\\"); s != ZEM_NONE; s = v.Sector(s).stHeader.ulNextSector) chain.push_back(s);
  ASSERT_EQ(chain.size(), 3u);
  // b must not be current here, or the removal would be refused as busy.
  vZEMRootDir(&zemtest::stZEMTestVolume);
  EXPECT_EQ(ucZEMRemoveDir(&zemtest::stZEMTestVolume, ZEM_NONE, "b"), ZEM_TREE_OK);
  for (uint32_t s : chain) EXPECT_TRUE(SectorErased(v.Sector(s))) << "sector " << s;
  ExpectSound("after removing a directory of three sectors");
}

TEST(Move, RenamesAndMovesFilesAndDirectories) {
  struct Case {
    const char* pcWhat;
    const char* pcFrom;
    const char* pcName;
    // Says which kind of entry is meant, since a file and a directory of one name can stand side
    // by side, as the last case shows.
    uint16_t bDir;
    const char* pcTo;
    const char* pcNew;
    std::vector<std::string> expected;  // the whole tree afterwards
  };
  const Case cases[] = {
      {"a file renamed in its directory", "", "f", 0, "", "g", {"a\\", "a\\sub\\", "a\\x", "b\\", "g"}},
      {"a file moved down", "", "f", 0, "a\\sub\\", "f", {"a\\", "a\\sub\\", "a\\sub\\f", "a\\x", "b\\"}},
      {"a file moved up and renamed", "a\\", "x", 0, "", "y", {"a\\", "a\\sub\\", "b\\", "f", "y"}},
      {"a directory renamed", "", "a", 1, "", "c", {"b\\", "c\\", "c\\sub\\", "c\\x", "f"}},
      {"a directory with its tree moved", "", "a", 1, "b\\", "a",
       {"b\\", "b\\a\\", "b\\a\\sub\\", "b\\a\\x", "f"}},
      {"a directory moved up to the root", "a\\", "sub", 1, "", "top", {"a\\", "a\\x", "b\\", "f", "top\\"}},
      {"a file beside a directory of its new name", "", "f", 0, "", "b", {"a\\", "a\\sub\\", "a\\x", "b", "b\\"}},
  };
  for (const Case& c : cases) {
    Fixture v;
    Tree before = ReadTree();
    // Directory keys end in a backslash and file keys do not: "a\" with "x" gives "a\x", while ""
    // with "a" as a directory gives "a\".
    std::string from = std::string(c.pcFrom) + c.pcName + (c.bDir ? "\\" : "");
    std::string to = std::string(c.pcTo) + c.pcNew + (c.bDir ? "\\" : "");
    EXPECT_EQ(ucZEMMove(&zemtest::stZEMTestVolume, Dir(c.pcFrom), c.pcName, c.bDir, Dir(c.pcTo), c.pcNew), ZEM_TREE_OK)
        << c.pcWhat;
    EXPECT_EQ(Paths(), c.expected) << c.pcWhat;
    Tree after = ReadTree();
    // The same chain and number under the new name, the bytes unchanged.
    EXPECT_EQ(after[to].ulStartSector, before[from].ulStartSector) << c.pcWhat;
    EXPECT_EQ(after[to].ulFileNumber, before[from].ulFileNumber) << c.pcWhat;
    EXPECT_EQ(after[to].data, before[from].data) << c.pcWhat;
    ExpectSound(c.pcWhat);  // the check also holds every ".." to its parent
  }
}

TEST(Move, WhatItRefuses) {
  struct Case {
    const char* pcWhat;
    const char* pcFrom;
    const char* pcName;
    uint16_t bDir;
    // Resolved by Dir, which finds files too: "f" yields the start of a file's chain, to offer a
    // target that is no directory.
    const char* pcTo;
    const char* pcNew;
    uint8_t ucResult;
  };
  const Case cases[] = {
      {"a directory into itself", "", "a", 1, "a\\", "a", ZEM_TREE_INTO_ITSELF},
      {"a directory below itself", "", "a", 1, "a\\sub\\", "a", ZEM_TREE_INTO_ITSELF},
      {"a directory over a directory", "", "a", 1, "", "b", ZEM_TREE_EXISTS},
      {"no such file", "", "nope", 0, "", "g", ZEM_TREE_NOT_FOUND},
      {"a directory taken for a file", "", "a", 0, "", "g", ZEM_TREE_NOT_FOUND},
      {"into a file's chain", "a\\", "x", 0, "f", "g", ZEM_TREE_NOT_FOUND},
      {"a name of 18 bytes", "", "f", 0, "", "abcdefghijklmnopqr", ZEM_TREE_BAD_NAME},
      {"to the name of the link up", "", "f", 0, "a\\", "..", ZEM_TREE_BAD_NAME},
      {"the link up itself", "a\\", "..", 1, "b\\", "up", ZEM_TREE_BAD_NAME},
  };
  for (const Case& c : cases) {
    Fixture v;
    Bytes before = v.memory;
    EXPECT_EQ(ucZEMMove(&zemtest::stZEMTestVolume, Dir(c.pcFrom), c.pcName, c.bDir, Dir(c.pcTo), c.pcNew), c.ucResult)
        << c.pcWhat;
    // Compares the whole image byte by byte, free sectors and number table included, which is
    // stricter than comparing the paths.
    EXPECT_TRUE(v.memory == before) << c.pcWhat << ": nothing written";
  }
}

TEST(Move, AFileReplacesAFileAndItsChainIsGivenBack) {
  // Once within the same directory and once across directories.
  for (const char* pcTo : {"", "a\\"}) {
    Fixture v;
    if (*pcTo) {
      // MakeFile works in the current directory, so the victim for the second round needs a to be
      // current.
      ASSERT_TRUE(bZEMCdDir(&zemtest::stZEMTestVolume, "a"));
    }
    MakeFile("victim", SeededBytes(1200, 9));
    vZEMRootDir(&zemtest::stZEMTestVolume);
    Tree before = ReadTree();
    uint32_t ulOld = before[std::string(pcTo) + "victim"].ulStartSector;
    EXPECT_EQ(ucZEMMove(&zemtest::stZEMTestVolume, ZEM_NONE, "f", 0, Dir(pcTo), "victim"), ZEM_TREE_OK) << pcTo;
    Tree after = ReadTree();
    // Uses count because operator[] would add an empty node for the missing path.
    EXPECT_EQ(after.count("f"), 0u);
    EXPECT_EQ(after[std::string(pcTo) + "victim"].data, SeededBytes(100, 1));
    // 1200 bytes take three sectors (496, 496 and 208). The freed headers no longer link them, so
    // the loop steps by sector number and counts on the three lying side by side.
    for (uint32_t s = ulOld, i = 0; i < 3; ++i, ++s) EXPECT_TRUE(SectorErased(v.Sector(s))) << "sector " << s;
    ExpectSound(std::string("replace in '") + pcTo + "'");
  }
}

TEST(Move, AnOpenFileFollowsAndAnOpenTargetIsKept) {
  Fixture v;
  uint8_t h = ucZEMCreateFile(&zemtest::stZEMTestVolume, "open");
  ASSERT_NE(h, ZEM_NO_HANDLE);
  EXPECT_EQ(ucZEMMove(&zemtest::stZEMTestVolume, ZEM_NONE, "f", 0, ZEM_NONE, "open"), ZEM_TREE_BUSY);
  // The source may be open, unlike the target above. The handle stays in use, and the write and
  // close that follow must reach the entry in its new place.
  EXPECT_EQ(ucZEMMove(&zemtest::stZEMTestVolume, ZEM_NONE, "open", 0, Dir("b\\"), "moved"), ZEM_TREE_OK);
  Bytes data = SeededBytes(700, 3);
  vZEMWriteFile(&zemtest::stZEMTestVolume, h, data.data(), static_cast<uint16_t>(data.size()));
  vZEMCloseFile(&zemtest::stZEMTestVolume, h);
  EXPECT_EQ(ReadTree()["b\\moved"].data, data) << "close wrote the length into the moved entry";
  ExpectSound("after an open file moved");
}

TEST(Move, ADirectoryIntoAFullDirectory) {
  // b grows by a sector to take a; a's ".." then names b.
  Fixture v;
  ASSERT_TRUE(bZEMCdDir(&zemtest::stZEMTestVolume, "b"));
  // With "..", 14 files fill the 15 slots of b's one sector, so the next entry needs a second
  // sector.
  for (int i = 0; i < 14; ++i) MakeFile("e" + std::to_string(i), {});
  vZEMRootDir(&zemtest::stZEMTestVolume);
  EXPECT_EQ(ucZEMMove(&zemtest::stZEMTestVolume, ZEM_NONE, "a", 1, Dir("b\\"), "a"), ZEM_TREE_OK);
  uint32_t ulGrown = v.Sector(Dir("b\\")).stHeader.ulNextSector;
  // Must stop the test here, as ZEM_NONE is no sector that could be read below.
  ASSERT_NE(ulGrown, ZEM_NONE);
  EXPECT_STREQ(v.Sector(ulGrown).astEntries[0].acName, "a");
  ExpectSound("after the move into a grown directory");
}

// A volume of 64 sectors formatted for 10 files: one FFN table sector,
// 3968 numbers.
Bytes FewNumbers() {
  Bytes image(64 * ZEM_SECTOR_SIZE, 0xFF);
  bZEMSimOpenRam(&zemtest::stZEMTestStore, image.data(), 64);
  // The volume object is shared by the tests, so what an earlier one left in its info is cleared
  // before formatting.
  zemtest::stZEMTestVolume.stZEMInfo = ZEMInfo{};
  // Ten files are asked for, but the table comes in whole sectors: 496 payload bytes at one bit a
  // number make 3968.
  vZEMCreateFS(&zemtest::stZEMTestVolume, &zemtest::stZEMTestStore, 64, 10);
  // The store works directly on image's memory, so it is closed before the image is handed on.
  vZEMSimCloseMemory(&zemtest::stZEMTestStore);
  return image;
}

TEST(Reclaim, RestoresAVolumeThatRanOutOfNumbers) {
  RamVolume v(FewNumbers());
  // Every create takes a number and no kill gives one back: after the
  // table's 3968 numbers (one is the root's) no file can be made.
  ASSERT_TRUE(bZEMMkDir(&zemtest::stZEMTestVolume, "keep"));
  MakeFile("kept", SeededBytes(10, 4));
  uint32_t ulCycles = 0;
  for (;; ++ulCycles) {
    uint8_t h = ucZEMCreateFile(&zemtest::stZEMTestVolume, "tmp");
    if (h == ZEM_NO_HANDLE) break;
    vZEMCloseFile(&zemtest::stZEMTestVolume, h);
    ASSERT_TRUE(bZEMKillFile(&zemtest::stZEMTestVolume, "tmp"));
    v.Restart();  // the free-sector search finds the killed file's sector again
  }
  // The root, keep and kept hold three numbers, leaving 3965 rounds. A lower count would mean that
  // creating failed for some other reason, such as a lack of free sectors.
  EXPECT_EQ(ulCycles, 3968u - 3u);
  EXPECT_EQ(ulZEMReclaimFileNumbers(&zemtest::stZEMTestVolume, 0), ulCycles) << "counting";
  EXPECT_EQ(ucZEMCreateFile(&zemtest::stZEMTestVolume, "tmp"), ZEM_NO_HANDLE) << "counting gives nothing back";
  // With 1 the numbers are given back and their count returned; with 0 they are just counted, so
  // the next call finds none left.
  EXPECT_EQ(ulZEMReclaimFileNumbers(&zemtest::stZEMTestVolume, 1), ulCycles);
  EXPECT_EQ(ulZEMReclaimFileNumbers(&zemtest::stZEMTestVolume, 0), 0u);
  uint8_t h = ucZEMCreateFile(&zemtest::stZEMTestVolume, "new");
  ASSERT_NE(h, ZEM_NO_HANDLE);
  vZEMCloseFile(&zemtest::stZEMTestVolume, h);
  Tree t = ReadTree();
  // Had reclaim freed a number still in use, the new file could have been given it.
  EXPECT_NE(t["new"].ulFileNumber, t["keep\\"].ulFileNumber);
  EXPECT_NE(t["new"].ulFileNumber, t["kept"].ulFileNumber);
  ExpectSound("after reclaim");
}

TEST(Reclaim, KeepsNumbersThatStraySectorsAndEntriesCarry) {
  RamVolume v(FewNumbers());
  MakeFile("a", {});
  MakeFile("b", {});
  MakeFile("c", {});
  // Read before the damage, since c's start sector and a's number are needed after their entries
  // or chains are gone.
  Tree t = ReadTree();
  // A stray sector carrying b's number (its entry gone), and an entry
  // whose chain is gone carrying c's: neither number is free to give.
  ZEMFile stB = stZEMFindFile(&zemtest::stZEMTestVolume, zemtest::stZEMTestVolume.stZEMInfo.ulRootDirSector, "b", 0);
  // Takes out the entry alone; b's sector stays on the volume with its number.
  vZEMRemoveFileInDir(&zemtest::stZEMTestVolume, &stB);
  ZEMSector stFree;
  vZEMPrepareSector(&stFree, SECTOR_FREE, ZEM_NONE, ZEM_NONE, ZEM_NONE);
  // Overwrites c's single sector as free while its entry stays, so the entry alone carries the
  // number.
  vZEMWriteSector(&zemtest::stZEMTestVolume, &stFree, t["c"].ulStartSector);
  ASSERT_TRUE(bZEMKillFile(&zemtest::stZEMTestVolume, "a"));
  // The count shows that b's and c's numbers were kept. The volume is left damaged on purpose, so
  // this test does not end with ExpectSound.
  EXPECT_EQ(ulZEMReclaimFileNumbers(&zemtest::stZEMTestVolume, 1), 1u) << "a's number alone";
  ZEMSector stFFN = v.Sector(zemtest::stZEMTestVolume.stZEMInfo.ulFFNSector);
  // The table has a single sector, so searching this one covers the volume's numbers.
  uint32_t ulFree = ulZEMFindFreeFileNumberSector(0, &stFFN);
  EXPECT_EQ(ulFree, t["a"].ulFileNumber);
}
