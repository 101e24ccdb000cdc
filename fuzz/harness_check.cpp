// The check target: any bytes as a store image, checked, repaired, checked
// again and then used.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "harness.h"
#include "harness_util.h"
#include "zem.h"
#include "zem_check.h"
#include "zem_sim.h"

namespace {

// The work record of the harness's checks.
ZEMCheckWork stZEMCheckWork;
// The store over each input and the volume on it; the listing the walk makes
// goes to standard output.
ZEMStore stZEMFuzzStore;
ZEMVolume stZEMFuzzVolume = {.pstStore = &stZEMFuzzStore, .stPrint = {vZEMPrintToStream, nullptr}};

constexpr uint32_t MAX_DEPTH = 8;

std::string sVerdict(const ZEMCheckResult& r) {
  return "verdict " + std::to_string(r.ucVerdict) + ", " + std::to_string(r.ulProblems) + " problem(s), " +
         std::to_string(r.ulRepairs) + " repair(s)";
}

// The used entries of the directory at ulDir, read from its chain.
std::vector<ZEMDirEntry> Entries(uint32_t ulDir) {
  std::vector<ZEMDirEntry> v;
  std::set<uint32_t> seen;
  for (uint32_t s = ulDir; bZEMSectorInStore(&stZEMFuzzVolume, s) && seen.insert(s).second;) {
    ZEMSector st;
    vZEMReadSector(&stZEMFuzzVolume, &st, s);
    if (st.stHeader.ucType != SECTOR_DIRECTORY) break;
    for (const ZEMDirEntry& e : st.astEntries)
      if (e.ucType != SECTOR_FREE) v.push_back(e);
    s = st.stHeader.ulNextSector;
  }
  return v;
}

void vReadWhole(const char* pcName) {
  uint8_t h = ucZEMOpenFile(&stZEMFuzzVolume, pcName);
  if (h == ZEM_NO_HANDLE) return;
  uint32_t ulLeft = ulZEMFileLength(&stZEMFuzzVolume, h);
  vZEMSeekBegin(&stZEMFuzzVolume, h);
  uint8_t auc[1024];
  while (ulLeft > 0) {
    uint16_t n = static_cast<uint16_t>(ulLeft < sizeof auc ? ulLeft : sizeof auc);
    vZEMReadFile(&stZEMFuzzVolume, h, auc, n);
    ulLeft -= n;
  }
  vZEMCloseFile(&stZEMFuzzVolume, h);
}

// List the current directory, read its files, and go into each directory
// below it, through the console's own operations.
void vWalk(uint32_t ulDepth, std::set<uint32_t>* pDone) {
  uint32_t ulHere = stZEMFuzzVolume.stCurrentDir.ulStartSector;
  if (ulDepth > MAX_DEPTH || !pDone->insert(ulHere).second) return;
  vZEMDir(&stZEMFuzzVolume);
  ZEMFile stHere = stZEMFuzzVolume.stCurrentDir;
  for (const ZEMDirEntry& e : Entries(ulHere)) {
    char acName[ZEM_NAME_MAX + 1];
    memcpy(acName, e.acName, ZEM_NAME_MAX);
    acName[ZEM_NAME_MAX] = '\0';
    if (e.ucType == SECTOR_FILE) vReadWhole(acName);
    if (e.ucType != SECTOR_DIRECTORY || strcmp(acName, "..") == 0) continue;
    if (bZEMCdDir(&stZEMFuzzVolume, acName)) vWalk(ulDepth + 1, pDone);
    stZEMFuzzVolume.stCurrentDir = stHere;
  }
}

// A new file made, filled and killed again on the repaired volume.
void vUse() {
  vZEMRootDir(&stZEMFuzzVolume);
  uint8_t h = ucZEMCreateFile(&stZEMFuzzVolume, "fuzz.new");
  if (h == ZEM_NO_HANDLE) return;
  uint8_t auc[1500];
  for (size_t i = 0; i < sizeof auc; ++i) auc[i] = static_cast<uint8_t>(i);
  vZEMWriteFile(&stZEMFuzzVolume, h, auc, sizeof auc);
  vZEMCloseFile(&stZEMFuzzVolume, h);
  vReadWhole("fuzz.new");
}

// Check and repair again, the finding lines kept in *psText.
ZEMCheckResult stCheckInto(std::string* psText) {
  char* pc = nullptr;
  size_t u = 0;
  FILE* f = open_memstream(&pc, &u);
  ZEMCheckResult r = stZEMCheckVolume(&stZEMFuzzVolume, &stZEMCheckWork, f, 1);
  fclose(f);
  psText->assign(pc, u);
  free(pc);
  return r;
}

// The first problem line that repair does not leave by design, or "". It
// leaves file numbers that two files share or that lie outside the FFN
// table (which file keeps the number, or which new one a chain gets, is a
// guess). The fuzzer's store lives in RAM and cannot grow, so an image
// shorter than its descriptor stays so, and a root beyond the store's end
// cannot be made anew.
std::string sUnmendedBeyondDesign(const std::string& sText) {
  if (sText.find("names no root directory") != std::string::npos) return "";
  static const char* const apcLeft[] = {"is also used by another file or directory", "lies outside the FFN table",
                                        "are missing"};
  size_t uFrom = 0;
  while (uFrom < sText.size()) {
    size_t uEnd = sText.find('\n', uFrom);
    if (uEnd == std::string::npos) uEnd = sText.size();
    std::string sLine = sText.substr(uFrom, uEnd - uFrom);
    uFrom = uEnd + 1;
    if (sLine.rfind("problem:", 0) != 0) continue;
    bool bByDesign = false;
    for (const char* pc : apcLeft) bByDesign = bByDesign || sLine.find(pc) != std::string::npos;
    if (!bByDesign) return sLine;
  }
  return "";
}

}  // namespace

