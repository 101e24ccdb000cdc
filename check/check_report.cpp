// ZEM integrity check: its finding lines, runs of neighbouring sectors with
// one finding, and the paths that the lines name.
#include "check_internal.h"

#include <cstdarg>
#include <cstring>

namespace zemcheck {

/*--------------------------------------------------------------------------
 * Finding lines
 *------------------------------------------------------------------------*/

namespace {

// The values index acKind in vLine, so the order here and the order of the words there must match.
enum : uint8_t { LINE_PROBLEM, LINE_WARNING, LINE_REPAIRED };

// Counts and flags come before the output test, so a run without an output stream ends with the
// same totals and damaged marks. The argument list is read at most once; the caller starts and
// ends it.
void vLine(ZEMCheckWork* pstWork, uint8_t ucKind, uint32_t ulFirst, uint32_t ulLast, const char* pcWhat,
           const char* pcFormat, va_list ap) {
  // Bytes, not pointers, so that the table lies with the constants.
  static constexpr char acKind[][9] = {"problem", "warning", "repaired"};
  if (ucKind == LINE_PROBLEM) {
    ++pstWork->stRun.stResult.ulProblems;
    // The bound on s also covers a finding without a sector: ZEM_NONE lies beyond the last sector,
    // so nothing is marked.
    for (uint32_t s = ulFirst; s <= ulLast && s < pstWork->stRun.ulSectors; ++s) pstWork->aucState[s] |= FLAG_DAMAGED;
  } else if (ucKind == LINE_WARNING) {
    ++pstWork->stRun.stResult.ulWarnings;
  } else {
    ++pstWork->stRun.stResult.ulRepairs;
  }
  if (pstWork->stRun.pOut == nullptr) return;
  if (pstWork->bRecords) {
    // Tabs never occur in the fields before the text: paths show control
    // bytes escaped.
    long long llFirst = ulFirst == ZEM_NONE ? -1 : static_cast<long long>(ulFirst);
    // Tests ulFirst, not ulLast, so that a finding without a sector shows -1 in both fields.
    long long llLast = ulFirst == ZEM_NONE ? -1 : static_cast<long long>(ulLast);
    // A missing path still gives an empty field, so the text is the fifth field in every record.
    fprintf(pstWork->stRun.pOut, "%s\t%lld\t%lld\t%s\t", acKind[ucKind], llFirst, llLast,
            pcWhat != nullptr ? pcWhat : "");
    vfprintf(pstWork->stRun.pOut, pcFormat, ap);
    fprintf(pstWork->stRun.pOut, "\n");
    return;
  }
  fprintf(pstWork->stRun.pOut, "%s: ", acKind[ucKind]);
  if (ulFirst == ZEM_NONE) {
    // A finding about the whole check, not about a sector.
  } else if (ulFirst == ulLast) {
    fprintf(pstWork->stRun.pOut, "sector %u: ", ulFirst);
  } else {
    fprintf(pstWork->stRun.pOut, "sectors %u..%u: ", ulFirst, ulLast);
  }
  if (pcWhat != nullptr) fprintf(pstWork->stRun.pOut, "%s: ", pcWhat);
  vfprintf(pstWork->stRun.pOut, pcFormat, ap);
  fprintf(pstWork->stRun.pOut, "\n");
}

// The format is parameter 5 and its arguments begin at 6, which lets the compiler check them
// against each other.
__attribute__((format(printf, 5, 6)))
void vRunLine(ZEMCheckWork* pstWork, uint8_t ucKind, uint32_t ulFirst, uint32_t ulLast, const char* pcFormat, ...) {
  va_list ap;
  va_start(ap, pcFormat);
  vLine(pstWork, ucKind, ulFirst, ulLast, nullptr, pcFormat, ap);
  va_end(ap);
}

}  // namespace

void vProblem(ZEMCheckWork* pstWork, uint32_t ulSector, const char* pcWhat, const char* pcFormat, ...) {
  va_list ap;
  va_start(ap, pcFormat);
  vLine(pstWork, LINE_PROBLEM, ulSector, ulSector, pcWhat, pcFormat, ap);
  va_end(ap);
}

void vWarning(ZEMCheckWork* pstWork, uint32_t ulSector, const char* pcWhat, const char* pcFormat, ...) {
  va_list ap;
  va_start(ap, pcFormat);
  vLine(pstWork, LINE_WARNING, ulSector, ulSector, pcWhat, pcFormat, ap);
  va_end(ap);
}

// Only counts and reports; the change to the volume is the caller's own work.
void vRepaired(ZEMCheckWork* pstWork, uint32_t ulSector, const char* pcWhat, const char* pcFormat, ...) {
  va_list ap;
  va_start(ap, pcFormat);
  vLine(pstWork, LINE_REPAIRED, ulSector, ulSector, pcWhat, pcFormat, ap);
  va_end(ap);
}

// Returned by value, so two calls in one print don't share a buffer. The text of a temporary
// result lasts only to the end of the full expression that uses it, as in vRunFlush.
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

void vRunsReset(ZEMCheckWork* pstWork) {
  // Drops open runs unreported and uncounted; a run still wanted must be flushed first.
  for (SectorRun& r : pstWork->astRuns) r.bOpen = false;
}

// A run counts as one finding however long it is, though for a problem each of its sectors is
// marked damaged. vRunAdd flushes only when a run breaks, so the last run of a kind needs a call
// from outside.
void vRunFlush(ZEMCheckWork* pstWork, uint8_t ucRun) {
  SectorRun& r = pstWork->astRuns[ucRun];
  if (!r.bOpen) return;
  r.bOpen = false;
  // Both ends are inclusive: 10..12 is 3 sectors.
  uint32_t n = r.ulLast - r.ulFirst + 1;
  bool bOne = n == 1;
  switch (ucRun) {
    case RUN_UNKNOWN:
      // ucByte is the first sector's, so it is shown only when the run has no other.
      if (bOne) vRunLine(pstWork, LINE_PROBLEM, r.ulFirst, r.ulLast, "type byte 0x%02X is no sector type", r.ucByte);
      else vRunLine(pstWork, LINE_PROBLEM, r.ulFirst, r.ulLast, "%u sectors whose type bytes are no sector type", n);
      break;
    case RUN_UNERASED:
      if (bOne) vRunLine(pstWork, LINE_PROBLEM, r.ulFirst, r.ulLast, "free sector is not all 0xFF");
      else vRunLine(pstWork, LINE_PROBLEM, r.ulFirst, r.ulLast, "%u free sectors are not all 0xFF", n);
      break;
    case RUN_ORPHAN:
      if (bOne)
        vRunLine(pstWork, LINE_PROBLEM, r.ulFirst, r.ulLast, "used sector of type %s on no chain (orphan)",
                 stTypeText(r.ucByte).ac);
      else vRunLine(pstWork, LINE_PROBLEM, r.ulFirst, r.ulLast, "%u used sectors on no chain (orphans)", n);
      break;
    default: vRunLine(pstWork, LINE_REPAIRED, r.ulFirst, r.ulLast, "erased"); break;
  }
}

// Sectors must come in ascending order to merge: 5, 6, 7, 9 reports 5..7 and leaves 9 open. Each
// kind has its own slot, so findings of different kinds may interleave without breaking each
// other's runs.
void vRunAdd(ZEMCheckWork* pstWork, uint8_t ucRun, uint32_t ulSector, uint8_t ucByte) {
  SectorRun& r = pstWork->astRuns[ucRun];
  if (r.bOpen && ulSector == r.ulLast + 1) {
    r.ulLast = ulSector;
    return;
  }
  vRunFlush(pstWork, ucRun);
  r = SectorRun{ulSector, ulSector, ucByte, true};
}

/*--------------------------------------------------------------------------
 * Paths for the finding lines
 *------------------------------------------------------------------------*/

namespace {

// Append text to a path buffer; a path that does not fit is cut, never
// overrun.
uint32_t ulAppendText(char* pcBuffer, uint32_t ulLength, const char* pcText) {
  size_t n = strlen(pcText);
  // The 1 is for the terminator. Text goes in whole or not at all, so an escape is never split.
  if (ulLength + n + 1 > PATH_MAX_LENGTH) return ulLength;
  memcpy(pcBuffer + ulLength, pcText, n + 1);
  return ulLength + static_cast<uint32_t>(n);
}

}  // namespace

// Returns the new length, which the caller passes on to append further. The buffer must hold
// PATH_MAX_LENGTH bytes.
uint32_t ulAppendName(char* pcBuffer, uint32_t ulLength, const char* pcName) {
  ulLength = ulAppendText(pcBuffer, ulLength, "/");
  // The bound stops the read in a name that has no terminator.
  size_t uLen = strnlen(pcName, ZEM_NAME_MAX + 1);
  for (size_t i = 0; i < uLen; ++i) {
    // Unsigned, since a byte from 0x80 up could otherwise be negative and be escaped as a control
    // byte.
    uint8_t c = static_cast<uint8_t>(pcName[i]);
    char acChar[8];
    // A tab becomes the four characters \x09, which keeps vLine's tab-separated fields intact.
    if (c < 0x20 || c == 0x7F) snprintf(acChar, sizeof acChar, "\\x%02X", c);
    else {
      // Every entry's path is made, found faulty or not: a plain byte is
      // placed without a formatted print.
      acChar[0] = static_cast<char>(c);
      acChar[1] = 0;
    }
    ulLength = ulAppendText(pcBuffer, ulLength, acChar);
  }
  return ulLength;
}

// The root's path is kept empty so that appending "/a" gives "/a" and not "//a"; only its display
// needs the slash.
const char* pcDirPath(ZEMCheckWork* pstWork) { return pstWork->ulPathLength == 0 ? "/" : pstWork->acPath; }

const char* pcEntryPathOf(ZEMCheckWork* pstWork, const ZEMDirEntry& e) {
  // Works on a copy so that the directory's own path stays as it is; the 1 takes the terminator
  // along. The result is overwritten by the next call.
  memcpy(pstWork->acEntryPath, pstWork->acPath, pstWork->ulPathLength + 1);
  ulAppendName(pstWork->acEntryPath, pstWork->ulPathLength, e.acName);
  return pstWork->acEntryPath;
}

}  // namespace zemcheck
