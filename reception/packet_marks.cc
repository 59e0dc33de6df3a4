#include "reception/packet_marks.h"

#include <cstddef>
#include <cstdlib>

namespace norrel {

PacketMarks& PacketMarks::operator=(PacketMarks&& o) noexcept {
  if (this != &o) {
    clear();
    words_ = o.words_;
    count_ = o.count_;
    o.words_ = nullptr;
    o.count_ = 0;
  }
  return *this;
}

bool PacketMarks::reset(uint32_t count) {
  clear();
  if (count == 0) return true;
  // calloc: a large area comes as zero pages, made real only where marked.
  words_ = static_cast<uint64_t*>(std::calloc((size_t{count} + 63) / 64, sizeof(uint64_t)));
  if (!words_) return false;
  count_ = count;
  return true;
}

void PacketMarks::clear() {
  std::free(words_);
  words_ = nullptr;
  count_ = 0;
}

}  // namespace norrel
