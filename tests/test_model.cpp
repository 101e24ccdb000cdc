// The file system against a model of itself: seeded runs of thousands of
// random operations (create, write in random chunks, close, open, read back,
// seek to the beginning, kill, md, cd, root, restart) on a small volume that
// fills up often. After every step the integrity check must find the volume
// sound, and every directory slot and every file's bytes must be what the
// model says. A failing run is cut down to the shortest sequence that still
// fails, and that sequence is printed.
//
// The model keeps ZEM's own rules: names are stored cut to 17 bytes and
// compared whole; directories fill their earliest free slot and grow by a
// sector of 15; file numbers are never given back; the free-sector search
// does not go back below its cursor until a restart (so whether there is
// room is read off the media from the cursor upwards); a full volume stores
// what fits; files are written at their end only; kill refuses an open file;
// a restart closes nothing, so an open file keeps the length its entry had
// (and where its chain then runs on past that, the check's repair follows).
//
// ZEM_MODEL_SEED=s and ZEM_MODEL_STEPS=n run one seed of n steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"
#include "volume_check.h"

using namespace zemtest;

namespace {

constexpr uint32_t kSectors = 300;
constexpr uint32_t kPayload = ZEM_PAYLOAD_SIZE;

const std::vector<std::string>& Names() {
  static const std::vector<std::string> v = {
      "a", "b", "c", "d", "notes.txt", "x\\y", "", "..",
      "ABCDEFGHIJKLMNOPQ", "ABCDEFGHIJKLMNOPQR", "ABCDEFGHIJKLMNOPQRS"};
  return v;
}

enum class Kind { Create, Write, Close, Open, ReadAll, ReadPart, Kill, Md, Cd, CdUp, Root, Restart };

struct Op {
  Kind kind;
  uint32_t ulArg = 0;   // a name (index into Names) or an open handle (by rank)
  uint32_t ulSize = 0;  // bytes to write or to read
  uint32_t ulSeed = 0;
};

std::string Show(const Op& op) {
  const std::string name = "'" + Names()[op.ulArg % Names().size()] + "'";
  const std::string h = "open file #" + std::to_string(op.ulArg);
  switch (op.kind) {
    case Kind::Create: return "create " + name;
    case Kind::Write: return "write " + std::to_string(op.ulSize) + " bytes to " + h;
    case Kind::Close: return "close " + h;
    case Kind::Open: return "open " + name;
    case Kind::ReadAll: return "read " + h + " from its start in chunks of " + std::to_string(op.ulSize);
    case Kind::ReadPart: return "read " + h + " from its start, " + std::to_string(op.ulSize) + " bytes";
    case Kind::Kill: return "kill " + name;
    case Kind::Md: return "md " + name;
    case Kind::Cd: return "cd " + name;
    case Kind::CdUp: return "cd ..";
    case Kind::Root: return "root";
    case Kind::Restart: return "restart";
  }
  return "";
}

std::vector<Op> Generate(uint32_t ulSeed, uint32_t ulSteps) {
  std::mt19937 rng(ulSeed);
  auto pick = [&rng](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  std::vector<Op> ops;
  static const Kind aWeights[] = {
      Kind::Create, Kind::Create, Kind::Create, Kind::Write, Kind::Write, Kind::Write, Kind::Write,
      Kind::Write,  Kind::Close,  Kind::Close,  Kind::Close, Kind::Open,  Kind::Open,  Kind::ReadAll,
      Kind::ReadPart, Kind::Kill, Kind::Kill,   Kind::Md,    Kind::Cd,    Kind::CdUp,  Kind::Root,
      Kind::Restart};
  for (uint32_t i = 0; i < ulSteps; ++i) {
    Op op{aWeights[pick(std::size(aWeights))], pick(32), 0, static_cast<uint32_t>(rng())};
    static const uint32_t aSizes[] = {0, 1, 17, 495, 496, 497, 992, 1024, 2000, 4000, 9000};
    if (op.kind == Kind::Write) op.ulSize = pick(3) ? pick(1200) : aSizes[pick(std::size(aSizes))];
    if (op.kind == Kind::ReadAll) op.ulSize = 1 + pick(1100);
    if (op.kind == Kind::ReadPart) op.ulSize = pick(2000);
    ops.push_back(op);
  }
  return ops;
}

/*--------------------------------------------------------------------------
 * The model
 *------------------------------------------------------------------------*/

struct Slot {
  bool bDirectory = false;
  std::string stored;  // the name as the entry holds it
  int iTarget = -1;    // index into files or dirs
};

struct MFile {
  uint32_t ulStart = ZEM_NONE;
  Bytes data;             // what the chain holds, from its first byte
  uint32_t ulEntryLength = 0;
  bool bAlive = true;
};

struct MDir {
  uint32_t ulStart = ZEM_NONE;
  std::vector<std::optional<Slot>> slots;  // a multiple of 15 long
};

struct MHandle {
  int iFile = -1;
  uint32_t ulLength = 0;
  uint32_t ulPos = 0;
};

struct Model {
  std::vector<MFile> files;
  std::vector<MDir> dirs;
  int iCwd = 0;
  std::optional<MHandle> handles[ZEM_MAX_OPEN_FILES];
};

uint32_t SectorsFor(size_t n) { return n == 0 ? 1 : static_cast<uint32_t>((n + kPayload - 1) / kPayload); }
uint32_t LastBytes(uint32_t n) { return n == 0 ? 0 : (n - 1) % kPayload + 1; }

std::string Stored(const std::string& name) { return name.substr(0, ZEM_NAME_MAX); }

// The slot that a lookup of name finds in dir: the first of that kind whose
// stored name equals the whole of the given name.
int Find(const MDir& d, const std::string& name, bool bDirectory) {
  for (size_t i = 0; i < d.slots.size(); ++i)
    if (d.slots[i] && d.slots[i]->bDirectory == bDirectory && d.slots[i]->stored == name)
      return static_cast<int>(i);
  return -1;
}

bool HasHole(const MDir& d) {
  for (const auto& s : d.slots)
    if (!s) return true;
  return false;
}

// Fill the earliest free slot, or grow by a sector; the slot's index.
size_t Append(MDir& d, const Slot& s) {
  for (size_t i = 0; i < d.slots.size(); ++i)
    if (!d.slots[i]) {
      d.slots[i] = s;
      return i;
    }
  size_t n = d.slots.size();
  d.slots.resize(n + ZEM_DIR_ENTRIES);
  d.slots[n] = s;
  return n;
}

int LowestFreeHandle(const Model& m) {
  for (int i = 0; i < ZEM_MAX_OPEN_FILES; ++i)
    if (!m.handles[i]) return i;
  return -1;
}

// The open handle of that rank (counting open handles from 0), or -1.
int Handle(const Model& m, uint32_t ulRank) {
  std::vector<int> open;
  for (int i = 0; i < ZEM_MAX_OPEN_FILES; ++i)
    if (m.handles[i]) open.push_back(i);
  return open.empty() ? -1 : open[ulRank % open.size()];
}

bool IsOpen(const Model& m, int iFile) {
  for (const auto& h : m.handles)
    if (h && h->iFile == iFile) return true;
  return false;
}

// Free sectors from the search's cursor upwards: what allocation can reach.
uint32_t FreeAhead() {
  uint32_t s = zemtest::stZEMTestVolume.ulLastFreeSector == ZEM_NONE ? zemtest::stZEMTestVolume.stZEMInfo.ulRootDirSector
                                                           : zemtest::stZEMTestVolume.ulLastFreeSector;
  uint32_t ulEnd = std::min<uint32_t>(zemtest::stZEMTestStore.ulNumSectors - 1, ZEM_SEARCH_LIMIT);
  uint32_t n = 0;
  for (; s <= ulEnd; ++s) {
    ZEMSector st;
    vZEMReadSector(&zemtest::stZEMTestVolume, &st, s);
    if (st.stHeader.ucType == SECTOR_FREE) ++n;
  }
  return n;
}

Bytes Pattern(uint32_t n, uint32_t ulSeed) {
  Bytes b(n);
  uint32_t x = ulSeed | 1;
  for (uint8_t& c : b) {
    x = x * 1103515245u + 12345;
    c = static_cast<uint8_t>(x >> 16);
  }
  return b;
}

/*--------------------------------------------------------------------------
 * One step: the file system and the model side by side
 *------------------------------------------------------------------------*/

struct Runner {
  RamVolume v;
  Model m;
  Runner() : v(FormattedImage(kSectors)) {
    MDir root;
    root.ulStart = zemtest::stZEMTestVolume.stZEMInfo.ulRootDirSector;
    root.slots.resize(ZEM_DIR_ENTRIES);
    m.dirs.push_back(root);
  }

  MDir& Cwd() { return m.dirs[m.iCwd]; }

  std::string Step(const Op& op) {
    const std::string name = Names()[op.ulArg % Names().size()];
    switch (op.kind) {
      case Kind::Create: return Create(name);
      case Kind::Write: return Write(Handle(m, op.ulArg), op);
      case Kind::Close: return Close(Handle(m, op.ulArg));
      case Kind::Open: return Open(name);
      case Kind::ReadAll: return Read(Handle(m, op.ulArg), op.ulSize, true);
      case Kind::ReadPart: return Read(Handle(m, op.ulArg), op.ulSize, false);
      case Kind::Kill: return Kill(name);
      case Kind::Md: return Md(name);
      case Kind::Cd: return Cd(name);
      case Kind::CdUp: return Cd("..");
      case Kind::Root:
        vZEMRootDir(&zemtest::stZEMTestVolume);
        m.iCwd = 0;
        return "";
      case Kind::Restart: return Restart();
    }
    return "unknown step";
  }

  // A new program start: nothing is closed, so a file that was open keeps
  // the length of its last close while its chain holds all that was
  // written. Where that leaves more sectors than the length needs, the
  // volume is no longer sound, and the check's repair (run as after any
  // unclean end) gives the file its whole chain: every written byte, then
  // the erased rest of the last sector.
  std::string Restart() {
    v.Restart();
    for (auto& h : m.handles) h.reset();
    m.iCwd = 0;
    bool bLeftLong = false;
    for (MFile& f : m.files)
      if (f.bAlive && SectorsFor(f.data.size()) != SectorsFor(f.ulEntryLength)) bLeftLong = true;
    if (!bLeftLong) return "";
    CheckRun c = RunCheck(true);
    if (c.r.ucVerdict != ZEM_CHECK_PROBLEMS) return "a file left long at a restart is no problem to the check";
    for (MFile& f : m.files) {
      if (!f.bAlive || SectorsFor(f.data.size()) == SectorsFor(f.ulEntryLength)) continue;
      f.ulEntryLength = SectorsFor(f.data.size()) * kPayload;
      f.data.resize(f.ulEntryLength, 0xFF);
    }
    vZEMMountFS(&zemtest::stZEMTestVolume, &zemtest::stZEMTestStore);
    return "";
  }

  std::string Create(const std::string& name) {
    bool bExists = Find(Cwd(), name, false) >= 0;
    int iHandle = LowestFreeHandle(m);
    bool bRoom = FreeAhead() >= (HasHole(Cwd()) ? 1u : 2u);
    uint8_t h = ucZEMCreateFile(&zemtest::stZEMTestVolume, name.c_str());
    if (bExists || iHandle < 0 || !bRoom) {
      if (h == ZEM_NO_HANDLE) return "";
      return "create succeeded where it must fail (exists " + std::to_string(bExists) + ", room " +
             std::to_string(bRoom) + ")";
    }
    if (h != iHandle) return "create gave handle " + std::to_string(h) + ", not " + std::to_string(iHandle);
    MFile f;
    f.ulStart = zemtest::stZEMTestVolume.stFiles[h].ulStartSector;
    m.files.push_back(f);
    int iFile = static_cast<int>(m.files.size()) - 1;
    Append(Cwd(), Slot{false, Stored(name), iFile});
    m.handles[h] = MHandle{iFile, 0, 0};
    return "";
  }

  std::string Write(int h, const Op& op) {
    if (h < 0) return "";
    MHandle& mh = *m.handles[h];
    MFile& f = m.files[mh.iFile];
    // A write lands only at the end of the file, in the sector that holds
    // its last byte: not after a partial read, nor where the chain runs on
    // past the length (what an open file left at a restart).
    bool bAtEnd = mh.ulPos == mh.ulLength && SectorsFor(f.data.size()) == SectorsFor(mh.ulLength);
    uint32_t ulRoom0 = kPayload - LastBytes(mh.ulLength);
    uint64_t ullRoom = ulRoom0 + static_cast<uint64_t>(kPayload) * FreeAhead();
    Bytes data = Pattern(op.ulSize, op.ulSeed);
    vZEMWriteFile(&zemtest::stZEMTestVolume, static_cast<uint8_t>(h), data.data(), static_cast<uint16_t>(data.size()));
    uint32_t ulStored = !bAtEnd ? 0 : static_cast<uint32_t>(std::min<uint64_t>(data.size(), ullRoom));
    if (bAtEnd) {
      f.data.resize(mh.ulLength);
      f.data.insert(f.data.end(), data.begin(), data.begin() + ulStored);
      mh.ulLength += ulStored;
      mh.ulPos = mh.ulLength;
    }
    if (ulZEMFileLength(&zemtest::stZEMTestVolume, static_cast<uint8_t>(h)) != mh.ulLength)
      return "length after the write is " + std::to_string(ulZEMFileLength(&zemtest::stZEMTestVolume, static_cast<uint8_t>(h))) +
             ", not " + std::to_string(mh.ulLength);
    return "";
  }

  std::string Close(int h) {
    if (h < 0) return "";
    vZEMCloseFile(&zemtest::stZEMTestVolume, static_cast<uint8_t>(h));
    m.files[m.handles[h]->iFile].ulEntryLength = m.handles[h]->ulLength;
    m.handles[h].reset();
    return "";
  }

  std::string Open(const std::string& name) {
    int iSlot = Find(Cwd(), name, false);
    // A file is written through one slot only: a second open of an open
    // file is left out.
    if (iSlot >= 0 && IsOpen(m, Cwd().slots[iSlot]->iTarget)) return "";
    int iHandle = LowestFreeHandle(m);
    uint8_t h = ucZEMOpenFile(&zemtest::stZEMTestVolume, name.c_str());
    if (iSlot < 0 || iHandle < 0) return h == ZEM_NO_HANDLE ? "" : "open succeeded where it must fail";
    if (h != iHandle) return "open gave handle " + std::to_string(h) + ", not " + std::to_string(iHandle);
    int iFile = Cwd().slots[iSlot]->iTarget;
    uint32_t ulLength = m.files[iFile].ulEntryLength;
    m.handles[h] = MHandle{iFile, ulLength, ulLength};
    if (ulZEMFileLength(&zemtest::stZEMTestVolume, h) != ulLength)
      return "open gave length " + std::to_string(ulZEMFileLength(&zemtest::stZEMTestVolume, h)) + ", not " +
             std::to_string(ulLength);
    return "";
  }

  std::string Read(int h, uint32_t ulSize, bool bAll) {
    if (h < 0) return "";
    MHandle& mh = *m.handles[h];
    const Bytes& data = m.files[mh.iFile].data;
    uint32_t ulWant = bAll ? mh.ulLength : std::min(ulSize, mh.ulLength);
    uint32_t ulChunk = bAll ? ulSize : std::max<uint32_t>(ulWant, 1);
    vZEMSeekBegin(&zemtest::stZEMTestVolume, static_cast<uint8_t>(h));
    Bytes got;
    while (got.size() < ulWant) {
      uint32_t n = std::min<uint32_t>(ulChunk, ulWant - static_cast<uint32_t>(got.size()));
      Bytes b(n);
      vZEMReadFile(&zemtest::stZEMTestVolume, static_cast<uint8_t>(h), b.data(), static_cast<uint16_t>(n));
      got.insert(got.end(), b.begin(), b.end());
    }
    mh.ulPos = ulWant;
    if (!std::equal(got.begin(), got.end(), data.begin())) return "read back other bytes than were written";
    return "";
  }

  std::string Kill(const std::string& name) {
    int iSlot = Find(Cwd(), name, false);
    bool bKills = iSlot >= 0 && !IsOpen(m, Cwd().slots[iSlot]->iTarget);
    uint16_t b = bZEMKillFile(&zemtest::stZEMTestVolume, name.c_str());
    if (b != (bKills ? 1 : 0)) return "kill answered " + std::to_string(b);
    if (bKills) {
      m.files[Cwd().slots[iSlot]->iTarget].bAlive = false;
      Cwd().slots[iSlot].reset();
    }
    return "";
  }

  std::string Md(const std::string& name) {
    bool bMakes = Find(Cwd(), name, true) < 0 && FreeAhead() >= (HasHole(Cwd()) ? 1u : 2u);
    uint16_t b = bZEMMkDir(&zemtest::stZEMTestVolume, name.c_str());
    if (b != (bMakes ? 1 : 0)) return "md answered " + std::to_string(b);
    if (!bMakes) return "";
    m.dirs.push_back(MDir{});
    int iDir = static_cast<int>(m.dirs.size()) - 1;
    size_t iSlot = Append(Cwd(), Slot{true, Stored(name), iDir});
    MDir& d = m.dirs.back();
    d.ulStart = EntryAt(Cwd(), iSlot).ulStartSector;
    d.slots.resize(ZEM_DIR_ENTRIES);
    d.slots[0] = Slot{true, "..", m.iCwd};
    return "";
  }

  std::string Cd(const std::string& name) {
    int iSlot = Find(Cwd(), name, true);
    uint16_t b = bZEMCdDir(&zemtest::stZEMTestVolume, name.c_str());
    if (b != (iSlot >= 0 ? 1 : 0)) return "cd answered " + std::to_string(b);
    if (iSlot >= 0) m.iCwd = Cwd().slots[iSlot]->iTarget;
    if (zemtest::stZEMTestVolume.stCurrentDir.ulStartSector != Cwd().ulStart) return "cd went to another directory";
    return "";
  }

  /*------------------------------------------------------------------------
   * The media against the model
   *----------------------------------------------------------------------*/

  // Entry iSlot of a directory chain, read from the media.
  static ZEMDirEntry EntryAt(const MDir& d, size_t iSlot) {
    uint32_t s = d.ulStart;
    for (size_t i = 0; i < iSlot / ZEM_DIR_ENTRIES; ++i) {
      ZEMSector st;
      memset(&st, 0xFF, sizeof st);
      vZEMReadSector(&zemtest::stZEMTestVolume, &st, s);
      s = st.stHeader.ulNextSector;
    }
    ZEMSector st;
    memset(&st, 0xFF, sizeof st);
    vZEMReadSector(&zemtest::stZEMTestVolume, &st, s);
    return st.astEntries[iSlot % ZEM_DIR_ENTRIES];
  }

  std::string VerifyDir(const MDir& d, int iDir, uint32_t* pulSectors) {
    uint32_t s = d.ulStart;
    for (size_t k = 0; k * ZEM_DIR_ENTRIES < d.slots.size(); ++k) {
      ZEMSector st;
      if (!bZEMSectorInStore(&zemtest::stZEMTestVolume, s)) return "directory " + std::to_string(iDir) + " ends early";
      vZEMReadSector(&zemtest::stZEMTestVolume, &st, s);
      ++*pulSectors;
      if (st.stHeader.ucType != SECTOR_DIRECTORY || st.stHeader.ulIndex != k)
        return "directory " + std::to_string(iDir) + " sector " + std::to_string(k) + " is no directory sector";
      for (uint32_t i = 0; i < ZEM_DIR_ENTRIES; ++i) {
        std::string r = VerifySlot(d.slots[k * ZEM_DIR_ENTRIES + i], st.astEntries[i]);
        if (!r.empty()) return "directory " + std::to_string(iDir) + " slot " + std::to_string(k * 15 + i) + ": " + r;
      }
      s = st.stHeader.ulNextSector;
    }
    if (s != ZEM_NONE) return "directory " + std::to_string(iDir) + " chain runs on";
    return "";
  }

  std::string VerifySlot(const std::optional<Slot>& want, const ZEMDirEntry& e) {
    if (!want) return e.ucType == SECTOR_FREE ? "" : "used, and should be free";
    std::string name(e.acName, strnlen(e.acName, sizeof e.acName));
    if (e.ucType != (want->bDirectory ? SECTOR_DIRECTORY : SECTOR_FILE) || name != want->stored)
      return "holds '" + name + "' of type " + std::to_string(e.ucType) + ", not '" + want->stored + "'";
    if (want->bDirectory) return e.ulStartSector == m.dirs[want->iTarget].ulStart ? "" : "names another directory";
    const MFile& f = m.files[want->iTarget];
    if (e.ulStartSector != f.ulStart) return "names another start sector";
    if (e.ulLength != f.ulEntryLength)
      return "length " + std::to_string(e.ulLength) + ", not " + std::to_string(f.ulEntryLength);
    return "";
  }

  std::string VerifyFile(const MFile& f, uint32_t* pulSectors) {
    uint32_t s = f.ulStart;
    ZEMSector st;
    memset(&st, 0xFF, sizeof st);
    vZEMReadSector(&zemtest::stZEMTestVolume, &st, s);
    uint32_t ulNumber = st.stHeader.ulFileNumber;
    for (uint32_t k = 0; k < SectorsFor(f.data.size()); ++k) {
      if (!bZEMSectorInStore(&zemtest::stZEMTestVolume, s)) return "chain ends early";
      vZEMReadSector(&zemtest::stZEMTestVolume, &st, s);
      ++*pulSectors;
      if (st.stHeader.ucType != SECTOR_FILE || st.stHeader.ulIndex != k || st.stHeader.ulFileNumber != ulNumber)
        return "chain sector " + std::to_string(k) + " is not the file's";
      size_t ulFrom = static_cast<size_t>(k) * kPayload;
      size_t n = std::min<size_t>(kPayload, f.data.size() - std::min(f.data.size(), ulFrom));
      if (n != 0 && memcmp(st.aucData, f.data.data() + ulFrom, n) != 0) return "bytes differ in chain sector " + std::to_string(k);
      s = st.stHeader.ulNextSector;
    }
    return s == ZEM_NONE ? "" : "chain runs on past its data";
  }

  std::string Verify() {
    CheckRun c = RunCheck(false);
    if (c.r.ucVerdict != ZEM_CHECK_SOUND) return "the check finds the volume unsound:\n" + c.text;
    uint32_t ulSectors = zemtest::stZEMTestVolume.stZEMInfo.ulRootDirSector;  // system info and FFN table
    for (size_t i = 0; i < m.dirs.size(); ++i) {
      std::string e = VerifyDir(m.dirs[i], static_cast<int>(i), &ulSectors);
      if (!e.empty()) return e;
    }
    for (size_t i = 0; i < m.files.size(); ++i) {
      if (!m.files[i].bAlive) continue;
      std::string e = VerifyFile(m.files[i], &ulSectors);
      if (!e.empty()) return "file " + std::to_string(i) + ": " + e;
    }
    uint32_t ulUsed = 0;
    for (uint32_t s = 0; s < zemtest::stZEMTestStore.ulNumSectors; ++s) {
      ZEMSector st;
      vZEMReadSector(&zemtest::stZEMTestVolume, &st, s);
      if (st.stHeader.ucType != SECTOR_FREE) ++ulUsed;
    }
    if (ulUsed != ulSectors)
      return std::to_string(ulUsed) + " sectors in use, and the model accounts for " + std::to_string(ulSectors);
    return "";
  }
};

// Run the operations from a fresh volume; the first failure, with the
// number of the step, or an empty string.
std::string RunOps(const std::vector<Op>& ops, size_t* puFailedAt) {
  Runner r;
  for (size_t i = 0; i < ops.size(); ++i) {
    std::string e = r.Step(ops[i]);
    if (e.empty()) e = r.Verify();
    if (!e.empty()) {
      *puFailedAt = i;
      return e;
    }
  }
  return "";
}

// Delete operations, in runs from long to single, while the run still
// fails; again until no deletion keeps it failing.
std::vector<Op> Shrink(std::vector<Op> ops) {
  size_t uAt = 0;
  RunOps(ops, &uAt);
  ops.resize(uAt + 1);
  for (bool bShorter = true; bShorter;) {
    bShorter = false;
    for (size_t uRun = std::max<size_t>(ops.size() / 2, 1); uRun >= 1; uRun /= 2) {
      for (size_t i = 0; i + uRun <= ops.size();) {
        std::vector<Op> fewer(ops);
        fewer.erase(fewer.begin() + static_cast<long>(i), fewer.begin() + static_cast<long>(i + uRun));
        if (RunOps(fewer, &uAt).empty()) {
          i += uRun;
          continue;
        }
        fewer.resize(uAt + 1);
        ops = fewer;
        bShorter = true;
      }
    }
  }
  return ops;
}

std::string Report(uint32_t ulSeed, const std::vector<Op>& ops) {
  size_t uAt = 0;
  std::string e = RunOps(ops, &uAt);
  std::ostringstream o;
  o << "seed " << ulSeed << " fails; shortest sequence found (" << ops.size() << " steps):\n";
  for (size_t i = 0; i < ops.size(); ++i) o << "  " << i + 1 << ". " << Show(ops[i]) << "\n";
  o << "after step " << uAt + 1 << ": " << e << "\n";
  return o.str();
}

uint32_t EnvNumber(const char* pcName, uint32_t ulDefault) {
  const char* pc = getenv(pcName);
  return pc && *pc ? static_cast<uint32_t>(strtoul(pc, nullptr, 10)) : ulDefault;
}

}  // namespace

TEST(Model, RandomRunsAgreeWithTheModel) {
  std::vector<uint32_t> seeds = {1, 2, 3, 4, 5, 6, 7, 8};
  uint32_t ulSteps = EnvNumber("ZEM_MODEL_STEPS", 1500);
  if (getenv("ZEM_MODEL_SEED")) seeds = {EnvNumber("ZEM_MODEL_SEED", 1)};
  for (uint32_t ulSeed : seeds) {
    std::vector<Op> ops = Generate(ulSeed, ulSteps);
    size_t uAt = 0;
    if (RunOps(ops, &uAt).empty()) continue;
    ADD_FAILURE() << Report(ulSeed, Shrink(ops));
  }
  std::cout << "model runs: " << seeds.size() << " seeds of " << ulSteps << " steps\n";
}
