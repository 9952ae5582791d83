// PKZIP implode decoder (ZIP method 6).
#pragma once

#include <cstdint>

#include "vx/codecio.h"

namespace vx::explode {

inline constexpr uint32_t kFlag8kDictionary = 2;  // general-purpose flag bit 1
inline constexpr uint32_t kFlagLiteralTree = 4;   // general-purpose flag bit 2

struct Result {
  int32_t rc = 0;         // 0 or kUnsupported (bad trees, invalid code, truncated data)
  uint64_t produced = 0;  // bytes written to the sink; never more than the amount
};

// Decodes exactly `amount` bytes (the entry's uncompressed size).  The last
// match is clipped at the amount.  An amount of 0 is refused.
Result decode(codec::Source& src, codec::Sink& dst, uint64_t amount, uint32_t flags);

}  // namespace vx::explode
