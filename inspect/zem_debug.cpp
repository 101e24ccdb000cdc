// ZEM sector inspector.
#include "zem_debug.h"

#include <clocale>
#include <cstdio>
#include <cstring>

#include <langinfo.h>
#include <unistd.h>

#include "zem.h"

namespace {

// Code page 437 glyphs of the bytes 0x7F..0xFF, in UTF-8: at most three
// bytes each and a NUL. Characters, not pointers, so that the table is
// read-only data with nothing to relocate.
constexpr char aacGlyphs[129][4] = {
    "\xE2\x8C\x82", "\xC3\x87", "\xC3\xBC", "\xC3\xA9", "\xC3\xA2", "\xC3\xA4", "\xC3\xA0",
    "\xC3\xA5", "\xC3\xA7", "\xC3\xAA", "\xC3\xAB", "\xC3\xA8", "\xC3\xAF", "\xC3\xAE", "\xC3\xAC",
    "\xC3\x84", "\xC3\x85", "\xC3\x89", "\xC3\xA6", "\xC3\x86", "\xC3\xB4", "\xC3\xB6", "\xC3\xB2",
    "\xC3\xBB", "\xC3\xB9", "\xC3\xBF", "\xC3\x96", "\xC3\x9C", "\xC2\xA2", "\xC2\xA3", "\xC2\xA5",
    "\xE2\x82\xA7", "\xC6\x92", "\xC3\xA1", "\xC3\xAD", "\xC3\xB3", "\xC3\xBA", "\xC3\xB1",
    "\xC3\x91", "\xC2\xAA", "\xC2\xBA", "\xC2\xBF", "\xE2\x8C\x90", "\xC2\xAC", "\xC2\xBD",
    "\xC2\xBC", "\xC2\xA1", "\xC2\xAB", "\xC2\xBB", "\xE2\x96\x91", "\xE2\x96\x92", "\xE2\x96\x93",
    "\xE2\x94\x82", "\xE2\x94\xA4", "\xE2\x95\xA1", "\xE2\x95\xA2", "\xE2\x95\x96", "\xE2\x95\x95",
    "\xE2\x95\xA3", "\xE2\x95\x91", "\xE2\x95\x97", "\xE2\x95\x9D", "\xE2\x95\x9C", "\xE2\x95\x9B",
    "\xE2\x94\x90", "\xE2\x94\x94", "\xE2\x94\xB4", "\xE2\x94\xAC", "\xE2\x94\x9C", "\xE2\x94\x80",
    "\xE2\x94\xBC", "\xE2\x95\x9E", "\xE2\x95\x9F", "\xE2\x95\x9A", "\xE2\x95\x94", "\xE2\x95\xA9",
    "\xE2\x95\xA6", "\xE2\x95\xA0", "\xE2\x95\x90", "\xE2\x95\xAC", "\xE2\x95\xA7", "\xE2\x95\xA8",
    "\xE2\x95\xA4", "\xE2\x95\xA5", "\xE2\x95\x99", "\xE2\x95\x98", "\xE2\x95\x92", "\xE2\x95\x93",
    "\xE2\x95\xAB", "\xE2\x95\xAA", "\xE2\x94\x98", "\xE2\x94\x8C", "\xE2\x96\x88", "\xE2\x96\x84",
    "\xE2\x96\x8C", "\xE2\x96\x90", "\xE2\x96\x80", "\xCE\xB1", "\xC3\x9F", "\xCE\x93", "\xCF\x80",
    "\xCE\xA3", "\xCF\x83", "\xC2\xB5", "\xCF\x84", "\xCE\xA6", "\xCE\x98", "\xCE\xA9", "\xCE\xB4",
    "\xE2\x88\x9E", "\xCF\x86", "\xCE\xB5", "\xE2\x88\xA9", "\xE2\x89\xA1", "\xC2\xB1",
    "\xE2\x89\xA5", "\xE2\x89\xA4", "\xE2\x8C\xA0", "\xE2\x8C\xA1", "\xC3\xB7", "\xE2\x89\x88",
    "\xC2\xB0", "\xE2\x88\x99", "\xC2\xB7", "\xE2\x88\x9A", "\xE2\x81\xBF", "\xC2\xB2",
    "\xE2\x96\xA0", "\xC2\xA0"
};

// Payload bytes per dump row. The text buffer, the offset labels and the step back to a row's
// first byte all derive from it.
constexpr uint32_t ROW = 16;

// Reads ROW bytes from pucRow, so the caller must pass the start of a full row. The row is first
// reduced to printable bytes, then sent either as one string or, with glyphs on, byte by byte
// through the table.
void vPrintTextColumn(ZEMVolume* pstVol, const uint8_t* pucRow) {
  char acText[ROW + 1];
  for (uint32_t i = 0; i < ROW; ++i) {
    // Control bytes always become dots, which also keeps a NUL in the data from ending the %s
    // output early. The high-byte option starts at 0x80, so 0x7F is kept even when that option is
    // on.
    bool bDot = pucRow[i] < 0x20 || (pstVol->bZEMDebugHighAsDot && pucRow[i] >= 0x80);
    acText[i] = bDot ? '.' : static_cast<char>(pucRow[i]);
  }
  acText[ROW] = '\0';
  if (!pstVol->bZEMDebugGlyphs) {
    vZEMPrintf(&pstVol->stPrint, "%s", acText);
    return;
  }
  for (uint32_t i = 0; i < ROW; ++i) {
    // Back to unsigned before comparing: where char is signed, 0xE1 would be negative and miss the
    // table. As unsigned it gives index 0xE1 - 0x7F = 98, and 0xFF gives 128, the last entry.
    uint8_t c = static_cast<uint8_t>(acText[i]);
    if (c >= 0x7F) vZEMPrintf(&pstVol->stPrint, "%s", aacGlyphs[c - 0x7F]);
    else vZEMPrintf(&pstVol->stPrint, "%c", c);
  }
}

// The named labels are all 11 characters wide, padded with spaces. A type byte outside the known
// ones gives an empty label, so a damaged header can still be dumped.
const char* pcTypeLabel(uint8_t ucType) {
  switch (ucType) {
    case SECTOR_SYSTEM_INFO: return "System Info";
    case SECTOR_FFN_TABLE: return "FFN Table  ";
    case SECTOR_DIRECTORY: return "Directory  ";
    case SECTOR_FILE: return "File       ";
    case SECTOR_FREE: return "Free Sector";
    default: return "";
  }
}

}  // namespace

