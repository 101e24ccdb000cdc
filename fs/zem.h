// ZEM file system: formatting, mounting, allocation, directories, files and
// paths, over the sector store of sim/. Plain procedures over the fixed
// tables of a volume record (ZEMVolume) that the caller owns and passes
// first; no heap. Functions that reach neither the volume nor its store
// (building a sector image, judging a descriptor, comparing a name, taking
// a path apart) take no volume. Failures come back as sentinel results
// (255 for handles, ZEM_NONE for sectors and numbers, an empty record for
// lookups, 0 for yes/no) and nothing here prints about them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zem_defs.h"
#include "zem_print.h"
#include "zem_reclaim.h"
#include "zem_sector.h"
#include "zem_sim.h"

/*--------------------------------------------------------------------------
 * Volume state
 *------------------------------------------------------------------------*/

// What mounting found (ucZEMVolumeState).
enum : uint8_t {
  ZEM_VOL_OK = 0,
  ZEM_VOL_NO_STORE,        // the store is closed
  ZEM_VOL_EMPTY,           // the store has no sectors
  ZEM_VOL_NOT_FORMATTED,   // sector 0 is not a system info sector
  ZEM_VOL_BAD_DESCRIPTOR,  // a ZEM descriptor, but the image ends before its root directory
  ZEM_VOL_NOT_ZEM,         // sector 0 has type 0, but no descriptor that formatting writes
};

// The one test of "is this a ZEM volume", for everything that mounts or
// mends an image: sector 0 holds a descriptor that formatting could have
// written. Type 0, 512-byte sectors, the system info in sector 0, the FFN
// table from sector 1 and the root directory right behind as many table
// sectors as ulMaxFiles asks for, and a sector count that holds that
// layout. A type byte of 0 alone is no volume: a zero-filled file or a
// disk's partition sector has it too. Whether the image really has the
// sectors the descriptor counts is not asked here (see ulZEMVolumeSectors).
uint16_t bZEMIsVolume(const ZEMSector* pstSector0);
// The sectors a volume's descriptor counts; 0 when pstSector0 is no volume.
uint32_t ulZEMVolumeSectors(const ZEMSector* pstSector0);

// Whole-file writes of a handle (ZEMVolume.aucReplacing): nothing (a file
// opened or created as the console does), a replacement (ucZEMReplaceBegin)
// or a new file entered only at its commit (ucZEMCreateBegin).
enum : uint8_t { ZEM_WHOLE_NONE = 0, ZEM_WHOLE_REPLACE, ZEM_WHOLE_CREATE };

