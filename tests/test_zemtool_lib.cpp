// zemtool's commands in process, through its library: what a command
// gives back and prints on a small image, and the volume paths that every
// command resolves, without starting the program. The program's own
// parsing, exit and descriptors stay with the process tests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"
#include "tool_args.h"
#include "zem.h"
#include "zem_sim.h"
#include "zemtool.h"

using namespace zemtest;
using zemtool::Args;

namespace {

// A command as the program would run it after parsing, on the image in
// the scratch directory; the store is closed afterwards, as the program's
// end would close it, so that the next command opens the image anew.
struct Tool {
  TempDir dir;
  std::string Image() const { return dir.File("zem.dat"); }
  Args Command(const std::string& sCommand, const std::vector<std::string>& vecArgs,
               const std::vector<std::string>& vecFlags = {}) const {
    return ToolArgs(Image(), sCommand, vecArgs, vecFlags);
  }
  int Run(int (*pfRun)(const Args&), const Args& a) const {
    int iStatus = zemtool::FinishOutput(a, pfRun(a));
    vZEMSimCloseMemory(&zemtool::stZEMToolStore);
    return iStatus;
  }
  // A small image: 64 sectors, one FFN sector.
  void Format() const {
    Args a = Command("format", {});
    a.mapValues["--sectors"] = "64";
    a.mapValues["--files"] = "100";
    int iStatus = -1;
    std::string sOut = CaptureStdout([&] { iStatus = Run(zemtool::RunFormat, a); });
    ASSERT_EQ(iStatus, zemtool::EXIT_OK);
    ASSERT_EQ(sOut, Image() + ": formatted, 64 sectors of 512 bytes\n");
  }
};

}  // namespace

// A file put in, listed as JSON and taken out again: each command's status
// and output, the bytes unchanged, and check sound on what they left.
TEST(ZemtoolLibrary, PutLsGetCheckRoundTripOnASmallImage) {
  Tool t;
  t.Format();
  ASSERT_EQ(t.Run(zemtool::RunMkdir, t.Command("mkdir", {"d/e"}, {"-p"})), zemtool::EXIT_OK);
  Bytes data = SeededBytes(1500);
  WriteFileBytes(t.dir.File("in"), data);
  ASSERT_EQ(t.Run(zemtool::RunPut, t.Command("put", {t.dir.File("in"), "d/e/f"})), zemtool::EXIT_OK);

  int iStatus = -1;
  std::string sOut = CaptureStdout([&] { iStatus = t.Run(zemtool::RunLs, t.Command("ls", {"d/e"}, {"--json"})); });
  EXPECT_EQ(iStatus, zemtool::EXIT_OK);
  EXPECT_NE(sOut.find("\"directory\": \"/d/e\""), std::string::npos) << sOut;
  EXPECT_NE(sOut.find("\"name\": \"f\""), std::string::npos) << sOut;
  EXPECT_NE(sOut.find("\"length\": 1500"), std::string::npos) << sOut;

  ASSERT_EQ(t.Run(zemtool::RunGet, t.Command("get", {"/d/./e/f", t.dir.File("out")})), zemtool::EXIT_OK);
  EXPECT_EQ(ReadFileBytes(t.dir.File("out")), data);
  sOut = CaptureStdout([&] { iStatus = t.Run(zemtool::RunCheck, t.Command("check", {})); });
  EXPECT_EQ(iStatus, zemtool::EXIT_OK) << sOut;
}

