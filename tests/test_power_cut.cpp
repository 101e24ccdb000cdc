// Power cuts: a scripted session through the file system, in process on a
// RAM store, cut after each of its sector writes in turn: cleanly, and with
// the last write torn after several byte counts, the rest of its sector left
// as it was or scrambled. Every cut is followed by a restart, the integrity
// check with repair, and the check again, which must find the volume sound;
// every file closed before the cut must keep all its bytes on the volume,
// and at most the one operation in flight may be lost.
//
// ZEM_POWER_CUT_STRIDE=n tries every n-th cut only (the sanitizer build).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"
#include "volume_tree.h"
#include "volume_check.h"
#include "zem_reclaim.h"
#include "zem_tree.h"
#include "zemtool.h"

using namespace zemtest;

namespace {

// Room for the session with a third to spare; 65535 file numbers, so the
// layout is the console's (FFN table at 1..17, root at 18).
constexpr uint32_t kSectors = 512;

// Import makes a file as the console does (its entry first, its length at
// close); Put as zemtool's put does (its chain first, its entry last).
// PutTooBig is a put that does not fit: its chain written until the
// volume is full, then freed and its file number given back.
enum class Kind { Md, Cd, Import, Put, PutTooBig, Kill, Restart };

struct Op {
  Kind kind;
  std::string name;
  uint32_t ulSize = 0;
  uint32_t ulSeed = 0;
};

Op Md(const std::string& n) { return {Kind::Md, n}; }
Op Cd(const std::string& n) { return {Kind::Cd, n}; }
Op Import(const std::string& n, uint32_t ulSize, uint32_t ulSeed = 1) {
  return {Kind::Import, n, ulSize, ulSeed};
}
Op Kill(const std::string& n) { return {Kind::Kill, n}; }
Op Restart() { return {Kind::Restart, ""}; }

std::shared_ptr<const Bytes> Data(const Op& op) {
  auto p = std::make_shared<Bytes>(op.ulSize);
  uint32_t x = op.ulSeed * 2654435761u + op.ulSize;
  for (uint8_t& b : *p) {
    x = x * 1103515245u + 12345;
    b = static_cast<uint8_t>(x >> 16);
  }
  return p;
}

// The session: directories; files of the sizes that sit on either side of a
// sector's payload and of import's chunk; kills; the same names imported
// again, before and after a restart (which lets the free-sector search reuse
// what the kills gave back); a directory grown past one sector by imports
// and the root grown past one by md.
std::vector<Op> Session() {
  std::vector<Op> v = {Md("docs"), Md("src")};
  for (uint32_t n : {0u, 1u, 496u, 497u, 1024u, 3000u}) v.push_back(Import("f" + std::to_string(n), n));
  v.push_back(Import("big", 100000));
  v.push_back(Kill("f497"));
  v.push_back(Kill("f3000"));
  v.push_back(Import("f497", 497, 2));
  v.push_back(Restart());
  v.push_back(Import("f3000", 3000, 2));
  v.push_back(Cd("docs"));
  for (uint32_t i = 0; i < 16; ++i) v.push_back(Import("d" + std::to_string(i), i * 61));
  v.push_back(Md("deep"));
  v.push_back(Cd("deep"));
  v.push_back(Import("inner", 700));
  v.push_back(Cd(".."));
  v.push_back(Kill("d3"));
  v.push_back(Import("d16", 1500));
  v.push_back(Restart());
  v.push_back(Kill("f1"));
  for (uint32_t i = 0; i < 8; ++i) v.push_back(Md("r" + std::to_string(i)));
  v.push_back(Import("last", 2000, 3));
  return v;
}

// What the volume should hold: files by path with their bytes, and
// directories (paths end with '\').
struct Model {
  std::map<std::string, std::shared_ptr<const Bytes>> files;
  std::set<std::string> dirs;
  std::string cwd;
};

std::string Parent(const std::string& dir) {
  size_t p = dir.size() < 2 ? std::string::npos : dir.rfind('\\', dir.size() - 2);
  return p == std::string::npos ? "" : dir.substr(0, p + 1);
}

void Apply(const Op& op, Model* m) {
  switch (op.kind) {
    case Kind::Md: m->dirs.insert(m->cwd + op.name + "\\"); break;
    case Kind::Cd: m->cwd = op.name == ".." ? Parent(m->cwd) : m->cwd + op.name + "\\"; break;
    case Kind::Import:
    case Kind::Put: m->files[m->cwd + op.name] = Data(op); break;
    case Kind::Kill: m->files.erase(m->cwd + op.name); break;
    case Kind::Restart: m->cwd.clear(); break;
    case Kind::PutTooBig: break;
  }
}

// Carry the operation out through the file system. Before the cut it must
// succeed; after it, whatever the file system does is fine but a crash.
bool Perform(const Op& op) {
  switch (op.kind) {
    case Kind::Md: return bZEMMkDir(&zemtest::stZEMTestVolume, op.name.c_str()) == 1;
    case Kind::Cd: return bZEMCdDir(&zemtest::stZEMTestVolume, op.name.c_str()) == 1;
    case Kind::Kill: return bZEMKillFile(&zemtest::stZEMTestVolume, op.name.c_str()) == 1;
    case Kind::Restart: vZEMMountFS(&zemtest::stZEMTestVolume, &zemtest::stZEMTestStore); return true;
    case Kind::Import: {
      uint8_t h = ucZEMCreateFile(&zemtest::stZEMTestVolume, op.name.c_str());
      if (h == ZEM_NO_HANDLE) return false;
      std::shared_ptr<const Bytes> data = Data(op);
      for (size_t i = 0; i < data->size(); i += 1024) {
        size_t n = std::min<size_t>(1024, data->size() - i);
        vZEMWriteFile(&zemtest::stZEMTestVolume, h, data->data() + i, static_cast<uint16_t>(n));
      }
      bool bOk = ulZEMFileLength(&zemtest::stZEMTestVolume, h) == data->size();
      vZEMCloseFile(&zemtest::stZEMTestVolume, h);
      return bOk;
    }
    case Kind::Put: {
      uint8_t h = ucZEMCreateBegin(&zemtest::stZEMTestVolume, op.name.c_str());
      if (h == ZEM_NO_HANDLE) return false;
      std::shared_ptr<const Bytes> data = Data(op);
      for (size_t i = 0; i < data->size(); i += 1024) {
        size_t n = std::min<size_t>(1024, data->size() - i);
        vZEMWriteFile(&zemtest::stZEMTestVolume, h, data->data() + i, static_cast<uint16_t>(n));
      }
      if (ulZEMFileLength(&zemtest::stZEMTestVolume, h) != data->size()) {
        vZEMReplaceAbort(&zemtest::stZEMTestVolume, h);
        return false;
      }
      return bZEMReplaceCommit(&zemtest::stZEMTestVolume, h) == 1;
    }
    case Kind::PutTooBig: {
      uint8_t h = ucZEMCreateBegin(&zemtest::stZEMTestVolume, op.name.c_str());
      if (h == ZEM_NO_HANDLE) return false;
      std::shared_ptr<const Bytes> data = Data(op);
      for (size_t i = 0; i < data->size(); i += 1024) {
        size_t n = std::min<size_t>(1024, data->size() - i);
        vZEMWriteFile(&zemtest::stZEMTestVolume, h, data->data() + i, static_cast<uint16_t>(n));
      }
      bool bFull = ulZEMFileLength(&zemtest::stZEMTestVolume, h) != data->size();
      vZEMReplaceAbort(&zemtest::stZEMTestVolume, h);
      return bFull;
    }
  }
  return false;
}

std::string Show(const Op& op) {
  switch (op.kind) {
    case Kind::Md: return "md " + op.name;
    case Kind::Cd: return "cd " + op.name;
    case Kind::Import: return "import " + op.name + " (" + std::to_string(op.ulSize) + " bytes)";
    case Kind::Put: return "put " + op.name + " (" + std::to_string(op.ulSize) + " bytes)";
    case Kind::PutTooBig: return "put " + op.name + " (" + std::to_string(op.ulSize) + " bytes, does not fit)";
    case Kind::Kill: return "kill " + op.name;
    case Kind::Restart: return "restart";
  }
  return "";
}

struct Figures {
  uint32_t ulCuts = 0;
  uint32_t ulSoundAsLeft = 0;  // nothing to repair
  uint32_t ulRepaired = 0;
  uint32_t ulUnmended = 0;     // still not sound after repair
  uint32_t ulFilesLost = 0;    // closed before the cut, missing or changed
  uint32_t ulOthersUndone = 0; // directories lost, killed files back
  uint32_t ulInFlightDone = 0;    // the operation in flight took effect
  uint32_t ulInFlightPartly = 0;  // its file is there with some of its bytes
  uint32_t ulInFlightUndone = 0;  // it did not take effect
  uint32_t ulTornNames = 0;    // the entry in flight left under a torn name
  uint32_t ulPadded = 0;       // the file in flight kept, erased bytes behind
  uint32_t ulClosed = 0;       // closed files looked for, over all cuts
  uint32_t ulRenamed = 0;      // closed files kept whole under another name (in lost+found, or a torn one)
  uint32_t ulNoisy = 0;        // the file in flight kept, noise in its last sector
  uint32_t ulDirsRenamed = 0;  // directories whose name was in a torn sector
  uint32_t ulInFlightFound = 0;  // bytes of the file in flight kept in lost+found
  uint32_t ulNoiseKept = 0;    // a torn sector's noise kept in lost+found
  std::vector<std::string> notes;
};

std::string Printable(const std::string& s) {
  std::string o;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F) {
      o += static_cast<char>(c);
    } else {
      char ac[8];
      snprintf(ac, sizeof ac, "\\x%02X", c);
      o += ac;
    }
  }
  return o;
}

