// Two volumes in one process, each on a store of its own: every call works
// on the volume it is passed, so a tree copied from one to the other with
// both mounted side by side arrives whole, the source is not written, and
// neither volume's open files, current directory or free-sector cursor
// follow the other's.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "test_support.h"
#include "volume_check.h"
#include "zem.h"
#include "zem_check.h"
#include "zem_sim.h"
#include "zem_walk.h"

using namespace zemtest;

namespace {

// Sectors of each store: small, so that the two images are cheap to copy.
constexpr uint32_t kSectors = 2048;

// One mounted volume on a RAM store over memory of its own.
struct SideVolume {
  Bytes memory;
  ZEMStore stStore{};
  ZEMVolume stVol{};
  explicit SideVolume(const Bytes& image) : memory(image) {
    EXPECT_TRUE(bZEMSimOpenRam(&stStore, memory.data(), static_cast<uint32_t>(memory.size() / ZEM_SECTOR_SIZE)));
    vZEMMountFS(&stVol, &stStore);
  }
  ~SideVolume() { vZEMSimCloseMemory(&stStore); }
};

// The tree of the source: directories before what they hold.
struct Node {
  const char* pcDir;   // the directory, "" for the root, "a\\b" below
  const char* pcName;  // the entry
  bool bDirectory;
  uint32_t ulBytes;  // a file's length
};
constexpr Node kTree[] = {
    {"", "empty", false, 0},
    {"", "one", false, 1},
    {"", "docs", true, 0},
    {"docs", "full", false, ZEM_PAYLOAD_SIZE},  // exactly one sector
    {"docs", "long", false, 3 * ZEM_PAYLOAD_SIZE + 7},
    {"docs", "deep", true, 0},
    {"docs\\deep", "leaf", false, 5000},
};

uint32_t Seed(const Node& n) { return static_cast<uint32_t>(strlen(n.pcName) * 131 + n.ulBytes); }

// Make directory pcDir (a backslash path from the root) current.
bool Enter(ZEMVolume* pstVol, const std::string& sDir) {
  vZEMRootDir(pstVol);
  size_t at = 0;
  while (at < sDir.size()) {
    size_t end = sDir.find('\\', at);
    if (end == std::string::npos) end = sDir.size();
    if (!bZEMCdDir(pstVol, sDir.substr(at, end - at).c_str())) return false;
    at = end + 1;
  }
  return true;
}

void Build(ZEMVolume* pstVol) {
  for (const Node& n : kTree) {
    ASSERT_TRUE(Enter(pstVol, n.pcDir)) << n.pcDir;
    if (n.bDirectory) {
      ASSERT_TRUE(bZEMMkDir(pstVol, n.pcName)) << n.pcName;
      continue;
    }
    Bytes data = SeededBytes(n.ulBytes, Seed(n));
    uint8_t h = ucZEMCreateFile(pstVol, n.pcName);
    ASSERT_NE(h, ZEM_NO_HANDLE) << n.pcName;
    if (!data.empty()) vZEMWriteFile(pstVol, h, data.data(), static_cast<uint16_t>(data.size()));
    vZEMCloseFile(pstVol, h);
  }
  vZEMRootDir(pstVol);
}

std::string Name(const ZEMDirEntry& e) { return std::string(e.acName, strnlen(e.acName, sizeof e.acName)); }

// The whole content of a closed file of the current directory.
Bytes ReadAll(ZEMVolume* pstVol, const char* pcName) {
  uint8_t h = ucZEMOpenFile(pstVol, pcName);
  if (h == ZEM_NO_HANDLE) return {};
  Bytes data(ulZEMFileLength(pstVol, h));
  vZEMSeekBegin(pstVol, h);
  if (!data.empty()) vZEMReadFile(pstVol, h, data.data(), static_cast<uint16_t>(data.size()));
  vZEMCloseFile(pstVol, h);
  return data;
}

// Copy the directory that is current in pstFrom into the one current in
// pstTo, below it too, with both volumes open at once: each file is read
// from one and written to the other a piece at a time, its two handles
// open together.
void CopyTree(ZEMVolume* pstFrom, ZEMVolume* pstTo) {
  ZEMFile stFromDir = pstFrom->stCurrentDir;
  ZEMFile stToDir = pstTo->stCurrentDir;
  std::vector<ZEMDirEntry> vecEntries;
  ZEMDirWalk w;
  vZEMDirBegin(&w, stFromDir.ulStartSector);
  ZEMDirEntry e;
  while (bZEMDirNext(pstFrom, &w, &e))
    if (Name(e) != "..") vecEntries.push_back(e);
  for (const ZEMDirEntry& x : vecEntries) {
    std::string s = Name(x);
    if (x.ucType == SECTOR_DIRECTORY) {
      ASSERT_TRUE(bZEMMkDir(pstTo, s.c_str())) << s;
      ASSERT_TRUE(bZEMCdDir(pstFrom, s.c_str()));
      ASSERT_TRUE(bZEMCdDir(pstTo, s.c_str()));
      CopyTree(pstFrom, pstTo);
      pstFrom->stCurrentDir = stFromDir;
      pstTo->stCurrentDir = stToDir;
      continue;
    }
    uint8_t hIn = ucZEMOpenFile(pstFrom, s.c_str());
    uint8_t hOut = ucZEMCreateFile(pstTo, s.c_str());
    ASSERT_NE(hIn, ZEM_NO_HANDLE) << s;
    ASSERT_NE(hOut, ZEM_NO_HANDLE) << s;
    vZEMSeekBegin(pstFrom, hIn);
    uint8_t aucChunk[300];  // not a divisor of the payload: pieces straddle sectors
    for (uint32_t ulLeft = ulZEMFileLength(pstFrom, hIn); ulLeft > 0;) {
      uint16_t n = static_cast<uint16_t>(ulLeft < sizeof aucChunk ? ulLeft : sizeof aucChunk);
      vZEMReadFile(pstFrom, hIn, aucChunk, n);
      vZEMWriteFile(pstTo, hOut, aucChunk, n);
      ulLeft -= n;
    }
    vZEMCloseFile(pstTo, hOut);
    vZEMCloseFile(pstFrom, hIn);
  }
}

}  // namespace

