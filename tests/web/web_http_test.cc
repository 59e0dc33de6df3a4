// The web front over real HTTP on 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <compare>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/config.h"
#include "web/hooks.h"
#include "web/kit/kit.h"
#include "web/web.h"
#include "web_fixture.h"

namespace norrel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kIndex[] = "<html><body>index page</body></html>\n";

class WebHttpTest : public WebFixture {
 protected:
  void SetUp() override {
    WebFixture::SetUp();
    write_file(web() / "index.htm", kIndex);
  }
};

TEST_F(WebHttpTest, HomeRedirectsToIndexOnTheSameServerAndIndexIsServed) {
  Start();
  HttpReply home = http_get(port_, "/");
  EXPECT_EQ(home.status, 302);
  EXPECT_EQ(home.headers["location"], "http://127.0.0.1:" + std::to_string(port_) + "/index.htm");

  // Without a Host header the location is built from the host name and port.
  HttpReply bare = http_raw(port_, "GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(bare.status, 302);
  EXPECT_EQ(bare.headers["location"],
            std::string("http://") + kit_host_name() + ":" + std::to_string(port_) + "/index.htm");

  // A Host header that could split the header block is not used.
  HttpReply odd = http_raw(port_, "GET / HTTP/1.0\r\nHost: a\"b<c>\r\n\r\n");
  EXPECT_EQ(odd.status, 302);
  EXPECT_THAT(odd.headers["location"], Not(HasSubstr("<")));

  HttpReply index = http_get(port_, "/index.htm");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, kIndex);
  EXPECT_EQ(index.headers["content-type"], "text/html");

  // Following the redirect from a directory URL with a query serves the index.
  EXPECT_EQ(http_get(port_, "/?x=1").body, kIndex);
}

TEST_F(WebHttpTest, FormTestEchoesVariablesWithDefaultsAndEscaping) {
  Start();
  auto page = [](const std::string& name, const std::string& address) {
    return "<html>\n<body><h2>Name: " + name + ", Address: " + address + "</h2>\n</html>\n";
  };
  struct Case {
    const char* what;
    HttpReply reply;
    std::string body;
  } cases[] = {
      {"query", http_get(port_, "/goform/formTest?name=A&address=B"), page("A", "B")},
      {"post", http_post(port_, "/goform/formTest", "name=A&address=B"), page("A", "B")},
      {"defaults", http_get(port_, "/goform/formTest"),
       page(kFormTestDefaultName, kFormTestDefaultAddress)},
      {"one default", http_get(port_, "/goform/formTest?address=B"),
       page(kFormTestDefaultName, "B")},
      {"decoded", http_get(port_, "/goform/formTest?name=J+K%21&address=%31"), page("J K!", "1")},
      {"escaped", http_get(port_, "/goform/formTest?name=%3Cscript%3E&address=a%26%22b"),
       page("&lt;script&gt;", "a&amp;&quot;b")},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.reply.headers.count("content-type") && c.reply.headers.count("cache-control"))
        << c.what;
    EXPECT_EQ(c.reply.status, 200) << c.what;
    EXPECT_EQ(c.reply.body, c.body) << c.what;
    EXPECT_EQ(c.reply.headers.at("content-type"), "text/html") << c.what;
    EXPECT_EQ(c.reply.headers.at("cache-control"), "no-cache") << c.what;
  }
  EXPECT_EQ(http_get(port_, "/goform/noSuchForm").status, 404);
}

TEST_F(WebHttpTest, AspPagesRunScriptFunctions) {
  write_file(web() / "two.asp", "<p><% aspTest(\"A\", \"B\"); %></p>\n");
  write_file(web() / "one.asp", "<p><% aspTest(\"A\"); %></p>\n");
  write_file(web() / "mixed.asp",
             "a<% write('x', 42) %>b<%aspTest('Jo \\'Q\\'', 7);write(\"!\")%>c\n");
  write_file(web() / "undefined.asp", "<% noSuchFunction(\"A\") %>\n");
  write_file(web() / "broken.asp", "<% aspTest(\"A\", %>\n");
  write_file(web() / "UPPER.ASP", "<% aspTest(\"A\", \"B\") %>");
  Start();

  HttpReply two = http_get(port_, "/two.asp");
  EXPECT_EQ(two.status, 200);
  EXPECT_EQ(two.body, "<p>Name: A, Address B</p>\n");

  HttpReply one = http_get(port_, "/one.asp");
  EXPECT_EQ(one.status, 400);
  EXPECT_THAT(one.body, HasSubstr("Insufficient args"));
  EXPECT_THAT(one.body, Not(HasSubstr("Name:")));  // the error page replaces the page

  EXPECT_EQ(http_get(port_, "/mixed.asp").body, "ax42bName: Jo 'Q', Address 7!c\n");
  EXPECT_EQ(http_get(port_, "/UPPER.ASP").body, "Name: A, Address B");
  EXPECT_EQ(http_get(port_, "/undefined.asp").status, 500);
  EXPECT_EQ(http_get(port_, "/broken.asp").status, 500);
}

