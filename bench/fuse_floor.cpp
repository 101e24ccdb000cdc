// The FUSE floor: a mount that does no file-system work at all, the least
// any mount on this kernel can cost for the bench's mount rows.
//
// It keeps its directories in std containers and its files' bytes in
// blocks of one arena (this is a measuring program, not a file system) and
// answers the kernel through the same libfuse low-level interface, with
// the same options and thread model as zemtool mount: one thread in
// fuse_session_loop, the page cache kept across opens (keep_cache), 60 s
// entry and attribute timeouts, readdirplus answered with every entry's
// attributes at real offsets, no flush callback (the kernel stops sending
// FLUSH once it is refused), libfuse's default max_write. So the distance
// between a zemtool mount row and the same row here is the file system's
// own work, and what lies below it is the kernel's trip.
//
//   fuse_floor [--foreground] [--from HOSTDIR] [-o OPTIONS] MOUNTPOINT
//
// Returns once the mount is ready (the serving child goes on), as zemtool
// mount does; --foreground serves in the calling process. --from loads a
// host tree into memory before the mount, so that listing and reading rows
// start from a mount whose kernel caches are cold. fusermount3 -u, SIGTERM,
// SIGINT and SIGHUP end it; everything it held is gone with it. -o takes
// libfuse's connection options (writeback_cache, max_write=N,
// readdirplus=yes and the like) and its mount options, to try what a
// setting would change before the real mount takes it; the bench gives none.
#define FUSE_USE_VERSION 34
#include <fuse_lowlevel.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// How long the kernel may keep names and attributes: the mount is their
// only writer, as zemtool mount is its image's.
constexpr double FLOOR_TIMEOUT = 60.0;

// Files' bytes live in blocks of this size, taken from one arena whose
// pages are made present before the mount: a write then neither moves what
// a file holds nor takes a page fault, as writes into a mapped image whose
// pages are in the page cache do not.
constexpr size_t FLOOR_BLOCK = 4096;

// Blocks in the arena (256 MiB): the bench's 10,000 files of 1 KiB, or its
// 16 MiB file, with room to spare; beyond it a write fails with ENOSPC.
constexpr uint32_t FLOOR_BLOCKS = 65536;

// The most blocks one reply gathers: 1 MiB, the largest read libfuse asks.
constexpr size_t FLOOR_IOV = 256 + 1;

// One file or directory. A directory's entries keep their place for good
// (a removed one leaves a hole), so a listing's offsets stay valid while
// rm -r removes what it has read.
struct FloorNode {
  bool bDir = false;
  bool bLinked = true;  // still named by its directory
  uint32_t ulOpen = 0;  // open handles; the bytes go when none is left
  fuse_ino_t parent = 0;
  size_t uLength = 0;                             // a file's length in bytes
  std::vector<uint32_t> vecBlocks;                // and its blocks, in order
  std::vector<std::string> vecNames;              // a directory's names by place ("" : removed)
  std::vector<fuse_ino_t> vecInos;                // and their nodes
  std::unordered_map<std::string, size_t> mapAt;  // and the place of each name
  size_t uLive = 0;                               // names not removed
};

std::vector<FloorNode> vecFloorNodes;  // node number n at n - 1; the root is 1
char* pcFloorArena;                    // FLOOR_BLOCKS blocks
std::vector<uint32_t> vecFloorFree;    // blocks no file holds

char* BlockAt(uint32_t ulBlock) { return pcFloorArena + size_t{ulBlock} * FLOOR_BLOCK; }

