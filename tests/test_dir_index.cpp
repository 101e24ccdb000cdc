// The directory index changes which sectors a lookup or a create reads,
// never an answer or a write: each sequence of operations below runs on two
// copies of one small image, one volume walking its directories and one
// answering from the index, and after every operation the two results, the
// two images (byte for byte) and every lookup of every name in every
// directory of the sequence must agree.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "test_support.h"
#include "zem.h"
#include "zem_check.h"
#include "zem_index.h"
#include "zem_sim.h"
#include "zem_tree.h"

using namespace zemtest;

namespace {

// One volume on a RAM store over its own copy of an image.
struct Side {
  Bytes memory;
  ZEMStore stStore{};
  ZEMVolume stVol{};
  Side(const Bytes& image, bool bIndex) : memory(image) {
    EXPECT_TRUE(bZEMSimOpenRam(&stStore, memory.data(), static_cast<uint32_t>(memory.size() / ZEM_SECTOR_SIZE)));
    vZEMMountFS(&stVol, &stStore);
    stVol.bZEMDirIndex = bIndex ? 1 : 0;
  }
  ~Side() { vZEMSimCloseMemory(&stStore); }
  Side(const Side&) = delete;
  Side& operator=(const Side&) = delete;
};

enum class Kind { Create, Kill, MkDir, RmDir, Move, Whole, Replace };

// One operation: in directory pcDir (a backslash path from the root, ""
// for the root) on pcName; a move goes to pcTo under pcNewName.
struct Op {
  Kind eKind;
  const char* pcDir;
  const char* pcName;
  uint32_t ulBytes = 0;     // a created file's length
  bool bDirectory = false;  // a move's kind
  const char* pcTo = "";
  const char* pcNewName = "";
};

// The first sector of directory sDir, ZEM_NONE when there is none.
uint32_t DirOf(ZEMVolume* pstVol, const std::string& sDir) {
  uint32_t ulDir = pstVol->stZEMInfo.ulRootDirSector;
  size_t at = 0;
  while (at < sDir.size()) {
    size_t end = sDir.find('\\', at);
    if (end == std::string::npos) end = sDir.size();
    ZEMFile f = stZEMFindFile(pstVol, ulDir, sDir.substr(at, end - at).c_str(), 1);
    if (f.ulStartSector == ZEM_NONE) return ZEM_NONE;
    ulDir = f.ulStartSector;
    at = end + 1;
  }
  return ulDir;
}

// Carry out one operation; what it returned, as a number to compare.
int Apply(ZEMVolume* pstVol, const Op& op) {
  uint32_t ulDir = DirOf(pstVol, op.pcDir);
  if (ulDir == ZEM_NONE) return -1;
  pstVol->stCurrentDir = stEmptyFile;
  pstVol->stCurrentDir.ulStartSector = ulDir;
  Bytes data = SeededBytes(op.ulBytes, static_cast<uint32_t>(strlen(op.pcName)));
  switch (op.eKind) {
    case Kind::Create: {
      uint8_t h = ucZEMCreateFile(pstVol, op.pcName);
      if (h == ZEM_NO_HANDLE) return 0;
      if (!data.empty()) vZEMWriteFile(pstVol, h, data.data(), static_cast<uint16_t>(data.size()));
      vZEMCloseFile(pstVol, h);
      return 1;
    }
    case Kind::Whole:
    case Kind::Replace: {
      uint8_t h = op.eKind == Kind::Whole ? ucZEMCreateBegin(pstVol, op.pcName) : ucZEMReplaceBegin(pstVol, op.pcName);
      if (h == ZEM_NO_HANDLE) return 0;
      if (!data.empty()) vZEMWriteFile(pstVol, h, data.data(), static_cast<uint16_t>(data.size()));
      return 10 + bZEMReplaceCommit(pstVol, h);
    }
    case Kind::Kill: return bZEMKillFile(pstVol, op.pcName);
    case Kind::MkDir: return bZEMMkDir(pstVol, op.pcName);
    case Kind::RmDir: return 100 + ucZEMRemoveDir(pstVol, ulDir, op.pcName);
    case Kind::Move: {
      uint32_t ulTo = DirOf(pstVol, op.pcTo);
      if (ulTo == ZEM_NONE) return -2;
      return 200 + ucZEMMove(pstVol, ulDir, op.pcName, op.bDirectory, ulTo, op.pcNewName);
    }
  }
  return -3;
}

// Every directory and name a sequence mentions, with the extra names.
void Probes(const std::vector<Op>& ops, std::vector<std::string>* pvecDirs, std::vector<std::string>* pvecNames) {
  pvecDirs->assign({""});
  pvecNames->assign({"..", "", "lost+found", "abcdefghijklmnopqr"});
  for (const Op& op : ops) {
    for (const char* pc : {op.pcDir, op.pcTo}) pvecDirs->push_back(pc);
    for (const char* pc : {op.pcName, op.pcNewName}) pvecNames->push_back(pc);
    if (op.eKind == Kind::MkDir)
      pvecDirs->push_back(std::string(op.pcDir) + (op.pcDir[0] != '\0' ? "\\" : "") + op.pcName);
  }
}

// Every lookup of every probe, as the volume answers it.
std::string Lookups(ZEMVolume* pstVol, const std::vector<std::string>& vecDirs,
                    const std::vector<std::string>& vecNames) {
  std::string s;
  for (const std::string& sDir : vecDirs) {
    uint32_t ulDir = DirOf(pstVol, sDir);
    s += "[" + sDir + "] " + std::to_string(ulDir) + "\n";
    if (ulDir == ZEM_NONE) continue;
    for (const std::string& sName : vecNames)
      for (uint16_t b = 0; b < 2; ++b)
        s += sName + (b ? "/ " : " ") + Show(stZEMFindFile(pstVol, ulDir, sName.c_str(), b)) + "\n";
  }
  return s;
}

// Run the sequence on both sides, comparing after every operation.
void RunBoth(const std::vector<Op>& ops, Side* pstWalked, Side* pstIndexed) {
  std::vector<std::string> vecDirs, vecNames;
  Probes(ops, &vecDirs, &vecNames);
  for (size_t i = 0; i < ops.size(); ++i) {
    SCOPED_TRACE("operation " + std::to_string(i) + " on " + ops[i].pcName);
    EXPECT_EQ(Apply(&pstWalked->stVol, ops[i]), Apply(&pstIndexed->stVol, ops[i]));
    ASSERT_TRUE(pstWalked->memory == pstIndexed->memory) << "the images differ";
    ASSERT_EQ(Lookups(&pstWalked->stVol, vecDirs, vecNames), Lookups(&pstIndexed->stVol, vecDirs, vecNames));
  }
}

// n operations of one kind on names pcPrefix0, pcPrefix1, ...
std::vector<Op> Many(Kind eKind, const char* pcDir, const char* pcPrefix, int iFrom, int iTo, uint32_t ulBytes = 0) {
  static std::vector<std::string> vecNames;  // kept: the ops point into it
  vecNames.reserve(100000);
  std::vector<Op> ops;
  for (int i = iFrom; i < iTo; ++i) {
    vecNames.push_back(std::string(pcPrefix) + std::to_string(i));
    ops.push_back(Op{eKind, pcDir, vecNames.back().c_str(), ulBytes});
  }
  return ops;
}

std::vector<Op> Join(std::initializer_list<std::vector<Op>> parts) {
  std::vector<Op> ops;
  for (const std::vector<Op>& p : parts) ops.insert(ops.end(), p.begin(), p.end());
  return ops;
}

struct Sequence {
  const char* pcName;
  uint32_t ulSectors;  // of the formatted image
  std::vector<Op> ops;
};

std::vector<Sequence> Sequences() {
  return {
      {"CreatesKillsAndCreatesInTheFreedSlots", 256,
       Join({Many(Kind::Create, "", "f", 0, 8, 700),
             {{Kind::Kill, "", "f1"},
              {Kind::Kill, "", "f5"},
              {Kind::Kill, "", "f1"},
              {Kind::Create, "", "n", 3},
              {Kind::Create, "", "m", 600},
              {Kind::Create, "", "o"},
              {Kind::Create, "", "f0"}}})},
      {"ADirectoryGrownPastASector", 256,
       Join({{{Kind::MkDir, "", "big"}},
             Many(Kind::Create, "big", "e", 0, 40),
             {{Kind::Kill, "big", "e3"},
              {Kind::Kill, "big", "e20"},
              {Kind::Kill, "big", "e39"},
              {Kind::Create, "big", "again"},
              {Kind::Create, "big", "second"},
              {Kind::Create, "big", "third"},
              {Kind::Create, "big", "fourth"},
              {Kind::Whole, "big", "whole", 1000},
              {Kind::Replace, "big", "e7", 30}}})},
      {"NamesThatDifferInOneByte",
       256,
       {{Kind::Create, "", "abcdefghijklmnopq"},
        {Kind::Create, "", "abcdefghijklmnopr"},
        {Kind::Create, "", "abcdefghijklmnop"},
        {Kind::Create, "", "a"},
        {Kind::Create, "", "b"},
        {Kind::Create, "", "A"},
        {Kind::Kill, "", "abcdefghijklmnopq"},
        {Kind::Create, "", "abcdefghijklmnopp"},
        // 18 bytes: entered as its first 17, beside the 17-byte name of them.
        {Kind::Create, "",
         "abcdefghijklmnopr"
         "x"},
        {Kind::Kill, "", "abcdefghijklmnopr"},
        {Kind::Kill, "", "abcdefghijklmnopr"},
        {Kind::Kill, "", "abcdefghijklmnopr"}}},
      {"AFileAndADirectoryOfOneName",
       256,
       {{Kind::MkDir, "", "x"},
        {Kind::Create, "", "x", 10},
        {Kind::MkDir, "", "x"},
        {Kind::Create, "x", "x"},
        {Kind::Kill, "", "x"},
        {Kind::Create, "x", "y"},
        {Kind::Kill, "x", "x"},
        {Kind::Kill, "x", "y"},
        {Kind::RmDir, "", "x"},
        {Kind::Create, "", "x"},
        {Kind::MkDir, "", "x"}}},
      {"MkDirRmDirAndRename",
       256,
       {{Kind::MkDir, "", "d"},
        {Kind::MkDir, "", "e"},
        {Kind::Create, "", "f", 2000},
        {Kind::Create, "d", "g"},
        {Kind::Kill, "", "zz"},
        {Kind::Move, "", "f", 0, false, "d", "f2"},
        {Kind::Move, "d", "g", 0, false, "d", "h"},
        {Kind::Move, "d", "f2", 0, false, "d", "h"},  // over a file of the name
        {Kind::Move, "", "d", 0, true, "e", "d"},
        {Kind::RmDir, "", "e"},
        {Kind::Kill, "e\\d", "h"},
        {Kind::RmDir, "e", "d"},
        {Kind::RmDir, "", "e"},
        {Kind::MkDir, "", "e"},
        {Kind::Create, "e", "h"},
        {Kind::Move, "", "e", 0, true, "", "renamed"},
        {Kind::Move, "renamed", "h", 0, false, "", "h"}}},
      // 19..63 free: the volume fills with the root's growth on the way.
      {"AFullVolume", 64,
       Join({Many(Kind::Create, "", "p", 0, 30, 500),
             {{Kind::MkDir, "", "late"},
              {Kind::Create, "late", "q"},
              {Kind::Kill, "", "p4"},
              {Kind::Kill, "", "p20"},
              {Kind::Create, "", "r", 100},
              {Kind::Create, "", "s", 100},
              {Kind::Create, "", "t"}}})},
  };
}

class DirIndexSequence : public testing::TestWithParam<size_t> {};

TEST_P(DirIndexSequence, AnswersAndImagesAreTheWalksOnes) {
  const Sequence q = Sequences()[GetParam()];
  Bytes image = FormattedImage(q.ulSectors);
  Side walked(image, false), indexed(image, true);
  RunBoth(q.ops, &walked, &indexed);
  // The index answered: it holds the root at least.
  EXPECT_GT(indexed.stVol.stDirIndex.uiDirsHeld, 0u);
  EXPECT_EQ(walked.stVol.stDirIndex.uiDirsHeld, 0u);
}

INSTANTIATE_TEST_SUITE_P(Sequences, DirIndexSequence, testing::Range<size_t>(0, 6),
                         [](const testing::TestParamInfo<size_t>& i) { return Sequences()[i.param].pcName; });

// A directory of ulCount file entries crafted straight into the image, its
// chain growing from ulFirst (a directory sector there already, whose slots
// it fills from the first) through the sectors from *pulNextFree on. The
// entries name no chain of theirs (start sector 1, whose number is never
// theirs): enough to be looked up, killed and replaced by creates.
void CraftDir(Bytes& image, uint32_t ulFirst, uint32_t ulCount, const std::string& sPrefix, uint32_t* pulNextFree,
              uint32_t* pulNumber) {
  uint32_t ulSector = ulFirst;
  uint32_t ulPlace = 0;
  uint8_t ucSlot = 0;
  ZEMSector* pst = &SectorIn(image, ulSector);
  while (ucSlot < ZEM_DIR_ENTRIES && pst->astEntries[ucSlot].ucType != SECTOR_FREE) ++ucSlot;
  for (uint32_t i = 0; i < ulCount; ++i) {
    if (ucSlot == ZEM_DIR_ENTRIES) {
      uint32_t ulNew = (*pulNextFree)++;
      pst->stHeader.ulNextSector = ulNew;
      ulSector = ulNew;
      pst = &SectorIn(image, ulSector);
      vZEMPrepareSector(pst, SECTOR_DIRECTORY, 0, ++ulPlace, ZEM_NONE);
      ucSlot = 0;
    }
    ZEMFile f = stEmptyFile;
    f.ulFileNumber = (*pulNumber)++;
    f.ulStartSector = 1;
    vZEMSetDirEntry(pst, ucSlot++, f, (sPrefix + std::to_string(i)).c_str(), 0);
  }
}

// A directory beyond the name table is walked, and one beside another that
// fills the tables evicts it: the answers stay the walk's.
TEST(DirIndex, DirectoriesTheTablesCannotHoldAreWalked) {
  struct Case {
    const char* pcName;
    uint32_t ulRoot, ulSub;  // crafted entries of the root and of directory "sub"
    uint8_t ucRootState;     // what the index holds of the root at the end
  };
  const Case kCases[] = {
      {"RootBeyondTheTables", ZEM_INDEX_NAMES + 20, 10, ZEM_INDEX_WALK},
      {"TwoThatDoNotFitTogether", ZEM_INDEX_NAMES / 2 + 500, ZEM_INDEX_NAMES / 2 + 500, ZEM_INDEX_UNUSED},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pcName);
    Bytes image = FormattedImage(4096);
    const uint32_t ulRoot = 18;
    // "sub": a directory of its own ".." and the crafted entries.
    uint32_t ulSub = ZEM_NONE;
    {
      Side v(image, false);
      ASSERT_TRUE(bZEMMkDir(&v.stVol, "sub"));
      ulSub = stZEMFindFile(&v.stVol, ulRoot, "sub", 1).ulStartSector;
      image = v.memory;
    }
    uint32_t ulNext = ulSub + 1;
    uint32_t ulNumber = 100000;  // numbers no created file gets
    CraftDir(image, ulRoot, c.ulRoot, "r", &ulNext, &ulNumber);
    CraftDir(image, ulSub, c.ulSub, "s", &ulNext, &ulNumber);
    std::vector<Op> ops = {{Kind::Create, "", "new0"},     {Kind::Create, "sub", "new1"},
                           {Kind::Kill, "", "r7"},         {Kind::Kill, "sub", "s7"},
                           {Kind::Create, "", "new2"},     {Kind::Create, "sub", "new3", 900},
                           {Kind::Create, "", "r7"},       {Kind::Kill, "sub", "new1"},
                           {Kind::MkDir, "sub", "deeper"}, {Kind::Create, "sub\\deeper", "leaf"},
                           {Kind::Kill, "", "new0"},       {Kind::Create, "", "new4"}};
    Side walked(image, false), indexed(image, true);
    RunBoth(ops, &walked, &indexed);
    // Far names of both, last in their chains.
    std::vector<std::string> vecNames = {"r" + std::to_string(c.ulRoot - 1), "s" + std::to_string(c.ulSub - 1)};
    ASSERT_EQ(Lookups(&walked.stVol, {"", "sub"}, vecNames), Lookups(&indexed.stVol, {"", "sub"}, vecNames));
    uint8_t ucRoot = ZEM_INDEX_UNUSED;
    for (const ZEMIndexDir& d : indexed.stVol.stDirIndex.astDirs)
      if (d.ucState != ZEM_INDEX_UNUSED && d.ulFirst == ulRoot) ucRoot = d.ucState;
    EXPECT_EQ(ucRoot, c.ucRootState);
  }
}

