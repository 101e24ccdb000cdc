// zemtool: the volume as a whole (format, info, check, map, chain, dump).
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "zem.h"
#include "zem_check.h"
#include "zem_debug.h"
#include "zem_reclaim.h"
#include "zem_sim.h"
#include "zem_walk.h"
#include "json.h"
#include "zemtool.h"

namespace zemtool {

// The console formats with a descriptor that is all zero before, so that
// the reserved words come out 0.
void FormatOpenStore(uint32_t ulSectors, uint32_t ulFiles) {
  stZEMToolVolume.stZEMInfo = ZEMInfo{};
  // The new file system goes onto whatever store stZEMToolStore has open, so the caller opens or
  // creates that store first, as MakeImage does.
  vZEMCreateFS(&stZEMToolVolume, &stZEMToolStore, ulSectors, ulFiles);
}

namespace {

// lstat looks at the name itself, so a symbolic link counts as existing even when its target is
// gone. Each failure of lstat, such as a parent directory that cannot be searched, counts as no
// file.
bool Exists(const std::string& sPath) {
  struct stat st {};
  return lstat(sPath.c_str(), &st) == 0;
}

// A window of a file (--offset, --size) is formatted in place, across its
// sectors: the file must exist, and the window must hold the layout's
// system info, FFN table and root, and no more sectors than a volume reaches.
bool WindowFormattable(const Args& a, bool bExists, uint32_t ulFiles, uint32_t* pulSectors) {
  if (!bExists) {
    Error(a, "no file '" + a.sImage + "': --offset and --size name an image inside a file that exists");
    return false;
  }
  // Opened only to learn how many sectors the window has. The count is taken before the store is
  // closed, and MakeImage later opens the file again to write it.
  if (!OpenImage(a, false, false)) return false;
  uint32_t ulSectors = stZEMToolStore.ulNumSectors;
  vZEMSimCloseMemory(&stZEMToolStore);
  // The same least size as in ParseLayout, written shorter: 65535 files give 65535 / 3968 = 16,
  // plus 3 is 19 sectors, which is one for the system info, 17 for the FFN table and one for the
  // root.
  uint32_t ulLeast = ulFiles / ZEM_FFN_PER_SECTOR + 3;
  *pulSectors = ulSectors;
  if (ulSectors >= ulLeast && ulSectors <= ZEM_STORE_SECTORS) return true;
  Error(a, "the window holds " + std::to_string(ulSectors) + " sectors; a volume takes " + std::to_string(ulLeast) +
               " to " + std::to_string(ZEM_STORE_SECTORS));
  return false;
}

// Most file numbers an image may be formatted for: the FFN table sectors
// that the check and reclaim hold.
constexpr uint32_t MAX_FILES = ZEM_RECLAIM_MAX_FFN_SECTORS * ZEM_FFN_PER_SECTOR - 1;

// An absent option yields ulDefault and counts as success. On bad input the error is already
// reported and *pul still holds the default, so the caller has only to stop.
bool ParseCount(const Args& a, const char* pcOption, uint32_t ulDefault, uint32_t* pul) {
  auto it = a.mapValues.find(pcOption);
  *pul = ulDefault;
  if (it == a.mapValues.end()) return true;
  const std::string& s = it->second;
  // The length and digit tests come first because std::stoull throws on text without a number and
  // on overflow. Ten digits always fit 64 bits, so a value such as 4294967296 is read whole and
  // then refused by the comparison. Leading zeros count towards the ten characters.
  if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != std::string::npos ||
      std::stoull(s) > 0xFFFFFFFFull) {
    Error(a, std::string(pcOption) + " takes a whole number, not '" + s + "'");
    return false;
  }
  *pul = static_cast<uint32_t>(std::stoull(s));
  return true;
}

// The layout of format and build: --sectors (65536 by default; at least
// the system sector, the FFN table and the root; at most what the
// free-sector search reaches) and --files (65535 by default; the FFN table
// has one sector per 3968 numbers).
bool ParseLayout(const Args& a, uint32_t* pulSectors, uint32_t* pulFiles) {
  // Both options are parsed before either range is judged, because the least sector count below
  // depends on the number of files.
  if (!ParseCount(a, "--sectors", ZEM_STORE_SECTORS, pulSectors) || !ParseCount(a, "--files", ZEM_MAX_FILES, pulFiles))
    return false;
  // MAX_FILES is one below a multiple of ZEM_FFN_PER_SECTOR, so MAX_FILES / ZEM_FFN_PER_SECTOR + 1
  // comes to exactly ZEM_RECLAIM_MAX_FFN_SECTORS. One file more would need a further table sector.
  if (*pulFiles < 1 || *pulFiles > MAX_FILES) {
    Error(a, "--files must be 1 to " + std::to_string(MAX_FILES) + " (the FFN table sectors the check holds)");
    return false;
  }
  // The table size is the quotient plus one, not a rounded-up quotient: 3967 files take one FFN
  // sector, 3968 take two. With the default 65535 files the sum is 1 + 17 + 1 = 19, and the
  // message below gets its table count back as ulLeast - 2.
  uint32_t ulLeast = 1 + (*pulFiles / ZEM_FFN_PER_SECTOR + 1) + 1;
  if (*pulSectors < ulLeast) {
    Error(a, "--sectors " + std::to_string(*pulSectors) + " cannot hold the layout: the system sector, " +
                 std::to_string(ulLeast - 2) + " FFN table sectors and the root take " + std::to_string(ulLeast));
    return false;
  }
  // Sectors are numbered from 0, so a search whose last sector number is ZEM_SEARCH_LIMIT covers
  // ZEM_SEARCH_LIMIT + 1 sectors.
  if (*pulSectors > ZEM_SEARCH_LIMIT + 1) {
    Error(a, "--sectors " + std::to_string(*pulSectors) + " is more than " + std::to_string(ZEM_SEARCH_LIMIT + 1) +
                 ": the free-sector search reaches no further");
    return false;
  }
  return true;
}

// Make IMAGE anew: formatted in that layout, or holding the sectors of a
// volume built in memory. A new image is built aside and takes its name
// only when it is whole; an existing one (--force) is formatted through
// its path, under its lock: a link stays a link, the file keeps its mode
// and owner.
int MakeImage(const Args& a, uint32_t ulSectors, uint32_t ulFiles, const std::vector<uint8_t>* pvecBuilt) {
  // Looked up once and kept, because the answer settles three later choices: how the store is
  // opened, whether it must be published, and which verb the error message uses.
  bool bExists = Exists(a.sImage);
  if (bExists && !a.Has("--force")) {
    Error(a, "image '" + a.sImage + "' exists (--force overwrites it)");
    return EXIT_FAILED;
  }
  bool bOk = bExists ? bZEMSimOpenForOverwrite(&stZEMToolStore, a.sImage.c_str(), ulSectors)
                     : bZEMSimCreateStore(&stZEMToolStore, a.sImage.c_str(), ulSectors, nullptr);
  // In a window of a file, the window's sectors.
  if (bOk && pvecBuilt == nullptr) FormatOpenStore(stZEMToolStore.ulNumSectors, ulFiles);
  // pvecBuilt must hold at least ulSectors whole sectors, as the loop reads them by position
  // without asking for its size. After a failed open bOk is false and nothing is copied.
  for (uint32_t s = 0; bOk && pvecBuilt != nullptr && s < ulSectors; ++s) {
    const uint8_t* puc = pvecBuilt->data() + static_cast<size_t>(s) * ZEM_SECTOR_SIZE;
    // The store starts erased: only used sectors are written.
    if (std::any_of(puc, puc + ZEM_SECTOR_SIZE, [](uint8_t c) { return c != ZEM_ERASED; }))
      vZEMSimWriteSector(&stZEMToolStore, puc, s);
  }
  // Written around the volume: nothing it indexed stands.
  if (pvecBuilt != nullptr) vZEMDropDirIndex(&stZEMToolVolume);
  // Publishing gives the new image its name and needs the store still open, so it comes before the
  // close. An overwritten image already has its name and skips this step. A failed publish turns
  // the whole call into a failure.
  if (bOk && !bExists) bOk = bZEMSimPublishStore(&stZEMToolStore);
  vZEMSimCloseMemory(&stZEMToolStore);
  if (!bOk) {
    // The reason for a failure is kept in stZEMToolStore and is read here after the close. A store
    // in use or not a regular file gets the wording of OpenFailure; other failures show the
    // recorded errno, or EIO where none was recorded.
    if (stZEMToolStore.ucZEMSimFailure == ZEM_SIM_IN_USE || stZEMToolStore.ucZEMSimFailure == ZEM_SIM_NOT_REGULAR)
      Error(a, OpenFailure(a));
    else
      Error(a, "cannot " + std::string(bExists ? "overwrite" : "create") + " image '" + a.sImage +
                   "': " + strerror(stZEMToolStore.iZEMSimErrno ? stZEMToolStore.iZEMSimErrno : EIO));
    return EXIT_FAILED;
  }
  return EXIT_OK;
}

/*--------------------------------------------------------------------------
 * info
 *------------------------------------------------------------------------*/

// The largest file that put could store in the root now, on the store open
// and freshly mounted, counted as the file system allocates without writing
// a sector: a file number must be free; the free-sector search runs from the
// root's sector to the end of the store, so every free sector there is
// found, one of them for a new root sector when no slot is free, the rest
// for the file, ZEM_PAYLOAD_SIZE bytes each.
uint32_t LargestFile() {
  // With no file number left, free sectors are of no use for a new file, so the answer is 0 before
  // the directory is looked at.
  if (!FreeFileNumber()) return 0;
  bool bSlot = false;
  ZEMDirWalk w;
  // The walk over the root's slots stops at the first free one. Whether one exists is all that
  // matters here, since a free slot saves the sector that a longer directory would take.
  vZEMDirLook(&w, stZEMToolVolume.stZEMInfo.ulRootDirSector);
  while (!bSlot && bZEMDirNextSlot(&stZEMToolVolume, &w)) bSlot = pstZEMDirSlot(&w)->ucType == SECTOR_FREE;
  uint32_t ulFree = ulZEMCountFreeSectors(&stZEMToolVolume);
  uint32_t ulForEntry = bSlot ? 0 : 1;
  // At least one sector must remain for the file itself. With no free slot and one free sector the
  // answer is 0; with no free slot and 10 free sectors, 9 are left for the file.
  if (ulFree < ulForEntry + 1) return 0;
  uint64_t ullBytes = static_cast<uint64_t>(ulFree - ulForEntry) * ZEM_PAYLOAD_SIZE;
  // The product is formed in 64 bits and capped at 0xFFFFFFFF, so a very large store reports the
  // greatest 32-bit length instead of a wrapped small one.
  return ullBytes > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(ullBytes);
}

// Only exactly 1 takes the singular, so zero reads "0 files".
std::string Count(uint32_t n, const char* pcOne, const char* pcMany) {
  return std::to_string(n) + " " + (n == 1 ? pcOne : pcMany);
}

// Where the window of a file came from, as info tells it; null for a whole file.
const char* WindowFrom() {
  // The null result makes PrintDescriptor leave out its window line. InfoJson does not use these
  // phrases but has short names of its own for the same values.
  switch (ucZEMWindowSource) {
    case WINDOW_SIZE: return "as --size gives";
    case WINDOW_DESCRIPTOR: return "the sectors the descriptor records";
    case WINDOW_REST: return "the rest of the file, which holds fewer sectors than the descriptor records";
    default: return nullptr;
  }
}

void PrintDescriptor(const Args& a) {
  const ZEMInfo& i = stZEMToolVolume.stZEMInfo;
  std::string sAt = a.ullOffset != 0 ? " from offset " + std::to_string(a.ullOffset) : "";
  // This line tells what was opened, while the descriptor lines below repeat what the image says
  // of itself. The two sector counts can differ, for instance when the file ends before the
  // recorded count.
  printf("image: %s, %llu bytes%s, %u sectors of 512 bytes\n", a.sImage.c_str(),
         static_cast<unsigned long long>(stZEMToolStore.ullZEMSimFileSize), sAt.c_str(), stZEMToolStore.ulNumSectors);
  printf("descriptor: system info at sector %u, FFN table at sector %u, root directory at sector %u,\n",
         i.ulSystemSector, i.ulFFNSector, i.ulRootDirSector);
  printf("            %u sectors of %u bytes, %u files asked for\n", i.ulSectorCount, i.ulSectorSize, i.ulMaxFiles);
  const char* pcWindow = WindowFrom();
  if (pcWindow != nullptr) printf("window: %s\n", pcWindow);
}

void PrintCounts(const Args& a, const ZEMCheckResult& r) {
  // Without a completed check the class counts mean nothing, so none are printed, not even as
  // zeros. InfoJson leaves out the same groups in that case.
  if (r.ucVerdict == ZEM_CHECK_UNCHECKABLE) {
    printf("check: the image is beyond the check's tables: no counts\n");
    return;
  }
  const uint32_t* c = r.aulClass;
  printf("sectors: %u system info, %u FFN table, %u directory, %u file, %u free, %u damaged\n", c[ZEM_CLASS_SYSTEM],
         c[ZEM_CLASS_FFN], c[ZEM_CLASS_DIRECTORY], c[ZEM_CLASS_FILE], c[ZEM_CLASS_FREE], c[ZEM_CLASS_DAMAGED]);
  printf("files: %s in %s\n", Count(r.ulFiles, "file", "files").c_str(),
         Count(r.ulDirectories, "directory", "directories").c_str());
  // The check counts the free numbers and the total; the used ones are the difference.
  printf("file numbers: %u used, %u free, of %u\n", r.ulNumbers - r.ulNumbersFree, r.ulNumbersFree, r.ulNumbers);
  if (r.ucVerdict == ZEM_CHECK_SOUND) printf("check: sound\n");
  else printf("check: %u problems (zemtool %s check lists them)\n", r.ulProblems, ImageOptions(a).c_str());
}

/*--------------------------------------------------------------------------
 * check
 *------------------------------------------------------------------------*/

void PrintSummary(const Args& a, const ZEMCheckResult& r) {
  printf("%s: ", a.sImage.c_str());
  if (r.ucVerdict == ZEM_CHECK_SOUND) printf("sound");
  else printf("%s", Count(r.ulProblems, "problem", "problems").c_str());
  // Warnings are added whatever the verdict is and do not change the word before them, as in
  // "sound, 1 warning; 3 files in 1 directory".
  if (r.ulWarnings > 0) printf(", %s", Count(r.ulWarnings, "warning", "warnings").c_str());
  printf("; %s in %s\n", Count(r.ulFiles, "file", "files").c_str(), Count(r.ulDirectories, "directory", "directories").c_str());
}

/*--------------------------------------------------------------------------
 * map
 *------------------------------------------------------------------------*/

constexpr uint32_t MAP_ROWS = 16;
// RunMap holds --width to this limit, which also keeps ulWidth * MAP_ROWS in PrintMap at 16384 or
// less, far from 32-bit overflow.
constexpr uint32_t MAP_MAX_WIDTH = 1024;

// The class a cell shows: the first of these present, damaged first.
constexpr uint8_t aucMapOrder[] = {ZEM_CLASS_DAMAGED, ZEM_CLASS_SYSTEM, ZEM_CLASS_FFN,
                                   ZEM_CLASS_DIRECTORY, ZEM_CLASS_FILE, ZEM_CLASS_FREE};
// Indexed by the ZEM_CLASS_ value, so the letters must stand in the numeric order of the classes.
// That is not the order of aucMapOrder, which ranks them for display.
constexpr char acMapLetter[ZEM_CLASS_COUNT] = {'S', 'T', 'D', 'F', '.', 'X'};
// Parallel to acMapLetter: a new or moved class must change both arrays. PrintCell ends each
// coloured cell with a reset, so no colour runs on into the next one.
constexpr const char* apcMapColour[ZEM_CLASS_COUNT] = {"\x1b[35m", "\x1b[33m", "\x1b[34m", "\x1b[32m", "\x1b[2m", "\x1b[1;31m"};

// Four conditions must all hold: output goes to a terminal, NO_COLOR is not set, TERM is set, and
// TERM is not "dumb". NO_COLOR counts even with an empty value, since only its presence is tested.
bool ColourWanted() {
  const char* pcTerm = getenv("TERM");
  return isatty(STDOUT_FILENO) && getenv("NO_COLOR") == nullptr && pcTerm != nullptr && strcmp(pcTerm, "dumb") != 0;
}

// Both ends of the range are included. The classes come from stZEMCheckWork, so a check of this
// volume must have run before; RunMap does that.
void PrintCell(uint32_t ulFirst, uint32_t ulLast, bool bColour) {
  uint32_t aulSeen[ZEM_CLASS_COUNT] = {};
  for (uint32_t s = ulFirst; s <= ulLast; ++s) ++aulSeen[ucZEMCheckSectorClass(&stZEMToolVolume, &stZEMCheckWork, s)];
  uint8_t ucShown = ZEM_CLASS_FREE;
  // The order of aucMapOrder decides, not the number of sectors: one damaged sector among 63 file
  // sectors shows the whole cell as damaged.
  for (uint8_t c : aucMapOrder)
    if (aulSeen[c] > 0) {
      ucShown = c;
      break;
    }
  char cLetter = acMapLetter[ucShown];
  // Lower case: the group also holds free sectors.
  if (ucShown != ZEM_CLASS_FREE && aulSeen[ZEM_CLASS_FREE] > 0) cLetter = static_cast<char>(cLetter - 'A' + 'a');
  if (bColour) printf("%s%c\x1b[0m", apcMapColour[ucShown], cLetter);
  else printf("%c", cLetter);
}

void PrintMap(uint32_t ulSectors, uint32_t ulWidth, bool bColour) {
  // Rounded up so that the map stays within MAP_ROWS rows. At width 64 there is room for 64 * 16 =
  // 1024 cells: 65536 sectors give 64 per cell, 1500 sectors give 2, and 100 sectors give 1.
  uint32_t ulGroup = (ulSectors + ulWidth * MAP_ROWS - 1) / (ulWidth * MAP_ROWS);
  // Only a store of no sectors gives 0 here; the divisions below need at least 1.
  if (ulGroup == 0) ulGroup = 1;
  // Rounded up again, so a last cell that is not full still counts: 1500 sectors at 2 per cell
  // make 750 cells, in 11 full rows and one of 46.
  uint32_t ulCells = (ulSectors + ulGroup - 1) / ulGroup;
  printf("%u sectors, %u per cell\n", ulSectors, ulGroup);
  for (uint32_t ulCell = 0; ulCell < ulCells; ulCell += ulWidth) {
    uint32_t ulRowFirst = ulCell * ulGroup;
    // The end of a full row can lie beyond the store, so it is worked out in 64 bits, cut to the
    // sector count and then made inclusive. In the map of 1500 sectors the last row starts at 704
    // * 2 = 1408 and ends at 1499, not 1535.
    uint32_t ulRowLast = std::min<uint64_t>(static_cast<uint64_t>(ulCell + ulWidth) * ulGroup, ulSectors) - 1;
    printf("%7u..%-7u ", ulRowFirst, ulRowLast);
    for (uint32_t k = ulCell; k < ulCell + ulWidth && k < ulCells; ++k) {
      uint32_t ulFirst = k * ulGroup;
      // The last group may be short, so its end is cut to the store; PrintCell would otherwise ask
      // for the class of sectors that do not exist.
      PrintCell(ulFirst, std::min(ulFirst + ulGroup, ulSectors) - 1, bColour);
    }
    printf("\n");
  }
  printf("S system info  T FFN table  D directory  F file  . free  X damaged\n");
  printf("lower case: the cell also holds free sectors\n");
}

// Takes the same digits as ParseCount but reports nothing, so each caller words its own error. On
// failure *pul is left as it was.
bool ParseNumber(const std::string& s, uint32_t* pul) {
  // strtoull by itself would accept leading blanks and a sign and would stop quietly at the first
  // other character, so anything but digits is refused beforehand.
  if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != std::string::npos) return false;
  unsigned long long ull = strtoull(s.c_str(), nullptr, 10);
  if (ull > 0xFFFFFFFFull) return false;
  *pul = static_cast<uint32_t>(ull);
  return true;
}

