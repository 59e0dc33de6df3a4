#include "ui/combo_model.h"

#include <algorithm>
#include <cctype>
#include <memory>

namespace norrel {
namespace {

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool less_ignoring_case(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return lower(x) < lower(y); });
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (prefix.size() > text.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (lower(text[i]) != lower(prefix[i])) return false;
  return true;
}

}  // namespace

void ComboModel::clear() {
  if (entries_.empty() && selected_ == -1) return;
  entries_.clear();
  selected_ = -1;
  ++version_;
}

int ComboModel::add(std::string_view text) {
  auto at = std::upper_bound(
      entries_.begin(), entries_.end(), text,
      [](std::string_view t, const std::string& e) { return less_ignoring_case(t, e); });
  int index = static_cast<int>(at - entries_.begin());
  entries_.insert(at, std::string(text));
  if (selected_ >= index) ++selected_;
  ++version_;
  return index;
}

int ComboModel::select_prefix(std::string_view prefix) {
  int found = -1;
  for (int i = 0; i < size(); ++i) {
    if (starts_with_ignoring_case(entries_[static_cast<size_t>(i)], prefix)) {
      found = i;
      break;
    }
  }
  select(found);
  return found;
}

void ComboModel::select(int index) {
  if (index < -1 || index >= size()) index = -1;
  if (index == selected_) return;
  selected_ = index;
  ++version_;
}

}  // namespace norrel
