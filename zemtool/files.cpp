// zemtool: files and directories (ls, tree, put, get, cat, rm, mkdir).
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include <sys/stat.h>
#include <unistd.h>

#include "zem.h"
#include "zem_check.h"
#include "zem_guard.h"
#include "zem_host.h"
#include "zem_host_read.h"
#include "zem_sim.h"
#include "zem_walk.h"
#include "json.h"
#include "zemtool.h"

namespace zemtool {

namespace {

// Bytes moved per file-system call, as the console's transfers do.
constexpr uint32_t CHUNK = 1024;
// The least length of a file for which get reserves its host blocks up
// front: a smaller one goes out in one host write, which the reservation
// spares nothing, while its call was a fifth of a small file's export.
constexpr uint32_t RESERVE_FROM = ZEM_HOST_WRITE_BLOCK;

bool EnterDirectoryOf(const Args& a, const std::string& sPath, std::vector<std::string>* pvecParts) {
  VolumePath p;
  if (!ResolvePath(a, sPath, &p)) return false;
  *pvecParts = p.vecParts;
  return EnterDirectory(a, *pvecParts, pvecParts->size());
}

bool FileHere(const std::string& sName) {
  return stZEMFindFile(&stZEMToolVolume, stZEMToolVolume.stCurrentDir.ulStartSector, sName.c_str(), 0).ulStartSector !=
         ZEM_NONE;
}

bool DirectoryHere(const std::string& sName) {
  return stZEMFindFile(&stZEMToolVolume, stZEMToolVolume.stCurrentDir.ulStartSector, sName.c_str(), 1).ulStartSector !=
         ZEM_NONE;
}

// No file of that name: say whether a directory stands there instead.
void NoSuchFile(const Args& a, const std::string& sRawPath, const std::string& sName) {
  std::string sPath = ShowName(sRawPath);
  if (DirectoryHere(sName)) Error(a, "'" + sPath + "' is a directory, not a file");
  else Error(a, "no file '" + sPath + "'");
}

const char* KindOf(uint8_t ucType) {
  if (ucType == SECTOR_DIRECTORY) return "dir";
  if (ucType == SECTOR_FILE) return "file";
  return "?";
}

/*--------------------------------------------------------------------------
 * tree
 *------------------------------------------------------------------------*/

// One line per entry below ulDir, depth first; a directory met again (a
// damaged volume) is shown, marked, not entered, and named on standard
// error. The status.
int TreeLines(const Args& a, uint32_t ulDir, const std::string& sPath) {
  int iStatus = EXIT_OK;
  TreeWalk w;
  TreeWalkBegin(&w, ulDir, sPath);
  for (;;) {
    WalkStep eStep = TreeWalkNext(&w);
    if (eStep == WalkStep::End) return iStatus;
    if (eStep == WalkStep::Stopped) return EXIT_FAILED;
    if (eStep == WalkStep::Leave) continue;
    const ZEMDirEntry& e = w.stEntry;
    // Two blanks a level, padded by printf: no line is built in memory.
    int iIndent = static_cast<int>(w.vecLevels.size() * 2);
    std::string sName = ShowName(EntryName(e));
    if (eStep == WalkStep::File) {
      printf("%*s%s  (%s, %u bytes, sector %lld)\n", iIndent, "", sName.c_str(), KindOf(e.ucType), e.ulLength,
             Signed(e.ulStartSector));
      continue;
    }
    bool bNew = eStep == WalkStep::Dir;
    printf("%*s%s/  (dir, sector %lld)%s\n", iIndent, "", sName.c_str(), Signed(e.ulStartSector),
           bNew ? "" : " shown before");
    if (bNew) {
      TreeWalkEnter(&w);
      continue;
    }
    Error(a, TreeWalkFault(w));
    iStatus = EXIT_FAILED;
  }
}

// One entry in JSON: every field that ls and tree show, and its file number.
std::string EntryJson(const ZEMDirEntry& e, const std::string& sPath) {
  JsonFields v;
  AddBytes(&v, "name", EntryName(e));
  AddBytes(&v, "path", sPath);
  v.emplace_back("kind", JsonString(KindOf(e.ucType)));
  v.emplace_back("type", JsonNumber(e.ucType));
  v.emplace_back("length", JsonNumber(e.ulLength));
  v.emplace_back("start_sector", JsonSigned(e.ulStartSector));
  v.emplace_back("file_number", JsonSigned(e.ulFileNumber));
  return JsonObject(v);
}

// Members of an object, each after ", " unless it is the object's first.
void PrintMembers(const JsonFields& v, bool bFirst) {
  for (const auto& m : v) {
    printf("%s%s: %s", bFirst ? "" : ", ", JsonString(m.first).c_str(), m.second.c_str());
    bFirst = false;
  }
}

// The "path" member of every entry of a tree in JSON, as AddBytes writes
// it, kept as the walk goes: each directory's path escaped once, and its
// bytes as hex, cut back as the walk climbs, so that a deep tree costs the
// length of what is printed and no more. A separator ends every byte
// sequence, so the escaped path is the escaped parts one after the other.
struct JsonPaths {
  std::string sEscaped, sHex;
  struct Mark {
    size_t uEscaped, uHex;
    uint32_t ulNotUtf8;  // parts on the way that are not UTF-8: the path needs its _hex
  };
  std::vector<Mark> vecMarks;
  Mark stEntry{};  // the entry in hand, beyond the directory's path

