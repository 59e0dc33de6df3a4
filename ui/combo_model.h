// The interface list's content: entries kept sorted as text, one optional
// selection. The operator cannot type into it; fronts only show it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace norrel {

class ComboModel {
 public:
  void clear();
  // Inserts in text order (case-insensitive, ties keep insertion order);
  // returns the new entry's index.
  int add(std::string_view text);
  // Selects the first entry, from the top, whose text begins with `prefix`
  // ignoring case; no match leaves nothing selected. Returns the index or -1.
  int select_prefix(std::string_view prefix);
  void select(int index);  // -1 clears the selection
  int selected() const { return selected_; }
  int size() const { return static_cast<int>(entries_.size()); }
  const std::string& text(int index) const { return entries_.at(static_cast<size_t>(index)); }
  const std::vector<std::string>& entries() const { return entries_; }
  // Grows with every change, so that a front redraws only when needed.
  uint64_t version() const { return version_; }

 private:
  std::vector<std::string> entries_;
  int selected_ = -1;
  uint64_t version_ = 0;
};

}  // namespace norrel
