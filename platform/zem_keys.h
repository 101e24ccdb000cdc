// Key input for the console: one code per key press, no echo, no waiting for
// Enter; keys without a character come as 0 followed by their PC scan code.
//
// On a terminal the keyboard is read raw (settings restored on every way
// out, signals included). From a pipe or a file each byte is one code, LF is
// Enter, and the end of input gives Esc for ever, so a script always ends the
// console. A script in memory behaves as a pipe does.
#pragma once

#include <cstddef>
#include <cstdint>

// Flushes standard output, then returns the next code.
int _getch();
// Read keys from standard input (a terminal is switched to raw mode here).
void vZEMKeysStart();
// Read keys from bytes in memory instead, as from a pipe.
void vZEMKeysScript(const uint8_t* pucKeys, size_t uSize);
// 1 while keys come from a terminal.
uint16_t bZEMKeysTerminal();
