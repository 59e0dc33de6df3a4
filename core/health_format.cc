#include "core/health_format.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/ledger.h"
#include "core/text.h"

namespace norrel {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD
constexpr char kHex[] = "0123456789abcdef";

// Walks text as UTF-8: ascii(c) for bytes below 0x80, control(cp) for C1
// controls (U+0080-U+009F), bytes(p, n) for other valid sequences, invalid()
// for a byte that starts no valid sequence.
template <class Ascii, class Control, class Bytes, class Invalid>
void walk_utf8(std::string_view s, Ascii ascii, Control control, Bytes bytes, Invalid invalid) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ascii(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t n = utf8_sequence_length(s, i);
    if (n == 0) {
      invalid();
      ++i;
    } else if (n == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      control(static_cast<unsigned char>(s[i + 1]));
      i += 2;
    } else {
      bytes(s.data() + i, n);
      i += n;
    }
  }
}

std::string u64(uint64_t v) { return std::to_string(v); }

std::string seconds_text(int64_t ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld.%03lld", static_cast<long long>(ms / 1000),
                static_cast<long long>(ms % 1000 < 0 ? -(ms % 1000) : ms % 1000));
  return buf;
}

std::string rate_text(double v) {
  if (!std::isfinite(v) || v < 0) v = 0;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// --- Prometheus ---

class Prom {
 public:
  // A family: # HELP and # TYPE once, then its samples.
  void family(const char* name, const char* type, const char* help) {
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    out_ += help;  // our own texts: no backslash, no line feed
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
    name_ = name;
  }
  using Labels = std::vector<std::pair<const char*, std::string>>;
  void sample(const Labels& labels, const std::string& value) {
    out_ += name_;
    if (!labels.empty()) {
      out_ += '{';
      bool first = true;
      for (const auto& [k, v] : labels) {
        if (!first) out_ += ',';
        first = false;
        out_ += k;
        out_ += "=\"";
        out_ += prometheus_label_value(v);
        out_ += '"';
      }
      out_ += '}';
    }
    out_ += ' ';
    out_ += value;
    out_ += '\n';
  }
  void sample(const std::string& value) { sample({}, value); }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
  const char* name_ = "";
};

struct ChannelFamily {
  const char* name;
  const char* type;
  const char* help;
  uint64_t ChannelStats::*field;
};

const ChannelFamily kChannelFamilies[] = {
    {"norreld_channel_datagrams_total", "counter", "Datagrams received on a data channel.",
     &ChannelStats::datagrams},
    {"norreld_channel_received_bytes_total", "counter",
     "Bytes of the datagrams received on a data channel.", &ChannelStats::bytes},
    {"norreld_channel_header_packets_total", "counter",
     "Header packets received on a data channel.", &ChannelStats::header_packets},
    {"norreld_channel_dropped_packets_total", "counter",
     "Data packets of a data channel dropped as malformed or out of their file's bounds.",
     &ChannelStats::dropped_packets},
    {"norreld_channel_kernel_dropped_datagrams_total", "counter",
     "Datagrams of a data channel dropped by the kernel (receive buffer full).",
     &ChannelStats::kernel_drops},
    {"norreld_channel_early_packets_held_total", "counter",
     "Data packets of a data channel that came before their header and were held for it.",
     &ChannelStats::early_held},
    {"norreld_channel_early_packets_stored_total", "counter",
     "Held data packets of a data channel stored when their header came.",
     &ChannelStats::early_stored},
    {"norreld_channel_early_packets_dropped_total", "counter",
     "Held data packets of a data channel dropped: no header within the hold time, or room "
     "needed for newer ones.",
     &ChannelStats::early_dropped},
    {"norreld_channel_receive_buffer_bytes", "gauge",
     "Receive buffer the kernel granted to a data channel's socket.",
     &ChannelStats::receive_buffer_bytes},
};

const ChannelFamily kTotalFamilies[] = {
    {"norreld_datagrams_total", "counter", "Datagrams received on all data channels.",
     &ChannelStats::datagrams},
    {"norreld_received_bytes_total", "counter",
     "Bytes of the datagrams received on all data channels.", &ChannelStats::bytes},
    {"norreld_header_packets_total", "counter", "Header packets received on all data channels.",
     &ChannelStats::header_packets},
    {"norreld_dropped_packets_total", "counter",
     "Data packets dropped as malformed or out of their file's bounds, all data channels.",
     &ChannelStats::dropped_packets},
    {"norreld_kernel_dropped_datagrams_total", "counter",
     "Datagrams dropped by the kernel on all data channels (receive buffer full).",
     &ChannelStats::kernel_drops},
    {"norreld_early_packets_held_total", "counter",
     "Data packets that came before their header and were held for it, all data channels.",
     &ChannelStats::early_held},
    {"norreld_early_packets_stored_total", "counter",
     "Held data packets stored when their header came, all data channels.",
     &ChannelStats::early_stored},
    {"norreld_early_packets_dropped_total", "counter",
     "Held data packets dropped (no header within the hold time, or room needed for newer "
     "ones), all data channels.",
     &ChannelStats::early_dropped},
    {"norreld_receive_buffer_bytes", "gauge",
     "Receive buffers granted to the sockets of the live data channels.",
     &ChannelStats::receive_buffer_bytes},
};

// The outcomes that end a file's journey ("kept" waits for a later pass).
const FileOutcome kFinalOutcomes[] = {FileOutcome::kDelivered, FileOutcome::kRepaired,
                                      FileOutcome::kWithErrors, FileOutcome::kDeleted};

const char* const kAlarmKinds[] = {"control_silent", "kernel_drops",         "low_space",
                                   "repair_failed",  "delivered_incomplete", "file_missed"};

// --- JSON ---

class Json {
 public:
  Json& raw(std::string_view s) {
    out_ += s;
    return *this;
  }
  // "key": (with a comma before every member but the first of its object)
  Json& key(const char* k) {
    comma();
    out_ += '"';
    out_ += k;
    out_ += "\":";
    fresh_ = false;
    return *this;
  }
  Json& open(char c) {
    out_ += c;
    fresh_ = true;
    return *this;
  }
  Json& close(char c) {
    out_ += c;
    fresh_ = false;
    return *this;
  }
  // An element of an array.
  Json& element() {
    comma();
    fresh_ = false;
    return *this;
  }
  Json& str(std::string_view s) { return raw(json_string(s)); }
  Json& num(uint64_t v) { return raw(u64(v)); }
  Json& num(int64_t v) { return raw(std::to_string(v)); }
  Json& num(uint32_t v) { return raw(std::to_string(v)); }
  std::string take() { return std::move(out_); }

  Json& member(const char* k, uint64_t v) { return key(k).num(v); }
  Json& member(const char* k, int64_t v) { return key(k).num(v); }
  Json& member(const char* k, uint32_t v) { return key(k).num(v); }
  Json& member(const char* k, std::string_view v) { return key(k).str(v); }
  Json& member(const char* k, const char* v) { return key(k).str(v); }

 private:
  void comma() {
    if (!fresh_) out_ += ',';
  }
  std::string out_;
  bool fresh_ = true;
};

void json_channel(Json& j, const ChannelStats& c) {
  j.open('{')
      .member("channel", c.channel)
      .member("receivers", c.receivers)
      .member("datagrams", c.datagrams)
      .member("bytes", c.bytes)
      .member("header_packets", c.header_packets)
      .member("dropped_packets", c.dropped_packets)
      .member("kernel_drops", c.kernel_drops)
      .member("early_packets_held", c.early_held)
      .member("early_packets_stored", c.early_stored)
      .member("early_packets_dropped", c.early_dropped)
      .member("receive_buffer_bytes", c.receive_buffer_bytes)
      .member("headers_ignored_no_slot", c.headers_no_slot)
      .member("passes_skipped", c.passes_skipped)
      .close('}');
}

void json_pass(Json& j, const PassRecord& r) {
  j.open('{')
      .member("time_ms", r.time_ms)
      .member("time", utc_time_text(r.time_ms))
      .member("channel", channel_text(r.channel))
      .member("sender", ipv4_host_text(r.sender))
      .member("id", r.id)
      .member("name", r.name)
      .member("destination", r.destination)
      .member("size", r.size)
      .member("outcome", outcome_name(r.outcome))
      .member("reason", reason_name(r.reason))
      .member("packets_expected", r.packets_expected)
      .member("packets_received", r.packets_received)
      .member("packets_lost", r.packets_lost)
      .member("packets_rebuilt", r.packets_rebuilt)
      .member("pass", r.pass)
      .close('}');
}

void json_dir(Json& j, const char* key, const DirSpace& d) {
  j.key(key).open('{').member("path", d.path).key("free_bytes");
  if (d.free_bytes < 0)
    j.raw("null");
  else
    j.num(static_cast<int64_t>(d.free_bytes));
  j.close('}');
}

void json_files(Json& j, const HealthSnapshot& s) {
  j.key("files").open('{');
  for (int o = 0; o < kFileOutcomeCount; ++o)
    j.member(outcome_name(static_cast<FileOutcome>(o)), s.files[o]);
  j.key("deleted_by_reason").open('{');
  for (int r = 1; r < kDeleteReasonCount; ++r)
    j.member(reason_name(static_cast<DeleteReason>(r)), s.deleted[r]);
  j.close('}').member("today", s.files_today);
  j.key("distinct").open('{');
  for (FileOutcome o : kFinalOutcomes) j.member(outcome_name(o), s.distinct[static_cast<int>(o)]);
  j.close('}').member("waiting", uint64_t(s.waiting.size())).close('}');
  j.key("headers_ignored").open('{').member("no_slot", s.total.headers_no_slot).close('}');
  j.key("passes_skipped").open('{').member("already_delivered", s.total.passes_skipped).close('}');
  j.key("waiting").open('[');
  for (const WaitingView& w : s.waiting)
    j.element()
        .open('{')
        .member("id", w.id)
        .member("name", w.name)
        .member("destination", w.destination)
        .member("size", w.size)
        .member("since_ms", w.since_ms)
        .member("last_ms", w.last_ms)
        .member("passes", w.passes)
        .member("packets_lost", w.packets_lost)
        .close('}');
  j.close(']');
}

void json_control(Json& j, const HealthSnapshot& s) {
  j.key("control").open('{').member("last_message_ms", s.last_control_ms);
  j.key("messages").open('{');
  for (int t = 0; t < kControlTypeCount; ++t) {
    j.key(control_type_name(static_cast<ControlType>(t))).open('{');
    for (int r = 0; r < kControlResultCount; ++r)
      j.member(control_result_name(static_cast<ControlResult>(r)), s.control[t][r]);
    j.close('}');
  }
  j.close('}').close('}');
}

void json_receptions(Json& j, const HealthSnapshot& s) {
  j.key("receptions").open('[');
  for (const ReceptionView& r : s.receptions)
    j.element()
        .open('{')
        .member("name", r.name)
        .member("sender", ipv4_host_text(r.sender))
        .member("channel", channel_text(r.channel))
        .member("id", r.id)
        .member("bytes", r.bytes)
        .member("size", r.size)
        .key("rate_bytes_per_second")
        .raw(rate_text(r.rate_bytes_per_second))
        .member("opened_ms", r.opened_ms)
        .close('}');
  j.close(']');
}

void json_throughput(Json& j, const HealthSnapshot& s) {
  j.key("throughput").open('[');
  for (size_t i = 0; i < s.throughput.size(); ++i) {
    const ThroughputSample& t = s.throughput[i];
    double rate = 0;
    if (i > 0 && t.time_ms > s.throughput[i - 1].time_ms && t.bytes >= s.throughput[i - 1].bytes)
      rate = static_cast<double>(t.bytes - s.throughput[i - 1].bytes) * 1000.0 /
             static_cast<double>(t.time_ms - s.throughput[i - 1].time_ms);
    j.element()
        .open('{')
        .member("time_ms", t.time_ms)
        .member("bytes", t.bytes)
        .key("rate_bytes_per_second")
        .raw(rate_text(rate))
        .close('}');
  }
  j.close(']');
}

void json_alarms(Json& j, const HealthSnapshot& s) {
  j.key("alarms").open('[');
  for (const AlarmView& a : s.alarms)
    j.element()
        .open('{')
        .member("kind", a.kind)
        .member("subject", a.subject)
        .member("text", a.text)
        .member("since_ms", a.since_ms)
        .close('}');
  j.close(']');
}

bool write_file_atomically(const std::string& dir, const char* name, const std::string& content,
                           std::string* error) {
  std::string final_path = dir + name;
  // Hidden and without the .prom ending, so the textfile collector skips it.
  std::string tmpl = dir + "." + name + ".XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  int fd = mkstemp(buf.data());
  auto fail = [&](const char* what) {
    int e = errno;
    if (error) *error = std::string(what) + " " + final_path + ": " + std::strerror(e);
    if (fd >= 0) {
      close(fd);
      unlink(buf.data());
    }
    return false;
  };
  if (fd < 0) return fail("cannot create a temporary file for");
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("cannot write");
    done += static_cast<size_t>(n);
  }
  if (fchmod(fd, 0644) != 0) return fail("cannot set the mode of");
  if (close(fd) != 0) {
    fd = -1;
    unlink(buf.data());
    return fail("cannot write");
  }
  fd = -1;
  if (rename(buf.data(), final_path.c_str()) != 0) {
    int e = errno;
    unlink(buf.data());
    errno = e;
    return fail("cannot rename into");
  }
  return true;
}

}  // namespace

