/*
 * Supports the tests in two ways: it runs the built programs as child processes, and it mounts the
 * file system in process on an image in memory or in a scratch file. In-process work goes through
 * the shared stZEMTestStore and stZEMTestVolume, so a newly opened volume takes the place of the
 * one before. Most images start from PristineImage, which a real console run makes once; the
 * crafted ones then overwrite sectors in a copy. RunConsoleInProcess uses the console's own store
 * and volume instead.
 */
#include "test_support.h"

#include "console.h"
#include "zem_keys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zemtest {

ZEMStore stZEMTestStore;
ZEMVolume stZEMTestVolume = {.pstStore = &stZEMTestStore, .stPrint = {vZEMPrintToStream, nullptr}};

// A quote cannot be escaped inside single quotes, so the word is closed, an escaped quote added
// and the word opened again: it's becomes 'it'\''s'. An empty string becomes '', which the shell
// still counts as a word.
std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  return q + "'";
}

namespace {

// A whole file in one buffer of its size, read straight into it: images are
// 32 MiB, and a stream's growing buffer would copy them twice more.
template <typename Buffer>
Buffer ReadWhole(const std::string& path) {
  Buffer b;
  FILE* f = fopen(path.c_str(), "rb");
  // A file that cannot be opened gives an empty buffer, just as an empty file does.
  if (f == nullptr) return b;
  struct stat st {};
  // The size only saves reallocations. The loop below reads to the end of the file through ac
  // whatever fstat said, so pipes and devices work too.
  if (fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode)) b.reserve(static_cast<size_t>(st.st_size));
  char ac[1 << 16];
  size_t n;
  while ((n = fread(ac, 1, sizeof ac, f)) > 0) b.insert(b.end(), ac, ac + n);
  fclose(f);
  return b;
}

std::string ReadText(const std::string& path) { return ReadWhole<std::string>(path); }

}  // namespace

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zemtest.XXXXXX";
  // mkdtemp writes the final name over the X's in place, so it needs a writable buffer with its
  // own terminating null.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    perror("mkdtemp");
    abort();
  }
  path = buf.data();
}

TempDir::~TempDir() {
  // The error_code overloads report failures through ec instead of throwing out of the destructor.
  // Each entry gets its permissions before the iterator steps on, because that step is what opens
  // a directory and descends into it.
  std::error_code ec;
  // Make everything removable again, whatever a test did to permissions.
  for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path, ec);
}

// A linear congruential generator on wrapping 32-bit arithmetic, so the same seed gives the same
// bytes on any host and a shorter result is a prefix of a longer one. The byte comes from bits 16
// to 23 because the low bits repeat after short periods. With seed 0, x goes from 12345 to
// 3554416254 and the first byte is 220.
Bytes SeededBytes(size_t n, uint32_t seed) {
  Bytes b(n);
  uint32_t x = seed * 2654435761u + 12345;
  for (uint8_t& c : b) {
    x = x * 1103515245u + 12345;
    c = static_cast<uint8_t>(x >> 16);
  }
  return b;
}

bool IsPrefix(const Bytes& a, const Bytes& b) {
  // The size test must come first: std::equal reads a.size() bytes from b.
  return a.size() <= b.size() && std::equal(a.begin(), a.end(), b.begin());
}

Bytes ReadFileBytes(const std::string& path) { return ReadWhole<Bytes>(path); }

std::string ReadFileText(const std::string& path) { return ReadText(path); }

void WriteFileBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void WriteFileText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

bool FileExists(const std::string& path) { return std::filesystem::exists(path); }

int ExitStatus(int iWaitStatus) {
  return WIFEXITED(iWaitStatus) ? WEXITSTATUS(iWaitStatus) : 128 + WTERMSIG(iWaitStatus);
}

int WaitExit(pid_t pid) {
  int iStatus = 0;
  waitpid(pid, &iStatus, 0);
  return ExitStatus(iStatus);
}

// Input and output go through files, so a program that writes much to both streams cannot block on
// a full pipe. The command reaches the shell as it is, so callers quote its words, and the
// redirections bind only to the last program of a list or pipeline. When the cd fails the command
// does not run, and out and err stay empty.
RunResult RunCommand(const std::string& dir, const std::string& command, const std::string& input) {
  TempDir io;
  WriteFileText(io.File("in"), input);
  std::string cmd = "cd " + Quote(dir) + " && " + command + " < " + Quote(io.File("in")) + " > " +
                    Quote(io.File("out")) + " 2> " + Quote(io.File("err"));
  int raw = std::system(cmd.c_str());
  RunResult r;
  // The raw status is the shell's. A shell that outlives a killed program already exits with 128 +
  // signal; the second branch is for when the shell's own process was ended by the signal. If
  // system itself fails, status stays -1.
  if (raw != -1 && WIFEXITED(raw)) r.status = WEXITSTATUS(raw);
  else if (raw != -1 && WIFSIGNALED(raw)) r.status = 128 + WTERMSIG(raw);
  r.out = ReadText(io.File("out"));
  r.err = ReadText(io.File("err"));
  return r;
}

