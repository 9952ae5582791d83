// Hostile descriptions: the parser refuses a bad line with an Error and
// nothing else.  A description it takes names every base so that the
// readers of the list file it makes find exactly those names, in order,
// none of them the list file and none twice.
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "census_core.h"
#include "vxbases/bases.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vxbases::Description d;
  try {
    d = vxbases::ParseDescription(std::string_view(reinterpret_cast<const char*>(data), size));
    vxbases::CheckNames(d.bases);
  } catch (const vxbases::Error&) {
    return 0;
  }
  std::vector<std::string> read;
  basecensus::CensusList("d", vxbases::EncodeList(d), [&](const std::string& path, uint32_t&, basecensus::Date&) {
    read.push_back(path);
    return int32_t{-1};
  });
  if (read.size() != d.bases.size()) std::abort();
  for (size_t i = 0; i < read.size(); ++i) {
    if (read[i] != basecensus::JoinPath("d", d.bases[i].name)) std::abort();
  }
  return 0;
}