  static std::string Hex(const std::string& s) {
    std::string sHex;
    for (unsigned char c : s) {
      char ac[3];
      snprintf(ac, sizeof ac, "%02x", c);
      sHex += ac;
    }
    return sHex;
  }
  // The entry sName of the directory in hand.
  void Entry(const std::string& sName) {
    const Mark& m = vecMarks.back();
    sEscaped.resize(m.uEscaped);
    sHex.resize(m.uHex);
    std::string sPart = "/" + sName;
    std::string sQuoted = JsonString(sPart);
    sEscaped.append(sQuoted, 1, sQuoted.size() - 2);
    sHex += Hex(sPart);
    JsonFields v;
    AddBytes(&v, "x", sPart);
    stEntry = Mark{sEscaped.size(), sHex.size(), m.ulNotUtf8 + (v.size() > 1 ? 1u : 0u)};
  }
  void Print() const {
    printf(", \"path\": \"");
    OutputWritten(fwrite(sEscaped.data(), 1, stEntry.uEscaped, stdout) == stEntry.uEscaped);
    printf("\"");
    if (stEntry.ulNotUtf8 == 0) return;
    printf(", \"path_hex\": \"");
    OutputWritten(fwrite(sHex.data(), 1, stEntry.uHex, stdout) == stEntry.uHex);
    printf("\"");
  }
};

// The tree below ulDir as one JSON object whose directories hold their
// entries, printed as the walk goes.
int TreeJson(const Args& a, const std::string& sPath, uint32_t ulDir) {
  JsonFields vecTop;
  AddBytes(&vecTop, "image", a.sImage);
  AddBytes(&vecTop, "path", sPath);
  vecTop.emplace_back("kind", JsonString("dir"));
  vecTop.emplace_back("start_sector", JsonSigned(ulDir));
  printf("{");
  PrintMembers(vecTop, true);
  printf(", \"entries\": [");
  JsonPaths stPaths;
  stPaths.vecMarks.push_back(JsonPaths::Mark{});
  if (sPath != "/") {
    stPaths.Entry(sPath.substr(1));
    stPaths.vecMarks.back() = stPaths.stEntry;
  }
  std::vector<bool> vecbAny{false};  // per directory on the way: an entry printed already
  int iStatus = EXIT_OK;
  TreeWalk w;
  TreeWalkBegin(&w, ulDir, sPath);
  for (;;) {
    WalkStep eStep = TreeWalkNext(&w);
    if (eStep == WalkStep::End || eStep == WalkStep::Stopped) break;
    if (eStep == WalkStep::Leave) {
      if (w.vecLevels.empty()) continue;  // the top: closed below
      printf("]}");
      vecbAny.pop_back();
      stPaths.vecMarks.pop_back();
      continue;
    }
    const ZEMDirEntry& e = w.stEntry;
    printf("%s{", vecbAny.back() ? ", " : "");
    vecbAny.back() = true;
    JsonFields vecName;
    AddBytes(&vecName, "name", EntryName(e));
    PrintMembers(vecName, true);
    stPaths.Entry(EntryName(e));
    stPaths.Print();
    if (eStep == WalkStep::File) {
      PrintMembers({{"kind", JsonString(KindOf(e.ucType))},
                    {"type", JsonNumber(e.ucType)},
                    {"length", JsonNumber(e.ulLength)},
                    {"start_sector", JsonSigned(e.ulStartSector)},
                    {"file_number", JsonSigned(e.ulFileNumber)}},
                   false);
      printf("}");
      continue;
    }
    bool bNew = eStep == WalkStep::Dir;
    PrintMembers({{"kind", JsonString("dir")},
                  {"start_sector", JsonSigned(e.ulStartSector)},
                  {"file_number", JsonSigned(e.ulFileNumber)},
                  {"shown_before", JsonBool(!bNew)}},
                 false);
    if (!bNew) {
      printf("}");
      Error(a, TreeWalkFault(w));
      iStatus = EXIT_FAILED;
      continue;
    }
    printf(", \"entries\": [");
    TreeWalkEnter(&w);
    vecbAny.push_back(false);
    stPaths.vecMarks.push_back(stPaths.stEntry);
  }
  if (w.eLast == WalkStep::Stopped) return EXIT_FAILED;
  printf("]}\n");
  return iStatus;
}

/*--------------------------------------------------------------------------
 * put
 *------------------------------------------------------------------------*/

// Stream the host file into a new file of the current directory in
// 1024-byte chunks, as the console's import does, so that memory does not
// grow with the file. The bytes go into a chain of their own, and only once
// they are all stored does the file appear: a new file gets its entry
// (ucZEMCreateBegin), a file of that name (bReplace) is switched to the new
// chain (ucZEMReplaceBegin). Until then no name stands for part of the
// bytes, and a file that does not fit leaves nothing behind. *pullRead
// counts the host bytes read; false when they are not all stored,
// *pbReadFailed when a read failed, *presWrite why a write failed.
bool StreamNewFile(const std::string& sName, FILE* f, bool bReplace, uint64_t* pullRead, bool* pbReadFailed,
                   ZEMResult* presWrite) {
  *pullRead = 0;
  *pbReadFailed = false;
  *presWrite = ZEM_OK;
  // Where the host tells the size, a file that cannot fit is refused before
  // it takes a file number or a sector: the volume stays byte for byte.
  struct stat st {};
  if (fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode)) {
    uint64_t ullSectors = (static_cast<uint64_t>(st.st_size) + ZEM_PAYLOAD_SIZE - 1) / ZEM_PAYLOAD_SIZE;
    if (!bZEMFreeSectorsAtLeast(&stZEMToolVolume, ullSectors)) return false;
  }
  uint8_t ucHandle =
      bReplace ? ucZEMReplaceBegin(&stZEMToolVolume, sName.c_str()) : ucZEMCreateBegin(&stZEMToolVolume, sName.c_str());
  if (ucHandle == ZEM_NO_HANDLE) return false;
  // The chunks come from where the host reader holds them (zem_host_read.h).
  vZEMHostReadBegin(f);
  bool bFits = true;
  // A held signal stops the copy, and the chain goes.
  while (bFits && !bZEMGuardStopping()) {
    const uint8_t* pucBytes = nullptr;
    size_t n = uZEMHostReadNext(CHUNK, &pucBytes);
    if (n == 0) break;
    *pullRead += n;
    // Lengths are 32 bits on the volume: a larger file cannot fit.
    bFits = *pullRead <= 0xFFFFFFFFull;
    if (bFits) *presWrite = resZEMWriteFile(&stZEMToolVolume, ucHandle, pucBytes, static_cast<uint16_t>(n));
    bFits = bFits && *presWrite == ZEM_OK;
    ProgressBytes(n);
    if (n < CHUNK) break;
  }
  vZEMHostReadEnd();
  *pbReadFailed = bZEMHostReadFailed() != 0;
  bool bComplete = bFits && !*pbReadFailed && !bZEMGuardStopping();
  if (bComplete) return bZEMReplaceCommit(&stZEMToolVolume, ucHandle);
  vZEMReplaceAbort(&stZEMToolVolume, ucHandle);
  return false;
}

// The bytes of a host file that put could not store: its whole size when the
// host can tell it, else what was read before the volume was full.
std::string HostSize(FILE* f, uint64_t ullRead) {
  struct stat st {};
  if (fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) >= ullRead)
    return std::to_string(st.st_size) + " bytes";
  return "more than " + std::to_string(ullRead) + " bytes";
}

