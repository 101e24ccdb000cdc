// What a write tells its caller: every result that the store's sector write
// and the file system's append can give, each on a small volume of its own,
// with what the write left behind. A write that fails stores nothing the
// record does not count, and one refused before it started changes no byte.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "store_backend.h"
#include "test_support.h"
#include "zem.h"
#include "zem_sim.h"

using namespace zemtest;

namespace {

// Sectors of the volumes below: the root at 18 (the console's 65535 file
// numbers), so 46 sectors for files.
constexpr uint32_t kSectors = 64;
// A volume of 21 sectors has the root and two sectors for files: a new
// file's first and one more, 992 bytes in all.
constexpr uint32_t kTiny = 21;

// One mounted volume with a store of its own: a RAM store, or a scratch
// image file opened as the tools open one (bReadOnly: for reading only).
struct Side {
  TempDir dir;
  std::string sPath;
  Bytes memory;
  ZEMStore stStore{};
  ZEMVolume stVol{};
  explicit Side(uint32_t ulSectors) : memory(FormattedImage(ulSectors)) {
    EXPECT_TRUE(bZEMSimOpenRam(&stStore, memory.data(), ulSectors));
    vZEMMountFS(&stVol, &stStore);
  }
  Side(const Bytes& image, bool bReadOnly) : sPath(dir.File("store.img")) {
    WriteFileBytes(sPath, image);
    EXPECT_TRUE(bZEMSimOpenFile(&stStore, sPath.c_str(), bReadOnly));
    vZEMMountFS(&stVol, &stStore);
  }
  ~Side() { vZEMSimCloseMemory(&stStore); }
  Bytes Image() const { return sPath.empty() ? memory : ReadFileBytes(sPath); }
};

// The file "f" made with uiBytes bytes and closed.
void MakeFile(Side& s, uint16_t uiBytes) {
  uint8_t h = ucZEMCreateFile(&s.stVol, "f");
  ASSERT_NE(h, ZEM_NO_HANDLE);
  Bytes b = SeededBytes(uiBytes, 3);
  ASSERT_EQ(resZEMWriteFile(&s.stVol, h, b.data(), uiBytes), ZEM_OK);
  vZEMCloseFile(&s.stVol, h);
}

// Make the host refuse every write of the image file: the store goes on
// through pread and pwrite, on a descriptor opened for reading only.
void FailTheHost(Side& s) {
  vZEMUnmap(&s.stStore);
  s.stStore.pstOps = &stZEMPreadOps;
  s.stStore.pucZEMSimViews = nullptr;
  int iReadOnly = open(s.sPath.c_str(), O_RDONLY);
  ASSERT_GE(iReadOnly, 0);
  ASSERT_GE(dup2(iReadOnly, s.stStore.iFd), 0);
  close(iReadOnly);
}

// One way to arrive at a write: the side it runs on and the handle it
// writes through (a volume made here, then changed as the case needs).
struct Arranged {
  std::unique_ptr<Side> pstSide;
  uint8_t ucHandle = ZEM_NO_HANDLE;
};

Arranged NewFileOn(std::unique_ptr<Side> pstSide) {
  Arranged a{std::move(pstSide)};
  a.ucHandle = ucZEMCreateFile(&a.pstSide->stVol, "f");
  EXPECT_NE(a.ucHandle, ZEM_NO_HANDLE);
  return a;
}

Arranged NewFile() { return NewFileOn(std::make_unique<Side>(kSectors)); }
Arranged OnTinyVolume() { return NewFileOn(std::make_unique<Side>(kTiny)); }
Arranged NoHandleOpen() { return {std::make_unique<Side>(kSectors), 7}; }
Arranged TheNoHandle() { return {std::make_unique<Side>(kSectors), ZEM_NO_HANDLE}; }

Arranged Locked() {
  Arranged a = NewFile();
  a.pstSide->stVol.stFiles[a.ucHandle].ucLocked = 1;
  return a;
}

// 600 bytes, then the position back at the first.
Arranged AtTheStart() {
  Arranged a = NewFile();
  Bytes b = SeededBytes(600, 5);
  EXPECT_EQ(resZEMWriteFile(&a.pstSide->stVol, a.ucHandle, b.data(), 600), ZEM_OK);
  vZEMSeekBegin(&a.pstSide->stVol, a.ucHandle);
  return a;
}

// A file of two sectors whose entry says 10 bytes, as a file left open at a
// restart keeps its older length: its end is in its first sector, its chain
// runs on into the second.
Arranged EntryShorterThanChain() {
  auto pstSide = std::make_unique<Side>(kSectors);
  MakeFile(*pstSide, 600);
  ZEMFile stShort = stZEMFindFile(&pstSide->stVol, ulZEMGetRootDirSector(&pstSide->stVol), "f", 0);
  stShort.ulLength = 10;
  vZEMUpdateFileLengthInDir(&pstSide->stVol, &stShort);
  Arranged a{std::move(pstSide)};
  a.ucHandle = ucZEMOpenFile(&a.pstSide->stVol, "f");
  EXPECT_NE(a.ucHandle, ZEM_NO_HANDLE);
  return a;
}

// The file opened to append to on an image opened for reading only.
Arranged ReadOnlyImage() {
  Bytes image;
  {
    Side s(kSectors);
    MakeFile(s, 100);
    image = s.memory;
  }
  Arranged a{std::make_unique<Side>(image, true)};
  a.ucHandle = ucZEMOpenFile(&a.pstSide->stVol, "f");
  EXPECT_NE(a.ucHandle, ZEM_NO_HANDLE);
  return a;
}

Arranged StoreClosed() {
  Arranged a = NewFile();
  vZEMSimCloseMemory(&a.pstSide->stStore);
  return a;
}

Arranged HostRefuses() {
  Arranged a = NewFileOn(std::make_unique<Side>(FormattedImage(kSectors), false));
  FailTheHost(*a.pstSide);
  return a;
}

struct WriteCase {
  const char* pcName;
  Arranged (*pfArrange)();
  uint16_t uiCount;       // bytes written
  ZEMResult resWant;      // what the write says
  uint32_t ulStoredWant;  // bytes of them that the file holds after
};

const WriteCase kWrites[] = {
    {"AllStored", NewFile, 1200, ZEM_OK, 1200},
    {"NothingAsked", NewFile, 0, ZEM_OK, 0},
    {"VolumeFills", OnTinyVolume, 1200, ZEM_NO_SECTOR, 2 * ZEM_PAYLOAD_SIZE},
    {"SlotNotOpen", NoHandleOpen, 10, ZEM_BAD_HANDLE, 0},
    {"NoHandle", TheNoHandle, 10, ZEM_BAD_HANDLE, 0},
    {"RecordLocked", Locked, 10, ZEM_LOCKED, 0},
    {"PositionNotAtEnd", AtTheStart, 10, ZEM_NOT_AT_END, 0},
    {"EntryShorterThanChain", EntryShorterThanChain, 10, ZEM_DAMAGED, 0},
    {"ImageReadOnly", ReadOnlyImage, 10, ZEM_READ_ONLY, 0},
    {"StoreClosed", StoreClosed, 10, ZEM_STORE_CLOSED, 0},
    {"HostFailsTheWrite", HostRefuses, 1200, ZEM_HOST_FAILED, 0},
};

class WriteResult : public ::testing::TestWithParam<WriteCase> {};

}  // namespace

