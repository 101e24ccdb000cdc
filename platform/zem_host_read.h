// Reading host files: the imports' reads of the host's own file system.
//
// An import reads its host file once, from its start to its end, and hands
// the volume its bytes a chunk at a time, out of a block that plain reads
// fill. The file ends where its bytes end: one that another program cuts
// short meanwhile gives what was read before the cut.
//
// The file is neither mapped nor leased. A map is only safe while the file
// keeps its size, which only a read lease ensures; but while a lease is
// held, every program that opens the file for writing or cuts it short
// waits until the holder lets it go, and a holder that cannot run (stopped,
// or blocked writing its progress into a full pipe) let it go only when the
// host broke the lease by force: 45 seconds later. No program waits now,
// and the copy the map spared costs an import little (16 MiB: 0.99 x).
//
// A pipe, FIFO or terminal is read as its bytes come, each read after a
// wait in poll: a signal that stops the program breaks into that wait,
// where it would only restart a read that waits for input that may never
// come (the read then fails with EINTR).
//
// One file is read at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Bytes of the block that plain reads fill, and so the most that one call
// of uZEMHostReadNext hands out.
constexpr size_t ZEM_HOST_READ_BLOCK = 1 << 16;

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
// Done with the file (before it is closed).
void vZEMHostReadEnd();
