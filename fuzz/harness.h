// Bodies of the fuzz targets, as plain functions: the libFuzzer entry points
// call them, and so do the regression tests that replay committed inputs.
// Each returns an empty string when the input ran as it must, else what went
// wrong.
//
// Console target. Input: one byte c, then c % 5 sector patches, each a
// little-endian u16 sector number (taken modulo the store's sectors), a u16
// byte count n (modulo 513) and n bytes written over that sector from its
// first byte; whatever follows is the key script. The patches go over a
// freshly formatted RAM store of ZEM_FUZZ_SECTORS sectors, the volume is
// mounted, and the console runs the script with its output thrown away. A
// host file host.txt of 3000 bytes waits in the working directory for i.
//
// The console's e writes and i reads host files at paths taken from the
// keys. The harness runs it in a scratch directory of its own, emptied after
// each input, and turns every '/' in the script into '_': a host path is then
// a single name within the scratch directory ("." and ".." name directories,
// which no host open for a file accepts), so no input can reach a host file
// outside it.
//
// Check target. Input: a store image, cut to ZEM_FUZZ_MAX_SECTORS sectors and
// padded with erased bytes to whole sectors (at least ZEM_FUZZ_MIN_SECTORS).
// It is checked and repaired, then checked and repaired again: the second
// pass must change nothing, and must find no problem but those that repair
// leaves by design (a volume without its root directory stays as it is; file
// numbers shared or outside the FFN table stay: mending those would take a
// guess). Then it is mounted and
// walked through the file system: listings, lookups, reads, and a file
// created, written, closed and killed, after which the check must still find
// a sound volume sound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr uint32_t ZEM_FUZZ_SECTORS = 128;
constexpr uint32_t ZEM_FUZZ_MIN_SECTORS = 64;
constexpr uint32_t ZEM_FUZZ_MAX_SECTORS = 512;

std::string sZEMFuzzConsole(const uint8_t* pucData, size_t uSize);
std::string sZEMFuzzCheck(const uint8_t* pucData, size_t uSize);
