// zemtool diff: what differs between two images, as diff(1) reports it
// (exit status 0 the same, 1 different, 2 trouble).
//
// Each image is read as the readers read it: its tree walked from the
// root by the chain and directory walks, each file's bytes as far as its
// chain holds them, each sector owned by the chain that reaches it. Both
// images stay open under shared locks while they are compared; neither is
// written. Files are compared by walking both chains side by side, so no
// file's bytes are held: on a damaged volume many entries may share one
// long chain.
#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <set>

#include "json.h"
#include "zem.h"
#include "zem_sector.h"
#include "zem_sim.h"
#include "zem_walk.h"
#include "zemtool.h"

namespace zemtool {

namespace {

// What owns a sector, as the walks from the descriptor reach it.
enum : uint8_t {
  OWNER_ABSENT,   // the image has no such sector (it is the shorter one)
  OWNER_SYSTEM,   // the system info sector
  OWNER_FFN,      // the FFN table's chain
  OWNER_DIR,      // a directory's chain
  OWNER_FILE,     // a file's chain
  OWNER_FREE,     // erased, on no chain
  OWNER_UNKNOWN,  // used or damaged, on no chain that the tree reaches
};

// One per sector: its path is not copied into each of a chain's sectors
// but points at the path its walk was given, which outlives the owners.
struct Owner {
  uint8_t ucKind = OWNER_UNKNOWN;
  const std::string* psPath = nullptr;  // for OWNER_DIR and OWNER_FILE, its bytes as they are
  const std::string& Path() const {
    static const std::string sNone;
    return psPath != nullptr ? *psPath : sNone;
  }
  bool operator<(const Owner& stOwner) const {
    return ucKind != stOwner.ucKind ? ucKind < stOwner.ucKind : Path() < stOwner.Path();
  }
  bool operator==(const Owner& stOwner) const { return ucKind == stOwner.ucKind && Path() == stOwner.Path(); }
};

// A file or directory of one image, as its tree walk met it.
struct Node {
  bool bDir = false;
  uint32_t ulLength = 0;  // the entry's length (a file's)
  ZEMDirEntry stEntry{};  // a file's entry, where its chain begins
  uint64_t ullHeld = 0;   // a file's bytes as far as its chain holds them
  bool bDamaged = false;  // its chain ends before its length, or a directory's chain breaks
};

// One image: its store and volume, and what its walk found.
struct Side {
  Args stArgs;  // its image and window, for opening and messages
  ZEMStore stStore{};
  ZEMVolume stVol{.stPrint = {vZEMPrintToStream, nullptr}};
  std::map<std::string, Node> mapNodes;  // by path, "/a/b"; the root is not among them
  std::vector<Owner> vecOwners;          // per sector
  // Sectors of each file chain walked, by start sector and file number: a
  // damaged volume may lead many entries into one chain, walked once.
  std::map<std::pair<uint32_t, uint32_t>, uint64_t> mapChainSectors;
};

// Open one image read-only under a shared lock, its window settled as
// OpenStore settles the tool's own: without --size the descriptor at the
// offset says where it ends. False after the message.
bool OpenSide(Side* pstSide) {
  const Args& a = pstSide->stArgs;
  if (a.bOffset && a.ullSize == 0) vZEMSimSetWindowToSettle(&pstSide->stStore, a.ullOffset);
  else vZEMSimSetWindow(&pstSide->stStore, a.ullOffset, a.ullSize);
  bool bOpen = bZEMSimOpenFile(&pstSide->stStore, a.sImage.c_str(), 1) != 0;
  if (bOpen && a.bOffset && a.ullSize == 0) {
    ZEMSector st;
    memset(&st, 0xFF, sizeof st);
    vZEMSimReadSector(&pstSide->stStore, &st, 0);
    bOpen = bZEMSimSettleWindow(&pstSide->stStore, ulZEMVolumeSectors(&st)) != 0;
  }
  if (!bOpen) {
    Error(a, OpenFailure(a, &pstSide->stStore));
    return false;
  }
  vZEMMountFS(&pstSide->stVol, &pstSide->stStore);
  pstSide->stVol.bZEMDirIndex = 0;
  // A dump cut before its root directory is still compared, as check
  // still checks it: its root's chain ends outside the image.
  if (pstSide->stVol.ucZEMVolumeState == ZEM_VOL_BAD_DESCRIPTOR) return true;
  std::string sProblem = VolumeProblem(a, &pstSide->stVol);
  if (sProblem.empty()) return true;
  Error(a, sProblem);
  return false;
}

// Mark the sectors of a chain as owned by o (those no earlier walk took);
// true when the chain ends at its last sector.
bool MarkChain(Side* pstSide, uint32_t ulStart, uint8_t ucType, uint32_t ulNumber, const Owner& stOwner) {
  ZEMChainWalk w;
  vZEMWalkBegin(&w, ulStart, ucType, ulNumber);
  while (bZEMWalkLook(&pstSide->stVol, &w))
    if (pstSide->vecOwners[w.ulSector].ucKind == OWNER_UNKNOWN) pstSide->vecOwners[w.ulSector] = stOwner;
  return w.ucEnd == ZEM_WALK_LAST;
}

// How many of a file's bytes its chain holds, its sectors marked.
void ReadFile(Side* pstSide, const ZEMDirEntry& e, const std::string* psPath, Node* pstNode) {
  auto [it, bNew] = pstSide->mapChainSectors.emplace(std::make_pair(e.ulStartSector, e.ulFileNumber), 0);
  uint64_t& ullSectors = it->second;
  ZEMChainWalk w;
  vZEMWalkBegin(&w, e.ulStartSector, SECTOR_FILE, e.ulFileNumber);
  // A chain walked before has no sector left that no chain owns.
  while (bNew && bZEMWalkLook(&pstSide->stVol, &w)) {
    if (pstSide->vecOwners[w.ulSector].ucKind == OWNER_UNKNOWN) pstSide->vecOwners[w.ulSector] = {OWNER_FILE, psPath};
    ++ullSectors;
  }
  pstNode->stEntry = e;
  pstNode->ullHeld = std::min<uint64_t>(e.ulLength, ullSectors * ZEM_PAYLOAD_SIZE);
  pstNode->bDamaged = pstNode->ullHeld < e.ulLength;
}

// The next of a file's bytes that its chain holds, from the sector after
// the walk's: how many (0 once the chain or the length ends), at *ppuc.
size_t NextBytes(Side* pstSide, ZEMChainWalk* pstWalk, const Node& stNode, uint64_t ullTaken, const uint8_t** ppuc) {
  if (ullTaken >= stNode.ullHeld || !bZEMWalkLook(&pstSide->stVol, pstWalk)) return 0;
  *ppuc = pstZEMWalkSector(pstWalk)->aucData;
  return static_cast<size_t>(std::min<uint64_t>(ZEM_PAYLOAD_SIZE, stNode.ullHeld - ullTaken));
}

// The first byte offset at which two files' bytes, as far as their chains
// hold them, differ; -1 when they are the same. Where one side's bytes are
// the start of the other's, they differ from the shorter's end on, as
// cmp(1) meets its end of file there.
long long FirstDifference(Side* pstA, const Node& stA, Side* pstB, const Node& stB) {
  ZEMChainWalk wA, wB;
  vZEMWalkBegin(&wA, stA.stEntry.ulStartSector, SECTOR_FILE, stA.stEntry.ulFileNumber);
  vZEMWalkBegin(&wB, stB.stEntry.ulStartSector, SECTOR_FILE, stB.stEntry.ulFileNumber);
  for (uint64_t ullAt = 0;;) {
    const uint8_t *pucA = nullptr, *pucB = nullptr;
    size_t uA = NextBytes(pstA, &wA, stA, ullAt, &pucA), uB = NextBytes(pstB, &wB, stB, ullAt, &pucB);
    size_t uBoth = std::min(uA, uB);
    auto itFirst = std::mismatch(pucA, pucA + uBoth, pucB);
    if (itFirst.first != pucA + uBoth) return static_cast<long long>(ullAt + (itFirst.first - pucA));
    if (uA != uB) return static_cast<long long>(ullAt + uBoth);
    if (uA == 0) return -1;
    ullAt += uA;
  }
}

// Walk the image's tree from the root, depth first in entry order, each
// directory entered once (a damaged volume may lead one back into itself),
// then give every sector no chain reached its kind: free or unknown.
void ReadSide(Side* pstSide) {
  ZEMVolume* pstVol = &pstSide->stVol;
  pstSide->vecOwners.assign(pstSide->stStore.ulNumSectors, Owner{});
  const ZEMInfo& stInfo = pstVol->stZEMInfo;
  pstSide->vecOwners[0] = {OWNER_SYSTEM};
  (void)MarkChain(pstSide, stInfo.ulFFNSector, SECTOR_FFN_TABLE, ZEM_NONE, {OWNER_FFN});
  static const std::string sRoot = "/";
  std::set<uint32_t> setEntered;
  std::vector<std::pair<uint32_t, std::string>> vecToWalk = {{stInfo.ulRootDirSector, ""}};
  while (!vecToWalk.empty()) {
    auto [ulDir, sDir] = vecToWalk.back();
    vecToWalk.pop_back();
    if (!setEntered.insert(ulDir).second) continue;
    // A directory below the root was entered by its node, whose key the
    // owners point at.
    auto itDir = sDir.empty() ? pstSide->mapNodes.end() : pstSide->mapNodes.find(sDir);
    const std::string* psDir = itDir == pstSide->mapNodes.end() ? &sRoot : &itDir->first;
    bool bWhole = MarkChain(pstSide, ulDir, SECTOR_DIRECTORY, ZEM_NONE, {OWNER_DIR, psDir});
    if (!bWhole && itDir != pstSide->mapNodes.end()) itDir->second.bDamaged = true;
    // In the root ".." is a name like any other; elsewhere the first ".."
    // directory entry is the link up.
    bool bUpSeen = ulDir == stInfo.ulRootDirSector;
    std::vector<std::pair<uint32_t, std::string>> vecBelow;
    ZEMDirWalk stDirWalk;
    vZEMDirLook(&stDirWalk, ulDir);
    ZEMDirEntry e;
    while (bZEMDirNext(pstVol, &stDirWalk, &e)) {
      std::string sName = EntryName(e);
      if (e.ucType == SECTOR_DIRECTORY && !bUpSeen && sName == "..") {
        bUpSeen = true;
        continue;
      }
      std::string sPath = sDir + "/" + sName;
      // A name met again in one directory: a lookup finds the first.
      if (pstSide->mapNodes.count(sPath) != 0 || (e.ucType != SECTOR_DIRECTORY && e.ucType != SECTOR_FILE)) continue;
      auto itNode = pstSide->mapNodes.try_emplace(sPath).first;
      Node& stNode = itNode->second;
      stNode.bDir = e.ucType == SECTOR_DIRECTORY;
      stNode.ulLength = stNode.bDir ? 0 : e.ulLength;
      if (stNode.bDir) vecBelow.emplace_back(e.ulStartSector, sPath);
      else ReadFile(pstSide, e, &itNode->first, &stNode);
    }
    // Pushed in reverse: the first subdirectory is walked first.
    vecToWalk.insert(vecToWalk.end(), vecBelow.rbegin(), vecBelow.rend());
  }
  ZEMSector stSpare;
  for (uint32_t s = 0; s < pstSide->vecOwners.size(); ++s) {
    if (pstSide->vecOwners[s].ucKind != OWNER_UNKNOWN) continue;
    if (pstZEMLookAt(pstVol, s, &stSpare)->stHeader.ucType == SECTOR_FREE) pstSide->vecOwners[s].ucKind = OWNER_FREE;
  }
}

// What the owner is called in text, and its kind in JSON.
std::string OwnerText(const Owner& stOwner) {
  switch (stOwner.ucKind) {
    case OWNER_ABSENT: return "no sector";
    case OWNER_SYSTEM: return "system info";
    case OWNER_FFN: return "FFN table";
    case OWNER_DIR: return "directory " + ShowName(stOwner.Path());
    case OWNER_FILE: return "file " + ShowName(stOwner.Path());
    case OWNER_FREE: return "free";
    default: return "unknown";
  }
}

const char* OwnerKind(uint8_t ucKind) {
  static const char* const apcKinds[] = {"absent", "system_info", "ffn_table", "dir", "file", "free", "unknown"};
  return apcKinds[ucKind];
}

std::string OwnerJson(const Owner& stOwner) {
  JsonFields v = {{"kind", JsonString(OwnerKind(stOwner.ucKind))}};
  if (stOwner.ucKind == OWNER_DIR || stOwner.ucKind == OWNER_FILE) AddBytes(&v, "path", stOwner.Path());
  return JsonObject(v);
}

// A file or directory on one side only, or a file on both whose bytes,
// length or soundness differ.
struct Change {
  std::string sPath;
  const Node* pstNodeA = nullptr;  // null: added
  const Node* pstNodeB = nullptr;  // null: removed
  long long llFirst = -1;          // a changed file: the first byte offset that differs, -1 when only the length does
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

std::string Damage(const Node& stNode, const char* pcSide) {
  if (!stNode.bDamaged) return "";
  if (stNode.bDir) return std::string(", damaged in ") + pcSide + ": its chain breaks";
  return std::string(", damaged in ") + pcSide + ": its chain holds " + std::to_string(stNode.ullHeld) + " of " +
         std::to_string(stNode.ulLength) + " bytes";
}

void PrintText(const std::vector<Change>& vecChanges, const std::vector<SectorGroup>& vecGroups) {
  for (const Change& stChange : vecChanges) {
    std::string sPath = ShowName(stChange.sPath);
    const Node& stNode = stChange.pstNodeA != nullptr ? *stChange.pstNodeA : *stChange.pstNodeB;
    const char* pcKind = stNode.bDir ? "directory" : "file";
    if (stChange.pstNodeA == nullptr || stChange.pstNodeB == nullptr) {
      std::string sDetail = stNode.bDir ? "" : std::to_string(stNode.ulLength) + " bytes";
      sDetail += Damage(stNode, stChange.pstNodeA != nullptr ? "A" : "B");
      if (!sDetail.empty() && sDetail[0] == ',') sDetail.erase(0, 2);
      printf("%s %s %s%s\n", stChange.pstNodeA == nullptr ? "added" : "removed", pcKind,
             sDetail.empty() ? "" : ("(" + sDetail + ") ").c_str(), sPath.c_str());
      continue;
    }
    // A directory on both sides differs only in its damage.
    std::string sDetail = stNode.bDir ? ""
                          : stChange.pstNodeA->ulLength == stChange.pstNodeB->ulLength
                              ? std::to_string(stChange.pstNodeA->ulLength) + " bytes"
                              : std::to_string(stChange.pstNodeA->ulLength) + " -> " +
                                    std::to_string(stChange.pstNodeB->ulLength) + " bytes";
    if (stChange.llFirst >= 0) sDetail += ", first difference at byte offset " + std::to_string(stChange.llFirst);
    sDetail += Damage(*stChange.pstNodeA, "A") + Damage(*stChange.pstNodeB, "B");
    if (sDetail.rfind(", ", 0) == 0) sDetail.erase(0, 2);
    printf("changed %s (%s) %s\n", pcKind, sDetail.c_str(), sPath.c_str());
  }
  for (const SectorGroup& stGroup : vecGroups) {
    std::string sOwner = stGroup.stA == stGroup.stB
                             ? OwnerText(stGroup.stA)
                             : OwnerText(stGroup.stA) + " in A, " + OwnerText(stGroup.stB) + " in B";
    printf("sectors of %s: %s\n", sOwner.c_str(), Runs(stGroup.veculSectors).c_str());
  }
}

std::string NodeJson(const std::string& sPath, const Node& stNode) {
  JsonFields v;
  AddBytes(&v, "path", sPath);
  v.emplace_back("kind", JsonString(stNode.bDir ? "dir" : "file"));
  if (!stNode.bDir) v.emplace_back("length", JsonNumber(stNode.ulLength));
  v.emplace_back("damaged", JsonBool(stNode.bDamaged));
  return JsonObject(v);
}

void PrintDocument(const Side& stSideA, const Side& stSideB, const std::vector<Change>& vecChanges,
                   const std::vector<SectorGroup>& vecGroups) {
  std::vector<std::string> vecAdded, vecRemoved, vecChanged, vecSectors;
  for (const Change& stChange : vecChanges) {
    if (stChange.pstNodeA == nullptr) vecAdded.push_back(NodeJson(stChange.sPath, *stChange.pstNodeB));
    else if (stChange.pstNodeB == nullptr) vecRemoved.push_back(NodeJson(stChange.sPath, *stChange.pstNodeA));
    else {
      JsonFields v;
      AddBytes(&v, "path", stChange.sPath);
      v.emplace_back("kind", JsonString(stChange.pstNodeA->bDir ? "dir" : "file"));
      v.emplace_back("length_a", JsonNumber(stChange.pstNodeA->ulLength));
      v.emplace_back("length_b", JsonNumber(stChange.pstNodeB->ulLength));
      v.emplace_back("first_difference", JsonNumber(stChange.llFirst));
      v.emplace_back("damaged_a", JsonBool(stChange.pstNodeA->bDamaged));
      v.emplace_back("damaged_b", JsonBool(stChange.pstNodeB->bDamaged));
      vecChanged.push_back(JsonObject(v));
    }
  }
  for (const SectorGroup& stGroup : vecGroups) {
    std::vector<std::string> vecNumbers;
    for (uint32_t ul : stGroup.veculSectors) vecNumbers.push_back(JsonNumber(ul));
    vecSectors.push_back(
        JsonObject({{"a", OwnerJson(stGroup.stA)}, {"b", OwnerJson(stGroup.stB)}, {"sectors", JsonArray(vecNumbers)}}));
  }
  JsonFields v;
  AddBytes(&v, "image_a", stSideA.stArgs.sImage);
  AddBytes(&v, "image_b", stSideB.stArgs.sImage);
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
std::vector<Change> Compare(Side* pstA, Side* pstB) {
  std::vector<Change> vec;
  // Each pair of chains (start, number and bytes held on either side)
  // compared once, however many entries lead into them.
  std::map<std::array<uint64_t, 6>, long long> mapFirst;
  std::set<std::string> setPaths;
  for (const auto& [s, stNode] : pstA->mapNodes) setPaths.insert(s);
  for (const auto& [s, stNode] : pstB->mapNodes) setPaths.insert(s);
  for (const std::string& s : setPaths) {
    auto itA = pstA->mapNodes.find(s), itB = pstB->mapNodes.find(s);
    const Node* pstNodeA = itA == pstA->mapNodes.end() ? nullptr : &itA->second;
    const Node* pstNodeB = itB == pstB->mapNodes.end() ? nullptr : &itB->second;
    if (pstNodeA != nullptr && pstNodeB != nullptr && pstNodeA->bDir != pstNodeB->bDir) {
      vec.push_back({s, pstNodeA, nullptr});
      vec.push_back({s, nullptr, pstNodeB});
      continue;
    }
    if (pstNodeA == nullptr || pstNodeB == nullptr) {
      vec.push_back({s, pstNodeA, pstNodeB});
      continue;
    }
    long long llFirst = -1;
    if (!pstNodeA->bDir) {
      std::array<uint64_t, 6> aullKey = {
          pstNodeA->stEntry.ulStartSector, pstNodeA->stEntry.ulFileNumber, pstNodeA->ullHeld,
          pstNodeB->stEntry.ulStartSector, pstNodeB->stEntry.ulFileNumber, pstNodeB->ullHeld};
      auto [it, bNew] = mapFirst.emplace(aullKey, -1);
      if (bNew) it->second = FirstDifference(pstA, *pstNodeA, pstB, *pstNodeB);
      llFirst = it->second;
    }
    if (pstNodeA->ulLength == pstNodeB->ulLength && llFirst < 0 && pstNodeA->bDamaged == pstNodeB->bDamaged) continue;
    vec.push_back({s, pstNodeA, pstNodeB, llFirst});
  }
  return vec;
}

// The sectors whose 512 bytes differ (or that one image lacks), grouped by
// their owners, the groups in the order of their first sectors.
std::vector<SectorGroup> CompareSectors(Side* pstA, Side* pstB) {
  std::map<std::pair<Owner, Owner>, size_t> mapGroup;
  std::vector<SectorGroup> vec;
  size_t uSectors = std::max(pstA->vecOwners.size(), pstB->vecOwners.size());
  const Owner stAbsent{OWNER_ABSENT};
  // Looked at where the stores hold them, not copied out: two full
  // volumes' sectors are 64 MiB.
  ZEMSector stSpareA, stSpareB;
  for (size_t s = 0; s < uSectors; ++s) {
    bool bInA = s < pstA->vecOwners.size(), bInB = s < pstB->vecOwners.size();
    if (bInA && bInB &&
        memcmp(pstZEMLookAt(&pstA->stVol, static_cast<uint32_t>(s), &stSpareA),
               pstZEMLookAt(&pstB->stVol, static_cast<uint32_t>(s), &stSpareB), sizeof(ZEMSector)) == 0)
      continue;
    const Owner& stOwnerA = bInA ? pstA->vecOwners[s] : stAbsent;
    const Owner& stOwnerB = bInB ? pstB->vecOwners[s] : stAbsent;
    auto [it, bNew] = mapGroup.emplace(std::make_pair(stOwnerA, stOwnerB), vec.size());
    if (bNew) vec.push_back({stOwnerA, stOwnerB, {}});
    vec[it->second].veculSectors.push_back(static_cast<uint32_t>(s));
  }
  return vec;
}

// Both images open and read; false after the message of the first that
// could not be.
bool ReadBoth(Side* pstA, Side* pstB) {
  if (!OpenSide(pstA) || !OpenSide(pstB)) return false;
  ReadSide(pstA);
  ReadSide(pstB);
  return true;
}

}  // namespace

bool OtherImage(const Args& a, const std::string& sImage, Args* pstOther) {
  *pstOther = a;
  pstOther->sImage = sImage;
  pstOther->ullOffset = 0;
  pstOther->ullSize = 0;
  pstOther->bOffset = false;
  for (bool bSize : {false, true}) {
    const char* pcOption = bSize ? "--size-b" : "--offset-b";
    auto it = a.mapValues.find(pcOption);
    if (it == a.mapValues.end()) continue;
    uint64_t ull = 0;
    if (!ParseBytes(it->second, &ull) || (bSize && ull == 0)) {
      Error(a, std::string(pcOption) + " takes a number of bytes" + (bSize ? " above 0" : "") + ", not '" + it->second +
                   "'");
      return false;
    }
    if (bSize) pstOther->ullSize = ull;
    else pstOther->ullOffset = ull, pstOther->bOffset = true;
  }
  return true;
}

bool CompareImages(const Args& a, const Args& b, ImageChanges* pstChanges) {
  Side stA, stB;
  stA.stArgs = a;
  stB.stArgs = b;
  bool bRead = ReadBoth(&stA, &stB);
  if (bRead) {
    for (const Change& stChange : Compare(&stA, &stB)) {
      std::vector<std::string>* pvec = stChange.pstNodeA == nullptr   ? &pstChanges->vecAdded
                                       : stChange.pstNodeB == nullptr ? &pstChanges->vecRemoved
                                                                      : &pstChanges->vecChanged;
      pvec->push_back(stChange.sPath);
    }
    for (const SectorGroup& stGroup : CompareSectors(&stA, &stB))
      pstChanges->veculSectors.insert(pstChanges->veculSectors.end(), stGroup.veculSectors.begin(),
                                      stGroup.veculSectors.end());
    std::sort(pstChanges->veculSectors.begin(), pstChanges->veculSectors.end());
  }
  vZEMSimCloseMemory(&stA.stStore);
  vZEMSimCloseMemory(&stB.stStore);
  return bRead;
}

int RunDiff(const Args& a) {
  // IMAGE_A takes the global window, IMAGE_B its own.
  Side stA, stB;
  stA.stArgs = a;
  stA.stArgs.sImage = a.vecArgs[0];
  if (!OtherImage(a, a.vecArgs[1], &stB.stArgs)) return EXIT_USAGE;
  // Trouble is 2, as diff(1) has it.
  int iStatus = EXIT_USAGE;
  if (ReadBoth(&stA, &stB)) {
    std::vector<Change> vecChanges = Compare(&stA, &stB);
    std::vector<SectorGroup> vecGroups = CompareSectors(&stA, &stB);
    if (a.Has("--json")) PrintDocument(stA, stB, vecChanges, vecGroups);
    else PrintText(vecChanges, vecGroups);
    iStatus = vecChanges.empty() && vecGroups.empty() ? EXIT_OK : EXIT_FAILED;
    // A report that could not be written whole is trouble, as diff(1) has
    // it: 1 would tell a script the report lists every difference. A reader
    // gone is no trouble (the output ends quietly, as for every report).
    if (OutputLost()) iStatus = EXIT_USAGE;
  }
  vZEMSimCloseMemory(&stA.stStore);
  vZEMSimCloseMemory(&stB.stStore);
  return iStatus;
}

}  // namespace zemtool
