#include "platform/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace norrel {
namespace {

std::atomic<int> g_method{static_cast<int>(BeneathMethod::kAuto)};
std::atomic<int> g_openat2_works{-1};  // -1: not probed yet

long raw_openat2(int dir_fd, const char* path, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<uint64_t>(static_cast<unsigned>(flags | O_CLOEXEC));
  bool creates = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE;
  how.mode = creates ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long r = -1;
  // EAGAIN: a rename or mount raced with the lookup; the kernel asks to retry.
  for (int attempt = 0; attempt < 16; ++attempt) {
    r = syscall(SYS_openat2, dir_fd, path, &how, sizeof how);
    if (r >= 0 || (errno != EINTR && errno != EAGAIN)) break;
  }
  return r;
}

bool openat2_works() {
  int known = g_openat2_works.load(std::memory_order_relaxed);
  if (known >= 0) return known == 1;
  int saved = errno;
  long fd = raw_openat2(AT_FDCWD, ".", O_PATH | O_DIRECTORY, 0);
  // A seccomp filter that does not know the call answers EPERM.
  bool works = fd >= 0 || (errno != ENOSYS && errno != EPERM);
  if (fd >= 0) close(static_cast<int>(fd));
  errno = saved;
  g_openat2_works.store(works ? 1 : 0, std::memory_order_relaxed);
  return works;
}

bool use_openat2() {
  switch (beneath_method()) {
    case BeneathMethod::kOpenat2:
      return true;
    case BeneathMethod::kWalk:
      return false;
    case BeneathMethod::kAuto:
      break;
  }
  return openat2_works();
}

// The components of rel, or false (errno set) when rel may not be resolved.
bool split(std::string_view rel, std::vector<std::string_view>* parts) {
  if (!rel.empty() && rel[0] == '/') {
    errno = EXDEV;
    return false;
  }
  size_t start = 0;
  for (size_t i = 0; i <= rel.size(); ++i) {
    if (i < rel.size() && rel[i] != '/') continue;
    std::string_view c = rel.substr(start, i - start);
    start = i + 1;
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      errno = EXDEV;
      return false;
    }
    if (c.size() > NAME_MAX) {
      errno = ENAMETOOLONG;
      return false;
    }
    parts->push_back(c);
  }
  return true;
}

// The walk's O_NOFOLLOW reports a link as ELOOP or (with O_DIRECTORY) as
// ENOTDIR; callers see ELOOP for every refused link.
void name_link_error(int dir_fd, const std::string& name) {
  int err = errno;
  struct stat st {};
  if ((err == ENOTDIR || err == ELOOP) &&
      fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    err = ELOOP;
  errno = err;
}

// One component beneath dir_fd, opened with flags.
int open_one(int dir_fd, const std::string& name, int flags, mode_t mode, bool openat2) {
  if (openat2) return static_cast<int>(raw_openat2(dir_fd, name.c_str(), flags, mode));
  int fd;
  do {
    fd = openat(dir_fd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    name_link_error(dir_fd, name);
    return -1;
  }
  if (flags & O_PATH) {
    // O_PATH | O_NOFOLLOW hands out the link itself.
    struct stat st {};
    if (fstat(fd, &st) != 0 || S_ISLNK(st.st_mode)) {
      close(fd);
      errno = ELOOP;
      return -1;
    }
  }
  return fd;
}

int open_dir_one(int dir_fd, const std::string& name, bool openat2) {
  return open_one(dir_fd, name, O_PATH | O_DIRECTORY, 0, openat2);
}

}  // namespace

BeneathMethod beneath_method() {
  return static_cast<BeneathMethod>(g_method.load(std::memory_order_relaxed));
}

void set_beneath_method(BeneathMethod method) {
  g_method.store(static_cast<int>(method), std::memory_order_relaxed);
}

int open_beneath(int base_fd, std::string_view rel, int flags, mode_t mode) {
  std::vector<std::string_view> parts;
  if (!split(rel, &parts)) return -1;
  bool openat2 = use_openat2();
  if (openat2) {
    std::string path;
    for (std::string_view c : parts) {
      if (!path.empty()) path += '/';
      path += c;
    }
    return open_one(base_fd, path.empty() ? "." : path, flags, mode, true);
  }
  int cur = base_fd;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    int next = open_dir_one(cur, std::string(parts[i]), false);
    int err = errno;
    if (cur != base_fd) close(cur);
    if (next < 0) {
      errno = err;
      return -1;
    }
    cur = next;
  }
  int fd = open_one(cur, parts.empty() ? "." : std::string(parts.back()), flags, mode, false);
  int err = errno;
  if (cur != base_fd) close(cur);
  errno = err;
  return fd;
}

int open_dirs_beneath(int base_fd, std::string_view rel, mode_t mode, const BeneathVisit& visit) {
  std::vector<std::string_view> parts;
  if (!split(rel, &parts)) return -1;
  bool openat2 = use_openat2();
  int cur = openat(base_fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (cur < 0) return -1;
  std::string walked;
  for (std::string_view part : parts) {
    std::string name(part);
    if (!walked.empty()) walked += '/';
    walked += name;
    bool created = false;
    int next = open_dir_one(cur, name, openat2);
    if (next < 0 && errno == ENOENT) {
      // mkdirat never follows a link of that name (EEXIST); the lookup
      // after it judges the link.
      created = mkdirat(cur, name.c_str(), mode) == 0;
      if (created || errno == EEXIST) next = open_dir_one(cur, name, openat2);
    }
    if (next < 0) {
      int err = errno;
      close(cur);
      errno = err;
      return -1;
    }
    close(cur);
    cur = next;
    if (visit && !visit(cur, walked, created)) {
      close(cur);
      errno = ECANCELED;
      return -1;
    }
  }
  return cur;
}

}  // namespace norrel
