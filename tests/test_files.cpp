// The open-file table, a file's life, and reading and writing along chains,
// in process on RAM stores.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "test_support.h"

using namespace zemtest;

namespace {

// The FFN table takes sectors 1 to 17, so the root directory follows at 18, and the first file of
// a fresh volume starts right behind it.
constexpr uint32_t kRoot = 18;
constexpr uint32_t kFirstFree = 19;  // first free sector of a fresh volume
constexpr uint32_t kPayload = ZEM_PAYLOAD_SIZE;

// The first n sectors of a fresh volume: small enough to copy often.
Bytes SmallImage(uint32_t n) {
  // n must not exceed the number of sectors in the pristine image, or the end iterator would lie
  // past its end. The result is a copy, so a test can change it without touching the shared image.
  const Bytes& p = PristineImage();
  return Bytes(p.begin(), p.begin() + static_cast<size_t>(n) * ZEM_SECTOR_SIZE);
}

// The last piece may be shorter: 1056 bytes in chunks of 1024 go out as 1024 and 32. chunk must
// lie between 1 and 65535, as 0 would never advance i and a larger piece would be cut by the cast.
// Empty data makes no call at all.
void WriteChunks(uint8_t h, const Bytes& data, size_t chunk) {
  for (size_t i = 0; i < data.size(); i += chunk) {
    size_t n = std::min(chunk, data.size() - i);
    vZEMWriteFile(&zemtest::stZEMTestVolume, h, data.data() + i, static_cast<uint16_t>(n));
  }
}

// Looks the name up afresh in the current directory, so it shows what the directory holds and not
// what an open handle has in its record. The tests recognise a missing name by a ulStartSector of
// ZEM_NONE.
ZEMFile Entry(const char* pcName) {
  return stZEMFindFile(&zemtest::stZEMTestVolume, zemtest::stZEMTestVolume.stCurrentDir.ulStartSector, pcName, 0);
}

// The chain from ulStart is the well-formed chain of exactly these bytes.
void ExpectChain(const RamVolume& v, uint32_t ulStart, uint32_t ulNumber, const Bytes& data) {
  // Rounds up to whole sectors: 992 bytes give 2 and 993 give 3. An empty file still owns one
  // sector, so 0 is treated apart from the division.
  uint32_t ulSectors = data.empty() ? 1 : static_cast<uint32_t>((data.size() + kPayload - 1) / kPayload);
  uint32_t s = ulStart;
  for (uint32_t i = 0; i < ulSectors; ++i) {
    SCOPED_TRACE("chain sector " + std::to_string(i) + " at " + std::to_string(s));
    // The number comes from a link on the store, so it is checked before the sector is fetched
    // with it.
    ASSERT_LT(s, ZEM_STORE_SECTORS);
    ZEMSector st = v.Sector(s);
    ASSERT_EQ(st.stHeader.ucType, SECTOR_FILE);
    ASSERT_EQ(st.stHeader.ulFileNumber, ulNumber);
    // The index has to rise by one per link, so a chain that runs back to a sector already seen
    // fails here.
    ASSERT_EQ(st.stHeader.ulIndex, i);
    for (uint32_t k = 0; k < kPayload; ++k) {
      size_t p = static_cast<size_t>(i) * kPayload + k;
      // Payload behind the data must still have its erased fill. With 1000 bytes the third sector
      // holds data at 0 to 7 and 0xFF from 8 on.
      uint8_t want = p < data.size() ? data[p] : 0xFF;
      ASSERT_EQ(st.aucData[k], want) << "payload byte " << k;
    }
    if (i + 1 == ulSectors) {
      EXPECT_EQ(st.stHeader.ulNextSector, ZEM_NONE);
    }
    s = st.stHeader.ulNextSector;
  }
}

// Sectors whose bytes differ between two images.
std::vector<uint32_t> ChangedSectors(const Bytes& a, const Bytes& b) {
  // Compares sector by sector along the length of a, so b must be at least as long. The numbers
  // come out in ascending order, and the lists the tests expect have to be written that way too.
  std::vector<uint32_t> v;
  for (size_t s = 0; s * ZEM_SECTOR_SIZE < a.size(); ++s) {
    if (memcmp(a.data() + s * ZEM_SECTOR_SIZE, b.data() + s * ZEM_SECTOR_SIZE, ZEM_SECTOR_SIZE) != 0)
      v.push_back(static_cast<uint32_t>(s));
  }
  return v;
}

// Everything the file system keeps between calls, with the store's bytes.
struct FsState {
  Bytes memory;
  // Holds the position and length of each open file. Without it a repeated write would go on from
  // where the first run stopped.
  ZEMFile files[ZEM_MAX_OPEN_FILES];
  // Where the search for a free sector goes on. If it were not put back, a repeated run would
  // allocate other sectors than the first.
  uint32_t ulCursor;
  ZEMFile stDir;
};

FsState Save(const RamVolume& v) {
  FsState s;
  s.memory = v.memory;
  // Both sides are true arrays, not pointers, so sizeof covers the whole table.
  memcpy(s.files, zemtest::stZEMTestVolume.stFiles, sizeof s.files);
  s.ulCursor = zemtest::stZEMTestVolume.ulLastFreeSector;
  s.stDir = zemtest::stZEMTestVolume.stCurrentDir;
  return s;
}

void Load(RamVolume& v, const FsState& s) {
  // Copies into the buffer that is already there and does not resize it, so v must have the size
  // of the volume that was saved.
  std::copy(s.memory.begin(), s.memory.end(), v.memory.begin());
  memcpy(zemtest::stZEMTestVolume.stFiles, s.files, sizeof s.files);
  zemtest::stZEMTestVolume.ulLastFreeSector = s.ulCursor;
  zemtest::stZEMTestVolume.stCurrentDir = s.stDir;
}

// Cannot be mistaken for a sector number, as the volumes traced here have 1024 sectors.
constexpr uint32_t kUnchanged = 0xFFFFFFFF;

// The sectors that op writes, in order: the k-th write is what a power cut
// after k writes keeps over one after k - 1. A write that leaves its sector
// as it was shows as kUnchanged. Leaves the state of a whole run of op.
std::vector<uint32_t> TraceWrites(RamVolume& v, const std::function<void()>& op) {
  FsState before = Save(v);
  // The counter already includes creating the file and the earlier writes, so only the difference
  // belongs to op.
  uint32_t ulW0 = zemtest::stZEMTestStore.ulZEMSimWrites;
  op();
  uint32_t ulCount = zemtest::stZEMTestStore.ulZEMSimWrites - ulW0;
  FsState after = Save(v);
  std::vector<uint32_t> order;
  Bytes prev = before.memory;
  for (uint32_t k = 1; k <= ulCount; ++k) {
    Load(v, before);
    // The cut is set on write k + 1, the first that must not arrive, so k writes are kept. In the
    // last round this number is never reached and op runs through.
    vZEMSimSetPowerCut(&zemtest::stZEMTestStore, k + 1, 0, ZEM_TEAR_OLD);
    op();
    // Takes the cut back, so that it cannot strike the writes that come after the trace.
    vZEMSimSetPowerCut(&zemtest::stZEMTestStore, 0, 0, ZEM_TEAR_OLD);
    std::vector<uint32_t> changed = ChangedSectors(prev, v.memory);
    // One write can touch one sector. More than one change means that two runs took different
    // ways. This is an EXPECT because ASSERT cannot be used in a function that returns a value.
    EXPECT_LE(changed.size(), 1u) << "write " << k;
    order.push_back(changed.empty() ? kUnchanged : changed[0]);
    prev = v.memory;
  }
  // Puts back the result of the uncut run, so the checks that follow do not depend on the repeats.
  // The store's write counter is not part of FsState and is not set back.
  Load(v, after);
  return order;
}

/*--------------------------------------------------------------------------
 * Writing along the chain
 *------------------------------------------------------------------------*/

struct WriteCase {
  const char* pcName;
  std::vector<uint32_t> before;  // lengths written first, untraced
  uint32_t ulCount;              // the traced write
  std::vector<int> order;        // k for Sk, -1 for a rewrite without change
  uint32_t ulSector, ulIndex;    // afterwards: Sk and its index
  // Offset in that sector's payload, from 0 to 496. A write that just fills a sector stands at 496
  // in it and not at 0 in a new one.
  uint16_t uiPos;
  // Both count the whole file, the lengths in before included. ulSectors is 1 even when nothing
  // was written.
  uint32_t ulLength, ulSectors;
};

// S0 write, then S1, S2, ... up to S(n): the writes of n passes, each new
// sector written once, with its data and its link.
std::vector<int> Passes(int n) {
  // Passes(132) yields 0 to 132, which are the 133 sectors that 65535 bytes need: 132 * 496 =
  // 65472, and 63 bytes go into the last one.
  std::vector<int> v = {0};
  for (int k = 1; k <= n; ++k) v.push_back(k);
  return v;
}

// The numbers follow from 496 payload bytes per sector. After 1024 bytes the file stands at 32 in
// S2, so 1024 more put 464 into S2, 496 into S3 and 64 into S4. S2 comes first in that order
// because it is written again with its new data and link. The pair 992 and 993 shows that a new
// sector is taken for a byte that needs it, not in advance.
const WriteCase kWriteCases[] = {
    {"1024 into a fresh file", {}, 1024, {0, 1, 2}, 2, 2, 32, 1024, 3},
    {"1024 more", {1024}, 1024, {2, 3, 4}, 4, 4, 64, 2048, 5},
    {"952 more, 3000 in all", {1024, 1024}, 952, {4, 5, 6}, 6, 6, 24, 3000, 7},
    {"496 into a fresh file", {}, 496, {0}, 0, 0, 496, 496, 1},
    {"1 after 496", {496}, 1, {0, 1}, 1, 1, 1, 497, 2},
    {"992 into a fresh file", {}, 992, {0, 1}, 1, 1, 496, 992, 2},
    {"993 into a fresh file", {}, 993, {0, 1, 2}, 2, 2, 1, 993, 3},
    {"0 into a fresh file", {}, 0, {-1}, 0, 0, 0, 0, 1},
    {"0 after 496", {496}, 0, {-1}, 0, 0, 496, 496, 1},
    {"65535 into a fresh file", {}, 65535, Passes(132), 132, 132, 63, 65535, 133},
};

// GoogleTest finds this by the type's namespace and prints the name for a failed case in place of
// the raw bytes of the structure.
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.pcName; }

