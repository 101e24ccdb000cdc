// ZEM sector store: the flash memory that the file system lives on, as an
// array of 512-byte sectors addressed by number.
//
// Every call takes the store it works on (a ZEMStore, zem_store.h) first.
// The store has plug-in back-ends behind one table of calls, chosen when
// it is opened, each in a file of its own:
//   - the host file zem.dat (or another image path), mapped shared into
//     memory (store_map.cpp), or reached with pread/pwrite where mapping
//     fails (store_pread.cpp); what both share is in store_file.cpp;
//   - a RAM store over memory that the caller owns (store_ram.cpp);
// and a fault layer over any of them that cuts the power at a chosen write
// (store_fault.cpp). The file system above never knows which back-end it
// runs on.
#pragma once

#include <cstdint>

#include "zem_print.h"
#include "zem_store.h"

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
ZEMSimStatus stZEMSimStatus(const ZEMStore* pstStore);

// Console start-up: open the store (its pcZEMSimStorePath: zem.dat in the
// working directory unless the console was started on another image; with
// bZEMSimStoreReadOnly opened for reading only, the map too, under a shared
// lock, and never created); when it is missing, build a new one and leave
// the build open (bMemoryCreated), to be formatted and published. The
// build's progress goes to pstPrint (null: silent).
void vZEMSimInit(ZEMStore* pstStore, const ZEMPrint* pstPrint);
// Open the existing store for reading and writing and size it.
uint16_t bZEMSimOpenMemory(ZEMStore* pstStore);
// Open any image file; a read-only store refuses every write.
uint16_t bZEMSimOpenFile(ZEMStore* pstStore, const char* pcPath, uint16_t bReadOnly);
// The image as a window of a larger file (a whole flash dump): the opens of
// image files that follow see only the ullBytes bytes from ullOffset on (0:
// up to the file's end), as sectors from 0, and read or write nothing
// outside them. ullZEMSimFileSize is then the window's size. (0, 0) is the
// whole file again.
void vZEMSimSetWindow(ZEMStore* pstStore, uint64_t ullOffset, uint64_t ullBytes);
// A window without a size (ullBytes 0) that the caller sizes from the
// volume's descriptor once the store is open: the opens that follow take the
// whole sectors from the offset to the file's end (bytes behind the last
// whole sector are no error yet), and bZEMSimSettleWindow then ends the
// window. vZEMSimSetWindow switches it off.
void vZEMSimSetWindowToSettle(ZEMStore* pstStore, uint64_t ullOffset);
// End the window of a store opened by vZEMSimSetWindowToSettle: at its
// first ulSectors sectors when it holds that many (ulSectors 0: no
// descriptor tells), so that nothing behind them is read or written; else it
// stays the rest of the file, which must then be whole sectors (or the store
// is closed, ZEM_SIM_BAD_SIZE). Returns 1 while the store stays open.
uint16_t bZEMSimSettleWindow(ZEMStore* pstStore, uint32_t ulSectors);
// Create an image file of that many erased sectors; it must not exist yet.
// The console's creation lines go to pstPrint (null: silent). Returns 1 on
// success; the store is closed after.
uint16_t bZEMSimCreateFile(ZEMStore* pstStore, const char* pcPath, uint32_t ulSectors, const ZEMPrint* pstPrint);
// Grow the open image file to ulSectors sectors, the new ones erased (0xFF):
// an image cut short gets back the sectors its descriptor counts. A RAM or
// read-only store, a window of a larger file, or a failing host refuses.
// Returns 1 when it grew.
uint16_t bZEMSimExtend(ZEMStore* pstStore, uint32_t ulSectors);

// A new image comes into being whole or not at all: it is built under a
// temporary name beside pcPath ("PATH.zem-new.PID"), opened as the store
// with its exclusive lock, and only once it is formatted linked to pcPath,
// which must not exist by then. Temporary files of builds that did not
// finish (their lock is free) are removed before a build starts.
//   bZEMSimCreateStore: build the erased image and open it as the store.
//   bZEMSimPublishStore: give the open store pcPath's name; the store stays
//     open. 0 (the build removed, the store closed) when pcPath exists now.
uint16_t bZEMSimCreateStore(ZEMStore* pstStore, const char* pcPath, uint32_t ulSectors, const ZEMPrint* pstPrint);
uint16_t bZEMSimPublishStore(ZEMStore* pstStore);
// Open the existing image at pcPath to be formatted anew, with its lock:
// it is resized to ulSectors erased sectors through the path, so that a
// link stays a link and the file keeps its mode and owner.
uint16_t bZEMSimOpenForOverwrite(ZEMStore* pstStore, const char* pcPath, uint32_t ulSectors);
// Open a RAM store over ulSectors * 512 bytes that the caller owns and keeps
// alive until the store is closed.
uint16_t bZEMSimOpenRam(ZEMStore* pstStore, uint8_t* pucMemory, uint32_t ulSectors);
// Close the store; a closed store stays closed.
void vZEMSimCloseMemory(ZEMStore* pstStore);
// 1 when pcPath names the file that the open store lives in (through any
// link or spelling): writing a host file there would destroy the volume.
uint16_t bZEMSimIsStoreFile(const ZEMStore* pstStore, const char* pcPath);
// 1 when the open store takes writes; 0 when it was opened for reading only
// (it refuses every write) or is closed.
uint16_t bZEMSimWritable(const ZEMStore* pstStore);

// Whole-sector access. A closed store, or a sector at or beyond the end,
// refuses silently and leaves the buffer as it was.
void vZEMSimReadSector(ZEMStore* pstStore, void* pBuffer, uint32_t ulSector);
void vZEMSimWriteSector(ZEMStore* pstStore, const void* pBuffer, uint32_t ulSector);
// Read-only view of a sector where the store holds it in memory (the map or
// the RAM store), counted as a read: it spares the copy when only a header
// or part of the payload is looked at. It shows later writes of the sector
// at once, and lives until the store is closed. Null where the store holds
// no sector in memory (the pread back-end), would refuse the read, or holds
// it off the alignment of its 32-bit fields (a window at an odd offset).
// Inline: walks and searches take one view per sector they pass.
inline const void* pZEMSimViewSector(ZEMStore* pstStore, uint32_t ulNumber) {
  if (pstStore->pucZEMSimViews == nullptr || ulNumber >= pstStore->ulNumSectors) return nullptr;
  ++pstStore->ulZEMSimReads;
  return pstStore->pucZEMSimViews + static_cast<uint64_t>(ulNumber) * ZEM_SIM_SECTOR_BYTES;
}

// Power cut: the ulAtWrite-th write since this call (counted from 1) and every
// later one never reach the media, except that the first of them writes its
// first ulTornBytes bytes (0: none, a clean cut; at most 512), and with
// ZEM_TEAR_SCRAMBLED the rest of that sector turns to noise that depends on
// the sector and the write. 0 switches the fault off. Reads go on as before.
// Opening a store switches it off too: the power is back at the next start.
void vZEMSimSetPowerCut(ZEMStore* pstStore, uint32_t ulAtWrite, uint32_t ulTornBytes, uint8_t ucTear);
// bZEMSimPowerCut tells, once a write has been dropped by the power cut.

// Write log: every later write that reaches the media is copied into
// pstLog[ulZEMSimLogged] while there is room, and counted in
// ulZEMSimLogged even when there is none; null switches the log off. Unlike
// the power cut, the log stays on across opens of a store, so that a
// session with restarts is logged whole.
void vZEMSimLogWrites(ZEMStore* pstStore, ZEMSimWrite* pstLog, uint32_t ulCapacity);
