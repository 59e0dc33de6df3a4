// The dialog without a window, for servers (no display, or -nogui): the same
// handlers run; the tray is never there, so the dialog takes its on-screen
// path. Message boxes go to standard error and status changes to standard
// output.
//
// Thread contract: construct, run and destroy on one thread; post() from any.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "platform/event_loop.h"
#include "ui/combo_model.h"
#include "ui/dialog.h"

namespace norrel {

class HeadlessFront : public DialogFront, public DialogView {
 public:
  explicit HeadlessFront(std::FILE* out = stdout, std::FILE* err = stderr);
  ~HeadlessFront() override;
  HeadlessFront(const HeadlessFront&) = delete;
  HeadlessFront& operator=(const HeadlessFront&) = delete;

  void run_modal(Dialog& dialog) override;

  void set_control_text(int id, std::string_view text) override;
  bool show_window(bool show) override;
  bool is_visible() const override { return visible_; }
  void set_foreground() override {}
  Rect window_rect() const override { return window_; }
  Rect desktop_rect() const override { return Rect{0, 0, 1024, 768}; }
  void move_window(int left, int top, bool repaint) override;
  void request_paint() override;
  bool tray_add(const TrayIconDescription&) override { return false; }
  bool tray_remove(const TrayIconDescription&) override { return false; }
  void message_box(std::string_view text, MessageIcon icon) override;
  void post(int msg, intptr_t wparam, intptr_t lparam) override;
  void end_dialog() override { ended_ = true; }
  ComboModel& interface_list() override { return list_; }
  void watch_socket(int fd) override;

 private:
  void deliver(int msg, intptr_t wparam, intptr_t lparam);

  std::FILE* out_;
  std::FILE* err_;
  EventLoop loop_;
  Dialog* dialog_ = nullptr;  // while run_modal runs
  bool visible_ = false;
  bool ended_ = false;
  bool paint_pending_ = false;
  Rect window_{0, 0, 291, 232};
  ComboModel list_;
  std::string status_, online_;
};

// Turns SIGINT and SIGTERM into the Exit button while the dialog runs, and
// SIGHUP into on_hangup (run on the watcher's thread; without one SIGHUP is
// ignored, never the end of the station). The signals must be blocked in
// every thread (block_exit_signals, first thing in main) so that this
// watcher is the only one to take them.
void block_exit_signals();
// Starts the watcher (a registered worker); it ends once the session's
// dialog has ended (or at the registry's stop). session must outlive it.
bool start_exit_signal_watcher(const DialogSession& session, std::function<void()> on_hangup = {});

}  // namespace norrel
