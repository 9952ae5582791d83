// Names from archives on a terminal and on the command line: printed
// escaped (vxtools::printable), one entry a line, and taken back in that
// form.  Plain C++, shared by the commands and their tests.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "vxtools/printable.h"

namespace vxmtool {

// The places in `stored` of the entries that `name` selects: those that
// vxtools::printable() prints as `name`, or else those stored as `name`
// itself.
std::vector<size_t> entries_named(const std::vector<std::string>& stored, const std::string& name);

}  // namespace vxmtool