TEST_F(WebHttpTest, StaticFilesDirectoriesAndMissingFiles) {
  write_file(web() / "sub" / "index.htm", "sub index");
  write_file(web() / "data.txt", "plain");
  std::string big(300000, 'z');
  write_file(web() / "big.bin", big);
  Start();
  HttpReply sub = http_get(port_, "/sub");
  EXPECT_EQ(sub.status, 302);
  EXPECT_EQ(sub.headers["location"], "http://127.0.0.1:" + std::to_string(port_) + "/sub/");
  EXPECT_EQ(http_get(port_, "/sub/").body, "sub index");
  HttpReply txt = http_get(port_, "/data.txt");
  EXPECT_EQ(txt.headers["content-type"], "text/plain");
  EXPECT_EQ(txt.body, "plain");
  EXPECT_EQ(http_get(port_, "/big.bin").body, big);
  EXPECT_EQ(http_get(port_, "/missing.htm").status, 404);
  HttpReply head = http_raw(port_, "HEAD /data.txt HTTP/1.0\r\n\r\n");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(http_raw(port_, "DELETE /data.txt HTTP/1.0\r\n\r\n").status, 501);
}

TEST_F(WebHttpTest, TraversalAttemptsAreRefused) {
  std::filesystem::create_directories(dir_ / "secret");
  write_file(dir_ / "secret" / "key.txt", "SECRET");
  write_file(dir_ / "outside.sh", "#!/bin/sh\necho SECRET\n", true);
  std::filesystem::create_directory_symlink(dir_ / "secret", web() / "linkdir");
  std::filesystem::create_symlink(dir_ / "secret" / "key.txt", web() / "link.txt");
  std::filesystem::create_directories(web() / "cgi-bin");
  std::filesystem::create_symlink(dir_ / "outside.sh", web() / "cgi-bin" / "out.sh");
  write_file(web() / "inner.sh", "#!/bin/sh\necho SECRET\n", true);  // below the root, not cgi-bin
  Start();
  const char* targets[] = {
      "/../secret/key.txt",
      "/..",
      "/%2e%2e/secret/key.txt",
      "/%2E%2E%2Fsecret%2Fkey.txt",
      "/x%2F..%2F..%2Fsecret/key.txt",
      "/..%5C..%5Csecret%5Ckey.txt",
      "/..\\secret\\key.txt",
      "/linkdir/key.txt",
      "/link.txt",
      "/cgi-bin/../../secret/key.txt",
      "/cgi-bin/%2e%2e/inner.sh",
      "/cgi-bin/..%2Finner.sh",
      "/cgi-bin/out.sh",
      "/cgi-bin/",
      "/cgi-bin",
      "/index.htm%00.txt",
      "secret/key.txt",
  };
  for (const char* t : targets) {
    HttpReply r = http_raw(port_, std::string("GET ") + t + " HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(r.status == 400 || r.status == 403 || r.status == 404) << t << " gave " << r.status;
    EXPECT_THAT(r.raw, Not(HasSubstr("SECRET"))) << t;
  }
}

// A CGI script that shows its environment, directory and body.
constexpr char kCgiScript[] =
    "#!/bin/sh\n"
    "printf 'Status: 201 Created\\r\\n'\n"
    "printf 'Content-Type: text/plain\\r\\n'\n"
    "printf 'X-Sample: yes\\r\\n\\r\\n'\n"
    "echo \"dir=$(pwd)\"\n"
    "echo \"body=$(/bin/cat)\"\n"
    "/usr/bin/env | /usr/bin/sort | /bin/sed 's/^/env:/'\n";

TEST_F(WebHttpTest, CgiScriptSeesOnlyCgiVariablesReadsItsBodyAndAnswers) {
  write_file(web() / "cgi-bin" / "show.sh", kCgiScript, true);
  setenv("NORREL_SHOULD_NOT_LEAK", "1", 1);
  Start();
  HttpReply r = http_post(port_, "/cgi-bin/show.sh/extra?q=1", "hello=world", "text/plain");
  unsetenv("NORREL_SHOULD_NOT_LEAK");
  ASSERT_EQ(r.status, 201) << r.raw;
  EXPECT_EQ(r.headers["content-type"], "text/plain");
  EXPECT_EQ(r.headers["x-sample"], "yes");
  EXPECT_THAT(r.body, HasSubstr("body=hello=world\n"));
  std::string cgi_dir = std::filesystem::canonical(web() / "cgi-bin").string();
  EXPECT_THAT(r.body, HasSubstr("dir=" + cgi_dir + "\n"));

  const std::set<std::string> allowed = {
      "GATEWAY_INTERFACE",
      "SERVER_SOFTWARE",
      "SERVER_NAME",
      "SERVER_ADDR",
      "SERVER_PORT",
      "SERVER_PROTOCOL",
      "REQUEST_METHOD",
      "REQUEST_URI",
      "SCRIPT_NAME",
      "SCRIPT_FILENAME",
      "PATH_INFO",
      "PATH_TRANSLATED",
      "QUERY_STRING",
      "REMOTE_ADDR",
      "CONTENT_TYPE",
      "CONTENT_LENGTH",
      "DOCUMENT_ROOT",
      "HTTP_HOST",
      "HTTP_USER_AGENT",
      "HTTP_ACCEPT",
      "HTTP_ACCEPT_LANGUAGE",
      "HTTP_COOKIE",
      "HTTP_REFERER",
      "PWD",  // the shell sets it for the script itself
  };
  std::map<std::string, std::string> env;
  std::istringstream lines(r.body);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("env:", 0) != 0) continue;
    size_t eq = line.find('=');
    env[line.substr(4, eq - 4)] = line.substr(eq + 1);
  }
  for (const auto& [name, value] : env) EXPECT_TRUE(allowed.count(name)) << name << "=" << value;
  EXPECT_EQ(env["GATEWAY_INTERFACE"], "CGI/1.1");
  EXPECT_EQ(env["REQUEST_METHOD"], "POST");
  EXPECT_EQ(env["QUERY_STRING"], "q=1");
  EXPECT_EQ(env["PATH_INFO"], "/extra");
  EXPECT_EQ(env["SCRIPT_NAME"], "/cgi-bin/show.sh");
  EXPECT_EQ(env["CONTENT_LENGTH"], "11");
  EXPECT_EQ(env["CONTENT_TYPE"], "text/plain");
  EXPECT_EQ(env["REMOTE_ADDR"], "127.0.0.1");
  EXPECT_EQ(env["SERVER_PORT"], std::to_string(port_));
  EXPECT_EQ(env.count("PATH"), 0u);
  EXPECT_EQ(env.count("NORREL_SHOULD_NOT_LEAK"), 0u);
  // The test process's own directory did not change.
  EXPECT_EQ(std::filesystem::current_path(), dir_);
  EXPECT_EQ(temp_files(), 0u);
}

