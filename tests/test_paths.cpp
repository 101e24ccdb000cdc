// Path parsing: cutting a path into parts, and resolving a backslash path
// through nested directories to a file record, on a volume built in process.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "test_support.h"

using namespace zemtest;

namespace {

/*--------------------------------------------------------------------------
 * Taking the next part
 *------------------------------------------------------------------------*/

const std::string k16 = "sixteen_chars_ab";
const std::string k17 = "seventeen_chars_a";
const std::string k20 = "twenty_characters_xy";

struct PartCase {
  std::string path;
  uint16_t uiPos;
  uint8_t ucResult;
  std::string part;  // at most 17 characters; the rest of the buffer is 0
  uint16_t uiPosAfter;
};

class NextPathPart : public testing::TestWithParam<PartCase> {};

TEST_P(NextPathPart, GivesResultPartAndPosition) {
  const PartCase& c = GetParam();
  char acPart[18];
  memset(acPart, 0xAA, sizeof acPart);  // byte 17 guards the buffer's end
  uint16_t uiPos = c.uiPos;
  EXPECT_EQ(stParseNextPathPart(acPart, c.path.c_str(), &uiPos), c.ucResult);
  EXPECT_EQ(uiPos, c.uiPosAfter);
  char acWant[17] = {};
  memcpy(acWant, c.part.data(), c.part.size());
  EXPECT_EQ(memcmp(acPart, acWant, 17), 0) << std::string(acPart, 17);
  EXPECT_EQ(static_cast<uint8_t>(acPart[17]), 0xAA) << "wrote past the 17-byte part";
}

INSTANTIATE_TEST_SUITE_P(
    Parts, NextPathPart,
    testing::Values(PartCase{"a\\bc", 0, 1, "a", 2}, PartCase{"a\\bc", 2, 0, "bc", 4},
                    PartCase{"a\\bc", 4, 0, "", 4}, PartCase{"", 0, 0, "", 0},
                    PartCase{"\\", 0, 1, "", 1}, PartCase{"\\\\", 1, 1, "", 2},
                    PartCase{k16 + "\\x", 0, 1, k16, 17}, PartCase{k16, 0, 0, k16, 16},
                    // 17 characters give 2 whatever follows: it is not examined
                    PartCase{k17, 0, 2, k17, 17}, PartCase{k17 + "\\", 0, 2, k17, 17},
                    PartCase{k20, 0, 2, k20.substr(0, 17), 17},
                    PartCase{k20, 17, 0, k20.substr(17), 20}),
    [](const testing::TestParamInfo<PartCase>& i) {
      // The path with each backslash as B, and where the cut starts: aBbc_at_2
      std::string s;
      for (char c : i.param.path) s += c == '\\' ? std::string("B") : std::string(1, c);
      return (s.empty() ? std::string("empty") : s) + "_at_" + std::to_string(i.param.uiPos);
    });

TEST(NextPathPartSequence, ABackslashBcGivesAThenBcAndEndsAtFour) {
  const char* pcPath = "a\\bc";
  char acPart[17];
  uint16_t uiPos = 0;
  EXPECT_EQ(stParseNextPathPart(acPart, pcPath, &uiPos), 1);
  EXPECT_STREQ(acPart, "a");
  EXPECT_EQ(stParseNextPathPart(acPart, pcPath, &uiPos), 0);
  EXPECT_STREQ(acPart, "bc");
  EXPECT_EQ(uiPos, 4);
}

/*--------------------------------------------------------------------------
 * Resolving a path
 *------------------------------------------------------------------------*/

// Directories the cases name.
enum Where { NONE_GIVEN, ROOT, D, D_A, D_A_EMPTY, D_B, D_16, NOWHERE };

// The tree, made through the file system:
//   root: file x, dir D
//   D:    file a, dir b, dir a, file fonly, dir dir_sixteen_char,
//         dir dir_seventeen_chr, file file_seventeen_ch
//   D\b:  file c
//   D\a:  file "" and dir "" holding file b
//   D\dir_sixteen_char: file file_sixteen_chr
//   D\dir_seventeen_chr: file f
class PathTree : public testing::Test {
 protected:
  RamVolume v;
  uint32_t aulDir[NOWHERE] = {};

  static void File(const char* pcName) {
    uint8_t h = ucZEMCreateFile(&zemtest::stZEMTestVolume, pcName);
    ASSERT_NE(h, ZEM_NO_HANDLE) << pcName;
    vZEMWriteFile(&zemtest::stZEMTestVolume, h, pcName, static_cast<uint16_t>(strlen(pcName)));
    vZEMCloseFile(&zemtest::stZEMTestVolume, h);
  }
  static uint32_t Dir(const char* pcName) {
    EXPECT_EQ(bZEMMkDir(&zemtest::stZEMTestVolume, pcName), 1) << pcName;
    return stZEMFindFile(&zemtest::stZEMTestVolume, zemtest::stZEMTestVolume.stCurrentDir.ulStartSector, pcName, 1).ulStartSector;
  }
  static void Into(const char* pcName) { ASSERT_EQ(bZEMCdDir(&zemtest::stZEMTestVolume, pcName), 1) << pcName; }