// Everything that belongs to one mounted volume: what the mount found, the
// free-sector cursor, the current directory, the open-file table and the
// tables the operations keep between calls, and where the volume's text
// goes. The caller owns it (a program holds one in static storage, as
// firmware would); every operation that reaches the volume takes it first,
// so two volumes live side by side. The initial values are those of a
// volume not mounted yet.
struct ZEMVolume {
  ZEMInfo stZEMInfo = {};                       // the mounted volume's descriptor
  uint32_t ulLastFreeSector = ZEM_NONE;         // cursor of the free-sector search
  uint8_t ucZEMVolumeState = ZEM_VOL_NO_STORE;  // ZEM_VOL_* of the last mount
  ZEMFile stCurrentDir = stEmptyFile;           // where names are looked up
  ZEMFile stFiles[ZEM_MAX_OPEN_FILES] = {};     // the open-file table
  // Slots of the open-file table that made or wrote their file: only their
  // close has a length to bring to the entry. A file that was only read is
  // closed without a write, so reading never changes the volume (not even a
  // damaged entry's length, which the open caps to what the chain holds).
  uint8_t aucSlotWrote[ZEM_MAX_OPEN_FILES] = {};
  uint8_t aucReplacing[ZEM_MAX_OPEN_FILES] = {};  // ZEM_WHOLE_* of each slot
  ZEMFile astReplaced[ZEM_MAX_OPEN_FILES] = {};   // the old file of each replacing handle
  // The name a new file's handle (ucZEMCreateBegin) enters it under.
  char aacCreated[ZEM_MAX_OPEN_FILES][ZEM_NAME_MAX + 1] = {};
  // Reclaim's table (zem_reclaim.h): one bit per file number, set when
  // something on the volume carries it. Only meaningful during one reclaim.
  uint8_t aucCarried[ZEM_RECLAIM_MAX_FFN_SECTORS * ZEM_PAYLOAD_SIZE] = {};
  // Line end of the listing (vZEMDir) and the sector dump: the console's
  // "\n\r"; a tool writing for scripts sets "\n".
  const char* pcZEMLineEnd = "\n\r";
  // With bZEMEscapeControls set (the console sets it when its output is a
  // terminal), names the listing prints show their control bytes (below
  // 0x20, and 0x7F) as \xNN, so that a name cannot drive the terminal;
  // otherwise they go out as the bytes they are.
  uint16_t bZEMEscapeControls = 0;
  // When set, the dump's text column shows bytes 0x7F..0xFF as their code
  // page 437 glyphs in UTF-8 (for a UTF-8 terminal); otherwise they go out
  // raw.
  uint16_t bZEMDebugGlyphs = 0;
  // When set, the dump's text column shows bytes 0x80..0xFF as '.', as it
  // does control bytes: plain ASCII for scripts.
  uint16_t bZEMDebugHighAsDot = 0;
  // Where the volume's text goes: "Creating ZEM", "ready.", the listing and
  // the sector dump. Nothing below the programs prints any other way.
  ZEMPrint stPrint = {vZEMPrintToStream, nullptr};
};

// TEMPORARY, while the layers are moved over one by one: the one volume
// that the programs, the check and the tests pass (&stZEMTheVolume). It
// goes once each program holds a volume of its own.
extern ZEMVolume stZEMTheVolume;

/*--------------------------------------------------------------------------
 * Start-up, formatting, mounting
 *------------------------------------------------------------------------*/

// Console start-up: open zem.dat (creating it when missing), format a new
// store, mount it, make the root current and empty the open-file table.
void vZEMInitFS(ZEMVolume* pstVol);
// Mount whatever store is open now, as a program start would: the cursor
// starts over, the root is current and no file is open.
void vZEMMountFS(ZEMVolume* pstVol);
void vZEMCreateFS(ZEMVolume* pstVol, uint32_t ulSectors, uint32_t ulMaxFiles);
void vZEMLoadFS(ZEMVolume* pstVol);
uint32_t ulZEMGetRootDirSector(ZEMVolume* pstVol);

/*--------------------------------------------------------------------------
 * Allocation
 *------------------------------------------------------------------------*/

uint32_t ulZEMFindFreeSector(ZEMVolume* pstVol);
// Start the free-sector search over from the root directory's first sector,
// as the next program start would, so that sectors given back below the
// cursor are found again. Only between operations: no sector is pending.
void vZEMRewindFreeSearch(ZEMVolume* pstVol);
// Free sectors from the root directory's first sector up to the search's
// bound: what the search can hand out once it starts over.
uint32_t ulZEMCountFreeSectors(ZEMVolume* pstVol);
// File numbers the FFN table still marks free.
uint32_t ulZEMCountFreeFileNumbers(ZEMVolume* pstVol);
// Give a file number back to the FFN table, for a file that a failure undid
// before any entry named it: its bit set again in one sector write, made
// after the file's sectors are freed, so that a cut before it leaves the
// number used by nothing (which reclaim gives back), never a free number
// that sectors still carry. Nothing is written when it is free already.
void vZEMGiveBackFileNumber(ZEMVolume* pstVol, uint32_t ulNumber);
uint32_t ulZEMReserveFreeSector(ZEMVolume* pstVol, uint8_t ucType, uint32_t ulFileNumber, uint32_t ulIndex);
uint32_t ulZEMFindFreeFileNumberSector(uint32_t ulTableIndex, const ZEMSector* pstFFN);
uint32_t ulZEMGetFreeFileNumber(ZEMVolume* pstVol);