std::string json_string(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  auto code = [&](unsigned c) {
    out += "\\u00";
    out += kHex[(c >> 4) & 15];
    out += kHex[c & 15];
  };
  walk_utf8(
      s,
      [&](char ch) {
        unsigned char c = static_cast<unsigned char>(ch);
        switch (ch) {
          case '"':
            out += "\\\"";
            return;
          case '\\':
            out += "\\\\";
            return;
          case '\n':
            out += "\\n";
            return;
          case '\r':
            out += "\\r";
            return;
          case '\t':
            out += "\\t";
            return;
          default:
            break;
        }
        if (c < 0x20 || c == 0x7F)
          code(c);
        else
          out += ch;
      },
      [&](unsigned char cp) { code(cp); }, [&](const char* p, size_t n) { out.append(p, n); },
      [&] { out += kReplacement; });
  out += '"';
  return out;
}

std::string prometheus_label_value(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto code = [&](unsigned c) {
    out += "\\\\x";  // the text "\x1b", its backslash escaped
    out += kHex[(c >> 4) & 15];
    out += kHex[c & 15];
  };
  walk_utf8(
      s,
      [&](char ch) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (ch == '\\')
          out += "\\\\";
        else if (ch == '"')
          out += "\\\"";
        else if (ch == '\n')
          out += "\\n";
        else if (c < 0x20 || c == 0x7F)
          code(c);
        else
          out += ch;
      },
      [&](unsigned char cp) { code(cp); }, [&](const char* p, size_t n) { out.append(p, n); },
      [&] { out += kReplacement; });
  return out;
}

