#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "tests/support/test_util.h"

namespace norrel {
namespace {

TEST(ProcessTest, ShellQuoteSurvivesMetacharacters) {
  testing::TempDir tmp;
  const std::string nasty = "a'b; rm -rf $HOME `x` \"q\" $(y) \\ *";
  std::string out = tmp.dir() + "out";
  ASSERT_EQ(run_shell_command("printf %s " + shell_quote(nasty) + " > " + shell_quote(out)), 0);
  EXPECT_EQ(testing::read_file(out), nasty);
}

TEST(ProcessTest, ExitStatus) {
  EXPECT_EQ(run_shell_command("exit 3"), 3);
  EXPECT_EQ(run_shell_command("kill -TERM $$"), 128 + 15);
}

// The station blocks its exit signals for its watcher thread and may ignore
// others; a command it runs must still die of them.
TEST(ProcessTest, ChildrenStartWithDefaultSignalHandling) {
  struct {
    const char* name;
    int sig;
    bool ignore;  // SIG_IGN in the whole process, else blocked in the calling thread
    const char* line;
  } cases[] = {
      {"SIGTERM blocked", SIGTERM, false, "kill -TERM $$"},
      {"SIGINT blocked", SIGINT, false, "kill -INT $$"},
      {"SIGPIPE ignored", SIGPIPE, true, "kill -PIPE $$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int status = -2;
    struct sigaction old {};
    if (c.ignore) {
      struct sigaction ign {};
      ign.sa_handler = SIG_IGN;
      sigaction(c.sig, &ign, &old);
    }
    std::thread t([&] {
      if (!c.ignore) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, c.sig);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
      }
      status = run_shell_command(c.line);
    });
    t.join();
    if (c.ignore) sigaction(c.sig, &old, nullptr);
    EXPECT_EQ(status, 128 + c.sig);
  }
}

TEST(ProcessTest, Paths) {
  EXPECT_EQ(executable_path().rfind('/'),
            executable_path().size() - std::string("platform.process_test").size() - 1);
  EXPECT_EQ(system_temp_dir().back(), '/');
  EXPECT_FALSE(current_directory().empty());
}

TEST(ProcessTest, SpawnDetachedDoesNotWait) {
  testing::TempDir tmp;
  std::string go = tmp.dir() + "go", flag = tmp.dir() + "flag";
  // The program ends only after the test says go (or after 30 s, when it never does).
  const std::string script =
      "i=0; while [ ! -e \"$0\" ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done; "
      "touch \"$1\"";
  ASSERT_TRUE(spawn_detached({"sh", "-c", script, go, flag}));
  EXPECT_FALSE(std::filesystem::exists(flag));
  testing::write_file(go, "");
  for (int i = 0; i < 3000 && !std::filesystem::exists(flag); ++i) usleep(10000);
  EXPECT_TRUE(std::filesystem::exists(flag));
}

}  // namespace
}  // namespace norrel
