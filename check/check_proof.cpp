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

uint32_t aulNextOf[ZEM_CHECK_MAX_SECTORS];

namespace {

// The file sectors of the store, ordered by file number, then index, then
// sector: the sectors of one number lie side by side, in chain order.
uint32_t aulByNumber[ZEM_CHECK_MAX_SECTORS];
uint32_t ulByNumber = 0;
// One bit per sector: on a chain its headers prove.
uint8_t aucProven[ZEM_CHECK_MAX_SECTORS / 8];

bool bBefore(uint32_t a, uint32_t b) {
  if (aulNumberOf[a] != aulNumberOf[b]) return aulNumberOf[a] < aulNumberOf[b];
  if (aulIndexOf[a] != aulIndexOf[b]) return aulIndexOf[a] < aulIndexOf[b];
  return a < b;
}

// The first place in aulByNumber at or after (ulNumber, ulIndex).
uint32_t ulLowerBound(uint32_t ulNumber, uint32_t ulIndex) {
  uint32_t lo = 0, hi = ulByNumber;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    uint32_t s = aulByNumber[mid];
    bool bLess = aulNumberOf[s] != ulNumber ? aulNumberOf[s] < ulNumber : aulIndexOf[s] < ulIndex;
    if (bLess) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// The sectors of a number: *pulFirst is where they begin in aulByNumber;
// gives how many there are.
uint32_t ulGroupOf(uint32_t ulNumber, uint32_t* pulFirst) {
  uint32_t lo = ulLowerBound(ulNumber, 0);
  uint32_t hi = lo;
  while (hi < ulByNumber && aulNumberOf[aulByNumber[hi]] == ulNumber) ++hi;
  *pulFirst = lo;
  return hi - lo;
}

// An entry of a file of that number and length: its group is proven when
// it holds exactly one sector for each of the places the length needs.
void vAgree(uint32_t ulNumber, uint32_t ulLength) {
  uint32_t ulFirst = 0;
  uint32_t n = ulGroupOf(ulNumber, &ulFirst);
  if (n == 0 || n != ulSectorsFor(ulLength) || bBit(aucProven, aulByNumber[ulFirst])) return;
  for (uint32_t k = 0; k < n; ++k)
    if (aulIndexOf[aulByNumber[ulFirst + k]] != k) return;
  for (uint32_t k = 0; k < n; ++k) vSetBit(aucProven, aulByNumber[ulFirst + k]);
}

// A link a proof shows wrong names no sector; the sector it should name is
// named. Joins of other chains go by who is named.
void vRecountNames(uint32_t ulFirst, uint32_t n) {
  for (uint32_t k = 0; k < n; ++k) {
    uint32_t s = aulByNumber[ulFirst + k];
    uint32_t ulWant = k + 1 < n ? aulByNumber[ulFirst + k + 1] : ZEM_NONE;
    uint32_t ulHas = aulNextOf[s];
    if (ulHas == ulWant) continue;
    if (ulHas < stRun.ulSectors && aucNamed[ulHas] > 0 && aucNamed[ulHas] < NAMED_MANY) --aucNamed[ulHas];
    if (ulWant != ZEM_NONE && aucNamed[ulWant] < NAMED_MANY) ++aucNamed[ulWant];
  }
}

}  // namespace

void vFindProofs() {
  memset(aucProven, 0, (stRun.ulSectors + 7) / 8);
  ulByNumber = 0;
  for (uint32_t s = 0; s < stRun.ulSectors; ++s)
    if (ucClassOf(s) == ZEM_CLASS_FILE) aulByNumber[ulByNumber++] = s;
  std::sort(aulByNumber, aulByNumber + ulByNumber, bBefore);
  // Every file entry of every directory sector, reached or not, is
  // evidence of its number's length.
  ZEMSector st;
  for (uint32_t s = 0; s < stRun.ulSectors; ++s) {
    if (ucClassOf(s) != ZEM_CLASS_DIRECTORY) continue;
    vZEMReadSector(&stZEMTheVolume, &st, s);
    for (const ZEMDirEntry& e : st.astEntries)
      if (e.ucType == SECTOR_FILE) vAgree(e.ulFileNumber, e.ulLength);
  }
  for (uint32_t i = 0; i < ulByNumber;) {
    uint32_t ulFirst = 0;
    uint32_t n = ulGroupOf(aulNumberOf[aulByNumber[i]], &ulFirst);
    if (bBit(aucProven, aulByNumber[ulFirst])) vRecountNames(ulFirst, n);
    i = ulFirst + n;
  }
}

bool bProven(uint32_t s) { return s < stRun.ulSectors && bBit(aucProven, s); }

uint32_t ulProvenSectors(uint32_t ulNumber) {
  uint32_t ulFirst = 0;
  uint32_t n = ulGroupOf(ulNumber, &ulFirst);
  return n > 0 && bBit(aucProven, aulByNumber[ulFirst]) ? n : 0;
}

uint32_t ulProvenAt(uint32_t ulNumber, uint32_t ulIndex) {
  uint32_t i = ulLowerBound(ulNumber, ulIndex);
  if (i >= ulByNumber) return ZEM_NONE;
  uint32_t s = aulByNumber[i];
  if (aulNumberOf[s] != ulNumber || aulIndexOf[s] != ulIndex || !bBit(aucProven, s)) return ZEM_NONE;
  return s;
}

uint32_t ulProvenNext(uint32_t s) {
  if (!bProven(s)) return ZEM_NONE;
  return ulProvenAt(aulNumberOf[s], aulIndexOf[s] + 1);
}

bool bPlaceClaimed(uint32_t ulNumber, uint32_t ulIndex, uint32_t ulBesides) {
  for (uint32_t i = ulLowerBound(ulNumber, ulIndex); i < ulByNumber; ++i) {
    uint32_t s = aulByNumber[i];
    if (aulNumberOf[s] != ulNumber || aulIndexOf[s] != ulIndex) return false;
    if (s != ulBesides && aulOwner[s] == ZEM_NONE && ucClassOf(s) == ZEM_CLASS_FILE) return true;
  }
  return false;
}

uint32_t ulCopyOf(uint32_t ulSector, const ZEMSector& st) {
  ZEMSector stOther;
  for (uint32_t i = ulLowerBound(aulNumberOf[ulSector], aulIndexOf[ulSector]); i < ulByNumber; ++i) {
    uint32_t s = aulByNumber[i];
    if (aulNumberOf[s] != aulNumberOf[ulSector] || aulIndexOf[s] != aulIndexOf[ulSector]) break;
    if (s == ulSector) continue;
    vZEMReadSector(&stZEMTheVolume, &stOther, s);
    if (memcmp(&stOther, &st, sizeof st) == 0) return s;
  }
  return ZEM_NONE;
}

}  // namespace zemcheck