std::string sZEMFuzzCheck(const uint8_t* pucData, size_t uSize) {
  size_t uSectors = (uSize + ZEM_SECTOR_SIZE - 1) / ZEM_SECTOR_SIZE;
  if (uSectors < ZEM_FUZZ_MIN_SECTORS) uSectors = ZEM_FUZZ_MIN_SECTORS;
  if (uSectors > ZEM_FUZZ_MAX_SECTORS) uSectors = ZEM_FUZZ_MAX_SECTORS;
  static std::vector<uint8_t> store;
  store.assign(uSectors * ZEM_SECTOR_SIZE, ZEM_ERASED);
  memcpy(store.data(), pucData, uSize < store.size() ? uSize : store.size());
  bZEMSimOpenRam(&stZEMFuzzStore, store.data(), static_cast<uint32_t>(uSectors));

  std::string sWrong;
  {
    FuzzPlace place(sZEMFuzzScratch());
    stZEMFuzzVolume.stZEMInfo = ZEMInfo{};
    vZEMMountFS(&stZEMFuzzVolume, &stZEMFuzzStore);
    ZEMCheckResult stFirst = stZEMCheckVolume(&stZEMFuzzVolume, &stZEMCheckWork, nullptr, 1);
    vZEMMountFS(&stZEMFuzzVolume, &stZEMFuzzStore);
    std::string sLeft;
    ZEMCheckResult stSecond = stCheckInto(&sLeft);
    bool bVolume = stFirst.ucVerdict == ZEM_CHECK_SOUND || stFirst.ucVerdict == ZEM_CHECK_PROBLEMS;
    // Repair mends what it can in one pass, and then all but what it leaves
    // by design, for mending it would mean guessing.
    std::string sLine = sUnmendedBeyondDesign(sLeft);
    if (stSecond.ulRepairs != 0)
      sWrong = "a second repair still changed something: first " + sVerdict(stFirst) + "; then " +
               sVerdict(stSecond);
    else if (bVolume && !sLine.empty())
      sWrong = "not sound after repair: first " + sVerdict(stFirst) + "; left: " + sLine;
    bVolume = bVolume && stSecond.ucVerdict == ZEM_CHECK_SOUND;
    if (sWrong.empty() && stZEMFuzzVolume.ucZEMVolumeState == ZEM_VOL_OK) {
      std::set<uint32_t> done;
      vZEMRootDir(&stZEMFuzzVolume);
      vWalk(0, &done);
      vUse();
      vZEMMountFS(&stZEMFuzzVolume, &stZEMFuzzStore);
      ZEMCheckResult stAfter = stZEMCheckVolume(&stZEMFuzzVolume, &stZEMCheckWork, nullptr, 0);
      if (bVolume && stAfter.ucVerdict != ZEM_CHECK_SOUND)
        sWrong = "sound after repair, and not after a file was added: " + sVerdict(stAfter);
      if (sWrong.empty()) (void)bZEMKillFile(&stZEMFuzzVolume, "fuzz.new");
      ZEMCheckResult stKilled = stZEMCheckVolume(&stZEMFuzzVolume, &stZEMCheckWork, nullptr, 0);
      if (sWrong.empty() && bVolume && stKilled.ucVerdict != ZEM_CHECK_SOUND)
        sWrong = "not sound after the added file was killed: " + sVerdict(stKilled);
    }
  }
  vZEMSimCloseMemory(&stZEMFuzzStore);
  return sWrong;
}
