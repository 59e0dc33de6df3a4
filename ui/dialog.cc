#include "ui/dialog.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "core/messages.h"
#include "core/text.h"
#include "platform/spawner.h"

namespace norrel {

namespace {

class PosixDialogSystem : public DialogSystem {
 public:
  explicit PosixDialogSystem(Spawner& spawner) : spawner_(spawner) {}
  bool path_exists(const std::string& path) override {
    std::error_code ec;
    return !path.empty() && std::filesystem::exists(path, ec);
  }
  void open_file_manager(const std::string& path) override {
    spawner_.start_detached({"xdg-open", path});
  }

 private:
  Spawner& spawner_;
};

}  // namespace

std::unique_ptr<DialogSystem> make_dialog_system(Spawner& spawner) {
  return std::make_unique<PosixDialogSystem>(spawner);
}

std::string Dialog::selected_or_wildcard() {
  std::string text;
  if (channel_.interface_list_selected(view_.interface_list(), &text) < 0 || text.empty())
    return "0.0.0.0";
  return text;
}

// At the start: the configured ListenIP stays when this machine holds it
// but the list does not select it exactly (a second address or an alias the
// list leaves out, or one its prefix search mistakes for another); listening
// on every interface instead would receive nothing there.
std::string Dialog::start_listen_ip() {
  std::string selected = selected_or_wildcard();
  std::string configured = channel_record().listen_ip();
  if (selected != configured && channel_.is_local_address(configured)) return configured;
  return selected;
}

void Dialog::fill_interface_list() {
  channel_.interface_list_reset();
  std::string ip = channel_record().listen_ip();
  channel_.interface_list_fill(view_.interface_list(), ip.c_str(), state().mac_area);
}

void Dialog::show_identity() {
  DialogState& s = state();
  copy_text(s.mac_text, format_mac_text(s.mac_area));
  view_.set_control_text(kIdMacText, s.mac_text);
  channel_.set_receiver_uid(uid_from_mac(s.mac_area));
}

// An empty description (the channel never opened) cannot be added.
bool Dialog::add_tray_icon() {
  return state().tray_icon.filled && view_.tray_add(state().tray_icon);
}

void Dialog::remove_tray_icon() {
  if (view_.tray_remove(state().tray_icon)) state().tray_icon_shown = 0;
}

// Apply and Cancel end the same way: into the tray when it is there.
void Dialog::go_to_tray() {
  if (add_tray_icon()) {
    view_.show_window(false);
    state().tray_icon_shown = 1;
  } else {
    state().tray_icon_shown = 0;
  }
}

void Dialog::on_apply() {
  state().saved_channel = channel_record().get();
  channel_.close_control_channel();
  channel_record().set_listen_ip(selected_or_wildcard());
  channel_record().set_group(kControlGroup, kControlPort);
  if (!channel_.open_control_channel(DialogOccasion::kApply)) return;
  session_.start_failed.store(false);
  go_to_tray();
}

void Dialog::on_cancel() {
  // The record is replaced whole: receiver threads read ListenIP.
  channel_record().set(state().saved_channel);
  go_to_tray();
}

void Dialog::on_exit() {
  channel_.close_control_channel();
  if (state().tray_icon_shown == 1) remove_tray_icon();
  view_.end_dialog();
}

void Dialog::on_explore() {
  // Linux paths keep their "/" separators; nothing to rewrite.
  const ServiceConfig& settings = session_.station.settings();
  std::string dir(settings.HomeDir, strnlen(settings.HomeDir, sizeof settings.HomeDir));
  if (!system_.path_exists(dir)) {
    view_.message_box(kDownloadDirEmpty, MessageIcon::kNone);
    return;
  }
  system_.open_file_manager(dir);
}

void Dialog::on_tray_callback(intptr_t mouse_message) {
  if (mouse_message != kMouseLeftDoubleClick) return;
  remove_tray_icon();
  view_.show_window(true);
  view_.set_foreground();
  center_window(view_, nullptr, true);
}

void dialog_save_channel(DialogSession& session) {
  session.state.saved_channel = session.station.channel().get();
}

std::string format_mac_text(const uint8_t* mac) {
  char text[64];
  (void)std::snprintf(text, sizeof text, "%02x : %02x : %02x : %02x : %02x : %02x", mac[0], mac[1],
                      mac[2], mac[3], mac[4], mac[5]);
  return text;
}

uint32_t uid_from_mac(const uint8_t* mac) {
  return uint32_t{mac[2]} << 24 | uint32_t{mac[3]} << 16 | uint32_t{mac[4]} << 8 | uint32_t{mac[5]};
}

void center_window(DialogView& view, const Rect* other, bool repaint) {
  Rect own = view.window_rect();
  Rect around = other ? *other : view.desktop_rect();
  int left = around.left + (around.right - around.left) / 2 - own.width() / 2;
  int top = around.top + (around.bottom - around.top) / 2 - own.height() / 2;
  view.move_window(left, top, repaint);
}

void run_dialog(DialogSession& session, DialogFront& front, DialogView& view,
                DialogChannel& channel) {
  std::unique_ptr<DialogSystem> system = make_dialog_system(session.station.spawner());
  run_dialog(session, front, view, channel, *system);
}

void run_dialog(DialogSession& session, DialogFront& front, DialogView& view,
                DialogChannel& channel, DialogSystem& system) {
  ChannelRecord& record = session.station.channel();
  record.set_listen_ip(config_read_text(session.station.settings(), "ListenIP", "0.0.0.0", 20));
  record.set_group(kControlGroup, kControlPort);
  session.state.saved_channel = record.get();
  channel.set_online_info(kNoOnlineData);
  Dialog dialog(session, view, channel, system);
  front.run_modal(dialog);
  session.ended.store(true);
  session.station.stop().raise();
}

bool Dialog::on_start() {
  fill_interface_list();
  channel_record().set_listen_ip(start_listen_ip());
  show_identity();
  view_.set_control_text(kIdOnlineInfo, channel_.online_info());
  if (!channel_.open_control_channel(DialogOccasion::kStart)) {
    session_.start_failed.store(true);
    return false;
  }

  DialogState& s = state();
  s.tray_icon.filled = true;
  s.tray_icon.icon_id = 0;
  s.tray_icon.callback_message = MSG_TRAY_CALLBACK;
  s.tray_icon.icon = kServiceIcon;
  copy_text(s.tray_icon.tip, kCaption);
  if (view_.tray_add(s.tray_icon)) {
    s.tray_icon_shown = 1;
    view_.request_paint();
  } else {
    s.tray_icon_shown = 0;
    center_window(view_, nullptr, true);
  }

  std::string ip = channel_record().listen_ip();
  if (ip.empty() || ip == "0.0.0.0") {
    session_.station.status().set(kSelectInterfaceText);
    view_.post(MSG_STATUS_TEXT, 0, 0);
    view_.post(MSG_TRAY_CALLBACK, 0, kMouseLeftDoubleClick);
  }
  return true;
}

bool Dialog::on_paint() {
  DialogState& s = state();
  if (s.hide_at_first_paint && s.tray_icon_shown == 1) {
    if (view_.show_window(false)) s.hide_at_first_paint = 0;
  }
  fill_interface_list();
  show_identity();
  view_.set_control_text(kIdOnlineInfo, channel_.online_info());
  return false;
}

void Dialog::on_command(int id) {
  switch (id) {
    case kIdApply:
      on_apply();
      break;
    case kIdCancel:
      on_cancel();
      break;
    case kIdExit:
      on_exit();
      break;
    case kIdExplore:
      on_explore();
      break;
    default:
      break;  // list notifications and the like
  }
}

void Dialog::on_message(int msg, intptr_t wparam, intptr_t lparam) {
  switch (msg) {
    case MSG_CHANNEL_READ:
      channel_.on_channel_readable(static_cast<uint32_t>(lparam));
      break;
    case MSG_TRAY_CALLBACK:
      on_tray_callback(lparam);
      break;
    case MSG_STATUS_TEXT:
      view_.set_control_text(kIdStatusLine, session_.station.status().text());
      break;
    case MSG_ONLINE_INFO:
      view_.set_control_text(kIdOnlineInfo, channel_.online_info());
      break;
    case kMsgCommand:
      on_command(static_cast<int>(wparam));
      break;
    case kMsgEndDialog:
      view_.end_dialog();
      break;
    default:
      break;
  }
}

}  // namespace norrel
