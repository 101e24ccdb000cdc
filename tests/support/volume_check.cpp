#include "volume_check.h"

#include <cstdio>
#include <cstdlib>

#include "test_support.h"

namespace zemtest {

CheckRun RunCheck(bool bRepair) {
  char* pc = nullptr;
  size_t u = 0;
  FILE* f = open_memstream(&pc, &u);
  CheckRun c{stZEMCheckVolume(f, bRepair ? 1 : 0), ""};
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

}  // namespace zemtest
