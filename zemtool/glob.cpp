// zemtool: patterns in volume paths, matched against directory entries.
//
// Every part of a path may be a pattern: * (any bytes), ? (one byte) and
// [...] (one byte of a set; ranges a-z; ! or ^ first negates), as in the
// shell. The backslash separates parts on a ZEM volume, so it escapes
// nothing: [*] matches a star. A part that names an entry literally matches
// it too (a name such as "a[1]"). * and ? never match "..", nor a name that
// holds a separator (only a crafted image has one; no path can name it).
#include <algorithm>
#include <cstring>

#include <fnmatch.h>

#include "zem.h"
#include "zem_walk.h"
#include "zemtool.h"

namespace zemtool {

namespace {

bool IsPattern(const std::string& sPart) { return sPart.find_first_of("*?[") != std::string::npos; }

std::vector<std::string> SplitPattern(const std::string& sPattern) {
  std::vector<std::string> v;
  std::string sPart;
  for (char c : sPattern) {
    if (c != '/' && c != '\\') {
      sPart += c;
      continue;
    }
    v.push_back(sPart);
    sPart.clear();
  }
  v.push_back(sPart);
  if (!v.empty() && v.front().empty()) v.erase(v.begin());  // the leading separator
  return v;
}

bool Matches(const std::string& sPart, const std::string& sName) {
  if (sName == sPart) return true;
  if (sName == ".." || sName.find_first_of("/\\") != std::string::npos) return false;
  return fnmatch(sPart.c_str(), sName.c_str(), FNM_NOESCAPE) == 0;
}

}  // namespace

bool HasPattern(const std::string& sPath) { return IsPattern(sPath); }

bool ExpandPatternEntries(const Args& a, const std::string& sPattern, std::vector<PatternMatch>* pvMatches) {
  std::vector<std::string> vParts = SplitPattern(sPattern);
  bool bDirOnly = !vParts.empty() && vParts.back().empty();
  if (bDirOnly) vParts.pop_back();
  pvMatches->clear();
  // The directories reached so far: the root to begin with.
  std::vector<PatternMatch> vLevel(1);
  vLevel[0].sPath = "";
  vLevel[0].stEntry.ucType = SECTOR_DIRECTORY;
  vLevel[0].stEntry.ulStartSector = ulZEMGetRootDirSector();
  for (size_t i = 0; i < vParts.size(); ++i) {
    bool bLast = i + 1 == vParts.size();
    std::vector<PatternMatch> vNext;
    for (const PatternMatch& m : vLevel) {
      std::vector<PatternMatch> vHere;
      ZEMDirWalk w;
      vZEMDirBegin(&w, m.stEntry.ulStartSector);
      ZEMDirEntry e;
      while (bZEMDirNext(&w, &e)) {
        std::string sName = EntryName(e);
        if (!Matches(vParts[i], sName)) continue;
        if ((!bLast || bDirOnly) && e.ucType != SECTOR_DIRECTORY) continue;
        vHere.push_back(PatternMatch{m.sPath + "/" + sName, e});
      }
      std::stable_sort(vHere.begin(), vHere.end(),
                       [](const PatternMatch& x, const PatternMatch& y) { return x.sPath < y.sPath; });
      vNext.insert(vNext.end(), vHere.begin(), vHere.end());
    }
    vLevel.swap(vNext);
  }
  if (vParts.empty()) vLevel[0].sPath = "/";
  if (vLevel.empty()) {
    Error(a, "no match for '" + ShowName(sPattern) + "'");
    return false;
  }
  *pvMatches = vLevel;
  return true;
}

bool ExpandPattern(const Args& a, const std::string& sPattern, std::vector<std::string>* pvPaths) {
  std::vector<PatternMatch> vMatches;
  if (!ExpandPatternEntries(a, sPattern, &vMatches)) return false;
  pvPaths->clear();
  for (const PatternMatch& m : vMatches) pvPaths->push_back(m.sPath);
  return true;
}

}  // namespace zemtool
