#include "reception/delivered_files.h"

#include <map>
#include <string_view>
#include <tuple>

#include "platform/thread_annotations.h"
#include "reception/file_names.h"

namespace norrel {
namespace {

struct Key {
  uint32_t id;
  uint32_t segment;
  std::string name;
  bool operator<(const Key& o) const {
    return std::tie(id, segment, name) < std::tie(o.id, o.segment, o.name);
  }
};

struct Entry {
  uint32_t size;
  int64_t at;  // monotonic seconds
};

struct Memory {
  Mutex mu;
  std::map<Key, Entry> files GUARDED_BY(mu);
};
Memory& memory() {
  static auto* m = new Memory;  // never destroyed: detached workers
  return *m;
}

Key key_of(const FileIdentity& f) { return Key{f.id, f.segment, f.name}; }

// fdir with a separator appended when it has none, as the record keeps it,
// and every separator "/" (a delivery turns the record's into "/").
std::string name_of(std::string_view fdir, std::string_view fname) {
  std::string name(fdir);
  if (!name.empty() && name.back() != '\\' && name.back() != '/') name += '/';
  for (char& c : name)
    if (c == '\\') c = '/';
  name += fname;
  return name;
}

bool pair_mode(int8_t save_mode) { return save_mode == 3 || save_mode == 4; }

}  // namespace

FileIdentity file_identity(const HeaderPacket& h) {
  FileIdentity f;
  f.fec = pair_mode(h.save_mode) && (h.id & 1u);
  f.id = f.fec ? h.id & ~1u : h.id;
  f.segment = segment_value(h);
  f.name = name_of(h.fdir, f.fec ? display_name(h.fname, h.id) : std::string(h.fname));
  f.size = f.fec ? 0 : h.fsize;
  return f;
}

FileIdentity file_identity(const RxBlock& b) {
  FileIdentity f;
  f.fec = pair_mode(b.save_mode) && (b.id & 1u);
  f.id = f.fec ? b.id & ~1u : b.id;
  f.segment = segment_value(b.segment, b.segment_high);
  f.name = name_of(b.fdir, f.fec ? display_name(b.fname, b.id) : std::string(b.fname));
  f.size = f.fec ? 0 : b.fsize;
  return f;
}

void remember_delivered_whole(const FileIdentity& f, Clock& clock) {
  if (f.fec) return;
  Memory& m = memory();
  const int64_t now = clock.monotonic_seconds();
  MutexLock lock(m.mu);
  m.files[key_of(f)] = Entry{f.size, now};
  if (m.files.size() <= kDeliveredRemembered) return;
  // Delivered files are few beside datagrams: a walk for the oldest is cheap.
  auto oldest = m.files.begin();
  for (auto it = m.files.begin(); it != m.files.end(); ++it)
    if (it->second.at < oldest->second.at) oldest = it;
  m.files.erase(oldest);
}

bool delivered_whole(const FileIdentity& f, Clock& clock) {
  Memory& m = memory();
  const int64_t now = clock.monotonic_seconds();
  MutexLock lock(m.mu);
  auto it = m.files.find(key_of(f));
  if (it == m.files.end()) return false;
  if (now - it->second.at >= kDeliveredRememberedSeconds || (!f.fec && it->second.size != f.size)) {
    m.files.erase(it);
    return false;
  }
  return true;
}

void forget_delivered(const FileIdentity& f) {
  Memory& m = memory();
  MutexLock lock(m.mu);
  m.files.erase(key_of(f));
}

void forget_all_delivered() {
  Memory& m = memory();
  MutexLock lock(m.mu);
  m.files.clear();
}

size_t delivered_remembered() {
  Memory& m = memory();
  MutexLock lock(m.mu);
  return m.files.size();
}

}  // namespace norrel