// An entry on the volume that no finished operation made: fine ("") when the
// operation in flight made it, as its directory or as its file with the
// bytes written so far; "torn" when that entry's slot was torn across the
// half-sector boundary, so that its name holds only its first bytes new;
// else what is wrong.
std::string InFlightLeftover(const Op* pInFlight, const Model& after, const std::string& path,
                             const TreeNode& n, bool bScrambled) {
  if (pInFlight == nullptr) return "unexpected " + Printable(path);
  bool bMine =
      n.bDirectory ? pInFlight->kind == Kind::Md : pInFlight->kind == Kind::Import || pInFlight->kind == Kind::Put;
  if (!bMine) return "unexpected " + Printable(path);
  std::string want = after.cwd + pInFlight->name + (n.bDirectory ? "\\" : "");
  std::string padded;
  if (!n.bDirectory) {
    const Bytes& data = *after.files.at(after.cwd + pInFlight->name);
    if (!IsPrefix(n.data, data)) {
      // Repair gives a file whose length does not fit its chain the whole
      // chain: what was written, then the erased rest of its last sector.
      Bytes stripped = n.data;
      while (!stripped.empty() && stripped.back() == 0xFF && n.data.size() - stripped.size() < ZEM_PAYLOAD_SIZE)
        stripped.pop_back();
      // A scrambled tear leaves noise in the last sector the file kept.
      size_t uSure = n.data.empty() ? 0 : (n.data.size() - 1) / ZEM_PAYLOAD_SIZE * ZEM_PAYLOAD_SIZE;
      if (bScrambled && IsPrefix(Bytes(n.data.begin(), n.data.begin() + uSure), data)) padded = "noisy";
      else if (!IsPrefix(stripped, data)) return "file in flight " + Printable(path) + " holds bytes it was not given";
      else padded = "padded";
    }
  }
  if (path == want) return padded;
  if (padded == "noisy") return "file in flight " + Printable(path) + " holds noise under another name";
  size_t uCut = path.find_last_of('\\', path.size() - (n.bDirectory ? 2 : 1));
  std::string name = path.substr(uCut == std::string::npos ? 0 : uCut + 1);
  bool bTorn = name.size() >= 2 && pInFlight->name.compare(0, 2, name, 0, 2) == 0;
  return bTorn ? "torn" : "unexpected " + Printable(path);
}

// Compare the volume with the model of every operation that finished before
// the cut, allowing the one in flight to have taken effect or not.
// A file that repair entered in lost+found holds bytes of full: the chain
// from some sector of full on, with the erased rest of its last sector
// behind (noise in that last sector, with a scrambled tear).
bool IsPieceOf(const Bytes& piece, const Bytes& full, bool bNoise) {
  if (piece.empty()) return true;
  size_t uSure = bNoise ? (piece.size() - 1) / ZEM_PAYLOAD_SIZE * ZEM_PAYLOAD_SIZE : piece.size();
  for (size_t at = 0; at < full.size() || (at == 0 && full.empty()); at += ZEM_PAYLOAD_SIZE) {
    bool bFits = true;
    for (size_t i = 0; i < uSure && bFits; ++i) {
      uint8_t b = at + i < full.size() ? full[at + i] : 0xFF;
      bFits = piece[i] == b && (at + i < full.size() || i - (full.size() - at) < ZEM_PAYLOAD_SIZE);
    }
    if (bFits) return true;
    if (full.empty()) break;
  }
  return false;
}

bool InLostAndFound(const std::string& path) { return path.rfind("lost+found\\", 0) == 0; }

// Compare the volume with the model of every operation that finished before
// the cut, allowing the one in flight to have taken effect or not. A closed
// file that lost its name (its entry lay in a directory sector the cut
// tore) must have its bytes whole in lost+found.
void Compare(const Model& done, const Op* pInFlight, const Model& after, bool bScrambled, Figures* pF,
             std::vector<std::string>* pWhy) {
  Tree t = ReadTree();
  auto Recovered = [&](const Bytes& data) {
    for (const auto& [path, n] : t)
      if (!done.files.count(path) && !n.bDirectory && n.data.size() >= data.size() &&
          std::equal(data.begin(), data.end(), n.data.begin()) && IsPieceOf(n.data, data, false))
        return true;
    return data.empty();
  };
  for (const std::string& d : done.dirs) {
    if (t.count(d) && t.at(d).bDirectory) continue;
    if (bScrambled) {
      ++pF->ulDirsRenamed;
      continue;
    }
    ++pF->ulOthersUndone;
    pWhy->push_back("directory " + d + " lost");
  }
  for (const auto& [path, data] : done.files) {
    bool bKilling = pInFlight && pInFlight->kind == Kind::Kill && !after.files.count(path);
    auto it = t.find(path);
    if (!bKilling) ++pF->ulClosed;
    if (it == t.end()) {
      if (bKilling) continue;
      if (Recovered(*data)) {
        ++pF->ulRenamed;
        continue;
      }
      ++pF->ulFilesLost;
      pWhy->push_back("file " + path + " lost");
      continue;
    }
    Bytes via;
    size_t p = path.rfind('\\');
    std::string dir = p == std::string::npos ? "" : path.substr(0, p + 1);
    uint32_t ulDir = dir.empty() ? zemtest::stZEMTestVolume.stZEMInfo.ulRootDirSector : t[dir].ulStartSector;
    bool bRead = ReadThroughFs(ulDir, p == std::string::npos ? path : path.substr(p + 1), &via);
    if (it->second.data != *data || !bRead || via != *data) {
      ++pF->ulFilesLost;
      pWhy->push_back("file " + path + " changed: " + std::to_string(it->second.data.size()) + " of " +
                      std::to_string(data->size()) + " bytes");
    }
  }
  for (const auto& [path, n] : t) {
    if (done.files.count(path) || done.dirs.count(path)) continue;
    if (InLostAndFound(path) || path == "lost+found\\") {
      // Closed files found again are counted above; the rest must be what
      // the operation in flight left (a file being imported or killed).
      bool bKnown = n.bDirectory;
      for (const auto& [q, data] : done.files) bKnown = bKnown || (!t.count(q) && IsPieceOf(n.data, *data, false));
      if (pInFlight && (pInFlight->kind == Kind::Import || pInFlight->kind == Kind::Put ||
                        pInFlight->kind == Kind::PutTooBig || pInFlight->kind == Kind::Kill)) {
        auto in = after.files.find(after.cwd + pInFlight->name);
        // A put that does not fit is in no model: its bytes are the op's.
        std::shared_ptr<const Bytes> pTooBig = pInFlight->kind == Kind::PutTooBig ? Data(*pInFlight) : nullptr;
        const Bytes& data = pTooBig                 ? *pTooBig
                            : in != after.files.end() ? *in->second
                                                      : *done.files.at(after.cwd + pInFlight->name);
        // A put's chain cut before its entry: the bytes written, then the
        // erased rest of its last sector, which repair keeps.
        Bytes piece = n.data;
        if (pInFlight->kind == Kind::Put || pInFlight->kind == Kind::PutTooBig)
          while (!piece.empty() && piece.back() == 0xFF && n.data.size() - piece.size() < ZEM_PAYLOAD_SIZE)
            piece.pop_back();
        if (!bKnown && IsPieceOf(piece, data, bScrambled)) {
          bKnown = true;
          ++pF->ulInFlightFound;
        }
      }
      if (!bKnown && bScrambled) {
        // The sector the cut tore, as noise: repair cannot tell it from data.
        ++pF->ulNoiseKept;
      } else if (!bKnown) {
        ++pF->ulOthersUndone;
        pWhy->push_back("lost+found holds bytes of no file: " + Printable(path));
      }
      continue;
    }
    // A closed file whose name the cut tore, found above by its bytes.
    bool bRenamed = false;
    for (const auto& [q, data] : done.files) bRenamed = bRenamed || (!t.count(q) && !n.bDirectory && n.data == *data);
    if (bRenamed) continue;
    // Noise in a directory sector can also leave an entry whose name is
    // torn (and may hold a '\\', which splits its path here).
    bool bNoiseName = std::any_of(path.begin(), path.end(), [](char c) { return c < 0x20 || c >= 0x7F; });
    if (bScrambled && bNoiseName) {
      ++pF->ulTornNames;
      continue;
    }
    std::string why = InFlightLeftover(pInFlight, after, path, n, bScrambled);
    if (why == "padded") {
      ++pF->ulPadded;
    } else if (why == "noisy") {
      ++pF->ulNoisy;
    } else if (why == "torn") {
      ++pF->ulTornNames;
      pWhy->push_back("the entry in flight was torn: its name is now '" + Printable(path) + "'");
    } else if (!why.empty()) {
      ++pF->ulOthersUndone;
      pWhy->push_back(why);
    }
  }
  if (pInFlight == nullptr || pInFlight->kind == Kind::Cd || pInFlight->kind == Kind::Restart) return;
  // What became of the operation in flight: done, done in part (a file
  // with some of its bytes), or not done.
  std::string target = after.cwd + pInFlight->name;
  auto it = t.find(target + (pInFlight->kind == Kind::Md ? "\\" : ""));
  bool bThere = it != t.end();
  if (pInFlight->kind == Kind::Kill) ++(bThere ? pF->ulInFlightUndone : pF->ulInFlightDone);
  else if (!bThere) ++pF->ulInFlightUndone;
  else if (pInFlight->kind == Kind::Md || it->second.data == *after.files.at(target)) ++pF->ulInFlightDone;
  else ++pF->ulInFlightPartly;
}

