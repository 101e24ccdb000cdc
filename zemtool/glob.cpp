// zemtool: patterns in volume paths, matched against directory entries.
//
// Every part of a path may be a pattern: * (any bytes), ? (one byte) and
// [...] (one byte of a set; ranges a-z; ! or ^ first negates), as in the
// shell. The backslash separates parts on a ZEM volume, so it escapes
// nothing: [*] matches a star. A part that names an entry literally matches
// it too (a name such as "a[1]"). The path's parts are taken as every
// volume path's are (ResolveVolumePath): empty parts and "." drop out, ".."
// goes back to the directory each match came through. So * and ? never
// match a name that no path can name: empty, ".", "..", or one that holds
// a separator (only a crafted image has them).
#include <algorithm>
#include <cstring>

#include <fnmatch.h>

#include "zem.h"
#include "zem_walk.h"
#include "zemtool.h"

namespace zemtool {

namespace {

bool IsPattern(const std::string& sPart) { return sPart.find_first_of("*?[") != std::string::npos; }

bool Matches(const std::string& sPart, const std::string& sName) {
  if (sName == sPart) return true;
  if (sName.empty() || sName == "." || sName == ".." || sName.find_first_of("/\\") != std::string::npos) return false;
  return fnmatch(sPart.c_str(), sName.c_str(), FNM_NOESCAPE) == 0;
}

// A place the pattern's parts have led to.
struct Reached {
  std::string sGiven;                 // the parts taken, each pattern as the name it matched
  std::vector<std::string> vecParts;    // the path resolved from the root
  std::vector<ZEMDirEntry> vecEntries;  // the root's stand-in, then the entry of each part
};

// The entries of r's directory that match sPart (directories only with
// bDirOnly), by name.
void MatchIn(const Reached& r, const std::string& sPart, bool bDirOnly, std::vector<Reached>* pvecNext) {
  std::vector<Reached> vecHere;
  ZEMDirWalk w;
  vZEMDirBegin(&w, r.vecEntries.back().ulStartSector);
  ZEMDirEntry e;
  while (bZEMDirNext(&stZEMToolVolume, &w, &e)) {
    std::string sName = EntryName(e);
    if (!Matches(sPart, sName)) continue;
    if (bDirOnly && e.ucType != SECTOR_DIRECTORY) continue;
    Reached n = r;
    n.sGiven += "/" + sName;
    n.vecParts.push_back(sName);
    n.vecEntries.push_back(e);
    vecHere.push_back(std::move(n));
  }
  std::stable_sort(vecHere.begin(), vecHere.end(), [](const Reached& x, const Reached& y) { return x.vecParts < y.vecParts; });
  for (Reached& n : vecHere) pvecNext->push_back(std::move(n));
}

// Each place once: ".." leads several matches to one directory.
void DropRepeats(std::vector<Reached>* pv) {
  std::set<std::vector<std::string>> setSeen;
  std::vector<Reached> vecKept;
  for (Reached& r : *pv)
    if (setSeen.insert(r.vecParts).second) vecKept.push_back(std::move(r));
  pv->swap(vecKept);
}

}  // namespace

bool HasPattern(const std::string& sPath) { return IsPattern(sPath); }

bool ExpandPatternEntries(const Args& a, const std::string& sPattern, std::vector<PatternMatch>* pvecMatches) {
  std::vector<std::string> vecRaw = SplitVolumePath(sPattern, true);
  size_t uLast = vecRaw.size();  // the last part that is not empty
  for (size_t i = 0; i < vecRaw.size(); ++i)
    if (!vecRaw[i].empty()) uLast = i;
  bool bDirOnly = vecRaw.back().empty() || (uLast < vecRaw.size() && (vecRaw[uLast] == "." || vecRaw[uLast] == ".."));
  pvecMatches->clear();
  std::vector<Reached> vecLevel(1);
  vecLevel[0].vecEntries.resize(1);
  vecLevel[0].vecEntries[0].ucType = SECTOR_DIRECTORY;
  vecLevel[0].vecEntries[0].ulStartSector = ulZEMGetRootDirSector(&stZEMToolVolume);
  for (size_t i = 0; i < vecRaw.size(); ++i) {
    const std::string& sPart = vecRaw[i];
    if (sPart.empty()) continue;
    if (sPart == "." || sPart == "..") {
      // Every place reached before a part that is not the last is a directory.
      for (Reached& r : vecLevel) {
        r.sGiven += "/" + sPart;
        if (sPart == ".." && !r.vecParts.empty()) r.vecParts.pop_back(), r.vecEntries.pop_back();
      }
      DropRepeats(&vecLevel);
      continue;
    }
    std::vector<Reached> vecNext;
    for (const Reached& r : vecLevel) MatchIn(r, sPart, i != uLast || bDirOnly, &vecNext);
    vecLevel.swap(vecNext);
  }
  DropRepeats(&vecLevel);
  if (vecLevel.empty()) {
    Error(a, "no match for '" + ShowName(sPattern) + "'");
    return false;
  }
  for (const Reached& r : vecLevel)
    pvecMatches->push_back(PatternMatch{RawPath(r.vecParts), r.vecEntries.back(), r.sGiven.empty() ? "/" : r.sGiven});
  return true;
}

bool ExpandPattern(const Args& a, const std::string& sPattern, std::vector<std::string>* pvecPaths) {
  std::vector<PatternMatch> vecMatches;
  if (!ExpandPatternEntries(a, sPattern, &vecMatches)) return false;
  pvecPaths->clear();
  for (const PatternMatch& m : vecMatches) pvecPaths->push_back(m.sGiven);
  return true;
}

}  // namespace zemtool
