// web_setup's failure path: a host name that fills the whole area counts as
// not available. Runs in a child with a UTS namespace of its own.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/config.h"
#include "core/log.h"
#include "core/service.h"
#include "tests/support/station_fixture.h"
#include "web/web.h"

namespace norrel {
namespace {

TEST(WebSetupTest, UnavailableHostNameFailsWithAnErrorLineAndReleasesSockets) {
  int probe[2];
  ASSERT_EQ(pipe(probe), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(probe[0]);
    char verdict = 'S';  // skipped: no namespace here
    if (unshare(CLONE_NEWUTS) == 0 && sethostname(std::string(64, 'h').c_str(), 64) == 0) {
      char logdir[] = "/tmp/norrel-web-log-XXXXXX";
      if (mkdtemp(logdir)) log_set_dir((std::string(logdir) + "/").c_str());
      bool logged = false;
      log_set_observer([&](int priority, std::string_view message) {
        if ((priority & 7) == kLogErr &&
            message.find("Can't get hostname (web_setup)") != std::string_view::npos)
          logged = true;
      });
      web_pool_open(kWebPoolSize, kWebPoolHeapFallback);
      testing::TestStation ts;
      int rc = web_setup(ts.station());
      bool released = network_use_count() == 0;
      web_close_server();
      web_close_sockets();
      web_pool_close();
      log_set_observer(nullptr);
      log_close();
      std::filesystem::remove_all(logdir);
      verdict = rc == -1 && logged && released ? 'P' : rc != -1 ? 'R' : !logged ? 'L' : 'N';
    }
    (void)!write(probe[1], &verdict, 1);
    _exit(0);
  }
  close(probe[1]);
  char verdict = '?';
  (void)!read(probe[0], &verdict, 1);
  close(probe[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (verdict == 'S') GTEST_SKIP() << "no UTS namespace (unshare needs CAP_SYS_ADMIN)";
  EXPECT_EQ(verdict, 'P') << "R: web_setup did not fail, L: no error line, N: sockets still held";
}

}  // namespace
}  // namespace norrel
