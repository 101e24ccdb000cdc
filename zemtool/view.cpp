// zemtool view: the volume as one self-contained HTML page, its sectors
// drawn as a map, its tree, each chain, check's findings and, against a
// second image, what differs. The page loads nothing: its data is one
// JSON document inside it, read by its own script.
//
// The page's state, for a browser test that loads it: window.zemView has
// select(path) (light the chain of "/a/b", "/" the root), selectSector(n),
// lit() (the lit sectors in chain order), sector() (the sector chosen, -1
// for none), header(n) ({type, file_number,
// index, next} of sector n, -1 for ZEM_NONE), dump(n) (sector n as the
// console's dump shows it on a pipe, "" when the page holds no bytes),
// breakText() (where the chosen chain breaks, "" when whole) and drawn
// (true once the map is drawn).
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "json.h"
#include "zem.h"
#include "zem_check.h"
#include "zemtool.h"

namespace zemtool {

// The page's style sheet and script (view_page.cpp).
extern const char* const pcViewStyle;
extern const char* const pcViewScript;

namespace {

// Sectors whose bytes the page holds by default: those whose payload is
// not all erased (0xFF), when there are at most this many. Each takes
// 680 bytes of base64, so the page stays under about 4 MiB; --data holds them
// all whatever their number.
constexpr uint32_t VIEW_DATA_SECTORS = 4096;

// A file or directory the tree walk met, and its chain in order.
struct ViewNode {
  std::string sPath;  // "/a/b", the bytes as they are; "/" for the root
  std::string sName;  // its entry's name, which may hold a '/' on a crafted volume
  size_t uDepth = 0;  // directories above it: 0 for the root
  bool bDir = false;
  ZEMDirEntry stEntry{};
  std::vector<uint32_t> veculChain;
  uint8_t ucEnd = ZEM_WALK_LAST;
  uint32_t ulLink = ZEM_NONE;  // the link the walk refused, when it did not end at the last sector
  long long llSameChain = -1;  // an earlier file whose chain this one's entry leads into too, or -1
};

// The chain of a file or directory as chain --json walks it; its sectors
// that no earlier chain took are given to node uNode.
void WalkNodeChain(ViewNode* pstNode, uint32_t ulStart, uint8_t ucType, uint32_t ulNumber, size_t uNode,
                   std::vector<long long>* pvecllOwner) {
  ZEMChainWalk w;
  vZEMWalkBegin(&w, ulStart, ucType, ucType == SECTOR_FILE ? ulNumber : ZEM_NONE);
  while (bZEMWalkNext(&stZEMToolVolume, &w)) {
    pstNode->veculChain.push_back(w.ulSector);
    if ((*pvecllOwner)[w.ulSector] < 0) (*pvecllOwner)[w.ulSector] = static_cast<long long>(uNode);
  }
  pstNode->ucEnd = w.ucEnd;
  pstNode->ulLink = w.ulNext;
}

// The root and everything below it, depth first in entry order, each
// directory entered once, as tree walks it.
std::vector<ViewNode> ReadTree(std::vector<long long>* pvecllOwner) {
  std::vector<ViewNode> vec(1);
  vec[0].sPath = vec[0].sName = "/";
  vec[0].bDir = true;
  uint32_t ulRoot = ulZEMGetRootDirSector(&stZEMToolVolume);
  WalkNodeChain(&vec[0], ulRoot, SECTOR_DIRECTORY, ZEM_NONE, 0, pvecllOwner);
  // The first file of each chain, by start sector and file number: a
  // damaged volume may lead many entries into one long chain, which the
  // page then holds once, not once per entry.
  std::map<std::pair<uint32_t, uint32_t>, size_t> mapFileChains;
  TreeWalk w;
  TreeWalkBegin(&w, ulRoot, "/");
  for (;;) {
    WalkStep eStep = TreeWalkNext(&w);
    if (eStep == WalkStep::End || eStep == WalkStep::Stopped) return vec;
    bool bFile = eStep == WalkStep::File && w.stEntry.ucType == SECTOR_FILE;
    if (eStep != WalkStep::Dir && !bFile) continue;
    ViewNode stNode;
    stNode.sPath = w.sPath;
    stNode.sName = EntryName(w.stEntry);
    stNode.uDepth = w.vecLevels.size();
    stNode.bDir = !bFile;
    stNode.stEntry = w.stEntry;
    if (bFile) {
      auto [it, bNew] =
          mapFileChains.emplace(std::make_pair(w.stEntry.ulStartSector, w.stEntry.ulFileNumber), vec.size());
      if (!bNew) {
        stNode.llSameChain = static_cast<long long>(it->second);
        stNode.ucEnd = vec[it->second].ucEnd;
        stNode.ulLink = vec[it->second].ulLink;
        vec.push_back(stNode);
        continue;
      }
    }
    WalkNodeChain(&stNode, w.stEntry.ulStartSector, bFile ? SECTOR_FILE : SECTOR_DIRECTORY, w.stEntry.ulFileNumber,
                  vec.size(), pvecllOwner);
    vec.push_back(stNode);
    if (!bFile) TreeWalkEnter(&w);
  }
}

// A JSON array of numbers, written straight into one string: a full
// volume's page holds six of 65,536 entries.
std::string NumberArray(const std::vector<long long>& vecll) {
  std::string s;
  s.reserve(vecll.size() * 4 + 2);
  s += '[';
  char ac[24];
  for (size_t u = 0; u < vecll.size(); ++u) {
    if (u != 0) s += ',';
    auto stTo = std::to_chars(ac, ac + sizeof ac, vecll[u]);
    s.append(ac, stTo.ptr);
  }
  s += ']';
  return s;
}

// Bytes in base64 (RFC 4648, with padding), as the page's atob reads them:
// a third smaller than hex in a page that holds every sector.
std::string Base64(const uint8_t* puc, size_t uCount) {
  static const char acDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s;
  s.reserve((uCount + 2) / 3 * 4);
  for (size_t u = 0; u < uCount; u += 3) {
    uint32_t ul = static_cast<uint32_t>(puc[u]) << 16;
    if (u + 1 < uCount) ul |= static_cast<uint32_t>(puc[u + 1]) << 8;
    if (u + 2 < uCount) ul |= puc[u + 2];
    s += acDigits[ul >> 18 & 63];
    s += acDigits[ul >> 12 & 63];
    s += u + 1 < uCount ? acDigits[ul >> 6 & 63] : '=';
    s += u + 2 < uCount ? acDigits[ul & 63] : '=';
  }
  return s;
}

std::string SectorArray(const std::vector<uint32_t>& vecul) {
  return NumberArray(std::vector<long long>(vecul.begin(), vecul.end()));
}

std::string NodeJson(const ViewNode& stNode) {
  JsonFields v;
  AddBytes(&v, "path", stNode.sPath);
  AddBytes(&v, "name", stNode.sName);
  v.emplace_back("depth", JsonNumber(static_cast<long long>(stNode.uDepth)));
  v.emplace_back("kind", JsonString(stNode.bDir ? "directory" : "file"));
  if (stNode.sPath != "/") {
    v.emplace_back("file_number", JsonSigned(stNode.stEntry.ulFileNumber));
    if (!stNode.bDir) v.emplace_back("length", JsonNumber(stNode.stEntry.ulLength));
  }
  if (stNode.llSameChain >= 0) v.emplace_back("same_chain", JsonNumber(stNode.llSameChain));
  else v.emplace_back("chain", SectorArray(stNode.veculChain));
  JsonFields vecEnd = {{"reason", JsonString(WalkEndName(stNode.ucEnd))}};
  if (stNode.ucEnd != ZEM_WALK_LAST) {
    vecEnd.emplace_back("text", JsonString(WalkEnd(stNode.ucEnd)));
    vecEnd.emplace_back("link", JsonSigned(stNode.ulLink));
  }
  v.emplace_back("end", JsonObject(vecEnd));
  return JsonObject(v);
}

std::string PathArray(const std::vector<std::string>& vecPaths) {
  std::vector<std::string> vec;
  for (const std::string& s : vecPaths) vec.push_back(JsonString(s));
  return JsonArray(vec);
}

// check's findings, run read-only as check without --repair runs it, as
// check --json's document; "" when the volume cannot be checked.
std::string CheckDocument(const Args& a) {
  char* pcLines = nullptr;
  size_t uLines = 0;
  FILE* pOut = open_memstream(&pcLines, &uLines);
  if (pOut == nullptr) return "";
  stZEMCheckWork.bRecords = 1;
  ZEMCheckResult r = stZEMCheckVolume(&stZEMToolVolume, &stZEMCheckWork, pOut, ZEM_REPAIR_NONE);
  stZEMCheckWork.bRecords = 0;
  fclose(pOut);
  std::string sLines(pcLines, uLines);
  free(pcLines);
  if (r.ucVerdict == ZEM_CHECK_UNCHECKABLE || r.ucVerdict == ZEM_CHECK_NOT_ZEM) return "";
  return CheckJson(a, sLines, r, nullptr);
}

// JSON text made safe inside a <script> element: '<', '>' and '&' occur
// only within strings, where their \u escapes stand for them, so no name
// can end the element or open a comment in it.
void AppendForScript(const std::string& sJson, std::string* ps) {
  size_t uFrom = 0;
  for (size_t u = 0; u < sJson.size(); ++u) {
    char c = sJson[u];
    if (c != '<' && c != '>' && c != '&') continue;
    ps->append(sJson, uFrom, u - uFrom);
    *ps += c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026";
    uFrom = u + 1;
  }
  ps->append(sJson, uFrom, std::string::npos);
}

// The document: the sectors as parallel arrays of numbers (one entry per
// sector), the tree with each chain (held once: a file whose entry leads
// into an earlier file's chain names that file's node as same_chain),
// check's document, the bytes held, and what differs from the other image.
std::string ViewJson(const Args& a, bool bData, const std::string& sCheck, const ImageChanges* pstChanges,
                     const std::string& sOther) {
  uint32_t ulSectors = stZEMToolStore.ulNumSectors;
  std::vector<long long> vecllClass(ulSectors), vecllType(ulSectors), vecllNumber(ulSectors), vecllIndex(ulSectors),
      vecllNext(ulSectors), vecllOwner(ulSectors, -1);
  std::vector<std::string> vecBytes;
  ZEMSector st;
  uint32_t ulHeld = 0;
  for (uint32_t s = 0; s < ulSectors; ++s) {
    vZEMReadSector(&stZEMToolVolume, &st, s);
    uint8_t ucClass = ucZEMCheckSectorClass(&stZEMToolVolume, &stZEMCheckWork, s);
    vecllClass[s] = ucClass == ZEM_CLASS_NONE ? static_cast<uint8_t>(ZEM_CLASS_DAMAGED) : ucClass;
    vecllType[s] = st.stHeader.ucType;
    vecllNumber[s] = Signed(st.stHeader.ulFileNumber);
    vecllIndex[s] = Signed(st.stHeader.ulIndex);
    vecllNext[s] = Signed(st.stHeader.ulNextSector);
    static uint8_t aucErased[ZEM_PAYLOAD_SIZE];
    if (aucErased[0] == 0) memset(aucErased, 0xFF, sizeof aucErased);
    if (memcmp(st.aucData, aucErased, sizeof aucErased) == 0) continue;
    ++ulHeld;
    if (!bData && ulHeld > VIEW_DATA_SECTORS) continue;
    vecBytes.push_back("[" + std::to_string(s) + ",\"" + Base64(st.aucData, sizeof st.aucData) + "\"]");
  }
  bool bHeld = bData || ulHeld <= VIEW_DATA_SECTORS;
  if (!bHeld) vecBytes.clear();
  std::vector<ViewNode> vecNodes = ReadTree(&vecllOwner);
  std::vector<std::string> vecNodeJson;
  for (const ViewNode& stNode : vecNodes) vecNodeJson.push_back(NodeJson(stNode));
  JsonFields v;
  AddBytes(&v, "image", a.sImage);
  v.emplace_back("offset", JsonNumber(static_cast<long long>(a.ullOffset)));
  v.emplace_back("sectors", JsonNumber(ulSectors));
  v.emplace_back("classes", JsonArray({JsonString("system_info"), JsonString("ffn_table"), JsonString("directory"),
                                       JsonString("file"), JsonString("free"), JsonString("damaged")}));
  // The dump's labels of the sector types, as the console shows them.
  v.emplace_back("type_labels", JsonArray({JsonArray({JsonNumber(SECTOR_SYSTEM_INFO), JsonString("System Info")}),
                                           JsonArray({JsonNumber(SECTOR_FFN_TABLE), JsonString("FFN Table  ")}),
                                           JsonArray({JsonNumber(SECTOR_DIRECTORY), JsonString("Directory  ")}),
                                           JsonArray({JsonNumber(SECTOR_FILE), JsonString("File       ")}),
                                           JsonArray({JsonNumber(SECTOR_FREE), JsonString("Free Sector")})}));
  v.emplace_back("payload", JsonNumber(ZEM_PAYLOAD_SIZE));
  v.emplace_back("class", NumberArray(vecllClass));
  v.emplace_back("type", NumberArray(vecllType));
  v.emplace_back("file_number", NumberArray(vecllNumber));
  v.emplace_back("index", NumberArray(vecllIndex));
  v.emplace_back("next", NumberArray(vecllNext));
  v.emplace_back("owner", NumberArray(vecllOwner));
  v.emplace_back("nodes", JsonArray(vecNodeJson));
  v.emplace_back("check", sCheck);
  v.emplace_back("data", JsonBool(bHeld));
  v.emplace_back("bytes", JsonArray(vecBytes));
  if (pstChanges == nullptr) v.emplace_back("against", "null");
  else {
    JsonFields vecAgainst;
    AddBytes(&vecAgainst, "image", sOther);
    vecAgainst.emplace_back("sectors", SectorArray(pstChanges->veculSectors));
    vecAgainst.emplace_back("added", PathArray(pstChanges->vecAdded));
    vecAgainst.emplace_back("removed", PathArray(pstChanges->vecRemoved));
    vecAgainst.emplace_back("changed", PathArray(pstChanges->vecChanged));
    v.emplace_back("against", JsonObject(vecAgainst));
  }
  return JsonObject(v);
}

std::string Page(const std::string& sJson) {
  std::string s;
  s.reserve(sJson.size() + strlen(pcViewStyle) + strlen(pcViewScript) + 512);
  s += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>ZEM volume</title>\n<style>\n";
  s += pcViewStyle;
  s += "</style>\n</head>\n<body>\n<script type=\"application/json\" id=\"zem-data\">";
  AppendForScript(sJson, &s);
  s += "</script>\n<script>\n";
  s += pcViewScript;
  s += "</script>\n</body>\n</html>\n";
  return s;
}

// True when the host file sPath is the image file itself.
bool IsImageFile(const Args& a, const std::string& sPath) {
  struct stat stOut, stImage;
  return stat(sPath.c_str(), &stOut) == 0 && stat(a.sImage.c_str(), &stImage) == 0 && stOut.st_dev == stImage.st_dev &&
         stOut.st_ino == stImage.st_ino;
}

int WritePage(const Args& a, const std::string& sOut, const std::string& sPage) {
  if (sOut.empty() || sOut == "-") {
    OutputWritten(fwrite(sPage.data(), 1, sPage.size(), stdout) == sPage.size());
    return EXIT_OK;
  }
  FILE* p = fopen(sOut.c_str(), "w");
  if (p == nullptr) {
    Error(a, "cannot write '" + sOut + "': " + strerror(errno));
    return EXIT_FAILED;
  }
  bool bOk = fwrite(sPage.data(), 1, sPage.size(), p) == sPage.size();
  int iErrno = errno;
  if (fclose(p) != 0 && bOk) bOk = false, iErrno = errno;
  if (bOk) return EXIT_OK;
  Error(a, "cannot write '" + sOut + "': " + strerror(iErrno));
  return EXIT_FAILED;
}

}  // namespace

int RunView(const Args& a) {
  auto itOut = a.mapValues.find("-o");
  std::string sOut = itOut == a.mapValues.end() ? "" : itOut->second;
  auto itOther = a.mapValues.find("--against");
  Args stOther;
  if (itOther == a.mapValues.end() && (a.mapValues.count("--offset-b") != 0 || a.mapValues.count("--size-b") != 0)) {
    Error(a, "--offset-b and --size-b give the window of --against's image");
    return EXIT_USAGE;
  }
  if (itOther != a.mapValues.end() && !OtherImage(a, itOther->second, &stOther)) return EXIT_USAGE;
  if (!sOut.empty() && sOut != "-" && IsImageFile(a, sOut)) {
    Error(a, "'" + sOut + "' is the image itself: the page goes elsewhere");
    return EXIT_USAGE;
  }
  if (itOther != a.mapValues.end() && !sOut.empty() && sOut != "-" && IsImageFile(stOther, sOut)) {
    Error(a, "'" + sOut + "' is --against's image: the page goes elsewhere");
    return EXIT_USAGE;
  }
  // An image cut before its root directory is still checked, so its page
  // shows what there is; images that are no ZEM volume fail as for map.
  if (!OpenImage(a, false, false)) return EXIT_FAILED;
  uint8_t ucState = stZEMToolVolume.ucZEMVolumeState;
  if (ucState != ZEM_VOL_OK && ucState != ZEM_VOL_BAD_DESCRIPTOR) {
    Error(a, VolumeProblem(a, &stZEMToolVolume));
    vZEMSimCloseMemory(&stZEMToolStore);
    return EXIT_FAILED;
  }
  std::string sCheck = CheckDocument(a);
  if (sCheck.empty()) {
    vZEMSimCloseMemory(&stZEMToolStore);
    Error(a, "image '" + a.sImage + "' cannot be checked, so its sectors cannot be classed");
    return EXIT_FAILED;
  }
  // Started again after the check, as for any file-system call.
  vZEMMountFS(&stZEMToolVolume, &stZEMToolStore);
  stZEMToolVolume.bZEMDirIndex = 0;
  ImageChanges stChanges;
  bool bAgainst = itOther != a.mapValues.end();
  if (bAgainst && !CompareImages(a, stOther, &stChanges)) {
    vZEMSimCloseMemory(&stZEMToolStore);
    return EXIT_FAILED;
  }
  std::string sPage =
      Page(ViewJson(a, a.Has("--data"), sCheck, bAgainst ? &stChanges : nullptr, bAgainst ? stOther.sImage : ""));
  vZEMSimCloseMemory(&stZEMToolStore);
  return WritePage(a, sOut, sPage);
}

}  // namespace zemtool
