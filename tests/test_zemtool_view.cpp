// zemtool view as a black box: the page of a small crafted image (a tree,
// a file whose chain breaks, names made of markup) is one file that loads
// nothing; its embedded JSON says what map, chain --json, check --json and
// diff --json say; windows, -o, the image left as it was, and the errors
// of the other read commands. Where node is installed, the page's own
// script runs in a bare stand-in for a document (tests/support/
// view_driver.js) and its state API answers as chain and dump do. Where
// Chromium is installed, the page runs in it headless with a probe script
// (tests/support/view_probe.js) that drives the same API in the real DOM:
// chains and headers as chain --json gives them, crafted names that stay
// text, and the map of a full volume drawn.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

using namespace zemtest;

namespace {

// A JSON value, read by a small reader that takes what zemtool and the
// driver write (no exponents beyond what strtod takes).
struct Json {
  enum Kind { Null, Bool, Number, String, Array, Object } eKind = Null;
  bool b = false;
  double d = 0;
  std::string s;
  std::vector<Json> vec;             // an array's items, an object's values
  std::vector<std::string> vecKeys;  // an object's keys, in order (a vector of pairs would need Json whole here)
  const Json& operator[](const std::string& sKey) const {
    for (size_t u = 0; u < vecKeys.size(); ++u)
      if (vecKeys[u] == sKey) return vec[u];
    static const Json kNull;
    return kNull;
  }
  const Json& operator[](size_t u) const { return vec.at(u); }
  long long Int() const { return static_cast<long long>(d); }
  bool operator==(const Json& o) const {
    return eKind == o.eKind && b == o.b && d == o.d && s == o.s && vec == o.vec && vecKeys == o.vecKeys;
  }
};

struct Reader {
  const std::string& sText;
  size_t u = 0;
  bool bFailed = false;
  void Space() {
    while (u < sText.size() && strchr(" \t\r\n", sText[u]) != nullptr) ++u;
  }
  void Utf8(uint32_t ul, std::string* ps) {
    if (ul < 0x80) *ps += static_cast<char>(ul);
    else if (ul < 0x800) *ps += {static_cast<char>(0xC0 | ul >> 6), static_cast<char>(0x80 | (ul & 0x3F))};
    else if (ul < 0x10000)
      *ps += {static_cast<char>(0xE0 | ul >> 12), static_cast<char>(0x80 | (ul >> 6 & 0x3F)),
              static_cast<char>(0x80 | (ul & 0x3F))};
    else
      *ps += {static_cast<char>(0xF0 | ul >> 18), static_cast<char>(0x80 | (ul >> 12 & 0x3F)),
              static_cast<char>(0x80 | (ul >> 6 & 0x3F)), static_cast<char>(0x80 | (ul & 0x3F))};
  }
  std::string Str() {
    std::string s;
    ++u;
    while (u < sText.size() && sText[u] != '"') {
      char c = sText[u++];
      if (c != '\\') {
        s += c;
        continue;
      }
      char e = sText[u++];
      if (e == 'u') {
        uint32_t ul = std::stoul(sText.substr(u, 4), nullptr, 16);
        u += 4;
        if (ul >= 0xD800 && ul < 0xDC00 && sText.compare(u, 2, "\\u") == 0) {
          uint32_t ulLow = std::stoul(sText.substr(u + 2, 4), nullptr, 16);
          u += 6;
          ul = 0x10000 + ((ul - 0xD800) << 10) + (ulLow - 0xDC00);
        }
        Utf8(ul, &s);
      } else {
        const char* pcFrom = "\"\\/bfnrt";
        const char* pcTo = "\"\\/\b\f\n\r\t";
        const char* p = strchr(pcFrom, e);
        if (p == nullptr) bFailed = true;
        else s += pcTo[p - pcFrom];
      }
    }
    if (u >= sText.size()) bFailed = true;
    ++u;
    return s;
  }
  Json Value() {
    Json j;
    Space();
    if (u >= sText.size()) {
      bFailed = true;
      return j;
    }
    char c = sText[u];
    if (c == '{' || c == '[') {
      j.eKind = c == '{' ? Json::Object : Json::Array;
      ++u;
      Space();
      if (sText[u] == (c == '{' ? '}' : ']')) {
        ++u;
        return j;
      }
      for (;;) {
        Space();
        if (c == '{') {
          std::string sKey = Str();
          Space();
          if (sText[u++] != ':') bFailed = true;
          j.vecKeys.push_back(sKey);
          j.vec.push_back(Value());
        } else {
          j.vec.push_back(Value());
        }
        Space();
        if (u < sText.size() && sText[u] == ',') {
          ++u;
          continue;
        }
        if (u >= sText.size() || sText[u] != (c == '{' ? '}' : ']')) bFailed = true;
        ++u;
        return j;
      }
    }
    if (c == '"') {
      j.eKind = Json::String;
      j.s = Str();
    } else if (sText.compare(u, 4, "true") == 0 || sText.compare(u, 5, "false") == 0) {
      j.eKind = Json::Bool;
      j.b = c == 't';
      u += j.b ? 4 : 5;
    } else if (sText.compare(u, 4, "null") == 0) {
      u += 4;
    } else {
      char* pcEnd = nullptr;
      j.eKind = Json::Number;
      j.d = strtod(sText.c_str() + u, &pcEnd);
      if (pcEnd == sText.c_str() + u) bFailed = true;
      u = pcEnd - sText.c_str();
    }
    return j;
  }
};

// The document, or a failure naming where the text stopped being JSON.
Json ParseJson(const std::string& sText) {
  Reader r{sText};
  Json j = r.Value();
  r.Space();
  EXPECT_FALSE(r.bFailed || r.u != sText.size()) << "not JSON near byte " << r.u << ": " << sText.substr(r.u, 80);
  return j;
}

// Bytes from base64 with padding; a character outside it fails the test.
Bytes FromBase64(const std::string& s) {
  const std::string kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  Bytes vec;
  uint32_t ul = 0;
  int iBits = 0;
  for (char c : s) {
    if (c == '=') break;
    size_t u = kDigits.find(c);
    EXPECT_NE(u, std::string::npos) << c;
    ul = ul << 6 | static_cast<uint32_t>(u);
    iBits += 6;
    if (iBits >= 8) {
      iBits -= 8;
      vec.push_back(static_cast<uint8_t>(ul >> iBits));
    }
  }
  return vec;
}

const std::string kDataOpen = "<script type=\"application/json\" id=\"zem-data\">";

// The text of the page's one JSON element.
std::string EmbeddedText(const std::string& sPage) {
  size_t uAt = sPage.find(kDataOpen);
  EXPECT_NE(uAt, std::string::npos);
  EXPECT_EQ(sPage.find(kDataOpen, uAt + 1), std::string::npos) << "two data elements";
  if (uAt == std::string::npos) return "";
  uAt += kDataOpen.size();
  return sPage.substr(uAt, sPage.find("</script>", uAt) - uAt);
}

std::vector<long long> Ints(const Json& j) {
  std::vector<long long> vec;
  for (const Json& e : j.vec) vec.push_back(e.Int());
  return vec;
}

// Names made of markup. The first cannot be given as a path (it holds a
// '/'): the fixture writes it into a directory entry by hand.
const std::string kScriptName = "</script><b>&amp;";  // 17 bytes, the longest name
const std::string kImgName = "<img onerror=1>";
// A name whose handler would set window.zH if it ever became markup (17
// bytes, the longest a name takes), and the same markup setting zC, put in
// as markup by the probe to show that such a handler runs in this browser.
const std::string kSvgName = "<svg onload=zH=1>";
const std::string kSvgControl = "<svg onload=zC=1>";

// zemtool run in sDir, expected to succeed (the failure names the
// command's last argument and its message); its standard output.
std::string OkIn(const std::string& sDir, const std::vector<std::string>& args) {
  RunResult r = RunZemtool(sDir, args);
  EXPECT_EQ(r.status, 0) << args.back() << ": " << r.err;
  return r.out;
}

// v.img of 256 sectors, made by zemtool's own commands:
//   /keep    1000 bytes          /d/      a directory
//   /d/x     10 bytes            /broken  2000 bytes, its third sector erased
//   /<img onerror=1> and /d/</script><b>&amp; 20 bytes each
struct Volume {
  TempDir dir;
  std::string sImage = dir.File("v.img");
  uint32_t ulBrokenSector = 0;  // the erased sector of /broken
  // bSvgName: also /<svg onload=zH=1>, 20 bytes, for the browser's test.
  explicit Volume(bool bSvgName = false) {
    Ok({"-f", "v.img", "format", "--sectors", "256", "--files", "50"});
    WriteFileBytes(dir.File("keep"), SeededBytes(1000, 3));
    WriteFileBytes(dir.File("ten"), SeededBytes(10, 4));
    WriteFileBytes(dir.File("twenty"), SeededBytes(20, 5));
    WriteFileBytes(dir.File("broken"), SeededBytes(2000, 6));
    Ok({"-f", "v.img", "put", "keep", "/keep"});
    Ok({"-f", "v.img", "mkdir", "/d"});
    Ok({"-f", "v.img", "put", "ten", "/d/x"});
    Ok({"-f", "v.img", "put", "broken", "/broken"});
    Ok({"-f", "v.img", "put", "twenty", "/" + kImgName});
    Ok({"-f", "v.img", "put", "twenty", "/d/SSSSSSSSSSSSSSSSS"});
    if (bSvgName) Ok({"-f", "v.img", "put", "twenty", "/" + kSvgName});
    Bytes image = ReadFileBytes(sImage);
    std::string sImageText(image.begin(), image.end());
    size_t uName = sImageText.find("SSSSSSSSSSSSSSSSS");
    EXPECT_NE(uName, std::string::npos);
    memcpy(image.data() + uName, kScriptName.data(), kScriptName.size());
    Json stChain = ParseJson(Ok({"-f", "v.img", "chain", "--json", "/broken"}));
    ulBrokenSector = static_cast<uint32_t>(stChain["sectors"][2]["sector"].Int());
    memset(image.data() + static_cast<size_t>(ulBrokenSector) * 512, 0xFF, 512);
    WriteFileBytes(sImage, image);
  }
  RunResult Run(const std::vector<std::string>& args) const { return RunZemtool(dir.path, args); }
  std::string Ok(const std::vector<std::string>& args) const { return OkIn(dir.path, args); }
  // The page of v.img with these options, its JSON read.
  Json Page(std::vector<std::string> args, std::string* psPage = nullptr) const {
    args.insert(args.begin(), {"-f", "v.img", "view"});
    std::string sPage = Ok(args);
    if (psPage != nullptr) *psPage = sPage;
    return ParseJson(EmbeddedText(sPage));
  }
};

TEST(ZemtoolView, OnePageThatLoadsNothingAndShowsNamesAsText) {
  Volume v;
  std::string sPage;
  Json j = v.Page({}, &sPage);
  EXPECT_EQ(sPage.rfind("<!DOCTYPE html>", 0), 0u);
  // Nothing to fetch: no source or link to anything, no address.
  for (const char* pc : {"src=", "href=", "http:", "https:", "//cdn", "@import", "url(", "<link", "<iframe", "<img"})
    EXPECT_EQ(sPage.find(pc), std::string::npos) << pc;
  // Inline script and style only: every <script> element has no src.
  size_t uScripts = 0;
  for (size_t u = sPage.find("<script"); u != std::string::npos; u = sPage.find("<script", u + 1)) ++uScripts;
  EXPECT_EQ(uScripts, 2u);
  // The names are nowhere in the page as markup, and the JSON gives them back.
  EXPECT_EQ(sPage.find(kScriptName), std::string::npos);
  EXPECT_EQ(sPage.find(kImgName), std::string::npos);
  EXPECT_EQ(sPage.find("</script><b>"), std::string::npos);
  EXPECT_EQ(sPage.find("<b>"), std::string::npos);
  std::vector<std::string> vecPaths;
  for (const Json& n : j["nodes"].vec) vecPaths.push_back(n["path"].s);
  EXPECT_EQ(vecPaths,
            (std::vector<std::string>{"/", "/keep", "/d", "/d/x", "/d/" + kScriptName, "/broken", "/" + kImgName}));
  // The tree shows each entry's own name, a '/' in it too, at its depth.
  EXPECT_EQ(j["nodes"][4]["name"].s, kScriptName);
  EXPECT_EQ(j["nodes"][4]["depth"].Int(), 2);
  EXPECT_EQ(j["nodes"][6]["name"].s, kImgName);
  EXPECT_EQ(j["image"].s, "v.img");
  EXPECT_EQ(j["sectors"].Int(), 256);
}

TEST(ZemtoolView, SectorKindsAndHeadersAreWhatMapAndChainSay) {
  Volume v;
  Json j = v.Page({});
  ASSERT_EQ(j["class"].vec.size(), 256u);
  // With 256 sectors, map draws one cell per sector.
  std::string sMap = v.Ok({"-f", "v.img", "map", "--width", "16"});
  ASSERT_NE(sMap.find("1 per cell"), std::string::npos) << sMap;
  std::string sLetters;
  std::istringstream in(sMap);
  std::string sLine;
  std::getline(in, sLine);
  while (std::getline(in, sLine) && sLine.find("..") != std::string::npos && sLine[0] == ' ')
    sLetters += sLine.substr(sLine.rfind(' ') + 1);
  ASSERT_EQ(sLetters.size(), 256u) << sMap;
  const std::string kLetters = "STDF.X";  // in the order of the page's classes
  ASSERT_EQ(j["classes"].vec.size(), kLetters.size());
  for (size_t s = 0; s < 256; ++s) EXPECT_EQ(kLetters[j["class"][s].Int()], sLetters[s]) << "sector " << s;
  EXPECT_EQ(kLetters[j["class"][v.ulBrokenSector].Int()], '.');
  // Every chain sector's header as chain --json gives it.
  for (const char* pc : {"/keep", "/d", "/d/x", "/broken", "/"}) {
    Json c = ParseJson(v.Ok({"-f", "v.img", "chain", "--json", pc}));
    for (const Json& h : c["sectors"].vec) {
      size_t s = static_cast<size_t>(h["sector"].Int());
      EXPECT_EQ(j["type"][s].Int(), h["type"].Int()) << s;
      EXPECT_EQ(j["file_number"][s].Int(), h["file_number"].Int()) << s;
      EXPECT_EQ(j["index"][s].Int(), h["index"].Int()) << s;
      EXPECT_EQ(j["next"][s].Int(), h["next"].Int()) << s;
    }
  }
  // An erased sector's header reads -1 throughout.
  EXPECT_EQ(j["next"][v.ulBrokenSector].Int(), -1);
  EXPECT_EQ(j["type"][v.ulBrokenSector].Int(), 255);
}

TEST(ZemtoolView, EachChainIsChainJsonsInOrderWithItsEnd) {
  Volume v;
  Json j = v.Page({});
  size_t uBroken = 0;
  for (const Json& n : j["nodes"].vec) {
    std::string sPath = n["path"].s;
    // chain takes the crafted name through no path: its '/' splits it.
    if (sPath == "/d/" + kScriptName) continue;
    Json c = ParseJson(v.Ok({"-f", "v.img", "chain", "--json", sPath}));
    std::vector<long long> vecChain;
    for (const Json& h : c["sectors"].vec) vecChain.push_back(h["sector"].Int());
    EXPECT_EQ(Ints(n["chain"]), vecChain) << sPath;
    EXPECT_EQ(n["kind"].s, c["kind"].s) << sPath;
    EXPECT_EQ(n["end"]["reason"].s, c["end"]["reason"].s) << sPath;
    EXPECT_EQ(n["end"]["link"], c["end"]["link"]) << sPath;
    if (n["kind"].s == "file") {
      EXPECT_EQ(n["length"].Int(), c["length"].Int()) << sPath;
    }
    // Each sector names its owner: the first chain that reaches it.
    for (const Json& s : n["chain"].vec) EXPECT_EQ(j["nodes"][j["owner"][s.Int()].Int()]["path"].s, sPath);
    if (n["end"]["reason"].s != "last") ++uBroken;
  }
  EXPECT_EQ(uBroken, 1u);
  const Json& b = j["nodes"][5];
  EXPECT_EQ(b["path"].s, "/broken");
  EXPECT_EQ(b["chain"].vec.size(), 2u);
  EXPECT_EQ(b["end"]["reason"].s, "free");
  EXPECT_EQ(b["end"]["link"].Int(), v.ulBrokenSector);
}

// /keep's second sector's header, changed so that its chain ends there in
// each way a chain can end; view walks the headers the check read, and
// must end where chain --json (which reads the store) ends.
struct ChainEndCase {
  const char* pcWhat;
  size_t uAt;     // the header's byte that changes: 0 type, 4 number, 8 index, 12 next
  uint32_t ulTo;  // its value (a field's four bytes, little-endian; the type byte alone)
  const char* pcReason;
};
const ChainEndCase kChainEnds[] = {
    {"a directory's type", 0, SECTOR_DIRECTORY, "type"},
    {"a free type", 0, SECTOR_FREE, "free"},
    {"another file's number", 4, 77, "number"},
    {"an index not its place", 8, 5, "index"},
    {"a link outside the store", 12, 70000, "outside"},
    {"the link back to the first sector", 12, ZEM_NONE - 1, "index"},  // ZEM_NONE - 1: set to the first below
    {"the last link", 12, ZEM_NONE, "last"},
};

TEST(ZemtoolView, EachWayAChainEndsIsChainJsons) {
  Volume v;
  Bytes base = ReadFileBytes(v.sImage);
  Json stWhole = ParseJson(v.Ok({"-f", "v.img", "chain", "--json", "/keep"}));
  ASSERT_GE(stWhole["sectors"].vec.size(), 2u);
  uint32_t ulFirst = static_cast<uint32_t>(stWhole["sectors"][0]["sector"].Int());
  uint32_t ulSecond = static_cast<uint32_t>(stWhole["sectors"][1]["sector"].Int());
  for (const ChainEndCase& c : kChainEnds) {
    SCOPED_TRACE(c.pcWhat);
    Bytes image = base;
    uint32_t ulTo = c.ulTo == ZEM_NONE - 1 ? ulFirst : c.ulTo;
    size_t uAt = static_cast<size_t>(ulSecond) * 512 + c.uAt;
    for (size_t u = 0; u < (c.uAt == 0 ? 1u : 4u); ++u) image[uAt + u] = static_cast<uint8_t>(ulTo >> (8 * u));
    WriteFileBytes(v.sImage, image);
    Json j = v.Page({});
    Json stChain = ParseJson(v.Ok({"-f", "v.img", "chain", "--json", "/keep"}));
    const Json* pNode = nullptr;
    for (const Json& n : j["nodes"].vec)
      if (n["path"].s == "/keep") pNode = &n;
    ASSERT_NE(pNode, nullptr);
    std::vector<long long> vecChain;
    for (const Json& h : stChain["sectors"].vec) vecChain.push_back(h["sector"].Int());
    EXPECT_EQ(Ints((*pNode)["chain"]), vecChain);
    EXPECT_EQ((*pNode)["end"]["reason"].s, c.pcReason);
    EXPECT_EQ((*pNode)["end"]["reason"].s, stChain["end"]["reason"].s);
    EXPECT_EQ((*pNode)["end"]["link"], stChain["end"]["link"]);
  }
}

TEST(ZemtoolView, FindingsAreCheckJsons) {
  Volume v;
  Json j = v.Page({});
  RunResult c = v.Run({"-f", "v.img", "check", "--json"});
  EXPECT_EQ(c.status, 1);
  Json stCheck = ParseJson(c.out);
  EXPECT_EQ(j["check"], stCheck);
  EXPECT_GT(stCheck["findings"].vec.size(), 0u);
  EXPECT_EQ(j["check"]["verdict"].s, stCheck["verdict"].s);
}

// b.img from v.img: what diff --json says differs, the page marks.
TEST(ZemtoolView, AgainstMarksWhatDiffReports) {
  Volume v;
  WriteFileBytes(v.dir.File("b.img"), ReadFileBytes(v.sImage));
  v.Ok({"-f", "b.img", "rm", "/keep"});
  v.Ok({"-f", "b.img", "put", "ten", "/new"});
  v.Ok({"-f", "b.img", "put", "-o", "twenty", "/d/x"});
  for (const char* pcOther : {"b.img", "v.img"}) {
    Json j = v.Page({"--against", pcOther});
    RunResult d = v.Run({"diff", "--json", "v.img", pcOther});
    Json stDiff = ParseJson(d.out);
    std::vector<long long> vecSectors;
    for (const Json& g : stDiff["sectors"].vec)
      for (const Json& s : g["sectors"].vec) vecSectors.push_back(s.Int());
    std::sort(vecSectors.begin(), vecSectors.end());
    EXPECT_EQ(Ints(j["against"]["sectors"]), vecSectors) << pcOther;
    for (const char* pcList : {"added", "removed", "changed"}) {
      std::vector<std::string> vecDiff, vecPage;
      for (const Json& e : stDiff[pcList].vec) vecDiff.push_back(e["path"].s);
      for (const Json& e : j["against"][pcList].vec) vecPage.push_back(e.s);
      EXPECT_EQ(vecPage, vecDiff) << pcOther << " " << pcList;
    }
    EXPECT_EQ(j["against"]["image"].s, pcOther);
  }
  Json j = v.Page({"--against", "b.img"});
  // From v.img to b.img: /keep removed, /new added, /d/x changed.
  EXPECT_EQ(j["against"]["removed"].vec.size(), 1u);
  EXPECT_EQ(j["against"]["removed"][0].s, "/keep");
  EXPECT_EQ(j["against"]["added"][0].s, "/new");
  EXPECT_EQ(j["against"]["changed"][0].s, "/d/x");
  EXPECT_TRUE(v.Page({})["against"].eKind == Json::Null);
}

TEST(ZemtoolView, WindowsShowTheVolumeWithin) {
  Volume v;
  Bytes image = ReadFileBytes(v.sImage);
  // 4 KiB before the volume, 8 KiB after it.
  Bytes held(4096 + image.size() + 8192, 0x5A);
  std::fill(held.begin(), held.begin() + 4096, 0xA5);
  std::copy(image.begin(), image.end(), held.begin() + 4096);
  WriteFileBytes(v.dir.File("dump.bin"), held);
  Json whole = v.Page({});
  for (const std::vector<std::string>& vecWindow :
       {std::vector<std::string>{"--offset", "4096"}, {"--offset", "4096", "--size", "131072"}}) {
    std::vector<std::string> args = {"-f", "dump.bin"};
    args.insert(args.end(), vecWindow.begin(), vecWindow.end());
    args.push_back("view");
    Json j = ParseJson(EmbeddedText(v.Ok(args)));
    EXPECT_EQ(j["offset"].Int(), 4096);
    for (const char* pc : {"sectors", "class", "type", "next", "owner", "nodes", "bytes"})
      EXPECT_EQ(j[pc], whole[pc]) << pc;
  }
  // The other image's own window.
  Json j = v.Page({"--against", "dump.bin", "--offset-b", "4096"});
  EXPECT_TRUE(j["against"]["sectors"].vec.empty());
  EXPECT_EQ(v.Run({"-f", "v.img", "view", "--against", "dump.bin", "--offset-b", "x"}).status, 2);
  EXPECT_EQ(v.Run({"-f", "v.img", "view", "--offset-b", "4096"}).status, 2);
}

TEST(ZemtoolView, BytesHeldByDefaultWhenFewAndWithData) {
  Volume v;
  // Beside v.img, the same with free sectors that are not all 0xFF: a byte
  // of the payload (held), of the filler or a field (not held), and an
  // unknown type over an erased payload (not held). Each is damaged.
  Bytes crafted = ReadFileBytes(v.sImage);
  crafted[250 * 512 + 16 + 100] = 0x00;
  crafted[251 * 512 + 1] = 0x00;
  crafted[252 * 512 + 12] = 0x07;
  crafted[253 * 512] = 0x77;
  WriteFileBytes(v.dir.File("c.img"), crafted);
  for (const char* pcImage : {"v.img", "c.img"}) {
    SCOPED_TRACE(pcImage);
    Bytes image = ReadFileBytes(v.dir.File(pcImage));
    Json j = ParseJson(EmbeddedText(v.Ok({"-f", pcImage, "view"})));
    EXPECT_TRUE(j["data"].b);
    // Each sector whose payload is not all erased, with its payload's bytes.
    size_t uHeld = 0;
    for (uint32_t s = 0; s < 256; ++s) {
      bool bErased = true;
      for (size_t k = 16; k < 512; ++k) bErased = bErased && image[s * 512 + k] == 0xFF;
      uHeld += bErased ? 0 : 1;
    }
    ASSERT_EQ(j["bytes"].vec.size(), uHeld);
    for (const Json& p : j["bytes"].vec) {
      size_t s = static_cast<size_t>(p[0].Int());
      EXPECT_EQ(FromBase64(p[1].s), Bytes(image.begin() + s * 512 + 16, image.begin() + s * 512 + 512)) << s;
    }
  }
  Json c = ParseJson(EmbeddedText(v.Ok({"-f", "c.img", "view"})));
  for (int s = 250; s <= 253; ++s) EXPECT_EQ(c["classes"][c["class"][s].Int()].s, "damaged") << s;
  EXPECT_EQ(c["type"][253].Int(), 0x77);
  EXPECT_EQ(c["next"][252].Int(), 0xFFFFFF07LL);
  // 5000 sectors of a file: beyond the default's bound, held with --data.
  TempDir big;
  ASSERT_EQ(RunZemtool(big.path, {"-f", "b.img", "format", "--sectors", "6000", "--files", "10"}).status, 0);
  WriteFileBytes(big.File("f"), SeededBytes(5000 * 496, 9));
  ASSERT_EQ(RunZemtool(big.path, {"-f", "b.img", "put", "f", "/f"}).status, 0);
  for (bool bData : {false, true}) {
    std::vector<std::string> args = {"-f", "b.img", "view"};
    if (bData) args.push_back("--data");
    RunResult r = RunZemtool(big.path, args);
    ASSERT_EQ(r.status, 0) << r.err;
    Json jb = ParseJson(EmbeddedText(r.out));
    EXPECT_EQ(jb["data"].b, bData);
    EXPECT_EQ(jb["bytes"].vec.size(), bData ? 5000u + 3u : 0u);
  }
  // At the bound: 4096 sectors that hold data (the descriptor, the FFN
  // table, the root and the file's) are held by default, 4097 are not.
  for (uint32_t ulHeld : {4096u, 4097u}) {
    std::string sImage = "e" + std::to_string(ulHeld) + ".img";
    ASSERT_EQ(RunZemtool(big.path, {"-f", sImage, "format", "--sectors", "6000", "--files", "10"}).status, 0);
    WriteFileBytes(big.File("e"), SeededBytes((ulHeld - 3) * 496, 10));
    ASSERT_EQ(RunZemtool(big.path, {"-f", sImage, "put", "e", "/e"}).status, 0);
    RunResult r = RunZemtool(big.path, {"-f", sImage, "view"});
    ASSERT_EQ(r.status, 0) << r.err;
    Json je = ParseJson(EmbeddedText(r.out));
    EXPECT_EQ(je["data"].b, ulHeld == 4096u) << ulHeld;
    EXPECT_EQ(je["bytes"].vec.size(), ulHeld == 4096u ? 4096u : 0u) << ulHeld;
  }
}

TEST(ZemtoolView, OutputToFileOrStandardOutputImageUnchanged) {
  Volume v;
  Bytes before = ReadFileBytes(v.sImage);
  std::string sPage = v.Ok({"-f", "v.img", "view"});
  EXPECT_EQ(v.Ok({"-f", "v.img", "view", "-o", "-"}), sPage);
  EXPECT_EQ(v.Ok({"-f", "v.img", "view", "-o", "page.html"}), "");
  EXPECT_EQ(ReadFileText(v.dir.File("page.html")), sPage);
  // Written again over what is there.
  WriteFileText(v.dir.File("page.html"), std::string(200000, 'x'));
  v.Ok({"-f", "v.img", "view", "-o", "page.html"});
  EXPECT_EQ(ReadFileText(v.dir.File("page.html")), sPage);
  // Never over the image itself; nowhere it cannot be written.
  RunResult r = v.Run({"-f", "v.img", "view", "-o", "v.img"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("image itself"), std::string::npos) << r.err;
  r = v.Run({"-f", "v.img", "view", "-o", "no/such/dir/page.html"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot write 'no/such/dir/page.html'"), std::string::npos) << r.err;
  v.Ok({"-f", "v.img", "view", "--data", "--against", "v.img"});
  EXPECT_EQ(ReadFileBytes(v.sImage), before);
}

// The page never goes over either image, named or reached through a link:
// a usage error, and both images keep every byte.
TEST(ZemtoolView, PageNeverGoesOverEitherImage) {
  Volume v;
  WriteFileBytes(v.dir.File("b.img"), ReadFileBytes(v.sImage));
  ASSERT_EQ(symlink("b.img", v.dir.File("link.img").c_str()), 0);
  Bytes before = ReadFileBytes(v.sImage);
  struct Case {
    const char* pcOut;
    const char* pcErr;
  };
  const Case kCases[] = {
      {"v.img", "'v.img' is the image itself"},
      {"b.img", "'b.img' is --against's image"},
      {"link.img", "'link.img' is --against's image"},
  };
  for (const Case& c : kCases) {
    RunResult r = v.Run({"-f", "v.img", "view", "--against", "b.img", "-o", c.pcOut});
    EXPECT_EQ(r.status, 2) << c.pcOut;
    EXPECT_NE(r.err.find(c.pcErr), std::string::npos) << r.err;
    EXPECT_EQ(ReadFileBytes(v.sImage), before) << c.pcOut;
    EXPECT_EQ(ReadFileBytes(v.dir.File("b.img")), before) << c.pcOut;
  }
}

// The page's document, byte for byte as tests/data/view_document.txt
// records it, for a crafted volume of 64 sectors (markup and a byte that
// is no UTF-8 in a name, a broken chain, damaged free sectors) on its own
// and against another image in a window: the readers above take any
// spacing, so this is what holds the text itself. The record was made by
// the page built from one string per part; a change that means to change
// the document writes the new one where ZEM_VIEW_DOCUMENT_OUT names (with
// the images it came from beside it) to be looked at and recorded.
TEST(ZemtoolView, DocumentIsTheRecordedOne) {
  TempDir dir;
  auto Ok = [&](const std::vector<std::string>& args) { return OkIn(dir.path, args); };
  Ok({"-f", "p.img", "format", "--sectors", "64", "--files", "20"});
  WriteFileBytes(dir.File("a"), SeededBytes(600, 21));
  WriteFileBytes(dir.File("b"), SeededBytes(1500, 22));
  WriteFileBytes(dir.File("c"), SeededBytes(10, 23));
  Ok({"-f", "p.img", "put", "a", "/a"});
  Ok({"-f", "p.img", "mkdir", "/d"});
  Ok({"-f", "p.img", "put", "c", "/d/NNNN"});
  Ok({"-f", "p.img", "put", "b", "/broken"});
  Ok({"-f", "p.img", "put", "c", "/" + kImgName});
  WriteFileBytes(dir.File("o.bin"), Bytes(512, 0xA5));
  Bytes image = ReadFileBytes(dir.File("p.img"));
  std::string sText(image.begin(), image.end());
  size_t uName = sText.find("NNNN");
  ASSERT_NE(uName, std::string::npos);
  memcpy(image.data() + uName, "\xff<&>", 4);
  Json stChain = ParseJson(Ok({"-f", "p.img", "chain", "--json", "/broken"}));
  memset(image.data() + stChain["sectors"][2]["sector"].Int() * 512, 0xFF, 512);
  image[60 * 512] = 0x77;
  image[61 * 512 + 300] = 0x00;
  WriteFileBytes(dir.File("p.img"), image);
  // The other image: /a gone, /new there, in a window after 512 bytes.
  Ok({"-f", "q.img", "format", "--sectors", "64", "--files", "20"});
  Ok({"-f", "q.img", "put", "c", "/new"});
  Bytes other = ReadFileBytes(dir.File("o.bin"));
  Bytes q = ReadFileBytes(dir.File("q.img"));
  other.insert(other.end(), q.begin(), q.end());
  WriteFileBytes(dir.File("o.bin"), other);
  const std::vector<std::vector<std::string>> kCases = {
      {"-f", "p.img", "view"},
      {"-f", "p.img", "view", "--against", "o.bin", "--offset-b", "512"},
  };
  std::string sGot;
  for (const std::vector<std::string>& args : kCases) {
    std::string sLine = "#";
    for (const std::string& sArg : args) sLine += " " + sArg;
    sGot += sLine + "\n" + EmbeddedText(Ok(args)) + "\n";
  }
  if (const char* pcOut = std::getenv("ZEM_VIEW_DOCUMENT_OUT")) {
    WriteFileText(std::string(pcOut) + "/view_document.txt", sGot);
    for (const char* pc : {"p.img", "o.bin"})
      WriteFileBytes(std::string(pcOut) + "/" + pc, ReadFileBytes(dir.File(pc)));
  }
  std::string sWant = ReadFileText(std::string(ZEM_TEST_DATA) + "/view_document.txt");
  ASSERT_FALSE(sWant.empty()) << "tests/data/view_document.txt is missing";
  if (sGot == sWant) return;
  size_t u = 0;
  while (u < sGot.size() && u < sWant.size() && sGot[u] == sWant[u]) ++u;
  ADD_FAILURE() << "the document differs from the recorded one at byte " << u << ": recorded '"
                << sWant.substr(u > 40 ? u - 40 : 0, 80) << "', now '" << sGot.substr(u > 40 ? u - 40 : 0, 80) << "'";
}

// Images view cannot show fail as map's do, with map's status.
TEST(ZemtoolView, ErrorsAsTheOtherReadCommands) {
  Volume v;
  WriteFileBytes(v.dir.File("zeros.img"), Bytes(256 * 512, 0));
  WriteFileBytes(v.dir.File("odd.img"), Bytes(1000, 0xFF));
  struct Case {
    std::vector<std::string> vecArgs;
    const char* pcErr;
  };
  const Case kCases[] = {
      {{"-f", "missing.img", "view"}, "missing.img"},
      {{"-f", "zeros.img", "view"}, "zeros.img"},
      {{"-f", "odd.img", "view"}, "odd.img"},
      {{"-f", "v.img", "view", "--against", "missing.img"}, "missing.img"},
      {{"-f", "v.img", "view", "--against", "zeros.img"}, "zeros.img"},
  };
  for (const Case& c : kCases) {
    RunResult r = v.Run(c.vecArgs);
    std::string sImage = c.vecArgs.size() > 3 ? c.vecArgs[4] : c.vecArgs[1];
    RunResult m = v.Run({"-f", sImage, "map"});
    EXPECT_NE(m.status, 0);
    EXPECT_EQ(r.status, m.status) << c.pcErr;
    EXPECT_EQ(r.out, "") << c.pcErr;
    EXPECT_NE(r.err.find(c.pcErr), std::string::npos) << r.err;
    EXPECT_EQ(r.err.rfind("zemtool: view: ", 0), 0u) << r.err;
  }
  EXPECT_EQ(v.Run({"-f", "v.img", "view", "extra"}).status, 2);
}

// view reads under the shared lock, as the other read commands do: a
// writer holding either image keeps it out with map's status and message,
// a reader beside it does not, and neither image changes.
TEST(ZemtoolView, ReadsUnderTheSharedLock) {
  Volume v;
  WriteFileBytes(v.dir.File("b.img"), ReadFileBytes(v.sImage));
  const Bytes before = ReadFileBytes(v.sImage);
  auto Held = [&](const char* pcHow, const char* pcImage, const std::vector<std::string>& args) {
    std::string sCommand = std::string("flock ") + pcHow + " " + pcImage + " " + kZemtoolCommand;
    for (const std::string& sArg : args) sCommand += " " + Quote(sArg);
    return RunCommand(v.dir.path, sCommand);
  };
  RunResult m = Held("-x", "v.img", {"-f", "v.img", "map"});
  ASSERT_NE(m.err.find("is in use by process"), std::string::npos) << m.err;
  for (const char* pcImage : {"v.img", "b.img"}) {
    SCOPED_TRACE(pcImage);
    RunResult r = Held("-x", pcImage, {"-f", "v.img", "view", "--against", "b.img"});
    EXPECT_EQ(r.status, m.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(std::string("zemtool: view: image '") + pcImage + "' is in use by process", 0), 0u)
        << r.err;
    r = Held("-s", pcImage, {"-f", "v.img", "view", "--against", "b.img"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, v.Ok({"-f", "v.img", "view", "--against", "b.img"}));
  }
  EXPECT_TRUE(ReadFileBytes(v.sImage) == before);
  EXPECT_TRUE(ReadFileBytes(v.dir.File("b.img")) == before);
}

// Every sector's header fields in the page are the image's own bytes
// (ZEM_NONE as -1), on a volume of many blocks of headers with sector
// numbers of every length up to five digits: a file over nearly all of it,
// one of its sectors erased, and a free sector given a header of no kind.
TEST(ZemtoolView, EverySectorsHeaderIsTheImagesBytes) {
  TempDir dir;
  ASSERT_EQ(RunZemtool(dir.path, {"-f", "h.img", "format", "--sectors", "12000", "--files", "10"}).status, 0);
  WriteFileBytes(dir.File("f"), SeededBytes(11500 * 496, 11));
  ASSERT_EQ(RunZemtool(dir.path, {"-f", "h.img", "put", "f", "/f"}).status, 0);
  Bytes image = ReadFileBytes(dir.File("h.img"));
  memset(image.data() + 10500 * 512, 0xFF, 512);
  const uint8_t kOdd[16] = {0x42, 0xFF, 0xFF, 0xFF, 0x39, 0x30, 0, 0, 0x07, 0, 0, 0, 0xA0, 0x86, 0x01, 0};
  memcpy(image.data() + 11999 * 512, kOdd, sizeof kOdd);
  WriteFileBytes(dir.File("h.img"), image);
  RunResult r = RunZemtool(dir.path, {"-f", "h.img", "view"});
  ASSERT_EQ(r.status, 0) << r.err;
  Json j = ParseJson(EmbeddedText(r.out));
  auto Field = [&](size_t s, size_t uAt) -> long long {
    uint32_t ul;
    memcpy(&ul, image.data() + s * 512 + uAt, sizeof ul);
    return ul == 0xFFFFFFFFu ? -1 : static_cast<long long>(ul);
  };
  ASSERT_EQ(j["type"].vec.size(), 12000u);
  size_t uWrong = 0;
  for (size_t s = 0; s < 12000 && uWrong < 5; ++s) {
    bool bSame = j["type"][s].Int() == image[s * 512] && j["file_number"][s].Int() == Field(s, 4) &&
                 j["index"][s].Int() == Field(s, 8) && j["next"][s].Int() == Field(s, 12);
    EXPECT_TRUE(bSame) << "sector " << s;
    uWrong += bSame ? 0 : 1;
  }
  EXPECT_EQ(j["next"][11999].Int(), 100000);
  EXPECT_EQ(j["file_number"][11999].Int(), 12345);
  EXPECT_EQ(j["classes"][j["class"][11999].Int()].s, "damaged");
}

// A dump cut short, before its root directory: map and the other readers
// refuse it, but check checks it (exit 1), so the page shows what there is
// and check's findings on it, the root's chain ending outside the store.
TEST(ZemtoolView, AnImageCutBeforeItsRootShowsWhatIsThere) {
  Volume v;
  Bytes image = ReadFileBytes(v.sImage);
  image.resize(2 * 512);
  WriteFileBytes(v.dir.File("cut.img"), image);
  ASSERT_EQ(v.Run({"-f", "cut.img", "map"}).status, 1);
  RunResult c = v.Run({"-f", "cut.img", "check", "--json"});
  ASSERT_EQ(c.status, 1);
  RunResult r = v.Run({"-f", "cut.img", "view"});
  ASSERT_EQ(r.status, 0) << r.err;
  Json j = ParseJson(EmbeddedText(r.out));
  EXPECT_EQ(j["sectors"].Int(), 2);
  EXPECT_EQ(j["class"].vec.size(), 2u);
  EXPECT_EQ(j["check"], ParseJson(c.out));
  ASSERT_EQ(j["nodes"].vec.size(), 1u);
  EXPECT_TRUE(j["nodes"][0]["chain"].vec.empty());
  EXPECT_EQ(j["nodes"][0]["end"]["reason"].s, "outside");
}

// The page's own script, run by node in a stand-in for a document.
std::vector<Json> Drive(const Volume& v, const std::vector<std::string>& vecActions) {
  std::string sCommand = "node " + Quote(std::string(ZEM_TEST_SUPPORT) + "/view_driver.js") + " page.html";
  for (const std::string& s : vecActions) sCommand += " " + Quote(s);
  RunResult r = RunCommand(v.dir.path, sCommand);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<Json> vec;
  std::istringstream in(r.out);
  std::string sLine;
  while (std::getline(in, sLine)) vec.push_back(ParseJson(sLine));
  EXPECT_EQ(vec.size(), vecActions.size()) << r.out << r.err;
  vec.resize(vecActions.size());
  return vec;
}

TEST(ZemtoolView, PageStateAnswersAsChainAndDump) {
  if (system("node --version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "node is not on the PATH: the page's script is not run here (tools/install-deps installs nodejs)";
  Volume v;
  v.Ok({"-f", "v.img", "view", "-o", "page.html"});
  Json c = ParseJson(v.Ok({"-f", "v.img", "chain", "--json", "/keep"}));
  uint32_t ulFirst = static_cast<uint32_t>(c["sectors"][0]["sector"].Int());
  std::vector<Json> vec = Drive(
      v, {"select:/keep", "select:/broken", "select:/nothing", "sector:" + std::to_string(ulFirst), "next",
          "sector:" + std::to_string(v.ulBrokenSector), "next", "sector:256", "select:/d/" + kScriptName, "texts"});
  std::vector<long long> vecChain;
  for (const Json& h : c["sectors"].vec) vecChain.push_back(h["sector"].Int());
  EXPECT_EQ(Ints(vec[0]["lit"]), vecChain);
  EXPECT_EQ(vec[0]["break"].s, "");
  Json b = ParseJson(v.Ok({"-f", "v.img", "chain", "--json", "/broken"}));
  EXPECT_EQ(vec[1]["lit"].vec.size(), 2u);
  EXPECT_EQ(vec[1]["lit"][1].Int(), b["sectors"][1]["sector"].Int());
  EXPECT_NE(vec[1]["break"].s.find("sector " + std::to_string(v.ulBrokenSector) + " is free"), std::string::npos)
      << vec[1]["break"].s;
  EXPECT_FALSE(vec[2]["ok"].b);
  // A sector: its header and its bytes as dump shows them on a pipe.
  EXPECT_EQ(vec[3]["header"]["type"].Int(), c["sectors"][0]["type"].Int());
  EXPECT_EQ(vec[3]["header"]["file_number"].Int(), c["sectors"][0]["file_number"].Int());
  EXPECT_EQ(vec[3]["header"]["index"].Int(), 0);
  EXPECT_EQ(vec[3]["header"]["next"].Int(), c["sectors"][0]["next"].Int());
  EXPECT_EQ(vec[3]["dump"].s, v.Ok({"-f", "v.img", "dump", std::to_string(ulFirst)}));
  // "next" follows the link; an erased sector has none to follow.
  EXPECT_FALSE(vec[4]["disabled"].b);
  EXPECT_EQ(vec[4]["sector"].Int(), c["sectors"][1]["sector"].Int());
  EXPECT_EQ(vec[5]["dump"].s, v.Ok({"-f", "v.img", "dump", std::to_string(v.ulBrokenSector)}));
  EXPECT_EQ(vec[5]["header"]["next"].Int(), -1);
  EXPECT_TRUE(vec[6]["disabled"].b);
  EXPECT_FALSE(vec[7]["ok"].b);
  EXPECT_TRUE(vec[8]["ok"].b);
  // The crafted names are whole texts of the page, the tree's buttons.
  const Json& t = vec[9];
  EXPECT_TRUE(t["drawn"].b);
  std::vector<std::string> vecTexts;
  for (const Json& e : t["texts"].vec) vecTexts.push_back(e.s);
  EXPECT_NE(std::find(vecTexts.begin(), vecTexts.end(), kScriptName), vecTexts.end());
  EXPECT_NE(std::find(vecTexts.begin(), vecTexts.end(), kImgName), vecTexts.end());
}

// Names that are bytes no text shows as they are: two that differ only in
// a byte that is no UTF-8 (the document gives each such byte as U+FFFD)
// and one holding a control byte. The page tells the first two apart by
// their bytes and shows the control byte as the text commands do.
TEST(ZemtoolView, NamesNotUtf8OrWithControlBytesAreToldApart) {
  if (system("node --version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "node is not on the PATH: the page's script is not run here (tools/install-deps installs nodejs)";
  TempDir dir;
  auto Ok = [&](const std::vector<std::string>& args) { return OkIn(dir.path, args); };
  Ok({"-f", "n.img", "format", "--sectors", "64", "--files", "20"});
  WriteFileBytes(dir.File("c"), SeededBytes(10, 31));
  for (const char* pc : {"/QQ1", "/QQ2", "/QQ3"}) Ok({"-f", "n.img", "put", "c", pc});
  Bytes image = ReadFileBytes(dir.File("n.img"));
  std::string sText(image.begin(), image.end());
  for (const auto& [pcFrom, pcTo] :
       {std::pair<const char*, const char*>{"QQ1", "a\xff"}, {"QQ2", "a\xfe"}, {"QQ3", "a\001b"}}) {
    size_t uAt = sText.find(pcFrom);
    ASSERT_NE(uAt, std::string::npos);
    memcpy(image.data() + uAt, pcTo, 3);
  }
  WriteFileBytes(dir.File("n.img"), image);
  Ok({"-f", "n.img", "view", "-o", "page.html"});
  RunResult r =
      RunCommand(dir.path, "node " + Quote(std::string(ZEM_TEST_SUPPORT) + "/view_driver.js") + " page.html texts");
  ASSERT_EQ(r.status, 0) << r.err;
  Json stTexts = ParseJson(r.out);
  std::vector<std::string> vecTexts;
  for (const Json& e : stTexts["texts"].vec) vecTexts.push_back(e.s);
  for (const char* pc : {"a\xef\xbf\xbd [bytes 61ff]", "a\xef\xbf\xbd [bytes 61fe]", "a\\x01b"})
    EXPECT_NE(std::find(vecTexts.begin(), vecTexts.end(), pc), vecTexts.end()) << pc << " in " << r.out;
}

// Two entries whose paths read alike in the page: the same name twice in
// one directory, or two names that are not UTF-8 (each byte outside it
// reads as U+FFFD). Choosing either in the tree lights its own chain.
TEST(ZemtoolView, TreeChoiceLightsTheEntrysOwnChainWhereNamesReadAlike) {
  if (system("node --version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "node is not installed: the page's script is not run here";
  struct Case {
    const char* pcCase;
    std::string sFirst, sSecond;  // the names written over "AAAA" and "BBBB"
  };
  const Case kCases[] = {
      {"the same name twice", "AAAA", "AAAA"},
      {"names not UTF-8", std::string("\xFE", 1) + "AAA", std::string("\xFF", 1) + "AAA"},
  };
  for (const Case& c : kCases) {
    Volume v;
    v.Ok({"-f", "n.img", "format", "--sectors", "64", "--files", "20"});
    v.Ok({"-f", "n.img", "put", "keep", "/AAAA"});
    v.Ok({"-f", "n.img", "put", "broken", "/BBBB"});
    Bytes image = ReadFileBytes(v.dir.File("n.img"));
    std::string sText(image.begin(), image.end());
    for (const auto& [sFrom, sTo] : {std::pair{std::string("AAAA"), c.sFirst}, {std::string("BBBB"), c.sSecond}})
      memcpy(image.data() + sText.find(sFrom + '\0'), sTo.data(), sTo.size());
    WriteFileBytes(v.dir.File("n.img"), image);
    std::string sPage = v.Ok({"-f", "n.img", "view", "-o", "-"});
    WriteFileText(v.dir.File("page.html"), sPage);
    Json j = ParseJson(EmbeddedText(sPage));
    ASSERT_EQ(j["nodes"].vec.size(), 3u) << c.pcCase;
    ASSERT_EQ(j["nodes"][1]["path"].s, j["nodes"][2]["path"].s) << c.pcCase;
    std::vector<Json> vec = Drive(v, {"node:1", "node:2"});
    for (size_t u = 0; u < 2; ++u)
      EXPECT_EQ(Ints(vec[u]["lit"]), Ints(j["nodes"][u + 1]["chain"])) << c.pcCase << ", node " << u + 1;
  }
}

// A damaged volume whose 40 entries all lead into one chain of 100
// sectors: the page holds that chain once (the others name the first file
// that has it), so its size follows the volume's, not entries times chain;
// choosing any of them lights the whole chain, as chain --json walks it.
TEST(ZemtoolView, EntriesSharingOneChainHoldItOnce) {
  Volume v;
  v.Ok({"-f", "s.img", "format", "--sectors", "256", "--files", "60"});
  WriteFileBytes(v.dir.File("big"), SeededBytes(100 * 496, 12));
  v.Ok({"-f", "s.img", "put", "big", "/big"});
  v.Ok({"-f", "s.img", "mkdir", "/d"});
  std::vector<std::string> vecPut = {"-f", "s.img", "put"};
  for (int i = 0; i < 40; ++i) {
    std::string sName = "e" + std::to_string(100 + i);
    WriteFileText(v.dir.File(sName), "x");
    vecPut.push_back(sName);
  }
  vecPut.push_back("/d/");
  v.Ok(vecPut);
  Bytes image = ReadFileBytes(v.dir.File("s.img"));
  std::string sText(image.begin(), image.end());
  size_t uBig = sText.find(std::string("big\0", 4)) - 14;  // the entry's first byte
  for (int i = 0; i < 40; ++i) {
    size_t uEntry = sText.find("e" + std::to_string(100 + i) + '\0') - 14;
    memcpy(image.data() + uEntry, image.data() + uBig, 12);  // file number, start sector, length
  }
  WriteFileBytes(v.dir.File("s.img"), image);
  std::string sPage = v.Ok({"-f", "s.img", "view", "-o", "-"});
  WriteFileText(v.dir.File("page.html"), sPage);
  Json j = ParseJson(EmbeddedText(sPage));
  ASSERT_EQ(j["nodes"].vec.size(), 43u);
  size_t uHeld = 0;
  for (const Json& n : j["nodes"].vec) uHeld += n["chain"].vec.size();
  EXPECT_LE(uHeld, 256u);
  Json c = ParseJson(v.Ok({"-f", "s.img", "chain", "--json", "/d/e117"}));
  std::vector<long long> vecChain;
  for (const Json& h : c["sectors"].vec) vecChain.push_back(h["sector"].Int());
  ASSERT_EQ(vecChain.size(), 100u);
  EXPECT_EQ(Ints(j["nodes"][1]["chain"]), vecChain);
  if (system("node --version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "node is not installed: the page's script is not run here";
  std::vector<Json> vec = Drive(v, {"node:3", "node:20", "node:42", "node:1"});
  for (const Json& o : vec) {
    EXPECT_EQ(Ints(o["lit"]), vecChain);
    EXPECT_EQ(o["break"].s, "");
  }
}

const char* const kNoBrowser =
    "neither chromium nor chromium-headless-shell is on the PATH (tools/install-deps installs chromium)";

// Headless Chromium on the PATH (Debian's chromium, or
// chromium-headless-shell); "" when neither is there.
std::string Chromium() {
  for (const char* pc : {"chromium", "chromium-headless-shell"}) {
    RunResult r = RunCommand(".", std::string("command -v ") + pc);
    if (r.status == 0 && !r.out.empty()) return r.out.substr(0, r.out.find('\n'));
  }
  return "";
}

// s as a JSON string whose text holds no <, > or &, so that it can stand
// in a script element whatever it holds.
std::string ScriptString(const std::string& s) {
  std::string sOut = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') sOut += {'\\', static_cast<char>(c)};
    else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      char ac[8];
      snprintf(ac, sizeof ac, "\\u%04x", c);
      sOut += ac;
    } else sOut += static_cast<char>(c);
  }
  return sOut + "\"";
}
std::string Act(const char* pcKind, const std::string& sArg) {
  return "[\"" + std::string(pcKind) + "\", " + ScriptString(sArg) + "]";
}
std::string ActSector(long long llSector) { return "[\"sector\", " + std::to_string(llSector) + "]"; }

// The page sPage of dir, copied with an error catcher before its own script
// and tests/support/view_probe.js after it, run in headless Chromium with
// these actions: the probe's document, and the dumped DOM in *psDom.
Json Probe(const std::string& sBrowser, const std::string& sDir, const std::string& sPage,
           const std::vector<std::string>& vecActions, std::string* psDom = nullptr) {
  std::string sHtml = ReadFileText(sDir + "/" + sPage);
  const std::string kBody = "<body>\n";
  size_t uBody = sHtml.find(kBody);
  size_t uEnd = sHtml.rfind("</body>");
  EXPECT_TRUE(uBody != std::string::npos && uEnd != std::string::npos);
  if (uBody == std::string::npos || uEnd == std::string::npos) return Json();
  std::string sActions = "window.zemProbe = [";
  for (size_t u = 0; u < vecActions.size(); ++u) sActions += (u ? ", " : "") + vecActions[u];
  sActions += "];\n";
  sHtml.insert(
      uEnd, "<script>\n" + sActions + ReadFileText(std::string(ZEM_TEST_SUPPORT) + "/view_probe.js") + "</script>\n");
  sHtml.insert(uBody + kBody.size(),
               "<script>window.zemErrors = []; window.onerror = function (m, f, l) { "
               "window.zemErrors.push(m + \" at line \" + l); };</script>\n");
  WriteFileText(sDir + "/probe.html", sHtml);
  // A profile of its own, so that runs side by side share no lock; the
  // browser's own noise on standard error (no D-Bus here) is not looked at.
  RunResult r = RunCommand(
      sDir, "timeout 120 " + Quote(sBrowser) + " --headless --no-sandbox --disable-gpu --user-data-dir=" +
                Quote(sDir + "/chromium-profile") + " --dump-dom " + Quote("file://" + sDir + "/probe.html"));
  EXPECT_EQ(r.status, 0) << r.err.substr(r.err.size() > 2000 ? r.err.size() - 2000 : 0);
  if (psDom != nullptr) *psDom = r.out;
  const std::string kOpen = "<pre id=\"zem-probe\">";
  size_t uAt = r.out.rfind(kOpen);
  EXPECT_NE(uAt, std::string::npos) << "the probe wrote nothing: " << r.out.substr(0, 400);
  if (uAt == std::string::npos) return Json();
  uAt += kOpen.size();
  return ParseJson(r.out.substr(uAt, r.out.find("</pre>", uAt) - uAt));
}

std::vector<std::string> Texts(const Json& j) {
  std::vector<std::string> vec;
  for (const Json& e : j.vec) vec.push_back(e.s);
  return vec;
}

TEST(ZemtoolView, InHeadlessChromiumChainsHeadersAndNamesAreTheImages) {
  std::string sBrowser = Chromium();
  if (sBrowser.empty()) GTEST_SKIP() << kNoBrowser;
  Volume v(true);
  v.Ok({"-f", "v.img", "view", "-o", "page.html"});
  // Every node chain can name, the broken one among them: what chain
  // --json lists, up to the break, and each of its sectors' headers.
  const std::string kPaths[] = {"/", "/keep", "/d", "/d/x", "/broken", "/" + kImgName, "/" + kSvgName};
  std::vector<std::string> vecActions;
  std::vector<Json> vecChains;
  for (const std::string& sPath : kPaths) {
    vecChains.push_back(ParseJson(v.Ok({"-f", "v.img", "chain", "--json", sPath})));
    vecActions.push_back(Act("select", sPath));
  }
  vecActions.push_back(Act("select", "/d/" + kScriptName));
  vecActions.push_back(Act("select", "/nothing"));
  std::vector<const Json*> vecHeaders;
  for (const Json& c : vecChains)
    for (const Json& h : c["sectors"].vec) {
      vecActions.push_back(ActSector(h["sector"].Int()));
      vecHeaders.push_back(&h);
    }
  // Sector 0 and the erased sector /broken lost, as the image holds them,
  // and a sector past the end.
  vecActions.push_back(ActSector(0));
  vecActions.push_back(ActSector(v.ulBrokenSector));
  vecActions.push_back(ActSector(256));
  vecActions.push_back(Act("control", kSvgControl));
  vecActions.push_back(Act("watch", "zH"));
  vecActions.push_back(Act("watch", "zC"));
  std::string sDom;
  Json p = Probe(sBrowser, v.dir.path, "page.html", vecActions, &sDom);
  ASSERT_TRUE(p["ready"].b) << sDom.substr(0, 400);
  EXPECT_TRUE(p["errors"].vec.empty()) << (p["errors"].vec.empty() ? "" : p["errors"][0].s);
  EXPECT_TRUE(p["drawn"].b);
  const Json& results = p["results"];
  ASSERT_EQ(results.vec.size(), std::size(kPaths) + 2 + vecHeaders.size() + 3);

  size_t uAt = 0;
  for (size_t u = 0; u < std::size(kPaths); ++u, ++uAt) {
    const Json& r = results[uAt];
    const Json& c = vecChains[u];
    std::vector<long long> vecChain;
    for (const Json& h : c["sectors"].vec) vecChain.push_back(h["sector"].Int());
    EXPECT_TRUE(r["ok"].b) << kPaths[u];
    EXPECT_EQ(Ints(r["lit"]), vecChain) << kPaths[u];
    // The tree marks the node chosen by its own name.
    std::string sName = u == 0 ? "/" : kPaths[u].substr(kPaths[u].rfind('/') + 1);
    EXPECT_EQ(Texts(r["chosen"]), std::vector<std::string>{sName}) << kPaths[u];
    if (c["end"]["reason"].s == "last") {
      EXPECT_EQ(r["break"].s, "") << kPaths[u];
      continue;
    }
    // The break names the last sector reached, its place, and the link.
    ASSERT_EQ(kPaths[u], "/broken");
    const std::string& sBreak = r["break"].s;
    EXPECT_NE(
        sBreak.find("after sector " + std::to_string(vecChain.back()) + ", place " + std::to_string(vecChain.size())),
        std::string::npos)
        << sBreak;
    EXPECT_NE(sBreak.find("sector " + std::to_string(c["end"]["link"].Int()) + " is free"), std::string::npos)
        << sBreak;
  }
  EXPECT_EQ(vecChains[4]["end"]["link"].Int(), v.ulBrokenSector);
  // The name no path can give is chosen by the page's own path for it.
  EXPECT_TRUE(results[uAt]["ok"].b);
  EXPECT_EQ(Texts(results[uAt]["chosen"]), std::vector<std::string>{kScriptName});
  EXPECT_EQ(results[uAt]["lit"].vec.size(), 1u);
  ++uAt;
  EXPECT_FALSE(results[uAt++]["ok"].b);

  // A sector's header, in the page's state and as the page shows it.
  auto ExpectHeader = [](const Json& r, long long llType, long long llFile, long long llIndex, long long llNext) {
    EXPECT_TRUE(r["ok"].b);
    const Json& h = r["header"];
    EXPECT_EQ(h["type"].Int(), llType);
    EXPECT_EQ(h["file_number"].Int(), llFile);
    EXPECT_EQ(h["index"].Int(), llIndex);
    EXPECT_EQ(h["next"].Int(), llNext);
    std::vector<std::string> vecShown = Texts(r["fields"]);
    ASSERT_EQ(vecShown.size(), 4u);
    EXPECT_EQ(vecShown[0].substr(0, vecShown[0].find(' ')), std::to_string(llType));
    EXPECT_EQ(vecShown[1], std::to_string(llFile));
    EXPECT_EQ(vecShown[2], std::to_string(llIndex));
    EXPECT_EQ(vecShown[3], std::to_string(llNext));
  };
  for (const Json* ph : vecHeaders) {
    const Json& r = results[uAt++];
    SCOPED_TRACE("sector " + std::to_string((*ph)["sector"].Int()));
    EXPECT_EQ(r["sector"].Int(), (*ph)["sector"].Int());
    ExpectHeader(r, (*ph)["type"].Int(), (*ph)["file_number"].Int(), (*ph)["index"].Int(), (*ph)["next"].Int());
  }
  {
    SCOPED_TRACE("sector 0");
    ExpectHeader(results[uAt++], 0, 0, 0, -1);
  }
  {
    SCOPED_TRACE("the erased sector");
    ExpectHeader(results[uAt++], 255, -1, -1, -1);
  }
  EXPECT_FALSE(results[uAt]["ok"].b);
  EXPECT_EQ(results[uAt]["sector"].Int(), static_cast<long long>(v.ulBrokenSector));

  // The names stay text: the tree shows each as its button's text, no
  // element came of them, and no handler in them ran, where the same markup
  // put in as markup runs its handler.
  std::vector<std::string> vecTree = Texts(p["tree"]);
  for (const std::string& sName : {kScriptName, kImgName, kSvgName})
    EXPECT_NE(std::find(vecTree.begin(), vecTree.end(), sName), vecTree.end()) << sName;
  EXPECT_EQ(p["markup"].Int(), 0);
  EXPECT_EQ(p["watched"]["zH"].s, "undefined");
  EXPECT_EQ(p["watched"]["zC"].s, "number");
  for (const char* pc : {"<svg", "<img", "<b>", "<b ", "<iframe"}) EXPECT_EQ(sDom.find(pc), std::string::npos) << pc;
}

// A full 32 MiB volume, one file filling it: the page draws all 65,536
// cells and lights the file's whole chain. The first draw's time is
// printed, never judged.
TEST(ZemtoolView, InHeadlessChromiumAFullVolumeDraws) {
  std::string sBrowser = Chromium();
  if (sBrowser.empty()) GTEST_SKIP() << kNoBrowser;
  TempDir dir;
  ASSERT_EQ(RunZemtool(dir.path, {"-f", "full.img", "format"}).status, 0);
  RunResult info = RunZemtool(dir.path, {"-f", "full.img", "info"});
  const std::string kFits = "largest file that fits now: ";
  size_t uFits = info.out.find(kFits);
  ASSERT_NE(uFits, std::string::npos) << info.out;
  WriteFileBytes(dir.File("filler"), SeededBytes(std::stoul(info.out.substr(uFits + kFits.size())), 7));
  ASSERT_EQ(RunZemtool(dir.path, {"-f", "full.img", "put", "filler", "/filler"}).status, 0);
  ASSERT_EQ(RunZemtool(dir.path, {"-f", "full.img", "view", "-o", "page.html"}).status, 0);
  RunResult chain = RunZemtool(dir.path, {"-f", "full.img", "chain", "--json", "/filler"});
  ASSERT_EQ(chain.status, 0);
  std::vector<long long> vecChain;
  Json stChain = ParseJson(chain.out);
  for (const Json& h : stChain["sectors"].vec) vecChain.push_back(h["sector"].Int());
  ASSERT_EQ(vecChain.size(), 65536u - 19u);

  Json p = Probe(sBrowser, dir.path, "page.html", {Act("select", "/filler")});
  ASSERT_TRUE(p["ready"].b);
  EXPECT_TRUE(p["errors"].vec.empty()) << (p["errors"].vec.empty() ? "" : p["errors"][0].s);
  EXPECT_TRUE(p["drawn"].b);
  ASSERT_EQ(p["results"].vec.size(), 1u);
  EXPECT_EQ(Ints(p["results"][0]["lit"]), vecChain);
  EXPECT_EQ(p["results"][0]["break"].s, "");
  std::cout << "first draw of the map of 65536 sectors: " << p["drawMs"].d << " ms\n";
  RecordProperty("draw_ms", std::to_string(p["drawMs"].d));
}

}  // namespace
