// ZEM file system: formatting, mounting, allocation, directories, files and
// paths, over the sector store of sim/. Plain procedures over the fixed
// tables of a volume record (ZEMVolume) that the caller owns and passes
// first; no heap. Functions that reach neither the volume nor its store
// (building a sector image, judging a descriptor, comparing a name, taking
// a path apart) take no volume. Failures come back as sentinel results
// (255 for handles, ZEM_NONE for sectors and numbers, an empty record for
// lookups, 0 for yes/no), and for the writes of file bytes as a ZEMResult
// (zem_result.h) that says why; nothing here prints about them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zem_defs.h"
#include "zem_print.h"
#include "zem_sector.h"
#include "zem_sim.h"
#include "zem_volume.h"

/*--------------------------------------------------------------------------
 * Volume state
 *------------------------------------------------------------------------*/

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


/*--------------------------------------------------------------------------
 * Start-up, formatting, mounting
 *------------------------------------------------------------------------*/

// Console start-up on pstStore, which becomes the volume's store: open it
// (zem.dat, creating it when missing), format a new store, mount it, make
// the root current and empty the open-file table.
void vZEMInitFS(ZEMVolume* pstVol, ZEMStore* pstStore);
// Mount pstStore, open now, as the volume, as a program start would: the
// cursor starts over, the root is current and no file is open.
void vZEMMountFS(ZEMVolume* pstVol, ZEMStore* pstStore);
// Format pstStore, which becomes the volume's store, as a volume of
// ulSectors sectors and ulMaxFiles file numbers; it is not mounted yet.
void vZEMCreateFS(ZEMVolume* pstVol, ZEMStore* pstStore, uint32_t ulSectors, uint32_t ulMaxFiles);
// Read the descriptor from the volume's store and start the free-sector
// cursor over (ucZEMVolumeState says what it found); the current directory
// and the open-file table stay as they are, as a repair needs them.
void vZEMLoadFS(ZEMVolume* pstVol);
uint32_t ulZEMGetRootDirSector(ZEMVolume* pstVol);

/*--------------------------------------------------------------------------
 * Allocation
 *------------------------------------------------------------------------*/

// The first free sector from the cursor (the root directory's first sector
// after a mount) up to the search's bound; the cursor stays on it. It is
// not claimed until the caller writes it. ZEM_NONE when none is left.
uint32_t ulZEMFindFreeSector(ZEMVolume* pstVol);
// Start the free-sector search over from the root directory's first sector,
// as the next program start would, so that sectors given back below the
// cursor are found again. Only between operations: no sector is pending.
void vZEMRewindFreeSearch(ZEMVolume* pstVol);
// Free sectors from the root directory's first sector up to the search's
// bound: what the search can hand out once it starts over.
uint32_t ulZEMCountFreeSectors(ZEMVolume* pstVol);
// Whether at least ullNeed sectors are free in the same range, known
// without counting them all: it stops at the ullNeed-th. It looks from the
// search's bound down, away from where the search hands out sectors next: a
// look maps the sector's page read-only, and the write that follows then
// pays a write-protect fault that costs several times a fresh one.
bool bZEMFreeSectorsAtLeast(ZEMVolume* pstVol, uint64_t ullNeed);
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

// Slot ucIndex of a directory sector image: the record's number, start and
// length, the kind and the name (cut to ZEM_NAME_MAX bytes). Nothing for a
// slot outside the sector. Only the image changes.
void vZEMSetDirEntry(ZEMSector* pstSector, uint8_t ucIndex, ZEMFile stFile,
                     const char* pcName, uint16_t bDirectory);
// Enter the record under pcName in the first free slot of directory
// ulDirSector, which grows by a sector when every slot is used; nothing
// when ulDirSector begins no directory.
void vZEMAppendFileToDirectory(ZEMVolume* pstVol, uint32_t ulDirSector, const ZEMFile* pstFile, const char* pcName,
                               uint16_t bDirectory);
// The record's length into its entry, found by file number in its directory.
void vZEMUpdateFileLengthInDir(ZEMVolume* pstVol, const ZEMFile* pstFile);
// Free the record's entry, found by file number in its directory.
void vZEMRemoveFileInDir(ZEMVolume* pstVol, const ZEMFile* pstFile);
// The file (bDirectory 0) or directory pcName of directory ulDirSector; an
// empty record when there is none.
ZEMFile stZEMFindFile(ZEMVolume* pstVol, uint32_t ulDirSector, const char* pcName, uint16_t bDirectory);
// The record a lookup gives for the entry *pstEntry of directory
// ulDirSector, found in its sector ulEntrySector: what stZEMFindFile
// returns, for callers that met the entry on a walk of their own and need
// not look its name up again.
ZEMFile stZEMFileOfEntry(const ZEMDirEntry* pstEntry, uint32_t ulDirSector, uint32_t ulEntrySector);
// The entry's name is pcName, of uLen bytes (its strlen, taken once per
// walk: measuring both names at every entry was most of a lookup's time).
uint16_t bZEMNameIs(const ZEMDirEntry* pstEntry, const char* pcName, size_t uLen);

/*--------------------------------------------------------------------------
 * Current directory
 *------------------------------------------------------------------------*/

// The root directory becomes the current one.
void vZEMRootDir(ZEMVolume* pstVol);
// Make directory pcName, with its ".." entry, in the current directory; 0
// when the name is taken or there is no room.
uint16_t bZEMMkDir(ZEMVolume* pstVol, const char* pcName);
// Directory pcName of the current directory (".." too) becomes the current
// one; 0 when there is none.
uint16_t bZEMCdDir(ZEMVolume* pstVol, const char* pcName);
// The listing of the current directory into the volume's print sink: the
// heading and a line for each used slot.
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

