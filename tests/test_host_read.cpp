// The imports' host reader (zem_host_read.h): every byte of the host file in
// order, through its map where it can, and no fault when another program
// cuts the file short in the middle of the read.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "test_support.h"
#include "volume_check.h"
#include "volume_tree.h"
#include "zem_host_read.h"

using namespace zemtest;

namespace {

constexpr size_t MIB = 1 << 20;

// Read the open file through the reader in steps of uStep bytes, up to
// uUpTo bytes or its end, appending to *pGot.
void ReadOn(size_t uStep, size_t uUpTo, Bytes* pGot) {
  while (pGot->size() < uUpTo) {
    const uint8_t* puc = nullptr;
    size_t n = uZEMHostReadNext(uStep, &puc);
    pGot->insert(pGot->end(), puc, puc + n);
    if (n < uStep) return;
  }
}

struct Case {
  size_t uBytes;
  size_t uStep;
};

// Sizes about the ends of the 2 MiB windows, steps that do and do not
// divide them, and a block's worth at once.
TEST(HostRead, HandsOutEveryByteInOrderAtAnyStep) {
  const Case acCases[] = {{1, 1024},           {1000, 1024},           {1024, 1024},
                          {2 * MIB, 1024},     {2 * MIB + 1, 1024},    {2 * MIB - 1, 1000},
                          {5 * MIB + 123, 1000}, {5 * MIB + 123, ZEM_HOST_READ_BLOCK}, {4 * MIB, 496}};
  TempDir dir;
  for (const Case& c : acCases) {
    SCOPED_TRACE(std::to_string(c.uBytes) + " bytes in steps of " + std::to_string(c.uStep));
    Bytes data = SeededBytes(c.uBytes, static_cast<uint32_t>(c.uBytes));
    WriteFileBytes(dir.File("host"), data);
    FILE* f = fopen(dir.File("host").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    vZEMHostReadBegin(f);
    Bytes got;
    ReadOn(c.uStep, SIZE_MAX, &got);
    EXPECT_EQ(bZEMHostReadFailed(), 0);
    vZEMHostReadEnd();
    fclose(f);
    EXPECT_TRUE(got == data);
  }
}

// Another program that has the file open for writing keeps it from being
// held at its size: the reader reads it plainly, with the same result.
TEST(HostRead, AFileOpenForWritingElsewhereIsReadAllTheSame) {
  TempDir dir;
  Bytes data = SeededBytes(3 * MIB + 7);
  WriteFileBytes(dir.File("host"), data);
  int iWriter = open(dir.File("host").c_str(), O_WRONLY);
  ASSERT_GE(iWriter, 0);
  FILE* f = fopen(dir.File("host").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  vZEMHostReadBegin(f);
  Bytes got;
  ReadOn(1024, SIZE_MAX, &got);
  EXPECT_EQ(bZEMHostReadFailed(), 0);
  vZEMHostReadEnd();
  fclose(f);
  close(iWriter);
  EXPECT_TRUE(got == data);
}

// A program cuts the file short in the middle of the read: the reader
// never faults, and what it hands out is the file's bytes from its start,
// ending no earlier than what it had handed out before the cut.
TEST(HostRead, AFileCutShortWhileReadEndsWithoutAFault) {
  for (off_t oCutTo : {off_t{0}, off_t{100000}, static_cast<off_t>(3 * MIB)}) {
    SCOPED_TRACE("cut to " + std::to_string(oCutTo));
    TempDir dir;
    Bytes data = SeededBytes(6 * MIB);
    WriteFileBytes(dir.File("host"), data);
    FILE* f = fopen(dir.File("host").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    vZEMHostReadBegin(f);
    Bytes got;
    ReadOn(1024, MIB, &got);
    ASSERT_EQ(got.size(), MIB);
    pid_t pid = fork();
    if (pid == 0) _exit(truncate(dir.File("host").c_str(), oCutTo) == 0 ? 0 : 1);
    ASSERT_GT(pid, 0);
    // Time for the cut to be under way (it waits for the reader, if the
    // host holds the file for it).
    usleep(100000);
    ReadOn(1024, SIZE_MAX, &got);
    EXPECT_EQ(bZEMHostReadFailed(), 0);
    vZEMHostReadEnd();
    fclose(f);
    int iStatus = -1;
    ASSERT_EQ(waitpid(pid, &iStatus, 0), pid);
    EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0);
    EXPECT_GE(got.size(), MIB);
    EXPECT_TRUE(IsPrefix(got, data));
    struct stat st {};
    ASSERT_EQ(stat(dir.File("host").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, oCutTo);
  }
}

// The console's import of a file that a program cuts short while it is
// being read: the import ends as one of a file that held what was read, with
// its count, and the volume holds the file's first bytes.
TEST(HostRead, AConsoleImportOfAFileCutShortEndsWithWhatWasRead) {
  TempDir dir;
  WritePristine(dir.path);
  Bytes data = SeededBytes(30 * MIB);
  WriteFileBytes(dir.File("host"), data);
  const off_t kCutTo = 5 * MIB + 17;
  ConsoleSession s(dir.path);
  ASSERT_TRUE(s.WaitFor("esc - quits console\n\r\n\r"));
  s.Type("i" + dir.File("host") + "\r");
  ASSERT_TRUE(s.WaitFor("into "));
  s.Type("f\r");
  // Cut while the import reads through its map of the file, where the host
  // gives one (else after a while, or once it is done).
  for (int i = 0; i < 2000 && ReadFileText("/proc/" + std::to_string(s.pid) + "/maps").find(dir.File("host")) ==
                                  std::string::npos;
       ++i)
    usleep(1000);
  ASSERT_EQ(truncate(dir.File("host").c_str(), kCutTo), 0);
  ASSERT_TRUE(s.WaitFor(" bytes written\n\r"));
  EXPECT_EQ(s.Finish(), 0);
  size_t uReady = s.out.rfind("ready      \n\r");
  ASSERT_NE(uReady, std::string::npos) << s.out.substr(s.out.size() - 200);
  size_t uCount = std::stoull(s.out.substr(uReady + 13));
  EXPECT_GE(uCount, static_cast<size_t>(kCutTo));
  EXPECT_LE(uCount, data.size());
  Bytes image = ReadFileBytes(dir.File("zem.dat")), stored;
  RamVolume v(image);
  ASSERT_TRUE(ReadThroughFs(zemtest::stZEMTestVolume.stZEMInfo.ulRootDirSector, "f", &stored));
  EXPECT_EQ(stored.size(), uCount);
  EXPECT_TRUE(IsPrefix(stored, data));
  EXPECT_EQ(UnsoundReport(image), "");
}

}  // namespace
