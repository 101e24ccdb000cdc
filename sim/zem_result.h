// ZEM's results: what a call that changes the volume tells its caller, one
// value per reason, so that a caller learns whether and why a write failed
// instead of guessing it from a length. The store's writes give the first
// few (the store refused the sector); the file system passes them on
// unchanged and adds its own.
#pragma once

#include <cstdint>

// The result of a write, of the store or of the file system.
enum ZEMResult : uint8_t {
  ZEM_OK = 0,        // done, every byte written
  ZEM_STORE_CLOSED,  // the store is not open
  ZEM_OUT_OF_RANGE,  // a sector at or beyond the store's end
  ZEM_READ_ONLY,     // the store was opened for reading only
  ZEM_HOST_FAILED,   // the host refused or cut short the write of the image file
  ZEM_BAD_HANDLE,    // the handle names no open file (or no record was given)
  ZEM_LOCKED,        // the record is locked: it reads and writes nothing
  ZEM_NOT_AT_END,    // the file's position is not at its end, where files are written
  ZEM_DAMAGED,       // the file's entry and its chain disagree (a sector not the file's, a chain past the length)
  ZEM_NO_SECTOR,     // the volume is full: the bytes that fitted were kept, the rest dropped
};

// 1 for the results that say the store refused a sector (closed, out of
// range, read-only, a failing host), rather than the file system a request.
inline uint16_t bZEMStoreRefused(ZEMResult res) { return res >= ZEM_STORE_CLOSED && res <= ZEM_HOST_FAILED; }
