// Many small files: one phase per run, through the file system on an image
// file, as one program doing the whole job in one run (mcopy, mdir and
// mdeltree do the same on the FAT image). SOURCE holds directories of host
// files, one level deep; each becomes a directory of the volume's root.
//   zem_many put SOURCE IMAGE    make the directories, copy every file in
//   zem_many ls IMAGE            list every directory (to standard output)
//   zem_many get IMAGE DEST      copy every file back out, one directory each
//   zem_many rm IMAGE            kill every file, then remove the directories
// Lookups and creates answer from the directory index, as zemtool's do;
// zem_many --no-index PHASE ... walks the directories instead.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "zem.h"
#include "zem_sim.h"
#include "zem_tree.h"
#include "zem_walk.h"

namespace {

// The benchmark's store and the volume on it; the volume's text goes to
// standard output.
ZEMStore stZEMBenchStore;
ZEMVolume stZEMBenchVolume = {.pstStore = &stZEMBenchStore, .stPrint = {vZEMPrintToStream, nullptr}};

constexpr uint16_t CHUNK = 1024;

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> v;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') v.push_back(e->d_name);
    closedir(d);
  }
  std::sort(v.begin(), v.end());
  return v;
}

// Entries of one kind in the directory starting at ulDir, in chain order.
std::vector<ZEMDirEntry> Entries(uint32_t ulDir, uint8_t ucType) {
  std::vector<ZEMDirEntry> v;
  ZEMDirWalk w;
  ZEMDirEntry e;
  vZEMDirBegin(&w, ulDir);
  while (bZEMDirNext(&stZEMBenchVolume, &w, &e))
    if (e.ucType == ucType && strcmp(e.acName, "..") != 0) v.push_back(e);
  return v;
}

std::string Name(const ZEMDirEntry& e) { return std::string(e.acName, strnlen(e.acName, ZEM_NAME_MAX)); }

bool Put(const std::string& src) {
  static uint8_t aucData[1 << 16];
  for (const std::string& d : Names(src)) {
    vZEMRootDir(&stZEMBenchVolume);
    if (!bZEMMkDir(&stZEMBenchVolume, d.c_str()) || !bZEMCdDir(&stZEMBenchVolume, d.c_str())) return false;
    for (const std::string& f : Names(src + "/" + d)) {
      FILE* h = fopen((src + "/" + d + "/" + f).c_str(), "rb");
      if (h == nullptr) return false;
      size_t n = fread(aucData, 1, sizeof aucData, h);
      fclose(h);
      uint8_t ucHandle = ucZEMCreateFile(&stZEMBenchVolume, f.c_str());
      if (ucHandle == ZEM_NO_HANDLE) return false;
      for (size_t at = 0; at < n; at += CHUNK)
        vZEMWriteFile(&stZEMBenchVolume, ucHandle, aucData + at, static_cast<uint16_t>(std::min<size_t>(CHUNK, n - at)));
      vZEMCloseFile(&stZEMBenchVolume, ucHandle);
    }
  }
  return true;
}

void Ls() {
  for (const ZEMDirEntry& d : Entries(ulZEMGetRootDirSector(&stZEMBenchVolume), SECTOR_DIRECTORY)) {
    vZEMRootDir(&stZEMBenchVolume);
    bZEMCdDir(&stZEMBenchVolume, Name(d).c_str());
    printf("%s:\n", Name(d).c_str());
    vZEMDir(&stZEMBenchVolume);
  }
}

bool Get(const std::string& dest) {
  static uint8_t aucData[1 << 16];
  for (const ZEMDirEntry& d : Entries(ulZEMGetRootDirSector(&stZEMBenchVolume), SECTOR_DIRECTORY)) {
    std::string out = dest + "/" + Name(d);
    mkdir(out.c_str(), 0755);
    vZEMRootDir(&stZEMBenchVolume);
    bZEMCdDir(&stZEMBenchVolume, Name(d).c_str());
    for (const ZEMDirEntry& f : Entries(d.ulStartSector, SECTOR_FILE)) {
      uint8_t ucHandle = ucZEMOpenFile(&stZEMBenchVolume, Name(f).c_str());
      if (ucHandle == ZEM_NO_HANDLE) return false;
      uint32_t n = std::min<uint32_t>(ulZEMFileLength(&stZEMBenchVolume, ucHandle), sizeof aucData);
      vZEMSeekBegin(&stZEMBenchVolume, ucHandle);
      for (uint32_t at = 0; at < n; at += CHUNK)
        vZEMReadFile(&stZEMBenchVolume, ucHandle, aucData + at, static_cast<uint16_t>(std::min<uint32_t>(CHUNK, n - at)));
      vZEMCloseFile(&stZEMBenchVolume, ucHandle);
      FILE* h = fopen((out + "/" + Name(f)).c_str(), "wb");
      if (h == nullptr || fwrite(aucData, 1, n, h) != n || fclose(h) != 0) return false;
    }
  }
  return true;
}

bool Rm() {
  for (const ZEMDirEntry& d : Entries(ulZEMGetRootDirSector(&stZEMBenchVolume), SECTOR_DIRECTORY)) {
    vZEMRootDir(&stZEMBenchVolume);
    bZEMCdDir(&stZEMBenchVolume, Name(d).c_str());
    for (const ZEMDirEntry& f : Entries(d.ulStartSector, SECTOR_FILE))
      if (!bZEMKillFile(&stZEMBenchVolume, Name(f).c_str())) return false;
    vZEMRootDir(&stZEMBenchVolume);
    if (ucZEMRemoveDir(&stZEMBenchVolume, ulZEMGetRootDirSector(&stZEMBenchVolume), Name(d).c_str()) != ZEM_TREE_OK)
      return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool bIndex = true;
  if (argc > 1 && strcmp(argv[1], "--no-index") == 0) {
    bIndex = false;
    --argc;
    ++argv;
  }
  if (argc < 3) return 2;
  std::string cmd = argv[1];
  const char* pcImage = cmd == "put" ? argv[3] : argv[2];
  if (!bZEMSimOpenFile(&stZEMBenchStore, pcImage, cmd == "ls" || cmd == "get")) return 1;
  vZEMMountFS(&stZEMBenchVolume, &stZEMBenchStore);
  stZEMBenchVolume.bZEMDirIndex = bIndex ? 1 : 0;
  bool ok = true;
  if (cmd == "put") ok = Put(argv[2]);
  else if (cmd == "ls") Ls();
  else if (cmd == "get") ok = Get(argv[3]);
  else if (cmd == "rm") ok = Rm();
  else return 2;
  vZEMSimCloseMemory(&stZEMBenchStore);
  return ok ? 0 : 1;
}