// put into the volume open now, streamed from the host; a file replaced
// stays as it was until its replacement is whole.
int PutFromHost(const Args& a, const std::string& sHost, const std::vector<std::string>& vecParts, FILE* f) {
  std::string sPath = ShowPath(vecParts, vecParts.size());
  if (!EnterDirectory(a, vecParts, vecParts.size() - 1)) return EXIT_FAILED;
  // A file never takes a directory's name, as cp(1) refuses to: the
  // console allows both kinds under one name, zemtool makes no new pair.
  if (DirectoryHere(vecParts.back()) && !FileHere(vecParts.back())) {
    Error(a, "cannot overwrite directory '" + sPath + "' with non-directory");
    return EXIT_FAILED;
  }
  bool bReplace = FileHere(vecParts.back());
  if (bReplace && !a.Has("-o")) {
    Error(a, "'" + sPath + "' exists (-o replaces it)");
    return EXIT_FAILED;
  }
  uint64_t ullRead = 0;
  bool bReadFailed = false;
  ZEMResult resWrite = ZEM_OK;
  if (StreamNewFile(vecParts.back(), f, bReplace, &ullRead, &bReadFailed, &resWrite)) return EXIT_OK;
  const char* pcLeft = bReplace ? "the old file stays as it was" : "nothing left behind";
  if (bZEMGuardStopping()) {
    Error(a, std::string("interrupted; ") + pcLeft);
    return EXIT_FAILED;
  }
  if (bReadFailed) {
    Error(a, "cannot read host file '" + sHost + "': " + strerror(iZEMHostReadError()) + (bReplace ? "; " + std::string(pcLeft) : ""));
    return EXIT_FAILED;
  }
  // The host failed the image's write: no room would be the wrong cause,
  // and what the write left is for the check to tell.
  if (bZEMStoreRefused(resWrite)) {
    Error(a, "'" + sPath + "' cannot be written: the image refused a write (zemtool check tells what it left)");
    return EXIT_FAILED;
  }
  std::string sCause = NoRoomCause();
  if (!sCause.empty()) Error(a, "'" + sPath + "' cannot be written: " + sCause + "; " + pcLeft);
  else Error(a, "'" + sPath + "' (" + HostSize(f, ullRead) + ") does not fit on the volume" +
                    (bReplace ? " beside the old file" : "") + "; " + pcLeft);
  return EXIT_FAILED;
}

