// zemtool mount: the volume as a directory of the host, over FUSE.
//
// The kernel hands every call on the mount point to the handlers below,
// one at a time (the loop is single-threaded, as the file system is),
// through libfuse's low-level interface: a call names the file or
// directory it is about by the node number the kernel was given for it,
// and a name only within a directory, so that no call walks a path and a
// tree of any depth costs each call one directory's walk. Each handler
// works through the file-system library alone and every change is on the
// image when it replies: the data sectors as the library writes them, and
// a file's length in its entry after each write, so a file being written
// shows its growing length and a killed mount leaves no file longer than
// its chain (under -o writeback_cache, after each write the kernel sends,
// which gathers the host's writes in its page cache). The mount's own
// state is the nodes the kernel knows, the open-file table's slot per open
// host file, and where the host last read or wrote through it.
#define FUSE_USE_VERSION 31
#include <fuse_lowlevel.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <tuple>
#include <unordered_map>

#include <dirent.h>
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
// Seconds the kernel may keep a name and its attributes before it asks
// again, unless -o says otherwise. So long only because the mount holds the
// image's exclusive lock and every change passes through it: nothing can
// change the volume behind the kernel's back, and what the mount changes
// itself reaches the kernel in its replies (or, where no reply carries it,
// through an invalidation). A read-only mount shares the lock with readers
// only, so the volume cannot change under it either.
constexpr double MOUNT_TIMEOUT = 60.0;

// -o readdirplus=: every listing with attributes (yes, the default: ls -l
// and du, which read a whole directory before they look at a name, ask no
// lookup), none (no), or as the kernel judges (auto: the start of each
// listing, and the rest where names of it were looked up).
constexpr uint8_t LIST_WITH_ALL = 0;
constexpr uint8_t LIST_WITH_NONE = 1;
constexpr uint8_t LIST_WITH_AUTO = 2;

struct MountState {
  bool bReadOnly = false;
  // The kernel keeps a file's pages across opens (the reason is the one
  // MOUNT_TIMEOUT gives); off with -o no_kernel_cache.
  bool bKeepCache = true;
  double tEntryTimeout = MOUNT_TIMEOUT;
  double tAttrTimeout = MOUNT_TIMEOUT;
  // How long the kernel may keep a name's absence: never, by default.
  double tNegativeTimeout = 0.0;
  // Which listings the kernel asks with attributes (-o readdirplus=).
  uint8_t ucListWith = LIST_WITH_ALL;
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t umask = 022;
  time_t tMounted = 0;
  // Byte offset of each slot's position, as the host last left it.
  uint32_t aulPos[ZEM_MAX_OPEN_FILES] = {};
  // The length each slot's entry gives its file. The slot's own length is
  // what the chain holds (the open stops it there); a damaged chain holds
  // less, and a read of the bytes between is an I/O error, never an end.
  uint32_t aulEntryLength[ZEM_MAX_OPEN_FILES] = {};
};

MountState stZEMMount;
// The session being served: invalidations are sent through it.
struct fuse_session* pZEMSession = nullptr;
// libfuse's connection options from -o, applied when the kernel's INIT comes.
struct fuse_conn_info_opts* pZEMConnOpts = nullptr;

/*--------------------------------------------------------------------------
 * Nodes: the files and directories the kernel knows by number
 *------------------------------------------------------------------------*/

// A node is one directory entry the kernel has looked up: its record as
// the lookup found it (ulDirSector the directory that holds it) and its
// name there. Node numbers: the first sector of the entry's chain, as the
// inode numbers are, with FUSE_ROOT_ID standing for the root directory's.
//
// One chain named by a second entry while the kernel still holds the
// first (only a damaged volume has that: a directory reached again through
// a changed "..", two entries of one chain) gets a number of its own above
// every sector for that entry (an alias), with the chain's inode number
// still: the kernel keeps one place per directory node and refuses a
// lookup that would put one at a second (ELOOP), and find and du, which go
// by inode numbers, still see a loop as a loop.
//
// Generations: a removal gives a chain's first sector back, and a new file
// or directory can begin there while the kernel still holds the old node (a
// process working in a removed directory, a name not yet forgotten). Each
// record takes the next number of one counter whenever it comes to stand
// for another entry, and every reply carries it: the kernel takes the same
// node number with a new generation for a new inode and drops the old one,
// so no attribute, cached page or directory place of the one is taken for
// the other. The kernel's lookup count goes on across the change (its
// forgets name the number alone); the record goes when it reaches zero.
struct MountNode {
  ZEMFile stRecord = stEmptyFile;
  std::string sName;  // empty for the root
  bool bDir = false;
  bool bGone = false;       // removed through the mount: no entry any more
  uint64_t ullLookups = 0;  // lookups the kernel has not forgotten
  uint64_t ullGeneration = 0;
};

// Alias numbers: above every sector number, and above the inode number an
// entry naming sector 0 shows (InodeOf).
constexpr fuse_ino_t FIRST_ALIAS = fuse_ino_t{1} << 33;

// Where an entry stands: its directory's first sector, its kind, its name.
using Place = std::tuple<uint32_t, bool, std::string>;

std::unordered_map<fuse_ino_t, MountNode> mapZEMNodes;
std::map<Place, fuse_ino_t> mapZEMAliases;  // the alias of each place that has one
fuse_ino_t ullZEMNextAlias = FIRST_ALIAS;
uint64_t ullZEMGenerations = 0;

Place PlaceOf(const MountNode& n) { return Place{n.stRecord.ulDirSector, n.bDir, n.sName}; }

// The node number an entry beginning at ulStart takes unless another
// entry holds it; 0 where none can (sector 0, and 1, which stands for the
// root).
fuse_ino_t OwnNumber(uint32_t ulStart) {
  if (ulStart == stZEMToolVolume.stZEMInfo.ulRootDirSector) return FUSE_ROOT_ID;
  return ulStart > FUSE_ROOT_ID ? ulStart : 0;
}

// The inode number of a file or directory: the first sector of its chain,
// which no other file or directory begins with on a sound volume (the
// root's too). A damaged entry may name sector 0, never a chain's start:
// it gets a number beyond every sector rather than 0, which means none.
ino_t InodeOf(uint32_t ulStartSector) {
  return ulStartSector != 0 ? static_cast<ino_t>(ulStartSector) : static_cast<ino_t>(uint64_t{1} << 32);
}

// The root's node, which the kernel holds from the start to the end.
void PutRoot() {
  MountNode& n = mapZEMNodes[FUSE_ROOT_ID];
  vZEMRootDir(&stZEMToolVolume);
  n.stRecord = stZEMToolVolume.stCurrentDir;
  n.stRecord.ulDirSector = stZEMToolVolume.stCurrentDir.ulStartSector;
  n.bDir = true;
  n.ullLookups = 1;  // never forgotten
}

// Let node n stand for the entry rec (named sName in rec.ulDirSector).
void Take(MountNode* pn, const ZEMFile& rec, const std::string& sName, bool bDir) {
  bool bSame = !pn->bGone && pn->bDir == bDir && pn->stRecord.ulStartSector == rec.ulStartSector &&
               pn->stRecord.ulFileNumber == rec.ulFileNumber && pn->ullLookups != 0;
  if (!bSame) pn->ullGeneration = ++ullZEMGenerations;
  pn->stRecord = rec;
  pn->sName = sName;
  pn->bDir = bDir;
  pn->bGone = false;
}

// Whether node n stands where the entry rec named sName does.
bool SamePlace(const MountNode& n, const ZEMFile& rec, const std::string& sName, bool bDir) {
  return n.stRecord.ulDirSector == rec.ulDirSector && n.bDir == bDir && n.sName == sName;
}

// Whether node n's entry is still where it was, as it was.
bool StillThere(const MountNode& n) {
  if (n.bGone) return false;
  if (n.stRecord.ulStartSector == stZEMToolVolume.stZEMInfo.ulRootDirSector && n.sName.empty()) return true;
  ZEMFile r = stZEMFindFile(&stZEMToolVolume, n.stRecord.ulDirSector, n.sName.c_str(), n.bDir ? 1 : 0);
  return r.ulStartSector == n.stRecord.ulStartSector && r.ulFileNumber == n.stRecord.ulFileNumber;
}

