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
  std::vector<std::string> vParts;    // the path resolved from the root
  std::vector<ZEMDirEntry> vEntries;  // the root's stand-in, then the entry of each part
};

// The entries of r's directory that match sPart (directories only with
// bDirOnly), by name.
void MatchIn(const Reached& r, const std::string& sPart, bool bDirOnly, std::vector<Reached>* pvNext) {
  std::vector<Reached> vHere;
  ZEMDirWalk w;
  vZEMDirBegin(&w, r.vEntries.back().ulStartSector);
  ZEMDirEntry e;
  while (bZEMDirNext(&stZEMTheVolume, &w, &e)) {
    std::string sName = EntryName(e);
    if (!Matches(sPart, sName)) continue;
    if (bDirOnly && e.ucType != SECTOR_DIRECTORY) continue;
    Reached n = r;
    n.sGiven += "/" + sName;
    n.vParts.push_back(sName);
    n.vEntries.push_back(e);
    vHere.push_back(std::move(n));
  }
  std::stable_sort(vHere.begin(), vHere.end(), [](const Reached& x, const Reached& y) { return x.vParts < y.vParts; });
  for (Reached& n : vHere) pvNext->push_back(std::move(n));
}

// Each place once: ".." leads several matches to one directory.
void DropRepeats(std::vector<Reached>* pv) {
  std::set<std::vector<std::string>> setSeen;
  std::vector<Reached> vKept;
  for (Reached& r : *pv)
    if (setSeen.insert(r.vParts).second) vKept.push_back(std::move(r));
  pv->swap(vKept);
}

}  // namespace

bool HasPattern(const std::string& sPath) { return IsPattern(sPath); }

bool ExpandPatternEntries(const Args& a, const std::string& sPattern, std::vector<PatternMatch>* pvMatches) {
  std::vector<std::string> vRaw = SplitVolumePath(sPattern, true);
  size_t uLast = vRaw.size();  // the last part that is not empty
  for (size_t i = 0; i < vRaw.size(); ++i)
    if (!vRaw[i].empty()) uLast = i;
  bool bDirOnly = vRaw.back().empty() || (uLast < vRaw.size() && (vRaw[uLast] == "." || vRaw[uLast] == ".."));
  pvMatches->clear();
  std::vector<Reached> vLevel(1);
  vLevel[0].vEntries.resize(1);
  vLevel[0].vEntries[0].ucType = SECTOR_DIRECTORY;
  vLevel[0].vEntries[0].ulStartSector = ulZEMGetRootDirSector(&stZEMTheVolume);
  for (size_t i = 0; i < vRaw.size(); ++i) {
    const std::string& sPart = vRaw[i];
    if (sPart.empty()) continue;
    if (sPart == "." || sPart == "..") {
      // Every place reached before a part that is not the last is a directory.
      for (Reached& r : vLevel) {
        r.sGiven += "/" + sPart;
        if (sPart == ".." && !r.vParts.empty()) r.vParts.pop_back(), r.vEntries.pop_back();
      }
      DropRepeats(&vLevel);
      continue;
    }
    std::vector<Reached> vNext;
    for (const Reached& r : vLevel) MatchIn(r, sPart, i != uLast || bDirOnly, &vNext);
    vLevel.swap(vNext);
  }
  DropRepeats(&vLevel);
  if (vLevel.empty()) {
    Error(a, "no match for '" + ShowName(sPattern) + "'");
    return false;
  }
  for (const Reached& r : vLevel)
    pvMatches->push_back(PatternMatch{RawPath(r.vParts), r.vEntries.back(), r.sGiven.empty() ? "/" : r.sGiven});
  return true;
}

bool ExpandPattern(const Args& a, const std::string& sPattern, std::vector<std::string>* pvPaths) {
  std::vector<PatternMatch> vMatches;
  if (!ExpandPatternEntries(a, sPattern, &vMatches)) return false;
  pvPaths->clear();
  for (const PatternMatch& m : vMatches) pvPaths->push_back(m.sGiven);
  return true;
}

}  // namespace zemtool