TEST_F(WebHttpTest, CgiOutputFormsAndFailures) {
  write_file(web() / "cgi-bin" / "plain.sh", "#!/bin/sh\necho just text\n", true);
  write_file(web() / "cgi-bin" / "moved.sh", "#!/bin/sh\nprintf 'Location: /index.htm\\n\\n'\n",
             true);
  write_file(web() / "cgi-bin" / "noexec.sh", "#!/bin/sh\necho x\n", false);
  write_file(web() / "cgi-bin" / "noshebang", "echo x\n", true);
  Start();
  HttpReply plain = http_get(port_, "/cgi-bin/plain.sh");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, "just text\n");
  EXPECT_EQ(plain.headers["content-type"], "text/plain");
  HttpReply moved = http_get(port_, "/cgi-bin/moved.sh");
  EXPECT_EQ(moved.status, 302);
  EXPECT_EQ(moved.headers["location"], "/index.htm");
  EXPECT_EQ(http_get(port_, "/cgi-bin/missing.sh").status, 404);
  EXPECT_EQ(http_get(port_, "/cgi-bin/noexec.sh").status, 403);
  HttpReply spawn = http_get(port_, "/cgi-bin/noshebang");
  EXPECT_EQ(spawn.status, 500);
  EXPECT_THAT(spawn.body, HasSubstr("failed to spawn CGI task"));
  EXPECT_EQ(temp_files(), 0u);
}