uint32_t Stride() {
  const char* pc = getenv("ZEM_POWER_CUT_STRIDE");
  int i = pc ? atoi(pc) : 1;
  return i > 1 ? static_cast<uint32_t>(i) : 1;
}

// Run a session with the power cut armed. *pDone gets the model after the
// last operation that finished with the power on, *pAfter the model with
// the operation in flight done as well; that operation is returned (null
// when the cut came after the session).
template <typename OpT, typename ModelT, typename PerformT, typename ApplyT, typename ShowT>
const OpT* RunToCut(const std::vector<OpT>& ops, PerformT perform, ApplyT apply, ShowT show, ModelT* pDone,
                    ModelT* pAfter) {
  ModelT planned = *pDone;
  const OpT* pInFlight = nullptr;
  for (const OpT& op : ops) {
    bool bBefore = zemtest::stZEMTestStore.bZEMSimPowerCut;
    bool bOk = perform(op);
    apply(op, &planned);
    if (!zemtest::stZEMTestStore.bZEMSimPowerCut) {
      EXPECT_TRUE(bOk) << show(op) << " failed with the power on";
      *pDone = planned;
    } else if (!bBefore) {
      pInFlight = &op;
      *pAfter = planned;
    }
  }
  return pInFlight;
}

// After a cut: the store opened again as a program start would, checked
// with repair, mounted afresh and checked again.
struct AfterCut {
  CheckRun first;
  CheckRun second;
};

AfterCut RestartAndRepair(RamVolume* pv) {
  pv->Restart();
  AfterCut r;
  r.first = RunCheck(true);
  vZEMMountFS(&zemtest::stZEMTestVolume, &zemtest::stZEMTestStore);
  r.second = RunCheck(false);
  return r;
}

// A repair of a damaged image cut at each of its ulWrites writes, clean and
// torn at each length of tears, then the next program start's repair. A
// cut counts as unmended when that repair leaves the volume unsound, and
// as harmful for each line that harmed (given the tree read afterwards)
// returns: a file not whole at its path, bytes lost.
struct RepairSweep {
  uint32_t ulCuts = 0;
  uint32_t ulUnmended = 0;
  uint32_t ulHarmed = 0;
  std::vector<std::string> notes;
};

RepairSweep SweepRepairCuts(const Bytes& damaged, uint32_t ulWrites, std::initializer_list<uint32_t> tears,
                            const std::function<std::vector<std::string>(const Tree&)>& harmed) {
  RepairSweep w;
  for (uint32_t ulTorn : tears)
    for (uint32_t k = 1; k <= ulWrites; ++k) {
      RamVolume v(damaged);
      vZEMSimSetPowerCut(&zemtest::stZEMTestStore, k, ulTorn, ZEM_TEAR_OLD);
      (void)RunCheck(true);
      ++w.ulCuts;
      auto [again, after] = RestartAndRepair(&v);
      std::string where = "repair cut at write " + std::to_string(k) + " (torn at " + std::to_string(ulTorn) + ")";
      if (after.r.ucVerdict != ZEM_CHECK_SOUND) {
        ++w.ulUnmended;
        w.notes.push_back(where + ": not sound after the next repair:\n" + again.text + "--- then:\n" + after.text);
      }
      for (const std::string& sHarm : harmed(ReadTree())) {
        ++w.ulHarmed;
        w.notes.push_back(where + ": " + sHarm + ":\n" + again.text);
      }
    }
  return w;
}

// The sweep's figures as docs/reliability.md quotes them, and at most
// uNotes of its notes.
void PrintRepairSweep(const std::string& sWhat, uint32_t ulWrites, const std::string& sTears,
                      const std::string& sHarm, const RepairSweep& w, size_t uNotes) {
  std::ostringstream o;
  o << "power-cut figures, " << sWhat << ": " << ulWrites << " sector writes\n"
    << "  cuts tried:                      " << w.ulCuts << " (every write, clean and torn at " << sTears << ")\n"
    << "  not sound after the next repair: " << w.ulUnmended << "\n"
    << "  " << sHarm << std::string(sHarm.size() < 32 ? 32 - sHarm.size() : 0, ' ') << " " << w.ulHarmed << "\n";
  for (size_t i = 0; i < w.notes.size() && i < uNotes; ++i) o << "  " << w.notes[i] << "\n";
  std::cout << o.str();
}

// One session cut at write k (0: never), then restart, repair and check.
void TryCut(const Bytes& fresh, const std::vector<Op>& ops, uint32_t k, uint32_t ulTorn, uint8_t ucTear,
            Figures* pF) {
  RamVolume v(fresh);
  vZEMSimSetPowerCut(&zemtest::stZEMTestStore, k, ulTorn, ucTear);
  Model done, afterInFlight;
  const Op* pInFlight = RunToCut(
      ops, [](const Op& op) { return Perform(op); }, [](const Op& op, Model* m) { Apply(op, m); },
      [](const Op& op) { return Show(op); }, &done, &afterInFlight);
  if (k == 0) return;
  ++pF->ulCuts;
  auto [first, second] = RestartAndRepair(&v);
  std::string where = "cut at write " + std::to_string(k) +
                      (ulTorn || ucTear ? " (torn at " + std::to_string(ulTorn) + ")" : "") + " in '" +
                      (pInFlight ? Show(*pInFlight) : std::string("?")) + "'";
  if (first.r.ucVerdict == ZEM_CHECK_SOUND) ++pF->ulSoundAsLeft;
  else ++pF->ulRepaired;
  std::vector<std::string> why;
  if (second.r.ucVerdict != ZEM_CHECK_SOUND) {
    ++pF->ulUnmended;
    why.push_back("not sound after repair:\n" + first.text + "--- then:\n" + second.text);
  }
  Compare(done, pInFlight, afterInFlight, ucTear == ZEM_TEAR_SCRAMBLED, pF, &why);
  for (const std::string& w : why) pF->notes.push_back(where + ": " + w);
}

}  // namespace

// How the cut write ends: the byte counts it tears at (0 with the old bytes
// kept is a clean cut), and what lies behind them.
struct TearMode {
  const char* pcName;
  uint8_t ucTear;
  std::vector<uint32_t> vecBytes;
};

void PrintTo(const TearMode& m, std::ostream* pOut) { *pOut << m.pcName; }

class PowerCut : public testing::TestWithParam<TearMode> {};

// The session cut at every write, torn in the mode's ways; the figures
// printed under the title.
Figures CutEveryWrite(const std::vector<Op>& ops, const TearMode& mode, const std::string& title) {
  const Bytes fresh = FormattedImage(kSectors);
  Figures f;
  uint32_t ulWrites = 0;
  {
    RamVolume v(fresh);
    for (const Op& op : ops) EXPECT_TRUE(Perform(op)) << Show(op);
    ulWrites = zemtest::stZEMTestStore.ulZEMSimWrites;
  }
  TryCut(fresh, ops, 0, 0, ZEM_TEAR_OLD, &f);
  uint32_t ulStride = Stride();
  for (uint32_t ulTorn : mode.vecBytes)
    for (uint32_t k = 1; k <= ulWrites; k += ulStride) TryCut(fresh, ops, k, ulTorn, mode.ucTear, &f);

  std::ostringstream o;
  std::string tears;
  for (uint32_t n : mode.vecBytes) tears += (tears.empty() ? "" : ", ") + std::to_string(n);
  o << "power-cut figures" << title << " (" << mode.pcName << "): session of " << ops.size() << " operations, "
    << ulWrites << " sector writes, torn after " << tears << " bytes\n"
    << "  cuts tried:                 " << f.ulCuts << " (every write"
    << (ulStride > 1 ? ", every " + std::to_string(ulStride) + "th" : std::string()) << ")\n"
    << "  volumes sound as left:      " << f.ulSoundAsLeft << "\n"
    << "  volumes repaired:           " << f.ulRepaired << "\n"
    << "  not sound after repair:     " << f.ulUnmended << "\n"
    << "  closed files looked for:    " << f.ulClosed << " (over all cuts)\n"
    << "  closed files changed:       " << f.ulFilesLost << " (bytes not all on the volume)\n"
    << "  closed files that lost their name: " << f.ulRenamed
    << " (their entry's sector torn; every byte kept, in lost+found or under the torn name)\n"
    << "  directories that lost their name: " << f.ulDirsRenamed << " (what they held is in lost+found)\n"
    << "  other finished work undone: " << f.ulOthersUndone << "\n"
    << "  operation in flight done:   " << f.ulInFlightDone << "\n"
    << "  ... done in part:           " << f.ulInFlightPartly << " (its file holds some of its bytes)\n"
    << "  ... not done:               " << f.ulInFlightUndone << "\n"
    << "  ... kept with erased bytes: " << f.ulPadded << " (behind what was written, by repair)\n"
    << "  ... kept with noise:        " << f.ulNoisy << " (in the sector the cut tore)\n"
    << "  ... its bytes in lost+found: " << f.ulInFlightFound << " (a file being imported or killed)\n"
    << "  ... its torn sector kept in lost+found: " << f.ulNoiseKept << " (noise cannot be told from data)\n"
    << "  ... under a torn name:      " << f.ulTornNames << "\n";
  for (const std::string& n : f.notes) o << "  " << n << "\n";
  std::cout << o.str();
  EXPECT_EQ(f.ulFilesLost, 0u);
  EXPECT_EQ(f.ulUnmended, 0u);
  EXPECT_EQ(f.ulOthersUndone, 0u);
  return f;
}

