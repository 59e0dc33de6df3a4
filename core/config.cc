#include "core/config.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/service.h"
#include "core/text.h"
#include "platform/ini.h"
#include "platform/process.h"

namespace norrel {

ServiceConfig g_config;

namespace {

bool g_temp_dir_builtin = false;  // neither the file nor -tempdir named one

std::mutex& listen_mutex() {
  static auto* m = new std::mutex;
  return *m;
}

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

template <size_t N>
void read_dir(char (&area)[N], const char* key, const std::string& def) {
  copy_text(area, config_read_text(key, def.c_str(), N));
}

int32_t read_int(const char* key, int32_t def) {
  long v = ini_read_int(config_path, kConfigSection, key, def);
  if (v > INT32_MAX) v = INT32_MAX;
  if (v < INT32_MIN) v = INT32_MIN;
  return static_cast<int32_t>(v);
}

}  // namespace

void config_set_defaults() {
  std::memset(&g_config, 0, sizeof g_config);
  std::string pd = program_dir;
  copy_text(g_config.LogDir, pd + "log/");
  copy_text(g_config.HomeDir, pd);
  copy_text(g_config.TempDir, system_temp_dir());
  copy_text(g_config.FecDir, pd + "fec/");
  g_config.WebServerActivate = 1;
  g_config.WebServerPort = 80;
  g_config.SetMCReuse = 0;
  g_config.MCLeaveTimeout = 6;
  g_config.RcvBufSize = 128000;
  g_config.MaxWorkers = 128;
  g_config.MaxRepairs = 8;
  copy_text(g_config.channel.ListenIP, "0.0.0.0");
  copy_text(g_config.channel.ChannelIP, kControlGroup);
  copy_text(g_config.channel.ChannelPort, kControlPort);
}

bool web_mode_enabled() { return g_config.WebServerActivate > 0; }

void expand_exepath(char* dir, size_t area) {
  static constexpr char kToken[] = "%EXEPATH%";
  char* at = std::strstr(dir, kToken);
  if (!at) return;
  std::string out(dir, static_cast<size_t>(at - dir));
  out += program_dir;
  out += at + (sizeof kToken - 1);
  copy_text(dir, area, out);
}

void apply_separator_rule(char* dir, size_t area) {
  size_t n = std::strlen(dir);
  if (n == 0 || dir[n - 1] == '\\' || dir[n - 1] == '/') return;
  if (n + 1 < area) {
    dir[n] = '/';
    dir[n + 1] = '\0';
  } else {
    // No room for the separator: replace the last character rather than let a
    // file name run into the directory name.
    dir[n - 1] = '/';
  }
}

void read_config(const char* command_line) {
  config_set_defaults();
  ServiceConfig& c = g_config;
  std::string pd = program_dir;

  read_dir(c.LogDir, "LogDir", c.LogDir);
  expand_exepath(c.LogDir, sizeof c.LogDir);
  apply_separator_rule(c.LogDir, sizeof c.LogDir);

  read_dir(c.HomeDir, "HomeDir", pd);
  expand_exepath(c.HomeDir, sizeof c.HomeDir);

  read_dir(c.RootDir, "RootDir", "");
  expand_exepath(c.RootDir, sizeof c.RootDir);
  apply_separator_rule(c.RootDir, sizeof c.RootDir);

  read_dir(c.TempDir, "TempDir", system_temp_dir());
  expand_exepath(c.TempDir, sizeof c.TempDir);
  if (c.TempDir[0] == '\0') copy_text(c.TempDir, pd + "tmp/");
  apply_separator_rule(c.TempDir, sizeof c.TempDir);
  g_temp_dir_builtin = !ini_read(config_path, kConfigSection, "TempDir").has_value();
  if (g_temp_dir_builtin) copy_text(c.TempDir, private_temp_dir());

  read_dir(c.FecDir, "FecDir", "");
  expand_exepath(c.FecDir, sizeof c.FecDir);
  if (c.FecDir[0] == '\0') copy_text(c.FecDir, pd + "fec/");
  apply_separator_rule(c.FecDir, sizeof c.FecDir);

  c.WebServerActivate = read_int("WebServerActivate", 1);
  c.WebServerPort = read_int("WebServerPort", 80);
  c.SetMCReuse = read_int("SetMCReuse", 0);

  read_dir(c.TrustedSenders, "TrustedSenders", "");
  c.RcvBufSize = read_int("RcvBufSize", 128000);
  if (c.RcvBufSize <= 0) c.RcvBufSize = 128000;
  c.MaxWorkers = read_int("MaxWorkers", 128);
  if (c.MaxWorkers <= 0) c.MaxWorkers = 128;
  c.MaxRepairs = read_int("MaxRepairs", 8);
  if (c.MaxRepairs <= 0) c.MaxRepairs = 8;

  parse_command_line(command_line ? command_line : "");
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

void parse_command_line(const char* command_line) {
  std::vector<std::string> words;
  split_command_words(command_line ? command_line : "", &words);
  ServiceConfig& c = g_config;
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
        if (!tok.empty()) copy_text(dir, 256, tok);
        if (!tok.empty() && dir == c.TempDir) g_temp_dir_builtin = false;
      }
    }
  }
}

bool temp_dir_is_builtin() { return g_temp_dir_builtin; }

std::string private_temp_dir() {
  return system_temp_dir() + "norreld-" + std::to_string(geteuid()) + "/";
}

bool temp_dir_leaves_room(const char* temp_dir) {
  return std::strlen(temp_dir) + kLongestTempName < sizeof g_config.TempDir;
}

std::string listen_ip() {
  std::lock_guard<std::mutex> lock(listen_mutex());
  return g_config.channel.ListenIP;
}

void set_listen_ip(std::string_view ip) {
  std::lock_guard<std::mutex> lock(listen_mutex());
  copy_text(g_config.channel.ListenIP, ip);
}

std::string config_read_text(const char* key, const char* def, size_t area) {
  return ini_read_text(config_path, kConfigSection, key, def ? def : "", area);
}

bool config_write_text(const char* key, const char* value) {
  return ini_write_text(config_path, kConfigSection, key, value ? value : "");
}

}  // namespace norrel
