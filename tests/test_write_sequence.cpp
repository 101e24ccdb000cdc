// The write sequence: every sector write that a mixed session through the
// file system sends to the store, in order, with its content, against a
// sequence recorded and kept in tests/data. The order of the writes is what
// keeps a volume sound across power cuts, so any change to how the file
// system works (fewer reads, other walks, faster copies) must leave this
// sequence as it is. The session runs on the RAM store and on an image file
// reached through the store's map.
//
// The record is one line per write, "sector hash" (the hash: 64-bit FNV-1a
// of the bytes written), after a "# operation" line for each step.
// write_sequence.txt is the record of the order as it was before a sector
// that a file grows by came to be written once: then it was written
// prepared (header, erased data) and at once again with its data.
// write_sequence_calls.txt is the same session recorded from that same
// code with an "@ call" line before the writes of each file-system call;
// the two must agree line for line once the marks are dropped.
//
// The one change in order since: two writes of the same sector in a row
// within one call became one write of the second's bytes. The session's
// writes, marked by call, must equal the marked old record with each such
// pair replaced by its second write. The marks are what tells the pairs to
// merge from those to keep: a chunk that ends at a sector's end and the
// next chunk's first write of that sector are a pair in write_sequence.txt
// too, but in two calls, and both stay. A rule read from the content (a
// prepared sector's image and the write after it) would not do: the hashes
// do not show content, and a new file's first sector is written prepared
// by its create, one call before its first data. So the call marks were
// recorded once more from the old code, and write_sequence.txt kept as it
// was.
//
// Only a change that means to change what reaches the media may record the
// sequence anew: ZEM_WRITE_SEQUENCE_OUT=path writes the session's sequence
// without marks, ZEM_WRITE_SEQUENCE_CALLS_OUT=path with them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

using namespace zemtest;