// Make file n hold uLength bytes; false when the arena has too few blocks
// left. Every byte of a free block, and of a file's last block past its
// length, is zero (the arena starts so), so a file that grows or a write
// that jumps ahead reads back zeros and a new block needs no clearing.
bool Resize(FloorNode& n, size_t uLength) {
  size_t uNeed = (uLength + FLOOR_BLOCK - 1) / FLOOR_BLOCK;
  if (uNeed > n.vecBlocks.size() + vecFloorFree.size()) return false;
  for (size_t uAt = uLength; uAt < n.uLength;) {
    size_t uIn = uAt % FLOOR_BLOCK;
    size_t uTake = std::min(n.uLength - uAt, FLOOR_BLOCK - uIn);
    memset(BlockAt(n.vecBlocks[uAt / FLOOR_BLOCK]) + uIn, 0, uTake);
    uAt += uTake;
  }
  while (n.vecBlocks.size() > uNeed) {
    vecFloorFree.push_back(n.vecBlocks.back());
    n.vecBlocks.pop_back();
  }
  while (n.vecBlocks.size() < uNeed) {
    n.vecBlocks.push_back(vecFloorFree.back());
    vecFloorFree.pop_back();
  }
  n.uLength = uLength;
  return true;
}

uid_t uidFloor;
gid_t gidFloor;
time_t tFloorMounted;

FloorNode* NodeOf(fuse_ino_t ino) {
  return ino >= 1 && ino <= vecFloorNodes.size() ? &vecFloorNodes[ino - 1] : nullptr;
}

void AttrOf(fuse_ino_t ino, struct stat* pst) {
  const FloorNode& n = vecFloorNodes[ino - 1];
  memset(pst, 0, sizeof *pst);
  pst->st_ino = ino;
  pst->st_mode = n.bDir ? S_IFDIR | 0755 : S_IFREG | 0644;
  pst->st_nlink = n.bDir ? 2 : 1;
  pst->st_uid = uidFloor;
  pst->st_gid = gidFloor;
  pst->st_size = n.bDir ? 512 : static_cast<off_t>(n.uLength);
  pst->st_blocks = (pst->st_size + 511) / 512;
  pst->st_blksize = 4096;
  pst->st_atime = pst->st_mtime = pst->st_ctime = tFloorMounted;
}

void EntryOf(fuse_ino_t ino, struct fuse_entry_param* pe) {
  memset(pe, 0, sizeof *pe);
  pe->ino = ino;
  pe->attr_timeout = FLOOR_TIMEOUT;
  pe->entry_timeout = FLOOR_TIMEOUT;
  AttrOf(ino, &pe->attr);
}

// A new node named sName in directory parent; its number.
fuse_ino_t Add(fuse_ino_t parent, const std::string& sName, bool bDir) {
  vecFloorNodes.emplace_back();
  fuse_ino_t ino = vecFloorNodes.size();
  vecFloorNodes.back().bDir = bDir;
  vecFloorNodes.back().parent = parent;
  FloorNode& d = vecFloorNodes[parent - 1];
  d.mapAt.emplace(sName, d.vecNames.size());
  d.vecNames.push_back(sName);
  d.vecInos.push_back(ino);
  ++d.uLive;
  return ino;
}

// The node named pcName in directory parent, or 0 (piErr says why).
fuse_ino_t Find(fuse_ino_t parent, const char* pcName, int* piErr) {
  FloorNode* pd = NodeOf(parent);
  if (pd == nullptr || !pd->bDir) {
    *piErr = ENOTDIR;
    return 0;
  }
  auto it = pd->mapAt.find(pcName);
  if (it == pd->mapAt.end()) {
    *piErr = ENOENT;
    return 0;
  }
  return pd->vecInos[it->second];
}

void Unname(fuse_ino_t parent, const char* pcName) {
  FloorNode& d = vecFloorNodes[parent - 1];
  auto it = d.mapAt.find(pcName);
  fuse_ino_t ino = d.vecInos[it->second];
  d.vecNames[it->second].clear();
  d.vecInos[it->second] = 0;
  d.mapAt.erase(it);
  --d.uLive;
  FloorNode& n = vecFloorNodes[ino - 1];
  n.bLinked = false;
  if (n.ulOpen == 0) Resize(n, 0);
}

