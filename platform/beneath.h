// Resolution of relative paths beneath a base directory: no step may lead out
// of the base, neither a ".." nor an absolute name nor a symbolic link planted
// at any level.
//
// Where the kernel has openat2 (Linux 5.6+), each lookup runs with
// RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS, so a symbolic link is followed only
// while it stays beneath the directory it was met in. Elsewhere (ENOSYS, or a
// filter that refuses the call) a walk of one component at a time with
// O_NOFOLLOW stands in; it refuses every symbolic link, also one that would
// stay inside.
//
// rel: components separated by "/"; empty and "." components are skipped; a
// leading "/" or a ".." component is refused (EXDEV) before anything is looked
// up.
//
// Failure: -1 with errno. EXDEV or ELOOP: the path would lead out of the base,
// or meets a symbolic link that is refused; ENOTDIR: a non-directory is in the
// way; ENAMETOOLONG; ECANCELED: the visitor refused a directory; anything else
// as the kernel reports it.
// Threads: no state but the one-time probe of openat2 (atomic); any thread.
// Descriptors returned belong to the caller and are close-on-exec.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string_view>

namespace norrel {

// Opens rel beneath the directory base_fd with open(2) flags and mode (mode
// only with O_CREAT or O_TMPFILE). The last component follows a symbolic link
// only where openat2 is used and the link stays beneath its directory; O_CREAT
// with O_EXCL never follows one.
int open_beneath(int base_fd, std::string_view rel, int flags, mode_t mode = 0);

// Called for every directory reached below the base, in order: its descriptor,
// the components walked so far ("a", "a/b") and whether it was created just
// now. Returning false stops the walk (ECANCELED).
using BeneathVisit = std::function<bool(int dir_fd, std::string_view walked, bool created)>;

// Opens the directory rel beneath base_fd as an O_PATH descriptor, creating
// every missing component with mode. An empty rel gives a new descriptor of
// the base itself (the visitor is not called for the base).
int open_dirs_beneath(int base_fd, std::string_view rel, mode_t mode, const BeneathVisit& visit);

// Which resolution is in use. Tests force the walk to cover the fallback;
// kAuto probes openat2 once.
enum class BeneathMethod { kAuto, kOpenat2, kWalk };
BeneathMethod beneath_method();
void set_beneath_method(BeneathMethod method);

}  // namespace norrel
