// The fault layer: every write passes it on its way to the back-end, so
// that any back-end can lose power at a chosen write, tear the sector it
// was writing, and log what reached the media. Reads pass it untouched.
#include "store_backend.h"

#include <cstring>

namespace {

constexpr uint32_t SECTOR = ZEM_SIM_SECTOR_BYTES;

// Count one sector write; the bytes of it that the power cut lets through.
uint32_t ulBytesAllowed(ZEMStore* pstStore) {
  ++pstStore->ulZEMSimWrites;
  if (pstStore->ulCutAt == 0) return SECTOR;
  uint32_t ulNth = pstStore->ulZEMSimWrites - pstStore->ulCutBase;
  if (ulNth < pstStore->ulCutAt) return SECTOR;
  pstStore->bZEMSimPowerCut = 1;
  return ulNth == pstStore->ulCutAt ? pstStore->ulCutBytes : 0;
}

// True for the write the power cut tears with noise behind its bytes.
bool bScrambles(ZEMStore* pstStore) {
  return pstStore->ulCutAt != 0 && pstStore->ucCutTear == ZEM_TEAR_SCRAMBLED &&
         pstStore->ulZEMSimWrites - pstStore->ulCutBase == pstStore->ulCutAt;
}

// The torn sector: its first ulBytes from the write, then noise seeded by
// the sector and the write count, so every cut tears differently and every
// run alike.
void vScramble(ZEMStore* pstStore, uint8_t* pucSector, const void* pBuffer, uint32_t ulSector, uint32_t ulBytes) {
  memcpy(pucSector, pBuffer, ulBytes);
  uint32_t x = ulSector * 2654435761u ^ pstStore->ulZEMSimWrites * 40503u ^ 0x9E3779B9u;
  for (uint32_t i = ulBytes; i < SECTOR; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    pucSector[i] = static_cast<uint8_t>(x >> 8);
  }
}

// The write into the log while it has room; counted either way.
void vLogWrite(ZEMStore* pstStore, const void* pBuffer, uint32_t ulSector, uint32_t ulBytes) {
  if (pstStore->ulZEMSimLogged < pstStore->ulLogCapacity) {
    ZEMSimWrite& w = pstStore->pstWriteLog[pstStore->ulZEMSimLogged];
    w.ulSector = ulSector;
    w.ulBytes = ulBytes;
    memcpy(w.aucData, pBuffer, ulBytes);
  }
  ++pstStore->ulZEMSimLogged;
}

}  // namespace

// The counters start at 0 with a store opened anew, and the cut is off: a
// cut armed against the old count would otherwise fire at once (the count
// went back below its base).
void vZEMFaultReset(ZEMStore* pstStore) {
  pstStore->ulZEMSimReads = 0;
  pstStore->ulZEMSimWrites = 0;
  pstStore->ulCutAt = 0;
  pstStore->ulCutBase = 0;
  pstStore->ulCutBytes = 0;
  pstStore->ucCutTear = ZEM_TEAR_OLD;
  pstStore->bZEMSimPowerCut = 0;
}

uint32_t ulZEMFaultPass(ZEMStore* pstStore, const void** ppBuffer, uint32_t ulSector, uint8_t* pucTorn) {
  uint32_t ulBytes = ulBytesAllowed(pstStore);
  if (bScrambles(pstStore)) {
    vScramble(pstStore, pucTorn, *ppBuffer, ulSector, ulBytes);
    *ppBuffer = pucTorn;
    ulBytes = SECTOR;
  }
  if (ulBytes != 0 && pstStore->pstWriteLog != nullptr) vLogWrite(pstStore, *ppBuffer, ulSector, ulBytes);
  return ulBytes;
}

void vZEMSimSetPowerCut(ZEMStore* pstStore, uint32_t ulAtWrite, uint32_t ulTornBytes, uint8_t ucTear) {
  pstStore->ulCutAt = ulAtWrite;
  pstStore->ulCutBase = pstStore->ulZEMSimWrites;
  pstStore->ulCutBytes = ulTornBytes < SECTOR ? ulTornBytes : SECTOR;
  pstStore->ucCutTear = ucTear;
  pstStore->bZEMSimPowerCut = 0;
}

void vZEMSimLogWrites(ZEMStore* pstStore, ZEMSimWrite* pstLog, uint32_t ulCapacity) {
  pstStore->pstWriteLog = pstLog;
  pstStore->ulLogCapacity = pstLog == nullptr ? 0 : ulCapacity;
  pstStore->ulZEMSimLogged = 0;
}
