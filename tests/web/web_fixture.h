// A running web front in a scratch working directory, its loop on a thread
// of its own, and a small raw-socket HTTP client for 127.0.0.1.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/log.h"
#include "platform/thread_annotations.h"
#include "tests/support/station_fixture.h"
#include "web/hooks.h"
#include "web/kit/kit.h"
#include "web/web.h"

namespace norrel::testing {

struct HttpReply {
  int status = 0;                              // 0: no answer (connection closed or timed out)
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string raw;
};

inline int connect_loopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline bool send_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads until the server closes (bounded by timeout).
inline std::string read_until_close(int fd, std::chrono::milliseconds timeout) {
  std::string all;
  auto end = std::chrono::steady_clock::now() + timeout;
  char buf[8192];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    end - std::chrono::steady_clock::now())
                                    .count());
    if (poll(&p, 1, left > 0 ? left : 0) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  return all;
}

inline HttpReply parse_reply(const std::string& raw) {
  HttpReply r;
  r.raw = raw;
  size_t head_end = raw.find("\r\n\r\n");
  if (raw.compare(0, 5, "HTTP/") != 0 || head_end == std::string::npos) return r;
  r.status = atoi(raw.c_str() + raw.find(' ') + 1);
  size_t pos = raw.find("\r\n") + 2;
  while (pos < head_end) {
    size_t eol = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, eol - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(tolower(c));
      size_t v = line.find_first_not_of(' ', colon + 1);
      r.headers[name] = v == std::string::npos ? "" : line.substr(v);
    }
    pos = eol + 2;
  }
  r.body = raw.substr(head_end + 4);
  return r;
}

// Sends one raw request (the caller writes the whole request text).
inline HttpReply http_raw(int port, const std::string& request,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  int fd = connect_loopback(port);
  if (fd < 0) return {};
  send_all(fd, request);
  shutdown(fd, SHUT_WR);
  std::string raw = read_until_close(fd, timeout);
  close(fd);
  return parse_reply(raw);
}

inline HttpReply http_get(int port, const std::string& target,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  return http_raw(
      port, "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n",
      timeout);
}

// A connection to 127.0.0.1 from another loopback address, as a second client.
inline int connect_loopback_from(int port, const char* source) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline HttpReply http_post(int port, const std::string& target, const std::string& body,
                           const std::string& type = "application/x-www-form-urlencoded") {
  return http_raw(port, "POST " + target + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nContent-Type: " + type + "\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body);
}

inline void write_file(const std::filesystem::path& p, const std::string& text, bool exec = false) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  if (exec) chmod(p.c_str(), 0755);
}

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class WebFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/norrel-web-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    std::filesystem::create_directories(dir_ / "tmp");
    setenv("TMP", (dir_ / "tmp").c_str(), 1);
    std::filesystem::create_directories(dir_ / "log");
    log_set_dir((dir_ / "log").string().append("/").c_str());
    log_set_observer([this](int priority, std::string_view message) {
      MutexLock hold(log_lock_);
      log_lines_.emplace_back(priority & 7, std::string(message));
    });
    web_pool_open(kWebPoolSize, kWebPoolHeapFallback);
    kit_set_bind_address("127.0.0.1");  // tests stay on loopback
    kit_set_timeout(timeout_ms_);
    kit_set_header_timeout(header_timeout_ms_);
    settings_.WebServerPort = 0;  // an ephemeral port
  }

  // Runs web_setup on a station of the settings as edited so far (with the
  // status source, if given) and starts the loop thread.
  void Start(WebStatusSource status = {}) {
    ASSERT_EQ(web_setup(station_.station(), std::move(status)), 0);
    port_ = web_server_port();
    ASSERT_GT(port_, 0);
    loop_ = std::thread([this] {
      while (!stop_.load()) web_loop_pass();
    });
  }

  void TearDown() override {
    stop_ = true;
    if (loop_.joinable()) loop_.join();
    web_close_server();
    web_close_sockets();
    web_pool_close();
    kit_set_timeout(0);
    kit_set_header_timeout(0);
    kit_set_connection_limits(0, 0);
    log_set_observer(nullptr);
    log_close();
    std::filesystem::current_path(old_cwd_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::filesystem::path web() const { return dir_ / "web"; }
  size_t temp_files() const {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_ / "tmp"))
      n += e.is_regular_file();
    return n;
  }

  // Log lines (priority, message) that contain `part`.
  std::vector<std::pair<int, std::string>> logged(const std::string& part) {
    MutexLock hold(log_lock_);
    std::vector<std::pair<int, std::string>> found;
    for (const auto& l : log_lines_)
      if (l.second.find(part) != std::string::npos) found.push_back(l);
    return found;
  }

  int timeout_ms_ = 60000;
  int header_timeout_ms_ = kKitDefaultHeaderTimeoutMs;
  Mutex log_lock_;
  std::vector<std::pair<int, std::string>> log_lines_ GUARDED_BY(log_lock_);
  std::filesystem::path dir_;
  std::filesystem::path old_cwd_;
  int port_ = 0;
  TestStation station_;                          // what web_setup is given
  ServiceConfig& settings_ = station_.settings;  // edited before Start()
  std::atomic<bool> stop_{false};
  std::thread loop_;
};

}  // namespace norrel::testing
