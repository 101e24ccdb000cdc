// zemtool: whole trees and several paths (put, get, rm, rmdir, mv, build,
// reclaim). Files move one at a time through the single-file put and get;
// directories are walked here, in the order of their entries on the volume
// and by name on the host.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "zem.h"
#include "zem_check.h"
#include "zem_reclaim.h"
#include "zem_sim.h"
#include "zem_walk.h"
#include "zem_tree.h"
#include "zem_guard.h"
#include "zemtool.h"

namespace zemtool {

namespace {

/*--------------------------------------------------------------------------
 * Volume side
 *------------------------------------------------------------------------*/

// What a volume path names: the root, a file, a directory, or nothing yet
// in an existing directory.
struct Target {
  std::vector<std::string> vecParts;  // from the root; empty for the root
  bool bSlash = false;              // it names a directory by its form: a trailing separator, "." or ".."
  uint32_t ulParent = ZEM_NONE;     // first sector of the directory holding it
  bool bFile = false, bDir = false;
  uint32_t ulDir = ZEM_NONE;        // the directory's first sector, when bDir
};

// False after an error message when the path is malformed or its parent
// directory is missing.
bool Resolve(const Args& a, const std::string& sPath, Target* pt) {
  VolumePath p;
  if (!ResolvePath(a, sPath, &p)) return false;
  pt->vecParts = p.vecParts;
  pt->bSlash = p.bDirOnly;
  if (pt->vecParts.empty()) {
    pt->bDir = true;
    pt->ulDir = stZEMToolVolume.stZEMInfo.ulRootDirSector;
    return true;
  }
  if (!EnterDirectory(a, pt->vecParts, pt->vecParts.size() - 1)) return false;
  pt->ulParent = stZEMToolVolume.stCurrentDir.ulStartSector;
  const char* pcName = pt->vecParts.back().c_str();
  pt->bFile = !pt->bSlash && stZEMFindFile(&stZEMToolVolume, pt->ulParent, pcName, 0).ulStartSector != ZEM_NONE;
  ZEMFile stDir = stZEMFindFile(&stZEMToolVolume, pt->ulParent, pcName, 1);
  pt->bDir = stDir.ulStartSector != ZEM_NONE;
  pt->ulDir = stDir.ulStartSector;
  return true;
}

std::string Shown(const Target& t) { return ShowPath(t.vecParts, t.vecParts.size()); }

// Why a target names nothing to act on: with a trailing separator, "." or
// "..", a file of that name is no directory; else there is no entry.
std::string NothingThere(const Target& t) {
  bool bFileThere = t.bSlash && !t.vecParts.empty() &&
                    stZEMFindFile(&stZEMToolVolume, t.ulParent, t.vecParts.back().c_str(), 0).ulStartSector != ZEM_NONE;
  return bFileThere ? "'" + Shown(t) + "' is a file, not a directory" : "no file or directory '" + Shown(t) + "'";
}

std::vector<std::string> Child(const std::vector<std::string>& vecParts, const std::string& sName) {
  std::vector<std::string> v = vecParts;
  v.push_back(sName);
  return v;
}

std::string TreeError(uint8_t ucResult) {
  switch (ucResult) {
    case ZEM_TREE_NOT_FOUND: return "not found";
    case ZEM_TREE_NOT_EMPTY: return "directory not empty";
    case ZEM_TREE_BUSY: return "in use";
    case ZEM_TREE_EXISTS: return "a directory of that name exists";
    case ZEM_TREE_INTO_ITSELF: return "a directory cannot move into itself or below itself";
    case ZEM_TREE_BAD_NAME: return "not a name an entry may take";
    case ZEM_TREE_NO_ROOM: return "no room on the volume for the new entry";
    default: return "failed";
  }
}

// The path of the directory that holds what the walk's last step met.
std::string HolderOf(const TreeWalk& w) {
  size_t uLength = w.vecLevels.empty() ? 0 : w.vecLevels.back().uPath;
  return uLength == 0 ? "/" : ShowName(w.sPath.substr(0, uLength));
}

// The first sector of the directory that ulDir's link up (its first
// directory entry "..") names; ZEM_NONE when it has none.
uint32_t LinkUp(uint32_t ulDir) {
  ZEMDirWalk w;
  ZEMDirEntry e;
  vZEMDirLook(&w, ulDir);
  while (bZEMDirNext(&stZEMToolVolume, &w, &e))
    if (e.ucType == SECTOR_DIRECTORY && EntryName(e) == "..") return e.ulStartSector;
  return ZEM_NONE;
}

// The message for a directory entry sPath whose directory's link up names
// another directory than the one that holds the entry: on a damaged volume
// two entries share the directory, and it is the other entry's.
std::string SharedFault(const Args& a, const std::string& sRemoved, const std::string& sPath) {
  std::string sWhat = sPath == sRemoved ? "it" : "'" + ShowName(sPath) + "'";
  return "cannot remove '" + ShowName(sRemoved) + "': " + sWhat +
         " names a directory whose link up leads elsewhere: one shared with another entry (a damaged "
         "volume); nothing removed (zemtool " +
         ImageOptions(a) + " check --repair mends it)";
}

// Why rm -r may not remove the tree below ulDir (sPath), whose entry
// stands in the directory ulParent, as a line for the user: the first loop
// or directory reached twice, a directory "." or ".." besides the link up
// (only a damaged image has one), which leads where no path below sPath
// goes, or else the first directory whose link up names another than the
// one its entry stands in, whose chains another entry holds as well. ""
// when there is none, or when a held signal ended the look.
std::string TreeFault(const Args& a, uint32_t ulParent, uint32_t ulDir, const std::string& sPath) {
  std::string sShared = LinkUp(ulDir) == ulParent ? "" : SharedFault(a, sPath, sPath);
  TreeWalk w;
  TreeWalkBegin(&w, ulDir, sPath);
  for (;;) {
    WalkStep eStep = TreeWalkNext(&w);
    if (eStep == WalkStep::End || eStep == WalkStep::Stopped) return sShared;
    if (eStep != WalkStep::Dir && eStep != WalkStep::Loop && eStep != WalkStep::Again) continue;
    std::string sName = EntryName(w.stEntry);
    if (sName == "." || sName == "..")
      return "cannot remove '" + HolderOf(w) + "': it holds a second directory entry '" + sName +
             "', which leads elsewhere; not followed";
    if (eStep == WalkStep::Dir && sShared.empty() && LinkUp(w.stEntry.ulStartSector) != w.ulParent)
      sShared = SharedFault(a, sPath, w.sPath);
    if (eStep == WalkStep::Dir) {
      TreeWalkEnter(&w);
      continue;
    }
    return "cannot remove '" + ShowName(sPath) + "': " + TreeWalkFault(w) + "; nothing removed (zemtool " +
           ImageOptions(a) + " check --repair mends it)";
  }
}

// Everything below a directory, depth first, then the directory itself
// (named by its parent and its last part). A tree that leads back into
// itself, or out of itself, is left whole: removing through such an entry
// would free chains that entries elsewhere still name, or what the operand
// does not hold. False after an error message.
bool RemoveTree(const Args& a, uint32_t ulParent, const std::vector<std::string>& vecParts, uint32_t ulDir) {
  std::string sPath = RawPath(vecParts);
  std::string sFault = TreeFault(a, ulParent, ulDir, sPath);
  if (!sFault.empty()) {
    Error(a, sFault);
    return false;
  }
  TreeWalk w;
  FileNamesMet stMet;
  TreeWalkBegin(&w, ulDir, sPath);
  for (;;) {
    WalkStep eStep = TreeWalkNext(&w);
    if (eStep == WalkStep::End) return true;
    if (eStep == WalkStep::Stopped) return false;
    if (eStep == WalkStep::Dir) {
      TreeWalkEnter(&w);
      FileNamesEnter(&stMet);
    } else if (eStep == WalkStep::File && w.stEntry.ucType == SECTOR_FILE) {
      // Killed from the entry the walk met; only a name met before in this
      // directory is looked up again, as it always was.
      std::string sName = EntryName(w.stEntry);
      ZEMFile stFile = FileNameMetBefore(&stMet, sName)
                           ? stZEMFindFile(&stZEMToolVolume, w.ulParent, sName.c_str(), 0)
                           : stZEMFileOfEntry(&w.stEntry, w.ulParent, w.ulEntrySector);
      if (!bZEMKillFileRecord(&stZEMToolVolume, &stFile)) {
        Error(a, "cannot remove '" + ShowName(w.sPath) + "'");
        return false;
      }
    } else if (eStep == WalkStep::Leave) {
      FileNamesLeave(&stMet);
      bool bTop = w.vecLevels.empty();
      uint8_t ucResult = bTop ? ucZEMRemoveDir(&stZEMToolVolume, ulParent, vecParts.back().c_str())
                              : ucZEMRemoveDir(&stZEMToolVolume, w.ulParent, EntryName(w.stEntry).c_str());
      if (ucResult != ZEM_TREE_OK) {
        Error(a, "cannot remove '" + ShowName(w.sPath) + "': " + TreeError(ucResult));
        return false;
      }
    }
  }
}

/*--------------------------------------------------------------------------
 * Host side
 *------------------------------------------------------------------------*/

bool HostDir(const std::string& sPath) {
  struct stat st {};
  return stat(sPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Make the host directory sPath unless it is one already; false after an
// error message.
bool MakeHostDir(const Args& a, const std::string& sPath) {
  if (mkdir(sPath.c_str(), 0777) == 0 || (errno == EEXIST && HostDir(sPath))) return true;
  Error(a, "cannot make host directory '" + sPath + "': " + strerror(errno));
  return false;
}

// True, after an error message, when the host path sPath, which a copy
// into a destination directory would write, is a symbolic link: written
// through, it could lead anywhere, outside the destination too. cp(1)
// refuses a directory over one, and so does a copy into a tree here, for
// files as well. *pbMissing, where given, says that sPath does not exist.
bool HostLinkRefused(const Args& a, const std::string& sPath, bool* pbMissing = nullptr) {
  struct stat st {};
  bool bFound = lstat(sPath.c_str(), &st) == 0;
  if (pbMissing != nullptr) *pbMissing = !bFound && errno == ENOENT;
  if (!bFound || !S_ISLNK(st.st_mode)) return false;
  Error(a, "cannot write host path '" + sPath +
               "': it is a symbolic link, which may lead outside the destination; skipped");
  return true;
}

std::string HostJoin(const std::string& sDir, const std::string& sName) {
  return !sDir.empty() && sDir.back() == '/' ? sDir + sName : sDir + "/" + sName;
}

// The last part of a host path, trailing slashes ignored.
std::string HostBase(const std::string& sPath) {
  std::string s = sPath;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  size_t p = s.rfind('/');
  return p == std::string::npos ? s : s.substr(p + 1);
}

// The name a host source takes in a volume directory: its last part, or,
// where that is "." or "..", the name of the directory it stands for, as
// get -r of such a volume path names the copy. "" for the host's root.
std::string HostSourceName(const std::string& sPath) {
  std::string sBase = HostBase(sPath);
  if (sBase != "." && sBase != "..") return sBase == "/" ? "" : sBase;
  char acReal[PATH_MAX];
  return realpath(sPath.c_str(), acReal) == nullptr ? "" : HostBase(acReal) == "/" ? "" : HostBase(acReal);
}

// A host directory tree, read whole before anything is written: files
// and directories by name (byte order), so that a tree always goes in in
// the same order.
struct HostNode {
  std::string sPath, sName;
  bool bDir = false;
  uint64_t ullSize = 0;
  std::vector<HostNode> vecChildren;
};

// Every host directory a read has taken on, by device and inode, with its
// path; those the read is in are marked.
struct HostSeen {
  std::map<std::pair<dev_t, ino_t>, std::pair<std::string, bool>> mapSeen;
};

// Why a host name with a '\' cannot go in: on the volume it separates the
// parts of a path, so no path could name the entry (the mount refuses it
// too).
std::string Backslashed(const std::string& sHostPath) {
  return "'" + sHostPath + "': a volume name cannot hold '\\', which separates the parts of a volume path";
}

// List one host directory into pn's children, by name; a child that is a
// directory taken on already (through a symbolic link or a bind mount) is
// a problem, not a child. Every problem is added to *pvecProblems.
void ReadHostDir(HostNode* pn, HostSeen* pstSeen, std::vector<std::string>* pvecProblems) {
  DIR* d = opendir(pn->sPath.c_str());
  if (d == nullptr) {
    pvecProblems->push_back("cannot read host directory '" + pn->sPath + "': " + strerror(errno));
    return;
  }
  std::vector<std::string> vecNames;
  while (dirent* pe = readdir(d)) {
    std::string s = pe->d_name;
    if (s != "." && s != "..") vecNames.push_back(s);
  }
  closedir(d);
  std::sort(vecNames.begin(), vecNames.end());
  for (const std::string& sName : vecNames) {
    HostNode n;
    n.sPath = HostJoin(pn->sPath, sName);
    n.sName = sName;
    struct stat st {};
    if (stat(n.sPath.c_str(), &st) != 0) {
      pvecProblems->push_back("cannot read host file '" + n.sPath + "': " + strerror(errno));
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      auto [it, bNew] = pstSeen->mapSeen.emplace(std::make_pair(st.st_dev, st.st_ino), std::make_pair(n.sPath, false));
      if (!bNew) {
        const auto& [sSeen, bOnWay] = it->second;
        pvecProblems->push_back("'" + n.sPath + "' " +
                              (bOnWay ? "leads back to '" + sSeen + "', a directory it lies in: a loop"
                                      : "is the directory '" + sSeen + "' again") +
                              ", not followed");
        continue;
      }
    }
    if (sName.size() > ZEM_NAME_MAX)
      pvecProblems->push_back(NameTooLong(sName, n.sPath));
    if (sName.find('\\') != std::string::npos) {
      pvecProblems->push_back(Backslashed(n.sPath));
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      n.bDir = true;
    } else if (S_ISREG(st.st_mode)) {
      n.ullSize = static_cast<uint64_t>(st.st_size);
    } else {
      pvecProblems->push_back("'" + n.sPath + "' is neither a file nor a directory");
      continue;
    }
    pn->vecChildren.push_back(std::move(n));
  }
}

// The on-the-way mark of the host directory sPath.
void MarkOnWay(HostSeen* pstSeen, const std::string& sPath, bool bOnWay) {
  struct stat st {};
  if (stat(sPath.c_str(), &st) != 0) return;
  auto it = pstSeen->mapSeen.emplace(std::make_pair(st.st_dev, st.st_ino), std::make_pair(sPath, bOnWay)).first;
  it->second.second = bOnWay;
}

// Read the tree under sPath, depth first without recursion, each host
// directory once; every problem (unreadable, not a file or directory, a
// name too long for ZEM, a directory reached again) is added to
// *pvecProblems.
void ReadHostTree(HostNode* pstRoot, std::vector<std::string>* pvecProblems) {
  HostSeen stSeen;
  struct Level {
    HostNode* pn;
    size_t uNext;  // the child to go on with
  };
  MarkOnWay(&stSeen, pstRoot->sPath, true);
  ReadHostDir(pstRoot, &stSeen, pvecProblems);
  std::vector<Level> vecLevels{{pstRoot, 0}};
  while (!vecLevels.empty()) {
    Level& l = vecLevels.back();
    if (l.uNext == l.pn->vecChildren.size()) {
      MarkOnWay(&stSeen, l.pn->sPath, false);
      vecLevels.pop_back();
      continue;
    }
    HostNode* pc = &l.pn->vecChildren[l.uNext++];
    if (!pc->bDir) continue;
    MarkOnWay(&stSeen, pc->sPath, true);
    ReadHostDir(pc, &stSeen, pvecProblems);
    vecLevels.push_back(Level{pc, 0});
  }
}

// A source of put or build: a host file, or a directory and, when its tree
// is to go in, the tree read whole with every problem found in it.
struct HostSource {
  bool bDir = false;
  HostNode stTree;
  std::vector<std::string> vecProblems;
};

// Look at sPath, and read its tree when it is a directory and bTree.
HostSource ReadSource(const std::string& sPath, bool bTree) {
  HostSource src;
  src.bDir = sPath != "-" && HostDir(sPath);
  src.stTree.sPath = sPath;
  if (src.bDir && bTree) ReadHostTree(&src.stTree, &src.vecProblems);
  return src;
}

// Report the problems found in a source's tree; false when there was one.
bool ReportProblems(const Args& a, const HostSource& src) {
  for (const std::string& s : src.vecProblems) Error(a, s);
  return src.vecProblems.empty();
}

// A name in the tree below n that no ZEM entry can hold; without
// recursion, as deep trees are walked here.
bool LongNameIn(const HostNode& n) {
  std::vector<const HostNode*> vecTodo{&n};
  while (!vecTodo.empty()) {
    const HostNode* pn = vecTodo.back();
    vecTodo.pop_back();
    for (const HostNode& c : pn->vecChildren) {
      if (c.sName.size() > ZEM_NAME_MAX) return true;
      if (c.bDir) vecTodo.push_back(&c);
    }
  }
  return false;
}

void CountTree(const HostNode& n, uint64_t* pullFiles, uint64_t* pullBytes) {
  for (const HostNode& c : n.vecChildren) {
    if (c.bDir) CountTree(c, pullFiles, pullBytes);
    else ++*pullFiles, *pullBytes += c.ullSize;
  }
}

/*--------------------------------------------------------------------------
 * put
 *------------------------------------------------------------------------*/

// Put one host file at vecParts; the status.
// Set once the one line that tells of a held signal is out: the file in
// flight says it, or the tree copy does where the signal came between files.
bool bZEMStopTold = false;

int PutOne(const Args& a, const std::string& sHost, const std::vector<std::string>& vecParts) {
  int iStatus = PutHostFile(a, sHost, vecParts);
  // A file stopped by the signal has told so and left nothing.
  if (iStatus != EXIT_OK && bZEMGuardStopping()) bZEMStopTold = true;
  ProgressFile();
  return iStatus;
}

// A held signal stops a tree copy before its next file or directory, with
// one line; the files copied before it stay. True when it has.
bool PutStopped(const Args& a) {
  if (!bZEMGuardStopping()) return false;
  if (!bZEMStopTold) Error(a, "interrupted; the files copied before stay");
  bZEMStopTold = true;
  return true;
}

// Make the directory vecParts (its parent exists) unless it is there, for
// the host directory sHost. A file of that name stays, and no directory
// goes beside it, as cp -r refuses.
bool MakeDir(const Args& a, const std::vector<std::string>& vecParts, const std::string& sHost) {
  if (!EnterDirectory(a, vecParts, vecParts.size() - 1)) return false;
  const char* pcName = vecParts.back().c_str();
  if (stZEMFindFile(&stZEMToolVolume, stZEMToolVolume.stCurrentDir.ulStartSector, pcName, 1).ulStartSector != ZEM_NONE) return true;
  if (stZEMFindFile(&stZEMToolVolume, stZEMToolVolume.stCurrentDir.ulStartSector, pcName, 0).ulStartSector != ZEM_NONE) {
    Error(a, "cannot overwrite non-directory '" + ShowPath(vecParts, vecParts.size()) + "' with directory '" + sHost + "'");
    return false;
  }
  if (bZEMMkDir(&stZEMToolVolume, pcName)) return true;
  Error(a, "no room on the volume for directory '" + ShowPath(vecParts, vecParts.size()) + "'");
  return false;
}

// A host tree into the volume directory vecParts, which exists: depth first
// without recursion, the volume path in hand one vector of parts, grown
// and cut back as the walk goes down and up, so memory grows with the
// depth and not with its square.
int PutTree(const Args& a, const HostNode& n, std::vector<std::string> vecParts) {
  struct Level {
    const HostNode* pn;
    size_t uNext;  // the child to go on with
  };
  int iStatus = EXIT_OK;
  std::vector<Level> vecLevels{{&n, 0}};
  while (!vecLevels.empty()) {
    Level& l = vecLevels.back();
    if (l.uNext == l.pn->vecChildren.size()) {
      vecLevels.pop_back();
      if (!vecLevels.empty()) vecParts.pop_back();  // the part of the directory just done
      continue;
    }
    if (PutStopped(a)) return EXIT_FAILED;
    const HostNode& c = l.pn->vecChildren[l.uNext++];
    if (c.sName.size() > ZEM_NAME_MAX) continue;  // reported already
    vecParts.push_back(c.sName);
    if (c.bDir && MakeDir(a, vecParts, c.sPath)) {
      vecLevels.push_back({&c, 0});
      continue;
    }
    iStatus = std::max(iStatus, c.bDir ? EXIT_FAILED : PutOne(a, c.sPath, vecParts));
    vecParts.pop_back();
  }
  return iStatus;
}

// One source of put into vecDest: a file there under vecDest's last name, or
// a tree (read already) below the directory vecDest.
int PutSource(const Args& a, const HostSource& src, const std::vector<std::string>& vecDest) {
  const std::string& sHost = src.stTree.sPath;
  if (!src.bDir) return PutOne(a, sHost, vecDest);
  if (!a.Has("-r")) {
    Error(a, "'" + sHost + "' is a directory (-r copies trees)");
    return EXIT_FAILED;
  }
  bool bRead = ReportProblems(a, src);
  if (!vecDest.empty() && !MakeDir(a, vecDest, sHost)) return EXIT_FAILED;
  return std::max(PutTree(a, src.stTree, vecDest), bRead ? EXIT_OK : EXIT_FAILED);
}

/*--------------------------------------------------------------------------
 * get
 *------------------------------------------------------------------------*/

// A name that would reach outside the host directory it is written in.
bool HostUnsafe(const std::string& sName) {
  return sName.empty() || sName == "." || sName == ".." || sName.find('/') != std::string::npos;
}

// A volume directory's tree into the host directory sHost, which exists.
// The host path of each directory the walk is in is kept by its length.
int GetTree(const Args& a, const std::vector<std::string>& vecParts, uint32_t ulDir, const std::string& sHost) {
  int iStatus = EXIT_OK;
  std::string sHostPath = sHost;
  std::vector<size_t> vecuHostLength{sHost.size()};
  TreeWalk w;
  FileNamesMet stMet;
  TreeWalkBegin(&w, ulDir, RawPath(vecParts));
  if (DamageSaid(a, RawPath(vecParts))) iStatus = EXIT_FAILED;
  for (;;) {
    WalkStep eStep = TreeWalkNext(&w);
    if (eStep == WalkStep::End) return iStatus;
    if (eStep == WalkStep::Stopped) return EXIT_FAILED;
    if (eStep == WalkStep::Leave) {
      vecuHostLength.pop_back();
      FileNamesLeave(&stMet);
      continue;
    }
    sHostPath.resize(vecuHostLength.back());
    std::string sName = EntryName(w.stEntry);
    if (eStep == WalkStep::Loop || eStep == WalkStep::Again) {
      Error(a, TreeWalkFault(w));
      iStatus = EXIT_FAILED;
      continue;
    }
    // A directory, or a slot of no kind that check flags (a file's whose
    // type byte is damaged, say): what it holds is not all copied.
    if (eStep != WalkStep::File || w.stEntry.ucType != SECTOR_FILE)
      if (DamageSaid(a, w.sPath)) iStatus = EXIT_FAILED;
    if (eStep == WalkStep::File && w.stEntry.ucType != SECTOR_FILE) continue;
    if (HostUnsafe(sName)) {
      // Named with its directory: the path of an empty name reads as the
      // directory's own.
      Error(a, "'" + ShowName(sName) + "' in " + HolderOf(w) + ": not a name a host file may take; skipped");
      iStatus = EXIT_FAILED;
      continue;
    }
    sHostPath = HostJoin(sHostPath, sName);
    bool bHostMissing = false;
    if (HostLinkRefused(a, sHostPath, &bHostMissing)) {
      iStatus = EXIT_FAILED;
      continue;
    }
    if (eStep == WalkStep::File) {
      TreeWalkCurrent(w);
      // The file is read from the entry the walk met; only a name met
      // before in this directory is looked up again, as it always was.
      int iGot = FileNameMetBefore(&stMet, sName)
                     ? GetCurrentFile(a, w.sPath, sName, sHostPath)
                     : GetFoundFile(a, w.sPath, sName, stZEMFileOfEntry(&w.stEntry, w.ulParent, w.ulEntrySector),
                                    sHostPath, bHostMissing);
      iStatus = std::max(iStatus, iGot);
      ProgressFile();
      continue;
    }
    if (!MakeHostDir(a, sHostPath)) {
      iStatus = EXIT_FAILED;
      continue;
    }
    TreeWalkEnter(&w);
    FileNamesEnter(&stMet);
    vecuHostLength.push_back(sHostPath.size());
  }
}

void CountVolTree(uint32_t ulDir, uint64_t* pullFiles, uint64_t* pullBytes) {
  TreeWalk w;
  TreeWalkBegin(&w, ulDir, "/");
  for (WalkStep eStep; (eStep = TreeWalkNext(&w)) != WalkStep::End && eStep != WalkStep::Stopped;) {
    if (eStep == WalkStep::Dir) TreeWalkEnter(&w);
    else if (eStep == WalkStep::File && w.stEntry.ucType == SECTOR_FILE) ++*pullFiles, *pullBytes += w.stEntry.ulLength;
  }
}

/*--------------------------------------------------------------------------
 * build
 *------------------------------------------------------------------------*/

// Sectors and file numbers a tree takes on a volume: each file its chain
// (one sector when empty), each directory its chain of 15 slots a sector
// (its ".." included) and a number.
void Needs(const HostNode& n, bool bRoot, uint64_t* pullSectors, uint64_t* pullNumbers) {
  uint64_t ullSlots = n.vecChildren.size() + (bRoot ? 0 : 1);
  *pullSectors += std::max<uint64_t>(1, (ullSlots + ZEM_DIR_ENTRIES - 1) / ZEM_DIR_ENTRIES);
  for (const HostNode& c : n.vecChildren) {
    ++*pullNumbers;
    if (c.bDir) Needs(c, false, pullSectors, pullNumbers);
    else *pullSectors += std::max<uint64_t>(1, (c.ullSize + ZEM_PAYLOAD_SIZE - 1) / ZEM_PAYLOAD_SIZE);
  }
}

}  // namespace

/*==========================================================================
 * Commands
 *========================================================================*/

int RunRm(const Args& a) {
  if (!OpenImage(a, true, true)) return EXIT_FAILED;
  int iStatus = EXIT_OK;
  for (const std::string& sPath : a.vecArgs) {
    Target t;
    if (EndsInDot(sPath)) {
      Error(a, DotRefusal(sPath));
      iStatus = EXIT_FAILED;
    } else if (!Resolve(a, sPath, &t)) {
      iStatus = EXIT_FAILED;
    } else if (t.vecParts.empty()) {
      Error(a, "the root directory cannot be removed");
      iStatus = EXIT_FAILED;
    } else if (t.bFile) {
      if (!bZEMKillFile(&stZEMToolVolume, t.vecParts.back().c_str())) iStatus = EXIT_FAILED;
    } else if (!t.bDir) {
      Error(a, NothingThere(t));
      iStatus = EXIT_FAILED;
    } else if (!a.Has("-r")) {
      Error(a, "'" + Shown(t) + "' is a directory (-r removes it with everything in it)");
      iStatus = EXIT_FAILED;
    } else if (!RemoveTree(a, t.ulParent, t.vecParts, t.ulDir)) {
      iStatus = EXIT_FAILED;
    }
  }
  return iStatus;
}

int RunRmdir(const Args& a) {
  if (!OpenImage(a, true, true)) return EXIT_FAILED;
  int iStatus = EXIT_OK;
  for (const std::string& sPath : a.vecArgs) {
    Target t;
    if (EndsInDot(sPath)) {
      Error(a, DotRefusal(sPath));
      iStatus = EXIT_FAILED;
      continue;
    }
    if (!Resolve(a, sPath, &t)) {
      iStatus = EXIT_FAILED;
      continue;
    }
    // An entry that is not the directory's own would free a chain the
    // directory's own entry still names.
    if (t.bDir && !t.vecParts.empty() && LinkUp(t.ulDir) != t.ulParent) {
      Error(a, SharedFault(a, RawPath(t.vecParts), RawPath(t.vecParts)));
      iStatus = EXIT_FAILED;
      continue;
    }
    uint8_t ucResult = ZEM_TREE_BUSY;
    if (!t.vecParts.empty()) ucResult = ucZEMRemoveDir(&stZEMToolVolume, t.ulParent, t.vecParts.back().c_str());
    if (ucResult == ZEM_TREE_OK) continue;
    if (t.vecParts.empty()) Error(a, "the root directory cannot be removed");
    else if (!t.bDir) Error(a, "no directory '" + Shown(t) + "'");
    else Error(a, "cannot remove '" + Shown(t) + "': " + TreeError(ucResult));
    iStatus = EXIT_FAILED;
  }
  return iStatus;
}

int RunMv(const Args& a) {
  if (!OpenImage(a, true, true)) return EXIT_FAILED;
  // Only the source is refused: a destination "." or ".." is the directory
  // it names, which takes the source under its own name.
  if (EndsInDot(a.vecArgs[0])) {
    Error(a, DotRefusal(a.vecArgs[0]));
    return EXIT_FAILED;
  }
  Target src, dst;
  if (!Resolve(a, a.vecArgs[0], &src) || !Resolve(a, a.vecArgs[1], &dst)) return EXIT_FAILED;
  if (src.vecParts.empty()) {
    Error(a, "the root directory cannot be moved");
    return EXIT_FAILED;
  }
  if (!src.bFile && !src.bDir) {
    Error(a, NothingThere(src));
    return EXIT_FAILED;
  }
  bool bDir = !src.bFile;  // a file and a directory of one name: the file, unless the path ends with /
  // Into an existing directory under the source's own name, else to the
  // new name in the destination's directory.
  uint32_t ulTo = dst.ulParent;
  std::string sName = dst.vecParts.empty() ? "" : dst.vecParts.back();
  std::vector<std::string> vecShown = dst.vecParts;
  if (dst.bDir || dst.bSlash) {
    if (!dst.bDir) {
      Error(a, "no directory '" + Shown(dst) + "'");
      return EXIT_FAILED;
    }
    ulTo = dst.ulDir;
    sName = src.vecParts.back();
    vecShown.push_back(sName);
  } else if (bDir && dst.bFile) {
    Error(a, "cannot overwrite non-directory '" + Shown(dst) + "' with directory '" + Shown(src) + "'");
    return EXIT_FAILED;
  }
  // The name taken by the other kind: nothing moves, as mv(1) refuses. The
  // console allows both kinds under one name; zemtool makes no new pair.
  if (stZEMFindFile(&stZEMToolVolume, ulTo, sName.c_str(), bDir ? 0 : 1).ulStartSector != ZEM_NONE &&
      stZEMFindFile(&stZEMToolVolume, ulTo, sName.c_str(), bDir ? 1 : 0).ulStartSector == ZEM_NONE) {
    std::string sTo = ShowPath(vecShown, vecShown.size());
    Error(a, bDir ? "cannot overwrite non-directory '" + sTo + "' with directory '" + Shown(src) + "'"
                  : "cannot overwrite directory '" + sTo + "' with non-directory");
    return EXIT_FAILED;
  }
  uint8_t ucResult = ucZEMMove(&stZEMToolVolume, src.ulParent, src.vecParts.back().c_str(), bDir, ulTo, sName.c_str());
  if (ucResult == ZEM_TREE_OK) return EXIT_OK;
  Error(a, "cannot move '" + Shown(src) + "' to '" + ShowPath(vecShown, vecShown.size()) + "': " + TreeError(ucResult));
  return EXIT_FAILED;
}

int RunPut(const Args& a) {
  std::vector<std::string> vecSources(a.vecArgs.begin(), a.vecArgs.end() - 1);
  if (!OpenImage(a, true, true)) return EXIT_FAILED;
  Target dst;
  if (!Resolve(a, a.vecArgs.back(), &dst)) return EXIT_FAILED;
  bool bInto = dst.bDir || dst.bSlash || vecSources.size() > 1;
  if (bInto && !dst.bDir) {
    Error(a, "no directory '" + Shown(dst) + "'");
    return EXIT_FAILED;
  }
  // Every tree is read once, before anything is written: its measure sets
  // the progress, and its problems are told when its turn comes.
  uint64_t ullFiles = 0, ullBytes = 0;
  std::vector<HostSource> vecRead;
  for (const std::string& s : vecSources) {
    // A source with no name to take is refused below, unread.
    bool bRead = !bInto || !HostSourceName(s).empty();
    vecRead.push_back(bRead ? ReadSource(s, a.Has("-r")) : HostSource{});
    if (vecRead.back().bDir && a.Has("-r")) CountTree(vecRead.back().stTree, &ullFiles, &ullBytes);
    else ++ullFiles;
  }
  // A name the volume cannot hold anywhere in what is given: every bad path
  // is named, and nothing is written, as build does.
  bool bLongName = false;
  for (size_t i = 0; i < vecSources.size(); ++i)
    bLongName = bLongName || (bInto && vecSources[i] != "-" && HostBase(vecSources[i]).size() > ZEM_NAME_MAX) ||
                (vecRead[i].bDir && a.Has("-r") && LongNameIn(vecRead[i].stTree));
  if (bLongName) {
    for (size_t i = 0; i < vecSources.size(); ++i) {
      if (bInto && vecSources[i] != "-" && HostBase(vecSources[i]).size() > ZEM_NAME_MAX)
        Error(a, NameTooLong(HostBase(vecSources[i])));
      if (vecRead[i].bDir && a.Has("-r")) (void)ReportProblems(a, vecRead[i]);
    }
    Error(a, "nothing written");
    return EXIT_FAILED;
  }
  ProgressBegin(ullFiles, ullBytes);
  int iStatus = EXIT_OK;
  for (size_t i = 0; i < vecSources.size(); ++i) {
    const std::string& s = vecSources[i];
    if (PutStopped(a)) {
      iStatus = EXIT_FAILED;
      break;
    }
    if (bInto && s == "-") {
      Error(a, "standard input needs a file name: give PATH, not a directory");
      iStatus = EXIT_FAILED;
      continue;
    }
    if (!bInto && dst.vecParts.empty()) {
      Error(a, "'/' names no file");
      iStatus = EXIT_FAILED;
      continue;
    }
    std::string sName = HostSourceName(s);
    std::vector<std::string> vecDest = bInto ? Child(dst.vecParts, sName) : dst.vecParts;
    if (bInto && sName.empty()) {
      Error(a, "'" + s + "' has no name to take in '" + Shown(dst) + "': give the volume path it goes to");
      iStatus = EXIT_FAILED;
      continue;
    }
    if (bInto && sName.find('\\') != std::string::npos) {
      Error(a, Backslashed(s));
      iStatus = EXIT_FAILED;
      continue;
    }
    if (bInto && sName.size() > ZEM_NAME_MAX) {
      Error(a, NameTooLong(sName));
      iStatus = EXIT_FAILED;
      continue;
    }
    iStatus = std::max(iStatus, PutSource(a, vecRead[i], vecDest));
  }
  ProgressEnd();
  return iStatus;
}

int RunGet(const Args& a) {
  std::vector<std::string> vecPaths(a.vecArgs.begin(), a.vecArgs.end() - 1);
  const std::string& sHostDest = a.vecArgs.back();
  if (!OpenImage(a, false, true)) return EXIT_FAILED;
  bool bInto = vecPaths.size() > 1 || (!sHostDest.empty() && sHostDest.back() == '/') ||
               (sHostDest != "-" && HostDir(sHostDest));
  if (bInto && !HostDir(sHostDest)) {
    Error(a, "no host directory '" + sHostDest + "'");
    return EXIT_FAILED;
  }
  std::vector<Target> vecTargets;
  uint64_t ullFiles = 0, ullBytes = 0;
  int iStatus = EXIT_OK;
  for (const std::string& sPath : vecPaths) {
    Target t;
    if (!Resolve(a, sPath, &t)) {
      iStatus = EXIT_FAILED;
      continue;
    }
    if (t.bFile) ++ullFiles;
    else if (t.bDir && a.Has("-r")) CountVolTree(t.ulDir, &ullFiles, &ullBytes);
    vecTargets.push_back(t);
  }
  ProgressBegin(ullFiles, ullBytes);
  for (const Target& t : vecTargets) {
    std::string sName = t.vecParts.empty() ? "" : t.vecParts.back();
    std::string sHost = bInto && !sName.empty() ? HostJoin(sHostDest, sName) : sHostDest;
    if (bInto && !sName.empty() && (t.bFile || (t.bDir && a.Has("-r"))) && HostLinkRefused(a, sHost)) {
      iStatus = EXIT_FAILED;
      continue;
    }
    if (t.bFile) {
      iStatus = std::max(iStatus, GetOpenFile(a, t.vecParts, sHost));
      ProgressFile();
      continue;
    }
    if (!t.bDir) {
      Error(a, NothingThere(t));
      iStatus = EXIT_FAILED;
    } else if (!a.Has("-r")) {
      Error(a, "'" + Shown(t) + "' is a directory (-r copies trees)");
      iStatus = EXIT_FAILED;
    } else if (sHost == "-") {
      Error(a, "a directory cannot go to standard output");
      iStatus = EXIT_FAILED;
    } else if (!MakeHostDir(a, sHost)) {
      iStatus = EXIT_FAILED;
    } else {
      iStatus = std::max(iStatus, GetTree(a, t.vecParts, t.ulDir, sHost));
    }
  }
  ProgressEnd();
  return iStatus;
}

int RunReclaim(const Args& a) {
  if (!OpenImage(a, true, true)) return EXIT_FAILED;
  uint32_t n = ulZEMReclaimFileNumbers(&stZEMToolVolume, 1);
  printf("%s: %u file number%s given back\n", a.sImage.c_str(), n, n == 1 ? "" : "s");
  return EXIT_OK;
}

// build: the tree read and measured first, then written to a volume in
// memory, and only a whole volume goes to the image.
int BuildTree(const Args& a, uint32_t ulSectors, uint32_t ulFiles, const std::string& sHostDir,
              std::vector<uint8_t>* pvecImage) {
  if (!HostDir(sHostDir)) {
    Error(a, "no host directory '" + sHostDir + "'");
    return EXIT_FAILED;
  }
  HostSource src;
  src.stTree.sPath = sHostDir;
  ReadHostTree(&src.stTree, &src.vecProblems);
  const HostNode& n = src.stTree;
  if (!ReportProblems(a, src)) {
    Error(a, "nothing built");
    return EXIT_FAILED;
  }
  uint32_t ulTables = ulFiles / ZEM_FFN_PER_SECTOR + 1;
  uint64_t ullSectors = 0, ullNumbers = 0;
  Needs(n, true, &ullSectors, &ullNumbers);
  uint64_t ullHave = ulSectors - 1 - ulTables;  // the root's sector counts among the needs
  uint64_t ullNumbersHave = static_cast<uint64_t>(ulTables) * ZEM_FFN_PER_SECTOR - 1;
  if (ullSectors > ullHave || ullNumbers > ullNumbersHave) {
    std::string s = "the tree does not fit: it needs " + std::to_string(ullSectors) + " sectors and " +
                    std::to_string(ullNumbers) + " file numbers, the image has " + std::to_string(ullHave) +
                    " and " + std::to_string(ullNumbersHave);
    if (ullSectors > ullHave)
      s += "; " + std::to_string(ullSectors - ullHave) + " sectors (" +
           std::to_string((ullSectors - ullHave) * ZEM_SECTOR_SIZE) + " bytes) missing";
    if (ullNumbers > ullNumbersHave) s += "; " + std::to_string(ullNumbers - ullNumbersHave) + " file numbers missing";
    Error(a, s + "; nothing built");
    return EXIT_FAILED;
  }
  pvecImage->assign(static_cast<size_t>(ulSectors) * ZEM_SECTOR_SIZE, ZEM_ERASED);
  bZEMSimOpenRam(&stZEMToolStore, pvecImage->data(), ulSectors);
  FormatOpenStore(ulSectors, ulFiles);
  vZEMMountFS(&stZEMToolVolume, &stZEMToolStore);
  uint64_t ullFiles = 0, ullBytes = 0;
  CountTree(n, &ullFiles, &ullBytes);
  ProgressBegin(ullFiles, ullBytes);
  int iStatus = PutTree(a, n, {});
  ProgressEnd();
  vZEMSimCloseMemory(&stZEMToolStore);
  if (iStatus != EXIT_OK) Error(a, "nothing built");
  return iStatus;
}

}  // namespace zemtool
