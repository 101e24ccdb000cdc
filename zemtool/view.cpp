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

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "json.h"
#include "zem.h"
#include "zem_check.h"
#include "zem_sector.h"
#include "zem_walk.h"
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

// The longest number the page writes: -1, or a 32-bit value of ten digits.
constexpr size_t NUMBER_MAX_CHARS = 10;

// How many bytes of the page are written out at a time to a file: fewer
// writes of more bytes each (with --data, 46 MB to a file took 8% longer in
// blocks of 32 KiB).
constexpr size_t PAGE_BLOCK = 64 * 1024;

// The same into a pipe, for a page without --data: half a pipe's usual
// size (64 KiB), so that the next block goes in while the reader takes the
// one before; blocks of the pipe's whole size made the page wait for each
// to be taken whole (a full volume's page of 1.7 MB into a pipe took 6%
// longer). A page with --data (46 MB) took 15% longer in these: there the
// reader's turns, twice as many, cost more than the wait.
constexpr size_t PIPE_BLOCK = 32 * 1024;

// The page as it is made: one buffer that every part goes into in order,
// written out whenever it holds a block (and at the end). A full
// volume's page is 1.7 MB, 46 MB with every sector's bytes; made as a
// string per part, it was copied several times over, held whole, and
// took five times as long as the check it shows.
struct PageText {
  FILE* pOut = nullptr;        // where it goes
  size_t uBlock = PAGE_BLOCK;  // written out when it holds this many bytes: PAGE_BLOCK or PIPE_BLOCK
  char* pcText = nullptr;      // from malloc; PageFree gives it back
  size_t uUsed = 0;
  size_t uSize = 0;
  bool bFailed = false;  // a write failed, why in iErrno: nothing more is made
  int iErrno = 0;
  bool bNoMemory = false;  // the buffer could not grow: nothing more is made
};

void PageFree(PageText* pstPage) {
  free(pstPage->pcText);
  pstPage->pcText = nullptr;
  pstPage->uUsed = pstPage->uSize = 0;
}

// Write out what the buffer holds.
void PageFlush(PageText* pstPage) {
  // A block is more than stdio buffers: it goes out in one write(2).
  if (!pstPage->bFailed && fwrite(pstPage->pcText, 1, pstPage->uUsed, pstPage->pOut) != pstPage->uUsed) {
    pstPage->bFailed = true;
    pstPage->iErrno = errno;
  }
  pstPage->uUsed = 0;
}

// Room for uBytes more bytes at PageEnd, the buffer written out first
// when it holds a block; false when the page can be made no further (no
// memory for them, or a write failed).
bool PageRoom(PageText* pstPage, size_t uBytes) {
  if (pstPage->uUsed >= pstPage->uBlock) PageFlush(pstPage);
  if (pstPage->bFailed) return false;
  if (pstPage->uSize - pstPage->uUsed >= uBytes) return true;
  size_t uSize = pstPage->uSize == 0 ? 2 * PAGE_BLOCK : pstPage->uSize;
  while (uSize - pstPage->uUsed < uBytes) uSize *= 2;
  char* pc = static_cast<char*>(realloc(pstPage->pcText, uSize));
  if (pc == nullptr) {
    pstPage->bNoMemory = true;
    return false;
  }
  pstPage->pcText = pc;
  pstPage->uSize = uSize;
  return true;
}

// The page after its last byte, where room was made for the next ones.
char* PageEnd(PageText* pstPage) { return pstPage->pcText + pstPage->uUsed; }

// Text as it is: markup, numbers, base64, which hold no name.
bool PageRaw(PageText* pstPage, const char* pc, size_t uCount) {
  if (!PageRoom(pstPage, uCount)) return false;
  memcpy(PageEnd(pstPage), pc, uCount);
  pstPage->uUsed += uCount;
  return true;
}

bool PageRaw(PageText* pstPage, const char* pc) { return PageRaw(pstPage, pc, strlen(pc)); }

