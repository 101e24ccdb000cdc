// ZEM tree operations: removing an empty directory and moving (renaming) a
// file or directory. Both work on directories named by their first sector
// (ZEM_NONE: the root), like stParsePath, and keep to the write order that
// makes power cuts safe:
//
//   remove directory: its entry is freed first, then its chain; a cut in
//     between leaves sectors on no chain, which the check erases.
//   move: the new entry is written before the old one is freed, so a cut
//     leaves the file or directory reachable under at least one name (the
//     check keeps the first of two entries that share a chain and removes
//     the other). A directory moved to another parent gets its ".." set to
//     the new parent after the new entry is written and before the old one
//     is freed; whichever entry the check keeps, it mends ".." to the parent
//     it came through. A rename within one directory rewrites the name in
//     its slot: one sector write.
//   moving a file over another file of the target name: the target's slot
//     takes the moved file's record, then the old entry is freed, then the
//     replaced file's chain; until the end the replaced chain is on no entry.
//
// Nothing is allocated but, when the target directory is full, the one
// sector that grows it. File numbers are not given back (see zem_reclaim.h).
#pragma once

#include <cstdint>

#include "zem_defs.h"

// The mounted volume, which the caller owns (zem.h).
struct ZEMVolume;

// Results of the tree operations.
enum : uint8_t {
  ZEM_TREE_OK = 0,
  ZEM_TREE_NOT_FOUND,    // no entry of that name and kind, or no such target directory
  ZEM_TREE_NOT_EMPTY,    // the directory holds more than its ".."
  ZEM_TREE_BUSY,         // the current directory, or a file open in the open-file table
  ZEM_TREE_EXISTS,       // the new name is taken by an entry of the same kind that may not be replaced
  ZEM_TREE_INTO_ITSELF,  // a directory moved into itself or below itself
  ZEM_TREE_BAD_NAME,     // "..", or longer than ZEM_NAME_MAX bytes
  ZEM_TREE_NO_ROOM,      // the target directory is full and no sector is left to grow it
};

// Remove the empty directory pcName (its only entry may be "..") from the
// directory whose first sector is ulDir: its entry, then its chain.
uint8_t ucZEMRemoveDir(ZEMVolume* pstVol, uint32_t ulDir, const char* pcName);

// Move the file (bDirectory 0) or directory pcName of directory ulFromDir to
// directory ulToDir under pcNewName. A file replaces a file of that name
// there (unless it is open); a directory never replaces anything. A file
// left open keeps working: its slot in the open-file table follows it.
uint8_t ucZEMMove(ZEMVolume* pstVol, uint32_t ulFromDir, const char* pcName, uint16_t bDirectory, uint32_t ulToDir,
                  const char* pcNewName);
