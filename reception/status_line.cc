#include "reception/status_line.h"

#include "core/text.h"

namespace norrel {

char status_text[kStatusTextSize];

std::mutex& status_text_lock() {
  // Never destroyed: detached workers may post after main() has returned.
  static auto* mu = new std::mutex;
  return *mu;
}

void set_status_text(std::string_view text) {
  std::lock_guard<std::mutex> lock(status_text_lock());
  copy_text(status_text, text);
}

void post_status_message() { post_to_dialog(MSG_STATUS_TEXT, 0, 0); }

void post_status_text(std::string_view text) {
  set_status_text(text);
  post_status_message();
}

std::string read_status_text() {
  std::lock_guard<std::mutex> lock(status_text_lock());
  return std::string(status_text);
}

}  // namespace norrel