/*--------------------------------------------------------------------------
 * chain
 *------------------------------------------------------------------------*/

const char* TypeLabel(uint8_t ucType) {
  switch (ucType) {
    case SECTOR_SYSTEM_INFO: return "system info";
    case SECTOR_FFN_TABLE: return "FFN table";
    case SECTOR_DIRECTORY: return "directory";
    case SECTOR_FILE: return "file";
    case SECTOR_FREE: return "free";
    default: return "no type";
  }
}

void PrintHeader(uint32_t ulSector, const ZEMSectorHeader& h) {
  // The type number stands beside its label, so a value that TypeLabel knows only as "no type" can
  // still be read.
  printf("%7u  type %u (%s)  file number %lld  index %lld  next %lld\n", ulSector, h.ucType, TypeLabel(h.ucType),
         Signed(h.ulFileNumber), Signed(h.ulIndex), Signed(h.ulNextSector));
}

}  // namespace

// The phrases complete a sentence that starts with "sector N", so each must read as its predicate.
// ZEM_WALK_LAST has no phrase and would fall into the default; callers test for it first.
const char* WalkEnd(uint8_t ucEnd) {
  switch (ucEnd) {
    case ZEM_WALK_OUTSIDE: return "lies outside the store";
    case ZEM_WALK_FREE: return "is free";
    case ZEM_WALK_TYPE: return "is of another type";
    case ZEM_WALK_NUMBER: return "belongs to another file";
    default: return "does not carry the next index";
  }
}