// Holds no state of its own; each case builds its volume in the test body.
class WorkedExample : public ::testing::TestWithParam<WriteCase> {};

TEST_P(WorkedExample, WritesSectorsInOrder) {
  const WriteCase& c = GetParam();
  // The trace copies the whole image several times per write, and the longest case has 133 writes,
  // so a small volume keeps it quick while leaving ample room for the chain.
  RamVolume v(SmallImage(1024));
  uint8_t h = ucZEMCreateFile(&zemtest::stZEMTestVolume, "f");
  ASSERT_EQ(h, 0);
  // The expected order is given as distances from this sector, so the rest makes no sense if the
  // file starts elsewhere.
  ASSERT_EQ(zemtest::stZEMTestVolume.stFiles[h].ulStartSector, kFirstFree);
  uint32_t ulTotal = 0;
  for (uint32_t n : c.before) ulTotal += n;
  // One byte spare, so that no buffer is null, also for a count of 0.
  Bytes data = SeededBytes(ulTotal + c.ulCount + 1);
  uint32_t ulAt = 0;
  for (uint32_t n : c.before) {
    vZEMWriteFile(&zemtest::stZEMTestVolume, h, data.data() + ulAt, static_cast<uint16_t>(n));
    ulAt += n;
  }

  // The lambda holds references and is run many times, so it may only read data and ulAt. Moving
  // ulAt on inside it would make each repeat write other bytes.
  std::vector<uint32_t> order =
      TraceWrites(v, [&] { vZEMWriteFile(&zemtest::stZEMTestVolume, h, data.data() + ulAt, static_cast<uint16_t>(c.ulCount)); });

  // The spare byte was never written and must go before the data is compared with the chain.
  data.pop_back();
  std::vector<uint32_t> want;
  // Turns the table's Sk into a real sector number: 2 becomes 21, and -1 becomes the mark for a
  // write without change.
  for (int k : c.order) want.push_back(k < 0 ? kUnchanged : kFirstFree + static_cast<uint32_t>(k));
  EXPECT_EQ(order, want);
  const ZEMFile& f = zemtest::stZEMTestVolume.stFiles[h];
  EXPECT_EQ(f.ulCurrentSector, kFirstFree + c.ulSector);
  EXPECT_EQ(f.ulCurrentIndex, c.ulIndex);
  EXPECT_EQ(f.uiPos, c.uiPos);
  EXPECT_EQ(f.ulLength, c.ulLength);
  EXPECT_EQ(ulZEMFileLength(&zemtest::stZEMTestVolume, h), c.ulLength);
  EXPECT_EQ(Entry("f").ulLength, 0u) << "the entry learns the length at close";
  // f refers to the slot in the table and is no copy, so the number is taken before the close
  // gives the slot back.
  uint32_t ulNumber = f.ulFileNumber;
  vZEMCloseFile(&zemtest::stZEMTestVolume, h);
  EXPECT_EQ(Entry("f").ulLength, c.ulLength);
  ExpectChain(v, kFirstFree, ulNumber, data);
  // The chain takes exactly its sectors: the next free one follows them.
  EXPECT_EQ(ulZEMFindFreeSector(&zemtest::stZEMTestVolume), kFirstFree + c.ulSectors);
}

// GoogleTest accepts only letters, digits and underscores here, so all else becomes an underscore:
// "952 more, 3000 in all" turns into "952_more__3000_in_all". Two cases must still differ after
// this, as test names have to be unique.
std::string CaseName(const ::testing::TestParamInfo<WriteCase>& stInfo) {
  std::string s;
  for (const char* p = stInfo.param.pcName; *p; ++p)
    s += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return s;
}

INSTANTIATE_TEST_SUITE_P(Files, WorkedExample, ::testing::ValuesIn(kWriteCases), CaseName);

/*--------------------------------------------------------------------------
 * Reading back
 *------------------------------------------------------------------------*/

