// The console's directory keys d, m, c and r, run as the built program on a
// store file: exact output bytes, and the entries they leave in the store.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "test_support.h"

using namespace zemtest;

namespace {

// The root directory's first sector. In a pristine image the sectors from 19 on are free and are
// handed out in ascending order, so the start sectors expected below follow from the order in
// which things are made.
constexpr uint32_t ROOT = 18;

// Esc has two uses here: typed at a name prompt it abandons that command, and as the last key of a
// run it leaves the console.
const std::string kEsc = "\x1b";

// The rows in lines come ready formatted and end in \n\r themselves; an empty string stands for a
// directory without entries, which prints the heading alone.
std::string Listing(const std::string& lines) {
  return "\n\rDirectory :\n\r"
         " File Name         Leng   Start \n\r"
         "--------------------------------\n\r" +
         lines;
}

// The name column is cut or padded to exactly 16 characters, so a 17-character name loses its last
// one here. pcSize brings its own blanks and is seven wide, as " <DIR> " or " %5d ". For "a" at 19
// the row is " a", 17 blanks, "<DIR>", five blanks, "19 " and the line end.
std::string Row(const std::string& name, const char* pcSize, uint32_t ulStart) {
  std::string col = name.substr(0, 16);
  col.resize(16, ' ');
  char acStart[16];
  snprintf(acStart, sizeof acStart, " %5d ", static_cast<int32_t>(ulStart));
  return " " + col + " " + pcSize + acStart + "\n\r";
}

std::string DirRow(const std::string& name, uint32_t ulStart) { return Row(name, " <DIR> ", ulStart); }

std::string FileRow(const std::string& name, uint32_t ulLength, uint32_t ulStart) {
  char acSize[16];
  snprintf(acSize, sizeof acSize, " %5d ", static_cast<int32_t>(ulLength));
  return Row(name, acSize, ulStart);
}

// The typed name is echoed in full, even where fewer characters are stored. A refused md leaves
// just the echoed line, which is what bMade = false expects.
std::string Md(const std::string& name, bool bMade = true) {
  return "md " + name + "\n\r" + (bMade ? "\n\rDir " + name + " created\n\r" : "");
}

std::string Cd(const std::string& name, bool bSelected = true) {
  return "cd " + name + "\n\r" + (bSelected ? "\n\rDir " + name + " selected\n\r" : "");
}

ZEMDirEntry EntryOf(const Bytes& image, uint32_t ulSector, int iSlot) {
  return SectorOf(image, ulSector).astEntries[iSlot];
}

// The length is bounded by the 18-byte field, so a stored name without a terminating zero is not
// read past its end.
std::string Name(const ZEMDirEntry& e) { return std::string(e.acName, strnlen(e.acName, 18)); }

// A sector counts as erased when each of its bytes is 0xFF, so a single programmed byte shows that
// it was claimed.
bool SectorErased(const Bytes& image, uint32_t ulSector) {
  for (size_t i = 0; i < ZEM_SECTOR_SIZE; ++i)
    if (image[static_cast<size_t>(ulSector) * ZEM_SECTOR_SIZE + i] != 0xFF) return false;
  return true;
}

// Run the console with these keys on a store image, then Esc.
RunResult RunKeys(const TempDir& dir, const std::string& keys, const Bytes* pImage = nullptr) {
  // Without an image the run starts on a pristine store. Either way the file is left in dir, where
  // a test can read back what the console wrote.
  if (pImage) WriteFileBytes(dir.File("zem.dat"), *pImage);
  else WritePristine(dir.path);
  return RunZem(dir.path, keys + kEsc);
}

TEST(DirConsole, FreshVolumeListsHeadingOnly) {
  TempDir dir;
  RunResult r = RunKeys(dir, "d");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, BannerAndHelp() + Listing(""));
}

