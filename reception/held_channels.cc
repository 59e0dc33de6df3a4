#include "reception/held_channels.h"

#include <map>
#include <mutex>

namespace norrel {
namespace {

struct Held {
  int threads = 0;      // holders: more than one with SetMCReuse 1
  int pending = 0;      // threads started for the channel, not yet holding it
  uint64_t starts = 0;  // starts handed over
};

// Set on a thread whose hold_channel turned the listener's pending mark into
// its claim: its channel_pending_done then has nothing left to undo.
thread_local bool t_pending_taken = false;
thread_local uint64_t t_pending_key = 0;

std::mutex& held_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::map<uint64_t, Held>& held() {
  static auto* h = new std::map<uint64_t, Held>;
  return *h;
}

void erase_if_unused(std::map<uint64_t, Held>::iterator it) {
  if (it->second.threads <= 0 && it->second.pending <= 0) held().erase(it);
}

}  // namespace

uint64_t held_channel_key(uint32_t group_host, uint16_t port) {
  return uint64_t(group_host) << 16 | port;
}

uint64_t hold_channel(uint64_t key) {
  std::lock_guard<std::mutex> lock(held_mutex());
  Held& h = held()[key];
  ++h.threads;
  if (h.pending > 0) {
    --h.pending;
    t_pending_taken = true;
    t_pending_key = key;
  }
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
  --it->second.threads;
  erase_if_unused(it);
  return true;
}

bool hand_start_to_holder(uint64_t key) {
  std::lock_guard<std::mutex> lock(held_mutex());
  auto it = held().find(key);
  // Only a real holder: a pending thread that asks is itself the one.
  if (it == held().end() || it->second.threads <= 0) return false;
  ++it->second.starts;
  return true;
}

void channel_start_pending(uint64_t key) {
  std::lock_guard<std::mutex> lock(held_mutex());
  ++held()[key].pending;
}

void channel_pending_done(uint64_t key) {
  if (t_pending_taken && t_pending_key == key) {
    t_pending_taken = false;
    return;
  }
  std::lock_guard<std::mutex> lock(held_mutex());
  auto it = held().find(key);
  if (it == held().end()) return;
  --it->second.pending;
  erase_if_unused(it);
}

bool hand_start_at_dispatch(uint64_t key) {
  std::lock_guard<std::mutex> lock(held_mutex());
  auto it = held().find(key);
  if (it == held().end()) return false;
  ++it->second.starts;
  return true;
}

}  // namespace norrel
