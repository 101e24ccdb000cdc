// ZEM integrity check, the headers' evidence: every file sector's header
// names its file number and its place in the chain. When, for one number,
// the file sectors hold exactly one sector for each index from 0 to the
// last, and an entry of that number has the length that count of sectors
// holds, those headers prove the chain whatever its links say: one wrong
// link, or two sectors that changed places, leaves every header as it was.
// The walk then follows the proof, and repair sets the links by it. Where
// two sectors claim one place, or a place is missing, nothing is proven and
// the links are followed as before.
//
// A directory's later sectors carry the numbers of the entries that grew
// it, not the directory's own, so only files are proven; what a proof
// shows about a link (that it is wrong) is what directories gain from it.
#include "check_internal.h"

#include <algorithm>
#include <cstring>

#include "zem.h"

namespace zemcheck {

namespace {

bool bBefore(ZEMCheckWork* pstWork, uint32_t a, uint32_t b) {
  if (pstWork->aulNumberOf[a] != pstWork->aulNumberOf[b]) return pstWork->aulNumberOf[a] < pstWork->aulNumberOf[b];
  if (pstWork->aulIndexOf[a] != pstWork->aulIndexOf[b]) return pstWork->aulIndexOf[a] < pstWork->aulIndexOf[b];
  return a < b;
}

// The first place in aulByNumber at or after (ulNumber, ulIndex).
uint32_t ulLowerBound(ZEMCheckWork* pstWork, uint32_t ulNumber, uint32_t ulIndex) {
  uint32_t lo = 0, hi = pstWork->ulByNumber;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    uint32_t s = pstWork->aulByNumber[mid];
    bool bLess =
        pstWork->aulNumberOf[s] != ulNumber ? pstWork->aulNumberOf[s] < ulNumber : pstWork->aulIndexOf[s] < ulIndex;
    if (bLess) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// The sectors of a number: *pulFirst is where they begin in aulByNumber;
// gives how many there are.
uint32_t ulGroupOf(ZEMCheckWork* pstWork, uint32_t ulNumber, uint32_t* pulFirst) {
  uint32_t lo = ulLowerBound(pstWork, ulNumber, 0);
  uint32_t hi = lo;
  while (hi < pstWork->ulByNumber && pstWork->aulNumberOf[pstWork->aulByNumber[hi]] == ulNumber) ++hi;
  *pulFirst = lo;
  return hi - lo;
}

// An entry of a file of that number and length: its group is proven when
// it holds exactly one sector for each of the places the length needs.
void vAgree(ZEMCheckWork* pstWork, uint32_t ulNumber, uint32_t ulLength) {
  uint32_t ulFirst = 0;
  uint32_t n = ulGroupOf(pstWork, ulNumber, &ulFirst);
  if (n == 0 || n != ulSectorsFor(ulLength) || bBit(pstWork->aucProven, pstWork->aulByNumber[ulFirst])) return;
  for (uint32_t k = 0; k < n; ++k)
    if (pstWork->aulIndexOf[pstWork->aulByNumber[ulFirst + k]] != k) return;
  for (uint32_t k = 0; k < n; ++k) vSetBit(pstWork->aucProven, pstWork->aulByNumber[ulFirst + k]);
}

// A link a proof shows wrong names no sector; the sector it should name is
// named. Joins of other chains go by who is named.
void vRecountNames(ZEMCheckWork* pstWork, uint32_t ulFirst, uint32_t n) {
  for (uint32_t k = 0; k < n; ++k) {
    uint32_t s = pstWork->aulByNumber[ulFirst + k];
    uint32_t ulWant = k + 1 < n ? pstWork->aulByNumber[ulFirst + k + 1] : ZEM_NONE;
    uint32_t ulHas = pstWork->aulNextOf[s];
    if (ulHas == ulWant) continue;
    if (ulHas < pstWork->stRun.ulSectors && pstWork->aucNamed[ulHas] > 0 && pstWork->aucNamed[ulHas] < NAMED_MANY)
      --pstWork->aucNamed[ulHas];
    if (ulWant != ZEM_NONE && pstWork->aucNamed[ulWant] < NAMED_MANY) ++pstWork->aucNamed[ulWant];
  }
}

}  // namespace

void vFindProofs(ZEMCheckWork* pstWork) {
  memset(pstWork->aucProven, 0, (pstWork->stRun.ulSectors + 7) / 8);
  pstWork->ulByNumber = 0;
  // A volume whose files were each written in one go, in the order their
  // numbers were taken, holds its file sectors in that order already: the
  // sort, most of this phase's time on a full volume, is then skipped.
  bool bInOrder = true;
  for (uint32_t s = 0; s < pstWork->stRun.ulSectors; ++s) {
    if (ucClassOf(pstWork, s) != ZEM_CLASS_FILE) continue;
    if (pstWork->ulByNumber > 0 && bInOrder) bInOrder = bBefore(pstWork, pstWork->aulByNumber[pstWork->ulByNumber - 1], s);
    pstWork->aulByNumber[pstWork->ulByNumber++] = s;
  }
  if (!bInOrder)
    std::sort(pstWork->aulByNumber, pstWork->aulByNumber + pstWork->ulByNumber,
              [pstWork](uint32_t a, uint32_t b) { return bBefore(pstWork, a, b); });
  // Every file entry of every directory sector, reached or not, is
  // evidence of its number's length.
  ZEMSector st;
  for (uint32_t s = 0; s < pstWork->stRun.ulSectors; ++s) {
    if (ucClassOf(pstWork, s) != ZEM_CLASS_DIRECTORY) continue;
    for (const ZEMDirEntry& e : pstZEMLookAt(pstWork->pstVol, s, &st)->astEntries)
      if (e.ucType == SECTOR_FILE) vAgree(pstWork, e.ulFileNumber, e.ulLength);
  }
  for (uint32_t i = 0; i < pstWork->ulByNumber;) {
    uint32_t ulFirst = 0;
    uint32_t n = ulGroupOf(pstWork, pstWork->aulNumberOf[pstWork->aulByNumber[i]], &ulFirst);
    if (bBit(pstWork->aucProven, pstWork->aulByNumber[ulFirst])) vRecountNames(pstWork, ulFirst, n);
    i = ulFirst + n;
  }
}

bool bProven(ZEMCheckWork* pstWork, uint32_t s) { return s < pstWork->stRun.ulSectors && bBit(pstWork->aucProven, s); }

uint32_t ulProvenGroup(ZEMCheckWork* pstWork, uint32_t ulNumber, uint32_t* pulFirst) {
  uint32_t n = ulGroupOf(pstWork, ulNumber, pulFirst);
  return n > 0 && bBit(pstWork->aucProven, pstWork->aulByNumber[*pulFirst]) ? n : 0;
}

uint32_t ulProvenAt(ZEMCheckWork* pstWork, uint32_t ulNumber, uint32_t ulIndex) {
  uint32_t i = ulLowerBound(pstWork, ulNumber, ulIndex);
  if (i >= pstWork->ulByNumber) return ZEM_NONE;
  uint32_t s = pstWork->aulByNumber[i];
  if (pstWork->aulNumberOf[s] != ulNumber || pstWork->aulIndexOf[s] != ulIndex || !bBit(pstWork->aucProven, s))
    return ZEM_NONE;
  return s;
}

uint32_t ulProvenNext(ZEMCheckWork* pstWork, uint32_t s) {
  if (!bProven(pstWork, s)) return ZEM_NONE;
  return ulProvenAt(pstWork, pstWork->aulNumberOf[s], pstWork->aulIndexOf[s] + 1);
}

bool bPlaceClaimed(ZEMCheckWork* pstWork, uint32_t ulNumber, uint32_t ulIndex, uint32_t ulBesides) {
  for (uint32_t i = ulLowerBound(pstWork, ulNumber, ulIndex); i < pstWork->ulByNumber; ++i) {
    uint32_t s = pstWork->aulByNumber[i];
    if (pstWork->aulNumberOf[s] != ulNumber || pstWork->aulIndexOf[s] != ulIndex) return false;
    if (s != ulBesides && pstWork->aulOwner[s] == ZEM_NONE && ucClassOf(pstWork, s) == ZEM_CLASS_FILE) return true;
  }
  return false;
}

uint32_t ulCopyOf(ZEMCheckWork* pstWork, uint32_t ulSector, const ZEMSector& st) {
  ZEMSector stOther;
  for (uint32_t i = ulLowerBound(pstWork, pstWork->aulNumberOf[ulSector], pstWork->aulIndexOf[ulSector]);
       i < pstWork->ulByNumber; ++i) {
    uint32_t s = pstWork->aulByNumber[i];
    if (pstWork->aulNumberOf[s] != pstWork->aulNumberOf[ulSector] ||
        pstWork->aulIndexOf[s] != pstWork->aulIndexOf[ulSector])
      break;
    if (s == ulSector) continue;
    vZEMReadSector(pstWork->pstVol, &stOther, s);
    if (memcmp(&stOther, &st, sizeof st) == 0) return s;
  }
  return ZEM_NONE;
}

}  // namespace zemcheck
