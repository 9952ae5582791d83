// Feeds arbitrary bytes to the value-tree decoder.  Whatever decodes must
// encode again, and that encoding must decode to a tree with the same
// encoding.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "cctool/serialization/stldt_container_impl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace cctool::Serialization;
  if (size > 0xFFFFFFFFu) return 0;
  std::shared_ptr<Container> tree = StlDTree::CreateContainer(data, static_cast<unsigned int>(size));
  if (!tree) return 0;
  std::vector<unsigned char> once;
  if (!tree->GetBinary(once, false)) std::abort();
  if (once.size() > size) std::abort();  // an encoding never grows on the way back
  std::shared_ptr<Container> again = StlDTree::CreateContainer(once.data(), static_cast<unsigned int>(once.size()));
  if (!again) std::abort();
  std::vector<unsigned char> twice;
  if (!again->GetBinary(twice, false) || twice != once) std::abort();
  return 0;
}
