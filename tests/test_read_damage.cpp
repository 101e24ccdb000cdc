// cat and get judge a file as check does: every one-field damage that check
// flags in a file makes cat, get and get -r exit 1 with a message naming
// it, while the sound file beside it reads with exit 0. The fixture is a
// 200-sector volume holding /f and /g, 20,000 bytes each (41 sectors: f at
// 19..59, g at 60..100, the rest free), with one field of f changed.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "test_support.h"

using namespace zemtest;

namespace {

// Builds one sound volume image in memory, then runs a table of single-field damages against it.
// For each row a fresh copy of the image is changed by that row's function, written to a scratch
// directory as zem.dat, and given to the zemtool program, whose exit codes, messages and output
// files are compared with the row and with the original data. The constants, the order in which
// the fixture puts its files and the numbers spelled out in the expected messages depend on one
// another, so they must change together. A last test runs the same commands on the unchanged
// image, as the baseline.
constexpr uint32_t kSectors = 200;
constexpr uint32_t kRoot = 18;       // the root directory's sector on a console layout
constexpr uint32_t kFirst = 19;      // f's first sector
// 20,000 bytes at 496 data bytes a sector take 41 sectors, so f ends at 19 + 40 = 59.
constexpr uint32_t kLast = 59;       // f's last sector
// Must lie past g's last sector, 100, and below kSectors; the expected messages spell it out as
// 150.
constexpr uint32_t kFree = 150;      // a free sector
constexpr uint32_t kOtherFile = 70;  // a sector of g

const Bytes& FData() {
  static Bytes b = SeededBytes(20000, 1);
  return b;
}
// The seed differs from f's, so bytes of one file returned for the other fail the comparison.
const Bytes& GData() {
  static Bytes b = SeededBytes(20000, 2);
  return b;
}

// Built on the first call and shared afterwards, so callers copy it before changing anything. f
// must be put first: that gives it root slot 0, file number 1 and start sector 19, which the
// damages and their messages rely on.
const Bytes& Fixture() {
  static Bytes image;
  if (image.empty()) {
    RamVolume v(FormattedImage(kSectors));
    PutFile("f", FData());
    PutFile("g", GData());
    image = v.memory;
  }
  return image;
}

// Refers into the caller's image, so a write through it changes that copy.
ZEMDirEntry& EntryF(Bytes& image) { return SectorIn(image, kRoot).astEntries[0]; }

struct Damage {
  const char* pcWhat;
  // Changes the image it is handed in place.
  std::function<void(Bytes&)> damage;
  // Matched as a substring, so a row may leave out the end of the message.
  const char* pcSays;  // in the message of cat and get
};

// The messages tell two kinds of bad link apart. A link to a free sector, another file, a place
// outside the store or a sector of the wrong type or file number "leads to no sector of the file".
// A link to one of f's own sectors with an unexpected index "leads back or out of order": sector
// 20 has index 1, so its link must reach index 2, while sector 23 has index 4. For lengths, 19840
// is exactly 40 sectors of 496, one fewer than the chain's 41, and those 41 hold 20336 bytes, too
// few for 30000.
const std::vector<Damage>& Damages() {
  static const std::vector<Damage> v = {
      {"entry length shorter than its chain", [](Bytes& i) { EntryF(i).ulLength = 100; },
       "length 100 needs 1 sector, the chain has 41 (sector 18)"},
      {"entry length one sector short", [](Bytes& i) { EntryF(i).ulLength = 40 * 496; },
       "length 19840 needs 40 sectors, the chain has 41"},
      {"entry length longer than the chain holds", [](Bytes& i) { EntryF(i).ulLength = 30000; },
       "its chain has 41 sectors, holding 20336 of its 30000 bytes"},
      {"entry start sector free", [](Bytes& i) { EntryF(i).ulStartSector = kFree; },
       "its start sector 150 is no first sector of file number 1"},
      {"entry start sector outside the store", [](Bytes& i) { EntryF(i).ulStartSector = 60000; },
       "its start sector 60000 is no first sector"},
      {"entry file number", [](Bytes& i) { EntryF(i).ulFileNumber = 9; },
       "its start sector 19 is no first sector of file number 9"},
      {"entry reserved byte", [](Bytes& i) { EntryF(i).ucReserved = 1; }, "reserved byte is 0x01, expected 0"},
      {"first sector's index", [](Bytes& i) { SectorIn(i, kFirst).stHeader.ulIndex = 3; },
       "index 3, expected 0 (sector 19)"},
      {"first sector's type", [](Bytes& i) { SectorIn(i, kFirst).stHeader.ucType = SECTOR_DIRECTORY; },
       "its start sector 19 is no first sector"},
      {"second sector's index", [](Bytes& i) { SectorIn(i, kFirst + 1).stHeader.ulIndex = 5; },
       "at sector 19, whose link 20 leads back or out of order"},
      {"a sector's type", [](Bytes& i) { SectorIn(i, 30).stHeader.ucType = SECTOR_DIRECTORY; },
       "at sector 29, whose link 30 leads to no sector of the file"},
      {"a sector's type unknown", [](Bytes& i) { SectorIn(i, 30).stHeader.ucType = 0x07; },
       "at sector 29, whose link 30 leads to no sector of the file"},
      {"a sector's file number", [](Bytes& i) { SectorIn(i, 30).stHeader.ulFileNumber = 7; },
       "at sector 29, whose link 30 leads to no sector of the file"},
      {"a header's filler byte", [](Bytes& i) { SectorIn(i, 40).stHeader.aucFiller[1] = 0; },
       "header filler bytes are not 0xFF (sector 40)"},
      {"a link out of the store", [](Bytes& i) { SectorIn(i, 25).stHeader.ulNextSector = 60000; },
       "at sector 25, whose link 60000 leads to no sector of the file"},
      {"a link to a free sector", [](Bytes& i) { SectorIn(i, 25).stHeader.ulNextSector = kFree; },
       "at sector 25, whose link 150 leads to no sector of the file"},
      {"a link into the other file", [](Bytes& i) { SectorIn(i, 25).stHeader.ulNextSector = kOtherFile; },
       "at sector 25, whose link 70 leads to no sector of the file"},
      {"a link forward within the file", [](Bytes& i) { SectorIn(i, kFirst + 1).stHeader.ulNextSector = 23; },
       "at sector 20, whose link 23 leads back or out of order"},
      {"a link back within the file", [](Bytes& i) { SectorIn(i, kLast).stHeader.ulNextSector = kFirst; },
       "at sector 59, whose link 19 leads back or out of order"},
      {"the last sector's end lost", [](Bytes& i) { SectorIn(i, kLast).stHeader.ulNextSector = kLast + 1; },
       "at sector 59, whose link 60 leads to no sector of the file"},
      {"file number marked free", [](Bytes& i) { SectorIn(i, 1).aucData[0] |= 0x02; },
       "file number 1 is in use but marked free in the FFN table (sector 1)"},
  };
  return v;
}

TEST(ReadDamage, EveryFileCheckFlagsFailsCatAndGetNamingIt) {
  for (const Damage& d : Damages()) {
    SCOPED_TRACE(d.pcWhat);
    TempDir dir;
    // A copy, so damages do not pile up from row to row.
    Bytes image = Fixture();
    d.damage(image);
    WriteFileBytes(dir.File("zem.dat"), image);

    RunResult check = RunZemtool(dir.path, {"check"});
    EXPECT_EQ(check.status, 1) << check.out;
    EXPECT_NE(check.out.find("/f: "), std::string::npos) << check.out;

    // Looked for apart from the row's own text, so a message must both name the file and give the
    // right reason.
    const std::string sSays = "'/f' is damaged: ";
    RunResult cat = RunZemtool(dir.path, {"cat", "/f"});
    EXPECT_EQ(cat.status, 1);
    EXPECT_NE(cat.err.find(sSays), std::string::npos) << cat.err;
    EXPECT_NE(cat.err.find(d.pcSays), std::string::npos) << cat.err;

    RunResult get = RunZemtool(dir.path, {"get", "/f", "out"});
    EXPECT_EQ(get.status, 1);
    EXPECT_NE(get.err.find(sSays), std::string::npos) << get.err;
    EXPECT_NE(get.err.find(d.pcSays), std::string::npos) << get.err;

    // The target directory has to exist first; a failure here ends the whole test, not just this
    // row.
    ASSERT_EQ(RunCommand(dir.path, "mkdir tree").status, 0);
    RunResult tree = RunZemtool(dir.path, {"get", "-r", "/", "tree"});
    EXPECT_EQ(tree.status, 1);
    EXPECT_NE(tree.err.find(sSays), std::string::npos) << tree.err;
    // The exit code is 1 because of f alone: g must not be named, and must still be copied whole.
    EXPECT_EQ(tree.err.find("'/g'"), std::string::npos) << tree.err;
    EXPECT_EQ(ReadFileBytes(dir.File("tree/g")), GData());

    RunResult g = RunZemtool(dir.path, {"cat", "/g"});
    EXPECT_EQ(g.status, 0) << g.err;
    EXPECT_EQ(g.err, "");
    EXPECT_EQ(Bytes(g.out.begin(), g.out.end()), GData());
  }
}

// The fixture itself is sound, and both files read whole with exit 0.
TEST(ReadDamage, TheUndamagedFixtureReadsWhole) {
  TempDir dir;
  WriteFileBytes(dir.File("zem.dat"), Fixture());
  EXPECT_EQ(RunZemtool(dir.path, {"check"}).status, 0);
  // Naming the pair's type by deduction copies the data into the list, which lives as long as the
  // loop.
  for (const auto& [name, data] : {std::pair{"/f", FData()}, std::pair{"/g", GData()}}) {
    RunResult r = RunZemtool(dir.path, {"cat", name});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Bytes(r.out.begin(), r.out.end()), data);
  }
}

}  // namespace
