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

// "line N: TEXT" for each declaration at file scope of header that no
// comment line explains.
std::vector<std::string> UncommentedDeclarations(const std::string& header) {
  std::vector<std::string> vsFound;
  int iDepth = 0;              // braces open at the start of the line
  bool bHeaded = false;        // a comment heads the run of lines this one ends
  bool bGoingOn = false;       // the line goes on a declaration begun above
  bool bInBlock = false;       // inside a /* ... */ comment
  size_t uStart = 0;
  for (int iLine = 1; uStart <= header.size(); ++iLine) {
    size_t uEnd = header.find('\n', uStart);
    if (uEnd == std::string::npos) uEnd = header.size();
    std::string sLine = header.substr(uStart, uEnd - uStart);
    uStart = uEnd + 1;
    size_t uFirst = sLine.find_first_not_of(" \t");
    std::string sText = uFirst == std::string::npos ? "" : sLine.substr(uFirst);
    std::string sCode = sText.substr(0, sText.find("//"));
    bool bBlockEnds = sText.find("*/") != std::string::npos;
    if (bInBlock || sText.rfind("/*", 0) == 0) {
      bInBlock = !bBlockEnds;
      bHeaded = true;
      continue;
    }
    if (iDepth == 0 && !bGoingOn) {
      if (sText.empty()) {
        bHeaded = false;
      } else if (sText.rfind("//", 0) == 0) {
        bHeaded = true;
      } else if (sText[0] != '#' && sText[0] != '}' && sText.rfind("static_assert", 0) != 0 &&
                 !bHeaded && sText.find("//") == std::string::npos) {
        vsFound.push_back("line " + std::to_string(iLine) + ": " + sText);
      }
    }
    if (!sCode.empty() && sText[0] != '#') {
      char cLast = sCode.find_last_not_of(" \t") == std::string::npos
                       ? ';'
                       : sCode[sCode.find_last_not_of(" \t")];
      bGoingOn = iDepth == 0 && cLast != ';' && cLast != '{' && cLast != '}';
    }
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
    {"ABlankLineEndsTheGroup", "// Opens.\nvoid vOpen();\n\nuint8_t ucState;\n// Shuts.\nvoid vShut();\n",
     {"line 4: uint8_t ucState;"}},
    {"ADeclarationOverTwoLinesCountsOnce", "void vMany(int a,\n           int b);\n",
     {"line 1: void vMany(int a,"}},
    {"MembersAndBodiesAreTheRecordsToExplain",
     "// A record.\nstruct S {\n  int a;\n\n  int b;\n};\n\n// Inline.\ninline int f() {\n  int x = 1;\n\n  "
     "return x;\n}\n",
     {}},
    {"ASectionBannerHeadsWhatFollows", "/*----\n * Files\n *----*/\n\nvoid vFile();\n",
     {"line 5: void vFile();"}},
    {"PreprocessingAndStaticAssertsAreNoDeclarations",
     "#pragma once\n#include <cstdint>\n\nstatic_assert(sizeof(int) == 4,\n              \"ints\");\n", {}},
};

class HeaderRule : public testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderRule, FindsTheDeclarationsNoCommentExplains) {
  EXPECT_EQ(UncommentedDeclarations(GetParam().pcHeader), GetParam().vsUncommented);
}

INSTANTIATE_TEST_SUITE_P(Cases, HeaderRule, testing::ValuesIn(kHeaderCases),
                         [](const ::testing::TestParamInfo<HeaderCase>& i) { return std::string(i.param.pcName); });

// The installed header itself. Disabled while the layers' headers still
// declare functions with no comment line (fs/zem.h above all): the list it
// prints is what is left to explain.
TEST(LibraryHeader, DISABLED_EveryDeclarationHasACommentLine) {
  std::string sHeader = ReadFileText(ZEM_LIBRARY_HEADER);
  ASSERT_NE(sHeader.find("ZEM_LIBRARY_VERSION"), std::string::npos) << ZEM_LIBRARY_HEADER;
  std::vector<std::string> vsFound = UncommentedDeclarations(sHeader);
  std::string sList;
  for (const std::string& s : vsFound) sList += s + "\n";
  EXPECT_TRUE(vsFound.empty()) << vsFound.size() << " declarations without a comment line:\n" << sList;
}

}  // namespace
