#include "volume_check.h"

#include <cstdio>
#include <cstdlib>

namespace zemtest {

CheckRun RunCheck(bool bRepair) {
#if ZEM_HAVE_CHECK
  char* pc = nullptr;
  size_t u = 0;
  FILE* f = open_memstream(&pc, &u);
  CheckRun c{stZEMCheckVolume(f, bRepair ? 1 : 0), ""};
  fclose(f);
  c.text.assign(pc, u);
  free(pc);
  return c;
#else
  (void)bRepair;
  return CheckRun{{ZEM_CHECK_SOUND, 0, 0, 0}, ""};
#endif
}

}  // namespace zemtest
