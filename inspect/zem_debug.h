// ZEM sector inspector: hex output and the dump of one sector with its
// decoded header. It only reads the store, never writes it.
#pragma once

#include <cstdint>

#include "zem_defs.h"

// When set, the text column shows bytes 0x7F..0xFF as their code page 437
// glyphs in UTF-8 (for a UTF-8 terminal); otherwise they go out raw.
extern uint16_t bZEMDebugGlyphs;
// When set, the text column shows bytes 0x80..0xFF as '.', as it does
// control bytes: plain ASCII for scripts.
extern uint16_t bZEMDebugHighAsDot;
// 1 when standard output is a terminal whose locale is UTF-8: the value for
// bZEMDebugGlyphs. The program's locale is left at "C".
uint16_t bZEMDebugUtf8Terminal();

void vOutputHexU8(uint8_t ucValue);
void vOutputHexU16(uint16_t uiValue);
void vOutputHexU32(uint32_t ulValue);
void vZEMDebugSectorContent(const ZEMSector* pstSector);
// A sector that the store refuses is reported as not in store: a buffer that
// no read filled is never shown.
void vZEMDebugSector(uint32_t ulSector);
