// zemtool: cp, a file or a tree from one image to another. The source is
// the tool's volume, mounted as every command mounts it, under a shared
// lock; the destination is a second store and volume of cp's own, under an
// exclusive lock, so that both are held for the whole copy. When both
// operands name one image file, it is opened once, exclusively, and both
// sides are that one volume.
#include <algorithm>
#include <cstring>

#include "zem.h"
#include "zem_guard.h"
#include "zem_sim.h"
#include "zem_walk.h"
#include "zemtool.h"

namespace zemtool {

namespace {

// Bytes moved per file-system call, as put and get move them.
constexpr uint32_t CP_CHUNK = 1024;

// One side of the copy: its operand's image, its path, and its volume.
struct CopySide {
  Args stArgs;                  // the command's arguments with sImage this side's image, for messages
  std::string sPath;            // the volume path, from its first '/'
  ZEMVolume* pstVol = nullptr;  // the volume it is on
};

// The state of one cp: its two sides.
struct Copy {
  CopySide stFrom;
  CopySide stTo;
  bool bSame = false;  // both operands name one image file: one volume for both
};

// Split IMAGE:/PATH at its first ":/": the image is all before it, so an
// image path may hold a ':' but not ":/".
bool SplitOperand(const std::string& sOperand, std::string* psImage, std::string* psPath) {
  size_t u = sOperand.find(":/");
  if (u == std::string::npos || u == 0) return false;
  *psImage = sOperand.substr(0, u);
  *psPath = sOperand.substr(u + 1);
  return true;
}

// A path of one side for messages: "IMAGE:/a/b".
std::string Shown(const CopySide& s, const std::vector<std::string>& vecParts) {
  return s.stArgs.sImage + ":" + ShowPath(vecParts, vecParts.size());
}

// A name that no volume path names (empty, ".", "..", or holding a
// separator): a crafted source may hold one; the copy does not make it.
bool NoPathName(const std::string& sName) {
  return sName.empty() || sName == "." || sName == ".." || sName.find_first_of("/\\") != std::string::npos;
}

// What a path of one side names, its parent directory made current.
struct CopyTarget {
  std::vector<std::string> vecParts;  // from the root; empty for the root
  bool bSlash = false;                // it names a directory by its form
  bool bFile = false, bDir = false;
  uint32_t ulStart = ZEM_NONE;  // the directory's (else the file's) first sector
};

// Make the directory of the first uCount parts current on the side's volume;
// false after a message naming the missing part.
bool EnterOn(const CopySide& s, const std::vector<std::string>& vecParts, size_t uCount) {
  vZEMRootDir(s.pstVol);
  for (size_t i = 0; i < uCount; ++i) {
    if (bZEMCdDir(s.pstVol, vecParts[i].c_str())) continue;
    Error(s.stArgs,
          "no directory '" + ShowName(vecParts[i]) + "' in " + Shown(s, {vecParts.begin(), vecParts.begin() + i}));
    return false;
  }
  return true;
}

// Resolve the side's path as every command resolves its own; false after a
// message when it is malformed or its parent directory is missing.
bool ResolveSide(const CopySide& s, CopyTarget* pt) {
  VolumePath p;
  std::string sError;
  if (ResolveVolumePath(s.pstVol, s.sPath, true, &p, &sError) != PATH_OK) {
    Error(s.stArgs, s.stArgs.sImage + ": " + sError);
    return false;
  }
  pt->vecParts = p.vecParts;
  pt->bSlash = p.bDirOnly;
  if (pt->vecParts.empty()) {
    pt->bDir = true;
    pt->ulStart = ulZEMGetRootDirSector(s.pstVol);
    return true;
  }
  if (!EnterOn(s, pt->vecParts, pt->vecParts.size() - 1)) return false;
  uint32_t ulParent = s.pstVol->stCurrentDir.ulStartSector;
  const char* pcName = pt->vecParts.back().c_str();
  ZEMFile stDir = stZEMFindFile(s.pstVol, ulParent, pcName, 1);
  ZEMFile stFile = stZEMFindFile(s.pstVol, ulParent, pcName, 0);
  pt->bDir = stDir.ulStartSector != ZEM_NONE;
  pt->bFile = !pt->bSlash && stFile.ulStartSector != ZEM_NONE;
  pt->ulStart = pt->bDir ? stDir.ulStartSector : stFile.ulStartSector;
  return true;
}

// The open source file (handle ucIn) into a new chain under vecParts of the
// destination, whose parent is current there: a file of that name is
// replaced whole as put -o replaces it (the old file stays until the new
// one is complete), a new one appears only once whole. A directory of that
// name is refused, as cp(1) refuses it.
int CopyOpenFile(Copy* pc, uint8_t ucIn, const std::vector<std::string>& vecParts, uint32_t ulSourceStart,
                 const std::string& sSourceShown) {
  const CopySide& to = pc->stTo;
  ZEMVolume* pstTo = to.pstVol;
  ZEMVolume* pstFrom = pc->stFrom.pstVol;
  const std::string& sName = vecParts.back();
  std::string sShown = Shown(to, vecParts);
  uint32_t ulHere = pstTo->stCurrentDir.ulStartSector;
  ZEMFile stOld = stZEMFindFile(pstTo, ulHere, sName.c_str(), 0);
  bool bReplace = stOld.ulStartSector != ZEM_NONE;
  if (!bReplace && stZEMFindFile(pstTo, ulHere, sName.c_str(), 1).ulStartSector != ZEM_NONE) {
    Error(to.stArgs, "cannot overwrite directory '" + sShown + "' with non-directory");
    return EXIT_FAILED;
  }
  if (pc->bSame && bReplace && stOld.ulStartSector == ulSourceStart) {
    Error(to.stArgs, "'" + sSourceShown + "' and '" + sShown + "' are the same file");
    return EXIT_FAILED;
  }
  uint32_t ulLength = ulZEMFileLength(pstFrom, ucIn);
  const char* pcLeft = bReplace ? "the old file stays as it was" : "nothing left behind";
  // A file that cannot fit is refused before it takes a file number or a
  // sector: the destination stays byte for byte.
  uint64_t ullSectors = (uint64_t{ulLength} + ZEM_PAYLOAD_SIZE - 1) / ZEM_PAYLOAD_SIZE;
  uint8_t ucOut = ZEM_NO_HANDLE;
  if (bZEMFreeSectorsAtLeast(pstTo, ullSectors))
    ucOut = bReplace ? ucZEMReplaceBegin(pstTo, sName.c_str()) : ucZEMCreateBegin(pstTo, sName.c_str());
  bool bFits = ucOut != ZEM_NO_HANDLE;
  ZEMResult resWrite = ZEM_OK;
  vZEMSeekBegin(pstFrom, ucIn);
  uint8_t aucChunk[CP_CHUNK];
  for (uint32_t ulDone = 0; bFits && ulDone < ulLength && !bZEMGuardStopping();) {
    uint16_t uiCount = static_cast<uint16_t>(std::min(CP_CHUNK, ulLength - ulDone));
    vZEMReadFile(pstFrom, ucIn, aucChunk, uiCount);
    resWrite = resZEMWriteFile(pstTo, ucOut, aucChunk, uiCount);
    ulDone += uiCount;
    bFits = resWrite == ZEM_OK;
    ProgressBytes(uiCount);
  }
  if (bFits && !bZEMGuardStopping() && bZEMReplaceCommit(pstTo, ucOut)) return EXIT_OK;
  if (ucOut != ZEM_NO_HANDLE) vZEMReplaceAbort(pstTo, ucOut);
  if (bZEMGuardStopping()) {
    Error(to.stArgs, std::string("interrupted; ") + pcLeft);
    return EXIT_FAILED;
  }
  // As put says it: the host failed the image's write, no room is not why.
  if (bZEMStoreRefused(resWrite)) {
    Error(to.stArgs, "'" + sShown + "' cannot be written: the image refused a write (zemtool check tells what it left)");
    return EXIT_FAILED;
  }
  std::string sCause = NoRoomCause(pstTo);
  if (!sCause.empty()) Error(to.stArgs, "'" + sShown + "' cannot be written: " + sCause + "; " + pcLeft);
  else
    Error(to.stArgs, "'" + sShown + "' (" + std::to_string(ulLength) + " bytes) does not fit on the volume" +
                         (bReplace ? " beside the old file" : "") + "; " + pcLeft);
  return EXIT_FAILED;
}

// The file sName of the source's current directory (sRawPath "/a/f") to
// vecDest: refused, naming the finding, when check flags it, as get
// refuses it.
int CopyFile(Copy* pc, const std::string& sRawPath, const std::string& sName, const std::vector<std::string>& vecDest) {
  const CopySide& from = pc->stFrom;
  if (DamageSaid(from.stArgs, sRawPath)) return EXIT_FAILED;
  uint32_t ulStart =
      stZEMFindFile(from.pstVol, from.pstVol->stCurrentDir.ulStartSector, sName.c_str(), 0).ulStartSector;
  uint8_t ucIn = ucZEMOpenFile(from.pstVol, sName.c_str());
  std::string sSourceShown = from.stArgs.sImage + ":" + ShowName(sRawPath);
  if (ucIn == ZEM_NO_HANDLE) {
    Error(from.stArgs, "no file '" + sSourceShown + "'");
    return EXIT_FAILED;
  }
  int iStatus = EXIT_FAILED;
  if (EnterOn(pc->stTo, vecDest, vecDest.size() - 1)) iStatus = CopyOpenFile(pc, ucIn, vecDest, ulStart, sSourceShown);
  vZEMCloseFile(from.pstVol, ucIn);
  ProgressFile();
  return iStatus;
}

// Make the destination directory vecParts (its parent exists) unless it is
// there; a file of that name stays, as cp -r leaves it.
bool MakeDestDir(Copy* pc, const std::vector<std::string>& vecParts, const std::string& sSourceShown) {
  const CopySide& to = pc->stTo;
  if (vecParts.empty()) return true;
  if (!EnterOn(to, vecParts, vecParts.size() - 1)) return false;
  uint32_t ulHere = to.pstVol->stCurrentDir.ulStartSector;
  const char* pcName = vecParts.back().c_str();
  if (stZEMFindFile(to.pstVol, ulHere, pcName, 1).ulStartSector != ZEM_NONE) return true;
  if (stZEMFindFile(to.pstVol, ulHere, pcName, 0).ulStartSector != ZEM_NONE) {
    Error(to.stArgs,
          "cannot overwrite non-directory '" + Shown(to, vecParts) + "' with directory '" + sSourceShown + "'");
    return false;
  }
  if (bZEMMkDir(to.pstVol, pcName)) return true;
  Error(to.stArgs, "no room on the volume for directory '" + Shown(to, vecParts) + "'");
  return false;
}

// The source directory (first sector ulDir, parts vecFrom) and everything
// below it into the destination directory vecDest, which exists: the walk
// get -r takes, each directory entered once, damaged ones named.
int CopyTree(Copy* pc, const std::vector<std::string>& vecFrom, uint32_t ulDir, std::vector<std::string> vecDest) {
  const CopySide& from = pc->stFrom;
  int iStatus = EXIT_OK;
  const size_t uTop = vecDest.size();
  TreeWalk w;
  TreeWalkBegin(&w, ulDir, RawPath(vecFrom));
  if (DamageSaid(from.stArgs, RawPath(vecFrom))) iStatus = EXIT_FAILED;
  for (;;) {
    WalkStep eStep = TreeWalkNext(&w);
    if (eStep == WalkStep::End) return iStatus;
    if (eStep == WalkStep::Stopped) {
      Error(from.stArgs, "interrupted; the files copied before stay");
      return EXIT_FAILED;
    }
    // The top directory is left too, before the end: its part stays.
    if (eStep == WalkStep::Leave) {
      if (vecDest.size() > uTop) vecDest.pop_back();
      continue;
    }
    if (eStep == WalkStep::Loop || eStep == WalkStep::Again) {
      Error(from.stArgs, TreeWalkFault(w));
      iStatus = EXIT_FAILED;
      continue;
    }
    if (eStep != WalkStep::File || w.stEntry.ucType != SECTOR_FILE)
      if (DamageSaid(from.stArgs, w.sPath)) iStatus = EXIT_FAILED;
    if (eStep == WalkStep::File && w.stEntry.ucType != SECTOR_FILE) continue;
    std::string sName = EntryName(w.stEntry);
    std::string sShown = from.stArgs.sImage + ":" + ShowName(w.sPath);
    if (NoPathName(sName)) {
      Error(from.stArgs, "'" + sShown + "': not a name a volume path names; skipped");
      iStatus = EXIT_FAILED;
      continue;
    }
    vecDest.push_back(sName);
    if (eStep == WalkStep::File) {
      TreeWalkCurrent(w);
      iStatus = std::max(iStatus, CopyFile(pc, w.sPath, sName, vecDest));
      vecDest.pop_back();
      continue;
    }
    if (!MakeDestDir(pc, vecDest, sShown)) {
      iStatus = EXIT_FAILED;
      vecDest.pop_back();
      continue;
    }
    TreeWalkEnter(&w);
  }
}

// The progress of a tree copy, measured first as get -r measures its tree:
// shown on a terminal only, as put -r and get -r show theirs.
void ProgressTree(uint32_t ulDir) {
  uint64_t ullFiles = 0, ullBytes = 0;
  TreeWalk w;
  TreeWalkBegin(&w, ulDir, "/");
  for (WalkStep eStep; (eStep = TreeWalkNext(&w)) != WalkStep::End && eStep != WalkStep::Stopped;) {
    if (eStep == WalkStep::Dir) TreeWalkEnter(&w);
    else if (eStep == WalkStep::File && w.stEntry.ucType == SECTOR_FILE) ++ullFiles, ullBytes += w.stEntry.ulLength;
  }
  ProgressBegin(ullFiles, ullBytes);
}

// A directory never goes into itself or below itself: on one volume, a
// destination whose parts begin with the source's.
bool IntoItself(const Copy& c, const CopyTarget& from, const std::vector<std::string>& vecDest) {
  return c.bSame && vecDest.size() >= from.vecParts.size() &&
         std::equal(from.vecParts.begin(), from.vecParts.end(), vecDest.begin());
}

// Both images open and mounted: the source under a shared lock (exclusive
// when it is the destination too), the destination on pstStore and pstVol
// under an exclusive one. False after the message of the first that could
// not be.
bool OpenBoth(Copy* pc, ZEMStore* pstStore, ZEMVolume* pstVol) {
  pc->bSame = SameImageFile(pc->stFrom.stArgs.sImage, pc->stTo.stArgs.sImage);
  if (!OpenImage(pc->stFrom.stArgs, pc->bSame, true)) return false;
  pc->stFrom.pstVol = &stZEMToolVolume;
  if (pc->bSame) {
    pc->stTo.pstVol = &stZEMToolVolume;
    return true;
  }
  const Args& a = pc->stTo.stArgs;
  if (!bZEMSimOpenFile(pstStore, a.sImage.c_str(), 0)) {
    Error(a, OpenFailure(a, pstStore));
    return false;
  }
  vZEMMountFS(pstVol, pstStore);
  pstVol->bZEMDirIndex = a.bNoIndex ? 0 : 1;
  pc->stTo.pstVol = pstVol;
  std::string sProblem = VolumeProblem(a, pstVol);
  if (sProblem.empty()) return true;
  Error(a, sProblem);
  return false;
}

// The copy itself, both volumes mounted.
int CopyAcross(Copy* pc, bool bRecursive) {
  CopyTarget from, to;
  if (!ResolveSide(pc->stFrom, &from) || !ResolveSide(pc->stTo, &to)) return EXIT_FAILED;
  std::string sFromShown = Shown(pc->stFrom, from.vecParts);
  if (!from.bFile && !from.bDir) {
    bool bFileThere = from.bSlash && from.ulStart != ZEM_NONE;
    Error(pc->stFrom.stArgs,
          bFileThere ? "'" + sFromShown + "' is a file, not a directory" : "no file or directory '" + sFromShown + "'");
    return EXIT_FAILED;
  }
  if (from.bDir && !from.bFile && !bRecursive) {
    Error(pc->stFrom.stArgs, "-r not specified; omitting directory '" + sFromShown + "'");
    return EXIT_FAILED;
  }
  // An existing directory takes the copy under the source's name (the
  // root's entries go straight into it); else the path names the copy,
  // its parent existing.
  std::vector<std::string> vecDest = to.vecParts;
  bool bInto = to.bDir || to.bSlash;
  if (bInto && !to.bDir) {
    Error(pc->stTo.stArgs, "no directory '" + Shown(pc->stTo, to.vecParts) + "'");
    return EXIT_FAILED;
  }
  if (bInto && !from.vecParts.empty()) vecDest.push_back(from.vecParts.back());
  if (vecDest.empty() && (from.bFile || !bInto)) {
    Error(pc->stTo.stArgs, "'" + Shown(pc->stTo, vecDest) + "' names no file");
    return EXIT_FAILED;
  }
  bool bFile = from.bFile;
  if (!bFile && IntoItself(*pc, from, vecDest)) {
    Error(pc->stTo.stArgs,
          "cannot copy a directory, '" + sFromShown + "', into itself, '" + Shown(pc->stTo, vecDest) + "'");
    return EXIT_FAILED;
  }
  if (bFile) {
    if (!EnterOn(pc->stFrom, from.vecParts, from.vecParts.size() - 1)) return EXIT_FAILED;
    return CopyFile(pc, RawPath(from.vecParts), from.vecParts.back(), vecDest);
  }
  if (!MakeDestDir(pc, vecDest, sFromShown)) return EXIT_FAILED;
  ProgressTree(from.ulStart);
  int iStatus = CopyTree(pc, from.vecParts, from.ulStart, vecDest);
  ProgressEnd();
  return iStatus;
}

}  // namespace

int CopyMounted(const Args& a, const std::string& sFromPath, ZEMVolume* pstTo, const std::string& sToImage,
                const std::string& sToPath, bool bRecursive) {
  Copy c;
  c.stFrom = {a, sFromPath, &stZEMToolVolume};
  c.stTo = {a, sToPath, pstTo};
  c.stTo.stArgs.sImage = sToImage;
  c.bSame = pstTo == &stZEMToolVolume;
  return CopyAcross(&c, bRecursive);
}

int RunCp(const Args& a) {
  if (a.bOffset || a.ullSize != 0) {
    Error(a, "cp takes whole images from its operands: --offset and --size do not apply");
    return EXIT_USAGE;
  }
  Copy c;
  c.stFrom.stArgs = a;
  c.stTo.stArgs = a;
  for (size_t i = 0; i < 2; ++i) {
    CopySide& s = i == 0 ? c.stFrom : c.stTo;
    if (!SplitOperand(a.vecArgs[i], &s.stArgs.sImage, &s.sPath)) {
      Error(a, "'" + a.vecArgs[i] + "' names no image: give IMAGE:/PATH");
      return EXIT_USAGE;
    }
  }
  // The destination's store and volume when it is another image; its text
  // goes to standard output, as the first volume's does.
  ZEMStore stStore{};
  ZEMVolume stVol{.stPrint = {vZEMPrintToStream, nullptr}};
  int iStatus = OpenBoth(&c, &stStore, &stVol) ? CopyAcross(&c, a.Has("-r")) : EXIT_FAILED;
  vZEMSimCloseMemory(&stStore);
  return iStatus;
}

}  // namespace zemtool
