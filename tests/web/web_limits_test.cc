// The web front against clients that hold or exhaust its resources, and in a
// process that holds thousands of descriptors.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/text.h"
#include "platform/fake/fake_services.h"
#include "web/hooks.h"
#include "web/kit/kit.h"
#include "web/web.h"
#include "web_fixture.h"

namespace norrel::testing {
namespace {

using ::testing::HasSubstr;

constexpr char kIndex[] = "<html><body>index page</body></html>\n";

// Fills the descriptor table with /dev/null up to `up_to` (or as far as the
// limit lets it); closes them again when it goes.
class DescriptorFill {
 public:
  explicit DescriptorFill(int up_to) {
    int fd;
    while ((fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0) {
      fds_.push_back(fd);
      if (fd >= up_to) break;
    }
  }
  ~DescriptorFill() { release(fds_.size()); }
  void release(size_t n) {
    for (; n > 0 && !fds_.empty(); --n) {
      close(fds_.back());
      fds_.pop_back();
    }
  }
  int highest() const { return fds_.empty() ? -1 : fds_.back(); }

 private:
  std::vector<int> fds_;
};

// Sets the soft descriptor limit (raising the hard one where allowed) and
// puts both back when it goes.
class NoFileLimit {
 public:
  explicit NoFileLimit(rlim_t soft) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit want = saved_;
    want.rlim_cur = soft;
    if (want.rlim_max < soft) want.rlim_max = soft;  // root may raise it
    ok_ = setrlimit(RLIMIT_NOFILE, &want) == 0;
  }
  ~NoFileLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

class WebLimitsTest : public WebFixture {
 protected:
  void SetUp() override {
    WebFixture::SetUp();
    write_file(web() / "index.htm", kIndex);
  }

