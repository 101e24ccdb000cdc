// What a mounted volume holds, read straight from its sectors: every
// directory and file by path, with each file's bytes as its chain and entry
// length give them. The reader walks defensively (bounded, no revisits), so
// it also serves on damaged volumes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "test_support.h"

namespace zemtest {

struct TreeNode {
  bool bDirectory = false;
  uint32_t ulStartSector = ZEM_NONE;
  uint32_t ulFileNumber = ZEM_NONE;
  uint32_t ulLength = 0;  // the entry's
  Bytes data;             // the first ulLength bytes of the chain (files)
  bool bChainShort = false;  // the chain ended before ulLength bytes
};

// Path (parts joined by '\', directories end with '\') to node. A second
// entry of the same name in one directory gets "#2", "#3", ... appended.
// Entries named ".." are not followed and not listed.
using Tree = std::map<std::string, TreeNode>;

Tree ReadTree();
// Every 496-byte piece of data at a sector's place in some file of the
// tree: what repair keeps of a file it could not join whole again.
bool PiecesInTree(const Tree& tree, const Bytes& data);
std::string ShowTree(const Tree& tree);

// A file's bytes as the file system reads them: the directory at ulDir made
// current, the name opened, its length read from the start in chunks of
// 1024. The slot is emptied afterwards without a close, so nothing is
// written. False when the open fails.
bool ReadThroughFs(uint32_t ulDir, const std::string& name, Bytes* pOut);

}  // namespace zemtest
