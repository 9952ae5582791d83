// Compiled by the test vxm_data_size_check, never linked: a per-object data
// block larger than the size its registration fixes must not compile.  With
// VXM_DATA_FITS the same registration has room and compiles.
#include "vxm/describe.h"

namespace {

struct Data {
  unsigned char bytes[48];
};

#ifdef VXM_DATA_FITS
constexpr uint32_t kFixed = 48;
#else
constexpr uint32_t kFixed = 44;
#endif

[[maybe_unused]] constexpr uint32_t kDataSize = vxm::fixed_data_size<Data, kFixed>();

}  // namespace