TEST(TwoVolumes, ATreeCopiedFromOneToTheOtherArrivesWholeAndTheSourceIsNotWritten) {
  auto a = std::make_unique<SideVolume>(FormattedImage(kSectors));
  auto b = std::make_unique<SideVolume>(FormattedImage(kSectors));
  Build(&a->stVol);
  Bytes aBefore = a->memory;
  uint32_t ulWritesA = a->stStore.ulZEMSimWrites;

  CopyTree(&a->stVol, &b->stVol);

  EXPECT_EQ(a->stStore.ulZEMSimWrites, ulWritesA) << "the source was written";
  EXPECT_EQ(a->memory, aBefore);
  for (const Node& n : kTree) {
    for (SideVolume* v : {a.get(), b.get()}) {
      ASSERT_TRUE(Enter(&v->stVol, n.pcDir)) << n.pcDir;
      ZEMFile f = stZEMFindFile(&v->stVol, v->stVol.stCurrentDir.ulStartSector, n.pcName, n.bDirectory);
      EXPECT_NE(f.ulStartSector, ZEM_NONE) << n.pcName;
      if (!n.bDirectory) {
        EXPECT_EQ(ReadAll(&v->stVol, n.pcName), SeededBytes(n.ulBytes, Seed(n))) << n.pcName;
      }
    }
  }
  // The copy is a volume of its own, sound by the check and mounted again
  // from its bytes alone.
  EXPECT_EQ(UnsoundReport(b->memory), "");
  SideVolume c(b->memory);
  ASSERT_TRUE(Enter(&c.stVol, "docs\\deep"));
  EXPECT_EQ(ReadAll(&c.stVol, "leaf"), SeededBytes(5000, Seed(kTree[6])));
}