std::string format_prometheus(const HealthSnapshot& s) {
  Prom p;
  p.family("norreld_build_info", "gauge", "Build of the running norreld (always 1).");
  p.sample({{"version", s.gauges.version}}, "1");
  p.family("norreld_start_time_seconds", "gauge", "Start of the station, seconds since the epoch.");
  p.sample(seconds_text(s.start_ms));

  if (!s.channels.empty()) {
    for (const ChannelFamily& f : kChannelFamilies) {
      p.family(f.name, f.type, f.help);
      for (const ChannelStats& c : s.channels) p.sample({{"channel", c.channel}}, u64(c.*f.field));
    }
    p.family("norreld_channel_receivers", "gauge", "Receiver threads on a data channel.");
    for (const ChannelStats& c : s.channels)
      p.sample({{"channel", c.channel}}, std::to_string(c.receivers));
  }
  for (const ChannelFamily& f : kTotalFamilies) {
    p.family(f.name, f.type, f.help);
    p.sample(u64(s.total.*f.field));
  }
  p.family("norreld_receive_buffer_asked_bytes", "gauge",
           "Receive buffer each data channel's socket asks for (RcvBufSize).");
  p.sample(u64(s.receive_buffer_asked_bytes));
  // One series beside the per-channel ones, which large fleets drop at the
  // scrape.
  uint64_t least = 0;
  for (const ChannelStats& c : s.channels)
    if (c.receive_buffer_bytes > 0 && (least == 0 || c.receive_buffer_bytes < least))
      least = c.receive_buffer_bytes;
  if (least > 0) {
    p.family("norreld_receive_buffer_min_bytes", "gauge",
             "Smallest receive buffer granted to a data channel's socket, of the channels "
             "listed.");
    p.sample(u64(least));
  }

  p.family("norreld_pass_packets_expected_total", "counter",
           "Packets the finished passes of files expected.");
  p.sample(u64(s.packets.expected));
  p.family("norreld_pass_packets_received_total", "counter",
           "Packets the finished passes of files received.");
  p.sample(u64(s.packets.received));
  p.family("norreld_pass_packets_lost_total", "counter",
           "Packets the finished passes of files missed.");
  p.sample(u64(s.packets.lost));
  p.family("norreld_pass_packets_rebuilt_total", "counter",
           "Packets of files rebuilt by the FEC repair.");
  p.sample(u64(s.packets.rebuilt));

  p.family("norreld_files_total", "counter", "Finished passes of files by outcome.");
  for (int o = 0; o < kFileOutcomeCount; ++o)
    p.sample({{"outcome", outcome_name(static_cast<FileOutcome>(o))}}, u64(s.files[o]));
  p.family("norreld_files_deleted_total", "counter", "Files deleted, by reason.");
  for (int r = 1; r < kDeleteReasonCount; ++r)
    p.sample({{"reason", reason_name(static_cast<DeleteReason>(r))}}, u64(s.deleted[r]));
  p.family("norreld_files_today", "gauge", "Files delivered since 00:00 UTC.");
  p.sample(u64(s.files_today));
  p.family("norreld_distinct_files_total", "counter",
           "Distinct files (id, name, size, segment) by the outcome of their first final pass.");
  for (FileOutcome o : kFinalOutcomes)
    p.sample({{"outcome", outcome_name(o)}}, u64(s.distinct[static_cast<int>(o)]));
  p.family("norreld_files_waiting", "gauge", "Files kept in TempDir for a later pass.");
  p.sample(u64(s.waiting.size()));
  p.family("norreld_headers_ignored_total", "counter",
           "Header packets of data channels ignored, by reason (no_slot: every reception slot of "
           "the channel was receiving).");
  p.sample({{"reason", "no_slot"}}, u64(s.total.headers_no_slot));
  p.family("norreld_passes_skipped_total", "counter",
           "Continued passes not received, by reason (already_delivered: the file was delivered "
           "whole).");
  p.sample({{"reason", "already_delivered"}}, u64(s.total.passes_skipped));

  p.family("norreld_control_messages_total", "counter",
           "Control channel datagrams by type and result.");
  for (int t = 0; t < kControlTypeCount; ++t)
    for (int r = 0; r < kControlResultCount; ++r)
      p.sample({{"type", control_type_name(static_cast<ControlType>(t))},
                {"result", control_result_name(static_cast<ControlResult>(r))}},
               u64(s.control[t][r]));
  if (s.last_control_ms > 0) {
    p.family("norreld_control_last_message_timestamp_seconds", "gauge",
             "Time of the last control channel datagram, seconds since the epoch.");
    p.sample(seconds_text(s.last_control_ms));
  }

  p.family("norreld_receivers_active", "gauge", "Receiver threads running.");
  p.sample(std::to_string(s.gauges.receivers_active));
  p.family("norreld_repairs_active", "gauge", "Repair threads running.");
  p.sample(std::to_string(s.gauges.repairs_active));
  p.family("norreld_receptions_open", "gauge", "Files being received.");
  p.sample(u64(s.receptions_open));
  p.family("norreld_temp_held_bytes", "gauge",
           "Bytes on TempDir that the receptions in progress may still write.");
  p.sample(u64(s.gauges.temp_held_bytes));
  const std::pair<const char*, const DirSpace*> dirs[] = {{"TempDir", &s.gauges.temp_dir},
                                                          {"HomeDir", &s.gauges.home_dir},
                                                          {"RootDir", &s.gauges.root_dir}};
  bool any_dir = false;
  for (const auto& [key, d] : dirs) {
    if (d->free_bytes < 0) continue;
    if (!any_dir) p.family("norreld_free_bytes", "gauge", "Free bytes on a station directory.");
    any_dir = true;
    p.sample({{"dir", key}, {"path", d->path}}, std::to_string(d->free_bytes));
  }
  p.family("norreld_min_free_bytes", "gauge",
           "Space kept free on TempDir (MinFreeMB); 0: no check.");
  p.sample(u64(s.min_free_bytes));
  p.family("norreld_alarms_active", "gauge", "Active alarms by kind.");
  for (const char* kind : kAlarmKinds) {
    uint64_t n = 0;
    for (const AlarmView& a : s.alarms) n += a.kind == kind;
    p.sample({{"kind", kind}}, u64(n));
  }
  return p.take();
}

