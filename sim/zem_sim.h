// ZEM sector store: the flash memory that the file system lives on, as an
// array of 512-byte sectors addressed by number.
//
// The store has plug-in back-ends, chosen when it is opened:
//   - the host file zem.dat (or another image path), mapped shared into
//     memory, or reached with pread/pwrite where mapping fails;
//   - a RAM store over memory that the caller owns;
// and a fault layer over either that cuts the power at a chosen write.
// The file system above never knows which back-end it runs on.
#pragma once

#include <cstdint>

// File name of the console's store, in the working directory.
constexpr const char* ZEM_STORE_NAME = "zem.dat";
// Sectors in a store that the system creates (32 MiB of erased flash).
constexpr uint32_t ZEM_STORE_SECTORS = 65536;
// Bytes of one sector of the store.
constexpr uint32_t ZEM_SIM_SECTOR_BYTES = 512;

// Why the last open failed (ucZEMSimFailure).
enum : uint8_t {
  ZEM_SIM_OK = 0,
  ZEM_SIM_CANNOT_CREATE,  // missing and could not be created
  ZEM_SIM_CANNOT_OPEN,    // exists but could not be opened for reading and writing
  ZEM_SIM_BAD_SIZE,       // size is not a whole number of sectors
  ZEM_SIM_TOO_LARGE,      // more sectors than a 32-bit sector number reaches
  ZEM_SIM_IN_USE,         // another program holds the image's lock (see below)
  ZEM_SIM_NOT_REGULAR,    // a FIFO, a device or a socket: no image
  ZEM_SIM_OUTSIDE,        // the window (vZEMSimSetWindow) reaches beyond the file's end
};

// Module state, written only by the store.
extern uint16_t bMemoryCreated;     // the store file was missing at start-up
extern uint8_t ucZEMMemState;       // 1 = open, 0 = closed
extern uint32_t ulNumSectors;       // sectors of the open store, 0 when closed
extern uint8_t ucZEMSimFailure;     // ZEM_SIM_* of the last open
extern int iZEMSimErrno;            // host error of the last failed open
extern uint64_t ullZEMSimFileSize;  // bytes of the image file last opened
extern uint32_t ulZEMSimReads;      // sector reads carried out since open
extern uint32_t ulZEMSimWrites;     // sector writes attempted since open
extern int32_t lZEMSimLockHolder;   // ZEM_SIM_IN_USE: the holder's PID, 0 when unknown

// Locks. Every open of an image file takes an advisory lock on it, and the
// store keeps it until it is closed: exclusive when the store may write,
// shared when it is read-only. A lock that another program holds is never
// waited for: the open fails with ZEM_SIM_IN_USE. So a writer runs alone on
// its image, and readers run beside readers but never beside a writer.
//
// The lock is flock(2): it belongs to the open file description, so it is
// neither dropped when the process closes some other descriptor of the same
// file (as a POSIX record lock is) nor disturbed by the shared map of the
// image; it covers the whole file, which is what an image needs.

// Open each of descriptors 0, 1 and 2 that is closed on /dev/null, so that no
// image or host file opened later can become standard input or output (and
// take the keys read or the text printed). Every open of a file store does
// it; a program calls it first thing, before it opens anything else.
void vZEMSimStandardDescriptors();

// The store's state as the programs above it read it.
struct ZEMSimStatus {
  uint8_t ucOpen;        // 1 = open, 0 = closed
  uint8_t ucFailure;     // ZEM_SIM_* of the last open
  int iErrno;            // host error of the last failed open
  uint64_t ullFileSize;  // bytes of the image file last opened
  uint32_t ulSectors;    // sectors of the open store, 0 when closed
  int32_t lLockHolder;   // ZEM_SIM_IN_USE: the holder's PID, 0 when unknown
};
ZEMSimStatus stZEMSimStatus();

// The console's store: zem.dat in the working directory unless the console
// was started on another image. Read-only: opened for reading only (the map
// too), under a shared lock, and never created.
extern const char* pcZEMSimStorePath;
extern uint16_t bZEMSimStoreReadOnly;
// Console start-up: open the store (pcZEMSimStorePath); when it is missing,
// build a new one and leave the build open (bMemoryCreated), to be
// formatted and published.
void vZEMSimInit();
// Open the existing store for reading and writing and size it.
uint16_t bZEMSimOpenMemory();
// Open any image file; a read-only store refuses every write.
uint16_t bZEMSimOpenFile(const char* pcPath, uint16_t bReadOnly);
// The image as a window of a larger file (a whole flash dump): the opens of
// image files that follow see only the ullBytes bytes from ullOffset on (0:
// up to the file's end), as sectors from 0, and read or write nothing
// outside them. ullZEMSimFileSize is then the window's size. (0, 0) is the
// whole file again.
void vZEMSimSetWindow(uint64_t ullOffset, uint64_t ullBytes);
// A window without a size (ullBytes 0) that the caller sizes from the
// volume's descriptor once the store is open: the opens that follow take the
// whole sectors from the offset to the file's end (bytes behind the last
// whole sector are no error yet), and bZEMSimSettleWindow then ends the
// window. vZEMSimSetWindow switches it off.
void vZEMSimSetWindowToSettle(uint64_t ullOffset);
// End the window of a store opened by vZEMSimSetWindowToSettle: at its
// first ulSectors sectors when it holds that many (ulSectors 0: no
// descriptor tells), so that nothing behind them is read or written; else it
// stays the rest of the file, which must then be whole sectors (or the store
// is closed, ZEM_SIM_BAD_SIZE). Returns 1 while the store stays open.
uint16_t bZEMSimSettleWindow(uint32_t ulSectors);
// Create an image file of that many erased sectors; it must not exist yet.
// bProgress prints the console's creation lines. Returns 1 on success.
uint16_t bZEMSimCreateFile(const char* pcPath, uint32_t ulSectors, uint16_t bProgress);
// Grow the open image file to ulSectors sectors, the new ones erased (0xFF):
// an image cut short gets back the sectors its descriptor counts. A RAM or
// read-only store, a window of a larger file, or a failing host refuses.
// Returns 1 when it grew.
uint16_t bZEMSimExtend(uint32_t ulSectors);

