#include "core/config.h"

#include <gtest/gtest.h>

#include <string>

#include "core/service.h"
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
    {"EmptyTempDirFallsBack", "[NORRELD]\nTempDir=\nLogDir=\n", "", "", nullptr, nullptr,
     "@tmp/", nullptr, 1, 80, 0},
    {"SeparatorRule",
     "[NORRELD]\nRootDir=D:\\Downloads\nHomeDir=D:\\Home\nFecDir=D:\\Fec\\\n", "", nullptr,
     "D:\\Home", "D:\\Downloads/", nullptr, "D:\\Fec\\", 1, 80, 0},
    {"OnlyFirstTokenReplaced", "[NORRELD]\nLogDir=%EXEPATH%a%EXEPATH%\n", "", "@a%EXEPATH%/",
     nullptr, nullptr, nullptr, nullptr, 1, 80, 0},
    {"SectionAndKeysIgnoreCase", "[norreld]\n  logdir  =  /var/l/  \nSETMCREUSE=1\n", "",
     "/var/l/", nullptr, nullptr, nullptr, nullptr, 1, 80, 1},
    {"OtherSectionIgnored", "[OTHER]\nWebServerPort=81\n[NORRELD]\nWebServerActivate=0\n", "",
     nullptr, nullptr, nullptr, nullptr, nullptr, 0, 80, 0},
    {"NonNumericIntegersKeepDefaults", "[NORRELD]\nWebServerPort=abc\nSetMCReuse=\n", "",
     nullptr, nullptr, nullptr, nullptr, nullptr, 1, 80, 0},
    {"LeadingNumberTaken", "[NORRELD]\nWebServerPort= 8080x\nWebServerActivate=-1\n", "",
     nullptr, nullptr, nullptr, nullptr, nullptr, -1, 8080, 0},
    {"MalformedLinesSkipped", "garbage\n[NORRELD\n=x\n[NORRELD]\nnoequals\nWebServerPort=99\n",
     "", nullptr, nullptr, nullptr, nullptr, nullptr, 1, 99, 0},
    // Switches.
    {"NowebsAnyCase", nullptr, "-NOWEBS", nullptr, nullptr, nullptr, nullptr, nullptr, 0, 80, 0},
    {"NowebsSlash", nullptr, "/nowebs", nullptr, nullptr, nullptr, nullptr, nullptr, 0, 80, 0},
    {"DoubleDashIsNoSwitch", nullptr, "--nowebs -nowebs=1", nullptr, nullptr, nullptr, nullptr,
     nullptr, 1, 80, 0},
    {"McReuseSwitch", "[NORRELD]\nSetMCReuse=0\n", "-mcreuseaddr", nullptr, nullptr, nullptr,
     nullptr, nullptr, 1, 80, 1},
    {"WebsportLeadingDigits", nullptr, "-websport 81x", nullptr, nullptr, nullptr, nullptr,
     nullptr, 1, 81, 0},
    {"WebsportValueNotASwitch", nullptr, "-websport -nowebs", nullptr, nullptr, nullptr, nullptr,
     nullptr, 1, 80, 0},
    {"WebsportNonNumeric", nullptr, "-websport x -mcreuseaddr", nullptr, nullptr, nullptr,
     nullptr, nullptr, 1, 80, 1},
    {"SwitchOverridesFile", "[NORRELD]\nWebServerPort=70\n", "-websport 71", nullptr, nullptr,
     nullptr, nullptr, nullptr, 1, 71, 0},
    {"LaterSwitchWins", nullptr, "-websport 1 -websport 2", nullptr, nullptr, nullptr, nullptr,
     nullptr, 1, 2, 0},
    {"LogdirAsTyped", nullptr, "-logdir C:\\L", "C:\\L", nullptr, nullptr, nullptr, nullptr, 1,
     80, 0},
    {"QuotedDirFirstToken", nullptr, "-logdir \"C:\\Log Files\\\"", "C:\\Log", nullptr, nullptr,
     nullptr, nullptr, 1, 80, 0},
    {"EmptyValueWordLeavesDir", nullptr, "-tempdir  C:\\T\\", nullptr, nullptr, nullptr, "~",
     nullptr, 1, 80, 0},
    {"ValueSwitchLastHasNoEffect", nullptr, "-fecdir", nullptr, nullptr, nullptr, nullptr,
     "@fec/", 1, 80, 0},
    {"TextBeforeQuoteDropped", nullptr, "-logdir abc\"/x/\"tail", "/x/", nullptr, nullptr,
     nullptr, nullptr, 1, 80, 0},
    {"TabsAreNoSeparators", nullptr, "-nowebs\t-mcreuseaddr", nullptr, nullptr, nullptr,
     nullptr, nullptr, 1, 80, 0},
};