TEST(DirConsole, MdListsTheDirectoryAndCdShowsDotDot) {
  TempDir dir;
  RunResult r = RunKeys(dir, "ma\rdca\rdc..\rd");
  EXPECT_EQ(r.status, 0);
  // The first two listings are spelled out blank by blank, so they pin the column widths
  // independently of Row; the last one goes through DirRow.
  EXPECT_EQ(r.out, BannerAndHelp() + "md a\n\r\n\rDir a created\n\r" +
                       Listing(" a" + std::string(17, ' ') + "<DIR>     19 \n\r") +
                       "cd a\n\r\n\rDir a selected\n\r" +
                       Listing(" .." + std::string(16, ' ') + "<DIR>     18 \n\r") + Cd("..") +
                       Listing(DirRow("a", 19)));

  Bytes img = ReadFileBytes(dir.File("zem.dat"));
  ZEMDirEntry a = EntryOf(img, ROOT, 0);
  // Number 0 is already taken in a pristine volume, so the first directory made gets 1.
  EXPECT_EQ(a.ulFileNumber, 1u);
  EXPECT_EQ(a.ulStartSector, 19u);
  EXPECT_EQ(a.ulLength, 0u);
  EXPECT_EQ(a.ucType, SECTOR_DIRECTORY);
  EXPECT_EQ(Name(a), "a");
  ZEMDirEntry up = EntryOf(img, 19, 0);
  // The ".." entry has no file number, only the parent's first sector; that start is what leads cd
  // back up.
  EXPECT_EQ(up.ulFileNumber, ZEM_NONE);
  EXPECT_EQ(up.ulStartSector, ROOT);
  EXPECT_EQ(up.ulLength, 0u);
  EXPECT_EQ(up.ucType, SECTOR_DIRECTORY);
  EXPECT_EQ(up.ucReserved, 0);
  EXPECT_EQ(Name(up), "..");
  EXPECT_EQ(up.acName[17], 0);
  ZEMSectorHeader h = SectorOf(img, 19).stHeader;
  EXPECT_EQ(h.ucType, SECTOR_DIRECTORY);
  // The sector's header repeats the number from the directory's entry in the root, and index 0
  // marks the first sector of its chain.
  EXPECT_EQ(h.ulFileNumber, 1u);
  EXPECT_EQ(h.ulIndex, 0u);
  EXPECT_EQ(h.ulNextSector, ZEM_NONE);
}

TEST(DirConsole, CdDotDotInTheRootPrintsNothingAndChangesNothing) {
  TempDir dir;
  RunResult r = RunKeys(dir, "c..\rd");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, BannerAndHelp() + Cd("..", false) + Listing(""));
  // The root holds no ".." entry to follow, and the refused command must not write a single byte.
  EXPECT_TRUE(ReadFileBytes(dir.File("zem.dat")) == PristineImage());
}

TEST(DirConsole, FailedAndCancelledCommandsPrintNothingMore) {
  TempDir dir;
  // md a twice, cd to a missing name, cd to a file's name, and an m and a c
  // left with Esc.
  Bytes img = PristineImage();
  {
    RamVolume v(img);
    uint8_t h = ucZEMCreateFile(&zemtest::stZEMTestVolume, "f");  // sector 19, number 1
    vZEMCloseFile(&zemtest::stZEMTestVolume, h);
    // Taken after the close, so the console starts on a store that already holds f.
    img = v.memory;
  }
  // The second md finds directory a already there, b does not exist, and f is a file, which cd
  // does not accept. Esc at the prompt echoes no line end, so "md z" and "cd a" run together in
  // the output, and the last d still lists the root.
  RunResult r = RunKeys(dir, "ma\rma\rcb\rcf\rmz" + kEsc + "ca" + kEsc + "d", &img);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, BannerAndHelp() + Md("a") + Md("a", false) + Cd("b", false) + Cd("f", false) +
                       "md z" + "cd a" + Listing(FileRow("f", 0, 19) + DirRow("a", 20)));
  Bytes after = ReadFileBytes(dir.File("zem.dat"));
  // f holds sector 19 and the first a holds 20, so 21 is the next sector a create would take.
  EXPECT_TRUE(SectorErased(after, 21)) << "the second md claimed a sector";
  // A cleared bit is a taken number: 0xF8 is 1111 1000, so 0, f's 1 and a's 2 are gone and 3 is
  // still free.
  EXPECT_EQ(SectorOf(after, 1).aucData[0], 0xF8) << "numbers 0..2 taken, no more";
}

TEST(DirConsole, MdBesideAFileOfTheSameName) {
  TempDir dir;
  Bytes img = PristineImage();
  {
    RamVolume v(img);
    uint8_t h = ucZEMCreateFile(&zemtest::stZEMTestVolume, "x");  // sector 19
    vZEMWriteFile(&zemtest::stZEMTestVolume, h, "hello", 5);
    vZEMCloseFile(&zemtest::stZEMTestVolume, h);
    img = v.memory;
  }
  // A file and a directory may share a name. The md succeeds beside the file, and cd picks the
  // directory at 20, not the file at 19.
  RunResult r = RunKeys(dir, "mx\rdcx\rd", &img);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, BannerAndHelp() + Md("x") +
                       Listing(" x" + std::string(21, ' ') + "5     19 \n\r" + DirRow("x", 20)) + Cd("x") +
                       Listing(DirRow("..", ROOT)));
}