TEST(FileRead, GivesBackWhatWasWrittenInOneCallAndInChunks) {
  // Lengths on both sides of one and two payloads (496 and 992) and of one and two read chunks
  // (1024 and 2048), the empty file, and the largest count that fits in 16 bits.
  const uint32_t kLengths[] = {0,    1,    495,  496,  497,  991,  992,   993, 1000,
                               1023, 1024, 1025, 2047, 2048, 2049, 3000, 65535};
  // The 17 files stay side by side on one volume and take 180 sectors between them, 133 of these
  // for the longest.
  RamVolume v(SmallImage(2048));
  for (uint32_t ulLen : kLengths) {
    SCOPED_TRACE("length " + std::to_string(ulLen));
    std::string name = "f" + std::to_string(ulLen);
    // The length also serves as seed, so that the files differ in content and not just in size.
    Bytes data = SeededBytes(ulLen, ulLen);
    PutFile(name.c_str(), data);
    uint8_t h = ucZEMOpenFile(&zemtest::stZEMTestVolume, name.c_str());
    ASSERT_NE(h, ZEM_NO_HANDLE);
    ASSERT_EQ(ulZEMFileLength(&zemtest::stZEMTestVolume, h), ulLen);

    // An opened file stands at its end, so it has to be moved to the start before it can be read.
    vZEMSeekBegin(&zemtest::stZEMTestVolume, h);
    // One byte more than is asked for, with a known value, shows whether the read stops at its
    // count. It also keeps the buffer from being empty for length 0.
    Bytes whole(ulLen + 1, 0xA5);
    vZEMReadFile(&zemtest::stZEMTestVolume, h, whole.data(), static_cast<uint16_t>(ulLen));
    EXPECT_EQ(whole.back(), 0xA5) << "read beyond its count";
    whole.pop_back();
    EXPECT_EQ(whole, data);
    // A read that ends on a sector border stays at the end of that sector: 496 gives 496 and 497
    // gives 1. Length 0 is taken apart, since 0 - 1 would wrap around.
    uint16_t uiEnd = ulLen == 0 ? 0 : static_cast<uint16_t>((ulLen - 1) % kPayload + 1);
    EXPECT_EQ(zemtest::stZEMTestVolume.stFiles[h].uiPos, uiEnd);

    vZEMSeekBegin(&zemtest::stZEMTestVolume, h);
    Bytes chunked;
    // Asks for no more than what is left, so a file of 2049 bytes is read as 1024, 1024 and 1, and
    // no piece exceeds buf.
    for (uint32_t ulLeft = ulLen; ulLeft > 0;) {
      uint16_t n = static_cast<uint16_t>(std::min<uint32_t>(ulLeft, 1024));
      uint8_t buf[1024];
      vZEMReadFile(&zemtest::stZEMTestVolume, h, buf, n);
      chunked.insert(chunked.end(), buf, buf + n);
      ulLeft -= n;
    }
    EXPECT_EQ(chunked, data);
    vZEMCloseFile(&zemtest::stZEMTestVolume, h);
    EXPECT_EQ(Entry(name.c_str()).ulLength, ulLen) << "reading changes no length";
  }
}

TEST(FileRead, ChunksMoveThePositionAlongTheChain) {
  RamVolume v(SmallImage(1024));
  PutFile("f", SeededBytes(2048));
  uint8_t h = ucZEMOpenFile(&zemtest::stZEMTestVolume, "f");
  vZEMSeekBegin(&zemtest::stZEMTestVolume, h);
  uint8_t buf[1024];
  // 1024 is 2 * 496 + 32, which ends at 32 in the third sector. After the second read 2048 is 4 *
  // 496 + 64, at 64 in the fifth.
  vZEMReadFile(&zemtest::stZEMTestVolume, h, buf, 1024);
  EXPECT_EQ(zemtest::stZEMTestVolume.stFiles[h].ulCurrentSector, kFirstFree + 2);
  EXPECT_EQ(zemtest::stZEMTestVolume.stFiles[h].uiPos, 32);
  EXPECT_EQ(zemtest::stZEMTestVolume.stFiles[h].ulCurrentIndex, 0u) << "a read leaves the index as it was";
  vZEMReadFile(&zemtest::stZEMTestVolume, h, buf, 1024);
  EXPECT_EQ(zemtest::stZEMTestVolume.stFiles[h].ulCurrentSector, kFirstFree + 4);
  EXPECT_EQ(zemtest::stZEMTestVolume.stFiles[h].uiPos, 64);
  EXPECT_EQ(zemtest::stZEMTestVolume.stFiles[h].ulLength, 2048u);
}

TEST(FileRead, BehindTheEndReadsErasedBytes) {
  RamVolume v(SmallImage(1024));
  Bytes data = SeededBytes(1000);
  PutFile("f", data);
  uint8_t h = ucZEMOpenFile(&zemtest::stZEMTestVolume, "f");

  // Within the last sector: the fill of a fresh sector.
  vZEMSeekBegin(&zemtest::stZEMTestVolume, h);
  // 1000 bytes leave 8 in the third sector, so a read up to 1024 passes the file's length but
  // stays in that sector and ends at 32.
  Bytes got(1024);
  vZEMReadFile(&zemtest::stZEMTestVolume, h, got.data(), 1024);
  Bytes want = data;
  want.resize(1024, 0xFF);
  EXPECT_EQ(got, want);
  EXPECT_EQ(zemtest::stZEMTestVolume.stFiles[h].ulCurrentSector, kFirstFree + 2);
  EXPECT_EQ(zemtest::stZEMTestVolume.stFiles[h].uiPos, 32);

  // Past the chain: 0xFF, and the position stays behind the last sector.
  vZEMSeekBegin(&zemtest::stZEMTestVolume, h);
  // The three sectors hold 1488 bytes, so a count of 3000 runs out of chain. The buffer starts as
  // zeros, so that each 0xFF found in it must come from the read.
  got.assign(3000, 0);
  vZEMReadFile(&zemtest::stZEMTestVolume, h, got.data(), 3000);
  want = data;
  want.resize(3000, 0xFF);
  EXPECT_EQ(got, want);
  EXPECT_EQ(zemtest::stZEMTestVolume.stFiles[h].ulCurrentSector, kFirstFree + 2);
  EXPECT_EQ(zemtest::stZEMTestVolume.stFiles[h].uiPos, kPayload);
  // A read that begins where the chain has already run out must still fill the whole buffer, and
  // must not move the position.
  got.assign(10, 0);
  vZEMReadFile(&zemtest::stZEMTestVolume, h, got.data(), 10);
  EXPECT_EQ(got, Bytes(10, 0xFF));
  EXPECT_EQ(zemtest::stZEMTestVolume.stFiles[h].ulCurrentSector, kFirstFree + 2);
  EXPECT_EQ(zemtest::stZEMTestVolume.stFiles[h].uiPos, kPayload);
  EXPECT_EQ(ulZEMFileLength(&zemtest::stZEMTestVolume, h), 1000u);
}

/*--------------------------------------------------------------------------
 * Writes away from the end
 *------------------------------------------------------------------------*/

bool SameRecord(const ZEMFile& a, const ZEMFile& b) {
  // Compared field by field, because padding between fields can differ in records that are
  // otherwise equal.
  return a.ulFileNumber == b.ulFileNumber && a.ulLength == b.ulLength &&
         a.ulStartSector == b.ulStartSector && a.ulCurrentSector == b.ulCurrentSector &&
         a.ulCurrentIndex == b.ulCurrentIndex && a.ulDirSector == b.ulDirSector &&
         a.uiPos == b.uiPos && a.ucLocked == b.ucLocked;
}

