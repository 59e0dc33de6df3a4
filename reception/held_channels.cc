#include "reception/held_channels.h"

#include <map>
#include <mutex>

namespace norrel {
namespace {

struct Held {
  int threads = 0;      // more than one with SetMCReuse 1
  uint64_t starts = 0;  // starts handed over
};

std::mutex& held_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::map<uint64_t, Held>& held() {
  static auto* h = new std::map<uint64_t, Held>;
  return *h;
}

}  // namespace

uint64_t held_channel_key(uint32_t group_host, uint16_t port) {
  return uint64_t(group_host) << 16 | port;
}

uint64_t hold_channel(uint64_t key) {
  std::lock_guard<std::mutex> lock(held_mutex());
  Held& h = held()[key];
  ++h.threads;
  return h.starts;
}

bool release_channel(uint64_t key, uint64_t* seen, bool stay_if_started) {
  std::lock_guard<std::mutex> lock(held_mutex());
  auto it = held().find(key);
  if (it == held().end()) return true;
  if (stay_if_started && it->second.starts != *seen) {
    *seen = it->second.starts;
    return false;
  }
  if (--it->second.threads <= 0) held().erase(it);
  return true;
}

bool hand_start_to_holder(uint64_t key) {
  std::lock_guard<std::mutex> lock(held_mutex());
  auto it = held().find(key);
  if (it == held().end()) return false;
  ++it->second.starts;
  return true;
}

}  // namespace norrel