// The result says why, the record counts what the chain holds, and a write
// refused before it began leaves the image as it was.
TEST_P(WriteResult, SaysWhyAndCountsOnlyWhatIsStored) {
  const WriteCase& c = GetParam();
  Arranged a = c.pfArrange();
  Side& s = *a.pstSide;
  uint32_t ulBefore = ulZEMFileLength(&s.stVol, a.ucHandle);
  Bytes imageBefore = s.Image();
  Bytes data = SeededBytes(c.uiCount, 11);

  EXPECT_EQ(resZEMWriteFile(&s.stVol, a.ucHandle, data.data(), c.uiCount), c.resWant);
  EXPECT_EQ(ulZEMFileLength(&s.stVol, a.ucHandle) - ulBefore, c.ulStoredWant);
  if (c.ulStoredWant == 0 && c.resWant != ZEM_OK) {
    EXPECT_EQ(s.Image(), imageBefore);
  }
  if (c.ulStoredWant == 0 || s.stStore.ucZEMMemState != 1) return;
  // What was counted is there, byte for byte, after a restart.
  vZEMCloseFile(&s.stVol, a.ucHandle);
  vZEMMountFS(&s.stVol, &s.stStore);
  uint8_t h = ucZEMOpenFile(&s.stVol, "f");
  ASSERT_NE(h, ZEM_NO_HANDLE);
  ASSERT_EQ(ulZEMFileLength(&s.stVol, h), c.ulStoredWant);
  Bytes back(c.ulStoredWant);
  vZEMSeekBegin(&s.stVol, h);
  vZEMReadFile(&s.stVol, h, back.data(), static_cast<uint16_t>(back.size()));
  EXPECT_EQ(back, Bytes(data.begin(), data.begin() + c.ulStoredWant));
}

