// ZEM directory index: the names and free slots of the directories that
// lookups and creates have met, in fixed tables in the volume record, so
// that finding a name or the place of a new entry need not walk the
// directory from its start.
//
// The index holds, for each directory it has taken, the sectors of its
// chain in chain order (found by following the links from the first
// sector by the walk's rules, never by the sectors' headers: the later
// sectors of a directory carry the numbers of the entries that grew it),
// a mask of the free slots of each, and one record per file or directory
// slot with a hash of its name. Where the chain's walk ended on a link to a
// sector that did not belong, that sector is held too, as the place the
// chain may go on once it is written.
//
// It stays equal to the media because every sector the volume writes
// passes through resZEMWriteSector, which hands it here: a write to a
// sector of an indexed chain brings its slots up to date (or, where it
// changes the chain itself, anywhere but at its end, drops the
// directory); a write to the sector the last link names takes on what
// now belongs. A refused write drops the directory it touched. Writes
// that go around the volume must drop the index (vZEMDropDirIndex), and
// mounting does.
//
// A directory the tables cannot hold (when evicting the least recently
// used others does not make room) is walked as before: the index gives
// an answer only where it is sure, never a wrong one. Every name it finds
// is looked at in its slot before it is given out.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zem_defs.h"
#include "zem_result.h"

// The mounted volume, which the caller owns (zem.h).
struct ZEMVolume;
struct ZEMStore;

// Directories held at once; beyond it the least recently used is evicted.
constexpr uint16_t ZEM_INDEX_DIRS = 256;
// Directory sectors held at once, over all directories (with the sector
// each chain's last link names): 2,048 sectors are 30,720 slots.
constexpr uint16_t ZEM_INDEX_SECTORS = 2048;
// File and directory entries held at once, over all directories.
constexpr uint16_t ZEM_INDEX_NAMES = 16384;
// Heads of the hash chains of the sector table (a power of two).
constexpr uint16_t ZEM_INDEX_SECTOR_HEADS = 2048;
// Heads of the hash chains of the name table (a power of two).
constexpr uint16_t ZEM_INDEX_NAME_HEADS = 16384;

static_assert((ZEM_INDEX_SECTOR_HEADS & (ZEM_INDEX_SECTOR_HEADS - 1)) == 0);
static_assert((ZEM_INDEX_NAME_HEADS & (ZEM_INDEX_NAME_HEADS - 1)) == 0);

// What the index knows of a directory (ZEMIndexDir.ucState).
enum : uint8_t {
  ZEM_INDEX_UNUSED = 0,  // the record is free
  ZEM_INDEX_WHOLE,       // every sector and slot of the chain is held
  ZEM_INDEX_WALK,        // too large for the tables: walked
};

// One directory. The tables' records are numbered from 1; 0 is none, so
// that the zero-filled tables of a new volume record are an empty index.
struct ZEMIndexDir {
  uint32_t ulFirst;    // the directory's first sector, which names it
  uint32_t ulUsed;     // when it was last used (ZEMDirIndex.ulClock)
  uint16_t uiHead;     // its first sector's record
  uint16_t uiTail;     // its last sector's record
  uint16_t uiPending;  // the record of the sector its last link names, when that does not belong
  uint16_t uiFreeAt;   // a sector before which no slot is free (0: none is free)
  uint8_t ucState;     // ZEM_INDEX_*
};

// One sector of an indexed chain, or the sector its last link names.
struct ZEMIndexSector {
  uint32_t ulSector;                   // the sector's number
  uint32_t ulNext;                     // its link, as the index last saw it written
  uint16_t uiDir;                      // the directory's record
  uint16_t uiPlace;                    // its place in the chain (0: the first sector)
  uint16_t uiNextInDir;                // the next sector's record along the chain
  uint16_t uiHashNext;                 // the next record on its hash chain, or on the free list
  uint16_t uiFreeSlots;                // one bit per free slot
  uint8_t bPending;                    // the sector a last link names, not in the chain
  uint16_t auiNames[ZEM_DIR_ENTRIES];  // each slot's name record (0: free, or neither file nor directory)
};

// One file or directory entry.
struct ZEMIndexName {
  uint32_t ulHash;      // the name's hash with the directory's
  uint16_t uiSector;    // its sector's record
  uint16_t uiHashNext;  // the next record on its hash chain, or on the free list
  uint8_t ucSlot;       // its slot in the sector
  uint8_t ucType;       // SECTOR_FILE or SECTOR_DIRECTORY
};

// The index of one volume (ZEMVolume.stDirIndex).
struct ZEMDirIndex {
  ZEMStore* pstStore;     // the store the index describes; another one drops it
  uint32_t ulSectors;     // that store's sectors, likewise
  uint32_t ulClock;       // counts uses, for eviction
  uint16_t uiDirsHeld;    // directories held (of any state but unused)
  uint16_t uiSectorTop;   // records handed out so far from the sector table
  uint16_t uiSectorFree;  // first free sector record given back
  uint16_t uiNameTop;     // likewise for the name table
  uint16_t uiNameFree;    // likewise
  // The tables, record 0 of each unused (it stands for none).
  ZEMIndexDir astDirs[ZEM_INDEX_DIRS + 1];
  ZEMIndexSector astSectors[ZEM_INDEX_SECTORS + 1];
  ZEMIndexName astNames[ZEM_INDEX_NAMES + 1];
  // The first record of each hash chain (0: an empty chain).
  uint16_t auiSectorHeads[ZEM_INDEX_SECTOR_HEADS];
  uint16_t auiNameHeads[ZEM_INDEX_NAME_HEADS];
};

// What the index can tell of a directory.
enum : uint8_t {
  ZEM_INDEX_UNKNOWN = 0,  // the directory is not indexed: walk it
  ZEM_INDEX_FOUND,        // the answer is given
  ZEM_INDEX_ABSENT,       // there is no such entry
};

// The first slot, in chain order, of directory ulDir holding an entry of
// ucType named by pcName's uLen bytes: FOUND with its sector, slot and the
// entry as it lies there (looked at to be sure of it, so the caller need
// not read the sector again), ABSENT, or UNKNOWN when the index is off or
// cannot hold the directory.
uint8_t ucZEMIndexFind(ZEMVolume* pstVol, uint32_t ulDir, const char* pcName, size_t uLen, uint8_t ucType,
                       uint32_t* pulSector, uint8_t* pucSlot, ZEMDirEntry* pstEntry);
// Where a new entry of directory ulDir goes, as a walk to its end finds it:
// FOUND with the first free slot (*pulSlotSector ZEM_NONE: none is free),
// the last sector and the index a sector added after it gets; or UNKNOWN.
uint8_t ucZEMIndexRoom(ZEMVolume* pstVol, uint32_t ulDir, uint32_t* pulSlotSector, uint8_t* pucSlot,
                       uint32_t* pulLastSector, uint32_t* pulGrowIndex);
// A sector the volume wrote (resZEMWriteSector): what it changes in the
// indexed chains. resWrite is the store's answer.
void vZEMIndexWritten(ZEMVolume* pstVol, const ZEMSector* pstSector, uint32_t ulSector, ZEMResult resWrite);
// Forget every directory: after writes that went around the volume, and
// at mounting.
void vZEMDropDirIndex(ZEMVolume* pstVol);
