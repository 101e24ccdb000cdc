// The shell examples of the README and of docs/*.md, run as written against
// the programs built here, so that the documents cannot drift from what the
// programs do; every relative link of those documents, followed; and the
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
//
// A relative link ([text](path), ![alt](path), or a reference "[name]: path")
// must name a file or directory that exists, taken from the document's own
// directory; a "#section" must be a heading of the Markdown file it points
// into, as the section's anchor (GitHub's: lower case, punctuation dropped,
// spaces as hyphens, "-1" for the second of one name). Links in code are
// not links.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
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

// The documents whose examples and links are checked, from the source
// tree's root: README.md first, then docs/*.md in name order.
std::vector<std::string> Documents() {
  std::vector<std::string> v;
  const std::filesystem::path kDocs = std::filesystem::path(ZEM_SOURCE_DIR) / "docs";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(kDocs, ec))
    if (e.path().extension() == ".md") v.push_back("docs/" + e.path().filename().string());
  std::sort(v.begin(), v.end());
  v.insert(v.begin(), "README.md");
  return v;
}

// A Markdown heading's anchor as GitHub makes it: lower case, letters,
// digits, '-' and '_' kept (and every byte of a non-ASCII letter), spaces
// turned into '-', the rest dropped.
std::string Anchor(const std::string& sHeading) {
  std::string s;
  for (unsigned char c : sHeading) {
    if (std::isalnum(c) || c == '-' || c == '_' || c >= 0x80) s += static_cast<char>(std::tolower(c));
    else if (c == ' ') s += '-';
  }
  return s;
}

// Lines of a Markdown text with fenced blocks blanked and inline code spans
// taken out, so that what remains are the lines links and headings can be on.
std::vector<std::string> ProseLines(const std::string& sText) {
  std::vector<std::string> v;
  std::istringstream in(sText);
  bool bFence = false;
  for (std::string l; std::getline(in, l);) {
    if (l.rfind("```", 0) == 0) {
      bFence = !bFence;
      l.clear();
    }
    if (bFence || l.rfind("    ", 0) == 0) l.clear();
    std::string sOut;
    for (size_t i = 0; i < l.size();) {
      if (l[i] != '`') {
        sOut += l[i++];
        continue;
      }
      size_t n = l.find_first_not_of('`', i) - i;  // a span ends at a run as long
      size_t e = l.find(std::string(n, '`'), i + n);
      i = e == std::string::npos ? l.size() : e + n;
    }
    v.push_back(sOut);
  }
  return v;
}

// Every heading's anchor in a Markdown text, a repeated one with "-1", "-2".
std::vector<std::string> Anchors(const std::string& sText) {
  std::vector<std::string> v;
  std::istringstream in(sText);
  bool bFence = false;
  for (std::string l; std::getline(in, l);) {
    if (l.rfind("```", 0) == 0) bFence = !bFence;
    size_t n = l.find_first_not_of('#');
    if (bFence || n == 0 || n == std::string::npos || n > 6 || l[n] != ' ') continue;
    std::string sBase = Anchor(l.substr(n + 1)), s = sBase;
    for (int i = 1; std::find(v.begin(), v.end(), s) != v.end(); ++i) s = sBase + "-" + std::to_string(i);
    v.push_back(s);
  }
  return v;
}

// The targets of a text's links: inline links and images "](TARGET)" and
// reference definitions "[name]: TARGET"; a title after the target dropped.
std::vector<std::string> LinkTargets(const std::string& sText) {
  std::vector<std::string> v;
  for (const std::string& l : ProseLines(sText)) {
    for (size_t i = l.find("]("); i != std::string::npos; i = l.find("](", i + 2)) {
      size_t e = l.find(')', i + 2);
      if (e != std::string::npos) v.push_back(l.substr(i + 2, e - i - 2));
    }
    size_t b = l.find_first_not_of(' ');
    size_t c = l.find("]: ");
    if (b != std::string::npos && b < 4 && l[b] == '[' && c != std::string::npos) {
      std::istringstream in(l.substr(c + 3));
      std::string sTarget;
      in >> sTarget;
      v.push_back(sTarget);
    }
  }
  for (std::string& s : v) {
    s = s.substr(0, s.find(' '));
    if (s.size() >= 2 && s.front() == '<' && s.back() == '>') s = s.substr(1, s.size() - 2);
  }
  return v;
}