namespace {

void PrintChain(uint32_t ulStart, uint8_t ucType, uint32_t ulFileNumber) {
  ZEMChainWalk w;
  // Only a file's chain is walked with its file number; for a directory ZEM_NONE is passed in its
  // place. ChainJson starts its walk the same way, so both outputs follow the same sectors.
  vZEMWalkBegin(&w, ulStart, ucType, ucType == SECTOR_FILE ? ulFileNumber : ZEM_NONE);
  uint32_t ulCount = 0;
  while (bZEMWalkNext(&stZEMToolVolume, &w)) {
    PrintHeader(w.ulSector, w.stSector.stHeader);
    ++ulCount;
  }
  printf("%u sector%s", ulCount, ulCount == 1 ? "" : "s");
  // The count line stays open until the reason for the end is known: a chain that reached its last
  // sector gets just a newline, a broken one has the refused link added.
  if (w.ucEnd == ZEM_WALK_LAST) {
    printf("\n");
    return;
  }
  printf("; the chain ends: sector %lld %s\n", Signed(w.ulNext), WalkEnd(w.ucEnd));
  // The refused sector was not listed by the loop, so its header is printed here to show what the
  // link ran into. A link outside the store has no sector to read.
  if (w.ucEnd != ZEM_WALK_OUTSIDE) {
    ZEMSector st;
    vZEMReadSector(&stZEMToolVolume, &st, w.ulNext);
    PrintHeader(w.ulNext, st.stHeader);
  }
}

/*--------------------------------------------------------------------------
 * JSON documents
 *------------------------------------------------------------------------*/

const char* VerdictName(uint8_t ucVerdict) {
  // These names are values in the JSON output, so scripts may compare them. ZEM_CHECK_UNCHECKABLE
  // is the verdict that falls to the default.
  switch (ucVerdict) {
    case ZEM_CHECK_SOUND: return "sound";
    case ZEM_CHECK_PROBLEMS: return "problems";
    case ZEM_CHECK_NOT_ZEM: return "not a ZEM image";
    default: return "not checkable";
  }
}

// What a check concluded: the verdict and the counts of its summary line.
JsonFields CheckCounts(const ZEMCheckResult& r) {
  // CheckJson uses this list twice: spread into the top level for the first check, and as the
  // after_repair object for the second, so both carry the same keys.
  return {{"verdict", JsonString(VerdictName(r.ucVerdict))}, {"problems", JsonNumber(r.ulProblems)},
          {"warnings", JsonNumber(r.ulWarnings)},           {"repairs", JsonNumber(r.ulRepairs)},
          {"files", JsonNumber(r.ulFiles)},                 {"directories", JsonNumber(r.ulDirectories)},
          {"joined", JsonNumber(r.ulJoined)},               {"restored", JsonNumber(r.ulRestored)},
          {"moved_to_lost_found", JsonNumber(r.ulRecovered)}, {"cut", JsonNumber(r.ulCut)}};
}

std::string InfoJson(const Args& a, const ZEMInfo& i, uint32_t ulSectors, uint64_t ullBytes, const ZEMCheckResult& r,
                     uint32_t ulUnused, uint32_t ulLargest) {
  JsonFields v;
  AddBytes(&v, "image", a.sImage);
  v.emplace_back("offset", JsonNumber(static_cast<long long>(a.ullOffset)));
  const char* apcWindow[] = {"file", "size", "descriptor", "rest"};
  // The array is indexed by ucZEMWindowSource, so its names must follow the numeric order of the
  // WINDOW_ values, with the whole file at 0. A new source needs a name here too.
  v.emplace_back("window", JsonString(apcWindow[ucZEMWindowSource]));
  v.emplace_back("bytes", JsonNumber(static_cast<long long>(ullBytes)));
  v.emplace_back("sectors", JsonNumber(ulSectors));
  v.emplace_back("sector_size", JsonNumber(ZEM_SECTOR_SIZE));
  v.emplace_back("descriptor", JsonObject({{"system_sector", JsonNumber(i.ulSystemSector)},
                                           {"ffn_sector", JsonNumber(i.ulFFNSector)},
                                           {"root_directory_sector", JsonNumber(i.ulRootDirSector)},
                                           {"sector_count", JsonNumber(i.ulSectorCount)},
                                           {"sector_size", JsonNumber(i.ulSectorSize)},
                                           {"max_files", JsonNumber(i.ulMaxFiles)}}));
  // The groups are absent, not zero, when the check could not count, so a reader of the JSON must
  // allow for missing keys. The verdict and largest_file are always there.
  if (r.ucVerdict != ZEM_CHECK_UNCHECKABLE) {
    const uint32_t* c = r.aulClass;
    v.emplace_back("sectors_by_type", JsonObject({{"system_info", JsonNumber(c[ZEM_CLASS_SYSTEM])},
                                                  {"ffn_table", JsonNumber(c[ZEM_CLASS_FFN])},
                                                  {"directory", JsonNumber(c[ZEM_CLASS_DIRECTORY])},
                                                  {"file", JsonNumber(c[ZEM_CLASS_FILE])},
                                                  {"free", JsonNumber(c[ZEM_CLASS_FREE])},
                                                  {"damaged", JsonNumber(c[ZEM_CLASS_DAMAGED])}}));
    v.emplace_back("files", JsonNumber(r.ulFiles));
    v.emplace_back("directories", JsonNumber(r.ulDirectories));
    v.emplace_back("file_numbers", JsonObject({{"used", JsonNumber(r.ulNumbers - r.ulNumbersFree)},
                                               {"free", JsonNumber(r.ulNumbersFree)},
                                               {"total", JsonNumber(r.ulNumbers)},
                                               {"used_by_nothing", JsonNumber(ulUnused)}}));
  }
  v.emplace_back("check", JsonObject({{"verdict", JsonString(VerdictName(r.ucVerdict))},
                                      {"problems", JsonNumber(r.ulProblems)}}));
  // A 0 here is what the text output prints as "none".
  v.emplace_back("largest_file", JsonNumber(ulLargest));
  return JsonObject(v);
}

}  // namespace

