// The kit's own parts: handler offering order, pool, scheduled events and the
// text handling beneath requests.
#include "web/kit/kit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "web/kit/parse.h"
#include "web_fixture.h"

namespace norrel::testing {
namespace {

std::vector<std::string> g_offered;

template <int N>
int recording_handler(KitRequest* wp, const char* prefix, const char*, int arg, const char*,
                      const char*, const char*) {
  g_offered.push_back(std::to_string(N) + ":" + prefix);
  if (arg) {
    kit_write(wp, "handled by %d", N);
    kit_done(wp, 200);
  }
  return arg;
}

class KitOrderTest : public WebFixture {};

TEST_F(KitOrderTest, HandlersAreOfferedFirstThenByDescendingPrefixThenLast) {
  ASSERT_EQ(kit_socket_open(), 0);
  ASSERT_EQ(kit_open_server(0, 0), 0);
  // Registered in the web front's order, plus two more normal prefixes.
  kit_url_handler_register("", nullptr, 0, recording_handler<1>, kKitHandlerFirst);
  kit_url_handler_register("/goform", nullptr, 0, recording_handler<2>, kKitHandlerNormal);
  kit_url_handler_register("/cgi-bin", nullptr, 0, recording_handler<3>, kKitHandlerNormal);
  kit_url_handler_register("", nullptr, 1, recording_handler<4>, kKitHandlerLast);
  kit_url_handler_register("/", nullptr, 0, recording_handler<5>, kKitHandlerNormal);
  kit_url_handler_register("/goform/x", nullptr, 0, recording_handler<6>, kKitHandlerNormal);
  EXPECT_EQ(kit_url_handler_register("/bad", nullptr, 0, recording_handler<7>, 3), -1);
  port_ = kit_server_port();
  loop_ = std::thread([this] {
    while (!stop_.load()) {
      if (kit_socket_ready() || kit_socket_select(20)) kit_socket_process();
      kit_sched_process();
    }
  });
  struct Case {
    const char* target;
    std::vector<std::string> offered;
  } cases[] = {
      {"/goform/x/y", {"1:", "6:/goform/x", "2:/goform", "5:/", "4:"}},
      {"/goform/z", {"1:", "2:/goform", "5:/", "4:"}},
      {"/cgi-bin/a", {"1:", "3:/cgi-bin", "5:/", "4:"}},
      {"/other", {"1:", "5:/", "4:"}},
  };
  for (const Case& c : cases) {
    g_offered.clear();
    HttpReply r = http_get(port_, c.target);
    EXPECT_EQ(r.body, "handled by 4") << c.target;
    EXPECT_EQ(g_offered, c.offered) << c.target;
  }
}

TEST(KitPoolTest, BlocksComeFromThePoolAndFallBackOnTheHeap) {
  ASSERT_EQ(kit_pool_open(nullptr, 1024, kKitPoolHeapFallback), 0);
  EXPECT_EQ(kit_pool_open(nullptr, 1024, 0), -1);  // already open
  void* a = kit_alloc(100);
  ASSERT_NE(a, nullptr);
  memset(a, 1, 100);
  EXPECT_EQ(kit_pool_stats().pool_blocks, 1u);
  kit_free(a);
  void* b = kit_alloc(120);  // same class: the freed block again
  EXPECT_EQ(b, a);
  std::vector<void*> more;
  for (int i = 0; i < 20; ++i) more.push_back(kit_alloc(100));
  for (void* p : more) ASSERT_NE(p, nullptr);
  EXPECT_GT(kit_pool_stats().heap_blocks, 0u);  // the 1024 bytes ran out
  void* large = kit_alloc(100000);              // beyond every class
  ASSERT_NE(large, nullptr);
  memset(large, 2, 100000);
  char* s = kit_strdup("cgiABC");
  EXPECT_STREQ(s, "cgiABC");
  kit_free(large);
  for (void* p : more) kit_free(p);
  kit_pool_close();
  kit_free(b);  // a pool block after the close: ignored, no crash
  kit_free(s);
  EXPECT_EQ(kit_pool_stats().heap_blocks, 0u);

  ASSERT_EQ(kit_pool_open(nullptr, 256, 0), 0);  // no fallback
  std::vector<void*> held;
  void* p;
  while ((p = kit_alloc(64)) != nullptr && held.size() < 100) held.push_back(p);
  EXPECT_EQ(p, nullptr);
  EXPECT_LT(held.size(), 100u);
  for (void* q : held) kit_free(q);
  kit_pool_close();
}

std::vector<int> g_fired;
void record_event(void* data, int) {
  g_fired.push_back(static_cast<int>(reinterpret_cast<intptr_t>(data)));
}

TEST(KitSchedTest, AtMostOneDueEventRunsPerPassInDueOrder) {
  g_fired.clear();
  int late = kit_sched(5, record_event, reinterpret_cast<void*>(2));
  kit_sched(0, record_event, reinterpret_cast<void*>(1));
  int cancelled = kit_sched(0, record_event, reinterpret_cast<void*>(9));
  kit_sched(60000, record_event, reinterpret_cast<void*>(3));
  kit_unsched(cancelled);
  EXPECT_GT(late, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  kit_sched_process();
  EXPECT_EQ(g_fired, std::vector<int>{1});
  kit_sched_process();
  EXPECT_EQ(g_fired, (std::vector<int>{1, 2}));
  kit_sched_process();  // only the far one is left, not due
  EXPECT_EQ(g_fired, (std::vector<int>{1, 2}));
  EXPECT_EQ(kit_sched_count(), 1u);
}

TEST(KitParseTest, PathChecks) {
  struct Case {
    const char* raw;
    int code;
    const char* decoded;
  } cases[] = {
      {"/a/b.htm", 0, "/a/b.htm"},   {"/a%20b", 0, "/a b"},     {"/a%zz", 0, "/a%zz"},
      {"/..", 403, nullptr},         {"/a/../b", 403, nullptr}, {"/a/%2e%2e/b", 403, nullptr},
      {"/a..b/c..", 0, "/a..b/c.."}, {"/a%2fb", 403, nullptr},  {"/a%5Cb", 403, nullptr},
      {"/a\\b", 403, nullptr},       {"/a%00b", 400, nullptr},  {"/a%0d%0aX: y", 400, nullptr},
      {"a/b", 400, nullptr},         {"", 400, nullptr},
  };
  for (const Case& c : cases) {
    std::string decoded;
    EXPECT_EQ(kit_check_path(c.raw, &decoded), c.code) << c.raw;
    if (c.decoded) {
      EXPECT_EQ(decoded, c.decoded) << c.raw;
    }
  }
}

TEST(KitParseTest, ScriptBlocks) {
  std::vector<KitAspCall> calls;
  ASSERT_TRUE(kit_asp_parse_block(" f('a\\'b', \"c\\\"\", -1.5) ; g() ;; ", &calls));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].name, "f");
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"a'b", "c\"", "-1.5"}));
  EXPECT_EQ(calls[1].name, "g");
  EXPECT_TRUE(calls[1].args.empty());
  for (const char* bad : {"f(", "f('x)", "f(x)", "f() g()", "1()", "f(,)", "f('a' 'b')"})
    EXPECT_FALSE(kit_asp_parse_block(bad, &calls)) << bad;
}

