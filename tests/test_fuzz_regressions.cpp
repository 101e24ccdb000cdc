// Every input in fuzz/corpus and fuzz/regressions, replayed through the fuzz
// targets' own harness code: the seeds, and each crash or hang a fuzzer found
// (committed with the fix that mended it).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"
#include "test_support.h"

using namespace zemtest;

namespace {

std::vector<std::string> Inputs(const std::string& target) {
  std::vector<std::string> v;
  for (const char* pcKind : {"corpus", "regressions"}) {
    std::filesystem::path dir = std::filesystem::path(ZEM_FUZZ_DATA) / pcKind / target;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
      if (e.is_regular_file()) v.push_back(e.path().string());
  }
  std::sort(v.begin(), v.end());
  return v;
}

template <typename Fn>
void Replay(const std::string& target, Fn fn) {
  std::vector<std::string> inputs = Inputs(target);
  EXPECT_FALSE(inputs.empty()) << "no inputs for " << target;
  for (const std::string& path : inputs) {
    SCOPED_TRACE(path);
    Bytes b = ReadFileBytes(path);
    EXPECT_EQ(fn(b.data(), b.size()), "");
  }
}

}  // namespace

TEST(FuzzRegressions, Console) { Replay("console", sZEMFuzzConsole); }

TEST(FuzzRegressions, Check) { Replay("check", sZEMFuzzCheck); }
