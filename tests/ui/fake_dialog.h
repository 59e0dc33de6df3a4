// A window system and a control channel that only record, for driving the
// dialog's handlers without a display or a network.
#pragma once

#include <array>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/messages.h"
#include "core/service.h"
#include "core/station.h"
#include "ui/dialog.h"

namespace norrel::test {

class FakeView : public DialogFront, public DialogView {
 public:
  bool tray_available = true;
  bool visible = false;
  bool tray_present = false;
  bool ended = false;
  int paint_requests = 0;
  Rect window{0, 0, 300, 240};
  Rect desktop{0, 0, 1025, 769};
  std::map<int, std::string> texts;
  std::vector<std::string> boxes;
  std::deque<std::array<intptr_t, 3>> queue;
  ComboModel list;
  int watched_fd = -1;
  std::function<void()> script;  // what the operator does while the dialog runs
  Dialog* dialog = nullptr;      // the one run_modal runs

  // DialogFront: start, show, first paint, then the queue until ended.
  void run_modal(Dialog& d) override {
    dialog = &d;
    texts[kIdStatusLine] = kWelcomeText;
    set_dialog_poster([this](int m, intptr_t w, intptr_t l) { post(m, w, l); });
    d.on_start();
    if (!ended) visible = true, ++paint_requests;
    pump();
    if (script && !ended) script();
    set_dialog_poster(nullptr);
    dialog = nullptr;
  }
  // Paints (when asked for and visible) and posted messages, in order.
  void pump() {
    for (int guard = 0; guard < 100 && !ended; ++guard) {
      if (paint_requests > 0) {
        paint_requests = 0;
        if (visible) dialog->on_paint();
        continue;
      }
      if (queue.empty()) return;
      auto m = queue.front();
      queue.pop_front();
      dialog->on_message(static_cast<int>(m[0]), m[1], m[2]);
    }
  }

  void set_control_text(int id, std::string_view text) override { texts[id] = std::string(text); }
  bool show_window(bool show) override {
    bool was = visible;
    visible = show;
    if (show && !was) ++paint_requests;
    return was;
  }
  bool is_visible() const override { return visible; }
  void set_foreground() override {}
  Rect window_rect() const override { return window; }
  Rect desktop_rect() const override { return desktop; }
  void move_window(int left, int top, bool repaint) override {
    window = Rect{left, top, left + window.width(), top + window.height()};
    if (repaint) ++paint_requests;
  }
  void request_paint() override { ++paint_requests; }
  bool tray_add(const TrayIconDescription& t) override {
    if (!tray_available || tray_present || !t.filled) return false;
    return tray_present = true;
  }
  bool tray_remove(const TrayIconDescription&) override {
    if (!tray_present) return false;
    tray_present = false;
    return true;
  }
  void message_box(std::string_view text, MessageIcon) override { boxes.emplace_back(text); }
  void post(int msg, intptr_t w, intptr_t l) override { queue.push_back({msg, w, l}); }
  void end_dialog() override { ended = true; }
  ComboModel& interface_list() override { return list; }
  void watch_socket(int fd) override { watched_fd = fd; }
};

struct FakeInterface {
  std::string ip;
  uint8_t mac[6];
};

// The control room's side as the dialog uses it; the channel "opens" unless
// told to fail, and writes the keys at Apply as the real one does.
class FakeChannel : public DialogChannel {
 public:
  std::vector<FakeInterface> interfaces;
  // Addresses the machine holds beyond those the list shows (second
  // addresses, aliases).
  std::vector<std::string> hidden_addresses;
  bool fail_start = false;
  bool fail_apply_bind = false;
  bool open = false;
  std::vector<std::string> opened_on;  // ListenIP at every successful open
  uint32_t uid = 0;
  std::string info;
  DialogView* view = nullptr;
  DialogSession* session = nullptr;  // the dialog's; its station is the channel's

  bool open_control_channel(DialogOccasion occasion) override {
    bool fail = occasion == DialogOccasion::kStart ? fail_start : fail_apply_bind;
    if (fail) {
      view->message_box("10048, bind() failed", MessageIcon::kError);
      if (occasion == DialogOccasion::kStart) session->station.stop().raise();
      return false;
    }
    if (occasion == DialogOccasion::kApply) {
      const ServiceConfig& settings = session->station.settings();
      const ChannelSettings channel = session->station.channel().get();
      config_write_text(settings, "ListenIP", channel.ListenIP);
      config_write_text(settings, "ChannelIP", channel.ChannelIP);
      config_write_text(settings, "ChannelPort", channel.ChannelPort);
      dialog_save_channel(*session);
    }
    open = true;
    opened_on.push_back(session->station.channel().listen_ip());
    return true;
  }
  void close_control_channel() override { open = false; }
  void on_channel_readable(uint32_t) override {}
  void interface_list_reset() override {}
  void interface_list_fill(ComboModel& list, const char* listen, uint8_t* mac) override {
    if (interfaces.empty()) return;
    list.clear();
    for (const auto& i : interfaces) {
      list.add(i.ip);
      std::memcpy(mac, i.mac, 6);
    }
    list.select_prefix(listen);
    for (const auto& i : interfaces)
      if (i.ip == listen) std::memcpy(mac, i.mac, 6);
  }
  int interface_list_selected(ComboModel& list, std::string* text) override {
    text->clear();
    if (list.selected() < 0) return -1;
    *text = list.text(list.selected());
    return list.selected();
  }
  void set_receiver_uid(uint32_t u) override { uid = u; }
  bool is_local_address(const std::string& ip) override {
    for (const auto& i : interfaces)
      if (i.ip == ip) return true;
    for (const auto& a : hidden_addresses)
      if (a == ip) return true;
    return false;
  }
  std::string online_info() override { return info; }
  void set_online_info(std::string_view t) override { info = std::string(t); }
};

class FakeSystem : public DialogSystem {
 public:
  std::vector<std::string> opened;
  bool path_exists(const std::string& path) override {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
  }
  void open_file_manager(const std::string& path) override { opened.push_back(path); }
};

}  // namespace norrel::test
