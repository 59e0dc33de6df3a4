// Which packet numbers of one pass have been counted: a packet counts once,
// whenever it comes, so that a pass completes when all its bytes are there
// in whatever order the network delivered them.
//
// Thread contract: belongs to the record that holds it (one receiver thread).
#pragma once

#include <cstddef>
#include <cstdint>

namespace norrel {

// A data packet carries at least this many bytes on average (headers with a
// smaller packet_size are refused): a pass of fsize bytes has no packet
// number beyond fsize / kMarkUnit. The marks therefore cost fsize / 512
// bytes at most, sized from the announced file whatever packet_size says;
// large ones come from zero pages that are only made real where a packet
// falls.
inline constexpr uint32_t kMarkUnit = 64;

class PacketMarks {
 public:
  PacketMarks() = default;
  ~PacketMarks() { clear(); }
  // A copy marks nothing: the marks stay with the receiving record (the
  // repair's copy of a record needs none).
  PacketMarks(const PacketMarks&) noexcept {}
  PacketMarks& operator=(const PacketMarks& o) noexcept {
    if (this != &o) clear();
    return *this;
  }
  PacketMarks(PacketMarks&& o) noexcept : words_(o.words_), count_(o.count_) {
    o.words_ = nullptr;
    o.count_ = 0;
  }
  PacketMarks& operator=(PacketMarks&& o) noexcept;

  // The numbers a pass of fsize bytes can have.
  static uint32_t numbers_for(uint32_t fsize) {
    return uint32_t((uint64_t{fsize} + kMarkUnit - 1) / kMarkUnit);
  }
  // Room for numbers 0..count-1, none marked. False (and no room) when the
  // memory cannot be had.
  bool reset(uint32_t count);
  void clear();
  // True when number has room here.
  bool holds(uint32_t number) const { return number < count_; }
  // Marks number; true when it was not marked before. number must be held.
  bool mark(uint32_t number) {
    uint64_t& w = words_[number / 64];
    const uint64_t bit = uint64_t{1} << (number % 64);
    if (w & bit) return false;
    w |= bit;
    return true;
  }
  // Whether number (held) is marked.
  bool marked(uint32_t number) const { return (words_[number / 64] >> (number % 64) & 1) != 0; }
  uint32_t count() const { return count_; }

 private:
  uint64_t* words_ = nullptr;
  uint32_t count_ = 0;
};

}  // namespace norrel