/*--------------------------------------------------------------------------
 * get and cat
 *------------------------------------------------------------------------*/

// Copy the open file from its beginning to the host descriptor iFd; false
// when the host write fails or a held signal stops the copy. The chunks are
// read straight into one block that goes out in one write.
bool CopyOut(uint8_t ucHandle, int iFd) {
  vZEMSeekBegin(&stZEMToolVolume, ucHandle);
  uint32_t ulLeft = ulZEMFileLength(&stZEMToolVolume, ucHandle);
  static uint8_t aucBlock[ZEM_HOST_WRITE_BLOCK];
  while (ulLeft > 0) {
    if (bZEMGuardStopping()) return false;
    uint32_t ulCount = ulLeft < sizeof aucBlock ? ulLeft : static_cast<uint32_t>(sizeof aucBlock);
    for (uint32_t ulAt = 0; ulAt < ulCount; ulAt += CHUNK)
      vZEMReadFile(&stZEMToolVolume, ucHandle, aucBlock + ulAt, static_cast<uint16_t>(std::min(CHUNK, ulCount - ulAt)));
    if (!bZEMHostWriteAll(iFd, aucBlock, ulCount)) return false;
    ulLeft -= ulCount;
    ProgressBytes(ulCount);
  }
  return true;
}

// What a file's chain holds against its entry: "" when the chain begins
// at a sector of the file's type and number, ends with a link of -1 and
// has the sectors the length needs; else why not, with the bytes the chain
// holds (which is what reading it gives).
std::string ChainDamage(const ZEMFile& stFile) {
  ZEMChainWalk w;
  vZEMWalkBegin(&w, stFile.ulStartSector, SECTOR_FILE, stFile.ulFileNumber);
  uint32_t ulSectors = 0;
  while (bZEMWalkLook(&stZEMToolVolume, &w)) ++ulSectors;
  uint64_t ullHeld = static_cast<uint64_t>(ulSectors) * ZEM_PAYLOAD_SIZE;
  std::string sWhy;
  if (ulSectors == 0) {
    sWhy = "its start sector " + std::to_string(Signed(stFile.ulStartSector)) +
           " is no first sector of file number " + std::to_string(Signed(stFile.ulFileNumber));
  } else if (w.ucEnd != ZEM_WALK_LAST) {
    sWhy = "its chain is cut after " + std::to_string(ulSectors) + (ulSectors == 1 ? " sector" : " sectors") +
           " at sector " + std::to_string(w.ulSector) + ", whose link " + std::to_string(Signed(w.ulNext)) +
           (w.ucEnd == ZEM_WALK_INDEX ? " leads back or out of order" : " leads to no sector of the file");
  } else if (ullHeld < stFile.ulLength) {
    sWhy = "its chain has " + std::to_string(ulSectors) + (ulSectors == 1 ? " sector" : " sectors");
  } else {
    return "";
  }
  return sWhy + ", holding " + std::to_string(std::min<uint64_t>(ullHeld, stFile.ulLength)) + " of its " +
         std::to_string(stFile.ulLength) + " bytes";
}

