// The floor: the least work any program could do for a transfer's result,
// to put the real transfers' times in proportion. No file system: the image
// is mapped, and the host file goes into it at the sector stride (a 16-byte
// header, then 496 payload bytes per sector) from the first sector after a
// fresh volume's root, or comes out of it the same way. No checks, no
// chain, no directory entry.
//   zem_floor in HOSTFILE IMAGE
//   zem_floor out IMAGE HOSTFILE BYTES
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zem_defs.h"
#include "zem_host.h"

namespace {

constexpr uint32_t FIRST = 19;  // a fresh volume's first free sector

uint8_t* Map(const char* pcImage, size_t* puBytes, bool bWrite) {
  int fd = open(pcImage, bWrite ? O_RDWR : O_RDONLY);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) return nullptr;
  *puBytes = static_cast<size_t>(st.st_size);
  void* p = mmap(nullptr, *puBytes, bWrite ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
}

// The host file is read through a map of it, as the imports read it where
// they can: the payload goes from the host's page cache straight into the
// image.
int In(const char* pcHost, const char* pcImage) {
  size_t uBytes = 0;
  uint8_t* pucMap = Map(pcImage, &uBytes, true);
  int fd = open(pcHost, O_RDONLY);
  struct stat st {};
  if (pucMap == nullptr || fd < 0 || fstat(fd, &st) != 0) return 1;
  size_t uHost = static_cast<size_t>(st.st_size);
  const uint8_t* pucHost = nullptr;
  if (uHost != 0) {
    void* p = mmap(nullptr, uHost, PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return 1;
    pucHost = static_cast<const uint8_t*>(p);
  }
  uint32_t s = FIRST;
  for (size_t uAt = 0; uAt < uHost; ++s) {
    uint8_t* pucSector = pucMap + static_cast<size_t>(s) * ZEM_SECTOR_SIZE;
    ZEMSectorHeader h = {SECTOR_FILE, {0xFF, 0xFF, 0xFF}, 1, s - FIRST, s + 1};
    memcpy(pucSector, &h, sizeof h);
    size_t n = uHost - uAt < ZEM_PAYLOAD_SIZE ? uHost - uAt : ZEM_PAYLOAD_SIZE;
    memcpy(pucSector + ZEM_HEADER_SIZE, pucHost + uAt, n);
    uAt += n;
  }
  close(fd);
  return 0;
}

// The host file is written as the exports write it: its blocks reserved
// first, then one write per block.
int Out(const char* pcImage, const char* pcHost, uint64_t ullBytes) {
  size_t uBytes = 0;
  uint8_t* pucMap = Map(pcImage, &uBytes, false);
  int fd = open(pcHost, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (pucMap == nullptr || fd < 0) return 1;
  vZEMHostReserve(fd, ullBytes);
  static uint8_t aucBlock[ZEM_HOST_WRITE_BLOCK];
  uint32_t s = FIRST;
  while (ullBytes != 0) {
    size_t uFill = 0;
    while (ullBytes != 0 && uFill + ZEM_PAYLOAD_SIZE <= sizeof aucBlock) {
      size_t n = ullBytes < ZEM_PAYLOAD_SIZE ? ullBytes : ZEM_PAYLOAD_SIZE;
      memcpy(aucBlock + uFill, pucMap + static_cast<size_t>(s++) * ZEM_SECTOR_SIZE + ZEM_HEADER_SIZE, n);
      uFill += n;
      ullBytes -= n;
    }
    if (!bZEMHostWriteAll(fd, aucBlock, uFill)) return 1;
  }
  return close(fd) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "in") == 0) return In(argv[2], argv[3]);
  if (argc == 5 && strcmp(argv[1], "out") == 0) return Out(argv[2], argv[3], strtoull(argv[4], nullptr, 10));
  fprintf(stderr, "usage: zem_floor in HOSTFILE IMAGE | out IMAGE HOSTFILE BYTES\n");
  return 2;
}