namespace {

// Room for the session with little to spare, so that it also meets a full
// volume; 65535 file numbers, so the layout is the console's.
constexpr uint32_t kSectors = 700;
// Writes the log has room for; the session makes about 1,500.
constexpr uint32_t kLogCapacity = 8000;

// Refused: a create that must fail, for want of room.
enum class Kind { Md, Cd, Root, Import, Fill, Refused, Kill, Restart };

struct Op {
  Kind kind;
  std::string name;
  uint32_t ulSize = 0;
};

Bytes Data(const Op& op) {
  Bytes b(op.ulSize);
  uint32_t x = op.ulSize * 2654435761u + static_cast<uint32_t>(op.name.size());
  for (uint8_t& c : b) {
    x = x * 1103515245u + 12345;
    c = static_cast<uint8_t>(x >> 16);
  }
  return b;
}

// The session's record as it is made: the store's write log, how much of
// it the text holds, and the text.
struct Record {
  std::vector<ZEMSimWrite> log;
  uint32_t ulDone = 0;
  std::string out;
};
Record* gpRecord = nullptr;

uint64_t Fnv1a(const uint8_t* p, uint32_t n) {
  uint64_t h = 14695981039346656037ull;
  for (uint32_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

// The log's writes not yet in the record, one line each.
void Append() {
  Record& r = *gpRecord;
  ASSERT_LE(zemtest::stZEMTestStore.ulZEMSimLogged, r.log.size()) << "the write log is too small for the session";
  for (; r.ulDone < zemtest::stZEMTestStore.ulZEMSimLogged; ++r.ulDone) {
    const ZEMSimWrite& w = r.log[r.ulDone];
    char ac[48];
    snprintf(ac, sizeof ac, "%u %016llx\n", w.ulSector,
             static_cast<unsigned long long>(Fnv1a(w.aucData, w.ulBytes)));
    r.out += ac;
  }
}

// The writes logged so far belong to the call before: "@ name" begins the
// writes of the file-system call that comes next.
void Call(const char* pcName) {
  Append();
  gpRecord->out += std::string("@ ") + pcName + "\n";
}

// Directories; files on either side of a sector's payload and of import's
// 1024-byte chunk; a large file; kills and the same names again, before and
// after restarts (so that freed sectors and slots are used again); a
// directory grown past one sector by imports and the root by md; then a
// volume filled up: an import that stops where the volume ends, a create and
// an md refused for want of room (the root full, one sector free), an import
// that fits in a free slot, and the volume freed and used again.
std::vector<Op> Session() {
  std::vector<Op> v = {{Kind::Md, "docs"}, {Kind::Md, "src"}};
  for (uint32_t n : {0u, 1u, 496u, 497u, 1024u, 3000u}) v.push_back({Kind::Import, "f" + std::to_string(n), n});
  v.push_back({Kind::Import, "big", 100000});
  v.push_back({Kind::Kill, "f497"});
  v.push_back({Kind::Kill, "f3000"});
  v.push_back({Kind::Import, "f497", 1500});
  v.push_back({Kind::Restart, ""});
  v.push_back({Kind::Import, "f3000", 2999});
  v.push_back({Kind::Cd, "docs"});
  for (uint32_t i = 0; i < 16; ++i) v.push_back({Kind::Import, "d" + std::to_string(i), i * 61});
  v.push_back({Kind::Md, "deep"});
  v.push_back({Kind::Cd, "deep"});
  v.push_back({Kind::Import, "inner", 700});
  v.push_back({Kind::Cd, ".."});
  v.push_back({Kind::Kill, "d3"});
  v.push_back({Kind::Import, "d16", 1500});
  v.push_back({Kind::Restart, ""});
  v.push_back({Kind::Kill, "f1"});
  for (uint32_t i = 0; i < 20; ++i) v.push_back({Kind::Md, "r" + std::to_string(i)});
  v.push_back({Kind::Import, "last", 2000});
  v.push_back({Kind::Restart, ""});  // the fill takes the holes the kills left too
  v.push_back({Kind::Fill, "huge", 400000});  // the root's 30th entry: two full sectors
  v.push_back({Kind::Cd, "docs"});
  v.push_back({Kind::Kill, "d0"});  // one sector and one slot of docs free
  v.push_back({Kind::Restart, ""});  // the cursor starts below the freed sector
  v.push_back({Kind::Refused, "nofit"});
  v.push_back({Kind::Md, "nofit"});
  v.push_back({Kind::Cd, "docs"});
  v.push_back({Kind::Import, "fits", 100});
  v.push_back({Kind::Root, ""});
  v.push_back({Kind::Kill, "huge"});
  v.push_back({Kind::Restart, ""});
  v.push_back({Kind::Import, "again", 20000});
  v.push_back({Kind::Md, "after"});
  return v;
}

// Write the data in import's 1024-byte chunks and close; a Fill stops at
// the first chunk that no longer fits whole, as the volume ends.
void Write(const Op& op) {
  Call("create");
  uint8_t h = ucZEMCreateFile(&zemtest::stZEMTestVolume, op.name.c_str());
  ASSERT_NE(h, ZEM_NO_HANDLE) << op.name;
  Bytes data = Data(op);
  for (size_t i = 0; i < data.size(); i += 1024) {
    size_t n = std::min<size_t>(1024, data.size() - i);
    Call("write");
    vZEMWriteFile(&zemtest::stZEMTestVolume, h, data.data() + i, static_cast<uint16_t>(n));
    if (ulZEMFileLength(&zemtest::stZEMTestVolume, h) != i + n) {
      ASSERT_EQ(op.kind, Kind::Fill) << op.name << " did not fit";
      break;
    }
  }
  if (op.kind == Kind::Fill) {
    EXPECT_LT(ulZEMFileLength(&zemtest::stZEMTestVolume, h), data.size()) << "the volume did not fill up";
  }
  Call("close");
  vZEMCloseFile(&zemtest::stZEMTestVolume, h);
}

void Perform(const Op& op) {
  static const char* const apcCall[] = {"md", "cd", "root", "", "", "create", "kill", "mount"};
  if (op.kind != Kind::Import && op.kind != Kind::Fill) Call(apcCall[static_cast<int>(op.kind)]);
  switch (op.kind) {
    case Kind::Md: EXPECT_EQ(bZEMMkDir(&zemtest::stZEMTestVolume, op.name.c_str()), op.name == "nofit" ? 0 : 1) << op.name; break;
    case Kind::Cd: EXPECT_EQ(bZEMCdDir(&zemtest::stZEMTestVolume, op.name.c_str()), 1) << op.name; break;
    case Kind::Root: vZEMRootDir(&zemtest::stZEMTestVolume); break;
    case Kind::Kill: EXPECT_EQ(bZEMKillFile(&zemtest::stZEMTestVolume, op.name.c_str()), 1) << op.name; break;
    case Kind::Restart: vZEMMountFS(&zemtest::stZEMTestVolume, &zemtest::stZEMTestStore); break;
    case Kind::Import:
    case Kind::Fill: Write(op); break;
    case Kind::Refused: {
      uint8_t h = ucZEMCreateFile(&zemtest::stZEMTestVolume, op.name.c_str());
      EXPECT_EQ(h, ZEM_NO_HANDLE) << op.name << " was made on a full volume";
      break;
    }
  }
}

std::string Show(const Op& op) {
  static const char* const apcKind[] = {"md", "cd", "root", "import", "fill", "create (refused)", "kill", "restart"};
  std::string s = std::string("# ") + apcKind[static_cast<int>(op.kind)];
  if (!op.name.empty()) s += " " + op.name;
  if (op.ulSize != 0) s += " " + std::to_string(op.ulSize);
  return s;
}

// Format the open store, mount it and run the session, logging every write
// under the call that made it.
std::string RunSession() {
  Record r;
  r.log.resize(kLogCapacity);
  gpRecord = &r;
  vZEMSimLogWrites(&zemtest::stZEMTestStore, r.log.data(), kLogCapacity);
  r.out = "# format\n";
  zemtest::stZEMTestVolume.stZEMInfo = ZEMInfo{};
  Call("format");
  vZEMCreateFS(&zemtest::stZEMTestVolume, &zemtest::stZEMTestStore, kSectors, ZEM_MAX_FILES);
  Call("mount");
  vZEMMountFS(&zemtest::stZEMTestVolume, &zemtest::stZEMTestStore);
  for (const Op& op : Session()) {
    Append();
    r.out += Show(op) + "\n";
    Perform(op);
  }
  Append();
  vZEMSimLogWrites(&zemtest::stZEMTestStore, nullptr, 0);
  gpRecord = nullptr;
  return r.out;
}

std::string Fixture(const char* pcName) { return ReadFileText(std::string(ZEM_TEST_DATA) + "/" + pcName); }

// The sequence without its call marks: the form of write_sequence.txt.
std::string Unmarked(const std::string& marked) {
  std::istringstream in(marked);
  std::string line, out;
  while (std::getline(in, line))
    if (line.rfind("@", 0) != 0) out += line + "\n";
  return out;
}

// The marked record with each two writes of one sector in a row within one
// call made one, of the second's bytes: a write line stays unless the next
// line writes the same sector.
std::string MergedWithinCalls(const std::string& marked) {
  std::istringstream in(marked);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  auto sector = [](const std::string& l) { return l.empty() || l[0] == '#' || l[0] == '@' ? "" : l.substr(0, l.find(' ')); };
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i + 1 < lines.size() && !sector(lines[i]).empty() && sector(lines[i]) == sector(lines[i + 1])) continue;
    out += lines[i] + "\n";
  }
  return out;
}

// The first line where two sequences part, with the operation it belongs to.
std::string FirstDifference(const std::string& want, const std::string& got) {
  std::istringstream a(want), b(got);
  std::string la, lb, op;
  for (int n = 1;; ++n) {
    bool bA = static_cast<bool>(std::getline(a, la));
    bool bB = static_cast<bool>(std::getline(b, lb));
    if (!bA && !bB) return "none";
    if (bA && la.rfind("#", 0) == 0) op = la;
    if (!bA || !bB || la != lb)
      return "line " + std::to_string(n) + " (in '" + op + "'): recorded '" + (bA ? la : "<end>") +
             "', now '" + (bB ? lb : "<end>") + "'";
  }
}

void ExpectRecorded(const std::string& got) {
  if (const char* pcOut = std::getenv("ZEM_WRITE_SEQUENCE_OUT")) {
    std::ofstream(pcOut, std::ios::binary) << Unmarked(got);
  }
  if (const char* pcOut = std::getenv("ZEM_WRITE_SEQUENCE_CALLS_OUT")) {
    std::ofstream(pcOut, std::ios::binary) << got;
  }
  std::string want = Fixture("write_sequence.txt");
  std::string calls = Fixture("write_sequence_calls.txt");
  ASSERT_FALSE(want.empty()) << "tests/data/write_sequence.txt is missing";
  ASSERT_FALSE(calls.empty()) << "tests/data/write_sequence_calls.txt is missing";
  ASSERT_TRUE(Unmarked(calls) == want) << "the two records of the old order differ: "
                                       << FirstDifference(want, Unmarked(calls));
  std::string merged = MergedWithinCalls(calls);
  EXPECT_TRUE(merged == got) << "the writes differ from the recorded ones with the pairs merged; first difference: "
                             << FirstDifference(merged, got);
}

TEST(WriteSequence, RamStoreWritesWhatWasRecorded) {
  Bytes memory(static_cast<size_t>(kSectors) * ZEM_SECTOR_SIZE, ZEM_ERASED);
  bZEMSimOpenRam(&zemtest::stZEMTestStore, memory.data(), kSectors);
  std::string got = RunSession();
  vZEMSimCloseMemory(&zemtest::stZEMTestStore);
  ExpectRecorded(got);
}

TEST(WriteSequence, MappedImageFileWritesWhatWasRecorded) {
  TempDir dir;
  std::string path = dir.File("store.img");
  WriteFileBytes(path, Bytes(static_cast<size_t>(kSectors) * ZEM_SECTOR_SIZE, ZEM_ERASED));
  ASSERT_EQ(bZEMSimOpenFile(&zemtest::stZEMTestStore, path.c_str(), 0), 1);
  std::string got = RunSession();
  vZEMSimCloseMemory(&zemtest::stZEMTestStore);
  ExpectRecorded(got);
}

}  // namespace
