// The one status line that the operator window shows, shared by every
// receiver and repair thread and the dialog.
//
// Thread contract: status_text is guarded by status_text_lock(); writers
// replace the whole text under it, the dialog copies it under it. The helpers
// below take the lock themselves.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "core/messages.h"

namespace norrel {

inline constexpr size_t kStatusTextSize = 1024;

// The text itself; touch it only while holding status_text_lock().
extern char status_text[kStatusTextSize];
std::mutex& status_text_lock();

// Replaces the whole text (cut to 1023 characters).
void set_status_text(std::string_view text);
// Posts MSG_STATUS_TEXT (both parameters 0) through post_to_dialog().
void post_status_message();
// set_status_text + post_status_message: "posting the status message".
void post_status_text(std::string_view text);
// A copy of the current text (the dialog's read, and tests).
std::string read_status_text();

}  // namespace norrel
