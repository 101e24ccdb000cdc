// zemtool: the walk over a volume directory's tree that tree, get -r and
// rm -r share. See TreeWalk in zemtool.h.
#include <cstring>

#include "zem.h"
#include "zem_guard.h"
#include "zem_sim.h"
#include "zem_walk.h"
#include "zemtool.h"

namespace zemtool {

namespace {

// The mark of a directory the walk has left: reached again, it is not
// entered again.
constexpr uint32_t LEFT = 0xFFFFFFFFu;

void Push(TreeWalk* pw, uint32_t ulStart, const ZEMDirEntry& stEntry, uint32_t ulParent) {
  pw->vecLevels.emplace_back();
  TreeWalk::Level& l = pw->vecLevels.back();
  vZEMDirBegin(&l.stWalk, ulStart);
  l.ulStart = ulStart;
  l.ulParent = ulParent;
  l.stEntry = stEntry;
  l.uPath = pw->sPath.size();
  // In the root ".." is a name like any other; elsewhere the first ".."
  // directory entry is the link up.
  l.bUpSeen = ulStart == stZEMToolVolume.stZEMInfo.ulRootDirSector;
  if (ulStart < pw->veculMark.size()) pw->veculMark[ulStart] = static_cast<uint32_t>(pw->vecLevels.size());
}

// The directory in hand is done: the step names it, then the walk is back
// in its parent.
WalkStep Leave(TreeWalk* pw) {
  TreeWalk::Level& l = pw->vecLevels.back();
  if (l.ulStart < pw->veculMark.size()) pw->veculMark[l.ulStart] = LEFT;
  pw->stEntry = l.stEntry;
  pw->ulParent = l.ulParent;
  pw->vecLevels.pop_back();
  return WalkStep::Leave;
}

WalkStep Step(TreeWalk* pw) {
  if (pw->vecLevels.empty()) return WalkStep::End;
  // A signal asks for the end: the walk ends between two entries.
  if (bZEMGuardStopping()) return WalkStep::Stopped;
  TreeWalk::Level& l = pw->vecLevels.back();
  pw->sPath.resize(l.uPath);
  ZEMDirEntry& e = pw->stEntry;
  for (;;) {
    if (!bZEMDirNext(&stZEMToolVolume, &l.stWalk, &e)) return Leave(pw);
    if (e.ucType != SECTOR_DIRECTORY || l.bUpSeen || EntryName(e) != "..") break;
    l.bUpSeen = true;
  }
  pw->ulParent = l.ulStart;
  pw->ulEntrySector = l.stWalk.stChain.ulSector;
  pw->sPath += "/" + EntryName(e);
  if (e.ucType != SECTOR_DIRECTORY) return WalkStep::File;
  uint32_t s = e.ulStartSector;
  uint32_t ulMark = s < pw->veculMark.size() ? pw->veculMark[s] : 0;
  if (ulMark == 0) return WalkStep::Dir;
  if (ulMark == LEFT) return WalkStep::Again;
  pw->uLoopPath = pw->vecLevels[ulMark - 1].uPath;
  return WalkStep::Loop;
}

}  // namespace

void TreeWalkBegin(TreeWalk* pw, uint32_t ulDir, const std::string& sPath) {
  pw->vecLevels.clear();
  pw->veculMark.assign(stZEMToolStore.ulNumSectors, 0);
  pw->sPath = sPath == "/" ? "" : sPath;
  pw->uLoopPath = 0;
  pw->eLast = WalkStep::Dir;
  ZEMDirEntry e;
  memset(&e, ZEM_ERASED, sizeof e);
  e.ucType = SECTOR_DIRECTORY;
  e.ulStartSector = ulDir;
  Push(pw, ulDir, e, ZEM_NONE);
}

WalkStep TreeWalkNext(TreeWalk* pw) {
  pw->eLast = Step(pw);
  return pw->eLast;
}

void TreeWalkEnter(TreeWalk* pw) { Push(pw, pw->stEntry.ulStartSector, pw->stEntry, pw->ulParent); }

void TreeWalkCurrent(const TreeWalk& w) {
  vZEMRootDir(&stZEMToolVolume);
  const TreeWalk::Level* pl = nullptr;
  for (size_t i = w.vecLevels.size(); i-- > 0 && pl == nullptr;)
    if (w.vecLevels[i].ulStart == w.ulParent) pl = &w.vecLevels[i];
  if (pl == nullptr || w.ulParent == stZEMToolVolume.stZEMInfo.ulRootDirSector) return;
  ZEMFile st = stEmptyFile;
  st.ulFileNumber = pl->stEntry.ulFileNumber;
  // The walk's top has no entry of its own here: its first sector carries
  // its number.
  ZEMSector stFirst;
  if (pl == &w.vecLevels.front() && bZEMSectorInStore(&stZEMToolVolume, pl->ulStart)) {
    vZEMReadSector(&stZEMToolVolume, &stFirst, pl->ulStart);
    st.ulFileNumber = stFirst.stHeader.ulFileNumber;
  }
  st.ulStartSector = pl->ulStart;
  st.ulCurrentSector = pl->ulStart;
  st.ulCurrentIndex = 0;
  st.ulDirSector = pl->ulParent;
  stZEMToolVolume.stCurrentDir = st;
}

bool FileNameMetBefore(FileNamesMet* pm, const std::string& sName) {
  if (pm->vecsetLevels.empty()) pm->vecsetLevels.emplace_back();
  return !pm->vecsetLevels.back().insert(sName).second;
}

void FileNamesEnter(FileNamesMet* pm) {
  if (pm->vecsetLevels.empty()) pm->vecsetLevels.emplace_back();
  pm->vecsetLevels.emplace_back();
}

void FileNamesLeave(FileNamesMet* pm) {
  if (!pm->vecsetLevels.empty()) pm->vecsetLevels.pop_back();
}

std::string TreeWalkFault(const TreeWalk& w) {
  std::string sPath = "'" + ShowName(w.sPath) + "'";
  if (w.eLast == WalkStep::Again)
    return sPath + " names a directory reached before by another path: not followed (a damaged volume)";
  std::string sTarget = w.uLoopPath == 0 ? "/" : ShowName(w.sPath.substr(0, w.uLoopPath));
  return sPath + " leads back to '" + sTarget + "', a directory it lies in: a loop, not followed (a damaged volume)";
}

}  // namespace zemtool
