// The sector store through its interface: the host-file and RAM back-ends,
// refused accesses, start-up on existing files, the counters and the
// power-cut layer.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "test_support.h"

using namespace zemtest;

namespace {

constexpr uint32_t kSectors = 8;

Bytes Filled(uint8_t value) { return Bytes(512, value); }

// Sector s holds the byte 0x10 + s throughout.
Bytes PatternImage(uint32_t sectors) {
  Bytes image;
  for (uint32_t s = 0; s < sectors; ++s) {
    Bytes b = Filled(static_cast<uint8_t>(0x10 + s));
    image.insert(image.end(), b.begin(), b.end());
  }
  return image;
}

Bytes SectorIn(const Bytes& image, uint32_t s) {
  return Bytes(image.begin() + s * 512, image.begin() + (s + 1) * 512);
}

Bytes Read(uint32_t sector, uint8_t fill = 0xA5) {
  Bytes b = Filled(fill);
  vZEMSimReadSector(&zemtest::stZEMTestStore, b.data(), sector);
  return b;
}

struct ScopedCwd {
  std::string old = std::filesystem::current_path();
  explicit ScopedCwd(const std::string& dir) { std::filesystem::current_path(dir); }
  ~ScopedCwd() { std::filesystem::current_path(old); }
};

enum class Kind { File, Ram };

// A store of kSectors holding PatternImage, over a host file or over RAM.
class StoreTest : public testing::TestWithParam<Kind> {
 protected:
  TempDir dir;
  std::string path = dir.File("store.img");
  Bytes ram;

  void SetUp() override {
    if (GetParam() == Kind::File) WriteFileBytes(path, PatternImage(kSectors));
    else ram = PatternImage(kSectors);
    Reopen();
  }
  void TearDown() override {
    vZEMSimSetPowerCut(&zemtest::stZEMTestStore, 0, 0, ZEM_TEAR_OLD);
    vZEMSimCloseMemory(&zemtest::stZEMTestStore);
  }
  void Reopen() {
    if (GetParam() == Kind::File) ASSERT_EQ(bZEMSimOpenFile(&zemtest::stZEMTestStore, path.c_str(), 0), 1);
    else ASSERT_EQ(bZEMSimOpenRam(&zemtest::stZEMTestStore, ram.data(), kSectors), 1);
    ASSERT_EQ(zemtest::stZEMTestStore.ucZEMMemState, 1);
    ASSERT_EQ(zemtest::stZEMTestStore.ulNumSectors, kSectors);
  }
  // The media as it is now; a file is read behind the store's back.
  Bytes Media() const { return GetParam() == Kind::File ? ReadFileBytes(path) : ram; }
};

TEST_P(StoreTest, FirstAndLastSectorAreReadAndWritten) {
  Bytes expected = PatternImage(kSectors);
  for (uint32_t s : {0u, kSectors - 1}) {
    SCOPED_TRACE(s);
    EXPECT_EQ(Read(s), Filled(static_cast<uint8_t>(0x10 + s)));
    Bytes data = Filled(static_cast<uint8_t>(0xC0 + s));
    data[0] = 0x01;
    data[511] = 0xFE;
    vZEMSimWriteSector(&zemtest::stZEMTestStore, data.data(), s);
    std::copy(data.begin(), data.end(), expected.begin() + s * 512);
    EXPECT_EQ(Read(s), data);
    EXPECT_EQ(Media(), expected);  // no other byte moved
  }
}

TEST_P(StoreTest, RefusedAccessesLeaveBufferAndMediaUnchanged) {
  struct Case {
    const char* what;
    uint32_t sector;
    bool closed;
  };
  const Case cases[] = {
      {"sector == zemtest::stZEMTestStore.ulNumSectors", kSectors, false},
      {"sector 0xFFFFFFFF", 0xFFFFFFFF, false},
      {"closed store, sector 0", 0, true},
  };
  const Bytes before = Media();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.closed) vZEMSimCloseMemory(&zemtest::stZEMTestStore);
    uint32_t ulReads = zemtest::stZEMTestStore.ulZEMSimReads, ulWrites = zemtest::stZEMTestStore.ulZEMSimWrites;
    Bytes buffer = Filled(0xA5);
    buffer[7] = 0x00;
    const Bytes original = buffer;
    vZEMSimReadSector(&zemtest::stZEMTestStore, buffer.data(), c.sector);
    EXPECT_EQ(buffer, original);
    vZEMSimWriteSector(&zemtest::stZEMTestStore, Filled(0x5A).data(), c.sector);
    EXPECT_EQ(Media(), before);
    EXPECT_EQ(zemtest::stZEMTestStore.ulZEMSimReads, ulReads);
    EXPECT_EQ(zemtest::stZEMTestStore.ulZEMSimWrites, ulWrites);
  }
}