// Repair mends directories through the volume (and mounts it again): an
// entry it adds (lost+found, and the orphan in it) is found at once by the
// volume that had looked for it, as by one that walks.
TEST(DirIndex, LookupsAfterARepairSeeWhatItMended) {
  Bytes image = FormattedImage(256);
  {
    Side v(image, false);
    for (const char* pc : {"keep", "orphan", "other"}) {
      uint8_t h = ucZEMCreateFile(&v.stVol, pc);
      ASSERT_NE(h, ZEM_NO_HANDLE);
      Bytes data = SeededBytes(800, 3);
      vZEMWriteFile(&v.stVol, h, data.data(), static_cast<uint16_t>(data.size()));
      vZEMCloseFile(&v.stVol, h);
    }
    image = v.memory;
  }
  // The entry of "orphan" freed behind the file system: its chain is left.
  ZEMSector& stRoot = SectorIn(image, 18);
  ASSERT_EQ(std::string(stRoot.astEntries[1].acName), "orphan");
  memset(&stRoot.astEntries[1], ZEM_ERASED, sizeof(ZEMDirEntry));
  static ZEMCheckWork stWork;
  for (uint16_t uiMode : {ZEM_REPAIR_RECOVER, ZEM_REPAIR_DISCARD}) {
    SCOPED_TRACE(uiMode);
    Side indexed(image, true);
    uint32_t ulRoot = indexed.stVol.stZEMInfo.ulRootDirSector;
    ASSERT_EQ(stZEMFindFile(&indexed.stVol, ulRoot, "lost+found", 1).ulStartSector, ZEM_NONE);
    ASSERT_NE(stZEMFindFile(&indexed.stVol, ulRoot, "other", 0).ulStartSector, ZEM_NONE);
    ZEMCheckResult r = stZEMCheckVolume(&indexed.stVol, &stWork, nullptr, uiMode);
    EXPECT_GT(r.ulRepairs, 0u);
    Side walked(indexed.memory, false);
    std::vector<std::string> vecNames = {"lost+found", "keep", "orphan", "other", "..", "x"};
    std::vector<std::string> vecDirs = {"", "lost+found"};
    std::string sWalked = Lookups(&walked.stVol, vecDirs, vecNames);
    EXPECT_EQ(Lookups(&indexed.stVol, vecDirs, vecNames), sWalked);
    bool bFound = stZEMFindFile(&indexed.stVol, ulRoot, "lost+found", 1).ulStartSector != ZEM_NONE;
    EXPECT_EQ(bFound, uiMode == ZEM_REPAIR_RECOVER);
  }
}