TEST(TwoVolumes, OpenFilesCurrentDirectoryAndCursorBelongToTheirVolume) {
  auto a = std::make_unique<SideVolume>(FormattedImage(kSectors));
  auto b = std::make_unique<SideVolume>(FormattedImage(kSectors));
  Build(&a->stVol);
  uint32_t ulCursorB = b->stVol.ulLastFreeSector;

  // The same first handle in each: one table per volume.
  uint8_t hA = ucZEMOpenFile(&a->stVol, "one");
  uint8_t hB = ucZEMCreateFile(&b->stVol, "one");
  ASSERT_NE(hA, ZEM_NO_HANDLE);
  EXPECT_EQ(hB, hA);
  // A kill is refused for a file open in its own volume only.
  vZEMCloseFile(&b->stVol, hB);
  EXPECT_EQ(bZEMKillFile(&a->stVol, "one"), 0) << "open in a";
  EXPECT_EQ(bZEMKillFile(&b->stVol, "one"), 1) << "a's open file is no file of b's";
  vZEMCloseFile(&a->stVol, hA);

  // A directory made current in a is not current in b.
  ASSERT_TRUE(bZEMCdDir(&a->stVol, "docs"));
  EXPECT_EQ(b->stVol.stCurrentDir.ulStartSector, ulZEMGetRootDirSector(&b->stVol));
  EXPECT_FALSE(bZEMCdDir(&b->stVol, "docs"));

  // a's writes moved a's cursor only (b wrote its one file and freed it).
  EXPECT_GT(a->stVol.ulLastFreeSector, ulCursorB + 1);
  EXPECT_LE(b->stVol.ulLastFreeSector, ulCursorB + 1);

  // Each listing goes to its own volume's sink.
  std::string sA, sB;
  auto toString = [](void* pContext, const char* pcText, size_t uBytes) {
    static_cast<std::string*>(pContext)->append(pcText, uBytes);
  };
  a->stVol.stPrint = ZEMPrint{toString, &sA};
  b->stVol.stPrint = ZEMPrint{toString, &sB};
  std::string sOut = CaptureStdout([&] {
    vZEMDir(&a->stVol);
    vZEMDir(&b->stVol);
  });
  EXPECT_EQ(sOut, "") << "a volume with a sink of its own prints nothing else";
  EXPECT_NE(sA.find(" full "), std::string::npos) << sA;
  EXPECT_EQ(sB.find(" full "), std::string::npos) << sB;
  EXPECT_EQ(sB, " File Name         Leng   Start \n\r--------------------------------\n\r");
}

// The check works on the store of the volume it is passed, whatever other
// store the process holds: each volume is judged by its own sectors, a
// sound one is not written, and the repair that extends an image cut short
// extends that volume's file and no other.
TEST(TwoVolumes, TheCheckJudgesAndMendsTheStoreOfTheVolumeItIsPassed) {
  static ZEMCheckWork stWork;  // 17 MiB: static, as the programs hold theirs
  auto a = std::make_unique<SideVolume>(FormattedImage(kSectors));
  Build(&a->stVol);
  TempDir dir;
  Bytes short8 = FormattedImage(kSectors);
  short8.resize(short8.size() - 8 * ZEM_SECTOR_SIZE);
  WriteFileBytes(dir.File("short.img"), short8);
  ZEMStore stFile{};
  ZEMVolume stShort{};
  ASSERT_TRUE(bZEMSimOpenFile(&stFile, dir.File("short.img").c_str(), 0));
  vZEMMountFS(&stShort, &stFile);
  uint32_t ulWritesA = a->stStore.ulZEMSimWrites;

  ZEMCheckResult r = stZEMCheckVolume(&a->stVol, &stWork, nullptr, ZEM_REPAIR_RECOVER);
  EXPECT_EQ(r.ucVerdict, ZEM_CHECK_SOUND);
  EXPECT_EQ(r.ulSectors, kSectors);
  EXPECT_EQ(r.ulFiles, 5u);
  EXPECT_EQ(r.ulDirectories, 3u);

  r = stZEMCheckVolume(&stShort, &stWork, nullptr, ZEM_REPAIR_RECOVER);
  EXPECT_EQ(r.ucVerdict, ZEM_CHECK_PROBLEMS);
  EXPECT_EQ(r.ulProblems, 1u) << "the missing sectors, and nothing else";
  EXPECT_EQ(stFile.ulNumSectors, kSectors);
  vZEMSimCloseMemory(&stFile);
  EXPECT_EQ(ReadFileBytes(dir.File("short.img")), FormattedImage(kSectors)) << "extended by erased sectors alone";
  EXPECT_EQ(a->stStore.ulZEMSimWrites, ulWritesA) << "the other volume was written";
}
