// Writing host files: the exports' writes to the host's own file system.
//
// An export knows the length of the file it writes before the first byte
// goes out, so it asks the host to reserve the file's blocks first: on ext4
// that spares the per-write work of delayed allocation, and the host write
// is about half of an export. The reservation lies beyond the file's end
// (it never makes the file longer), so a program killed midway leaves a
// file no longer than what was written.
#pragma once

#include <cstddef>
#include <cstdint>

// Bytes of the block that an export writes to the host in one call: large
// writes let the host's page cache work in large pieces.
constexpr size_t ZEM_HOST_WRITE_BLOCK = 1 << 18;

// Reserve the blocks of ullBytes bytes from the start of the open host file
// (just created or emptied). Nothing happens where the host cannot
// (a pipe, a device, a file system without it) or has no room: the writes
// then meet the full disk as they always did.
void vZEMHostReserve(int iFd, uint64_t ullBytes);
// Give back what a reservation took beyond the file's end: for a write that
// failed before the file was whole. errno stays as the failure left it.
void vZEMHostRelease(int iFd);
// Write all uBytes, carrying on after a short write or a signal: false when
// the host refused some.
bool bZEMHostWriteAll(int iFd, const void* pData, size_t uBytes);

// Bytes of a host path a destination may take, its closing NUL included.
constexpr size_t ZEM_HOST_PATH_BYTES = 4096;
// Names a temporary file tries before it gives up on EEXIST.
constexpr unsigned ZEM_HOST_TEMP_TRIES = 100;

// A host file that an export writes. A name that does not exist yet is
// written as an unnamed file in its directory (O_TMPFILE) and linked in
// under its name only when whole; where the host refuses that, and for a
// regular file that is there, it is written under a temporary name in its
// own directory and renamed into place only when whole, so that a failed or interrupted
// export leaves the old file, its bytes and its mode, as they were. A
// symlink is followed and its target replaced in the same way. A device, a
// FIFO or a terminal is written in place and never removed.
struct ZEMHostDest {
  int iFd;                            // where the bytes go; -1 once closed
  uint16_t bDirect;                   // 1: written in place, no temporary file
  uint16_t bExisted;                  // 1: the file replaced was there before
  uint16_t bUnnamed;                  // 1: an O_TMPFILE, linked in by the commit
  char acFinal[ZEM_HOST_PATH_BYTES];  // the file the export makes or replaces
  char acTemp[ZEM_HOST_PATH_BYTES];   // the temporary file, "" when direct
};

// Open the destination pcPath: 0, or the errno of what failed (EISDIR for
// a directory, ELOOP for a symlink chain without an end, ENAMETOOLONG for a
// path longer than ZEM_HOST_PATH_BYTES).
int iZEMHostOpenDest(const char* pcPath, ZEMHostDest* pd);
// The same for pcPath that the caller has just found missing (a copy into
// a tree looks at each name for a symlink first): made new without a look
// at the name again. Should the name appear meanwhile, the commit replaces
// it whole, as a rename does.
int iZEMHostOpenNew(const char* pcPath, ZEMHostDest* pd);
// The export is whole: link the unnamed file in, or close the file and
// rename the temporary file into place. 0, or the errno of what failed, the temporary file then removed and
// the destination as it was.
int iZEMHostCommitDest(ZEMHostDest* pd);
// The export failed or was stopped: close the file (an unnamed one is then
// gone) and remove the temporary file. errno stays as the failure left it.
void vZEMHostAbandonDest(ZEMHostDest* pd);
// A temporary name for pcBase in pcDir that fits the names that directory
// takes (its NAME_MAX): "BASE.zem-get.PID", BASE cut short where the whole
// would not fit, a shorter suffix where even that leaves no room; uTry > 0
// adds "-TRY". A suffix of its own, so that a build's clean-up of its dead
// "PATH.zem-new.PID" files never takes one. Into pcOut (uOut bytes); 0 when
// it cannot fit there.
uint16_t bZEMHostTempName(const char* pcDir, const char* pcBase, long lPid, unsigned uTry, char* pcOut,
                          size_t uOut);
