// ZEM integrity check and repair. See zem_check.h for what is reported and
// what repair changes.
//
// The check runs in phases over fixed tables, one entry per sector:
//   1. every sector is read once: its type (or that it has none), and
//      whether a free sector is really erased;
//   2. the descriptor in sector 0 is checked against the layout on the
//      media (FFN table from sector 1 on, the root directory after it);
//   3. the FFN table's headers are checked and its bitmap kept in memory;
//   4. the directory tree is walked depth first from the root: each chain
//      is followed once and its sectors claimed, so a sector reached twice
//      is a loop or a cross-link; every entry is checked against its chain;
//      every number in use is looked up in the kept bitmap;
//   5. used sectors that no chain claimed are orphans; changed FFN sectors
//      are written back.
// Each sector is read a few times at most (once in phase 1, once by its
// chain, directory sectors twice more for their entries and subdirectories,
// and once more per subdirectory): the cost is linear in the store.
//
// When recovering, the sectors that phase 4 left on no chain are gathered
// into pieces before phase 5 and entered in /lost+found after it; a second
// pass, which recovers nothing more, then checks what they hold.
//
// This file runs the phases over the work record; the layout's phases (1,
// 2, 3 and 5) are in check_layout.cpp, the tree's (4) in check_tree.cpp,
// the recovery (joins of cut chains, and the pieces) in check_recover.cpp,
// the finding lines and their paths in check_report.cpp.
#include "check_internal.h"

#include <cstring>

#include "zem.h"
#include "zem_sim.h"

namespace zemcheck {

/*--------------------------------------------------------------------------
 * Small helpers
 *------------------------------------------------------------------------*/

bool bAllErased(const uint8_t* puc, size_t n) {
  // Eight bytes at a time: every free sector is looked at whole, and byte
  // by byte that was nearly half of a check of a half-empty volume.
  static_assert(ZEM_ERASED == 0xFF);
  size_t i = 0;
  for (; i + sizeof(uint64_t) <= n; i += sizeof(uint64_t)) {
    uint64_t ull;
    memcpy(&ull, puc + i, sizeof ull);
    if (ull != ~uint64_t{0}) return false;
  }
  for (; i < n; ++i)
    if (puc[i] != ZEM_ERASED) return false;
  return true;
}

namespace {

bool bFillerErased(const ZEMSector& st) { return bAllErased(st.stHeader.aucFiller, sizeof st.stHeader.aucFiller); }

}  // namespace

void vWrite(ZEMCheckWork* pstWork, const ZEMSector& st, uint32_t ulSector) {
  if (pstWork->stRun.bRepair) vZEMWriteSector(pstWork->pstVol, &st, ulSector);
}

bool bMendFiller(ZEMCheckWork* pstWork, ZEMSector* pst, uint32_t ulSector, const char* pcWhat) {
  if (bFillerErased(*pst)) return false;
  vProblem(pstWork, ulSector, pcWhat, "header filler bytes are not 0xFF");
  if (!pstWork->stRun.bRepair) return false;
  memset(pst->stHeader.aucFiller, ZEM_ERASED, sizeof pst->stHeader.aucFiller);
  vRepaired(pstWork, ulSector, pcWhat, "filler bytes set to 0xFF");
  return true;
}

// Sectors a file of that length occupies: one at least, as a file is made
// with its first sector.
uint32_t ulSectorsFor(uint32_t ulLength) {
  if (ulLength == 0) return 1;
  return static_cast<uint32_t>((static_cast<uint64_t>(ulLength) + ZEM_PAYLOAD_SIZE - 1) / ZEM_PAYLOAD_SIZE);
}

// The length repair gives a file whose chain of ulSectors sectors does not
// fit its entry's length. Every sector but the last of a chain written by
// the file system is full, so the chain holds at least (ulSectors - 1) * 496
// bytes, and at most ulSectors * 496. How many of the last sector's bytes
// are data cannot be known: 0xFF is the erased fill, but it may as well be
// data. So the length is set to the whole chain, ulSectors * 496: no stored
// byte is lost, at the price of up to 495 bytes of 0xFF behind the real
// end. This is exact for a chain cut before a bad link (the sector before
// that link was full), and for a file left open by a program that died
// (entry length 0, chain longer) it gives back everything written, which
// the user can trim. Shortening the chain to the entry's length instead
// would throw written data away.
uint32_t ulRepairLength(uint32_t ulSectors) { return ulSectors * ZEM_PAYLOAD_SIZE; }

// The length a file has for the check: the entry's, or, while the file is
// open in the open-file table, what its slot holds (close brings it there).
uint32_t ulLengthOf(ZEMCheckWork* pstWork, const ZEMDirEntry& e, uint32_t ulDir, bool* pbOpen) {
  uint32_t ulLength = e.ulLength;
  *pbOpen = false;
  for (const ZEMFile& f : pstWork->pstVol->stFiles) {
    if (f.ulStartSector != e.ulStartSector || f.ulFileNumber != e.ulFileNumber || f.ulDirSector != ulDir) continue;
    if (!*pbOpen || f.ulLength > ulLength) ulLength = f.ulLength;
    *pbOpen = true;
  }
  return ulLength;
}

namespace {

bool bAnyFileOpen(ZEMCheckWork* pstWork) {
  for (const ZEMFile& f : pstWork->pstVol->stFiles)
    if (f.ulStartSector != ZEM_NONE) return true;
  return false;
}

}  // namespace

bool bNameIs(const ZEMDirEntry& e, const char* pcName) {
  size_t uLen = strnlen(e.acName, sizeof e.acName);
  return strlen(pcName) == uLen && memcmp(e.acName, pcName, uLen) == 0;
}

}  // namespace zemcheck