// The node number for the entry a lookup found, counted as one more
// lookup: the chain's own number, unless another entry holds that one;
// then this place's alias.
fuse_ino_t NodeFor(const ZEMFile& rec, const std::string& sName, bool bDir) {
  Place p{rec.ulDirSector, bDir, sName};
  // A place that has an alias keeps it while the kernel holds it.
  auto it = mapZEMAliases.find(p);
  fuse_ino_t id = it != mapZEMAliases.end() ? 0 : OwnNumber(rec.ulStartSector);
  if (id != 0) {
    MountNode& n = mapZEMNodes[id];
    // Free when the kernel holds it for no entry that is still there.
    if (SamePlace(n, rec, sName, bDir) || n.ullLookups == 0 || (id != FUSE_ROOT_ID && !StillThere(n))) {
      Take(&n, rec, sName, bDir);
      ++n.ullLookups;
      return id;
    }
  }
  if (it == mapZEMAliases.end()) it = mapZEMAliases.emplace(p, ullZEMNextAlias++).first;
  MountNode& n = mapZEMNodes[it->second];
  Take(&n, rec, sName, bDir);
  ++n.ullLookups;
  return it->second;
}

// The node now standing at a place, with the chain given; 0 when the
// kernel holds none.
fuse_ino_t NodeAt(const ZEMFile& rec, const std::string& sName, bool bDir) {
  fuse_ino_t id = OwnNumber(rec.ulStartSector);
  auto itOwn = mapZEMNodes.find(id);
  if (itOwn != mapZEMNodes.end() && !itOwn->second.bGone && SamePlace(itOwn->second, rec, sName, bDir)) return id;
  auto it = mapZEMAliases.find(Place{rec.ulDirSector, bDir, sName});
  return it == mapZEMAliases.end() ? 0 : it->second;
}

// Node id no longer stands at its place under its alias.
void DropAlias(fuse_ino_t id, const MountNode& n) {
  auto it = mapZEMAliases.find(PlaceOf(n));
  if (it != mapZEMAliases.end() && it->second == id) mapZEMAliases.erase(it);
}

// The entry at a place was removed: its node (if the kernel holds one)
// names nothing any more, and its number may come to stand for another.
void Removed(const ZEMFile& rec, const std::string& sName, bool bDir) {
  fuse_ino_t id = NodeAt(rec, sName, bDir);
  if (id == 0 || id == FUSE_ROOT_ID) return;
  MountNode& n = mapZEMNodes[id];
  DropAlias(id, n);
  n.bGone = true;
}

// The entry at a place moved to (ulTo, sNewName): its node follows.
void Moved(const ZEMFile& rec, const std::string& sName, bool bDir, uint32_t ulTo, const std::string& sNewName) {
  fuse_ino_t id = NodeAt(rec, sName, bDir);
  if (id == 0 || id == FUSE_ROOT_ID) return;
  MountNode& n = mapZEMNodes[id];
  bool bAlias = id >= FIRST_ALIAS;
  if (bAlias) DropAlias(id, n);
  n.stRecord.ulDirSector = ulTo;
  n.sName = sNewName;
  if (bAlias) mapZEMAliases[PlaceOf(n)] = id;
}

// The kernel takes back ullCount lookups of node id; at none left the
// record goes (the root's never does).
void Forget(fuse_ino_t id, uint64_t ullCount) {
  auto it = mapZEMNodes.find(id);
  if (id == FUSE_ROOT_ID || it == mapZEMNodes.end()) return;
  MountNode& n = it->second;
  n.ullLookups -= std::min(ullCount, n.ullLookups);
  if (n.ullLookups != 0) return;
  DropAlias(id, n);
  mapZEMNodes.erase(it);
}

// The node a call names, still standing where it was looked up; null with
// *piErr set when there is none (-ENOENT) or it is not of the kind wanted.
const MountNode* Node(fuse_ino_t id, int* piErr) {
  auto it = mapZEMNodes.find(id);
  *piErr = it == mapZEMNodes.end() || it->second.bGone ? -ENOENT : 0;
  return *piErr == 0 ? &it->second : nullptr;
}
const MountNode* DirNode(fuse_ino_t id, int* piErr) {
  const MountNode* p = Node(id, piErr);
  if (p != nullptr && !p->bDir) {
    *piErr = -ENOTDIR;
    return nullptr;
  }
  return p;
}

// Make directory node d current, as a lookup of it makes it (bZEMCdDir):
// a directory made in it gets this record as its "..".
void Enter(const MountNode& d) {
  if (d.stRecord.ulStartSector == stZEMToolVolume.stZEMInfo.ulRootDirSector) {
    vZEMRootDir(&stZEMToolVolume);
    return;
  }
  stZEMToolVolume.stCurrentDir = d.stRecord;
  stZEMToolVolume.stCurrentDir.ulCurrentSector = d.stRecord.ulStartSector;
  stZEMToolVolume.stCurrentDir.ulCurrentIndex = 0;
  stZEMToolVolume.stCurrentDir.uiPos = 0;
}

// Make the directory that holds node n current: files are opened by name
// in the current directory.
void EnterParentOf(const MountNode& n) {
  vZEMRootDir(&stZEMToolVolume);
  stZEMToolVolume.stCurrentDir.ulStartSector = n.stRecord.ulDirSector;
  stZEMToolVolume.stCurrentDir.ulCurrentSector = n.stRecord.ulDirSector;
}

/*--------------------------------------------------------------------------
 * Names of the mount
 *------------------------------------------------------------------------*/

// A name the kernel gives, through the resolver of every volume path with
// '/' alone as the separator, since a host name may hold a '\' (one the
// console made). The kernel has taken "." and ".." already. -ENAMETOOLONG
// for a name the volume could not hold: names are never cut.
int CheckName(const char* pcName) {
  VolumePath p;
  std::string sError;
  uint8_t ucResult = ResolveVolumePath(pcName, false, &p, &sError);
  if (ucResult == PATH_NAME_TOO_LONG) return -ENAMETOOLONG;
  if (ucResult != PATH_OK || p.vecParts.size() != 1 || p.vecParts[0] != pcName) return -ENOENT;
  return 0;
}

// A new name with a '\' is refused: on the volume it separates the parts
// of a path, so no zemtool path could name the entry.
bool HostOnlyName(const std::string& sName) { return sName.find('\\') != std::string::npos; }

// What a name in directory d holds, found by one walk of d: -ENOENT when
// nothing. Where a file and a directory share a name (the console allows
// it), the directory is the one the mount shows.
int FindIn(const MountNode& d, const char* pcName, ZEMFile* pstRec, bool* pbDir) {
  int iErr = CheckName(pcName);
  if (iErr != 0) return iErr;
  *pstRec = stZEMFindFile(&stZEMToolVolume, d.stRecord.ulStartSector, pcName, 1);
  *pbDir = pstRec->ulStartSector != ZEM_NONE;
  if (!*pbDir) *pstRec = stZEMFindFile(&stZEMToolVolume, d.stRecord.ulStartSector, pcName, 0);
  return pstRec->ulStartSector == ZEM_NONE ? -ENOENT : 0;
}

// For a new entry in directory d: the name free under both kinds, and one
// the volume can name.
int CheckNew(const MountNode& d, const char* pcName) {
  ZEMFile rec;
  bool bDir = false;
  int iErr = FindIn(d, pcName, &rec, &bDir);
  if (iErr == 0) return -EEXIST;
  if (iErr != -ENOENT) return iErr;
  return HostOnlyName(pcName) ? -EINVAL : 0;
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
  for (const ZEMFile& f : stZEMToolVolume.stFiles)
    if (SameFile(f, stFile) && f.ulLength > ulLength) ulLength = f.ulLength;
  return ulLength;
}

ZEMFile* Slot(uint64_t ullHandle) {
  if (ullHandle >= ZEM_MAX_OPEN_FILES || stZEMToolVolume.stFiles[ullHandle].ulStartSector == ZEM_NONE) return nullptr;
  return &stZEMToolVolume.stFiles[ullHandle];
}

// After slot h changed its file's length: the entry gets it, and so does
// every other slot of the file, so that a reader opened before sees the new
// end and no other writer's close writes back an older one.
void ShareLength(uint8_t h) {
  vZEMUpdateFileLengthInDir(&stZEMToolVolume, &stZEMToolVolume.stFiles[h]);
  for (uint8_t i = 0; i < ZEM_MAX_OPEN_FILES; ++i) {
    if (!SameFile(stZEMToolVolume.stFiles[i], stZEMToolVolume.stFiles[h])) continue;
    stZEMToolVolume.stFiles[i].ulLength = stZEMToolVolume.stFiles[h].ulLength;
    stZEMMount.aulEntryLength[i] = stZEMToolVolume.stFiles[h].ulLength;
  }
}

