// The handlers, sample extensions and hooks that the web front gives the
// kit. Declared for the tests; the program reaches them through web_setup.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/spawner.h"
#include "platform/thread_annotations.h"
#include "web/kit/kit.h"

namespace norrel {

// "/" (or an empty URL) is answered with a 302 to index.htm on this server.
int web_home_page_handler(KitRequest* wp, const char* prefix, const char* dir, int arg,
                          const char* url, const char* path, const char* query);
// "aspTest": two string arguments, written as "Name: %s, Address %s".
int asp_test(KitAsp* eid, KitRequest* wp, int argc, char** argv);
// "formTest": echoes the variables name and address (HTML-escaped).
void form_test(KitRequest* wp, const char* name, const char* query);

inline constexpr char kFormTestDefaultName[] = "Jane Doe";
inline constexpr char kFormTestDefaultAddress[] = "12 Harbour Street";

// New empty file "<$TMP or the system's directory>/cgiXXXXXX" (mkstemp);
// the name comes from kit_alloc. nullptr on failure.
char* cgi_temp_name();
// Starts path through spawner with argv (up to the first null or empty
// entry) and exactly the environment entries of envp; stdin from stdin_file,
// stdout and stderr appended to stdout_file; working directory the program's
// own directory (for the child only), in a process group of its own. Returns
// the process id, or -1.
KitCgiHandle cgi_launch(Spawner& spawner, char* path, char** argv, char** envp,
                        const char* stdin_file, const char* stdout_file);
// 1 while the program runs; 0 once it has ended (it is then reaped).
int cgi_check(Spawner& spawner, KitCgiHandle handle);
// Ends the program and its process group (a connection time-out).
void cgi_stop(Spawner& spawner, KitCgiHandle handle);
// The entries "NAME=value" of a null-terminated list, up to its first null.
std::vector<std::string> cgi_environment_block(char** envp);

// The kit's error output: each text is logged at priority 3 as "<text> (webs)",
// control characters escaped; in one minute of clock's monotonic time at most
// kWebErrorLinesPerKind texts of one kind (the same words before the first
// digit) and kWebErrorLinesPerMinute in all. The number left out follows with
// the first error of a later minute. web_setup gives the kit a new one. Any
// thread; the clock must outlive it.
inline constexpr int kWebErrorLinesPerKind = 5;
inline constexpr int kWebErrorLinesPerMinute = 20;
class WebErrorSink {
 public:
  explicit WebErrorSink(Clock& clock) : clock_(clock) {}
  WebErrorSink(const WebErrorSink&) = delete;
  WebErrorSink& operator=(const WebErrorSink&) = delete;
  void operator()(const char* text) EXCLUDES(mu_);

 private:
  Clock& clock_;
  Mutex mu_;
  bool started_ GUARDED_BY(mu_) = false;
  int64_t window_ GUARDED_BY(mu_) = 0;
  int lines_ GUARDED_BY(mu_) = 0;
  long dropped_ GUARDED_BY(mu_) = 0;
  std::vector<std::pair<std::string, int>> kinds_ GUARDED_BY(mu_);  // lines this minute, by kind
};
// The kit's trace output: discarded.
void web_trace_sink(const char* text);

}  // namespace norrel