/*--------------------------------------------------------------------------
 * Directory entries
 *------------------------------------------------------------------------*/

void vZEMSetDirEntry(ZEMSector* pstSector, uint8_t ucIndex, ZEMFile stFile,
                     const char* pcName, uint16_t bDirectory);
void vZEMAppendFileToDirectory(ZEMVolume* pstVol, uint32_t ulDirSector, const ZEMFile* pstFile, const char* pcName,
                               uint16_t bDirectory);
void vZEMUpdateFileLengthInDir(ZEMVolume* pstVol, const ZEMFile* pstFile);
void vZEMRemoveFileInDir(ZEMVolume* pstVol, const ZEMFile* pstFile);
ZEMFile stZEMFindFile(ZEMVolume* pstVol, uint32_t ulDirSector, const char* pcName, uint16_t bDirectory);
// The entry's name is pcName, of uLen bytes (its strlen, taken once per
// walk: measuring both names at every entry was most of a lookup's time).
uint16_t bZEMNameIs(const ZEMDirEntry* pstEntry, const char* pcName, size_t uLen);

/*--------------------------------------------------------------------------
 * Current directory
 *------------------------------------------------------------------------*/

void vZEMRootDir(ZEMVolume* pstVol);
uint16_t bZEMMkDir(ZEMVolume* pstVol, const char* pcName);
uint16_t bZEMCdDir(ZEMVolume* pstVol, const char* pcName);
void vZEMDir(ZEMVolume* pstVol);
// The listing's two heading lines, and one entry's line.
void vZEMDirHeader(ZEMVolume* pstVol);
void vZEMDirLine(ZEMVolume* pstVol, const ZEMDirEntry* pstEntry);
void vOutputString(ZEMVolume* pstVol, const char* pcText, uint8_t ucWidth);
// One byte of a name, as the volume's bZEMEscapeControls says.
void vZEMPutShown(ZEMVolume* pstVol, char c);

/*--------------------------------------------------------------------------
 * Paths
 *------------------------------------------------------------------------*/

uint8_t stParseNextPathPart(char* pcPart, const char* pcPath, uint16_t* puiPos);
ZEMFile stParsePath(ZEMVolume* pstVol, uint32_t ulDirSector, const char* pcPath);

/*--------------------------------------------------------------------------
 * Files
 *------------------------------------------------------------------------*/

uint8_t ucZEMFindFreeFileEntry(ZEMVolume* pstVol);
ZEMFile stZEMNewFile(ZEMVolume* pstVol, uint8_t ucType);
uint8_t ucZEMCreateFile(ZEMVolume* pstVol, const char* pcName);
uint8_t ucZEMOpenFile(ZEMVolume* pstVol, const char* pcName);
void vZEMSeekEOF(ZEMVolume* pstVol, ZEMFile* pstFile);
void vZEMSeekBegin(ZEMVolume* pstVol, uint8_t ucHandle);
void vZEMSeek(ZEMFile* pstFile);
// Close a handle: a file created or written through it gets its length in
// its entry; one that was only read is closed without writing anything; a
// replacement (ucZEMReplaceBegin) is given up, as vZEMReplaceAbort does.
void vZEMCloseFile(ZEMVolume* pstVol, uint8_t ucHandle);
uint32_t ulZEMFileLength(ZEMVolume* pstVol, uint8_t ucHandle);
// Kill a file of the current directory; 1 when one was killed, 0 when there
// was none of that name or it is open.
uint16_t bZEMKillFile(ZEMVolume* pstVol, const char* pcName);
// Kill the file that a lookup found: its entry (found by file number in the
// record's directory) and its chain. 0 when it is open.
uint16_t bZEMKillFileRecord(ZEMVolume* pstVol, const ZEMFile* pstFile);
void vZEMKillFile(ZEMVolume* pstVol, const char* pcName);

