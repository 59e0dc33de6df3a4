#include "ui/dialog.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "core/messages.h"
#include "core/text.h"
#include "platform/spawner.h"

namespace norrel {

namespace {

DialogSession* g_session = nullptr;
DialogView* g_view = nullptr;
DialogChannel* g_channel = nullptr;
DialogSystem* g_system = nullptr;

class PosixDialogSystem : public DialogSystem {
 public:
  bool path_exists(const std::string& path) override {
    std::error_code ec;
    return !path.empty() && std::filesystem::exists(path, ec);
  }
  void open_file_manager(const std::string& path) override {
    system_spawner().start_detached({"xdg-open", path});
  }
};

std::string selected_or_wildcard() {
  std::string text;
  if (g_channel->interface_list_selected(g_view->interface_list(), &text) < 0 || text.empty())
    return "0.0.0.0";
  return text;
}

DialogState& state() { return g_session->state; }
ChannelRecord& channel_record() { return g_session->station.channel(); }

// At the start: the configured ListenIP stays when this machine holds it
// but the list does not select it exactly (a second address or an alias the
// list leaves out, or one its prefix search mistakes for another); listening
// on every interface instead would receive nothing there.
std::string start_listen_ip() {
  std::string selected = selected_or_wildcard();
  std::string configured = channel_record().listen_ip();
  if (selected != configured && g_channel->is_local_address(configured)) return configured;
  return selected;
}

void fill_interface_list() {
  g_channel->interface_list_reset();
  std::string ip = channel_record().listen_ip();
  g_channel->interface_list_fill(g_view->interface_list(), ip.c_str(), state().mac_area);
}

void show_identity() {
  DialogState& s = state();
  copy_text(s.mac_text, format_mac_text(s.mac_area));
  g_view->set_control_text(kIdMacText, s.mac_text);
  g_channel->set_receiver_uid(uid_from_mac(s.mac_area));
}

// An empty description (the channel never opened) cannot be added.
bool add_tray_icon() { return state().tray_icon.filled && g_view->tray_add(state().tray_icon); }

void remove_tray_icon() {
  if (g_view->tray_remove(state().tray_icon)) state().tray_icon_shown = 0;
}

// Apply and Cancel end the same way: into the tray when it is there.
void go_to_tray() {
  if (add_tray_icon()) {
    g_view->show_window(false);
    state().tray_icon_shown = 1;
  } else {
    state().tray_icon_shown = 0;
  }
}

void on_apply() {
  state().saved_channel = channel_record().get();
  g_channel->close_control_channel();
  channel_record().set_listen_ip(selected_or_wildcard());
  channel_record().set_group(kControlGroup, kControlPort);
  if (!g_channel->open_control_channel(DialogOccasion::kApply)) return;
  g_session->start_failed.store(false);
  go_to_tray();
}

void on_cancel() {
  // The record is replaced whole: receiver threads read ListenIP.
  channel_record().set(state().saved_channel);
  go_to_tray();
}

void on_exit() {
  g_channel->close_control_channel();
  if (state().tray_icon_shown == 1) remove_tray_icon();
  g_view->end_dialog();
}

void on_explore() {
  // Linux paths keep their "/" separators; nothing to rewrite.
  const ServiceConfig& settings = g_session->station.settings();
  std::string dir(settings.HomeDir, strnlen(settings.HomeDir, sizeof settings.HomeDir));
  if (!g_system->path_exists(dir)) {
    g_view->message_box(kDownloadDirEmpty, MessageIcon::kNone);
    return;
  }
  g_system->open_file_manager(dir);
}

void on_tray_callback(intptr_t mouse_message) {
  if (mouse_message != kMouseLeftDoubleClick) return;
  remove_tray_icon();
  g_view->show_window(true);
  g_view->set_foreground();
  center_window(*g_view, nullptr, true);
}

void on_status_text() {
  g_view->set_control_text(kIdStatusLine, g_session->station.status().text());
}

}  // namespace

DialogSystem& default_dialog_system() {
  static auto* system = new PosixDialogSystem;
  return *system;
}

void dialog_bind(DialogSession* session, DialogView* view, DialogChannel* channel,
                 DialogSystem* system) {
  g_session = session;
  g_view = view;
  g_channel = channel;
  g_system = system;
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
                DialogChannel& channel, DialogSystem& system) {
  dialog_bind(&session, &view, &channel, &system);
  ChannelRecord& record = session.station.channel();
  record.set_listen_ip(config_read_text(session.station.settings(), "ListenIP", "0.0.0.0", 20));
  record.set_group(kControlGroup, kControlPort);
  session.state.saved_channel = record.get();
  channel.set_online_info(kNoOnlineData);
  front.run_modal();
  session.ended.store(true);
  session.station.stop().raise();
}

bool dialog_on_start() {
  fill_interface_list();
  channel_record().set_listen_ip(start_listen_ip());
  show_identity();
  g_view->set_control_text(kIdOnlineInfo, g_channel->online_info());
  if (!g_channel->open_control_channel(DialogOccasion::kStart)) {
    g_session->start_failed.store(true);
    return false;
  }

  DialogState& s = state();
  s.tray_icon.filled = true;
  s.tray_icon.icon_id = 0;
  s.tray_icon.callback_message = MSG_TRAY_CALLBACK;
  s.tray_icon.icon = kServiceIcon;
  copy_text(s.tray_icon.tip, kCaption);
  if (g_view->tray_add(s.tray_icon)) {
    s.tray_icon_shown = 1;
    g_view->request_paint();
  } else {
    s.tray_icon_shown = 0;
    center_window(*g_view, nullptr, true);
  }

  std::string ip = channel_record().listen_ip();
  if (ip.empty() || ip == "0.0.0.0") {
    g_session->station.status().set(kSelectInterfaceText);
    g_view->post(MSG_STATUS_TEXT, 0, 0);
    g_view->post(MSG_TRAY_CALLBACK, 0, kMouseLeftDoubleClick);
  }
  return true;
}

bool dialog_on_paint() {
  DialogState& s = state();
  if (s.hide_at_first_paint && s.tray_icon_shown == 1) {
    if (g_view->show_window(false)) s.hide_at_first_paint = 0;
  }
  fill_interface_list();
  show_identity();
  g_view->set_control_text(kIdOnlineInfo, g_channel->online_info());
  return false;
}

void dialog_on_command(int id) {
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

void dialog_on_message(int msg, intptr_t wparam, intptr_t lparam) {
  switch (msg) {
    case MSG_CHANNEL_READ:
      g_channel->on_channel_readable(static_cast<uint32_t>(lparam));
      break;
    case MSG_TRAY_CALLBACK:
      on_tray_callback(lparam);
      break;
    case MSG_STATUS_TEXT:
      on_status_text();
      break;
    case MSG_ONLINE_INFO:
      g_view->set_control_text(kIdOnlineInfo, g_channel->online_info());
      break;
    case kMsgCommand:
      dialog_on_command(static_cast<int>(wparam));
      break;
    case kMsgEndDialog:
      g_view->end_dialog();
      break;
    default:
      break;
  }
}

}  // namespace norrel
