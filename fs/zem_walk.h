// ZEM chain and directory walks: the one set of rules by which the file
// system, the check and the tools follow a chain of sectors.
//
// A chain begins at the sector that names it from outside (a directory
// entry's start sector, the descriptor's root directory or FFN table) and
// goes on through ulNextSector until 0xFFFFFFFF. Sector k of a chain
// (k = 0 for the first) belongs to it when
//   - it lies in the store, and the walk has taken fewer steps than the store
//     has sectors;
//   - it carries the chain's type; a free sector ends every chain;
//   - for a file, it carries the file's number (the later sectors of a
//     directory carry the numbers of the entries that grew it, the FFN
//     table's carry 0: for them the number is not looked at);
//   - from the second sector on, it carries index k.
// The first sector's index is not looked at: the sector is known by what
// names it. The format writes 0 there, and the check reports and mends a
// first sector that carries another; until then every program reads the
// chain alike, so a fault in that one field hides no entry from one program
// while another shows it. The indexes of the later sectors are what guard
// the links: a link back into the chain, or a link that a power cut left to
// a sector which has since become the first sector of another chain, comes
// to a sector whose index is not its place, and the chain ends there.
//
// The first sector that does not belong ends the walk, as if the chain had
// ended before it; ucEnd says why and ulNext names the link. The check
// judges by the same rule, and reports every link it fails; where a file's
// sector fails on its index alone and lies on no other chain, repair gives
// it the index of its place rather than cut the file there. A sector added
// to the end of a chain gets the index of its place, which ulIndex holds
// once the walk has ended.
//
// A walk is a cursor: it stands on one sector (ulSector). Stepping with
// bZEMWalkNext copies the sector into stSector, so that a caller can change
// it and write it back before it steps on; stepping follows the link of the
// sector as the walk then shows it. bZEMWalkLook steps to look only: where
// the store holds the sector in memory the walk shows it there (pstView),
// without a copy. pstZEMWalkSector gives the sector either way. A directory
// walk stands on one slot as well. Nothing is held between calls but the
// cursor the caller owns.
//
// Every step reads the store, so it takes the volume first; starting a
// walk, judging a header and showing what a walk stands on read nothing
// and take none.
#pragma once

#include <cstdint>

#include "zem_defs.h"

// The mounted volume, which the caller owns (zem.h).
struct ZEMVolume;

// Why a walk ended (ZEMChainWalk.ucEnd).
enum : uint8_t {
  ZEM_WALK_GOING = 0,  // not ended yet
  ZEM_WALK_LAST,       // the last sector links to -1
  ZEM_WALK_OUTSIDE,    // a link outside the store
  ZEM_WALK_FREE,       // a link to a free sector
  ZEM_WALK_TYPE,       // a link to a sector of another type
  ZEM_WALK_NUMBER,     // a link to a sector of another file
  ZEM_WALK_INDEX,      // a link to a sector whose index is not its place (also ends loops)
};

// A walk along one chain: the cursor that the calls below move.
struct ZEMChainWalk {
  ZEMSector stSector;     // the sector the walk stands on, unless pstView shows it
  const ZEMSector* pstView;  // where the store shows it, after bZEMWalkLook; null: in stSector
  uint32_t ulSector;      // its number; ZEM_NONE before the first step
  uint32_t ulNext;        // the link the next step follows; once ended, the one that ended it
  uint32_t ulIndex;       // the place in the chain of the next sector
  uint32_t ulFileNumber;  // the number every sector must carry; ZEM_NONE: any
  uint32_t ulSteps;       // sectors taken so far
  uint8_t ucType;         // the type every sector must carry
  uint8_t ucEnd;          // ZEM_WALK_*
};

