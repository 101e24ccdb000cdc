// zemtool: opening images, volume paths, host files.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "zem.h"
#include "zem_check.h"
#include "zem_sim.h"
#include "zem_walk.h"
#include "zemtool.h"

namespace zemtool {

// Flushes standard output first, so on a shared terminal the message follows the text already
// printed. The flush result can be dropped here because FlushOutput has recorded any failure for
// FinishOutput.
void Error(const Args& a, const std::string& sText) {
  (void)FlushOutput();
  if (a.sCommand.empty()) fprintf(stderr, "zemtool: %s\n", sText.c_str());
  else fprintf(stderr, "zemtool: %s: %s\n", a.sCommand.c_str(), sText.c_str());
}

bool bZEMStdinClosed = false;
ZEMCheckWork stZEMCheckWork;
ZEMStore stZEMToolStore;
ZEMVolume stZEMToolVolume = {.pstStore = &stZEMToolStore, .stPrint = {vZEMPrintToStream, nullptr}};

namespace {

int iZEMOutputErrno = 0;  // why standard output first failed to take its text; 0 while it has not

}  // namespace

// Keeps the first failure only. Call it while errno still belongs to the failed write; an errno of
// 0 is stored as EIO, so that a nonzero iZEMOutputErrno always means lost text.
void OutputWritten(bool bOk) {
  if (!bOk && iZEMOutputErrno == 0) iZEMOutputErrno = errno != 0 ? errno : EIO;
}

bool FlushOutput() {
  // Cleared so that a stale errno from some earlier call is not recorded as the reason.
  errno = 0;
  // ferror stays set after an earlier failed write, so that loss still counts when this flush has
  // nothing left to write.
  if (fflush(stdout) == 0 && ferror(stdout) == 0) return true;
  // A failed flush drops what it held: its reason is kept here, as the
  // next flush succeeds with nothing to write.
  OutputWritten(false);
  return false;
}

// The flush comes first because it may set iZEMOutputErrno. A reader that closed its pipe early
// (EPIPE) does not count as a loss.
bool OutputLost() { return !FlushOutput() && iZEMOutputErrno != EPIPE; }

int FinishOutput(const Args& a, int iStatus) {
  if (FlushOutput() || iZEMOutputErrno == EPIPE) return iStatus;
  Error(a, std::string("cannot write standard output: ") + strerror(iZEMOutputErrno));
  // Turns a success into a failure but keeps a status that is already higher.
  return std::max(iStatus, EXIT_FAILED);
}

// Compares device and inode, so two spellings, a symbolic link or a hard link of one file match.
// When either stat fails the answer is false.
bool SameImageFile(const std::string& sA, const std::string& sB) {
  struct stat stA {
  }, stB{};
  return stat(sA.c_str(), &stA) == 0 && stat(sB.c_str(), &stB) == 0 && stA.st_dev == stB.st_dev &&
         stA.st_ino == stB.st_ino;
}

std::string OpenFailure(const Args& a) { return OpenFailure(a, &stZEMToolStore); }

// Words the reason that a failed open left in pstStore, so call it before that store is used
// again.
std::string OpenFailure(const Args& a, const ZEMStore* pstStore) {
  std::string s = "image '" + a.sImage + "'";
  switch (pstStore->ucZEMSimFailure) {
    case ZEM_SIM_OUTSIDE:
      return s + " is " + std::to_string(pstStore->ullZEMSimFileSize) + " bytes: the window of --offset " +
             std::to_string(a.ullOffset) + (a.ullSize ? " --size " + std::to_string(a.ullSize) : "") +
             " reaches beyond its end";
    case ZEM_SIM_BAD_SIZE:
      return (a.ullOffset || a.ullSize ? "the window of " : "") + s + " is " +
             std::to_string(pstStore->ullZEMSimFileSize) + " bytes, not a whole number of 512-byte sectors";
    case ZEM_SIM_TOO_LARGE: return s + " is too large";
    case ZEM_SIM_IN_USE:
      // A lock holder of 0 means that no process number is known.
      return s + " is in use by " +
             (pstStore->lZEMSimLockHolder ? "process " + std::to_string(pstStore->lZEMSimLockHolder)
                                              : std::string("another program"));
    case ZEM_SIM_NOT_REGULAR: return s + " is not a regular file";
    default: return s + ": " + (pstStore->iZEMSimErrno ? strerror(pstStore->iZEMSimErrno) : "cannot be opened");
  }
}

// Returns "" for each state without a case, and OpenBoth in cp takes "" as a volume fit to use: a
// new bad state needs its own case here.
std::string VolumeProblem(const Args& a, const ZEMVolume* pstVol) {
  std::string s = "image '" + a.sImage + "' ";
  switch (pstVol->ucZEMVolumeState) {
    case ZEM_VOL_EMPTY: return s + "has no sectors";
    case ZEM_VOL_NOT_FORMATTED: return s + "is not a ZEM image: sector 0 is no system info sector";
    case ZEM_VOL_NOT_ZEM: return s + "is not a ZEM image: sector 0 holds no descriptor that formatting writes";
    case ZEM_VOL_BAD_DESCRIPTOR:
      // A window of a larger file never grows: repair cannot extend it.
      return s + "is shorter than its descriptor says: it ends before its root directory" +
             (a.bOffset || a.ullSize != 0 ? "" : " (zemtool check --repair extends it)");
    default: return "";
  }
}

std::string ImageOptions(const Args& a) {
  std::string s = "-f " + a.sImage;
  if (a.ullOffset != 0) s += " --offset " + std::to_string(a.ullOffset);
  if (a.ullSize != 0) s += " --size " + std::to_string(a.ullSize);
  return s;
}

uint8_t ucZEMWindowSource = WINDOW_NONE;

bool OpenStore(const Args& a, bool bWrite) {
  // --size wins over --offset. bOffset is tested, not the value, so --offset 0 asks for a window
  // too. WINDOW_REST is provisional until the descriptor has been read below.
  ucZEMWindowSource = a.ullSize != 0 ? WINDOW_SIZE : a.bOffset ? WINDOW_REST : WINDOW_NONE;
  if (!bZEMSimOpenFile(&stZEMToolStore, a.sImage.c_str(), bWrite ? 0 : 1)) return false;
  if (ucZEMWindowSource != WINDOW_REST) return true;
  // Sector 0 of the window, read before anything else is: the volume's
  // descriptor, when it is one, says where the volume ends.
  ZEMSector st;
  // Gives the buffer defined bytes before the read, so the descriptor test never sees leftover
  // stack contents.
  memset(&st, 0xFF, sizeof st);
  vZEMSimReadSector(&stZEMToolStore, &st, 0);
  uint32_t ulCount = ulZEMVolumeSectors(&st);
  if (!bZEMSimSettleWindow(&stZEMToolStore, ulCount)) return false;
  // With a descriptor count of 256, a store settled at 256 sectors came from the descriptor; a
  // file holding only 40 leaves 40 != 256 and the source stays WINDOW_REST. The test for 0 keeps
  // "no descriptor" from matching an empty store.
  if (ulCount != 0 && ulCount == stZEMToolStore.ulNumSectors) ucZEMWindowSource = WINDOW_DESCRIPTOR;
  return true;
}

// On true the store is open and the volume mounted; on false the message has already been given.
bool OpenImage(const Args& a, bool bWrite, bool bNeedZem) {
  if (!OpenStore(a, bWrite)) {
    Error(a, OpenFailure(a));
    return false;
  }
  vZEMMountFS(&stZEMToolVolume, &stZEMToolStore);
  stZEMToolVolume.bZEMDirIndex = a.bNoIndex ? 0 : 1;
  // Without bNeedZem a volume in a bad state still returns true, so such a caller must look at
  // ucZEMVolumeState itself.
  if (bNeedZem && stZEMToolVolume.ucZEMVolumeState != ZEM_VOL_OK) {
    Error(a, VolumeProblem(a, &stZEMToolVolume));
    vZEMSimCloseMemory(&stZEMToolStore);
    return false;
  }
  return true;
}

bool FreeFileNumber() { return FreeFileNumber(&stZEMToolVolume); }

bool FreeFileNumber(ZEMVolume* pstVol) {
  ZEMChainWalk w;
  vZEMWalkBegin(&w, pstVol->stZEMInfo.ulFFNSector, SECTOR_FFN_TABLE, ZEM_NONE);
  // Stops at the first table sector with a free number; a full volume costs a walk of the whole
  // chain.
  while (bZEMWalkNext(pstVol, &w))
    if (ulZEMFindFreeFileNumberSector(w.stSector.stHeader.ulIndex, &w.stSector) != ZEM_NONE) return true;
  return false;
}

std::string NoRoomCause() { return NoRoomCause(&stZEMToolVolume); }

// Tests the causes in turn and returns the first that holds, or "" when none does, which cp then
// reports as a file that does not fit. It examines the volume's current directory, so that must
// still be the one being written to.
std::string NoRoomCause(ZEMVolume* pstVol) {
  ZEMDirWalk w;
  vZEMDirLook(&w, pstVol->stCurrentDir.ulStartSector);
  // The slots themselves do not matter: the walk runs to its end only to learn in ucEnd how the
  // chain ended.
  while (bZEMDirNextSlot(pstVol, &w)) {
  }
  if (w.stChain.ucEnd != ZEM_WALK_LAST) return "its directory is damaged (zemtool check --repair mends it)";
  if (!FreeFileNumber(pstVol)) return "the volume's file numbers are used up (zemtool reclaim gives back those no file uses)";
  if (ulZEMCountFreeSectors(pstVol) == 0) {
    ZEMSector st;
    // Counts in 64 bits so that neither the limit plus one nor the increment can wrap. A volume
    // that ends at or before the limit skips the loop.
    for (uint64_t s = uint64_t{ZEM_SEARCH_LIMIT} + 1; s < pstVol->pstStore->ulNumSectors; ++s) {
      vZEMReadSector(pstVol, &st, static_cast<uint32_t>(s));
      if (st.stHeader.ucType == SECTOR_FREE)
        return "the free sectors left lie beyond sector " + std::to_string(ZEM_SEARCH_LIMIT) +
               ", where the search for free sectors ends";
    }
  }
  return "";
}

/*--------------------------------------------------------------------------
 * Volume paths
 *------------------------------------------------------------------------*/

std::string ShowName(const std::string& sName) {
  std::string s;
  // Unsigned, since a signed char of 0x80 or more would be negative and pass the test for control
  // bytes. Such bytes go through unchanged, so UTF-8 names stay readable, while a newline becomes
  // \x0A.
  for (unsigned char c : sName) {
    if (c < 0x20 || c == 0x7F) {
      char acHex[8];
      snprintf(acHex, sizeof acHex, "\\x%02X", c);
      s += acHex;
    } else {
      s += static_cast<char>(c);
    }
  }
  return s;
}

// A name that fills acName need not have a terminating null, hence the bounded length.
std::string EntryName(const ZEMDirEntry& e) { return std::string(e.acName, strnlen(e.acName, sizeof e.acName)); }

long long Signed(uint32_t ul) { return ul == ZEM_NONE ? -1 : static_cast<long long>(ul); }

std::string NameTooLong(const std::string& sName, const std::string& sWhere) {
  return "name '" + ShowName(sName) + "'" + (sWhere.empty() ? "" : " (" + sWhere + ")") + " is " +
         std::to_string(sName.size()) + " bytes long; ZEM names hold at most " + std::to_string(ZEM_NAME_MAX);
}

// Joins the parts unescaped, for use as a path; ShowPath is the form for messages.
std::string RawPath(const std::vector<std::string>& vecParts) {
  if (vecParts.empty()) return "/";
  std::string s;
  for (const std::string& sPart : vecParts) s += "/" + sPart;
  return s;
}

// Shows the first uCount parts, which must not exceed the size: a, b, c with 2 gives "/a/b".
std::string ShowPath(const std::vector<std::string>& vecParts, size_t uCount) {
  if (uCount == 0) return "/";
  std::string s;
  for (size_t i = 0; i < uCount; ++i) s += "/" + ShowName(vecParts[i]);
  return s;
}

namespace {

bool IsSeparator(char c, bool bBackslash) { return c == '/' || (bBackslash && c == '\\'); }

// The first part of vecParts that names no directory, after a lookup of each
// in turn from the root; *pbFile when a file of that name stands there.
size_t FirstNoDirectory(ZEMVolume* pstVol, const std::vector<std::string>& vecParts, bool* pbFile) {
  // Descends by start sector and leaves *pbFile untouched when every part is a directory, so
  // callers set it to false first. A result equal to the size means that the whole path is
  // directories.
  uint32_t ulDir = ulZEMGetRootDirSector(pstVol);
  for (size_t i = 0; i < vecParts.size(); ++i) {
    ZEMFile stDir = stZEMFindFile(pstVol, ulDir, vecParts[i].c_str(), 1);
    if (stDir.ulStartSector != ZEM_NONE) {
      ulDir = stDir.ulStartSector;
      continue;
    }
    *pbFile = stZEMFindFile(pstVol, ulDir, vecParts[i].c_str(), 0).ulStartSector != ZEM_NONE;
    return i;
  }
  return vecParts.size();
}

}  // namespace

std::vector<std::string> SplitVolumePath(const std::string& sPath, bool bBackslash) {
  // Starts with one empty part, so the result is never empty and back() is valid. "/a//b" gives
  // "", "a", "", "b"; callers deal with the empty parts.
  std::vector<std::string> v(1);
  for (char c : sPath) {
    if (IsSeparator(c, bBackslash)) v.emplace_back();
    else v.back() += c;
  }
  return v;
}

uint8_t ResolveVolumePath(const std::string& sPath, bool bBackslash, VolumePath* pp, std::string* psError) {
  return ResolveVolumePath(&stZEMToolVolume, sPath, bBackslash, pp, psError);
}

// Fills *pp with the parts from the root, "." and ".." worked out. Names not followed by a dot
// part are not looked up, so a path to something yet to be created resolves as well.
uint8_t ResolveVolumePath(ZEMVolume* pstVol, const std::string& sPath, bool bBackslash, VolumePath* pp,
                          std::string* psError) {
  *pp = VolumePath{};
  bool bDotLast = false;
  // Whether the parts taken so far are known to name a directory: a part
  // before "." or ".." must, as the kernel's resolution requires.
  bool bChecked = true;
  for (const std::string& sPart : SplitVolumePath(sPath, bBackslash)) {
    if (sPart.empty()) continue;
    bDotLast = sPart == "." || sPart == "..";
    if (!bDotLast) {
      if (sPart.size() > ZEM_NAME_MAX) {
        *psError = NameTooLong(sPart);
        return PATH_NAME_TOO_LONG;
      }
      pp->vecParts.push_back(sPart);
      bChecked = false;
      continue;
    }
    // In "/a/../b" the part a is looked up before ".." removes it, so a missing a is an error; b
    // is left unchecked.
    if (!bChecked) {
      bool bFile = false;
      size_t uAt = FirstNoDirectory(pstVol, pp->vecParts, &bFile);
      if (uAt < pp->vecParts.size()) {
        *psError = "no directory '" + ShowName(pp->vecParts[uAt]) + "' in " + ShowPath(pp->vecParts, uAt);
        return bFile ? PATH_NOT_DIRECTORY : PATH_NO_DIRECTORY;
      }
      // Stays true after "..", as the parent of a known directory is one too; "/a/b/../.." needs a
      // single lookup pass.
      bChecked = true;
    }
    // The root's parent is the root.
    if (sPart == ".." && !pp->vecParts.empty()) pp->vecParts.pop_back();
  }
  // "/a/" and "/a/." both demand a directory, though their parts are the same as those of "/a".
  pp->bDirOnly = bDotLast || (!sPath.empty() && IsSeparator(sPath.back(), bBackslash));
  return PATH_OK;
}

bool ResolvePath(const Args& a, const std::string& sPath, VolumePath* pp) {
  std::string sError;
  if (ResolveVolumePath(sPath, true, pp, &sError) == PATH_OK) return true;
  Error(a, sError);
  return false;
}

bool IsDirectoryPath(const std::vector<std::string>& vecParts) {
  bool bFile = false;
  return FirstNoDirectory(&stZEMToolVolume, vecParts, &bFile) == vecParts.size();
}

// Works on the raw text because ResolveVolumePath drops the dot parts. For "/a/./" the trailing
// empty part is removed and "." is found; one part is kept even for "/", so back() stays valid.
bool EndsInDot(const std::string& sPath) {
  std::vector<std::string> vecRaw = SplitVolumePath(sPath, true);
  while (vecRaw.size() > 1 && vecRaw.back().empty()) vecRaw.pop_back();
  return vecRaw.back() == "." || vecRaw.back() == "..";
}

std::string DotRefusal(const std::string& sPath) {
  return "refusing to remove '.' or '..' directory: skipping '" + ShowName(sPath) + "'";
}

// Makes the directory of the first uCount parts current, starting at the root. A false return does
// not bring back the directory that was current before the call.
bool EnterDirectory(const Args& a, const std::vector<std::string>& vecParts, size_t uCount) {
  vZEMRootDir(&stZEMToolVolume);
  for (size_t i = 0; i < uCount; ++i) {
    if (bZEMCdDir(&stZEMToolVolume, vecParts[i].c_str())) continue;
    Error(a, "no directory '" + ShowName(vecParts[i]) + "' in " + ShowPath(vecParts, i));
    return false;
  }
  return true;
}

}  // namespace zemtool
