// zemtool diff: what differs between two images, as diff(1) reports it
// (exit status 0 the same, 1 different, 2 trouble).
//
// Each image is read as the readers read it: its tree walked from the
// root by the chain and directory walks, each file's bytes as far as its
// chain holds them, each sector owned by the chain that reaches it. Both
// images stay open under shared locks while they are compared; neither is
// written.
#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "zem.h"
#include "zem_sim.h"
#include "zem_walk.h"
#include "json.h"
#include "zemtool.h"

namespace zemtool {

namespace {

// What owns a sector, as the walks from the descriptor reach it.
enum : uint8_t {
  OWNER_ABSENT,  // the image has no such sector (it is the shorter one)
  OWNER_SYSTEM,  // the system info sector
  OWNER_FFN,     // the FFN table's chain
  OWNER_DIR,     // a directory's chain
  OWNER_FILE,    // a file's chain
  OWNER_FREE,    // erased, on no chain
  OWNER_UNKNOWN, // used or damaged, on no chain that the tree reaches
};

struct Owner {
  uint8_t ucKind = OWNER_UNKNOWN;
  std::string sPath;  // for OWNER_DIR and OWNER_FILE, its bytes as they are
  bool operator<(const Owner& o) const { return ucKind != o.ucKind ? ucKind < o.ucKind : sPath < o.sPath; }
  bool operator==(const Owner& o) const { return ucKind == o.ucKind && sPath == o.sPath; }
};

// A file or directory of one image, as its tree walk met it.
struct Node {
  bool bDir = false;
  uint32_t ulLength = 0;  // the entry's length (a file's)
  std::string sBytes;     // a file's bytes as far as its chain holds them
  bool bDamaged = false;  // its chain ends before its length, or a directory's chain breaks
};

// One image: its store and volume, and what its walk found.
struct Side {
  Args stArgs;  // its image and window, for opening and messages
  ZEMStore stStore{};
  ZEMVolume stVol{.stPrint = {vZEMPrintToStream, nullptr}};
  std::map<std::string, Node> mapNodes;  // by path, "/a/b"; the root is not among them
  std::vector<Owner> vecOwners;          // per sector
};

// Open one image read-only under a shared lock, its window settled as
// OpenStore settles the tool's own: without --size the descriptor at the
// offset says where it ends. False after the message.
bool OpenSide(Side* ps) {
  const Args& a = ps->stArgs;
  if (a.bOffset && a.ullSize == 0) vZEMSimSetWindowToSettle(&ps->stStore, a.ullOffset);
  else vZEMSimSetWindow(&ps->stStore, a.ullOffset, a.ullSize);
  bool bOpen = bZEMSimOpenFile(&ps->stStore, a.sImage.c_str(), 1) != 0;
  if (bOpen && a.bOffset && a.ullSize == 0) {
    ZEMSector st;
    memset(&st, 0xFF, sizeof st);
    vZEMSimReadSector(&ps->stStore, &st, 0);
    bOpen = bZEMSimSettleWindow(&ps->stStore, ulZEMVolumeSectors(&st)) != 0;
  }
  if (!bOpen) {
    Error(a, OpenFailure(a, &ps->stStore));
    return false;
  }
  vZEMMountFS(&ps->stVol, &ps->stStore);
  ps->stVol.bZEMDirIndex = 0;
  std::string sProblem = VolumeProblem(a, &ps->stVol);
  if (sProblem.empty()) return true;
  Error(a, sProblem);
  return false;
}

// Mark the sectors of a chain as owned by o (those no earlier walk took);
// true when the chain ends at its last sector.
bool MarkChain(Side* ps, uint32_t ulStart, uint8_t ucType, uint32_t ulNumber, const Owner& o) {
  ZEMChainWalk w;
  vZEMWalkBegin(&w, ulStart, ucType, ulNumber);
  while (bZEMWalkLook(&ps->stVol, &w))
    if (ps->vecOwners[w.ulSector].ucKind == OWNER_UNKNOWN) ps->vecOwners[w.ulSector] = o;
  return w.ucEnd == ZEM_WALK_LAST;
}

// A file's bytes as its chain holds them, its sectors marked.
void ReadFile(Side* ps, const ZEMDirEntry& e, const std::string& sPath, Node* pn) {
  ZEMChainWalk w;
  vZEMWalkBegin(&w, e.ulStartSector, SECTOR_FILE, e.ulFileNumber);
  while (bZEMWalkLook(&ps->stVol, &w)) {
    if (ps->vecOwners[w.ulSector].ucKind == OWNER_UNKNOWN) ps->vecOwners[w.ulSector] = {OWNER_FILE, sPath};
    size_t uTake = std::min<size_t>(ZEM_PAYLOAD_SIZE, e.ulLength - std::min<size_t>(e.ulLength, pn->sBytes.size()));
    pn->sBytes.append(reinterpret_cast<const char*>(pstZEMWalkSector(&w)->aucData), uTake);
  }
  pn->bDamaged = pn->sBytes.size() < e.ulLength;
}

// Walk the image's tree from the root, depth first in entry order, each
// directory entered once (a damaged volume may lead one back into itself),
// then give every sector no chain reached its kind: free or unknown.
void ReadSide(Side* ps) {
  ZEMVolume* pstVol = &ps->stVol;
  ps->vecOwners.assign(ps->stStore.ulNumSectors, Owner{});
  const ZEMInfo& stInfo = pstVol->stZEMInfo;
  ps->vecOwners[0] = {OWNER_SYSTEM, ""};
  (void)MarkChain(ps, stInfo.ulFFNSector, SECTOR_FFN_TABLE, ZEM_NONE, {OWNER_FFN, ""});
  std::set<uint32_t> setEntered;
  std::vector<std::pair<uint32_t, std::string>> vecToWalk = {{stInfo.ulRootDirSector, ""}};
  while (!vecToWalk.empty()) {
    auto [ulDir, sDir] = vecToWalk.back();
    vecToWalk.pop_back();
    if (!setEntered.insert(ulDir).second) continue;
    bool bWhole = MarkChain(ps, ulDir, SECTOR_DIRECTORY, ZEM_NONE, {OWNER_DIR, sDir.empty() ? "/" : sDir});
    if (!bWhole && !sDir.empty()) ps->mapNodes[sDir].bDamaged = true;
    // In the root ".." is a name like any other; elsewhere the first ".."
    // directory entry is the link up.
    bool bUpSeen = ulDir == stInfo.ulRootDirSector;
    std::vector<std::pair<uint32_t, std::string>> vecBelow;
    ZEMDirWalk dw;
    vZEMDirLook(&dw, ulDir);
    ZEMDirEntry e;
    while (bZEMDirNext(pstVol, &dw, &e)) {
      std::string sName = EntryName(e);
      if (e.ucType == SECTOR_DIRECTORY && !bUpSeen && sName == "..") {
        bUpSeen = true;
        continue;
      }
      std::string sPath = sDir + "/" + sName;
      // A name met again in one directory: a lookup finds the first.
      if (ps->mapNodes.count(sPath) != 0 || (e.ucType != SECTOR_DIRECTORY && e.ucType != SECTOR_FILE)) continue;
      Node& n = ps->mapNodes[sPath];
      n.bDir = e.ucType == SECTOR_DIRECTORY;
      n.ulLength = n.bDir ? 0 : e.ulLength;
      if (n.bDir) vecBelow.emplace_back(e.ulStartSector, sPath);
      else ReadFile(ps, e, sPath, &n);
    }
    // Pushed in reverse: the first subdirectory is walked first.
    vecToWalk.insert(vecToWalk.end(), vecBelow.rbegin(), vecBelow.rend());
  }
  ZEMSector st;
  for (uint32_t s = 0; s < ps->vecOwners.size(); ++s) {
    if (ps->vecOwners[s].ucKind != OWNER_UNKNOWN) continue;
    vZEMReadSector(pstVol, &st, s);
    if (st.stHeader.ucType == SECTOR_FREE) ps->vecOwners[s].ucKind = OWNER_FREE;
  }
}

// What the owner is called in text, and its kind in JSON.
std::string OwnerText(const Owner& o) {
  switch (o.ucKind) {
    case OWNER_ABSENT: return "no sector";
    case OWNER_SYSTEM: return "system info";
    case OWNER_FFN: return "FFN table";
    case OWNER_DIR: return "directory " + ShowName(o.sPath);
    case OWNER_FILE: return "file " + ShowName(o.sPath);
    case OWNER_FREE: return "free";
    default: return "unknown";
  }
}

const char* OwnerKind(uint8_t ucKind) {
  static const char* const apcKinds[] = {"absent", "system_info", "ffn_table", "dir", "file", "free", "unknown"};
  return apcKinds[ucKind];
}

std::string OwnerJson(const Owner& o) {
  JsonFields v = {{"kind", JsonString(OwnerKind(o.ucKind))}};
  if (o.ucKind == OWNER_DIR || o.ucKind == OWNER_FILE) AddBytes(&v, "path", o.sPath);
  return JsonObject(v);
}

// A file or directory on one side only, or a file on both whose bytes,
// length or soundness differ.
struct Change {
  std::string sPath;
  const Node* pnA = nullptr;  // null: added
  const Node* pnB = nullptr;  // null: removed
  long long llFirst = -1;     // a changed file: the first byte offset that differs, -1 when only the length does
};

// The sectors that differ, owned by the same pair of owners.
struct SectorGroup {
  Owner stA, stB;
  std::vector<uint32_t> veculSectors;
};

// Sectors as runs: "3 5-9 12".
std::string Runs(const std::vector<uint32_t>& vecul) {
  std::string s;
  for (size_t i = 0; i < vecul.size();) {
    size_t j = i;
    while (j + 1 < vecul.size() && vecul[j + 1] == vecul[j] + 1) ++j;
    s += (s.empty() ? "" : " ") + std::to_string(vecul[i]) + (j > i ? "-" + std::to_string(vecul[j]) : "");
    i = j + 1;
  }
  return s;
}

std::string Damage(const Node& n, const char* pcSide) {
  if (!n.bDamaged) return "";
  if (n.bDir) return std::string(", damaged in ") + pcSide + ": its chain breaks";
  return std::string(", damaged in ") + pcSide + ": its chain holds " + std::to_string(n.sBytes.size()) + " of " +
         std::to_string(n.ulLength) + " bytes";
}

void PrintText(const std::vector<Change>& vecChanges, const std::vector<SectorGroup>& vecGroups) {
  for (const Change& c : vecChanges) {
    std::string sPath = ShowName(c.sPath);
    const Node& n = c.pnA != nullptr ? *c.pnA : *c.pnB;
    const char* pcKind = n.bDir ? "directory" : "file";
    if (c.pnA == nullptr || c.pnB == nullptr) {
      std::string sDetail = n.bDir ? "" : std::to_string(n.ulLength) + " bytes";
      sDetail += Damage(n, c.pnA != nullptr ? "A" : "B");
      if (!sDetail.empty() && sDetail[0] == ',') sDetail.erase(0, 2);
      printf("%s %s %s%s\n", c.pnA == nullptr ? "added" : "removed", pcKind,
             sDetail.empty() ? "" : ("(" + sDetail + ") ").c_str(), sPath.c_str());
      continue;
    }
    // A directory on both sides differs only in its damage.
    std::string sDetail = n.bDir                                ? ""
                          : c.pnA->ulLength == c.pnB->ulLength ? std::to_string(c.pnA->ulLength) + " bytes"
                                                               : std::to_string(c.pnA->ulLength) + " -> " +
                                                                     std::to_string(c.pnB->ulLength) + " bytes";
    if (c.llFirst >= 0) sDetail += ", first difference at byte offset " + std::to_string(c.llFirst);
    sDetail += Damage(*c.pnA, "A") + Damage(*c.pnB, "B");
    if (sDetail.rfind(", ", 0) == 0) sDetail.erase(0, 2);
    printf("changed %s (%s) %s\n", pcKind, sDetail.c_str(), sPath.c_str());
  }
  for (const SectorGroup& g : vecGroups) {
    std::string sOwner = g.stA == g.stB ? OwnerText(g.stA) : OwnerText(g.stA) + " in A, " + OwnerText(g.stB) + " in B";
    printf("sectors of %s: %s\n", sOwner.c_str(), Runs(g.veculSectors).c_str());
  }
}

std::string NodeJson(const std::string& sPath, const Node& n) {
  JsonFields v;
  AddBytes(&v, "path", sPath);
  v.emplace_back("kind", JsonString(n.bDir ? "dir" : "file"));
  if (!n.bDir) v.emplace_back("length", JsonNumber(n.ulLength));
  v.emplace_back("damaged", JsonBool(n.bDamaged));
  return JsonObject(v);
}

void PrintDocument(const Side& a, const Side& b, const std::vector<Change>& vecChanges,
                   const std::vector<SectorGroup>& vecGroups) {
  std::vector<std::string> vecAdded, vecRemoved, vecChanged, vecSectors;
  for (const Change& c : vecChanges) {
    if (c.pnA == nullptr) vecAdded.push_back(NodeJson(c.sPath, *c.pnB));
    else if (c.pnB == nullptr) vecRemoved.push_back(NodeJson(c.sPath, *c.pnA));
    else {
      JsonFields v;
      AddBytes(&v, "path", c.sPath);
      v.emplace_back("kind", JsonString(c.pnA->bDir ? "dir" : "file"));
      v.emplace_back("length_a", JsonNumber(c.pnA->ulLength));
      v.emplace_back("length_b", JsonNumber(c.pnB->ulLength));
      v.emplace_back("first_difference", JsonNumber(c.llFirst));
      v.emplace_back("damaged_a", JsonBool(c.pnA->bDamaged));
      v.emplace_back("damaged_b", JsonBool(c.pnB->bDamaged));
      vecChanged.push_back(JsonObject(v));
    }
  }
  for (const SectorGroup& g : vecGroups) {
    std::vector<std::string> vecNumbers;
    for (uint32_t ul : g.veculSectors) vecNumbers.push_back(JsonNumber(ul));
    vecSectors.push_back(JsonObject({{"a", OwnerJson(g.stA)}, {"b", OwnerJson(g.stB)}, {"sectors", JsonArray(vecNumbers)}}));
  }
  JsonFields v;
  AddBytes(&v, "image_a", a.stArgs.sImage);
  AddBytes(&v, "image_b", b.stArgs.sImage);
  v.emplace_back("same", JsonBool(vecChanges.empty() && vecGroups.empty()));
  v.emplace_back("added", JsonArray(vecAdded));
  v.emplace_back("removed", JsonArray(vecRemoved));
  v.emplace_back("changed", JsonArray(vecChanged));
  v.emplace_back("sectors", JsonArray(vecSectors));
  PrintJson(JsonObject(v));
}

// The files and directories that differ, by path in byte order; a path
// that is a file on one side and a directory on the other is removed and
// added.
std::vector<Change> Compare(const Side& a, const Side& b) {
  std::vector<Change> vec;
  std::set<std::string> setPaths;
  for (const auto& [s, n] : a.mapNodes) setPaths.insert(s);
  for (const auto& [s, n] : b.mapNodes) setPaths.insert(s);
  for (const std::string& s : setPaths) {
    auto itA = a.mapNodes.find(s), itB = b.mapNodes.find(s);
    const Node* pnA = itA == a.mapNodes.end() ? nullptr : &itA->second;
    const Node* pnB = itB == b.mapNodes.end() ? nullptr : &itB->second;
    if (pnA != nullptr && pnB != nullptr && pnA->bDir != pnB->bDir) {
      vec.push_back({s, pnA, nullptr});
      vec.push_back({s, nullptr, pnB});
      continue;
    }
    if (pnA == nullptr || pnB == nullptr) {
      vec.push_back({s, pnA, pnB});
      continue;
    }
    if (pnA->ulLength == pnB->ulLength && pnA->sBytes == pnB->sBytes && pnA->bDamaged == pnB->bDamaged) continue;
    auto itFirst = std::mismatch(pnA->sBytes.begin(), pnA->sBytes.end(), pnB->sBytes.begin(), pnB->sBytes.end());
    long long llFirst = itFirst.first - pnA->sBytes.begin();
    bool bBytesEqual = itFirst.first == pnA->sBytes.end() && itFirst.second == pnB->sBytes.end();
    // Where one side's bytes are the start of the other's, they differ
    // from the shorter's end on, as cmp(1) meets its end of file there.
    vec.push_back({s, pnA, pnB, bBytesEqual ? -1 : llFirst});
  }
  return vec;
}

// The sectors whose 512 bytes differ (or that one image lacks), grouped by
// their owners, the groups in the order of their first sectors.
std::vector<SectorGroup> CompareSectors(Side* pa, Side* pb) {
  std::map<std::pair<Owner, Owner>, size_t> mapGroup;
  std::vector<SectorGroup> vec;
  size_t uSectors = std::max(pa->vecOwners.size(), pb->vecOwners.size());
  ZEMSector stA, stB;
  for (size_t s = 0; s < uSectors; ++s) {
    bool bInA = s < pa->vecOwners.size(), bInB = s < pb->vecOwners.size();
    if (bInA) vZEMReadSector(&pa->stVol, &stA, static_cast<uint32_t>(s));
    if (bInB) vZEMReadSector(&pb->stVol, &stB, static_cast<uint32_t>(s));
    if (bInA && bInB && memcmp(&stA, &stB, sizeof stA) == 0) continue;
    Owner oA = bInA ? pa->vecOwners[s] : Owner{OWNER_ABSENT, ""};
    Owner oB = bInB ? pb->vecOwners[s] : Owner{OWNER_ABSENT, ""};
    auto [it, bNew] = mapGroup.emplace(std::make_pair(oA, oB), vec.size());
    if (bNew) vec.push_back({oA, oB, {}});
    vec[it->second].veculSectors.push_back(static_cast<uint32_t>(s));
  }
  return vec;
}

// Both images open and read; false after the message of the first that
// could not be.
bool ReadBoth(Side* pa, Side* pb) {
  if (!OpenSide(pa) || !OpenSide(pb)) return false;
  ReadSide(pa);
  ReadSide(pb);
  return true;
}

}  // namespace

int RunDiff(const Args& a) {
  // IMAGE_A takes the global window, IMAGE_B its own.
  Side stA, stB;
  stA.stArgs = a;
  stA.stArgs.sImage = a.vecArgs[0];
  stB.stArgs = a;
  stB.stArgs.sImage = a.vecArgs[1];
  stB.stArgs.ullOffset = 0;
  stB.stArgs.ullSize = 0;
  stB.stArgs.bOffset = false;
  for (const char* pc : {"--offset-b", "--size-b"}) {
    auto it = a.mapValues.find(pc);
    if (it == a.mapValues.end()) continue;
    uint64_t ull = 0;
    if (!ParseBytes(it->second, &ull) || (ull == 0 && pc[2] == 's')) {
      Error(a, std::string(pc) + " takes a number of bytes" + (pc[2] == 's' ? " above 0" : "") + ", not '" +
                   it->second + "'");
      return EXIT_USAGE;
    }
    if (pc[2] == 'o') stB.stArgs.ullOffset = ull, stB.stArgs.bOffset = true;
    else stB.stArgs.ullSize = ull;
  }
  // Trouble is 2, as diff(1) has it.
  int iStatus = EXIT_USAGE;
  if (ReadBoth(&stA, &stB)) {
    std::vector<Change> vecChanges = Compare(stA, stB);
    std::vector<SectorGroup> vecGroups = CompareSectors(&stA, &stB);
    if (a.Has("--json")) PrintDocument(stA, stB, vecChanges, vecGroups);
    else PrintText(vecChanges, vecGroups);
    iStatus = vecChanges.empty() && vecGroups.empty() ? EXIT_OK : EXIT_FAILED;
  }
  vZEMSimCloseMemory(&stA.stStore);
  vZEMSimCloseMemory(&stB.stStore);
  return iStatus;
}

}  // namespace zemtool
