// The text sink of zem_print.h.
#include "zem_print.h"

#include <cstdarg>
#include <cstdio>

void vZEMPrintBytes(const ZEMPrint* pstPrint, const char* pcText, size_t uBytes) {
  if (pstPrint == nullptr || pstPrint->pfnWrite == nullptr || uBytes == 0) return;
  pstPrint->pfnWrite(pstPrint->pContext, pcText, uBytes);
}

// A null context means stdout; any other must be a FILE pointer, as the cast checks nothing.
void vZEMPrintToStream(void* pContext, const char* pcText, size_t uBytes) {
  FILE* pFile = pContext != nullptr ? static_cast<FILE*>(pContext) : stdout;
  (void)fwrite(pcText, 1, uBytes, pFile);
}

void vZEMPrintf(const ZEMPrint* pstPrint, const char* pcFormat, ...) {
  if (pstPrint == nullptr || pstPrint->pfnWrite == nullptr) return;
  char acText[ZEM_PRINT_MAX];
  va_list ap;
  va_start(ap, pcFormat);
  int n = vsnprintf(acText, sizeof acText, pcFormat, ap);
  va_end(ap);
  // Negative is a formatting error, zero an empty text: neither reaches the sink.
  if (n <= 0) return;
  // vsnprintf returns the length the whole text needs, even when cut: at n equal to the buffer
  // size, the last character is already lost to the terminating zero.
  size_t uBytes = static_cast<size_t>(n) < sizeof acText ? static_cast<size_t>(n) : sizeof acText - 1;
  pstPrint->pfnWrite(pstPrint->pContext, acText, uBytes);
}
