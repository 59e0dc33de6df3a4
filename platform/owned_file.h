// Files at fixed names in a directory that someone else may write to: they
// are opened without following a symbolic link and without blocking, and only
// a regular file with one link that belongs to this process's user is used.
// What stands there otherwise is refused with its kind as the reason, so that
// a planted link never lets data be written elsewhere and a planted FIFO
// never holds a thread.
//
// Thread contract: safe from any thread; no state.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace norrel {

struct OwnedFile {
  enum Outcome {
    kOpened,   // fd is a descriptor (O_CLOEXEC, blocking mode)
    kMissing,  // nothing at the path (open_owned only)
    kRefused,  // something that is not our own plain file: reason says what
    kFailed,   // the open failed: reason is the error text, err the errno
  };
  Outcome outcome = kFailed;
  int fd = -1;
  int err = 0;
  std::string reason;
};

// Opens an existing file; flags: the access mode plus O_APPEND if wanted.
OwnedFile open_owned(const char* path, int flags);

// Creates a new file with O_EXCL (access mode from flags). A plain file of
// our own already there (the stale one of an earlier pass) is removed first;
// anything else there is refused.
OwnedFile create_owned(const char* path, int flags, mode_t mode);

// The reason a file with this lstat/fstat result is not used, or empty when
// it is our own regular file with one link.
std::string owned_file_refusal(const struct stat& st);

}  // namespace norrel