TEST_P(StoreTest, CountersCountAccessesSinceOpen) {
  EXPECT_EQ(zemtest::stZEMTestStore.ulZEMSimReads, 0u);
  EXPECT_EQ(zemtest::stZEMTestStore.ulZEMSimWrites, 0u);
  Read(0);
  Read(kSectors - 1);
  Read(kSectors);  // refused
  vZEMSimWriteSector(&zemtest::stZEMTestStore, Filled(1).data(), 2);
  vZEMSimWriteSector(&zemtest::stZEMTestStore, Filled(1).data(), kSectors);  // refused
  EXPECT_EQ(zemtest::stZEMTestStore.ulZEMSimReads, 2u);
  EXPECT_EQ(zemtest::stZEMTestStore.ulZEMSimWrites, 1u);
  Reopen();
  EXPECT_EQ(zemtest::stZEMTestStore.ulZEMSimReads, 0u);
  EXPECT_EQ(zemtest::stZEMTestStore.ulZEMSimWrites, 0u);
}

// A view shows the sector where the store holds it (map or RAM), counted
// as one read, and shows a later write at once; what the store would refuse
// it refuses with no view and no count.
TEST_P(StoreTest, ViewShowsTheSectorInPlaceAndCountsOneRead) {
  for (uint32_t s : {0u, 5u, kSectors - 1}) {
    SCOPED_TRACE(s);
    uint32_t ulReads = zemtest::stZEMTestStore.ulZEMSimReads;
    const uint8_t* p = static_cast<const uint8_t*>(pZEMSimViewSector(&zemtest::stZEMTestStore, s));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(zemtest::stZEMTestStore.ulZEMSimReads, ulReads + 1);
    EXPECT_EQ(Bytes(p, p + 512), Filled(static_cast<uint8_t>(0x10 + s)));
    vZEMSimWriteSector(&zemtest::stZEMTestStore, Filled(0x77).data(), s);
    EXPECT_EQ(Bytes(p, p + 512), Filled(0x77));
  }
  uint32_t ulReads = zemtest::stZEMTestStore.ulZEMSimReads;
  EXPECT_EQ(pZEMSimViewSector(&zemtest::stZEMTestStore, kSectors), nullptr);
  EXPECT_EQ(pZEMSimViewSector(&zemtest::stZEMTestStore, 0xFFFFFFFF), nullptr);
  vZEMSimCloseMemory(&zemtest::stZEMTestStore);
  EXPECT_EQ(pZEMSimViewSector(&zemtest::stZEMTestStore, 0), nullptr);
  EXPECT_EQ(zemtest::stZEMTestStore.ulZEMSimReads, ulReads);
}