// Adopts the environment's character locale just long enough to ask for its codeset. The answer is
// compared before the locale is reset, since a later setlocale may change the string nl_langinfo
// returned. If the environment's locale cannot be set, the result is 0.
uint16_t bZEMDebugUtf8Terminal() {
  if (!isatty(STDOUT_FILENO)) return 0;
  bool bUtf8 = false;
  if (setlocale(LC_CTYPE, "") != nullptr) bUtf8 = strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
  setlocale(LC_ALL, "C");
  return bUtf8;
}

// The high nibble goes first: 0xA7 prints A, then 7. The wider versions split their value high
// half first and end up here, so leading zeros are kept.
void vOutputHexU8(ZEMVolume* pstVol, uint8_t ucValue) {
  constexpr char acDigits[] = "0123456789ABCDEF";
  vZEMPrintf(&pstVol->stPrint, "%c%c", acDigits[ucValue >> 4], acDigits[ucValue & 0x0F]);
}

void vOutputHexU16(ZEMVolume* pstVol, uint16_t uiValue) {
  vOutputHexU8(pstVol, static_cast<uint8_t>(uiValue >> 8));
  vOutputHexU8(pstVol, static_cast<uint8_t>(uiValue & 0xFF));
}

void vOutputHexU32(ZEMVolume* pstVol, uint32_t ulValue) {
  vOutputHexU16(pstVol, static_cast<uint16_t>(ulValue >> 16));
  vOutputHexU16(pstVol, static_cast<uint16_t>(ulValue & 0xFFFF));
}

void vZEMDebugSectorContent(ZEMVolume* pstVol, const ZEMSector* pstSector) {
  if (pstSector == nullptr) return;
  const ZEMSectorHeader& h = pstSector->stHeader;
  const char* pcEnd = pstVol->pcZEMLineEnd;
  vZEMPrintf(&pstVol->stPrint, "Sector Type   : %s%s", pcTypeLabel(h.ucType), pcEnd);
  vZEMPrintf(&pstVol->stPrint, "File Number   : ");
  // Header numbers are shown as signed, so 0xFFFFFFFF appears as -1.
  vZEMPrintf(&pstVol->stPrint, "%5d%s", static_cast<int32_t>(h.ulFileNumber), pcEnd);
  vZEMPrintf(&pstVol->stPrint, "Index Sector  : ");
  vZEMPrintf(&pstVol->stPrint, "%5d%s", static_cast<int32_t>(h.ulIndex), pcEnd);
  vZEMPrintf(&pstVol->stPrint, "Next Sector   : ");
  vZEMPrintf(&pstVol->stPrint, "%5d%s", static_cast<int32_t>(h.ulNextSector), pcEnd);
  for (uint32_t i = 0; i < ZEM_PAYLOAD_SIZE; ++i) {
    if (i % ROW == 0) {
      vOutputHexU16(pstVol, static_cast<uint16_t>(i));
      vZEMPrintf(&pstVol->stPrint, "  ");
    }
    vOutputHexU8(pstVol, pstSector->aucData[i]);
    vZEMPrintf(&pstVol->stPrint, " ");
    // The text column follows the row's last byte: at i = 31 the pointer steps back 15 to offset
    // 16, where that row began. A row left incomplete would get neither text nor line end, so this
    // relies on the payload being a multiple of ROW.
    if (i % ROW == ROW - 1) {
      vPrintTextColumn(pstVol, pstSector->aucData + i - (ROW - 1));
      vZEMPrintf(&pstVol->stPrint, "%s", pcEnd);
    }
  }
  vZEMPrintf(&pstVol->stPrint, "%s", pcEnd);
}

void vZEMDebugSector(ZEMVolume* pstVol, uint32_t ulSector) {
  // Printed before the range test, so a refused sector is still named in the output.
  vZEMPrintf(&pstVol->stPrint, "Sector Number : %5d%s", static_cast<int32_t>(ulSector), pstVol->pcZEMLineEnd);
  if (!bZEMSectorInStore(pstVol, ulSector)) {
    vZEMPrintf(&pstVol->stPrint, "not in store%s", pstVol->pcZEMLineEnd);
    return;
  }
  // Not initialised here; the read below fills it, which is why the range test must come first.
  ZEMSector st;
  vZEMReadSector(pstVol, &st, ulSector);
  vZEMDebugSectorContent(pstVol, &st);
}
