// Hostile base files: the detection reader checks every offset and count.
#include "vxbases/bases.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    vxbases::ReadDetections(std::vector<uint8_t>(data, data + size));
  } catch (const vxbases::Error&) {
  }
  return 0;
}