TEST(DirConsole, EmptyNameIsAName) {
  TempDir dir;
  RunResult r = RunKeys(dir, "m\rdc\rd");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, BannerAndHelp() + "md \n\r\n\rDir  created\n\r" +
                       Listing(std::string(19, ' ') + "<DIR>     19 \n\r") +
                       "cd \n\r\n\rDir  selected\n\r" + Listing(DirRow("..", ROOT)));
  ZEMDirEntry e = EntryOf(ReadFileBytes(dir.File("zem.dat")), ROOT, 0);
  // The type marks the slot as used, so a name whose first byte is zero is still an entry.
  EXPECT_EQ(e.ucType, SECTOR_DIRECTORY);
  EXPECT_EQ(e.acName[0], 0);
}

TEST(DirConsole, SeventeenCharacterNameListsItsFirstSixteen) {
  TempDir dir;
  const std::string n17 = "abcdefghijklmnopq";
  RunResult r = RunKeys(dir, "m" + n17 + "\rdc" + n17 + "\rd");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, BannerAndHelp() + Md(n17) + Listing(" abcdefghijklmnop  <DIR>     19 \n\r") +
                       Cd(n17) + Listing(DirRow("..", ROOT)));
  // Only the listing shortens the name; the store keeps all 17 characters, and cd matched on them.
  EXPECT_EQ(Name(EntryOf(ReadFileBytes(dir.File("zem.dat")), ROOT, 0)), n17);
}

// 18 characters are stored as 17: a second md of the 18 makes another
// directory, cd with the 18 fails, and cd with the 17 selects the first.
TEST(DirConsole, EighteenCharacterNameIsStoredAsSeventeen) {
  TempDir dir;
  const std::string n18 = "ABCDEFGHIJKLMNOPQR", n17 = n18.substr(0, 17);
  RunResult r = RunKeys(dir, "m" + n18 + "\rm" + n18 + "\rd" + "c" + n18 + "\rc" + n17 + "\rminner\rd");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, BannerAndHelp() + Md(n18) + Md(n18) +
                       Listing(DirRow(n17, 19) + DirRow(n17, 20)) + Cd(n18, false) + Cd(n17) +
                       Md("inner") + Listing(DirRow("..", ROOT) + DirRow("inner", 21)));
  Bytes img = ReadFileBytes(dir.File("zem.dat"));
  EXPECT_EQ(Name(EntryOf(img, ROOT, 0)), n17);
  EXPECT_EQ(Name(EntryOf(img, ROOT, 1)), n17);
  // Slot 0 of a made directory holds "..", so its first own entry lands in slot 1. Finding inner
  // in sector 19, with the same slot of 20 still free, shows which of the two equal names cd
  // selected.
  EXPECT_EQ(Name(EntryOf(img, 19, 1)), "inner");
  EXPECT_EQ(EntryOf(img, 20, 1).ucType, SECTOR_FREE);
}

// 17 directories: the first 15 fill sector 18, d15 (sector 34) adds the
// root's second sector 35, d16 (sector 36) goes into its slot 1.
TEST(DirConsole, ListingRunsOnIntoTheSecondSector) {
  TempDir dir;
  std::string keys, want, rows;
  for (int i = 0; i < 17; ++i) {
    char acName[8];
    snprintf(acName, sizeof acName, "d%02d", i);
    keys += std::string("m") + acName + "\r";
    want += Md(acName);
    // A new directory claims its own sector before the parent's chain grows: d00 to d14 get 19 to
    // 33, d15 gets 34, the root's growth takes 35, and d16 gets 36.
    rows += DirRow(acName, i < 15 ? 19 + i : (i == 15 ? 34 : 36));
  }
  // Selecting d15 and d16 shows that lookups, like the listing, follow the chain into the second
  // sector.
  RunResult r = RunKeys(dir, keys + "dcd16\rc..\rcd15\rd");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, BannerAndHelp() + want + Listing(rows) + Cd("d16") + Cd("..") + Cd("d15") +
                       Listing(DirRow("..", ROOT)));
  Bytes img = ReadFileBytes(dir.File("zem.dat"));
  EXPECT_EQ(SectorOf(img, ROOT).stHeader.ulNextSector, 35u);
  EXPECT_EQ(SectorOf(img, 35).stHeader.ulIndex, 1u);
}