TEST_P(PowerCut, EveryWriteOfTheSession) { (void)CutEveryWrite(Session(), GetParam(), ""); }

// The same session with every file made as zemtool's put makes it: chain
// first, entry last. A cut never leaves the file in flight under its name
// with part of its bytes: it is there whole, or its name is absent (its
// chain in lost+found, or under a torn name, whole).
TEST_P(PowerCut, EveryWriteOfTheSessionWithPut) {
  std::vector<Op> ops = Session();
  for (Op& op : ops)
    if (op.kind == Kind::Import) op.kind = Kind::Put;
  Figures f = CutEveryWrite(ops, GetParam(), ", zemtool's put");
  EXPECT_EQ(f.ulInFlightPartly, 0u);
  EXPECT_EQ(f.ulPadded, 0u);
  EXPECT_EQ(f.ulNoisy, 0u);
}

// A put that does not fit, between two that do: the volume filled by the
// first, the second's chain written until no sector is left, then freed and
// its number given back (the last write), and after a restart (so that the
// free-sector search finds the freed sectors) the third put takes that
// number again. A cut anywhere loses no closed file; a cut before the
// number's write leaves it used by nothing, which is no problem of check.
TEST_P(PowerCut, EveryWriteOfAPutThatDoesNotFit) {
  std::vector<Op> ops = {{Kind::Put, "fill", 200000, 4}, {Kind::PutTooBig, "huge", 60000, 5},
                         Restart(), {Kind::Put, "after", 1000, 6}};
  {
    RamVolume v(FormattedImage(kSectors));
    uint32_t ulFree = ulZEMCountFreeFileNumbers(&zemtest::stZEMTestVolume);
    ASSERT_TRUE(Perform(ops[0]));
    ASSERT_TRUE(Perform(ops[1]));
    EXPECT_EQ(ulZEMCountFreeFileNumbers(&zemtest::stZEMTestVolume), ulFree - 1)
        << "the number of the put that failed is free again";
    EXPECT_EQ(ulZEMReclaimFileNumbers(&zemtest::stZEMTestVolume, 0), 0u);
  }
  Figures f = CutEveryWrite(ops, GetParam(), ", a put that does not fit");
  EXPECT_EQ(f.ulInFlightPartly, 0u);
}

// Every tear mode at every byte count is a case of its own, named after
// both (KeptBytes_0 is the clean cut), so that ctest -j runs the parts of
// one sweep side by side instead of one after another; a mode's figures
// are the sums of its cases'.
std::vector<TearMode> Tears() {
  const uint32_t aulBytes[] = {0, 1, 16, 100, 256, 480, 511};
  const TearMode aModes[] = {{"clean and old bytes kept", ZEM_TEAR_OLD, {}}, {"scrambled", ZEM_TEAR_SCRAMBLED, {}}};
  std::vector<TearMode> v;
  for (const TearMode& m : aModes)
    for (uint32_t ulBytes : aulBytes) v.push_back(TearMode{m.pcName, m.ucTear, {ulBytes}});
  return v;
}

INSTANTIATE_TEST_SUITE_P(Tears, PowerCut, testing::ValuesIn(Tears()), [](const testing::TestParamInfo<TearMode>& i) {
  return std::string(i.param.ucTear == ZEM_TEAR_OLD ? "KeptBytes_" : "Scrambled_") +
         std::to_string(i.param.vecBytes.front());
});
/*--------------------------------------------------------------------------
 * The tree session: directories removed, files and directories moved and
 * renamed (also over an existing file and into a full directory), and file
 * numbers given back, each cut at every one of its writes.
 *------------------------------------------------------------------------*/

