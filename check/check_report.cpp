// ZEM integrity check: its finding lines, runs of neighbouring sectors with
// one finding, and the paths that the lines name.
#include "check_internal.h"

#include <cstdarg>
#include <cstring>

uint16_t bZEMCheckRecords = 0;

namespace zemcheck {

/*--------------------------------------------------------------------------
 * Finding lines
 *------------------------------------------------------------------------*/

namespace {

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
  if (bZEMCheckRecords) {
    // Tabs never occur in the fields before the text: paths show control
    // bytes escaped.
    long long llFirst = ulFirst == ZEM_NONE ? -1 : static_cast<long long>(ulFirst);
    long long llLast = ulFirst == ZEM_NONE ? -1 : static_cast<long long>(ulLast);
    fprintf(stRun.pOut, "%s\t%lld\t%lld\t%s\t", apcKind[ucKind], llFirst, llLast, pcWhat != nullptr ? pcWhat : "");
    vfprintf(stRun.pOut, pcFormat, ap);
    fprintf(stRun.pOut, "\n");
    return;
  }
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

__attribute__((format(printf, 4, 5)))
void vRunLine(uint8_t ucKind, uint32_t ulFirst, uint32_t ulLast, const char* pcFormat, ...) {
  va_list ap;
  va_start(ap, pcFormat);
  vLine(ucKind, ulFirst, ulLast, nullptr, pcFormat, ap);
  va_end(ap);
}

}  // namespace

void vProblem(uint32_t ulSector, const char* pcWhat, const char* pcFormat, ...) {
  va_list ap;
  va_start(ap, pcFormat);
  vLine(LINE_PROBLEM, ulSector, ulSector, pcWhat, pcFormat, ap);
  va_end(ap);
}

void vWarning(uint32_t ulSector, const char* pcWhat, const char* pcFormat, ...) {
  va_list ap;
  va_start(ap, pcFormat);
  vLine(LINE_WARNING, ulSector, ulSector, pcWhat, pcFormat, ap);
  va_end(ap);
}

void vRepaired(uint32_t ulSector, const char* pcWhat, const char* pcFormat, ...) {
  va_list ap;
  va_start(ap, pcFormat);
  vLine(LINE_REPAIRED, ulSector, ulSector, pcWhat, pcFormat, ap);
  va_end(ap);
}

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

namespace {

struct SectorRun {
  uint32_t ulFirst;
  uint32_t ulLast;
  uint8_t ucByte;  // the type byte of the run's first sector
  bool bOpen;
};
SectorRun astRuns[RUN_COUNT];

}  // namespace

void vRunsReset() {
  for (SectorRun& r : astRuns) r.bOpen = false;
}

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

char acPath[PATH_MAX_LENGTH];
uint32_t ulPathLength = 0;

namespace {

char acEntryPath[PATH_MAX_LENGTH];  // the path of the entry in hand

// Append text to a path buffer; a path that does not fit is cut, never
// overrun.
uint32_t ulAppendText(char* pcBuffer, uint32_t ulLength, const char* pcText) {
  size_t n = strlen(pcText);
  if (ulLength + n + 1 > PATH_MAX_LENGTH) return ulLength;
  memcpy(pcBuffer + ulLength, pcText, n + 1);
  return ulLength + static_cast<uint32_t>(n);
}

}  // namespace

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

}  // namespace zemcheck
