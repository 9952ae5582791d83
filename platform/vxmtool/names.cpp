/*
 * Selects stored entries by their printed or raw name, and numbers a name that is already taken.
 */
#include "names.h"

#include "vxtools/printable.h"

namespace vxmtool {

std::vector<size_t> entries_named(const std::vector<std::string>& stored, const std::string& name) {
  std::vector<size_t> at;
  for (size_t i = 0; i < stored.size(); ++i)
    if (vxtools::printable(stored[i]) == name) at.push_back(i);
  if (at.empty())
    for (size_t i = 0; i < stored.size(); ++i)
      if (stored[i] == name) at.push_back(i);
  return at;
}

std::string FreeNames::free_for(const std::string& name) {
  if (!taken(name)) return name;
  const size_t slash = name.rfind('/');
  const size_t base = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = name.rfind('.');
  // "a.b/c" has its last dot at 1, before base 4, so it becomes "a.b/c_1"; ".rc" becomes ".rc_1".
  if (dot == std::string::npos || dot <= base) dot = name.size();
  const std::string stem = name.substr(0, dot) + "_", ext = name.substr(dot);
  // A reference, so the loop's ++n is kept for the next search of this name.
  uint64_t& n = found_.try_emplace(name, 1).first->second;
  for (;; ++n) {
    std::string candidate = stem + std::to_string(n) + ext;
    if (!taken(candidate)) return candidate;
  }
}

}  // namespace vxmtool