  // Kit errors as they reach the log.
  std::vector<std::pair<int, std::string>> web_errors() { return logged("(webs)"); }
  void ServesWithHighDescriptors(bool fill_before_start);
};

// Pages, CGI and several connections at once, each socket far above 1024.
void WebLimitsTest::ServesWithHighDescriptors(bool fill_before_start) {
  NoFileLimit limit(8192);
  if (!limit.ok()) GTEST_SKIP() << "cannot raise RLIMIT_NOFILE to 8192";
  write_file(web() / "cgi-bin" / "hi.sh", "#!/bin/sh\necho hi\n", true);
  if (!fill_before_start) Start();
  DescriptorFill fill(3000);
  ASSERT_GE(fill.highest(), 3000);
  if (fill_before_start) Start();

  HttpReply page = http_get(port_, "/index.htm");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, kIndex);
  HttpReply cgi = http_get(port_, "/cgi-bin/hi.sh");
  EXPECT_EQ(cgi.status, 200);
  EXPECT_EQ(cgi.body, "hi\n");
  std::vector<int> open;
  for (int i = 0; i < 8; ++i) {
    int fd = connect_loopback(port_);
    ASSERT_GT(fd, 1024);
    open.push_back(fd);
  }
  for (int fd : open) send_all(fd, "GET /index.htm HTTP/1.0\r\n\r\n");
  for (int fd : open) {
    EXPECT_EQ(parse_reply(read_until_close(fd, std::chrono::seconds(10))).status, 200);
    close(fd);
  }
  EXPECT_TRUE(web_errors().empty());
}

// As in a station holding a thousand transmissions: the server was up first.
TEST_F(WebLimitsTest, ServesWhenConnectionsGetDescriptorsAboveFdSetSize) {
  ServesWithHighDescriptors(false);
}

TEST_F(WebLimitsTest, ServesWhenItsListeningSocketIsAboveFdSetSize) {
  ServesWithHighDescriptors(true);
}

TEST_F(WebLimitsTest, AFailedAcceptIsLoggedAndTheServerRecovers) {
  Start();
  log_write(kLogInfo, "day file open before the table fills, as in norreld");
  // A kept-alive connection, so that the engine stops listening at the failure
  // (it does so only while it has connections) and must start again.
  int kept = connect_loopback(port_);
  ASSERT_GE(kept, 0);
  ASSERT_TRUE(send_all(kept, "GET /index.htm HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string first;
  char buf[4096];
  for (pollfd p{kept, POLLIN, 0};
       first.find(kIndex) == std::string::npos && poll(&p, 1, 5000) > 0;) {
    ssize_t n = recv(kept, buf, sizeof buf, 0);
    if (n <= 0) break;
    first.append(buf, static_cast<size_t>(n));
  }
  ASSERT_THAT(first, HasSubstr(kIndex));
  {
    NoFileLimit limit(512);
    ASSERT_TRUE(limit.ok());
    DescriptorFill fill(1 << 20);  // until the table is full
    fill.release(1);               // room for the client's socket only
    int client = connect_loopback(port_);
    ASSERT_GE(client, 0);
    send_all(client, "GET /index.htm HTTP/1.0\r\n\r\n");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (web_errors().empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a few more passes
    close(client);
  }
  close(kept);
  std::vector<std::pair<int, std::string>> errors = web_errors();
  ASSERT_FALSE(errors.empty()) << "the failed accept left no log line";
  EXPECT_EQ(errors.front().first, kLogErr);
  EXPECT_LE(errors.size(), static_cast<size_t>(kWebErrorLinesPerMinute));
  EXPECT_THAT(errors.front().second, HasSubstr("accept"));
  // Descriptors are free again and the connection is gone: the server listens
  // again and the next client is served.
  EXPECT_EQ(http_get(port_, "/index.htm", std::chrono::seconds(5)).status, 200);
}

TEST_F(WebLimitsTest, OneAddressGetsAtMostItsShareOfConnections) {
  Start();
  std::vector<int> held;
  for (int i = 0; i < kKitMaxConnectionsPerAddress; ++i) {
    int fd = connect_loopback(port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "GET /index.htm HTTP/1.0\r\n"));  // never finished
    held.push_back(fd);
  }
  // One more from the same address is closed unanswered ...
  HttpReply over = http_get(port_, "/index.htm", std::chrono::seconds(5));
  EXPECT_EQ(over.status, 0) << over.raw;
  // ... while another address is served.
  int other = connect_loopback_from(port_, "127.0.0.2");
  ASSERT_GE(other, 0);
  send_all(other, "GET /index.htm HTTP/1.0\r\n\r\n");
  EXPECT_EQ(parse_reply(read_until_close(other, std::chrono::seconds(5))).status, 200);
  close(other);
  EXPECT_FALSE(web_errors().empty()) << "the refused connection left no log line";
  // A place given back is free for the same address again.
  close(held.back());
  held.pop_back();
  HttpReply again;
  for (int tries = 0; tries < 50 && again.status != 200; ++tries) {
    again = http_get(port_, "/index.htm", std::chrono::seconds(5));
    if (again.status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(again.status, 200);
  for (int fd : held) close(fd);
}

// The clients of StatusAllowFrom keep an eighth of the connections: clients
// from any number of other addresses hold the rest at most, and an allowed
// client is still served; a place an other client gives back is an other's.
TEST_F(WebLimitsTest, AllowedClientsKeepAShareOfTheConnections) {
  kit_set_connection_limits(16, 4);  // 2 kept, 14 for the others
  copy_text(settings_.StatusAllowFrom, "127.0.0.9");
  Start();
  auto get_from = [&](const char* source) {
    int fd = connect_loopback_from(port_, source);
    if (fd < 0) return HttpReply{};
    send_all(fd, "GET /index.htm HTTP/1.0\r\n\r\n");
    HttpReply r = parse_reply(read_until_close(fd, std::chrono::seconds(5)));
    close(fd);
    return r;
  };
  std::vector<int> held;
  for (const char* source : {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"})
    for (int i = 0; i < 4; ++i) {
      int fd = connect_loopback_from(port_, source);
      ASSERT_GE(fd, 0);
      send_all(fd, "GET /index.htm HTTP/1.0\r\n");  // never finished
      held.push_back(fd);
    }
  const std::string refused = "refused: 14 connections held, 2 kept for reserved clients";
  for (int i = 0; i < 500 && web_errors().size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(logged(refused).size(), 2u);
  EXPECT_EQ(get_from("127.0.0.9").status, 200);
  EXPECT_EQ(get_from("127.0.0.5").status, 0);
  // Those two were closed unanswered; one of the others goes.
  int open_left = int(held.size());
  for (int round = 0; round < 200 && open_left > 14; ++round) {
    for (int& fd : held) {
      pollfd p{fd, POLLIN, 0};
      char c;
      if (fd >= 0 && poll(&p, 1, 0) > 0 && read(fd, &c, 1) <= 0) {  // closed, or reset
        close(fd);
        fd = -1;
        --open_left;
      }
    }
    if (open_left > 14) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(open_left, 14);
  for (int& fd : held)
    if (fd >= 0) {
      close(fd);
      fd = -1;
      break;
    }
  HttpReply again;
  for (int tries = 0; tries < 50 && again.status != 200; ++tries) {
    again = get_from("127.0.0.5");
    if (again.status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(again.status, 200);
  for (int fd : held)
    if (fd >= 0) close(fd);
}

TEST_F(WebLimitsTest, AtTheConnectionLimitTheServerListensAgainOnceConnectionsClose) {
  kit_set_connection_limits(4, 4);
  Start();
  std::vector<int> held;
  for (int i = 0; i < 4; ++i) {
    int fd = connect_loopback(port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "GET /index.htm HTTP/1.0\r\n"));
    held.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // all four taken in
  for (int fd : held) close(fd);
  EXPECT_EQ(http_get(port_, "/index.htm", std::chrono::seconds(5)).status, 200);
}

class WebHeaderTimeoutTest : public WebLimitsTest {
 protected:
  void SetUp() override {
    header_timeout_ms_ = 300;  // the request time-out stays at 60 s
    WebLimitsTest::SetUp();
  }
};

// Sends `head` and then `tail` one byte every 50 ms; returns the answer, or
// an empty reply when the server closed first.
HttpReply trickle(int port, const std::string& head, const std::string& tail) {
  int fd = connect_loopback(port);
  if (fd < 0) return {};
  bool open = send_all(fd, head);
  for (size_t i = 0; open && i < tail.size(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) > 0) break;  // answered or closed already
    open = send_all(fd, tail.substr(i, 1));
  }
  std::string raw = read_until_close(fd, std::chrono::seconds(10));
  close(fd);
  return parse_reply(raw);
}

TEST_F(WebHeaderTimeoutTest, HeadersMustArriveInTimeButABodyMayTakeLonger) {
  Start();
  std::string slow_headers;  // 40 lines, 2 s at one byte per 50 ms
  for (int i = 0; i < 40; ++i) slow_headers += "X: y\r\n";
  std::string body = "name=slowly&address=B";  // about 1 s
  struct Case {
    const char* what;
    std::string head, tail;
    int status;
  } cases[] = {
      {"headers trickled", "GET /index.htm HTTP/1.0\r\n", slow_headers + "\r\n", 0},
      {"request line trickled", "", "GET /index.htm HTTP/1.0\r\n\r\n", 0},
      {"body trickled",
       "POST /goform/formTest HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n",
       body, 200},
  };
  for (const Case& c : cases) {
    HttpReply r = trickle(port_, c.head, c.tail);
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.raw;
    if (c.status == 200) {
      EXPECT_THAT(r.body, HasSubstr("Name: slowly")) << c.what;
    }
  }
  // Only the client that had sent its request line is worth a log line.
  EXPECT_EQ(logged("no complete request headers from 127.0.0.1 within 300 ms").size(), 1u);
}

TEST_F(WebHeaderTimeoutTest, AKeptAliveConnectionGetsTheLimitForEachRequest) {
  Start();
  int fd = connect_loopback(port_);
  ASSERT_GE(fd, 0);
  const std::string request = "GET /index.htm HTTP/1.1\r\nHost: x\r\n\r\n";
  // Requests, each soon after the answer before, until together they have
  // taken twice the limit.
  const auto opened = std::chrono::steady_clock::now();
  for (int i = 0; i < 100 && std::chrono::steady_clock::now() - opened <
                                 std::chrono::milliseconds(2 * header_timeout_ms_);
       ++i) {
    ASSERT_TRUE(send_all(fd, request)) << i;
    std::string got;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (got.find(kIndex) == std::string::npos && std::chrono::steady_clock::now() < end) {
      char buf[4096];
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_THAT(got, HasSubstr("200")) << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Idle after its answer, it is closed at the limit, without a log line.
  char c;
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 5000), 1);
  EXPECT_LE(recv(fd, &c, 1, MSG_DONTWAIT), 0);
  close(fd);
  EXPECT_TRUE(web_errors().empty());
}

TEST_F(WebLimitsTest, CgiOutputIsCappedWhileTheProgramRuns) {
  // Past the cap and then stuck: only a cap applied while it runs answers.
  write_file(web() / "cgi-bin" / "flood.sh",
             "#!/bin/sh\n/usr/bin/head -c " + std::to_string(kKitMaxCgiOutput + 65536) +
                 " /dev/zero\nexec /bin/sleep 30\n",
             true);
  write_file(web() / "cgi-bin" / "full.sh",
             "#!/bin/sh\n/usr/bin/head -c " + std::to_string(kKitMaxCgiOutput) +
                 " /dev/zero | /usr/bin/tr '\\0' x\n",
             true);
  Start();
  HttpReply flood = http_get(port_, "/cgi-bin/flood.sh", std::chrono::seconds(10));
  EXPECT_EQ(flood.status, 500);
  EXPECT_THAT(flood.body, HasSubstr("CGI output too large"));
  EXPECT_EQ(temp_files(), 0u);
  EXPECT_EQ(logged("CGI program /cgi-bin/flood.sh ended: its output passed").size(), 1u);

  HttpReply full = http_get(port_, "/cgi-bin/full.sh", std::chrono::seconds(20));
  EXPECT_EQ(full.status, 200);
  EXPECT_EQ(full.body.size(), kKitMaxCgiOutput);
  EXPECT_EQ(temp_files(), 0u);
}

TEST_F(WebLimitsTest, KitErrorsAreLoggedEscapedAndThrottledByKindAndMinute) {
  FakeClock clock;
  WebErrorSink web_error_sink(clock);

  web_error_sink("line\nforged <13>x\x1b[2J");
  for (int i = 1; i < 100; ++i) web_error_sink(("error " + std::to_string(i)).c_str());
  for (const char* kind : {"alpha", "beta", "gamma", "delta"})
    for (int i = 0; i < 10; ++i) web_error_sink(kind);
  clock.advance_seconds(59);
  web_error_sink("still the same minute");
  std::vector<std::string> expected = {"line\\nforged <13>x\\x1b[2J (webs)"};
  for (int i = 1; i <= kWebErrorLinesPerKind; ++i)
    expected.push_back("error " + std::to_string(i) + " (webs)");
  for (const char* kind : {"alpha", "beta", "gamma", "delta"})
    for (int i = 0; i < kWebErrorLinesPerKind && expected.size() < kWebErrorLinesPerMinute; ++i)
      expected.push_back(std::string(kind) + " (webs)");
  std::vector<std::pair<int, std::string>> lines = logged("");
  ASSERT_EQ(lines.size(), expected.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].first, kLogErr) << i;
    EXPECT_EQ(lines[i].second, expected[i]) << i;
  }

  clock.advance_seconds(1);
  web_error_sink("next minute");
  lines = logged("");
  size_t calls = 1 + 99 + 40 + 1;
  ASSERT_EQ(lines.size(), expected.size() + 2);
  EXPECT_EQ(lines[expected.size()].second, std::to_string(calls - expected.size()) +
                                               " more web server errors were not logged (webs)");
  EXPECT_EQ(lines.back().second, "next minute (webs)");
}

}  // namespace
}  // namespace norrel::testing
