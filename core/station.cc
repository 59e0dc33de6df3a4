#include "core/station.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "core/messages.h"
#include "core/text.h"

namespace norrel {

ChannelSettings ChannelRecord::get() const {
  MutexLock lock(mu_);
  return value_;
}

void ChannelRecord::set(const ChannelSettings& value) {
  MutexLock lock(mu_);
  value_ = value;
}

std::string ChannelRecord::listen_ip() const {
  MutexLock lock(mu_);
  return std::string(value_.ListenIP, strnlen(value_.ListenIP, sizeof value_.ListenIP));
}

void ChannelRecord::set_listen_ip(std::string_view ip) {
  MutexLock lock(mu_);
  copy_text(value_.ListenIP, ip);
}

void ChannelRecord::set_group(std::string_view ip, std::string_view port) {
  MutexLock lock(mu_);
  copy_text(value_.ChannelIP, ip);
  copy_text(value_.ChannelPort, port);
}

void StatusLine::set(std::string_view text) {
  MutexLock lock(mu_);
  copy_text(text_, text);
}

void StatusLine::post(std::string_view text) {
  set(text);
  notify();
}

void StatusLine::notify() { post_to_dialog(MSG_STATUS_TEXT, 0, 0); }

std::string StatusLine::text() const {
  MutexLock lock(mu_);
  return std::string(text_, strnlen(text_, sizeof text_));
}

Station::Station(const ServiceConfig& settings, StationServices services, Health* health)
    : settings_(settings),
      live_(settings),
      accepted_(TrustList::Parse(settings.AcceptFrom)),
      accept_listed_(accept_list_set(settings.AcceptFrom)),
      services_(services),
      health_(health),
      channel_(settings.channel) {}

bool Station::trusts(uint32_t addr_net_order) const {
  return live_.get()->trusted.contains(ntohl(addr_net_order));
}

}  // namespace norrel
