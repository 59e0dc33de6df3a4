#include "core/messages.h"

#include <mutex>
#include <utility>

namespace norrel {
namespace {
std::mutex& poster_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
DialogPoster& poster() {
  static auto* p = new DialogPoster;
  return *p;
}
}  // namespace

void set_dialog_poster(DialogPoster p) {
  std::lock_guard<std::mutex> lock(poster_mutex());
  poster() = std::move(p);
}

void post_to_dialog(int msg, intptr_t wparam, intptr_t lparam) {
  // Called under the lock so that a poster being removed is never called
  // after set_dialog_poster(nullptr) returns; posters only enqueue.
  std::lock_guard<std::mutex> lock(poster_mutex());
  if (poster()) poster()(msg, wparam, lparam);
}

}  // namespace norrel
