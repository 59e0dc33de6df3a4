// What a health snapshot looks like outside: Prometheus text exposition
// format 0.0.4 (/metrics, norreld.prom), the JSON of /status.json, and the
// one-line service status.
//
// Thread contract: plain functions of their arguments; write_status_files
// may run beside readers of the files (they see the old or the new file).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/health.h"

namespace norrel {

inline constexpr char kPrometheusContentType[] = "text/plain; version=0.0.4; charset=utf-8";

std::string format_prometheus(const HealthSnapshot& s);
// ledger_limit: the newest entries of the 24-hour ledger view that go in
// ("ledger_total" counts them all); a page that shows a few hundred need not
// fetch megabytes every refresh.
std::string format_status_json(const HealthSnapshot& s, size_t ledger_limit = SIZE_MAX);
// "N receptions open, M files today".
std::string format_service_status(const HealthSnapshot& s);

// A JSON string literal, quotes included: control characters escaped, bytes
// that are no valid UTF-8 replaced by U+FFFD.
std::string json_string(std::string_view text);
// A label value of the text format, without its quotes: "\\", "\"" and "\n"
// escaped, other control characters written as the log writes them ("\x1b"),
// bytes that are no valid UTF-8 replaced by U+FFFD.
std::string prometheus_label_value(std::string_view text);

// Writes "<dir>norreld.prom" and "<dir>status.json", each through a
// temporary file in dir and a rename, so a reader never sees half a file.
// False (with the reason in *error, if given) when either failed.
bool write_status_files(const std::string& dir, const HealthSnapshot& s,
                        std::string* error = nullptr);

}  // namespace norrel