void Lookup(fuse_req_t req, fuse_ino_t parent, const char* pcName) {
  int iErr = 0;
  fuse_ino_t ino = Find(parent, pcName, &iErr);
  if (ino == 0) return (void)fuse_reply_err(req, iErr);
  struct fuse_entry_param e;
  EntryOf(ino, &e);
  fuse_reply_entry(req, &e);
}

// Nodes stay until the mount ends: nothing to count.
void Forget(fuse_req_t req, fuse_ino_t, uint64_t) { fuse_reply_none(req); }
void ForgetMany(fuse_req_t req, size_t, struct fuse_forget_data*) { fuse_reply_none(req); }

void GetAttr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info*) {
  if (NodeOf(ino) == nullptr) return (void)fuse_reply_err(req, ENOENT);
  struct stat st;
  AttrOf(ino, &st);
  fuse_reply_attr(req, &st, FLOOR_TIMEOUT);
}

// Only a length is kept; modes, owners and times are taken and not stored,
// as zemtool mount does.
void SetAttr(fuse_req_t req, fuse_ino_t ino, struct stat* pstAttr, int iToSet, struct fuse_file_info*) {
  FloorNode* pn = NodeOf(ino);
  if (pn == nullptr) return (void)fuse_reply_err(req, ENOENT);
  if ((iToSet & FUSE_SET_ATTR_SIZE) != 0) {
    if (pn->bDir) return (void)fuse_reply_err(req, EISDIR);
    if (!Resize(*pn, static_cast<size_t>(pstAttr->st_size))) return (void)fuse_reply_err(req, ENOSPC);
  }
  struct stat st;
  AttrOf(ino, &st);
  fuse_reply_attr(req, &st, FLOOR_TIMEOUT);
}

void OpenDir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* pstFi) {
  FloorNode* pn = NodeOf(ino);
  if (pn == nullptr || !pn->bDir) return (void)fuse_reply_err(req, ENOTDIR);
  fuse_reply_open(req, pstFi);
}

// Names from llOffset on: "." at 0, ".." at 1, then entry k at k + 2; each
// is given the offset of the one after it. With bPlus, each name comes
// with its entry (and so counts as a lookup), except "." and "..".
void List(fuse_req_t req, fuse_ino_t ino, size_t uSize, off_t llOffset, bool bPlus) {
  FloorNode* pd = NodeOf(ino);
  if (pd == nullptr || !pd->bDir) return (void)fuse_reply_err(req, ENOTDIR);
  std::vector<char> vecBuf(uSize);
  size_t uUsed = 0;
  for (size_t i = static_cast<size_t>(llOffset); i < pd->vecNames.size() + 2; ++i) {
    const char* pcName = i == 0 ? "." : i == 1 ? ".." : pd->vecNames[i - 2].c_str();
    fuse_ino_t at = i == 0 ? ino : i == 1 ? (pd->parent == 0 ? ino : pd->parent) : pd->vecInos[i - 2];
    if (at == 0) continue;  // a removed entry's place
    size_t uNeed;
    off_t llNext = static_cast<off_t>(i + 1);
    if (bPlus) {
      struct fuse_entry_param e;
      EntryOf(at, &e);
      if (i < 2) e.ino = 0;  // "." and "..": attributes only, no lookup
      if (i < 2) e.attr.st_ino = at;
      uNeed = fuse_add_direntry_plus(req, vecBuf.data() + uUsed, uSize - uUsed, pcName, &e, llNext);
    } else {
      struct stat st;
      AttrOf(at, &st);
      uNeed = fuse_add_direntry(req, vecBuf.data() + uUsed, uSize - uUsed, pcName, &st, llNext);
    }
    if (uNeed > uSize - uUsed) break;
    uUsed += uNeed;
  }
  fuse_reply_buf(req, vecBuf.data(), uUsed);
}

void ReadDir(fuse_req_t req, fuse_ino_t ino, size_t uSize, off_t llOffset, struct fuse_file_info*) {
  List(req, ino, uSize, llOffset, false);
}