// ChainDamage of the open file just read to its length, without walking
// the chain again where the read shows it sound: the read followed the
// chain by the same rules from a first sector of the file to the sector it
// ended in, and a chain that ends there with -1 and held the entry's whole
// length is sound.
std::string ReadFileDamage(uint8_t ucHandle, const ZEMFile& stEntry) {
  const ZEMFile& r = stZEMToolVolume.stFiles[ucHandle];
  ZEMSector stSpare;
  bool bSound = r.ulLength == stEntry.ulLength && bZEMSectorInStore(&stZEMToolVolume, stEntry.ulStartSector) &&
                bZEMSectorInStore(&stZEMToolVolume, r.ulCurrentSector);
  bSound = bSound && ucZEMChainFault(&pstZEMLookAt(&stZEMToolVolume, stEntry.ulStartSector, &stSpare)->stHeader,
                                     SECTOR_FILE, stEntry.ulFileNumber, 0) == ZEM_WALK_GOING;
  bSound = bSound && pstZEMLookAt(&stZEMToolVolume, r.ulCurrentSector, &stSpare)->stHeader.ulNextSector == ZEM_NONE;
  return bSound ? "" : ChainDamage(stEntry);
}

// The problems the check finds in the volume open now, by the path of the
// file or directory they lie in, each with the sector it names: found by
// one check without repair, run at the first file a command reads, so that
// cat and get judge a file exactly as check does. Nothing when the check
// cannot judge the volume (larger than its tables).
const std::map<std::string, std::vector<std::string>>& CheckProblems() {
  static std::map<std::string, std::vector<std::string>> mapProblems;
  static bool bRun = false;
  if (bRun) return mapProblems;
  bRun = true;
  char* pcText = nullptr;
  size_t uText = 0;
  FILE* pOut = open_memstream(&pcText, &uText);
  if (pOut == nullptr) return mapProblems;
  uint16_t bRecords = stZEMCheckWork.bRecords;
  stZEMCheckWork.bRecords = 1;
  (void)stZEMCheckVolume(&stZEMToolVolume, &stZEMCheckWork, pOut, ZEM_REPAIR_NONE);
  stZEMCheckWork.bRecords = bRecords;
  fclose(pOut);
  // Records: kind, first sector, last sector, what, text, apart by tabs.
  std::string sAll(pcText, uText);
  free(pcText);
  size_t uAt = 0;
  while (uAt < sAll.size()) {
    size_t uEnd = sAll.find('\n', uAt);
    if (uEnd == std::string::npos) uEnd = sAll.size();
    std::string sLine = sAll.substr(uAt, uEnd - uAt);
    uAt = uEnd + 1;
    std::vector<std::string> vecField;
    size_t uFrom = 0;
    for (int i = 0; i < 4; ++i) {
      size_t uTab = sLine.find('\t', uFrom);
      if (uTab == std::string::npos) break;
      vecField.push_back(sLine.substr(uFrom, uTab - uFrom));
      uFrom = uTab + 1;
    }
    if (vecField.size() != 4 || vecField[0] != "problem" || vecField[3].empty()) continue;
    std::string sWhere = vecField[1] == "-1"        ? ""
                         : vecField[1] == vecField[2] ? " (sector " + vecField[1] + ")"
                                                  : " (sectors " + vecField[1] + ".." + vecField[2] + ")";
    mapProblems[vecField[3]].push_back(sLine.substr(uFrom) + sWhere);
  }
  return mapProblems;
}

// What the check finds wrong with the file at that path (as messages show
// it): "" when nothing, else its first problem (and how many more there are).
std::string CheckedDamage(const std::string& sShownPath) {
  const auto& m = CheckProblems();
  auto it = m.find(sShownPath);
  if (it == m.end()) return "";
  size_t uMore = it->second.size() - 1;
  return it->second.front() +
         (uMore == 0 ? "" : " (and " + std::to_string(uMore) + " more problem" + (uMore == 1 ? "" : "s") + ")");
}

}  // namespace

bool DamageSaid(const Args& a, const std::string& sPath) {
  std::string sDamage = CheckedDamage(ShowName(sPath));
  if (sDamage.empty()) return false;
  Error(a, "'" + ShowName(sPath) + "' is damaged: " + sDamage);
  return true;
}

