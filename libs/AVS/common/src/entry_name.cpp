/*
 * Turns a stored entry name into a relative path with '/' separators: single characters are mapped
 * first, then a drive prefix may be dropped, then empty, "." and ".." components are left out
 * rather than resolved.
 */
#include "vx/entry_name.h"

namespace vx {

namespace {

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool plain_component(std::string_view part) { return !part.empty() && part != "." && part != ".."; }

}  // namespace

std::string clean_entry_name(std::string_view stored, const EntryNameRules& rules) {
  std::string s(rules.stop_at_nul ? stored.substr(0, stored.find('\0')) : stored);
  for (char& c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '\\' || (rules.ff_separates && b == 0xFF)) c = '/';
    else if (rules.controls_to_underscore && b < 0x20) c = '_';
  }
  if (rules.drive == EntryNameRules::Drive::kLetterPrefix && s.size() >= 2 && s[1] == ':' && is_letter(s[0]))
    s.erase(0, 2);

  // The plain components, in order; with base_only the last one wins.
  std::string out;
  bool first = true;
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    const std::string_view part = std::string_view(s).substr(i, j - i);
    i = j + 1;
    if (!plain_component(part)) continue;
    // With kComponent, "./C:/a//../b" gives "a/b": the "." is skipped without clearing first, so
    // "C:" still counts as the leading component and is dropped.
    const bool drive = first && rules.drive == EntryNameRules::Drive::kComponent && part.size() == 2 && part[1] == ':';
    first = false;
    if (drive) continue;
    if (rules.base_only) out.clear();
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

}  // namespace vx
