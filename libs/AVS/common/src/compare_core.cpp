/*
 * Compares two 8-byte little-endian values as unsigned 64-bit integers and hands back -1, 0 or 1
 * through an out pointer, while the return value carries only the status.
 */
#include "vx/compare_core.h"

#include "vx/coding.h"

namespace vx::compare {

uint64_t ReadQword(const void* p) { return load_le64(static_cast<const uint8_t*>(p)); }

int32_t CompareQwords(int32_t* result, const void* a, uint32_t size_a, const void* b, uint32_t size_b,
                      bool need_result) {
  if (a == nullptr || b == nullptr || size_a < 8 || size_b < 8) return kBadArgument;
  // A null result is accepted when need_result is false; the call then only checks its arguments.
  if (need_result && result == nullptr) return kBadArgument;
  const uint64_t x = ReadQword(a), y = ReadQword(b);
  // High words first, then low words, both unsigned.
  const uint32_t xh = static_cast<uint32_t>(x >> 32), yh = static_cast<uint32_t>(y >> 32);
  const uint32_t xl = static_cast<uint32_t>(x), yl = static_cast<uint32_t>(y);
  int32_t r = 0;
  if (xh != yh) r = xh < yh ? -1 : 1;
  else if (xl != yl) r = xl < yl ? -1 : 1;
  if (result != nullptr) *result = r;
  return kOk;
}

}  // namespace vx::compare