// The write log copies what reaches the media, counts past its capacity,
// and stays on across opens; a write the power cut drops is not logged,
// a torn one with the bytes that got through.
TEST_P(StoreTest, WriteLogRecordsWhatReachesTheMedia) {
  std::vector<ZEMSimWrite> log(3);
  vZEMSimLogWrites(&zemtest::stZEMTestStore, log.data(), 3);
  vZEMSimWriteSector(&zemtest::stZEMTestStore, Filled(0x01).data(), 1);
  vZEMSimWriteSector(&zemtest::stZEMTestStore, Filled(0x01).data(), kSectors);  // refused: not logged
  Reopen();
  vZEMSimSetPowerCut(&zemtest::stZEMTestStore, 2, 256, ZEM_TEAR_OLD);
  vZEMSimWriteSector(&zemtest::stZEMTestStore, Filled(0x02).data(), 2);
  vZEMSimWriteSector(&zemtest::stZEMTestStore, Filled(0x03).data(), 3);  // torn
  vZEMSimWriteSector(&zemtest::stZEMTestStore, Filled(0x04).data(), 4);  // dropped
  vZEMSimSetPowerCut(&zemtest::stZEMTestStore, 0, 0, ZEM_TEAR_OLD);
  vZEMSimWriteSector(&zemtest::stZEMTestStore, Filled(0x05).data(), 5);  // past the capacity: counted
  vZEMSimLogWrites(&zemtest::stZEMTestStore, nullptr, 0);
  vZEMSimWriteSector(&zemtest::stZEMTestStore, Filled(0x06).data(), 6);  // the log is off
  EXPECT_EQ(zemtest::stZEMTestStore.ulZEMSimLogged, 0u);                 // switching it off starts the count over
  const uint32_t aulSector[] = {1, 2, 3}, aulBytes[] = {512, 512, 256};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(log[i].ulSector, aulSector[i]);
    EXPECT_EQ(log[i].ulBytes, aulBytes[i]);
    EXPECT_EQ(Bytes(log[i].aucData, log[i].aucData + log[i].ulBytes),
              Bytes(aulBytes[i], static_cast<uint8_t>(aulSector[i])));
  }
}

TEST_P(StoreTest, PowerCutDropsTheKthWriteAndEveryLaterOne) {
  vZEMSimWriteSector(&zemtest::stZEMTestStore, Filled(0xE7).data(), 7);  // before the cut is armed
  vZEMSimSetPowerCut(&zemtest::stZEMTestStore, 3, 0, ZEM_TEAR_OLD);
  Bytes expected = Media();
  for (uint32_t k = 1; k <= 5; ++k) {
    SCOPED_TRACE(k);
    Bytes data = Filled(static_cast<uint8_t>(0xE0 + k));
    vZEMSimWriteSector(&zemtest::stZEMTestStore, data.data(), k - 1);
    if (k < 3) std::copy(data.begin(), data.end(), expected.begin() + (k - 1) * 512);
    EXPECT_EQ(Media(), expected);
    EXPECT_EQ(zemtest::stZEMTestStore.bZEMSimPowerCut, k >= 3 ? 1 : 0);
  }
  EXPECT_EQ(Read(0), Filled(0xE1));  // reads go on
  EXPECT_EQ(Read(2), Filled(0x12));
  vZEMSimSetPowerCut(&zemtest::stZEMTestStore, 0, 0, ZEM_TEAR_OLD);
  vZEMSimWriteSector(&zemtest::stZEMTestStore, Filled(0x77).data(), 4);
  EXPECT_EQ(Read(4), Filled(0x77));
  EXPECT_EQ(zemtest::stZEMTestStore.bZEMSimPowerCut, 0);
}

