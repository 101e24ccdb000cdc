// Import, export, list and kill through the console, on stores in scratch
// directories, with every byte of output.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_support.h"

using namespace zemtest;

namespace {

// A command is one key with no Enter, here i, and each argument line after it ends in \r. The host
// name comes first on import; ExportKeys puts the volume name first, so the two argument lists are
// not interchangeable.
std::string ImportKeys(const std::string& host, const std::string& name) {
  return "i" + host + "\r" + name + "\r";
}
// What the console echoes for the keys of ImportKeys: the key i comes back as the word "import ",
// and each \r as \n\r, line feed first. The expected outputs are compared byte for byte, so that
// order matters.
std::string ImportEcho(const std::string& host, const std::string& name) {
  return "import " + host + "\n\rinto " + name + "\n\r";
}
std::string ExportKeys(const std::string& name, const std::string& host) {
  return "e" + name + "\r" + host + "\r";
}
std::string ExportEcho(const std::string& name, const std::string& host) {
  return "export " + name + "\n\rinto " + host + "\n\r";
}
std::string ListKeys(const std::string& name) { return "l" + name + "\r"; }
std::string ListEcho(const std::string& name) { return "list file " + name + "\n\r"; }
std::string KillKeys(const std::string& name) { return "k" + name + "\r"; }
std::string KillEcho(const std::string& name) { return "kill " + name + "\n\r"; }

// The message opens with a line end of its own. After an echo, which already ends in \n\r, this
// makes an empty line on the screen.
std::string ZemMissing(const std::string& name) {
  return "\n\rSource File '" + name + "' (ZEM) doesn't exist\n\r";
}
// Printable text with line ends and no NUL, for the list command.
std::string Text(size_t n, char first = 'a') {
  // Lines are 60 characters and a '\n'. The letter follows i and not the column, so lines differ:
  // with 'a' the first starts at 'a' and the second, at i = 61, at 'j' (61 % 26 = 9). A chunk lost
  // or repeated therefore shows in a comparison.
  std::string s(n, ' ');
  for (size_t i = 0; i < n; ++i) s[i] = (i % 61 == 60) ? '\n' : static_cast<char>(first + i % 26);
  return s;
}

std::string AsString(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Sectors outside the FFN table (1..17) that differ between two stores.
std::vector<uint32_t> ChangedOutsideFFN(const Bytes& a, const Bytes& b) {
  std::vector<uint32_t> v;
  // Both images must hold at least ZEM_STORE_SECTORS * 512 bytes; the sizes are not checked before
  // memcmp reads them.
  for (uint32_t s = 0; s < ZEM_STORE_SECTORS; ++s) {
    // A file number stays taken after its file is killed, so these sectors may differ even where
    // everything else was undone. Tests that need them equal too compare the whole image instead.
    if (s >= 1 && s <= 17) continue;
    if (memcmp(a.data() + static_cast<size_t>(s) * 512, b.data() + static_cast<size_t>(s) * 512, 512) != 0)
      v.push_back(s);
  }
  return v;
}

// A set bit in the table means a free file number, so clearing the data bytes of sectors 1 to 17
// leaves none to hand out. Just aucData is cleared; the other fields of each sector keep their
// pristine values, and free data sectors remain.
Bytes NoFileNumbers() {
  Bytes image = PristineImage();
  for (uint32_t s = 1; s <= 17; ++s) {
    ZEMSector st = SectorOf(image, s);
    memset(st.aucData, 0, sizeof st.aucData);
    PutSector(image, s, st);
  }
  return image;
}

/*--------------------------------------------------------------------------
 * Round trips and the texts of a transfer
 *------------------------------------------------------------------------*/

TEST(Transfer, ImportThenExportGivesTheSameBytes) {
  // The lengths sit on and beside the edges of a sector's 496 data bytes (496, 992) and of the
  // 1024 byte transfer chunk (1024, 2048). 0 is the empty file, and 100000 no longer fits in 16
  // bits.
  const uint32_t kLengths[] = {0,    1,    495,  496,  497,  991,  992,  993,
                               1023, 1024, 1025, 2047, 2048, 2049, 3000, 100000};
  TempDir dir;
  WritePristine(dir.path);
  std::string importing, exporting;
  for (uint32_t ulLen : kLengths) {
    std::string n = std::to_string(ulLen);
    // The seed depends on the length, so each file has content of its own and an export that
    // picked the wrong file would not match.
    WriteFileBytes(dir.File("h" + n), SeededBytes(ulLen, ulLen + 1));
    importing += ImportKeys("h" + n, "f" + n);
    exporting += ExportKeys("f" + n, "o" + n);
  }
  // Export in a second run: the lengths must have reached the volume.
  EXPECT_EQ(RunZem(dir.path, importing).status, 0);
  RunResult r = RunZem(dir.path, exporting);
  EXPECT_EQ(r.status, 0);
  for (uint32_t ulLen : kLengths) {
    std::string n = std::to_string(ulLen);
    // Existence is asserted apart from the content because length 0 must also produce a host file,
    // not just an empty result.
    ASSERT_TRUE(FileExists(dir.File("o" + n))) << ulLen;
    EXPECT_EQ(ReadFileBytes(dir.File("o" + n)), SeededBytes(ulLen, ulLen + 1)) << "length " << ulLen;
  }
}

// l and e only read: a healthy file and one whose entry claims more than
// its chain holds are listed and exported, and zem.dat stays byte for byte
// as it was (the capped length never goes back into the entry).
TEST(Transfer, ListAndExportNeverWriteTheStore) {
  TempDir dir;
  WritePristine(dir.path);
  WriteFileBytes(dir.File("h"), SeededBytes(1500, 4));
  ASSERT_EQ(RunZem(dir.path, ImportKeys("h", "good") + ImportKeys("h", "bad") + "\x1b").status, 0);
  Bytes image = ReadFileBytes(dir.File("zem.dat"));
  // Sector 18 is the root directory. In an empty root the entries fill in the order of import, so
  // "good" is entry 0 and "bad" entry 1; the assertion below stops the test if that ever changes,
  // before the wrong entry is damaged.
  ZEMSector root = SectorOf(image, 18);
  ASSERT_EQ(std::string(root.astEntries[1].acName), "bad");
  // The chain of 1500 bytes has four sectors, 4 * 496 = 1984 bytes at most, so 200000 is far
  // beyond what can be read.
  root.astEntries[1].ulLength = 200000;
  PutSector(image, 18, root);
  WriteFileBytes(dir.File("zem.dat"), image);
  RunResult r = RunZem(dir.path, ListKeys("good") + ExportKeys("good", "o1") + ListKeys("bad") +
                                     ExportKeys("bad", "o2") + "\x1b");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadFileBytes(dir.File("o1")), SeededBytes(1500, 4));
  // The whole image is compared, file number table included, since listing and exporting take no
  // file number. The text listed for "bad" and the content of o2 are left unchecked here.
  EXPECT_EQ(ReadFileBytes(dir.File("zem.dat")), image);
}

// After each 1024 byte chunk but the last, the bytes still to go are printed with a bare \r, so
// the next count overwrites them. For 3000 that is 1976, then 952, then the ready line; 1024 is a
// single chunk and has no count. Export follows each count with nine blanks, import with none.
TEST(Transfer, ProgressAndClosingLinesOfImportExportAndList) {
  struct Case {
    uint32_t ulLength;
    const char* pcImport;
    const char* pcExport;
  } const kCases[] = {
      {1024, "ready      \n\r1024 bytes written\n\r", "ready      \n\r1024 bytes read\n\r"},
      {1025, "1\rready      \n\r1025 bytes written\n\r", "1         \rready      \n\r1025 bytes read\n\r"},
      {2048, "1024\rready      \n\r2048 bytes written\n\r",
       "1024         \rready      \n\r2048 bytes read\n\r"},
      {3000, "1976\r952\rready      \n\r3000 bytes written\n\r",
       "1976         \r952         \rready      \n\r3000 bytes read\n\r"},
      // The count shrinks from five digits to three; import pads nothing.
      {12000,
       "10976\r9952\r8928\r7904\r6880\r5856\r4832\r3808\r2784\r1760\r736\rready      \n\r12000 bytes written\n\r",
       "10976         \r9952         \r8928         \r7904         \r6880         \r5856         \r"
       "4832         \r3808         \r2784         \r1760         \r736         \rready      \n\r"
       "12000 bytes read\n\r"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE("length " + std::to_string(c.ulLength));
    TempDir dir;
    WritePristine(dir.path);
    std::string text = Text(c.ulLength);
    WriteFileText(dir.File("h.txt"), text);
    RunResult r = RunZem(dir.path, ImportKeys("h.txt", "f") + ExportKeys("f", "o.txt") + ListKeys("f"));
    EXPECT_EQ(r.status, 0);
    // The list output is the file's bytes as they are: its '\n' is not turned into the \n\r the
    // console uses for its own lines, and nothing follows the last byte.
    EXPECT_EQ(r.out, BannerAndHelp() + ImportEcho("h.txt", "f") + c.pcImport +
                         ExportEcho("f", "o.txt") + c.pcExport + ListEcho("f") + text);
    EXPECT_EQ(AsString(ReadFileBytes(dir.File("o.txt"))), text);
  }
}

// Export reads the volume in runs of chunks into a host block of its own
// size: around the ends of those, every chunk still has its count line, and
// the bytes come out whole.
TEST(Transfer, ExportCountsEveryChunkOfLargeFiles) {
  // The values lie on and around 63, 64 and 256 chunks of 1024 bytes (64512, 65536, 262144).
  // 263169 is one byte more than 257 chunks, and 600000 goes well past them all.
  const uint32_t kLengths[] = {64511, 64512, 64513, 65536, 65537, 262143, 262144, 262145, 263169, 600000};
  TempDir dir;
  WritePristine(dir.path);
  std::string importing;
  for (uint32_t ulLen : kLengths) {
    std::string n = std::to_string(ulLen);
    WriteFileBytes(dir.File("h" + n), SeededBytes(ulLen, ulLen));
    importing += ImportKeys("h" + n, "f" + n);
  }
  ASSERT_EQ(RunZem(dir.path, importing).status, 0);
  for (uint32_t ulLen : kLengths) {
    std::string n = std::to_string(ulLen);
    SCOPED_TRACE("length " + n);
    std::string counts;
    // Builds the expected counts: one for each chunk that leaves something to do. The test is >
    // and not >=, because a last full chunk prints no count: 64512 gives 62 counts ending in 1024,
    // while 64513 gives 63 ending in 1.
    for (uint32_t ulLeft = ulLen; ulLeft > 1024;) {
      ulLeft -= 1024;
      counts += std::to_string(ulLeft) + "         \r";
    }
    RunResult r = RunZem(dir.path, ExportKeys("f" + n, "o" + n));
    EXPECT_EQ(r.out, BannerAndHelp() + ExportEcho("f" + n, "o" + n) + counts + "ready      \n\r" + n + " bytes read\n\r");
    EXPECT_TRUE(ReadFileBytes(dir.File("o" + n)) == SeededBytes(ulLen, ulLen));
  }
}

// For length 0 both transfers stop at the echo: neither the ready line nor a "0 bytes" line is
// expected. The export must still create the host file.
TEST(Transfer, EmptyFilesPrintNothing) {
  TempDir dir;
  WritePristine(dir.path);
  WriteFileText(dir.File("empty"), "");
  RunResult r = RunZem(dir.path, ImportKeys("empty", "f") + ExportKeys("f", "o") + ListKeys("f"));
  EXPECT_EQ(r.out, BannerAndHelp() + ImportEcho("empty", "f") + ExportEcho("f", "o") + ListEcho("f"));
  ASSERT_TRUE(FileExists(dir.File("o")));
  EXPECT_EQ(ReadFileBytes(dir.File("o")), Bytes{});
}

// The second source has capitals and another length, so an overwrite or a mix of the two would
// show in the export. The refusal comes after both names are typed, and 476 is 1500 - 1024.
TEST(Transfer, SecondImportIntoTheSameNameLeavesTheFirst) {
  TempDir dir;
  WritePristine(dir.path);
  WriteFileText(dir.File("one"), Text(1500, 'a'));
  WriteFileText(dir.File("two"), Text(700, 'A'));
  RunResult r = RunZem(dir.path, ImportKeys("one", "f") + ImportKeys("two", "f") + ExportKeys("f", "o"));
  EXPECT_EQ(r.out, BannerAndHelp() + ImportEcho("one", "f") + "476\rready      \n\r1500 bytes written\n\r" +
                       ImportEcho("two", "f") + "\n\rDestination File 'f' (ZEM) already exists\n\r" +
                       ExportEcho("f", "o") + "476         \rready      \n\r1500 bytes read\n\r");
  EXPECT_EQ(AsString(ReadFileBytes(dir.File("o"))), Text(1500, 'a'));
}

// Makes a host file refuse opening for writing, also to root: mode 0444 for
// others, the immutable attribute for root. Undone when it goes.
struct Unwritable {
  std::string path;
  // True just when the constructor set the attribute itself, so the destructor does not clear one
  // it never set.
  bool bImmutable = false;
  explicit Unwritable(const std::string& p) : path(p) {
    // Root passes over the mode bits, so 0444 would stop nothing there; the immutable attribute
    // binds root as well.
    if (geteuid() != 0) {
      chmod(p.c_str(), 0444);
      return;
    }
    bImmutable = SetImmutable(true);
  }
  ~Unwritable() {
    // An immutable file cannot be unlinked, even by root. The guard must therefore be declared
    // after the TempDir, so that it is destroyed first and the directory can be removed
    // afterwards.
    if (bImmutable) SetImmutable(false);
  }
  bool SetImmutable(bool bOn) const {
    // Opening for reading is enough for both ioctls, and it still works once the file is
    // immutable, which the destructor depends on.
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    int iFlags = 0;
    bool bOk = ioctl(fd, FS_IOC_GETFLAGS, &iFlags) == 0;
    iFlags = bOn ? (iFlags | FS_IMMUTABLE_FL) : (iFlags & ~FS_IMMUTABLE_FL);
    // The flags are read, changed in one bit and written back, so the file's other attributes
    // survive. If the read failed, iFlags holds nothing usable and the && skips the write; the
    // caller then gets false, as on a file system without these attributes.
    bOk = bOk && ioctl(fd, FS_IOC_SETFLAGS, &iFlags) == 0;
    close(fd);
    return bOk;
  }
  bool Refuses() const {
    // "rb+" asks for write access but neither creates nor truncates, so a probe that succeeds
    // leaves the content intact. The test relies on this probe and not on the constructor's
    // result, which covers both the mode and the attribute.
    FILE* f = fopen(path.c_str(), "rb+");
    if (f == nullptr) return true;
    fclose(f);
    return false;
  }
};

// Import only reads its source: a file the user may not write is imported
// like any other, and stays as it was.
TEST(Transfer, ImportOfAHostFileThatMayOnlyBeReadImportsIt) {
  TempDir dir;
  WritePristine(dir.path);
  WriteFileText(dir.File("ro"), "read only");
  Unwritable guard(dir.File("ro"));
  if (!guard.Refuses())
    GTEST_SKIP() << "no means here to make a host file unwritable for this user (root on a file "
                    "system without the immutable attribute)";
  RunResult r = RunZem(dir.path, ImportKeys("ro", "f") + ListKeys("f"));
  EXPECT_EQ(r.out, BannerAndHelp() + ImportEcho("ro", "f") + "ready      \n\r9 bytes written\n\r" + ListEcho("f") +
                       "read only");
  EXPECT_EQ(AsString(ReadFileBytes(dir.File("ro"))), "read only");
}

TEST(Transfer, ImportOfAMissingHostFileIsRefused) {
  TempDir dir;
  WritePristine(dir.path);
  // The keys are written out because the missing source is reported right after the first line and
  // no second name is asked for. With ImportKeys the second name would be read as commands.
  RunResult r = RunZem(dir.path, "inothere\r");
  EXPECT_EQ(r.out, BannerAndHelp() + "import nothere\n\r\n\rSource File 'nothere' doesn't exist\n\r");
}

TEST(Transfer, DirectoryNamesAreNoFiles) {
  TempDir dir;
  WritePristine(dir.path);
  WriteFileText(dir.File("h"), "beside");
  // A directory and a file may share a name: list, export and kill pass over the directory, and
  // the import then puts a file "sub" beside it. Kill prints nothing when it finds no file. In the
  // listing the directory has sector 19, the first after the root, and the file sector 20.
  RunResult r = RunZem(dir.path, "msub\r" + ListKeys("sub") + ExportKeys("sub", "x") + KillKeys("sub") +
                                     ImportKeys("h", "sub") + ListKeys("sub") + "d");
  EXPECT_EQ(r.out, BannerAndHelp() + "md sub\n\r\n\rDir sub created\n\r" + ListEcho("sub") +
                       ZemMissing("sub") + ExportEcho("sub", "x") + ZemMissing("sub") + KillEcho("sub") +
                       ImportEcho("h", "sub") + "ready      \n\r6 bytes written\n\r" + ListEcho("sub") +
                       "beside" +
                       "\n\rDirectory :\n\r"
                       " File Name         Leng   Start \n\r"
                       "--------------------------------\n\r"
                       " sub               <DIR>     19 \n\r"
                       " sub                   6     20 \n\r");
  // The source is looked up before the destination is opened, so a failed export creates no host
  // file.
  EXPECT_FALSE(FileExists(dir.File("x")));
}

TEST(Transfer, ListStopsEachChunkAtItsFirstNul) {
  TempDir dir;
  WritePristine(dir.path);
  std::string text = Text(3000);
  // The NUL is byte 10 of the second chunk. That chunk shows 10 characters, and the third, from
  // 2048 on, is shown whole. The import still counts all 3000 bytes, as a NUL is ordinary data to
  // it.
  text[1024 + 10] = '\0';
  WriteFileText(dir.File("h"), text);
  RunResult r = RunZem(dir.path, ImportKeys("h", "f") + ListKeys("f"));
  EXPECT_EQ(r.out, BannerAndHelp() + ImportEcho("h", "f") + "1976\r952\rready      \n\r3000 bytes written\n\r" +
                       ListEcho("f") + text.substr(0, 1024) + text.substr(1024, 10) + text.substr(2048));
}

/*--------------------------------------------------------------------------
 * Export failures
 *------------------------------------------------------------------------*/

TEST(Transfer, ExportOfAMissingFileLeavesTheHostAlone) {
  TempDir dir;
  WritePristine(dir.path);
  WriteFileText(dir.File("keep"), "precious");
  RunResult r = RunZem(dir.path, ExportKeys("nothere", "keep") + ExportKeys("nothere", "new"));
  EXPECT_EQ(r.out, BannerAndHelp() + ExportEcho("nothere", "keep") + ZemMissing("nothere") +
                       ExportEcho("nothere", "new") + ZemMissing("nothere"));
  EXPECT_EQ(AsString(ReadFileBytes(dir.File("keep"))), "precious");
  EXPECT_FALSE(FileExists(dir.File("new")));
}

TEST(Transfer, ExportToAnUnopenablePathChangesNothing) {
  TempDir dir;
  WritePristine(dir.path);
  WriteFileText(dir.File("h"), Text(3000));
  ASSERT_EQ(RunZem(dir.path, ImportKeys("h", "f")).status, 0);
  Bytes image = ReadFileBytes(dir.File("zem.dat"));
  mkdir(dir.File("adir").c_str(), 0755);
  // One path has no parent directory and the other is itself a directory, which even root cannot
  // open for writing. The second export in each run has a bad source as well, and the expected
  // text shows that the missing source is reported in preference to the path.
  for (std::string path : {"nodir/x", "adir"}) {
    SCOPED_TRACE(path);
    RunResult r = RunZem(dir.path, ExportKeys("f", path) + ExportKeys("nothere", path));
    EXPECT_EQ(r.out, BannerAndHelp() + ExportEcho("f", path) + "\n\rError opening Destination File '" +
                         path + "' (FAT16)\n\r" + ExportEcho("nothere", path) + ZemMissing("nothere"));
    EXPECT_EQ(ReadFileBytes(dir.File("zem.dat")), image);
  }
}

TEST(Transfer, ExportOntoTheStoreItselfIsRefused) {
  TempDir dir;
  WritePristine(dir.path);
  WriteFileBytes(dir.File("h"), SeededBytes(3000));
  ASSERT_EQ(RunZem(dir.path, ImportKeys("h", "f")).status, 0);
  Bytes image = ReadFileBytes(dir.File("zem.dat"));
  ASSERT_EQ(symlink("zem.dat", dir.File("link").c_str()), 0);
  // The same file by its plain name, by another spelling and through a symbolic link: comparing
  // the typed name with "zem.dat" would catch just the first. The export to "o" in the same run
  // shows that the volume is still usable after the refusal.
  for (std::string path : {"zem.dat", "./zem.dat", "link"}) {
    SCOPED_TRACE(path);
    RunResult r = RunZem(dir.path, ExportKeys("f", path) + ExportKeys("f", "o"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, BannerAndHelp() + ExportEcho("f", path) + "\n\rError opening Destination File '" +
                         path + "' (FAT16)\n\r" + ExportEcho("f", "o") +
                         "1976         \r952         \rready      \n\r3000 bytes read\n\r");
    EXPECT_EQ(ReadFileBytes(dir.File("zem.dat")), image);
    EXPECT_EQ(ReadFileBytes(dir.File("o")), SeededBytes(3000));
  }
}

// True when writes to /dev/full fail as a full disk does.
bool DevFullFails() {
  // Without O_CREAT a host that lacks /dev/full gives an error here and does not get an ordinary
  // file of that name.
  int fd = open("/dev/full", O_WRONLY);
  if (fd < 0) return false;
  bool bFails = write(fd, "x", 1) < 0 && errno == ENOSPC;
  close(fd);
  return bFails;
}

TEST(Transfer, ExportWhoseHostWritesFailSaysSo) {
  if (!DevFullFails()) GTEST_SKIP() << "no /dev/full that fails writes on this host";
  TempDir dir;
  WritePristine(dir.path);
  WriteFileText(dir.File("small"), Text(100));
  WriteFileBytes(dir.File("big"), SeededBytes(100000));
  ASSERT_EQ(RunZem(dir.path, ImportKeys("small", "s") + ImportKeys("big", "b")).status, 0);
  // The 100 byte file is one chunk and has no counts, so its whole output is fixed: the error
  // stands in place of the ready and closing lines.
  const std::string kError = "\n\rError writing Destination File '/dev/full' (FAT16)\n\r";

  RunResult r = RunZem(dir.path, ExportKeys("s", "/dev/full"));
  EXPECT_EQ(r.out, BannerAndHelp() + ExportEcho("s", "/dev/full") + kError);

  // Progress counts may come first; the closing lines never do.
  r = RunZem(dir.path, ExportKeys("b", "/dev/full") + ListKeys("nothere"));
  std::string head = BannerAndHelp() + ExportEcho("b", "/dev/full");
  std::string tail = kError + ListEcho("nothere") + ZemMissing("nothere");
  // Head and tail must both fit without overlapping; otherwise the unsigned subtractions below
  // would wrap. What lies between them is left open, since the number of counts depends on when
  // the failed write is noticed.
  ASSERT_GE(r.out.size(), head.size() + tail.size());
  EXPECT_EQ(r.out.substr(0, head.size()), head);
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
  std::string counts = r.out.substr(head.size(), r.out.size() - head.size() - tail.size());
  // regex_match must cover the whole middle part, so counts may be absent but a "ready" or "bytes
  // read" among them fails the test.
  EXPECT_TRUE(std::regex_match(counts, std::regex("([0-9]+ {9}\r)*"))) << counts;
}

/*--------------------------------------------------------------------------
 * Kill
 *------------------------------------------------------------------------*/

TEST(Transfer, KillConfirmsWhatItKilledOnly) {
  TempDir dir;
  WritePristine(dir.path);
  WriteFileBytes(dir.File("h"), SeededBytes(3000));
  // The second kill finds no file and prints nothing beyond its echo; the list after it confirms
  // that the name is gone.
  RunResult r = RunZem(dir.path, ImportKeys("h", "f") + KillKeys("f") + KillKeys("f") + ListKeys("f"));
  EXPECT_EQ(r.out, BannerAndHelp() + ImportEcho("h", "f") + "1976\r952\rready      \n\r3000 bytes written\n\r" +
                       KillEcho("f") + "\n\rFile f killed\n\r" + KillEcho("f") + ListEcho("f") + ZemMissing("f"));
  // Entry and sectors are as if never used; only file number 1 stays taken.
  Bytes image = ReadFileBytes(dir.File("zem.dat"));
  EXPECT_EQ(ChangedOutsideFFN(PristineImage(), image), std::vector<uint32_t>{});
  // 0xFC is 1111 1100. The pristine table begins with 0xFE, where bit 0 is already taken; the
  // import cleared bit 1 for file number 1, and the kill did not set it again.
  EXPECT_EQ(SectorOf(image, 1).aucData[0], 0xFC);
}

/*--------------------------------------------------------------------------
 * Running out of room
 *------------------------------------------------------------------------*/

TEST(Transfer, ImportThatDoesNotFitLeavesNothing) {
  TempDir dir;
  // Three free sectors of 496 bytes. The 3000 byte import needs seven, so it runs out after it has
  // begun and has to give back what it took.
  Bytes fixture = NearlyFull(3);  // room for 1488 bytes
  WriteFileBytes(dir.File("zem.dat"), fixture);
  WriteFileBytes(dir.File("h"), SeededBytes(3000));
  RunResult r = RunZem(dir.path, ImportKeys("h", "big") + ListKeys("big"));
  std::string head = BannerAndHelp() + ImportEcho("h", "big");
  std::string tail = "\n\rZEM volume full, 'big' not imported\n\r" + ListEcho("big") + ZemMissing("big");
  ASSERT_GE(r.out.size(), head.size() + tail.size());
  EXPECT_EQ(r.out.substr(0, head.size()), head);
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
  // Counts on import have no padding, hence a digit run directly before \r. How many appear before
  // the volume is found full is not fixed.
  std::string counts = r.out.substr(head.size(), r.out.size() - head.size() - tail.size());
  EXPECT_TRUE(std::regex_match(counts, std::regex("([0-9]+\r)*"))) << counts;
  // The table sectors are left out because the abandoned import may have used up a file number.
  EXPECT_EQ(ChangedOutsideFFN(fixture, ReadFileBytes(dir.File("zem.dat"))), std::vector<uint32_t>{});

  // All three sectors are free again: after a restart 1488 bytes fit.
  WriteFileBytes(dir.File("h2"), SeededBytes(1488));
  // 1488 fills all three sectors to the last byte, so a single sector lost by the failed import
  // would make this one fail.
  r = RunZem(dir.path, ImportKeys("h2", "fits") + ExportKeys("fits", "o"));
  EXPECT_EQ(r.out, BannerAndHelp() + ImportEcho("h2", "fits") + "464\rready      \n\r1488 bytes written\n\r" +
                       ExportEcho("fits", "o") + "464         \rready      \n\r1488 bytes read\n\r");
  EXPECT_EQ(ReadFileBytes(dir.File("o")), SeededBytes(1488));
}

TEST(Transfer, ImportOfFourGibibytesOrMoreIsRefused) {
  // Sparse host files: their low 32 bits would pass for 0 and 1000 bytes.
  for (uint64_t ullLength : {uint64_t{1} << 32, (uint64_t{1} << 32) + 1000}) {
    SCOPED_TRACE(std::to_string(ullLength));
    TempDir dir;
    WritePristine(dir.path);
    int fd = open(dir.File("huge").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // ftruncate extends the file without writing data, so it takes hardly any disk space where
    // sparse files are supported.
    bool bSized = ftruncate(fd, static_cast<off_t>(ullLength)) == 0;
    close(fd);
    if (!bSized) GTEST_SKIP() << "the scratch file system takes no 4 GiB file";
    RunResult r = RunZem(dir.path, ImportKeys("huge", "h") + ListKeys("h"));
    // No count is expected before the message: the import is refused on its length, before the
    // first chunk is reported.
    EXPECT_EQ(r.out, BannerAndHelp() + ImportEcho("huge", "h") + "\n\rZEM volume full, 'h' not imported\n\r" +
                         ListEcho("h") + ZemMissing("h"));
    EXPECT_EQ(ChangedOutsideFFN(PristineImage(), ReadFileBytes(dir.File("zem.dat"))),
              std::vector<uint32_t>{});
  }
}

TEST(Transfer, CreateWithoutRoomIsReportedAndLeavesNothing) {
  // Full stores, each made only when its case runs.
  struct Case {
    const char* pcWhat;
    // A plain function pointer; the lambdas below convert to it because they capture nothing.
    Bytes (*pfMake)();
  } const kCases[] = {
      {"no free sector", [] { return NearlyFull(0); }},
      {"no file number", [] { return NoFileNumbers(); }},
      {"full root that cannot grow", [] { return FullRoot(1); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pcWhat);
    // Kept as the state to compare with after the run, since the console works on the copy in the
    // scratch directory.
    const Bytes image = c.pfMake();
    TempDir dir;
    WriteFileBytes(dir.File("zem.dat"), image);
    WriteFileText(dir.File("h"), "data");
    RunResult r = RunZem(dir.path, ImportKeys("h", "new") + ListKeys("new"));
    // The source has 4 bytes, so its size is not the obstacle: creating the entry fails already.
    // This has its own message, unlike an import that runs out of sectors while writing, which
    // reports a full volume.
    EXPECT_EQ(r.out, BannerAndHelp() + ImportEcho("h", "new") +
                         "\n\rNo room for Destination File 'new' (ZEM)\n\r" + ListEcho("new") +
                         ZemMissing("new"));
    EXPECT_EQ(ChangedOutsideFFN(image, ReadFileBytes(dir.File("zem.dat"))), std::vector<uint32_t>{});
  }
}

}  // namespace
