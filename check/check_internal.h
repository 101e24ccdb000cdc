// ZEM integrity check: the procedures its phases share, over the tables of
// the work record (ZEMCheckWork, zem_check.h) that each takes first.
// Private to check/: the check's public face is zem_check.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "zem_check.h"
#include "zem_defs.h"

namespace zemcheck {

/*--------------------------------------------------------------------------
 * Flags and counts of the work record
 *------------------------------------------------------------------------*/

// ZEMCheckWork::aucState: the sector's class (ZEM_CLASS_*) in the low bits,
// and flags.
constexpr uint8_t CLASS_MASK = 0x0F;
constexpr uint8_t FLAG_DAMAGED = 0x10;   // a problem was reported in it
constexpr uint8_t FLAG_UNERASED = 0x20;  // free, but not all 0xFF
constexpr uint8_t FLAG_UNKNOWN = 0x40;   // its type byte is no sector type
constexpr uint8_t FLAG_DONE = 0x80;      // a directory whose entries were taken on

// The count aucNamed stops at: a sector named that often stays so.
constexpr uint8_t NAMED_MANY = 255;

inline uint8_t ucClassOf(const ZEMCheckWork* pstWork, uint32_t s) { return pstWork->aucState[s] & CLASS_MASK; }

/*--------------------------------------------------------------------------
 * Finding lines, runs and paths (check_report.cpp)
 *------------------------------------------------------------------------*/

__attribute__((format(printf, 4, 5)))
void vProblem(ZEMCheckWork* pstWork, uint32_t ulSector, const char* pcWhat, const char* pcFormat, ...);
__attribute__((format(printf, 4, 5)))
void vWarning(ZEMCheckWork* pstWork, uint32_t ulSector, const char* pcWhat, const char* pcFormat, ...);
__attribute__((format(printf, 4, 5)))
void vRepaired(ZEMCheckWork* pstWork, uint32_t ulSector, const char* pcWhat, const char* pcFormat, ...);

// A 32-bit field as the dump shows it: ZEM_NONE as -1.
inline long long llShow(uint32_t ulValue) { return ulValue == ZEM_NONE ? -1 : static_cast<long long>(ulValue); }

// A type byte for the finding lines: "3 (file)", "0x07 (no sector type)".
struct TypeText {
  char ac[32];
};
TypeText stTypeText(uint8_t ucType);
const char* pcKindName(uint8_t ucType);

// Neighbouring sectors with the same finding are reported as one run
// (RUN_*, zem_check.h).
void vRunsReset(ZEMCheckWork* pstWork);
void vRunAdd(ZEMCheckWork* pstWork, uint8_t ucRun, uint32_t ulSector, uint8_t ucByte);
void vRunFlush(ZEMCheckWork* pstWork, uint8_t ucRun);

// Append "/" and a name of up to 18 bytes, control bytes escaped so that a
// finding stays on its line.
uint32_t ulAppendName(char* pcBuffer, uint32_t ulLength, const char* pcName);
const char* pcDirPath(ZEMCheckWork* pstWork);
const char* pcEntryPathOf(ZEMCheckWork* pstWork, const ZEMDirEntry& e);

/*--------------------------------------------------------------------------
 * Small helpers (zem_check.cpp)
 *------------------------------------------------------------------------*/

bool bAllErased(const uint8_t* puc, size_t n);
// Bit n of a table of one bit per number or sector.
inline bool bBit(const uint8_t* puc, uint32_t n) { return (puc[n / 8] >> (n % 8)) & 1; }
inline void vSetBit(uint8_t* puc, uint32_t n) { puc[n / 8] = static_cast<uint8_t>(puc[n / 8] | (1u << (n % 8))); }
// Write a sector back, when repairing.
void vWrite(ZEMCheckWork* pstWork, const ZEMSector& st, uint32_t ulSector);
// Header filler of a sector that a chain claims: 0xFF, mended in st.
bool bMendFiller(ZEMCheckWork* pstWork, ZEMSector* pst, uint32_t ulSector, const char* pcWhat);
// Sectors a file of that length occupies: one at least, as a file is made
// with its first sector.
uint32_t ulSectorsFor(uint32_t ulLength);
// The length repair gives a file whose chain of ulSectors sectors does not
// fit its entry's length (see its definition for why).
uint32_t ulRepairLength(uint32_t ulSectors);
// The length a file has for the check: the entry's, or, while the file is
// open in the open-file table, what its slot holds (close brings it there).
uint32_t ulLengthOf(ZEMCheckWork* pstWork, const ZEMDirEntry& e, uint32_t ulDir, bool* pbOpen);
bool bNameIs(const ZEMDirEntry& e, const char* pcName);

/*--------------------------------------------------------------------------
 * Phases over the layout (check_layout.cpp)
 *------------------------------------------------------------------------*/

// Phase 1: every sector read once, classed by its type byte.
void vScanSectors(ZEMCheckWork* pstWork);
// Phase 2: the descriptor; false when no root can be found, so that nothing
// below can be judged.
bool bCheckDescriptor(ZEMCheckWork* pstWork);
// Phase 3: the FFN table's headers, and its bitmap kept in memory; false
// when the table is larger than the check holds.
bool bCheckFFN(ZEMCheckWork* pstWork);
// The kept table's bit of a number it covers, set while the number is free;
// and taking it there, its table sector then written back with the rest.
bool bMarkedFree(ZEMCheckWork* pstWork, uint32_t ulNumber);
void vMarkTaken(ZEMCheckWork* pstWork, uint32_t ulNumber);
// A file number seen in use by the file or directory at pcWhat, whose entry
// lies in ulEntrySector.
void vUseNumber(ZEMCheckWork* pstWork, uint32_t ulNumber, uint32_t ulEntrySector, const char* pcWhat);
// Changed FFN sectors written back.
void vFinishFFN(ZEMCheckWork* pstWork);
// Phase 5: used sectors that no chain claimed are orphans.
void vCheckOrphans(ZEMCheckWork* pstWork);
// A payload that reads as directory slots: every slot free, a file or a
// directory, and the 16 bytes behind them erased.
bool bDirectoryPayload(const ZEMSector& st);
// Set a sector's class after its type byte was restored.
void vSetClass(ZEMCheckWork* pstWork, uint32_t s, uint8_t ucClass);

/*--------------------------------------------------------------------------
 * Chains the headers prove (check_proof.cpp)
 *------------------------------------------------------------------------*/

// Before the tree walk: the file chains whose headers prove them (one
// sector for each index from 0 to the last, and an entry of that number
// whose length needs that many), and the names recounted by them.
void vFindProofs(ZEMCheckWork* pstWork);
// The sector lies on a chain its headers prove.
bool bProven(ZEMCheckWork* pstWork, uint32_t s);
// Sectors of the proven chain of a file number, 0 when it has none, and
// where they stand in aulByNumber, in chain order from *pulFirst on: a
// walk along a proven chain takes each place from there instead of
// searching for it.
uint32_t ulProvenGroup(ZEMCheckWork* pstWork, uint32_t ulNumber, uint32_t* pulFirst);
// The sector at ulIndex of the proven chain of ulNumber; ZEM_NONE when
// there is none.
uint32_t ulProvenAt(ZEMCheckWork* pstWork, uint32_t ulNumber, uint32_t ulIndex);
// The sector that follows s on its proven chain; ZEM_NONE after the last,
// or when s is on none.
uint32_t ulProvenNext(ZEMCheckWork* pstWork, uint32_t s);
// Another file sector than ulBesides, on no chain yet, carries ulNumber
// and ulIndex: the place is claimed twice.
bool bPlaceClaimed(ZEMCheckWork* pstWork, uint32_t ulNumber, uint32_t ulIndex, uint32_t ulBesides);
// Another file sector than ulSector (of ulSector's number and index) holds
// the same 512 bytes as st, ulSector's: ulSector is a copy written over
// another place, not a sector whose index alone is damaged. ZEM_NONE when
// there is none.
uint32_t ulCopyOf(ZEMCheckWork* pstWork, uint32_t ulSector, const ZEMSector& st);

/*--------------------------------------------------------------------------
 * Recovery of what no entry reaches (check_recover.cpp)
 *------------------------------------------------------------------------*/

// The one sector no chain holds yet that can continue a chain of ucType
// (and, for a file, of ulNumber) at ulIndex: ZEM_NONE when there is none,
// or more than one.
uint32_t ulContinuation(ZEMCheckWork* pstWork, uint8_t ucType, uint32_t ulNumber, uint32_t ulIndex);
// Forget the searches and pieces of the last pass.
void vRecoverReset(ZEMCheckWork* pstWork);
// After the tree walk: gather the orphan chains into pieces, claim and
// relink those that hold data (and take their numbers in the kept FFN
// table); true when one of them is to be entered in /lost+found.
bool bClaimOrphans(ZEMCheckWork* pstWork);
// Once the FFN table is written: enter the claimed pieces in /lost+found,
// made when missing. The tree must then be walked again.
void vEnterOrphans(ZEMCheckWork* pstWork);

/*--------------------------------------------------------------------------
 * Phases over the tree (check_tree.cpp)
 *------------------------------------------------------------------------*/

// Forget the chain searches of the last check.
void vTreeReset(ZEMCheckWork* pstWork);
// Phase 4: the tree depth first from the root; false when it is nested
// deeper than the stack holds.
bool bWalkTree(ZEMCheckWork* pstWork);

}  // namespace zemcheck
