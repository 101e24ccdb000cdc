// zemtool: opening images, volume paths, host files.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "zem.h"
#include "zem_sim.h"
#include "zem_walk.h"
#include "zemtool.h"

namespace zemtool {

void Error(const Args& a, const std::string& sText) {
  fflush(stdout);
  if (a.sCommand.empty()) fprintf(stderr, "zemtool: %s\n", sText.c_str());
  else fprintf(stderr, "zemtool: %s: %s\n", a.sCommand.c_str(), sText.c_str());
}

std::string OpenFailure(const Args& a) {
  std::string s = "image '" + a.sImage + "'";
  switch (ucZEMSimFailure) {
    case ZEM_SIM_OUTSIDE:
      return s + " is " + std::to_string(ullZEMSimFileSize) + " bytes: the window of --offset " +
             std::to_string(a.ullOffset) + (a.ullSize ? " --size " + std::to_string(a.ullSize) : "") +
             " reaches beyond its end";
    case ZEM_SIM_BAD_SIZE:
      return (a.ullOffset || a.ullSize ? "the window of " : "") + s + " is " + std::to_string(ullZEMSimFileSize) +
             " bytes, not a whole number of 512-byte sectors";
    case ZEM_SIM_TOO_LARGE: return s + " is too large";
    case ZEM_SIM_IN_USE:
      return s + " is in use by " +
             (lZEMSimLockHolder ? "process " + std::to_string(lZEMSimLockHolder) : std::string("another program"));
    case ZEM_SIM_NOT_REGULAR: return s + " is not a regular file";
    default: return s + ": " + (iZEMSimErrno ? strerror(iZEMSimErrno) : "cannot be opened");
  }
}

namespace {

std::string VolumeProblem(const Args& a) {
  std::string s = "image '" + a.sImage + "' ";
  switch (ucZEMVolumeState) {
    case ZEM_VOL_EMPTY: return s + "has no sectors";
    case ZEM_VOL_NOT_FORMATTED: return s + "is not a ZEM image: sector 0 is no system info sector";
    case ZEM_VOL_NOT_ZEM: return s + "is not a ZEM image: sector 0 holds no descriptor that formatting writes";
    case ZEM_VOL_BAD_DESCRIPTOR:
      return s + "is shorter than its descriptor says: it ends before its root directory "
                 "(zemtool check --repair extends it)";
    default: return "";
  }
}

}  // namespace

std::string ImageOptions(const Args& a) {
  std::string s = "-f " + a.sImage;
  if (a.ullOffset != 0) s += " --offset " + std::to_string(a.ullOffset);
  if (a.ullSize != 0) s += " --size " + std::to_string(a.ullSize);
  return s;
}

bool OpenImage(const Args& a, bool bWrite, bool bNeedZem) {
  if (!bZEMSimOpenFile(a.sImage.c_str(), bWrite ? 0 : 1)) {
    Error(a, OpenFailure(a));
    return false;
  }
  vZEMMountFS();
  if (bNeedZem && ucZEMVolumeState != ZEM_VOL_OK) {
    Error(a, VolumeProblem(a));
    vZEMSimCloseMemory();
    return false;
  }
  return true;
}

bool FreeFileNumber() {
  ZEMChainWalk w;
  vZEMWalkBegin(&w, stZEMInfo.ulFFNSector, SECTOR_FFN_TABLE, ZEM_NONE);
  while (bZEMWalkNext(&w))
    if (ulZEMFindFreeFileNumberSector(w.stSector.stHeader.ulIndex, &w.stSector) != ZEM_NONE) return true;
  return false;
}

std::string NoRoomCause() {
  ZEMDirWalk w;
  vZEMDirLook(&w, stCurrentDir.ulStartSector);
  while (bZEMDirNextSlot(&w)) {
  }
  if (w.stChain.ucEnd != ZEM_WALK_LAST) return "its directory is damaged (zemtool check --repair mends it)";
  if (!FreeFileNumber()) return "the volume's file numbers are used up (zemtool reclaim gives back those no file uses)";
  if (ulZEMCountFreeSectors() == 0) {
    ZEMSector st;
    for (uint64_t s = uint64_t{ZEM_SEARCH_LIMIT} + 1; s < ulNumSectors; ++s) {
      vZEMReadSector(&st, static_cast<uint32_t>(s));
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

std::string EntryName(const ZEMDirEntry& e) { return std::string(e.acName, strnlen(e.acName, sizeof e.acName)); }

long long Signed(uint32_t ul) { return ul == ZEM_NONE ? -1 : static_cast<long long>(ul); }

std::string NameTooLong(const std::string& sName, const std::string& sWhere) {
  return "name '" + ShowName(sName) + "'" + (sWhere.empty() ? "" : " (" + sWhere + ")") + " is " +
         std::to_string(sName.size()) + " bytes long; ZEM names hold at most " + std::to_string(ZEM_NAME_MAX);
}

std::string RawPath(const std::vector<std::string>& vParts) {
  if (vParts.empty()) return "/";
  std::string s;
  for (const std::string& sPart : vParts) s += "/" + sPart;
  return s;
}

std::string ShowPath(const std::vector<std::string>& vParts, size_t uCount) {
  if (uCount == 0) return "/";
  std::string s;
  for (size_t i = 0; i < uCount; ++i) s += "/" + ShowName(vParts[i]);
  return s;
}

namespace {

// A part that filled the 17-byte part buffer: whole when a separator or the
// end follows, else the name is too long. The file system's path parser
// never looks up a part of 17 bytes, though names of 17 bytes are stored
// whole; zemtool takes them, so that every name a directory can hold can
// be named.
bool TakeFullPart(const std::string& sPath, uint16_t* puiPos, const std::string& sPart,
                  std::vector<std::string>* pvParts, std::string* psError, bool* pbLast) {
  char cNext = sPath[*puiPos];
  if (cNext == '\\' || cNext == '\0') {
    pvParts->push_back(sPart);
    *pbLast = cNext == '\0';
    if (cNext == '\\') ++*puiPos;
    return true;
  }
  size_t uEnd = sPath.find('\\', *puiPos);
  std::string sName = sPart + sPath.substr(*puiPos, uEnd == std::string::npos ? std::string::npos : uEnd - *puiPos);
  *psError = NameTooLong(sName);
  return false;
}

bool SplitParts(const std::string& sUser, std::vector<std::string>* pvParts, std::string* psError) {
  std::string sPath = sUser;
  for (char& c : sPath)
    if (c == '/') c = '\\';
  // The path parser ignores whatever stands before the first backslash:
  // with one in front, every part the user gave is a part.
  if (sPath.empty() || sPath[0] != '\\') sPath = "\\" + sPath;
  if (sPath.size() > 0xFFFFu - ZEM_PART_SIZE) {
    *psError = "path '" + ShowName(sUser) + "' is longer than " + std::to_string(0xFFFFu - ZEM_PART_SIZE) + " bytes";
    return false;
  }
  pvParts->clear();
  char acPart[ZEM_PART_SIZE];
  uint16_t uiPos = 0;
  (void)stParseNextPathPart(acPart, sPath.c_str(), &uiPos);  // the empty part before the first backslash
  for (;;) {
    uint8_t ucResult = stParseNextPathPart(acPart, sPath.c_str(), &uiPos);
    std::string sPart(acPart, strnlen(acPart, ZEM_PART_SIZE));
    if (ucResult == 2) {
      bool bLast = false;
      if (!TakeFullPart(sPath, &uiPos, sPart, pvParts, psError, &bLast)) return false;
      if (bLast) return true;
      continue;
    }
    pvParts->push_back(sPart);
    if (ucResult == 0) return true;
  }
}

}  // namespace

bool SplitPath(const Args& a, const std::string& sPath, std::vector<std::string>* pvParts) {
  std::string sError;
  if (SplitParts(sPath, pvParts, &sError)) return true;
  Error(a, sError);
  return false;
}

bool EnterDirectory(const Args& a, const std::vector<std::string>& vParts, size_t uCount) {
  vZEMRootDir();
  for (size_t i = 0; i < uCount; ++i) {
    if (bZEMCdDir(vParts[i].c_str())) continue;
    Error(a, "no directory '" + ShowName(vParts[i]) + "' in " + ShowPath(vParts, i));
    return false;
  }
  return true;
}

}  // namespace zemtool
