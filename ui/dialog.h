// The operator dialog as plain logic: every handler of the window, written
// against a narrow view (what a window system offers) and the channel/list
// operations of the control room. The Qt front and the headless front only
// implement DialogView and DialogFront; nothing here knows either of them.
//
// Thread contract: a Dialog, its handlers and the DialogState belong to the
// thread that runs the dialog. Other threads reach the dialog only through
// post_to_dialog() (core/messages.h).
//
// Results: a handler returns only what its front acts on (whether the
// channel opened at the start, whether to paint as usual); everything else
// the operator is shown through the view.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/config.h"
#include "core/station.h"
#include "ui/combo_model.h"

namespace norrel {

class Spawner;

// Control ids of template 107.
inline constexpr int kIdApply = 1;
inline constexpr int kIdExit = 2;
inline constexpr int kIdExplore = 3;
inline constexpr int kIdInterfaceList = 1001;
inline constexpr int kIdMacText = 1002;
inline constexpr int kIdCancel = 1009;
inline constexpr int kIdOnlineInfo = 1021;
inline constexpr int kIdStatusLine = 1026;
inline constexpr int kDialogTemplate = 107;
inline constexpr int kServiceIcon = 106;

// Messages of the dialog's own queue besides those of core/messages.h.
inline constexpr int kMsgCommand = 273;   // wparam = control id (a button press)
inline constexpr int kMsgEndDialog = 16;  // end the dialog without Exit (process ends)

inline constexpr char kCaption[] = "Tollivar";
inline constexpr char kDialogTitle[] = "Tollivar 4.0 CASPIA";
inline constexpr char kWelcomeText[] = "Welcome to NORREL";
inline constexpr char kSelectInterfaceText[] = "Please select an Interface";
inline constexpr char kNoOnlineData[] = "No online data available...";
inline constexpr char kDownloadDirEmpty[] = "Download directory is empty.";
inline constexpr char kEditionText[] = "Caspia\n Edition";
inline constexpr char kMakersNotice[] = "norreld receiver, made for the Tollivar distribution";

struct Rect {
  int left = 0, top = 0, right = 0, bottom = 0;
  int width() const { return right - left; }
  int height() const { return bottom - top; }
};

enum class MessageIcon { kNone, kError };

// What the tray needs to show the icon; filled once the channel is open.
struct TrayIconDescription {
  bool filled = false;
  int icon_id = 0;
  int callback_message = 0;
  int icon = 0;
  char tip[64] = {};
};

// The window system as the dialog sees it. Every call is made on the dialog's
// thread except post(), which any thread may call.
class DialogView {
 public:
  virtual ~DialogView() = default;
  virtual void set_control_text(int id, std::string_view text) = 0;
  // Shows or hides the window; returns whether it was visible before.
  virtual bool show_window(bool show) = 0;
  virtual bool is_visible() const = 0;
  virtual void set_foreground() = 0;
  virtual Rect window_rect() const = 0;
  virtual Rect desktop_rect() const = 0;
  virtual void move_window(int left, int top, bool repaint) = 0;
  virtual void request_paint() = 0;
  // False when the icon could not be added (no tray) or removed.
  virtual bool tray_add(const TrayIconDescription& tray) = 0;
  virtual bool tray_remove(const TrayIconDescription& tray) = 0;
  // Returns once the operator has acknowledged it.
  virtual void message_box(std::string_view text, MessageIcon icon) = 0;
  virtual void post(int msg, intptr_t wparam, intptr_t lparam) = 0;
  virtual void end_dialog() = 0;
  // The interface list (control 1001); the view shows what the model holds.
  virtual ComboModel& interface_list() = 0;
  // Delivers MSG_CHANNEL_READ (event word 1) while fd is readable; -1 stops.
  virtual void watch_socket(int fd) = 0;
};

// Channel and interface-list operations of the control room, behind one
// door so that the logic can be driven with fakes.
enum class DialogOccasion { kStart, kApply };

class DialogChannel {
 public:
  virtual ~DialogChannel() = default;
  // True once bound, joined and notifying; on failure the operator has been
  // told and the clean-up for the occasion has run.
  virtual bool open_control_channel(DialogOccasion occasion) = 0;
  virtual void close_control_channel() = 0;
  virtual void on_channel_readable(uint32_t event_word) = 0;
  virtual void interface_list_reset() = 0;
  virtual void interface_list_fill(ComboModel& list, const char* listen_ip, uint8_t* mac_area) = 0;
  // Selected index and its text, or -1 and "".
  virtual int interface_list_selected(ComboModel& list, std::string* text) = 0;
  virtual void set_receiver_uid(uint32_t uid) = 0;
  // True when ip is held by one of this machine's interfaces, also as a
  // second address or on an alias (which the list may not show).
  virtual bool is_local_address(const std::string& ip) = 0;
  virtual std::string online_info() = 0;
  virtual void set_online_info(std::string_view text) = 0;
};

// Facts the Explore button needs from the system.
class DialogSystem {
 public:
  virtual ~DialogSystem() = default;
  virtual bool path_exists(const std::string& path) = 0;
  // Starts the file manager on the path, without waiting; failures are silent.
  virtual void open_file_manager(const std::string& path) = 0;
};
// std::filesystem, and xdg-open started through spawner (which must outlive it).
std::unique_ptr<DialogSystem> make_dialog_system(Spawner& spawner);

class Dialog;

// A window system that can run the dialog: creates the window from template
// 107, calls dialog.on_start, delivers messages to dialog.on_message and
// paints to dialog.on_paint until end_dialog(), then destroys the window.
class DialogFront {
 public:
  virtual ~DialogFront() = default;
  virtual void run_modal(Dialog& dialog) = 0;
};

// The dialog's own state; touched on the dialog's thread only.
inline constexpr size_t kMacAreaSize = 14;
struct DialogState {
  ChannelSettings saved_channel{};
  uint8_t mac_area[kMacAreaSize] = {};
  char mac_text[64] = "00 : 00 : 00 : 00 : 00 : 00";
  int tray_icon_shown = 0;
  int hide_at_first_paint = 1;
  TrayIconDescription tray_icon{};
};

// One run of the dialog: the station it operates and its state. Made by
// app/ (or a test) and given to run_dialog; must outlive the run and every
// thread that watches `ended`.
class DialogSession {
 public:
  explicit DialogSession(Station& st) : station(st) {}
  DialogSession(const DialogSession&) = delete;
  DialogSession& operator=(const DialogSession&) = delete;

