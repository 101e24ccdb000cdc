// zemtool: a scriptable companion for ZEM images. Every command works
// through the file-system library and its check and inspector (zem_fs,
// zem_check, zem_inspect): the tool itself knows no on-media rule.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "zem_defs.h"
#include "zem_store.h"
#include "zem_volume.h"
#include "zem_walk.h"

struct ZEMCheckWork;
struct ZEMCheckResult;

namespace zemtool {

// Exit statuses.
constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;  // an operation failed (check: the image has problems)
constexpr int EXIT_USAGE = 2;   // a usage error (check: not a ZEM image, or unreadable)
// check --repair, as fsck(8) has it: EXIT_OK when nothing was wrong,
// EXIT_FAILED when problems were found and all mended, and this when
// problems remain after the repair.
constexpr int EXIT_UNMENDED = 4;

// A command line after option parsing.
struct Args {
  std::string sImage = "zem.dat";
  uint64_t ullOffset = 0;  // the image's first byte in the file
  uint64_t ullSize = 0;    // the image's bytes; 0: as the descriptor records, or to the end of the file
  bool bOffset = false;    // --offset was given (0 too): the image is a window of its file
  bool bNoIndex = false;   // --no-index: the volume walks its directories for every name
  std::string sCommand;
  std::vector<std::string> vecArgs;            // positional arguments
  std::set<std::string> setFlags;            // flags given, e.g. "-l", "--force"
  std::map<std::string, std::string> mapValues;  // options with a value, e.g. "--width"
  bool Has(const std::string& sFlag) const { return setFlags.count(sFlag) != 0; }
};

// A byte count as the window options take it: decimal, or hexadecimal
// after 0x; false when s is neither.
bool ParseBytes(const std::string& s, uint64_t* pull);

// An error on standard error: "zemtool: COMMAND: text".
void Error(const Args& a, const std::string& sText);

// Flush standard output; false when it could not take its text, whose
// reason FinishOutput then reports. Every flush of it goes through here.
bool FlushOutput();
// Flush standard output; true when it could not take all of its text for
// a reason other than its reader having gone: a command whose status says
// what its report holds (diff) gives trouble then. A closed pipe ends a
// report quietly, as for every command.
bool OutputLost();
// After a write to standard output that stdio may have made at once (a
// block larger than its buffer): when it failed, keeps why for
// FinishOutput, as the write leaves nothing behind to fail again.
void OutputWritten(bool bOk);
// Standard output flushed at the end of a command: when any write of it
// failed (a full disk, /dev/full), one line says so and the status becomes
// a failing one (iStatus if it already fails). A closed pipe ends the
// output quietly, as its reader wanted no more: iStatus stands.
int FinishOutput(const Args& a, int iStatus);

// Standard input was closed when zemtool started (it reads /dev/null now):
// "-" as a source is refused rather than read as an empty file.
extern bool bZEMStdinClosed;

// The work record of every check zemtool runs (one at a time); the sector
// map reads the classes of the last one from it.
extern ZEMCheckWork stZEMCheckWork;

// The image zemtool runs on (-f) as its store, and the volume on it: every
// command passes them. The volume's text (listing, dump) goes to standard
// output. A command that reaches a second image (cp) holds a second pair of
// its own beside these.
extern ZEMStore stZEMToolStore;
extern ZEMVolume stZEMToolVolume;

// Both host paths name the same file (through any link or spelling): by
// device and inode, looked at before either is opened. cp copies within
// one volume then; view will not write its page over an image it reads.
bool SameImageFile(const std::string& sA, const std::string& sB);
// Why the image could not be opened, as "image 'PATH' ...".
std::string OpenFailure(const Args& a);
// The same for an image that cp opened on a store of its own.
std::string OpenFailure(const Args& a, const ZEMStore* pstStore);
// Why a volume mounted from a.sImage is no ZEM volume to work on, as "image
// 'PATH' ..."; "" when it is one.
std::string VolumeProblem(const Args& a, const ZEMVolume* pstVol);
// The global options that name the image, for messages: "-f IMAGE
// [--offset N] [--size N]".
std::string ImageOptions(const Args& a);

// Where the window of an image with --offset came from, once it is open.
enum : uint8_t {
  WINDOW_NONE,        // no --offset or --size: the whole file
  WINDOW_SIZE,        // --size
  WINDOW_DESCRIPTOR,  // the sector count the volume's descriptor records
  WINDOW_REST,        // the rest of the file: no descriptor, or one that counts more sectors
};
// The image's window after the last open (WINDOW_*).
extern uint8_t ucZEMWindowSource;
// Open the image as the store (read-only unless bWrite), its window settled:
// with --offset and no --size, the window ends where the descriptor at the
// offset says the volume ends, when the file holds that much. False with
// the store closed (the failure in ucZEMSimFailure).
bool OpenStore(const Args& a, bool bWrite);

// Open the image (read-only unless bWrite) and mount it. With bNeedZem the
// image must hold a ZEM volume. False after an error message.
bool OpenImage(const Args& a, bool bWrite, bool bNeedZem);

// 1 when the FFN table has a file number to give out.
bool FreeFileNumber();
// Why a new file of the current directory found no room, when it is not
// simply that the volume lacks the sectors ("" then): a damaged directory,
// file numbers used up, or free sectors only beyond the search's end.
std::string NoRoomCause();
// The same two for the current directory of the volume given (cp's
// destination).
bool FreeFileNumber(ZEMVolume* pstVol);
std::string NoRoomCause(ZEMVolume* pstVol);

// A volume path resolved from the root, as a POSIX path resolves where
// there are no symbolic links: '/' separates parts, and with bBackslash
// (zemtool's arguments) so does '\', the volume's own separator; the mount
// takes the host's paths, whose names may hold a '\'. Empty parts
// (repeated, leading and trailing separators) and "." drop out, and ".."
// takes the part before it away (the root's parent is the root). A part
// before "." or ".." must name a directory, as the kernel requires. So no
// resolved part is empty, ".", "..", or holds a separator: volume names
// that are (a crafted image can hold them) are named by no path.
struct VolumePath {
  std::vector<std::string> vecParts;  // from the root; empty for the root
  bool bDirOnly = false;            // it ends with a separator, "." or "..": it names a directory
};
// Why a path did not resolve.
enum : uint8_t {
  PATH_OK,
  PATH_NAME_TOO_LONG,  // a part of more than ZEM_NAME_MAX bytes
  PATH_NO_DIRECTORY,   // a part before "." or ".." names nothing
  PATH_NOT_DIRECTORY,  // a part before "." or ".." names a file
};
// A path's parts as written, empty ones kept: the resolver's first step,
// for commands that act on the way (mkdir -p).
std::vector<std::string> SplitVolumePath(const std::string& sPath, bool bBackslash);
// Resolve sPath on the volume mounted now; *psError says why not.
uint8_t ResolveVolumePath(const std::string& sPath, bool bBackslash, VolumePath* pp, std::string* psError);
// The same on the volume given: cp resolves its destination on a second one.
uint8_t ResolveVolumePath(ZEMVolume* pstVol, const std::string& sPath, bool bBackslash, VolumePath* pp,
                          std::string* psError);
// The same for a command's argument; false after the error message.
bool ResolvePath(const Args& a, const std::string& sPath, VolumePath* pp);
// True when the resolved parts name a directory (none: the root).
bool IsDirectoryPath(const std::vector<std::string>& vecParts);
// True when the path's last part, trailing separators aside, is "." or
// "..": rm, rmdir and mv leave such an operand alone, as rm(1) does, before
// they look it up (it names a directory by where it stands, not by a name).
bool EndsInDot(const std::string& sPath);
// Why, in rm(1)'s words.
std::string DotRefusal(const std::string& sPath);
// The parts as a path for messages: "/a/b", "/" for none.
std::string ShowPath(const std::vector<std::string>& vecParts, size_t uCount);
// The parts as a path of the bytes as they are: "/a/b", "/" for none.
std::string RawPath(const std::vector<std::string>& vecParts);
// A name for output: control bytes as \xNN.
std::string ShowName(const std::string& sName);
// A directory entry's name: its bytes up to the first NUL.
std::string EntryName(const ZEMDirEntry& e);
// A 32-bit field for output, ZEM_NONE as -1.
long long Signed(uint32_t ul);
// Why a name cannot be a ZEM name: "name 'N' [(WHERE)] is L bytes long; ...".
std::string NameTooLong(const std::string& sName, const std::string& sWhere = "");
// Make the directory named by the first uCount parts current; false, after
// an error message naming the missing part, when one of them is no directory.
bool EnterDirectory(const Args& a, const std::vector<std::string>& vecParts, size_t uCount);

// Patterns in volume paths (*, ?, [...] in any part; see glob.cpp).
struct PatternMatch {
  std::string sPath;    // "/a/b", the bytes of every name as they are
  ZEMDirEntry stEntry;  // the entry it names
  std::string sGiven;   // the pattern with the names it matched, "." and ".." kept: "/a/b/.."
};
// True when the path holds a pattern character.
bool HasPattern(const std::string& sPath);
// Every entry of the volume mounted now whose path matches, by name within
// each directory. A pattern that matches nothing is an error: false after
// its message, which names the pattern.
bool ExpandPatternEntries(const Args& a, const std::string& sPattern, std::vector<PatternMatch>* pvecMatches);
// The same as a list of volume paths, for commands that take several: each
// as given, so that rm still sees a last part ".." (rm -r 'a/*/..').
bool ExpandPattern(const Args& a, const std::string& sPattern, std::vector<std::string>* pvecPaths);

// A walk over a volume directory and everything below it, depth first in
// the order of the entries, without recursion (walk.cpp): tree, get -r and
// rm -r take their entries from it. It remembers each directory it enters
// by its first sector, so on a damaged volume whose entries lead a
// directory back into itself, or name one directory twice, it enters each
// directory once and says where it met one again. Memory grows with the
// depth (a level of one sector each) and the store (a word per sector);
// the path in hand is one string, cut back as the walk climbs.
enum class WalkStep {
  File,     // a slot of another kind than a directory (a file, or a damaged type)
  Dir,      // a directory not entered yet: TreeWalkEnter walks into it, else it is passed
  Leave,    // the directory in hand is done (its entry and parent given); the walk is back above it
  Loop,     // a directory entry that leads to a directory the walk is in: not followed
  Again,    // a directory entry that leads to a directory left before: not followed
  End,      // the top directory is done
  Stopped,  // a held signal asks the program to end (zem_guard.h): the walk went no further
};
struct TreeWalk {
  struct Level {
    ZEMDirWalk stWalk;
    uint32_t ulStart;     // the directory's first sector
    uint32_t ulParent;    // the first sector of the directory that holds its entry; ZEM_NONE for the top
    ZEMDirEntry stEntry;  // the entry it was entered by
    size_t uPath;         // sPath's length while the walk is in it
    bool bUpSeen;         // its link up is passed (the root has none)
  };
  std::vector<Level> vecLevels;     // the directories the walk is in, the top first
  std::vector<uint32_t> veculMark;  // per sector: level + 1 of a directory the walk is in, ~0 once left
  std::string sPath;              // the path of what the last step met, its bytes as they are ("/a/b")
  ZEMDirEntry stEntry;            // the entry the last step met (for Leave: the one its directory was entered by)
  uint32_t ulParent;              // the first sector of the directory that holds stEntry
  uint32_t ulEntrySector;         // the directory sector stEntry was read from (for File, Dir, Loop, Again)
  size_t uLoopPath;               // after Loop: sPath's first uLoopPath bytes name the directory met again
  WalkStep eLast;
};
// Start at the directory whose first sector is ulDir, whose path is sPath
// ("/" for the root): the walk is in it.
void TreeWalkBegin(TreeWalk* pw, uint32_t ulDir, const std::string& sPath);
// The next step.
WalkStep TreeWalkNext(TreeWalk* pw);
// After Dir: walk into that directory.
void TreeWalkEnter(TreeWalk* pw);
// Make the directory that holds stEntry current, as a lookup of it would.
void TreeWalkCurrent(const TreeWalk& w);
// After Loop or Again: one line for the user that names the path.
std::string TreeWalkFault(const TreeWalk& w);

// One file between host and volume, on the store open now. vecParts name the
// volume file from the root; "-" is standard input or output.
int PutHostFile(const Args& a, const std::string& sHost, const std::vector<std::string>& vecParts);
int GetOpenFile(const Args& a, const std::vector<std::string>& vecParts, const std::string& sHost);
// The same for the file sName of the current directory, sPath for messages.
int GetCurrentFile(const Args& a, const std::string& sPath, const std::string& sName, const std::string& sHost);
// The same for the file whose record stEntry a lookup, or a walk of the
// current directory (stZEMFileOfEntry), found under sName: a tree copy
// reads each file from the entry its walk met, without a lookup by name.
// bHostMissing: the caller has just seen that sHost does not exist, so the
// host file is made new without looking at the name again.
int GetFoundFile(const Args& a, const std::string& sPath, const std::string& sName, const ZEMFile& stEntry,
                 const std::string& sHost, bool bHostMissing = false);
// Names of file entries met so far in each directory a walk is in: a
// name met again in one directory (a damaged volume) is looked up by
// name, which finds the first entry of it, as a lookup always did, so that
// what a tree command does stays what it did before it took records from
// the walk.
struct FileNamesMet {
  std::vector<std::set<std::string>> vecsetLevels;
};
// After a File step that met a file entry: true when its name was met
// before in the same directory. Enter pushes and Leave pops a level.
bool FileNameMetBefore(FileNamesMet* pm, const std::string& sName);
void FileNamesEnter(FileNamesMet* pm);
void FileNamesLeave(FileNamesMet* pm);
// What check finds wrong in the file or directory at sPath ("/a/b"), said
// in one line: true when it finds anything. get -r fails a directory so
// flagged, since what its damaged chain or slots hide is not copied.
bool DamageSaid(const Args& a, const std::string& sPath);

// Format the store open now as the console's first start does, in that
// layout (volume.cpp).
void FormatOpenStore(uint32_t ulSectors, uint32_t ulFiles);

// build's tree, read from sHostDir and written to a volume of that layout
// in memory (*pvecImage); nothing when it does not fit.
int BuildTree(const Args& a, uint32_t ulSectors, uint32_t ulFiles, const std::string& sHostDir,
              std::vector<uint8_t>* pvecImage);

// Progress of a long transfer on standard error, shown only on a terminal
// and only once it runs longer than half a second (progress.cpp).
void ProgressBegin(uint64_t ullFiles, uint64_t ullBytes);
void ProgressBytes(uint64_t ullBytes);  // bytes moved within a file
void ProgressFile();                    // one file done
void ProgressEnd();

// The commands; each gives the exit status.
int RunFormat(const Args& a);
int RunLs(const Args& a);
int RunTree(const Args& a);
int RunPut(const Args& a);
int RunGet(const Args& a);
int RunCat(const Args& a);
int RunRm(const Args& a);
int RunRmdir(const Args& a);
int RunMv(const Args& a);
int RunBuild(const Args& a);
int RunReclaim(const Args& a);
int RunMkdir(const Args& a);
int RunInfo(const Args& a);
int RunCheck(const Args& a);
int RunMap(const Args& a);
int RunChain(const Args& a);
int RunDump(const Args& a);
int RunMount(const Args& a);
int RunCp(const Args& a);
int RunDiff(const Args& a);
int RunView(const Args& a);

// What differs between two images, as diff reads them: paths ("/a/b", the
// bytes as they are) added, removed and changed, and the sectors whose
// bytes differ (or that one image lacks), in order.
struct ImageChanges {
  std::vector<std::string> vecAdded, vecRemoved, vecChanged;
  std::vector<uint32_t> veculSectors;
};
// The second image's arguments: sImage with the window of --offset-b and
// --size-b (none without them). False after the message on a bad value.
bool OtherImage(const Args& a, const std::string& sImage, Args* pstOther);
// Compare image a with image b, each opened read-only under a shared lock
// and closed again. False after the message of the first that could not
// be read as a ZEM volume.
bool CompareImages(const Args& a, const Args& b, ImageChanges* pstChanges);
// How a chain walk ended (ZEM_WALK_*): the words after "sector N" in
// chain's text, and the reason's name in chain --json.
const char* WalkEnd(uint8_t ucEnd);
const char* WalkEndName(uint8_t ucEnd);
// check --json's document for the finding lines sLines of a check whose
// result is r (and *pstAfter after a repair); view embeds it as it is.
std::string CheckJson(const Args& a, const std::string& sLines, const ZEMCheckResult& r,
                      const ZEMCheckResult* pstAfter);
// cp's copy between volumes already mounted: sFromPath of the tool's volume
// (a.sImage in messages) to sToPath of pstTo (sToImage in messages), which
// may be the tool's volume itself. The power-cut session drives it with
// the destination on a RAM store.
int CopyMounted(const Args& a, const std::string& sFromPath, ZEMVolume* pstTo, const std::string& sToImage,
                const std::string& sToPath, bool bRecursive);

}  // namespace zemtool
