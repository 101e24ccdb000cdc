// ZEM sector inspector: hex output and the dump of one sector with its
// decoded header. It only reads the store, never writes it.
#pragma once

#include <cstdint>

#include "zem_defs.h"

// The mounted volume, which the caller owns (zem.h).
struct ZEMVolume;

// 1 when standard output is a terminal whose locale is UTF-8: the value for
// bZEMDebugGlyphs. The program's locale is left at "C".
uint16_t bZEMDebugUtf8Terminal();

void vOutputHexU8(ZEMVolume* pstVol, uint8_t ucValue);
void vOutputHexU16(ZEMVolume* pstVol, uint16_t uiValue);
void vOutputHexU32(ZEMVolume* pstVol, uint32_t ulValue);
void vZEMDebugSectorContent(ZEMVolume* pstVol, const ZEMSector* pstSector);
// A sector that the store refuses is reported as not in store: a buffer that
// no read filled is never shown.
void vZEMDebugSector(ZEMVolume* pstVol, uint32_t ulSector);