// Operands that a command refuses before it changes anything: its status,
// its message on standard error, and the image byte for byte as it was.
TEST(ZemtoolLibrary, RefusedOperandsLeaveTheImageAsItWas) {
  struct Case {
    const char* pcCommand;
    int (*pfRun)(const Args&);
    std::vector<std::string> vecArgs;
    int iStatus;
    const char* pcMessage;
  };
  const Case astCases[] = {
      {"rm", zemtool::RunRm, {"d/."}, zemtool::EXIT_FAILED, "refusing to remove '.' or '..'"},
      {"rmdir", zemtool::RunRmdir, {"d/.."}, zemtool::EXIT_FAILED, "refusing to remove '.' or '..'"},
      {"mv", zemtool::RunMv, {"d", "d/e"}, zemtool::EXIT_FAILED, "below itself"},
      {"rmdir", zemtool::RunRmdir, {"d"}, zemtool::EXIT_FAILED, "not empty"},
      {"mkdir", zemtool::RunMkdir, {"d/e/f"}, zemtool::EXIT_FAILED, "File exists"},
      {"rm", zemtool::RunRm, {"nothing"}, zemtool::EXIT_FAILED, "nothing"},
  };
  Tool t;
  t.Format();
  ASSERT_EQ(t.Run(zemtool::RunMkdir, t.Command("mkdir", {"d/e"}, {"-p"})), zemtool::EXIT_OK);
  WriteFileBytes(t.dir.File("in"), SeededBytes(10));
  ASSERT_EQ(t.Run(zemtool::RunPut, t.Command("put", {t.dir.File("in"), "d/e/f"})), zemtool::EXIT_OK);
  Bytes before = ReadFileBytes(t.Image());
  for (const Case& c : astCases) {
    SCOPED_TRACE(std::string(c.pcCommand) + " " + c.vecArgs[0]);
    testing::internal::CaptureStderr();
    int iStatus = t.Run(c.pfRun, t.Command(c.pcCommand, c.vecArgs));
    std::string sErr = testing::internal::GetCapturedStderr();
    EXPECT_EQ(iStatus, c.iStatus);
    EXPECT_EQ(sErr.rfind(std::string("zemtool: ") + c.pcCommand + ": ", 0), 0u) << sErr;
    EXPECT_NE(sErr.find(c.pcMessage), std::string::npos) << sErr;
    EXPECT_EQ(ReadFileBytes(t.Image()), before);
  }
}

// The resolver every command's volume paths go through, on a volume with
// the directory /d and the file /d/f: the parts it gives, and why a path
// does not resolve.
TEST(ZemtoolLibrary, VolumePathsResolveAsPosixPathsWithoutLinks) {
  struct Case {
    const char* pcPath;
    uint8_t ucResult;
    std::vector<std::string> vecParts;
    bool bDirOnly;
  };
  const Case astCases[] = {
      {"/", zemtool::PATH_OK, {}, true},
      {"d//f", zemtool::PATH_OK, {"d", "f"}, false},
      {"\\d\\f", zemtool::PATH_OK, {"d", "f"}, false},
      {"d/./f", zemtool::PATH_OK, {"d", "f"}, false},
      {"d/../d/f/", zemtool::PATH_OK, {"d", "f"}, true},
      {"..", zemtool::PATH_OK, {}, true},
      {"d/x/..", zemtool::PATH_NO_DIRECTORY, {}, false},
      {"d/f/..", zemtool::PATH_NOT_DIRECTORY, {}, false},
      {"d/f/.", zemtool::PATH_NOT_DIRECTORY, {}, false},
      {"d/abcdefghijklmnopqr", zemtool::PATH_NAME_TOO_LONG, {}, false},
      {"d/abcdefghijklmnopq", zemtool::PATH_OK, {"d", "abcdefghijklmnopq"}, false},
  };
  Tool t;
  t.Format();
  ASSERT_EQ(t.Run(zemtool::RunMkdir, t.Command("mkdir", {"d"})), zemtool::EXIT_OK);
  WriteFileBytes(t.dir.File("in"), SeededBytes(10));
  ASSERT_EQ(t.Run(zemtool::RunPut, t.Command("put", {t.dir.File("in"), "d/f"})), zemtool::EXIT_OK);
  ASSERT_TRUE(zemtool::OpenImage(t.Command("ls", {}), false, true));
  for (const Case& c : astCases) {
    SCOPED_TRACE(c.pcPath);
    zemtool::VolumePath stPath;
    std::string sError;
    EXPECT_EQ(zemtool::ResolveVolumePath(c.pcPath, true, &stPath, &sError), c.ucResult) << sError;
    if (c.ucResult != zemtool::PATH_OK) {
      EXPECT_FALSE(sError.empty());
      continue;
    }
    EXPECT_EQ(stPath.vecParts, c.vecParts);
    EXPECT_EQ(stPath.bDirOnly, c.bDirOnly);
  }
  vZEMSimCloseMemory(&zemtool::stZEMToolStore);
}
