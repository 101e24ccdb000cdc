// ZEM sector store: the record of one open store. Everything that belongs
// to one store lives here, so that a process can hold several stores side
// by side (two images, a RAM store beside a file) and a call's store is
// the one it is passed. The sim functions (zem_sim.h) are its only writers;
// the layers above read the fields that the comments call theirs to read.
#pragma once

#include <cstddef>
#include <cstdint>

// File name of the console's store, in the working directory.
constexpr char ZEM_STORE_NAME[] = "zem.dat";
// Sectors in a store that the system creates (32 MiB of erased flash).
constexpr uint32_t ZEM_STORE_SECTORS = 65536;
// Bytes of one sector of the store.
constexpr uint32_t ZEM_SIM_SECTOR_BYTES = 512;
// Bytes of a path the store keeps (the temporary name of a build, messages).
constexpr size_t ZEM_SIM_PATH_BYTES = 4096;

// Why the last open failed (ucZEMSimFailure).
enum : uint8_t {
  ZEM_SIM_OK = 0,
  ZEM_SIM_CANNOT_CREATE,  // missing and could not be created
  ZEM_SIM_CANNOT_OPEN,    // exists but could not be opened for reading and writing
  ZEM_SIM_BAD_SIZE,       // size is not a whole number of sectors
  ZEM_SIM_TOO_LARGE,      // more sectors than a 32-bit sector number reaches
  ZEM_SIM_IN_USE,         // another program holds the image's lock (see zem_sim.h)
  ZEM_SIM_NOT_REGULAR,    // a FIFO, a device or a socket: no image
  ZEM_SIM_OUTSIDE,        // the window (vZEMSimSetWindow) reaches beyond the file's end
};

// What a torn write leaves behind the bytes that reached the media.
enum : uint8_t {
  ZEM_TEAR_OLD = 0,    // the sector's old bytes, as where programming never got to
  ZEM_TEAR_SCRAMBLED,  // pseudo-random bytes, as flash interrupted mid-program may read
};

// One sector write as it reached the media: the sector, the bytes that the
// power cut let through (512 without a cut) and their content.
struct ZEMSimWrite {
  uint32_t ulSector;
  uint32_t ulBytes;
  uint8_t aucData[512];
};

// The call table of a back-end (store_backend.h): the store holds only a
// pointer to it, so users of the store never see a back-end's calls.
struct ZEMStoreOps;

// One store. A record made as `ZEMStore st{};` is a closed
// store that opens the console's zem.dat; it must stay where it is while
// the store is open (the SIGBUS handler keeps its address).
struct ZEMStore {
  // Read by the layers above (stZEMSimStatus gathers the open's outcome).
  uint16_t bMemoryCreated = 0;           // the store file was missing at start-up
  uint8_t ucZEMMemState = 0;             // 1 = open, 0 = closed
  uint32_t ulNumSectors = 0;             // sectors of the open store, 0 when closed
  uint8_t ucZEMSimFailure = ZEM_SIM_OK;  // ZEM_SIM_* of the last open
  int iZEMSimErrno = 0;                  // host error of the last failed open
  uint64_t ullZEMSimFileSize = 0;        // bytes of the image file last opened
  uint32_t ulZEMSimReads = 0;            // sector reads carried out since open
  uint32_t ulZEMSimWrites = 0;           // sector writes attempted since open
  int32_t lZEMSimLockHolder = 0;         // ZEM_SIM_IN_USE: the holder's PID, 0 when unknown
  uint16_t bZEMSimPowerCut = 0;          // a write has been dropped by the power cut
  uint32_t ulZEMSimLogged = 0;           // writes the log took (vZEMSimLogWrites)
  // Sector 0 where the store shows its sectors to look at
  // (pZEMSimViewSector); null where it shows none.
  const uint8_t* pucZEMSimViews = nullptr;

  // Set by the program before vZEMSimInit: the image the console opens,
  // and whether it opens it for reading only.
  const char* pcZEMSimStorePath = ZEM_STORE_NAME;
  uint16_t bZEMSimStoreReadOnly = 0;

  // The back-end: its calls (null when closed; store_backend.h), and what
  // they work on.
  const ZEMStoreOps* pstOps = nullptr;
  uint8_t ucBackend = 0;        // which back-end is open (zem_sim.cpp)
  int iFd = -1;                 // the image file's descriptor, -1 when none
  uint8_t* pucBase = nullptr;   // sector 0 in the mapping, or the caller's RAM
  uint64_t ullMapBytes = 0;     // bytes of the image in the mapping
  uint64_t ullMapLead = 0;      // bytes mapped before sector 0 (pages start on a page)
  uint16_t bReadOnlyStore = 0;  // every write is refused

  // The window of a larger file (vZEMSimSetWindow).
  uint64_t ullWindowOffset = 0;
  uint64_t ullWindowBytes = 0;
  uint16_t bWindowToSettle = 0;  // vZEMSimSetWindowToSettle
  uint64_t ullRestBytes = 0;     // a window to settle: its bytes to the file's end
  uint64_t ullFileOffset = 0;    // where sector 0 lies in the open file

  // The map's write-ahead (see store_map.cpp).
  uint64_t ullAheadStart = 0;  // the part of the map last made writable
  uint64_t ullAheadEnd = 0;
  uint64_t ullLastWrite = 0;  // offset of the last write
  uint16_t bAheadPays = 0;    // the map's file system gains from the write-ahead

  // The power cut (vZEMSimSetPowerCut) and the write log (vZEMSimLogWrites).
  uint32_t ulCutAt = 0;     // 0: no power cut
  uint32_t ulCutBase = 0;   // ulZEMSimWrites when the cut was armed
  uint32_t ulCutBytes = 0;  // bytes the cut write lets through
  uint8_t ucCutTear = ZEM_TEAR_OLD;
  ZEMSimWrite* pstWriteLog = nullptr;
  uint32_t ulLogCapacity = 0;

  // A new image's build (bZEMSimCreateStore): its temporary name, "" when
  // none, and the name it takes when it is published.
  char acBuildPath[ZEM_SIM_PATH_BYTES] = {};
  char acFinalPath[ZEM_SIM_PATH_BYTES] = {};
  // The line the SIGBUS handler writes when the mapped file shrinks under
  // the map; made at each open, as the handler may not format.
  char acShrunkMessage[ZEM_SIM_PATH_BYTES + 128] = {};
  size_t uShrunkMessage = 0;
};