int GetOpenFile(const Args& a, const std::vector<std::string>& vecParts, const std::string& sHost) {
  if (!EnterDirectory(a, vecParts, vecParts.size() - 1)) return EXIT_FAILED;
  return GetCurrentFile(a, RawPath(vecParts), vecParts.back(), sHost);
}

int GetCurrentFile(const Args& a, const std::string& sPath, const std::string& sName, const std::string& sHost) {
  ZEMFile stFile = stZEMFindFile(&stZEMToolVolume, stZEMToolVolume.stCurrentDir.ulStartSector, sName.c_str(), 0);
  return GetFoundFile(a, sPath, sName, stFile, sHost);
}

int GetFoundFile(const Args& a, const std::string& sPath, const std::string& sName, const ZEMFile& stEntry,
                 const std::string& sHost, bool bHostMissing) {
  // Judged before the file is open (the check takes an open file's length
  // from its slot), and only when there is one to judge. The check leaves
  // the current directory as it was.
  std::string sChecked = stEntry.ulStartSector != ZEM_NONE ? CheckedDamage(ShowName(sPath)) : "";
  uint8_t ucHandle = ucZEMOpenFileRecord(&stZEMToolVolume, &stEntry);
  if (ucHandle == ZEM_NO_HANDLE) {
    NoSuchFile(a, sPath, sName);
    return EXIT_FAILED;
  }
  // The host file only once the volume file is known to exist.
  bool bStdout = sHost == "-";
  if (!bStdout && !bHostMissing && bZEMSimIsStoreFile(&stZEMToolStore, sHost.c_str())) {
    Error(a, "cannot write host file '" + sHost + "': it is the image itself");
    vZEMCloseFile(&stZEMToolVolume, ucHandle);
    return EXIT_FAILED;
  }
  // A regular file is written under a temporary name and renamed into
  // place when whole; what the export did not make it never removes.
  static ZEMHostDest stDest;
  int iFd = STDOUT_FILENO;
  if (bStdout) {
    // Standard output takes the bytes where it stands: it is not reserved.
    (void)FlushOutput();
  } else {
    int iErr = bHostMissing ? iZEMHostOpenNew(sHost.c_str(), &stDest) : iZEMHostOpenDest(sHost.c_str(), &stDest);
    if (iErr != 0) {
      Error(a, "cannot write host file '" + sHost + "': " + strerror(iErr));
      vZEMCloseFile(&stZEMToolVolume, ucHandle);
      return EXIT_FAILED;
    }
    iFd = stDest.iFd;
    uint32_t ulLength = ulZEMFileLength(&stZEMToolVolume, ucHandle);
    if (ulLength >= RESERVE_FROM) vZEMHostReserve(iFd, ulLength);
  }
  bool bOk = CopyOut(ucHandle, iFd);
  int iErr = bOk ? 0 : errno;
  // What can be read is written all the same, so that it can be salvaged.
  std::string sDamage = bOk ? ReadFileDamage(ucHandle, stEntry) : ChainDamage(stEntry);
  // Whatever else check finds in the file (a length shorter than its chain,
  // a first sector's index, a number marked free, ...) fails it as well.
  if (sDamage.empty()) sDamage = sChecked;
  vZEMCloseFile(&stZEMToolVolume, ucHandle);
  bool bStopped = !bOk && bZEMGuardStopping();
  // What a damaged file yields is salvage for a new name only: a host file
  // that was there is worth more than part of a damaged one.
  bool bKeepOld = !bStdout && !stDest.bDirect && stDest.bExisted && !sDamage.empty();
  if (bStdout) {
    if (bOk && fflush(stdout) != 0) {
      bOk = false;
      iErr = errno;
    }
  } else if (bOk && !bKeepOld) {
    iErr = iZEMHostCommitDest(&stDest);
    bOk = iErr == 0;
  } else {
    vZEMHostAbandonDest(&stDest);
  }
  // A device or FIFO has taken what was written; a file is as it was.
  std::string sLeft = bStdout || stDest.bDirect ? ""
                      : stDest.bExisted         ? "; '" + sHost + "' left as it was"
                                                : "; '" + sHost + "' not made";
  if (bStopped) {
    Error(a, "interrupted" + sLeft);
    return EXIT_FAILED;
  }
  if (!bOk) Error(a, "cannot write host file '" + sHost + "': " + strerror(iErr) + sLeft);
  if (!sDamage.empty()) Error(a, "'" + ShowName(sPath) + "' is damaged: " + sDamage + (bKeepOld && bOk ? sLeft : ""));
  return bOk && sDamage.empty() ? EXIT_OK : EXIT_FAILED;
}

