#include "core/config.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "core/log.h"
#include "core/text.h"
#include "core/trust.h"
#include "platform/ini.h"
#include "platform/interfaces.h"
#include "platform/process.h"

namespace norrel {

namespace {

// Decimal number at the start of text: blanks skipped, optional sign, digits.
// Returns false when no digit follows. Clamped to the int32 range.
bool leading_int(std::string_view s, int32_t* out) {
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  long long v = 0;
  for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
    v = v * 10 + (s[i] - '0');
    if (v > 0x80000000LL) v = 0x80000000LL;
  }
  if (neg) v = -v;
  if (v > INT32_MAX) v = INT32_MAX;
  *out = static_cast<int32_t>(v);
  return true;
}

// First blank-free token of a word, after leading white space.
std::string_view first_token(std::string_view w) {
  size_t b = 0;
  while (b < w.size() && std::isspace(static_cast<unsigned char>(w[b]))) ++b;
  size_t e = b;
  while (e < w.size() && !std::isspace(static_cast<unsigned char>(w[e]))) ++e;
  return w.substr(b, e - b);
}

// Characters a directory must leave for the longest name appended to it: the
// day file to LogDir (a temporary companion to TempDir: kLongestTempName).
constexpr size_t kDirArea = 255;
constexpr size_t kLogNameRoom = 13;
// A directory setting is read whole, so that one that is too long can be
// refused rather than cut into another directory.
constexpr size_t kRawValueMax = 1 << 16;

int32_t read_int(const ServiceConfig& c, const char* key, int32_t def) {
  long v = ini_read_int(c.config_path, kConfigSection, key, def);
  if (v > INT32_MAX) v = INT32_MAX;
  if (v < INT32_MIN) v = INT32_MIN;
  return static_cast<int32_t>(v);
}

void note(std::vector<ConfigNote>* notes, int priority, std::string text) {
  if (notes) notes->push_back({priority, std::move(text)});
}

// A value for a note: long ones are shortened (the log escapes the rest).
std::string shown(std::string_view v) {
  if (v.size() <= 80) return std::string(v);
  return std::string(v.substr(0, 77)) + "...";
}

std::string with_separator(std::string v) {
  if (!v.empty() && v.back() != '\\' && v.back() != '/') v += '/';
  return v;
}

// Stores value in area when it leaves `room` characters; otherwise stores
// fallback and says so.
// Returns false when the fallback was stored.
template <size_t N>
bool set_dir(char (&area)[N], const char* what, const std::string& value,
             const std::string& fallback, size_t room, std::vector<ConfigNote>* notes) {
  static_assert(N == kDirArea + 1);
  if (value.size() + room <= kDirArea) {
    copy_text(area, value);
    return true;
  }
  note(notes, kLogErr,
       std::string(what) + "=" + shown(value) + " is longer than " +
           std::to_string(kDirArea - room) + " characters: " + fallback + " used");
  copy_text(area, fallback);
  return false;
}

std::string raw_text(const ServiceConfig& c, const char* key, const std::string& def) {
  return config_read_text(c, key, def.c_str(), kRawValueMax);
}

int32_t* int_field(ServiceConfig& c, std::string_view key) {
  if (key == "WebServerPort") return &c.WebServerPort;
  if (key == "RcvBufSize") return &c.RcvBufSize;
  if (key == "MaxWorkers") return &c.MaxWorkers;
  if (key == "MaxWorkersPerSender") return &c.MaxWorkersPerSender;
  if (key == "MaxRepairs") return &c.MaxRepairs;
  if (key == "MinFreeMB") return &c.MinFreeMB;
  if (key == "TempMaxAgeDays") return &c.TempMaxAgeDays;
  if (key == "AlarmSilenceMinutes") return &c.AlarmSilenceMinutes;
  if (key == "UdpGro") return &c.UdpGro;
  if (key == "ReceiveMapped") return &c.ReceiveMapped;
  return nullptr;
}

// Every key this program reads from the file; others are reported.
constexpr std::string_view kKnownKeys[] = {"LogDir",
                                           "HomeDir",
                                           "RootDir",
                                           "TempDir",
                                           "FecDir",
                                           "WebServerActivate",
                                           "WebServerPort",
                                           "SetMCReuse",
                                           "ListenIP",
                                           "ChannelIP",
                                           "ChannelPort",
                                           "TrustedSenders",
                                           "RcvBufSize",
                                           "MaxWorkers",
                                           "MaxWorkersPerSender",
                                           "MaxRepairs",
                                           "MinFreeMB",
                                           "TempMaxAgeDays",
                                           "AlarmSilenceMinutes",
                                           "StatusAllowFrom",
                                           "UdpGro",
                                           "ReceiveMapped",
                                           "AcceptFrom"};

bool known_key(std::string_view key) {
  for (std::string_view k : kKnownKeys)
    if (k.size() == key.size() && std::equal(k.begin(), k.end(), key.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        }))
      return true;
  return false;
}

