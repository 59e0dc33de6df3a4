#include "platform/owned_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace norrel {
namespace {

OwnedFile failed(int err) {
  OwnedFile r;
  r.outcome = OwnedFile::kFailed;
  r.err = err;
  char buf[128];
  r.reason = strerror_r(err, buf, sizeof buf);
  return r;
}

OwnedFile refused(std::string why) {
  OwnedFile r;
  r.outcome = OwnedFile::kRefused;
  r.reason = std::move(why);
  return r;
}

OwnedFile opened(int fd) {
  OwnedFile r;
  r.outcome = OwnedFile::kOpened;
  r.fd = fd;
  return r;
}

}  // namespace

std::string owned_file_refusal(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (S_ISDIR(st.st_mode)) return "a directory";
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device";
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (st.st_nlink != 1) return "a file with " + std::to_string(st.st_nlink) + " links";
  if (st.st_uid != geteuid()) return "a file owned by uid " + std::to_string(st.st_uid);
  return {};
}

OwnedFile open_owned(const char* path, int flags) {
  int fd = open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) {
      OwnedFile r;
      r.outcome = OwnedFile::kMissing;
      r.err = err;
      return r;
    }
    // ELOOP, EISDIR, ENXIO and the like: say what is standing there.
    struct stat st {};
    if (lstat(path, &st) == 0 && !S_ISREG(st.st_mode)) return refused(owned_file_refusal(st));
    return failed(err);
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    int err = errno;
    close(fd);
    return failed(err);
  }
  std::string why = owned_file_refusal(st);
  if (!why.empty()) {
    close(fd);
    return refused(why);
  }
  int fl = fcntl(fd, F_GETFL);
  if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    int err = errno;
    close(fd);
    return failed(err);
  }
  return opened(fd);
}

OwnedFile create_owned(const char* path, int flags, mode_t mode) {
  const int how = flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
  for (int attempt = 0;; ++attempt) {
    int fd = open(path, how, mode);
    if (fd >= 0) return opened(fd);
    int err = errno;
    // A second EEXIST: something was put there again between the two opens.
    if (err != EEXIST || attempt > 0) return failed(err);
    struct stat st {};
    if (lstat(path, &st) != 0) {
      if (errno == ENOENT) continue;
      return failed(errno);
    }
    std::string why = owned_file_refusal(st);
    if (!why.empty()) return refused(why);
    if (unlink(path) != 0 && errno != ENOENT) return failed(errno);
  }
}

}  // namespace norrel