namespace {

enum class TreeKind { Md, Import, Kill, Rmdir, Move, Reclaim, Restart };

// Paths from the root, parts joined by '\'; a move names the directory it
// moves into (empty: the root) and the new name.
struct TreeOp {
  TreeKind kind;
  std::string path;
  uint32_t ulSize = 0;
  bool bDir = false;
  std::string to = "";
  std::string name = "";
};

TreeOp TMd(const std::string& p) { return {TreeKind::Md, p}; }
TreeOp TImport(const std::string& p, uint32_t ulSize) { return {TreeKind::Import, p, ulSize}; }
TreeOp TKill(const std::string& p) { return {TreeKind::Kill, p}; }
TreeOp TRmdir(const std::string& p) { return {TreeKind::Rmdir, p}; }
TreeOp TMove(const std::string& p, bool bDir, const std::string& to, const std::string& name) {
  return {TreeKind::Move, p, 0, bDir, to, name};
}
TreeOp TReclaim() { return {TreeKind::Reclaim, ""}; }
TreeOp TRestart() { return {TreeKind::Restart, ""}; }

std::vector<TreeOp> TreeSession() {
  std::vector<TreeOp> v = {TMd("a"), TMd("b"), TImport("a\\x", 1500), TMd("a\\sub"), TImport("a\\sub\\deep", 700),
                           TImport("f", 3000), TImport("g", 800)};
  v.push_back(TMove("f", false, "a", "f2"));          // a file into another directory
  v.push_back(TMove("a", true, "b", "a"));             // a directory with its tree, ".." follows
  v.push_back(TMove("b\\a\\x", false, "b\\a", "y"));  // renamed in place
  v.push_back(TMove("b", true, "", "c"));              // a directory renamed
  v.push_back(TMove("c\\a\\sub", true, "", "sub2"));   // up to the root
  v.push_back(TMove("sub2\\deep", false, "", "g"));    // over an existing file
  v.push_back(TMd("e"));
  v.push_back(TRmdir("e"));
  v.push_back(TKill("c\\a\\y"));
  v.push_back(TKill("c\\a\\f2"));
  v.push_back(TRmdir("c\\a"));
  v.push_back(TMd("c\\t"));
  // The root is full at 15 entries: the move grows it by a sector.
  for (int i = 0; i < 12; ++i) v.push_back(TImport("r" + std::to_string(i), 0));
  v.push_back(TMove("c\\t", true, "", "t"));
  v.push_back(TMove("sub2", true, "c", "s"));
  v.push_back(TMove("c\\s", true, "", "back"));
  v.push_back(TRestart());
  for (int i = 0; i < 6; ++i) v.push_back(TKill("r" + std::to_string(i)));
  v.push_back(TReclaim());
  v.push_back(TImport("after", 600));
  return v;
}

// The directory a path's parts lead to, from the root; ZEM_NONE when one is
// missing.
uint32_t DirAt(const std::string& path) {
  uint32_t ulDir = zemtest::stZEMTestVolume.stZEMInfo.ulRootDirSector;
  size_t p = 0;
  while (!path.empty() && p <= path.size()) {
    size_t q = path.find('\\', p);
    if (q == std::string::npos) q = path.size();
    ZEMFile f = stZEMFindFile(&zemtest::stZEMTestVolume, ulDir, path.substr(p, q - p).c_str(), 1);
    if (f.ulStartSector == ZEM_NONE) return ZEM_NONE;
    ulDir = f.ulStartSector;
    p = q + 1;
  }
  return ulDir;
}

std::string ParentOf(const std::string& path) {
  size_t p = path.rfind('\\');
  return p == std::string::npos ? "" : path.substr(0, p);
}

std::string NameOf(const std::string& path) {
  size_t p = path.rfind('\\');
  return p == std::string::npos ? path : path.substr(p + 1);
}

// What the volume holds: path to bytes, directories as "path\" with none.
using Holding = std::map<std::string, Bytes>;

Bytes TreeData(const TreeOp& op) { return *Data(Op{Kind::Import, op.path, op.ulSize, 7}); }

void TreeApply(const TreeOp& op, Holding* h) {
  switch (op.kind) {
    case TreeKind::Md: (*h)[op.path + "\\"] = {}; break;
    case TreeKind::Import: (*h)[op.path] = TreeData(op); break;
    case TreeKind::Kill: h->erase(op.path); break;
    case TreeKind::Rmdir: h->erase(op.path + "\\"); break;
    case TreeKind::Move: {
      std::string from = op.path + (op.bDir ? "\\" : "");
      std::string to = (op.to.empty() ? "" : op.to + "\\") + op.name + (op.bDir ? "\\" : "");
      Holding moved;
      for (auto it = h->begin(); it != h->end();) {
        if (it->first.compare(0, from.size(), from) == 0 && (op.bDir || it->first == from)) {
          moved[to + it->first.substr(from.size())] = it->second;
          it = h->erase(it);
        } else {
          ++it;
        }
      }
      for (auto& [p, b] : moved) (*h)[p] = b;
      break;
    }
    case TreeKind::Reclaim:
    case TreeKind::Restart: break;
  }
}

bool TreePerform(const TreeOp& op) {
  switch (op.kind) {
    case TreeKind::Md: {
      uint32_t ulDir = DirAt(ParentOf(op.path));
      if (ulDir == ZEM_NONE) return false;
      zemtest::stZEMTestVolume.stCurrentDir = stEmptyFile;
      zemtest::stZEMTestVolume.stCurrentDir.ulStartSector = ulDir;
      bool bOk = bZEMMkDir(&zemtest::stZEMTestVolume, NameOf(op.path).c_str()) == 1;
      vZEMRootDir(&zemtest::stZEMTestVolume);
      return bOk;
    }
    case TreeKind::Import: {
      uint32_t ulDir = DirAt(ParentOf(op.path));
      if (ulDir == ZEM_NONE) return false;
      zemtest::stZEMTestVolume.stCurrentDir.ulStartSector = ulDir;
      Op imp{Kind::Import, NameOf(op.path), op.ulSize, 7};
      bool bOk = Perform(imp);
      vZEMRootDir(&zemtest::stZEMTestVolume);
      return bOk;
    }
    case TreeKind::Kill: {
      uint32_t ulDir = DirAt(ParentOf(op.path));
      if (ulDir == ZEM_NONE) return false;
      ZEMFile f = stZEMFindFile(&zemtest::stZEMTestVolume, ulDir, NameOf(op.path).c_str(), 0);
      return bZEMKillFileRecord(&zemtest::stZEMTestVolume, &f) == 1;
    }
    case TreeKind::Rmdir:
      return ucZEMRemoveDir(&zemtest::stZEMTestVolume, DirAt(ParentOf(op.path)), NameOf(op.path).c_str()) == ZEM_TREE_OK;
    case TreeKind::Move: {
      uint32_t ulFrom = DirAt(ParentOf(op.path));
      uint32_t ulTo = DirAt(op.to);
      if (ulFrom == ZEM_NONE || ulTo == ZEM_NONE) return false;
      return ucZEMMove(&zemtest::stZEMTestVolume, ulFrom, NameOf(op.path).c_str(), op.bDir, ulTo, op.name.c_str()) == ZEM_TREE_OK;
    }
    case TreeKind::Reclaim: return ulZEMReclaimFileNumbers(&zemtest::stZEMTestVolume, 1) > 0;
    case TreeKind::Restart: vZEMMountFS(&zemtest::stZEMTestVolume, &zemtest::stZEMTestStore); return true;
  }
  return false;
}

std::string TreeShow(const TreeOp& op) {
  switch (op.kind) {
    case TreeKind::Md: return "md " + op.path;
    case TreeKind::Import: return "import " + op.path;
    case TreeKind::Kill: return "kill " + op.path;
    case TreeKind::Rmdir: return "rmdir " + op.path;
    case TreeKind::Move: return "move " + op.path + " to " + (op.to.empty() ? "" : op.to + "\\") + op.name;
    case TreeKind::Reclaim: return "reclaim";
    case TreeKind::Restart: return "restart";
  }
  return "";
}

Holding HoldingOf(const Tree& t) {
  Holding h;
  for (const auto& [path, n] : t) h[path] = n.bDirectory ? Bytes{} : n.data;
  return h;
}

// The entry in flight under a name whose first bytes are new and the rest
// old (its slot torn where the write was cut): the holding with that name
// put right.
bool UntearName(const TreeOp& op, const Holding& want, Holding* pHave) {
  std::string dir = op.kind == TreeKind::Move ? op.to : ParentOf(op.path);
  std::string prefix = dir.empty() ? "" : dir + "\\";
  std::string name = op.kind == TreeKind::Move ? op.name : NameOf(op.path);
  for (const auto& [path, b] : *pHave) {
    if (path.compare(0, prefix.size(), prefix) != 0) continue;
    std::string rest = path.substr(prefix.size());
    std::string torn = rest.substr(0, rest.find('\\'));
    bool bDirPart = rest.size() > torn.size();
    std::string full = prefix + torn + (bDirPart ? "\\" : "");
    if (want.count(full) || torn == name) continue;
    Holding fixed;
    for (const auto& [p, bytes] : *pHave) {
      bool bUnder = p.compare(0, full.size(), full) == 0 && (bDirPart || p == full);
      fixed[bUnder ? prefix + name + p.substr(prefix.size() + torn.size()) : p] = bytes;
    }
    *pHave = fixed;
    return true;
  }
  return false;
}

struct TreeFigures {
  uint32_t ulCuts = 0, ulSoundAsLeft = 0, ulRepaired = 0, ulUnmended = 0;
  uint32_t ulLost = 0;  // finished work lost or changed
  uint32_t ulDone = 0, ulUndone = 0, ulPartly = 0, ulTorn = 0;
  uint32_t ulKept = 0;  // bytes being given back, kept in lost+found
  std::vector<std::string> notes;
};

// The import in flight kept in part: its file with the first bytes it was
// given (then maybe the erased rest of its last sector), or no file.
bool PartOfImport(const TreeOp& op, const Holding& before, const Holding& have) {
  if (op.kind != TreeKind::Import) return false;
  Holding rest = have;
  auto it = rest.find(op.path);
  if (it == rest.end()) return false;
  Bytes data = TreeData(op), kept = it->second;
  while (!kept.empty() && kept.back() == 0xFF && it->second.size() - kept.size() < ZEM_PAYLOAD_SIZE) kept.pop_back();
  rest.erase(op.path);
  return rest == before && IsPrefix(kept, data);
}

// Repair keeps in lost+found what the operation in flight was giving back
// (a file being killed, or replaced by a move) when the cut left its chain
// on no entry: those bytes are set aside (and counted) before the compare.
void SetAsideLostAndFound(const Holding& before, Holding* pHave, uint32_t* pulKept) {
  for (auto it = pHave->begin(); it != pHave->end();) {
    bool bPiece = it->first == "lost+found\\";
    if (!bPiece && InLostAndFound(it->first)) {
      for (const auto& [p, bytes] : before) bPiece = bPiece || (!p.empty() && p.back() != '\\' && IsPieceOf(it->second, bytes, false));
      if (bPiece) ++*pulKept;
    }
    it = bPiece ? pHave->erase(it) : std::next(it);
  }
}

void TreeTryCut(const Bytes& fresh, const std::vector<TreeOp>& ops, uint32_t k, uint32_t ulTorn, TreeFigures* pF) {
  RamVolume v(fresh);
  vZEMSimSetPowerCut(&zemtest::stZEMTestStore, k, ulTorn, ZEM_TEAR_OLD);
  Holding done, after;
  const TreeOp* pInFlight = RunToCut(ops, TreePerform, TreeApply, TreeShow, &done, &after);
  if (k == 0) return;
  ++pF->ulCuts;
  auto [first, second] = RestartAndRepair(&v);
  std::string where = "cut at write " + std::to_string(k) +
                      (ulTorn ? " (torn after " + std::to_string(ulTorn) + " bytes)" : "") + " in '" +
                      (pInFlight ? TreeShow(*pInFlight) : std::string("?")) + "'";
  ++(first.r.ucVerdict == ZEM_CHECK_SOUND ? pF->ulSoundAsLeft : pF->ulRepaired);
  if (second.r.ucVerdict != ZEM_CHECK_SOUND) {
    ++pF->ulUnmended;
    pF->notes.push_back(where + ": not sound after repair:\n" + first.text + "--- then:\n" + second.text);
  }
  Holding have = HoldingOf(ReadTree());
  SetAsideLostAndFound(done, &have, &pF->ulKept);
  if (pInFlight == nullptr) return;
  if (have == after && have != done) ++pF->ulDone;
  else if (have == done) ++pF->ulUndone;
  else if (PartOfImport(*pInFlight, done, have)) ++pF->ulPartly;
  else if (UntearName(*pInFlight, after, &have) && (have == after || PartOfImport(*pInFlight, done, have))) {
    ++pF->ulTorn;
    pF->notes.push_back(where + ": the entry in flight was torn: its name keeps only its first new bytes");
  } else {
    ++pF->ulLost;
    pF->notes.push_back(where + ": the volume holds neither the state before nor after:\n" +
                        ShowTree(ReadTree()));
  }
}

}  // namespace

TEST(PowerCut, EveryWriteOfTheTreeSession) {
  const Bytes fresh = FormattedImage(kSectors);
  const std::vector<TreeOp> ops = TreeSession();
  TreeFigures f;
  uint32_t ulWrites = 0;
  {
    RamVolume v(fresh);
    for (const TreeOp& op : ops) ASSERT_TRUE(TreePerform(op)) << TreeShow(op);
    ulWrites = zemtest::stZEMTestStore.ulZEMSimWrites;
  }
  TreeTryCut(fresh, ops, 0, 0, &f);
  uint32_t ulStride = Stride();
  // Clean, and torn at every place the main session tears, the old bytes kept.
  for (uint32_t ulTorn : {0u, 1u, 16u, 100u, 256u, 480u, 511u})
    for (uint32_t k = 1; k <= ulWrites; k += ulStride) TreeTryCut(fresh, ops, k, ulTorn, &f);

  std::ostringstream o;
  o << "power-cut figures, tree session: " << ops.size() << " operations, " << ulWrites << " sector writes\n"
    << "  cuts tried:                 " << f.ulCuts << "\n"
    << "  volumes sound as left:      " << f.ulSoundAsLeft << "\n"
    << "  volumes repaired:           " << f.ulRepaired << "\n"
    << "  not sound after repair:     " << f.ulUnmended << "\n"
    << "  finished work lost/changed: " << f.ulLost << "\n"
    << "  operation in flight done:   " << f.ulDone << "\n"
    << "  ... not done:               " << f.ulUndone << "\n"
    << "  ... done in part (import):  " << f.ulPartly << "\n"
    << "  ... under a torn name:      " << f.ulTorn << "\n"
    << "  ... bytes it gave back kept in lost+found: " << f.ulKept << "\n";
  for (const std::string& n : f.notes) o << "  " << n << "\n";
  std::cout << o.str();
  EXPECT_EQ(f.ulLost, 0u);
  EXPECT_EQ(f.ulUnmended, 0u);
}

/*--------------------------------------------------------------------------
 * Rewriting files in place and shortening them (the mount's writes)
 *------------------------------------------------------------------------*/

