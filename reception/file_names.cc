#include "reception/file_names.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/log.h"
#include "core/text.h"

namespace norrel {

std::string display_name(std::string_view fname, uint32_t id) {
  if ((id & 1u) && fname.size() >= 4) fname.remove_suffix(4);
  return std::string(fname);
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

std::string destination_path(const ServiceConfig& settings, char* fdir) {
  for (char* c = fdir; *c; ++c)
    if (*c == '\\') *c = '/';
  const char* p = fdir;
  size_t len = strlen(fdir);
  bool drive = len >= 2 && ((fdir[0] | 0x20) >= 'a' && (fdir[0] | 0x20) <= 'z') && fdir[1] == ':';
  if (drive) p = fdir + 2;
  std::string out;
  if (*p == '/') {
    size_t root = strlen(settings.RootDir);
    out = settings.RootDir;
    if (root > 0 && (settings.RootDir[root - 1] == '/' || settings.RootDir[root - 1] == '\\')) ++p;
    if (root == 0 && drive) out.assign(fdir, 2);
  } else {
    if (strlen(p) > 1 && p[0] == '.' && p[1] == '/') p += 2;
    out = settings.HomeDir;
    // One separator between HomeDir and the relative directory.
    if (!out.empty() && out.back() != '/' && out.back() != '\\') out += '/';
  }
  out += p;
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

namespace {

bool ends_with_ci(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  s.remove_prefix(s.size() - suffix.size());
  for (size_t i = 0; i < s.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(s[i])) != suffix[i]) return false;
  return true;
}

}  // namespace

bool has_control_chars(std::string_view text) { return has_control_char(text); }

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

DestinationFault plan_destination(const ServiceConfig& settings, std::string_view fdir,
                                  std::string_view name, bool with_seq, Destination* out,
                                  bool trusted_sender) {
  if (has_control_chars(fdir) || has_control_chars(name)) return DestinationFault::kUnsafe;
  if (name.empty() || name == "." || name == ".." || has_dotdot_component(fdir) ||
      has_dotdot_component(name))
    return DestinationFault::kUnsafe;
  // The same steps as destination_path, on a copy.
  std::string f(fdir);
  std::replace(f.begin(), f.end(), '\\', '/');
  bool drive = f.size() >= 2 && std::isalpha(static_cast<unsigned char>(f[0])) && f[1] == ':';
  std::string_view p(f);
  if (drive) p.remove_prefix(2);
  bool absolute = !p.empty() && p[0] == '/';
  // An absolute directory belongs below RootDir; without one it names that
  // place on this machine, which only a trusted sender may.
  const bool no_root = settings.RootDir[0] == '\0';
  if (no_root && (absolute ? !trusted_sender : drive)) return DestinationFault::kUnsafe;
  std::string base = !absolute ? settings.HomeDir : no_root ? "/" : settings.RootDir;
  if (!absolute && p.size() > 1 && p[0] == '.' && p[1] == '/') p.remove_prefix(2);
  std::replace(base.begin(), base.end(), '\\', '/');
  if (!base.empty() && base.back() != '/') base += '/';
  // Only fdir's "\" are separators; in the name one is a character (as in
  // destination_path(fdir) + fname).
  std::string rel = std::string(p) + std::string(name);

  // Normalise: drop empty and "." components; any ".." (one that a dropped
  // drive uncovered, too) is refused, so every component left names an entry
  // beneath base.
  std::vector<std::string_view> parts;
  std::string_view r(rel);
  size_t start = 0;
  for (size_t i = 0; i <= r.size(); ++i) {
    if (i < r.size() && r[i] != '/') continue;
    std::string_view c = r.substr(start, i - start);
    start = i + 1;
    if (c == "..") return DestinationFault::kUnsafe;
    if (!c.empty() && c != ".") parts.push_back(c);
  }
  // The name itself must end in a file name, not in a directory.
  size_t slash = r.rfind('/');
  std::string_view last = slash == std::string_view::npos ? r : r.substr(slash + 1);
  if (last.empty() || last == ".") return DestinationFault::kUnsafe;
  // A name of the station's own companions would replace the .SEQ delivered
  // beside another file, or pose as a temporary file.
  for (std::string_view suffix : {".SEQ", ".NAK", ".NORREL"})
    if (ends_with_ci(last, suffix)) return DestinationFault::kUnsafe;

  Destination d;
  d.base = base;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (!d.dir.empty()) d.dir += '/';
    d.dir += parts[i];
  }
  d.leaf = std::string(parts.back());
  d.path = d.base + (d.dir.empty() ? "" : d.dir + "/") + d.leaf;
  if (d.path.size() + (with_seq ? 4 : 0) > kDestinationMax) return DestinationFault::kTooLong;
  if (out) *out = std::move(d);
  return DestinationFault::kNone;
}

DestinationFault record_destination_fault(const ServiceConfig& settings, std::string_view fdir,
                                          std::string_view fname, uint32_t id, int8_t save_mode,
                                          bool trusted_sender) {
  bool repaired = save_mode == 3 || save_mode == 4;
  std::string name = repaired ? display_name(fname, id) : std::string(fname);
  return plan_destination(settings, fdir, name, save_mode >= 2 && save_mode != 3, nullptr,
                          trusted_sender);
}

bool destination_refused(const ServiceConfig& settings, std::string_view fdir,
                         std::string_view fname) {
  return plan_destination(settings, fdir, fname, false, nullptr) != DestinationFault::kNone;
}

}  // namespace norrel
