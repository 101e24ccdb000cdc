// The tree commands' writes: put -r (new and replaced files), get -r and
// rm -r on a small crafted tree, run in process through zemtool's library
// with the store's write log on, against a sequence recorded before these
// commands took their files from the walk's entries instead of a lookup by
// name (tests/data/tree_write_sequence.txt). The tree has a directory grown
// past one sector, directories nested three deep, a file whose chain is cut
// (get -r copies what it can and fails it) and two entries of one name in a
// directory (a damaged volume: a lookup by name finds the first, and the
// commands must do as they did). get -r writes nothing to the volume: its
// host files, status and messages are the record instead.
//
// The fixture is one line per write, "sector hash" (64-bit FNV-1a of the
// bytes written), after a "# step" line; get -r adds its status, messages
// and a "host PATH SIZE HASH" line per host file. ZEM_TREE_SEQUENCE_OUT=path
// writes the sequence the steps made, for a change meant to alter it.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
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

// Writes the log has room for; the steps make about 400.
constexpr uint32_t kLogCapacity = 4000;

uint64_t Fnv1a(const uint8_t* p, size_t n) {
  uint64_t h = 14695981039346656037ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

std::string Line(const char* pcFormat, unsigned long long a, unsigned long long b) {
  char ac[64];
  snprintf(ac, sizeof ac, pcFormat, a, b);
  return ac;
}

struct Session {
  TempDir dir;
  std::vector<ZEMSimWrite> vecLog = std::vector<ZEMSimWrite>(kLogCapacity);
  std::string sOut;

  std::string Image() const { return dir.File("zem.dat"); }
  Args Command(const std::string& sCommand, const std::vector<std::string>& vecArgs,
               const std::vector<std::string>& vecFlags = {}) const {
    return ToolArgs(Image(), sCommand, vecArgs, vecFlags);
  }
  // Run a command with the log on; its status, its standard error (the
  // scratch directory's path shown as TMP) and its writes go to the record.
  int Run(const std::string& sStep, int (*pfRun)(const Args&), const Args& a) {
    sOut += "# " + sStep + "\n";
    vZEMSimLogWrites(&zemtool::stZEMToolStore, vecLog.data(), kLogCapacity);
    std::string sErrFile = dir.File("stderr");
    fflush(stderr);
    int iSaved = dup(STDERR_FILENO);
    int iFd = open(sErrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(iFd, STDERR_FILENO);
    close(iFd);
    int iStatus = zemtool::FinishOutput(a, pfRun(a));
    fflush(stderr);
    dup2(iSaved, STDERR_FILENO);
    close(iSaved);
    vZEMSimCloseMemory(&zemtool::stZEMToolStore);
    uint32_t ulLogged = zemtool::stZEMToolStore.ulZEMSimLogged;
    vZEMSimLogWrites(&zemtool::stZEMToolStore, nullptr, 0);
    EXPECT_LE(ulLogged, kLogCapacity) << "the write log is too small for " << sStep;
    for (uint32_t i = 0; i < std::min(ulLogged, kLogCapacity); ++i)
      sOut += Line("%llu %016llx\n", vecLog[i].ulSector, Fnv1a(vecLog[i].aucData, vecLog[i].ulBytes));
    std::string sErr = ReadFileText(sErrFile);
    for (size_t p; (p = sErr.find(dir.path)) != std::string::npos;) sErr.replace(p, dir.path.size(), "TMP");
    sOut += "status " + std::to_string(iStatus) + "\n" + sErr;
    return iStatus;
  }
  // Every host file below sRoot, by path: its size and hash.
  void HostFiles(const std::string& sRoot, const std::string& sShown) {
    DIR* d = opendir(sRoot.c_str());
    ASSERT_NE(d, nullptr) << sRoot;
    std::vector<std::string> vecNames;
    while (dirent* pe = readdir(d))
      if (strcmp(pe->d_name, ".") != 0 && strcmp(pe->d_name, "..") != 0) vecNames.push_back(pe->d_name);
    closedir(d);
    std::sort(vecNames.begin(), vecNames.end());
    for (const std::string& s : vecNames) {
      std::string sPath = sRoot + "/" + s;
      struct stat st {};
      ASSERT_EQ(stat(sPath.c_str(), &st), 0);
      if (S_ISDIR(st.st_mode)) {
        sOut += "host " + sShown + "/" + s + "/\n";
        HostFiles(sPath, sShown + "/" + s);
        continue;
      }
      Bytes b = ReadFileBytes(sPath);
      sOut += "host " + sShown + "/" + s + Line(" %llu %016llx\n", b.size(), Fnv1a(b.data(), b.size()));
    }
  }
};

// The host tree put -r takes in: a directory of 20 files (two sectors of
// slots with its ".."), of sizes on either side of a sector's payload, with
// a directory nested two more deep, and a file beside it.
void MakeHostTree(const std::string& sRoot) {
  ASSERT_EQ(mkdir(sRoot.c_str(), 0777), 0);
  ASSERT_EQ(mkdir((sRoot + "/big").c_str(), 0777), 0);
  ASSERT_EQ(mkdir((sRoot + "/big/sub").c_str(), 0777), 0);
  ASSERT_EQ(mkdir((sRoot + "/big/sub/deep").c_str(), 0777), 0);
  const uint32_t aulSizes[] = {0, 1, 496, 497, 1024, 1500, 3000, 61, 122, 183};
  for (uint32_t i = 0; i < 20; ++i) {
    char ac[8];
    snprintf(ac, sizeof ac, "f%02u", i);
    WriteFileBytes(sRoot + "/big/" + ac, SeededBytes(aulSizes[i % 10] + i / 10, i + 1));
  }
  for (uint32_t i = 0; i < 3; ++i) WriteFileBytes(sRoot + "/big/sub/s" + std::to_string(i), SeededBytes(300 * i + 5, 40 + i));
  WriteFileBytes(sRoot + "/big/sub/deep/inner", SeededBytes(1000, 50));
  WriteFileBytes(sRoot + "/top.txt", SeededBytes(700, 51));
}

// Damage the image as a crafted one would be: /H/big/f05 (1500 bytes, four
// sectors) cut after its first sector, and /H/big/sub/s1 renamed s0, so
// that the directory holds two entries of one name.
void Damage(const std::string& sImage) {
  Args a;
  a.sImage = sImage;
  ASSERT_TRUE(zemtool::OpenImage(a, false, true));
  ZEMVolume* pv = &zemtool::stZEMToolVolume;
  ZEMFile stF = stParsePath(pv, ZEM_NONE, "\\H\\big\\f05");
  uint32_t ulDir = pv->stZEMInfo.ulRootDirSector;
  for (const char* pcPart : {"H", "big", "sub"}) ulDir = stZEMFindFile(pv, ulDir, pcPart, 1).ulStartSector;
  ASSERT_NE(stF.ulStartSector, ZEM_NONE);
  ASSERT_NE(ulDir, ZEM_NONE);
  vZEMSimCloseMemory(&zemtool::stZEMToolStore);
  Bytes image = ReadFileBytes(sImage);
  ZEMSector st;
  memcpy(&st, image.data() + static_cast<size_t>(stF.ulStartSector) * ZEM_SECTOR_SIZE, sizeof st);
  st.stHeader.ulNextSector = ZEM_NONE;
  memcpy(image.data() + static_cast<size_t>(stF.ulStartSector) * ZEM_SECTOR_SIZE, &st, sizeof st);
  memcpy(&st, image.data() + static_cast<size_t>(ulDir) * ZEM_SECTOR_SIZE, sizeof st);
  bool bRenamed = false;
  for (ZEMDirEntry& e : st.astEntries)
    if (strcmp(e.acName, "s1") == 0) e.acName[1] = '0', bRenamed = true;
  ASSERT_TRUE(bRenamed);
  memcpy(image.data() + static_cast<size_t>(ulDir) * ZEM_SECTOR_SIZE, &st, sizeof st);
  WriteFileBytes(sImage, image);
}

}  // namespace

TEST(TreeWriteSequence, PutGetRmOfACraftedTreeWriteAsRecorded) {
  Session s;
  Args f = s.Command("format", {});
  f.mapValues["--sectors"] = "600";
  f.mapValues["--files"] = "200";
  std::string sFormat = CaptureStdout([&] { s.Run("format", zemtool::RunFormat, f); });
  MakeHostTree(s.dir.File("H"));
  EXPECT_EQ(s.Run("put -r", zemtool::RunPut, s.Command("put", {s.dir.File("H"), "/"}, {"-r"})), zemtool::EXIT_OK);
  // Again: every file is there, and is refused without -o.
  EXPECT_EQ(s.Run("put -r (files there)", zemtool::RunPut, s.Command("put", {s.dir.File("H"), "/"}, {"-r"})),
            zemtool::EXIT_FAILED);
  EXPECT_EQ(s.Run("put -r -o", zemtool::RunPut, s.Command("put", {s.dir.File("H"), "/"}, {"-r", "-o"})),
            zemtool::EXIT_OK);
  Damage(s.Image());
  ASSERT_EQ(mkdir(s.dir.File("out").c_str(), 0777), 0);
  EXPECT_EQ(s.Run("get -r", zemtool::RunGet, s.Command("get", {"/H", s.dir.File("out")}, {"-r"})),
            zemtool::EXIT_FAILED);
  s.HostFiles(s.dir.File("out"), "out");
  EXPECT_EQ(s.Run("rm -r /H/big/sub", zemtool::RunRm, s.Command("rm", {"/H/big/sub"}, {"-r"})), zemtool::EXIT_OK);
  EXPECT_EQ(s.Run("rm -r /H", zemtool::RunRm, s.Command("rm", {"/H"}, {"-r"})), zemtool::EXIT_OK);

  if (const char* pcOut = std::getenv("ZEM_TREE_SEQUENCE_OUT")) std::ofstream(pcOut, std::ios::binary) << s.sOut;
  std::string sWant = ReadFileText(std::string(ZEM_TEST_DATA) + "/tree_write_sequence.txt");
  EXPECT_EQ(s.sOut, sWant);
}

// Entries whose start sector is -1 (a damaged volume) open nothing, and
// take no handle either: each such open once kept its slot of the 32, and
// get -r of a directory with more of them than that called every file
// after them missing.
TEST(TreeWriteSequence, EntriesWithoutAChainTakeNoHandle) {
  Session s;
  Args f = s.Command("format", {});
  f.mapValues["--sectors"] = "400";
  f.mapValues["--files"] = "200";
  (void)CaptureStdout([&] { s.Run("format", zemtool::RunFormat, f); });
  std::string sHost = s.dir.File("H");
  ASSERT_EQ(mkdir(sHost.c_str(), 0777), 0);
  constexpr int kCut = ZEM_MAX_OPEN_FILES + 8;
  for (int i = 0; i < kCut; ++i) WriteFileBytes(sHost + "/a" + std::to_string(100 + i), SeededBytes(10, i + 1));
  WriteFileBytes(sHost + "/zz", SeededBytes(700, 99));
  ASSERT_EQ(s.Run("put -r", zemtool::RunPut, s.Command("put", {sHost, "/"}, {"-r"})), zemtool::EXIT_OK);
  // Every "a" entry's start set to -1, in the image's directory sectors.
  Bytes image = ReadFileBytes(s.Image());
  int iCut = 0;
  for (size_t at = ZEM_SECTOR_SIZE; at < image.size(); at += ZEM_SECTOR_SIZE) {
    ZEMSector st;
    memcpy(&st, image.data() + at, sizeof st);
    if (st.stHeader.ucType != SECTOR_DIRECTORY) continue;
    for (ZEMDirEntry& e : st.astEntries)
      if (e.ucType == SECTOR_FILE && e.acName[0] == 'a') e.ulStartSector = ZEM_NONE, ++iCut;
    memcpy(image.data() + at, &st, sizeof st);
  }
  ASSERT_EQ(iCut, kCut);
  WriteFileBytes(s.Image(), image);
  ASSERT_EQ(mkdir(s.dir.File("out").c_str(), 0777), 0);
  EXPECT_EQ(s.Run("get -r", zemtool::RunGet, s.Command("get", {"/H", s.dir.File("out")}, {"-r"})),
            zemtool::EXIT_FAILED);
  EXPECT_EQ(ReadFileBytes(s.dir.File("out/H/zz")), SeededBytes(700, 99)) << s.sOut;
  EXPECT_EQ(s.sOut.find("'/H/zz'"), std::string::npos) << s.sOut;
  for (int i = 0; i < kCut; ++i)
    EXPECT_NE(s.sOut.find("no file '/H/a" + std::to_string(100 + i) + "'"), std::string::npos) << i;
}