void ReadDirPlus(fuse_req_t req, fuse_ino_t ino, size_t uSize, off_t llOffset, struct fuse_file_info*) {
  List(req, ino, uSize, llOffset, true);
}

void ReleaseDir(fuse_req_t req, fuse_ino_t, struct fuse_file_info*) { fuse_reply_err(req, 0); }

void StatFs(fuse_req_t req, fuse_ino_t) {
  struct statvfs st;
  memset(&st, 0, sizeof st);
  st.f_bsize = st.f_frsize = 512;
  st.f_blocks = st.f_bfree = st.f_bavail = 65536;
  st.f_files = st.f_ffree = 65535;
  st.f_namemax = 255;
  fuse_reply_statfs(req, &st);
}

void Open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* pstFi) {
  FloorNode* pn = NodeOf(ino);
  if (pn == nullptr) return (void)fuse_reply_err(req, ENOENT);
  if (pn->bDir) return (void)fuse_reply_err(req, EISDIR);
  if ((pstFi->flags & O_TRUNC) != 0) Resize(*pn, 0);
  ++pn->ulOpen;
  pstFi->keep_cache = 1;
  fuse_reply_open(req, pstFi);
}

void Create(fuse_req_t req, fuse_ino_t parent, const char* pcName, mode_t, struct fuse_file_info* pstFi) {
  int iErr = 0;
  if (Find(parent, pcName, &iErr) != 0) return (void)fuse_reply_err(req, EEXIST);
  if (iErr != ENOENT) return (void)fuse_reply_err(req, iErr);
  fuse_ino_t ino = Add(parent, pcName, false);
  ++vecFloorNodes[ino - 1].ulOpen;
  pstFi->keep_cache = 1;
  struct fuse_entry_param e;
  EntryOf(ino, &e);
  fuse_reply_create(req, &e, pstFi);
}

void Read(fuse_req_t req, fuse_ino_t ino, size_t uSize, off_t llOffset, struct fuse_file_info*) {
  const FloorNode& n = vecFloorNodes[ino - 1];
  size_t uAt = static_cast<size_t>(llOffset);
  if (uAt >= n.uLength) return (void)fuse_reply_buf(req, nullptr, 0);
  size_t uLeft = std::min(uSize, n.uLength - uAt);
  struct iovec aIov[FLOOR_IOV];
  size_t uCount = 0;
  while (uLeft > 0 && uCount < FLOOR_IOV) {
    size_t uIn = uAt % FLOOR_BLOCK;
    size_t uTake = std::min(uLeft, FLOOR_BLOCK - uIn);
    aIov[uCount].iov_base = BlockAt(n.vecBlocks[uAt / FLOOR_BLOCK]) + uIn;
    aIov[uCount++].iov_len = uTake;
    uAt += uTake;
    uLeft -= uTake;
  }
  fuse_reply_iov(req, aIov, static_cast<int>(uCount));
}

void Write(fuse_req_t req, fuse_ino_t ino, const char* pcBuf, size_t uSize, off_t llOffset, struct fuse_file_info*) {
  FloorNode& n = vecFloorNodes[ino - 1];
  size_t uAt = static_cast<size_t>(llOffset);
  if (uAt + uSize > n.uLength && !Resize(n, uAt + uSize)) return (void)fuse_reply_err(req, ENOSPC);
  for (size_t uDone = 0; uDone < uSize;) {
    size_t uIn = uAt % FLOOR_BLOCK;
    size_t uTake = std::min(uSize - uDone, FLOOR_BLOCK - uIn);
    memcpy(BlockAt(n.vecBlocks[uAt / FLOOR_BLOCK]) + uIn, pcBuf + uDone, uTake);
    uAt += uTake;
    uDone += uTake;
  }
  fuse_reply_write(req, uSize);
}

void Release(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info*) {
  FloorNode& n = vecFloorNodes[ino - 1];
  if (--n.ulOpen == 0 && !n.bLinked) Resize(n, 0);
  fuse_reply_err(req, 0);
}

