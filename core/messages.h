// Messages that worker threads and the control channel post to the operator
// window, and the one door through which they are posted.
#pragma once

#include <cstdint>
#include <functional>

namespace norrel {

inline constexpr int MSG_CHANNEL_READ = 1026;    // control socket readable
inline constexpr int MSG_TRAY_CALLBACK = 32868;  // tray mouse event; lparam = mouse message
inline constexpr int MSG_STATUS_TEXT = 32873;    // status_text changed
inline constexpr int MSG_ONLINE_INFO = 32877;    // online_info changed

inline constexpr intptr_t kMouseLeftDoubleClick = 515;

using DialogPoster = std::function<void(int msg, intptr_t wparam, intptr_t lparam)>;

// Installed by the dialog while its message loop exists; cleared (nullptr)
// before the loop goes away. Until then, and after, posts are dropped.
void set_dialog_poster(DialogPoster poster);
// Safe from any thread; never blocks on the dialog.
void post_to_dialog(int msg, intptr_t wparam = 0, intptr_t lparam = 0);

}  // namespace norrel