int PutHostFile(const Args& a, const std::string& sHost, const std::vector<std::string>& vecParts) {
  // Closed at start, it reads as /dev/null: an empty file stored from it
  // would pass a lost input off as a real one.
  if (sHost == "-" && bZEMStdinClosed) {
    Error(a, "cannot read standard input: it is closed; nothing stored");
    return EXIT_FAILED;
  }
  FILE* f = sHost == "-" ? stdin : fopen(sHost.c_str(), "rb");
  if (f == nullptr) {
    Error(a, "cannot read host file '" + sHost + "': " + strerror(errno));
    return EXIT_FAILED;
  }
  int iStatus = PutFromHost(a, sHost, vecParts, f);
  if (f != stdin) fclose(f);
  return iStatus;
}

namespace {

int GetTo(const Args& a, const std::string& sPath, const std::string& sHost) {
  if (!OpenImage(a, false, true)) return EXIT_FAILED;
  VolumePath p;
  if (!ResolvePath(a, sPath, &p)) return EXIT_FAILED;
  if (!p.vecParts.empty() && !p.bDirOnly) return GetOpenFile(a, p.vecParts, sHost);
  // A path that can name only a directory, the root, a trailing separator,
  // "." or "..", names no file.
  std::string sShown = ShowPath(p.vecParts, p.vecParts.size());
  if (IsDirectoryPath(p.vecParts)) Error(a, "'" + sShown + "' is a directory, not a file");
  else Error(a, "no directory '" + sShown + "'");
  return EXIT_FAILED;
}

// Room for ulLevels new directories, each inside the one before, the
// first in the current directory: a sector and a file number each, and a
// sector more where the current directory has no free slot to enter the
// first in (each new one has room for the next).
bool RoomForDirectories(uint32_t ulLevels) {
  ZEMDirWalk w;
  vZEMDirLook(&w, stZEMToolVolume.stCurrentDir.ulStartSector);
  bool bSlot = false;
  while (!bSlot && bZEMDirNextSlot(&stZEMToolVolume, &w)) bSlot = pstZEMDirSlot(&w)->ucType == SECTOR_FREE;
  uint64_t ullSectors = uint64_t{ulLevels} + (bSlot ? 0 : 1);
  return bZEMFreeSectorsAtLeast(&stZEMToolVolume, ullSectors) && ulLevels <= ulZEMCountFreeFileNumbers(&stZEMToolVolume);
}

// Make the directory vecParts names, its parent there already; with bParents
// every missing one on the way, and one that exists is no error. False
// after an error message.
bool MakeDirectories(const Args& a, const std::vector<std::string>& vecParts, bool bParents) {
  vZEMRootDir(&stZEMToolVolume);
  for (size_t i = 0; i < vecParts.size(); ++i) {
    const char* pcName = vecParts[i].c_str();
    bool bLast = i + 1 == vecParts.size();
    // A file of the name: no directory beside it, and none below it, as
    // mkdir(1) says.
    if (FileHere(vecParts[i]) && !DirectoryHere(vecParts[i])) {
      Error(a, "cannot create directory '" + ShowPath(vecParts, vecParts.size()) +
                   "': " + (bLast ? "File exists" : "Not a directory"));
      return false;
    }
    if (bZEMCdDir(&stZEMToolVolume, pcName)) {
      if (bLast && !bParents) {
        Error(a, "'" + ShowPath(vecParts, i + 1) + "' exists");
        return false;
      }
      continue;
    }
    if (!bLast && !bParents) {
      Error(a, "no directory '" + ShowName(vecParts[i]) + "' in " + ShowPath(vecParts, i) + " (-p makes it)");
      return false;
    }
    // Every missing level is made, or none: the room for all of them is
    // looked for before the first.
    if (!RoomForDirectories(static_cast<uint32_t>(vecParts.size() - i))) {
      Error(a, "no room on the volume for directory '" + ShowPath(vecParts, vecParts.size()) + "' (" +
                   std::to_string(vecParts.size() - i) + " to make); nothing made");
      return false;
    }
    if (!bZEMMkDir(&stZEMToolVolume, pcName) || !bZEMCdDir(&stZEMToolVolume, pcName)) {
      Error(a, "no room on the volume for directory '" + ShowPath(vecParts, i + 1) + "'");
      return false;
    }
  }
  return true;
}

// mkdir -p as it goes along the path: the directory before each "." or
// ".." is made before that part is taken, so that a/b/../c makes a/b too.
bool MakeBeforeDots(const Args& a, const std::string& sPath) {
  std::vector<std::string> vecRaw = SplitVolumePath(sPath, true);
  std::string sBefore;
  for (const std::string& sPart : vecRaw) {
    if (sPart == "." || sPart == "..") {
      VolumePath p;
      if (!ResolvePath(a, sBefore, &p) || !MakeDirectories(a, p.vecParts, true)) return false;
    }
    sBefore += "/" + sPart;
  }
  return true;
}

}  // namespace