// After a file was shortened every slot of it stands at its new end, which
// its entry holds.
void PositionsAtEnd(const ZEMFile& stFile) {
  for (uint8_t i = 0; i < ZEM_MAX_OPEN_FILES; ++i) {
    if (!SameFile(stZEMToolVolume.stFiles[i], stFile)) continue;
    stZEMMount.aulPos[i] = stZEMToolVolume.stFiles[i].ulLength;
    stZEMMount.aulEntryLength[i] = stZEMToolVolume.stFiles[i].ulLength;
  }
}

bool OpenAnywhere(const ZEMFile& stFile) {
  for (const ZEMFile& f : stZEMToolVolume.stFiles)
    if (SameFile(f, stFile)) return true;
  return false;
}

// The errno of a write that stored nothing: the store's refusal is the
// host's failure, anything else the volume's want of room.
int WriteErrno(ZEMResult res) { return bZEMStoreRefused(res) ? -EIO : -ENOSPC; }

// Append bytes at the file's end through slot h; the bytes stored, and in
// *presWrite why the rest were not (ZEM_OK when all were).
uint32_t Append(uint8_t h, const uint8_t* pucData, uint32_t ulCount, ZEMResult* presWrite) {
  ZEMFile* p = &stZEMToolVolume.stFiles[h];
  if (stZEMMount.aulPos[h] != p->ulLength) vZEMSeekEOF(&stZEMToolVolume, p);
  uint32_t ulDone = 0;
  *presWrite = ZEM_OK;
  while (ulDone < ulCount && *presWrite == ZEM_OK) {
    uint32_t n = std::min(MOUNT_CHUNK, ulCount - ulDone);
    uint32_t ulBefore = p->ulLength;
    *presWrite = resZEMWriteFileBuffer(&stZEMToolVolume, p, pucData == nullptr ? nullptr : pucData + ulDone,
                                       static_cast<uint16_t>(n));
    ulDone += p->ulLength - ulBefore;
  }
  stZEMMount.aulPos[h] = p->ulLength;
  return ulDone;
}

// Grow a file with zero bytes up to ulLength: 0, or the errno of the write
// that did not store them all.
int AppendZeros(uint8_t h, uint32_t ulLength) {
  static const uint8_t aucZeros[MOUNT_CHUNK] = {};
  while (stZEMToolVolume.stFiles[h].ulLength < ulLength) {
    uint32_t n = std::min(MOUNT_CHUNK, ulLength - stZEMToolVolume.stFiles[h].ulLength);
    ZEMResult res = ZEM_OK;
    if (Append(h, aucZeros, n, &res) != n) return WriteErrno(res);
  }
  return 0;
}

// Set a file's length through slot h: shorter in the library's own order,
// longer with zero bytes. The entry holds the length afterwards.
int SetLength(uint8_t h, uint32_t ulLength) {
  ZEMFile* p = &stZEMToolVolume.stFiles[h];
  if (ulLength < p->ulLength) {
    if (!bZEMTruncateFile(&stZEMToolVolume, p, ulLength)) return -EIO;
    PositionsAtEnd(*p);
    // The freed sectors lie below the search's cursor.
    vZEMRewindFreeSearch(&stZEMToolVolume);
    return 0;
  }
  int iErr = AppendZeros(h, ulLength);
  ShareLength(h);
  return iErr;
}

/*--------------------------------------------------------------------------
 * Replies
 *------------------------------------------------------------------------*/

uint32_t SectorsOf(uint32_t ulLength) { return ulLength == 0 ? 1 : (ulLength - 1) / ZEM_PAYLOAD_SIZE + 1; }

// The attributes of node n, a file of ulLength bytes or a directory.
void FillAttr(const MountNode& n, uint32_t ulLength, struct stat* pstSt) {
  memset(pstSt, 0, sizeof *pstSt);
  pstSt->st_uid = stZEMMount.uid;
  pstSt->st_gid = stZEMMount.gid;
  pstSt->st_atime = pstSt->st_mtime = pstSt->st_ctime = stZEMMount.tMounted;
  pstSt->st_blksize = ZEM_PAYLOAD_SIZE;
  pstSt->st_ino = InodeOf(n.stRecord.ulStartSector);
  if (n.bDir) {
    pstSt->st_mode = S_IFDIR | (0777 & ~stZEMMount.umask);
    pstSt->st_nlink = 2;
    pstSt->st_blocks = 1;
    return;
  }
  pstSt->st_mode = S_IFREG | (0666 & ~stZEMMount.umask);
  pstSt->st_nlink = 1;
  pstSt->st_size = ulLength;
  pstSt->st_blocks = SectorsOf(ulLength);  // of 512 bytes, as the sectors are
}

// The attributes of node n; -ENOENT when its entry is gone. A file's
// length as its entry holds it now, or as an open slot has it.
int AttrOf(const MountNode& n, struct stat* pstSt) {
  uint32_t ulLength = 0;
  if (!n.bDir) {
    ZEMFile rec = stZEMFindFile(&stZEMToolVolume, n.stRecord.ulDirSector, n.sName.c_str(), 0);
    if (rec.ulStartSector != n.stRecord.ulStartSector) return -ENOENT;
    ulLength = LiveLength(rec);
  }
  FillAttr(n, ulLength, pstSt);
  return 0;
}

// The entry for node id, which stands for rec as a walk of its directory
// has just found it (NodeFor counted it).
void EntryOf(fuse_ino_t id, const ZEMFile& rec, struct fuse_entry_param* pe) {
  memset(pe, 0, sizeof *pe);
  const MountNode& n = mapZEMNodes[id];
  pe->ino = id;
  pe->generation = n.ullGeneration;
  pe->attr_timeout = stZEMMount.tAttrTimeout;
  pe->entry_timeout = stZEMMount.tEntryTimeout;
  FillAttr(n, n.bDir ? 0 : LiveLength(rec), &pe->attr);
}

// Reply to a lookup, mkdir or mknod with the entry rec just found; a reply
// the kernel no longer waits for (the call was interrupted) takes its
// lookup back.
void ReplyEntry(fuse_req_t req, const ZEMFile& rec, const std::string& sName, bool bDir) {
  fuse_ino_t id = NodeFor(rec, sName, bDir);
  struct fuse_entry_param e;
  EntryOf(id, rec, &e);
  if (fuse_reply_entry(req, &e) == -ENOENT) Forget(id, 1);
}

void ReplyErr(fuse_req_t req, int iErr) { fuse_reply_err(req, -iErr); }

/*--------------------------------------------------------------------------
 * The handlers
 *------------------------------------------------------------------------*/

void Destroy(void*) {
  for (uint8_t i = 0; i < ZEM_MAX_OPEN_FILES; ++i)
    if (Slot(i) != nullptr) vZEMCloseFile(&stZEMToolVolume, i);
}

void Lookup(fuse_req_t req, fuse_ino_t parent, const char* pcName) {
  int iErr = 0;
  const MountNode* pd = DirNode(parent, &iErr);
  ZEMFile rec;
  bool bDir = false;
  if (pd != nullptr) iErr = FindIn(*pd, pcName, &rec, &bDir);
  if (iErr == -ENOENT && pd != nullptr && stZEMMount.tNegativeTimeout > 0) {
    // Node 0: the kernel keeps the name's absence this long (every name
    // the mount makes comes through the kernel, which then forgets it).
    struct fuse_entry_param e;
    memset(&e, 0, sizeof e);
    e.entry_timeout = stZEMMount.tNegativeTimeout;
    fuse_reply_entry(req, &e);
  } else if (iErr != 0) {
    ReplyErr(req, iErr);
  } else {
    ReplyEntry(req, rec, pcName, bDir);
  }
}

void ForgetOne(fuse_req_t req, fuse_ino_t id, uint64_t ullCount) {
  Forget(id, ullCount);
  fuse_reply_none(req);
}

void ForgetMany(fuse_req_t req, size_t uCount, struct fuse_forget_data* pstForgets) {
  for (size_t i = 0; i < uCount; ++i) Forget(pstForgets[i].ino, pstForgets[i].nlookup);
  fuse_reply_none(req);
}