RunResult RunZem(const std::string& dir, const std::string& keys) {
  return RunCommand(dir, Quote(ZEM_BIN), keys);
}

namespace {

// Quoting each argument keeps spaces, wildcards and empty strings intact as one argument each.
std::string CommandLine(const char* pcProgram, const std::vector<std::string>& args) {
  std::string cmd = Quote(pcProgram);
  for (const std::string& a : args) cmd += " " + Quote(a);
  return cmd;
}

}  // namespace

RunResult RunZem(const std::string& dir, const std::vector<std::string>& args, const std::string& keys) {
  return RunCommand(dir, CommandLine(ZEM_BIN, args), keys);
}

RunResult RunZemtool(const std::string& dir, const std::vector<std::string>& args, const std::string& input) {
  return RunCommand(dir, CommandLine(ZEMTOOL_BIN, args), input);
}

// The first call runs the console in an empty directory with Esc as its only key and keeps the
// zem.dat it leaves. Later calls return the same bytes, so callers copy them before changing
// anything.
const Bytes& PristineImage() {
  static Bytes image;
  if (image.empty()) {
    TempDir dir;
    RunResult r = RunZem(dir.path, "\x1b");
    if (r.status != 0) {
      fprintf(stderr, "the console could not make a store: %s\n", r.err.c_str());
      abort();
    }
    image = ReadFileBytes(dir.File("zem.dat"));
  }
  return image;
}

void WritePristine(const std::string& dir) { WriteFileBytes(dir + "/zem.dat", PristineImage()); }

std::string BannerAndHelp() {
  return "ZEM Console\n\r"
         "\n\r"
         "h - shows this help site\n\r"
         "i - imports file from FAT to ZEM\n\r"
         "e - exports file from ZEM to FAT\n\r"
         "k - kill file\n\r"
         "l - lists file in current directory in ZEM\n\r"
         "c - choose folder in current directory in zem\n\r"
         "m - make new folder in current directory\n\r"
         "r - select root dir\n\r"
         "g - go to next (linked) sector\n\r"
         "j - jumps to sector\n\r"
         "+ - next sector\n\r"
         "- - previous sector\n\r"
         "space - shows current sector\n\r"
         "esc - quits console\n\r"
         "\n\r";
}

// Returns a copy, so changes reach the image only through PutSector. n must be below the image's
// sector count; the offset is widened to size_t before multiplying so that it does not wrap at 32
// bits.
ZEMSector SectorOf(const Bytes& image, uint32_t n) {
  ZEMSector s;
  memcpy(&s, image.data() + static_cast<size_t>(n) * ZEM_SECTOR_SIZE, sizeof s);
  return s;
}

void PutSector(Bytes& image, uint32_t n, const ZEMSector& sector) {
  memcpy(image.data() + static_cast<size_t>(n) * ZEM_SECTOR_SIZE, &sector, sizeof sector);
}

// The reference points into the vector's buffer and is lost when the image is resized or
// reassigned.
ZEMSector& SectorIn(Bytes& image, uint32_t n) {
  return *reinterpret_cast<ZEMSector*>(image.data() + static_cast<size_t>(n) * ZEM_SECTOR_SIZE);
}

bool SectorErased(const ZEMSector& sector) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&sector);
  for (size_t i = 0; i < sizeof sector; ++i)
    if (p[i] != 0xFF) return false;
  return true;
}

RamVolume::RamVolume() : RamVolume(PristineImage()) {}

// The store works directly on the buffer of memory, not on the caller's image. What the file
// system writes can be read there at once, and memory must not be resized while the store is open.
RamVolume::RamVolume(const Bytes& image) : memory(image) {
  bZEMSimOpenRam(&zemtest::stZEMTestStore, memory.data(), static_cast<uint32_t>(memory.size() / ZEM_SECTOR_SIZE));
  vZEMMountFS(&zemtest::stZEMTestVolume, &zemtest::stZEMTestStore);
}

// The store outlives this volume, so the power-cut settings are put back to zero before the next
// test uses it.
RamVolume::~RamVolume() {
  vZEMSimSetPowerCut(&zemtest::stZEMTestStore, 0, 0, ZEM_TEAR_OLD);
  vZEMSimCloseMemory(&zemtest::stZEMTestStore);
}