  void SetUp() override {
    aulDir[NONE_GIVEN] = ZEM_NONE;
    aulDir[ROOT] = ulZEMGetRootDirSector(&zemtest::stZEMTestVolume);
    File("x");
    aulDir[D] = Dir("D");
    Into("D");
    File("a");
    aulDir[D_B] = Dir("b");
    aulDir[D_A] = Dir("a");
    File("fonly");
    aulDir[D_16] = Dir("dir_sixteen_char");
    Dir("dir_seventeen_chr");
    File("file_seventeen_ch");
    Into("b");
    File("c");
    Into("..");
    Into("a");
    File("");
    aulDir[D_A_EMPTY] = Dir("");
    Into("");
    File("b");
    vZEMRootDir(&zemtest::stZEMTestVolume);
    Into("D");
    Into("dir_sixteen_char");
    File("file_sixteen_chr");
    Into("..");
    Into("dir_seventeen_chr");
    File("f");
    vZEMRootDir(&zemtest::stZEMTestVolume);
    // The long names exist: where a path with them fails, the part's length
    // is the reason.
    ASSERT_NE(stZEMFindFile(&zemtest::stZEMTestVolume, aulDir[D], "dir_seventeen_chr", 1).ulStartSector, ZEM_NONE);
    ASSERT_NE(stZEMFindFile(&zemtest::stZEMTestVolume, aulDir[D], "file_seventeen_ch", 0).ulStartSector, ZEM_NONE);
  }

  // The record the path must give: that of the file in its directory.
  ZEMFile Want(Where holder, const char* pcName) const {
    if (holder == NOWHERE) return stEmptyFile;
    ZEMFile f = stZEMFindFile(&zemtest::stZEMTestVolume, aulDir[holder], pcName, 0);
    EXPECT_NE(f.ulStartSector, ZEM_NONE) << "fixture lacks " << pcName;
    return f;
  }
};

struct PathCase {
  Where start;
  const char* pcPath;
  Where holder;  // NOWHERE: the empty record
  const char* pcName;
};

TEST_F(PathTree, ResolvesToTheFileRecordOrTheEmptyRecord) {
  const PathCase cases[] = {
      // The worked examples, D the starting directory.
      {D, "a", D, "a"},
      {D, "\\a", D, "a"},
      {D, "a\\b\\c", D_B, "c"},
      {D, "zzz\\b\\c", D_B, "c"},  // whatever stands before the first backslash
      {D, "\\b\\c", D_B, "c"},
      {D, "\\..\\x", ROOT, "x"},
      {ROOT, "\\..\\x", NOWHERE, ""},
      {D, "\\a\\", D_A, ""},
      {D_B, "\\", NOWHERE, ""},
      {D, "\\a\\\\b", D_A_EMPTY, "b"},
      {D, "\\b\\\\c", NOWHERE, ""},
      {D, "", NOWHERE, ""},
      {D_A, "", D_A, ""},
      {D, "\\b\\..\\a", D, "a"},
      // Parts of 16 characters are looked up, of 17 never.
      {D, "\\dir_sixteen_char\\file_sixteen_chr", D_16, "file_sixteen_chr"},
      {D, "abcdefghijklmnop\\a", D, "a"},
      {D, "abcdefghijklmnopq\\a", NOWHERE, ""},
      {D, "\\dir_seventeen_chr\\f", NOWHERE, ""},
      {D, "\\file_seventeen_ch", NOWHERE, ""},
      {D, "file_seventeen_ch", NOWHERE, ""},
      // The last part names a file, inner parts directories.
      {D, "\\b", NOWHERE, ""},
      {D, "b", NOWHERE, ""},
      {D, "\\fonly\\c", NOWHERE, ""},
      {D, "\\fonly", D, "fonly"},
      // The starting directory.
      {NONE_GIVEN, "x", ROOT, "x"},
      {NONE_GIVEN, "\\x", ROOT, "x"},
      {NONE_GIVEN, "\\D\\a", D, "a"},
      {NONE_GIVEN, "\\D\\b\\c", D_B, "c"},
      {NONE_GIVEN, "\\..\\x", NOWHERE, ""},
      {ROOT, "\\D\\a", D, "a"},
      {D, "x", NOWHERE, ""},
      {D, "\\D\\a", NOWHERE, ""},
      {D_B, "c", D_B, "c"},
      {D_B, "\\c", D_B, "c"},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(std::string("path '") + c.pcPath + "' from " + std::to_string(aulDir[c.start]));
    uint32_t ulWrites = zemtest::stZEMTestStore.ulZEMSimWrites;
    ZEMFile got = stParsePath(&zemtest::stZEMTestVolume, aulDir[c.start], c.pcPath);
    EXPECT_EQ(Show(got), Show(Want(c.holder, c.pcName)));
    EXPECT_EQ(zemtest::stZEMTestStore.ulZEMSimWrites, ulWrites);
  }
}

// The position is 16 bits wide. A path it can index is walked to its end; a
// longer one is refused instead of being read again from its start.
TEST_F(PathTree, LongPathsAreWalkedOrRefusedButAlwaysFinish) {
  std::string walk;
  for (int i = 0; i < 13000; ++i) walk += "\\b\\..";
  ASSERT_LT(walk.size() + 2, 65500u);
  EXPECT_EQ(Show(stParsePath(&zemtest::stZEMTestVolume, aulDir[D], (walk + "\\a").c_str())), Show(Want(D, "a")));
  for (int i = 0; i < 200; ++i) walk += "\\b\\..";
  ASSERT_GT(walk.size(), 65535u);
  EXPECT_EQ(Show(stParsePath(&zemtest::stZEMTestVolume, aulDir[D], (walk + "\\a").c_str())), Show(stEmptyFile));
}

}  // namespace
