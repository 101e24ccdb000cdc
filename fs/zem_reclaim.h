// Giving back file numbers. No other operation ever sets a bit of the FFN
// table again: a killed file's number stays taken, so a volume that makes
// and kills files runs out of numbers while nearly empty (67456 create/kill
// cycles use up the console's table). Reclaim finds the numbers the table
// marks taken that no sector header, no directory entry (reachable or not)
// and no open file carries, and marks them free again.
//
// It reads every sector of the store once and then rewrites each FFN table
// sector that changed, one write each: a power cut leaves some numbers
// given back and the rest still taken, both sound. Memory: one bit per
// number in a fixed table of ZEM_RECLAIM_MAX_FFN_SECTORS table sectors;
// table sectors beyond it are left as they are.
#pragma once

#include <cstdint>

#include "zem_defs.h"

// The mounted volume, which the caller owns (zem.h).
struct ZEMVolume;

// FFN table sectors reclaim covers (503808 file numbers), as the check does.
constexpr uint32_t ZEM_RECLAIM_MAX_FFN_SECTORS = 128;

// The numbers that reclaim would give back; with bWrite, give them back.
uint32_t ulZEMReclaimFileNumbers(ZEMVolume* pstVol, uint16_t bWrite);