// Opens the same buffer without copying the image again, so everything written so far is kept.
void RamVolume::Restart() {
  bZEMSimOpenRam(&zemtest::stZEMTestStore, memory.data(), static_cast<uint32_t>(memory.size() / ZEM_SECTOR_SIZE));
  vZEMMountFS(&zemtest::stZEMTestVolume, &zemtest::stZEMTestStore);
}

ZEMSector RamVolume::Sector(uint32_t n) const { return SectorOf(memory, n); }

// ASSERT_NE needs a void function and returns only from this one; the calling test runs on. 2500
// bytes are written as 1024, 1024 and 452, and empty data only creates and closes the file.
void PutFile(const std::string& name, const Bytes& data) {
  uint8_t h = ucZEMCreateFile(&zemtest::stZEMTestVolume, name.c_str());
  ASSERT_NE(h, ZEM_NO_HANDLE) << name;
  for (size_t at = 0; at < data.size(); at += 1024) {
    uint16_t n = static_cast<uint16_t>(std::min<size_t>(1024, data.size() - at));
    vZEMWriteFile(&zemtest::stZEMTestVolume, h, data.data() + at, n);
  }
  vZEMCloseFile(&zemtest::stZEMTestVolume, h);
}

// Takes over the shared store and leaves it closed, so a volume opened earlier needs a Restart
// before further use. The volume's info is cleared first because it may still describe the
// previous mount.
Bytes FormattedImage(uint32_t ulSectors) {
  Bytes image(static_cast<size_t>(ulSectors) * ZEM_SECTOR_SIZE, 0xFF);
  bZEMSimOpenRam(&zemtest::stZEMTestStore, image.data(), ulSectors);
  zemtest::stZEMTestVolume.stZEMInfo = ZEMInfo{};
  vZEMCreateFS(&zemtest::stZEMTestVolume, &zemtest::stZEMTestStore, ulSectors, ZEM_MAX_FILES);
  vZEMSimCloseMemory(&zemtest::stZEMTestStore);
  return image;
}

FileVolume::FileVolume(const Bytes& image) : path(dir.File("store.img")) {
  WriteFileBytes(path, image);
  Restart();
}

// The store is closed here, before the members are destroyed, so the host file is no longer in use
// when dir removes it.
FileVolume::~FileVolume() {
  vZEMSimSetPowerCut(&zemtest::stZEMTestStore, 0, 0, ZEM_TEAR_OLD);
  vZEMSimCloseMemory(&zemtest::stZEMTestStore);
}

void FileVolume::Restart() {
  bZEMSimOpenFile(&zemtest::stZEMTestStore, path.c_str(), 0);
  vZEMMountFS(&zemtest::stZEMTestVolume, &zemtest::stZEMTestStore);
}

Bytes FileVolume::Image() const { return ReadFileBytes(path); }

namespace {
struct Capture {
  int saved = -1;
  std::string file;
};
// There is one slot for the saved descriptor, so captures cannot be nested.
Capture stZEMCapture;
}  // namespace

// The flush sends text already buffered to the old output. The process id and counter keep names
// apart between parallel test programs and successive captures. f can be closed after dup2, as
// standard output then has its own descriptor for the file.
std::string BeginCapture() {
  fflush(stdout);
  static int counter = 0;
  stZEMCapture.file = "/tmp/zemcap." + std::to_string(getpid()) + "." + std::to_string(counter++);
  stZEMCapture.saved = dup(STDOUT_FILENO);
  FILE* f = fopen(stZEMCapture.file.c_str(), "w");
  dup2(fileno(f), STDOUT_FILENO);
  fclose(f);
  return stZEMCapture.file;
}

// The flush has to come before dup2, or the last buffered text would go to the real output instead
// of the file.
std::string EndCapture(const std::string& token) {
  fflush(stdout);
  dup2(stZEMCapture.saved, STDOUT_FILENO);
  close(stZEMCapture.saved);
  std::string text = ReadText(token);
  std::remove(token.c_str());
  return text;
}

ConsoleRun RunConsoleInProcess(Bytes* pImage, const std::string& keys) {
  ConsoleRun r;
  bZEMSimOpenRam(&stZEMConsoleStore, pImage->data(), static_cast<uint32_t>(pImage->size() / ZEM_SECTOR_SIZE));
  vZEMMountFS(&stZEMConsoleVolume, &stZEMConsoleStore);
  vZEMKeysScript(reinterpret_cast<const uint8_t*>(keys.data()), keys.size());
  // Only the run itself is captured; anything printed while opening, mounting or closing is left
  // out.
  r.out = CaptureStdout([&] { r.status = iZEMConsoleRun(); });
  vZEMSimCloseMemory(&stZEMConsoleStore);
  return r;
}