TEST(FileWrite, AwayFromTheEndIsRefusedAndChangesNothing) {
  // Some of these positions come close to an end. In {496, 495} one byte is missing. In {992, 496}
  // the sector is read to its end but is not the last one. In {1000, 3000} the position is 496 in
  // the last sector, while the file ends at 8 in it.
  struct Case {
    uint32_t ulLength;
    uint16_t uiRead;  // bytes read after the seek to the beginning
  } const kCases[] = {{1000, 0}, {1000, 10}, {496, 0}, {496, 495}, {992, 496}, {1000, 3000}};
  for (const Case& c : kCases) {
    SCOPED_TRACE("length " + std::to_string(c.ulLength) + ", read " + std::to_string(c.uiRead));
    RamVolume v(SmallImage(1024));
    Bytes data = SeededBytes(c.ulLength);
    PutFile("f", data);
    uint8_t h = ucZEMOpenFile(&zemtest::stZEMTestVolume, "f");
    vZEMSeekBegin(&zemtest::stZEMTestVolume, h);
    // The extra byte keeps the pointer valid when nothing is to be read.
    Bytes buf(c.uiRead + 1u);
    vZEMReadFile(&zemtest::stZEMTestVolume, h, buf.data(), c.uiRead);
    Bytes image = v.memory;
    ZEMFile rec = zemtest::stZEMTestVolume.stFiles[h];
    Bytes more = SeededBytes(700, 9);
    // One write is long enough to need a further sector and the next is a single byte, so refusal
    // must not depend on whether the bytes would fit.
    vZEMWriteFile(&zemtest::stZEMTestVolume, h, more.data(), 700);
    vZEMWriteFile(&zemtest::stZEMTestVolume, h, more.data(), 1);
    EXPECT_EQ(ChangedSectors(image, v.memory), std::vector<uint32_t>{});
    EXPECT_TRUE(SameRecord(rec, zemtest::stZEMTestVolume.stFiles[h]));
    vZEMCloseFile(&zemtest::stZEMTestVolume, h);
    EXPECT_EQ(Entry("f").ulLength, c.ulLength);
  }
}

TEST(FileWrite, AfterReadingUpToTheEndAppends) {
  RamVolume v(SmallImage(1024));
  Bytes data = SeededBytes(992);
  PutFile("f", data);
  uint8_t h = ucZEMOpenFile(&zemtest::stZEMTestVolume, "f");
  vZEMSeekBegin(&zemtest::stZEMTestVolume, h);
  Bytes buf(992);
  // Reading all 992 bytes stops at 496 in the second sector, which is where the file ends, so the
  // write that follows is an append.
  vZEMReadFile(&zemtest::stZEMTestVolume, h, buf.data(), 992);
  Bytes more = SeededBytes(10, 3);
  vZEMWriteFile(&zemtest::stZEMTestVolume, h, more.data(), 10);
  // Seek and read leave the record's index at 0, though the read has gone on to the sector with
  // index 1. The write must number the new sector after the one it stands on; counting on from the
  // record would give 1 here.
  EXPECT_EQ(zemtest::stZEMTestVolume.stFiles[h].ulCurrentIndex, 2u);
  uint32_t ulNumber = zemtest::stZEMTestVolume.stFiles[h].ulFileNumber;
  vZEMCloseFile(&zemtest::stZEMTestVolume, h);
  data.insert(data.end(), more.begin(), more.end());
  ExpectChain(v, kFirstFree, ulNumber, data);
}

// A restart closes nothing: a file written while open keeps its entry's old
// length, while its chain holds what was written. Opened again, it stands at
// the chain's last sector with the position that the length gives; where
// that sector is not the one holding the length's last byte, a write there
// would put the new bytes behind a gap of stale ones, read back as others.
TEST(FileWrite, ChainLeftLongerThanTheLengthByARestartIsNotAppendedTo) {
  // Closed at 496 and then 600 more makes a chain of three sectors, while the length ends in the
  // first. With 10 and 20, or 0 and 400, all bytes lie in one sector, so the last sector is also
  // the one where the length ends.
  struct Case {
    uint32_t ulClosed;    // length at the last close
    uint32_t ulUnclosed;  // written after it, the file left open
    bool bAppends;        // the chain's last sector holds the length's end
  } const kCases[] = {{0, 1056, false}, {496, 600, false}, {10, 20, true}, {0, 400, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE("closed at " + std::to_string(c.ulClosed) + ", then " + std::to_string(c.ulUnclosed));
    RamVolume v(SmallImage(1024));
    Bytes data = SeededBytes(c.ulClosed);
    PutFile("f", data);
    uint8_t h = ucZEMOpenFile(&zemtest::stZEMTestVolume, "f");
    // Other seeds than for the closed data and the later append, so the three can be told apart in
    // the sector.
    Bytes stale = SeededBytes(c.ulUnclosed, 5);
    WriteChunks(h, stale, 1024);
    v.Restart();
    h = ucZEMOpenFile(&zemtest::stZEMTestVolume, "f");
    ASSERT_NE(h, ZEM_NO_HANDLE);
    uint32_t ulNumber = zemtest::stZEMTestVolume.stFiles[h].ulFileNumber;
    // Taken after the restart and the open, so that a difference can stem only from the write and
    // the close below.
    Bytes image = v.memory;
    Bytes more = SeededBytes(37, 9);
    vZEMWriteFile(&zemtest::stZEMTestVolume, h, more.data(), 37);
    vZEMCloseFile(&zemtest::stZEMTestVolume, h);
    if (!c.bAppends) {
      EXPECT_EQ(ChangedSectors(image, v.memory), std::vector<uint32_t>{});
      EXPECT_EQ(Entry("f").ulLength, c.ulClosed);
      continue;
    }
    // The new bytes follow the length's end; stale ones behind them stay.
    data.insert(data.end(), more.begin(), more.end());
    EXPECT_EQ(Entry("f").ulLength, data.size());
    // ExpectChain cannot be used here, as it wants 0xFF behind the data. In the case of 0 and 400
    // the new bytes fill 0 to 36, and stale ones remain from 37 to 399.
    ZEMSector st = v.Sector(kFirstFree);
    EXPECT_EQ(st.stHeader.ulFileNumber, ulNumber);
    EXPECT_EQ(st.stHeader.ulNextSector, ZEM_NONE);
    EXPECT_EQ(Bytes(st.aucData, st.aucData + data.size()), data);
  }
}

/*--------------------------------------------------------------------------
 * Open, handles, close
 *------------------------------------------------------------------------*/

TEST(FileOpen, StandsAtTheEnd) {
  // A length of 992 fills two sectors exactly, so the file stands at 496 in the second. 1000
  // leaves 8 bytes for a third.
  struct Case {
    uint32_t ulLength, ulSector, ulIndex;
    uint16_t uiPos;
  } const kCases[] = {{0, 0, 0, 0}, {992, 1, 1, 496}, {1000, 2, 2, 8}};
  for (const Case& c : kCases) {
    SCOPED_TRACE("length " + std::to_string(c.ulLength));
    RamVolume v(SmallImage(1024));
    Bytes data = SeededBytes(c.ulLength);
    PutFile("f", data);
    uint8_t h = ucZEMOpenFile(&zemtest::stZEMTestVolume, "f");
    ASSERT_EQ(h, 0);
    EXPECT_EQ(zemtest::stZEMTestVolume.stFiles[h].ulCurrentSector, kFirstFree + c.ulSector);
    EXPECT_EQ(zemtest::stZEMTestVolume.stFiles[h].ulCurrentIndex, c.ulIndex);
    EXPECT_EQ(zemtest::stZEMTestVolume.stFiles[h].uiPos, c.uiPos);
    EXPECT_EQ(zemtest::stZEMTestVolume.stFiles[h].ulDirSector, kRoot);
    // The next byte goes behind the last one.
    vZEMWriteFile(&zemtest::stZEMTestVolume, h, "z", 1);
    uint32_t ulNumber = zemtest::stZEMTestVolume.stFiles[h].ulFileNumber;
    vZEMCloseFile(&zemtest::stZEMTestVolume, h);
    // For 992 this byte opens a third sector, because the second is full; in the other two cases
    // it goes into the sector where the file stands.
    data.push_back('z');
    ExpectChain(v, kFirstFree, ulNumber, data);
  }
}

TEST(FileOpen, NamesOnlyFilesOfTheCurrentDirectory) {
  RamVolume v;
  ASSERT_TRUE(bZEMMkDir(&zemtest::stZEMTestVolume, "d"));
  EXPECT_EQ(ucZEMOpenFile(&zemtest::stZEMTestVolume, "d"), ZEM_NO_HANDLE);
  EXPECT_EQ(ucZEMOpenFile(&zemtest::stZEMTestVolume, "missing"), ZEM_NO_HANDLE);
  // Both opens above failed, so the first slot must still be on offer.
  EXPECT_EQ(ucZEMFindFreeFileEntry(&zemtest::stZEMTestVolume), 0) << "a failed open leaves its slot free";
  // A file beside a directory of the same name.
  uint8_t h = ucZEMCreateFile(&zemtest::stZEMTestVolume, "d");
  EXPECT_EQ(h, 0);
  vZEMCloseFile(&zemtest::stZEMTestVolume, h);
  EXPECT_EQ(ucZEMCreateFile(&zemtest::stZEMTestVolume, "d"), ZEM_NO_HANDLE) << "the file exists now";
}

TEST(FileTable, TwoOpensGiveTwoHandlesAtTheEnd) {
  RamVolume v(SmallImage(1024));
  PutFile("f", SeededBytes(1000));
  uint8_t a = ucZEMOpenFile(&zemtest::stZEMTestVolume, "f");
  uint8_t b = ucZEMOpenFile(&zemtest::stZEMTestVolume, "f");
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 1);
  // Both handles belong to one file, but each has a record of its own, filled from the entry at
  // open.
  for (uint8_t h : {a, b}) {
    EXPECT_EQ(ulZEMFileLength(&zemtest::stZEMTestVolume, h), 1000u);
    EXPECT_EQ(zemtest::stZEMTestVolume.stFiles[h].ulCurrentSector, kFirstFree + 2);
    EXPECT_EQ(zemtest::stZEMTestVolume.stFiles[h].uiPos, 8);
  }
  // Each keeps its own position.
  vZEMSeekBegin(&zemtest::stZEMTestVolume, a);
  EXPECT_EQ(zemtest::stZEMTestVolume.stFiles[a].uiPos, 0);
  EXPECT_EQ(zemtest::stZEMTestVolume.stFiles[b].uiPos, 8);
}

