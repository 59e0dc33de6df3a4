// The control room's channel and interface list behind the dialog's door.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "control/control_channel.h"
#include "control/interface_list.h"
#include "core/config.h"
#include "core/station.h"
#include "core/text.h"
#include "platform/mib_agent.h"
#include "platform/service_notify.h"
#include "ui/combo_model.h"
#include "ui/dialog.h"
#include "ui/dialog_channel.h"

namespace norrel {
namespace {

// The dialog's combo model seen as the list the fill writes into.
class ModelList : public ComboList {
 public:
  explicit ModelList(ComboModel& model) : model_(model) {}
  void clear() override { model_.clear(); }
  int add(std::string_view text) override { return model_.add(text); }
  int select_prefix(std::string_view prefix) override { return model_.select_prefix(prefix); }
  int selected() const override { return model_.selected(); }
  std::string text(int index) const override { return model_.text(index); }
  int size() const override { return model_.size(); }

 private:
  ComboModel& model_;
};

// The station's listener and interface list, seen by the dialog; also the
// host the listener reports to.
class DialogControl : public DialogChannel, public ControlChannelHost {
 public:
  DialogControl(DialogSession& session, DialogView& view)
      : session_(session),
        st_(session.station),
        view_(view),
        channel_(session.station),
        interfaces_{session.station.clock(), mib_extension_load} {}
  // Closed while this host can still take the end of the watch.
  ~DialogControl() override { channel_.close_control_channel(); }

  bool open_control_channel(DialogOccasion occasion) override {
    ChannelOccasion o =
        occasion == DialogOccasion::kStart ? ChannelOccasion::kStart : ChannelOccasion::kApply;
    bool open = channel_.open_control_channel(*this, o) == ChannelResult::kOk;
    // The station receives from here on; READY=1 again after an Apply is harmless.
    if (open) service_notify_ready();
    return open;
  }
  void close_control_channel() override { channel_.close_control_channel(); }
  void on_channel_readable(uint32_t event_word) override {
    channel_.on_channel_readable(event_word);
  }
  void interface_list_reset() override { norrel::interface_list_reset(); }
  void interface_list_fill(ComboModel& list, const char* listen_ip, uint8_t* mac) override {
    ModelList l(list);
    norrel::interface_list_fill(interfaces_, l, listen_ip, mac);
  }
  int interface_list_selected(ComboModel& list, std::string* text) override {
    ModelList l(list);
    return norrel::interface_list_selected(l, text);
  }
  void set_receiver_uid(uint32_t uid) override { st_.set_receiver_uid(uid); }
  bool is_local_address(const std::string& ip) override {
    return classify_listen_ip(ip) == ListenIpKind::kLocal;
  }
  std::string online_info() override { return channel_.online_info(); }
  void set_online_info(std::string_view text) override { channel_.set_online_info(text); }

  // ControlChannelHost
  void show_socket_error(int err, const char* call) override {
    char text[512];
    (void)std::snprintf(text, sizeof text, "%d, %s failed", err, call);
    view_.message_box(text, MessageIcon::kError);
  }
  bool watch_socket(int fd) override {
    view_.watch_socket(fd);
    return true;
  }
  void save_channel_settings() override { dialog_save_channel(session_); }

 private:
  DialogSession& session_;
  Station& st_;
  DialogView& view_;
  ControlChannel channel_;
  MibSource interfaces_;
};

}  // namespace

std::unique_ptr<DialogChannel> make_control_channel(DialogSession& session, DialogView& view) {
  return std::make_unique<DialogControl>(session, view);
}

}  // namespace norrel