// A write that goes around the volume leaves the index behind until it is
// dropped; after the drop the volume answers as the media say.
TEST(DirIndex, ADropForgetsWhatWritesAroundTheVolumeChanged) {
  Bytes image = FormattedImage(256);
  Side indexed(image, true);
  uint32_t ulRoot = indexed.stVol.stZEMInfo.ulRootDirSector;
  vZEMCloseFile(&indexed.stVol, ucZEMCreateFile(&indexed.stVol, "a"));
  ASSERT_EQ(stZEMFindFile(&indexed.stVol, ulRoot, "b", 0).ulStartSector, ZEM_NONE);
  // "a" becomes "b" in its slot, written straight to the store.
  ZEMSector st;
  vZEMSimReadSector(&indexed.stStore, &st, ulRoot);
  st.astEntries[0].acName[0] = 'b';
  vZEMSimWriteSector(&indexed.stStore, &st, ulRoot);
  vZEMDropDirIndex(&indexed.stVol);
  EXPECT_NE(stZEMFindFile(&indexed.stVol, ulRoot, "b", 0).ulStartSector, ZEM_NONE);
  EXPECT_EQ(stZEMFindFile(&indexed.stVol, ulRoot, "a", 0).ulStartSector, ZEM_NONE);
  // So does mounting again.
  st.astEntries[0].acName[0] = 'c';
  vZEMSimWriteSector(&indexed.stStore, &st, ulRoot);
  vZEMMountFS(&indexed.stVol, &indexed.stStore);
  indexed.stVol.bZEMDirIndex = 1;
  EXPECT_NE(stZEMFindFile(&indexed.stVol, ulRoot, "c", 0).ulStartSector, ZEM_NONE);
  EXPECT_EQ(stZEMFindFile(&indexed.stVol, ulRoot, "b", 0).ulStartSector, ZEM_NONE);
}

