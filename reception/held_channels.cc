#include "reception/held_channels.h"

#include <algorithm>
#include <map>
#include <utility>

#include "platform/thread_annotations.h"

namespace norrel {
namespace {

struct Held {
  int threads = 0;      // holders: more than one with SetMCReuse 1
  int pending = 0;      // threads started for the channel, not yet holding it
  uint64_t starts = 0;  // starts handed over

  // The distinct senders of those starts.
  uint32_t senders[kHandedSendersMax] = {};
  size_t sender_count = 0;
};

void note_sender(Held& h, uint32_t sender) {
  if (sender == 0 || h.sender_count == kHandedSendersMax) return;
  for (size_t i = 0; i < h.sender_count; ++i)
    if (h.senders[i] == sender) return;
  h.senders[h.sender_count++] = sender;
}

// Set on a thread whose hold_channel turned the listener's pending mark into
// its claim: its channel_pending_done then has nothing left to undo.
thread_local bool t_pending_taken = false;
thread_local uint64_t t_pending_key = 0;

struct HeldTable {
  Mutex mu;
  std::map<uint64_t, Held> held GUARDED_BY(mu);
};
HeldTable& table() {
  static auto* t = new HeldTable;  // never destroyed: detached receivers
  return *t;
}

void erase_if_unused(HeldTable& t, std::map<uint64_t, Held>::iterator it) REQUIRES(t.mu) {
  if (it->second.threads <= 0 && it->second.pending <= 0) t.held.erase(it);
}

}  // namespace

uint64_t held_channel_key(uint32_t group_host, uint16_t port) {
  return uint64_t(group_host) << 16 | port;
}

uint64_t hold_channel(uint64_t key) {
  HeldTable& t = table();
  MutexLock lock(t.mu);
  Held& h = t.held[key];
  ++h.threads;
  if (h.pending > 0) {
    --h.pending;
    t_pending_taken = true;
    t_pending_key = key;
  }
  return h.starts;
}

bool release_channel(uint64_t key, uint64_t* seen, bool stay_if_started) {
  HeldTable& t = table();
  MutexLock lock(t.mu);
  auto it = t.held.find(key);
  if (it == t.held.end()) return true;
  if (stay_if_started && it->second.starts != *seen) {
    *seen = it->second.starts;
    return false;
  }
  --it->second.threads;
  erase_if_unused(t, it);
  return true;
}

bool hand_start_to_holder(uint64_t key, uint32_t sender) {
  HeldTable& t = table();
  MutexLock lock(t.mu);
  auto it = t.held.find(key);
  // Only a real holder: a pending thread that asks is itself the one.
  if (it == t.held.end() || it->second.threads <= 0) return false;
  ++it->second.starts;
  note_sender(it->second, sender);
  return true;
}

size_t handed_senders(uint64_t key, uint32_t* out, size_t max) {
  HeldTable& t = table();
  MutexLock lock(t.mu);
  auto it = t.held.find(key);
  if (it == t.held.end()) return 0;
  const size_t n = std::min(max, it->second.sender_count);
  std::copy_n(it->second.senders, n, out);
  return n;
}

void channel_start_pending(uint64_t key) {
  HeldTable& t = table();
  MutexLock lock(t.mu);
  ++t.held[key].pending;
}

void channel_pending_done(uint64_t key) {
  if (t_pending_taken && t_pending_key == key) {
    t_pending_taken = false;
    return;
  }
  HeldTable& t = table();
  MutexLock lock(t.mu);
  auto it = t.held.find(key);
  if (it == t.held.end()) return;
  --it->second.pending;
  erase_if_unused(t, it);
}

bool hand_start_at_dispatch(uint64_t key, uint32_t sender) {
  HeldTable& t = table();
  MutexLock lock(t.mu);
  auto it = t.held.find(key);
  if (it == t.held.end()) return false;
  ++it->second.starts;
  note_sender(it->second, sender);
  return true;
}

}  // namespace norrel