/*==========================================================================
 * Commands
 *========================================================================*/

int RunLs(const Args& a) {
  if (!OpenImage(a, false, true)) return EXIT_FAILED;
  std::string sPath = a.vecArgs.empty() ? "/" : a.vecArgs[0];
  bool bPattern = HasPattern(sPath);
  std::vector<PatternMatch> vecEntries;
  std::vector<std::string> vecParts;
  if (bPattern) {
    if (!ExpandPatternEntries(a, sPath, &vecEntries)) return EXIT_FAILED;
  } else {
    if (!EnterDirectoryOf(a, sPath, &vecParts)) return EXIT_FAILED;
    ZEMDirWalk w;
    vZEMDirBegin(&w, stZEMToolVolume.stCurrentDir.ulStartSector);
    ZEMDirEntry e;
    std::string sDir = RawPath(vecParts);
    while (bZEMDirNext(&stZEMToolVolume, &w, &e)) {
      std::string sEntry = (sDir == "/" ? "" : sDir) + "/" + EntryName(e);
      vecEntries.push_back(PatternMatch{sEntry, e, sEntry});
    }
  }
  if (a.Has("--json")) {
    std::vector<std::string> vecItems;
    for (const PatternMatch& m : vecEntries) vecItems.push_back(EntryJson(m.stEntry, m.sPath));
    JsonFields v;
    AddBytes(&v, "image", a.sImage);
    if (bPattern) AddBytes(&v, "pattern", sPath);
    else AddBytes(&v, "directory", RawPath(vecParts));
    v.emplace_back("entries", JsonArray(vecItems));
    PrintJson(JsonObject(v));
    return EXIT_OK;
  }
  if (a.Has("-l")) {
    // The console's own listing, or its lines for the entries that match.
    if (!bPattern) vZEMDir(&stZEMToolVolume);
    else vZEMDirHeader(&stZEMToolVolume);
    for (size_t i = 0; bPattern && i < vecEntries.size(); ++i) vZEMDirLine(&stZEMToolVolume, &vecEntries[i].stEntry);
    (void)FlushOutput();
    return EXIT_OK;
  }
  for (const PatternMatch& m : vecEntries)
    printf("%-4s %10u %7lld  %s\n", KindOf(m.stEntry.ucType), m.stEntry.ulLength, Signed(m.stEntry.ulStartSector),
           ShowName(bPattern ? m.sPath : EntryName(m.stEntry)).c_str());
  return EXIT_OK;
}

int RunTree(const Args& a) {
  if (!OpenImage(a, false, true)) return EXIT_FAILED;
  std::vector<std::string> vecParts;
  if (!EnterDirectoryOf(a, a.vecArgs.empty() ? "/" : a.vecArgs[0], &vecParts)) return EXIT_FAILED;
  uint32_t ulDir = stZEMToolVolume.stCurrentDir.ulStartSector;
  if (a.Has("--json")) return TreeJson(a, RawPath(vecParts), ulDir);
  printf("%s  (dir, sector %lld)\n", ShowPath(vecParts, vecParts.size()).c_str(), Signed(ulDir));
  return TreeLines(a, ulDir, RawPath(vecParts));
}

int RunCat(const Args& a) { return GetTo(a, a.vecArgs[0], "-"); }

int RunMkdir(const Args& a) {
  if (!OpenImage(a, true, true)) return EXIT_FAILED;
  bool bParents = a.Has("-p");
  if (bParents && !MakeBeforeDots(a, a.vecArgs[0])) return EXIT_FAILED;
  VolumePath p;
  if (!ResolvePath(a, a.vecArgs[0], &p)) return EXIT_FAILED;
  if (p.vecParts.empty() && !bParents) {
    Error(a, "'/' exists");
    return EXIT_FAILED;
  }
  return MakeDirectories(a, p.vecParts, bParents) ? EXIT_OK : EXIT_FAILED;
}

}  // namespace zemtool