void Unlink(fuse_req_t req, fuse_ino_t parent, const char* pcName) {
  int iErr = 0;
  fuse_ino_t ino = Find(parent, pcName, &iErr);
  if (ino == 0) return (void)fuse_reply_err(req, iErr);
  if (vecFloorNodes[ino - 1].bDir) return (void)fuse_reply_err(req, EISDIR);
  Unname(parent, pcName);
  fuse_reply_err(req, 0);
}

void MkDir(fuse_req_t req, fuse_ino_t parent, const char* pcName, mode_t) {
  int iErr = 0;
  if (Find(parent, pcName, &iErr) != 0) return (void)fuse_reply_err(req, EEXIST);
  if (iErr != ENOENT) return (void)fuse_reply_err(req, iErr);
  struct fuse_entry_param e;
  EntryOf(Add(parent, pcName, true), &e);
  fuse_reply_entry(req, &e);
}

void RmDir(fuse_req_t req, fuse_ino_t parent, const char* pcName) {
  int iErr = 0;
  fuse_ino_t ino = Find(parent, pcName, &iErr);
  if (ino == 0) return (void)fuse_reply_err(req, iErr);
  if (!vecFloorNodes[ino - 1].bDir) return (void)fuse_reply_err(req, ENOTDIR);
  if (vecFloorNodes[ino - 1].uLive != 0) return (void)fuse_reply_err(req, ENOTEMPTY);
  Unname(parent, pcName);
  fuse_reply_err(req, 0);
}

struct fuse_conn_info_opts* pFloorConnOpts;  // what -o asked of the connection

// Every listing with attributes, as zemtool mount's default asks (libfuse's
// own default gives them with a listing's first reply only); -o may change it.
void Init(void*, struct fuse_conn_info* pstConn) {
  pstConn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
  if (pstConn->capable & FUSE_CAP_READDIRPLUS) pstConn->want |= FUSE_CAP_READDIRPLUS;
  fuse_apply_conn_info_opts(pFloorConnOpts, pstConn);
}

struct fuse_lowlevel_ops Operations() {
  struct fuse_lowlevel_ops o {};
  o.init = Init;
  o.lookup = Lookup;
  o.forget = Forget;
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
  o.read = Read;
  o.write = Write;
  o.release = Release;
  o.unlink = Unlink;
  o.mkdir = MkDir;
  o.rmdir = RmDir;
  return o;
}

// Host directory sDir's tree into directory node at; false when it cannot
// be read.
bool Load(const std::string& sDir, fuse_ino_t at) {
  DIR* pDir = opendir(sDir.c_str());
  if (pDir == nullptr) return false;
  bool bOk = true;
  struct dirent* pstEntry;
  while (bOk && (pstEntry = readdir(pDir)) != nullptr) {
    std::string sName = pstEntry->d_name;
    if (sName == "." || sName == "..") continue;
    std::string sPath = sDir + "/" + sName;
    struct stat st;
    if (lstat(sPath.c_str(), &st) != 0) {
      bOk = false;
    } else if (S_ISDIR(st.st_mode)) {
      bOk = Load(sPath, Add(at, sName, true));
    } else if (S_ISREG(st.st_mode)) {
      FloorNode& n = vecFloorNodes[Add(at, sName, false) - 1];
      int iFd = open(sPath.c_str(), O_RDONLY);
      bOk = iFd >= 0 && Resize(n, static_cast<size_t>(st.st_size));
      for (size_t k = 0; bOk && k < n.vecBlocks.size(); ++k) {
        size_t uTake = std::min(FLOOR_BLOCK, n.uLength - k * FLOOR_BLOCK);
        bOk = read(iFd, BlockAt(n.vecBlocks[k]), uTake) == static_cast<ssize_t>(uTake);
      }
      if (iFd >= 0) close(iFd);
    }
  }
  closedir(pDir);
  return bOk;
}

