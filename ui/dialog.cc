#include "ui/dialog.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "core/messages.h"
#include "core/service.h"
#include "core/text.h"
#include "platform/process.h"
#include "reception/status_line.h"

namespace norrel {

ChannelSettings saved_channel{};
uint8_t mac_area[kMacAreaSize] = {};
char mac_text[64] = "00 : 00 : 00 : 00 : 00 : 00";
int tray_icon_shown = 0;
int hide_at_first_paint = 1;
TrayIconDescription tray_icon{};
std::atomic<bool> dialog_ended{false};

namespace {

DialogView* g_view = nullptr;
DialogChannel* g_channel = nullptr;
DialogSystem* g_system = nullptr;

class PosixDialogSystem : public DialogSystem {
 public:
  bool path_exists(const std::string& path) override {
    std::error_code ec;
    return !path.empty() && std::filesystem::exists(path, ec);
  }
  void open_file_manager(const std::string& path) override { spawn_detached({"xdg-open", path}); }
};

std::string selected_or_wildcard() {
  std::string text;
  if (g_channel->interface_list_selected(g_view->interface_list(), &text) < 0 || text.empty())
    return "0.0.0.0";
  return text;
}

void fill_interface_list() {
  g_channel->interface_list_reset();
  std::string ip = listen_ip();
  g_channel->interface_list_fill(g_view->interface_list(), ip.c_str(), mac_area);
}

void show_identity() {
  copy_text(mac_text, format_mac_text(mac_area));
  g_view->set_control_text(kIdMacText, mac_text);
  g_channel->set_receiver_uid(uid_from_mac(mac_area));
}

// The settings in use, ListenIP read as a whole value.
ChannelSettings current_channel() {
  ChannelSettings c = g_config.channel;
  copy_text(c.ListenIP, listen_ip());
  return c;
}

// An empty description (the channel never opened) cannot be added.
bool add_tray_icon() { return tray_icon.filled && g_view->tray_add(tray_icon); }

void remove_tray_icon() {
  if (g_view->tray_remove(tray_icon)) tray_icon_shown = 0;
}

// Apply and Cancel end the same way: into the tray when it is there.
void go_to_tray() {
  if (add_tray_icon()) {
    g_view->show_window(false);
    tray_icon_shown = 1;
  } else {
    tray_icon_shown = 0;
  }
}

void on_apply() {
  saved_channel = current_channel();
  g_channel->close_control_channel();
  set_listen_ip(selected_or_wildcard());
  copy_text(g_config.channel.ChannelIP, kControlGroup);
  copy_text(g_config.channel.ChannelPort, kControlPort);
  if (!g_channel->open_control_channel(DialogOccasion::kApply)) return;
  go_to_tray();
}

void on_cancel() {
  // ListenIP goes through its whole-value setter: receiver threads read it.
  std::string ip(saved_channel.ListenIP,
                 strnlen(saved_channel.ListenIP, sizeof saved_channel.ListenIP));
  copy_text(g_config.channel.ChannelIP, std::string_view(saved_channel.ChannelIP));
  copy_text(g_config.channel.ChannelPort, std::string_view(saved_channel.ChannelPort));
  set_listen_ip(ip);
  go_to_tray();
}

void on_exit() {
  g_channel->close_control_channel();
  if (tray_icon_shown == 1) remove_tray_icon();
  g_view->end_dialog();
}

void on_explore() {
  // Linux paths keep their "/" separators; nothing to rewrite.
  std::string dir(g_config.HomeDir, strnlen(g_config.HomeDir, sizeof g_config.HomeDir));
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
  std::string line;
  {
    std::lock_guard<std::mutex> lock(status_text_lock());
    line.assign(status_text, strnlen(status_text, kStatusTextSize));
  }
  g_view->set_control_text(kIdStatusLine, line);
}

}  // namespace

DialogSystem& default_dialog_system() {
  static auto* system = new PosixDialogSystem;
  return *system;
}

void dialog_bind(DialogView* view, DialogChannel* channel, DialogSystem* system) {
  g_view = view;
  g_channel = channel;
  g_system = system;
}

void dialog_reset_state() {
  saved_channel = ChannelSettings{};
  std::memset(mac_area, 0, sizeof mac_area);
  copy_text(mac_text, format_mac_text(mac_area));
  tray_icon_shown = 0;
  hide_at_first_paint = 1;
  tray_icon = TrayIconDescription{};
  dialog_ended.store(false);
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

void run_dialog(DialogFront& front, DialogView& view, DialogChannel& channel,
                DialogSystem& system) {
  dialog_bind(&view, &channel, &system);
  set_listen_ip(config_read_text("ListenIP", "0.0.0.0", 20));
  copy_text(g_config.channel.ChannelIP, kControlGroup);
  copy_text(g_config.channel.ChannelPort, kControlPort);
  saved_channel = current_channel();
  channel.set_online_info(kNoOnlineData);
  front.run_modal();
  dialog_ended.store(true);
  stop_requested.fetch_add(1);
}

void dialog_on_start() {
  fill_interface_list();
  set_listen_ip(selected_or_wildcard());
  show_identity();
  g_view->set_control_text(kIdOnlineInfo, g_channel->online_info());
  if (!g_channel->open_control_channel(DialogOccasion::kStart)) return;

  tray_icon.filled = true;
  tray_icon.icon_id = 0;
  tray_icon.callback_message = MSG_TRAY_CALLBACK;
  tray_icon.icon = kServiceIcon;
  copy_text(tray_icon.tip, kCaption);
  if (g_view->tray_add(tray_icon)) {
    tray_icon_shown = 1;
    g_view->request_paint();
  } else {
    tray_icon_shown = 0;
    center_window(*g_view, nullptr, true);
  }

  std::string ip = listen_ip();
  if (ip.empty() || ip == "0.0.0.0") {
    set_status_text(kSelectInterfaceText);
    g_view->post(MSG_STATUS_TEXT, 0, 0);
    g_view->post(MSG_TRAY_CALLBACK, 0, kMouseLeftDoubleClick);
  }
}

bool dialog_on_paint() {
  if (hide_at_first_paint && tray_icon_shown == 1) {
    if (g_view->show_window(false)) hide_at_first_paint = 0;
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