// A torn write stores its first n bytes, whatever n; behind them the sector
// keeps its old bytes, or reads as noise.
TEST_P(StoreTest, TornWriteStoresItsFirstBytesAndKeepsOrScramblesTheRest) {
  struct Case {
    uint32_t ulBytes;
    uint8_t ucTear;
  };
  const Case cases[] = {{0, ZEM_TEAR_OLD},       {1, ZEM_TEAR_OLD},        {256, ZEM_TEAR_OLD},
                        {511, ZEM_TEAR_OLD},     {600, ZEM_TEAR_OLD},      {0, ZEM_TEAR_SCRAMBLED},
                        {17, ZEM_TEAR_SCRAMBLED}, {256, ZEM_TEAR_SCRAMBLED}, {511, ZEM_TEAR_SCRAMBLED}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.ulBytes) + (c.ucTear == ZEM_TEAR_SCRAMBLED ? " scrambled" : " old"));
    vZEMSimSetPowerCut(&zemtest::stZEMTestStore, 0, 0, ZEM_TEAR_OLD);
    for (uint32_t s = 1; s <= 3; ++s) vZEMSimWriteSector(&zemtest::stZEMTestStore, SectorIn(PatternImage(kSectors), s).data(), s);
    vZEMSimSetPowerCut(&zemtest::stZEMTestStore, 2, c.ulBytes, c.ucTear);
    vZEMSimWriteSector(&zemtest::stZEMTestStore, Filled(0xB1).data(), 1);
    vZEMSimWriteSector(&zemtest::stZEMTestStore, Filled(0xB2).data(), 2);
    vZEMSimWriteSector(&zemtest::stZEMTestStore, Filled(0xB3).data(), 3);
    Bytes media = Media();
    EXPECT_EQ(SectorIn(media, 1), Filled(0xB1));
    Bytes torn = SectorIn(media, 2);
    uint32_t ulNew = std::min<uint32_t>(c.ulBytes, 512);
    EXPECT_EQ(Bytes(torn.begin(), torn.begin() + ulNew), Bytes(ulNew, 0xB2));
    Bytes rest(torn.begin() + ulNew, torn.end());
    if (c.ucTear == ZEM_TEAR_OLD) {
      EXPECT_EQ(rest, Bytes(512 - ulNew, 0x12));
    } else if (rest.size() > 16) {
      // Noise, not a fill: many byte values.
      std::set<uint8_t> values(rest.begin(), rest.end());
      EXPECT_GT(values.size(), 64u);
    }
    EXPECT_EQ(SectorIn(media, 3), Filled(0x13));
    EXPECT_EQ(zemtest::stZEMTestStore.bZEMSimPowerCut, 1);
  }
}