// The check's record lines (ZEMCheckWork::bRecords) as findings; lines of
// another form (why a store is no volume or not checkable) as notes.
std::string CheckJson(const Args& a, const std::string& sLines, const ZEMCheckResult& r,
                      const ZEMCheckResult* pstAfter) {
  std::vector<std::string> vecFindings, vecNotes;
  // The loop has no step of its own: uAt moves past each newline inside it. A last line without a
  // newline is taken up to the end of the text, and empty input yields two empty arrays.
  for (size_t uAt = 0; uAt < sLines.size();) {
    size_t uEnd = sLines.find('\n', uAt);
    if (uEnd == std::string::npos) uEnd = sLines.size();
    std::string sLine = sLines.substr(uAt, uEnd - uAt);
    uAt = uEnd + 1;
    std::vector<std::string> vecField;
    size_t uFrom = 0;
    // Four tabs part off the kind, the first sector, the last sector and the path. Everything
    // after the fourth tab is the message, so tabs inside the message do no harm, while a tab
    // inside an earlier field would shift the rest.
    for (int k = 0; k < 4; ++k) {
      size_t uTab = sLine.find('\t', uFrom);
      if (uTab == std::string::npos) break;
      vecField.push_back(sLine.substr(uFrom, uTab - uFrom));
      uFrom = uTab + 1;
    }
    // Fewer than four tabs means the line is no record, and it is kept whole as a note.
    if (vecField.size() < 4) {
      vecNotes.push_back(JsonString(sLine));
      continue;
    }
    // The two sector fields go into the document as they stand, without quotes, so the check must
    // write them as valid JSON numbers.
    JsonFields v = {{"kind", JsonString(vecField[0])}, {"sector", vecField[1]}, {"last_sector", vecField[2]}};
    AddBytes(&v, "path", vecField[3]);
    AddBytes(&v, "text", sLine.substr(uFrom));
    vecFindings.push_back(JsonObject(v));
  }
  JsonFields v;
  AddBytes(&v, "image", a.sImage);
  v.emplace_back("findings", JsonArray(vecFindings));
  v.emplace_back("notes", JsonArray(vecNotes));
  JsonFields vecCounts = CheckCounts(r);
  v.insert(v.end(), vecCounts.begin(), vecCounts.end());
  if (pstAfter != nullptr) v.emplace_back("after_repair", JsonObject(CheckCounts(*pstAfter)));
  return JsonObject(v);
}

