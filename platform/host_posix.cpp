// Writing host files. See zem_host.h.
#include "zem_host.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/falloc.h>
#endif

void vZEMHostReserve(int iFd, uint64_t ullBytes) {
#if defined(__linux__) && defined(FALLOC_FL_KEEP_SIZE)
  if (ullBytes == 0) return;
  struct stat st {};
  if (fstat(iFd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  // A disk without room for all of it may have taken a part: given back, so
  // that a full disk ends the export where the writes run out, as before.
  if (fallocate(iFd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(ullBytes)) != 0) vZEMHostRelease(iFd);
#else
  (void)iFd;
  (void)ullBytes;
#endif
}

void vZEMHostRelease(int iFd) {
  int iErr = errno;  // the failure the caller reports
  struct stat st {};
  // Cutting a file to its own length drops the blocks reserved beyond it.
  if (fstat(iFd, &st) == 0 && S_ISREG(st.st_mode)) {
    int iIgnored = ftruncate(iFd, st.st_size);
    (void)iIgnored;
  }
  errno = iErr;
}

bool bZEMHostWriteAll(int iFd, const void* pData, size_t uBytes) {
  const char* pc = static_cast<const char*>(pData);
  size_t uDone = 0;
  while (uDone < uBytes) {
    ssize_t k = write(iFd, pc + uDone, uBytes - uDone);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    uDone += static_cast<size_t>(k);
  }
  return true;
}
