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
