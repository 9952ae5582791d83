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

}  // namespace vxmtool