TEST(KitParseTest, CgiReplies) {
  KitCgiReply r;
  kit_parse_cgi_reply("Status: 404 Gone\r\nContent-Type: text/plain\r\n\r\nbody", &r);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.status_text, "Gone");
  ASSERT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(r.headers[0].second, "text/plain");
  EXPECT_EQ(
      std::string("Status: 404 Gone\r\nContent-Type: text/plain\r\n\r\nbody").substr(r.body_offset),
      "body");
  kit_parse_cgi_reply("Location: /x\n\n", &r);
  EXPECT_EQ(r.status, 302);
  kit_parse_cgi_reply("no headers here\n", &r);
  EXPECT_EQ(r.body_offset, 0u);
  EXPECT_TRUE(r.headers.empty());
  kit_parse_cgi_reply("Content-Type: text/plain\n", &r);  // never ends its header block
  EXPECT_EQ(r.body_offset, 0u);
  kit_parse_cgi_reply("Bad Name: x\n\nbody", &r);
  EXPECT_EQ(r.body_offset, 0u);
  kit_parse_cgi_reply("Status: 99\n\n", &r);  // out of range: kept at 200
  EXPECT_EQ(r.status, 200);
}

TEST(KitParseTest, FormVariables) {
  KitVars v;
  kit_parse_vars("a=1&b=x+y%21&a=2&&=z&c", &v);
  EXPECT_EQ(v, (KitVars{{"a", "1"}, {"b", "x y!"}, {"c", ""}}));
}

}  // namespace
}  // namespace norrel::testing