// A new image comes into being whole or not at all: it is built under a
// temporary name beside pcPath ("PATH.zem-new.PID"), opened as the store
// with its exclusive lock, and only once it is formatted linked to pcPath,
// which must not exist by then. Temporary files of builds that did not
// finish (their lock is free) are removed before a build starts.
//   bZEMSimCreateStore: build the erased image and open it as the store.
//   bZEMSimPublishStore: give the open store pcPath's name; the store stays
//     open. 0 (the build removed, the store closed) when pcPath exists now.
uint16_t bZEMSimCreateStore(const char* pcPath, uint32_t ulSectors, uint16_t bProgress);
uint16_t bZEMSimPublishStore();
// Open the existing image at pcPath to be formatted anew, with its lock:
// it is resized to ulSectors erased sectors through the path, so that a
// link stays a link and the file keeps its mode and owner.
uint16_t bZEMSimOpenForOverwrite(const char* pcPath, uint32_t ulSectors);
// Open a RAM store over ulSectors * 512 bytes that the caller owns and keeps
// alive until the store is closed.
uint16_t bZEMSimOpenRam(uint8_t* pucMemory, uint32_t ulSectors);
void vZEMSimCloseMemory();
// 1 when pcPath names the file that the open store lives in (through any
// link or spelling): writing a host file there would destroy the volume.
uint16_t bZEMSimIsStoreFile(const char* pcPath);
// 1 when the open store takes writes; 0 when it was opened for reading only
// (it refuses every write) or is closed.
uint16_t bZEMSimWritable();

// Whole-sector access. A closed store, or a sector at or beyond the end,
// refuses silently and leaves the buffer as it was.
void vZEMSimReadSector(void* pBuffer, uint32_t ulSector);
void vZEMSimWriteSector(const void* pBuffer, uint32_t ulSector);
// Sector 0 where the store shows its sectors to look at (pZEMSimViewSector);
// null where it shows none.
extern const uint8_t* pucZEMSimViews;
// Read-only view of a sector where the store holds it in memory (the map or
// the RAM store), counted as a read: it spares the copy when only a header
// or part of the payload is looked at. It shows later writes of the sector
// at once, and lives until the store is closed. Null where the store holds
// no sector in memory (the pread back-end), would refuse the read, or holds
// it off the alignment of its 32-bit fields (a window at an odd offset).
// Inline: walks and searches take one view per sector they pass.
inline const void* pZEMSimViewSector(uint32_t ulNumber) {
  if (pucZEMSimViews == nullptr || ulNumber >= ulNumSectors) return nullptr;
  ++ulZEMSimReads;
  return pucZEMSimViews + static_cast<uint64_t>(ulNumber) * ZEM_SIM_SECTOR_BYTES;
}

// What a torn write leaves behind the bytes that reached the media.
enum : uint8_t {
  ZEM_TEAR_OLD = 0,    // the sector's old bytes, as where programming never got to
  ZEM_TEAR_SCRAMBLED,  // pseudo-random bytes, as flash interrupted mid-program may read
};

// Power cut: the ulAtWrite-th write since this call (counted from 1) and every
// later one never reach the media, except that the first of them writes its
// first ulTornBytes bytes (0: none, a clean cut; at most 512), and with
// ZEM_TEAR_SCRAMBLED the rest of that sector turns to noise that depends on
// the sector and the write. 0 switches the fault off. Reads go on as before.
// Opening a store switches it off too: the power is back at the next start.
void vZEMSimSetPowerCut(uint32_t ulAtWrite, uint32_t ulTornBytes, uint8_t ucTear);
// 1 once a write has been dropped by the power cut.
extern uint16_t bZEMSimPowerCut;

// One sector write as it reached the media: the sector, the bytes that the
// power cut let through (512 without a cut) and their content.
struct ZEMSimWrite {
  uint32_t ulSector;
  uint32_t ulBytes;
  uint8_t aucData[512];
};
// Write log: every later write that reaches the media is copied into
// pstLog[ulZEMSimLogged] while there is room, and counted in
// ulZEMSimLogged even when there is none; null switches the log off. Unlike
// the power cut, the log stays on across opens of a store, so that a
// session with restarts is logged whole.
void vZEMSimLogWrites(ZEMSimWrite* pstLog, uint32_t ulCapacity);
extern uint32_t ulZEMSimLogged;
