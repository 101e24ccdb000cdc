// Several programs at once on one image, as scripts and parallel builds run
// them: consoles importing, zemtool putting, reading, removing and
// repairing, all in parallel. Each program either does its work or is
// refused because the image is in use; at the end every success a program
// reported is true (each file put or imported holds its bytes, each file
// read gave them, each removal took its file), every refusal left nothing
// behind, and the image is sound.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "volume_check.h"
#include "volume_tree.h"

using namespace zemtest;

namespace {

constexpr int kWorkers = 6;
constexpr int kRounds = 12;

std::string Content(int iWorker, int iRound) {
  std::string s;
  uint32_t x = static_cast<uint32_t>(iWorker * 7919 + iRound * 104729 + 1);
  size_t n = 3000 + (x % 40000);
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345;
    s += static_cast<char>('a' + (x >> 16) % 26);
  }
  return s;
}

// What a worker believes the volume holds of its own files, from the
// successes it was told of.
struct Worker {
  std::map<std::string, std::string> held;  // name -> bytes
  std::set<std::string> refused;            // names whose put was refused and never made later
  int iSuccesses = 0, iRefusals = 0;
  std::vector<std::string> wrong;
};

// A refusal because another program holds the image: status 1, or check's
// own 2 (the image could not be read).
bool InUse(const RunResult& r, int iStatus) {
  return r.status == iStatus && r.err.find("is in use by") != std::string::npos;
}

void RunWorker(const TempDir& dir, int iWorker, Worker* w) {
  std::mt19937 rng(static_cast<uint32_t>(iWorker + 1));
  std::string src = "src" + std::to_string(iWorker);
  for (int iRound = 0; iRound < kRounds; ++iRound) {
    std::string name = "w" + std::to_string(iWorker) + "_" + std::to_string(iRound);
    int iKind = static_cast<int>(rng() % 5);
    if ((iKind == 2 || iKind == 3) && w->held.empty()) iKind = 0;
    std::string what;
    RunResult r;
    int iRefused = 1;
    if (iKind <= 1) {  // a new file, by zemtool put or by a console's import
      std::string data = Content(iWorker, iRound);
      WriteFileText(dir.File(src), data);
      bool bConsole = iKind == 1;
      r = bConsole ? RunCommand(dir.path, kZemCommand, "i" + src + "\r" + name + "\r")
                   : RunCommand(dir.path, kZemtoolCommand + " put " + src + " /" + name);
      bool bOk = r.status == 0 &&
                 (!bConsole || r.out.find(std::to_string(data.size()) + " bytes written") != std::string::npos);
      what = (bConsole ? "import " : "put ") + name;
      if (bOk) w->held[name] = data;
      else w->refused.insert(name);
    } else if (iKind == 2) {  // read one of its files back
      auto it = std::next(w->held.begin(), static_cast<long>(rng() % w->held.size()));
      r = RunCommand(dir.path, kZemtoolCommand + " cat /" + it->first);
      what = "cat " + it->first;
      if (r.status == 0 && r.out != it->second) w->wrong.push_back(what + ": reported success with other bytes");
    } else if (iKind == 3) {  // remove one of its files
      auto it = std::next(w->held.begin(), static_cast<long>(rng() % w->held.size()));
      r = RunCommand(dir.path, kZemtoolCommand + " rm /" + it->first);
      what = "rm " + it->first;
      if (r.status == 0) w->held.erase(it);
    } else {  // a check, or a repair
      bool bRepair = rng() % 2 == 0;
      r = RunCommand(dir.path, kZemtoolCommand + (bRepair ? " check --repair" : " check"));
      what = bRepair ? "check --repair" : "check";
      iRefused = 2;
      if (r.status != 0 && !InUse(r, iRefused)) w->wrong.push_back(what + ": " + r.out + r.err);
    }
    if (r.status == 0) ++w->iSuccesses;
    else if (InUse(r, iRefused)) ++w->iRefusals;
    else w->wrong.push_back(what + " failed otherwise: " + r.err);
  }
}

}  // namespace

TEST(Stress, WritersReadersAndRepairsAtOnceReportOnlyTheTruth) {
  TempDir dir;
  WritePristine(dir.path);
  std::vector<Worker> workers(kWorkers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWorkers; ++i) threads.emplace_back(RunWorker, std::cref(dir), i, &workers[i]);
  for (std::thread& t : threads) t.join();

  Bytes image = ReadFileBytes(dir.File("zem.dat"));
  RamVolume v(image);
  CheckRun c = RunCheck(false);
  EXPECT_EQ(c.r.ucVerdict, ZEM_CHECK_SOUND) << c.text;
  Tree tree = ReadTree();
  int iSuccesses = 0, iRefusals = 0;
  size_t uHeld = 0;
  for (const Worker& w : workers) {
    for (const std::string& s : w.wrong) ADD_FAILURE() << s;
    for (const auto& [name, data] : w.held) {
      auto it = tree.find(name);
      if (it == tree.end()) {
        ADD_FAILURE() << name << ": reported written, not on the volume";
        continue;
      }
      EXPECT_EQ(std::string(it->second.data.begin(), it->second.data.end()), data) << name;
    }
    for (const std::string& name : w.refused) EXPECT_EQ(tree.count(name), 0u) << name << ": refused, yet left behind";
    iSuccesses += w.iSuccesses;
    iRefusals += w.iRefusals;
    uHeld += w.held.size();
  }
  // Only the workers' files: nothing that no success accounts for.
  EXPECT_EQ(tree.size(), uHeld) << ShowTree(tree);
  EXPECT_GT(iSuccesses, 0);
  std::cout << "stress: " << kWorkers << " programs at once, " << kWorkers * kRounds << " runs: " << iSuccesses
            << " succeeded, " << iRefusals << " refused as in use\n";
}
