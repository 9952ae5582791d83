// PKZIP shrink decoder (ZIP method 1): dynamic LZW with partial clearing.
#pragma once

#include <cstdint>
#include <functional>

#include "vx/codecio.h"

namespace vx::regrow {

struct Result {
  int32_t rc = 0;         // 0, kUnsupported (corrupt data), kStop, or a failed read
  uint64_t produced = 0;  // bytes written; never more than the amount
  bool corrupt = false;
};

// Decodes until the input ends or `amount` bytes were written.
// `progress` is asked after every 258th byte; kStop stops the run.
Result decode(codec::Source& src, codec::Sink& dst, uint64_t amount, const std::function<int32_t()>& progress = {});

}  // namespace vx::regrow