// Damaged directories, seeded: a small tree made through the volume, then
// directory sectors crafted into the shapes a power cut or a bad device
// leaves (a link into the middle of another directory's chain, two
// directories sharing a sector, a loop back through a first sector, a
// changed index, an entry whose start is a directory sector, one name in
// two slots), then random operations and repairs on both sides.
namespace damaged {

// The root comes up most, so that it grows past a sector.
const char* const kDirs[] = {"", "", "", "d", "d\\e", "f"};
// Enough names that directories grow past a sector and shrink again, with
// names one byte apart and one equal to another after truncation.
const char* const kNames[] = {"a",
                              "b",
                              "d",
                              "e",
                              "f",
                              "g",
                              "h",
                              "i",
                              "j",
                              "k",
                              "l",
                              "m",
                              "n",
                              "o",
                              "p",
                              "q",
                              "r",
                              "s",
                              "t",
                              "u",
                              "v",
                              "w",
                              "x",
                              "y",
                              "z",
                              "0",
                              "1",
                              "2",
                              "3",
                              "abcdefghijklmnopq",
                              "abcdefghijklmnopr",
                              "abcdefghijklmnopqx"};  // 18 bytes: entered as its first 17
constexpr uint32_t kSectors = 160;                    // of each seed's image

// The next number of a seeded sequence (xorshift32).
uint32_t ulNext(uint32_t* pulState) {
  uint32_t x = *pulState;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return *pulState = x;
}

template <typename T, size_t N>
const T& Pick(const T (&a)[N], uint32_t* pulState) {
  return a[ulNext(pulState) % N];
}

Op RandomOp(uint32_t* pul) {
  Op op{Kind::Create, Pick(kDirs, pul), Pick(kNames, pul)};
  switch (ulNext(pul) % 10) {
    case 0: op.eKind = Kind::Kill; break;
    case 1: op.eKind = Kind::MkDir; break;
    case 2: op.eKind = Kind::RmDir; break;
    case 3:
      op.eKind = Kind::Move;
      op.bDirectory = ulNext(pul) % 2 != 0;
      op.pcTo = Pick(kDirs, pul);
      op.pcNewName = Pick(kNames, pul);
      break;
    case 4: op.eKind = Kind::Replace; break;
    default: break;
  }
  static const uint32_t kBytes[] = {0, 10, 496, 497, 1500};
  op.ulBytes = Pick(kBytes, pul);
  return op;
}

// One crafted fault in a directory sector of the image.
void Damage(Bytes& image, uint32_t* pul) {
  std::vector<uint32_t> vecDirs;
  for (uint32_t s = 0; s < kSectors; ++s)
    if (SectorIn(image, s).stHeader.ucType == SECTOR_DIRECTORY) vecDirs.push_back(s);
  ZEMSector& st = SectorIn(image, vecDirs[ulNext(pul) % vecDirs.size()]);
  uint32_t ulOther = vecDirs[ulNext(pul) % vecDirs.size()];
  ZEMDirEntry& e = st.astEntries[ulNext(pul) % ZEM_DIR_ENTRIES];
  switch (ulNext(pul) % 6) {
    case 0: st.stHeader.ulNextSector = ulOther; break;
    case 1: st.stHeader.ulIndex = ulNext(pul) % 4; break;
    case 2:
      if (e.ucType != SECTOR_FREE) e.ulStartSector = ulOther;
      break;
    case 3:
      st.stHeader.ulNextSector = ulOther;
      st.stHeader.ulIndex = ulNext(pul) % 3;
      SectorIn(image, ulOther).stHeader.ulIndex = ulNext(pul) % 3;
      break;
    case 4: SectorIn(image, ulOther) = st; break;
    default: st.astEntries[ulNext(pul) % ZEM_DIR_ENTRIES] = e; break;
  }
}

}  // namespace damaged

