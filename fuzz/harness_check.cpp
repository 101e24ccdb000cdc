// The check target: any bytes as a store image, checked, repaired, checked
// again and then used.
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

constexpr uint32_t MAX_DEPTH = 8;

std::string sVerdict(const ZEMCheckResult& r) {
  return "verdict " + std::to_string(r.ucVerdict) + ", " + std::to_string(r.ulProblems) + " problem(s), " +
         std::to_string(r.ulRepairs) + " repair(s)";
}

// The used entries of the directory at ulDir, read from its chain.
std::vector<ZEMDirEntry> Entries(uint32_t ulDir) {
  std::vector<ZEMDirEntry> v;
  std::set<uint32_t> seen;
  for (uint32_t s = ulDir; bZEMSectorInStore(s) && seen.insert(s).second;) {
    ZEMSector st;
    vZEMReadSector(&st, s);
    if (st.stHeader.ucType != SECTOR_DIRECTORY) break;
    for (const ZEMDirEntry& e : st.astEntries)
      if (e.ucType != SECTOR_FREE) v.push_back(e);
    s = st.stHeader.ulNextSector;
  }
  return v;
}

void vReadWhole(const char* pcName) {
  uint8_t h = ucZEMOpenFile(pcName);
  if (h == ZEM_NO_HANDLE) return;
  uint32_t ulLeft = ulZEMFileLength(h);
  vZEMSeekBegin(h);
  uint8_t auc[1024];
  while (ulLeft > 0) {
    uint16_t n = static_cast<uint16_t>(ulLeft < sizeof auc ? ulLeft : sizeof auc);
    vZEMReadFile(h, auc, n);
    ulLeft -= n;
  }
  vZEMCloseFile(h);
}

// List the current directory, read its files, and go into each directory
// below it, through the console's own operations.
void vWalk(uint32_t ulDepth, std::set<uint32_t>* pDone) {
  uint32_t ulHere = stCurrentDir.ulStartSector;
  if (ulDepth > MAX_DEPTH || !pDone->insert(ulHere).second) return;
  vZEMDir();
  ZEMFile stHere = stCurrentDir;
  for (const ZEMDirEntry& e : Entries(ulHere)) {
    char acName[ZEM_NAME_MAX + 1];
    memcpy(acName, e.acName, ZEM_NAME_MAX);
    acName[ZEM_NAME_MAX] = '\0';
    if (e.ucType == SECTOR_FILE) vReadWhole(acName);
    if (e.ucType != SECTOR_DIRECTORY || strcmp(acName, "..") == 0) continue;
    if (bZEMCdDir(acName)) vWalk(ulDepth + 1, pDone);
    stCurrentDir = stHere;
  }
}

// A new file made, filled and killed again on the repaired volume.
void vUse() {
  vZEMRootDir();
  uint8_t h = ucZEMCreateFile("fuzz.new");
  if (h == ZEM_NO_HANDLE) return;
  uint8_t auc[1500];
  for (size_t i = 0; i < sizeof auc; ++i) auc[i] = static_cast<uint8_t>(i);
  vZEMWriteFile(h, auc, sizeof auc);
  vZEMCloseFile(h);
  vReadWhole("fuzz.new");
}

}  // namespace

std::string sZEMFuzzCheck(const uint8_t* pucData, size_t uSize) {
  size_t uSectors = (uSize + ZEM_SECTOR_SIZE - 1) / ZEM_SECTOR_SIZE;
  if (uSectors < ZEM_FUZZ_MIN_SECTORS) uSectors = ZEM_FUZZ_MIN_SECTORS;
  if (uSectors > ZEM_FUZZ_MAX_SECTORS) uSectors = ZEM_FUZZ_MAX_SECTORS;
  static std::vector<uint8_t> store;
  store.assign(uSectors * ZEM_SECTOR_SIZE, ZEM_ERASED);
  memcpy(store.data(), pucData, uSize < store.size() ? uSize : store.size());
  bZEMSimOpenRam(store.data(), static_cast<uint32_t>(uSectors));

  std::string sWrong;
  {
    FuzzPlace place(sZEMFuzzScratch());
    stZEMInfo = ZEMInfo{};
    vZEMMountFS();
    ZEMCheckResult stFirst = stZEMCheckVolume(nullptr, 1);
    vZEMMountFS();
    ZEMCheckResult stSecond = stZEMCheckVolume(nullptr, 1);
    bool bVolume = stFirst.ucVerdict == ZEM_CHECK_SOUND || stFirst.ucVerdict == ZEM_CHECK_PROBLEMS;
    // Repair mends what it can in one pass, and then all of it, unless the
    // volume has no root directory to hang the tree on (no directory was
    // reached), which it does not guess.
    if (stSecond.ulRepairs != 0)
      sWrong = "a second repair still changed something: first " + sVerdict(stFirst) + "; then " +
               sVerdict(stSecond);
    else if (bVolume && stSecond.ulDirectories != 0 && stSecond.ucVerdict != ZEM_CHECK_SOUND)
      sWrong = "not sound after repair: first " + sVerdict(stFirst) + "; then " + sVerdict(stSecond);
    bVolume = bVolume && stSecond.ucVerdict == ZEM_CHECK_SOUND;
    if (sWrong.empty() && ucZEMVolumeState == ZEM_VOL_OK) {
      std::set<uint32_t> done;
      vZEMRootDir();
      vWalk(0, &done);
      vUse();
      vZEMMountFS();
      ZEMCheckResult stAfter = stZEMCheckVolume(nullptr, 0);
      if (bVolume && stAfter.ucVerdict != ZEM_CHECK_SOUND)
        sWrong = "sound after repair, and not after a file was added: " + sVerdict(stAfter);
      if (sWrong.empty()) (void)bZEMKillFile("fuzz.new");
      ZEMCheckResult stKilled = stZEMCheckVolume(nullptr, 0);
      if (sWrong.empty() && bVolume && stKilled.ucVerdict != ZEM_CHECK_SOUND)
        sWrong = "not sound after the added file was killed: " + sVerdict(stKilled);
    }
  }
  vZEMSimCloseMemory();
  return sWrong;
}
