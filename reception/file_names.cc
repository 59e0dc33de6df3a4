#include "reception/file_names.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/config.h"
#include "core/log.h"

namespace norrel {

std::string display_name(std::string_view fname, uint32_t id) {
  if ((id & 1u) && fname.size() >= 4) fname.remove_suffix(4);
  return std::string(fname);
}

std::string base_name(std::string_view path) {
  size_t pos = path.rfind('\\');
  if (pos == std::string_view::npos) pos = path.rfind('/');
  if (pos == std::string_view::npos) return std::string(path);
  if (pos + 1 == path.size()) return path.size() == 1 ? std::string(path) : std::string();
  return std::string(path.substr(pos + 1));
}

void make_parent_dirs(const char* path) {
  if (!path || !*path) return;
  std::string p(path);
  size_t i = 0;
  size_t colon = p.find(':');
  if (colon != std::string::npos) i = colon + 1;
  if (i < p.size() && (p[i] == '\\' || p[i] == '/')) ++i;
  for (; i < p.size(); ++i) {
    if (p[i] != '\\' && p[i] != '/') continue;
    std::string dir = p.substr(0, i);
    if (mkdir(dir.c_str(), 0755) == 0) log_write(kLogDebug, "mkdir %s successful", dir.c_str());
  }
}

namespace {

// Copies source to a unique name beside destination, syncs it and renames it
// over destination, so that the old file is replaced only by a whole new one.
bool copy_over(const char* source, const char* destination) {
  int in = open(source, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st {};
  fstat(in, &st);
  std::string tmp = std::string(destination) + ".XXXXXX";
  std::vector<char> name(tmp.begin(), tmp.end());
  name.push_back('\0');
  int out = mkstemp(name.data());
  if (out < 0) {
    close(in);
    return false;
  }
  fchmod(out, st.st_mode & 07777);
  bool ok = true;
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out, buf.data() + done, size_t(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        break;
      }
      done += w;
    }
    if (!ok) break;
  }
  close(in);
  if (ok && fsync(out) != 0) ok = false;
  if (close(out) != 0) ok = false;
  if (ok && rename(name.data(), destination) != 0) ok = false;
  if (!ok) {
    unlink(name.data());
    return false;
  }
  unlink(source);
  return true;
}

}  // namespace

int moveAndRenameFile(const char* source, const char* destination) {
  make_parent_dirs(destination);
  struct stat st {};
  if (lstat(source, &st) != 0) {
    log_write(kLogDebug, "moveAndRenameFile: nothing todo - %s does not exist", source);
    return -2;
  }
  struct stat dst {};
  // A directory in the way is never removed.
  if (lstat(destination, &dst) == 0 && S_ISDIR(dst.st_mode)) return -1;
  if (rename(source, destination) == 0) return 0;
  if (errno != EXDEV) return -1;
  return copy_over(source, destination) ? 0 : -1;
}

std::string destination_path(char* fdir) {
  for (char* c = fdir; *c; ++c)
    if (*c == '\\') *c = '/';
  const char* p = fdir;
  size_t len = strlen(fdir);
  bool drive = len >= 2 && ((fdir[0] | 0x20) >= 'a' && (fdir[0] | 0x20) <= 'z') && fdir[1] == ':';
  if (drive) p = fdir + 2;
  std::string out;
  if (*p == '/') {
    size_t root = strlen(g_config.RootDir);
    out = g_config.RootDir;
    if (root > 0 && (g_config.RootDir[root - 1] == '/' || g_config.RootDir[root - 1] == '\\'))
      ++p;
    if (root == 0 && drive) out.assign(fdir, 2);
  } else {
    if (strlen(p) > 1 && p[0] == '.' && p[1] == '/') p += 2;
    out = g_config.HomeDir;
    // One separator between HomeDir and the relative directory.
    if (!out.empty() && out.back() != '/' && out.back() != '\\') out += '/';
  }
  out += p;
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

bool has_control_chars(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20) return true;
  return false;
}

bool has_dotdot_component(std::string_view path) {
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (path.substr(start, i - start) == "..") return true;
      start = i + 1;
    }
  }
  return false;
}

bool destination_refused(std::string_view fdir, std::string_view fname) {
  if (fname.empty() || fname == "." || fname == "..") return true;
  if (has_dotdot_component(fdir) || has_dotdot_component(fname)) return true;
  // An absolute directory belongs below RootDir; without one it would name any
  // place on this machine.
  bool drive = fdir.size() >= 2 && std::isalpha(static_cast<unsigned char>(fdir[0])) &&
               fdir[1] == ':';
  std::string_view rest = drive ? fdir.substr(2) : fdir;
  bool absolute = drive || (!rest.empty() && (rest[0] == '/' || rest[0] == '\\'));
  return absolute && g_config.RootDir[0] == '\0';
}

}  // namespace norrel