// The links of sText, a document in directory sDir, that lead nowhere,
// each as "TARGET: why". Links with a scheme (https:, mailto:) are left out.
std::vector<std::string> BrokenLinks(const std::string& sDir, const std::string& sText) {
  std::vector<std::string> vecBroken;
  for (const std::string& sTarget : LinkTargets(sText)) {
    size_t iColon = sTarget.find(':');
    if (iColon != std::string::npos && sTarget.find_first_of("/#") > iColon) continue;
    size_t iHash = sTarget.find('#');
    std::string sPath = sTarget.substr(0, iHash);
    std::string sFile = sDir + "/" + sPath;
    if (!sPath.empty() && !std::filesystem::exists(sFile)) {
      vecBroken.push_back(sTarget + ": no such file");
      continue;
    }
    if (iHash == std::string::npos) continue;
    if (!sPath.empty() && std::filesystem::path(sPath).extension() != ".md") continue;
    std::vector<std::string> vecAnchors = Anchors(sPath.empty() ? sText : ReadFileText(sFile));
    if (std::find(vecAnchors.begin(), vecAnchors.end(), sTarget.substr(iHash + 1)) == vecAnchors.end())
      vecBroken.push_back(sTarget + ": no such section");
  }
  return vecBroken;
}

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
  ASSERT_FALSE(ExtractExamples(ReadmeText()).empty()) << "no examples found in " << ZEM_README;
  for (const std::string& sDoc : Documents()) {
    for (const Example& x : ExtractExamples(ReadFileText(std::string(ZEM_SOURCE_DIR) + "/" + sDoc))) {
      if (x.bSkip) continue;
      SCOPED_TRACE(sDoc + ":" + std::to_string(x.iLine) + ": " + x.sCommands.substr(0, x.sCommands.find('\n')));
      RunResult r = RunExample(x);
      EXPECT_EQ(r.status, 0) << "commands:\n" << x.sBefore << x.sCommands << x.sAfter << "stderr:\n" << r.err;
    }
  }
}

// The README and the documents it leads to, each linked from the README.
TEST(ReadmeLinks, EveryRelativeLinkLeadsToAFileAndSection) {
  std::vector<std::string> vecDocs = Documents();
  ASSERT_GT(vecDocs.size(), 1u) << "no docs/*.md beside README.md";
  std::vector<std::string> vecReadme = LinkTargets(ReadmeText());
  for (const std::string& sDoc : vecDocs) {
    std::filesystem::path p = std::filesystem::path(ZEM_SOURCE_DIR) / sDoc;
    for (const std::string& s : BrokenLinks(p.parent_path().string(), ReadFileText(p.string())))
      ADD_FAILURE() << sDoc << ": link " << s;
    bool bLinked = sDoc == "README.md" || std::any_of(vecReadme.begin(), vecReadme.end(), [&](const std::string& t) {
                     return t.substr(0, t.find('#')) == sDoc;
                   });
    EXPECT_TRUE(bLinked) << "README.md does not link " << sDoc;
  }
}

