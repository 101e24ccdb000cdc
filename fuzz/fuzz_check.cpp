// libFuzzer entry point of the check target (see harness.h).
#include <cstdio>
#include <cstdlib>

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pucData, size_t uSize) {
  std::string sWrong = sZEMFuzzCheck(pucData, uSize);
  if (!sWrong.empty()) {
    fprintf(stderr, "zem fuzz check: %s\n", sWrong.c_str());
    abort();
  }
  return 0;
}