void GetAttr(fuse_req_t req, fuse_ino_t id, struct fuse_file_info*) {
  int iErr = 0;
  const MountNode* pn = Node(id, &iErr);
  struct stat st;
  if (pn != nullptr) iErr = AttrOf(*pn, &st);
  if (iErr != 0) ReplyErr(req, iErr);
  else fuse_reply_attr(req, &st, stZEMMount.tAttrTimeout);
}

// One name of a directory's listing: the entry as the listing's walk found
// it ("." and "..": the first sectors of the directory and of the one that
// holds it only).
struct Shown {
  std::string sName;
  ZEMFile stRecord;
  bool bDir;
};

// Changes the mount has made to the volume: a listing made before the last
// one may hold entries that have gone or changed since.
uint64_t ullZEMChanges = 0;

struct MountListing {
  std::vector<Shown> vecShown;
  uint64_t ullChanges = 0;  // ullZEMChanges when the listing was made
};

// The listings of the open directories, by handle; each made when a
// readdir starts from the beginning.
std::unordered_map<uint64_t, MountListing> mapZEMListings;
uint64_t ullZEMNextListing = 0;

// Directory d's names: "." and "..", then its entries. The volume's own
// ".." entries lead where the host's ".." does; a name that stands twice
// (a file and a directory) is listed once, as the directory that a lookup
// of it finds.
void List(const MountNode& d, MountListing* pstListing) {
  std::vector<Shown>& v = pstListing->vecShown;
  v.clear();
  pstListing->ullChanges = ullZEMChanges;
  ZEMFile stDot = stEmptyFile, stDotDot = stEmptyFile;
  stDot.ulStartSector = d.stRecord.ulStartSector;
  stDotDot.ulStartSector = d.stRecord.ulDirSector;
  v.push_back({".", stDot, true});
  v.push_back({"..", stDotDot, true});
  std::unordered_map<std::string, size_t> mapAt{{".", 0}, {"..", 1}};
  ZEMDirWalk stWalk;
  vZEMDirLook(&stWalk, d.stRecord.ulStartSector);
  while (bZEMDirNextSlot(&stZEMToolVolume, &stWalk)) {
    const ZEMDirEntry& e = *pstZEMDirSlot(&stWalk);
    if (e.ucType != SECTOR_DIRECTORY && e.ucType != SECTOR_FILE) continue;
    std::string sName = EntryName(e);
    if (sName.empty() || sName.find('/') != std::string::npos) continue;
    // The record a lookup of the name would give, without the lookup.
    Shown s{std::move(sName), stZEMFileOfEntry(&e, d.stRecord.ulStartSector, stWalk.stChain.ulSector),
            e.ucType == SECTOR_DIRECTORY};
    auto [it, bNew] = mapAt.emplace(s.sName, v.size());
    if (bNew) v.push_back(std::move(s));
    else if (it->second > 1 && s.bDir && !v[it->second].bDir) v[it->second] = std::move(s);
  }
}

void OpenDir(fuse_req_t req, fuse_ino_t id, struct fuse_file_info* pstFi) {
  int iErr = 0;
  if (DirNode(id, &iErr) == nullptr) return ReplyErr(req, iErr);
  pstFi->fh = ullZEMNextListing++;
  mapZEMListings[pstFi->fh];
  if (fuse_reply_open(req, pstFi) == -ENOENT) mapZEMListings.erase(pstFi->fh);
}

// The listing of open directory handle pstFi->fh for a read from offset
// llOffset: made anew when the read starts from the beginning; null with
// *piErr set when there is none.
MountListing* ListingFor(fuse_ino_t id, off_t llOffset, struct fuse_file_info* pstFi, int* piErr) {
  auto it = mapZEMListings.find(pstFi->fh);
  *piErr = -EBADF;
  if (it == mapZEMListings.end()) return nullptr;
  if (llOffset == 0 || it->second.vecShown.empty()) {
    const MountNode* pd = DirNode(id, piErr);
    if (pd == nullptr) return nullptr;
    List(*pd, &it->second);
  }
  *piErr = 0;
  return &it->second;
}

// Names from offset llOffset on, as many as fit in uSize bytes; the offset
// of each is the place of the next.
void ReadDir(fuse_req_t req, fuse_ino_t id, size_t uSize, off_t llOffset, struct fuse_file_info* pstFi) {
  int iErr = 0;
  MountListing* pstListing = ListingFor(id, llOffset, pstFi, &iErr);
  if (pstListing == nullptr) return ReplyErr(req, iErr);
  std::vector<char> vecBuf(uSize);
  size_t uUsed = 0;
  const std::vector<Shown>& v = pstListing->vecShown;
  for (size_t i = static_cast<size_t>(std::max<off_t>(llOffset, 0)); i < v.size(); ++i) {
    struct stat st {};
    st.st_ino = InodeOf(v[i].stRecord.ulStartSector);
    st.st_mode = v[i].bDir ? S_IFDIR : S_IFREG;
    size_t uNeed = fuse_add_direntry(req, vecBuf.data() + uUsed, uSize - uUsed, v[i].sName.c_str(), &st,
                                     static_cast<off_t>(i + 1));
    if (uNeed > uSize - uUsed) break;
    uUsed += uNeed;
  }
  fuse_reply_buf(req, vecBuf.data(), uUsed);
}

// Whether listed entry s still stands in its directory, *pstRec then as it
// is now: a listing made before the mount's last change may be out of date,
// and the kernel keeps what readdirplus gives it as a lookup's answer.
bool StillListed(const Shown& s, ZEMFile* pstRec) {
  *pstRec = s.stRecord;
  if (s.stRecord.ulStartSector == ZEM_NONE) return false;
  ZEMFile r = stZEMFindFile(&stZEMToolVolume, s.stRecord.ulDirSector, s.sName.c_str(), s.bDir ? 1 : 0);
  if (!SameFile(r, s.stRecord)) return false;
  *pstRec = r;
  return true;
}

// As ReadDir, with each entry's attributes, so that the kernel asks no
// lookup for it: each entry handed out so is a lookup the kernel will
// forget, counted as one (not "." and "..", which the kernel takes no
// attributes of, and which carry node 0). libfuse drops the attributes of
// an entry given offset 0, so each carries the place of the next, as in
// ReadDir.
void ReadDirPlus(fuse_req_t req, fuse_ino_t id, size_t uSize, off_t llOffset, struct fuse_file_info* pstFi) {
  int iErr = 0;
  MountListing* pstListing = ListingFor(id, llOffset, pstFi, &iErr);
  if (pstListing == nullptr) return ReplyErr(req, iErr);
  bool bCurrent = pstListing->ullChanges == ullZEMChanges;
  // A directory removed since: its sectors may hold something else now.
  if (!bCurrent && DirNode(id, &iErr) == nullptr) return ReplyErr(req, iErr);
  std::vector<char> vecBuf(uSize);
  std::vector<fuse_ino_t> vecCounted;
  size_t uUsed = 0;
  const std::vector<Shown>& v = pstListing->vecShown;
  for (size_t i = static_cast<size_t>(std::max<off_t>(llOffset, 0)); i < v.size(); ++i) {
    const Shown& s = v[i];
    if (fuse_add_direntry_plus(req, nullptr, 0, s.sName.c_str(), nullptr, 0) > uSize - uUsed) break;
    struct fuse_entry_param e;
    memset(&e, 0, sizeof e);
    if (i < 2) {
      e.attr.st_ino = InodeOf(s.stRecord.ulStartSector);
      e.attr.st_mode = S_IFDIR;
    } else {
      ZEMFile rec = s.stRecord;
      if (!bCurrent && !StillListed(s, &rec)) continue;
      fuse_ino_t idEntry = NodeFor(rec, s.sName, s.bDir);
      EntryOf(idEntry, rec, &e);
      vecCounted.push_back(idEntry);
    }
    uUsed += fuse_add_direntry_plus(req, vecBuf.data() + uUsed, uSize - uUsed, s.sName.c_str(), &e,
                                    static_cast<off_t>(i + 1));
  }
  // A reply the kernel no longer waits for: none of its lookups happened.
  if (fuse_reply_buf(req, vecBuf.data(), uUsed) == -ENOENT)
    for (fuse_ino_t idEntry : vecCounted) Forget(idEntry, 1);
}

