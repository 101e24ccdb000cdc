// Shared helpers of the ZEM tests: scratch directories, the pristine store,
// running the built console with keys on standard input, and an in-process
// volume on a RAM store.
#pragma once

#include <cstdint>

#include <sys/types.h>
#include <string>
#include <vector>

#include "zem.h"
#include "zem_sim.h"

// Defined when the tests run under AddressSanitizer, whose shadow memory
// needs more address space than a test's `ulimit -v` leaves.
#if defined(__SANITIZE_ADDRESS__)
#define ZEM_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZEM_UNDER_ASAN 1
#endif
#endif

namespace zemtest {

// The store and the volume of every test that drives the file system in
// process without a program of its own (a test that drives the console or
// zemtool's commands uses theirs); the helpers below mount, read and write
// through them. The volume's text goes to standard output, where the tests
// capture it.
extern ZEMStore stZEMTestStore;
extern ZEMVolume stZEMTestVolume;

using Bytes = std::vector<uint8_t>;

// A fresh scratch directory, removed with everything in it at the end.
struct TempDir {
  std::string path;
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string File(const std::string& name) const { return path + "/" + name; }
};

// n bytes of a seeded pseudo-random pattern: no runs, no 0xFF sectors, and a
// different file for every seed.
Bytes SeededBytes(size_t n, uint32_t seed = 1);

// a is the first a.size() bytes of b (the empty a of any b).
bool IsPrefix(const Bytes& a, const Bytes& b);

Bytes ReadFileBytes(const std::string& path);
// A whole file as text; "" when it cannot be read.
std::string ReadFileText(const std::string& path);
void WriteFileBytes(const std::string& path, const Bytes& bytes);
void WriteFileText(const std::string& path, const std::string& text);
bool FileExists(const std::string& path);

// Bytes of a freshly formatted 65536-sector store as the console's first
// start leaves it; made once per test program by running the console.
const Bytes& PristineImage();
// Put a copy of the pristine store into dir as zem.dat.
void WritePristine(const std::string& dir);

// A child's status as waitpid gives it: its exit status, or 128 + the
// signal that ended it (as a shell counts it).
int ExitStatus(int iWaitStatus);
// Wait for the child pid to end; its status as ExitStatus counts it.
int WaitExit(pid_t pid);

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};
// s as one word of a shell command, in single quotes (any quote in it kept).
std::string Quote(const std::string& s);
// The built console and zemtool as words of a shell command (RunCommand),
// quoted.
inline const std::string kZemCommand = std::string("'") + ZEM_BIN + "'";
inline const std::string kZemtoolCommand = std::string("'") + ZEMTOOL_BIN + "'";
// Run the built console in dir with these bytes on standard input.
RunResult RunZem(const std::string& dir, const std::string& keys);
// The same with command-line arguments (each passed as it is).
RunResult RunZem(const std::string& dir, const std::vector<std::string>& args, const std::string& keys);
// Run the built zemtool in dir with these arguments and standard input.
RunResult RunZemtool(const std::string& dir, const std::vector<std::string>& args,
                     const std::string& input = "");
// Run any program in dir through the shell, with input on standard input.
RunResult RunCommand(const std::string& dir, const std::string& command,
                     const std::string& input = "");

// The console run as a person at a keyboard would: keys go in a piece at a
// time, each after the output has shown a given text, so the host can be
// changed while the console waits for its next line.
struct ConsoleSession {
  pid_t pid = -1;
  int iIn = -1, iOut = -1;
  std::string out;
  // errPath: where its standard error goes (by default the test's own).
  explicit ConsoleSession(const std::string& dir, const std::string& errPath = "");
  // Wait until the output ends with text; false when the console ended or
  // went quiet for long first (a hang shows as a failure, never as a wait
  // without end).
  bool WaitFor(const std::string& text);
  void Type(const std::string& keys);
  // End of input is Esc: the console ends; its status.
  int Finish();
};

// The console's fixed start-up text after the store exists: banner and help.
std::string BannerAndHelp();

// Sector n of a store image.
ZEMSector SectorOf(const Bytes& image, uint32_t n);
void PutSector(Bytes& image, uint32_t n, const ZEMSector& sector);
// Sector n of a store image, to be changed in place.
ZEMSector& SectorIn(Bytes& image, uint32_t n);
// Every byte 0xFF, as an erased (free) sector reads.
bool SectorErased(const ZEMSector& sector);

// The file system, in process, on a RAM store holding a copy of an image
// (the pristine one unless given); mounted as a program start would.
struct RamVolume {
  Bytes memory;
  RamVolume();
  explicit RamVolume(const Bytes& image);
  ~RamVolume();
  RamVolume(const RamVolume&) = delete;
  RamVolume& operator=(const RamVolume&) = delete;
  // Mount again, as a new program start does (cursor, current dir, table).
  void Restart();
  ZEMSector Sector(uint32_t n) const;
};

// A closed file of these bytes in the current directory of the mounted
// volume, written in import's chunks of 1024; a create that fails fails the
// test.
void PutFile(const std::string& name, const Bytes& data);

// A volume of ulSectors sectors formatted in process, as the console formats
// its own (65535 file numbers, so 17 FFN sectors and the root at 18): small
// stores fill up quickly and are cheap to copy.
Bytes FormattedImage(uint32_t ulSectors);

// Every field of a file record, for messages of failed expectations.
std::string Show(const ZEMFile& f);

// Crafted stores on the pristine image. FillUsed marks sectors [ulFrom,
// ulTo] used by a file sector of no entry; NearlyFull leaves only the last
// ulFree sectors free; FullRoot has 15 empty files in the root's only
// sector and the last ulFree sectors free.
void FillUsed(Bytes& image, uint32_t ulFrom, uint32_t ulTo);
Bytes NearlyFull(uint32_t ulFree);
Bytes FullRoot(uint32_t ulFree);

// The same, on the host-file back-end: the image in a scratch file opened
// with bZEMSimOpenFile and mounted.
struct FileVolume {
  TempDir dir;
  std::string path;
  explicit FileVolume(const Bytes& image);
  ~FileVolume();
  FileVolume(const FileVolume&) = delete;
  FileVolume& operator=(const FileVolume&) = delete;
  void Restart();
  Bytes Image() const;
};

// The console's banner, help and command loop in process, with keys read as
// from a pipe (the end of them is Esc): its exit status and everything it
// printed. What a black-box run adds is the program's start-up and its
// standard error.
struct ConsoleRun {
  int status = -1;
  std::string out;
};
// The console's own store is opened on *pImage (a RAM store: what the
// console writes lands there) and its volume mounted, as its start would;
// the store is closed again when the keys are done.
ConsoleRun RunConsoleInProcess(Bytes* pImage, const std::string& keys);

// Standard output of the process while fn runs, as bytes.
template <typename Fn>
std::string CaptureStdout(Fn fn);

std::string BeginCapture();
std::string EndCapture(const std::string& token);

template <typename Fn>
std::string CaptureStdout(Fn fn) {
  std::string token = BeginCapture();
  fn();
  return EndCapture(token);
}

}  // namespace zemtest
