#include "core/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/service.h"
#include "core/station.h"
#include "platform/process.h"
#include "tests/support/test_util.h"

namespace norrel {
namespace {

using testing::TempDir;
using testing::write_file;

struct ConfigCase {
  const char* name;
  const char* file;  // nullptr: no configuration file
  const char* args;
  // Expected values; "@" stands for program_dir, "~" for the built-in TempDir
  // (a private folder below the system's temp directory); nullptr means "not
  // checked".
  const char* log_dir;
  const char* home_dir;
  const char* root_dir;
  const char* temp_dir;
  const char* fec_dir;
  int web_activate;
  int web_port;
  int mc_reuse;
};

std::string expand(const char* pattern, const std::string& pd) {
  std::string out;
  for (const char* p = pattern; *p; ++p) {
    if (*p == '@')
      out += pd;
    else if (*p == '~')
      out += private_temp_dir();
    else
      out += *p;
  }
  return out;
}

const std::string kLong300(300, 'a');

const ConfigCase kCases[] = {
    {"NoFileGivesDefaults", nullptr, "", "@log/", "@", "", "~", "@fec/", 1, 80, 0},
    {"ExepathToken", "[NORRELD]\nTempDir=%EXEPATH%spool\n", "", nullptr, nullptr, nullptr,
     "@spool/", nullptr, 1, 80, 0},
    {"EmptyTempDirFallsBack", "[NORRELD]\nTempDir=\nLogDir=\n", "", "", nullptr, nullptr, "@tmp/",
     nullptr, 1, 80, 0},
    {"SeparatorRule", "[NORRELD]\nRootDir=D:\\Downloads\nHomeDir=D:\\Home\nFecDir=D:\\Fec\\\n", "",
     nullptr, "D:\\Home", "D:\\Downloads/", nullptr, "D:\\Fec\\", 1, 80, 0},
    {"OnlyFirstTokenReplaced", "[NORRELD]\nLogDir=%EXEPATH%a%EXEPATH%\n", "", "@a%EXEPATH%/",
     nullptr, nullptr, nullptr, nullptr, 1, 80, 0},
    {"SectionAndKeysIgnoreCase", "[norreld]\n  logdir  =  /var/l/  \nSETMCREUSE=1\n", "", "/var/l/",
     nullptr, nullptr, nullptr, nullptr, 1, 80, 1},
    {"OtherSectionIgnored", "[OTHER]\nWebServerPort=81\n[NORRELD]\nWebServerActivate=0\n", "",
     nullptr, nullptr, nullptr, nullptr, nullptr, 0, 80, 0},
    {"NonNumericIntegersKeepDefaults", "[NORRELD]\nWebServerPort=abc\nSetMCReuse=\n", "", nullptr,
     nullptr, nullptr, nullptr, nullptr, 1, 80, 0},
    {"LeadingNumberTaken", "[NORRELD]\nWebServerPort= 8080x\nWebServerActivate=-1\n", "", nullptr,
     nullptr, nullptr, nullptr, nullptr, -1, 8080, 0},
    {"MalformedLinesSkipped", "garbage\n[NORRELD\n=x\n[NORRELD]\nnoequals\nWebServerPort=99\n", "",
     nullptr, nullptr, nullptr, nullptr, nullptr, 1, 99, 0},
    // Switches.
    {"NowebsAnyCase", nullptr, "-NOWEBS", nullptr, nullptr, nullptr, nullptr, nullptr, 0, 80, 0},
    {"NowebsSlash", nullptr, "/nowebs", nullptr, nullptr, nullptr, nullptr, nullptr, 0, 80, 0},
    {"DoubleDashIsNoSwitch", nullptr, "--nowebs -nowebs=1", nullptr, nullptr, nullptr, nullptr,
     nullptr, 1, 80, 0},
    {"McReuseSwitch", "[NORRELD]\nSetMCReuse=0\n", "-mcreuseaddr", nullptr, nullptr, nullptr,
     nullptr, nullptr, 1, 80, 1},
    {"WebsportLeadingDigits", nullptr, "-websport 81x", nullptr, nullptr, nullptr, nullptr, nullptr,
     1, 81, 0},
    {"WebsportValueNotASwitch", nullptr, "-websport -nowebs", nullptr, nullptr, nullptr, nullptr,
     nullptr, 1, 80, 0},
    {"WebsportNonNumeric", nullptr, "-websport x -mcreuseaddr", nullptr, nullptr, nullptr, nullptr,
     nullptr, 1, 80, 1},
    {"SwitchOverridesFile", "[NORRELD]\nWebServerPort=70\n", "-websport 71", nullptr, nullptr,
     nullptr, nullptr, nullptr, 1, 71, 0},
    {"LaterSwitchWins", nullptr, "-websport 1 -websport 2", nullptr, nullptr, nullptr, nullptr,
     nullptr, 1, 2, 0},
    {"LogdirAsTyped", nullptr, "-logdir C:\\L", "C:\\L", nullptr, nullptr, nullptr, nullptr, 1, 80,
     0},
    {"QuotedDirFirstToken", nullptr, "-logdir \"C:\\Log Files\\\"", "C:\\Log", nullptr, nullptr,
     nullptr, nullptr, 1, 80, 0},
    {"EmptyValueWordLeavesDir", nullptr, "-tempdir  C:\\T\\", nullptr, nullptr, nullptr, "~",
     nullptr, 1, 80, 0},
    {"ValueSwitchLastHasNoEffect", nullptr, "-fecdir", nullptr, nullptr, nullptr, nullptr, "@fec/",
     1, 80, 0},
    {"TextBeforeQuoteDropped", nullptr, "-logdir abc\"/x/\"tail", "/x/", nullptr, nullptr, nullptr,
     nullptr, 1, 80, 0},
    {"TabsAreNoSeparators", nullptr, "-nowebs\t-mcreuseaddr", nullptr, nullptr, nullptr, nullptr,
     nullptr, 1, 80, 0},
};

class ConfigTableTest : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(ConfigTableTest, Resolves) {
  const ConfigCase& c = GetParam();
  TempDir tmp;
  ServiceConfig cfg{};
  set_program_path(&cfg, (tmp.dir() + "norreld").c_str());
  if (c.file) write_file(cfg.config_path, c.file);
  read_config(&cfg, c.args);
  std::string pd = cfg.program_dir;
  ASSERT_EQ(pd, tmp.dir());
  if (c.log_dir) {
    EXPECT_EQ(cfg.LogDir, expand(c.log_dir, pd));
  }
  if (c.home_dir) {
    EXPECT_EQ(cfg.HomeDir, expand(c.home_dir, pd));
  }
  if (c.root_dir) {
    EXPECT_EQ(cfg.RootDir, expand(c.root_dir, pd));
  }
  if (c.temp_dir) {
    EXPECT_EQ(cfg.TempDir, expand(c.temp_dir, pd));
  }
  if (c.fec_dir) {
    EXPECT_EQ(cfg.FecDir, expand(c.fec_dir, pd));
  }
  EXPECT_EQ(cfg.WebServerActivate, c.web_activate);
  EXPECT_EQ(cfg.WebServerPort, c.web_port);
  EXPECT_EQ(cfg.SetMCReuse, c.mc_reuse);
  EXPECT_EQ(cfg.MCLeaveTimeout, 6u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ConfigTableTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

std::vector<std::string> note_texts(const std::vector<ConfigNote>& notes) {
  std::vector<std::string> out;
  for (const ConfigNote& n : notes) out.push_back(std::to_string(n.priority) + " " + n.text);
  return out;
}

// Only the first token, spelt exactly, is the program's folder.
TEST(ConfigTest, ExpandExepathReplacesTheFirstExactToken) {
  const struct {
    const char* dir;
    const char* expanded;
  } cases[] = {
      {"%EXEPATH%spool", "/opt/rx/spool"},
      {"a%EXEPATH%b%EXEPATH%", "a/opt/rx/b%EXEPATH%"},
      {"%exepath%spool", "%exepath%spool"},
      {"%EXEPATH", "%EXEPATH"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_exepath(c.dir, "/opt/rx/"), c.expanded) << c.dir;
}

// A directory cut to its area would be another directory: refused, the
// fallback used, and said at start-up. A cut trust list could trust another
// host: none is trusted.
TEST(ConfigTest, OverLongValuesAreRefusedNotCut) {
  TempDir tmp;
  ServiceConfig cfg{};
  set_program_path(&cfg, (tmp.dir() + "norreld").c_str());
  const std::string pd = cfg.program_dir;
  const std::string temp236(236, 't');
  write_file(cfg.config_path, "[NORRELD]\nRootDir=" + kLong300 + "\nHomeDir=" + kLong300 +
                                  "\nTempDir=/" + temp236 + "/\nLogDir=" + kLong300 +
                                  "\nTrustedSenders=" + std::string(5000, '1') + "\n");
  std::vector<ConfigNote> notes;
  read_config(&cfg, ("-fecdir " + kLong300).c_str(), &notes);
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes[0].text, std::string("settings file ") + cfg.config_path +
                               ": line 6 is longer than 4096 characters and is ignored");
  notes.erase(notes.begin());
  EXPECT_EQ(std::string(cfg.HomeDir), pd);
  EXPECT_EQ(std::string(cfg.RootDir), "");
  EXPECT_EQ(std::string(cfg.TempDir), private_temp_dir());
  EXPECT_EQ(std::string(cfg.LogDir), pd + "log/");
  EXPECT_EQ(std::string(cfg.FecDir), pd + "fec/");
  EXPECT_EQ(std::string(cfg.TrustedSenders), "");
  const std::string a80 = std::string(77, 'a') + "...";
  EXPECT_EQ(
      note_texts(notes),
      (std::vector<std::string>{
          "3 LogDir=" + a80 + " is longer than 242 characters: " + pd + "log/ used",
          "3 HomeDir=" + a80 + " is longer than 255 characters: " + pd + " used",
          "3 RootDir=" + a80 + " is longer than 255 characters:  used",
          "3 TempDir=/" + std::string(76, 't') +
              "... is longer than 216 characters: " + private_temp_dir() + " used",
          "3 switch -fecdir " + a80 + " is longer than 255 characters: " + pd + "fec/ kept"}));
}

TEST(ConfigTest, IntegerKeysOutsideTheirBoundsAreReplaced) {
  struct {
    const char* line;
    const char* key;
    int32_t value;
    const char* note;  // nullptr: none
  } cases[] = {
      {"WebServerPort=8080", "WebServerPort", 8080, nullptr},
      {"WebServerPort=70000", "WebServerPort", 80,
       "4 WebServerPort=70000 is outside 1..65535: 80 used"},
      {"WebServerPort=0", "WebServerPort", 80, "4 WebServerPort=0 is outside 1..65535: 80 used"},
      {"WebServerPort=eighty", "WebServerPort", 80,
       "4 WebServerPort=eighty is not a number: 80 used"},
      {"RcvBufSize=99999999999", "RcvBufSize", 268435456,
       "4 RcvBufSize=2147483647 is outside 4096..268435456: 268435456 used"},
      {"RcvBufSize=-1", "RcvBufSize", 4096,
       "4 RcvBufSize=-1 is outside 4096..268435456: 4096 used"},
      {"MaxWorkers=100000", "MaxWorkers", 512, "4 MaxWorkers=100000 is outside 1..512: 512 used"},
      {"MaxRepairs=0", "MaxRepairs", 1, "4 MaxRepairs=0 is outside 1..64: 1 used"},
      {"MinFreeMB=0", "MinFreeMB", 0, nullptr},
      // Held at 0 it would turn the guard off: the default instead.
      {"MinFreeMB=-1", "MinFreeMB", 512, "4 MinFreeMB=-1 is outside 0..1048576: 512 used"},
      {"MinFreeMB=2000000", "MinFreeMB", 1048576,
       "4 MinFreeMB=2000000 is outside 0..1048576: 1048576 used"},
      {"TempMaxAgeDays=-3", "TempMaxAgeDays", 0, "4 TempMaxAgeDays=-3 is outside 0..3650: 0 used"},
      {"AlarmSilenceMinutes=0", "AlarmSilenceMinutes", 0, nullptr},
      {"AlarmSilenceMinutes=90", "AlarmSilenceMinutes", 90, nullptr},
      {"AlarmSilenceMinutes=-5", "AlarmSilenceMinutes", 0,
       "4 AlarmSilenceMinutes=-5 is outside 0..10080: 0 used"},
      {"AlarmSilenceMinutes=20000", "AlarmSilenceMinutes", 10080,
       "4 AlarmSilenceMinutes=20000 is outside 0..10080: 10080 used"},
      {"AlarmSilenceMinutes=soon", "AlarmSilenceMinutes", 30,
       "4 AlarmSilenceMinutes=soon is not a number: 30 used"},
      {"UdpGro=0", "UdpGro", 0, nullptr},
      {"UdpGro=2", "UdpGro", 1, "4 UdpGro=2 is outside 0..1: 1 used"},
      {"UdpGro=off", "UdpGro", 1, "4 UdpGro=off is not a number: 1 used"},
      {"ReceiveMapped=1", "ReceiveMapped", 1, nullptr},
      {"ReceiveMapped=3", "ReceiveMapped", 2, "4 ReceiveMapped=3 is outside 0..2: 2 used"},
      {"ReceiveMapped=-1", "ReceiveMapped", 0, "4 ReceiveMapped=-1 is outside 0..2: 0 used"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    ServiceConfig cfg{};
    set_program_path(&cfg, (tmp.dir() + "norreld").c_str());
    write_file(cfg.config_path, std::string("[NORRELD]\n") + c.line + "\n");
    std::vector<ConfigNote> notes;
    read_config(&cfg, "", &notes);
    int32_t got = std::string_view(c.key) == "WebServerPort"         ? cfg.WebServerPort
                  : std::string_view(c.key) == "RcvBufSize"          ? cfg.RcvBufSize
                  : std::string_view(c.key) == "MaxWorkers"          ? cfg.MaxWorkers
                  : std::string_view(c.key) == "MaxRepairs"          ? cfg.MaxRepairs
                  : std::string_view(c.key) == "MinFreeMB"           ? cfg.MinFreeMB
                  : std::string_view(c.key) == "AlarmSilenceMinutes" ? cfg.AlarmSilenceMinutes
                  : std::string_view(c.key) == "UdpGro"              ? cfg.UdpGro
                  : std::string_view(c.key) == "ReceiveMapped"       ? cfg.ReceiveMapped
                                                                     : cfg.TempMaxAgeDays;
    EXPECT_EQ(got, c.value) << c.line;
    std::vector<std::string> want;
    if (c.note) want.push_back(c.note);
    EXPECT_EQ(note_texts(notes), want) << c.line;
  }
  // The switch is bounded like the key.
  ServiceConfig cfg{};
  std::vector<ConfigNote> notes;
  read_config(&cfg, "-websport 65536", &notes);
  EXPECT_EQ(cfg.WebServerPort, 80);
  EXPECT_EQ(note_texts(notes),
            std::vector<std::string>{"4 WebServerPort=65536 is outside 1..65535: 80 used"});
}

// A settings file that cannot serve is named at start-up, never passed over.
TEST(ConfigTest, SettingsFileThatCannotServeIsReported) {
  struct {
    const char* name;
    std::string content;  // "<dir>": a directory in its place
    std::string note;     // after "settings file <path>"
  } cases[] = {
      {"directory", "<dir>", " not read (not a regular file): built-in defaults used"},
      {"huge", "[NORRELD]\nWebServerPort=81\n" + std::string(1 << 20, ';'),
       " not read (larger than 1 MiB): built-in defaults used"},
      {"garbage",
       std::string("\x7f"
                   "ELF\x01\x02\x03 = \x00\x00 garbage",
                   20),
       " has no [NORRELD] section: built-in defaults used"},
      {"typo", "[NORRELD]\nTrustedSender=198.18.0.1\n; comment\n",
       ": unknown key TrustedSender (line 2) ignored"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    ServiceConfig cfg{};
    set_program_path(&cfg, (tmp.dir() + "norreld").c_str());
    if (c.content == "<dir>")
      std::filesystem::create_directory(cfg.config_path);
    else
      write_file(cfg.config_path, c.content);
    std::vector<ConfigNote> notes;
    read_config(&cfg, "", &notes);
    ASSERT_EQ(notes.size(), 1u) << c.name;
    EXPECT_EQ(notes[0].text, std::string("settings file ") + cfg.config_path + c.note) << c.name;
    EXPECT_EQ(cfg.WebServerPort, 80) << c.name;
  }
}

// Who may read the status pages: loopback unless the file says otherwise; a
// key given empty lets nobody.
TEST(ConfigTest, StatusAllowFrom) {
  struct {
    const char* file;
    const char* want;
  } cases[] = {
      {nullptr, "127.0.0.0/8"},
      {"[NORRELD]\n", "127.0.0.0/8"},
      {"[NORRELD]\nStatusAllowFrom= 198.18.0.0/15, 127.0.0.1 \n", "198.18.0.0/15, 127.0.0.1"},
      {"[NORRELD]\nstatusallowfrom=\n", ""},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    ServiceConfig cfg{};
    set_program_path(&cfg, (tmp.dir() + "norreld").c_str());
    if (c.file) write_file(cfg.config_path, c.file);
    std::vector<ConfigNote> notes;
    read_config(&cfg, "", &notes);
    EXPECT_EQ(std::string(cfg.StatusAllowFrom), c.want) << (c.file ? c.file : "no file");
    EXPECT_TRUE(notes.empty()) << (c.file ? c.file : "no file");  // a known key
    EXPECT_EQ(cfg.AlarmSilenceMinutes, 30);
  }
}

// An entry of an address list that is not used is named at start-up; an
// AcceptFrom that names senders but none usable receives from nobody.
TEST(ConfigTest, AddressListEntriesThatAreNotUsedAreNamed) {
  const std::string why =
      " is no IPv4 address or CIDR block (a.b.c.d or a.b.c.d/n, no leading zeros): ignored";
  struct {
    const char* file;
    std::vector<std::string> notes;
    bool accept_set;
  } cases[] = {
      {"StatusAllowFrom=127.0.0.1/99,foo\nTrustedSenders=198.18.9.1/x\n",
       {"4 TrustedSenders entry 198.18.9.1/x" + why, "4 StatusAllowFrom entry 127.0.0.1/99" + why,
        "4 StatusAllowFrom entry foo" + why},
       false},
      {"TrustedSenders=0127.0.0.1, 198.18.0.1\n",
       {"4 TrustedSenders entry 0127.0.0.1" + why},
       false},
      {"AcceptFrom=198.18.0.1, 198.18.0.0/15\n", {}, true},
      {"AcceptFrom=198.18.0.1x\n",
       {"4 AcceptFrom entry 198.18.0.1x" + why,
        "3 AcceptFrom has no usable entry: no transmission is received"},
       true},
      {"AcceptFrom= , \n", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir tmp;
    ServiceConfig cfg{};
    set_program_path(&cfg, (tmp.dir() + "norreld").c_str());
    write_file(cfg.config_path, std::string("[NORRELD]\n") + c.file);
    std::vector<ConfigNote> notes;
    read_config(&cfg, "", &notes);
    EXPECT_EQ(note_texts(notes), c.notes);
    EXPECT_EQ(accept_list_set(cfg.AcceptFrom), c.accept_set);
  }
}

TEST(ConfigTest, UnreadableFileGivesDefaults) {
  TempDir tmp;
  ServiceConfig cfg{};
  set_program_path(&cfg, (tmp.dir() + "norreld").c_str());
  std::filesystem::create_directory(cfg.config_path);  // a directory, not a file
  read_config(&cfg, "");
  EXPECT_EQ(std::string(cfg.LogDir), tmp.dir() + "log/");
  EXPECT_EQ(cfg.WebServerPort, 80);
  EXPECT_EQ(cfg.RcvBufSize, 33554432);
}

// The sample installed beside the program: every key it sets must take.
TEST(ConfigTest, ShippedSampleReadsAsWritten) {
  TempDir tmp;
  ServiceConfig cfg{};
  set_program_path(&cfg, (tmp.dir() + "norreld").c_str());
  std::filesystem::copy_file(NORREL_SOURCE_DIR "/packaging/norreld.conf.sample", cfg.config_path);
  read_config(&cfg, "");
  const std::string pd = cfg.program_dir;
  EXPECT_EQ(std::string(cfg.LogDir), pd + "log/");
  EXPECT_EQ(std::string(cfg.HomeDir), pd + "downloads/");
  EXPECT_EQ(std::string(cfg.RootDir), "");
  EXPECT_EQ(std::string(cfg.TempDir), pd + "tmp/");
  EXPECT_EQ(std::string(cfg.FecDir), pd + "fec/");
  EXPECT_EQ(std::string(cfg.TrustedSenders), "");
  EXPECT_STREQ(cfg.channel.ListenIP, "0.0.0.0");
  EXPECT_EQ(cfg.WebServerActivate, 1);
  EXPECT_EQ(cfg.WebServerPort, 80);
  EXPECT_EQ(cfg.SetMCReuse, 0);
  EXPECT_EQ(cfg.RcvBufSize, 33554432);
  EXPECT_EQ(cfg.MaxWorkers, 128);
  EXPECT_EQ(cfg.MaxWorkersPerSender, 32);
  EXPECT_EQ(cfg.MaxRepairs, 8);
  EXPECT_EQ(cfg.AlarmSilenceMinutes, 30);
  EXPECT_EQ(cfg.MinFreeMB, 512);
  EXPECT_EQ(cfg.TempMaxAgeDays, 7);
  EXPECT_EQ(cfg.UdpGro, 1);
  EXPECT_EQ(std::string(cfg.StatusAllowFrom), "127.0.0.0/8");
}

// The package's settings: the sample with the folders where FHS puts them.
TEST(ConfigTest, PackagedSettingsReadAsWritten) {
  TempDir tmp;
  ServiceConfig cfg{};
  set_program_path(&cfg, (tmp.dir() + "norreld").c_str());
  std::filesystem::copy_file(NORREL_BINARY_DIR "/package/norreld.conf", cfg.config_path);
  std::vector<ConfigNote> notes;
  read_config(&cfg, "", &notes);
  EXPECT_TRUE(notes.empty()) << notes.front().text;
  EXPECT_EQ(std::string(cfg.LogDir), "/var/log/norreld/");
  EXPECT_EQ(std::string(cfg.HomeDir), "/var/lib/norreld/downloads/");
  EXPECT_EQ(std::string(cfg.TempDir), "/var/lib/norreld/tmp/");
  EXPECT_EQ(std::string(cfg.FecDir), "/var/cache/norreld/");
  EXPECT_EQ(std::string(cfg.RootDir), "");
  EXPECT_FALSE(cfg.temp_dir_builtin);
  EXPECT_EQ(cfg.MinFreeMB, 512);
  EXPECT_EQ(cfg.WebServerPort, 80);
}

TEST(ConfigTest, MaxWorkersPerSender) {
  struct {
    const char* file;  // nullptr: no configuration file
    int want;
  } cases[] = {
      {nullptr, 32},
      {"[NORRELD]\nMaxWorkersPerSender=4\n", 4},
      {"[NORRELD]\nmaxworkerspersender = 200\n", 200},
      {"[NORRELD]\nMaxWorkersPerSender=0\n", 1},  // held at its bound, with a note
      {"[NORRELD]\nMaxWorkersPerSender=-3\n", 1},
      {"[NORRELD]\nMaxWorkersPerSender=many\n", 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file ? c.file : "no file");
    TempDir tmp;
    ServiceConfig cfg{};
    set_program_path(&cfg, (tmp.dir() + "norreld").c_str());
    if (c.file) write_file(cfg.config_path, c.file);
    read_config(&cfg, "");
    EXPECT_EQ(cfg.MaxWorkersPerSender, c.want);
    EXPECT_EQ(cfg.MaxWorkers, 128);
  }
}

TEST(ConfigTest, IsSwitch) {
  EXPECT_TRUE(is_switch("-NoWebs", "nowebs"));
  EXPECT_TRUE(is_switch("/LOGDIR", "logdir"));
  EXPECT_FALSE(is_switch("", "nowebs"));
  EXPECT_FALSE(is_switch("-", "nowebs"));
  EXPECT_FALSE(is_switch("nowebs", "nowebs"));
  EXPECT_FALSE(is_switch("-nowebsx", "nowebs"));
}

TEST(ConfigTest, InfoSwitches) {
  struct {
    std::vector<const char*> args;
    InfoSwitch want;
  } cases[] = {
      {{}, InfoSwitch::kNone},
      {{"-nogui", "-nowebs"}, InfoSwitch::kNone},
      {{"--help"}, InfoSwitch::kHelp},
      {{"-h"}, InfoSwitch::kHelp},
      {{"-HELP"}, InfoSwitch::kHelp},
      {{"/?"}, InfoSwitch::kHelp},
      {{"-nogui", "--Help"}, InfoSwitch::kHelp},
      {{"--version"}, InfoSwitch::kVersion},
      {{"-version", "--help"}, InfoSwitch::kVersion},  // the first one counts
      {{"---help"}, InfoSwitch::kNone},
      {{"--helpme"}, InfoSwitch::kNone},
      {{"help"}, InfoSwitch::kNone},
      {{"-logdir", "--help"}, InfoSwitch::kNone},  // a value, not a request
      {{"-websport", "-h", "--version"}, InfoSwitch::kVersion},
  };
  for (const auto& c : cases) {
    std::vector<const char*> argv{"norreld"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string shown;
    for (const char* a : c.args) shown += std::string(a) + " ";
    EXPECT_EQ(find_info_switch(static_cast<int>(argv.size()), argv.data()), c.want) << shown;
  }
}

TEST(ConfigTest, WordSplitting) {
  struct {
    const char* text;
    std::vector<std::string> words;
  } cases[] = {
      {"", {""}},
      {"a  b", {"a", "", "b"}},
      {"x\"q r\"s t", {"q r", "t"}},
      {"\"open quote runs to end", {"open quote runs to end"}},
      {"a \"\" b", {"a", "", "b"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words;
    split_command_words(c.text, &words);
    EXPECT_EQ(words, c.words) << c.text;
  }
}

TEST(ConfigTest, ListenIpWholeValues) {
  ChannelRecord channel(ChannelSettings{});
  channel.set_listen_ip("198.18.0.1");
  EXPECT_EQ(channel.listen_ip(), "198.18.0.1");
  channel.set_listen_ip("123.123.123.123.123.123");  // cut to its 19 characters
  EXPECT_EQ(channel.listen_ip().size(), 19u);
}

TEST(ConfigTest, ChannelKeysWrittenBack) {
  TempDir tmp;
  ServiceConfig cfg{};
  set_program_path(&cfg, (tmp.dir() + "norreld").c_str());
  write_file(cfg.config_path, "; kept\n[NORRELD]\nLogDir=/l/\n");
  ASSERT_TRUE(config_write_text(cfg, "ListenIP", "198.18.0.2"));
  EXPECT_EQ(config_read_text(cfg, "ListenIP", "0.0.0.0", 20), "198.18.0.2");
  EXPECT_EQ(config_read_text(cfg, "LogDir", "", 256), "/l/");
  EXPECT_EQ(testing::read_file(cfg.config_path),
            "; kept\n[NORRELD]\nLogDir=/l/\nListenIP=198.18.0.2\n");
}

}  // namespace
}  // namespace norrel