void ReleaseDir(fuse_req_t req, fuse_ino_t, struct fuse_file_info* pstFi) {
  mapZEMListings.erase(pstFi->fh);
  fuse_reply_err(req, 0);
}

void StatFs(fuse_req_t req, fuse_ino_t) {
  struct statvfs st;
  memset(&st, 0, sizeof st);
  st.f_bsize = ZEM_SECTOR_SIZE;
  st.f_frsize = ZEM_SECTOR_SIZE;
  st.f_blocks = stZEMToolStore.ulNumSectors;
  st.f_bfree = st.f_bavail = ulZEMCountFreeSectors(&stZEMToolVolume);
  st.f_files = (stZEMToolVolume.stZEMInfo.ulMaxFiles / ZEM_FFN_PER_SECTOR + 1) * ZEM_FFN_PER_SECTOR;
  st.f_ffree = st.f_favail = ulZEMCountFreeFileNumbers(&stZEMToolVolume);
  st.f_namemax = ZEM_NAME_MAX;
  fuse_reply_statfs(req, &st);
}

bool Writing(int iFlags) { return (iFlags & O_ACCMODE) != O_RDONLY; }

// Whether an open keeps the pages the kernel holds of the file. Not while
// any chain has a second node (a damaged volume): a write through one node
// would leave the other's pages as they were.
bool KeepCache() { return stZEMMount.bKeepCache && mapZEMAliases.empty(); }

// After the length of file stFile changed through node id: the kernel
// drops the attributes it holds of every other node of the chain (only a
// damaged volume has one), and of node id too where the call's reply did
// not tell it (a write or truncate that failed part way, an open's
// O_TRUNC). Before the reply, so that the caller's next stat finds them
// gone. Attributes only, never pages: dropping a page waits on its lock,
// which a read waiting for this single-threaded loop may hold; dropping
// attributes takes no lock the call being answered holds.
void LengthChanged(fuse_ino_t id, const ZEMFile& stFile, bool bToldId) {
  if (!bToldId) fuse_lowlevel_notify_inval_inode(pZEMSession, id, -1, 0);
  if (mapZEMAliases.empty()) return;
  std::vector<fuse_ino_t> vecOthers;
  fuse_ino_t idOwn = OwnNumber(stFile.ulStartSector);
  auto itOwn = mapZEMNodes.find(idOwn);
  if (itOwn != mapZEMNodes.end() && SameFile(itOwn->second.stRecord, stFile)) vecOthers.push_back(idOwn);
  for (const auto& [place, idAlias] : mapZEMAliases) {
    auto it = mapZEMNodes.find(idAlias);
    if (it != mapZEMNodes.end() && SameFile(it->second.stRecord, stFile)) vecOthers.push_back(idAlias);
  }
  for (fuse_ino_t idOther : vecOthers)
    if (idOther != id) fuse_lowlevel_notify_inval_inode(pZEMSession, idOther, -1, 0);
}

// A new handle on file node n, at its end.
int OpenNode(const MountNode& n, struct fuse_file_info* pstFi) {
  if (n.bDir) return -EISDIR;
  if (Writing(pstFi->flags) && stZEMMount.bReadOnly) return -EROFS;
  EnterParentOf(n);
  if (ucZEMFindFreeFileEntry(&stZEMToolVolume) == ZEM_NO_HANDLE) return -EMFILE;
  // The entry as it is now (the node's record may be older than a write),
  // and the file opened from it.
  ZEMFile stEntry = stZEMFindFile(&stZEMToolVolume, n.stRecord.ulDirSector, n.sName.c_str(), 0);
  uint8_t h = ucZEMOpenFileRecord(&stZEMToolVolume, &stEntry);
  if (h == ZEM_NO_HANDLE) return -ENOENT;
  // The open leaves the slot at the end of the file (vZEMSeekEOF).
  ZEMFile* p = Slot(h);
  if (p->ulStartSector != n.stRecord.ulStartSector) {
    vZEMCloseFile(&stZEMToolVolume, h);
    return -ENOENT;
  }
  stZEMMount.aulPos[h] = p->ulLength;
  stZEMMount.aulEntryLength[h] = SameFile(stEntry, *p) ? std::max(stEntry.ulLength, p->ulLength) : p->ulLength;
  pstFi->fh = h;
  pstFi->keep_cache = KeepCache();
  if ((pstFi->flags & O_TRUNC) && Writing(pstFi->flags) && p->ulLength != 0) {
    int iErr = SetLength(h, 0);
    if (iErr != 0) {
      vZEMCloseFile(&stZEMToolVolume, h);
      return iErr;
    }
  }
  return 0;
}

void Open(fuse_req_t req, fuse_ino_t id, struct fuse_file_info* pstFi) {
  ++ullZEMChanges;
  int iErr = 0;
  const MountNode* pn = Node(id, &iErr);
  if (pn != nullptr) iErr = OpenNode(*pn, pstFi);
  if (iErr != 0) return ReplyErr(req, iErr);
  if ((pstFi->flags & O_TRUNC) && Writing(pstFi->flags)) LengthChanged(id, stZEMToolVolume.stFiles[pstFi->fh], false);
  // A reply the kernel no longer waits for: the open did not happen.
  if (fuse_reply_open(req, pstFi) == -ENOENT) vZEMCloseFile(&stZEMToolVolume, static_cast<uint8_t>(pstFi->fh));
}

// A new file in directory d, or the file already there; its handle in
// pstFi->fh and its entry in *pstRec.
int CreateIn(const MountNode& d, const char* pcName, struct fuse_file_info* pstFi, ZEMFile* pstRec) {
  if (stZEMMount.bReadOnly) return -EROFS;
  bool bDir = false;
  int iErr = FindIn(d, pcName, pstRec, &bDir);
  if (iErr == 0) {
    if (pstFi->flags & O_EXCL) return -EEXIST;
    if (bDir) return -EISDIR;
    MountNode n;
    n.stRecord = *pstRec;
    n.sName = pcName;
    if ((iErr = OpenNode(n, pstFi)) != 0) return iErr;
    // The length the reply gives: an O_TRUNC has set it.
    pstRec->ulLength = stZEMMount.aulEntryLength[pstFi->fh];
    return 0;
  }
  if (iErr != -ENOENT) return iErr;
  if (HostOnlyName(pcName)) return -EINVAL;
  Enter(d);
  if (ucZEMFindFreeFileEntry(&stZEMToolVolume) == ZEM_NO_HANDLE) return -EMFILE;
  // Create refuses before it claims anything when the entry does not fit.
  uint8_t h = ucZEMCreateFile(&stZEMToolVolume, pcName);
  if (h == ZEM_NO_HANDLE) return -ENOSPC;
  stZEMMount.aulPos[h] = 0;
  stZEMMount.aulEntryLength[h] = 0;
  pstFi->fh = h;
  pstFi->keep_cache = KeepCache();
  *pstRec = stZEMToolVolume.stFiles[h];
  return 0;
}

void Create(fuse_req_t req, fuse_ino_t parent, const char* pcName, mode_t, struct fuse_file_info* pstFi) {
  ++ullZEMChanges;
  int iErr = 0;
  const MountNode* pd = DirNode(parent, &iErr);
  ZEMFile rec;
  if (pd != nullptr) iErr = CreateIn(*pd, pcName, pstFi, &rec);
  if (iErr != 0) return ReplyErr(req, iErr);
  fuse_ino_t id = NodeFor(rec, pcName, false);
  struct fuse_entry_param e;
  EntryOf(id, rec, &e);
  // A reply the kernel no longer waits for: the open did not happen (the
  // file stays, as an interrupted creat(2) may leave it).
  if (fuse_reply_create(req, &e, pstFi) == -ENOENT) {
    vZEMCloseFile(&stZEMToolVolume, static_cast<uint8_t>(pstFi->fh));
    Forget(id, 1);
  }
}

// mknod of a regular file (what create does, closed at once); other kinds
// the volume cannot hold.
void MkNod(fuse_req_t req, fuse_ino_t parent, const char* pcName, mode_t mode, dev_t) {
  ++ullZEMChanges;
  if (!S_ISREG(mode)) return ReplyErr(req, -ENOSYS);
  int iErr = 0;
  const MountNode* pd = DirNode(parent, &iErr);
  struct fuse_file_info fi {};
  fi.flags = O_WRONLY | O_EXCL;
  ZEMFile rec;
  if (pd != nullptr) iErr = CreateIn(*pd, pcName, &fi, &rec);
  if (iErr != 0) return ReplyErr(req, iErr);
  vZEMCloseFile(&stZEMToolVolume, static_cast<uint8_t>(fi.fh));
  ReplyEntry(req, rec, pcName, false);
}