namespace {

std::string HeaderJson(uint32_t ulSector, const ZEMSectorHeader& h) {
  return JsonObject({{"sector", JsonNumber(ulSector)},
                     {"type", JsonNumber(h.ucType)},
                     {"type_name", JsonString(TypeLabel(h.ucType))},
                     {"file_number", JsonSigned(h.ulFileNumber)},
                     {"index", JsonSigned(h.ulIndex)},
                     {"next", JsonSigned(h.ulNextSector)}});
}

}  // namespace

// Short names for scripts, beside the phrases of WalkEnd. Unlike there, ZEM_WALK_LAST has a name,
// because ChainJson gives a reason for each end.
const char* WalkEndName(uint8_t ucEnd) {
  switch (ucEnd) {
    case ZEM_WALK_LAST: return "last";
    case ZEM_WALK_OUTSIDE: return "outside";
    case ZEM_WALK_FREE: return "free";
    case ZEM_WALK_TYPE: return "type";
    case ZEM_WALK_NUMBER: return "number";
    default: return "index";
  }
}

namespace {

std::string ChainJson(const Args& a, const std::string& sPath, const ZEMFile& r, uint8_t ucType) {
  JsonFields v;
  AddBytes(&v, "image", a.sImage);
  AddBytes(&v, "path", sPath);
  v.emplace_back("kind", JsonString(ucType == SECTOR_FILE ? "file" : "directory"));
  v.emplace_back("file_number", JsonSigned(r.ulFileNumber));
  if (ucType == SECTOR_FILE) v.emplace_back("length", JsonNumber(r.ulLength));
  v.emplace_back("start_sector", JsonSigned(r.ulStartSector));
  ZEMChainWalk w;
  vZEMWalkBegin(&w, r.ulStartSector, ucType, ucType == SECTOR_FILE ? r.ulFileNumber : ZEM_NONE);
  std::vector<std::string> vecSectors;
  while (bZEMWalkNext(&stZEMToolVolume, &w)) vecSectors.push_back(HeaderJson(w.ulSector, w.stSector.stHeader));
  v.emplace_back("sectors", JsonArray(vecSectors));
  v.emplace_back("count", JsonNumber(static_cast<long long>(vecSectors.size())));
  // How the chain ends: at its last sector, or at a link the walk refuses.
  JsonFields vecEnd = {{"reason", JsonString(WalkEndName(w.ucEnd))}};
  // The text, the link and the header appear only for a broken chain. The header is missing as
  // well when the link lies outside the store, as there is nothing to read.
  if (w.ucEnd != ZEM_WALK_LAST) {
    vecEnd.emplace_back("text", JsonString(WalkEnd(w.ucEnd)));
    vecEnd.emplace_back("link", JsonSigned(w.ulNext));
    if (w.ucEnd != ZEM_WALK_OUTSIDE) {
      ZEMSector st;
      vZEMReadSector(&stZEMToolVolume, &st, w.ulNext);
      vecEnd.emplace_back("header", HeaderJson(w.ulNext, st.stHeader));
    }
  }
  v.emplace_back("end", JsonObject(vecEnd));
  return JsonObject(v);
}

}  // namespace