// What a settings file that exists but cannot serve makes of the start.
void inspect_file(const char* config_path, std::vector<ConfigNote>* notes) {
  IniFileInfo info = ini_inspect(config_path, kConfigSection);
  if (!info.exists) return;
  if (!info.problem.empty()) {
    note(notes, kLogErr,
         std::string("settings file ") + config_path + " not read (" + info.problem +
             "): built-in defaults used");
    return;
  }
  if (!info.has_section) {
    note(notes, kLogWarning,
         std::string("settings file ") + config_path + " has no [" + kConfigSection +
             "] section: built-in defaults used");
    return;
  }
  for (int line : info.long_lines)
    note(notes, kLogErr,
         std::string("settings file ") + config_path + ": line " + std::to_string(line) +
             " is longer than " + std::to_string(kIniLineMax) + " characters and is ignored");
  int reported = 0;
  for (const IniKeyLine& k : info.keys) {
    if (known_key(k.key)) continue;
    if (++reported > 10) break;  // a file of garbage is named once per key, not a page long
    note(notes, kLogWarning,
         std::string("settings file ") + config_path + ": unknown key " + shown(k.key) + " (line " +
             std::to_string(k.line) + ") ignored");
  }
}

void read_int_keys(ServiceConfig& c, std::vector<ConfigNote>* notes) {
  for (const IntKeyBounds& b : kIntKeys) {
    int32_t* field = int_field(c, b.key);
    *field = b.def;
    std::optional<std::string> raw = ini_read(c.config_path, kConfigSection, b.key);
    if (!raw) continue;
    int32_t v;
    if (!leading_int(*raw, &v)) {
      note(notes, kLogWarning,
           std::string(b.key) + "=" + shown(*raw) + " is not a number: " + std::to_string(b.def) +
               " used");
      continue;
    }
    *field = v;
  }
}

// Out-of-bounds values: a port outside its range falls back to the default,
// sizes and counts are held at the nearest bound. MinFreeMB below it gets the
// default: held at 0 it would turn the disk guard off.
void bound_int_keys(ServiceConfig& c, std::vector<ConfigNote>* notes) {
  for (const IntKeyBounds& b : kIntKeys) {
    int32_t* field = int_field(c, b.key);
    if (*field >= b.min && *field <= b.max) continue;
    const std::string_view key = b.key;
    int32_t used = key == "WebServerPort" || (key == "MinFreeMB" && *field < b.min) ? b.def
                   : *field < b.min                                                 ? b.min
                                                                                    : b.max;
    note(notes, kLogWarning,
         std::string(b.key) + "=" + std::to_string(*field) + " is outside " +
             std::to_string(b.min) + ".." + std::to_string(b.max) + ": " + std::to_string(used) +
             " used");
    *field = used;
  }
}

// Entries of an address list that are not used, each named once.
void note_address_list(const char* key, std::string_view text, std::vector<ConfigNote>* notes) {
  std::vector<std::string> bad;
  (void)TrustList::Parse(text, &bad);
  for (const std::string& entry : bad)
    note(notes, kLogWarning,
         std::string(key) + " entry " + shown(entry) +
             " is no IPv4 address or CIDR block (a.b.c.d or a.b.c.d/n, no leading zeros): "
             "ignored");
}

}  // namespace

bool read_int_key(const ServiceConfig& c, const IntKeyBounds& key, int32_t* value,
                  std::string* why) {
  std::optional<std::string> raw = ini_read(c.config_path, kConfigSection, key.key);
  int32_t v = key.def;
  if (raw && !leading_int(*raw, &v)) {
    *why = std::string(key.key) + "=" + shown(*raw) + " is not a number";
    return false;
  }
  if (v < key.min || v > key.max) {
    *why = std::string(key.key) + "=" + std::to_string(v) + " is outside " +
           std::to_string(key.min) + ".." + std::to_string(key.max);
    return false;
  }
  *value = v;
  return true;
}

void set_program_path(ServiceConfig* c, const char* exe_path) {
  std::string p = exe_path ? exe_path : "";
  size_t cut = p.rfind('\\');
  if (cut == std::string::npos) cut = p.rfind('/');
  copy_text(c->program_dir, cut == std::string::npos ? std::string() : p.substr(0, cut + 1));
  copy_text(c->config_path, std::string(c->program_dir) + "norreld.conf");
}

