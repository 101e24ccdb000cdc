// zemtool mount: the volume as a directory of the host, over FUSE.
//
// The kernel hands every call on the mount point to the callbacks below,
// one at a time (the loop is single-threaded, as the file system is). Each
// callback works through the file-system library alone and every change is
// on the image when it returns: the data sectors as the library writes
// them, and a file's length in its entry after each write, so a file being
// written shows its growing length and a killed mount leaves no file longer
// than its chain. The mount's own state is the open-file table's slot per
// open host file, and where the host last read or wrote through it.
#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zem.h"
#include "zem_check.h"
#include "zem_sim.h"
#include "zem_tree.h"
#include "zem_walk.h"
#include "zemtool.h"

namespace zemtool {

namespace {

// Bytes moved per library call: its counts are 16 bits wide.
constexpr uint32_t MOUNT_CHUNK = 0xF000;

struct MountState {
  bool bReadOnly = false;
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t umask = 022;
  time_t tMounted = 0;
  // Byte offset of each slot's position, as the host last left it.
  uint32_t aulPos[ZEM_MAX_OPEN_FILES] = {};
};

MountState g_mount;

/*--------------------------------------------------------------------------
 * Paths of the mount
 *------------------------------------------------------------------------*/

// What a path of the mount names: the root, a directory or a file, found by
// a lookup in the directory that holds it (which is current afterwards).
// A lookup that finds that directory but not the last part says -ENOENT
// with the part in sName: the name a new entry would take there.
struct Node {
  bool bDir = false;
  ZEMFile stRecord = stEmptyFile;
  std::string sName;  // the last part; empty for the root
};

// The parts of a path the kernel gives, through the resolver of every
// volume path. The kernel has taken "." and ".." already; '/' alone
// separates, since a host name may hold a '\' (one the console made).
// -ENAMETOOLONG for a part the volume could not hold: names are never cut.
int SplitMountPath(const char* pcPath, std::vector<std::string>* pvParts) {
  VolumePath p;
  std::string sError;
  uint8_t ucResult = ResolveVolumePath(pcPath, false, &p, &sError);
  *pvParts = p.vParts;
  switch (ucResult) {
    case PATH_OK: return 0;
    case PATH_NAME_TOO_LONG: return -ENAMETOOLONG;
    case PATH_NOT_DIRECTORY: return -ENOTDIR;
    default: return -ENOENT;
  }
}

// A new name with a '\' is refused: on the volume it separates the parts
// of a path, so no zemtool path could name the entry.
bool HostOnlyName(const std::string& sName) { return sName.find('\\') != std::string::npos; }

// Make the directory that holds the path's last part current.
int EnterParent(const std::vector<std::string>& vParts) {
  vZEMRootDir();
  for (size_t i = 0; i + 1 < vParts.size(); ++i) {
    if (bZEMCdDir(vParts[i].c_str())) continue;
    bool bFile = stZEMFindFile(stCurrentDir.ulStartSector, vParts[i].c_str(), 0).ulStartSector != ZEM_NONE;
    return bFile ? -ENOTDIR : -ENOENT;
  }
  return 0;
}

// Look a path up. Where a file and a directory share a name (the console
// allows it), the directory is the one the mount shows.
int Resolve(const char* pcPath, Node* pn) {
  *pn = Node{};
  std::vector<std::string> vParts;
  int iErr = SplitMountPath(pcPath, &vParts);
  if (iErr != 0) return iErr;
  if (vParts.empty()) {
    vZEMRootDir();
    pn->bDir = true;
    pn->stRecord = stCurrentDir;
    return 0;
  }
  if ((iErr = EnterParent(vParts)) != 0) return iErr;
  pn->sName = vParts.back();
  pn->stRecord = stZEMFindFile(stCurrentDir.ulStartSector, pn->sName.c_str(), 1);
  pn->bDir = pn->stRecord.ulStartSector != ZEM_NONE;
  if (!pn->bDir) pn->stRecord = stZEMFindFile(stCurrentDir.ulStartSector, pn->sName.c_str(), 0);
  return pn->stRecord.ulStartSector == ZEM_NONE ? -ENOENT : 0;
}

// For a new entry: the parent current, the name free under both kinds.
int ResolveNew(const char* pcPath, std::string* psName) {
  Node n;
  int iErr = Resolve(pcPath, &n);
  if (iErr == 0) return -EEXIST;
  if (iErr != -ENOENT || n.sName.empty()) return iErr;
  if (HostOnlyName(n.sName)) return -EINVAL;
  *psName = n.sName;
  return 0;
}

/*--------------------------------------------------------------------------
 * Open files
 *------------------------------------------------------------------------*/

bool SameFile(const ZEMFile& a, const ZEMFile& b) {
  return a.ulStartSector != ZEM_NONE && a.ulStartSector == b.ulStartSector && a.ulFileNumber == b.ulFileNumber;
}

// The file's length now, for a lookup's record: every write gives its new
// length to every slot of the file (ShareLength).
uint32_t LiveLength(const ZEMFile& stFile) {
  uint32_t ulLength = stFile.ulLength;
  for (const ZEMFile& f : stFiles)
    if (SameFile(f, stFile) && f.ulLength > ulLength) ulLength = f.ulLength;
  return ulLength;
}

ZEMFile* Slot(uint64_t ullHandle) {
  if (ullHandle >= ZEM_MAX_OPEN_FILES || stFiles[ullHandle].ulStartSector == ZEM_NONE) return nullptr;
  return &stFiles[ullHandle];
}

// After slot h changed its file's length: the entry gets it, and so does
// every other slot of the file, so that a reader opened before sees the new
// end and no other writer's close writes back an older one.
void ShareLength(uint8_t h) {
  vZEMUpdateFileLengthInDir(&stFiles[h]);
  for (ZEMFile& f : stFiles)
    if (SameFile(f, stFiles[h])) f.ulLength = stFiles[h].ulLength;
}

// After a file was shortened every slot of it stands at its new end.
void PositionsAtEnd(const ZEMFile& stFile) {
  for (uint8_t i = 0; i < ZEM_MAX_OPEN_FILES; ++i)
    if (SameFile(stFiles[i], stFile)) g_mount.aulPos[i] = stFiles[i].ulLength;
}

bool OpenAnywhere(const ZEMFile& stFile) {
  for (const ZEMFile& f : stFiles)
    if (SameFile(f, stFile)) return true;
  return false;
}

// Append bytes at the file's end through slot h; the bytes stored.
uint32_t Append(uint8_t h, const uint8_t* pucData, uint32_t ulCount) {
  ZEMFile* p = &stFiles[h];
  if (g_mount.aulPos[h] != p->ulLength) vZEMSeekEOF(p);
  uint32_t ulDone = 0;
  while (ulDone < ulCount) {
    uint32_t n = std::min(MOUNT_CHUNK, ulCount - ulDone);
    uint32_t ulBefore = p->ulLength;
    vZEMWriteFileBuffer(p, pucData == nullptr ? nullptr : pucData + ulDone, static_cast<uint16_t>(n));
    ulDone += p->ulLength - ulBefore;
    if (p->ulLength - ulBefore != n) break;  // the volume is full
  }
  g_mount.aulPos[h] = p->ulLength;
  return ulDone;
}

// Grow a file with zero bytes up to ulLength; false when it did not fit.
bool AppendZeros(uint8_t h, uint32_t ulLength) {
  static const uint8_t aucZeros[MOUNT_CHUNK] = {};
  while (stFiles[h].ulLength < ulLength) {
    uint32_t n = std::min(MOUNT_CHUNK, ulLength - stFiles[h].ulLength);
    if (Append(h, aucZeros, n) != n) return false;
  }
  return true;
}

// Set a file's length through slot h: shorter in the library's own order,
// longer with zero bytes. The entry holds the length afterwards.
int SetLength(uint8_t h, uint32_t ulLength) {
  ZEMFile* p = &stFiles[h];
  if (ulLength < p->ulLength) {
    if (!bZEMTruncateFile(p, ulLength)) return -EIO;
    PositionsAtEnd(*p);
    // The freed sectors lie below the search's cursor.
    vZEMRewindFreeSearch();
    return 0;
  }
  bool bFits = AppendZeros(h, ulLength);
  ShareLength(h);
  return bFits ? 0 : -ENOSPC;
}

/*--------------------------------------------------------------------------
 * The callbacks
 *------------------------------------------------------------------------*/

void* Init(struct fuse_conn_info*, struct fuse_config* pCfg) {
  // The kernel removes a file itself: its own stand-in names for open files
  // are longer than a volume name may be.
  pCfg->hard_remove = 1;
  // Inode numbers are the volume's own (InodeOf): stable across lookups,
  // so that find and du know a directory they meet again.
  pCfg->use_ino = 1;
  return nullptr;
}

// The inode number of a file or directory: the first sector of its chain,
// which no other file or directory begins with on a sound volume (the
// root's too). A damaged entry may name sector 0, never a chain's start:
// it gets a number beyond every sector rather than 0, which means none.
ino_t InodeOf(uint32_t ulStartSector) {
  return ulStartSector != 0 ? static_cast<ino_t>(ulStartSector) : static_cast<ino_t>(uint64_t{1} << 32);
}

void Destroy(void*) {
  for (uint8_t i = 0; i < ZEM_MAX_OPEN_FILES; ++i)
    if (Slot(i) != nullptr) vZEMCloseFile(i);
}

uint32_t SectorsOf(uint32_t ulLength) { return ulLength == 0 ? 1 : (ulLength - 1) / ZEM_PAYLOAD_SIZE + 1; }

int GetAttr(const char* pcPath, struct stat* pSt, struct fuse_file_info*) {
  Node n;
  int iErr = Resolve(pcPath, &n);
  if (iErr != 0) return iErr;
  memset(pSt, 0, sizeof *pSt);
  pSt->st_uid = g_mount.uid;
  pSt->st_gid = g_mount.gid;
  pSt->st_atime = pSt->st_mtime = pSt->st_ctime = g_mount.tMounted;
  pSt->st_blksize = ZEM_PAYLOAD_SIZE;
  pSt->st_ino = InodeOf(n.stRecord.ulStartSector);
  if (n.bDir) {
    pSt->st_mode = S_IFDIR | (0777 & ~g_mount.umask);
    pSt->st_nlink = 2;
    pSt->st_blocks = 1;
    return 0;
  }
  uint32_t ulLength = LiveLength(n.stRecord);
  pSt->st_mode = S_IFREG | (0666 & ~g_mount.umask);
  pSt->st_nlink = 1;
  pSt->st_size = ulLength;
  pSt->st_blocks = SectorsOf(ulLength);  // of 512 bytes, as the sectors are
  return 0;
}

int ReadDir(const char* pcPath, void* pBuf, fuse_fill_dir_t pfFill, off_t, struct fuse_file_info*,
            enum fuse_readdir_flags) {
  Node n;
  int iErr = Resolve(pcPath, &n);
  if (iErr != 0) return iErr;
  if (!n.bDir) return -ENOTDIR;
  struct stat st {};
  st.st_mode = S_IFDIR;
  st.st_ino = InodeOf(n.stRecord.ulStartSector);
  pfFill(pBuf, ".", &st, 0, static_cast<fuse_fill_dir_flags>(0));
  pfFill(pBuf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  // The volume's own ".." entries lead where the host's ".." does; a name
  // that stands twice (a file and a directory) is listed once, as the
  // directory that a lookup of it finds.
  std::vector<std::string> vOrder;
  std::map<std::string, ZEMDirEntry> mapShown{{".", {}}, {"..", {}}};
  ZEMDirWalk stWalk;
  ZEMDirEntry e;
  vZEMDirBegin(&stWalk, n.stRecord.ulStartSector);
  while (bZEMDirNext(&stWalk, &e)) {
    std::string sName = EntryName(e);
    if (e.ucType != SECTOR_DIRECTORY && e.ucType != SECTOR_FILE) continue;
    if (sName.empty() || sName.find('/') != std::string::npos) continue;
    auto it = mapShown.find(sName);
    if (it == mapShown.end()) {
      mapShown.emplace(sName, e);
      vOrder.push_back(sName);
    } else if (sName != "." && sName != ".." && e.ucType == SECTOR_DIRECTORY && it->second.ucType != SECTOR_DIRECTORY) {
      it->second = e;
    }
  }
  for (const std::string& sName : vOrder) {
    const ZEMDirEntry& stShown = mapShown[sName];
    st.st_mode = stShown.ucType == SECTOR_DIRECTORY ? S_IFDIR : S_IFREG;
    st.st_ino = InodeOf(stShown.ulStartSector);
    pfFill(pBuf, sName.c_str(), &st, 0, static_cast<fuse_fill_dir_flags>(0));
  }
  return 0;
}

int StatFs(const char*, struct statvfs* pSt) {
  memset(pSt, 0, sizeof *pSt);
  pSt->f_bsize = ZEM_SECTOR_SIZE;
  pSt->f_frsize = ZEM_SECTOR_SIZE;
  pSt->f_blocks = ulNumSectors;
  pSt->f_bfree = pSt->f_bavail = ulZEMCountFreeSectors();
  pSt->f_files = (stZEMInfo.ulMaxFiles / ZEM_FFN_PER_SECTOR + 1) * ZEM_FFN_PER_SECTOR;
  pSt->f_ffree = pSt->f_favail = ulZEMCountFreeFileNumbers();
  pSt->f_namemax = ZEM_NAME_MAX;
  return 0;
}

bool Writing(int iFlags) { return (iFlags & O_ACCMODE) != O_RDONLY; }

// A new handle on the file n names (its directory current), at its end.
int OpenNode(const Node& n, struct fuse_file_info* pFi) {
  if (n.bDir) return -EISDIR;
  if (Writing(pFi->flags) && g_mount.bReadOnly) return -EROFS;
  uint8_t h = ucZEMOpenFile(n.sName.c_str());
  if (h == ZEM_NO_HANDLE) return -EMFILE;
  // The open leaves the slot at the end of the file (vZEMSeekEOF).
  ZEMFile* p = Slot(h);
  g_mount.aulPos[h] = p->ulLength;
  pFi->fh = h;
  if ((pFi->flags & O_TRUNC) && Writing(pFi->flags) && p->ulLength != 0) {
    int iErr = SetLength(h, 0);
    if (iErr != 0) {
      vZEMCloseFile(h);
      return iErr;
    }
  }
  return 0;
}

int Open(const char* pcPath, struct fuse_file_info* pFi) {
  Node n;
  int iErr = Resolve(pcPath, &n);
  return iErr != 0 ? iErr : OpenNode(n, pFi);
}

int Create(const char* pcPath, mode_t, struct fuse_file_info* pFi) {
  if (g_mount.bReadOnly) return -EROFS;
  Node n;
  int iErr = Resolve(pcPath, &n);
  if (iErr == 0) return (pFi->flags & O_EXCL) ? -EEXIST : OpenNode(n, pFi);
  if (iErr != -ENOENT || n.sName.empty()) return iErr;
  if (HostOnlyName(n.sName)) return -EINVAL;
  if (ucZEMFindFreeFileEntry() == ZEM_NO_HANDLE) return -EMFILE;
  // Create refuses before it claims anything when the entry does not fit.
  uint8_t h = ucZEMCreateFile(n.sName.c_str());
  if (h == ZEM_NO_HANDLE) return -ENOSPC;
  g_mount.aulPos[h] = 0;
  pFi->fh = h;
  return 0;
}

int Read(const char*, char* pcBuf, size_t uSize, off_t llOffset, struct fuse_file_info* pFi) {
  ZEMFile* p = Slot(pFi->fh);
  if (p == nullptr) return -EBADF;
  uint8_t h = static_cast<uint8_t>(pFi->fh);
  if (llOffset < 0) return -EINVAL;
  if (static_cast<uint64_t>(llOffset) >= p->ulLength) return 0;
  uint32_t ulOffset = static_cast<uint32_t>(llOffset);
  uint32_t ulCount = static_cast<uint32_t>(std::min<uint64_t>(uSize, p->ulLength - ulOffset));
  if (g_mount.aulPos[h] != ulOffset && !bZEMSeekTo(p, ulOffset)) return -EIO;
  for (uint32_t ulDone = 0; ulDone < ulCount;) {
    uint32_t n = std::min(MOUNT_CHUNK, ulCount - ulDone);
    vZEMReadFileBuffer(p, pcBuf + ulDone, static_cast<uint16_t>(n));
    ulDone += n;
  }
  g_mount.aulPos[h] = ulOffset + ulCount;
  return static_cast<int>(ulCount);
}

int Write(const char*, const char* pcBuf, size_t uSize, off_t llOffset, struct fuse_file_info* pFi) {
  if (g_mount.bReadOnly) return -EROFS;
  ZEMFile* p = Slot(pFi->fh);
  if (p == nullptr) return -EBADF;
  uint8_t h = static_cast<uint8_t>(pFi->fh);
  if (llOffset < 0) return -EINVAL;
  if (static_cast<uint64_t>(llOffset) + uSize > 0xFFFFFFFFull) return -EFBIG;
  uint32_t ulOffset = static_cast<uint32_t>(llOffset);
  const uint8_t* pucData = reinterpret_cast<const uint8_t*>(pcBuf);
  uint32_t ulCount = static_cast<uint32_t>(uSize);
  // Behind the end: the gap reads as zero bytes, as on any host file system.
  if (ulOffset > p->ulLength && !AppendZeros(h, ulOffset)) {
    ShareLength(h);
    return -ENOSPC;
  }
  // Inside the file: its sectors rewritten in place.
  uint32_t ulInside = ulOffset < p->ulLength ? std::min(ulCount, p->ulLength - ulOffset) : 0;
  for (uint32_t ulDone = 0; ulDone < ulInside;) {
    uint32_t n = std::min(MOUNT_CHUNK, ulInside - ulDone);
    if (!bZEMOverwriteFile(p, ulOffset + ulDone, pucData + ulDone, static_cast<uint16_t>(n))) return -EIO;
    ulDone += n;
  }
  uint32_t ulAppended = Append(h, pucData + ulInside, ulCount - ulInside);
  ShareLength(h);
  uint32_t ulWritten = ulInside + ulAppended;
  if (ulWritten == 0 && ulCount != 0) return -ENOSPC;
  return static_cast<int>(ulWritten);
}

int Truncate(const char* pcPath, off_t llLength, struct fuse_file_info* pFi) {
  if (g_mount.bReadOnly) return -EROFS;
  if (llLength < 0) return -EINVAL;
  if (llLength > 0xFFFFFFFFll) return -EFBIG;
  uint32_t ulLength = static_cast<uint32_t>(llLength);
  if (pFi != nullptr && Slot(pFi->fh) != nullptr) return SetLength(static_cast<uint8_t>(pFi->fh), ulLength);
  Node n;
  int iErr = Resolve(pcPath, &n);
  if (iErr != 0) return iErr;
  if (n.bDir) return -EISDIR;
  if (LiveLength(n.stRecord) == ulLength) return 0;
  struct fuse_file_info fi {};
  fi.flags = O_WRONLY;
  if ((iErr = OpenNode(n, &fi)) != 0) return iErr;
  iErr = SetLength(static_cast<uint8_t>(fi.fh), ulLength);
  vZEMCloseFile(static_cast<uint8_t>(fi.fh));
  return iErr;
}

int Release(const char*, struct fuse_file_info* pFi) {
  if (Slot(pFi->fh) != nullptr) vZEMCloseFile(static_cast<uint8_t>(pFi->fh));
  return 0;
}

// Every change is on the image already.
int Flush(const char*, struct fuse_file_info*) { return 0; }
int Fsync(const char*, int, struct fuse_file_info*) { return 0; }

int Unlink(const char* pcPath) {
  if (g_mount.bReadOnly) return -EROFS;
  Node n;
  int iErr = Resolve(pcPath, &n);
  if (iErr != 0) return iErr;
  if (n.bDir) return -EISDIR;
  // The library keeps an open file's chain: its slots would read and
  // write sectors given back.
  if (OpenAnywhere(n.stRecord)) return -EBUSY;
  if (!bZEMKillFileRecord(&n.stRecord)) return -EIO;
  vZEMRewindFreeSearch();
  return 0;
}

int MkDir(const char* pcPath, mode_t) {
  if (g_mount.bReadOnly) return -EROFS;
  std::string sName;
  int iErr = ResolveNew(pcPath, &sName);
  if (iErr != 0) return iErr;
  return bZEMMkDir(sName.c_str()) ? 0 : -ENOSPC;
}

// The file system's answer to a tree operation, as the host's error.
int TreeError(uint8_t ucResult) {
  switch (ucResult) {
    case ZEM_TREE_OK: return 0;
    case ZEM_TREE_NOT_FOUND: return -ENOENT;
    case ZEM_TREE_NOT_EMPTY: return -ENOTEMPTY;
    case ZEM_TREE_BUSY: return -EBUSY;
    case ZEM_TREE_EXISTS: return -EEXIST;
    case ZEM_TREE_INTO_ITSELF: return -EINVAL;
    case ZEM_TREE_BAD_NAME: return -EINVAL;
    case ZEM_TREE_NO_ROOM: return -ENOSPC;
    default: return -EIO;
  }
}

int RmDir(const char* pcPath) {
  if (g_mount.bReadOnly) return -EROFS;
  Node n;
  int iErr = Resolve(pcPath, &n);
  if (iErr != 0) return iErr;
  if (!n.bDir) return -ENOTDIR;
  if (n.sName.empty()) return -EBUSY;  // the root
  iErr = TreeError(ucZEMRemoveDir(stCurrentDir.ulStartSector, n.sName.c_str()));
  if (iErr == 0) vZEMRewindFreeSearch();
  return iErr;
}

// Rename and move, within a directory and between directories. A file onto
// a file replaces it, a directory onto an empty directory takes its place;
// the file system's own order keeps the moved one reachable throughout.
int Rename(const char* pcFrom, const char* pcTo, unsigned int uFlags) {
  if (g_mount.bReadOnly) return -EROFS;
  if (uFlags & ~static_cast<unsigned int>(RENAME_NOREPLACE)) return -EINVAL;
  Node from, to;
  int iErr = Resolve(pcFrom, &from);
  if (iErr != 0) return iErr;
  if (from.sName.empty()) return -EBUSY;
  uint32_t ulFromDir = stCurrentDir.ulStartSector;
  iErr = Resolve(pcTo, &to);
  if (iErr != 0 && iErr != -ENOENT) return iErr;
  bool bTargetThere = iErr == 0;
  // No last part: the root, or a directory on the way is missing.
  if (to.sName.empty()) return bTargetThere ? -EBUSY : iErr;
  if (!bTargetThere && HostOnlyName(to.sName)) return -EINVAL;
  uint32_t ulToDir = stCurrentDir.ulStartSector;
  if (bTargetThere) {
    if (SameFile(from.stRecord, to.stRecord)) return 0;
    if (uFlags & RENAME_NOREPLACE) return -EEXIST;
    if (from.bDir != to.bDir) return from.bDir ? -ENOTDIR : -EISDIR;
    if (to.bDir) {
      // Only an empty directory gives way; it goes before the move.
      iErr = TreeError(ucZEMRemoveDir(ulToDir, to.sName.c_str()));
      if (iErr != 0) return iErr;
    } else if (OpenAnywhere(to.stRecord)) {
      return -EBUSY;
    }
  }
  iErr = TreeError(ucZEMMove(ulFromDir, from.sName.c_str(), from.bDir ? 1 : 0, ulToDir, to.sName.c_str()));
  if (iErr == 0 && bTargetThere) vZEMRewindFreeSearch();
  return iErr;
}

// A volume has no times and no modes of its own: times are taken and kept
// nowhere (so touch works); a mode or owner cannot be changed.
int UTimens(const char* pcPath, const struct timespec[2], struct fuse_file_info*) {
  Node n;
  return Resolve(pcPath, &n);
}
int ChMod(const char*, mode_t, struct fuse_file_info*) { return -EPERM; }
int ChOwn(const char*, uid_t, gid_t, struct fuse_file_info*) { return -EPERM; }

struct fuse_operations Operations() {
  struct fuse_operations o {};
  o.init = Init;
  o.destroy = Destroy;
  o.getattr = GetAttr;
  o.readdir = ReadDir;
  o.statfs = StatFs;
  o.open = Open;
  o.create = Create;
  o.read = Read;
  o.write = Write;
  o.truncate = Truncate;
  o.release = Release;
  o.flush = Flush;
  o.fsync = Fsync;
  o.unlink = Unlink;
  o.mkdir = MkDir;
  o.rmdir = RmDir;
  o.rename = Rename;
  o.utimens = UTimens;
  o.chmod = ChMod;
  o.chown = ChOwn;
  return o;
}

/*--------------------------------------------------------------------------
 * The command
 *------------------------------------------------------------------------*/

struct MountOptions {
  bool bForce = false;
  std::string sFuse;  // what goes on to FUSE
};

// Take the mount's own options out of -o; false after an error message.
bool ParseOptions(const Args& a, MountOptions* pmo) {
  auto it = a.mapValues.find("-o");
  std::string sList = it == a.mapValues.end() ? "" : it->second;
  g_mount.uid = getuid();
  g_mount.gid = getgid();
  g_mount.bReadOnly = a.Has("--read-only");
  size_t uStart = 0;
  while (uStart <= sList.size() && !sList.empty()) {
    size_t uEnd = sList.find(',', uStart);
    if (uEnd == std::string::npos) uEnd = sList.size();
    std::string s = sList.substr(uStart, uEnd - uStart);
    uStart = uEnd + 1;
    char* pcEnd = nullptr;
    auto Number = [&](size_t uSkip, int iBase) {
      errno = 0;
      unsigned long ul = strtoul(s.c_str() + uSkip, &pcEnd, iBase);
      if (s.size() == uSkip || *pcEnd != '\0' || errno != 0) {
        Error(a, "option '" + s + "' needs a number");
        return -1L;
      }
      return static_cast<long>(ul);
    };
    long l = 0;
    if (s == "force") {
      pmo->bForce = true;
    } else if (s == "ro") {
      g_mount.bReadOnly = true;
    } else if (s.rfind("uid=", 0) == 0) {
      if ((l = Number(4, 10)) < 0) return false;
      g_mount.uid = static_cast<uid_t>(l);
    } else if (s.rfind("gid=", 0) == 0) {
      if ((l = Number(4, 10)) < 0) return false;
      g_mount.gid = static_cast<gid_t>(l);
    } else if (s.rfind("umask=", 0) == 0) {
      if ((l = Number(6, 8)) < 0) return false;
      g_mount.umask = static_cast<mode_t>(l & 0777);
    } else if (!s.empty()) {
      pmo->sFuse += "," + s;
    }
    if (uEnd == sList.size()) break;
  }
  return true;
}

// Open the image and judge it; false after an error message.
bool OpenForMount(const Args& a, const MountOptions& mo) {
  if (!OpenImage(a, !g_mount.bReadOnly, false)) return false;
  if (ucZEMVolumeState != ZEM_VOL_OK && ucZEMVolumeState != ZEM_VOL_BAD_DESCRIPTOR) {
    Error(a, "image '" + a.sImage + "' is not a ZEM image");
    vZEMSimCloseMemory();
    return false;
  }
  // A read-only mount shows whatever is there, which is how a device's dump
  // is looked into; a read-write one writes only to a sound volume.
  if (g_mount.bReadOnly || mo.bForce) return true;
  ZEMCheckResult r = stZEMCheckVolume(nullptr, 0);
  if (r.ucVerdict == ZEM_CHECK_SOUND) return true;
  std::string sWhy = r.ucVerdict == ZEM_CHECK_NOT_ZEM ? "is not a ZEM image"
                     : r.ucVerdict == ZEM_CHECK_UNCHECKABLE
                         ? "is too large to check"
                         : "has " + std::to_string(r.ulProblems) + (r.ulProblems == 1 ? " problem" : " problems");
  Error(a, "image '" + a.sImage + "' " + sWhy + ": zemtool " + ImageOptions(a) +
               " check --repair mends it (--read-only or -o force mounts it as it is)");
  vZEMSimCloseMemory();
  return false;
}

std::string FsName(const std::string& sImage) {
  for (char c : sImage)
    if (c == ',' || c == '\\' || c == ' ' || c < 0x20) return "zem";
  return "zem:" + sImage;
}

// What libfuse prints on standard error while it starts, taken into the
// mount's own one line of failure (": " and its lines joined) instead.
struct FuseWords {
  std::string* psSaid;
  FILE* pTemp;
  int iSaved;
  explicit FuseWords(std::string* ps) : psSaid(ps), pTemp(tmpfile()), iSaved(-1) {
    fflush(stderr);
    if (pTemp != nullptr && (iSaved = dup(2)) >= 0) dup2(fileno(pTemp), 2);
  }
  ~FuseWords() {
    if (iSaved < 0) {
      if (pTemp != nullptr) fclose(pTemp);
      return;
    }
    fflush(stderr);
    dup2(iSaved, 2);
    close(iSaved);
    rewind(pTemp);
    char ac[512];
    while (fgets(ac, sizeof ac, pTemp) != nullptr) {
      std::string sLine = ac;
      while (!sLine.empty() && (sLine.back() == '\n' || sLine.back() == '\r')) sLine.pop_back();
      if (sLine.rfind("fuse: ", 0) == 0) sLine.erase(0, 6);
      if (!sLine.empty()) *psSaid += ": " + sLine;
    }
    fclose(pTemp);
  }
  FuseWords(const FuseWords&) = delete;
  FuseWords& operator=(const FuseWords&) = delete;
};

// Tell the waiting parent how the start went: '0' ready, '1' failed.
void Report(int iFd, char c) {
  if (iFd < 0) return;
  ssize_t n = write(iFd, &c, 1);
  (void)n;
  close(iFd);
}

// Open, mount and serve until unmounted or signalled; iReady gets the start's
// outcome (and the process leaves its terminal once the mount is ready).
int Serve(const Args& a, const MountOptions& mo, const std::string& sMountPoint, int iReady) {
  if (!OpenForMount(a, mo)) {
    Report(iReady, '1');
    return EXIT_FAILED;
  }
  g_mount.tMounted = time(nullptr);
  std::string sFuse = "fsname=" + FsName(a.sImage) + ",subtype=zem,default_permissions";
  if (g_mount.bReadOnly) sFuse += ",ro";
  sFuse += mo.sFuse;
  std::vector<std::string> vArgs = {"zemtool", "-o", sFuse};
  std::vector<char*> vArgv;
  for (std::string& s : vArgs) vArgv.push_back(s.data());
  struct fuse_args args = FUSE_ARGS_INIT(static_cast<int>(vArgv.size()), vArgv.data());
  struct fuse_operations ops = Operations();
  std::string sSaid;
  struct fuse* pFuse = nullptr;
  {
    FuseWords words(&sSaid);
    pFuse = fuse_new(&args, &ops, sizeof ops, nullptr);
  }
  int iStatus = EXIT_FAILED;
  bool bMounted = false;
  if (pFuse != nullptr) {
    FuseWords words(&sSaid);
    bMounted = fuse_mount(pFuse, sMountPoint.c_str()) == 0;
  }
  if (pFuse == nullptr) {
    Error(a, "FUSE refused the options '" + sFuse + "'" + sSaid);
  } else if (!bMounted) {
    Error(a, "cannot mount on '" + sMountPoint + "'" + sSaid);
  } else {
    if (fuse_set_signal_handlers(fuse_get_session(pFuse)) != 0) {
      Error(a, "cannot take the signals that end the mount");
    } else {
      if (iReady >= 0) {
        // Ready: leave the terminal and the working directory alone.
        (void)setsid();
        if (chdir("/") != 0) {
        }
        int iNull = open("/dev/null", O_RDWR);
        if (iNull >= 0) {
          dup2(iNull, 0);
          dup2(iNull, 1);
          dup2(iNull, 2);
          if (iNull > 2) close(iNull);
        }
        Report(iReady, '0');
        iReady = -1;
      }
      // A loop ended by SIGTERM, SIGINT or SIGHUP gives the signal: a clean end.
      int iLoop = fuse_loop(pFuse);
      iStatus = iLoop == 0 || iLoop == SIGTERM || iLoop == SIGINT || iLoop == SIGHUP ? EXIT_OK : EXIT_FAILED;
      fuse_remove_signal_handlers(fuse_get_session(pFuse));
    }
    fuse_unmount(pFuse);
  }
  if (pFuse != nullptr) fuse_destroy(pFuse);
  fuse_opt_free_args(&args);
  vZEMSimCloseMemory();
  Report(iReady, '1');
  return iStatus;
}

}  // namespace

int RunMount(const Args& a) {
  MountOptions mo;
  if (!ParseOptions(a, &mo)) return EXIT_FAILED;
  std::string sMountPoint = a.vArgs[0];
  struct stat st {};
  if (access("/dev/fuse", F_OK) != 0) {
    Error(a, "no FUSE: this machine has no /dev/fuse");
    return EXIT_FAILED;
  }
  if (stat(sMountPoint.c_str(), &st) != 0) {
    Error(a, "mount point '" + sMountPoint + "' does not exist");
    return EXIT_FAILED;
  }
  if (!S_ISDIR(st.st_mode)) {
    Error(a, "mount point '" + sMountPoint + "' is not a directory");
    return EXIT_FAILED;
  }
  char* pcReal = realpath(sMountPoint.c_str(), nullptr);
  if (pcReal != nullptr) {
    sMountPoint = pcReal;
    free(pcReal);
  }
  if (a.Has("--foreground")) return Serve(a, mo, sMountPoint, -1);

  // In the background: the child mounts and serves, the parent waits for
  // its word that the mount is ready or has failed (its reason is on the
  // shared standard error already).
  int aiPipe[2];
  if (pipe(aiPipe) != 0) {
    Error(a, std::string("cannot start the mount: ") + strerror(errno));
    return EXIT_FAILED;
  }
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    Error(a, std::string("cannot start the mount: ") + strerror(errno));
    return EXIT_FAILED;
  }
  if (pid == 0) {
    close(aiPipe[0]);
    _exit(Serve(a, mo, sMountPoint, aiPipe[1]));
  }
  close(aiPipe[1]);
  char c = '1';
  ssize_t n;
  do n = read(aiPipe[0], &c, 1);
  while (n < 0 && errno == EINTR);
  close(aiPipe[0]);
  if (n == 1 && c == '0') return EXIT_OK;
  if (n != 1) Error(a, "the mount ended before it was ready");
  return EXIT_FAILED;
}

}  // namespace zemtool
