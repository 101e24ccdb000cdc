// The integrity check run in process on the open store, with its report
// kept as text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zem_check.h"
#include "zem_defs.h"

namespace zemtest {

// The work record of every check the tests run in process (one at a time).
extern ZEMCheckWork stZEMTestCheckWork;

struct CheckRun {
  ZEMCheckResult r;
  std::string text;
};

// The check of the open store, with bRepair as stZEMCheckVolume takes it
// (ZEM_REPAIR_*; true repairs and keeps orphans).
CheckRun RunCheck(uint16_t bRepair);

// A report's lines, without their line ends.
std::vector<std::string> Lines(const std::string& text);

// A file's bytes as the file system reads them, by a path from the root
// ("\d\c.txt"); empty with found false when there is no such file.
std::vector<uint8_t> ReadBack(const std::string& path, bool* pbFound = nullptr);

// The sectors of a chain by its links from its first sector, as far as
// the image holds sectors (a loop ends there).
std::vector<uint32_t> ChainOf(const std::vector<uint8_t>& image, uint32_t ulFirst);

// Two sectors of an image change places; one is copied over another.
void SwapSectors(std::vector<uint8_t>& image, uint32_t a, uint32_t b);
void CopySector(std::vector<uint8_t>& image, uint32_t ulFrom, uint32_t ulTo);

// The check on a store image, in process (on a RAM copy, mounted): its
// report when the image is not sound as it stands, "" when it is.
std::string UnsoundReport(const std::vector<uint8_t>& image);

}  // namespace zemtest