void config_set_defaults(ServiceConfig* out) {
  ServiceConfig& c = *out;
  const std::string pd = c.program_dir;
  const std::string path = c.config_path;
  std::memset(&c, 0, sizeof c);
  copy_text(c.program_dir, pd);
  copy_text(c.config_path, path);
  copy_text(c.LogDir, pd + "log/");
  copy_text(c.HomeDir, pd);
  copy_text(c.TempDir, system_temp_dir());
  copy_text(c.FecDir, pd + "fec/");
  c.WebServerActivate = 1;
  c.WebServerPort = 80;
  c.SetMCReuse = 0;
  c.MCLeaveTimeout = 6;
  for (const IntKeyBounds& b : kIntKeys) *int_field(c, b.key) = b.def;
  copy_text(c.StatusAllowFrom, kStatusAllowFromDefault);
  copy_text(c.channel.ListenIP, "0.0.0.0");
  copy_text(c.channel.ChannelIP, kControlGroup);
  copy_text(c.channel.ChannelPort, kControlPort);
}

bool web_mode_enabled(const ServiceConfig& c) { return c.WebServerActivate > 0; }

std::string expand_exepath(std::string dir, std::string_view program_dir) {
  static constexpr std::string_view kToken = "%EXEPATH%";
  size_t at = dir.find(kToken);
  if (at != std::string::npos) dir.replace(at, kToken.size(), program_dir);
  return dir;
}

void read_config(ServiceConfig* out, const char* command_line, std::vector<ConfigNote>* notes) {
  config_set_defaults(out);
  ServiceConfig& c = *out;
  const std::string pd = c.program_dir;
  inspect_file(c.config_path, notes);

  set_dir(c.LogDir, "LogDir",
          with_separator(expand_exepath(raw_text(c, "LogDir", pd + "log/"), pd)), pd + "log/",
          kLogNameRoom, notes);
  set_dir(c.HomeDir, "HomeDir", expand_exepath(raw_text(c, "HomeDir", pd), pd), pd, 0, notes);
  set_dir(c.RootDir, "RootDir", with_separator(expand_exepath(raw_text(c, "RootDir", ""), pd)), "",
          0, notes);
  // Without a TempDir of its own the station uses a private folder, not the
  // shared temporary directory; so it does when the one named is refused.
  c.temp_dir_builtin = !ini_read(c.config_path, kConfigSection, "TempDir").has_value();
  if (c.temp_dir_builtin) {
    copy_text(c.TempDir, private_temp_dir());
  } else {
    std::string temp = expand_exepath(raw_text(c, "TempDir", ""), pd);
    if (temp.empty()) temp = pd + "tmp/";
    c.temp_dir_builtin = !set_dir(c.TempDir, "TempDir", with_separator(temp), private_temp_dir(),
                                  kLongestTempName, notes);
  }
  std::string fec = expand_exepath(raw_text(c, "FecDir", ""), pd);
  if (fec.empty()) fec = pd + "fec/";
  set_dir(c.FecDir, "FecDir", with_separator(fec), pd + "fec/", 0, notes);

  c.WebServerActivate = read_int(c, "WebServerActivate", 1);
  c.SetMCReuse = read_int(c, "SetMCReuse", 0);
  read_int_keys(c, notes);

  // The area holds any line the reader takes, so the list is never cut into
  // one that trusts another host.
  static_assert(sizeof c.TrustedSenders >= kIniLineMax);
  copy_text(c.TrustedSenders, raw_text(c, "TrustedSenders", ""));
  static_assert(sizeof c.StatusAllowFrom >= kIniLineMax);
  copy_text(c.StatusAllowFrom, raw_text(c, "StatusAllowFrom", kStatusAllowFromDefault));
  static_assert(sizeof c.AcceptFrom >= kIniLineMax);
  copy_text(c.AcceptFrom, raw_text(c, "AcceptFrom", ""));
  note_address_list("TrustedSenders", c.TrustedSenders, notes);
  note_address_list("StatusAllowFrom", c.StatusAllowFrom, notes);
  note_address_list("AcceptFrom", c.AcceptFrom, notes);
  if (accept_list_set(c.AcceptFrom) && TrustList::Parse(c.AcceptFrom).empty())
    note(notes, kLogErr, "AcceptFrom has no usable entry: no transmission is received");

  parse_command_line(&c, command_line ? command_line : "", notes);
  bound_int_keys(c, notes);
}