std::string format_status_json(const HealthSnapshot& s, size_t ledger_limit) {
  Json j;
  j.open('{')
      .member("version", s.gauges.version)
      .member("time_ms", s.time_ms)
      .member("time", utc_time_text(s.time_ms))
      .member("start_ms", s.start_ms)
      .member("status", format_service_status(s));

  j.key("gauges")
      .open('{')
      .member("receivers_active", s.gauges.receivers_active)
      .member("repairs_active", s.gauges.repairs_active)
      .member("receptions_open", s.receptions_open)
      .member("temp_held_bytes", s.gauges.temp_held_bytes);
  j.key("free").open('{');
  json_dir(j, "TempDir", s.gauges.temp_dir);
  json_dir(j, "HomeDir", s.gauges.home_dir);
  json_dir(j, "RootDir", s.gauges.root_dir);
  j.close('}').close('}');

  j.key("total");
  json_channel(j, s.total);
  j.key("channels").open('[');
  for (const ChannelStats& c : s.channels) json_channel(j.element(), c);
  j.close(']');

  j.key("packets")
      .open('{')
      .member("expected", s.packets.expected)
      .member("received", s.packets.received)
      .member("lost", s.packets.lost)
      .member("rebuilt", s.packets.rebuilt)
      .close('}');

  json_files(j, s);
  json_control(j, s);
  json_receptions(j, s);
  j.key("recent").open('[');
  for (const PassRecord& r : s.recent) json_pass(j.element(), r);
  j.close(']');
  j.member("ledger_total", uint64_t(s.ledger.size()));
  j.key("ledger").open('[');
  for (size_t i = 0; i < s.ledger.size() && i < ledger_limit; ++i)
    json_pass(j.element(), s.ledger[i]);
  j.close(']');

  json_throughput(j, s);
  json_alarms(j, s);
  j.close('}').raw("\n");
  return j.take();
}

std::string format_service_status(const HealthSnapshot& s) {
  return count_text(s.receptions_open, "reception", "receptions") + " open, " +
         count_text(s.files_today, "file", "files") + " today";
}

bool write_status_files(const std::string& dir, const HealthSnapshot& s, std::string* error) {
  bool ok = write_file_atomically(dir, "norreld.prom", format_prometheus(s), error);
  return write_file_atomically(dir, "status.json", format_status_json(s), ok ? error : nullptr) &&
         ok;
}

}  // namespace norrel
