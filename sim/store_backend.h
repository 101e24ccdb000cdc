// What the store's files share among themselves and show nobody else: the
// call table of a back-end and the procedures that every back-end's open
// and write go through. The layers above see the store through zem_sim.h.
#pragma once

#include <cstdint>

#include "zem_sim.h"

// A back-end's calls. The front (zem_sim.cpp) has already refused what a
// closed store, a sector beyond the end or a read-only store must refuse,
// so a back-end only carries out the access.
struct ZEMStoreOps {
  // Copy sector ulSector whole into pBuffer, or leave the buffer as it was.
  void (*pfRead)(ZEMStore* pstStore, void* pBuffer, uint32_t ulSector);
  // Put the first ulBytes bytes of pBuffer (at most a sector) at the start
  // of sector ulSector; 1 when the host took them all.
  uint16_t (*pfWrite)(ZEMStore* pstStore, const void* pBuffer, uint32_t ulSector, uint32_t ulBytes);
  // Grow the store to ulSectors sectors, the new ones erased; 1 when it is
  // that large now.
  uint16_t (*pfExtend)(ZEMStore* pstStore, uint32_t ulSectors);
  // Give up what the back-end holds (the map, the descriptor).
  void (*pfClose)(ZEMStore* pstStore);
  // 1 where the sectors lie in memory at pucBase, to be looked at in place.
  uint16_t bInMemory;
};

// The back-ends: the mapped image file (store_map.cpp), the image file
// through pread and pwrite (store_pread.cpp), memory the caller owns
// (store_ram.cpp).
extern const ZEMStoreOps stZEMMapOps;
extern const ZEMStoreOps stZEMPreadOps;
extern const ZEMStoreOps stZEMRamOps;

// zem_sim.cpp: the failure of an open (returns 0); the views of a store
// just opened or resized.
uint16_t bZEMStoreFail(ZEMStore* pstStore, uint8_t ucWhy, int iErr);
void vZEMStoreShowViews(ZEMStore* pstStore);

// store_map.cpp: map ullBytes of the open descriptor from ullFileOffset on,
// or, where that fails, go on through pread (the back-end is set either
// way); the map given up again, the descriptor kept; the SIGBUS message
// for the image at pcPath.
void vZEMMapOrPread(ZEMStore* pstStore, uint64_t ullBytes);
void vZEMUnmap(ZEMStore* pstStore);
void vZEMCatchShrinking(ZEMStore* pstStore, const char* pcPath);

// store_file.cpp: the image file grown (the extend call of the map and
// pread back-ends); the descriptor closed.
uint16_t bZEMFileExtend(ZEMStore* pstStore, uint32_t ulSectors);
void vZEMFileClose(ZEMStore* pstStore);

// store_fault.cpp: a store opened anew starts with its counters at 0 and
// the power on; a write passes the power cut and the log on its way to the
// back-end: returns the bytes that reach it (0: none), with *ppBuffer
// pointing at pucTorn where a tear scrambled them.
void vZEMFaultReset(ZEMStore* pstStore);
uint32_t ulZEMFaultPass(ZEMStore* pstStore, const void** ppBuffer, uint32_t ulSector, uint8_t* pucTorn);
