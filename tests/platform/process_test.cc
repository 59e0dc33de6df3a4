#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "platform/spawner.h"
#include "tests/support/test_util.h"

namespace norrel {
namespace {

TEST(ProcessTest, ShellQuoteSurvivesMetacharacters) {
  testing::TempDir tmp;
  const std::string nasty = "a'b; rm -rf $HOME `x` \"q\" $(y) \\ *";
  std::string out = tmp.dir() + "out";
  ASSERT_EQ(
      system_spawner().run_shell("printf %s " + shell_quote(nasty) + " > " + shell_quote(out)), 0);
  EXPECT_EQ(testing::read_file(out), nasty);
}

TEST(ProcessTest, ExitStatus) {
  EXPECT_EQ(system_spawner().run_shell("exit 3"), 3);
  EXPECT_EQ(system_spawner().run_shell("kill -TERM $$"), 128 + 15);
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
      status = system_spawner().run_shell(c.line);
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
  ASSERT_TRUE(system_spawner().start_detached({"sh", "-c", script, go, flag}));
  EXPECT_FALSE(std::filesystem::exists(flag));
  testing::write_file(go, "");
  for (int i = 0; i < 3000 && !std::filesystem::exists(flag); ++i) usleep(10000);
  EXPECT_TRUE(std::filesystem::exists(flag));
}

// A child that will not end by itself is ended with its group, and reaped.
TEST(ProcessTest, StartedChildRunsUntilEndedWithItsGroup) {
  testing::TempDir tmp;
  const std::string orphan = tmp.dir() + "orphan";
  SpawnRequest req;
  req.path = "/bin/sh";
  // The grandchild would touch the file if it outlived the end of its group.
  req.argv = {"sh", "-c", "(sleep 1; touch \"$0\") & sleep 30", orphan};
  req.own_group = true;
  Spawner& spawner = system_spawner();
  pid_t pid = -1;
  ASSERT_TRUE(spawner.start(req, &pid).ok());
  EXPECT_TRUE(spawner.running(pid));
  spawner.end(pid);
  bool ended = false;
  for (int i = 0; i < 500 && !ended; ++i) {
    ended = !spawner.running(pid);
    if (!ended) usleep(10000);
  }
  EXPECT_TRUE(ended);
  EXPECT_FALSE(spawner.running(pid));  // reaped: no child of ours any more
  usleep(1500 * 1000);
  EXPECT_FALSE(std::filesystem::exists(orphan));
}

}  // namespace
}  // namespace norrel
