// ZEM sector inspector: hex output and the dump of one sector with its
// decoded header. It only reads the store, never writes it. Everything it
// shows goes to the volume's print sink, in the volume's line end and
// glyph choices, so each call takes the volume first; only the terminal
// test, which looks at no volume, takes none.
#pragma once

#include <cstdint>

#include "zem_defs.h"

// The mounted volume, which the caller owns (zem.h).
struct ZEMVolume;

// 1 when standard output is a terminal whose locale is UTF-8: the value for
// bZEMDebugGlyphs. The program's locale is left at "C".
uint16_t bZEMDebugUtf8Terminal();

// The value as 2 upper-case hex digits into the volume's sink.
void vOutputHexU8(ZEMVolume* pstVol, uint8_t ucValue);
// As vOutputHexU8, 4 digits.
void vOutputHexU16(ZEMVolume* pstVol, uint16_t uiValue);
// As vOutputHexU8, 8 digits.
void vOutputHexU32(ZEMVolume* pstVol, uint32_t ulValue);
// A sector image's decoded header and its payload as hex and text rows,
// into the volume's sink.
void vZEMDebugSectorContent(ZEMVolume* pstVol, const ZEMSector* pstSector);
// A sector that the store refuses is reported as not in store: a buffer that
// no read filled is never shown.
void vZEMDebugSector(ZEMVolume* pstVol, uint32_t ulSector);
