// Micro-benchmarks of the file-system calls, for regressions. They run on a
// RAM store, so they measure the file system, not the host.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "zem.h"
#include "zem_sim.h"

namespace {

std::vector<uint8_t> vecZEMStore;

void FreshVolume() {
  vecZEMStore.assign(static_cast<size_t>(ZEM_STORE_SECTORS) * ZEM_SECTOR_SIZE, 0xFF);
  bZEMSimOpenRam(&stZEMTheStore, vecZEMStore.data(), ZEM_STORE_SECTORS);
  vZEMCreateFS(&stZEMTheVolume, &stZEMTheStore, ZEM_STORE_SECTORS, ZEM_MAX_FILES);
  vZEMMountFS(&stZEMTheVolume, &stZEMTheStore);
}

void BM_Append1024(benchmark::State& state) {
  uint8_t data[1024] = {};
  FreshVolume();
  uint8_t h = ucZEMCreateFile(&stZEMTheVolume, "f");
  for (auto _ : state) {
    vZEMWriteFile(&stZEMTheVolume, h, data, sizeof data);
    if (ulZEMFileLength(&stZEMTheVolume, h) > (24u << 20)) {  // keep clear of a full volume
      state.PauseTiming();
      vZEMCloseFile(&stZEMTheVolume, h);
      FreshVolume();
      h = ucZEMCreateFile(&stZEMTheVolume, "f");
      state.ResumeTiming();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1024);
}
BENCHMARK(BM_Append1024);

void BM_LookupIn1000EntryDirectory(benchmark::State& state) {
  FreshVolume();
  char name[24];
  for (int n = 0; n < 1000; ++n) {
    snprintf(name, sizeof name, "f%d", n);
    vZEMCloseFile(&stZEMTheVolume, ucZEMCreateFile(&stZEMTheVolume, name));
  }
  for (auto _ : state) {
    ZEMFile f = stZEMFindFile(&stZEMTheVolume, ulZEMGetRootDirSector(&stZEMTheVolume), "f999", 0);
    benchmark::DoNotOptimize(f);
  }
}
BENCHMARK(BM_LookupIn1000EntryDirectory);

// The search from the root over a volume whose lower half is in use, as the
// first allocation after a restart makes it.
void BM_FreeSectorSearchOverHalfVolume(benchmark::State& state) {
  FreshVolume();
  std::vector<uint8_t> chunk(65535, 1);
  uint8_t h = ucZEMCreateFile(&stZEMTheVolume, "half");
  while (stZEMTheVolume.ulLastFreeSector < ZEM_STORE_SECTORS / 2)
    vZEMWriteFile(&stZEMTheVolume, h, chunk.data(), 65535);
  vZEMCloseFile(&stZEMTheVolume, h);
  for (auto _ : state) {
    stZEMTheVolume.ulLastFreeSector = ZEM_NONE;
    benchmark::DoNotOptimize(ulZEMFindFreeSector(&stZEMTheVolume));
  }
}
BENCHMARK(BM_FreeSectorSearchOverHalfVolume);

}  // namespace

BENCHMARK_MAIN();