TEST_F(WebHttpTest, CgiFilesAreDeletedWhenTheClientHasGone) {
  // It answers only once the test says go (or after 30 s, when it never does).
  const std::filesystem::path go = dir_ / "go";
  write_file(web() / "cgi-bin" / "slow.sh",
             "#!/bin/sh\ni=0\nwhile [ ! -e '" + go.string() +
                 "' ] && [ $i -lt 3000 ]; do /bin/sleep 0.01; i=$((i+1)); done\necho late\n",
             true);
  Start();
  int fd = connect_loopback(port_);
  ASSERT_GE(fd, 0);
  send_all(fd, "GET /cgi-bin/slow.sh HTTP/1.0\r\n\r\n");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (temp_files() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(temp_files(), 2u);  // input and output file while it runs
  close(fd);                    // the client leaves before the answer
  write_file(go, "");
  while (temp_files() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(temp_files(), 0u);
  EXPECT_EQ(http_get(port_, "/index.htm").status, 200);  // and the server goes on
}

TEST_F(WebHttpTest, OversizedRequestsAreRefused) {
  Start();
  std::string huge_header =
      "GET /index.htm HTTP/1.0\r\nX-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n";
  HttpReply big = http_raw(port_, huge_header);
  EXPECT_TRUE(big.status == 431 || big.status == 413 || big.status == 414 || big.status == 0)
      << big.status;
  EXPECT_NE(big.status, 200);
  HttpReply body = http_raw(port_, "POST /goform/formTest HTTP/1.0\r\nContent-Length: " +
                                       std::to_string(kKitMaxBodyBytes + 1) + "\r\n\r\nname=x");
  EXPECT_EQ(body.status, 413);
  EXPECT_EQ(http_get(port_, "/index.htm").status, 200);
}

TEST_F(WebHttpTest, PortFallsBackToTheNextFreePort) {
  // Find a port with a few free ones above it, then take it.
  int taken = -1, port = 0;
  for (int attempt = 0; attempt < 20 && taken < 0; ++attempt) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(20000 + (getpid() * 7 + attempt * 97) % 30000));
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 1) == 0) {
      taken = fd;
      port = ntohs(a.sin_port);
    } else {
      close(fd);
    }
  }
  ASSERT_GE(taken, 0);
  settings_.WebServerPort = port;
  Start();
  EXPECT_GT(port_, port);
  EXPECT_LE(port_, port + 5);
  EXPECT_EQ(http_get(port_, "/index.htm").body, kIndex);
  close(taken);
}

TEST_F(WebHttpTest, AllPortsTakenLeavesSetupSucceedingWithoutAServer) {
  std::vector<int> fds;
  int base = 0;
  for (int attempt = 0; attempt < 20 && fds.size() < 6; ++attempt) {
    for (int fd : fds) close(fd);
    fds.clear();
    base = 20000 + (getpid() * 13 + attempt * 331) % 30000;
    for (int p = base; p <= base + 5; ++p) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(p));
      if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0) {
        close(fd);
        break;
      }
      fds.push_back(fd);
    }
  }
  ASSERT_EQ(fds.size(), 6u);
  settings_.WebServerPort = base;
  EXPECT_EQ(web_setup(station_.station()), 0);
  EXPECT_EQ(web_server_port(), 0);
  web_loop_pass();  // sleeps its 20 ms without sockets
  for (int fd : fds) close(fd);
}

TEST_F(WebHttpTest, WebRootFollowsALongWorkingDirectory) {
  std::filesystem::path deep = dir_;
  for (int i = 0; i < 6; ++i) deep /= std::string(40, static_cast<char>('a' + i));
  std::filesystem::create_directories(deep);
  std::filesystem::current_path(deep);
  Start();
  EXPECT_EQ(std::string(kit_default_dir()), (deep / "web").string());
  EXPECT_TRUE(std::filesystem::is_directory(deep / "web" / "cgi-bin"));
  write_file(deep / "web" / "index.htm", "deep");
  EXPECT_EQ(http_get(port_, "/index.htm").body, "deep");
}

class WebTimeoutTest : public WebFixture {
 protected:
  void SetUp() override {
    timeout_ms_ = 600;
    WebFixture::SetUp();
    write_file(web() / "index.htm", kIndex);
  }
};

TEST_F(WebTimeoutTest, AClientThatNeverFinishesIsDroppedWhileOthersAreServed) {
  Start();
  int slow = connect_loopback(port_);
  ASSERT_GE(slow, 0);
  ASSERT_TRUE(send_all(slow, "GET /index.htm HTTP/1.0\r\n"));
  // Keep trickling header bytes, so only a whole-request limit can end it.
  auto start = std::chrono::steady_clock::now();
  bool dropped = false;
  int served = 0;
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(6)) {
    if (!send_all(slow, "X")) {
      dropped = true;
      break;
    }
    pollfd p{slow, POLLIN, 0};
    if (poll(&p, 1, 100) > 0) {
      char c;
      if (recv(slow, &c, 1, 0) <= 0) {
        dropped = true;
        break;
      }
    }
    if (http_get(port_, "/index.htm").status == 200) ++served;
  }
  close(slow);
  EXPECT_TRUE(dropped);
  EXPECT_GT(served, 0);
  EXPECT_EQ(http_get(port_, "/index.htm").status, 200);
}

TEST_F(WebTimeoutTest, AStuckCgiProgramIsEndedAtTheTimeOut) {
  write_file(web() / "cgi-bin" / "stuck.sh", "#!/bin/sh\nexec /bin/sleep 30\n", true);
  Start();
  HttpReply r = http_get(port_, "/cgi-bin/stuck.sh");
  EXPECT_EQ(r.status, 504);
  EXPECT_EQ(temp_files(), 0u);
}

}  // namespace
}  // namespace norrel::testing