TEST(DirConsole, RootReturnsToTheRootAndMovesTheBrowser) {
  TempDir dir;
  // a gets sector 19 and b, made inside it, 20. The two + keys step the browser from 18 to 20
  // before r. The c made after r belongs in the root; had r moved only the browser, it would land
  // in a.
  RunResult r = RunKeys(dir, "ma\rca\rmb\r++r mc\rd");
  EXPECT_EQ(r.status, 0);
  const std::string kAfterRoot = "root dir\n\r";
  // The search starts behind the banner and help, so the same words there could not match.
  size_t p = r.out.find(kAfterRoot, BannerAndHelp().size());
  ASSERT_NE(p, std::string::npos);
  EXPECT_NE(r.out.substr(0, p).find("Sector Number :    20\n\r"), std::string::npos)
      << "the browser had moved off the root";
  const std::string kDump18 = "Sector Number :    18\n\rSector Type   : Directory  \n\r";
  EXPECT_EQ(r.out.substr(p + kAfterRoot.size(), kDump18.size()), kDump18);
  const std::string tail = Md("c") + Listing(DirRow("a", 19) + DirRow("c", 21));
  // Guards the subtraction in the next check, which would wrap around on output shorter than the
  // tail.
  ASSERT_GE(r.out.size(), tail.size());
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
}

// No free sector after the root: md is refused and prints nothing more.
TEST(DirConsole, MdWithoutRoomPrintsNothingMore) {
  TempDir dir;
  const Bytes& pristine = PristineImage();
  // Keeps sectors 0 to 18, so the root is the last sector of the store.
  Bytes img(pristine.begin(), pristine.begin() + 19 * ZEM_SECTOR_SIZE);
  RunResult r = RunKeys(dir, "ma\rd", &img);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, BannerAndHelp() + Md("a", false) + Listing(""));
  Bytes after = ReadFileBytes(dir.File("zem.dat"));
  // The root must keep its bytes: no entry may be left for a directory that got no sector. Sectors
  // before the root are not compared.
  EXPECT_TRUE(std::equal(after.begin() + ROOT * ZEM_SECTOR_SIZE, after.end(),
                         img.begin() + ROOT * ZEM_SECTOR_SIZE));
}

// The root's two sectors link each other: 18 -> 19 -> 18. d, m and c must
// finish, and md grows the chain at 19, the sector that links back.
TEST(DirConsole, LoopingRootChainFinishes) {
  TempDir dir;
  Bytes img = PristineImage();
  ZEMSector a, b, sub;
  vZEMPrepareSector(&a, SECTOR_DIRECTORY, 0, 0, 19);
  vZEMPrepareSector(&b, SECTOR_DIRECTORY, 40, 1, ROOT);
  // sub is prepared without a ".." entry, so its listing further down is the bare heading.
  vZEMPrepareSector(&sub, SECTOR_DIRECTORY, 50, 0, ZEM_NONE);
  std::string rows;
  for (int i = 0; i < 30; ++i) {
    // Entries 0 to 14 fill sector 18 and 15 to 29 fill sector 19. With no slot free in either, md
    // has to add a sector.
    ZEMSector& s = i < 15 ? a : b;
    ZEMFile f = stEmptyFile;
    f.ulFileNumber = 100 + i;
    // Entry 29, the last slot of the second sector, is the one directory, so cd must walk past the
    // first sector to reach it. The starts from 1000 on are made up and serve only the listing.
    f.ulStartSector = i == 29 ? 20 : 1000 + i;
    std::string name = i == 29 ? "sub" : "f" + std::to_string(i);
    vZEMSetDirEntry(&s, static_cast<uint8_t>(i % 15), f, name.c_str(), i == 29);
    rows += i == 29 ? DirRow(name, 20) : FileRow(name, 0, 1000 + i);
  }
  PutSector(img, ROOT, a);
  PutSector(img, 19, b);
  PutSector(img, 20, sub);
  WriteFileBytes(dir.File("zem.dat"), img);

  // An endless walk round the loop is stopped after 20 seconds and gives a nonzero status, so the
  // test fails instead of hanging.
  RunResult r = RunCommand(dir.path, std::string("timeout 20 '") + ZEM_BIN + "'",
                           "dmnew\rdcmissing\rcsub\rd" + kEsc);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, BannerAndHelp() + Listing(rows) + Md("new") + Listing(rows + DirRow("new", 21)) +
                       Cd("missing", false) + Cd("sub") + Listing(""));
  Bytes after = ReadFileBytes(dir.File("zem.dat"));
  // new takes sector 21 and the added directory sector is 22. Its number replaces the link back to
  // 18, so the chain now runs 18, 19, 22, and index 2 is the third place in it.
  EXPECT_EQ(SectorOf(after, 19).stHeader.ulNextSector, 22u);
  EXPECT_EQ(SectorOf(after, 22).stHeader.ulIndex, 2u);
}

}  // namespace