  Station& station;
  DialogState state;
  // Set once run_dialog's modal run has returned; read from any thread.
  std::atomic<bool> ended{false};
  // The control channel did not open at the start, and no Apply has opened
  // it since: the process ends with a failure status.
  std::atomic<bool> start_failed{false};
};

// Apply, once the group is joined: the channel in use becomes the saved copy.
void dialog_save_channel(DialogSession& session);

// Formats the MAC text from the first six bytes of the area.
std::string format_mac_text(const uint8_t* mac);
uint32_t uid_from_mac(const uint8_t* mac);

// Moves the window so that its centre lies on the centre of `other`, or of
// the desktop when other is null. Integer halves truncate toward zero.
void center_window(DialogView& view, const Rect* other, bool repaint);

// The handlers of one run of the dialog, over the session they operate and
// the view, channel and system they work through; all must outlive it.
class Dialog {
 public:
  Dialog(DialogSession& session, DialogView& view, DialogChannel& channel, DialogSystem& system)
      : session_(session), view_(view), channel_(channel), system_(system) {}
  Dialog(const Dialog&) = delete;
  Dialog& operator=(const Dialog&) = delete;

  // True when the control channel opened (false: the operator has been
  // told, and the session's start_failed is set).
  bool on_start();
  // Returns false: the platform paints the window as usual afterwards.
  bool on_paint();
  void on_command(int id);
  void on_message(int msg, intptr_t wparam, intptr_t lparam);

 private:
  DialogState& state() { return session_.state; }
  ChannelRecord& channel_record() { return session_.station.channel(); }
  std::string selected_or_wildcard();
  std::string start_listen_ip();
  void fill_interface_list();
  void show_identity();
  bool add_tray_icon();
  void remove_tray_icon();
  void go_to_tray();
  void on_apply();
  void on_cancel();
  void on_exit();
  void on_explore();
  void on_tray_callback(intptr_t mouse_message);

  DialogSession& session_;
  DialogView& view_;
  DialogChannel& channel_;
  DialogSystem& system_;
};

// The whole life of the dialog: settings, a Dialog over the session, view,
// channel and system (without one, make_dialog_system on the station's
// spawner) run modally by front, the station's stop flag raised.
void run_dialog(DialogSession& session, DialogFront& front, DialogView& view,
                DialogChannel& channel);
void run_dialog(DialogSession& session, DialogFront& front, DialogView& view,
                DialogChannel& channel, DialogSystem& system);

}  // namespace norrel
