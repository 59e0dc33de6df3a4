// The live status page in a real browser: headless Chromium loads
// status.htm beside a status.json rendered from a filled Health, served by
// python3's http.server on 127.0.0.1, and the test reads the DOM it built.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/health.h"
#include "core/health_format.h"
#include "core/log.h"
#include "tests/core/health_fixture.h"
#include "tests/support/test_util.h"

namespace norrel {
namespace {

bool have(const char* tool) {
  std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Standard output of a command (standard error dropped).
std::string output_of(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>/dev/null").c_str(), "r");
  if (!p) return out;
  char buf[8192];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// python3 -m http.server on 127.0.0.1, a port of the kernel's choosing,
// for as long as the object lives.
class StaticServer {
 public:
  explicit StaticServer(const std::string& dir) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], STDOUT_FILENO);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, STDERR_FILENO);
      close(fds[0]);
      execlp("python3", "python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1",
             "--directory", dir.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    // "Serving HTTP on 127.0.0.1 port 41234 (http://127.0.0.1:41234/) ..."
    std::string line;
    pollfd p{fds[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && poll(&p, 1, 10000) == 1) {
      char buf[256];
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    size_t at = line.find(" port ");
    if (at != std::string::npos) port_ = std::atoi(line.c_str() + at + 6);
  }
  ~StaticServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

std::string chromium(const std::string& profile, const std::string& what, const std::string& url) {
  std::string cmd =
      "timeout 90 chromium --headless --disable-gpu --no-first-run "
      "--disable-background-networking --disable-component-update --disable-sync "
      "--user-data-dir=" +
      profile + (geteuid() == 0 ? " --no-sandbox" : "") + " --virtual-time-budget=6000 " + what +
      " " + url;
  return output_of(cmd);
}

TEST(HealthPageTest, ShowsChannelsReceptionsAndOutcomesAsText) {
  if (!have("chromium") || !have("python3")) GTEST_SKIP() << "chromium or python3 not installed";
  testing::TempDir logs;
  log_set_dir(logs.dir().c_str());
  log_close();
  testing::TempDir www, profile;
  std::filesystem::copy_file(NORREL_SOURCE_DIR "/web/webroot/status.htm", www.dir() + "status.htm");
  FakeClock clock;
  HealthOptions o;
  o.clock = &clock;
  Health h(o);
  std::vector<ReceptionHandle> open;
  testing::fill_health(h, clock, 3, &open);
  testing::write_file(www.dir() + "status.json",
                      format_status_json(h.snapshot(testing::sample_gauges(), clock.wall_ms())));

  StaticServer server(www.path());
  ASSERT_GT(server.port(), 0) << "http.server did not start";
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/status.htm";
  const std::string dom = chromium(profile.path(), "--dump-dom", url);
  ASSERT_NE(dom.find("<title>norreld status</title>"), std::string::npos) << dom;

  for (const char* want : {
           // a channel row
           "<tr class=\"channel-row\"><td>239.1.0.1:5000</td><td class=\"num\">0</td>"
           "<td class=\"num\">15,010</td>",
           // an open reception with its progress bar
           "<span class=\"name\">plain.txt</span><span>97.7 KiB of 1.0 MiB (10%)",
           "<div class=\"fill\" style=\"width: 9.5%;\"></div>",
           // outcomes
           "<td class=\"name\">repaired.bin</td><td class=\"outcome-repaired\">repaired</td>",
           "<td class=\"outcome-deleted\">deleted (unsafe destination)</td>",
           "<td class=\"outcome-kept\">kept for next pass</td>",
           // a file kept for a later pass, and the distinct counts
           "<td class=\"name\">carousel.bin</td><td class=\"name\">/srv/norreld/downloads/news/"
           "carousel.bin</td><td class=\"num\">141.4 KiB</td><td class=\"num\">3</td>",
           "1 kept; distinct files: 6 delivered, 1 repaired, 1 with errors, 5 deleted;",
           // alarms at the top, the header line, the chart
           "<li data-kind=\"low_space\">free space on TempDir /srv/norreld/tmp/ is 100 MB",
           "<span id=\"status\">6 receptions open, 8 files today</span>",
           "<polyline class=\"line\" points=",
           "16 passes in the last 24 hours.",
       })
    EXPECT_NE(dom.find(want), std::string::npos) << want;
  // Names from the network are text, never markup.
  EXPECT_NE(dom.find("&lt;script&gt;alert(1)&lt;/script&gt;.htm"), std::string::npos);
  EXPECT_EQ(dom.find("<script>alert(1)"), std::string::npos);
  EXPECT_NE(dom.find("<span id=\"error\"></span>"), std::string::npos);  // status.json was read

  const std::string shot = www.dir() + "status.png";
  chromium(profile.path(), "--window-size=1280,1800 --hide-scrollbars --screenshot=" + shot, url);
  std::string png = testing::read_file(shot);
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  // NORREL_STATUS_SCREENSHOT=path keeps the picture (docs/norreld-status.png).
  if (const char* keep = std::getenv("NORREL_STATUS_SCREENSHOT"))
    std::filesystem::copy_file(shot, keep, std::filesystem::copy_options::overwrite_existing);
  log_close();
  log_set_dir("./log/");
}

}  // namespace
}  // namespace norrel