TEST(FileTable, ThirtyTwoOpenFilesFillIt) {
  RamVolume v(SmallImage(1024));
  // Slots are given out from the lowest free one up, so the handle equals the number of the file.
  for (int i = 0; i < 32; ++i) EXPECT_EQ(ucZEMCreateFile(&zemtest::stZEMTestVolume, ("f" + std::to_string(i)).c_str()), i);
  EXPECT_EQ(ucZEMFindFreeFileEntry(&zemtest::stZEMTestVolume), ZEM_NO_HANDLE);
  Bytes image = v.memory;
  EXPECT_EQ(ucZEMCreateFile(&zemtest::stZEMTestVolume, "x"), ZEM_NO_HANDLE);
  EXPECT_EQ(ucZEMOpenFile(&zemtest::stZEMTestVolume, "f0"), ZEM_NO_HANDLE);
  EXPECT_EQ(ChangedSectors(image, v.memory), std::vector<uint32_t>{}) << "nothing allocated";
  EXPECT_EQ(Entry("x").ulStartSector, ZEM_NONE);
  // Slot 5 is now the only free one, so the next open has to get it.
  vZEMCloseFile(&zemtest::stZEMTestVolume, 5);
  EXPECT_EQ(ucZEMOpenFile(&zemtest::stZEMTestVolume, "f0"), 5);
}

TEST(FileTable, CloseTwiceAndBadHandlesDoNothing) {
  RamVolume v(SmallImage(1024));
  uint8_t h = ucZEMCreateFile(&zemtest::stZEMTestVolume, "f");
  vZEMWriteFile(&zemtest::stZEMTestVolume, h, "abc", 3);
  vZEMCloseFile(&zemtest::stZEMTestVolume, h);
  EXPECT_EQ(Entry("f").ulLength, 3u);
  Bytes image = v.memory;
  // The counter also notices a write that leaves its sector as it was, which comparing the images
  // would miss.
  uint32_t ulW0 = zemtest::stZEMTestStore.ulZEMSimWrites;
  vZEMCloseFile(&zemtest::stZEMTestVolume, h);
  // 32 is the first number past the table and 255 the largest that the handle type can hold.
  for (uint8_t bad : {uint8_t{32}, uint8_t{200}, uint8_t{255}}) {
    vZEMCloseFile(&zemtest::stZEMTestVolume, bad);
    vZEMSeekBegin(&zemtest::stZEMTestVolume, bad);
    vZEMWriteFile(&zemtest::stZEMTestVolume, bad, "xyz", 3);
    // With a bad handle the buffer must stay as it is, unlike a read past the end of a file, which
    // fills it with 0xFF.
    uint8_t buf[3] = {1, 2, 3};
    vZEMReadFile(&zemtest::stZEMTestVolume, bad, buf, 3);
    EXPECT_EQ(buf[0], 1);
    EXPECT_EQ(ulZEMFileLength(&zemtest::stZEMTestVolume, bad), 0u);
  }
  vZEMWriteFile(&zemtest::stZEMTestVolume, h, "xyz", 3);  // h is free now
  EXPECT_EQ(zemtest::stZEMTestStore.ulZEMSimWrites, ulW0);
  EXPECT_EQ(ChangedSectors(image, v.memory), std::vector<uint32_t>{});
}

/*--------------------------------------------------------------------------
 * Kill, the cursor and file numbers
 *------------------------------------------------------------------------*/

TEST(FileKill, FreesChainAndEntryButNoFileNumber) {
  RamVolume v(SmallImage(1024));
  PutFile("keep", SeededBytes(600, 2));  // sectors 19, 20
  PutFile("f", SeededBytes(1000));        // sectors 21, 22, 23
  ZEMFile keep = Entry("keep");
  Bytes image = v.memory;
  ASSERT_EQ(bZEMKillFile(&zemtest::stZEMTestVolume, "f"), 1);
  // The root changes because the entry is cleared in it, and the three sectors because they are
  // erased. The list is ascending, as ChangedSectors returns it.
  std::vector<uint32_t> want = {kRoot, 21, 22, 23};
  EXPECT_EQ(ChangedSectors(image, v.memory), want) << "the FFN table stays as it was";
  for (uint32_t s = 21; s <= 23; ++s) EXPECT_TRUE(SectorErased(v.Sector(s))) << s;
  ZEMSector root = v.Sector(kRoot);
  EXPECT_EQ(root.astEntries[0].ulStartSector, keep.ulStartSector);
  // Looks at the raw bytes of the slot, as a cleared entry must be erased in full and not just
  // marked by one field. "keep" was made first and has slot 0, so "f" has slot 1.
  const uint8_t* e = reinterpret_cast<const uint8_t*>(&root.astEntries[1]);
  EXPECT_EQ(Bytes(e, e + 32), Bytes(32, 0xFF));
  EXPECT_EQ(Entry("f").ulStartSector, ZEM_NONE);
  ExpectChain(v, keep.ulStartSector, keep.ulFileNumber, SeededBytes(600, 2));
}

