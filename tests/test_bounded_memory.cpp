// Commands on an image far larger than the memory they may use: info and a
// replacing put run in a fixed amount beyond the store (here under an
// address-space limit that no copy of the image fits in, so the store reads
// through the file instead of mapping it).
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "test_support.h"

using namespace zemtest;

TEST(BoundedMemory, InfoAndReplacingPutOnAnImageLargerThanTheMemoryAllowed) {
#ifdef ZEM_UNDER_ASAN
  GTEST_SKIP() << "the sanitizer's shadow memory needs more address space than the limit leaves";
#endif
  TempDir dir;
  WritePristine(dir.path);
  // 512 MiB: the pristine volume, then sparse zeros (sectors of type 0).
  ASSERT_EQ(truncate(dir.File("zem.dat").c_str(), 512LL << 20), 0);
  WriteFileText(dir.File("one"), std::string(5000, '1'));
  WriteFileText(dir.File("two"), std::string(3000, '2'));
  const std::string kLimit = "ulimit -v 300000; ";  // 300 MB of address space
  RunResult r = RunCommand(dir.path, kLimit + kZemtoolCommand + " put one /f");
  ASSERT_EQ(r.status, 0) << r.err;
  r = RunCommand(dir.path, kLimit + kZemtoolCommand + " put -o two /f");
  EXPECT_EQ(r.status, 0) << r.err;
  r = RunCommand(dir.path, kLimit + kZemtoolCommand + " info");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("largest file that fits now: "), std::string::npos) << r.out;
  r = RunCommand(dir.path, kZemtoolCommand + " cat /f");
  EXPECT_EQ(r.out, std::string(3000, '2'));
}