// Mount on pcMountPoint and serve until unmounted or signalled; iReady
// gets '0' once the mount is ready, '1' when it failed.
int Serve(const char* pcMountPoint, const std::string& sOptions, int iReady) {
  char c = '1';
  std::string sAll = "fsname=floor,subtype=floor,default_permissions";
  if (!sOptions.empty()) sAll += "," + sOptions;
  std::vector<std::string> vecArgs = {"fuse_floor", "-o", sAll};
  std::vector<char*> vecArgv;
  for (std::string& s : vecArgs) vecArgv.push_back(s.data());
  struct fuse_args args = FUSE_ARGS_INIT(static_cast<int>(vecArgv.size()), vecArgv.data());
  pFloorConnOpts = fuse_parse_conn_info_opts(&args);
  struct fuse_lowlevel_ops ops = Operations();
  struct fuse_session* pSession =
      pFloorConnOpts == nullptr ? nullptr : fuse_session_new(&args, &ops, sizeof ops, nullptr);
  int iStatus = 1;
  if (pSession != nullptr && fuse_session_mount(pSession, pcMountPoint) == 0) {
    if (fuse_set_signal_handlers(pSession) == 0) {
      if (iReady >= 0) {
        (void)setsid();
        c = '0';
        if (write(iReady, &c, 1) != 1) {
        }
        close(iReady);
        iReady = -1;
      }
      int iLoop = fuse_session_loop(pSession);
      iStatus = iLoop == 0 || iLoop == SIGTERM || iLoop == SIGINT || iLoop == SIGHUP ? 0 : 1;
      fuse_remove_signal_handlers(pSession);
    }
    fuse_session_unmount(pSession);
  }
  if (pSession != nullptr) fuse_session_destroy(pSession);
  fuse_opt_free_args(&args);
  free(pFloorConnOpts);
  if (iReady >= 0) {
    if (write(iReady, &c, 1) != 1) {
    }
    close(iReady);
  }
  return iStatus;
}

}  // namespace

int main(int argc, char** argv) {
  bool bForeground = false;
  const char* pcFrom = nullptr;
  std::string sOptions;
  int i = 1;
  for (; i < argc - 1; ++i) {
    if (strcmp(argv[i], "--foreground") == 0) bForeground = true;
    else if (strcmp(argv[i], "--from") == 0 && i + 2 < argc) pcFrom = argv[++i];
    else if (strcmp(argv[i], "-o") == 0 && i + 2 < argc) sOptions = argv[++i];
    else break;
  }
  if (i != argc - 1) {
    fprintf(stderr, "usage: fuse_floor [--foreground] [--from HOSTDIR] [-o OPTIONS] MOUNTPOINT\n");
    return 2;
  }
  uidFloor = getuid();
  gidFloor = getgid();
  tFloorMounted = time(nullptr);
  void* pArena = mmap(nullptr, size_t{FLOOR_BLOCKS} * FLOOR_BLOCK, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (pArena == MAP_FAILED) {
    perror("fuse_floor: arena");
    return 1;
  }
  pcFloorArena = static_cast<char*>(pArena);
  for (uint32_t k = FLOOR_BLOCKS; k > 0; --k) vecFloorFree.push_back(k - 1);
  vecFloorNodes.emplace_back();
  vecFloorNodes[0].bDir = true;
  if (pcFrom != nullptr && !Load(pcFrom, 1)) {
    fprintf(stderr, "fuse_floor: cannot read '%s'\n", pcFrom);
    return 1;
  }
  if (bForeground) return Serve(argv[i], sOptions, -1);
  int aiPipe[2];
  if (pipe(aiPipe) != 0) return 1;
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    close(aiPipe[0]);
    _exit(Serve(argv[i], sOptions, aiPipe[1]));
  }
  close(aiPipe[1]);
  char c = '1';
  ssize_t n;
  do n = read(aiPipe[0], &c, 1);
  while (n < 0 && errno == EINTR);
  close(aiPipe[0]);
  return n == 1 && c == '0' ? 0 : 1;
}