// Replacing a file whole, so that a cut at any write leaves the old file or
// the new one, never a mix or neither. The new bytes go into a chain of
// their own (a new file number, no entry) while the old file stays as it
// is; the switch is one sector write, the old entry's slot made to name the
// new chain and its length; only then is the old chain freed. Cut before the
// switch, the new chain is sectors on no chain, and repair erases them; cut
// after it, the old chain is, likewise.
//   ucZEMReplaceBegin: a handle on the new chain of the file pcName of the
//     current directory; ZEM_NO_HANDLE when there is none, it is open, or
//     no sector, file number or slot is free. Written as any handle.
//   bZEMReplaceCommit: the switch, then the old chain freed; the handle is
//     gone. 0 (the new chain freed) when the old entry is no longer there.
//     For a handle of ucZEMCreateBegin, the new file's entry (below).
//   vZEMReplaceAbort: the new chain freed, the handle gone, the old file as
//     it was.
uint8_t ucZEMReplaceBegin(ZEMVolume* pstVol, const char* pcName);
// A new file made whole in the same way: its chain is written first, under
// a file number of its own and no entry, and its entry (name, start and
// length) is the last write, made by bZEMReplaceCommit, so that the name
// never stands for fewer bytes than were given. Cut before that write, the
// chain is sectors on no entry, which repair enters in lost+found. A
// handle on the new chain of pcName in the current directory; ZEM_NO_HANDLE
// when a file of that name is there, or no slot, sector or file number is
// free. bZEMReplaceCommit gives 0 (the chain freed) when the name has been
// taken meanwhile or the directory cannot grow for the entry;
// vZEMReplaceAbort and vZEMCloseFile give it up. The console's import and
// the mount make their files with ucZEMCreateFile instead, whose entry
// comes first and grows with the file.
uint8_t ucZEMCreateBegin(ZEMVolume* pstVol, const char* pcName);
uint16_t bZEMReplaceCommit(ZEMVolume* pstVol, uint8_t ucHandle);
void vZEMReplaceAbort(ZEMVolume* pstVol, uint8_t ucHandle);

void vZEMWriteFile(ZEMVolume* pstVol, uint8_t ucHandle, const void* pSource, uint16_t uiCount);
void vZEMReadFile(ZEMVolume* pstVol, uint8_t ucHandle, void* pDest, uint16_t uiCount);
void vZEMWriteFileBuffer(ZEMVolume* pstVol, ZEMFile* pstFile, const void* pSource, uint16_t uiCount);
void vZEMReadFileBuffer(ZEMVolume* pstVol, ZEMFile* pstFile, void* pDest, uint16_t uiCount);

// Put the record's position at byte ulOffset of its file (at most its
// length), walking the chain from its first sector; a position just behind
// a full sector stays in that sector (uiPos 496). 0 when the chain ends
// before it, with the record unchanged.
uint16_t bZEMSeekTo(ZEMVolume* pstVol, ZEMFile* pstFile, uint32_t ulOffset);
// Rewrite uiCount bytes of the file from ulOffset on, all of them inside its
// length, in place: each affected chain sector is read, changed and written
// back in chain order, its header untouched. The record's position does not
// move. 0, with nothing written, when the bytes do not lie inside the file.
uint16_t bZEMOverwriteFile(ZEMVolume* pstVol, const ZEMFile* pstFile, uint32_t ulOffset, const void* pSource,
                           uint16_t uiCount);
// Shorten a file to ulLength bytes (0 keeps its first sector): first its
// entry gets the new length, then the last sector kept ends the chain with
// its bytes behind the end erased, then the sectors behind it are freed from
// the first to the last. Every open slot of the file, and the record, is put
// at the new end. 0 when ulLength is more than the file holds.
uint16_t bZEMTruncateFile(ZEMVolume* pstVol, ZEMFile* pstFile, uint32_t ulLength);