std::string Show(const ZEMFile& f) {
  char ac[160];
  // The labels take 44 characters and eight numbers of up to 10 digits take 80, so 124 and the
  // terminating null fit in 160.
  snprintf(ac, sizeof ac, "num %u len %u start %u cur %u idx %u dir %u pos %u locked %u",
           f.ulFileNumber, f.ulLength, f.ulStartSector, f.ulCurrentSector, f.ulCurrentIndex,
           f.ulDirSector, f.uiPos, f.ucLocked);
  return ac;
}

// Both ends are included, and a range with ulFrom above ulTo changes nothing.
void FillUsed(Bytes& image, uint32_t ulFrom, uint32_t ulTo) {
  ZEMSector st;
  vZEMPrepareSector(&st, SECTOR_FILE, 0xBA11A57, 0, ZEM_NONE);
  for (uint32_t s = ulFrom; s <= ulTo; ++s) PutSector(image, s, st);
}

// The first sector that a fresh default volume leaves free.
constexpr uint32_t kFreshFirstFree = 19;

// With 65536 sectors and ulFree 10, sectors 19 to 65525 are filled and the last 10, from 65526 on,
// stay free.
Bytes NearlyFull(uint32_t ulFree) {
  Bytes image = PristineImage();
  FillUsed(image, kFreshFirstFree, ZEM_STORE_SECTORS - 1 - ulFree);
  return image;
}

Bytes FullRoot(uint32_t ulFree) {
  Bytes image;
  {
    // The inner block closes the volume once its memory has been copied out. Each empty file takes
    // one sector, so the 15 files occupy 19 to 33 and filling starts at 34.
    RamVolume v;
    for (int i = 0; i < 15; ++i)
      vZEMCloseFile(&zemtest::stZEMTestVolume, ucZEMCreateFile(&zemtest::stZEMTestVolume, ("f" + std::to_string(i)).c_str()));
    image = v.memory;
  }
  FillUsed(image, kFreshFirstFree + 15, ZEM_STORE_SECTORS - 1 - ulFree);
  return image;
}

}  // namespace zemtest

namespace zemtest {

ConsoleSession::ConsoleSession(const std::string& dir, const std::string& errPath) {
  int aIn[2], aOut[2];
  if (pipe(aIn) != 0 || pipe(aOut) != 0) return;
  pid = fork();
  if (pid == 0) {
    dup2(aIn[0], STDIN_FILENO);
    dup2(aOut[1], STDOUT_FILENO);
    if (!errPath.empty()) {
      int iErr = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(iErr, STDERR_FILENO);
    }
    // If the child kept its copy of this write end, its own standard input would never reach the
    // end after Finish closes the parent's.
    close(aIn[1]);
    close(aOut[0]);
    // _exit leaves without flushing stdio buffers copied from the test program, which would print
    // their text twice. 126 and 127 follow the shell's convention for a command that could not be
    // run or found.
    if (chdir(dir.c_str()) != 0) _exit(126);
    execl(ZEM_BIN, ZEM_BIN, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(aIn[0]);
  // While the parent held this write end, reading to the end in Finish would never stop.
  close(aOut[1]);
  iIn = aIn[1];
  iOut = aOut[0];
}

// The text must be the very end of all output so far; a match followed by more output does not
// count. It returns at once if the output already ends that way, even from before the last Type.
bool ConsoleSession::WaitFor(const std::string& text) {
  while (out.size() < text.size() || out.compare(out.size() - text.size(), text.size(), text) != 0) {
    pollfd p = {iOut, POLLIN, 0};
    // The 20 seconds apply to each wait for new bytes, not to the whole call.
    if (poll(&p, 1, 20000) <= 0) return false;
    char ac[4096];
    ssize_t n = read(iOut, ac, sizeof ac);
    if (n <= 0) return false;
    out.append(ac, static_cast<size_t>(n));
  }
  return true;
}

void ConsoleSession::Type(const std::string& keys) {
  EXPECT_EQ(write(iIn, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
}

// Closing the input comes first, as that is what makes the console end. The output is drained
// before the wait because a console blocked on a full pipe would never exit.
int ConsoleSession::Finish() {
  close(iIn);
  char ac[4096];
  ssize_t n;
  while ((n = read(iOut, ac, sizeof ac)) > 0) out.append(ac, static_cast<size_t>(n));
  close(iOut);
  return WaitExit(pid);
}

}  // namespace zemtest
