// Bounds-checked little-endian readers and writers under every parser of
// outside input. Every read says whether its bytes were there; nothing is ever
// read past the span.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace norrel {

class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> b) : b_(b) {}
  ByteReader(const void* p, size_t n) : b_(static_cast<const uint8_t*>(p), n) {}

  size_t size() const { return b_.size(); }
  bool has(size_t off, size_t n) const { return off <= b_.size() && b_.size() - off >= n; }

  bool U8(size_t off, uint8_t* v) const {
    if (!has(off, 1)) return false;
    *v = b_[off];
    return true;
  }
  bool U16(size_t off, uint16_t* v) const {
    if (!has(off, 2)) return false;
    *v = static_cast<uint16_t>(b_[off] | b_[off + 1] << 8);
    return true;
  }
  bool U32(size_t off, uint32_t* v) const {
    if (!has(off, 4)) return false;
    *v = uint32_t(b_[off]) | uint32_t(b_[off + 1]) << 8 | uint32_t(b_[off + 2]) << 16 |
         uint32_t(b_[off + 3]) << 24;
    return true;
  }
  bool I32(size_t off, int32_t* v) const {
    uint32_t u;
    if (!U32(off, &u)) return false;
    *v = static_cast<int32_t>(u);
    return true;
  }
  // Text of a fixed-width field: up to its first NUL or the field's end,
  // clipped to the bytes that are there.
  std::string_view Text(size_t off, size_t width) const {
    if (off >= b_.size()) return {};
    size_t n = b_.size() - off < width ? b_.size() - off : width;
    const char* p = reinterpret_cast<const char*>(b_.data() + off);
    const void* nul = std::memchr(p, 0, n);
    return {p, nul ? static_cast<size_t>(static_cast<const char*>(nul) - p) : n};
  }
  std::span<const uint8_t> Bytes(size_t off, size_t n) const {
    if (!has(off, n)) return {};
    return b_.subspan(off, n);
  }

 private:
  std::span<const uint8_t> b_;
};

class ByteWriter {
 public:
  explicit ByteWriter(std::span<uint8_t> b) : b_(b) {}
  bool U8(size_t off, uint8_t v) {
    if (!has(off, 1)) return false;
    b_[off] = v;
    return true;
  }
  bool U16(size_t off, uint16_t v) {
    if (!has(off, 2)) return false;
    b_[off] = uint8_t(v);
    b_[off + 1] = uint8_t(v >> 8);
    return true;
  }
  bool U32(size_t off, uint32_t v) {
    if (!has(off, 4)) return false;
    for (int i = 0; i < 4; ++i) b_[off + i] = uint8_t(v >> (8 * i));
    return true;
  }
  bool I32(size_t off, int32_t v) { return U32(off, static_cast<uint32_t>(v)); }
  // Writes text into a fixed-width field, NUL-padded; cut to the width.
  bool Text(size_t off, size_t width, std::string_view s) {
    if (!has(off, width)) return false;
    size_t n = s.size() < width ? s.size() : width;
    if (n > 0) std::memcpy(b_.data() + off, s.data(), n);  // an empty view may hold no pointer
    std::memset(b_.data() + off + n, 0, width - n);
    return true;
  }
  bool Bytes(size_t off, std::span<const uint8_t> src) {
    if (!has(off, src.size())) return false;
    if (!src.empty()) std::memcpy(b_.data() + off, src.data(), src.size());
    return true;
  }

 private:
  bool has(size_t off, size_t n) const { return off <= b_.size() && b_.size() - off >= n; }
  std::span<uint8_t> b_;
};

}  // namespace norrel
