#include "platform/ini.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/thread_annotations.h"

namespace norrel {
namespace {

constexpr size_t kMaxLine = kIniLineMax;
constexpr off_t kMaxFile = 1 << 20;  // a settings file is small; a huge one is refused

bool equal_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Splits into lines, keeping each line's text without its "\n" (and "\r").
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// "[name]" -> name, else nullopt.
std::optional<std::string_view> section_name(std::string_view line) {
  std::string_view t = trim(line);
  if (t.size() < 2 || t.front() != '[') return std::nullopt;
  size_t close = t.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  return trim(t.substr(1, close - 1));
}

bool key_of(std::string_view line, std::string_view* key, std::string_view* value) {
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  *key = trim(line.substr(0, eq));
  *value = trim(line.substr(eq + 1));
  return true;
}

// Empty when the file can be read; otherwise why not (errno kept for open).
std::string read_file_problem(const std::string& path, std::string* out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::strerror(errno);
  struct stat st;
  std::string problem;
  if (fstat(fd, &st) != 0)
    problem = std::strerror(errno);
  else if (!S_ISREG(st.st_mode))
    problem = "not a regular file";
  else if (st.st_size > kMaxFile)
    problem = "larger than 1 MiB";
  if (!problem.empty()) {
    close(fd);
    return problem;
  }
  out->clear();
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out->append(buf, static_cast<size_t>(n));
    if (out->size() > static_cast<size_t>(kMaxFile)) break;
  }
  close(fd);
  return "";
}

bool read_file(const std::string& path, std::string* out) {
  return read_file_problem(path, out).empty();
}

// Serialises the rewrites of settings files (a rewrite reads, then replaces).
Mutex& write_mutex() {
  static auto* m = new Mutex;
  return *m;
}

}  // namespace

std::optional<std::string> ini_find(std::string_view text, std::string_view section,
                                    std::string_view key) {
  bool in_section = false;
  for (std::string_view line : split_lines(text)) {
    if (line.size() > kMaxLine) continue;
    if (auto name = section_name(line)) {
      in_section = equal_nocase(*name, section);
      continue;
    }
    std::string_view k, v;
    if (in_section && key_of(line, &k, &v) && equal_nocase(k, key)) return std::string(v);
  }
  return std::nullopt;
}

IniFileInfo ini_inspect(const std::string& path, std::string_view section) {
  IniFileInfo info;
  struct stat st;
  if (stat(path.c_str(), &st) != 0 && errno == ENOENT) return info;
  info.exists = true;
  std::string text;
  info.problem = read_file_problem(path, &text);
  if (!info.problem.empty()) return info;
  bool in_section = false;
  int number = 0;
  for (std::string_view line : split_lines(text)) {
    ++number;
    if (line.size() > kMaxLine) {
      info.long_lines.push_back(number);
      continue;
    }
    if (auto name = section_name(line)) {
      in_section = equal_nocase(*name, section);
      info.has_section |= in_section;
      continue;
    }
    std::string_view k, v;
    if (in_section && key_of(line, &k, &v) && !k.empty())
      info.keys.push_back({number, std::string(k)});
  }
  return info;
}

std::optional<std::string> ini_read(const std::string& path, std::string_view section,
                                    std::string_view key) {
  std::string text;
  if (!read_file(path, &text)) return std::nullopt;
  return ini_find(text, section, key);
}

std::string ini_read_text(const std::string& path, std::string_view section, std::string_view key,
                          std::string_view def, size_t area) {
  std::string v = ini_read(path, section, key).value_or(std::string(def));
  if (area > 0 && v.size() > area - 1) v.resize(area - 1);
  return v;
}

long ini_read_int(const std::string& path, std::string_view section, std::string_view key,
                  long def) {
  auto v = ini_read(path, section, key);
  if (!v) return def;
  const char* p = v->c_str();
  while (*p && std::isspace(static_cast<unsigned char>(*p))) ++p;
  bool neg = false;
  if (*p == '+' || *p == '-') neg = *p++ == '-';
  // A value without digits is as good as missing: the default holds.
  if (*p < '0' || *p > '9') return def;
  long long n = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    n = n * 10 + (*p - '0');
    if (n > LONG_MAX / 10) break;  // clamp instead of overflowing
  }
  return static_cast<long>(neg ? -n : n);
}

std::string ini_rewrite(std::string_view text, std::string_view section, std::string_view key,
                        std::string_view value) {
  std::vector<std::string_view> lines = split_lines(text);
  std::string entry = std::string(key) + "=" + std::string(value);
  // Find the section and, inside it, the key or the last non-blank line.
  long sec = -1, key_line = -1, last = -1;
  bool in_section = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (auto name = section_name(lines[i])) {
      in_section = equal_nocase(*name, section);
      if (in_section && sec < 0) {
        sec = static_cast<long>(i);
        last = sec;
      }
      continue;
    }
    if (!in_section || sec < 0 || key_line >= 0) continue;
    std::string_view k, v;
    if (key_of(lines[i], &k, &v) && equal_nocase(k, key)) key_line = static_cast<long>(i);
    if (!trim(lines[i]).empty()) last = static_cast<long>(i);
  }
  std::string out;
  auto emit = [&out](std::string_view l) {
    out.append(l);
    out.push_back('\n');
  };
  if (sec < 0) {
    for (auto l : lines) emit(l);
    if (!out.empty() && !trim(lines.back()).empty()) emit("");
    emit("[" + std::string(section) + "]");
    emit(entry);
    return out;
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    if (static_cast<long>(i) == key_line) {
      emit(entry);
      continue;
    }
    emit(lines[i]);
    if (key_line < 0 && static_cast<long>(i) == last) emit(entry);
  }
  return out;
}

namespace {

// A settings file reached through a symbolic link (a packaged program finds
// its settings beside it, linked to /etc) is rewritten where the link points,
// so the link stays a link.
std::string link_target(const std::string& path) {
  std::string p = path;
  for (int hops = 0; hops < 40; ++hops) {
    char buf[PATH_MAX];
    ssize_t n = readlink(p.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return p;  // not a link (or gone): the path itself
    std::string to(buf, static_cast<size_t>(n));
    size_t slash = p.rfind('/');
    if (to[0] == '/' || slash == std::string::npos) {
      p = to;
    } else {
      p.resize(slash + 1);
      p += to;
    }
  }
  return path;  // a loop: rename over the first link rather than follow forever
}

}  // namespace

bool ini_write_text(const std::string& link_or_path, std::string_view section, std::string_view key,
                    std::string_view value) {
  MutexLock lock(write_mutex());
  const std::string path = link_target(link_or_path);
  std::string old;
  struct stat st;
  bool exists = stat(path.c_str(), &st) == 0;
  if (exists && !read_file(path, &old)) return false;  // never replace what we could not read
  std::string text = ini_rewrite(old, section, key, value);

  std::string tmpl = path + ".XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());
  if (fd < 0) return false;
  fchmod(fd, exists ? (st.st_mode & 07777) : 0644);
  const char* p = text.data();
  size_t left = text.size();
  bool ok = true;
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (fsync(fd) != 0) ok = false;
  if (close(fd) != 0) ok = false;
  if (!ok || rename(name.data(), path.c_str()) != 0) {
    unlink(name.data());
    return false;
  }
  return true;
}

}  // namespace norrel
