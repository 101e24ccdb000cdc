// ZEM volume record: what belongs to one mounted volume, owned by the
// program that mounts it and passed first to every file-system and
// inspector call that reaches it (zem.h, zem_debug.h).
#pragma once

#include <cstdint>

#include "zem_defs.h"
#include "zem_index.h"
#include "zem_print.h"
#include "zem_reclaim.h"
#include "zem_sim.h"
#include "zem_store.h"

// What mounting found (ucZEMVolumeState).
enum : uint8_t {
  ZEM_VOL_OK = 0,
  ZEM_VOL_NO_STORE,        // the store is closed
  ZEM_VOL_EMPTY,           // the store has no sectors
  ZEM_VOL_NOT_FORMATTED,   // sector 0 is not a system info sector
  ZEM_VOL_BAD_DESCRIPTOR,  // a ZEM descriptor, but the image ends before its root directory
  ZEM_VOL_NOT_ZEM,         // sector 0 has type 0, but no descriptor that formatting writes
};

// Whole-file writes of a handle (ZEMVolume.aucReplacing): nothing (a file
// opened or created as the console does), a replacement (ucZEMReplaceBegin)
// or a new file entered only at its commit (ucZEMCreateBegin).
enum : uint8_t { ZEM_WHOLE_NONE = 0, ZEM_WHOLE_REPLACE, ZEM_WHOLE_CREATE };

// Everything that belongs to one mounted volume: what the mount found, the
// free-sector cursor, the current directory, the open-file table and the
// tables the operations keep between calls, and where the volume's text
// goes. The caller owns it (a program holds one in static storage, as
// firmware would); every operation that reaches the volume takes it first,
// so two volumes live side by side. The initial values are those of a
// volume not mounted yet.
struct ZEMVolume {
  // The store the volume lives on; the caller opens and closes it. Every
  // sector the volume reads or writes goes through it. None until mounting,
  // formatting or start-up (vZEMMountFS, vZEMCreateFS, vZEMInitFS) gives it
  // one, or the caller sets it.
  ZEMStore* pstStore = nullptr;
  ZEMInfo stZEMInfo = {};                       // the mounted volume's descriptor
  uint32_t ulLastFreeSector = ZEM_NONE;         // cursor of the free-sector search
  uint8_t ucZEMVolumeState = ZEM_VOL_NO_STORE;  // ZEM_VOL_* of the last mount
  ZEMFile stCurrentDir = stEmptyFile;           // where names are looked up
  ZEMFile stFiles[ZEM_MAX_OPEN_FILES] = {};     // the open-file table
  // Slots of the open-file table that made or wrote their file: only their
  // close has a length to bring to the entry. A file that was only read is
  // closed without a write, so reading never changes the volume (not even a
  // damaged entry's length, which the open caps to what the chain holds).
  uint8_t aucSlotWrote[ZEM_MAX_OPEN_FILES] = {};
  uint8_t aucReplacing[ZEM_MAX_OPEN_FILES] = {};  // ZEM_WHOLE_* of each slot
  ZEMFile astReplaced[ZEM_MAX_OPEN_FILES] = {};   // the old file of each replacing handle
  // The name a new file's handle (ucZEMCreateBegin) enters it under.
  char aacCreated[ZEM_MAX_OPEN_FILES][ZEM_NAME_MAX + 1] = {};
  // Reclaim's table (zem_reclaim.h): one bit per file number, set when
  // something on the volume carries it. Only meaningful during one reclaim.
  uint8_t aucCarried[ZEM_RECLAIM_MAX_FFN_SECTORS * ZEM_PAYLOAD_SIZE] = {};
  // Line end of the listing (vZEMDir) and the sector dump: the console's
  // "\n\r"; a tool writing for scripts sets "\n".
  const char* pcZEMLineEnd = "\n\r";
  // With bZEMEscapeControls set (the console sets it when its output is a
  // terminal), names the listing prints show their control bytes (below
  // 0x20, and 0x7F) as \xNN, so that a name cannot drive the terminal;
  // otherwise they go out as the bytes they are.
  uint16_t bZEMEscapeControls = 0;
  // When set, the dump's text column shows bytes 0x7F..0xFF as their code
  // page 437 glyphs in UTF-8 (for a UTF-8 terminal); otherwise they go out
  // raw.
  uint16_t bZEMDebugGlyphs = 0;
  // When set, the dump's text column shows bytes 0x80..0xFF as '.', as it
  // does control bytes: plain ASCII for scripts.
  uint16_t bZEMDebugHighAsDot = 0;
  // When set, name lookups and creates answer from the directory index
  // (zem_index.h) instead of walking the directory from its start. Off by
  // default: the console and the firmware walk, and the index then holds
  // nothing. The answers and every write are the same either way.
  uint16_t bZEMDirIndex = 0;
  // The directory index: what it holds of the directories it has met.
  // ZEM_INDEX_* bound it (345,200 bytes); it fills only while bZEMDirIndex
  // is set.
  ZEMDirIndex stDirIndex = {};
  // Where the volume's text goes: "Creating ZEM", "ready.", the listing and
  // the sector dump. Nothing below the programs prints any other way. Silent
  // until the program that owns the volume gives it a sink.
  ZEMPrint stPrint = {nullptr, nullptr};
};
