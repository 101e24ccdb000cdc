// ZEM Console: the key-driven command loop, its line editor and help, and
// the commands that move files between the host and the volume.
#pragma once

#include <cstdint>

#include "zem_defs.h"
#include "zem_volume.h"

// The console's state between keys, under the names its documentation
// gives them, in one record, so that what the commands share is in one
// place and the program holds it as one static.
struct ZEMConsole {
  uint8_t aucInput[80];   // the line editor's buffer
  uint8_t ucPtr;          // characters in the line being typed
  uint8_t aucInput2[80];  // first argument of a two-argument command
  uint16_t uiKbd;         // key of the command being run
  uint32_t ulSector;      // the sector the browser stands on
  ZEMSector stTemp;       // where g reads the current sector
};
// The console's one state record: a program runs one console.
extern ZEMConsole stZEMConsole;
// The console's one store (the image it runs on) and the one volume on it,
// which every command passes; a test that drives the console looks at the
// same two. The volume's text goes to standard output's stream, the one the
// console prints on, so their bytes keep their order on a pipe.
extern ZEMStore stZEMConsoleStore;
extern ZEMVolume stZEMConsoleVolume;

uint16_t readkey();
uint16_t vInputLine();
void vPrintHelp();

uint16_t bFAT16FileExists(const char* pcPath);
void vImportFile(const char* pcSource, const char* pcDest);
void vExportFile(const char* pcSource, const char* pcDest);
void vListFile(const char* pcName);

// The command line: [--read-only] [IMAGE], or --help, or --version (which
// prints pcVersion). -1 when the console
// is to run (on IMAGE, read-only when asked), else the exit status, after
// the help or a usage error on standard error.
int iZEMConsoleOptions(int iArgc, char** ppcArgv, const char* pcVersion);
// Start-up on the store (zem.dat unless the command line named another):
// 0 when the console may run, else 1 with one message on standard error.
int iZEMConsoleStart();
// Banner, help and the command loop over the volume mounted now; returns the
// program's exit status.
int iZEMConsoleRun();