/*==========================================================================
 * Commands
 *========================================================================*/

int RunFormat(const Args& a) {
  uint32_t ulSectors = 0, ulFiles = 0;
  if (!ParseLayout(a, &ulSectors, &ulFiles)) return EXIT_USAGE;
  // Either option selects the window form. The size then comes from the file, so a --sectors given
  // beside it is refused instead of being ignored.
  if (a.bOffset || a.ullSize != 0) {
    if (a.mapValues.count("--sectors")) {
      Error(a, "--sectors: in a window of a file (--offset, --size) the window sets the size");
      return EXIT_USAGE;
    }
    // This replaces the default sector count from ParseLayout with that of the window. MakeImage
    // still asks for --force, since the file must exist in this form.
    if (!WindowFormattable(a, Exists(a.sImage), ulFiles, &ulSectors)) return EXIT_FAILED;
    // Erased across the window as it was found, and not a sector beyond.
    vZEMSimSetWindow(&stZEMToolStore, a.ullOffset, static_cast<uint64_t>(ulSectors) * ZEM_SECTOR_SIZE);
  }
  int iStatus = MakeImage(a, ulSectors, ulFiles, nullptr);
  if (iStatus == EXIT_OK) printf("%s: formatted, %u sectors of 512 bytes\n", a.sImage.c_str(), ulSectors);
  return iStatus;
}

int RunBuild(const Args& a) {
  uint32_t ulSectors = 0, ulFiles = 0;
  if (!ParseLayout(a, &ulSectors, &ulFiles)) return EXIT_USAGE;
  if (a.bOffset || a.ullSize != 0) {
    Error(a, "build makes a whole image file: --offset and --size name an image inside a file");
    return EXIT_USAGE;
  }
  // MakeImage makes the same test, but only after the tree is built; asking here spares that work
  // when the answer is already no.
  if (Exists(a.sImage) && !a.Has("--force")) {
    Error(a, "image '" + a.sImage + "' exists (--force overwrites it)");
    return EXIT_FAILED;
  }
  std::vector<uint8_t> vecImage;
  // The whole volume is built in memory first, and MakeImage runs only if that succeeded. A source
  // tree that cannot be built therefore leaves an existing image untouched, even with --force.
  int iStatus = BuildTree(a, ulSectors, ulFiles, a.vecArgs[0], &vecImage);
  if (iStatus == EXIT_OK) iStatus = MakeImage(a, ulSectors, ulFiles, &vecImage);
  if (iStatus == EXIT_OK) printf("%s: built from %s, %u sectors of 512 bytes\n", a.sImage.c_str(), a.vecArgs[0].c_str(), ulSectors);
  return iStatus;
}