using namespace zemcheck;

/*--------------------------------------------------------------------------
 * Start and end
 *------------------------------------------------------------------------*/

namespace {

// False when the store cannot be judged; the verdict then says why.
bool bStart(ZEMCheckWork* pstWork) {
  ZEMCheckResult& r = pstWork->stRun.stResult;
  if (pstWork->pstVol->pstStore->ucZEMMemState != 1 || pstWork->pstVol->pstStore->ulNumSectors == 0) {
    r.ucVerdict = ZEM_CHECK_NOT_ZEM;
    if (pstWork->stRun.pOut)
      fprintf(pstWork->stRun.pOut, "not a ZEM image: the store %s\n",
              pstWork->pstVol->pstStore->ucZEMMemState != 1 ? "is closed" : "has no sectors");
    return false;
  }
  if (pstWork->pstVol->pstStore->ulNumSectors > ZEM_CHECK_MAX_SECTORS) {
    r.ucVerdict = ZEM_CHECK_UNCHECKABLE;
    if (pstWork->stRun.pOut)
      fprintf(pstWork->stRun.pOut, "not checkable: the store has %u sectors, more than %u\n",
              pstWork->pstVol->pstStore->ulNumSectors, ZEM_CHECK_MAX_SECTORS);
    return false;
  }
  ZEMSector st;
  vZEMReadSector(pstWork->pstVol, &st, 0);
  if (!bZEMIsVolume(&st)) {
    r.ucVerdict = ZEM_CHECK_NOT_ZEM;
    if (pstWork->stRun.pOut)
      fprintf(pstWork->stRun.pOut, "not a ZEM image: sector 0 %s\n",
              st.stHeader.ucType != SECTOR_SYSTEM_INFO ? "is no system info sector"
                                                       : "holds no descriptor that formatting writes");
    return false;
  }
  pstWork->stRun.ulSectors = pstWork->pstVol->pstStore->ulNumSectors;
  return true;
}

// An image shorter than its descriptor counts lacks sectors at its end;
// repair adds them erased, which is what they were before anything used
// them, and loses nothing. The check then goes on over the whole volume.
void vCheckImageLength(ZEMCheckWork* pstWork) {
  ZEMSector st;
  vZEMReadSector(pstWork->pstVol, &st, 0);
  uint32_t ulCounted = ulZEMVolumeSectors(&st);
  if (ulCounted <= pstWork->stRun.ulSectors) return;
  vProblem(pstWork, 0, "descriptor", "the image has %u sectors, the descriptor counts %u: sectors %u..%u are missing",
           pstWork->stRun.ulSectors, ulCounted, pstWork->stRun.ulSectors, ulCounted - 1);
  if (!pstWork->stRun.bRepair || ulCounted > ZEM_CHECK_MAX_SECTORS || !bZEMSimExtend(pstWork->pstVol->pstStore, ulCounted)) return;
  vRepaired(pstWork, 0, "descriptor", "image extended by %u erased sectors to %u", ulCounted - pstWork->stRun.ulSectors,
            ulCounted);
  pstWork->stRun.ulSectors = ulCounted;
}

void vCountClasses(ZEMCheckWork* pstWork) {
  ZEMCheckResult& r = pstWork->stRun.stResult;
  for (uint32_t s = 0; s < pstWork->stRun.ulSectors; ++s)
    ++r.aulClass[ucZEMCheckSectorClass(pstWork->pstVol, pstWork, s)];
}

// Everything after the sector scan; false when the store turned out to be
// beyond the check's tables. *pbAgain is set when orphans were entered in
// /lost+found, so that the tree must be walked again to take them in.
bool bJudge(ZEMCheckWork* pstWork, bool* pbAgain) {
  if (!bCheckDescriptor(pstWork)) return true;
  if (!bCheckFFN(pstWork)) return false;
  vFindProofs(pstWork);
  if (!bWalkTree(pstWork)) return false;
  bool bEnter = pstWork->stRun.bRecover && bClaimOrphans(pstWork);
  vCheckOrphans(pstWork);
  vFinishFFN(pstWork);
  if (bEnter) vEnterOrphans(pstWork);
  *pbAgain = bEnter;
  return true;
}

// One pass over the whole store; false when it is beyond the tables.
bool bPass(ZEMCheckWork* pstWork, bool* pbAgain) {
  vTreeReset(pstWork);
  vRecoverReset(pstWork);
  pstWork->ulCheckedSectors = 0;
  vRunsReset(pstWork);
  ZEMCheckResult& r = pstWork->stRun.stResult;
  r.ulFiles = r.ulDirectories = r.ulNumbers = r.ulNumbersFree = 0;
  memset(r.aulClass, 0, sizeof r.aulClass);
  vScanSectors(pstWork);
  pstWork->ulCheckedSectors = pstWork->stRun.ulSectors;
  bool bJudged = bJudge(pstWork, pbAgain);
  vCountClasses(pstWork);
  return bJudged;
}

}  // namespace