// The link check on crafted documents: a table of links, each sound or
// broken, in a directory holding a file, a subdirectory and a Markdown file
// with headings (one of them twice).
TEST(ReadmeLinks, CheckFindsWhatLeadsNowhere) {
  TempDir dir;
  ASSERT_EQ(RunCommand(dir.path, "mkdir -p docs/sub && : > pic.svg").status, 0);
  WriteFileText(dir.File("docs/other.md"),
                "# Other\n\n## Faults: power cuts, damaged images\n\n## Notes\n\n"
                "## Notes\n\n```\n# not a heading\n```\n");
  struct Case {
    const char* pcLine;  // a line of a document in dir, below "## Here and there"
    bool bBroken;
  } kCases[] = {
      {"See [a](docs/other.md).", false},
      {"![p](pic.svg)", false},
      {"See [d](docs/sub) and [s](docs/other.md#faults-power-cuts-damaged-images).", false},
      {"The second [Notes](docs/other.md#notes-1).", false},
      {"Up to [here](#here-and-there).", false},
      {"Away [w](https://example.org/x.md#nowhere).", false},
      {"[r]: docs/other.md#other", false},
      {"With a [t](docs/other.md \"title\").", false},
      {"A `[c](missing.md)` in code.", false},
      {"See [m](missing.md).", true},
      {"![p](docs/pic.svg)", true},
      {"A third [Notes](docs/other.md#notes-2).", true},
      {"In a fence: [s](docs/other.md#not-a-heading).", true},
      {"Up to [nowhere](#nowhere).", true},
      {"[r]: gone/", true},
  };
  for (const Case& c : kCases) {
    std::vector<std::string> v = BrokenLinks(dir.path, std::string("## Here and there\n\n") + c.pcLine + "\n");
    EXPECT_EQ(v.size(), c.bBroken ? 1u : 0u) << c.pcLine << (v.empty() ? "" : ": " + v[0]);
  }
  // A fenced or indented block holds no links.
  EXPECT_TRUE(BrokenLinks(dir.path, "```sh\necho [m](missing.md)\n```\n\n    cat [m](missing.md)\n").empty());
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
  const std::vector<std::string> kAll = {"cmake",    "g++",  "tmux",    "pkg-config", "fusermount3",
                                         "chromium", "node", "apt-get", "sudo"};
  // All there (pkg-config, a stub, says fuse3 exists): not a word, nothing run.
  DepsRun d = RunInstallDeps(kAll, "0");
  bool bGtest = FileExists("/usr/src/googletest/CMakeLists.txt") || FileExists("/usr/include/gtest/gtest.h");
  if (bGtest) {
    EXPECT_EQ(d.r.status, 0) << d.r.err;
    EXPECT_EQ(d.r.out + d.r.err, "");
    EXPECT_EQ(d.sLog, "pkg-config --exists fuse3\n");
    // chromium-headless-shell serves the browser's test as chromium does.
    std::vector<std::string> vecShell = kAll;
    *std::find(vecShell.begin(), vecShell.end(), "chromium") = "chromium-headless-shell";
    d = RunInstallDeps(vecShell, "0");
    EXPECT_EQ(d.r.out + d.r.err, "");
    EXPECT_EQ(d.sLog, "pkg-config --exists fuse3\n");
  }
  // Nothing there, as root: one line, then apt-get itself.
  std::string sMissing =
      std::string("cmake g++ tmux") + (bGtest ? "" : " googletest") + " pkg-config libfuse3-dev fuse3 chromium nodejs";
  d = RunInstallDeps({"apt-get", "sudo"}, "0");
  EXPECT_EQ(d.r.status, 0) << d.r.err;
  EXPECT_EQ(d.r.out, "install-deps: installing " + sMissing + " (apt-get)\n");
  EXPECT_EQ(d.sLog, "apt-get update -qq\napt-get install -y -qq " + sMissing + "\n");
  // Not root: through sudo; without sudo, one line saying so and nothing run.
  d = RunInstallDeps({"cmake", "g++", "tmux", "pkg-config", "chromium", "node", "apt-get", "sudo"}, "1000");
  EXPECT_EQ(d.r.out, "install-deps: installing fuse3 (apt-get through sudo)\n");
  EXPECT_EQ(d.sLog, "pkg-config --exists fuse3\nsudo apt-get update -qq\nsudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq fuse3\n");
  d = RunInstallDeps({"cmake", "g++", "tmux", "pkg-config", "chromium", "node", "apt-get"}, "1000");
  EXPECT_EQ(d.r.status, 1);
  EXPECT_EQ(d.r.err, "install-deps: missing fuse3; run as root, or install sudo, to install them\n");
  EXPECT_EQ(d.sLog, "pkg-config --exists fuse3\n");
}
