// Helpers for the fixed, zero-terminated text areas of the process-wide records.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace norrel {

// Copies src into an area of `area` bytes, cut to area-1 characters, always
// terminated. Returns false when src had to be cut.
inline bool copy_text(char* dst, size_t area, std::string_view src) {
  if (area == 0) return false;
  size_t n = src.size() < area - 1 ? src.size() : area - 1;
  if (n > 0) std::memmove(dst, src.data(), n);
  dst[n] = '\0';
  return n == src.size();
}

template <size_t N>
inline bool copy_text(char (&dst)[N], std::string_view src) {
  return copy_text(dst, N, src);
}

// Appends src to the text already in the area, cut to fit.
template <size_t N>
inline bool append_text(char (&dst)[N], std::string_view src) {
  size_t used = strnlen(dst, N - 1);
  return copy_text(dst + used, N - used, src);
}

// Length of the valid UTF-8 sequence of two to four bytes at s[i], or 0.
inline size_t utf8_sequence_length(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = at(0);
  size_t n = c >= 0xC2 && c <= 0xDF   ? 2
             : c >= 0xE0 && c <= 0xEF ? 3
             : c >= 0xF0 && c <= 0xF4 ? 4
                                      : 0;
  if (n == 0 || i + n > s.size()) return 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range excludes overlongs and surrogates
  if (c == 0xE0) lo = 0xA0;
  if (c == 0xED) hi = 0x9F;
  if (c == 0xF0) lo = 0x90;
  if (c == 0xF4) hi = 0x8F;
  if (at(1) < lo || at(1) > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if (at(k) < 0x80 || at(k) > 0xBF) return 0;
  return n;
}

// Number of bytes of the control character that starts at s[i], 0 when
// there is none: C0 controls, DEL, and C1 controls, which are U+0080-U+009F
// in UTF-8 (C2 80 ... C2 9F) or a byte 0x80-0x9F outside a valid UTF-8
// sequence. Other bytes (valid UTF-8, single bytes from 0xA0) are text.
inline size_t control_char_length(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x20 || c == 0x7F) return 1;
  if (c < 0x80) return 0;
  size_t n = utf8_sequence_length(s, i);
  if (n == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) <= 0x9F) return 2;
  if (n == 0 && c <= 0x9F) return 1;
  return 0;
}

inline bool has_control_char(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (control_char_length(s, i)) return true;
    size_t n = static_cast<unsigned char>(s[i]) >= 0x80 ? utf8_sequence_length(s, i) : 0;
    i += n ? n : 1;
  }
  return false;
}

// Number of bytes at s[i] that escape_controls writes escaped, 0 for text: a
// control character, a byte that is not part of valid UTF-8, and the line
// and paragraph separators U+2028 and U+2029, which some viewers break lines
// at.
inline size_t escaped_char_length(std::string_view s, size_t i) {
  if (size_t ctl = control_char_length(s, i)) return ctl;
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 0;
  size_t n = utf8_sequence_length(s, i);
  if (n == 0) return 1;
  if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
      (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
       static_cast<unsigned char>(s[i + 2]) == 0xA9))
    return 3;
  return 0;
}

// Writes s into out (capacity cap, always terminated when cap > 0) with
// every control character, byte outside valid UTF-8 and U+2028/U+2029
// escaped ("\n", "\r", "\t", "\x1b", one "\xHH" per byte), so that text from
// outside cannot forge or hide a line. Returns the length written; an escape
// that does not fit whole is left out.
inline size_t escape_controls(std::string_view s, char* out, size_t cap) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (cap == 0) return 0;
  size_t o = 0;
  auto put = [&](const char* p, size_t n) {
    if (o + n > cap - 1) return false;
    std::memcpy(out + o, p, n);
    o += n;
    return true;
  };
  for (size_t i = 0; i < s.size();) {
    size_t ctl = escaped_char_length(s, i);
    if (ctl == 0) {
      size_t n = static_cast<unsigned char>(s[i]) >= 0x80 ? utf8_sequence_length(s, i) : 1;
      if (!put(s.data() + i, n)) break;
      i += n;
      continue;
    }
    bool ok = true;
    for (size_t k = 0; k < ctl && ok; ++k) {
      unsigned char c = static_cast<unsigned char>(s[i + k]);
      char esc[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
      if (c == '\n')
        ok = put("\\n", 2);
      else if (c == '\r')
        ok = put("\\r", 2);
      else if (c == '\t')
        ok = put("\\t", 2);
      else
        ok = put(esc, 4);
    }
    if (!ok) break;
    i += ctl;
  }
  out[o] = '\0';
  return o;
}

// Text after the last "\" (else the last "/"); "" when that separator ends
// the path, unless the path is that single separator.
// "1 file", "0 files", "2 files": a count with its noun in the number it takes.
inline std::string count_text(unsigned long long n, std::string_view one, std::string_view many) {
  std::string text = std::to_string(n);
  text += ' ';
  text += n == 1 ? one : many;
  return text;
}

inline std::string base_name(std::string_view path) {
  size_t pos = path.rfind('\\');
  if (pos == std::string_view::npos) pos = path.rfind('/');
  if (pos == std::string_view::npos) return std::string(path);
  if (pos + 1 == path.size()) return path.size() == 1 ? std::string(path) : std::string();
  return std::string(path.substr(pos + 1));
}
inline std::string base_name(const char* path) {
  return base_name(std::string_view(path ? path : ""));
}

}  // namespace norrel
