// PKZIP reduce decoder (ZIP methods 2 to 5, reduction factors 1 to 4).
#pragma once

#include <cstdint>
#include <functional>

#include "vx/codecio.h"

namespace vx::followset {

struct Result {
  int32_t rc = 0;         // 0, kUnsupported (bad or truncated data, bad method) or kStop
  uint64_t produced = 0;  // bytes written; never more than the amount
};

// Decodes `amount` bytes; the last match is clipped at the amount.
// `progress` is asked after every 258th window written out by a literal;
// the answer kStop stops the run.
Result decode(codec::Source& src, codec::Sink& dst, uint64_t amount, unsigned method,
              const std::function<int32_t()>& progress = {});

}  // namespace vx::followset