namespace {

// One change to an existing file of the root: bytes rewritten in place at
// ulAt, the file shortened to ulAt, bytes appended, or the file replaced
// whole by ulSize new bytes (as put -o does; ulAt then only makes the bytes
// of one replacement differ from another's).
struct Change {
  enum { Rewrite, Shorten, Append, Replace } kind;
  std::string name;
  uint32_t ulAt = 0;
  uint32_t ulSize = 0;
};

Bytes ChangeBytes(const Change& c) { return *Data(Op{Kind::Import, c.name, c.ulSize, c.ulAt + 7}); }

Bytes Applied(const Change& c, Bytes b) {
  Bytes d = ChangeBytes(c);
  switch (c.kind) {
    case Change::Rewrite: std::copy(d.begin(), d.end(), b.begin() + c.ulAt); break;
    case Change::Shorten: b.resize(c.ulAt); break;
    case Change::Append: b.insert(b.end(), d.begin(), d.end()); break;
    case Change::Replace: b = d; break;
  }
  return b;
}

// Replace a file of the root with these bytes, as put -o does.
bool PerformReplace(const std::string& name, const Bytes& data) {
  uint8_t h = ucZEMReplaceBegin(&zemtest::stZEMTestVolume, name.c_str());
  if (h == ZEM_NO_HANDLE) return false;
  for (size_t i = 0; i < data.size(); i += 1024)
    vZEMWriteFile(&zemtest::stZEMTestVolume, h, data.data() + i, static_cast<uint16_t>(std::min<size_t>(1024, data.size() - i)));
  if (ulZEMFileLength(&zemtest::stZEMTestVolume, h) != data.size()) {
    vZEMReplaceAbort(&zemtest::stZEMTestVolume, h);
    return false;
  }
  return bZEMReplaceCommit(&zemtest::stZEMTestVolume, h) == 1;
}

bool PerformChange(const Change& c) {
  if (c.kind == Change::Replace) return PerformReplace(c.name, ChangeBytes(c));
  uint8_t h = ucZEMOpenFile(&zemtest::stZEMTestVolume, c.name.c_str());
  if (h == ZEM_NO_HANDLE) return false;
  Bytes d = ChangeBytes(c);
  bool bOk = true;
  switch (c.kind) {
    case Change::Rewrite:
      bOk = bZEMOverwriteFile(&zemtest::stZEMTestVolume, &zemtest::stZEMTestVolume.stFiles[h], c.ulAt, d.data(),
                              static_cast<uint16_t>(d.size()));
      break;
    case Change::Shorten: bOk = bZEMTruncateFile(&zemtest::stZEMTestVolume, &zemtest::stZEMTestVolume.stFiles[h], c.ulAt); break;
    case Change::Append:
      vZEMWriteFile(&zemtest::stZEMTestVolume, h, d.data(), static_cast<uint16_t>(d.size()));
      bOk = ulZEMFileLength(&zemtest::stZEMTestVolume, h) == zemtest::stZEMTestVolume.stFiles[h].ulLength;
      break;
    case Change::Replace: break;
  }
  vZEMCloseFile(&zemtest::stZEMTestVolume, h);
  return bOk;
}

// A file the change in flight left: every byte is the one it had before or
// the one the change gives it, or erased where it had none before (repair
// gives a file the whole chain it holds, written or not), and its length
// lies between the two.
bool BetweenBeforeAndAfter(const Bytes& x, const Bytes& before, const Bytes& after) {
  size_t uMin = std::min(before.size(), after.size());
  size_t uMax = std::max(before.size(), after.size());
  if (x.size() < uMin || x.size() > (uMax + ZEM_PAYLOAD_SIZE - 1) / ZEM_PAYLOAD_SIZE * ZEM_PAYLOAD_SIZE) return false;
  for (size_t i = 0; i < x.size(); ++i) {
    bool bOld = i < before.size() && x[i] == before[i];
    bool bNew = i < after.size() && x[i] == after[i];
    bool bErased = i >= before.size() && x[i] == 0xFF;
    if (!bOld && !bNew && !bErased) return false;
  }
  return true;
}

// What the cuts of a session of changes left.
struct ChangeFigures {
  uint32_t ulWrites = 0, ulCuts = 0, ulSound = 0, ulRepaired = 0, ulUnmended = 0;
  uint32_t ulLost = 0;   // files with bytes of neither state, or gone
  uint32_t ulMixed = 0;  // the file in flight between the two
  uint32_t ulOld = 0, ulNew = 0;  // the file in flight exactly as before, or after
  std::vector<std::string> notes;
};

// Files of the root made, then the changes carried out and the power cut
// at each of their writes, clean and torn; after each cut a restart, a
// repair and a check. A file no change was in flight on must hold its
// bytes; the one in flight must hold exactly its old or its new bytes when
// it was being replaced, and bytes between the two otherwise.
ChangeFigures CutEveryChange(const std::vector<std::pair<std::string, uint32_t>>& files,
                             const std::vector<Change>& changes) {
  ChangeFigures f;
  Bytes fresh;
  std::map<std::string, Bytes> start;
  {
    RamVolume v(FormattedImage(kSectors));
    for (const auto& [name, size] : files) {
      Op op = Import(name, size, 5);
      EXPECT_TRUE(Perform(op));
      start[name] = *Data(op);
    }
    fresh = v.memory;
  }
  {
    RamVolume v(fresh);
    for (const Change& c : changes) EXPECT_TRUE(PerformChange(c)) << c.name;
    f.ulWrites = zemtest::stZEMTestStore.ulZEMSimWrites;
  }
  for (uint16_t bTorn : {0, 1}) {
    for (uint32_t k = 1; k <= f.ulWrites; k += Stride()) {
      RamVolume v(fresh);
      vZEMSimSetPowerCut(&zemtest::stZEMTestStore, k, bTorn ? 256 : 0, ZEM_TEAR_OLD);
      std::map<std::string, Bytes> done = start, planned;
      const Change* pInFlight = RunToCut(
          changes, PerformChange,
          [](const Change& c, std::map<std::string, Bytes>* m) { (*m)[c.name] = Applied(c, (*m)[c.name]); },
          [](const Change& c) { return c.name; }, &done, &planned);
      Bytes before, after;
      if (pInFlight != nullptr) {
        before = done[pInFlight->name];
        after = planned[pInFlight->name];
      }
      ++f.ulCuts;
      auto [first, second] = RestartAndRepair(&v);
      ++(first.r.ucVerdict == ZEM_CHECK_SOUND ? f.ulSound : f.ulRepaired);
      std::string where = "cut at write " + std::to_string(k) + (bTorn ? " (torn)" : "");
      if (second.r.ucVerdict != ZEM_CHECK_SOUND) {
        ++f.ulUnmended;
        f.notes.push_back(where + ": not sound after repair:\n" + first.text + "--- then:\n" + second.text);
      }
      for (const auto& [name, bytes] : done) {
        Bytes got;
        bool bRead = ReadThroughFs(zemtest::stZEMTestVolume.stZEMInfo.ulRootDirSector, name, &got);
        if (pInFlight != nullptr && pInFlight->name == name) {
          f.ulOld += bRead && got == before;
          f.ulNew += bRead && got == after;
          if (got != before && got != after) ++f.ulMixed;
          bool bReplace = pInFlight->kind == Change::Replace;
          if (bRead && (bReplace ? got == before || got == after : BetweenBeforeAndAfter(got, before, after))) continue;
        } else if (bRead && got == bytes) {
          continue;
        }
        ++f.ulLost;
        f.notes.push_back(where + ": file " + name +
                          (bRead ? " holds " + std::to_string(got.size()) + " bytes it should not" : " is gone"));
      }
    }
  }
  return f;
}

void PrintChangeFigures(const std::string& what, size_t uChanges, const ChangeFigures& f, bool bExact) {
  std::ostringstream o;
  o << "power-cut figures: " << what << ", " << uChanges << " changes, " << f.ulWrites << " sector writes\n"
    << "  cuts tried:                     " << f.ulCuts << " (every write, clean and torn)\n"
    << "  volumes sound as left:          " << f.ulSound << "\n"
    << "  volumes repaired:               " << f.ulRepaired << "\n"
    << "  not sound after repair:         " << f.ulUnmended << "\n"
    << "  files with bytes of neither:    " << f.ulLost << "\n";
  if (bExact)
    o << "  file in flight, old bytes:      " << f.ulOld << "\n"
      << "  file in flight, new bytes:      " << f.ulNew << "\n";
  else
    o << "  file in flight between the two: " << f.ulMixed << " (old and new bytes, or erased ones behind)\n";
  for (const std::string& n : f.notes) o << "  " << n << "\n";
  std::cout << o.str();
}

}  // namespace

TEST(PowerCut, EveryWriteOfRewritingAndShorteningFiles) {
  const std::vector<Change> changes = {
      {Change::Rewrite, "a", 490, 600},  // across two sector boundaries
      {Change::Shorten, "a", 1000},      // three sectors freed, the last kept one's tail erased
      {Change::Shorten, "b", 0},         // the first sector kept, empty
      {Change::Append, "b", 0, 800},     // written again from its start
      {Change::Rewrite, "c", 0, 600},    // the whole file
      {Change::Shorten, "c", 496},       // to a full sector
  };
  ChangeFigures f = CutEveryChange({{"a", 3000}, {"b", 1200}, {"c", 600}}, changes);
  PrintChangeFigures("rewriting and shortening", changes.size(), f, false);
  EXPECT_EQ(f.ulLost, 0u);
  EXPECT_EQ(f.ulUnmended, 0u);
}