TEST(FileKill, MissingNameOrDirectoryChangesNothing) {
  RamVolume v;
  ASSERT_TRUE(bZEMMkDir(&zemtest::stZEMTestVolume, "d"));
  // Taken after the directory is made, so the refused kills alone are measured.
  Bytes image = v.memory;
  EXPECT_EQ(bZEMKillFile(&zemtest::stZEMTestVolume, "d"), 0);
  EXPECT_EQ(bZEMKillFile(&zemtest::stZEMTestVolume, "nothing"), 0);
  vZEMKillFile(&zemtest::stZEMTestVolume, "d");
  EXPECT_EQ(ChangedSectors(image, v.memory), std::vector<uint32_t>{});
}

TEST(FileKill, OpenFileIsRefused) {
  RamVolume v(SmallImage(1024));
  PutFile("f", SeededBytes(1000));
  uint8_t a = ucZEMOpenFile(&zemtest::stZEMTestVolume, "f");
  uint8_t b = ucZEMOpenFile(&zemtest::stZEMTestVolume, "f");
  Bytes image = v.memory;
  EXPECT_EQ(bZEMKillFile(&zemtest::stZEMTestVolume, "f"), 0);
  vZEMKillFile(&zemtest::stZEMTestVolume, "f");
  EXPECT_EQ(ChangedSectors(image, v.memory), std::vector<uint32_t>{});
  // Closing one handle is not enough; the other still has the file's position in the chain that a
  // kill would erase.
  vZEMCloseFile(&zemtest::stZEMTestVolume, a);
  EXPECT_EQ(bZEMKillFile(&zemtest::stZEMTestVolume, "f"), 0) << "still open through the second handle";
  vZEMCloseFile(&zemtest::stZEMTestVolume, b);
  EXPECT_EQ(bZEMKillFile(&zemtest::stZEMTestVolume, "f"), 1);
  EXPECT_EQ(Entry("f").ulStartSector, ZEM_NONE);
}

TEST(FileKill, FreedSectorsComeBackFromTheCursorOnAndAllAfterRestart) {
  RamVolume v(SmallImage(1024));
  PutFile("a", SeededBytes(1000));  // 19, 20, 21; the cursor stays on 21
  EXPECT_EQ(Entry("a").ulFileNumber, 1u);
  ASSERT_EQ(bZEMKillFile(&zemtest::stZEMTestVolume, "a"), 1);

  // Within the run only the cursor's own sector is found again.
  uint8_t h = ucZEMCreateFile(&zemtest::stZEMTestVolume, "b");
  EXPECT_EQ(zemtest::stZEMTestVolume.stFiles[h].ulStartSector, 21u);
  EXPECT_EQ(zemtest::stZEMTestVolume.stFiles[h].ulFileNumber, 2u) << "number 1 is not given back";
  // The temporary buffer lives until the end of the statement, so its pointer holds throughout the
  // call. 600 bytes need a second sector, which is the one behind the cursor.
  vZEMWriteFile(&zemtest::stZEMTestVolume, h, SeededBytes(600).data(), 600);
  EXPECT_EQ(zemtest::stZEMTestVolume.stFiles[h].ulCurrentSector, 22u);
  vZEMCloseFile(&zemtest::stZEMTestVolume, h);

  // After a restart the search begins at the front again and so finds 19 and 20, which were freed
  // earlier but lay before the cursor.
  v.Restart();
  h = ucZEMCreateFile(&zemtest::stZEMTestVolume, "c");
  EXPECT_EQ(zemtest::stZEMTestVolume.stFiles[h].ulStartSector, 19u);
  EXPECT_EQ(zemtest::stZEMTestVolume.stFiles[h].ulFileNumber, 3u);
  vZEMWriteFile(&zemtest::stZEMTestVolume, h, SeededBytes(600).data(), 600);
  EXPECT_EQ(zemtest::stZEMTestVolume.stFiles[h].ulCurrentSector, 20u);
  vZEMCloseFile(&zemtest::stZEMTestVolume, h);
  // A number's bit is cleared once it is taken, lowest bit first, so 0xFF without bits 0 to 3 is
  // 0xF0. The bit of number 1 stays cleared although its file was killed.
  EXPECT_EQ(v.Sector(1).aucData[0], 0xF0) << "numbers 0 to 3 taken";
}

/*--------------------------------------------------------------------------
 * Running out of room
 *------------------------------------------------------------------------*/

TEST(FileWrite, FullVolumeKeepsWhatFitsInAWellFormedChain) {
  // ulStored is the smaller of all bytes offered and 496 per free sector. With one free sector,
  // writes of 300 and 300 keep the first whole and 196 bytes of the second. With two free and
  // writes of 1024, 1024 and 1, the first already fills the 992 bytes and the others add nothing.
  struct Case {
    uint32_t ulFree;
    std::vector<uint16_t> writes;
    uint32_t ulStored;
  } const kCases[] = {
      {1, {1024}, 496},       {2, {1024}, 992},      {3, {1024}, 1024},
      {3, {1024, 1024}, 1488}, {1, {496, 1}, 496},   {1, {300, 300}, 496},
      {2, {1024, 1024, 1}, 992},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE("free " + std::to_string(c.ulFree) + ", stored " + std::to_string(c.ulStored));
    RamVolume v(NearlyFull(c.ulFree));
    // The free sectors lie at the end of the store, so the file begins at the first of them and
    // its chain runs on without gaps.
    uint32_t ulStart = ZEM_STORE_SECTORS - c.ulFree;
    uint8_t h = ucZEMCreateFile(&zemtest::stZEMTestVolume, "f");
    ASSERT_NE(h, ZEM_NO_HANDLE);
    ASSERT_EQ(zemtest::stZEMTestVolume.stFiles[h].ulStartSector, ulStart);
    Bytes data;
    uint32_t seed = 1;
    for (uint16_t n : c.writes) {
      // A new seed for each piece, so that bytes from the wrong write would be noticed.
      Bytes piece = SeededBytes(n, seed++);
      vZEMWriteFile(&zemtest::stZEMTestVolume, h, piece.data(), n);
      data.insert(data.end(), piece.begin(), piece.end());
    }
    // What is stored must be the front part of all writes joined together, with nothing left out
    // in between.
    data.resize(c.ulStored);
    // Index of the last sector in use, counted from 0: 1488 bytes give 2, and 1024 bytes give 2 as
    // well.
    uint32_t ulLastSector = (c.ulStored + kPayload - 1) / kPayload - 1;
    EXPECT_EQ(ulZEMFileLength(&zemtest::stZEMTestVolume, h), c.ulStored);
    EXPECT_EQ(zemtest::stZEMTestVolume.stFiles[h].ulCurrentSector, ulStart + ulLastSector);
    EXPECT_EQ(zemtest::stZEMTestVolume.stFiles[h].ulCurrentIndex, ulLastSector);
    uint32_t ulNumber = zemtest::stZEMTestVolume.stFiles[h].ulFileNumber;
    vZEMCloseFile(&zemtest::stZEMTestVolume, h);
    EXPECT_EQ(Entry("f").ulLength, c.ulStored);
    ExpectChain(v, ulStart, ulNumber, data);
    h = ucZEMOpenFile(&zemtest::stZEMTestVolume, "f");
    Bytes back(c.ulStored);
    vZEMSeekBegin(&zemtest::stZEMTestVolume, h);
    vZEMReadFile(&zemtest::stZEMTestVolume, h, back.data(), static_cast<uint16_t>(c.ulStored));
    EXPECT_EQ(back, data);
  }
}

