// The integrity check run in process on the open store, with its report
// kept as text.
#pragma once

#include <cstdint>
#include <string>

#if __has_include("zem_check.h")
#include "zem_check.h"
#define ZEM_HAVE_CHECK 1
#else
// Until the check is on this branch, every volume passes.
enum : uint8_t { ZEM_CHECK_SOUND = 0, ZEM_CHECK_PROBLEMS, ZEM_CHECK_NOT_ZEM, ZEM_CHECK_UNCHECKABLE };
struct ZEMCheckResult {
  uint8_t ucVerdict;
  uint32_t ulProblems;
  uint32_t ulWarnings;
  uint32_t ulRepairs;
};
#define ZEM_HAVE_CHECK 0
#endif

namespace zemtest {

struct CheckRun {
  ZEMCheckResult r;
  std::string text;
};

CheckRun RunCheck(bool bRepair);

}  // namespace zemtest