// JSON text made safe inside a <script> element: '<', '>' and '&' occur
// only within strings, where their \u escapes stand for them, so no name
// can end the element or open a comment in it.
bool PageJson(PageText* pstPage, const std::string& sJson) {
  // A part at a time, each of whose bytes may become six: a long list of
  // findings needs no buffer six times its size.
  constexpr size_t ESCAPE_PART = PAGE_BLOCK / 8;
  for (size_t uFrom = 0; uFrom < sJson.size(); uFrom += ESCAPE_PART) {
    size_t uTo = std::min(sJson.size(), uFrom + ESCAPE_PART);
    if (!PageRoom(pstPage, (uTo - uFrom) * 6)) return false;
    char* pc = PageEnd(pstPage);
    for (size_t u = uFrom; u < uTo; ++u) {
      char c = sJson[u];
      if (c != '<' && c != '>' && c != '&') {
        *pc++ = c;
        continue;
      }
      memcpy(pc, c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026", 6);
      pc += 6;
    }
    pstPage->uUsed = static_cast<size_t>(pc - pstPage->pcText);
  }
  return true;
}

// The decimal digits of 0..99, two by two.
struct DigitPairs {
  char ac[100][2];
};
constexpr DigitPairs stDigitPairs = [] {
  DigitPairs st{};
  for (int i = 0; i < 100; ++i) {
    st.ac[i][0] = static_cast<char>('0' + i / 10);
    st.ac[i][1] = static_cast<char>('0' + i % 10);
  }
  return st;
}();

// A 32-bit field with ZEM_NONE as -1, as the text output shows it. Most
// of a page's numbers are sectors and indexes below 100,000, written here
// two digits at a time; the rest as std::to_chars writes them.
char* WriteSigned(char* pc, uint32_t ul) {
  if (ul < 10) {
    *pc = static_cast<char>('0' + ul);
    return pc + 1;
  }
  if (ul < 100) return static_cast<char*>(memcpy(pc, stDigitPairs.ac[ul], 2)) + 2;
  if (ul < 1000) {
    *pc = static_cast<char>('0' + ul / 100);
    return static_cast<char*>(memcpy(pc + 1, stDigitPairs.ac[ul % 100], 2)) + 2;
  }
  if (ul < 10000) {
    memcpy(pc, stDigitPairs.ac[ul / 100], 2);
    return static_cast<char*>(memcpy(pc + 2, stDigitPairs.ac[ul % 100], 2)) + 2;
  }
  if (ul < 100000) {
    *pc = static_cast<char>('0' + ul / 10000);
    memcpy(pc + 1, stDigitPairs.ac[ul / 100 % 100], 2);
    return static_cast<char*>(memcpy(pc + 3, stDigitPairs.ac[ul % 100], 2)) + 2;
  }
  if (ul == ZEM_NONE) return static_cast<char*>(memcpy(pc, "-1", 2)) + 2;
  return std::to_chars(pc, pc + NUMBER_MAX_CHARS, ul).ptr;
}

// Entries of a number array written between two looks at the room left:
// the buffer stays within two blocks.
constexpr size_t NUMBERS_AT_ONCE = 2048;

// Numbers, each after a comma, from a plain array. Kept apart from the
// entries' getters, so that the place written to stays in a register
// rather than going back to memory after every entry.
[[gnu::noinline]] char* WriteNumbers(char* pc, const uint32_t* pul, size_t uCount) {
  for (size_t u = 0; u < uCount; ++u) {
    *pc++ = ',';
    pc = WriteSigned(pc, pul[u]);
  }
  return pc;
}

// A JSON array of numbers, without blanks: a full volume's page holds
// seven of 65,536 entries. Entry u is get(u), taken a block at a time.
template <typename Get>
bool PageNumbers(PageText* pstPage, size_t uCount, Get get) {
  if (!PageRaw(pstPage, "[")) return false;
  uint32_t aulBlock[NUMBERS_AT_ONCE];
  for (size_t uFrom = 0; uFrom < uCount; uFrom += NUMBERS_AT_ONCE) {
    size_t uTo = std::min(uCount, uFrom + NUMBERS_AT_ONCE);
    if (!PageRoom(pstPage, (uTo - uFrom) * (NUMBER_MAX_CHARS + 1))) return false;
    for (size_t u = uFrom; u < uTo; ++u) aulBlock[u - uFrom] = get(u);
    char* pc = PageEnd(pstPage);
    size_t uFirst = uFrom == 0 ? 1 : 0;  // the array's first entry has no comma before it
    if (uFirst != 0) pc = WriteSigned(pc, aulBlock[0]);
    pc = WriteNumbers(pc, aulBlock + uFirst, uTo - uFrom - uFirst);
    pstPage->uUsed = static_cast<size_t>(pc - pstPage->pcText);
  }
  return PageRaw(pstPage, "]");
}

bool PageSectors(PageText* pstPage, const std::vector<uint32_t>& vecul) {
  return PageNumbers(pstPage, vecul.size(), [&](size_t u) { return vecul[u]; });
}

// A member of an object: ", " before all but the first, then the key.
bool PageKey(PageText* pstPage, bool bFirst, const char* pcKey) {
  return PageRaw(pstPage, bFirst ? "\"" : ", \"") && PageRaw(pstPage, pcKey) && PageRaw(pstPage, "\": ");
}

// Members whose JSON texts are small, in order.
bool PageFields(PageText* pstPage, bool bFirst, const JsonFields& vecFields) {
  for (const auto& [sKey, sValue] : vecFields) {
    if (!PageKey(pstPage, bFirst, sKey.c_str()) || !PageJson(pstPage, sValue)) return false;
    bFirst = false;
  }
  return true;
}

// The base64 digits of every 12 bits, so that the digits of a full
// volume's 32 MiB are looked up two at a time from a table of 8 KiB.
struct Base64Pairs {
  char ac[4096][2];
};
constexpr Base64Pairs stBase64Pairs = [] {
  const char acDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  Base64Pairs st{};
  for (int i = 0; i < 4096; ++i) {
    st.ac[i][0] = acDigits[i >> 6];
    st.ac[i][1] = acDigits[i & 63];
  }
  return st;
}();

// Bytes in base64 (RFC 4648, with padding), as the page's atob reads them:
// a third smaller than hex in a page that holds every sector. Room for
// (uCount + 2) / 3 * 4 digits must be there.
char* WriteBase64(char* pc, const uint8_t* puc, size_t uCount) {
  size_t u = 0;
  // Six bytes, eight digits at a time.
  for (; u + 6 <= uCount; u += 6) {
    uint64_t ull = static_cast<uint64_t>(puc[u]) << 40 | static_cast<uint64_t>(puc[u + 1]) << 32 |
                   static_cast<uint64_t>(puc[u + 2]) << 24 | static_cast<uint64_t>(puc[u + 3]) << 16 |
                   static_cast<uint64_t>(puc[u + 4]) << 8 | puc[u + 5];
    memcpy(pc, stBase64Pairs.ac[ull >> 36], 2);
    memcpy(pc + 2, stBase64Pairs.ac[ull >> 24 & 0xFFF], 2);
    memcpy(pc + 4, stBase64Pairs.ac[ull >> 12 & 0xFFF], 2);
    memcpy(pc + 6, stBase64Pairs.ac[ull & 0xFFF], 2);
    pc += 8;
  }
  for (; u + 3 <= uCount; u += 3) {
    uint32_t ul = static_cast<uint32_t>(puc[u]) << 16 | static_cast<uint32_t>(puc[u + 1]) << 8 | puc[u + 2];
    memcpy(pc, stBase64Pairs.ac[ul >> 12], 2);
    memcpy(pc + 2, stBase64Pairs.ac[ul & 0xFFF], 2);
    pc += 4;
  }
  if (u == uCount) return pc;
  uint32_t ul = static_cast<uint32_t>(puc[u]) << 16;
  if (u + 1 < uCount) ul |= static_cast<uint32_t>(puc[u + 1]) << 8;
  memcpy(pc, stBase64Pairs.ac[ul >> 12], 2);
  pc[2] = u + 1 < uCount ? stBase64Pairs.ac[ul & 0xFFF][0] : '=';
  pc[3] = '=';
  return pc + 4;
}

// What the page shows of every sector beside its header: check's class,
// and the chain that reached it first.
struct ViewSectors {
  std::vector<uint8_t> vecucClass;
  std::vector<uint32_t> veculOwner;  // the node's place in the tree; ZEM_NONE: on no chain
  std::vector<uint32_t> veculHeld;   // sectors whose payload is not all erased, in order (see VIEW_DATA_SECTORS)
  bool bHeld = false;                // the page holds their bytes
  ZEMCheckHeaderFields stFields{};   // every header field as the check read it,
  uint32_t ulChecked = 0;            // for sectors below this
};

bool PayloadErased(const uint8_t* puc) {
  static_assert(ZEM_ERASED == 0xFF && ZEM_PAYLOAD_SIZE % sizeof(uint64_t) == 0);
  for (size_t u = 0; u < ZEM_PAYLOAD_SIZE; u += sizeof(uint64_t)) {
    uint64_t ull;
    memcpy(&ull, puc + u, sizeof ull);
    if (ull != ~uint64_t{0}) return false;
  }
  return true;
}

// Every sector's class, and the sectors whose payload holds data. A
// sector the check classes free is all 0xFF (a free sector that is not is
// a problem, its class damaged), so its payload is not looked at; nor,
// without --data, is any payload once more than VIEW_DATA_SECTORS hold
// data, as the page then holds none.
void ReadSectors(bool bData, ViewSectors* pstSectors) {
  uint32_t ulSectors = stZEMToolStore.ulNumSectors;
  pstSectors->vecucClass.resize(ulSectors);
  pstSectors->veculOwner.assign(ulSectors, ZEM_NONE);
  pstSectors->ulChecked = ulZEMCheckHeaderFields(&stZEMToolVolume, &stZEMCheckWork, &pstSectors->stFields);
  ZEMSector stSpare;
  for (uint32_t s = 0; s < ulSectors; ++s) {
    uint8_t ucClass = ucZEMCheckSectorClass(&stZEMToolVolume, &stZEMCheckWork, s);
    pstSectors->vecucClass[s] = ucClass == ZEM_CLASS_NONE ? static_cast<uint8_t>(ZEM_CLASS_DAMAGED) : ucClass;
    if (ucClass == ZEM_CLASS_FREE || (!bData && pstSectors->veculHeld.size() > VIEW_DATA_SECTORS)) continue;
    if (!PayloadErased(pstZEMLookAt(&stZEMToolVolume, s, &stSpare)->aucData)) pstSectors->veculHeld.push_back(s);
  }
  pstSectors->bHeld = bData || pstSectors->veculHeld.size() <= VIEW_DATA_SECTORS;
}

// The fields of sector s's header (in the store) in *ph as the check read
// them, each from its table; the store's own for a sector the check did
// not see. The check reads every sector once: a second pass over the store
// took as long as the check. The filler is left as *ph holds it.
void HeaderAt(const ViewSectors& v, uint32_t s, ZEMSectorHeader* ph) {
  if (s < v.ulChecked) {
    ph->ucType = v.stFields.pucType[s];
    ph->ulFileNumber = v.stFields.pulFileNumber[s];
    ph->ulIndex = v.stFields.pulIndex[s];
    ph->ulNextSector = v.stFields.pulNextSector[s];
    return;
  }
  ZEMSector stSpare;
  *ph = pstZEMLookAt(&stZEMToolVolume, s, &stSpare)->stHeader;
}

// One header field of every sector, as a number array: pField is the
// check's table of it, field the same field of a header the check did not
// read.
template <typename Table, typename Field>
bool PageHeaderField(PageText* pstPage, const ViewSectors& v, uint32_t ulSectors, const Table* pField, Field field) {
  return PageNumbers(pstPage, ulSectors, [&](size_t s) -> uint32_t {
    if (s < v.ulChecked) return pField[s];
    ZEMSectorHeader h;
    HeaderAt(v, static_cast<uint32_t>(s), &h);
    return field(h);
  });
}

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

// The chain of a file or directory as chain --json walks it, by the
// headers already read; its sectors that no earlier chain took are given
// to node ulNode. The walk's rule, a step at a time: the link ends the
// chain at ZEM_NONE, outside the store, or past as many steps as the
// store has sectors; the sector it names belongs when ucZEMChainFault
// finds nothing. Taken here from the check's tables rather than through
// a walk record, which copies each header in and out: a full volume's
// one chain of 65,536 sectors took as long as writing the page.
void WalkNodeChain(ViewNode* pstNode, uint32_t ulStart, uint8_t ucType, uint32_t ulNumber, uint32_t ulNode,
                   ViewSectors* pstSectors) {
  uint32_t ulFileNumber = ucType == SECTOR_FILE ? ulNumber : ZEM_NONE;
  uint32_t ulSectors = stZEMToolStore.ulNumSectors;
  // Room for the sectors a file's length needs (the store's at most), so
  // that a long chain is not copied as it grows.
  if (ucType == SECTOR_FILE)
    pstNode->veculChain.reserve(std::min<size_t>(ulSectors, pstNode->stEntry.ulLength / ZEM_PAYLOAD_SIZE + 1));
  ZEMSectorHeader h;
  uint32_t ulLink = ulStart;
  uint8_t ucEnd = ZEM_WALK_GOING;
  for (uint32_t ulPlace = 0; ucEnd == ZEM_WALK_GOING; ++ulPlace) {
    ucEnd = ucZEMLinkEnd(&stZEMToolVolume, ulLink, ulPlace);
    if (ucEnd != ZEM_WALK_GOING) break;
    HeaderAt(*pstSectors, ulLink, &h);
    ucEnd = ucZEMChainFault(&h, ucType, ulFileNumber, ulPlace);
    if (ucEnd != ZEM_WALK_GOING) break;
    pstNode->veculChain.push_back(ulLink);
    if (pstSectors->veculOwner[ulLink] == ZEM_NONE) pstSectors->veculOwner[ulLink] = ulNode;
    ulLink = h.ulNextSector;
  }
  pstNode->ucEnd = ucEnd;
  pstNode->ulLink = ulLink;
}

// The root and everything below it, depth first in entry order, each
// directory entered once, as tree walks it.
std::vector<ViewNode> ReadTree(ViewSectors* pstSectors) {
  std::vector<ViewNode> vec(1);
  vec[0].sPath = vec[0].sName = "/";
  vec[0].bDir = true;
  uint32_t ulRoot = ulZEMGetRootDirSector(&stZEMToolVolume);
  WalkNodeChain(&vec[0], ulRoot, SECTOR_DIRECTORY, ZEM_NONE, 0, pstSectors);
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
                  static_cast<uint32_t>(vec.size()), pstSectors);
    vec.push_back(std::move(stNode));
    if (!bFile) TreeWalkEnter(&w);
  }
}