// Replacing files whole (zemtool put -o, the mount's overwrite): every
// file, after any cut and repair, holds exactly its old bytes or exactly
// its new ones, never a mix, and never nothing.
TEST(PowerCut, EveryWriteOfReplacingFiles) {
  const std::vector<Change> changes = {{Change::Replace, "a", 0, 600},  {Change::Replace, "b", 1, 5000},
                                       {Change::Replace, "c", 2, 496},  {Change::Replace, "a", 3, 0},
                                       {Change::Replace, "b", 4, 497}};
  ChangeFigures f = CutEveryChange({{"a", 3000}, {"b", 1200}, {"c", 0}}, changes);
  PrintChangeFigures("replacing files", changes.size(), f, true);
  EXPECT_EQ(f.ulLost, 0u);
  EXPECT_EQ(f.ulUnmended, 0u);
  EXPECT_EQ(f.ulMixed, 0u);
}

/*--------------------------------------------------------------------------
 * A repair that relinks by the headers, cut at every one of its writes:
 * links set by what the headers prove, an entry pointed at its moved
 * first sector, the '..' entries below it, a directory sector's index.
 * The headers stay as they were, so the next repair finds the same proof
 * and finishes the work: every file whole at its path.
 *------------------------------------------------------------------------*/

void SwapSectorsIn(Bytes& m, uint32_t a, uint32_t b) {
  std::swap_ranges(m.begin() + static_cast<long>(a) * ZEM_SECTOR_SIZE,
                   m.begin() + static_cast<long>(a + 1) * ZEM_SECTOR_SIZE,
                   m.begin() + static_cast<long>(b) * ZEM_SECTOR_SIZE);
}

std::vector<uint32_t> ChainIn(const Bytes& m, uint32_t ulFirst) {
  std::vector<uint32_t> v;
  for (uint32_t s = ulFirst; s != ZEM_NONE && v.size() < kSectors; s = SectorOf(m, s).stHeader.ulNextSector)
    v.push_back(s);
  return v;
}

TEST(PowerCut, EveryWriteOfARepairThatRelinksByTheHeaders) {
  // The root holds a, b, t and d; d holds e (a directory) and 15 files, so
  // its chain has two sectors. a's index 1 links to its index 4; t's index
  // 5 and b's first sector change places; so do d's first sector and t's
  // index 20; one bit of the index of d's second sector is flipped.
  std::map<std::string, Bytes> files;
  Bytes damaged;
  {
    RamVolume v(FormattedImage(kSectors));
    auto Put = [&](const std::string& dir, const std::string& name, uint32_t ulSize, uint32_t ulSeed) {
      Op op = Import(name, ulSize, ulSeed);
      ASSERT_TRUE(Perform(op));
      files[dir + name] = *Data(op);
    };
    Put("", "a", 3000, 1);
    Put("", "b", 700, 2);
    Put("", "t", 20000, 3);
    ASSERT_TRUE(Perform(Md("d")));
    ASSERT_TRUE(Perform(Cd("d")));
    ASSERT_TRUE(Perform(Md("e")));
    for (uint32_t i = 0; i < 15; ++i) Put("d\\", "f" + std::to_string(i), 60 * i, 4 + i);
    vZEMRootDir(&zemtest::stZEMTestVolume);
    uint32_t ulRoot = ulZEMGetRootDirSector(&zemtest::stZEMTestVolume);
    damaged = v.memory;
    std::vector<uint32_t> a = ChainIn(damaged, stZEMFindFile(&zemtest::stZEMTestVolume, ulRoot, "a", 0).ulStartSector);
    std::vector<uint32_t> t = ChainIn(damaged, stZEMFindFile(&zemtest::stZEMTestVolume, ulRoot, "t", 0).ulStartSector);
    std::vector<uint32_t> d = ChainIn(damaged, stZEMFindFile(&zemtest::stZEMTestVolume, ulRoot, "d", 1).ulStartSector);
    ASSERT_EQ(d.size(), 2u);
    SectorIn(damaged, a[1]).stHeader.ulNextSector = a[4];
    SwapSectorsIn(damaged, t[5], stZEMFindFile(&zemtest::stZEMTestVolume, ulRoot, "b", 0).ulStartSector);
    SwapSectorsIn(damaged, d[0], t[20]);
    SectorIn(damaged, d[1]).stHeader.ulIndex ^= 2;
  }
  uint32_t ulWrites = 0;
  {
    RamVolume v(damaged);
    uint32_t ulBefore = zemtest::stZEMTestStore.ulZEMSimWrites;
    CheckRun r = RunCheck(true);
    ulWrites = zemtest::stZEMTestStore.ulZEMSimWrites - ulBefore;
    ASSERT_EQ(r.r.ulJoined, 3u) << r.text;
    ASSERT_EQ(r.r.ulRecovered, 0u) << r.text;
    ASSERT_EQ(RunCheck(false).r.ucVerdict, ZEM_CHECK_SOUND);
  }
  RepairSweep w = SweepRepairCuts(damaged, ulWrites, {0u, 13u, 16u, 256u}, [&](const Tree& tree) {
    std::vector<std::string> v;
    for (const auto& [path, data] : files) {
      auto it = tree.find(path);
      if (it == tree.end() || it->second.data != data || it->second.ulLength != data.size())
        v.push_back(path + " is not whole at its path");
    }
    return v;
  });
  PrintRepairSweep("a repair that relinks by the headers", ulWrites, "13, 16 and 256",
                   "files not whole at their path:", w, 20);
  EXPECT_EQ(w.ulUnmended, 0u);
  EXPECT_EQ(w.ulHarmed, 0u);
}

// A repair that keeps a directory's later sector, all 15 slots used, in
// /lost+found: the directory made, the sector entered under a number of
// its own, and a sector added to it for its '..'. Cut at every write.
TEST(PowerCut, EveryWriteOfARepairThatKeepsADirectorysFullLaterSector) {
  std::map<std::string, Bytes> files;
  Bytes damaged;
  {
    RamVolume v(FormattedImage(kSectors));
    ASSERT_TRUE(Perform(Md("w")));
    ASSERT_TRUE(Perform(Cd("w")));
    for (uint32_t i = 0; i < 29; ++i) {
      Op op = Import("f" + std::to_string(i), 40 * i, 30 + i);
      ASSERT_TRUE(Perform(op));
      files["f" + std::to_string(i)] = *Data(op);
    }
    vZEMRootDir(&zemtest::stZEMTestVolume);
    damaged = v.memory;
    uint32_t w = stZEMFindFile(&zemtest::stZEMTestVolume, ulZEMGetRootDirSector(&zemtest::stZEMTestVolume), "w", 1).ulStartSector;
    ASSERT_EQ(ChainIn(damaged, w).size(), 2u);
    SectorIn(damaged, w).stHeader.ulNextSector = ZEM_NONE;
  }
  uint32_t ulWrites = 0;
  {
    RamVolume v(damaged);
    uint32_t ulBefore = zemtest::stZEMTestStore.ulZEMSimWrites;
    CheckRun r = RunCheck(true);
    ulWrites = zemtest::stZEMTestStore.ulZEMSimWrites - ulBefore;
    ASSERT_EQ(r.r.ulRecovered, 1u) << r.text;
    ASSERT_NE(r.text.find("'..' entry written in a sector added to the chain"), std::string::npos) << r.text;
    ASSERT_EQ(RunCheck(false).r.ucVerdict, ZEM_CHECK_SOUND);
  }
  RepairSweep w = SweepRepairCuts(damaged, ulWrites, {0u, 16u, 256u}, [&](const Tree& tree) {
    std::vector<std::string> v;
    for (const auto& [name, data] : files)
      if (!PiecesInTree(tree, data)) v.push_back("bytes of " + name + " lost");
    return v;
  });
  PrintRepairSweep("a repair that keeps a directory's full later sector", ulWrites, "16 and 256", "files with bytes lost:", w, 20);
  EXPECT_EQ(w.ulUnmended, 0u);
  EXPECT_EQ(w.ulHarmed, 0u);
}

/*--------------------------------------------------------------------------
 * A repair that recovers, cut at every one of its writes: joins, restored
 * fields, relinked orphans, /lost+found made and filled. The next repair
 * must still end in a sound volume that holds every byte.
 *------------------------------------------------------------------------*/

TEST(PowerCut, EveryWriteOfARepairThatRecovers) {
  // The root holds a, b and d; d holds 16 files (two sectors). d's entry
  // and the link from a's first sector are damaged: repair joins a, and
  // enters d, with what it holds, in /lost+found.
  std::map<std::string, Bytes> files;
  Bytes damaged;
  {
    RamVolume v(FormattedImage(kSectors));
    auto Put = [&](const std::string& dir, const std::string& name, uint32_t ulSize, uint32_t ulSeed) {
      Op op = Import(name, ulSize, ulSeed);
      ASSERT_TRUE(Perform(op));
      files[dir + name] = *Data(op);
    };
    Put("", "a", 3000, 1);
    Put("", "b", 700, 2);
    ASSERT_TRUE(Perform(Md("d")));
    ASSERT_TRUE(Perform(Cd("d")));
    for (uint32_t i = 0; i < 16; ++i) Put("d\\", "f" + std::to_string(i), 100 * i, 3 + i);
    vZEMRootDir(&zemtest::stZEMTestVolume);
    uint32_t ulA = stZEMFindFile(&zemtest::stZEMTestVolume, ulZEMGetRootDirSector(&zemtest::stZEMTestVolume), "a", 0).ulStartSector;
    damaged = v.memory;
    SectorIn(damaged, ulA).stHeader.ulNextSector = kSectors - 1;  // free
    memset(&SectorIn(damaged, 18).astEntries[2], 0xFF, sizeof(ZEMDirEntry));
  }
  uint32_t ulWrites = 0;
  {
    RamVolume v(damaged);
    uint32_t ulBefore = zemtest::stZEMTestStore.ulZEMSimWrites;
    CheckRun r = RunCheck(true);
    ulWrites = zemtest::stZEMTestStore.ulZEMSimWrites - ulBefore;
    ASSERT_GT(r.r.ulRecovered, 0u) << r.text;
    ASSERT_GT(r.r.ulJoined, 0u) << r.text;
  }
  RepairSweep w = SweepRepairCuts(damaged, ulWrites, {0u, 16u, 256u}, [&](const Tree& tree) {
    std::vector<std::string> v;
    for (const auto& [path, data] : files)
      if (!PiecesInTree(tree, data)) v.push_back("bytes of " + path + " lost");
    return v;
  });
  PrintRepairSweep("a repair that recovers", ulWrites, "16 and 256", "files with bytes lost:", w, w.notes.size());
  EXPECT_EQ(w.ulUnmended, 0u);
  EXPECT_EQ(w.ulHarmed, 0u);
}

