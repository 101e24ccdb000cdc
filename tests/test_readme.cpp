// The README's shell examples, run as written against the programs built
// here, so that the README cannot drift from what the programs do; and the
// manual pages against the programs' own help.
//
// An example is a code block (indented by four spaces, or fenced with ```sh,
// ```bash or ```shell) whose first word is one of the commands below; other
// blocks (output, formats, tables) are not examples. Each example runs with
// bash -e -o pipefail in a scratch directory of its own, holding build/zem and
// build/zemtool (also first on PATH, so `zemtool ...` means the one built
// here) and the host files report.txt and report.pdf; with nothing on
// standard input, which the console takes as Esc. Every command must
// succeed.
//
// The set-up commands (first word tools/install-deps or cmake) install what
// the build needs and build this very tree: they are left to .ci/run, which
// runs them from the README as written.
//
// HTML comments on the lines just before a block steer it:
//   <!-- example: skip REASON -->     not run (say why: needs FUSE, a
//                                     synopsis, ...)
//   <!-- example: before COMMANDS --> run first, in the same shell (host
//                                     files the example needs)
//   <!-- example: after COMMANDS -->  run afterwards and must succeed: what
//                                     the prose says the example does
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "test_support.h"

using namespace zemtest;

namespace {

struct Example {
  int iLine = 0;  // of the block's first line in the README
  std::string sCommands;
  std::string sBefore;
  std::string sAfter;
  bool bSkip = false;
};

// First words that make a block an example.
const char* const kCommandWords[] = {"zemtool", "zem", "./build/zem", "./build/zemtool", "printf", "echo", "cat"};
// First words of the set-up commands, which .ci/run runs itself.
const char* const kSetupWords[] = {"tools/install-deps", "cmake", "ctest"};

std::string FirstWord(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_first_of(" \t", b);
  return s.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

bool IsOneOf(const std::string& w, const char* const* ppc, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (w == ppc[i]) return true;
  return false;
}

// "<!-- example: KEY REST -->" gives KEY and REST; false for other lines.
bool Directive(const std::string& line, std::string* psKey, std::string* psRest) {
  const std::string kOpen = "<!-- example:", kClose = "-->";
  size_t b = line.find_first_not_of(" \t");
  if (b == std::string::npos || line.compare(b, kOpen.size(), kOpen) != 0) return false;
  size_t e = line.rfind(kClose);
  if (e == std::string::npos || e < b + kOpen.size()) return false;
  std::istringstream in(line.substr(b + kOpen.size(), e - b - kOpen.size()));
  in >> *psKey;
  std::getline(in >> std::ws, *psRest);
  while (!psRest->empty() && psRest->back() == ' ') psRest->pop_back();
  return true;
}

// Every example of a Markdown text, with the directives before it.
std::vector<Example> ExtractExamples(const std::string& sText) {
  std::vector<std::string> vecLines;
  std::istringstream in(sText);
  for (std::string l; std::getline(in, l);) vecLines.push_back(l);

  std::vector<Example> v;
  Example pending;  // directives seen since the last block or prose
  auto fTake = [&](int iLine, const std::vector<std::string>& vecBlock) {
    std::string w = vecBlock.empty() ? "" : FirstWord(vecBlock[0]);
    if (IsOneOf(w, kCommandWords, std::size(kCommandWords)) && !IsOneOf(w, kSetupWords, std::size(kSetupWords))) {
      Example x = pending;
      x.iLine = iLine;
      for (const std::string& l : vecBlock) x.sCommands += l + "\n";
      v.push_back(x);
    }
    pending = Example();
  };

  for (size_t i = 0; i < vecLines.size();) {
    const std::string& l = vecLines[i];
    std::string sKey, sRest;
    if (l.rfind("```", 0) == 0) {
      std::string sInfo = l.substr(3);
      bool bShell = sInfo == "sh" || sInfo == "bash" || sInfo == "shell";
      std::vector<std::string> vecBlock;
      size_t iStart = ++i;
      for (; i < vecLines.size() && vecLines[i].rfind("```", 0) != 0; ++i) vecBlock.push_back(vecLines[i]);
      ++i;
      if (bShell) fTake(static_cast<int>(iStart) + 1, vecBlock);
      else pending = Example();
    } else if (l.rfind("    ", 0) == 0 && (i == 0 || vecLines[i - 1].empty() || Directive(vecLines[i - 1], &sKey, &sRest))) {
      std::vector<std::string> vecBlock;
      size_t iStart = i;
      for (; i < vecLines.size() && (vecLines[i].rfind("    ", 0) == 0 || vecLines[i].empty()); ++i)
        vecBlock.push_back(vecLines[i].empty() ? "" : vecLines[i].substr(4));
      while (!vecBlock.empty() && vecBlock.back().empty()) vecBlock.pop_back();
      fTake(static_cast<int>(iStart) + 1, vecBlock);
    } else if (Directive(l, &sKey, &sRest)) {
      if (sKey == "skip") pending.bSkip = true;
      else if (sKey == "before") pending.sBefore += sRest + "\n";
      else if (sKey == "after") pending.sAfter += sRest + "\n";
      else ADD_FAILURE() << "line " << i + 1 << ": unknown example directive '" << sKey << "'";
      ++i;
    } else {
      if (!l.empty()) pending = Example();
      ++i;
    }
  }
  return v;
}

std::string ReadmeText() { return ReadFileText(ZEM_README); }

// Runs one example as the file header says; the shell's result.
RunResult RunExample(const Example& x) {
  TempDir dir;
  RunCommand(dir.path, "mkdir build && ln -s " + std::string(ZEM_BIN) + " build/zem && ln -s " +
                           std::string(ZEMTOOL_BIN) + " build/zemtool");
  WriteFileText(dir.File("report.txt"), "Quarterly report\nAll sectors accounted for.\n");
  Bytes pdf(3000);
  for (size_t i = 0; i < pdf.size(); ++i) pdf[i] = static_cast<uint8_t>(i * 7 + 3);
  WriteFileBytes(dir.File("report.pdf"), pdf);
  WriteFileText(dir.File("example.sh"), "set -e -o pipefail\nexport PATH=\"$PWD/build:$PATH\"\n" + x.sBefore +
                                            x.sCommands + x.sAfter);
  return RunCommand(dir.path, "bash example.sh");
}

}  // namespace

TEST(ReadmeExamples, EveryExampleRunsAsWritten) {
  std::vector<Example> v = ExtractExamples(ReadmeText());
  ASSERT_FALSE(v.empty()) << "no examples found in " << ZEM_README;
  for (const Example& x : v) {
    if (x.bSkip) continue;
    SCOPED_TRACE("README.md:" + std::to_string(x.iLine) + ": " + x.sCommands.substr(0, x.sCommands.find('\n')));
    RunResult r = RunExample(x);
    EXPECT_EQ(r.status, 0) << "commands:\n" << x.sBefore << x.sCommands << x.sAfter << "stderr:\n" << r.err;
  }
}

// The extractor on a crafted text: which blocks count, where they start,
// and what the directives attach.
TEST(ReadmeExamples, ExtractorTakesCommandBlocksAndTheirDirectives) {
  const std::string sText =
      "Intro text.\n"
      "\n"
      "    zemtool format\n"
      "    zemtool ls\n"
      "\n"
      "Output, not an example:\n"
      "\n"
      "    problem: sector 19: /a.txt\n"
      "\n"
      "<!-- example: before echo hi > a.txt -->\n"
      "<!-- example: after zemtool ls | grep -q a.txt -->\n"
      "\n"
      "    zemtool put a.txt a.txt\n"
      "\n"
      "<!-- example: skip needs FUSE -->\n"
      "    zemtool mount zem.dat mnt\n"
      "\n"
      "Set-up, left to .ci/run:\n"
      "\n"
      "    cmake -S . -B build\n"
      "\n"
      "```sh\n"
      "printf 'mdocs\\n' | ./build/zem\n"
      "```\n"
      "```\n"
      "zemtool not a shell fence\n"
      "```\n"
      "Prose ends the directives' reach:\n"
      "<!-- example: skip stale -->\n"
      "Here.\n"
      "\n"
      "    echo plain\n";
  std::vector<Example> v = ExtractExamples(sText);
  ASSERT_EQ(v.size(), 5u);
  EXPECT_EQ(v[0].iLine, 3);
  EXPECT_EQ(v[0].sCommands, "zemtool format\nzemtool ls\n");
  EXPECT_EQ(v[0].sBefore + v[0].sAfter, "");
  EXPECT_EQ(v[1].iLine, 13);
  EXPECT_EQ(v[1].sBefore, "echo hi > a.txt\n");
  EXPECT_EQ(v[1].sAfter, "zemtool ls | grep -q a.txt\n");
  EXPECT_FALSE(v[1].bSkip);
  EXPECT_EQ(v[2].sCommands, "zemtool mount zem.dat mnt\n");
  EXPECT_TRUE(v[2].bSkip);
  EXPECT_EQ(v[3].iLine, 23);
  EXPECT_EQ(v[3].sCommands, "printf 'mdocs\\n' | ./build/zem\n");
  EXPECT_EQ(v[4].sCommands, "echo plain\n");
  EXPECT_FALSE(v[4].bSkip);
}

// An example that fails must fail the run: the after-check sees the wrong
// directory name that `md docs` makes.
TEST(ReadmeExamples, AFailingExampleIsReported) {
  Example x;
  x.sCommands = "printf 'md docs\\n' | ./build/zem >/dev/null\n";
  x.sAfter = "zemtool ls docs\n";
  EXPECT_NE(RunExample(x).status, 0);
  x.sCommands = "printf 'mdocs\\n' | ./build/zem >/dev/null\n";
  EXPECT_EQ(RunExample(x).status, 0) << RunExample(x).err;
}

// zemtool.1 has an entry (a line ".B NAME ...") for every command that
// zemtool --help lists, so a new command cannot go without one.
TEST(ManPages, ZemtoolPageHasEveryCommandOfTheHelp) {
  TempDir dir;
  RunResult r = RunCommand(dir.path, std::string(ZEMTOOL_BIN) + " --help");
  ASSERT_EQ(r.status, 0);
  const std::string sPage = ReadFileText(std::string(ZEM_MAN_DIR) + "/zemtool.1");
  std::istringstream in(r.out);
  bool bCommands = false;
  int iCommands = 0;
  for (std::string l; std::getline(in, l);) {
    if (l == "commands:") {
      bCommands = true;
      continue;
    }
    if (!bCommands || l.rfind("  ", 0) != 0) {
      if (bCommands && l.empty()) break;
      continue;
    }
    std::string sName = FirstWord(l);
    ++iCommands;
    bool bEntry = sPage.find("\n.B " + sName + "\n") != std::string::npos ||
                  sPage.find("\n.B " + sName + " ") != std::string::npos;
    EXPECT_TRUE(bEntry) << "zemtool.1 has no entry for " << sName;
  }
  EXPECT_GT(iCommands, 10) << r.out;
}

// The set-up commands, found by .ci/run's own patterns (its lines that set
// start= and tests=, run here as they are): one of each, and each installs
// what the build needs before it configures.
TEST(SetupCommands, CiFindsBothAndEachInstallsFirst) {
  const std::string sRun = ReadFileText(std::string(ZEM_SOURCE_DIR) + "/.ci/run");
  std::string sScript;
  std::istringstream in(sRun);
  for (std::string l; std::getline(in, l);)
    if (l.rfind("start=$(sed ", 0) == 0 || l.rfind("tests=$(sed ", 0) == 0) sScript += l + "\n";
  ASSERT_EQ(std::count(sScript.begin(), sScript.end(), '\n'), 2) << sScript;
  RunResult r = RunCommand(ZEM_SOURCE_DIR, "bash -c " + Quote(sScript + "printf '%s\\n' \"$start\" \"$tests\""));
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream found(r.out);
  std::string sStart, sTests;
  std::getline(found, sStart);
  std::getline(found, sTests);
  for (const std::string& s : {sStart, sTests}) EXPECT_EQ(s.rfind("tools/install-deps && cmake -S . -B build && ", 0), 0u) << s;
  EXPECT_EQ(sStart.substr(sStart.size() - 15), " && ./build/zem") << sStart;
  EXPECT_NE(sTests.find(" && ctest "), std::string::npos) << sTests;
  EXPECT_NE(sRun.find("\ntools/install-deps --fuzz\n"), std::string::npos);
}

namespace {

// tools/install-deps with a PATH of stubs: the programs named in vecHave
// (cmake, g++, ...), apt-get and sudo that log their arguments, id that
// says uid; its output, and the log.
struct DepsRun {
  RunResult r;
  std::string sLog;
};
DepsRun RunInstallDeps(const std::vector<std::string>& vecHave, const std::string& sUid) {
  TempDir dir;
  std::string sSetup = "mkdir bin && ln -s /usr/bin/env bin/env && cat > bin/log <<'X'\n#!/bin/bash\n"
                       "echo \"${0##*/} $*\" >> " + dir.File("log") + "\nX\nchmod +x bin/log && touch log\n"
                       "printf '#!/bin/bash\\necho " + sUid + "\\n' > bin/id && chmod +x bin/id\n";
  for (const std::string& s : vecHave) sSetup += "ln -s log bin/" + s + "\n";
  EXPECT_EQ(RunCommand(dir.path, sSetup).status, 0);
  DepsRun d;
  d.r = RunCommand(dir.path, "PATH=" + dir.File("bin") + " /bin/bash " + Quote(std::string(ZEM_SOURCE_DIR) + "/tools/install-deps"));
  d.sLog = ReadFileText(dir.File("log"));
  return d;
}

}  // namespace

TEST(SetupCommands, InstallDepsInstallsWhatIsMissingAndNothingElse) {
  const std::vector<std::string> kAll = {"cmake", "g++", "tmux", "pkg-config", "fusermount3", "apt-get", "sudo"};
  // All there (pkg-config, a stub, says fuse3 exists): not a word, nothing run.
  DepsRun d = RunInstallDeps(kAll, "0");
  bool bGtest = FileExists("/usr/src/googletest/CMakeLists.txt") || FileExists("/usr/include/gtest/gtest.h");
  if (bGtest) {
    EXPECT_EQ(d.r.status, 0) << d.r.err;
    EXPECT_EQ(d.r.out + d.r.err, "");
    EXPECT_EQ(d.sLog, "pkg-config --exists fuse3\n");
  }
  // Nothing there, as root: one line, then apt-get itself.
  std::string sMissing = std::string("cmake g++ tmux") + (bGtest ? "" : " googletest") + " pkg-config libfuse3-dev fuse3";
  d = RunInstallDeps({"apt-get", "sudo"}, "0");
  EXPECT_EQ(d.r.status, 0) << d.r.err;
  EXPECT_EQ(d.r.out, "install-deps: installing " + sMissing + " (apt-get)\n");
  EXPECT_EQ(d.sLog, "apt-get update -qq\napt-get install -y -qq " + sMissing + "\n");
  // Not root: through sudo; without sudo, one line saying so and nothing run.
  d = RunInstallDeps({"cmake", "g++", "tmux", "pkg-config", "apt-get", "sudo"}, "1000");
  EXPECT_EQ(d.r.out, "install-deps: installing fuse3 (apt-get through sudo)\n");
  EXPECT_EQ(d.sLog, "pkg-config --exists fuse3\nsudo apt-get update -qq\nsudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq fuse3\n");
  d = RunInstallDeps({"cmake", "g++", "tmux", "pkg-config", "apt-get"}, "1000");
  EXPECT_EQ(d.r.status, 1);
  EXPECT_EQ(d.r.err, "install-deps: missing fuse3; run as root, or install sudo, to install them\n");
  EXPECT_EQ(d.sLog, "pkg-config --exists fuse3\n");
}