TEST(DirIndex, DamagedDirectoriesGiveTheWalksAnswers) {
  using namespace damaged;
  std::vector<Op> vecProbeOps;
  for (const char* pcName : kNames) vecProbeOps.push_back(Op{Kind::Create, "", pcName});
  std::vector<std::string> vecDirs, vecNames;
  Probes(vecProbeOps, &vecDirs, &vecNames);
  vecDirs = {"", "d", "d\\e", "f", "d\\e\\a", "a"};
  static ZEMCheckWork stWork;
  for (uint32_t ulSeed = 1; ulSeed <= 60; ++ulSeed) {
    SCOPED_TRACE("seed " + std::to_string(ulSeed));
    uint32_t ul = ulSeed * 2654435761u;
    Bytes image = FormattedImage(kSectors);
    {
      Side v(image, false);
      for (const Op& op : std::vector<Op>{{Kind::MkDir, "", "d"}, {Kind::MkDir, "d", "e"}, {Kind::MkDir, "", "f"}})
        Apply(&v.stVol, op);
      for (int i = 0; i < 80; ++i) Apply(&v.stVol, RandomOp(&ul));
      image = v.memory;
    }
    for (uint32_t n = 1 + ulNext(&ul) % 3; n > 0; --n) Damage(image, &ul);
    Side walked(image, false), indexed(image, true);
    for (int i = 0; i < 40; ++i) {
      Op op = RandomOp(&ul);
      SCOPED_TRACE("operation " + std::to_string(i) + " on " + op.pcDir + "\\" + op.pcName);
      if (ulNext(&ul) % 20 == 0) {
        ZEMCheckResult rWalked = stZEMCheckVolume(&walked.stVol, &stWork, nullptr, ZEM_REPAIR_RECOVER);
        ZEMCheckResult rIndexed = stZEMCheckVolume(&indexed.stVol, &stWork, nullptr, ZEM_REPAIR_RECOVER);
        EXPECT_EQ(rWalked.ulRepairs, rIndexed.ulRepairs);
      } else {
        EXPECT_EQ(Apply(&walked.stVol, op), Apply(&indexed.stVol, op));
      }
      ASSERT_TRUE(walked.memory == indexed.memory) << "the images differ";
      ASSERT_EQ(Lookups(&walked.stVol, vecDirs, vecNames), Lookups(&indexed.stVol, vecDirs, vecNames));
    }
  }
}

}  // namespace
