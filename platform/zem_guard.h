// Finish or undo: the signals that ask a program to end (SIGINT, SIGTERM,
// SIGHUP, a closed terminal) end it only between operations. An operation
// that changes the volume or a host file runs between vZEMGuardBegin and
// vZEMGuardEnd; a signal that comes meanwhile is held, the operation sees
// bZEMGuardStopping() and finishes or undoes itself, and vZEMGuardEnd then
// ends the program by that signal. Outside an operation, or at a second
// signal, the program ends at once (SIGKILL always does). SIGPIPE is
// ignored: a closed pipe fails the write that meets it (EPIPE), which stops
// the printing, not the work.
#pragma once

#include <cstdint>

// Install the handlers; a signal ignored at start (nohup) stays ignored.
void vZEMGuardStart();
// Called, from the handler, before the program ends by a signal: puts the
// terminal back, for one.
void vZEMGuardOnEnd(void (*pfRestore)());
// From a handler: the signal's default action, taken now (a stop returns).
void vZEMRaiseDefault(int iSig);
void vZEMGuardBegin();
// The operation is done: flushes standard output and ends the program when
// a signal came during it.
void vZEMGuardEnd();
// 1 once a held signal asks the operation in flight to finish quickly or
// undo itself.
uint16_t bZEMGuardStopping();
