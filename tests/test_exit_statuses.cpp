// Exit statuses that tell the truth: a command whose output cannot be
// written fails with one line, a closed pipe ends the output quietly,
// check --repair exits as fsck(8) does, and put - refuses a closed
// standard input.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "test_support.h"

using namespace zemtest;

namespace {

size_t Lines(const std::string& s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

std::string Words(const std::vector<std::string>& args) {
  std::string s = kZemtoolCommand;
  for (const std::string& a : args) s += " " + Quote(a);
  return s;
}

// zemtool in dir with standard output on a pipe whose reader has gone
// before it starts; standard error collected.
RunResult RunIntoClosedPipe(const std::string& dir, const std::vector<std::string>& args) {
  TempDir io;
  int aiPipe[2];
  EXPECT_EQ(pipe(aiPipe), 0);
  close(aiPipe[0]);
  pid_t pid = fork();
  if (pid == 0) {
    int iErr = open(io.File("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int iIn = open("/dev/null", O_RDONLY);
    if (iErr < 0 || iIn < 0 || chdir(dir.c_str()) != 0) _exit(127);
    dup2(iIn, 0);
    dup2(aiPipe[1], 1);
    dup2(iErr, 2);
    std::vector<char*> v{const_cast<char*>(ZEMTOOL_BIN)};
    for (const std::string& a : args) v.push_back(const_cast<char*>(a.c_str()));
    v.push_back(nullptr);
    execv(ZEMTOOL_BIN, v.data());
    _exit(127);
  }
  close(aiPipe[1]);
  RunResult r;
  r.status = WaitExit(pid);
  r.err = ReadFileText(io.File("err"));
  return r;
}

// A volume of 300 files in a directory, so that every listing of it runs
// past stdio's buffer and meets the failing write more than once.
struct Listed {
  TempDir dir;
  Listed() {
    TempDir host;
    RunCommand(host.path, "mkdir -p t/d && for i in $(seq -w 1 300); do echo $i > t/d/f$i; done");
    RunResult r = RunZemtool(dir.path, {"build", "--sectors", "2048", "--files", "512", host.File("t")});
    EXPECT_EQ(r.status, 0) << r.err;
  }
};

struct ReportCase {
  std::vector<std::string> args;
  bool bBytes;  // copies a file's bytes (cat, get -): a closed pipe is that write's error
};

const ReportCase kReports[] = {
    {{"ls"}, false},
    {{"ls", "-l", "/d"}, false},
    {{"ls", "--json", "/d"}, false},
    {{"ls", "/d/f1*"}, false},
    {{"tree"}, false},
    {{"tree", "--json"}, false},
    {{"info"}, false},
    {{"info", "--json"}, false},
    {{"check"}, false},
    {{"check", "--json"}, false},
    {{"check", "--repair"}, false},
    {{"map", "--width", "8"}, false},
    {{"chain", "/d"}, false},
    {{"chain", "--json", "/d/f001"}, false},
    {{"dump", "0"}, false},
    {{"view"}, false},
    {{"view", "--data", "-o", "-"}, false},
    {{"--help"}, false},
    {{"ls", "--help"}, false},
    {{"--version"}, false},
    {{"cat", "/d/f001"}, true},
    {{"get", "/d/f001", "-"}, true},
};

}  // namespace

// Every report on /dev/full: exit status 1 and one line that names the
// failed write; the image is left as it was.
TEST(OutputFailure, EveryReportOnAFullDeviceFailsWithOneLine) {
  Listed v;
  const Bytes image = ReadFileBytes(v.dir.File("zem.dat"));
  for (const ReportCase& c : kReports) {
    SCOPED_TRACE(Words(c.args));
    RunResult r = RunCommand(v.dir.path, "( " + Words(c.args) + " > /dev/full )");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(Lines(r.err), 1u) << r.err;
    EXPECT_NE(r.err.find(c.bBytes ? "cannot write host file '-': No space left on device"
                                  : "cannot write standard output: No space left on device"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(ReadFileBytes(v.dir.File("zem.dat")) == image);
  }
}

// On a file system that fills up part way (a tmpfs of 16 KiB, where this
// test may mount one): the document is cut short, and the status says so.
TEST(OutputFailure, AReportOntoAFullFileSystemFails) {
  Listed v;
  TempDir mnt;
  if (RunCommand(mnt.path, "mount -t tmpfs -o size=16k tmpfs " + Quote(mnt.path)).status != 0)
    GTEST_SKIP() << "no tmpfs can be mounted here";
  RunResult r = RunCommand(v.dir.path, "( " + Words({"tree", "--json"}) + " > " + Quote(mnt.File("f")) + " )");
  RunResult whole = RunZemtool(v.dir.path, {"tree", "--json"});
  RunCommand("/", "umount " + Quote(mnt.path));
  EXPECT_GT(whole.out.size(), 16384u);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zemtool: tree: cannot write standard output: No space left on device\n");
}

// Into a pipe whose reader has gone, the output ends quietly: nothing on
// standard error, and the status of the work (or SIGPIPE, where the
// command leaves it at its default).
TEST(OutputFailure, EveryReportIntoAClosedPipeEndsQuietly) {
  Listed v;
  const Bytes image = ReadFileBytes(v.dir.File("zem.dat"));
  for (const ReportCase& c : kReports) {
    SCOPED_TRACE(Words(c.args));
    RunResult r = RunIntoClosedPipe(v.dir.path, c.args);
    if (c.bBytes) {
      // The bytes asked for were not delivered: an error, as cat(1) has it.
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find("Broken pipe"), std::string::npos) << r.err;
      EXPECT_EQ(Lines(r.err), 1u) << r.err;
    } else {
      EXPECT_TRUE(r.status == 0 || r.status == 128 + SIGPIPE) << r.status;
      EXPECT_EQ(r.err, "");
    }
    EXPECT_TRUE(ReadFileBytes(v.dir.File("zem.dat")) == image);
  }
}

// diff's status says what its report holds (1: these are the
// differences), so a report not written whole is trouble, 2, as diff(1)
// has it, text or JSON; a closed pipe ends it quietly with the
// comparison's status; images that are the same write nothing and give 0.
TEST(OutputFailure, ADiffNotWrittenIsTroubleAndAClosedPipeIsNot) {
  Listed v;
  ASSERT_EQ(RunZemtool(v.dir.path, {"-f", "e.img", "format", "--sectors", "2048", "--files", "512"}).status, 0);
  for (bool bJson : {false, true}) {
    std::vector<std::string> args = {"diff"};
    if (bJson) args.push_back("--json");
    args.insert(args.end(), {"e.img", "zem.dat"});
    SCOPED_TRACE(Words(args));
    RunResult r = RunCommand(v.dir.path, "( " + Words(args) + " > /dev/full )");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "zemtool: diff: cannot write standard output: No space left on device\n");
    r = RunIntoClosedPipe(v.dir.path, args);
    EXPECT_TRUE(r.status == 1 || r.status == 128 + SIGPIPE) << r.status;
    EXPECT_EQ(r.err, "");
  }
  RunResult r = RunCommand(v.dir.path, "( " + Words({"diff", "zem.dat", "zem.dat"}) + " > /dev/full )");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

namespace {

// A small volume: a.txt (1000 bytes, sectors 19 and 20) and b (600 bytes).
struct Small {
  TempDir dir;
  Bytes sound;
  Small() {
    WritePristine(dir.path);
    WriteFileBytes(dir.File("h"), Bytes(1000, 'a'));
    WriteFileBytes(dir.File("g"), Bytes(600, 'b'));
    EXPECT_EQ(RunZemtool(dir.path, {"put", "h", "/a.txt"}).status, 0);
    EXPECT_EQ(RunZemtool(dir.path, {"put", "g", "/b"}).status, 0);
    sound = ReadFileBytes(dir.File("zem.dat"));
  }
};

// The root's entry of that name.
ZEMDirEntry& Entry(Bytes& image, const char* pcName) {
  ZEMSector& root = SectorIn(image, SectorOf(image, 0).stInfo.ulRootDirSector);
  for (ZEMDirEntry& e : root.astEntries)
    if (strcmp(e.acName, pcName) == 0) return e;
  ADD_FAILURE() << "no entry " << pcName;
  return root.astEntries[0];
}

enum Damage { NONE, CUT_LINK, SHARED_NUMBER, NOT_ZEM };

// The sound volume with one kind of damage: a link cut (repair joins it by
// the headers), or b carrying a.txt's file number on its entry and every
// header (which of them keeps the number is a guess: repair leaves it).
Bytes Damaged(const Small& s, Damage e) {
  Bytes m = s.sound;
  if (e == CUT_LINK) {
    uint32_t ulFirst = Entry(m, "a.txt").ulStartSector;
    SectorIn(m, ulFirst).stHeader.ulNextSector = 300;
  } else if (e == SHARED_NUMBER) {
    uint32_t ulNumber = Entry(m, "a.txt").ulFileNumber;
    ZEMDirEntry& b = Entry(m, "b");
    b.ulFileNumber = ulNumber;
    for (uint32_t ul = b.ulStartSector; ul != ZEM_NONE; ul = SectorOf(m, ul).stHeader.ulNextSector)
      SectorIn(m, ul).stHeader.ulFileNumber = ulNumber;
  } else if (e == NOT_ZEM) {
    m.assign(m.size(), 0);
  }
  return m;
}

}  // namespace

// check keeps 0 sound, 1 problems, 2 no ZEM image; check --repair follows
// fsck(8): 0 nothing wrong, 1 all mended, 4 problems remain, 2 as check.
// Output that cannot be written never lowers a failing status.
TEST(RepairStatus, FollowsFsck) {
  struct Case {
    const char* pcWhat;
    Damage eDamage;
    int iCheck;
    int iRepair;
    int iRepairOnFull;
    bool bChanges;  // the repair writes to the image
  } const kCases[] = {
      {"sound", NONE, 0, 0, 1, false},
      {"a cut link", CUT_LINK, 1, 1, 1, true},
      {"a file number on two files", SHARED_NUMBER, 1, 4, 4, false},
      {"no ZEM image", NOT_ZEM, 2, 2, 2, false},
  };
  Small s;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pcWhat);
    const Bytes damaged = Damaged(s, c.eDamage);
    WriteFileBytes(s.dir.File("zem.dat"), damaged);
    RunResult r = RunZemtool(s.dir.path, {"check"});
    EXPECT_EQ(r.status, c.iCheck) << r.out << r.err;
    EXPECT_TRUE(ReadFileBytes(s.dir.File("zem.dat")) == damaged);
    r = RunZemtool(s.dir.path, {"check", "--repair"});
    EXPECT_EQ(r.status, c.iRepair) << r.out << r.err;
    Bytes repaired = ReadFileBytes(s.dir.File("zem.dat"));
    EXPECT_EQ(repaired != damaged, c.bChanges);
    if (c.eDamage == CUT_LINK) {
      EXPECT_EQ(RunZemtool(s.dir.path, {"check"}).status, 0);
    }
    // A second repair finds nothing to mend, or the same left over.
    r = RunZemtool(s.dir.path, {"check", "--repair", "--json"});
    EXPECT_EQ(r.status, c.iRepair == 1 ? 0 : c.iRepair) << r.out << r.err;
    // The same repair with its report lost: the image is mended all the
    // same, and the status says the report was not written.
    WriteFileBytes(s.dir.File("zem.dat"), damaged);
    r = RunCommand(s.dir.path, "( " + Words({"check", "--repair"}) + " > /dev/full )");
    EXPECT_EQ(r.status, c.iRepairOnFull) << r.err;
    EXPECT_NE(r.err.find("cannot write standard output: No space left on device"), std::string::npos) << r.err;
    EXPECT_TRUE(ReadFileBytes(s.dir.File("zem.dat")) == repaired);
  }
}

// put - with standard input closed stores nothing and says so on one line;
// an open but empty standard input stores an empty file.
TEST(PutStandardInput, ClosedIsRefusedEmptyStoresAnEmptyFile) {
  Small s;
  for (const char* pcDest : {"/x", "/a.txt"}) {
    SCOPED_TRACE(pcDest);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"put", "-", pcDest}, std::vector<std::string>{"put", "-o", "-", pcDest}}) {
      RunResult r = RunCommand(s.dir.path, "( " + Words(args) + " <&- )");
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "zemtool: put: cannot read standard input: it is closed; nothing stored\n");
      EXPECT_TRUE(ReadFileBytes(s.dir.File("zem.dat")) == s.sound);
    }
  }
  RunResult r = RunCommand(s.dir.path, "( " + Words({"put", "-", "/x"}) + " < /dev/null )");
  EXPECT_EQ(r.status, 0) << r.err;
  r = RunZemtool(s.dir.path, {"ls"});
  EXPECT_NE(r.out.find("file          0"), std::string::npos) << r.out;
  EXPECT_EQ(RunZemtool(s.dir.path, {"cat", "/x"}).out, "");
}
