#include "core/reload.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "core/health.h"
#include "core/live_settings.h"
#include "core/log.h"
#include "core/trust.h"
#include "platform/ini.h"

namespace norrel {
namespace {

constexpr char kOp[] = "(reload_settings)";

// Why the file cannot serve a reload, or empty.
std::string file_problem(const char* path) {
  IniFileInfo info = ini_inspect(path, kConfigSection);
  if (!info.exists) return "is missing";
  if (!info.problem.empty()) return "not read (" + info.problem + ")";
  if (!info.has_section) return std::string("has no [") + kConfigSection + "] section";
  // A key may hide in a line the reader skips.
  if (!info.long_lines.empty())
    return "line " + std::to_string(info.long_lines.front()) + " is longer than " +
           std::to_string(kIniLineMax) + " characters";
  return {};
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& i : items) out += (out.empty() ? "" : ", ") + i;
  return out;
}

const IntKeyBounds& bounds_of(std::string_view key) {
  for (const IntKeyBounds& b : kIntKeys)
    if (key == b.key) return b;
  return kIntKeys[0];  // never: every live integer key has bounds
}

class Reload {
 public:
  Reload(Station& station, ReloadReport& report)
      : running_(station.settings()), next_(*station.live().get()), report_(report) {}

  void list(const char* key, const char* def, std::string ReloadableSettings::*text,
            TrustList ReloadableSettings::*parsed) {
    std::string value = ini_read(running_.config_path, kConfigSection, key).value_or(def);
    const std::string& now = next_.*text;
    if (value == now) return;
    std::vector<std::string> bad;
    TrustList list = TrustList::Parse(value, &bad);
    if (!bad.empty()) {
      log_write(kLogWarning,
                "%s=%s holds what is no IPv4 address or CIDR block (%s): \"%s\" kept %s", key,
                value.c_str(), joined(bad).c_str(), now.c_str(), kOp);
      report_.refused.emplace_back(key);
      return;
    }
    log_write(kLogInfo, "%s changed from \"%s\" to \"%s\" %s", key, now.c_str(), value.c_str(),
              kOp);
    next_.*text = value;
    next_.*parsed = std::move(list);
    report_.applied.emplace_back(key);
  }

  void number(const char* key, int32_t ReloadableSettings::*field) {
    int32_t value = 0;
    std::string why;
    int32_t now = next_.*field;
    if (!read_int_key(running_, bounds_of(key), &value, &why)) {
      log_write(kLogWarning, "%s: %d kept %s", why.c_str(), static_cast<int>(now), kOp);
      report_.refused.emplace_back(key);
      return;
    }
    if (value == now) return;
    log_write(kLogInfo, "%s changed from %d to %d %s", key, static_cast<int>(now),
              static_cast<int>(value), kOp);
    next_.*field = value;
    report_.applied.emplace_back(key);
  }

  const ReloadableSettings& next() const { return next_; }

 private:
  const ServiceConfig& running_;
  ReloadableSettings next_;
  ReloadReport& report_;
};

// Keys that only a start reads: named when the file now says otherwise.
void note_restart_keys(const Station& station, const char* command_line, ReloadReport* report) {
  const ServiceConfig& running = station.settings();
  ServiceConfig fresh{};
  std::memcpy(fresh.program_dir, running.program_dir, sizeof fresh.program_dir);
  std::memcpy(fresh.config_path, running.config_path, sizeof fresh.config_path);
  read_config(&fresh, command_line);
  auto changed = [&](const char* key, const std::string& was, const std::string& now) {
    if (was == now) return;
    log_write(kLogWarning,
              "%s changed from \"%s\" to \"%s\" in %s: takes effect at the next start %s", key,
              was.c_str(), now.c_str(), running.config_path, kOp);
    report->at_next_start.emplace_back(key);
  };
  changed("LogDir", running.LogDir, fresh.LogDir);
  changed("HomeDir", running.HomeDir, fresh.HomeDir);
  changed("RootDir", running.RootDir, fresh.RootDir);
  // The built-in one may have been replaced at start by a private folder.
  if (!(running.temp_dir_builtin && fresh.temp_dir_builtin))
    changed("TempDir", running.TempDir, fresh.TempDir);
  changed("FecDir", running.FecDir, fresh.FecDir);
  struct {
    const char* key;
    int32_t ServiceConfig::*field;
  } numbers[] = {{"WebServerActivate", &ServiceConfig::WebServerActivate},
                 {"WebServerPort", &ServiceConfig::WebServerPort},
                 {"SetMCReuse", &ServiceConfig::SetMCReuse},
                 {"RcvBufSize", &ServiceConfig::RcvBufSize},
                 {"MaxWorkers", &ServiceConfig::MaxWorkers},
                 {"MaxWorkersPerSender", &ServiceConfig::MaxWorkersPerSender},
                 {"MaxRepairs", &ServiceConfig::MaxRepairs},
                 {"UdpGro", &ServiceConfig::UdpGro},
                 {"ReceiveMapped", &ServiceConfig::ReceiveMapped}};
  for (const auto& n : numbers)
    changed(n.key, std::to_string(running.*n.field), std::to_string(fresh.*n.field));
  // The window's Apply writes it; the channel in use is what counts.
  changed("ListenIP", station.channel().listen_ip(),
          config_read_text(fresh, "ListenIP", "0.0.0.0", sizeof fresh.channel.ListenIP));
}

}  // namespace

ReloadReport reload_settings(Station& station, const char* command_line) {
  ReloadReport report;
  const char* path = station.settings().config_path;
  std::string problem = file_problem(path);
  if (!problem.empty()) {
    log_write(kLogErr, "settings file %s %s: running values kept %s", path, problem.c_str(), kOp);
    return report;
  }
  report.file_read = true;
  Reload r(station, report);
  r.list("TrustedSenders", "", &ReloadableSettings::TrustedSenders, &ReloadableSettings::trusted);
  r.list("StatusAllowFrom", kStatusAllowFromDefault, &ReloadableSettings::StatusAllowFrom,
         &ReloadableSettings::status_allowed);
  r.number("MinFreeMB", &ReloadableSettings::MinFreeMB);
  r.number("TempMaxAgeDays", &ReloadableSettings::TempMaxAgeDays);
  r.number("AlarmSilenceMinutes", &ReloadableSettings::AlarmSilenceMinutes);
  if (!report.applied.empty()) {
    const ReloadableSettings& next = r.next();
    if (Health* health = station.health())
      health->set_alarm_thresholds(
          next.AlarmSilenceMinutes,
          next.MinFreeMB > 0 ? static_cast<uint64_t>(next.MinFreeMB) << 20 : 0);
    station.live().set(next);
  }
  note_restart_keys(station, command_line, &report);
  if (report.applied.empty() && report.refused.empty() && report.at_next_start.empty())
    log_write(kLogInfo, "settings file %s read again: nothing changed %s", path, kOp);
  return report;
}

}  // namespace norrel