bool PageNode(PageText* pstPage, const ViewNode& stNode) {
  JsonFields v;
  AddBytes(&v, "path", stNode.sPath);
  AddBytes(&v, "name", stNode.sName);
  v.emplace_back("depth", JsonNumber(static_cast<long long>(stNode.uDepth)));
  v.emplace_back("kind", JsonString(stNode.bDir ? "directory" : "file"));
  if (stNode.sPath != "/") {
    v.emplace_back("file_number", JsonSigned(stNode.stEntry.ulFileNumber));
    if (!stNode.bDir) v.emplace_back("length", JsonNumber(stNode.stEntry.ulLength));
  }
  bool bChain = stNode.llSameChain < 0;
  if (!bChain) v.emplace_back("same_chain", JsonNumber(stNode.llSameChain));
  JsonFields vecEnd = {{"reason", JsonString(WalkEndName(stNode.ucEnd))}};
  if (stNode.ucEnd != ZEM_WALK_LAST) {
    vecEnd.emplace_back("text", JsonString(WalkEnd(stNode.ucEnd)));
    vecEnd.emplace_back("link", JsonSigned(stNode.ulLink));
  }
  return PageRaw(pstPage, "{") && PageFields(pstPage, true, v) &&
         (!bChain || (PageKey(pstPage, false, "chain") && PageSectors(pstPage, stNode.veculChain))) &&
         PageKey(pstPage, false, "end") && PageJson(pstPage, JsonObject(vecEnd)) && PageRaw(pstPage, "}");
}

