// Comparison of two unsigned 64-bit little-endian values, as the comparers
// and the hash container's tree order them.
#pragma once

#include <cstdint>

#include "vx/result.h"

namespace vx::compare {

using namespace vx::result;

// Reads the first 8 bytes of each operand as an unsigned little-endian value
// and stores -1, 0 or 1 in *result (when given).  Operands shorter than 8
// bytes, or a missing result when `need_result`, are kBadArgument.
int32_t CompareQwords(int32_t* result, const void* a, uint32_t size_a, const void* b, uint32_t size_b,
                      bool need_result);

uint64_t ReadQword(const void* p);

}  // namespace vx::compare
