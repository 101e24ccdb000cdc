// Cost probe: sector reads and writes of the console's transfers and of the
// file system's growth cases, counted by the store, with their times. Prints
// one JSON object per line for bench/run.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "console.h"
#include "zem.h"
#include "zem_sim.h"

namespace {

// The benchmark's store and the volume on it: the console's own, since its
// transfers work on them; the volume's text goes to standard output.
ZEMStore& stZEMBenchStore = stZEMConsoleStore;
ZEMVolume& stZEMBenchVolume = stZEMConsoleVolume;

using Clock = std::chrono::steady_clock;

std::vector<uint8_t> vecZEMStore;

double Ms(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void FreshVolume() {
  vecZEMStore.assign(static_cast<size_t>(ZEM_STORE_SECTORS) * ZEM_SECTOR_SIZE, 0xFF);
  bZEMSimOpenRam(&stZEMBenchStore, vecZEMStore.data(), ZEM_STORE_SECTORS);
  vZEMCreateFS(&stZEMBenchVolume, &stZEMBenchStore, ZEM_STORE_SECTORS, ZEM_MAX_FILES);
  vZEMMountFS(&stZEMBenchVolume, &stZEMBenchStore);
}

// The console's transfers print progress; keep it off the probe's output.
struct Quiet {
  int saved;
  Quiet() {
    fflush(stdout);
    saved = dup(STDOUT_FILENO);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
  }
  ~Quiet() {
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
  }
};

void Report(const char* what, double kib, double ms) {
  printf("{\"what\": \"%s\", \"kib\": %.0f, \"reads\": %u, \"writes\": %u, \"ms\": %.3f}\n", what, kib,
         stZEMBenchStore.ulZEMSimReads, stZEMBenchStore.ulZEMSimWrites, ms);
}

void ResetCounters() {
  stZEMBenchStore.ulZEMSimReads = 0;
  stZEMBenchStore.ulZEMSimWrites = 0;
}

void Transfers(const char* dir, const std::vector<int>& mib) {
  for (int m : mib) {
    std::string src = std::string(dir) + "/cost_src", dst = std::string(dir) + "/cost_dst";
    {
      std::vector<uint8_t> data(static_cast<size_t>(m) << 20);
      for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
      FILE* f = fopen(src.c_str(), "wb");
      fwrite(data.data(), 1, data.size(), f);
      fclose(f);
    }
    FreshVolume();
    double kib = m * 1024.0;
    ResetCounters();
    auto t0 = Clock::now();
    { Quiet q; vImportFile(src.c_str(), "f"); }
    Report(("console import " + std::to_string(m) + " MiB").c_str(), kib, Ms(t0));
    ResetCounters();
    t0 = Clock::now();
    { Quiet q; vExportFile("f", dst.c_str()); }
    Report(("console export " + std::to_string(m) + " MiB").c_str(), kib, Ms(t0));
    unlink(src.c_str());
    unlink(dst.c_str());
  }
}

// The n-th file created in one directory: its lookup and append read the
// whole directory, so each create costs more than the one before.
void Growth(int count) {
  FreshVolume();
  for (int n = 1; n <= count; ++n) {
    char name[24];
    snprintf(name, sizeof name, "f%d", n);
    ResetCounters();
    auto t0 = Clock::now();
    uint8_t h = ucZEMCreateFile(&stZEMBenchVolume, name);
    vZEMCloseFile(&stZEMBenchVolume, h);
    double ms = Ms(t0);
    if (n == 1 || n == 10 || n == 100 || n == 500 || n == 1000 || n == 1500 || n == count) {
      std::string what = "create file " + std::to_string(n) + " in one directory";
      Report(what.c_str(), 0, ms);
    }
  }
}

// A volume filled to 95% from the bottom: after a restart the cursor starts
// over at the root and the first search walks the whole used part.
void RefillAfterRestart() {
  FreshVolume();
  uint32_t target = ZEM_STORE_SECTORS * 95 / 100;
  std::vector<uint8_t> chunk(65535, 0x5A);
  for (int n = 0; stZEMBenchVolume.ulLastFreeSector < target; ++n) {
    char name[24];
    snprintf(name, sizeof name, "fill%d", n);
    uint8_t h = ucZEMCreateFile(&stZEMBenchVolume, name);
    for (int k = 0; k < 64 && stZEMBenchVolume.ulLastFreeSector < target; ++k)
      vZEMWriteFile(&stZEMBenchVolume, h, chunk.data(), static_cast<uint16_t>(chunk.size()));
    vZEMCloseFile(&stZEMBenchVolume, h);
  }
  ResetCounters();
  auto t0 = Clock::now();
  vZEMMountFS(&stZEMBenchVolume, &stZEMBenchStore);
  double ms = Ms(t0);
  Report("mount of a 95% full volume (its first free-sector search)", 0, ms);
  ResetCounters();
  t0 = Clock::now();
  uint32_t s = ulZEMFindFreeSector(&stZEMBenchVolume);
  Report("next free-sector search after that mount", 0, Ms(t0));
  (void)s;
}

// Wear: the writes that each sector takes over 1,000 creates and kills of
// small files (100 bytes each) in the root, as the store's write log saw
// them: each file killed at once (a scratch file; the freed sector is the
// next one found), or all 1,000 made first and then killed.
void Wear(bool bKeep) {
  constexpr int kFiles = 1000;
  FreshVolume();
  std::vector<ZEMSimWrite> log(kFiles * 10);
  vZEMSimLogWrites(&stZEMBenchStore, log.data(), static_cast<uint32_t>(log.size()));
  std::vector<uint8_t> data(100, 0x5A);
  char acName[24];
  for (int n = 0; n < kFiles; ++n) {
    snprintf(acName, sizeof acName, "w%d", n);
    uint8_t h = ucZEMCreateFile(&stZEMBenchVolume, acName);
    vZEMWriteFile(&stZEMBenchVolume, h, data.data(), static_cast<uint16_t>(data.size()));
    vZEMCloseFile(&stZEMBenchVolume, h);
    if (!bKeep) bZEMKillFile(&stZEMBenchVolume, acName);
  }
  for (int n = 0; bKeep && n < kFiles; ++n) {
    snprintf(acName, sizeof acName, "w%d", n);
    bZEMKillFile(&stZEMBenchVolume, acName);
  }
  uint32_t ulLogged = stZEMBenchStore.ulZEMSimLogged;
  vZEMSimLogWrites(&stZEMBenchStore, nullptr, 0);
  std::vector<uint32_t> counts(ZEM_STORE_SECTORS, 0);
  for (uint32_t i = 0; i < ulLogged && i < log.size(); ++i) ++counts[log[i].ulSector];
  printf("{\"wear\": \"%s\", \"files\": %d, \"writes\": %u, \"sectors\": %u, \"counts\": [",
         bKeep ? "all made, then all killed" : "each killed at once", kFiles, ulLogged, ZEM_STORE_SECTORS);
  bool bFirst = true;
  for (uint32_t s = 0; s < counts.size(); ++s) {
    if (counts[s] == 0) continue;
    printf("%s[%u, %u]", bFirst ? "" : ", ", s, counts[s]);
    bFirst = false;
  }
  printf("]}\n");
}

}  // namespace

int main(int argc, char** argv) {
  const char* dir = argc > 1 ? argv[1] : ".";
  Transfers(dir, {1, 16, 30});
  Growth(2000);
  RefillAfterRestart();
  Wear(false);
  Wear(true);
  vZEMSimCloseMemory(&stZEMBenchStore);
  return 0;
}