int RunInfo(const Args& a) {
  if (!OpenImage(a, false, true)) return EXIT_FAILED;
  // The descriptor, sector count and file size are copied now, because the JSON document is put
  // together after the volume is mounted again and the store is closed.
  ZEMInfo stInfo = stZEMToolVolume.stZEMInfo;
  uint32_t ulSectors = stZEMToolStore.ulNumSectors;
  uint64_t ullBytes = stZEMToolStore.ullZEMSimFileSize;
  // The text form prints in two parts, the descriptor before the check and the counts after it,
  // while the JSON form waits until all values are known.
  if (!a.Has("--json")) PrintDescriptor(a);
  ZEMCheckResult r = stZEMCheckVolume(&stZEMToolVolume, &stZEMCheckWork, nullptr, 0);
  // Beyond the check's tables there are no counts, and none of numbers
  // used by nothing either: that count would look at every sector of the
  // file (4 GiB of a sparse file took 4.2 GB of memory and 11 s).
  bool bCounted = r.ucVerdict != ZEM_CHECK_UNCHECKABLE;
  uint32_t ulUnused = bCounted ? ulZEMReclaimFileNumbers(&stZEMToolVolume, 0) : 0;
  vZEMMountFS(&stZEMToolVolume, &stZEMToolStore);
  uint32_t ulLargest = LargestFile();
  vZEMSimCloseMemory(&stZEMToolStore);
  if (a.Has("--json")) {
    PrintJson(InfoJson(a, stInfo, ulSectors, ullBytes, r, ulUnused, ulLargest));
    return EXIT_OK;
  }
  PrintCounts(a, r);
  if (bCounted)
    printf("file numbers used by nothing: %u%s\n", ulUnused, ulUnused ? " (zemtool reclaim gives them back)" : "");
  if (ulLargest == 0) printf("largest file that fits now: none\n");
  else printf("largest file that fits now: %u bytes, in the root directory\n", ulLargest);
  // Problems found in the image do not change the exit status here; a script that needs the
  // verdict as a status uses check.
  return EXIT_OK;
}

int RunCheck(const Args& a) {
  bool bRepair = a.Has("--repair");
  bool bJson = a.Has("--json");
  if (!OpenStore(a, bRepair)) {
    // Not read at all: unreadable (2), as 1 would say problems were found
    // (and, with --repair, mended).
    if (stZEMToolStore.ucZEMSimFailure == ZEM_SIM_IN_USE) {
      Error(a, OpenFailure(a));
      return EXIT_USAGE;
    }
    // Only the first two failures have wording of their own. The rest show the recorded errno, or
    // EINVAL where none was recorded, so that strerror is not asked about 0.
    Error(a, "cannot " + std::string(bRepair ? "open for repair" : "read") + " image '" + a.sImage + "': " +
                 (stZEMToolStore.ucZEMSimFailure == ZEM_SIM_BAD_SIZE ? "not a whole number of 512-byte sectors"
                  : stZEMToolStore.ucZEMSimFailure == ZEM_SIM_NOT_REGULAR
                      ? "not a regular file"
                      : strerror(stZEMToolStore.iZEMSimErrno ? stZEMToolStore.iZEMSimErrno : EINVAL)));
    return EXIT_USAGE;
  }
  // Started as for any file-system call: the open-file table is emptied.
  vZEMMountFS(&stZEMToolVolume, &stZEMToolStore);
  // For JSON the finding lines come as records into memory.
  char* pcLines = nullptr;
  size_t uLines = 0;
  FILE* pOut = bJson ? open_memstream(&pcLines, &uLines) : stdout;
  if (pOut == nullptr) {
    Error(a, std::string("cannot collect the findings: ") + strerror(errno));
    return EXIT_FAILED;
  }
  stZEMCheckWork.bRecords = bJson;
  // --discard-orphans has an effect only together with --repair; without --repair the mode is
  // ZEM_REPAIR_NONE whatever else is given.
  uint16_t uiMode = !bRepair ? ZEM_REPAIR_NONE : a.Has("--discard-orphans") ? ZEM_REPAIR_DISCARD : ZEM_REPAIR_RECOVER;
  ZEMCheckResult r = stZEMCheckVolume(&stZEMToolVolume, &stZEMCheckWork, pOut, uiMode);
  // stZEMCheckWork is shared by all checks, so the record form is switched off again before the
  // second check or another command uses it.
  stZEMCheckWork.bRecords = 0;
  bool bJudged = r.ucVerdict != ZEM_CHECK_NOT_ZEM && r.ucVerdict != ZEM_CHECK_UNCHECKABLE;
  // Starts as a copy of the first result, so the summary and the exit status below can use stAfter
  // whether or not a second check runs.
  ZEMCheckResult stAfter = r;
  bool bAgain = bJudged && bRepair && r.ulRepairs > 0;
  // Only a new check can tell whether the repairs left the volume sound. It gets no output stream,
  // so the findings are not listed twice.
  if (bAgain) stAfter = stZEMCheckVolume(&stZEMToolVolume, &stZEMCheckWork, nullptr, 0);
  if (bJson) {
    // open_memstream brings pcLines and uLines up to date only on a flush or close, so the stream
    // is closed before they are read. The buffer then belongs to this function, which frees it
    // after printing.
    fclose(pOut);
    PrintJson(CheckJson(a, std::string(pcLines, uLines), r, bAgain ? &stAfter : nullptr));
    free(pcLines);
  }
  // For an image that could not be judged the JSON document is already printed at this point, with
  // the reasons as notes; the error and EXIT_USAGE follow in both forms.
  if (!bJudged) {
    Error(a, "image '" + a.sImage + "' " + (r.ucVerdict == ZEM_CHECK_NOT_ZEM ? "is not a ZEM image" : "cannot be checked"));
    return EXIT_USAGE;
  }
  // This text ends without a newline on purpose of the next call: PrintSummary completes the line
  // with the state after the repair.
  if (!bJson && bAgain)
    printf("%s: %s found, %s made (%u joined, %u restored, %u moved to lost+found, %u cut); ", a.sImage.c_str(),
           Count(r.ulProblems, "problem", "problems").c_str(), Count(r.ulRepairs, "repair", "repairs").c_str(),
           r.ulJoined, r.ulRestored, r.ulRecovered, r.ulCut);
  if (!bJson) PrintSummary(a, stAfter);
  bool bSound = stAfter.ucVerdict == ZEM_CHECK_SOUND;
  // Without --repair the status is simply sound or not. With it, three problems all mended give
  // EXIT_FAILED, one still left gives EXIT_UNMENDED, and EXIT_OK means there was nothing to find
  // or repair.
  if (!bRepair) return bSound ? EXIT_OK : EXIT_FAILED;
  // A script must tell a mended image from one that needed nothing.
  if (!bSound) return EXIT_UNMENDED;
  return r.ulProblems > 0 || r.ulRepairs > 0 ? EXIT_FAILED : EXIT_OK;
}