void Read(fuse_req_t req, fuse_ino_t, size_t uSize, off_t llOffset, struct fuse_file_info* pstFi) {
  ZEMFile* p = Slot(pstFi->fh);
  if (p == nullptr) return ReplyErr(req, -EBADF);
  uint8_t h = static_cast<uint8_t>(pstFi->fh);
  if (llOffset < 0) return ReplyErr(req, -EINVAL);
  // Up to the entry's length, every byte asked for must be in the chain: a
  // reply short of what was asked is the end of the file to the kernel
  // (it takes the file's length from it), so a chain that ends early makes
  // the whole read an I/O error, as get and cat fail such a file.
  uint64_t ullEnd = std::max(stZEMMount.aulEntryLength[h], p->ulLength);
  if (static_cast<uint64_t>(llOffset) < ullEnd &&
      std::min(static_cast<uint64_t>(llOffset) + uSize, ullEnd) > p->ulLength)
    return ReplyErr(req, -EIO);
  if (static_cast<uint64_t>(llOffset) >= p->ulLength) {
    fuse_reply_buf(req, nullptr, 0);
    return;
  }
  uint32_t ulOffset = static_cast<uint32_t>(llOffset);
  uint32_t ulCount = static_cast<uint32_t>(std::min<uint64_t>(uSize, p->ulLength - ulOffset));
  if (stZEMMount.aulPos[h] != ulOffset && !bZEMSeekTo(&stZEMToolVolume, p, ulOffset)) return ReplyErr(req, -EIO);
  std::vector<char> vecBuf(ulCount);
  for (uint32_t ulDone = 0; ulDone < ulCount;) {
    uint32_t n = std::min(MOUNT_CHUNK, ulCount - ulDone);
    vZEMReadFileBuffer(&stZEMToolVolume, p, vecBuf.data() + ulDone, static_cast<uint16_t>(n));
    ulDone += n;
  }
  stZEMMount.aulPos[h] = ulOffset + ulCount;
  fuse_reply_buf(req, vecBuf.data(), ulCount);
}

// Bytes of pcBuf written at llOffset through handle fh: their count, or a
// negative errno.
long WriteAt(uint64_t ullHandle, const char* pcBuf, size_t uSize, off_t llOffset) {
  if (stZEMMount.bReadOnly) return -EROFS;
  ZEMFile* p = Slot(ullHandle);
  if (p == nullptr) return -EBADF;
  uint8_t h = static_cast<uint8_t>(ullHandle);
  if (llOffset < 0) return -EINVAL;
  if (static_cast<uint64_t>(llOffset) + uSize > 0xFFFFFFFFull) return -EFBIG;
  uint32_t ulOffset = static_cast<uint32_t>(llOffset);
  const uint8_t* pucData = reinterpret_cast<const uint8_t*>(pcBuf);
  uint32_t ulCount = static_cast<uint32_t>(uSize);
  // Behind the end: the gap reads as zero bytes, as on any host file system.
  if (ulOffset > p->ulLength) {
    int iErr = AppendZeros(h, ulOffset);
    if (iErr != 0) {
      ShareLength(h);
      return iErr;
    }
  }
  // Inside the file: its sectors rewritten in place.
  uint32_t ulInside = ulOffset < p->ulLength ? std::min(ulCount, p->ulLength - ulOffset) : 0;
  for (uint32_t ulDone = 0; ulDone < ulInside;) {
    uint32_t n = std::min(MOUNT_CHUNK, ulInside - ulDone);
    if (!bZEMOverwriteFile(&stZEMToolVolume, p, ulOffset + ulDone, pucData + ulDone, static_cast<uint16_t>(n)))
      return -EIO;
    ulDone += n;
  }
  ZEMResult resWrite = ZEM_OK;
  uint32_t ulAppended = Append(h, pucData + ulInside, ulCount - ulInside, &resWrite);
  ShareLength(h);
  uint32_t ulWritten = ulInside + ulAppended;
  if (ulWritten == 0 && ulCount != 0) return WriteErrno(resWrite);
  return static_cast<long>(ulWritten);
}

// The kernel takes a file's new length from a write's reply (the end of
// the bytes written); a write that failed after it grew the file did not
// tell it.
void Write(fuse_req_t req, fuse_ino_t id, const char* pcBuf, size_t uSize, off_t llOffset,
           struct fuse_file_info* pstFi) {
  ++ullZEMChanges;
  const ZEMFile* p = Slot(pstFi->fh);
  uint32_t ulBefore = p != nullptr ? p->ulLength : 0;
  long lWritten = WriteAt(pstFi->fh, pcBuf, uSize, llOffset);
  if (p != nullptr && p->ulLength != ulBefore) LengthChanged(id, *p, lWritten >= 0);
  if (lWritten < 0) ReplyErr(req, static_cast<int>(lWritten));
  else fuse_reply_write(req, static_cast<size_t>(lWritten));
}

// Set file node n's length, through the handle of pstFi where there is one.
int Truncate(const MountNode& n, off_t llLength, struct fuse_file_info* pstFi) {
  if (stZEMMount.bReadOnly) return -EROFS;
  if (llLength < 0) return -EINVAL;
  if (llLength > 0xFFFFFFFFll) return -EFBIG;
  uint32_t ulLength = static_cast<uint32_t>(llLength);
  if (pstFi != nullptr && Slot(pstFi->fh) != nullptr) return SetLength(static_cast<uint8_t>(pstFi->fh), ulLength);
  if (n.bDir) return -EISDIR;
  struct stat st;
  int iErr = AttrOf(n, &st);
  if (iErr != 0) return iErr;
  if (static_cast<uint64_t>(st.st_size) == ulLength) return 0;
  struct fuse_file_info fi {};
  fi.flags = O_WRONLY;
  if ((iErr = OpenNode(n, &fi)) != 0) return iErr;
  iErr = SetLength(static_cast<uint8_t>(fi.fh), ulLength);
  vZEMCloseFile(&stZEMToolVolume, static_cast<uint8_t>(fi.fh));
  return iErr;
}

// A volume has no times and no modes of its own: times are taken and kept
// nowhere (so touch works); a mode or owner cannot be changed. Changes in
// the order libfuse's path interface made them: mode, owner, length, times.
void SetAttr(fuse_req_t req, fuse_ino_t id, struct stat* pstAttr, int iToSet, struct fuse_file_info* pstFi) {
  ++ullZEMChanges;
  int iErr = 0;
  const MountNode* pn = Node(id, &iErr);
  if (pn != nullptr && (iToSet & (FUSE_SET_ATTR_MODE | FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID))) iErr = -EPERM;
  bool bLength = pn != nullptr && iErr == 0 && (iToSet & FUSE_SET_ATTR_SIZE);
  if (bLength) iErr = Truncate(*pn, pstAttr->st_size, pstFi);
  struct stat st;
  if (iErr == 0) iErr = AttrOf(*pn, &st);
  // The reply carries the new length; a truncate that failed part way may
  // have changed it all the same.
  if (bLength) LengthChanged(id, pn->stRecord, iErr == 0);
  if (iErr != 0) ReplyErr(req, iErr);
  else fuse_reply_attr(req, &st, stZEMMount.tAttrTimeout);
}

void Release(fuse_req_t req, fuse_ino_t, struct fuse_file_info* pstFi) {
  if (Slot(pstFi->fh) != nullptr) vZEMCloseFile(&stZEMToolVolume, static_cast<uint8_t>(pstFi->fh));
  fuse_reply_err(req, 0);
}

// Every change is on the image already. There is no flush handler: the
// kernel then sends no FLUSH at each close, which saves a request per file.
void Fsync(fuse_req_t req, fuse_ino_t, int, struct fuse_file_info*) { fuse_reply_err(req, 0); }

