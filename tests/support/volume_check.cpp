/*
 * Runs the integrity check on the volume mounted in the shared test store, and helps tests read
 * files back or rearrange sectors in an image. RunCheck and ReadBack need a mounted volume;
 * UnsoundReport mounts its own copy, replacing whatever was open. The chain and sector helpers
 * work on plain image bytes.
 */
#include "volume_check.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "zem.h"

#include "test_support.h"

namespace zemtest {

ZEMCheckWork stZEMTestCheckWork;

CheckRun RunCheck(uint16_t bRepair) {
  char* pc = nullptr;
  size_t u = 0;
  FILE* f = open_memstream(&pc, &u);
  CheckRun c{stZEMCheckVolume(&zemtest::stZEMTestVolume, &stZEMTestCheckWork, f, bRepair), ""};
  // pc and u are only settled once the stream is flushed or closed, so the text is taken after
  // fclose. The buffer then belongs to the caller and is freed here.
  fclose(f);
  c.text.assign(pc, u);
  free(pc);
  return c;
}

std::string UnsoundReport(const std::vector<uint8_t>& image) {
  RamVolume v(image);
  CheckRun c = RunCheck(false);
  return c.r.ucVerdict == ZEM_CHECK_SOUND ? "" : c.text;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> v;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) v.push_back(line);
  return v;
}

// An empty file and a missing one both return no bytes; only pbFound tells them apart.
Bytes ReadBack(const std::string& path, bool* pbFound) {
  ZEMFile r = stParsePath(&zemtest::stZEMTestVolume, ZEM_NONE, path.c_str());
  if (pbFound) *pbFound = r.ulStartSector != ZEM_NONE;
  if (r.ulStartSector == ZEM_NONE) return {};
  Bytes b(r.ulLength);
  for (size_t at = 0; at < b.size(); at += 1024) {
    uint16_t n = static_cast<uint16_t>(std::min<size_t>(1024, b.size() - at));
    vZEMReadFileBuffer(&zemtest::stZEMTestVolume, &r, b.data() + at, n);
  }
  return b;
}

// The size limit ends a loop: on a 64-sector image it yields at most 64 entries, with repeats.
// Every link but ZEM_NONE has to lie inside the image.
std::vector<uint32_t> ChainOf(const Bytes& image, uint32_t ulFirst) {
  std::vector<uint32_t> v;
  for (uint32_t s = ulFirst; s != ZEM_NONE && v.size() < image.size() / ZEM_SECTOR_SIZE;
       s = SectorOf(image, s).stHeader.ulNextSector)
    v.push_back(s);
  return v;
}

// Headers move with their data, but links and entries elsewhere keep naming the old positions.
void SwapSectors(Bytes& image, uint32_t a, uint32_t b) {
  std::swap_ranges(image.begin() + static_cast<long>(a) * ZEM_SECTOR_SIZE,
                   image.begin() + static_cast<long>(a + 1) * ZEM_SECTOR_SIZE,
                   image.begin() + static_cast<long>(b) * ZEM_SECTOR_SIZE);
}

void CopySector(Bytes& image, uint32_t ulFrom, uint32_t ulTo) {
  std::copy(image.begin() + static_cast<long>(ulFrom) * ZEM_SECTOR_SIZE,
            image.begin() + static_cast<long>(ulFrom + 1) * ZEM_SECTOR_SIZE,
            image.begin() + static_cast<long>(ulTo) * ZEM_SECTOR_SIZE);
}

}  // namespace zemtest
