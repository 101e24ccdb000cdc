// ZEM integrity check, the phases over the directory tree: chains, the
// entries of each directory, and the walk down from the root.
#include "check_internal.h"

#include <cstring>

#include "zem.h"
#include "zem_walk.h"

namespace zemcheck {

namespace {

/*--------------------------------------------------------------------------
 * Names seen in the directory in hand, for duplicates
 *------------------------------------------------------------------------*/

void vNamesReset(ZEMCheckWork* pstWork) {
  ++pstWork->ulNameGeneration;
  pstWork->ulNamesHeld = 0;
  pstWork->bNamesFull = false;
}

// 64-bit FNV-1a of the kind and the name: two names of one kind that hash
// alike are taken for equal, which for 64 bits never happens in practice.
uint64_t ullNameHash(uint8_t ucKind, const ZEMDirEntry& e) {
  constexpr uint64_t PRIME = 1099511628211ull;
  uint64_t h = (1469598103934665603ull ^ ucKind) * PRIME;
  size_t uLen = strnlen(e.acName, sizeof e.acName);
  for (size_t i = 0; i < uLen; ++i) h = (h ^ static_cast<uint8_t>(e.acName[i])) * PRIME;
  return h;
}

// True when a name of this kind was seen before in the directory; the name
// is remembered otherwise. *pbFull is set the first time the table cannot
// take more.
// The table is kept at most half full, so that a probe ends soon.
constexpr uint32_t NAME_LIMIT = NAME_SLOTS / 2;

bool bNameSeen(ZEMCheckWork* pstWork, uint8_t ucKind, const ZEMDirEntry& e, bool* pbFull) {
  uint64_t h = ullNameHash(ucKind, e);
  uint32_t i = static_cast<uint32_t>(h) & (NAME_SLOTS - 1);
  while (pstWork->aulNameGeneration[i] == pstWork->ulNameGeneration) {
    if (pstWork->aullNameHash[i] == h) return true;
    i = (i + 1) & (NAME_SLOTS - 1);
  }
  if (pstWork->ulNamesHeld >= NAME_LIMIT) {
    *pbFull = !pstWork->bNamesFull;
    pstWork->bNamesFull = true;
    return false;
  }
  pstWork->aulNameGeneration[i] = pstWork->ulNameGeneration;
  pstWork->aullNameHash[i] = h;
  ++pstWork->ulNamesHeld;
  return false;
}

/*--------------------------------------------------------------------------
 * Phase 4: chains
 *------------------------------------------------------------------------*/

// A file sector whose next sector is one of its file with the index after
// its own: the two agree on where it stands.
bool bIndexConfirmed(ZEMCheckWork* pstWork, const ZEMSector& st) {
  const ZEMSectorHeader& h = st.stHeader;
  uint32_t n = h.ulNextSector;
  if (n >= pstWork->stRun.ulSectors || ucClassOf(pstWork, n) != ZEM_CLASS_FILE || h.ulIndex == ZEM_NONE) return false;
  return pstWork->aulNumberOf[n] == h.ulFileNumber && pstWork->aulIndexOf[n] == h.ulIndex + 1;
}

// Why the link from a chain to ulNext is bad; null when it is not. stNext
// receives the sector when it could be judged by reading it.
const char* pcLinkFault(ZEMCheckWork* pstWork, uint32_t ulChain, uint32_t ulNext, ZEMSector* pstNext, uint8_t ucType,
                        uint32_t ulNumber, uint32_t ulIndex, char* pcText, size_t uText) {
  if (ulNext >= pstWork->stRun.ulSectors) {
    snprintf(pcText, uText, "link to sector %lld outside the store", llShow(ulNext));
  } else if (ucClassOf(pstWork, ulNext) == ZEM_CLASS_FREE) {
    snprintf(pcText, uText, "link to free sector %u", ulNext);
  } else if (pstWork->aulOwner[ulNext] == ulChain) {
    snprintf(pcText, uText, "link back to sector %u of its own chain (loop)", ulNext);
  } else if (pstWork->aulOwner[ulNext] != ZEM_NONE) {
    snprintf(pcText, uText, "link to sector %u on the chain that starts at sector %u (cross-linked)", ulNext,
             pstWork->aulOwner[ulNext]);
  } else {
    vZEMReadSector(pstWork->pstVol, pstNext, ulNext);
    const ZEMSectorHeader& h = pstNext->stHeader;
    // The walker's rule; a directory's later sectors carry the numbers of
    // the entries that grew it, so only the index tells whether the sector
    // is its own.
    switch (ucZEMChainFault(&h, ucType, ucType == SECTOR_FILE ? ulNumber : ZEM_NONE, ulIndex)) {
      case ZEM_WALK_GOING:
        return nullptr;
      case ZEM_WALK_NUMBER:
        snprintf(pcText, uText, "link to sector %u of file number %lld, expected %lld", ulNext,
                 llShow(h.ulFileNumber), llShow(ulNumber));
        break;
      case ZEM_WALK_INDEX:
        // A file's own sector by type and number, on no other chain: its
        // index is reported and mended by bMendIndex, the chain goes on;
        // unless the headers confirm its index, or another sector claims
        // the place: then the link skipped that sector.
        // A sector that equals another of its number and index byte for
        // byte is a copy over this place: its index is no damage.
        // So is one whose own next sector carries the index after its own:
        // its neighbour confirms its place, and the link skipped to it.
        if (ucType == SECTOR_FILE && !bProven(pstWork, ulNext) && !bPlaceClaimed(pstWork, ulNumber, ulIndex, ulNext)) {
          uint32_t ulCopy = ulCopyOf(pstWork, ulNext, *pstNext);
          if (ulCopy == ZEM_NONE && !bIndexConfirmed(pstWork, *pstNext)) return nullptr;
          if (ulCopy == ZEM_NONE) {
            snprintf(pcText, uText, "link to sector %u with index %lld, expected %u; its next sector has index %lld",
                     ulNext, llShow(h.ulIndex), ulIndex, llShow(h.ulIndex + 1));
            break;
          }
          snprintf(pcText, uText, "link to sector %u with index %lld, expected %u; it is a copy of sector %u", ulNext,
                   llShow(h.ulIndex), ulIndex, ulCopy);
          break;
        }
        snprintf(pcText, uText, "link to sector %u with index %lld, expected %u", ulNext, llShow(h.ulIndex),
                 ulIndex);
        break;
      default:
        snprintf(pcText, uText, "link to sector %u of type %s, expected %s", ulNext, stTypeText(h.ucType).ac,
                 stTypeText(ucType).ac);
        break;
    }
  }
  return pcText;
}

// A sector of a file chain with the file's type and number whose index is
// off: it is the file's, reached by the file's own link, so it gets its
// place's index.
bool bMendIndex(ZEMCheckWork* pstWork, ZEMSector* pst, uint32_t s, uint32_t ulIndex, const char* pcWhat) {
  if (pst->stHeader.ulIndex == ulIndex) return false;
  vProblem(pstWork, s, pcWhat, "index %lld, expected %u", llShow(pst->stHeader.ulIndex), ulIndex);
  if (!pstWork->stRun.bRepair) return false;
  pst->stHeader.ulIndex = ulIndex;
  vRepaired(pstWork, s, pcWhat, "index set to %u", ulIndex);
  return true;
}

// The sector a chain's link names, unclaimed and named by that link alone,
// that carries the chain's number and next index but a damaged type byte
// (or, in a file, a damaged number): it is the chain's, and gets the field
// back. For a directory, whose later sectors carry other numbers, its
// payload must read as slots. *pstNext holds the sector, mended, after.
bool bRestoreLinked(ZEMCheckWork* pstWork, ZEMSector* pstNext, uint32_t ulNext, uint8_t ucType, uint32_t ulNumber,
                    uint32_t ulIndex, const char* pcWhat) {
  if (ulNext >= pstWork->stRun.ulSectors || pstWork->aulOwner[ulNext] != ZEM_NONE || pstWork->aucNamed[ulNext] != 1)
    return false;
  // The headers of another chain confirm its fields.
  if (bProven(pstWork, ulNext)) return false;
  vZEMReadSector(pstWork->pstVol, pstNext, ulNext);
  ZEMSectorHeader& h = pstNext->stHeader;
  if (h.ulIndex != ulIndex) return false;
  bool bType = h.ucType != ucType;
  bool bNumber = ucType == SECTOR_FILE && h.ulFileNumber != ulNumber;
  if (bType == bNumber) return false;  // nothing off, or more than one field
  if (bType && ucType == SECTOR_DIRECTORY && !bDirectoryPayload(*pstNext)) return false;
  if (bType) {
    vProblem(pstWork, ulNext, pcWhat, "type %s, expected %s: the chain links here, and number and index fit",
             stTypeText(h.ucType).ac, stTypeText(ucType).ac);
    h.ucType = ucType;
    if (pstWork->stRun.bRepair) vRepaired(pstWork, ulNext, pcWhat, "type set to %s", stTypeText(ucType).ac);
  } else {
    vProblem(pstWork, ulNext, pcWhat, "file number %lld, expected %u: the chain links here, and type and index fit",
             llShow(h.ulFileNumber), ulNumber);
    h.ulFileNumber = ulNumber;
    if (pstWork->stRun.bRepair) vRepaired(pstWork, ulNext, pcWhat, "file number set to %u", ulNumber);
  }
  vSetClass(pstWork, ulNext, ucType);
  vWrite(pstWork, *pstNext, ulNext);
  ++pstWork->stRun.stResult.ulRestored;
  return true;
}

// A directory's first sector holds its ".." in slot 0: the one mark that
// tells a directory's first sector from a file's, whose payload is data.
bool bHoldsParentLink(const ZEMSector& st) {
  const ZEMDirEntry& e = st.astEntries[0];
  return e.ucType == SECTOR_DIRECTORY && bNameIs(e, "..");
}

// Searches for a directory sector that claims a place; each is a pass over
// the tables, so a store full of damaged directories stays linear.
constexpr uint32_t MAX_PLACE_SEARCHES = 64;

// Another directory sector than ulBesides, on no chain, carries ulIndex and
// is named by no link but maybe its own: the place's sector lies there (as
// after two sectors of one directory changed places), or the search budget
// is spent. Sectors of other directories are named by their own links.
bool bDirPlaceClaimed(ZEMCheckWork* pstWork, uint32_t ulIndex, uint32_t ulBesides) {
  if (pstWork->ulPlaceSearches >= MAX_PLACE_SEARCHES) return true;
  ++pstWork->ulPlaceSearches;
  for (uint32_t s = 0; s < pstWork->stRun.ulSectors; ++s) {
    if (s == ulBesides || pstWork->aulOwner[s] != ZEM_NONE || ucClassOf(pstWork, s) != ZEM_CLASS_DIRECTORY) continue;
    if (pstWork->aulIndexOf[s] != ulIndex) continue;
    if (pstWork->aucNamed[s] == 0 || (pstWork->aucNamed[s] == 1 && pstWork->aulNextOf[s] == s)) return true;
  }
  return false;
}

// A directory's later sector that the directory's link names, on no chain
// and named by that link alone, whose index alone is off: its payload reads
// as slots, its number is that of the entry in its slot 0 (the one that
// grew it) or that slot is free, it holds no ".." in slot 0 as a first
// sector does, and it links to the end or to a directory sector with the
// index after its place. It gets its place's index back.
bool bMendDirIndex(ZEMCheckWork* pstWork, ZEMSector* pstNext, uint32_t ulNext, uint32_t ulIndex, const char* pcWhat) {
  if (ulNext >= pstWork->stRun.ulSectors || pstWork->aulOwner[ulNext] != ZEM_NONE || pstWork->aucNamed[ulNext] != 1)
    return false;
  if (ucClassOf(pstWork, ulNext) != ZEM_CLASS_DIRECTORY) return false;
  vZEMReadSector(pstWork->pstVol, pstNext, ulNext);
  ZEMSectorHeader& h = pstNext->stHeader;
  const ZEMDirEntry& e = pstNext->astEntries[0];
  if (h.ucType != SECTOR_DIRECTORY || h.ulIndex == ulIndex || !bDirectoryPayload(*pstNext)) return false;
  if ((e.ucType != SECTOR_FREE && e.ulFileNumber != h.ulFileNumber) || bHoldsParentLink(*pstNext)) return false;
  uint32_t n = h.ulNextSector;
  bool bNextFits = n == ZEM_NONE || (n < pstWork->stRun.ulSectors && ucClassOf(pstWork, n) == ZEM_CLASS_DIRECTORY &&
                                     pstWork->aulOwner[n] == ZEM_NONE && pstWork->aulIndexOf[n] == ulIndex + 1);
  if (!bNextFits || bDirPlaceClaimed(pstWork, ulIndex, ulNext)) return false;
  vProblem(pstWork, ulNext, pcWhat,
           "index %lld, expected %u: the chain links here, and type, slots and the next sector fit", llShow(h.ulIndex),
           ulIndex);
  h.ulIndex = ulIndex;
  if (pstWork->stRun.bRepair) vRepaired(pstWork, ulNext, pcWhat, "index set to %u", ulIndex);
  vWrite(pstWork, *pstNext, ulNext);
  ++pstWork->stRun.stResult.ulRestored;
  return true;
}

// The file chain that the headers prove for an entry whose first sector is
// ulStart: its count of sectors, or 0 when they prove none for it (another
// first sector, another length, or a sector of it already on a chain).
uint32_t ulProvenFor(ZEMCheckWork* pstWork, uint32_t ulStart, uint32_t ulNumber, uint32_t ulLength) {
  uint32_t ulFirst = 0;
  uint32_t n = ulProvenGroup(pstWork, ulNumber, &ulFirst);
  if (n == 0 || n != ulSectorsFor(ulLength) || pstWork->aulByNumber[ulFirst] != ulStart) return 0;
  for (uint32_t k = 1; k < n; ++k)
    if (pstWork->aulOwner[pstWork->aulByNumber[ulFirst + k]] != ZEM_NONE) return 0;
  return n;
}

// The link of sector s (*pst) of a proven chain, at place k - 1, that names
// another sector than ulWant, the place k by the headers (ZEM_NONE past the
// last of its ulSectors): reported, and set to it when repairing.
void vSetProvenLink(ZEMCheckWork* pstWork, ZEMSector* pst, uint32_t s, uint32_t ulStart, uint32_t ulWant, uint32_t k,
                    uint32_t ulSectors, const char* pcWhat) {
  uint32_t ulNumber = pst->stHeader.ulFileNumber;
  uint32_t ulNext = pst->stHeader.ulNextSector;
  char acFault[160];
  ZEMSector stNext;
  const char* pcFault =
      pcLinkFault(pstWork, ulStart, ulNext, &stNext, SECTOR_FILE, ulNumber, k, acFault, sizeof acFault);
  if (pcFault == nullptr) {
    snprintf(acFault, sizeof acFault, "link to sector %lld", llShow(ulNext));
    pcFault = acFault;
  }
  // A link outside the store or to a free sector says itself that it is
  // wrong; any other is wrong by the headers' word.
  bool bPlain = ulNext >= pstWork->stRun.ulSectors || ucClassOf(pstWork, ulNext) == ZEM_CLASS_FREE;
  if (ulWant == ZEM_NONE || bPlain) vProblem(pstWork, s, pcWhat, "%s", pcFault);
  else
    vProblem(pstWork, s, pcWhat, "%s; the headers put index %u of file number %u at sector %u", pcFault, k, ulNumber,
             ulWant);
  if (ulWant != ZEM_NONE) ++pstWork->stRun.stResult.ulJoined;
  if (!pstWork->stRun.bRepair) return;
  pst->stHeader.ulNextSector = ulWant;
  vZEMWriteSector(pstWork->pstVol, pst, s);
  if (ulWant == ZEM_NONE)
    vRepaired(pstWork, s, pcWhat, "chain ends at sector %u: it keeps %u sector%s, %u bytes", s, ulSectors,
              ulSectors == 1 ? "" : "s", ulSectors * ZEM_PAYLOAD_SIZE);
  else vRepaired(pstWork, s, pcWhat, "link set to sector %u, the chain's sector with index %u", ulWant, k);
}

// Follow a file chain of ulSectors sectors that the headers prove, from its
// first sector *pst (checked and claimed): a link that names another sector
// than the next by the headers is set to it, and the last one ends the
// chain. Gives ulSectors; *pst is left as scratch (the caller is done with
// the chain), which spares a copy of each file's last sector.
uint32_t ulWalkProven(ZEMCheckWork* pstWork, ZEMSector* pst, uint32_t ulStart, uint32_t ulSectors, const char* pcWhat) {
  // The proven chain's places lie side by side in aulByNumber, in order.
  uint32_t ulFirst = 0;
  (void)ulProvenGroup(pstWork, pst->stHeader.ulFileNumber, &ulFirst);
  uint32_t s = ulStart;
  // Each sector is looked at where the store holds it, and copied only to
  // be changed: a long file's chain was a copy per sector.
  const ZEMSector* pstAt = pst;
  ZEMSector stNext;
  for (uint32_t k = 1; k <= ulSectors; ++k) {
    uint32_t ulWant = k < ulSectors ? pstWork->aulByNumber[ulFirst + k] : ZEM_NONE;
    if (pstAt->stHeader.ulNextSector != ulWant) {
      if (pstAt != pst) *pst = *pstAt;
      pstAt = pst;
      vSetProvenLink(pstWork, pst, s, ulStart, ulWant, k, ulSectors, pcWhat);
    }
    if (ulWant == ZEM_NONE) break;
    pstAt = pstZEMLookAt(pstWork->pstVol, ulWant, &stNext);
    if (!bAllErased(pstAt->stHeader.aucFiller, sizeof pstAt->stHeader.aucFiller)) {
      if (pstAt != &stNext) stNext = *pstAt;
      pstAt = &stNext;
      if (bMendFiller(pstWork, &stNext, ulWant, pcWhat)) vWrite(pstWork, stNext, ulWant);
    }
    pstWork->aulOwner[ulWant] = ulStart;
    s = ulWant;
  }
  return ulSectors;
}

// Follow a chain on from its first sector *pst (checked and claimed): claim
// each sector reached. A bad link is mended when the headers prove where
// the chain goes on (a lone damaged field of the sector it names, or the one
// unclaimed sector with the chain's number and next index); otherwise the
// chain is cut before it when repairing. Gives the number of sectors
// accepted; *pst ends as the last one.
uint32_t ulWalkChain(ZEMCheckWork* pstWork, ZEMSector* pst, uint32_t ulStart, const char* pcWhat) {
  uint8_t ucType = pst->stHeader.ucType;
  uint32_t ulNumber = pst->stHeader.ulFileNumber;
  uint32_t s = ulStart;
  uint32_t ulCount = 1;
  char acFault[160];
  ZEMSector stNext;
  while (pst->stHeader.ulNextSector != ZEM_NONE) {
    uint32_t ulNext = pst->stHeader.ulNextSector;
    const char* pcFault =
        pcLinkFault(pstWork, ulStart, ulNext, &stNext, ucType, ulNumber, ulCount, acFault, sizeof acFault);
    bool bMended = pcFault != nullptr &&
                   (bRestoreLinked(pstWork, &stNext, ulNext, ucType, ulNumber, ulCount, pcWhat) ||
                    (ucType == SECTOR_DIRECTORY && bMendDirIndex(pstWork, &stNext, ulNext, ulCount, pcWhat)));
    if (pcFault != nullptr && !bMended) {
      vProblem(pstWork, s, pcWhat, "%s", pcFault);
      uint32_t ulJoin = ulContinuation(pstWork, ucType, ulNumber, ulCount);
      if (ulJoin == ZEM_NONE) {
        if (pstWork->stRun.bRepair) {
          pst->stHeader.ulNextSector = ZEM_NONE;
          vZEMWriteSector(pstWork->pstVol, pst, s);
          if (ucType == SECTOR_FILE)
            vRepaired(pstWork, s, pcWhat, "chain ends at sector %u: it keeps %u sector%s, %u bytes", s, ulCount,
                      ulCount == 1 ? "" : "s", ulCount * ZEM_PAYLOAD_SIZE);
          else
            vRepaired(pstWork, s, pcWhat, "chain ends at sector %u: it keeps %u sector%s", s, ulCount,
                      ulCount == 1 ? "" : "s");
        }
        ++pstWork->stRun.stResult.ulCut;
        break;
      }
      // Without repair the check goes on as repair would, from that sector.
      ++pstWork->stRun.stResult.ulJoined;
      if (pstWork->stRun.bRepair) {
        pst->stHeader.ulNextSector = ulJoin;
        vZEMWriteSector(pstWork->pstVol, pst, s);
        vRepaired(pstWork, s, pcWhat, "link set to sector %u, the chain's sector with index %u", ulJoin, ulCount);
      }
      ulNext = ulJoin;
      vZEMReadSector(pstWork->pstVol, &stNext, ulNext);
    }
    bool bChanged = bMendIndex(pstWork, &stNext, ulNext, ulCount, pcWhat);
    bChanged |= bMendFiller(pstWork, &stNext, ulNext, pcWhat);
    if (bChanged) vWrite(pstWork, stNext, ulNext);
    pstWork->aulOwner[ulNext] = ulStart;
    *pst = stNext;
    s = ulNext;
    ++ulCount;
  }
  return ulCount;
}

/*--------------------------------------------------------------------------
 * Phase 4: entries
 *------------------------------------------------------------------------*/

// The directory sector in hand and the slot being checked.
struct SlotAt {
  ZEMSector* pstDir;
  uint32_t ulDirSector;  // the sector pstDir was read from
  uint32_t ulDirStart;   // the first sector of its directory
  uint8_t ucSlot;
  bool* pbChanged;
};

ZEMDirEntry& EntryOf(const SlotAt& at) { return at.pstDir->astEntries[at.ucSlot]; }

void vEraseSlot(ZEMCheckWork* pstWork, const SlotAt& at, const char* pcWhat, const char* pcRepaired) {
  if (!pstWork->stRun.bRepair) return;
  memset(&EntryOf(at), ZEM_ERASED, sizeof(ZEMDirEntry));
  *at.pbChanged = true;
  vRepaired(pstWork, at.ulDirSector, pcWhat, "%s", pcRepaired);
}

// The reserved byte and the name's last byte, which the format keeps 0.
void vMendEntryBytes(ZEMCheckWork* pstWork, const SlotAt& at, const char* pcWhat) {
  ZEMDirEntry& e = EntryOf(at);
  if (e.ucReserved != 0) {
    vProblem(pstWork, at.ulDirSector, pcWhat, "reserved byte is 0x%02X, expected 0", e.ucReserved);
    if (pstWork->stRun.bRepair) {
      e.ucReserved = 0;
      *at.pbChanged = true;
      vRepaired(pstWork, at.ulDirSector, pcWhat, "reserved byte set to 0");
    }
  }
  if (e.acName[ZEM_NAME_MAX] != 0) {
    vProblem(pstWork, at.ulDirSector, pcWhat, "name is not ended within its 18 bytes");
    if (pstWork->stRun.bRepair) {
      e.acName[ZEM_NAME_MAX] = 0;
      *at.pbChanged = true;
      vRepaired(pstWork, at.ulDirSector, pcWhat, "name ended at its 18th byte");
    }
  }
}

// Why an entry's start sector begins no chain of its own; null when it does.
const char* pcStartFault(ZEMCheckWork* pstWork, uint32_t s, char* pcText, size_t uText) {
  if (s >= pstWork->stRun.ulSectors) {
    snprintf(pcText, uText, "start sector %lld lies outside the store", llShow(s));
  } else if (ucClassOf(pstWork, s) == ZEM_CLASS_FREE) {
    snprintf(pcText, uText, "start sector %u is free", s);
  } else if (pstWork->aulOwner[s] == s) {
    snprintf(pcText, uText, "start sector %u already begins another entry's chain (cross-linked)", s);
  } else if (pstWork->aulOwner[s] != ZEM_NONE) {
    snprintf(pcText, uText, "start sector %u is on the chain that starts at sector %u (cross-linked)", s,
             pstWork->aulOwner[s]);
  } else if (ucClassOf(pstWork, s) != ZEM_CLASS_DIRECTORY && ucClassOf(pstWork, s) != ZEM_CLASS_FILE) {
    ZEMSector st;
    vZEMReadSector(pstWork->pstVol, &st, s);
    snprintf(pcText, uText, "start sector %u has type %s", s, stTypeText(st.stHeader.ucType).ac);
  } else {
    return nullptr;
  }
  return pcText;
}

// A sector that an entry's start can name as the first of a chain of its
// own: one pcStartFault finds no fault with (read into *pst). Its index is
// not looked at, as a walk does not look at its first sector's.
bool bChainStartsAt(ZEMCheckWork* pstWork, uint32_t s, ZEMSector* pst) {
  char acFault[160];
  if (pcStartFault(pstWork, s, acFault, sizeof acFault) != nullptr) return false;
  vZEMReadSector(pstWork->pstVol, pst, s);
  return true;
}

// A slot whose type byte is neither free, file nor directory: it takes the
// kind of the chain its start sector begins, or is erased when it names
// none. Gives the kind the check takes the slot for, SECTOR_FREE when none.
uint8_t ucMendSlotType(ZEMCheckWork* pstWork, const SlotAt& at, const char* pcWhat) {
  ZEMDirEntry& e = EntryOf(at);
  ZEMSector st;
  // The slot's own byte cannot tell, so the sector must show more than a
  // walk asks of a first sector: the index 0 the format writes there, and
  // for a directory its "..". One damaged byte must not turn file data into
  // directory slots.
  bool bChain = bChainStartsAt(pstWork, e.ulStartSector, &st) && st.stHeader.ulIndex == 0;
  if (bChain && st.stHeader.ucType == SECTOR_DIRECTORY) bChain = bHoldsParentLink(st);
  if (!bChain) {
    vProblem(pstWork, at.ulDirSector, pcWhat, "slot %u has type 0x%02X and names no chain", at.ucSlot, e.ucType);
    vEraseSlot(pstWork, at, pcWhat, "slot erased");
    return SECTOR_FREE;
  }
  uint8_t t = st.stHeader.ucType;
  vProblem(pstWork, at.ulDirSector, pcWhat, "slot %u has type 0x%02X; its start sector begins a %s", at.ucSlot,
           e.ucType, pcKindName(t));
  if (pstWork->stRun.bRepair) {
    e.ucType = t;
    *at.pbChanged = true;
    vRepaired(pstWork, at.ulDirSector, pcWhat, "type set to %s", stTypeText(t).ac);
  }
  return t;
}

// The file number a file chain carries beyond its first sector; ZEM_NONE
// when there is no second sector to tell.
uint32_t ulNumberBeyond(ZEMCheckWork* pstWork, const ZEMSector& st) {
  uint32_t n = st.stHeader.ulNextSector;
  if (n >= pstWork->stRun.ulSectors || ucClassOf(pstWork, n) != ZEM_CLASS_FILE) return ZEM_NONE;
  ZEMSector stNext;
  vZEMReadSector(pstWork->pstVol, &stNext, n);
  // Only a second sector speaks for the chain: a sector of index 0 begins
  // a chain of its own, which a damaged link may name.
  if (stNext.stHeader.ulIndex != 1) return ZEM_NONE;
  return stNext.stHeader.ulFileNumber;
}

// The entry's kind (ucKind, as the check takes it) against its first sector
// *pst. Whichever of the two the sector's content contradicts is mended;
// *pst takes the kind decided on, so the walk goes on by it. True when the
// sector itself changed.
bool bMendKind(ZEMCheckWork* pstWork, const SlotAt& at, uint8_t ucKind, ZEMSector* pst, const char* pcWhat) {
  ZEMDirEntry& e = EntryOf(at);
  uint8_t& ucSector = pst->stHeader.ucType;
  if (ucKind == ucSector) return false;
  uint8_t ucIs = bHoldsParentLink(*pst) ? SECTOR_DIRECTORY : SECTOR_FILE;
  vProblem(pstWork, at.ulDirSector, pcWhat, "start sector %u has type %s, the entry is a %s's", e.ulStartSector,
           stTypeText(ucSector).ac, pcKindName(ucKind));
  bool bSectorWrong = ucSector != ucIs;
  // The pass that goes down into directories goes by the class.
  pstWork->aucState[e.ulStartSector] = static_cast<uint8_t>((pstWork->aucState[e.ulStartSector] & ~CLASS_MASK) | ucIs);
  ucSector = ucIs;
  if (!pstWork->stRun.bRepair) return false;
  if (bSectorWrong) {
    vRepaired(pstWork, e.ulStartSector, pcWhat, "start sector's type set to %s", stTypeText(ucIs).ac);
  } else {
    e.ucType = ucIs;
    *at.pbChanged = true;
    vRepaired(pstWork, at.ulDirSector, pcWhat, "type set to %s", stTypeText(ucIs).ac);
  }
  return bSectorWrong;
}

// A number the FFN table handed out: one it covers, marked taken.
bool bHandedOut(ZEMCheckWork* pstWork, uint32_t ulNumber) {
  return ulNumber < pstWork->stRun.stResult.ulNumbers && !bMarkedFree(pstWork, ulNumber);
}

// The entry's number against its first sector's: a file chain's second
// sector tells which of the two is right, or else the FFN table when it
// handed out only one of them; where nothing tells, the entry wins, for the
// directory finds its entries by number. True when the sector changed.
bool bMendNumber(ZEMCheckWork* pstWork, const SlotAt& at, ZEMSector* pst, const char* pcWhat) {
  ZEMDirEntry& e = EntryOf(at);
  uint32_t& ulSector = pst->stHeader.ulFileNumber;
  if (e.ulFileNumber == ulSector) return false;
  bool bByChain = pst->stHeader.ucType == SECTOR_FILE && ulNumberBeyond(pstWork, *pst) == ulSector;
  bool bByTable = !bByChain && bHandedOut(pstWork, ulSector) && !bHandedOut(pstWork, e.ulFileNumber);
  bool bChainRight = bByChain || bByTable;
  const char* pcWhy = bByChain ? ", the rest of the chain as its first sector"
                      : bByTable ? ", a number the FFN table never handed out" : "";
  vProblem(pstWork, at.ulDirSector, pcWhat, "start sector %u carries file number %lld, the entry %lld%s",
           e.ulStartSector, llShow(ulSector), llShow(e.ulFileNumber), pcWhy);
  if (bChainRight) {
    if (!pstWork->stRun.bRepair) return false;
    e.ulFileNumber = ulSector;
    *at.pbChanged = true;
    vRepaired(pstWork, at.ulDirSector, pcWhat, "file number set to %lld", llShow(ulSector));
    return false;
  }
  ulSector = e.ulFileNumber;
  if (pstWork->stRun.bRepair)
    vRepaired(pstWork, e.ulStartSector, pcWhat, "start sector's file number set to %lld", llShow(ulSector));
  return pstWork->stRun.bRepair;
}

uint32_t ulStartOf(ZEMCheckWork* pstWork, uint32_t ulDirSector, uint8_t ucSlot, const ZEMDirEntry& e) {
  for (uint32_t i = 0; i < pstWork->ulRepointed; ++i)
    if (pstWork->astRepointed[i].ulDirSector == ulDirSector && pstWork->astRepointed[i].ucSlot == ucSlot)
      return pstWork->astRepointed[i].ulStart;
  return e.ulStartSector;
}

// The one chain on no other chain yet whose first sector carries the
// entry's kind and number (and, for a directory, a ".." that names the
// directory holding the entry); ZEM_NONE when there is none, or more.
uint32_t ulFindOwnChain(ZEMCheckWork* pstWork, const ZEMDirEntry& e, uint8_t ucKind, uint32_t ulDirStart) {
  if (pstWork->ulChainSearches >= MAX_CHAIN_SEARCHES || e.ulFileNumber == ZEM_NONE) return ZEM_NONE;
  ++pstWork->ulChainSearches;
  uint32_t ulFound = ZEM_NONE;
  for (uint32_t s = 0; s < pstWork->stRun.ulSectors; ++s) {
    if (pstWork->aulFirstOf[s] != e.ulFileNumber || pstWork->aulOwner[s] != ZEM_NONE || ucClassOf(pstWork, s) != ucKind)
      continue;
    if (ucKind == SECTOR_DIRECTORY) {
      ZEMSector st;
      vZEMReadSector(pstWork->pstVol, &st, s);
      if (!bHoldsParentLink(st) || st.astEntries[0].ulStartSector != ulDirStart) continue;
    }
    if (ulFound != ZEM_NONE) return ZEM_NONE;
    ulFound = s;
  }
  return ulFound;
}

// An entry whose start sector begins no chain of its own: pointed at its
// chain when the chain can be found, else removed. False when removed.
bool bMendStart(ZEMCheckWork* pstWork, const SlotAt& at, uint8_t ucKind, const char* pcFault, const char* pcWhat) {
  ZEMDirEntry& e = EntryOf(at);
  uint32_t ulOwn = ulFindOwnChain(pstWork, e, ucKind, at.ulDirStart);
  if (ulOwn == ZEM_NONE) {
    vProblem(pstWork, at.ulDirSector, pcWhat, "%s", pcFault);
    // A free sector it names that still holds a header and data is the
    // entry's first sector under a damaged type byte: recovery keeps it,
    // as it keeps a sector a link names.
    uint32_t s = e.ulStartSector;
    if (s < pstWork->stRun.ulSectors && (pstWork->aucState[s] & FLAG_UNERASED) && pstWork->aucNamed[s] < NAMED_MANY)
      ++pstWork->aucNamed[s];
    vEraseSlot(pstWork, at, pcWhat, "entry removed: it has no chain of its own");
    return false;
  }
  vProblem(pstWork, at.ulDirSector, pcWhat, "%s; sector %u begins the chain of its file number", pcFault, ulOwn);
  // Without repair the check goes on as repair would, from that sector.
  e.ulStartSector = ulOwn;
  pstWork->astRepointed[pstWork->ulRepointed++] = Repointed{at.ulDirSector, at.ucSlot, ulOwn};
  if (pstWork->stRun.bRepair) {
    *at.pbChanged = true;
    vRepaired(pstWork, at.ulDirSector, pcWhat, "start sector set to %u", ulOwn);
  }
  return true;
}

// An entry's start sector, unclaimed, that carries the entry's number and
// index 0 under a damaged type byte (a directory's with the ".." that names
// the directory holding the entry): it gets the entry's kind back.
bool bRestoreStart(ZEMCheckWork* pstWork, const SlotAt& at, uint8_t ucKind, const char* pcWhat) {
  const ZEMDirEntry& e = EntryOf(at);
  uint32_t s = e.ulStartSector;
  if (s >= pstWork->stRun.ulSectors || pstWork->aulOwner[s] != ZEM_NONE || s == pstWork->stRun.ulRoot) return false;
  uint8_t c = ucClassOf(pstWork, s);
  if (c == ZEM_CLASS_DIRECTORY || c == ZEM_CLASS_FILE) return false;
  ZEMSector st;
  vZEMReadSector(pstWork->pstVol, &st, s);
  if (st.stHeader.ulIndex != 0 || st.stHeader.ulFileNumber != e.ulFileNumber) return false;
  bool bParent = bHoldsParentLink(st) && st.astEntries[0].ulStartSector == at.ulDirStart;
  if ((ucKind == SECTOR_DIRECTORY) != bParent) return false;
  vProblem(pstWork, s, pcWhat, "type %s, expected %s: the entry starts here, and number and index fit",
           stTypeText(st.stHeader.ucType).ac, stTypeText(ucKind).ac);
  st.stHeader.ucType = ucKind;
  if (pstWork->stRun.bRepair) vRepaired(pstWork, s, pcWhat, "type set to %s", stTypeText(ucKind).ac);
  vWrite(pstWork, st, s);
  vSetClass(pstWork, s, ucKind);
  ++pstWork->stRun.stResult.ulRestored;
  return true;
}

// An entry whose start sector (on no chain, of a chain's kind) is no first
// sector of the entry's kind and number: a later sector of its own chain,
// or a sector of another number or kind, while the chain that the entry's
// kind and number begin lies unclaimed elsewhere; or a sector that the
// headers prove another file's, or a later one of a file's. True, with the
// fault: the entry is pointed at its own chain, or removed when none is
// found, for taking the sector would turn another chain's sectors into the
// entry's (a directory's into a file's, or the reverse).
bool bStartsElsewhere(ZEMCheckWork* pstWork, const SlotAt& at, uint8_t ucKind, char* pcFault, size_t uFault) {
  const ZEMDirEntry& e = EntryOf(at);
  uint32_t s = e.ulStartSector;
  if (pstWork->aulIndexOf[s] == 0 && pstWork->aulNumberOf[s] == e.ulFileNumber && ucClassOf(pstWork, s) == ucKind)
    return false;
  if (!bProven(pstWork, s) && ulFindOwnChain(pstWork, e, ucKind, at.ulDirStart) == ZEM_NONE) return false;
  if (pstWork->aulNumberOf[s] == e.ulFileNumber && ucClassOf(pstWork, s) == ucKind)
    snprintf(pcFault, uFault, "start sector %u has index %u of its chain", s, pstWork->aulIndexOf[s]);
  else
    snprintf(pcFault, uFault, "start sector %u is a %s sector of file number %u with index %u%s", s,
             pcKindName(ucClassOf(pstWork, s) == ZEM_CLASS_FILE ? SECTOR_FILE : SECTOR_DIRECTORY),
             pstWork->aulNumberOf[s], pstWork->aulIndexOf[s], bProven(pstWork, s) ? ", which the headers prove" : "");
  return true;
}

// Check and claim an entry's first sector, read into *pst. False when the
// entry has no chain of its own (and is removed when repairing).
bool bTakeStart(ZEMCheckWork* pstWork, const SlotAt& at, uint8_t ucKind, ZEMSector* pst, const char* pcWhat) {
  ZEMDirEntry& e = EntryOf(at);
  char acFault[160];
  const char* pcFault = pcStartFault(pstWork, e.ulStartSector, acFault, sizeof acFault);
  if (pcFault != nullptr && bRestoreStart(pstWork, at, ucKind, pcWhat)) pcFault = nullptr;
  if (pcFault == nullptr && bStartsElsewhere(pstWork, at, ucKind, acFault, sizeof acFault)) {
    pcFault = acFault;
    ++pstWork->stRun.stResult.ulRestored;
  }
  if (pcFault != nullptr && !bMendStart(pstWork, at, ucKind, pcFault, pcWhat)) return false;
  uint32_t s = e.ulStartSector;
  vZEMReadSector(pstWork->pstVol, pst, s);
  bool bChanged = bMendKind(pstWork, at, ucKind, pst, pcWhat);
  bChanged |= bMendNumber(pstWork, at, pst, pcWhat);
  bChanged |= bMendIndex(pstWork, pst, s, 0, pcWhat);
  bChanged |= bMendFiller(pstWork, pst, s, pcWhat);
  if (bChanged) vWrite(pstWork, *pst, s);
  pstWork->aulOwner[s] = s;
  return true;
}

void vCheckFileLength(ZEMCheckWork* pstWork, const SlotAt& at, uint32_t ulSectors, const char* pcWhat) {
  ZEMDirEntry& e = EntryOf(at);
  bool bOpen = false;
  uint32_t ulLength = ulLengthOf(pstWork, e, at.ulDirStart, &bOpen);
  uint32_t ulWanted = ulSectorsFor(ulLength);
  if (ulWanted == ulSectors) return;
  vProblem(pstWork, at.ulDirSector, pcWhat, "length %u needs %u sector%s, the chain has %u", ulLength, ulWanted,
           ulWanted == 1 ? "" : "s", ulSectors);
  if (!pstWork->stRun.bRepair || bOpen) return;
  e.ulLength = ulRepairLength(ulSectors);
  *at.pbChanged = true;
  vRepaired(pstWork, at.ulDirSector, pcWhat, "length set from %u to %u", ulLength, e.ulLength);
}

void vCheckDirLength(ZEMCheckWork* pstWork, const SlotAt& at, const char* pcWhat) {
  ZEMDirEntry& e = EntryOf(at);
  if (e.ulLength == 0) return;
  vProblem(pstWork, at.ulDirSector, pcWhat, "directory entry has length %u, expected 0", e.ulLength);
  if (!pstWork->stRun.bRepair) return;
  e.ulLength = 0;
  *at.pbChanged = true;
  vRepaired(pstWork, at.ulDirSector, pcWhat, "length set to 0");
}

void vCheckDuplicate(ZEMCheckWork* pstWork, const SlotAt& at, uint8_t ucKind, const char* pcWhat) {
  const ZEMDirEntry& e = EntryOf(at);
  bool bFull = false;
  if (bNameSeen(pstWork, ucKind, e, &bFull))
    vWarning(pstWork, at.ulDirSector, pcWhat, "another %s of this name is in the directory", pcKindName(ucKind));
  else if (bFull)
    vWarning(pstWork, at.ulDirSector, pcDirPath(pstWork), "more than %u entries: later names are not compared",
             NAME_LIMIT);
}

// A used slot with its own chain: a file is followed to its end, a
// directory's first sector is claimed (its chain is followed when the walk
// goes down into it).
void vCheckEntry(ZEMCheckWork* pstWork, const SlotAt& at, uint8_t ucKind, const char* pcWhat) {
  ZEMSector st;
  if (!bTakeStart(pstWork, at, ucKind, &st, pcWhat)) return;
  ZEMDirEntry& e = EntryOf(at);
  ucKind = st.stHeader.ucType;
  uint32_t ulNumber = st.stHeader.ulFileNumber;
  if (ucKind == SECTOR_FILE) {
    bool bOpen = false;
    uint32_t ulProven = ulProvenFor(pstWork, e.ulStartSector, ulNumber, ulLengthOf(pstWork, e, at.ulDirStart, &bOpen));
    uint32_t ulSectors = ulProven > 0 ? ulWalkProven(pstWork, &st, e.ulStartSector, ulProven, pcWhat)
                                      : ulWalkChain(pstWork, &st, e.ulStartSector, pcWhat);
    vCheckFileLength(pstWork, at, ulSectors, pcWhat);
    ++pstWork->stRun.stResult.ulFiles;
  } else {
    vCheckDirLength(pstWork, at, pcWhat);
  }
  vCheckDuplicate(pstWork, at, ucKind, pcWhat);
  vUseNumber(pstWork, ulNumber, at.ulDirSector, pcWhat);
}

/*--------------------------------------------------------------------------
 * Phase 4: directories, depth first
 *------------------------------------------------------------------------*/

bool bIsRoot(const DirFrame& f) { return f.ulParentStart == ZEM_NONE; }

// The ".." entry: the directory through which the walk came here.
void vCheckParentLink(ZEMCheckWork* pstWork, DirFrame* pf, const SlotAt& at) {
  const char* pcWhat = pcDirPath(pstWork);
  ZEMDirEntry& e = EntryOf(at);
  pf->bParentLink = true;
  bool bBad = false;
  if (e.ulStartSector != pf->ulParentStart) {
    vProblem(pstWork, at.ulDirSector, pcWhat, "'..' names sector %lld, expected %u", llShow(e.ulStartSector),
             pf->ulParentStart);
    bBad = true;
  }
  if (e.ulFileNumber != pf->ulParentNumber) {
    vProblem(pstWork, at.ulDirSector, pcWhat, "'..' carries file number %lld, expected %lld", llShow(e.ulFileNumber),
             llShow(pf->ulParentNumber));
    bBad = true;
  }
  if (e.ulLength != 0) {
    vProblem(pstWork, at.ulDirSector, pcWhat, "'..' has length %u, expected 0", e.ulLength);
    bBad = true;
  }
  if (!bBad || !pstWork->stRun.bRepair) return;
  e.ulStartSector = pf->ulParentStart;
  e.ulFileNumber = pf->ulParentNumber;
  e.ulLength = 0;
  *at.pbChanged = true;
  vRepaired(pstWork, at.ulDirSector, pcWhat, "'..' set to sector %u, file number %lld, length 0", pf->ulParentStart,
            llShow(pf->ulParentNumber));
}

void vCheckFreeSlot(ZEMCheckWork* pstWork, const SlotAt& at) {
  const ZEMDirEntry& e = EntryOf(at);
  if (bAllErased(reinterpret_cast<const uint8_t*>(&e), sizeof e)) return;
  vProblem(pstWork, at.ulDirSector, pcDirPath(pstWork), "free slot %u is not all 0xFF", at.ucSlot);
  vEraseSlot(pstWork, at, pcDirPath(pstWork), "free slot erased");
}

void vCheckSlot(ZEMCheckWork* pstWork, DirFrame* pf, const SlotAt& at) {
  ZEMDirEntry& e = EntryOf(at);
  if (e.ucType == SECTOR_FREE) {
    vCheckFreeSlot(pstWork, at);
    return;
  }
  const char* pcWhat = pcEntryPathOf(pstWork, e);
  bool bParentLink = !bIsRoot(*pf) && !pf->bParentLink && e.ucType == SECTOR_DIRECTORY;
  uint8_t ucKind = e.ucType;
  if (ucKind != SECTOR_DIRECTORY && ucKind != SECTOR_FILE) ucKind = ucMendSlotType(pstWork, at, pcWhat);
  if (ucKind == SECTOR_FREE) return;
  vMendEntryBytes(pstWork, at, pcWhat);
  // The first ".." directory entry is the link up, not a directory below;
  // in the root ".." is a name like any other.
  if (bParentLink && bNameIs(e, "..")) vCheckParentLink(pstWork, pf, at);
  else vCheckEntry(pstWork, at, ucKind, pcWhat);
}

void vCheckDirTail(ZEMCheckWork* pstWork, ZEMSector* pst, uint32_t s, bool* pbChanged) {
  uint8_t* pucTail = pst->aucData + sizeof pst->astEntries;
  size_t uTail = ZEM_PAYLOAD_SIZE - sizeof pst->astEntries;
  if (bAllErased(pucTail, uTail)) return;
  vProblem(pstWork, s, pcDirPath(pstWork), "payload bytes 480..495 are not all 0xFF");
  if (!pstWork->stRun.bRepair) return;
  memset(pucTail, ZEM_ERASED, uTail);
  *pbChanged = true;
  vRepaired(pstWork, s, pcDirPath(pstWork), "payload bytes 480..495 set to 0xFF");
}

// Write the missing ".." into the first free slot of the chain, as making
// the directory would have; a chain without one (a directory's later
// sector kept in /lost+found, 15 entries full) grows by a sector for it.
void vAddParentLink(ZEMCheckWork* pstWork, const DirFrame& f) {
  ZEMFile stParent = stEmptyFile;
  stParent.ulFileNumber = f.ulParentNumber;
  stParent.ulStartSector = f.ulParentStart;
  ZEMDirWalk w;
  vZEMDirBegin(&w, f.ulStart);
  while (bZEMDirNextSlot(pstWork->pstVol, &w) && w.stChain.ulIndex <= f.ulSectors) {
    if (pstZEMDirSlot(&w)->ucType != SECTOR_FREE) continue;
    vZEMSetDirEntry(&w.stChain.stSector, w.ucSlot, stParent, "..", 1);
    vZEMWriteSector(pstWork->pstVol, &w.stChain.stSector, w.stChain.ulSector);
    vRepaired(pstWork, w.stChain.ulSector, pcDirPath(pstWork), "'..' entry written in slot %u", w.ucSlot);
    return;
  }
  // Grown through the file system, as entering in /lost+found is: the
  // descriptor and the free-sector cursor as at a program start.
  vZEMLoadFS(pstWork->pstVol);
  vZEMAppendFileToDirectory(pstWork->pstVol, f.ulStart, &stParent, "..", 1);
  if (stZEMFindFile(pstWork->pstVol, f.ulStart, "..", 1).ulStartSector == f.ulParentStart)
    vRepaired(pstWork, f.ulStart, pcDirPath(pstWork), "'..' entry written in a sector added to the chain");
  else vWarning(pstWork, f.ulStart, pcDirPath(pstWork), "no room for a '..' entry");
}

void vScanDirectory(ZEMCheckWork* pstWork, DirFrame* pf) {
  vNamesReset(pstWork);
  // The sectors that following the chain accepted, walked again from the
  // first, which the check took on (by its kind as mended, also when not
  // repairing): the sector in hand is changed in the walk's copy and
  // written back from it.
  ZEMChainWalk w;
  bool bOn = bZEMWalkFrom(pstWork->pstVol, &w, pf->ulStart, pf->ulStart, SECTOR_DIRECTORY, ZEM_NONE, 0);
  for (uint32_t i = 0; bOn && i < pf->ulSectors; ++i) {
    ZEMSector& st = w.stSector;
    uint32_t s = w.ulSector;
    bool bChanged = false;
    vCheckDirTail(pstWork, &st, s, &bChanged);
    for (uint8_t k = 0; k < ZEM_DIR_ENTRIES; ++k) vCheckSlot(pstWork, pf, SlotAt{&st, s, pf->ulStart, k, &bChanged});
    if (bChanged) vWrite(pstWork, st, s);
    bOn = i + 1 < pf->ulSectors && bZEMWalkNext(pstWork->pstVol, &w);
  }
  if (bIsRoot(*pf) || pf->bParentLink) return;
  vProblem(pstWork, pf->ulStart, pcDirPath(pstWork), "no '..' entry");
  if (pstWork->stRun.bRepair) vAddParentLink(pstWork, *pf);
}

// The next directory below *pf that the scan accepted and the walk has not
// taken on yet: its entry is copied to *pstEntry.
bool bNextSubdirectory(ZEMCheckWork* pstWork, DirFrame* pf, ZEMDirEntry* pstEntry) {
  ZEMChainWalk w;
  if (pf->ulResumeIndex >= pf->ulSectors) return false;
  if (!bZEMWalkFrom(pstWork->pstVol, &w, pf->ulResume, pf->ulStart, SECTOR_DIRECTORY, ZEM_NONE, 1)) return false;
  for (;;) {
    const ZEMSector& st = *pstZEMWalkSector(&w);
    for (uint8_t k = pf->ucResumeSlot; k < ZEM_DIR_ENTRIES; ++k) {
      const ZEMDirEntry& e = st.astEntries[k];
      uint32_t c = ulStartOf(pstWork, pf->ulResume, k, e);
      if (e.ucType == SECTOR_FREE || c >= pstWork->stRun.ulSectors || pstWork->aulOwner[c] != c) continue;
      if (ucClassOf(pstWork, c) != ZEM_CLASS_DIRECTORY || (pstWork->aucState[c] & FLAG_DONE)) continue;
      pstWork->aucState[c] |= FLAG_DONE;
      pf->ucResumeSlot = static_cast<uint8_t>(k + 1);
      *pstEntry = e;
      pstEntry->ulStartSector = c;
      return true;
    }
    if (++pf->ulResumeIndex >= pf->ulSectors || !bZEMWalkLook(pstWork->pstVol, &w)) return false;
    pf->ulResume = w.ulSector;
    pf->ucResumeSlot = 0;
  }
}

// Take on the directory whose first sector the scan checked and claimed.
void vPushDirectory(ZEMCheckWork* pstWork, uint32_t ulStart, uint32_t ulParentStart, uint32_t ulParentNumber) {
  ZEMSector st;
  vZEMReadSector(pstWork->pstVol, &st, ulStart);
  uint32_t ulNumber = st.stHeader.ulFileNumber;
  DirFrame& f = pstWork->astStack[pstWork->ulDepth++];
  f = DirFrame{};
  f.ulStart = ulStart;
  f.ulNumber = ulParentStart == ZEM_NONE ? ZEM_NONE : ulNumber;
  f.ulParentStart = ulParentStart;
  f.ulParentNumber = ulParentNumber;
  f.ulPathLength = pstWork->ulPathLength;
  f.ulSectors = ulWalkChain(pstWork, &st, ulStart, pcDirPath(pstWork));
  f.ulResume = ulStart;
  pstWork->aucState[ulStart] |= FLAG_DONE;
  ++pstWork->stRun.stResult.ulDirectories;
}

// The root directory's first sector carries number 0, which formatting
// takes for it.
bool bMendRootNumber(ZEMCheckWork* pstWork, ZEMSector* pst) {
  if (pst->stHeader.ulFileNumber == 0) return false;
  vProblem(pstWork, pstWork->stRun.ulRoot, "/", "file number %lld, expected 0", llShow(pst->stHeader.ulFileNumber));
  if (!pstWork->stRun.bRepair) return false;
  pst->stHeader.ulFileNumber = 0;
  vRepaired(pstWork, pstWork->stRun.ulRoot, "/", "file number set to 0");
  return true;
}

}  // namespace

void vTreeReset(ZEMCheckWork* pstWork) {
  pstWork->ulPlaceSearches = 0;
  pstWork->ulChainSearches = 0;
  pstWork->ulRepointed = 0;
}

bool bWalkTree(ZEMCheckWork* pstWork) {
  pstWork->ulPathLength = 0;
  pstWork->acPath[0] = '\0';
  pstWork->ulDepth = 0;
  pstWork->aulOwner[pstWork->stRun.ulRoot] = pstWork->stRun.ulRoot;
  ZEMSector st;
  vZEMReadSector(pstWork->pstVol, &st, pstWork->stRun.ulRoot);
  bool bChanged = bMendRootNumber(pstWork, &st);
  bChanged |= bMendIndex(pstWork, &st, pstWork->stRun.ulRoot, 0, "/");
  bChanged |= bMendFiller(pstWork, &st, pstWork->stRun.ulRoot, "/");
  if (bChanged) vWrite(pstWork, st, pstWork->stRun.ulRoot);
  vUseNumber(pstWork, 0, pstWork->stRun.ulRoot, "/");
  vPushDirectory(pstWork, pstWork->stRun.ulRoot, ZEM_NONE, ZEM_NONE);
  while (pstWork->ulDepth > 0) {
    DirFrame* pf = &pstWork->astStack[pstWork->ulDepth - 1];
    pstWork->ulPathLength = pf->ulPathLength;
    pstWork->acPath[pstWork->ulPathLength] = '\0';
    if (!pf->bScanned) {
      vScanDirectory(pstWork, pf);
      pf->bScanned = true;
    }
    ZEMDirEntry e;
    if (!bNextSubdirectory(pstWork, pf, &e)) {
      --pstWork->ulDepth;
      continue;
    }
    if (pstWork->ulDepth == ZEM_CHECK_MAX_DEPTH) {
      if (pstWork->stRun.pOut)
        fprintf(pstWork->stRun.pOut, "not checkable: directories nested deeper than %u\n", ZEM_CHECK_MAX_DEPTH);
      return false;
    }
    uint32_t ulParentNumber = pf->ulNumber;
    uint32_t ulParentStart = pf->ulStart;
    pstWork->ulPathLength = ulAppendName(pstWork->acPath, pstWork->ulPathLength, e.acName);
    vPushDirectory(pstWork, e.ulStartSector, ulParentStart, ulParentNumber);
  }
  return true;
}

}  // namespace zemcheck
