// Names from archives on a terminal and on the command line: printed
// escaped (vxtools::printable), one entry a line, and taken back in that
// form; and the names extract writes entries under.  Plain C++, shared by
// the commands and their tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vxtools/printable.h"

namespace vxmtool {

// The places in `stored` of the entries that `name` selects: those that
// vxtools::printable() prints as `name`, or else those stored as `name`
// itself.
std::vector<size_t> entries_named(const std::vector<std::string>& stored, const std::string& name);

// The names that extract has written entries under (below its target
// directory), and the free name for the next entry: its own, or, when that
// is taken, the first "stem_N.ext" beside it that is not (the extension is
// what follows the last dot of the last component, unless that dot starts
// it), the way 7z -aou names a second file of one name.  Names are never
// given back, so every "stem_N.ext" below the N found last for a name
// stays taken: the next search for it goes on from there, and each of n
// entries of one name costs a few look-ups, not up to n.
class FreeNames {
 public:
  // `name` when it is not taken, else the first free "stem_N.ext".  Not
  // taken by this: a name that could not be written stays free.
  std::string free_for(const std::string& name);
  void take(const std::string& name) { taken_.insert(name); }
  // The names looked up so far: the cost of the searches.
  uint64_t probes() const { return probes_; }

 private:
  bool taken(const std::string& name) {
    ++probes_;
    return taken_.count(name) != 0;
  }

  std::unordered_set<std::string> taken_;
  // Per name searched for: the N that the last search found free.
  std::unordered_map<std::string, uint64_t> found_;
  uint64_t probes_ = 0;
};

}  // namespace vxmtool