int RunMap(const Args& a) {
  uint32_t ulWidth = 64;
  auto it = a.mapValues.find("--width");
  // The width is judged before the image is opened. Zero must be refused, because PrintMap divides
  // by it.
  if (it != a.mapValues.end() && (!ParseNumber(it->second, &ulWidth) || ulWidth == 0 || ulWidth > MAP_MAX_WIDTH)) {
    Error(a, "--width takes a number from 1 to " + std::to_string(MAP_MAX_WIDTH) + ", not '" + it->second + "'");
    return EXIT_USAGE;
  }
  if (!OpenImage(a, false, true)) return EXIT_FAILED;
  // Run for its side effect as well as its result: it fills stZEMCheckWork with the sector classes
  // that PrintCell reads. Problems do not stop the map, as damaged sectors have a letter of their
  // own.
  ZEMCheckResult r = stZEMCheckVolume(&stZEMToolVolume, &stZEMCheckWork, nullptr, 0);
  if (r.ucVerdict == ZEM_CHECK_UNCHECKABLE) {
    Error(a, "image '" + a.sImage + "' cannot be checked, so its sectors cannot be classed");
    return EXIT_FAILED;
  }
  printf("%s: ", a.sImage.c_str());
  PrintMap(r.ulSectors, ulWidth, ColourWanted());
  return EXIT_OK;
}

int RunChain(const Args& a) {
  if (!OpenImage(a, false, true)) return EXIT_FAILED;
  VolumePath p;
  if (!ResolvePath(a, a.vecArgs[0], &p)) return EXIT_FAILED;
  // A trailing separator (or "." or "..") names a directory; otherwise a
  // file comes first.
  const std::vector<std::string>& vecParts = p.vecParts;
  bool bDirOnly = p.bDirOnly;
  std::string sPath = ShowPath(vecParts, vecParts.size());
  ZEMFile r = stEmptyFile;
  uint8_t ucType = SECTOR_DIRECTORY;
  // The root has no entry in any directory, so there is nothing to look up and its record is
  // filled in by hand, with file number 0.
  if (vecParts.empty()) {
    r.ulStartSector = ulZEMGetRootDirSector(&stZEMToolVolume);
    r.ulFileNumber = 0;
  } else {
    // Enters all parts but the last, which makes stCurrentDir the directory that should hold the
    // final name; both lookups below start from its first sector.
    if (!EnterDirectory(a, vecParts, vecParts.size() - 1)) return EXIT_FAILED;
    // The last argument of stZEMFindFile selects files with 0 and directories with 1. When only a
    // directory will do, the empty record stands in for a failed file lookup, which relies on
    // stEmptyFile having ZEM_NONE as its start sector.
    r = bDirOnly ? stEmptyFile : stZEMFindFile(&stZEMToolVolume, stZEMToolVolume.stCurrentDir.ulStartSector, vecParts.back().c_str(), 0);
    ucType = SECTOR_FILE;
    if (r.ulStartSector == ZEM_NONE) {
      r = stZEMFindFile(&stZEMToolVolume, stZEMToolVolume.stCurrentDir.ulStartSector, vecParts.back().c_str(), 1);
      ucType = SECTOR_DIRECTORY;
    }
  }
  if (r.ulStartSector == ZEM_NONE) {
    Error(a, "no " + std::string(bDirOnly ? "directory" : "file or directory") + " '" + sPath + "'");
    return EXIT_FAILED;
  }
  if (a.Has("--json")) {
    // The JSON document carries the path from RawPath, while the text output and the errors use
    // the one from ShowPath.
    PrintJson(ChainJson(a, RawPath(vecParts), r, ucType));
    return EXIT_OK;
  }
  if (ucType == SECTOR_FILE)
    printf("%s: file, file number %lld, length %u, start sector %lld\n", sPath.c_str(), Signed(r.ulFileNumber),
           r.ulLength, Signed(r.ulStartSector));
  else
    printf("%s: directory, file number %lld, start sector %lld\n", sPath.c_str(), Signed(r.ulFileNumber),
           Signed(r.ulStartSector));
  PrintChain(r.ulStartSector, ucType, r.ulFileNumber);
  return EXIT_OK;
}

int RunDump(const Args& a) {
  uint32_t ulSector = 0;
  if (!ParseNumber(a.vecArgs[0], &ulSector)) {
    Error(a, "SECTOR must be a sector number, not '" + a.vecArgs[0] + "'");
    return EXIT_USAGE;
  }
  if (!OpenImage(a, false, false)) return EXIT_FAILED;
  // The upper bound is known only once the image is open, so this test cannot be made with the
  // number check above. The last sector that can be dumped is one below the count in the message.
  if (!bZEMSectorInStore(&stZEMToolVolume, ulSector)) {
    Error(a, "sector " + a.vecArgs[0] + " lies outside the store (" + std::to_string(stZEMToolStore.ulNumSectors) +
                 " sectors)");
    return EXIT_FAILED;
  }
  // Set before the dump, because vZEMDebugSector gets its settings only through the volume passed
  // to it.
  stZEMToolVolume.bZEMDebugGlyphs = bZEMDebugUtf8Terminal();
  vZEMDebugSector(&stZEMToolVolume, ulSector);
  (void)FlushOutput();
  return EXIT_OK;
}

}  // namespace zemtool
