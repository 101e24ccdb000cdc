// ZEM file system: formatting, mounting, allocation, directories, files and
// paths, over the sector store of sim/. Plain procedures over fixed global
// tables; no heap. Failures come back as sentinel results (255 for handles,
// ZEM_NONE for sectors and numbers, an empty record for lookups, 0 for yes/no)
// and nothing here prints about them.
#pragma once

#include <cstdint>

#include "zem_defs.h"

/*--------------------------------------------------------------------------
 * Volume state
 *------------------------------------------------------------------------*/

// What mounting found (ucZEMVolumeState).
enum : uint8_t {
  ZEM_VOL_OK = 0,
  ZEM_VOL_NO_STORE,        // the store is closed
  ZEM_VOL_EMPTY,           // the store has no sectors
  ZEM_VOL_NOT_FORMATTED,   // sector 0 is not a system info sector
  ZEM_VOL_BAD_DESCRIPTOR,  // the FFN table or the root lies outside the store
};

extern ZEMInfo stZEMInfo;           // the mounted volume's descriptor
extern uint32_t ulLastFreeSector;   // cursor of the free-sector search
extern uint8_t ucZEMVolumeState;    // ZEM_VOL_* of the last mount
extern ZEMFile stCurrentDir;        // where names are looked up
extern ZEMFile stFiles[ZEM_MAX_OPEN_FILES];  // the open-file table

/*--------------------------------------------------------------------------
 * Start-up, formatting, mounting
 *------------------------------------------------------------------------*/

// Console start-up: open zem.dat (creating it when missing), format a new
// store, mount it, make the root current and empty the open-file table.
void vZEMInitFS();
// Mount whatever store is open now, as a program start would: the cursor
// starts over, the root is current and no file is open.
void vZEMMountFS();
void vZEMCreateFS(uint32_t ulSectors, uint32_t ulMaxFiles);
void vZEMLoadFS();
uint32_t ulZEMGetRootDirSector();

/*--------------------------------------------------------------------------
 * Sector primitives and allocation
 *------------------------------------------------------------------------*/

void vZEMPrepareSector(ZEMSector* pstSector, uint8_t ucType, uint32_t ulFileNumber,
                       uint32_t ulIndex, uint32_t ulNextSector);
void vZEMReadSector(ZEMSector* pstSector, uint32_t ulSector);
void vZEMWriteSector(const ZEMSector* pstSector, uint32_t ulSector);
// 1 when the store would carry out an access to that sector.
uint16_t bZEMSectorInStore(uint32_t ulSector);

uint32_t ulZEMFindFreeSector();
uint32_t ulZEMReserveFreeSector(uint8_t ucType, uint32_t ulFileNumber, uint32_t ulIndex);
uint32_t ulZEMFindFreeFileNumberSector(uint32_t ulTableIndex, const ZEMSector* pstFFN);
uint32_t ulZEMGetFreeFileNumber();

/*--------------------------------------------------------------------------
 * Directory entries
 *------------------------------------------------------------------------*/

void vZEMSetDirEntry(ZEMSector* pstSector, uint8_t ucIndex, ZEMFile stFile,
                     const char* pcName, uint16_t bDirectory);
void vZEMAppendFileToDirectory(uint32_t ulDirSector, const ZEMFile* pstFile,
                               const char* pcName, uint16_t bDirectory);
void vZEMUpdateFileLengthInDir(const ZEMFile* pstFile);
void vZEMRemoveFileInDir(const ZEMFile* pstFile);
ZEMFile stZEMFindFile(uint32_t ulDirSector, const char* pcName, uint16_t bDirectory);

/*--------------------------------------------------------------------------
 * Current directory
 *------------------------------------------------------------------------*/

void vZEMRootDir();
uint16_t bZEMMkDir(const char* pcName);
uint16_t bZEMCdDir(const char* pcName);
void vZEMDir();
// The listing's two heading lines, and one entry's line.
void vZEMDirHeader();
void vZEMDirLine(const ZEMDirEntry* pstEntry);
// Line end of the listing (vZEMDir) and the sector dump: the console's
// "\n\r"; a tool writing for scripts sets "\n".
extern const char* pcZEMLineEnd;
void vOutputString(const char* pcText, uint8_t ucWidth);

/*--------------------------------------------------------------------------
 * Paths
 *------------------------------------------------------------------------*/

uint8_t stParseNextPathPart(char* pcPart, const char* pcPath, uint16_t* puiPos);
ZEMFile stParsePath(uint32_t ulDirSector, const char* pcPath);

/*--------------------------------------------------------------------------
 * Files
 *------------------------------------------------------------------------*/

uint8_t ucZEMFindFreeFileEntry();
ZEMFile stZEMNewFile(uint8_t ucType);
uint8_t ucZEMCreateFile(const char* pcName);
uint8_t ucZEMOpenFile(const char* pcName);
void vZEMSeekEOF(ZEMFile* pstFile);
void vZEMSeekBegin(uint8_t ucHandle);
void vZEMSeek(ZEMFile* pstFile);
void vZEMCloseFile(uint8_t ucHandle);
uint32_t ulZEMFileLength(uint8_t ucHandle);
// Kill a file of the current directory; 1 when one was killed, 0 when there
// was none of that name or it is open.
uint16_t bZEMKillFile(const char* pcName);
// Kill the file that a lookup found: its entry (found by file number in the
// record's directory) and its chain. 0 when it is open.
uint16_t bZEMKillFileRecord(const ZEMFile* pstFile);
void vZEMKillFile(const char* pcName);

void vZEMWriteFile(uint8_t ucHandle, const void* pSource, uint16_t uiCount);
void vZEMReadFile(uint8_t ucHandle, void* pDest, uint16_t uiCount);
void vZEMWriteFileBuffer(ZEMFile* pstFile, const void* pSource, uint16_t uiCount);
void vZEMReadFileBuffer(ZEMFile* pstFile, void* pDest, uint16_t uiCount);
