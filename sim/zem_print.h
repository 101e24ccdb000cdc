// Where the layers below the programs send the text they have to show: the
// progress while a store is built, a directory listing, a sector dump. The
// program that owns the store and the volume supplies the sink; the layers
// themselves never print, so a library user decides where text goes (a
// terminal, a pipe, a log, nowhere).
#pragma once

#include <cstddef>

// A text sink: pfnWrite gets uBytes bytes of text (not NUL-terminated) and
// the sink's own pContext back. A null pfnWrite drops the text.
struct ZEMPrint {
  void (*pfnWrite)(void* pContext, const char* pcText, size_t uBytes);
  void* pContext;
};

// Bytes of one formatted piece of text that vZEMPrintf passes on at once;
// longer text is cut there (nothing the layers print comes near it).
constexpr size_t ZEM_PRINT_MAX = 512;

// A sink onto a C stream: pContext is the FILE* the text goes to, null for
// standard output. The console's text and the layers' text then share one
// stream buffer, so their bytes reach a pipe in the order they were made.
void vZEMPrintToStream(void* pContext, const char* pcText, size_t uBytes);

// printf-style text into the sink; nothing when pstPrint or its pfnWrite is
// null.
void vZEMPrintf(const ZEMPrint* pstPrint, const char* pcFormat, ...) __attribute__((format(printf, 2, 3)));
// uBytes bytes of text into the sink as they are (names with any byte).
void vZEMPrintBytes(const ZEMPrint* pstPrint, const char* pcText, size_t uBytes);