// Sectors outside the FFN table that differ between two images.
std::vector<uint32_t> ChangedOutsideFFN(const Bytes& a, const Bytes& b) {
  // The tests for lack of room let a failed attempt change the FFN table, sectors 1 to 17, but
  // nothing else.
  std::vector<uint32_t> v;
  for (uint32_t s : ChangedSectors(a, b))
    if (s < 1 || s > 17) v.push_back(s);
  return v;
}

void ZeroFFN(Bytes& image) {
  // A cleared bit means a number that is taken, so zero payloads leave none free. The headers
  // stay, so the sectors are still recognised as the table.
  for (uint32_t s = 1; s <= 17; ++s) {
    ZEMSector st = SectorOf(image, s);
    memset(st.aucData, 0, sizeof st.aucData);
    PutSector(image, s, st);
  }
}

// No number free but one whose bit sits at byte ucByte, bit ucBit of the last
// table sector, which is made to cover the numbers from ulIndex * 3968 on.
Bytes OnlyNumberLeft(uint32_t ulIndex, uint32_t ulByte, uint8_t ucBit) {
  Bytes image = PristineImage();
  // All numbers are marked as taken first, so that the single bit set below is the only free one.
  ZeroFFN(image);
  ZEMSector st = SectorOf(image, 17);
  // A table sector covers 496 * 8 = 3968 numbers, starting at its index times that. Changing the
  // index therefore moves the last sector to a far higher range without a table of that size.
  st.stHeader.ulIndex = ulIndex;
  st.aucData[ulByte] = static_cast<uint8_t>(1u << ucBit);
  PutSector(image, 17, st);
  return image;
}

TEST(FileCreate, NewFileOfNoFileOrDirectoryTypeMakesNothing) {
  RamVolume v(SmallImage(1024));
  Bytes image = v.memory;
  for (uint8_t ucType : {SECTOR_SYSTEM_INFO, SECTOR_FFN_TABLE, uint8_t{4}, SECTOR_FREE}) {
    ZEMFile f = stZEMNewFile(&zemtest::stZEMTestVolume, ucType);
    EXPECT_EQ(f.ulFileNumber, ZEM_NONE);
    EXPECT_EQ(f.ulStartSector, ZEM_NONE);
  }
  // Compares the whole image, FFN table included: a type that is turned down may not even use up a
  // file number.
  EXPECT_EQ(ChangedSectors(image, v.memory), std::vector<uint32_t>{});
}

