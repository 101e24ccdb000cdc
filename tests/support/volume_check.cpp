#include "volume_check.h"

#include <cstdio>
#include <cstdlib>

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

}  // namespace zemtest
