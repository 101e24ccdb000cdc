// The freshly formatted default volume (65536 sectors, 65535 files), written
// out byte by byte from its sector map, independently of the formatter.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "test_support.h"

namespace zemtest {

constexpr uint32_t kNone = 0xFFFFFFFF;
constexpr uint32_t kFreshSectors = 65536;

// One row of the fresh volume's sector map. Sectors from..to share a row;
// the chain index of sector s is firstIndex + (s - from), and a chained row
// links each sector to s + 1.
enum class Payload { SystemInfo, FirstFFN, AllFF, Free };
struct MapRow {
  uint32_t from, to;
  uint8_t type;
  uint32_t fileNumber;
  uint32_t firstIndex;
  bool chained;
  Payload payload;
};

constexpr MapRow kFreshMap[] = {
    {0, 0, 0, 0, 0, false, Payload::SystemInfo},
    {1, 1, 1, 0, 0, true, Payload::FirstFFN},
    {2, 16, 1, 0, 1, true, Payload::AllFF},
    {17, 17, 1, 0, 16, false, Payload::AllFF},
    {18, 18, 2, 0, 0, false, Payload::AllFF},
    {19, 65535, 0xFF, kNone, kNone, false, Payload::Free},
};

inline void PutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

inline uint32_t GetLE32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The 512 bytes that sector s of a fresh volume holds.
inline Bytes FreshSector(uint32_t s) {
  Bytes b(512, 0xFF);
  for (const MapRow& r : kFreshMap) {
    if (s < r.from || s > r.to) continue;
    if (r.payload == Payload::Free) return b;
    b[0] = r.type;
    PutLE32(&b[4], r.fileNumber);
    PutLE32(&b[8], r.firstIndex + (s - r.from));
    PutLE32(&b[12], r.chained ? s + 1 : kNone);
    if (r.payload == Payload::SystemInfo) {
      const uint32_t info[10] = {0, 1, 18, 65536, 512, 65535, 0, 0, 0, 0};
      for (int i = 0; i < 10; ++i) PutLE32(&b[16 + 4 * i], info[i]);
    }
    if (r.payload == Payload::FirstFFN) b[16] = 0xFE;  // number 0: the root's
    return b;
  }
  return b;
}

inline Bytes FreshImage() {
  Bytes img(static_cast<size_t>(kFreshSectors) * 512, 0xFF);
  for (uint32_t s = 0; s <= 18; ++s) {
    Bytes b = FreshSector(s);
    std::copy(b.begin(), b.end(), img.begin() + static_cast<size_t>(s) * 512);
  }
  return img;
}

inline Bytes SectorBytes(const Bytes& image, uint32_t s) {
  auto at = image.begin() + static_cast<size_t>(s) * 512;
  return Bytes(at, at + 512);
}

// The sectors of image (from..to) that differ from the fresh map, as text.
inline std::string FreshMapDifferences(const Bytes& image, uint32_t from = 0,
                                       uint32_t to = kFreshSectors - 1) {
  if (image.size() != static_cast<size_t>(kFreshSectors) * 512)
    return "image of " + std::to_string(image.size()) + " bytes";
  std::string diff;
  int shown = 0;
  for (uint32_t s = from; s <= to; ++s) {
    if (SectorBytes(image, s) == FreshSector(s)) continue;
    if (++shown <= 8) diff += "sector " + std::to_string(s) + " differs; ";
  }
  if (shown > 8) diff += std::to_string(shown) + " sectors in all";
  return diff;
}

}  // namespace zemtest
