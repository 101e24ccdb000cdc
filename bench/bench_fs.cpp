// Micro-benchmarks of the file-system calls, for regressions. They run on a
// RAM store, so they measure the file system, not the host.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "zem.h"
#include "zem_sim.h"

namespace {

// The benchmark's store and the volume on it; the volume's text goes to
// standard output.
ZEMStore stZEMBenchStore;
ZEMVolume stZEMBenchVolume = {.pstStore = &stZEMBenchStore, .stPrint = {vZEMPrintToStream, nullptr}};

std::vector<uint8_t> vecZEMStore;

void FreshVolume() {
  vecZEMStore.assign(static_cast<size_t>(ZEM_STORE_SECTORS) * ZEM_SECTOR_SIZE, 0xFF);
  bZEMSimOpenRam(&stZEMBenchStore, vecZEMStore.data(), ZEM_STORE_SECTORS);
  vZEMCreateFS(&stZEMBenchVolume, &stZEMBenchStore, ZEM_STORE_SECTORS, ZEM_MAX_FILES);
  vZEMMountFS(&stZEMBenchVolume, &stZEMBenchStore);
}

void BM_Append1024(benchmark::State& state) {
  uint8_t data[1024] = {};
  FreshVolume();
  uint8_t h = ucZEMCreateFile(&stZEMBenchVolume, "f");
  for (auto _ : state) {
    vZEMWriteFile(&stZEMBenchVolume, h, data, sizeof data);
    if (ulZEMFileLength(&stZEMBenchVolume, h) > (24u << 20)) {  // keep clear of a full volume
      state.PauseTiming();
      vZEMCloseFile(&stZEMBenchVolume, h);
      FreshVolume();
      h = ucZEMCreateFile(&stZEMBenchVolume, "f");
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
    vZEMCloseFile(&stZEMBenchVolume, ucZEMCreateFile(&stZEMBenchVolume, name));
  }
  for (auto _ : state) {
    ZEMFile f = stZEMFindFile(&stZEMBenchVolume, ulZEMGetRootDirSector(&stZEMBenchVolume), "f999", 0);
    benchmark::DoNotOptimize(f);
  }
}
BENCHMARK(BM_LookupIn1000EntryDirectory);

// The search from the root over a volume whose lower half is in use, as the
// first allocation after a restart makes it.
void BM_FreeSectorSearchOverHalfVolume(benchmark::State& state) {
  FreshVolume();
  std::vector<uint8_t> chunk(65535, 1);
  uint8_t h = ucZEMCreateFile(&stZEMBenchVolume, "half");
  while (stZEMBenchVolume.ulLastFreeSector < ZEM_STORE_SECTORS / 2)
    vZEMWriteFile(&stZEMBenchVolume, h, chunk.data(), 65535);
  vZEMCloseFile(&stZEMBenchVolume, h);
  for (auto _ : state) {
    stZEMBenchVolume.ulLastFreeSector = ZEM_NONE;
    benchmark::DoNotOptimize(ulZEMFindFreeSector(&stZEMBenchVolume));
  }
}
BENCHMARK(BM_FreeSectorSearchOverHalfVolume);

}  // namespace

BENCHMARK_MAIN();
