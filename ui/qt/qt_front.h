// The operator dialog on Qt 6 Widgets: template 107 laid out in dialog units
// of the window's font, the tray icon, message boxes captioned "Tollivar".
//
// Thread contract: construct, run and destroy on the thread that owns the
// QApplication (the main thread). post() may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "ui/combo_model.h"
#include "ui/dialog.h"

class QIcon;
class QWidget;

namespace norrel {

// Icon 106: three images (16, 32 and 48 pixels), drawn in code.
QIcon service_icon();

class QtFront : public DialogFront, public DialogView {
 public:
  QtFront();
  ~QtFront() override;
  QtFront(const QtFront&) = delete;
  QtFront& operator=(const QtFront&) = delete;

  // DialogFront
  void run_modal(Dialog& dialog) override;

  // DialogView
  void set_control_text(int id, std::string_view text) override;
  bool show_window(bool show) override;
  bool is_visible() const override;
  void set_foreground() override;
  Rect window_rect() const override;
  Rect desktop_rect() const override;
  void move_window(int left, int top, bool repaint) override;
  void request_paint() override;
  bool tray_add(const TrayIconDescription& tray) override;
  bool tray_remove(const TrayIconDescription& tray) override;
  void message_box(std::string_view text, MessageIcon icon) override;
  void post(int msg, intptr_t wparam, intptr_t lparam) override;
  void end_dialog() override;
  ComboModel& interface_list() override;
  void watch_socket(int fd) override;

  // The dialog window while run_modal runs, else null (tests).
  QWidget* window() const;
  // Called when run_modal has created and shown the window (tests).
  void set_on_shown(std::function<void()> fn);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace norrel
