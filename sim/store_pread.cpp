// The image file through pread and pwrite: where the file cannot be mapped
// (a file system without shared maps, a file too large for the address
// space), or has no bytes to map. Every write reaches the operating system
// before the call returns. Nothing lies in memory, so no sector is looked
// at in place.
#include "store_backend.h"

#include <cstring>

#include <unistd.h>

namespace {

constexpr uint32_t SECTOR = ZEM_SIM_SECTOR_BYTES;

// The sector's place in the file: the image may be a window of it.
off_t oAt(const ZEMStore* pstStore, uint32_t ulSector) {
  return static_cast<off_t>(pstStore->ullFileOffset + static_cast<uint64_t>(ulSector) * SECTOR);
}

void vPreadRead(ZEMStore* pstStore, void* pBuffer, uint32_t ulSector) {
  uint8_t aucTmp[SECTOR];
  // A short read would leave a mix of old and new bytes: keep the old.
  if (pread(pstStore->iFd, aucTmp, SECTOR, oAt(pstStore, ulSector)) == SECTOR) memcpy(pBuffer, aucTmp, SECTOR);
}

void vPreadWrite(ZEMStore* pstStore, const void* pBuffer, uint32_t ulSector, uint32_t ulBytes) {
  ssize_t iDone = pwrite(pstStore->iFd, pBuffer, ulBytes, oAt(pstStore, ulSector));
  (void)iDone;  // host write errors are not reported upwards
}

}  // namespace

const ZEMStoreOps stZEMPreadOps = {vPreadRead, vPreadWrite, bZEMFileExtend, vZEMFileClose, 0};
