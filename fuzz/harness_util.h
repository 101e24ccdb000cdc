// What both fuzz targets need around a run: a scratch directory, and a
// place to be while the file system runs with its printing thrown away.
#pragma once

#include <string>

// The harness's own scratch directory, made once per process.
const std::string& sZEMFuzzScratch();

// While alive: the working directory is dir, standard output goes to
// /dev/null. Both come back as they were.
struct FuzzPlace {
  explicit FuzzPlace(const std::string& dir);
  ~FuzzPlace();
  FuzzPlace(const FuzzPlace&) = delete;
  FuzzPlace& operator=(const FuzzPlace&) = delete;
  int iOldDir = -1;
  int iOldOut = -1;
};