INSTANTIATE_TEST_SUITE_P(Cases, WriteResult, ::testing::ValuesIn(kWrites),
                         [](const testing::TestParamInfo<WriteCase>& i) { return std::string(i.param.pcName); });

// The store's own results, on a file image: each refusal leaves the image
// as it was, and a write that the power cut drops says ZEM_OK, as the
// program on the device would never hear otherwise.
TEST(StoreWriteResult, EachRefusalByItsReason) {
  Side s(FormattedImage(kSectors), false);
  ZEMSector st;
  vZEMPrepareSector(&st, SECTOR_FILE, 9, 0, ZEM_NONE);
  Bytes image = s.Image();

  EXPECT_EQ(resZEMSimWriteSector(&s.stStore, &st, kSectors), ZEM_OUT_OF_RANGE);
  vZEMSimSetPowerCut(&s.stStore, 1, 0, ZEM_TEAR_OLD);
  EXPECT_EQ(resZEMSimWriteSector(&s.stStore, &st, 40), ZEM_OK);
  EXPECT_EQ(s.stStore.bZEMSimPowerCut, 1);
  vZEMSimSetPowerCut(&s.stStore, 0, 0, ZEM_TEAR_OLD);
  EXPECT_EQ(s.Image(), image);

  FailTheHost(s);
  EXPECT_EQ(resZEMSimWriteSector(&s.stStore, &st, 40), ZEM_HOST_FAILED);
  EXPECT_EQ(s.Image(), image);
  vZEMSimCloseMemory(&s.stStore);
  EXPECT_EQ(resZEMSimWriteSector(&s.stStore, &st, 40), ZEM_STORE_CLOSED);

  ASSERT_TRUE(bZEMSimOpenFile(&s.stStore, s.sPath.c_str(), 1));
  EXPECT_EQ(resZEMSimWriteSector(&s.stStore, &st, 40), ZEM_READ_ONLY);
  EXPECT_EQ(s.Image(), image);

  ASSERT_TRUE(bZEMSimOpenFile(&s.stStore, s.sPath.c_str(), 0));
  EXPECT_EQ(resZEMSimWriteSector(&s.stStore, &st, 40), ZEM_OK);
  EXPECT_EQ(SectorOf(s.Image(), 40).stHeader.ulFileNumber, 9u);
}

