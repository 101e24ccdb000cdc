// A zemtool command as the program would hand it to its library after
// parsing, for the tests that run commands in process. Inline in this
// header, not in the support library: only the tests that link zemtool's
// library include it.
#pragma once

#include <string>
#include <vector>

#include "zemtool.h"

namespace zemtest {

// Command sCommand on the image at sImage with positional arguments
// vecArgs and the flags vecFlags (e.g. "-r", "--force"); options with a
// value are the caller's to add to mapValues.
inline zemtool::Args ToolArgs(const std::string& sImage, const std::string& sCommand,
                              const std::vector<std::string>& vecArgs, const std::vector<std::string>& vecFlags = {}) {
  zemtool::Args a;
  a.sImage = sImage;
  a.sCommand = sCommand;
  a.vecArgs = vecArgs;
  for (const std::string& s : vecFlags) a.setFlags.insert(s);
  return a;
}

}  // namespace zemtest
