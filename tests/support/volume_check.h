// The integrity check run in process on the open store, with its report
// kept as text.
#pragma once

#include <string>

#include "zem_check.h"

namespace zemtest {

struct CheckRun {
  ZEMCheckResult r;
  std::string text;
};

CheckRun RunCheck(bool bRepair);

}  // namespace zemtest
