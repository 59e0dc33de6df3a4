// Helpers for the fixed, zero-terminated text areas of the process-wide records.
#pragma once

#include <cstddef>
#include <cstring>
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

}  // namespace norrel
