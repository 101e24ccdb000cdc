// Reading host files: the imports' reads of the host's own file system.
//
// An import reads its host file once, from its start to its end, and hands
// the volume its bytes a chunk at a time. Where it can, the file is read
// through a read-only map, a window of it at a time: the volume then copies
// each chunk straight out of the host's page cache, where a plain read would
// first have the host copy it into a buffer (about a sixth of a large
// import's time).
//
// A map is only safe while the file keeps its size: a byte beyond a new end
// would fault. So the map is used only under a read lease: a program that
// opens the file for writing, or cuts it short, waits until the import lets
// the lease go, which it does before its next chunk, reading on from there
// with plain reads. The file thus ends where its bytes end, as with plain
// reads throughout. Without a lease (another program has the file open for
// writing, the file belongs to someone else, its file system has none, it
// cannot be mapped), and for a file of a block or less, the file is read
// into a block of its own from the start.
// Should the file still lose bytes under the map (a program held past the
// host's lease-break time), the fault is caught and the read fails: the
// import is then taken off the volume, as after any read error.
//
// One file is read at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Bytes of the block that plain reads fill, and so the most that one call
// of uZEMHostReadNext hands out.
constexpr size_t ZEM_HOST_READ_BLOCK = 1 << 16;
// Bytes of the host file mapped at a time, from a multiple of it: the map's
// pages count towards the program's memory, which stays within the store's
// map and a few MiB. A window of the host's large page (2 MiB) is mapped in
// a few faults; a smaller one took a fault per 64 KiB.
constexpr uint64_t ZEM_HOST_READ_WINDOW = 1 << 21;

// Start reading f (just opened for reading, at its start) from byte 0.
void vZEMHostReadBegin(FILE* f);
// The next uWant bytes (at most ZEM_HOST_READ_BLOCK) at *ppucBytes, valid
// until the next call: fewer only at the end of the file's bytes, or where
// a read failed (bZEMHostReadFailed).
size_t uZEMHostReadNext(size_t uWant, const uint8_t** ppucBytes);
// 1 when a read of the host file failed.
uint16_t bZEMHostReadFailed();
// The errno of the read that failed (0 while none has).
int iZEMHostReadError();
// Done with the file (before it is closed): the map and the lease go.
void vZEMHostReadEnd();