bool PageNodes(PageText* pstPage, const std::vector<ViewNode>& vecNodes) {
  if (!PageRaw(pstPage, "[")) return false;
  for (size_t u = 0; u < vecNodes.size(); ++u)
    if ((u != 0 && !PageRaw(pstPage, ", ")) || !PageNode(pstPage, vecNodes[u])) return false;
  return PageRaw(pstPage, "]");
}

// The bytes held: [sector,"base64 of its payload"] each, looked at again
// where the store holds them.
bool PageBytes(PageText* pstPage, const ViewSectors& v) {
  size_t uCount = v.bHeld ? v.veculHeld.size() : 0;
  constexpr size_t BASE64_CHARS = (ZEM_PAYLOAD_SIZE + 2) / 3 * 4;
  if (!PageRaw(pstPage, "[")) return false;
  ZEMSector stSpare;
  for (size_t u = 0; u < uCount; ++u) {
    if (!PageRoom(pstPage, BASE64_CHARS + NUMBER_MAX_CHARS + 8)) return false;
    char* pc = PageEnd(pstPage);
    if (u != 0) pc = static_cast<char*>(memcpy(pc, ", ", 2)) + 2;
    *pc++ = '[';
    pc = WriteSigned(pc, v.veculHeld[u]);
    pc = static_cast<char*>(memcpy(pc, ",\"", 2)) + 2;
    pc = WriteBase64(pc, pstZEMLookAt(&stZEMToolVolume, v.veculHeld[u], &stSpare)->aucData, ZEM_PAYLOAD_SIZE);
    pc = static_cast<char*>(memcpy(pc, "\"]", 2)) + 2;
    pstPage->uUsed = static_cast<size_t>(pc - pstPage->pcText);
  }
  return PageRaw(pstPage, "]");
}

