// Request handling of the web kit: the first byte picks a target. Whole
// requests go through the engine and the handler table over a socket pair;
// the text handlers beneath them are driven directly. No input may crash,
// leak, or read outside the web root.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "web/hooks.h"
#include "web/kit/kit.h"
#include "web/kit/parse.h"

namespace {

using namespace norrel;

// Content of a file beside the web root; a request that did not name it
// itself must never get it back.
constexpr char kSecret[] = "q7Zt0pSecretOutsideTheRoot";

void set_up_once() {
  static bool done = [] {
    char tmpl[] = "/tmp/norrel-fuzz-web-XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    std::filesystem::path root = std::filesystem::path(tmpl) / "web";
    std::filesystem::create_directories(root / "sub");
    std::ofstream(root / "index.htm") << "<html>index</html>\n";
    std::ofstream(root / "sub" / "page.asp") << "a<% aspTest(\"A\", \"B\"); write('w') %>b\n";
    std::ofstream(root / "one.asp") << "<% aspTest('A') %>";
    std::ofstream(std::filesystem::path(tmpl) / "secret.txt") << kSecret;
    kit_pool_open(nullptr, 61440, kKitPoolHeapFallback);
    kit_socket_open();
    kit_set_default_dir(root.c_str());
    kit_set_host_name("fuzz.invalid");
    kit_set_host_addr("127.0.0.1");
    kit_set_bind_address("127.0.0.1");
    if (kit_open_server(0, 0) != 0) abort();
    kit_url_handler_register("", nullptr, 0, kit_security_handler, kKitHandlerFirst);
    kit_url_handler_register("/goform", nullptr, 0, kit_form_handler, kKitHandlerNormal);
    kit_url_handler_register("/cgi-bin", nullptr, 0, kit_cgi_handler, kKitHandlerNormal);
    kit_url_handler_register("", nullptr, 0, kit_default_handler, kKitHandlerLast);
    kit_asp_define("aspTest", asp_test);
    kit_form_define("formTest", form_test);
    kit_url_handler_register("/", nullptr, 0, web_home_page_handler, kKitHandlerNormal);
    return true;
  }();
  (void)done;
}

void whole_request(const uint8_t* data, size_t size) {
  set_up_once();
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) abort();
  fcntl(sv[1], F_SETFL, O_NONBLOCK);
  if (kit_add_connection(sv[0]) != 0) {
    close(sv[1]);
    return;
  }
  size_t sent = 0;
  std::string answer;
  char buf[4096];
  bool eof = false;
  for (int pass = 0; pass < 200 && !eof; ++pass) {
    if (sent < size) {
      ssize_t n = send(sv[1], data + sent, size - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
      if (sent == size) shutdown(sv[1], SHUT_WR);
    } else if (size == 0) {
      shutdown(sv[1], SHUT_WR);
    }
    if (kit_socket_ready() || kit_socket_select(0)) kit_socket_process();
    kit_sched_process();
    while (true) {
      ssize_t n = recv(sv[1], buf, sizeof buf, 0);
      if (n > 0) {
        answer.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) eof = true;
      break;
    }
  }
  close(sv[1]);
  // Let the engine notice the close and release the connection.
  for (int pass = 0; pass < 4; ++pass)
    if (kit_socket_ready() || kit_socket_select(0)) kit_socket_process();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.find(kSecret) == std::string_view::npos && answer.find(kSecret) != std::string::npos)
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint8_t mode = data[0] % 6;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (mode) {
    case 0:
    case 1:
      whole_request(data + 1, size - 1);
      break;
    case 2: {
      std::string decoded;
      if (norrel::kit_check_path(text, &decoded) == 0) {
        // An accepted path has no ".." component and no backslash.
        if (decoded.find('\\') != std::string::npos) __builtin_trap();
        if (decoded == "/.." || decoded.find("/../") != std::string::npos ||
            (decoded.size() >= 3 && decoded.compare(decoded.size() - 3, 3, "/..") == 0))
          __builtin_trap();
      }
      norrel::KitVars vars;
      norrel::kit_parse_vars(text, &vars);
      if (vars.size() > norrel::kKitMaxVars) __builtin_trap();
      break;
    }
    case 3: {
      std::vector<norrel::KitAspCall> calls;
      norrel::kit_asp_split(text, [&](bool script, std::string_view part) {
        if (script) norrel::kit_asp_parse_block(part, &calls);
        return true;
      });
      break;
    }
    case 4: {
      norrel::KitCgiReply reply;
      norrel::kit_parse_cgi_reply(text, &reply);
      if (reply.body_offset > text.size()) __builtin_trap();
      break;
    }
    case 5: {
      if (norrel::kit_host_ok(text) && text.find_first_of("\r\n\"<> ") != std::string_view::npos)
        __builtin_trap();
      std::string e = norrel::kit_html_escape(text);
      if (e.find_first_of("<>\"") != std::string::npos) __builtin_trap();
      break;
    }
  }
  return 0;
}
