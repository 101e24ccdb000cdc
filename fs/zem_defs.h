// ZEM shared records and constants.
//
// This header is the on-media format of a ZEM volume and the in-memory
// records that the file-system modules pass to each other. The structs below
// are the layout itself: their sizes and field offsets are pinned by
// static_assert, so a change that moves a byte on the media fails to build.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

static_assert(std::endian::native == std::endian::little,
              "ZEM stores its numbers little-endian and reads sectors straight "
              "into these structs: a big-endian host would need byte swapping");

/*--------------------------------------------------------------------------
 * Options and bounds
 *------------------------------------------------------------------------*/

// Bytes in one sector of the store, header included.
constexpr uint32_t ZEM_SECTOR_SIZE = 512;
// Bytes of the header at the start of every sector.
constexpr uint32_t ZEM_HEADER_SIZE = 16;
// Bytes of file data, FFN bits or directory slots carried by one sector.
constexpr uint32_t ZEM_PAYLOAD_SIZE = ZEM_SECTOR_SIZE - ZEM_HEADER_SIZE;
// File numbers asked for when the console formats its volume.
constexpr uint32_t ZEM_MAX_FILES = 65535;
// File numbers covered by one FFN table sector: one bit each.
constexpr uint32_t ZEM_FFN_PER_SECTOR = ZEM_PAYLOAD_SIZE * 8;
// Highest sector number that the free-sector search looks at.
constexpr uint32_t ZEM_SEARCH_LIMIT = 0xFFFF;
// Directory slots in one directory sector.
constexpr uint32_t ZEM_DIR_ENTRIES = 15;
// Longest name stored in a directory entry, without its terminating zero.
constexpr uint32_t ZEM_NAME_MAX = 17;
// Bytes of a path part buffer; a part that fills it is never looked up.
constexpr uint32_t ZEM_PART_SIZE = 17;
// Records in the open-file table, and so the number of files open at once.
constexpr uint8_t ZEM_MAX_OPEN_FILES = 32;
// The handle that names no open file.
constexpr uint8_t ZEM_NO_HANDLE = 255;
// "None" for sector numbers, file numbers and lookups.
constexpr uint32_t ZEM_NONE = 0xFFFFFFFF;
// Byte of erased flash: a never-used sector is all of it.
constexpr uint8_t ZEM_ERASED = 0xFF;

// Sector types, the first byte of every sector.
constexpr uint8_t SECTOR_SYSTEM_INFO = 0;
constexpr uint8_t SECTOR_FFN_TABLE = 1;
constexpr uint8_t SECTOR_DIRECTORY = 2;
constexpr uint8_t SECTOR_FILE = 3;
constexpr uint8_t SECTOR_FREE = 0xFF;

/*--------------------------------------------------------------------------
 * On-media records
 *------------------------------------------------------------------------*/

// The 40-byte volume descriptor, payload bytes 0..39 of sector 0.
struct ZEMInfo {
  uint32_t ulSystemSector;
  uint32_t ulFFNSector;
  uint32_t ulRootDirSector;
  uint32_t ulSectorCount;
  uint32_t ulSectorSize;
  uint32_t ulMaxFiles;
  uint32_t aulReserved[4];
};

// One directory slot; a slot is free exactly when ucType is 0xFF.
struct ZEMDirEntry {
  uint32_t ulFileNumber;
  uint32_t ulStartSector;
  uint32_t ulLength;
  uint8_t ucType;
  uint8_t ucReserved;
  char acName[ZEM_NAME_MAX + 1];
};

// The first 16 bytes of every sector.
struct ZEMSectorHeader {
  uint8_t ucType;
  uint8_t aucFiller[3];
  uint32_t ulFileNumber;
  uint32_t ulIndex;
  uint32_t ulNextSector;
};

// One whole sector image. The payload is read through the view that the
// sector's type gives it.
struct ZEMSector {
  ZEMSectorHeader stHeader;
  union {
    uint8_t aucData[ZEM_PAYLOAD_SIZE];
    ZEMInfo stInfo;
    ZEMDirEntry astEntries[ZEM_DIR_ENTRIES];
  };
};

static_assert(sizeof(ZEMInfo) == 40);
static_assert(offsetof(ZEMInfo, ulSystemSector) == 0);
static_assert(offsetof(ZEMInfo, ulFFNSector) == 4);
static_assert(offsetof(ZEMInfo, ulRootDirSector) == 8);
static_assert(offsetof(ZEMInfo, ulSectorCount) == 12);
static_assert(offsetof(ZEMInfo, ulSectorSize) == 16);
static_assert(offsetof(ZEMInfo, ulMaxFiles) == 20);
static_assert(offsetof(ZEMInfo, aulReserved) == 24);

static_assert(sizeof(ZEMDirEntry) == 32);
static_assert(offsetof(ZEMDirEntry, ulFileNumber) == 0);
static_assert(offsetof(ZEMDirEntry, ulStartSector) == 4);
static_assert(offsetof(ZEMDirEntry, ulLength) == 8);
static_assert(offsetof(ZEMDirEntry, ucType) == 12);
static_assert(offsetof(ZEMDirEntry, ucReserved) == 13);
static_assert(offsetof(ZEMDirEntry, acName) == 14);

static_assert(sizeof(ZEMSectorHeader) == ZEM_HEADER_SIZE);
static_assert(offsetof(ZEMSectorHeader, ucType) == 0);
static_assert(offsetof(ZEMSectorHeader, aucFiller) == 1);
static_assert(offsetof(ZEMSectorHeader, ulFileNumber) == 4);
static_assert(offsetof(ZEMSectorHeader, ulIndex) == 8);
static_assert(offsetof(ZEMSectorHeader, ulNextSector) == 12);

static_assert(sizeof(ZEMSector) == ZEM_SECTOR_SIZE);
static_assert(offsetof(ZEMSector, aucData) == ZEM_HEADER_SIZE);
static_assert(offsetof(ZEMSector, astEntries) == ZEM_HEADER_SIZE);
// 15 slots fill payload bytes 0..479; bytes 480..495 are never written.
static_assert(sizeof(ZEMSector::astEntries) == 480);

/*--------------------------------------------------------------------------
 * In-memory records
 *------------------------------------------------------------------------*/

// An open file, the current directory, or the result of a lookup. A record
// whose ulStartSector is ZEM_NONE names nothing.
struct ZEMFile {
  uint32_t ulFileNumber;
  uint32_t ulLength;
  uint32_t ulStartSector;
  uint32_t ulCurrentSector;
  uint32_t ulCurrentIndex;
  uint32_t ulDirSector;  // ZEM_NONE: the root directory
  uint16_t uiPos;        // 0..496 within ulCurrentSector's payload
  uint8_t ucLocked;      // nonzero: reads and writes do nothing
  // The directory sector where the lookup or create found or put its entry,
  // so that close and kill need not walk the directory for it; only a hint,
  // checked before use. 0 (the system sector, never a directory's): not known.
  uint32_t ulEntrySector;
};

// The record that names nothing, as lookups return it when they find nothing.
constexpr ZEMFile stEmptyFile = {ZEM_NONE, 0, ZEM_NONE, ZEM_NONE,
                                 ZEM_NONE, ZEM_NONE, 0,   0, 0};