TEST(FileCreate, WithoutRoomLeavesNothingBehind) {
  // Full-size stores (the free-sector search and the FFN table run to their
  // ends), so each is made only when its case runs.
  struct Case {
    const char* pcWhat;
    // A plain function pointer; the lambdas in the table convert to it because they capture
    // nothing.
    Bytes (*pfMake)();
  };
  const Case kCases[] = {
      {"no free sector", [] { return NearlyFull(0); }},
      {"no file number",
       [] {
         Bytes b = PristineImage();
         ZeroFFN(b);
         return b;
       }},
      // 1082401 * 3968 + 15 * 8 + 7 = 0xFFFFFFFF, which marks free slots.
      {"only number 0xFFFFFFFF", [] { return OnlyNumberLeft(1082401, 15, 7); }},
      // The next number, 2^32, has no 32-bit form.
      {"only number 2^32", [] { return OnlyNumberLeft(1082401, 16, 0); }},
      {"full root, no free sector", [] { return FullRoot(0); }},
      {"full root, one free sector", [] { return FullRoot(1); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pcWhat);
    const Bytes image = c.pfMake();
    RamVolume v(image);
    EXPECT_EQ(ucZEMCreateFile(&zemtest::stZEMTestVolume, "new"), ZEM_NO_HANDLE);
    EXPECT_EQ(ucZEMFindFreeFileEntry(&zemtest::stZEMTestVolume), 0) << "the slot stays free";
    // With a full root a new file needs two sectors, its own and one for the directory to grow.
    // Where just one is free, that one must be free again after the failure.
    EXPECT_EQ(ChangedOutsideFFN(image, v.memory), std::vector<uint32_t>{});
    EXPECT_EQ(Entry("new").ulStartSector, ZEM_NONE);
    // A directory needs a sector, a number and an entry just as a file does, so it must fail for
    // the same reasons. The comparison after it is still with the first image and so covers both
    // attempts.
    EXPECT_EQ(bZEMMkDir(&zemtest::stZEMTestVolume, "newdir"), 0);
    EXPECT_EQ(ChangedOutsideFFN(image, v.memory), std::vector<uint32_t>{});
  }
}

TEST(FileCreate, FullRootGrowsWhenTwoSectorsAreFree) {
  Bytes image = FullRoot(2);
  RamVolume v(image);
  uint8_t h = ucZEMCreateFile(&zemtest::stZEMTestVolume, "new");
  ASSERT_NE(h, ZEM_NO_HANDLE);
  // The file takes the first free sector and the directory then grows into the second, which fixes
  // the two numbers expected here and below.
  EXPECT_EQ(zemtest::stZEMTestVolume.stFiles[h].ulStartSector, ZEM_STORE_SECTORS - 2);
  ZEMSector grown = v.Sector(ZEM_STORE_SECTORS - 1);
  EXPECT_EQ(grown.stHeader.ucType, SECTOR_DIRECTORY);
  EXPECT_EQ(grown.stHeader.ulIndex, 1u);
  EXPECT_EQ(v.Sector(kRoot).stHeader.ulNextSector, ZEM_STORE_SECTORS - 1);
  EXPECT_STREQ(grown.astEntries[0].acName, "new");
  vZEMCloseFile(&zemtest::stZEMTestVolume, h);
}

/*--------------------------------------------------------------------------
 * Damaged chains
 *------------------------------------------------------------------------*/

// The damaged-chain cases lie in the first few dozen sectors: a small
// formatted store shows them as a full one does, and costs little to copy.
constexpr uint32_t kChainStore = 64;

TEST(FileChain, DamagedLinksEndEveryWalk) {
  // "f" has three sectors (19, 20, 21) of 1200 bytes; "other" follows at
  // 22 and 23. The last link of "f" is bent to each target in turn.
  Bytes base;
  ZEMFile f, other;
  // 1200 is 2 * 496 + 208, so the third sector is partly filled and has erased bytes behind the
  // data.
  Bytes data = SeededBytes(1200);
  {
    // All volumes work through the one global stZEMTestVolume, so this one ends with the block,
    // before the cases set up theirs from the copied bytes.
    RamVolume v(FormattedImage(kChainStore));
    PutFile("f", data);
    PutFile("other", SeededBytes(700, 5));
    ASSERT_TRUE(bZEMMkDir(&zemtest::stZEMTestVolume, "d"));
    f = Entry("f");
    other = Entry("other");
    base = v.memory;
  }
  struct Case {
    const char* pcWhat;
    uint32_t ulLink;
  } const kCases[] = {
      {"loop to its first sector", 19},   {"loop to itself", 21},
      {"beyond the store", 70000},        {"far beyond the store", 0xFFFFFFFE},
      {"into another file", 22},          {"into a free sector", 30},
      {"into the root directory", kRoot}, {"into the FFN table", 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pcWhat);
    Bytes image = base;
    ZEMSector last = SectorOf(image, 21);
    last.stHeader.ulNextSector = c.ulLink;
    PutSector(image, 21, last);
    RamVolume v(image);

    uint8_t h = ucZEMOpenFile(&zemtest::stZEMTestVolume, "f");
    ASSERT_NE(h, ZEM_NO_HANDLE);
    // A read of exactly 1200 bytes ends inside the third sector, so the bent link must not matter
    // to it.
    Bytes got(1200);
    vZEMSeekBegin(&zemtest::stZEMTestVolume, h);
    vZEMReadFile(&zemtest::stZEMTestVolume, h, got.data(), 1200);
    EXPECT_EQ(got, data);
    got.assign(5000, 0);
    vZEMSeekBegin(&zemtest::stZEMTestVolume, h);
    vZEMReadFile(&zemtest::stZEMTestVolume, h, got.data(), 5000);  // runs past the damage; a loop once around
    // Three sectors hold 1488 bytes, so a read of 5000 comes to the bent link. Everything behind
    // byte 1200 must be 0xFF: neither the file's own data a second time nor that of another file.
    Bytes wantRead = data;
    wantRead.resize(5000, 0xFF);
    EXPECT_EQ(got, wantRead);
    // The chain does not end in a last sector: nothing is appended.
    Bytes before = v.memory;
    vZEMSeekEOF(&zemtest::stZEMTestVolume, &zemtest::stZEMTestVolume.stFiles[h]);
    vZEMWriteFile(&zemtest::stZEMTestVolume, h, SeededBytes(600).data(), 600);
    EXPECT_EQ(ChangedSectors(before, v.memory), std::vector<uint32_t>{});
    vZEMCloseFile(&zemtest::stZEMTestVolume, h);

    ASSERT_EQ(bZEMKillFile(&zemtest::stZEMTestVolume, "f"), 1);
    for (uint32_t s = 19; s <= 21; ++s) EXPECT_TRUE(SectorErased(v.Sector(s))) << s;
    // The kill may erase the three sectors of "f" and no more, even when the link leads on into
    // "other", the root or the table.
    std::vector<uint32_t> want = {kRoot, 19, 20, 21};
    EXPECT_EQ(ChangedSectors(image, v.memory), want) << "nothing else is freed";
    ExpectChain(v, other.ulStartSector, other.ulFileNumber, SeededBytes(700, 5));
  }
}

TEST(FileChain, EntryNamingAForeignStartSectorWritesNothingThere) {
  // An entry whose start sector is not of its file: beyond the store, free,
  // the last sector of another file, the root directory.
  Bytes base;
  ZEMFile other;
  {
    RamVolume v(FormattedImage(kChainStore));
    PutFile("other", SeededBytes(700, 5));  // 19, 20
    PutFile("f", Bytes());              // 21
    other = Entry("other");
    base = v.memory;
  }
  for (uint32_t ulStart : {70000u, 30u, 20u, kRoot}) {
    SCOPED_TRACE("start " + std::to_string(ulStart));
    Bytes image = base;
    ZEMSector root = SectorOf(image, kRoot);
    // "other" was made first and has entry 0, so "f" is entry 1.
    root.astEntries[1].ulStartSector = ulStart;
    // 204 bytes, which is exactly where the data of "other" ends in sector 20. With start sector
    // 20 the position therefore looks like a proper end, and only the owner in the sector's header
    // tells that the file may not append there.
    root.astEntries[1].ulLength = 700 - kPayload;  // what sector 20 holds
    PutSector(image, kRoot, root);
    RamVolume v(image);
    uint8_t h = ucZEMOpenFile(&zemtest::stZEMTestVolume, "f");
    ASSERT_NE(h, ZEM_NO_HANDLE);
    Bytes before = v.memory;
    vZEMWriteFile(&zemtest::stZEMTestVolume, h, "zz", 2);
    vZEMWriteFile(&zemtest::stZEMTestVolume, h, SeededBytes(900).data(), 900);
    EXPECT_EQ(ChangedSectors(before, v.memory), std::vector<uint32_t>{});
    vZEMCloseFile(&zemtest::stZEMTestVolume, h);
    ASSERT_EQ(bZEMKillFile(&zemtest::stZEMTestVolume, "f"), 1);
    // The entry is cleared, but the sector it named belongs to something else and must not be
    // erased.
    EXPECT_EQ(ChangedSectors(before, v.memory), std::vector<uint32_t>{kRoot});
    ExpectChain(v, other.ulStartSector, other.ulFileNumber, SeededBytes(700, 5));
  }
}

TEST(FileChain, LengthBeyondTheChainIsNotRead) {
  // Entries that claim far more bytes than their chain holds: readers are
  // bounded by the chain, not by the claim.
  Bytes base;
  Bytes data = SeededBytes(700);
  {
    RamVolume v(FormattedImage(kChainStore));
    PutFile("f", data);  // 19, 20
    base = v.memory;
  }
  // A chain bent back into itself (ulLoopTo) holds what one pass gives.
  struct Case {
    // ulHeld is the smaller of the claimed length and what the chain can hold in one pass. The two
    // sectors hold 992 bytes, so a claim of 993 is cut to 992 and one of 700 stays. A start beyond
    // the store gives 0. Cases that leave out ulLoopTo get a chain that ends properly.
    uint32_t ulStart, ulLength, ulHeld, ulLoopTo = ZEM_NONE;
  } const kCases[] = {{19, 0xFFFFFFFF, 2 * kPayload}, {19, 993, 2 * kPayload},
                      {19, 992, 992}, {19, 700, 700}, {70000, 0xFFFFFFFF, 0},
                      {19, 0xFFFFFFFF, 2 * kPayload, 19}, {19, 0xFFFFFFFF, 2 * kPayload, 20}};
  for (const Case& c : kCases) {
    SCOPED_TRACE("start " + std::to_string(c.ulStart) + ", length " + std::to_string(c.ulLength) +
                 ", loop to " + std::to_string(c.ulLoopTo));
    Bytes image = base;
    ZEMSector root = SectorOf(image, kRoot);
    root.astEntries[0].ulStartSector = c.ulStart;
    root.astEntries[0].ulLength = c.ulLength;
    PutSector(image, kRoot, root);
    ZEMSector last = SectorOf(image, 20);
    last.stHeader.ulNextSector = c.ulLoopTo;
    PutSector(image, 20, last);
    RamVolume v(image);
    uint8_t h = ucZEMOpenFile(&zemtest::stZEMTestVolume, "f");
    ASSERT_NE(h, ZEM_NO_HANDLE);
    EXPECT_EQ(ulZEMFileLength(&zemtest::stZEMTestVolume, h), c.ulHeld);
    // The same rule as for an ordinary file: 992 stands at 496 and 700 at 204.
    uint16_t uiEnd = c.ulHeld == 0 ? 0 : static_cast<uint16_t>((c.ulHeld - 1) % kPayload + 1);
    EXPECT_EQ(zemtest::stZEMTestVolume.stFiles[h].uiPos, uiEnd);
    if (c.ulStart != 19) continue;
    EXPECT_EQ(zemtest::stZEMTestVolume.stFiles[h].ulCurrentSector, 20u);
    if (c.ulLoopTo != ZEM_NONE) continue;  // no last sector to append to
    // Appending goes on behind what the chain holds.
    vZEMWriteFile(&zemtest::stZEMTestVolume, h, "z", 1);
    EXPECT_EQ(ulZEMFileLength(&zemtest::stZEMTestVolume, h), c.ulHeld + 1);
    uint32_t ulNumber = zemtest::stZEMTestVolume.stFiles[h].ulFileNumber;
    vZEMCloseFile(&zemtest::stZEMTestVolume, h);
    Bytes want = data;
    // A claim of 992 over 700 bytes of data takes in 292 bytes of erased fill, so the new byte
    // goes to 992, into a third sector, and the fill in between counts as part of the file.
    want.resize(c.ulHeld, 0xFF);
    want.push_back('z');
    ExpectChain(v, 19, ulNumber, want);
  }
}

}  // namespace
