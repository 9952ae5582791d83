// GatherSink: a temporary stream takes its bytes in writes of 64 KiB
// whatever the pieces a decoder hands out, and a failed write is answered.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "vx/codecio.h"

namespace {

using namespace vx::codec;

// Keeps every write's size and its bytes; fails the write numbered `fail_at`.
class RecordingSink final : public Sink {
 public:
  int32_t write(const uint8_t* buf, uint32_t n) override {
    if (static_cast<int>(sizes.size()) == fail_at) return kOutsideObject;
    sizes.push_back(n);
    bytes.insert(bytes.end(), buf, buf + n);
    return kOk;
  }
  std::vector<uint32_t> sizes;
  std::vector<uint8_t> bytes;
  int fail_at = -1;
};

std::vector<uint8_t> counting(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 131 + i / 251);
  return v;
}

// Pieces of one window (8 KiB, ARJ's 26624 bytes), odd sizes and single
// bytes: every write but the last is of 64 KiB or more, and the bytes pass
// in order.
TEST(GatherSink, SmallPiecesGoOutInLargeWrites) {
  const std::vector<uint8_t> data = counting(1 << 20);
  const std::vector<std::vector<uint32_t>> plans = {{8192}, {26624}, {1, 4095, 3}, {1}, {70000}};
  for (const auto& plan : plans) {
    SCOPED_TRACE(plan[0]);
    RecordingSink out;
    std::vector<uint8_t> buffer;
    GatherSink g(out, buffer);
    size_t at = 0;
    for (size_t k = 0; at < data.size(); ++k) {
      const uint32_t n = static_cast<uint32_t>(std::min<size_t>(plan[k % plan.size()], data.size() - at));
      ASSERT_EQ(g.write(data.data() + at, n), kOk);
      at += n;
    }
    ASSERT_EQ(g.finish(), kOk);
    EXPECT_TRUE(out.bytes == data);
    for (size_t i = 0; i + 1 < out.sizes.size(); ++i) EXPECT_GE(out.sizes[i], GatherSink::kGather) << i;
    EXPECT_LE(out.sizes.size(), data.size() / GatherSink::kGather + 1);
    EXPECT_LE(buffer.size(), GatherSink::kGather);
  }
}

TEST(GatherSink, AFailedWriteIsAnsweredByTheWriteOrFinish) {
  const std::vector<uint8_t> data = counting(200000);
  for (int fail_at : {0, 1}) {
    SCOPED_TRACE(fail_at);
    RecordingSink out;
    out.fail_at = fail_at;
    std::vector<uint8_t> buffer;
    GatherSink g(out, buffer);
    int32_t rc = kOk;
    for (size_t at = 0; at < data.size() && rc == kOk; at += 1000)
      rc = g.write(data.data() + at, static_cast<uint32_t>(std::min<size_t>(1000, data.size() - at)));
    if (rc == kOk) rc = g.finish();
    EXPECT_EQ(rc, kOutsideObject);
    EXPECT_EQ(out.sizes.size(), static_cast<size_t>(fail_at));
  }
}

}  // namespace