void split_command_words(std::string_view text, std::vector<std::string>* words) {
  words->clear();
  std::string cur;
  bool quoting = false;
  bool dead = false;  // after a closing quote: characters belong to no word
  for (char ch : text) {
    if (quoting) {
      if (ch == '"') {
        quoting = false;
        dead = true;
      } else {
        cur += ch;
      }
      continue;
    }
    if (ch == ' ') {
      words->push_back(cur);
      cur.clear();
      dead = false;
    } else if (ch == '"') {
      quoting = true;
      dead = false;
      cur.clear();
    } else if (!dead) {
      cur += ch;
    }
  }
  words->push_back(cur);
}

bool is_switch(std::string_view word, std::string_view name) {
  if (word.empty() || (word[0] != '-' && word[0] != '/')) return false;
  std::string_view rest = word.substr(1);
  if (rest.size() != name.size()) return false;
  for (size_t i = 0; i < rest.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(rest[i])) !=
        std::tolower(static_cast<unsigned char>(name[i])))
      return false;
  return true;
}

InfoSwitch find_info_switch(int argc, const char* const* argv) {
  auto long_form = [](std::string_view w, std::string_view name) {
    return w.size() == name.size() + 2 && w.starts_with("--") && is_switch(w.substr(1), name);
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view w = argv[i] ? argv[i] : "";
    if (is_switch(w, "websport") || is_switch(w, "logdir") || is_switch(w, "tempdir") ||
        is_switch(w, "fecdir")) {
      ++i;
      continue;
    }
    if (long_form(w, "help") || is_switch(w, "help") || is_switch(w, "h") || is_switch(w, "?"))
      return InfoSwitch::kHelp;
    if (long_form(w, "version") || is_switch(w, "version")) return InfoSwitch::kVersion;
  }
  return InfoSwitch::kNone;
}

void parse_command_line(ServiceConfig* out, const char* command_line,
                        std::vector<ConfigNote>* notes) {
  std::vector<std::string> words;
  split_command_words(command_line ? command_line : "", &words);
  ServiceConfig& c = *out;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (is_switch(w, "nowebs")) {
      c.WebServerActivate = 0;
    } else if (is_switch(w, "mcreuseaddr")) {
      c.SetMCReuse = 1;
    } else if (is_switch(w, "websport")) {
      if (i + 1 < words.size()) {
        int32_t v;
        if (leading_int(words[++i], &v)) c.WebServerPort = v;
      }
    } else {
      char* dir = is_switch(w, "logdir")    ? c.LogDir
                  : is_switch(w, "tempdir") ? c.TempDir
                  : is_switch(w, "fecdir")  ? c.FecDir
                                            : nullptr;
      if (dir && i + 1 < words.size()) {
        std::string_view tok = first_token(words[++i]);
        // As typed, but never cut into another directory.
        if (tok.size() > kDirArea)
          note(notes, kLogErr,
               "switch " + w + " " + shown(tok) + " is longer than " + std::to_string(kDirArea) +
                   " characters: " + dir + " kept");
        else if (!tok.empty() && copy_text(dir, kDirArea + 1, tok) && dir == c.TempDir)
          c.temp_dir_builtin = false;
      }
    }
  }
}

bool accept_list_set(std::string_view text) {
  return text.find_first_not_of(" \t,") != std::string_view::npos;
}

ListenIpKind classify_listen_ip(std::string_view ip) {
  std::string text(ip);
  in_addr a{};
  if (text.empty() || inet_pton(AF_INET, text.c_str(), &a) != 1) return ListenIpKind::kNotAnAddress;
  if (a.s_addr == htonl(INADDR_ANY)) return ListenIpKind::kWildcard;
  return interface_index_of(a.s_addr) != 0 ? ListenIpKind::kLocal : ListenIpKind::kNotLocal;
}

std::string private_temp_dir() {
  return system_temp_dir() + "norreld-" + std::to_string(geteuid()) + "/";
}

bool temp_dir_leaves_room(const char* temp_dir) {
  return std::strlen(temp_dir) + kLongestTempName < sizeof(ServiceConfig::TempDir);
}

std::string config_read_text(const ServiceConfig& c, const char* key, const char* def,
                             size_t area) {
  return ini_read_text(c.config_path, kConfigSection, key, def ? def : "", area);
}

bool config_write_text(const ServiceConfig& c, const char* key, const char* value) {
  return ini_write_text(c.config_path, kConfigSection, key, value ? value : "");
}

}  // namespace norrel