/*--------------------------------------------------------------------------
 * zemtool cp from one image to another
 *------------------------------------------------------------------------*/

namespace {

// The two images of the cp session: a source of 2,048 sectors holding the
// tree /t (an empty file, a file of one payload, one across four sectors, an
// empty directory, a file two levels down) and a destination that already
// holds /keep and /t/full (other bytes), so that the copy both merges into
// a directory and replaces a file.
struct CpImages {
  Bytes source, dest;
};

const CpImages& CpSession() {
  static CpImages st;
  if (!st.source.empty()) return st;
  {
    RamVolume v(FormattedImage(kSectors));
    EXPECT_TRUE(bZEMMkDir(&zemtest::stZEMTestVolume, "t"));
    EXPECT_TRUE(bZEMCdDir(&zemtest::stZEMTestVolume, "t"));
    PutFile("zero", {});
    PutFile("full", SeededBytes(ZEM_PAYLOAD_SIZE, 1));
    EXPECT_TRUE(bZEMMkDir(&zemtest::stZEMTestVolume, "empty"));
    EXPECT_TRUE(bZEMMkDir(&zemtest::stZEMTestVolume, "d"));
    EXPECT_TRUE(bZEMCdDir(&zemtest::stZEMTestVolume, "d"));
    PutFile("long", SeededBytes(3 * ZEM_PAYLOAD_SIZE + 7, 2));
    EXPECT_TRUE(bZEMMkDir(&zemtest::stZEMTestVolume, "e"));
    EXPECT_TRUE(bZEMCdDir(&zemtest::stZEMTestVolume, "e"));
    PutFile("leaf", SeededBytes(5000, 3));
    st.source = v.memory;
  }
  RamVolume v(FormattedImage(kSectors));
  PutFile("keep", SeededBytes(700, 4));
  EXPECT_TRUE(bZEMMkDir(&zemtest::stZEMTestVolume, "t"));
  EXPECT_TRUE(bZEMCdDir(&zemtest::stZEMTestVolume, "t"));
  PutFile("full", SeededBytes(1200, 5));
  st.dest = v.memory;
  return st;
}

// The destination after zemtool's cp -r a.img:/t b.img:/ with the power cut
// at write ulAtWrite (0: none), torn after ulTorn bytes; *pulWrites gets
// its writes. Its messages (a cut copy reports a failed write) go nowhere.
Bytes CpCut(uint32_t ulAtWrite, uint32_t ulTorn, uint32_t* pulWrites) {
  const CpImages& st = CpSession();
  // The source is the tool's own volume, as cp's first operand is.
  Bytes source = st.source;
  EXPECT_TRUE(bZEMSimOpenRam(&zemtool::stZEMToolStore, source.data(),
                             static_cast<uint32_t>(source.size() / ZEM_SECTOR_SIZE)));
  vZEMMountFS(&zemtool::stZEMToolVolume, &zemtool::stZEMToolStore);
  Bytes dest = st.dest;
  ZEMStore stStore{};
  ZEMVolume stVol{};
  EXPECT_TRUE(bZEMSimOpenRam(&stStore, dest.data(), static_cast<uint32_t>(dest.size() / ZEM_SECTOR_SIZE)));
  vZEMMountFS(&stVol, &stStore);
  if (ulAtWrite != 0) vZEMSimSetPowerCut(&stStore, ulAtWrite, ulTorn, ZEM_TEAR_OLD);
  zemtool::Args a;
  a.sImage = "a.img";
  a.sCommand = "cp";
  fflush(stderr);
  int iSaved = dup(STDERR_FILENO);
  int iNull = open("/dev/null", O_WRONLY);
  dup2(iNull, STDERR_FILENO);
  int iStatus = zemtool::CopyMounted(a, "/t", &stVol, "b.img", "/", true);
  fflush(stderr);
  dup2(iSaved, STDERR_FILENO);
  close(iSaved);
  close(iNull);
  if (ulAtWrite == 0) {
    EXPECT_EQ(iStatus, 0);
  }
  if (pulWrites) *pulWrites = stStore.ulZEMSimWrites;
  vZEMSimCloseMemory(&stStore);
  vZEMSimCloseMemory(&zemtool::stZEMToolStore);
  return dest;
}

struct CpFigures {
  uint32_t ulCuts = 0, ulSoundAsLeft = 0, ulRepaired = 0, ulUnmended = 0;
  uint32_t ulUndone = 0, ulDone = 0, ulBetween = 0;  // the old state, the new, every file of one of them
  uint32_t ulUnsound = 0;                            // a file with bytes of neither state, or one lost
  uint32_t ulKept = 0;                               // chains kept in lost+found
  std::vector<std::string> notes;
};

// Each file of the cut destination is there as it was before the copy or
// as the copy makes it, whole, and every path it held before is still
// there (the file being replaced old or new, never gone).
bool EachFileOldOrNew(const Holding& before, const Holding& after, const Holding& have) {
  for (const auto& [path, bytes] : have) {
    auto itOld = before.find(path), itNew = after.find(path);
    if (!(itOld != before.end() && itOld->second == bytes) && !(itNew != after.end() && itNew->second == bytes))
      return false;
  }
  for (const auto& [path, bytes] : before)
    if (have.count(path) == 0) return false;
  return true;
}

}  // namespace

// A cut at every write of zemtool's cp of a small tree into an image that
// holds part of it: each file of the destination is then the old one or the
// new one, whole, as put -r leaves them.
TEST(PowerCut, EveryWriteOfACpBetweenImages) {
  uint32_t ulWrites = 0;
  Holding before, after;
  {
    RamVolume v(CpSession().dest);
    before = HoldingOf(ReadTree());
  }
  {
    RamVolume v(CpCut(0, 0, &ulWrites));
    after = HoldingOf(ReadTree());
  }
  ASSERT_GT(ulWrites, 10u);
  ASSERT_EQ(after.count("t\\d\\e\\leaf"), 1u);
  CpFigures f;
  for (uint32_t ulTorn : {0u, 1u, 16u, 100u, 256u, 480u, 511u})
    for (uint32_t k = 1; k <= ulWrites; ++k) {
      RamVolume v(CpCut(k, ulTorn, nullptr));
      ++f.ulCuts;
      auto [first, second] = RestartAndRepair(&v);
      ++(first.r.ucVerdict == ZEM_CHECK_SOUND ? f.ulSoundAsLeft : f.ulRepaired);
      std::string where = "cut at write " + std::to_string(k) + " torn after " + std::to_string(ulTorn);
      if (second.r.ucVerdict != ZEM_CHECK_SOUND) {
        ++f.ulUnmended;
        f.notes.push_back(where + ": not sound after repair:\n" + second.text);
      }
      Holding have = HoldingOf(ReadTree());
      // A chain the cut left on no entry (the new file's, part of it
      // perhaps not written yet, or the old one being replaced) is kept in
      // lost+found, which the destination did not hold: set aside, as every
      // named file is looked at below.
      for (auto it = have.begin(); it != have.end();) {
        bool bKept = InLostAndFound(it->first);
        if (bKept && it->first != "lost+found\\") ++f.ulKept;
        it = bKept ? have.erase(it) : std::next(it);
      }
      if (have == before) ++f.ulUndone;
      else if (have == after) ++f.ulDone;
      else if (EachFileOldOrNew(before, after, have)) ++f.ulBetween;
      else {
        ++f.ulUnsound;
        f.notes.push_back(where + ": a file neither old nor new:\n" + ShowTree(ReadTree()));
      }
    }
  std::ostringstream o;
  o << "power-cut figures, zemtool cp -r between images: " << ulWrites << " sector writes\n"
    << "  cuts tried:                 " << f.ulCuts << "\n"
    << "  volumes sound as left:      " << f.ulSoundAsLeft << "\n"
    << "  volumes repaired:           " << f.ulRepaired << "\n"
    << "  not sound after repair:     " << f.ulUnmended << "\n"
    << "  the old state:              " << f.ulUndone << "\n"
    << "  the new state:              " << f.ulDone << "\n"
    << "  between, each file whole:   " << f.ulBetween << "\n"
    << "  a file neither old nor new: " << f.ulUnsound << "\n"
    << "  chains kept in lost+found:  " << f.ulKept << "\n";
  for (const std::string& n : f.notes) o << "  " << n << "\n";
  std::cout << o.str();
  EXPECT_EQ(f.ulUnmended, 0u);
  EXPECT_EQ(f.ulUnsound, 0u);
}
