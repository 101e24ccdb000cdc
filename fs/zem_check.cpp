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
#include "zem_check.h"

#include <bit>
#include <cstdarg>
#include <cstring>

#include "zem.h"
#include "zem_sim.h"

namespace {

/*--------------------------------------------------------------------------
 * Tables of the running check
 *------------------------------------------------------------------------*/

// aucState: the sector's class (ZEM_CLASS_*) in the low bits, and flags.
constexpr uint8_t CLASS_MASK = 0x0F;
constexpr uint8_t FLAG_DAMAGED = 0x10;   // a problem was reported in it
constexpr uint8_t FLAG_UNERASED = 0x20;  // free, but not all 0xFF
constexpr uint8_t FLAG_UNKNOWN = 0x40;   // its type byte is no sector type
constexpr uint8_t FLAG_DONE = 0x80;      // a directory whose entries were taken on

uint8_t aucState[ZEM_CHECK_MAX_SECTORS];
// First sector of the chain that holds the sector; ZEM_NONE: on no chain yet.
uint32_t aulOwner[ZEM_CHECK_MAX_SECTORS];
// The file number of a file or directory sector with index 0, a chain's
// first sector as found; ZEM_NONE for every other sector.
uint32_t aulFirstOf[ZEM_CHECK_MAX_SECTORS];
uint32_t ulCheckedSectors = 0;

// The FFN table as found (headers mended when repairing); written back at
// the end where a bit or a header changed.
ZEMSector astFFN[ZEM_CHECK_MAX_FFN_SECTORS];
bool abFFNChanged[ZEM_CHECK_MAX_FFN_SECTORS];
// One bit per file number that the table covers: seen in use.
uint8_t aucInUse[ZEM_CHECK_MAX_FFN_SECTORS * ZEM_PAYLOAD_SIZE];

struct CheckRun {
  FILE* pOut;
  bool bRepair;
  uint32_t ulSectors;  // sectors of the store
  uint32_t ulRoot;     // the root directory's first sector
  uint32_t ulTables;   // FFN table sectors, at sectors 1..ulTables
  ZEMCheckResult stResult;
};
CheckRun stRun;

uint8_t ucClassOf(uint32_t s) { return aucState[s] & CLASS_MASK; }

/*--------------------------------------------------------------------------
 * Finding lines
 *------------------------------------------------------------------------*/

enum : uint8_t { LINE_PROBLEM, LINE_WARNING, LINE_REPAIRED };

void vLine(uint8_t ucKind, uint32_t ulFirst, uint32_t ulLast, const char* pcWhat,
           const char* pcFormat, va_list ap) {
  static const char* const apcKind[] = {"problem", "warning", "repaired"};
  if (ucKind == LINE_PROBLEM) {
    ++stRun.stResult.ulProblems;
    for (uint32_t s = ulFirst; s <= ulLast && s < stRun.ulSectors; ++s) aucState[s] |= FLAG_DAMAGED;
  } else if (ucKind == LINE_WARNING) {
    ++stRun.stResult.ulWarnings;
  } else {
    ++stRun.stResult.ulRepairs;
  }
  if (stRun.pOut == nullptr) return;
  fprintf(stRun.pOut, "%s: ", apcKind[ucKind]);
  if (ulFirst == ZEM_NONE) {
    // A finding about the whole check, not about a sector.
  } else if (ulFirst == ulLast) {
    fprintf(stRun.pOut, "sector %u: ", ulFirst);
  } else {
    fprintf(stRun.pOut, "sectors %u..%u: ", ulFirst, ulLast);
  }
  if (pcWhat != nullptr) fprintf(stRun.pOut, "%s: ", pcWhat);
  vfprintf(stRun.pOut, pcFormat, ap);
  fprintf(stRun.pOut, "\n");
}

__attribute__((format(printf, 3, 4)))
void vProblem(uint32_t ulSector, const char* pcWhat, const char* pcFormat, ...) {
  va_list ap;
  va_start(ap, pcFormat);
  vLine(LINE_PROBLEM, ulSector, ulSector, pcWhat, pcFormat, ap);
  va_end(ap);
}

__attribute__((format(printf, 3, 4)))
void vWarning(uint32_t ulSector, const char* pcWhat, const char* pcFormat, ...) {
  va_list ap;
  va_start(ap, pcFormat);
  vLine(LINE_WARNING, ulSector, ulSector, pcWhat, pcFormat, ap);
  va_end(ap);
}

__attribute__((format(printf, 3, 4)))
void vRepaired(uint32_t ulSector, const char* pcWhat, const char* pcFormat, ...) {
  va_list ap;
  va_start(ap, pcFormat);
  vLine(LINE_REPAIRED, ulSector, ulSector, pcWhat, pcFormat, ap);
  va_end(ap);
}

__attribute__((format(printf, 4, 5)))
void vRunLine(uint8_t ucKind, uint32_t ulFirst, uint32_t ulLast, const char* pcFormat, ...) {
  va_list ap;
  va_start(ap, pcFormat);
  vLine(ucKind, ulFirst, ulLast, nullptr, pcFormat, ap);
  va_end(ap);
}

// A 32-bit field as the dump shows it: ZEM_NONE as -1.
long long llShow(uint32_t ulValue) { return ulValue == ZEM_NONE ? -1 : static_cast<long long>(ulValue); }

// A type byte for the finding lines: "3 (file)", "0x07 (no sector type)".
struct TypeText {
  char ac[32];
};
TypeText stTypeText(uint8_t ucType) {
  TypeText t;
  switch (ucType) {
    case SECTOR_SYSTEM_INFO: snprintf(t.ac, sizeof t.ac, "0 (system info)"); break;
    case SECTOR_FFN_TABLE: snprintf(t.ac, sizeof t.ac, "1 (FFN table)"); break;
    case SECTOR_DIRECTORY: snprintf(t.ac, sizeof t.ac, "2 (directory)"); break;
    case SECTOR_FILE: snprintf(t.ac, sizeof t.ac, "3 (file)"); break;
    case SECTOR_FREE: snprintf(t.ac, sizeof t.ac, "0xFF (free)"); break;
    default: snprintf(t.ac, sizeof t.ac, "0x%02X (no sector type)", ucType); break;
  }
  return t;
}

const char* pcKindName(uint8_t ucType) { return ucType == SECTOR_DIRECTORY ? "directory" : "file"; }

/*--------------------------------------------------------------------------
 * Runs of neighbouring sectors with the same finding
 *------------------------------------------------------------------------*/

enum : uint8_t { RUN_UNKNOWN, RUN_UNERASED, RUN_ORPHAN, RUN_ERASED, RUN_COUNT };

struct SectorRun {
  uint32_t ulFirst;
  uint32_t ulLast;
  uint8_t ucByte;  // the type byte of the run's first sector
  bool bOpen;
};
SectorRun astRuns[RUN_COUNT];

void vRunFlush(uint8_t ucRun) {
  SectorRun& r = astRuns[ucRun];
  if (!r.bOpen) return;
  r.bOpen = false;
  uint32_t n = r.ulLast - r.ulFirst + 1;
  bool bOne = n == 1;
  switch (ucRun) {
    case RUN_UNKNOWN:
      if (bOne) vRunLine(LINE_PROBLEM, r.ulFirst, r.ulLast, "type byte 0x%02X is no sector type", r.ucByte);
      else vRunLine(LINE_PROBLEM, r.ulFirst, r.ulLast, "%u sectors whose type bytes are no sector type", n);
      break;
    case RUN_UNERASED:
      if (bOne) vRunLine(LINE_PROBLEM, r.ulFirst, r.ulLast, "free sector is not all 0xFF");
      else vRunLine(LINE_PROBLEM, r.ulFirst, r.ulLast, "%u free sectors are not all 0xFF", n);
      break;
    case RUN_ORPHAN:
      if (bOne) vRunLine(LINE_PROBLEM, r.ulFirst, r.ulLast, "used sector of type %s on no chain (orphan)", stTypeText(r.ucByte).ac);
      else vRunLine(LINE_PROBLEM, r.ulFirst, r.ulLast, "%u used sectors on no chain (orphans)", n);
      break;
    default:
      vRunLine(LINE_REPAIRED, r.ulFirst, r.ulLast, "erased");
      break;
  }
}

void vRunAdd(uint8_t ucRun, uint32_t ulSector, uint8_t ucByte) {
  SectorRun& r = astRuns[ucRun];
  if (r.bOpen && ulSector == r.ulLast + 1) {
    r.ulLast = ulSector;
    return;
  }
  vRunFlush(ucRun);
  r = SectorRun{ulSector, ulSector, ucByte, true};
}

/*--------------------------------------------------------------------------
 * Paths for the finding lines
 *------------------------------------------------------------------------*/

constexpr uint32_t PATH_MAX_LENGTH = 1024;
char acPath[PATH_MAX_LENGTH];       // the current directory's path; "" for the root
uint32_t ulPathLength = 0;
char acEntryPath[PATH_MAX_LENGTH];  // the path of the entry in hand

// Append text to a path buffer; a path that does not fit is cut, never
// overrun.
uint32_t ulAppendText(char* pcBuffer, uint32_t ulLength, const char* pcText) {
  size_t n = strlen(pcText);
  if (ulLength + n + 1 > PATH_MAX_LENGTH) return ulLength;
  memcpy(pcBuffer + ulLength, pcText, n + 1);
  return ulLength + static_cast<uint32_t>(n);
}

// Append "/" and a name of up to 18 bytes, control bytes escaped so that a
// finding stays on its line.
uint32_t ulAppendName(char* pcBuffer, uint32_t ulLength, const char* pcName) {
  ulLength = ulAppendText(pcBuffer, ulLength, "/");
  size_t uLen = strnlen(pcName, ZEM_NAME_MAX + 1);
  for (size_t i = 0; i < uLen; ++i) {
    uint8_t c = static_cast<uint8_t>(pcName[i]);
    char acChar[8];
    if (c < 0x20 || c == 0x7F) snprintf(acChar, sizeof acChar, "\\x%02X", c);
    else snprintf(acChar, sizeof acChar, "%c", c);
    ulLength = ulAppendText(pcBuffer, ulLength, acChar);
  }
  return ulLength;
}

const char* pcDirPath() { return ulPathLength == 0 ? "/" : acPath; }

const char* pcEntryPathOf(const ZEMDirEntry& e) {
  memcpy(acEntryPath, acPath, ulPathLength + 1);
  ulAppendName(acEntryPath, ulPathLength, e.acName);
  return acEntryPath;
}

/*--------------------------------------------------------------------------
 * Small helpers
 *------------------------------------------------------------------------*/

bool bAllErased(const uint8_t* puc, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (puc[i] != ZEM_ERASED) return false;
  return true;
}

bool bFillerErased(const ZEMSector& st) { return bAllErased(st.stHeader.aucFiller, sizeof st.stHeader.aucFiller); }

void vWrite(const ZEMSector& st, uint32_t ulSector) {
  if (stRun.bRepair) vZEMWriteSector(&st, ulSector);
}

// Header filler of a sector that a chain claims: 0xFF, mended in st.
bool bMendFiller(ZEMSector* pst, uint32_t ulSector, const char* pcWhat) {
  if (bFillerErased(*pst)) return false;
  vProblem(ulSector, pcWhat, "header filler bytes are not 0xFF");
  if (!stRun.bRepair) return false;
  memset(pst->stHeader.aucFiller, ZEM_ERASED, sizeof pst->stHeader.aucFiller);
  vRepaired(ulSector, pcWhat, "filler bytes set to 0xFF");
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
uint32_t ulLengthOf(const ZEMDirEntry& e, uint32_t ulDir, bool* pbOpen) {
  uint32_t ulLength = e.ulLength;
  *pbOpen = false;
  for (const ZEMFile& f : stFiles) {
    if (f.ulStartSector != e.ulStartSector || f.ulFileNumber != e.ulFileNumber || f.ulDirSector != ulDir) continue;
    if (!*pbOpen || f.ulLength > ulLength) ulLength = f.ulLength;
    *pbOpen = true;
  }
  return ulLength;
}

bool bAnyFileOpen() {
  for (const ZEMFile& f : stFiles)
    if (f.ulStartSector != ZEM_NONE) return true;
  return false;
}

bool bNameIs(const ZEMDirEntry& e, const char* pcName) {
  size_t uLen = strnlen(e.acName, sizeof e.acName);
  return strlen(pcName) == uLen && memcmp(e.acName, pcName, uLen) == 0;
}

/*--------------------------------------------------------------------------
 * Names seen in the directory in hand, for duplicates
 *------------------------------------------------------------------------*/

constexpr uint32_t NAME_SLOTS = 8192;  // a power of two
constexpr uint32_t NAME_LIMIT = NAME_SLOTS / 2;
uint64_t aullNameHash[NAME_SLOTS];
uint32_t aulNameGeneration[NAME_SLOTS];
uint32_t ulNameGeneration = 0;
uint32_t ulNamesHeld = 0;
bool bNamesFull = false;  // the directory in hand has more names than the table holds

void vNamesReset() {
  ++ulNameGeneration;
  ulNamesHeld = 0;
  bNamesFull = false;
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
bool bNameSeen(uint8_t ucKind, const ZEMDirEntry& e, bool* pbFull) {
  uint64_t h = ullNameHash(ucKind, e);
  uint32_t i = static_cast<uint32_t>(h) & (NAME_SLOTS - 1);
  while (aulNameGeneration[i] == ulNameGeneration) {
    if (aullNameHash[i] == h) return true;
    i = (i + 1) & (NAME_SLOTS - 1);
  }
  if (ulNamesHeld >= NAME_LIMIT) {
    *pbFull = !bNamesFull;
    bNamesFull = true;
    return false;
  }
  aulNameGeneration[i] = ulNameGeneration;
  aullNameHash[i] = h;
  ++ulNamesHeld;
  return false;
}

/*--------------------------------------------------------------------------
 * Phase 1: every sector once
 *------------------------------------------------------------------------*/

void vScanSectors() {
  ZEMSector st;
  for (uint32_t s = 0; s < stRun.ulSectors; ++s) {
    vZEMReadSector(&st, s);
    aulOwner[s] = ZEM_NONE;
    uint8_t t = st.stHeader.ucType;
    bool bFirst = (t == SECTOR_DIRECTORY || t == SECTOR_FILE) && st.stHeader.ulIndex == 0;
    aulFirstOf[s] = bFirst ? st.stHeader.ulFileNumber : ZEM_NONE;
    if (t <= SECTOR_FILE) {
      aucState[s] = t;
    } else if (t == SECTOR_FREE) {
      aucState[s] = ZEM_CLASS_FREE;
      if (!bAllErased(reinterpret_cast<const uint8_t*>(&st), sizeof st)) {
        aucState[s] |= FLAG_UNERASED;
        vRunAdd(RUN_UNERASED, s, t);
      }
    } else {
      aucState[s] = ZEM_CLASS_DAMAGED | FLAG_UNKNOWN;
      vRunAdd(RUN_UNKNOWN, s, t);
    }
  }
  vRunFlush(RUN_UNKNOWN);
  vRunFlush(RUN_UNERASED);
}

/*--------------------------------------------------------------------------
 * Phase 2: the descriptor
 *------------------------------------------------------------------------*/

constexpr const char* DESCRIPTOR = "descriptor";

// Where the format puts the root directory: right after the FFN table,
// whose length formatting takes from ulMaxFiles; or, should that field be
// damaged, after the run of table sectors from sector 1 on.
uint32_t ulRootByMaxFiles(uint32_t ulMaxFiles) { return 1 + ulMaxFiles / ZEM_FFN_PER_SECTOR + 1; }

uint32_t ulRootAfterTable() {
  uint32_t s = 1;
  while (s < stRun.ulSectors && ucClassOf(s) == ZEM_CLASS_FFN) ++s;
  return s;
}

// A sector that is the root directory's first one: in its place, and a
// directory sector. Its number and index are mended with the tree.
bool bRootAt(uint32_t s, uint32_t ulMaxFiles) {
  if (s < 2 || s >= stRun.ulSectors || ucClassOf(s) != ZEM_CLASS_DIRECTORY) return false;
  return s == ulRootByMaxFiles(ulMaxFiles) || s == ulRootAfterTable();
}

// Where the root directory lies by the layout on the media; ZEM_NONE when
// neither place holds a directory sector.
uint32_t ulFindRoot(uint32_t ulMaxFiles) {
  uint32_t ulAsked = ulRootByMaxFiles(ulMaxFiles);
  if (bRootAt(ulAsked, ulMaxFiles)) return ulAsked;
  uint32_t ulAfter = ulRootAfterTable();
  return bRootAt(ulAfter, ulMaxFiles) ? ulAfter : ZEM_NONE;
}

// One field of the descriptor that must hold a value: reported, and set when
// repairing.
bool bMendField(uint32_t* pulField, uint32_t ulWanted, const char* pcName) {
  if (*pulField == ulWanted) return false;
  vProblem(0, DESCRIPTOR, "%s is %lld, expected %u", pcName, llShow(*pulField), ulWanted);
  if (!stRun.bRepair) return false;
  *pulField = ulWanted;
  vRepaired(0, DESCRIPTOR, "%s set to %u", pcName, ulWanted);
  return true;
}

bool bMendSystemHeader(ZEMSector* pst) {
  bool bChanged = false;
  ZEMSectorHeader& h = pst->stHeader;
  if (h.ulFileNumber != 0 || h.ulIndex != 0 || h.ulNextSector != ZEM_NONE) {
    vProblem(0, DESCRIPTOR, "header has file number %lld, index %lld, next %lld, expected 0, 0, -1",
             llShow(h.ulFileNumber), llShow(h.ulIndex), llShow(h.ulNextSector));
    if (stRun.bRepair) {
      h.ulFileNumber = 0;
      h.ulIndex = 0;
      h.ulNextSector = ZEM_NONE;
      vRepaired(0, DESCRIPTOR, "header set to file number 0, index 0, next -1");
      bChanged = true;
    }
  }
  bChanged |= bMendFiller(pst, 0, DESCRIPTOR);
  uint8_t* pucRest = pst->aucData + sizeof(ZEMInfo);
  if (!bAllErased(pucRest, ZEM_PAYLOAD_SIZE - sizeof(ZEMInfo))) {
    vProblem(0, DESCRIPTOR, "payload bytes 40..495 are not all 0xFF");
    if (stRun.bRepair) {
      memset(pucRest, ZEM_ERASED, ZEM_PAYLOAD_SIZE - sizeof(ZEMInfo));
      vRepaired(0, DESCRIPTOR, "payload bytes 40..495 set to 0xFF");
      bChanged = true;
    }
  }
  return bChanged;
}

// A payload that reads as directory slots: every slot free, a file or a
// directory, and the 16 bytes behind them erased.
bool bDirectoryPayload(const ZEMSector& st) {
  for (const ZEMDirEntry& e : st.astEntries)
    if (e.ucType != SECTOR_FREE && e.ucType != SECTOR_DIRECTORY && e.ucType != SECTOR_FILE) return false;
  return bAllErased(st.aucData + sizeof st.astEntries, ZEM_PAYLOAD_SIZE - sizeof st.astEntries);
}

// The root directory's first sector in the place that both the descriptor
// and ulMaxFiles give it, whose type byte alone is damaged: nothing else
// can lie there, so it gets its type back.
bool bMendRootType(const ZEMInfo& stInfo) {
  uint32_t s = stInfo.ulRootDirSector;
  if (s != ulRootByMaxFiles(stInfo.ulMaxFiles) || s < 2 || s >= stRun.ulSectors) return false;
  ZEMSector st;
  vZEMReadSector(&st, s);
  if (!bDirectoryPayload(st)) return false;
  vProblem(s, "/", "type %s, expected 2 (directory)", stTypeText(st.stHeader.ucType).ac);
  aucState[s] = static_cast<uint8_t>((aucState[s] & ~(CLASS_MASK | FLAG_UNKNOWN)) | ZEM_CLASS_DIRECTORY);
  if (stRun.bRepair) {
    st.stHeader.ucType = SECTOR_DIRECTORY;
    vZEMWriteSector(&st, s);
    vRepaired(s, "/", "type set to 2 (directory)");
  }
  return true;
}

bool bMendRoot(ZEMInfo* pstInfo, bool* pbChanged) {
  if (bRootAt(pstInfo->ulRootDirSector, pstInfo->ulMaxFiles) || bMendRootType(*pstInfo)) {
    stRun.ulRoot = pstInfo->ulRootDirSector;
    return true;
  }
  uint32_t ulFound = ulFindRoot(pstInfo->ulMaxFiles);
  if (ulFound == ZEM_NONE) {
    vProblem(0, DESCRIPTOR, "ulRootDirSector %lld names no root directory, and no directory follows the FFN table",
             llShow(pstInfo->ulRootDirSector));
    return false;
  }
  *pbChanged |= bMendField(&pstInfo->ulRootDirSector, ulFound, "ulRootDirSector");
  stRun.ulRoot = ulFound;
  return true;
}

void vWarnSizes(const ZEMInfo& stInfo) {
  if (stInfo.ulSectorCount < stRun.ulSectors)
    vWarning(0, DESCRIPTOR, "ulSectorCount is %u, the store has %u sectors", stInfo.ulSectorCount, stRun.ulSectors);
  uint32_t ulAsked = stInfo.ulMaxFiles / ZEM_FFN_PER_SECTOR + 1;
  if (ulAsked != stRun.ulTables)
    vWarning(0, DESCRIPTOR, "ulMaxFiles %u asks for %u FFN table sectors, the table has %u", stInfo.ulMaxFiles,
             ulAsked, stRun.ulTables);
}

// False when no root can be found: then nothing below can be judged.
bool bCheckDescriptor() {
  ZEMSector st;
  vZEMReadSector(&st, 0);
  aulOwner[0] = 0;
  bool bChanged = bMendSystemHeader(&st);
  ZEMInfo& i = st.stInfo;
  bChanged |= bMendField(&i.ulSystemSector, 0, "ulSystemSector");
  bChanged |= bMendField(&i.ulSectorSize, ZEM_SECTOR_SIZE, "ulSectorSize");
  bChanged |= bMendField(&i.ulFFNSector, 1, "ulFFNSector");
  bool bRoot = bMendRoot(&i, &bChanged);
  if (bChanged) vWrite(st, 0);
  if (!bRoot) return false;
  stRun.ulTables = stRun.ulRoot - 1;
  vWarnSizes(i);
  return true;
}

/*--------------------------------------------------------------------------
 * Phase 3: the FFN table
 *------------------------------------------------------------------------*/

constexpr const char* FFN_TABLE = "FFN table";

void vCheckFFNSector(uint32_t k) {
  uint32_t s = 1 + k;
  ZEMSector& st = astFFN[k];
  vZEMReadSector(&st, s);
  aulOwner[s] = 1;
  ZEMSectorHeader& h = st.stHeader;
  uint32_t ulNext = (k + 1 == stRun.ulTables) ? ZEM_NONE : s + 1;
  bool bBad = false;
  if (h.ucType != SECTOR_FFN_TABLE) {
    vProblem(s, FFN_TABLE, "type %s, expected 1 (FFN table)", stTypeText(h.ucType).ac);
    bBad = true;
  }
  if (h.ulFileNumber != 0) {
    vProblem(s, FFN_TABLE, "file number %lld, expected 0", llShow(h.ulFileNumber));
    bBad = true;
  }
  if (h.ulIndex != k) {
    vProblem(s, FFN_TABLE, "index %lld, expected %u", llShow(h.ulIndex), k);
    bBad = true;
  }
  if (h.ulNextSector != ulNext) {
    vProblem(s, FFN_TABLE, "next sector %lld, expected %lld", llShow(h.ulNextSector), llShow(ulNext));
    bBad = true;
  }
  bool bFiller = bMendFiller(&st, s, FFN_TABLE);
  if (bBad && stRun.bRepair) {
    // The table's place is fixed by the descriptor, so its headers are
    // known; the bits are kept, and numbers in use are marked below.
    h.ucType = SECTOR_FFN_TABLE;
    h.ulFileNumber = 0;
    h.ulIndex = k;
    h.ulNextSector = ulNext;
    vRepaired(s, FFN_TABLE, "header set to type 1, file number 0, index %u, next %lld", k, llShow(ulNext));
  }
  abFFNChanged[k] = (bBad || bFiller) && stRun.bRepair;
}

bool bCheckFFN() {
  if (stRun.ulTables > ZEM_CHECK_MAX_FFN_SECTORS) {
    if (stRun.pOut)
      fprintf(stRun.pOut, "not checkable: the FFN table has %u sectors, more than %u\n", stRun.ulTables,
              ZEM_CHECK_MAX_FFN_SECTORS);
    return false;
  }
  memset(aucInUse, 0, stRun.ulTables * ZEM_PAYLOAD_SIZE);
  for (uint32_t k = 0; k < stRun.ulTables; ++k) vCheckFFNSector(k);
  stRun.stResult.ulNumbers = stRun.ulTables * ZEM_FFN_PER_SECTOR;
  return true;
}

// A file number seen in use by the file or directory at pcWhat, whose entry
// lies in ulEntrySector.
void vUseNumber(uint32_t ulNumber, uint32_t ulEntrySector, const char* pcWhat) {
  if (ulNumber >= stRun.stResult.ulNumbers) {
    vProblem(ulEntrySector, pcWhat, "file number %lld lies outside the FFN table", llShow(ulNumber));
    return;
  }
  uint32_t ulByte = ulNumber / 8;
  uint8_t ucBit = static_cast<uint8_t>(1u << (ulNumber % 8));
  if (aucInUse[ulByte] & ucBit) {
    vProblem(ulEntrySector, pcWhat, "file number %u is also used by another file or directory", ulNumber);
    return;
  }
  aucInUse[ulByte] |= ucBit;
  uint32_t k = ulByte / ZEM_PAYLOAD_SIZE;
  uint8_t& ucBits = astFFN[k].aucData[ulByte % ZEM_PAYLOAD_SIZE];
  if ((ucBits & ucBit) == 0) return;
  vProblem(1 + k, pcWhat, "file number %u is in use but marked free in the FFN table", ulNumber);
  if (!stRun.bRepair) return;
  ucBits = static_cast<uint8_t>(ucBits & ~ucBit);
  abFFNChanged[k] = true;
  vRepaired(1 + k, pcWhat, "file number %u marked in use", ulNumber);
}

void vFinishFFN() {
  uint32_t ulFree = 0;
  for (uint32_t k = 0; k < stRun.ulTables; ++k) {
    if (abFFNChanged[k]) vZEMWriteSector(&astFFN[k], 1 + k);
    for (uint8_t c : astFFN[k].aucData) ulFree += static_cast<uint32_t>(std::popcount(c));
  }
  stRun.stResult.ulNumbersFree = ulFree;
}

/*--------------------------------------------------------------------------
 * Phase 4: chains
 *------------------------------------------------------------------------*/

// Why the link from a chain to ulNext is bad; null when it is not. stNext
// receives the sector when it could be judged by reading it.
const char* pcLinkFault(uint32_t ulChain, uint32_t ulNext, ZEMSector* pstNext, uint8_t ucType,
                        uint32_t ulNumber, uint32_t ulIndex, char* pcText, size_t uText) {
  if (ulNext >= stRun.ulSectors) {
    snprintf(pcText, uText, "link to sector %lld outside the store", llShow(ulNext));
  } else if (ucClassOf(ulNext) == ZEM_CLASS_FREE) {
    snprintf(pcText, uText, "link to free sector %u", ulNext);
  } else if (aulOwner[ulNext] == ulChain) {
    snprintf(pcText, uText, "link back to sector %u of its own chain (loop)", ulNext);
  } else if (aulOwner[ulNext] != ZEM_NONE) {
    snprintf(pcText, uText, "link to sector %u on the chain that starts at sector %u (cross-linked)", ulNext,
             aulOwner[ulNext]);
  } else {
    vZEMReadSector(pstNext, ulNext);
    const ZEMSectorHeader& h = pstNext->stHeader;
    if (h.ucType != ucType)
      snprintf(pcText, uText, "link to sector %u of type %s, expected %s", ulNext, stTypeText(h.ucType).ac,
               stTypeText(ucType).ac);
    else if (ucType == SECTOR_FILE && h.ulFileNumber != ulNumber)
      snprintf(pcText, uText, "link to sector %u of file number %lld, expected %lld", ulNext, llShow(h.ulFileNumber),
               llShow(ulNumber));
    else if (ucType == SECTOR_DIRECTORY && h.ulIndex != ulIndex)
      // A directory's later sectors carry the numbers of the entries that
      // grew it, so only the index tells whether the sector is its own.
      snprintf(pcText, uText, "link to sector %u with index %lld, expected %u", ulNext, llShow(h.ulIndex), ulIndex);
    else
      return nullptr;
  }
  return pcText;
}

// A sector of a file chain with the file's type and number whose index is
// off: it is the file's, reached by the file's own link, so it gets its
// place's index.
bool bMendIndex(ZEMSector* pst, uint32_t s, uint32_t ulIndex, const char* pcWhat) {
  if (pst->stHeader.ulIndex == ulIndex) return false;
  vProblem(s, pcWhat, "index %lld, expected %u", llShow(pst->stHeader.ulIndex), ulIndex);
  if (!stRun.bRepair) return false;
  pst->stHeader.ulIndex = ulIndex;
  vRepaired(s, pcWhat, "index set to %u", ulIndex);
  return true;
}

// Follow a chain on from its first sector *pst (checked and claimed): claim
// each sector reached, cut the chain before a bad link when repairing, and
// give the number of sectors accepted. *pst ends as the last one.
uint32_t ulWalkChain(ZEMSector* pst, uint32_t ulStart, const char* pcWhat) {
  uint8_t ucType = pst->stHeader.ucType;
  uint32_t ulNumber = pst->stHeader.ulFileNumber;
  uint32_t s = ulStart;
  uint32_t ulCount = 1;
  char acFault[160];
  ZEMSector stNext;
  while (pst->stHeader.ulNextSector != ZEM_NONE) {
    uint32_t ulNext = pst->stHeader.ulNextSector;
    const char* pcFault = pcLinkFault(ulStart, ulNext, &stNext, ucType, ulNumber, ulCount, acFault, sizeof acFault);
    if (pcFault != nullptr) {
      vProblem(s, pcWhat, "%s", pcFault);
      if (stRun.bRepair) {
        pst->stHeader.ulNextSector = ZEM_NONE;
        vZEMWriteSector(pst, s);
        vRepaired(s, pcWhat, "chain ends at sector %u", s);
      }
      break;
    }
    bool bChanged = bMendIndex(&stNext, ulNext, ulCount, pcWhat);
    bChanged |= bMendFiller(&stNext, ulNext, pcWhat);
    if (bChanged) vWrite(stNext, ulNext);
    aulOwner[ulNext] = ulStart;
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

void vEraseSlot(const SlotAt& at, const char* pcWhat, const char* pcRepaired) {
  if (!stRun.bRepair) return;
  memset(&EntryOf(at), ZEM_ERASED, sizeof(ZEMDirEntry));
  *at.pbChanged = true;
  vRepaired(at.ulDirSector, pcWhat, "%s", pcRepaired);
}

// The reserved byte and the name's last byte, which the format keeps 0.
void vMendEntryBytes(const SlotAt& at, const char* pcWhat) {
  ZEMDirEntry& e = EntryOf(at);
  if (e.ucReserved != 0) {
    vProblem(at.ulDirSector, pcWhat, "reserved byte is 0x%02X, expected 0", e.ucReserved);
    if (stRun.bRepair) {
      e.ucReserved = 0;
      *at.pbChanged = true;
      vRepaired(at.ulDirSector, pcWhat, "reserved byte set to 0");
    }
  }
  if (e.acName[ZEM_NAME_MAX] != 0) {
    vProblem(at.ulDirSector, pcWhat, "name is not ended within its 18 bytes");
    if (stRun.bRepair) {
      e.acName[ZEM_NAME_MAX] = 0;
      *at.pbChanged = true;
      vRepaired(at.ulDirSector, pcWhat, "name ended at its 18th byte");
    }
  }
}

// A sector that an entry's start can name as the first of a chain of its
// own: unclaimed, of file or directory type, index 0 (read into *pst).
bool bChainStartsAt(uint32_t s, ZEMSector* pst) {
  if (s >= stRun.ulSectors || aulOwner[s] != ZEM_NONE) return false;
  uint8_t c = ucClassOf(s);
  if (c != ZEM_CLASS_DIRECTORY && c != ZEM_CLASS_FILE) return false;
  vZEMReadSector(pst, s);
  return true;
}

// A directory's first sector holds its ".." in slot 0: the one mark that
// tells a directory's first sector from a file's, whose payload is data.
bool bHoldsParentLink(const ZEMSector& st) {
  const ZEMDirEntry& e = st.astEntries[0];
  return e.ucType == SECTOR_DIRECTORY && bNameIs(e, "..");
}

// A slot whose type byte is neither free, file nor directory: it takes the
// kind of the chain its start sector begins, or is erased when it names
// none. Gives the kind the check takes the slot for, SECTOR_FREE when none.
uint8_t ucMendSlotType(const SlotAt& at, const char* pcWhat) {
  ZEMDirEntry& e = EntryOf(at);
  ZEMSector st;
  bool bChain = bChainStartsAt(e.ulStartSector, &st) && st.stHeader.ulIndex == 0;
  // One damaged byte must not turn file data into directory slots.
  if (bChain && st.stHeader.ucType == SECTOR_DIRECTORY) bChain = bHoldsParentLink(st);
  if (!bChain) {
    vProblem(at.ulDirSector, pcWhat, "slot %u has type 0x%02X and names no chain", at.ucSlot, e.ucType);
    vEraseSlot(at, pcWhat, "slot erased");
    return SECTOR_FREE;
  }
  uint8_t t = st.stHeader.ucType;
  vProblem(at.ulDirSector, pcWhat, "slot %u has type 0x%02X; its start sector begins a %s", at.ucSlot, e.ucType,
           pcKindName(t));
  if (stRun.bRepair) {
    e.ucType = t;
    *at.pbChanged = true;
    vRepaired(at.ulDirSector, pcWhat, "type set to %s", stTypeText(t).ac);
  }
  return t;
}

// Why an entry's start sector begins no chain of its own; null when it does.
const char* pcStartFault(uint32_t s, char* pcText, size_t uText) {
  if (s >= stRun.ulSectors) {
    snprintf(pcText, uText, "start sector %lld lies outside the store", llShow(s));
  } else if (ucClassOf(s) == ZEM_CLASS_FREE) {
    snprintf(pcText, uText, "start sector %u is free", s);
  } else if (aulOwner[s] == s) {
    snprintf(pcText, uText, "start sector %u already begins another entry's chain (cross-linked)", s);
  } else if (aulOwner[s] != ZEM_NONE) {
    snprintf(pcText, uText, "start sector %u is on the chain that starts at sector %u (cross-linked)", s, aulOwner[s]);
  } else if (ucClassOf(s) != ZEM_CLASS_DIRECTORY && ucClassOf(s) != ZEM_CLASS_FILE) {
    ZEMSector st;
    vZEMReadSector(&st, s);
    snprintf(pcText, uText, "start sector %u has type %s", s, stTypeText(st.stHeader.ucType).ac);
  } else {
    return nullptr;
  }
  return pcText;
}

// The file number a file chain carries beyond its first sector; ZEM_NONE
// when there is no second sector to tell.
uint32_t ulNumberBeyond(const ZEMSector& st) {
  uint32_t n = st.stHeader.ulNextSector;
  if (n >= stRun.ulSectors || ucClassOf(n) != ZEM_CLASS_FILE) return ZEM_NONE;
  ZEMSector stNext;
  vZEMReadSector(&stNext, n);
  return stNext.stHeader.ulFileNumber;
}

// The entry's kind (ucKind, as the check takes it) against its first sector
// *pst. Whichever of the two the sector's content contradicts is mended;
// *pst takes the kind decided on, so the walk goes on by it. True when the
// sector itself changed.
bool bMendKind(const SlotAt& at, uint8_t ucKind, ZEMSector* pst, const char* pcWhat) {
  ZEMDirEntry& e = EntryOf(at);
  uint8_t& ucSector = pst->stHeader.ucType;
  if (ucKind == ucSector) return false;
  uint8_t ucIs = bHoldsParentLink(*pst) ? SECTOR_DIRECTORY : SECTOR_FILE;
  vProblem(at.ulDirSector, pcWhat, "start sector %u has type %s, the entry is a %s's", e.ulStartSector,
           stTypeText(ucSector).ac, pcKindName(ucKind));
  bool bSectorWrong = ucSector != ucIs;
  // The pass that goes down into directories goes by the class.
  aucState[e.ulStartSector] = static_cast<uint8_t>((aucState[e.ulStartSector] & ~CLASS_MASK) | ucIs);
  ucSector = ucIs;
  if (!stRun.bRepair) return false;
  if (bSectorWrong) {
    vRepaired(e.ulStartSector, pcWhat, "start sector's type set to %s", stTypeText(ucIs).ac);
  } else {
    e.ucType = ucIs;
    *at.pbChanged = true;
    vRepaired(at.ulDirSector, pcWhat, "type set to %s", stTypeText(ucIs).ac);
  }
  return bSectorWrong;
}

// A number the FFN table handed out: one it covers, marked taken.
bool bHandedOut(uint32_t ulNumber) {
  if (ulNumber >= stRun.stResult.ulNumbers) return false;
  uint32_t ulByte = ulNumber / 8;
  uint8_t ucBits = astFFN[ulByte / ZEM_PAYLOAD_SIZE].aucData[ulByte % ZEM_PAYLOAD_SIZE];
  return (ucBits & (1u << (ulNumber % 8))) == 0;
}

// The entry's number against its first sector's: a file chain's second
// sector tells which of the two is right, or else the FFN table when it
// handed out only one of them; where nothing tells, the entry wins, for the
// directory finds its entries by number. True when the sector changed.
bool bMendNumber(const SlotAt& at, ZEMSector* pst, const char* pcWhat) {
  ZEMDirEntry& e = EntryOf(at);
  uint32_t& ulSector = pst->stHeader.ulFileNumber;
  if (e.ulFileNumber == ulSector) return false;
  bool bByChain = pst->stHeader.ucType == SECTOR_FILE && ulNumberBeyond(*pst) == ulSector;
  bool bByTable = !bByChain && bHandedOut(ulSector) && !bHandedOut(e.ulFileNumber);
  bool bChainRight = bByChain || bByTable;
  const char* pcWhy = bByChain ? ", the rest of the chain as its first sector"
                      : bByTable ? ", a number the FFN table never handed out" : "";
  vProblem(at.ulDirSector, pcWhat, "start sector %u carries file number %lld, the entry %lld%s", e.ulStartSector,
           llShow(ulSector), llShow(e.ulFileNumber), pcWhy);
  if (bChainRight) {
    if (!stRun.bRepair) return false;
    e.ulFileNumber = ulSector;
    *at.pbChanged = true;
    vRepaired(at.ulDirSector, pcWhat, "file number set to %lld", llShow(ulSector));
    return false;
  }
  ulSector = e.ulFileNumber;
  if (stRun.bRepair) vRepaired(e.ulStartSector, pcWhat, "start sector's file number set to %lld", llShow(ulSector));
  return stRun.bRepair;
}

// Check and claim an entry's first sector, read into *pst. False when the
// entry has no chain of its own (and is removed when repairing).
// Searches for the chain of an entry whose start sector is bad; each costs
// a pass over the tables (no reads), so a store full of them stays linear.
constexpr uint32_t MAX_CHAIN_SEARCHES = 64;
uint32_t ulChainSearches = 0;

// Entries pointed at their chains, so that the walk down into directories
// takes the same start whether or not the entry was written.
struct Repointed {
  uint32_t ulDirSector;
  uint8_t ucSlot;
  uint32_t ulStart;
};
Repointed astRepointed[MAX_CHAIN_SEARCHES];
uint32_t ulRepointed = 0;

uint32_t ulStartOf(uint32_t ulDirSector, uint8_t ucSlot, const ZEMDirEntry& e) {
  for (uint32_t i = 0; i < ulRepointed; ++i)
    if (astRepointed[i].ulDirSector == ulDirSector && astRepointed[i].ucSlot == ucSlot) return astRepointed[i].ulStart;
  return e.ulStartSector;
}

// The one chain on no other chain yet whose first sector carries the
// entry's kind and number (and, for a directory, a ".." that names the
// directory holding the entry); ZEM_NONE when there is none, or more.
uint32_t ulFindOwnChain(const ZEMDirEntry& e, uint8_t ucKind, uint32_t ulDirStart) {
  if (ulChainSearches >= MAX_CHAIN_SEARCHES || e.ulFileNumber == ZEM_NONE) return ZEM_NONE;
  ++ulChainSearches;
  uint32_t ulFound = ZEM_NONE;
  for (uint32_t s = 0; s < stRun.ulSectors; ++s) {
    if (aulFirstOf[s] != e.ulFileNumber || aulOwner[s] != ZEM_NONE || ucClassOf(s) != ucKind) continue;
    if (ucKind == SECTOR_DIRECTORY) {
      ZEMSector st;
      vZEMReadSector(&st, s);
      if (!bHoldsParentLink(st) || st.astEntries[0].ulStartSector != ulDirStart) continue;
    }
    if (ulFound != ZEM_NONE) return ZEM_NONE;
    ulFound = s;
  }
  return ulFound;
}

// An entry whose start sector begins no chain of its own: pointed at its
// chain when the chain can be found, else removed. False when removed.
bool bMendStart(const SlotAt& at, uint8_t ucKind, const char* pcFault, const char* pcWhat) {
  ZEMDirEntry& e = EntryOf(at);
  uint32_t ulOwn = ulFindOwnChain(e, ucKind, at.ulDirStart);
  if (ulOwn == ZEM_NONE) {
    vProblem(at.ulDirSector, pcWhat, "%s", pcFault);
    vEraseSlot(at, pcWhat, "entry removed: it has no chain of its own");
    return false;
  }
  vProblem(at.ulDirSector, pcWhat, "%s; sector %u begins the chain of its file number", pcFault, ulOwn);
  // Without repair the check goes on as repair would, from that sector.
  e.ulStartSector = ulOwn;
  astRepointed[ulRepointed++] = Repointed{at.ulDirSector, at.ucSlot, ulOwn};
  if (stRun.bRepair) {
    *at.pbChanged = true;
    vRepaired(at.ulDirSector, pcWhat, "start sector set to %u", ulOwn);
  }
  return true;
}

bool bTakeStart(const SlotAt& at, uint8_t ucKind, ZEMSector* pst, const char* pcWhat) {
  ZEMDirEntry& e = EntryOf(at);
  char acFault[160];
  const char* pcFault = pcStartFault(e.ulStartSector, acFault, sizeof acFault);
  if (pcFault != nullptr && !bMendStart(at, ucKind, pcFault, pcWhat)) return false;
  uint32_t s = e.ulStartSector;
  vZEMReadSector(pst, s);
  bool bChanged = bMendKind(at, ucKind, pst, pcWhat);
  bChanged |= bMendNumber(at, pst, pcWhat);
  bChanged |= bMendIndex(pst, s, 0, pcWhat);
  bChanged |= bMendFiller(pst, s, pcWhat);
  if (bChanged) vWrite(*pst, s);
  aulOwner[s] = s;
  return true;
}

void vCheckFileLength(const SlotAt& at, uint32_t ulSectors, const char* pcWhat) {
  ZEMDirEntry& e = EntryOf(at);
  bool bOpen = false;
  uint32_t ulLength = ulLengthOf(e, at.ulDirStart, &bOpen);
  uint32_t ulWanted = ulSectorsFor(ulLength);
  if (ulWanted == ulSectors) return;
  vProblem(at.ulDirSector, pcWhat, "length %u needs %u sector%s, the chain has %u", ulLength, ulWanted,
           ulWanted == 1 ? "" : "s", ulSectors);
  if (!stRun.bRepair || bOpen) return;
  e.ulLength = ulRepairLength(ulSectors);
  *at.pbChanged = true;
  vRepaired(at.ulDirSector, pcWhat, "length set to %u", e.ulLength);
}

void vCheckDirLength(const SlotAt& at, const char* pcWhat) {
  ZEMDirEntry& e = EntryOf(at);
  if (e.ulLength == 0) return;
  vProblem(at.ulDirSector, pcWhat, "directory entry has length %u, expected 0", e.ulLength);
  if (!stRun.bRepair) return;
  e.ulLength = 0;
  *at.pbChanged = true;
  vRepaired(at.ulDirSector, pcWhat, "length set to 0");
}

void vCheckDuplicate(const SlotAt& at, uint8_t ucKind, const char* pcWhat) {
  const ZEMDirEntry& e = EntryOf(at);
  bool bFull = false;
  if (bNameSeen(ucKind, e, &bFull))
    vWarning(at.ulDirSector, pcWhat, "another %s of this name is in the directory", pcKindName(ucKind));
  else if (bFull)
    vWarning(at.ulDirSector, pcDirPath(), "more than %u entries: later names are not compared", NAME_LIMIT);
}

// A used slot with its own chain: a file is followed to its end, a
// directory's first sector is claimed (its chain is followed when the walk
// goes down into it).
void vCheckEntry(const SlotAt& at, uint8_t ucKind, const char* pcWhat) {
  ZEMSector st;
  if (!bTakeStart(at, ucKind, &st, pcWhat)) return;
  ZEMDirEntry& e = EntryOf(at);
  ucKind = st.stHeader.ucType;
  uint32_t ulNumber = st.stHeader.ulFileNumber;
  if (ucKind == SECTOR_FILE) {
    uint32_t ulSectors = ulWalkChain(&st, e.ulStartSector, pcWhat);
    vCheckFileLength(at, ulSectors, pcWhat);
    ++stRun.stResult.ulFiles;
  } else {
    vCheckDirLength(at, pcWhat);
  }
  vCheckDuplicate(at, ucKind, pcWhat);
  vUseNumber(ulNumber, at.ulDirSector, pcWhat);
}

/*--------------------------------------------------------------------------
 * Phase 4: directories, depth first
 *------------------------------------------------------------------------*/

struct DirFrame {
  uint32_t ulStart;         // first sector
  uint32_t ulNumber;        // what its subdirectories' ".." carry; ZEM_NONE in the root
  uint32_t ulParentStart;   // what its own ".." must name; ZEM_NONE for the root
  uint32_t ulParentNumber;
  uint32_t ulSectors;       // sectors of its chain that the check accepted
  uint32_t ulResume;        // where the search for subdirectories goes on
  uint32_t ulResumeIndex;   // the place of ulResume in the chain
  uint32_t ulPathLength;    // acPath's length while it is the directory in hand
  uint8_t ucResumeSlot;
  bool bScanned;            // its entries were checked
  bool bParentLink;         // its ".." was found
};
DirFrame astStack[ZEM_CHECK_MAX_DEPTH];
uint32_t ulDepth = 0;

bool bIsRoot(const DirFrame& f) { return f.ulParentStart == ZEM_NONE; }

// The ".." entry: the directory through which the walk came here.
void vCheckParentLink(DirFrame* pf, const SlotAt& at) {
  const char* pcWhat = pcDirPath();
  ZEMDirEntry& e = EntryOf(at);
  pf->bParentLink = true;
  bool bBad = false;
  if (e.ulStartSector != pf->ulParentStart) {
    vProblem(at.ulDirSector, pcWhat, "'..' names sector %lld, expected %u", llShow(e.ulStartSector), pf->ulParentStart);
    bBad = true;
  }
  if (e.ulFileNumber != pf->ulParentNumber) {
    vProblem(at.ulDirSector, pcWhat, "'..' carries file number %lld, expected %lld", llShow(e.ulFileNumber),
             llShow(pf->ulParentNumber));
    bBad = true;
  }
  if (e.ulLength != 0) {
    vProblem(at.ulDirSector, pcWhat, "'..' has length %u, expected 0", e.ulLength);
    bBad = true;
  }
  if (!bBad || !stRun.bRepair) return;
  e.ulStartSector = pf->ulParentStart;
  e.ulFileNumber = pf->ulParentNumber;
  e.ulLength = 0;
  *at.pbChanged = true;
  vRepaired(at.ulDirSector, pcWhat, "'..' set to sector %u, file number %lld, length 0", pf->ulParentStart,
            llShow(pf->ulParentNumber));
}

void vCheckFreeSlot(const SlotAt& at) {
  const ZEMDirEntry& e = EntryOf(at);
  if (bAllErased(reinterpret_cast<const uint8_t*>(&e), sizeof e)) return;
  vProblem(at.ulDirSector, pcDirPath(), "free slot %u is not all 0xFF", at.ucSlot);
  vEraseSlot(at, pcDirPath(), "free slot erased");
}

void vCheckSlot(DirFrame* pf, const SlotAt& at) {
  ZEMDirEntry& e = EntryOf(at);
  if (e.ucType == SECTOR_FREE) {
    vCheckFreeSlot(at);
    return;
  }
  const char* pcWhat = pcEntryPathOf(e);
  bool bParentLink = !bIsRoot(*pf) && !pf->bParentLink && e.ucType == SECTOR_DIRECTORY;
  uint8_t ucKind = e.ucType;
  if (ucKind != SECTOR_DIRECTORY && ucKind != SECTOR_FILE) ucKind = ucMendSlotType(at, pcWhat);
  if (ucKind == SECTOR_FREE) return;
  vMendEntryBytes(at, pcWhat);
  // The first ".." directory entry is the link up, not a directory below;
  // in the root ".." is a name like any other.
  if (bParentLink && bNameIs(e, "..")) vCheckParentLink(pf, at);
  else vCheckEntry(at, ucKind, pcWhat);
}

void vCheckDirTail(ZEMSector* pst, uint32_t s, bool* pbChanged) {
  uint8_t* pucTail = pst->aucData + sizeof pst->astEntries;
  size_t uTail = ZEM_PAYLOAD_SIZE - sizeof pst->astEntries;
  if (bAllErased(pucTail, uTail)) return;
  vProblem(s, pcDirPath(), "payload bytes 480..495 are not all 0xFF");
  if (!stRun.bRepair) return;
  memset(pucTail, ZEM_ERASED, uTail);
  *pbChanged = true;
  vRepaired(s, pcDirPath(), "payload bytes 480..495 set to 0xFF");
}

// Write the missing ".." into the first free slot of the chain, as making
// the directory would have.
void vAddParentLink(const DirFrame& f) {
  ZEMSector st;
  uint32_t s = f.ulStart;
  for (uint32_t i = 0; i < f.ulSectors; ++i) {
    vZEMReadSector(&st, s);
    for (uint8_t k = 0; k < ZEM_DIR_ENTRIES; ++k) {
      if (st.astEntries[k].ucType != SECTOR_FREE) continue;
      ZEMFile stParent = stEmptyFile;
      stParent.ulFileNumber = f.ulParentNumber;
      stParent.ulStartSector = f.ulParentStart;
      vZEMSetDirEntry(&st, k, stParent, "..", 1);
      vZEMWriteSector(&st, s);
      vRepaired(s, pcDirPath(), "'..' entry written in slot %u", k);
      return;
    }
    s = st.stHeader.ulNextSector;
  }
}

void vScanDirectory(DirFrame* pf) {
  vNamesReset();
  ZEMSector st;
  uint32_t s = pf->ulStart;
  for (uint32_t i = 0; i < pf->ulSectors; ++i) {
    vZEMReadSector(&st, s);
    bool bChanged = false;
    vCheckDirTail(&st, s, &bChanged);
    for (uint8_t k = 0; k < ZEM_DIR_ENTRIES; ++k) vCheckSlot(pf, SlotAt{&st, s, pf->ulStart, k, &bChanged});
    if (bChanged) vWrite(st, s);
    s = st.stHeader.ulNextSector;
  }
  if (bIsRoot(*pf) || pf->bParentLink) return;
  vProblem(pf->ulStart, pcDirPath(), "no '..' entry");
  if (stRun.bRepair) vAddParentLink(*pf);
}

// The next directory below *pf that the scan accepted and the walk has not
// taken on yet: its entry is copied to *pstEntry.
bool bNextSubdirectory(DirFrame* pf, ZEMDirEntry* pstEntry) {
  ZEMSector st;
  while (pf->ulResumeIndex < pf->ulSectors) {
    vZEMReadSector(&st, pf->ulResume);
    for (uint8_t k = pf->ucResumeSlot; k < ZEM_DIR_ENTRIES; ++k) {
      const ZEMDirEntry& e = st.astEntries[k];
      uint32_t c = ulStartOf(pf->ulResume, k, e);
      if (e.ucType == SECTOR_FREE || c >= stRun.ulSectors || aulOwner[c] != c) continue;
      if (ucClassOf(c) != ZEM_CLASS_DIRECTORY || (aucState[c] & FLAG_DONE)) continue;
      aucState[c] |= FLAG_DONE;
      pf->ucResumeSlot = static_cast<uint8_t>(k + 1);
      *pstEntry = e;
      pstEntry->ulStartSector = c;
      return true;
    }
    pf->ulResume = st.stHeader.ulNextSector;
    ++pf->ulResumeIndex;
    pf->ucResumeSlot = 0;
  }
  return false;
}

// Take on the directory whose first sector the scan checked and claimed.
void vPushDirectory(uint32_t ulStart, uint32_t ulParentStart, uint32_t ulParentNumber) {
  ZEMSector st;
  vZEMReadSector(&st, ulStart);
  uint32_t ulNumber = st.stHeader.ulFileNumber;
  DirFrame& f = astStack[ulDepth++];
  f = DirFrame{};
  f.ulStart = ulStart;
  f.ulNumber = ulParentStart == ZEM_NONE ? ZEM_NONE : ulNumber;
  f.ulParentStart = ulParentStart;
  f.ulParentNumber = ulParentNumber;
  f.ulPathLength = ulPathLength;
  f.ulSectors = ulWalkChain(&st, ulStart, pcDirPath());
  f.ulResume = ulStart;
  aucState[ulStart] |= FLAG_DONE;
  ++stRun.stResult.ulDirectories;
}

// The root directory's first sector carries number 0, which formatting
// takes for it.
bool bMendRootNumber(ZEMSector* pst) {
  if (pst->stHeader.ulFileNumber == 0) return false;
  vProblem(stRun.ulRoot, "/", "file number %lld, expected 0", llShow(pst->stHeader.ulFileNumber));
  if (!stRun.bRepair) return false;
  pst->stHeader.ulFileNumber = 0;
  vRepaired(stRun.ulRoot, "/", "file number set to 0");
  return true;
}

// False when the tree is nested deeper than the stack holds.
bool bWalkTree() {
  ulPathLength = 0;
  acPath[0] = '\0';
  ulDepth = 0;
  aulOwner[stRun.ulRoot] = stRun.ulRoot;
  ZEMSector st;
  vZEMReadSector(&st, stRun.ulRoot);
  bool bChanged = bMendRootNumber(&st);
  bChanged |= bMendIndex(&st, stRun.ulRoot, 0, "/");
  bChanged |= bMendFiller(&st, stRun.ulRoot, "/");
  if (bChanged) vWrite(st, stRun.ulRoot);
  vUseNumber(0, stRun.ulRoot, "/");
  vPushDirectory(stRun.ulRoot, ZEM_NONE, ZEM_NONE);
  while (ulDepth > 0) {
    DirFrame* pf = &astStack[ulDepth - 1];
    ulPathLength = pf->ulPathLength;
    acPath[ulPathLength] = '\0';
    if (!pf->bScanned) {
      vScanDirectory(pf);
      pf->bScanned = true;
    }
    ZEMDirEntry e;
    if (!bNextSubdirectory(pf, &e)) {
      --ulDepth;
      continue;
    }
    if (ulDepth == ZEM_CHECK_MAX_DEPTH) {
      if (stRun.pOut)
        fprintf(stRun.pOut, "not checkable: directories nested deeper than %u\n", ZEM_CHECK_MAX_DEPTH);
      return false;
    }
    uint32_t ulParentNumber = pf->ulNumber;
    uint32_t ulParentStart = pf->ulStart;
    ulPathLength = ulAppendName(acPath, ulPathLength, e.acName);
    vPushDirectory(e.ulStartSector, ulParentStart, ulParentNumber);
  }
  return true;
}

/*--------------------------------------------------------------------------
 * Phase 5: sectors on no chain
 *------------------------------------------------------------------------*/

void vEraseSector(uint32_t s) {
  ZEMSector st;
  vZEMPrepareSector(&st, SECTOR_FREE, ZEM_NONE, ZEM_NONE, ZEM_NONE);
  vZEMWriteSector(&st, s);
  vRunAdd(RUN_ERASED, s, SECTOR_FREE);
}

void vCheckOrphans() {
  for (uint32_t s = 0; s < stRun.ulSectors; ++s) {
    if (aulOwner[s] != ZEM_NONE) continue;
    uint8_t c = ucClassOf(s);
    bool bUsed = c <= ZEM_CLASS_FILE;
    if (bUsed) vRunAdd(RUN_ORPHAN, s, c);
    else vRunFlush(RUN_ORPHAN);
    if (stRun.bRepair && (bUsed || (aucState[s] & (FLAG_UNKNOWN | FLAG_UNERASED)))) vEraseSector(s);
    else vRunFlush(RUN_ERASED);
  }
  vRunFlush(RUN_ORPHAN);
  vRunFlush(RUN_ERASED);
}

/*--------------------------------------------------------------------------
 * Start and end
 *------------------------------------------------------------------------*/

// False when the store cannot be judged; the verdict then says why.
bool bStart() {
  ZEMCheckResult& r = stRun.stResult;
  if (ucZEMMemState != 1 || ulNumSectors == 0) {
    r.ucVerdict = ZEM_CHECK_NOT_ZEM;
    if (stRun.pOut) fprintf(stRun.pOut, "not a ZEM image: the store %s\n", ucZEMMemState != 1 ? "is closed" : "has no sectors");
    return false;
  }
  if (ulNumSectors > ZEM_CHECK_MAX_SECTORS) {
    r.ucVerdict = ZEM_CHECK_UNCHECKABLE;
    if (stRun.pOut)
      fprintf(stRun.pOut, "not checkable: the store has %u sectors, more than %u\n", ulNumSectors, ZEM_CHECK_MAX_SECTORS);
    return false;
  }
  ZEMSector st;
  vZEMReadSector(&st, 0);
  if (!bZEMIsVolume(&st)) {
    r.ucVerdict = ZEM_CHECK_NOT_ZEM;
    if (stRun.pOut)
      fprintf(stRun.pOut, "not a ZEM image: sector 0 %s\n",
              st.stHeader.ucType != SECTOR_SYSTEM_INFO ? "is no system info sector"
                                                       : "holds no descriptor that formatting writes");
    return false;
  }
  stRun.ulSectors = ulNumSectors;
  return true;
}

// An image shorter than its descriptor counts lacks sectors at its end;
// repair adds them erased, which is what they were before anything used
// them, and loses nothing. The check then goes on over the whole volume.
void vCheckImageLength() {
  ZEMSector st;
  vZEMReadSector(&st, 0);
  uint32_t ulCounted = ulZEMVolumeSectors(&st);
  if (ulCounted <= stRun.ulSectors) return;
  vProblem(0, DESCRIPTOR, "the image has %u sectors, the descriptor counts %u: sectors %u..%u are missing",
           stRun.ulSectors, ulCounted, stRun.ulSectors, ulCounted - 1);
  if (!stRun.bRepair || ulCounted > ZEM_CHECK_MAX_SECTORS || !bZEMSimExtend(ulCounted)) return;
  vRepaired(0, DESCRIPTOR, "image extended by %u erased sectors to %u", ulCounted - stRun.ulSectors, ulCounted);
  stRun.ulSectors = ulCounted;
}

void vCountClasses() {
  ZEMCheckResult& r = stRun.stResult;
  for (uint32_t s = 0; s < stRun.ulSectors; ++s) ++r.aulClass[ucZEMCheckSectorClass(s)];
}

// Everything after the sector scan; false when the store turned out to be
// beyond the check's tables.
bool bJudge() {
  if (!bCheckDescriptor()) return true;
  if (!bCheckFFN()) return false;
  if (!bWalkTree()) return false;
  vCheckOrphans();
  vFinishFFN();
  return true;
}

}  // namespace

ZEMCheckResult stZEMCheckVolume(FILE* pOut, uint16_t bRepair) {
  stRun = CheckRun{};
  stRun.pOut = pOut;
  ulChainSearches = 0;
  ulRepointed = 0;
  ulCheckedSectors = 0;
  for (SectorRun& r : astRuns) r.bOpen = false;
  if (!bStart()) return stRun.stResult;
  stRun.bRepair = bRepair != 0;
  if (stRun.bRepair && bAnyFileOpen()) {
    vWarning(ZEM_NONE, nullptr, "files are open: nothing is repaired");
    stRun.bRepair = false;
  }
  ZEMCheckResult& r = stRun.stResult;
  vCheckImageLength();
  r.ulSectors = stRun.ulSectors;
  vScanSectors();
  ulCheckedSectors = stRun.ulSectors;
  bool bJudged = bJudge();
  vCountClasses();
  if (!bJudged) r.ucVerdict = ZEM_CHECK_UNCHECKABLE;
  else r.ucVerdict = r.ulProblems > 0 ? ZEM_CHECK_PROBLEMS : ZEM_CHECK_SOUND;
  if (r.ulRepairs > 0) vZEMLoadFS();
  return r;
}

uint8_t ucZEMCheckSectorClass(uint32_t ulSector) {
  if (ulSector >= ulCheckedSectors) return ZEM_CLASS_NONE;
  uint8_t ucState = aucState[ulSector];
  if (ucState & (FLAG_DAMAGED | FLAG_UNKNOWN)) return ZEM_CLASS_DAMAGED;
  return ucState & CLASS_MASK;
}

/*==========================================================================
 * Walking chains and directories for tools
 *========================================================================*/

void vZEMWalkBegin(ZEMChainWalk* pstWalk, uint32_t ulStart, uint8_t ucType, uint32_t ulFileNumber) {
  pstWalk->ulSector = ZEM_NONE;
  pstWalk->ulNext = ulStart;
  pstWalk->ulIndex = 0;
  pstWalk->ulFileNumber = ulFileNumber;
  pstWalk->ulSteps = 0;
  pstWalk->ucType = ucType;
  pstWalk->ucEnd = ZEM_WALK_GOING;
}

namespace {

uint8_t ucWalkFault(const ZEMChainWalk& w, const ZEMSector& st) {
  const ZEMSectorHeader& h = st.stHeader;
  if (h.ucType == SECTOR_FREE) return ZEM_WALK_FREE;
  if (h.ucType != w.ucType) return ZEM_WALK_TYPE;
  if (w.ulFileNumber != ZEM_NONE && h.ulFileNumber != w.ulFileNumber) return ZEM_WALK_NUMBER;
  if (h.ulIndex != w.ulIndex) return ZEM_WALK_INDEX;
  return ZEM_WALK_GOING;
}

}  // namespace

uint16_t bZEMWalkNext(ZEMChainWalk* pstWalk) {
  ZEMChainWalk& w = *pstWalk;
  if (w.ucEnd != ZEM_WALK_GOING) return 0;
  if (w.ulSector != ZEM_NONE) w.ulNext = w.stSector.stHeader.ulNextSector;
  if (w.ulNext == ZEM_NONE) w.ucEnd = ZEM_WALK_LAST;
  else if (!bZEMSectorInStore(w.ulNext)) w.ucEnd = ZEM_WALK_OUTSIDE;
  // Indexes rise by one along the walk, so it cannot pass a sector twice;
  // the bound is there for a store that changes under it.
  else if (w.ulSteps >= ulNumSectors) w.ucEnd = ZEM_WALK_INDEX;
  if (w.ucEnd != ZEM_WALK_GOING) return 0;
  ZEMSector st;
  vZEMReadSector(&st, w.ulNext);
  w.ucEnd = ucWalkFault(w, st);
  if (w.ucEnd != ZEM_WALK_GOING) return 0;
  w.stSector = st;
  w.ulSector = w.ulNext;
  ++w.ulIndex;
  ++w.ulSteps;
  return 1;
}

void vZEMDirBegin(ZEMDirWalk* pstWalk, uint32_t ulDir) {
  vZEMWalkBegin(&pstWalk->stChain, ulDir, SECTOR_DIRECTORY, ZEM_NONE);
  pstWalk->ucSlot = ZEM_DIR_ENTRIES;
}

uint16_t bZEMDirNext(ZEMDirWalk* pstWalk, ZEMDirEntry* pstEntry) {
  for (;;) {
    while (pstWalk->ucSlot < ZEM_DIR_ENTRIES) {
      const ZEMDirEntry& e = pstWalk->stChain.stSector.astEntries[pstWalk->ucSlot++];
      if (e.ucType == SECTOR_FREE) continue;
      *pstEntry = e;
      return 1;
    }
    if (!bZEMWalkNext(&pstWalk->stChain)) return 0;
    pstWalk->ucSlot = 0;
  }
}