// The next part of pcPath from *puiPos into pcPart (ZEM_PART_SIZE bytes,
// zero-filled): 1 when a backslash ends it (and is passed), 0 at the end of
// the path, 2 when the part would not fit.
uint8_t stParseNextPathPart(char* pcPart, const char* pcPath, uint16_t* puiPos);
// The file that a backslash path names, from directory ulDirSector
// (ZEM_NONE: the root); what stands before the first backslash is passed
// over. An empty record when a part is missing or too long.
ZEMFile stParsePath(ZEMVolume* pstVol, uint32_t ulDirSector, const char* pcPath);

/*--------------------------------------------------------------------------
 * Files
 *------------------------------------------------------------------------*/

// The first free slot of the open-file table; ZEM_NO_HANDLE when all are used.
uint8_t ucZEMFindFreeFileEntry(ZEMVolume* pstVol);
// A new file or directory chain (ucType): a free sector and a file number
// taken, and its first sector written, with no entry yet. An empty record
// when no number is free; with a number but ulStartSector ZEM_NONE when no
// sector is.
ZEMFile stZEMNewFile(ZEMVolume* pstVol, uint8_t ucType);
// Create file pcName in the current directory, its entry first, and open it
// to be written; ZEM_NO_HANDLE when the name is taken, no slot is free or
// there is no room.
uint8_t ucZEMCreateFile(ZEMVolume* pstVol, const char* pcName);
// Open file pcName of the current directory, standing at its end (to
// append; vZEMSeekBegin to read); ZEM_NO_HANDLE when there is none or no
// slot is free.
uint8_t ucZEMOpenFile(ZEMVolume* pstVol, const char* pcName);
// The same for the file a lookup found (stZEMFindFile, stZEMFileOfEntry):
// a tree copy opens each file from the entry its walk met, instead of a
// lookup by name that walks the directory again (quadratic over a large
// one). ZEM_NO_HANDLE when the record names nothing or no slot is free.
uint8_t ucZEMOpenFileRecord(ZEMVolume* pstVol, const ZEMFile* pstFound);
// The record's position to the end of its chain; a length beyond what the
// chain holds is cut to it.
void vZEMSeekEOF(ZEMVolume* pstVol, ZEMFile* pstFile);
// The open file's position to its first byte.
void vZEMSeekBegin(ZEMVolume* pstVol, uint8_t ucHandle);
// Does nothing: positions are set by vZEMSeekBegin, vZEMSeekEOF, bZEMSeekTo.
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

// Append uiCount bytes at the end of an open file. ZEM_OK when all are
// written; ZEM_BAD_HANDLE, ZEM_LOCKED, ZEM_NOT_AT_END (a position elsewhere)
// or ZEM_DAMAGED (an entry whose chain is not as its length says) with
// nothing written; ZEM_NO_SECTOR on a full volume, with what fits in the
// file's last sector kept and the rest dropped; the store's refusal
// (ZEM_READ_ONLY, ZEM_HOST_FAILED, ...) with the length counting only the
// sectors the store took.
ZEMResult resZEMWriteFile(ZEMVolume* pstVol, uint8_t ucHandle, const void* pSource, uint16_t uiCount);
// resZEMWriteFile for the console, which tells a short write by the length.
void vZEMWriteFile(ZEMVolume* pstVol, uint8_t ucHandle, const void* pSource, uint16_t uiCount);
// Read uiCount bytes from the open file's position on; bytes past the end
// of its chain read as erased (0xFF).
void vZEMReadFile(ZEMVolume* pstVol, uint8_t ucHandle, void* pDest, uint16_t uiCount);
// resZEMWriteFile on a record instead of a handle (ZEM_BAD_HANDLE: a null
// record, or one that names no file).
ZEMResult resZEMWriteFileBuffer(ZEMVolume* pstVol, ZEMFile* pstFile, const void* pSource, uint16_t uiCount);
// resZEMWriteFileBuffer without its result.
void vZEMWriteFileBuffer(ZEMVolume* pstVol, ZEMFile* pstFile, const void* pSource, uint16_t uiCount);
// vZEMReadFile on a record instead of a handle.
void vZEMReadFileBuffer(ZEMVolume* pstVol, ZEMFile* pstFile, void* pDest, uint16_t uiCount);

// Put the record's position at byte ulOffset of its file (at most its
// length), walking the chain from its first sector; a position just behind
// a full sector stays in that sector (uiPos 496). 0 when the chain ends
// before it, with the record unchanged.
uint16_t bZEMSeekTo(ZEMVolume* pstVol, ZEMFile* pstFile, uint32_t ulOffset);
// Rewrite uiCount bytes of the file from ulOffset on, all of them inside its
// length, in place: each affected chain sector is read, changed and written
// back in chain order, its header untouched. The record's position does not
// move. 0, with nothing written, when the bytes do not lie inside the file;
// 0 too when the store refuses a sector (those before it are rewritten).
uint16_t bZEMOverwriteFile(ZEMVolume* pstVol, const ZEMFile* pstFile, uint32_t ulOffset, const void* pSource,
                           uint16_t uiCount);
// Shorten a file to ulLength bytes (0 keeps its first sector): first its
// entry gets the new length, then the last sector kept ends the chain with
// its bytes behind the end erased, then the sectors behind it are freed from
// the first to the last. Every open slot of the file, and the record, is put
// at the new end. 0 when ulLength is more than the file holds.
uint16_t bZEMTruncateFile(ZEMVolume* pstVol, ZEMFile* pstFile, uint32_t ulLength);
