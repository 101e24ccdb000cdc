// The integrity check run in process on the open store, with its report
// kept as text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zem_check.h"

namespace zemtest {

struct CheckRun {
  ZEMCheckResult r;
  std::string text;
};

CheckRun RunCheck(bool bRepair);

// The check on a store image, in process (on a RAM copy, mounted): its
// report when the image is not sound as it stands, "" when it is.
std::string UnsoundReport(const std::vector<uint8_t>& image);

}  // namespace zemtest
