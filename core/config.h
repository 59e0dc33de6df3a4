// The settings value: built-in defaults, then norreld.conf (section NORRELD)
// next to the program, then the command-line switches.
//
// Thread contract: a value is filled by one thread (start-up, a test) and is
// read-only once a Station (core/station.h) holds it. The channel record,
// which the dialog changes at Apply, lives in the Station's ChannelRecord.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace norrel {

struct ChannelSettings {
  char ListenIP[20];
  char ChannelIP[20];
  char ChannelPort[16];
};

struct ServiceConfig {
  char LogDir[256];
  char HomeDir[256];
  char RootDir[256];
  char TempDir[256];
  char FecDir[256];
  int32_t WebServerActivate;
  int32_t WebServerPort;
  int32_t SetMCReuse;
  uint32_t MCLeaveTimeout;  // fixed: no key, no switch
  // Additions of this implementation.
  char TrustedSenders[4096];    // IPv4 addresses / CIDR blocks, comma-separated; empty trusts none
  char AcceptFrom[4096];        // senders taken for transmission starts and data; empty: any
  int32_t RcvBufSize;           // SO_RCVBUF of data-channel sockets
  int32_t MaxWorkers;           // receiver threads that may run at once
  int32_t MaxWorkersPerSender;  // of these, started for one sender address
  int32_t MaxRepairs;           // repair threads that may run at once
  int32_t MinFreeMB;            // space kept free on TempDir; 0: no check
  int32_t TempMaxAgeDays;       // age at which unclaimed temporary files go; 0: never
  int32_t AlarmSilenceMinutes;  // control channel silence that raises an alarm; 0: none
  char StatusAllowFrom[4096];   // IPv4 addresses / CIDR blocks that may read the status pages
  int32_t UdpGro;         // 1: data channels take trains of datagrams (UDP_GRO); 0: one by one
  int32_t ReceiveMapped;  // single datagrams into their files' mappings: 1 received there, 2 copied
  ChannelSettings channel;  // as read at start; the one in use is Station::channel()
  // Where the program and its settings file are (set_program_path).
  char program_dir[260];  // with its trailing separator, or empty
  char config_path[272];  // program_dir + "norreld.conf"
  // TempDir was named neither in the file nor by -tempdir: it is then
  // private_temp_dir(), which start-up makes (mode 0700) and checks.
  bool temp_dir_builtin;
};

inline constexpr char kConfigSection[] = "NORRELD";
inline constexpr char kControlGroup[] = "239.0.4.17";
inline constexpr char kControlPort[] = "9000";

// Web mode runs for WebServerActivate > 0; 0 and negative values mean the
// dialog mode, which is also what the start-up report says for them.
bool web_mode_enabled(const ServiceConfig& c);

// Sets program_dir and config_path from a full program path.
void set_program_path(ServiceConfig* c, const char* exe_path);
// Resets *c to the built-in defaults, keeping its program_dir and config_path.
void config_set_defaults(ServiceConfig* c);
// A start-up line about a setting that could not be used as written: the key,
// the value, and what is used instead. Logged once the log is open.
struct ConfigNote {
  int priority;
  std::string text;
};

// Bounds of the integer keys (values outside are replaced, with a note).
struct IntKeyBounds {
  const char* key;
  int32_t def, min, max;
};
inline constexpr IntKeyBounds kIntKeys[] = {
    {"WebServerPort", 80, 1, 65535},
    {"RcvBufSize", 33554432, 4096, 268435456},
    {"MaxWorkers", 128, 1, 512},
    {"MaxWorkersPerSender", 32, 1, 512},
    {"MaxRepairs", 8, 1, 64},
    {"MinFreeMB", 512, 0, 1048576},
    {"TempMaxAgeDays", 7, 0, 3650},
    {"AlarmSilenceMinutes", 30, 0, 10080},
    {"UdpGro", 1, 0, 1},
    {"ReceiveMapped", 0, 0, 2},
};

inline constexpr char kStatusAllowFromDefault[] = "127.0.0.0/8";

// One integer key read as read_config reads it, for a reload that keeps the
// running value where the file's cannot be used: *value is the key's number,
// or its default when the key is missing; false, with *why, when the value is
// no number or lies outside the key's bounds.
bool read_int_key(const ServiceConfig& c, const IntKeyBounds& key, int32_t* value,
                  std::string* why);

// Fills *c from its config_path and then the switches. Values that cannot
// be used as written (too long for their area, out of bounds, not numbers, a
// settings file that cannot be read) are replaced and described in *notes.
void read_config(ServiceConfig* c, const char* command_line,
                 std::vector<ConfigNote>* notes = nullptr);
// Applies the switches. Directory values that do not fit are refused (noted).
void parse_command_line(ServiceConfig* c, const char* command_line,
                        std::vector<ConfigNote>* notes = nullptr);
bool is_switch(std::string_view word, std::string_view name);
// --help (-h, -help, -?) and --version (-version) ask for a text instead of a
// start. The first such word of argv[1..] counts; the value word of a switch
// that takes one (-logdir --help) is a value, not a request.
enum class InfoSwitch { kNone, kHelp, kVersion };
InfoSwitch find_info_switch(int argc, const char* const* argv);
// dir with its first "%EXEPATH%" (case matters) replaced by program_dir;
// later ones stay.
std::string expand_exepath(std::string dir, std::string_view program_dir);
// Splits a command line with the quoting rules of parse_command_line.
// (Exposed for tests and for the fuzzer.)
void split_command_words(std::string_view text, std::vector<std::string>* words);

// AcceptFrom names senders (anything but blanks and commas): only those are
// then received from, even when none of its entries can be used.
bool accept_list_set(std::string_view text);

// What a ListenIP text names: the wildcard (every interface), an address of
// this machine, an address of no local interface, or no IPv4 address at all.
enum class ListenIpKind { kWildcard, kLocal, kNotLocal, kNotAnAddress };
ListenIpKind classify_listen_ip(std::string_view ip);

// The system's temporary directory + "norreld-<uid>/".
std::string private_temp_dir();
// The longest name the reception puts into TempDir: the temporary file of the
// largest id and save mode with its .SEQ or .NAK companion.
inline constexpr size_t kLongestTempName = sizeof("norrel_4294967295_4294967295.NORREL.SEQ") - 1;
// True when every temporary name fits a 256-byte path area below temp_dir (a
// TempDir value); receptions whose name would not fit are refused.
bool temp_dir_leaves_room(const char* temp_dir);

// Settings file access on c.config_path, section NORRELD.
std::string config_read_text(const ServiceConfig& c, const char* key, const char* def, size_t area);
bool config_write_text(const ServiceConfig& c, const char* key, const char* value);

}  // namespace norrel