// Start a walk at ulStart over sectors of ucType (and, unless ulFileNumber
// is ZEM_NONE, of that file number). Nothing is read yet.
void vZEMWalkBegin(ZEMChainWalk* pstWalk, uint32_t ulStart, uint8_t ucType, uint32_t ulFileNumber);
// Go on with a walk from sector ulSector of the chain that begins at
// ulStart, taken on before (so that, past the first sector, its index is its
// place): the walk stands on it as if it had stepped there, with a copy of
// it, or with bLook where the store shows it. The sector itself is not
// judged. 0 when the store holds no such sector.
uint16_t bZEMWalkFrom(ZEMVolume* pstVol, ZEMChainWalk* pstWalk, uint32_t ulSector, uint32_t ulStart, uint8_t ucType,
                      uint32_t ulFileNumber, uint16_t bLook);
// Step to the next sector of the chain: 1 with it in stSector, 0 once the
// walk has ended (ucEnd says why, ulNext names the link); the walk then
// still stands on the last sector it took.
uint16_t bZEMWalkNext(ZEMVolume* pstVol, ZEMChainWalk* pstWalk);
// The same step, to look only: the sector is shown where the store holds it.
uint16_t bZEMWalkLook(ZEMVolume* pstVol, ZEMChainWalk* pstWalk);
// Give back every sector the walk steps on from here, in chain order. The
// walk steps on from its copy of each sector's header, after the sector is freed
// (stSector holds only that header then).
void vZEMWalkFreeRest(ZEMVolume* pstVol, ZEMChainWalk* pstWalk);
// The sector the walk stands on.
inline const ZEMSector* pstZEMWalkSector(const ZEMChainWalk* pstWalk) {
  return pstWalk->pstView != nullptr ? pstWalk->pstView : &pstWalk->stSector;
}
// The rule for one sector, read at place ulPlace of a chain of ucType (and,
// unless ulFileNumber is ZEM_NONE, of that file): ZEM_WALK_GOING when it
// belongs to the chain, else why not (free, type, number, index). The
// check judges the links it follows by it as well.
uint8_t ucZEMChainFault(const ZEMSectorHeader* pstHeader, uint8_t ucType, uint32_t ulFileNumber, uint32_t ulPlace);
// The rule for a link, before the sector it names is read, after ulSteps
// sectors of the chain: ZEM_WALK_GOING when it names a sector of the store
// and the walk is within its bound, else why not (last, outside, index).
// Every walk judges its links by it, and so does a program that walks by
// headers it holds already (view, by the check's).
uint8_t ucZEMLinkEnd(ZEMVolume* pstVol, uint32_t ulLink, uint32_t ulSteps);

// A walk over the slots of a directory chain, slot by slot.
struct ZEMDirWalk {
  ZEMChainWalk stChain;
  uint8_t ucSlot;  // the slot of the chain's sector the walk stands on
  uint8_t bLook;   // steps with bZEMWalkLook: the slots are to look at only
};

// Start a walk over the slots of the directory whose first sector is ulDir,
// with a copy of each sector that the caller may change and write back.
void vZEMDirBegin(ZEMDirWalk* pstWalk, uint32_t ulDir);
// The same walk, to look only: each sector shown where the store holds it.
void vZEMDirLook(ZEMDirWalk* pstWalk, uint32_t ulDir);
// Step to the next slot, free or used, in slot order, sector by sector: 1
// with the walk on it, 0 at the end of the chain.
uint16_t bZEMDirNextSlot(ZEMVolume* pstVol, ZEMDirWalk* pstWalk);
// Step to the next used slot: 1 with it copied to *pstEntry, 0 at the end
// of the chain.
uint16_t bZEMDirNext(ZEMVolume* pstVol, ZEMDirWalk* pstWalk, ZEMDirEntry* pstEntry);
// The slot the walk stands on.
inline const ZEMDirEntry* pstZEMDirSlot(const ZEMDirWalk* pstWalk) {
  return &pstZEMWalkSector(&pstWalk->stChain)->astEntries[pstWalk->ucSlot];
}
// The slot in the walk's copy of the sector, to change (not on a look walk).
inline ZEMDirEntry* pstZEMDirSlotToChange(ZEMDirWalk* pstWalk) {
  return &pstWalk->stChain.stSector.astEntries[pstWalk->ucSlot];
}