// A rewrite in place that the host refuses says so, where it used to be
// taken for done.
TEST(OverwriteResult, HostRefusalIsNoSuccess) {
  Side s(FormattedImage(kSectors), false);
  MakeFile(s, 600);
  ZEMFile stFile = stZEMFindFile(&s.stVol, ulZEMGetRootDirSector(&s.stVol), "f", 0);
  Bytes data = SeededBytes(100, 13);
  EXPECT_EQ(bZEMOverwriteFile(&s.stVol, &stFile, 450, data.data(), 100), 1);
  Bytes image = s.Image();
  FailTheHost(s);
  EXPECT_EQ(bZEMOverwriteFile(&s.stVol, &stFile, 450, data.data(), 100), 0);
  EXPECT_EQ(s.Image(), image);
}

namespace {

// A RAM store whose host fails one write, the ulFailAt-th since it was
// armed, and takes every other: the failing write of a longer append.
uint32_t ulFailAt = 0;
uint32_t ulWritesSeen = 0;

void vRead(ZEMStore* pstStore, void* pBuffer, uint32_t ulSector) {
  memcpy(pBuffer, pstStore->pucBase + uint64_t{ulSector} * ZEM_SIM_SECTOR_BYTES, ZEM_SIM_SECTOR_BYTES);
}

uint16_t bWriteUnlessItsTurn(ZEMStore* pstStore, const void* pBuffer, uint32_t ulSector, uint32_t ulBytes) {
  if (++ulWritesSeen == ulFailAt) return 0;
  memcpy(pstStore->pucBase + uint64_t{ulSector} * ZEM_SIM_SECTOR_BYTES, pBuffer, ulBytes);
  return 1;
}

uint16_t bNoExtend(ZEMStore*, uint32_t) { return 0; }
void vNoClose(ZEMStore*) {}

const ZEMStoreOps stFailingOnce = {vRead, bWriteUnlessItsTurn, bNoExtend, vNoClose, 0};

}  // namespace

// 1200 bytes into a new file are three writes: the first sector with its
// link, the second filled and linked, the third filled (each new sector
// written once). Whichever the host fails, the write says so, and the file
// holds, after a restart, exactly the bytes the record counted: a new
// sector the host failed counts for nothing.
TEST(WriteResult, AFailedWriteInTheMiddleCountsOnlyTheSectorsTaken) {
  // The bytes stored when write k (from 1) fails.
  constexpr uint32_t kStoredWhenFailing[] = {0, 0, ZEM_PAYLOAD_SIZE, 2 * ZEM_PAYLOAD_SIZE};
  Bytes data = SeededBytes(1200, 17);
  for (uint32_t k = 1; k <= 3; ++k) {
    SCOPED_TRACE("the host fails write " + std::to_string(k));
    Side s(kSectors);
    uint8_t h = ucZEMCreateFile(&s.stVol, "f");
    ASSERT_NE(h, ZEM_NO_HANDLE);
    s.stStore.pstOps = &stFailingOnce;
    ulFailAt = k;
    ulWritesSeen = 0;
    EXPECT_EQ(resZEMWriteFile(&s.stVol, h, data.data(), 1200), ZEM_HOST_FAILED);
    EXPECT_EQ(ulZEMFileLength(&s.stVol, h), kStoredWhenFailing[k]);
    vZEMCloseFile(&s.stVol, h);
    vZEMMountFS(&s.stVol, &s.stStore);
    h = ucZEMOpenFile(&s.stVol, "f");
    ASSERT_NE(h, ZEM_NO_HANDLE);
    ASSERT_EQ(ulZEMFileLength(&s.stVol, h), kStoredWhenFailing[k]);
    Bytes back(kStoredWhenFailing[k]);
    vZEMSeekBegin(&s.stVol, h);
    vZEMReadFile(&s.stVol, h, back.data(), static_cast<uint16_t>(back.size()));
    EXPECT_EQ(back, Bytes(data.begin(), data.begin() + kStoredWhenFailing[k]));
  }
}
