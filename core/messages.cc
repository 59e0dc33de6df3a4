#include "core/messages.h"

#include <utility>

#include "platform/thread_annotations.h"

namespace norrel {
namespace {
// Never destroyed: workers may post after main() has returned.
struct Poster {
  Mutex mu;
  DialogPoster post GUARDED_BY(mu);
};
Poster& poster() {
  static auto* p = new Poster;
  return *p;
}
}  // namespace

void set_dialog_poster(DialogPoster p) {
  Poster& the = poster();
  MutexLock lock(the.mu);
  the.post = std::move(p);
}

void post_to_dialog(int msg, intptr_t wparam, intptr_t lparam) {
  // Called under the lock so that a poster being removed is never called
  // after set_dialog_poster(nullptr) returns; posters only enqueue.
  Poster& the = poster();
  MutexLock lock(the.mu);
  if (the.post) the.post(msg, wparam, lparam);
}

}  // namespace norrel