std::string PathArray(const std::vector<std::string>& vecPaths) {
  std::vector<std::string> vec;
  for (const std::string& s : vecPaths) vec.push_back(JsonString(s));
  return JsonArray(vec);
}

bool PageAgainst(PageText* pstPage, const ImageChanges* pstChanges, const std::string& sOther) {
  if (pstChanges == nullptr) return PageRaw(pstPage, "null");
  JsonFields vecImage;
  AddBytes(&vecImage, "image", sOther);
  JsonFields vecPaths = {{"added", PathArray(pstChanges->vecAdded)},
                         {"removed", PathArray(pstChanges->vecRemoved)},
                         {"changed", PathArray(pstChanges->vecChanged)}};
  return PageRaw(pstPage, "{") && PageFields(pstPage, true, vecImage) && PageKey(pstPage, false, "sectors") &&
         PageSectors(pstPage, pstChanges->veculSectors) && PageFields(pstPage, false, vecPaths) &&
         PageRaw(pstPage, "}");
}

// check's findings, run read-only as check without --repair runs it, as
// check --json's document; "" when the volume cannot be checked. Its
// classes stay in stZEMCheckWork for the pass over the sectors.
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

// The document: the sectors as parallel arrays of numbers (one entry per
// sector), the tree with each chain (held once: a file whose entry leads
// into an earlier file's chain names that file's node as same_chain),
// check's document, the bytes held, and what differs from the other image.
bool PageDocument(PageText* pstPage, const Args& a, const ViewSectors& v, const std::vector<ViewNode>& vecNodes,
                  const std::string& sCheck, const ImageChanges* pstChanges, const std::string& sOther) {
  uint32_t ulSectors = static_cast<uint32_t>(v.vecucClass.size());
  JsonFields vecHead;
  AddBytes(&vecHead, "image", a.sImage);
  vecHead.emplace_back("offset", JsonNumber(static_cast<long long>(a.ullOffset)));
  vecHead.emplace_back("sectors", JsonNumber(ulSectors));
  vecHead.emplace_back("classes",
                       JsonArray({JsonString("system_info"), JsonString("ffn_table"), JsonString("directory"),
                                  JsonString("file"), JsonString("free"), JsonString("damaged")}));
  // The dump's labels of the sector types, as the console shows them.
  vecHead.emplace_back("type_labels", JsonArray({JsonArray({JsonNumber(SECTOR_SYSTEM_INFO), JsonString("System Info")}),
                                                 JsonArray({JsonNumber(SECTOR_FFN_TABLE), JsonString("FFN Table  ")}),
                                                 JsonArray({JsonNumber(SECTOR_DIRECTORY), JsonString("Directory  ")}),
                                                 JsonArray({JsonNumber(SECTOR_FILE), JsonString("File       ")}),
                                                 JsonArray({JsonNumber(SECTOR_FREE), JsonString("Free Sector")})}));
  vecHead.emplace_back("payload", JsonNumber(ZEM_PAYLOAD_SIZE));
  return PageRaw(pstPage, "{") && PageFields(pstPage, true, vecHead) && PageKey(pstPage, false, "class") &&
         PageNumbers(pstPage, ulSectors, [&](size_t s) { return v.vecucClass[s]; }) &&
         PageKey(pstPage, false, "type") &&
         PageHeaderField(pstPage, v, ulSectors, v.stFields.pucType,
                         [](const ZEMSectorHeader& h) -> uint32_t { return h.ucType; }) &&
         PageKey(pstPage, false, "file_number") &&
         PageHeaderField(pstPage, v, ulSectors, v.stFields.pulFileNumber,
                         [](const ZEMSectorHeader& h) { return h.ulFileNumber; }) &&
         PageKey(pstPage, false, "index") &&
         PageHeaderField(pstPage, v, ulSectors, v.stFields.pulIndex,
                         [](const ZEMSectorHeader& h) { return h.ulIndex; }) &&
         PageKey(pstPage, false, "next") &&
         PageHeaderField(pstPage, v, ulSectors, v.stFields.pulNextSector,
                         [](const ZEMSectorHeader& h) { return h.ulNextSector; }) &&
         PageKey(pstPage, false, "owner") && PageSectors(pstPage, v.veculOwner) && PageKey(pstPage, false, "nodes") &&
         PageNodes(pstPage, vecNodes) && PageKey(pstPage, false, "check") && PageJson(pstPage, sCheck) &&
         PageKey(pstPage, false, "data") && PageRaw(pstPage, v.bHeld ? "true" : "false") &&
         PageKey(pstPage, false, "bytes") && PageBytes(pstPage, v) && PageKey(pstPage, false, "against") &&
         PageAgainst(pstPage, pstChanges, sOther) && PageRaw(pstPage, "}");
}

