// The console target: crafted sectors over a fresh volume, then keys.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "console.h"
#include "harness.h"
#include "harness_util.h"
#include "zem.h"
#include "zem_keys.h"
#include "zem_sim.h"

namespace {

const std::vector<uint8_t>& Pristine() {
  static std::vector<uint8_t> image;
  if (image.empty()) {
    image.assign(static_cast<size_t>(ZEM_FUZZ_SECTORS) * ZEM_SECTOR_SIZE, ZEM_ERASED);
    bZEMSimOpenRam(&stZEMConsoleStore, image.data(), ZEM_FUZZ_SECTORS);
    stZEMConsoleVolume.stZEMInfo = ZEMInfo{};
    vZEMCreateFS(&stZEMConsoleVolume, &stZEMConsoleStore, ZEM_FUZZ_SECTORS, ZEM_MAX_FILES);
    vZEMSimCloseMemory(&stZEMConsoleStore);
  }
  return image;
}

// Remove whatever the console left in the scratch directory: plain files
// only, since a script can make nothing else there.
void vEmpty(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    unlink((dir + "/" + e->d_name).c_str());
  }
  closedir(d);
}

// A host file for i to find from the first key on: 3000 bytes cross both
// import's chunks and the volume's sectors.
void vHostFile(const std::string& path) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  for (int i = 0; i < 3000; ++i) fputc(i % 61 == 60 ? '\n' : 'a' + i % 26, f);
  fclose(f);
}

}  // namespace

std::string sZEMFuzzConsole(const uint8_t* pucData, size_t uSize) {
  static std::vector<uint8_t> store;
  store = Pristine();
  size_t uPos = 0;
  uint32_t ulPatches = uSize > 0 ? pucData[uPos++] % 5 : 0;
  for (uint32_t i = 0; i < ulPatches && uPos + 4 <= uSize; ++i) {
    uint32_t ulAt = (pucData[uPos] | pucData[uPos + 1] << 8) % ZEM_FUZZ_SECTORS;
    size_t uCount = (pucData[uPos + 2] | pucData[uPos + 3] << 8) % (ZEM_SECTOR_SIZE + 1);
    uPos += 4;
    if (uCount > uSize - uPos) uCount = uSize - uPos;
    memcpy(store.data() + static_cast<size_t>(ulAt) * ZEM_SECTOR_SIZE, pucData + uPos, uCount);
    uPos += uCount;
  }
  std::vector<uint8_t> keys(pucData + uPos, pucData + uSize);
  for (uint8_t& c : keys)
    if (c == '/') c = '_';

  bZEMSimOpenRam(&stZEMConsoleStore, store.data(), ZEM_FUZZ_SECTORS);
  stZEMConsoleVolume.stZEMInfo = ZEMInfo{};
  vZEMMountFS(&stZEMConsoleVolume, &stZEMConsoleStore);
  // The console's start-up refuses what is no volume; so does the harness.
  if (stZEMConsoleVolume.ucZEMVolumeState != ZEM_VOL_OK) {
    vZEMSimCloseMemory(&stZEMConsoleStore);
    return "";
  }
  const std::string& dir = sZEMFuzzScratch();
  vHostFile(dir + "/host.txt");
  int iStatus = -1;
  {
    FuzzPlace place(dir);
    vZEMKeysScript(keys.data(), keys.size());
    iStatus = iZEMConsoleRun();
  }
  vEmpty(dir);
  vZEMSimCloseMemory(&stZEMConsoleStore);
  if (iStatus != 0) return "the console ended with status " + std::to_string(iStatus);
  return "";
}
