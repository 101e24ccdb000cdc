/*
 * Reads a mounted volume sector by sector into a map of paths, without the file system's own
 * lookup or open calls. ReadTree starts at the root, ReadDir recurses through the directories and
 * ReadChain collects each file's bytes, all through the shared test volume. ReadThroughFs takes
 * the other way, through the file system's calls, so the two results can be compared.
 */
#include "volume_tree.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <sstream>

namespace zemtest {

namespace {

Bytes ReadChain(uint32_t ulStart, uint32_t ulFileNumber, uint32_t ulLength, bool* pbShort) {
  Bytes data;
  std::set<uint32_t> seen;
  uint32_t s = ulStart;
  uint32_t ulIndex = 0;
  while (data.size() < ulLength) {
    // The range is tested before the sector is read, and a failed insert means the chain has come
    // back to a sector it already used.
    if (!bZEMSectorInStore(&zemtest::stZEMTestVolume, s) || !seen.insert(s).second) break;
    ZEMSector st;
    vZEMReadSector(&zemtest::stZEMTestVolume, &st, s);
    // Type, file number and index must all fit, so a link that strays into another file or skips a
    // sector ends the chain there.
    if (st.stHeader.ucType != SECTOR_FILE || st.stHeader.ulFileNumber != ulFileNumber ||
        st.stHeader.ulIndex != ulIndex)
      break;
    // The last sector may be used in part: 1000 bytes are taken as 496, 496 and 8.
    size_t n = std::min<size_t>(ZEM_PAYLOAD_SIZE, ulLength - data.size());
    data.insert(data.end(), st.aucData, st.aucData + n);
    s = st.stHeader.ulNextSector;
    ++ulIndex;
  }
  *pbShort = data.size() < ulLength;
  return data;
}

void ReadDir(uint32_t ulDir, const std::string& prefix, Tree* pTree, std::set<uint32_t>* pDirs) {
  // The set is shared by the whole recursion. A directory reached by two entries is listed under
  // both but read only the first time, so a cycle of directories ends.
  if (!pDirs->insert(ulDir).second) return;
  std::vector<ZEMDirEntry> entries;
  std::set<uint32_t> seen;
  uint32_t s = ulDir;
  for (uint32_t ulIndex = 0; bZEMSectorInStore(&zemtest::stZEMTestVolume, s) && seen.insert(s).second; ++ulIndex) {
    ZEMSector st;
    vZEMReadSector(&zemtest::stZEMTestVolume, &st, s);
    if (st.stHeader.ucType != SECTOR_DIRECTORY || st.stHeader.ulIndex != ulIndex) break;
    for (const ZEMDirEntry& e : st.astEntries)
      if (e.ucType != SECTOR_FREE) entries.push_back(e);
    s = st.stHeader.ulNextSector;
  }
  for (const ZEMDirEntry& e : entries) {
    // strnlen stops at the field's size, as a name that fills it may have no terminating null.
    std::string name(e.acName, strnlen(e.acName, sizeof e.acName));
    if (e.ucType == SECTOR_DIRECTORY && name == "..") continue;
    std::string path = prefix + name;
    // The suffix is put on the plain name each time, so three files named a become a, a#2 and a#3.
    // The backslash in directory keys keeps a file and a directory of the same name from clashing.
    for (int i = 2; pTree->count(path + (e.ucType == SECTOR_DIRECTORY ? "\\" : "")); ++i)
      path = prefix + name + "#" + std::to_string(i);
    TreeNode n;
    n.ulStartSector = e.ulStartSector;
    n.ulFileNumber = e.ulFileNumber;
    n.ulLength = e.ulLength;
    if (e.ucType == SECTOR_DIRECTORY) {
      n.bDirectory = true;
      (*pTree)[path + "\\"] = n;
      ReadDir(e.ulStartSector, path + "\\", pTree, pDirs);
    } else {
      n.data = ReadChain(e.ulStartSector, e.ulFileNumber, e.ulLength, &n.bChainShort);
      (*pTree)[path] = n;
    }
  }
}

}  // namespace

// The root itself gets no node; an empty root gives an empty tree.
Tree ReadTree() {
  Tree tree;
  std::set<uint32_t> dirs;
  ReadDir(zemtest::stZEMTestVolume.stZEMInfo.ulRootDirSector, "", &tree, &dirs);
  return tree;
}

// The map keeps its paths sorted, so equal trees give equal text.
std::string ShowTree(const Tree& tree) {
  std::ostringstream o;
  for (const auto& [path, n] : tree) {
    o << "  " << path;
    if (!n.bDirectory) o << " (" << n.ulLength << " bytes" << (n.bChainShort ? ", chain short" : "") << ")";
    o << " at " << n.ulStartSector << "\n";
  }
  return o.str();
}

bool ReadThroughFs(uint32_t ulDir, const std::string& name, Bytes* pOut) {
  ZEMFile stSaved = zemtest::stZEMTestVolume.stCurrentDir;
  zemtest::stZEMTestVolume.stCurrentDir = stEmptyFile;
  zemtest::stZEMTestVolume.stCurrentDir.ulStartSector = ulDir;
  uint8_t h = ucZEMOpenFile(&zemtest::stZEMTestVolume, name.c_str());
  // The current directory is put back before the handle is tested, so a failed open leaves it
  // unchanged too.
  zemtest::stZEMTestVolume.stCurrentDir = stSaved;
  if (h == ZEM_NO_HANDLE) return false;
  uint32_t ulLeft = ulZEMFileLength(&zemtest::stZEMTestVolume, h);
  vZEMSeekBegin(&zemtest::stZEMTestVolume, h);
  pOut->clear();
  uint8_t auc[1024];
  while (ulLeft > 0) {
    uint16_t n = static_cast<uint16_t>(std::min<uint32_t>(ulLeft, sizeof auc));
    vZEMReadFile(&zemtest::stZEMTestVolume, h, auc, n);
    pOut->insert(pOut->end(), auc, auc + n);
    ulLeft -= n;
  }
  zemtest::stZEMTestVolume.stFiles[h] = stEmptyFile;
  return true;
}

// Pieces may come from different files and in any order. For 1000 bytes the pieces start at 0, 496
// and 992, and the last one needs only its 8 bytes to match at the start of a sector's data. Empty
// data is always found.
bool PiecesInTree(const Tree& tree, const Bytes& data) {
  for (size_t at = 0; at < data.size(); at += ZEM_PAYLOAD_SIZE) {
    size_t n = std::min<size_t>(ZEM_PAYLOAD_SIZE, data.size() - at);
    bool bFound = false;
    for (const auto& [path, node] : tree)
      for (size_t j = 0; !node.bDirectory && j + n <= node.data.size() && !bFound; j += ZEM_PAYLOAD_SIZE)
        bFound = std::equal(data.begin() + at, data.begin() + at + n, node.data.begin() + j);
    if (!bFound) return false;
  }
  return true;
}

}  // namespace zemtest
