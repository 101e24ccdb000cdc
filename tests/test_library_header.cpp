// The header that libzem installs, as a user reads it: every declaration
// at file scope has a comment line, either heading the run of declarations
// it stands in (no blank line between) or at the end of its own line. The
// members of a record or an enum are the record's to explain, and the
// bodies of inline functions are not declarations of the header. The rule
// is shown on small crafted headers first, then held against zem.h as the
// build wrote it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

using namespace zemtest;

namespace {

// The lines of text, without their line ends.
std::vector<std::string> Lines(const std::string& sText) {
  std::vector<std::string> vsLines;
  size_t uStart = 0;
  while (uStart <= sText.size()) {
    size_t uEnd = sText.find('\n', uStart);
    if (uEnd == std::string::npos) uEnd = sText.size();
    vsLines.push_back(sText.substr(uStart, uEnd - uStart));
    uStart = uEnd + 1;
  }
  return vsLines;
}

// 1 when code (a line without its comment) ends a declaration or opens or
// closes a body: what follows it is no continuation of it.
bool bEndsStatement(const std::string& sCode) {
  size_t uLast = sCode.find_last_not_of(" \t");
  return uLast == std::string::npos || sCode[uLast] == ';' || sCode[uLast] == '{' || sCode[uLast] == '}';
}

// 1 when a line at file scope, not a comment, declares nothing.
bool bNoDeclaration(const std::string& sText) {
  return sText[0] == '#' || sText[0] == '}' || sText.rfind("static_assert", 0) == 0;
}

// "line N: TEXT" for each declaration at file scope of the header that no
// comment line explains.
std::vector<std::string> UncommentedDeclarations(const std::string& sHeader) {
  std::vector<std::string> vsFound;
  int iDepth = 0;         // braces open at the start of the line
  bool bHeaded = false;   // a comment heads the run of lines this one ends
  bool bGoingOn = false;  // the line goes on a declaration begun above
  bool bInBlock = false;  // inside a /* ... */ comment
  std::vector<std::string> vsLines = Lines(sHeader);
  for (size_t k = 0; k < vsLines.size(); ++k) {
    size_t uFirst = vsLines[k].find_first_not_of(" \t");
    std::string sText = uFirst == std::string::npos ? "" : vsLines[k].substr(uFirst);
    std::string sCode = sText.substr(0, sText.find("//"));
    if (bInBlock || sText.rfind("/*", 0) == 0) {
      bInBlock = sText.find("*/") == std::string::npos;
      bHeaded = true;
      continue;
    }
    if (iDepth == 0 && !bGoingOn) {
      if (sText.empty()) bHeaded = false;
      if (sText.rfind("//", 0) == 0) bHeaded = true;
      bool bExplained = bHeaded || sText.find("//") != std::string::npos;
      if (!sText.empty() && !bNoDeclaration(sText) && !bExplained)
        vsFound.push_back("line " + std::to_string(k + 1) + ": " + sText);
    }
    if (!sCode.empty() && sText[0] != '#') bGoingOn = iDepth == 0 && !bEndsStatement(sCode);
    for (char c : sCode) iDepth += c == '{' ? 1 : c == '}' ? -1 : 0;
  }
  return vsFound;
}

struct HeaderCase {
  const char* pcName;
  const char* pcHeader;
  std::vector<std::string> vsUncommented;
};

const HeaderCase kHeaderCases[] = {
    {"AGroupUnderOneComment", "// Both directions.\nvoid vRead();\nvoid vWrite();\n", {}},
    {"ATrailingComment", "extern int iCount;  // what was counted\n", {}},
    {"ABareDeclaration", "// Opens.\nvoid vOpen();\n\nvoid vClose();\n", {"line 4: void vClose();"}},
    {"ABlankLineEndsTheGroup",
     "// Opens.\nvoid vOpen();\n\nuint8_t ucState;\n// Shuts.\nvoid vShut();\n",
     {"line 4: uint8_t ucState;"}},
    {"ADeclarationOverTwoLinesCountsOnce", "void vMany(int a,\n           int b);\n", {"line 1: void vMany(int a,"}},
    {"MembersAndBodiesAreTheRecordsToExplain",
     "// A record.\nstruct S {\n  int a;\n\n  int b;\n};\n\n// Inline.\ninline int f() {\n  int x = 1;\n\n  "
     "return x;\n}\n",
     {}},
    {"ASectionBannerHeadsWhatFollows", "/*----\n * Files\n *----*/\n\nvoid vFile();\n", {"line 5: void vFile();"}},
    {"PreprocessingAndStaticAssertsAreNoDeclarations",
     "#pragma once\n#include <cstdint>\n\nstatic_assert(sizeof(int) == 4,\n              \"ints\");\n",
     {}},
};

class HeaderRule : public testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderRule, FindsTheDeclarationsNoCommentExplains) {
  EXPECT_EQ(UncommentedDeclarations(GetParam().pcHeader), GetParam().vsUncommented);
}

INSTANTIATE_TEST_SUITE_P(Cases, HeaderRule, testing::ValuesIn(kHeaderCases),
                         [](const ::testing::TestParamInfo<HeaderCase>& i) { return std::string(i.param.pcName); });

// The installed header itself: the list it prints on failure is what is
// left to explain.
TEST(LibraryHeader, EveryDeclarationHasACommentLine) {
  std::string sHeader = ReadFileText(ZEM_LIBRARY_HEADER);
  ASSERT_NE(sHeader.find("ZEM_LIBRARY_VERSION"), std::string::npos) << ZEM_LIBRARY_HEADER;
  std::vector<std::string> vsFound = UncommentedDeclarations(sHeader);
  std::string sList;
  for (const std::string& s : vsFound) sList += s + "\n";
  EXPECT_TRUE(vsFound.empty()) << vsFound.size() << " declarations without a comment line:\n" << sList;
}

}  // namespace