// The whole page (markup, style, the document, script), written out as
// it is made; stopped where *pstPage failed.
void MakePage(PageText* pstPage, const Args& a, bool bData, const std::string& sCheck, const ImageChanges* pstChanges,
              const std::string& sOther) {
  ViewSectors v;
  ReadSectors(bData, &v);
  std::vector<ViewNode> vecNodes = ReadTree(&v);
  bool bMade = PageRaw(pstPage,
                       "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>ZEM "
                       "volume</title>\n<style>\n") &&
               PageRaw(pstPage, pcViewStyle) &&
               PageRaw(pstPage, "</style>\n</head>\n<body>\n<script type=\"application/json\" id=\"zem-data\">") &&
               PageDocument(pstPage, a, v, vecNodes, sCheck, pstChanges, sOther) &&
               PageRaw(pstPage, "</script>\n<script>\n") && PageRaw(pstPage, pcViewScript) &&
               PageRaw(pstPage, "</script>\n</body>\n</html>\n");
  if (bMade) PageFlush(pstPage);
}

// The page made and written to sOut (standard output for "" or "-").
int WritePage(const Args& a, const std::string& sOut, bool bData, const std::string& sCheck,
              const ImageChanges* pstChanges, const std::string& sOther) {
  bool bStdout = sOut.empty() || sOut == "-";
  PageText stPage;
  stPage.pOut = bStdout ? stdout : fopen(sOut.c_str(), "w");
  if (stPage.pOut == nullptr) {
    Error(a, "cannot write '" + sOut + "': " + strerror(errno));
    return EXIT_FAILED;
  }
  struct stat stOut;
  if (!bData && fstat(fileno(stPage.pOut), &stOut) == 0 && S_ISFIFO(stOut.st_mode)) stPage.uBlock = PIPE_BLOCK;
  MakePage(&stPage, a, bData, sCheck, pstChanges, sOther);
  PageFree(&stPage);
  if (stPage.bNoMemory) {
    if (!bStdout) fclose(stPage.pOut);
    Error(a, "no memory for the page of image '" + a.sImage + "'");
    return EXIT_FAILED;
  }
  if (bStdout) {
    errno = stPage.iErrno;
    OutputWritten(!stPage.bFailed);
    return EXIT_OK;
  }
  if (fclose(stPage.pOut) != 0 && !stPage.bFailed) stPage.bFailed = true, stPage.iErrno = errno;
  if (!stPage.bFailed) return EXIT_OK;
  Error(a, "cannot write '" + sOut + "': " + strerror(stPage.iErrno));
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
  if (!sOut.empty() && sOut != "-" && SameImageFile(sOut, a.sImage)) {
    Error(a, "'" + sOut + "' is the image itself: the page goes elsewhere");
    return EXIT_USAGE;
  }
  if (itOther != a.mapValues.end() && !sOut.empty() && sOut != "-" && SameImageFile(sOut, stOther.sImage)) {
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
  int iStatus =
      WritePage(a, sOut, a.Has("--data"), sCheck, bAgainst ? &stChanges : nullptr, bAgainst ? stOther.sImage : "");
  vZEMSimCloseMemory(&stZEMToolStore);
  return iStatus;
}

}  // namespace zemtool