class ConfigTableTest : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(ConfigTableTest, Resolves) {
  const ConfigCase& c = GetParam();
  TempDir tmp;
  set_program_path((tmp.dir() + "norreld").c_str());
  if (c.file) write_file(config_path, c.file);
  read_config(c.args);
  std::string pd = program_dir;
  ASSERT_EQ(pd, tmp.dir());
  if (c.log_dir) { EXPECT_EQ(g_config.LogDir, expand(c.log_dir, pd)); }
  if (c.home_dir) { EXPECT_EQ(g_config.HomeDir, expand(c.home_dir, pd)); }
  if (c.root_dir) { EXPECT_EQ(g_config.RootDir, expand(c.root_dir, pd)); }
  if (c.temp_dir) { EXPECT_EQ(g_config.TempDir, expand(c.temp_dir, pd)); }
  if (c.fec_dir) { EXPECT_EQ(g_config.FecDir, expand(c.fec_dir, pd)); }
  EXPECT_EQ(g_config.WebServerActivate, c.web_activate);
  EXPECT_EQ(g_config.WebServerPort, c.web_port);
  EXPECT_EQ(g_config.SetMCReuse, c.mc_reuse);
  EXPECT_EQ(g_config.MCLeaveTimeout, 6u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ConfigTableTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ConfigTest, OverLongValuesAreCutToTheirAreas) {
  TempDir tmp;
  set_program_path((tmp.dir() + "norreld").c_str());
  write_file(config_path, "[NORRELD]\nRootDir=" + kLong300 + "\nHomeDir=" + kLong300 +
                              "\nTrustedSenders=" + kLong300 + "\n");
  read_config(("-tempdir " + kLong300).c_str());
  EXPECT_EQ(std::string(g_config.HomeDir), std::string(255, 'a'));
  // The separator still ends the directory, inside the area.
  EXPECT_EQ(std::string(g_config.RootDir), std::string(254, 'a') + "/");
  EXPECT_EQ(std::string(g_config.TempDir), std::string(255, 'a'));
  EXPECT_EQ(strlen(g_config.TrustedSenders), 255u);
}

TEST(ConfigTest, UnreadableFileGivesDefaults) {
  TempDir tmp;
  set_program_path((tmp.dir() + "norreld").c_str());
  std::filesystem::create_directory(config_path);  // a directory, not a file
  read_config("");
  EXPECT_EQ(std::string(g_config.LogDir), tmp.dir() + "log/");
  EXPECT_EQ(g_config.WebServerPort, 80);
  EXPECT_EQ(g_config.RcvBufSize, 128000);
}

// The sample installed beside the program: every key it sets must take.
TEST(ConfigTest, ShippedSampleReadsAsWritten) {
  TempDir tmp;
  set_program_path((tmp.dir() + "norreld").c_str());
  std::filesystem::copy_file(NORREL_SOURCE_DIR "/packaging/norreld.conf.sample", config_path);
  read_config("");
  const std::string pd = program_dir;
  EXPECT_EQ(std::string(g_config.LogDir), pd + "log/");
  EXPECT_EQ(std::string(g_config.HomeDir), pd + "downloads/");
  EXPECT_EQ(std::string(g_config.RootDir), "");
  EXPECT_EQ(std::string(g_config.TempDir), pd + "tmp/");
  EXPECT_EQ(std::string(g_config.FecDir), pd + "fec/");
  EXPECT_EQ(std::string(g_config.TrustedSenders), "");
  EXPECT_EQ(listen_ip(), "0.0.0.0");
  EXPECT_EQ(g_config.WebServerActivate, 1);
  EXPECT_EQ(g_config.WebServerPort, 80);
  EXPECT_EQ(g_config.SetMCReuse, 0);
  EXPECT_EQ(g_config.RcvBufSize, 128000);
  EXPECT_EQ(g_config.MaxWorkers, 128);
  EXPECT_EQ(g_config.MaxRepairs, 8);
}

TEST(ConfigTest, IsSwitch) {
  EXPECT_TRUE(is_switch("-NoWebs", "nowebs"));
  EXPECT_TRUE(is_switch("/LOGDIR", "logdir"));
  EXPECT_FALSE(is_switch("", "nowebs"));
  EXPECT_FALSE(is_switch("-", "nowebs"));
  EXPECT_FALSE(is_switch("nowebs", "nowebs"));
  EXPECT_FALSE(is_switch("-nowebsx", "nowebs"));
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
  set_listen_ip("198.18.0.1");
  EXPECT_EQ(listen_ip(), "198.18.0.1");
  set_listen_ip("123.123.123.123.123.123");  // cut to its 19 characters
  EXPECT_EQ(listen_ip().size(), 19u);
}

TEST(ConfigTest, ChannelKeysWrittenBack) {
  TempDir tmp;
  set_program_path((tmp.dir() + "norreld").c_str());
  write_file(config_path, "; kept\n[NORRELD]\nLogDir=/l/\n");
  ASSERT_TRUE(config_write_text("ListenIP", "198.18.0.2"));
  EXPECT_EQ(config_read_text("ListenIP", "0.0.0.0", 20), "198.18.0.2");
  EXPECT_EQ(config_read_text("LogDir", "", 256), "/l/");
  EXPECT_EQ(testing::read_file(config_path), "; kept\n[NORRELD]\nLogDir=/l/\nListenIP=198.18.0.2\n");
}

}  // namespace
}  // namespace norrel
