// The file system over each of the store's back-ends (host file, RAM) and
// over the power-cut layer: it runs unchanged on every one.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "test_support.h"

using namespace zemtest;

namespace {

constexpr uint32_t kSectors = 64;

// A little session of its own: a directory, a file of three sectors.
void Session() {
  ASSERT_EQ(bZEMMkDir(&zemtest::stZEMTestVolume, "d"), 1);
  uint8_t h = ucZEMCreateFile(&zemtest::stZEMTestVolume, "f");
  ASSERT_NE(h, ZEM_NO_HANDLE);
  uint8_t auc[1200];
  for (size_t i = 0; i < sizeof auc; ++i) auc[i] = static_cast<uint8_t>(i * 7 + 3);
  vZEMWriteFile(&zemtest::stZEMTestVolume, h, auc, sizeof auc);
  vZEMCloseFile(&zemtest::stZEMTestVolume, h);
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

TEST(BackEnds, FileSystemLeavesTheSameImageWithTheSameCountsOnEach) {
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
      ulReads = zemtest::stZEMTestStore.ulZEMSimReads;
      ulWrites = zemtest::stZEMTestStore.ulZEMSimWrites;
      continue;
    }
    EXPECT_TRUE(got == want);
    EXPECT_EQ(zemtest::stZEMTestStore.ulZEMSimReads, ulReads);
    EXPECT_EQ(zemtest::stZEMTestStore.ulZEMSimWrites, ulWrites);
  }
}

// A restart is a new start with the power back on, whatever was armed.
TEST(BackEnds, OpeningAgainSwitchesThePowerCutOff) {
  const Bytes fresh = FormattedImage(kSectors);
  Holder h;
  for (const Backend& b : Backends(h)) {
    SCOPED_TRACE(b.pcName);
    b.open(fresh);
    vZEMSimSetPowerCut(&zemtest::stZEMTestStore, 1, 0, ZEM_TEAR_OLD);
    Session();
    EXPECT_TRUE(zemtest::stZEMTestStore.bZEMSimPowerCut);
    EXPECT_TRUE(b.image() == fresh) << "a write got through the cut";
    b.reopen();
    EXPECT_FALSE(zemtest::stZEMTestStore.bZEMSimPowerCut);
    Session();
    EXPECT_FALSE(zemtest::stZEMTestStore.bZEMSimPowerCut);
    EXPECT_NE(stZEMFindFile(&zemtest::stZEMTestVolume, ulZEMGetRootDirSector(&zemtest::stZEMTestVolume), "f", 0).ulStartSector, ZEM_NONE);
    EXPECT_FALSE(b.image() == fresh);
  }
}