int UnlinkIn(const MountNode& d, const char* pcName) {
  if (stZEMMount.bReadOnly) return -EROFS;
  ZEMFile rec;
  bool bDir = false;
  int iErr = FindIn(d, pcName, &rec, &bDir);
  if (iErr != 0) return iErr;
  if (bDir) return -EISDIR;
  // The library keeps an open file's chain: its slots would read and
  // write sectors given back.
  if (OpenAnywhere(rec)) return -EBUSY;
  if (!bZEMKillFileRecord(&stZEMToolVolume, &rec)) return -EIO;
  Removed(rec, pcName, false);
  vZEMRewindFreeSearch(&stZEMToolVolume);
  return 0;
}

void Unlink(fuse_req_t req, fuse_ino_t parent, const char* pcName) {
  ++ullZEMChanges;
  int iErr = 0;
  const MountNode* pd = DirNode(parent, &iErr);
  if (pd != nullptr) iErr = UnlinkIn(*pd, pcName);
  ReplyErr(req, iErr);
}

void MkDir(fuse_req_t req, fuse_ino_t parent, const char* pcName, mode_t) {
  ++ullZEMChanges;
  int iErr = 0;
  const MountNode* pd = DirNode(parent, &iErr);
  if (pd != nullptr && stZEMMount.bReadOnly) iErr = -EROFS;
  if (pd != nullptr && iErr == 0) iErr = CheckNew(*pd, pcName);
  if (iErr != 0) return ReplyErr(req, iErr);
  Enter(*pd);
  if (!bZEMMkDir(&stZEMToolVolume, pcName)) return ReplyErr(req, -ENOSPC);
  ZEMFile rec = stZEMFindFile(&stZEMToolVolume, pd->stRecord.ulStartSector, pcName, 1);
  if (rec.ulStartSector == ZEM_NONE) return ReplyErr(req, -EIO);
  ReplyEntry(req, rec, pcName, true);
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

// Remove the empty directory rec, named sName in directory d.
int RemoveDir(const MountNode& d, const ZEMFile& rec, const std::string& sName) {
  Enter(d);
  int iErr = TreeError(ucZEMRemoveDir(&stZEMToolVolume, d.stRecord.ulStartSector, sName.c_str()));
  if (iErr != 0) return iErr;
  Removed(rec, sName, true);
  vZEMRewindFreeSearch(&stZEMToolVolume);
  return 0;
}

int RmDirIn(const MountNode& d, const char* pcName) {
  if (stZEMMount.bReadOnly) return -EROFS;
  ZEMFile rec;
  bool bDir = false;
  int iErr = FindIn(d, pcName, &rec, &bDir);
  if (iErr != 0) return iErr;
  if (!bDir) return -ENOTDIR;
  return RemoveDir(d, rec, pcName);
}

void RmDir(fuse_req_t req, fuse_ino_t parent, const char* pcName) {
  ++ullZEMChanges;
  int iErr = 0;
  const MountNode* pd = DirNode(parent, &iErr);
  if (pd != nullptr) iErr = RmDirIn(*pd, pcName);
  ReplyErr(req, iErr);
}

// Rename and move, within a directory and between directories. A file onto
// a file replaces it, a directory onto an empty directory takes its place;
// the file system's own order keeps the moved one reachable throughout.
int RenameIn(const MountNode& from, const char* pcName, const MountNode& to, const char* pcNewName,
             unsigned int uFlags) {
  if (stZEMMount.bReadOnly) return -EROFS;
  if (uFlags & ~static_cast<unsigned int>(RENAME_NOREPLACE)) return -EINVAL;
  ZEMFile stFrom, stTo;
  bool bFromDir = false, bToDir = false;
  int iErr = FindIn(from, pcName, &stFrom, &bFromDir);
  if (iErr != 0) return iErr;
  iErr = FindIn(to, pcNewName, &stTo, &bToDir);
  if (iErr != 0 && iErr != -ENOENT) return iErr;
  bool bTargetThere = iErr == 0;
  if (!bTargetThere && HostOnlyName(pcNewName)) return -EINVAL;
  uint32_t ulFromDir = from.stRecord.ulStartSector;
  uint32_t ulToDir = to.stRecord.ulStartSector;
  if (bTargetThere) {
    if (SameFile(stFrom, stTo)) return 0;
    if (uFlags & RENAME_NOREPLACE) return -EEXIST;
    if (bFromDir != bToDir) return bFromDir ? -ENOTDIR : -EISDIR;
    if (bToDir) {
      // Only an empty directory gives way; it goes before the move.
      if ((iErr = RemoveDir(to, stTo, pcNewName)) != 0) return iErr;
    } else if (OpenAnywhere(stTo)) {
      return -EBUSY;
    }
  }
  Enter(to);
  iErr = TreeError(ucZEMMove(&stZEMToolVolume, ulFromDir, pcName, bFromDir ? 1 : 0, ulToDir, pcNewName));
  if (iErr != 0) return iErr;
  if (bTargetThere && !bToDir) {
    Removed(stTo, pcNewName, false);
    vZEMRewindFreeSearch(&stZEMToolVolume);
  }
  Moved(stFrom, pcName, bFromDir, ulToDir, pcNewName);
  return 0;
}

void Rename(fuse_req_t req, fuse_ino_t parent, const char* pcName, fuse_ino_t newparent, const char* pcNewName,
            unsigned int uFlags) {
  ++ullZEMChanges;
  int iErr = 0;
  const MountNode* pstFrom = DirNode(parent, &iErr);
  const MountNode* pstTo = pstFrom != nullptr ? DirNode(newparent, &iErr) : nullptr;
  if (pstTo != nullptr) iErr = RenameIn(*pstFrom, pcName, *pstTo, pcNewName, uFlags);
  ReplyErr(req, iErr);
}

// The kernel's INIT: what it may do, as the mount wants it and -o asks.
void Init(void*, struct fuse_conn_info* pstConn) {
  uint8_t uc = stZEMMount.ucListWith;
  pstConn->want &= ~(FUSE_CAP_READDIRPLUS | FUSE_CAP_READDIRPLUS_AUTO);
  if (uc != LIST_WITH_NONE && (pstConn->capable & FUSE_CAP_READDIRPLUS)) pstConn->want |= FUSE_CAP_READDIRPLUS;
  if (uc == LIST_WITH_AUTO && (pstConn->capable & FUSE_CAP_READDIRPLUS_AUTO))
    pstConn->want |= FUSE_CAP_READDIRPLUS_AUTO;
  if (pZEMConnOpts != nullptr) fuse_apply_conn_info_opts(pZEMConnOpts, pstConn);
}

struct fuse_lowlevel_ops Operations() {
  struct fuse_lowlevel_ops o {};
  o.init = Init;
  o.destroy = Destroy;
  o.lookup = Lookup;
  o.forget = ForgetOne;
  o.forget_multi = ForgetMany;
  o.getattr = GetAttr;
  o.setattr = SetAttr;
  o.opendir = OpenDir;
  o.readdir = ReadDir;
  o.readdirplus = ReadDirPlus;
  o.releasedir = ReleaseDir;
  o.statfs = StatFs;
  o.open = Open;
  o.create = Create;
  o.mknod = MkNod;
  o.read = Read;
  o.write = Write;
  o.release = Release;
  o.fsync = Fsync;
  o.unlink = Unlink;
  o.mkdir = MkDir;
  o.rmdir = RmDir;
  o.rename = Rename;
  return o;
}

/*--------------------------------------------------------------------------
 * The command
 *------------------------------------------------------------------------*/

struct MountOptions {
  bool bForce = false;
  bool bNonEmpty = false;  // mount over a directory that holds files
  std::string sFuse;       // what goes on to FUSE
};

// The seconds of option s from byte uSkip on (a decimal number, 0 or
// more); -1 after an error message.
double Seconds(const Args& a, const std::string& s, size_t uSkip) {
  char* pcEnd = nullptr;
  errno = 0;
  double t = strtod(s.c_str() + uSkip, &pcEnd);
  bool bDigits = s.find_first_not_of("0123456789.", uSkip) == std::string::npos;
  if (s.size() == uSkip || !bDigits || *pcEnd != '\0' || errno != 0 || !(t >= 0) || t > 1e9) {
    Error(a, "option '" + s + "' needs a number of seconds");
    return -1;
  }
  return t;
}

// Take the mount's own options out of -o; false after an error message.
bool ParseOptions(const Args& a, MountOptions* pmo) {
  auto it = a.mapValues.find("-o");
  std::string sList = it == a.mapValues.end() ? "" : it->second;
  stZEMMount.uid = getuid();
  stZEMMount.gid = getgid();
  stZEMMount.bReadOnly = a.Has("--read-only");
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
    double t = 0;
    if (s == "force") {
      pmo->bForce = true;
    } else if (s == "nonempty") {
      pmo->bNonEmpty = true;  // libfuse 3 mounts anywhere and knows no such option
    } else if (s == "ro") {
      stZEMMount.bReadOnly = true;
    } else if (s.rfind("uid=", 0) == 0) {
      if ((l = Number(4, 10)) < 0) return false;
      stZEMMount.uid = static_cast<uid_t>(l);
    } else if (s.rfind("gid=", 0) == 0) {
      if ((l = Number(4, 10)) < 0) return false;
      stZEMMount.gid = static_cast<gid_t>(l);
    } else if (s.rfind("umask=", 0) == 0) {
      if ((l = Number(6, 8)) < 0) return false;
      stZEMMount.umask = static_cast<mode_t>(l & 0777);
    } else if (s == "readdirplus=yes" || s == "readdirplus=no" || s == "readdirplus=auto") {
      // Taken here: libfuse's own can turn the kernel's choice off only.
      stZEMMount.ucListWith = s == "readdirplus=yes"  ? LIST_WITH_ALL
                              : s == "readdirplus=no" ? LIST_WITH_NONE
                                                      : LIST_WITH_AUTO;
    } else if (s == "kernel_cache") {
      stZEMMount.bKeepCache = true;
    } else if (s == "no_kernel_cache") {
      stZEMMount.bKeepCache = false;
    } else if (s.rfind("entry_timeout=", 0) == 0) {
      if ((t = Seconds(a, s, 14)) < 0) return false;
      stZEMMount.tEntryTimeout = t;
    } else if (s.rfind("attr_timeout=", 0) == 0) {
      if ((t = Seconds(a, s, 13)) < 0) return false;
      stZEMMount.tAttrTimeout = t;
    } else if (s.rfind("negative_timeout=", 0) == 0) {
      if ((t = Seconds(a, s, 17)) < 0) return false;
      stZEMMount.tNegativeTimeout = t;
    } else if (s.rfind("max_threads=", 0) == 0) {
      // Accepted and without effect: the file system serves one call at a
      // time. libfuse's multi-threaded loop with one lock around every
      // handler was measured: cp -r and rm -r of 10,000 files about 10 %
      // slower, listings and 16 MiB copies the same.
      if ((l = Number(12, 10)) <= 0) {
        if (l == 0) Error(a, "option '" + s + "' needs a number of at least 1");
        return false;
      }
    } else if (!s.empty()) {
      // libfuse's connection options (max_write=, writeback_cache, ...)
      // and mount options; it refuses what it does not know.
      pmo->sFuse += "," + s;
    }
    if (uEnd == sList.size()) break;
  }
  return true;
}

