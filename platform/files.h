// Facts about file systems that the station decides on.
//
// Thread contract: implementations are safe from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace norrel {

struct FreeSpace {
  uint64_t bytes = 0;         // available to this user
  uint64_t inodes = 0;        // available to this user
  uint64_t inodes_total = 0;  // 0: the file system keeps no inode table
};

class Files {
 public:
  virtual ~Files() = default;
  // Free space of the file system that holds dir; false when it cannot be
  // measured (dir missing).
  virtual bool free_space(const std::string& dir, FreeSpace* out) = 0;
};

// statvfs; never destroyed.
Files& system_files();

}  // namespace norrel