// Views follow the store through what changes where it holds its sectors:
// a store that grows is mapped anew, a store erased for a new volume shows
// the erased sectors, and a window at an odd byte of its file shows none
// (its sectors are read by copy).
TEST(StoreViews, FollowGrowingErasingAndOddWindows) {
  TempDir dir;
  std::string path = dir.File("store.img");
  WriteFileBytes(path, PatternImage(kSectors));
  ASSERT_EQ(bZEMSimOpenFile(&zemtest::stZEMTestStore, path.c_str(), 0), 1);
  ASSERT_EQ(bZEMSimExtend(&zemtest::stZEMTestStore, 4 * kSectors), 1);
  for (uint32_t s : {1u, kSectors, 4 * kSectors - 1}) {
    SCOPED_TRACE(s);
    const uint8_t* p = static_cast<const uint8_t*>(pZEMSimViewSector(&zemtest::stZEMTestStore, s));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(Bytes(p, p + 512), s < kSectors ? Filled(static_cast<uint8_t>(0x10 + s)) : Filled(0xFF));
  }
  EXPECT_EQ(pZEMSimViewSector(&zemtest::stZEMTestStore, 4 * kSectors), nullptr);
  vZEMSimCloseMemory(&zemtest::stZEMTestStore);

  ASSERT_EQ(bZEMSimOpenForOverwrite(&zemtest::stZEMTestStore, path.c_str(), 2 * kSectors), 1);
  const uint8_t* p = static_cast<const uint8_t*>(pZEMSimViewSector(&zemtest::stZEMTestStore, 1));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(Bytes(p, p + 512), Filled(0xFF));
  EXPECT_EQ(pZEMSimViewSector(&zemtest::stZEMTestStore, 2 * kSectors), nullptr);
  vZEMSimCloseMemory(&zemtest::stZEMTestStore);

  Bytes odd = PatternImage(kSectors);
  odd.insert(odd.begin(), 0x00);
  WriteFileBytes(path, odd);
  vZEMSimSetWindow(&zemtest::stZEMTestStore, 1, kSectors * 512);
  ASSERT_EQ(bZEMSimOpenFile(&zemtest::stZEMTestStore, path.c_str(), 0), 1);
  vZEMSimSetWindow(&zemtest::stZEMTestStore, 0, 0);
  EXPECT_EQ(pZEMSimViewSector(&zemtest::stZEMTestStore, 3), nullptr);
  EXPECT_EQ(Read(3), Filled(0x13));
  vZEMSimCloseMemory(&zemtest::stZEMTestStore);
  EXPECT_EQ(pZEMSimViewSector(&zemtest::stZEMTestStore, 0), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Backends, StoreTest, testing::Values(Kind::File, Kind::Ram),
                         [](const testing::TestParamInfo<Kind>& i) {
                           return i.param == Kind::File ? "File" : "Ram";
                         });

TEST(FileStore, WriteIsInTheHostFileWhenTheCallReturns) {
  TempDir dir;
  std::string path = dir.File("zem.dat");
  WriteFileBytes(path, PatternImage(kSectors));
  ASSERT_EQ(bZEMSimOpenFile(&zemtest::stZEMTestStore, path.c_str(), 0), 1);
  vZEMSimWriteSector(&zemtest::stZEMTestStore, Filled(0x3C).data(), 3);
  // A separate reader sees it while the store is still open.
  EXPECT_EQ(SectorIn(ReadFileBytes(path), 3), Filled(0x3C));
  vZEMSimCloseMemory(&zemtest::stZEMTestStore);
}

TEST(FileStore, KilledProcessLosesNoWriteThatReturned) {
  TempDir dir;
  std::string path = dir.File("zem.dat");
  WriteFileBytes(path, PatternImage(kSectors));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (bZEMSimOpenFile(&zemtest::stZEMTestStore, path.c_str(), 0) != 1) _exit(3);
    vZEMSimWriteSector(&zemtest::stZEMTestStore, Filled(0x4D).data(), kSectors - 1);
    raise(SIGKILL);  // no exit handlers, no flush
    _exit(4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(SectorIn(ReadFileBytes(path), kSectors - 1), Filled(0x4D));
}

TEST(FileStore, ReadOnlyStoreReadsButRefusesWrites) {
  TempDir dir;
  std::string path = dir.File("zem.dat");
  WriteFileBytes(path, PatternImage(kSectors));
  ASSERT_EQ(bZEMSimOpenFile(&zemtest::stZEMTestStore, path.c_str(), 1), 1);
  EXPECT_EQ(Read(5), Filled(0x15));
  vZEMSimWriteSector(&zemtest::stZEMTestStore, Filled(0x00).data(), 5);
  EXPECT_EQ(Read(5), Filled(0x15));
  vZEMSimCloseMemory(&zemtest::stZEMTestStore);
  EXPECT_EQ(ReadFileBytes(path), PatternImage(kSectors));
}

TEST(FileStore, ClosingTwiceClosesOnce) {
  TempDir dir;
  std::string path = dir.File("zem.dat");
  WriteFileBytes(path, PatternImage(kSectors));
  ASSERT_EQ(bZEMSimOpenFile(&zemtest::stZEMTestStore, path.c_str(), 0), 1);
  vZEMSimCloseMemory(&zemtest::stZEMTestStore);
  EXPECT_EQ(zemtest::stZEMTestStore.ucZEMMemState, 0);
  EXPECT_EQ(zemtest::stZEMTestStore.ulNumSectors, 0u);
  // The descriptor the store gave up is likely handed out again here; a
  // second close must not take it away from its new owner.
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  vZEMSimCloseMemory(&zemtest::stZEMTestStore);
  EXPECT_NE(fcntl(fd, F_GETFD), -1);
  close(fd);
  EXPECT_EQ(Read(0), Filled(0xA5));
  ASSERT_EQ(bZEMSimOpenFile(&zemtest::stZEMTestStore, path.c_str(), 0), 1);
  EXPECT_EQ(Read(0), Filled(0x10));
  vZEMSimCloseMemory(&zemtest::stZEMTestStore);
}

TEST(RamStore, ReachesOnlyTheCallersMemory) {
  Bytes ram = PatternImage(4);
  ASSERT_EQ(bZEMSimOpenRam(&zemtest::stZEMTestStore, ram.data(), 4), 1);
  vZEMSimWriteSector(&zemtest::stZEMTestStore, Filled(0x99).data(), 2);
  EXPECT_EQ(SectorIn(ram, 2), Filled(0x99));
  EXPECT_EQ(Read(3), Filled(0x13));
  EXPECT_EQ(Read(4), Filled(0xA5));
  vZEMSimCloseMemory(&zemtest::stZEMTestStore);
  ASSERT_EQ(bZEMSimOpenRam(&zemtest::stZEMTestStore, nullptr, 5), 1);  // no memory: no sectors
  EXPECT_EQ(zemtest::stZEMTestStore.ulNumSectors, 0u);
  EXPECT_EQ(Read(0), Filled(0xA5));
  vZEMSimCloseMemory(&zemtest::stZEMTestStore);
}

// Start-up in a directory whose zem.dat already exists: it is opened as it is
// or refused, never created anew.
TEST(StoreStartUp, ExistingFileIsNeverCreatedAnew) {
  struct Case {
    const char* what;
    Bytes content;
    uint8_t state;
    uint32_t sectors;
    uint8_t failure;
  };
  const Case cases[] = {
      {"0 bytes: open, no sectors", {}, 1, 0, ZEM_SIM_OK},
      {"1000 bytes: stays closed", Bytes(1000, 0x00), 0, 0, ZEM_SIM_BAD_SIZE},
      {"4 sectors of anything", PatternImage(4), 1, 4, ZEM_SIM_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    WriteFileBytes(dir.File("zem.dat"), c.content);
    {
      ScopedCwd cwd(dir.path);
      std::string out = CaptureStdout([] { vZEMSimInit(&zemtest::stZEMTestStore, nullptr); });
      EXPECT_EQ(out, "");
    }
    EXPECT_EQ(zemtest::stZEMTestStore.bMemoryCreated, 0);
    EXPECT_EQ(zemtest::stZEMTestStore.ucZEMMemState, c.state);
    EXPECT_EQ(zemtest::stZEMTestStore.ulNumSectors, c.sectors);
    EXPECT_EQ(zemtest::stZEMTestStore.ucZEMSimFailure, c.failure);
    EXPECT_EQ(Read(0), c.sectors ? Filled(0x10) : Filled(0xA5));
    vZEMSimWriteSector(&zemtest::stZEMTestStore, Filled(0x00).data(), c.sectors);  // one past the end
    vZEMSimCloseMemory(&zemtest::stZEMTestStore);
    EXPECT_EQ(ReadFileBytes(dir.File("zem.dat")), c.content);
  }
}

TEST(StoreStartUp, StoreThatIsADirectoryStaysClosed) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.File("zem.dat").c_str(), 0755), 0);
  {
    ScopedCwd cwd(dir.path);
    EXPECT_EQ(CaptureStdout([] { vZEMSimInit(&zemtest::stZEMTestStore, nullptr); }), "");
  }
  EXPECT_EQ(zemtest::stZEMTestStore.bMemoryCreated, 0);
  EXPECT_EQ(zemtest::stZEMTestStore.ucZEMMemState, 0);
  EXPECT_EQ(zemtest::stZEMTestStore.ucZEMSimFailure, ZEM_SIM_CANNOT_OPEN);
  EXPECT_TRUE(std::filesystem::is_directory(dir.File("zem.dat")));
}