// Open the image and judge it; false after an error message.
bool OpenForMount(const Args& a, const MountOptions& mo) {
  if (!OpenImage(a, !stZEMMount.bReadOnly, false)) return false;
  if (stZEMToolVolume.ucZEMVolumeState != ZEM_VOL_OK && stZEMToolVolume.ucZEMVolumeState != ZEM_VOL_BAD_DESCRIPTOR) {
    Error(a, "image '" + a.sImage + "' is not a ZEM image");
    vZEMSimCloseMemory(&stZEMToolStore);
    return false;
  }
  // A read-only mount shows whatever is there, which is how a device's dump
  // is looked into; a read-write one writes only to a sound volume.
  if (stZEMMount.bReadOnly || mo.bForce) return true;
  ZEMCheckResult r = stZEMCheckVolume(&stZEMToolVolume, &stZEMCheckWork, nullptr, 0);
  if (r.ucVerdict == ZEM_CHECK_SOUND) return true;
  std::string sWhy = r.ucVerdict == ZEM_CHECK_NOT_ZEM ? "is not a ZEM image"
                     : r.ucVerdict == ZEM_CHECK_UNCHECKABLE
                         ? "is too large to check"
                         : "has " + std::to_string(r.ulProblems) + (r.ulProblems == 1 ? " problem" : " problems");
  Error(a, "image '" + a.sImage + "' " + sWhy + ": zemtool " + ImageOptions(a) +
               " check --repair mends it (--read-only or -o force mounts it as it is)");
  vZEMSimCloseMemory(&stZEMToolStore);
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
  stZEMMount.tMounted = time(nullptr);
  std::string sFuse = "fsname=" + FsName(a.sImage) + ",subtype=zem,default_permissions";
  if (stZEMMount.bReadOnly) sFuse += ",ro";
  sFuse += mo.sFuse;
  std::vector<std::string> vecArgs = {"zemtool", "-o", sFuse};
  std::vector<char*> vecArgv;
  for (std::string& s : vecArgs) vecArgv.push_back(s.data());
  struct fuse_args args = FUSE_ARGS_INIT(static_cast<int>(vecArgv.size()), vecArgv.data());
  struct fuse_lowlevel_ops ops = Operations();
  std::string sSaid;
  struct fuse_session* pSession = nullptr;
  {
    FuseWords words(&sSaid);
    pZEMConnOpts = fuse_parse_conn_info_opts(&args);
    if (pZEMConnOpts != nullptr) pSession = fuse_session_new(&args, &ops, sizeof ops, nullptr);
  }
  pZEMSession = pSession;
  int iStatus = EXIT_FAILED;
  bool bMounted = false;
  if (pSession != nullptr) {
    PutRoot();
    FuseWords words(&sSaid);
    bMounted = fuse_session_mount(pSession, sMountPoint.c_str()) == 0;
  }
  if (pSession == nullptr) {
    Error(a, "FUSE refused the options '" + sFuse + "'" + sSaid);
  } else if (!bMounted) {
    Error(a, "cannot mount on '" + sMountPoint + "'" + sSaid);
  } else {
    if (fuse_set_signal_handlers(pSession) != 0) {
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
      int iLoop = fuse_session_loop(pSession);
      iStatus = iLoop == 0 || iLoop == SIGTERM || iLoop == SIGINT || iLoop == SIGHUP ? EXIT_OK : EXIT_FAILED;
      fuse_remove_signal_handlers(pSession);
    }
    fuse_session_unmount(pSession);
  }
  if (pSession != nullptr) fuse_session_destroy(pSession);
  pZEMSession = nullptr;
  free(pZEMConnOpts);
  pZEMConnOpts = nullptr;
  fuse_opt_free_args(&args);
  vZEMSimCloseMemory(&stZEMToolStore);
  Report(iReady, '1');
  return iStatus;
}

// Whether directory sDir holds an entry besides "." and ".."; false with
// errno set when it cannot be read.
bool HoldsEntries(const std::string& sDir, bool* pbHolds) {
  DIR* pDir = opendir(sDir.c_str());
  if (pDir == nullptr) return false;
  *pbHolds = false;
  errno = 0;
  struct dirent* pstEntry;
  while (!*pbHolds && (pstEntry = readdir(pDir)) != nullptr)
    *pbHolds = strcmp(pstEntry->d_name, ".") != 0 && strcmp(pstEntry->d_name, "..") != 0;
  int iErr = errno;
  closedir(pDir);
  errno = iErr;
  return iErr == 0;
}

// A mount hides what its directory holds until it ends: only -o nonempty
// mounts over files (as fusermount had it), and a directory that cannot be
// read is not known to be empty. False after an error message.
bool EmptyOrAllowed(const Args& a, const MountOptions& mo, const std::string& sMountPoint) {
  if (mo.bNonEmpty) return true;
  bool bHolds = false;
  if (!HoldsEntries(sMountPoint, &bHolds)) {
    Error(a, "cannot read mount point '" + sMountPoint + "': " + strerror(errno) +
                 " (-o nonempty mounts on it all the same)");
    return false;
  }
  if (!bHolds) return true;
  Error(a, "mount point '" + sMountPoint +
               "' is not empty: the mount would hide its files (-o nonempty mounts on it all the same)");
  return false;
}

}  // namespace

int RunMount(const Args& a) {
  MountOptions mo;
  if (!ParseOptions(a, &mo)) return EXIT_FAILED;
  std::string sMountPoint = a.vecArgs[0];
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
  if (!EmptyOrAllowed(a, mo, sMountPoint)) return EXIT_FAILED;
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