ZEMCheckResult stZEMCheckVolume(ZEMVolume* pstVol, ZEMCheckWork* pstWork, FILE* pOut, uint16_t bRepair) {
  pstWork->pstVol = pstVol;
  pstWork->stRun = CheckRun{};
  pstWork->stRun.pOut = pOut;
  pstWork->ulCheckedSectors = 0;
  vRunsReset(pstWork);
  if (!bStart(pstWork)) return pstWork->stRun.stResult;
  pstWork->stRun.bRepair = bRepair != 0;
  if (pstWork->stRun.bRepair && bAnyFileOpen(pstWork)) {
    vWarning(pstWork, ZEM_NONE, nullptr, "files are open: nothing is repaired");
    pstWork->stRun.bRepair = false;
  }
  pstWork->stRun.bRecover = pstWork->stRun.bRepair && bRepair != ZEM_REPAIR_DISCARD;
  ZEMCheckResult& r = pstWork->stRun.stResult;
  vCheckImageLength(pstWork);
  r.ulSectors = pstWork->stRun.ulSectors;
  bool bAgain = false;
  bool bJudged = bPass(pstWork, &bAgain);
  // What was entered in /lost+found is taken in by a second walk, which
  // mends what lies in it and recovers nothing more.
  pstWork->stRun.bRecover = false;
  if (bJudged && bAgain) bJudged = bPass(pstWork, &bAgain);
  if (!bJudged) r.ucVerdict = ZEM_CHECK_UNCHECKABLE;
  else r.ucVerdict = r.ulProblems > 0 ? ZEM_CHECK_PROBLEMS : ZEM_CHECK_SOUND;
  if (r.ulRepairs > 0) vZEMLoadFS(pstWork->pstVol);
  return r;
}

uint8_t ucZEMCheckSectorClass(const ZEMVolume* pstVol, const ZEMCheckWork* pstWork, uint32_t ulSector) {
  if (pstVol != pstWork->pstVol) return ZEM_CLASS_NONE;
  if (ulSector >= pstWork->ulCheckedSectors) return ZEM_CLASS_NONE;
  uint8_t ucState = pstWork->aucState[ulSector];
  if (ucState & (FLAG_DAMAGED | FLAG_UNKNOWN)) return ZEM_CLASS_DAMAGED;
  return ucState & CLASS_MASK;
}

uint32_t ulZEMCheckHeaderFields(const ZEMVolume* pstVol, const ZEMCheckWork* pstWork, ZEMCheckHeaderFields* pstFields) {
  pstFields->pucType = pstWork->aucTypeOf;
  pstFields->pulFileNumber = pstWork->aulNumberOf;
  pstFields->pulIndex = pstWork->aulIndexOf;
  pstFields->pulNextSector = pstWork->aulNextOf;
  return pstVol == pstWork->pstVol ? pstWork->ulCheckedSectors : 0;
}
