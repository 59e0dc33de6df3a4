// The status routes of the web front: figures from the station's Health, and
// only for the clients that StatusAllowFrom names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "core/config.h"
#include "core/health.h"
#include "core/health_format.h"
#include "core/live_settings.h"
#include "core/text.h"
#include "core/trust.h"
#include "web/web.h"
#include "web_fixture.h"

namespace norrel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kPage[] = "<html><body>status page</body></html>\n";

HttpReply get_from(int port, const char* source, const std::string& target) {
  int fd = connect_loopback_from(port, source);
  if (fd < 0) return {};
  send_all(fd, "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  shutdown(fd, SHUT_WR);
  std::string raw = read_until_close(fd, std::chrono::seconds(10));
  close(fd);
  return parse_reply(raw);
}

class WebStatusTest : public WebFixture {
 protected:
  void SetUp() override {
    WebFixture::SetUp();
    write_file(web() / "index.htm", "index\n");
    write_file(web() / "status.htm", kPage);
    std::filesystem::create_directory(web() / "sub");
    std::filesystem::create_symlink("status.htm", web() / "live.htm");
  }
  void StartWithHealth(const char* allow) {
    copy_text(settings_.StatusAllowFrom, allow);
    Start([this](bool with_ledger) {
      HealthGauges g;
      g.version = "9.9";
      return health_.snapshot(g, health_.now_ms(), with_ledger);
    });
  }

  Health health_;
};

TEST_F(WebStatusTest, StatusRoutesAnswerOnlyAllowedClientsAndTheRestIsServedAsBefore) {
  StartWithHealth("127.0.0.1, 198.18.0.0/15");
  health_.control_message(ControlType::kStart, ControlResult::kAccepted);
  struct Case {
    const char* source;
    const char* target;
    int status;
    const char* type;  // nullptr: not looked at
    const char* body_part;
  } cases[] = {
      {"127.0.0.1", "/metrics", 200, kPrometheusContentType,
       "norreld_control_messages_total{type=\"start\",result=\"accepted\"} 1"},
      {"127.0.0.1", "/metrics", 200, nullptr, "norreld_build_info{version=\"9.9\"} 1"},
      {"127.0.0.1", "/status.json", 200, "application/json", "\"version\""},
      {"127.0.0.1", "/status.htm", 200, "text/html", kPage},
      {"127.0.0.1", "/status.json?x=1", 200, "application/json", "\"version\""},
      {"127.0.0.2", "/metrics", 403, nullptr, "StatusAllowFrom"},
      {"127.0.0.2", "/status.json", 403, nullptr, "StatusAllowFrom"},
      {"127.0.0.2", "/status.htm", 403, nullptr, "StatusAllowFrom"},
      {"127.0.0.2", "/%73tatus.htm", 403, nullptr, "StatusAllowFrom"},  // decoded before the check
      // The page's file under other spellings of its path, and through a link.
      {"127.0.0.2", "//status.htm", 403, nullptr, "StatusAllowFrom"},
      {"127.0.0.2", "/./status.htm", 403, nullptr, "StatusAllowFrom"},
      {"127.0.0.2", "/sub/../status.htm", 403, nullptr, "Forbidden"},  // refused for the ..
      {"127.0.0.2", "/live.htm", 403, nullptr, "StatusAllowFrom"},
      {"127.0.0.1", "//status.htm", 200, "text/html", kPage},
      {"127.0.0.2", "/index.htm", 200, "text/html", "index"},
      {"127.0.0.1", "/metricsfoo", 404, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " " + c.target);
    HttpReply r = get_from(port_, c.source, c.target);
    EXPECT_EQ(r.status, c.status);
    if (c.type) {
      EXPECT_EQ(r.headers["content-type"], c.type);
    }
    EXPECT_THAT(r.body, HasSubstr(c.body_part));
    if (c.status == 403) {
      EXPECT_THAT(r.body, Not(HasSubstr("norreld_")));
    }
  }
}

// A reload's StatusAllowFrom holds from the next request on.
TEST_F(WebStatusTest, TheListInForceIsTheLiveOne) {
  StartWithHealth("127.0.0.1");
  LiveSettings& live = station_.station().live();
  EXPECT_EQ(get_from(port_, "127.0.0.1", "/metrics").status, 200);
  EXPECT_EQ(get_from(port_, "127.0.0.2", "/status.htm").status, 403);
  ReloadableSettings next = *live.get();
  next.StatusAllowFrom = "127.0.0.2";
  next.status_allowed = TrustList::Parse(next.StatusAllowFrom);
  live.set(next);
  EXPECT_EQ(get_from(port_, "127.0.0.1", "/metrics").status, 403);
  EXPECT_EQ(get_from(port_, "127.0.0.2", "/status.htm").status, 200);
  EXPECT_EQ(get_from(port_, "127.0.0.2", "/status.json").status, 200);
}

}  // namespace
}  // namespace norrel::testing