TEST(StoreCreation, CreatesErasedSectorsForAMissingFileOnly) {
  TempDir dir;
  std::string path = dir.File("new.img");
  ASSERT_EQ(bZEMSimCreateFile(&zemtest::stZEMTestStore, path.c_str(), 3, nullptr), 1);
  EXPECT_EQ(ReadFileBytes(path), Bytes(3 * 512, 0xFF));
  WriteFileBytes(path, PatternImage(2));
  EXPECT_EQ(bZEMSimCreateFile(&zemtest::stZEMTestStore, path.c_str(), 3, nullptr), 0);
  EXPECT_EQ(zemtest::stZEMTestStore.ucZEMSimFailure, ZEM_SIM_CANNOT_CREATE);
  EXPECT_EQ(ReadFileBytes(path), PatternImage(2));
}

}  // namespace

// Two stores open at once, one over a mapped file and the other over a file
// or RAM: every call reaches the store it is passed and no other, their
// counters and power cuts are their own, and closing one leaves the other
// open.
TEST(StoresSideBySide, EachCallReachesOnlyItsOwnStore) {
  for (Kind other : {Kind::File, Kind::Ram}) {
    SCOPED_TRACE(other == Kind::File ? "file beside file" : "RAM beside file");
    TempDir dir;
    std::string pathA = dir.File("a.img"), pathB = dir.File("b.img");
    WriteFileBytes(pathA, PatternImage(kSectors));
    WriteFileBytes(pathB, PatternImage(4));
    Bytes ram = PatternImage(4);
    ZEMStore stA{}, stB{};
    ASSERT_EQ(bZEMSimOpenFile(&stA, pathA.c_str(), 0), 1);
    ASSERT_EQ(other == Kind::File ? bZEMSimOpenFile(&stB, pathB.c_str(), 0) : bZEMSimOpenRam(&stB, ram.data(), 4), 1);
    EXPECT_EQ(stA.ulNumSectors, kSectors);
    EXPECT_EQ(stB.ulNumSectors, 4u);

    vZEMSimSetPowerCut(&stB, 2, 0, ZEM_TEAR_OLD);
    vZEMSimWriteSector(&stA, Filled(0xA1).data(), 1);
    vZEMSimWriteSector(&stA, Filled(0xA2).data(), 2);
    vZEMSimWriteSector(&stB, Filled(0xB1).data(), 1);
    vZEMSimWriteSector(&stB, Filled(0xB2).data(), 2);  // B's power cut: dropped
    EXPECT_EQ(stA.bZEMSimPowerCut, 0);
    EXPECT_EQ(stB.bZEMSimPowerCut, 1);
    EXPECT_EQ(stA.ulZEMSimWrites, 2u);
    EXPECT_EQ(stB.ulZEMSimWrites, 2u);

    Bytes b = Filled(0);
    vZEMSimReadSector(&stA, b.data(), 2);
    EXPECT_EQ(b, Filled(0xA2));
    vZEMSimReadSector(&stB, b.data(), 2);
    EXPECT_EQ(b, Filled(0x12)) << "A's write and B's cut write reached no sector of B";
    EXPECT_EQ(stA.ulZEMSimReads, 1u);
    EXPECT_EQ(stB.ulZEMSimReads, 1u);

    vZEMSimCloseMemory(&stA);
    EXPECT_EQ(stA.ucZEMMemState, 0);
    EXPECT_EQ(stB.ucZEMMemState, 1);
    const void* p = pZEMSimViewSector(&stB, 1);
    ASSERT_NE(p, nullptr) << "B still shows its sectors";
    EXPECT_EQ(memcmp(p, Filled(0xB1).data(), 512), 0);
    vZEMSimCloseMemory(&stB);
    Bytes mediaA = ReadFileBytes(pathA), mediaB = other == Kind::File ? ReadFileBytes(pathB) : ram;
    EXPECT_EQ(Bytes(mediaA.begin() + 512, mediaA.begin() + 1024), Filled(0xA1));
    EXPECT_EQ(Bytes(mediaA.begin() + 1536, mediaA.begin() + 2048), Filled(0x13));
    EXPECT_EQ(Bytes(mediaB.begin() + 512, mediaB.begin() + 1024), Filled(0xB1));
    EXPECT_EQ(Bytes(mediaB.begin() + 1024, mediaB.begin() + 1536), Filled(0x12));
  }
}

// Two stores on one image in one process hold two locks: a second writer
// is refused as another program would be, and readers share.
TEST(StoresSideBySide, TheImageLockHoldsBetweenStoresOfOneProcess) {
  TempDir dir;
  std::string path = dir.File("a.img");
  WriteFileBytes(path, PatternImage(kSectors));
  ZEMStore stA{}, stB{};
  ASSERT_EQ(bZEMSimOpenFile(&stA, path.c_str(), 0), 1);
  EXPECT_EQ(bZEMSimOpenFile(&stB, path.c_str(), 1), 0);
  EXPECT_EQ(stB.ucZEMSimFailure, ZEM_SIM_IN_USE);
  EXPECT_EQ(stA.ucZEMMemState, 1) << "the refused open closed nothing of A";
  vZEMSimCloseMemory(&stA);
  ASSERT_EQ(bZEMSimOpenFile(&stA, path.c_str(), 1), 1);
  EXPECT_EQ(bZEMSimOpenFile(&stB, path.c_str(), 1), 1) << "readers share";
  vZEMSimCloseMemory(&stA);
  vZEMSimCloseMemory(&stB);
}
