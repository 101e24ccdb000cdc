// The store's back-ends (host file, RAM) and the power-cut layer over
// either: the file system above runs unchanged on each.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "test_support.h"

using namespace zemtest;

namespace {

constexpr uint32_t kSectors = 64;

// A little session of its own: a directory, a file of three sectors.
void Session() {
  ASSERT_EQ(bZEMMkDir("d"), 1);
  uint8_t h = ucZEMCreateFile("f");
  ASSERT_NE(h, ZEM_NO_HANDLE);
  uint8_t auc[1200];
  for (size_t i = 0; i < sizeof auc; ++i) auc[i] = static_cast<uint8_t>(i * 7 + 3);
  vZEMWriteFile(h, auc, sizeof auc);
  vZEMCloseFile(h);
}

ZEMSector Filled(uint8_t ucByte) {
  ZEMSector st;
  memset(&st, ucByte, sizeof st);
  return st;
}

// One back-end under test: opens an image, gives it back as bytes.
struct Backend {
  const char* pcName;
  std::function<void(const Bytes&)> open;
  std::function<Bytes()> image;
  std::function<void()> reopen;
};

// Runs each back-end on a copy of the image; the holder keeps it alive.
struct Holder {
  std::unique_ptr<RamVolume> ram;
  std::unique_ptr<FileVolume> file;
  // The old volume closes the store as it goes: before the next one opens.
  void Close() {
    ram.reset();
    file.reset();
  }
};

std::vector<Backend> Backends(Holder& h) {
  return {
      {"ram", [&h](const Bytes& b) { h.Close(); h.ram = std::make_unique<RamVolume>(b); },
       [&h] { return h.ram->memory; }, [&h] { h.ram->Restart(); }},
      {"file", [&h](const Bytes& b) { h.Close(); h.file = std::make_unique<FileVolume>(b); },
       [&h] { return h.file->Image(); }, [&h] { h.file->Restart(); }},
  };
}

}  // namespace

TEST(Store, EveryBackEndLeavesTheSameImageWithTheSameCounts) {
  Holder h;
  Bytes want;
  uint32_t ulReads = 0, ulWrites = 0;
  for (const Backend& b : Backends(h)) {
    SCOPED_TRACE(b.pcName);
    b.open(FormattedImage(kSectors));
    Session();
    Bytes got = b.image();
    if (want.empty()) {
      want = got;
      ulReads = ulZEMSimReads;
      ulWrites = ulZEMSimWrites;
      continue;
    }
    EXPECT_TRUE(got == want);
    EXPECT_EQ(ulZEMSimReads, ulReads);
    EXPECT_EQ(ulZEMSimWrites, ulWrites);
  }
}

TEST(Store, BoundsAreTheSameOnEveryBackEnd) {
  Holder h;
  for (const Backend& b : Backends(h)) {
    SCOPED_TRACE(b.pcName);
    b.open(Bytes(kSectors * ZEM_SECTOR_SIZE, 0x11));
    ZEMSector st = Filled(0x22);
    vZEMSimWriteSector(&st, kSectors - 1);
    vZEMSimWriteSector(&st, kSectors);
    vZEMSimWriteSector(&st, ZEM_NONE);
    ZEMSector got = Filled(0x33);
    vZEMSimReadSector(&got, kSectors);
    EXPECT_EQ(got.aucData[100], 0x33) << "a refused read changed the buffer";
    vZEMSimReadSector(&got, kSectors - 1);
    EXPECT_EQ(got.aucData[100], 0x22);
    Bytes img = b.image();
    EXPECT_EQ(img.size(), kSectors * ZEM_SECTOR_SIZE);
    EXPECT_EQ(img[(kSectors - 1) * ZEM_SECTOR_SIZE], 0x22);
    EXPECT_EQ(img[(kSectors - 2) * ZEM_SECTOR_SIZE], 0x11);
  }
}

// The k-th write and every later one are lost; a torn k-th write leaves its
// first 256 bytes new and the rest as the media held it. Reads go on.
TEST(Store, PowerCutDropsTheKthWriteAndAllLaterOnes) {
  struct Case {
    uint16_t bTorn;
  };
  Holder h;
  for (const Backend& b : Backends(h)) {
    for (Case c : {Case{0}, Case{1}}) {
      SCOPED_TRACE(std::string(b.pcName) + (c.bTorn ? " torn" : " clean"));
      b.open(Bytes(kSectors * ZEM_SECTOR_SIZE, 0x11));
      ZEMSector st = Filled(0x22);
      vZEMSimWriteSector(&st, 0);  // before the cut is armed
      vZEMSimSetPowerCut(3, c.bTorn);
      for (uint32_t s = 1; s <= 5; ++s) {
        st = Filled(static_cast<uint8_t>(0x40 + s));
        vZEMSimWriteSector(&st, s);
        EXPECT_EQ(bZEMSimPowerCut, s >= 3 ? 1 : 0) << "after write " << s;
      }
      Bytes img = b.image();
      auto byte = [&img](uint32_t s, uint32_t i) { return img[s * ZEM_SECTOR_SIZE + i]; };
      EXPECT_EQ(byte(0, 0), 0x22);
      EXPECT_EQ(byte(1, 511), 0x41);
      EXPECT_EQ(byte(2, 511), 0x42);
      EXPECT_EQ(byte(3, 0), c.bTorn ? 0x43 : 0x11);
      EXPECT_EQ(byte(3, 255), c.bTorn ? 0x43 : 0x11);
      EXPECT_EQ(byte(3, 256), 0x11);
      EXPECT_EQ(byte(4, 0), 0x11);
      EXPECT_EQ(byte(5, 0), 0x11);
      ZEMSector got = Filled(0);
      vZEMSimReadSector(&got, 2);
      EXPECT_EQ(got.aucData[0], 0x42) << "reads stop at the cut";
      EXPECT_EQ(ulZEMSimWrites, 6u) << "a dropped write is still counted";
    }
  }
}

// A restart is a new start with the power back on, whatever was armed.
TEST(Store, OpeningAgainSwitchesThePowerCutOff) {
  const Bytes fresh = FormattedImage(kSectors);
  Holder h;
  for (const Backend& b : Backends(h)) {
    SCOPED_TRACE(b.pcName);
    b.open(fresh);
    vZEMSimSetPowerCut(1, 0);
    Session();
    EXPECT_TRUE(bZEMSimPowerCut);
    EXPECT_TRUE(b.image() == fresh) << "a write got through the cut";
    b.reopen();
    EXPECT_FALSE(bZEMSimPowerCut);
    Session();
    EXPECT_FALSE(bZEMSimPowerCut);
    EXPECT_NE(stZEMFindFile(ulZEMGetRootDirSector(), "f", 0).ulStartSector, ZEM_NONE);
    EXPECT_FALSE(b.image() == fresh);
  }
}
