// A random-access source over bytes in memory for the tests of the codec
// and archive cores: it keeps the end-of-data rule of vx/codecio.h, counts
// its reads and fails every read of `fail_from` bytes or more.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "vx/codecio.h"

namespace vxtest {

class CountingSource final : public vx::codec::RandomSource {
 public:
  explicit CountingSource(std::vector<uint8_t> bytes) : bytes(std::move(bytes)) {}
  int32_t read_at(uint64_t offset, uint8_t* buf, uint32_t size, uint32_t* got) override {
    using namespace vx::result;
    ++reads;
    *got = 0;
    if (size >= fail_from) return kCorruptData;
    if (offset >= bytes.size()) return kEndOfData;
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(size, bytes.size() - offset));
    if (n) std::memcpy(buf, bytes.data() + offset, n);
    *got = n;
    return n < size ? kEndOfData : kOk;
  }
  int32_t size(uint64_t* out) override {
    *out = bytes.size();
    return vx::result::kOk;
  }
  std::vector<uint8_t> bytes;
  uint32_t reads = 0;
  uint32_t fail_from = UINT32_MAX;
};

}  // namespace vxtest
