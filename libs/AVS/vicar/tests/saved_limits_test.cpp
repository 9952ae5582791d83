// Hostile saved files against the header reader with the global allocation
// functions replaced: the largest single request and the sum of requests are
// recorded, and a request above the ceiling fails as memory running out
// does.  What the reader holds must follow from the bytes it has read, never
// from what a length field, a record count or the claimed file size says.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "saved_core.h"
#include "vxtest/counting_new.h"

namespace {

using namespace vicar;
using Bytes = std::vector<uint8_t>;

Bytes Le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
const Bytes kMarkBytes(std::begin(kMark), std::end(kMark));

struct Measure {
  size_t largest;
  size_t total;
};

// Reads `file` claiming `claimed` bytes, with allocations above `ceiling`
// failing; returns the reader's code and what was asked of the allocator.
int32_t ReadMeasured(const Bytes& file, uint64_t claimed, size_t ceiling, Measure& m, Saved& out) {
  ReadAt read = [&file](uint64_t off, void* buf, uint32_t n, uint32_t* done) -> int32_t {
    *done = 0;
    if (off >= file.size()) return 0;
    const size_t k = static_cast<size_t>(std::min<uint64_t>(n, file.size() - off));
    std::memcpy(buf, file.data() + off, k);
    *done = static_cast<uint32_t>(k);
    return 0;
  };
  struct Ceiling {
    explicit Ceiling(size_t c) { vxtest::allocations::ceiling = c; }
    ~Ceiling() { vxtest::allocations::ceiling = SIZE_MAX; }
  };
  vxtest::allocations::largest = 0;
  vxtest::allocations::total = 0;
  int32_t rc = 0;
  {
    Ceiling lowered(ceiling);
    rc = ReadSaved(read, claimed, out);
  }
  m = {vxtest::allocations::largest.load(), vxtest::allocations::total.load()};
  return rc;
}

TEST(VicarSavedLimits, HostileHeadersAllocateOnlyWhatWasRead) {
  constexpr uint64_t kHuge = uint64_t{1} << 40;  // a claimed size far past the data
  constexpr size_t kCeiling = size_t{16} << 20;
  struct Case {
    const char* what;
    Bytes file;
    uint64_t claimed;  // 0: the file's own size
    int32_t rc;
  } cases[] = {
      // 20 bytes whose name length claims 1.85 GB.
      {"name length of 1.85 GB, size lied", Cat({kMarkBytes, Le32(0x6E6E6E6E), Bytes(8, 'n')}), kHuge, kReadFailed},
      {"name length of 4 GB, size lied", Cat({kMarkBytes, Le32(0xFFFFFFFF), Bytes(8, 'n')}), kHuge, kReadFailed},
      {"name length of 1.85 GB, size true", Cat({kMarkBytes, Le32(0x6E6E6E6E), Bytes(8, 'n')}), 0, kRefused},
      // 26 bytes whose record count asks for billions of records.
      {"record count of 1.6 G, size lied", Cat({kMarkBytes, Le32(0), Le32(0x6666665F), Bytes(6, 'r')}), kHuge,
       kReadFailed},
      {"record count of 4 G, size lied", Cat({kMarkBytes, Le32(0), Le32(0xFFFFFFFF), Bytes(6, 'r')}), kHuge,
       kReadFailed},
      {"record count of 4 G, size true", Cat({kMarkBytes, Le32(0), Le32(0xFFFFFFFF), Bytes(6, 'r')}), 0, kRefused},
      {"record value of 2 GB, size lied", Cat({kMarkBytes, Le32(0), Le32(1), Le32(0x20900040), Le32(0x7FFFFFFF)}),
       kHuge, kReadFailed},
      {"record value of 4 GB, size true", Cat({kMarkBytes, Le32(0), Le32(1), Le32(0x20900040), Le32(0xFFFFFFFF)}), 0,
       kRefused},
      {"many empty records, size lied",
       Cat({kMarkBytes, Le32(0), Le32(0x10000000), Le32(1), Le32(0), Le32(2), Le32(0)}), kHuge, kReadFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Measure m{};
    Saved s;
    EXPECT_EQ(ReadMeasured(c.file, c.claimed ? c.claimed : c.file.size(), kCeiling, m, s), c.rc);
    // Pieces are read into a fixed buffer; only bytes read are kept.
    EXPECT_LE(m.largest, 1024u) << "largest request " << m.largest;
    EXPECT_LE(m.total, 4096u) << "requests in all " << m.total;
    EXPECT_TRUE(s.name.empty());
    EXPECT_TRUE(s.properties.empty());
  }
}

TEST(VicarSavedLimits, LargeTrueFieldsCostWhatTheFileHolds) {
  const std::string name(100000, 'N');
  const std::vector<Property> props = {{1, Bytes(70000, 7)}, {2, {}}, {3, {1, 2, 3}}};
  const Bytes file = EncodeSaved(name, props);
  Measure m{};
  Saved s;
  ASSERT_EQ(ReadMeasured(file, file.size(), SIZE_MAX, m, s), kOk);
  EXPECT_EQ(s.name, name);
  EXPECT_EQ(s.properties, props);
  EXPECT_EQ(s.data_offset, file.size());
  EXPECT_LE(m.largest, 2 * file.size());
  EXPECT_LE(m.total, 8 * file.size());
}

TEST(VicarSavedLimits, MemoryRunningOutIsAnAnswerNotAnException) {
  const Bytes file = EncodeSaved(std::string(50000, 'N'), {{1, Bytes(50000, 1)}});
  for (size_t ceiling : {size_t{0}, size_t{64}, size_t{4096}, size_t{40000}}) {
    SCOPED_TRACE(ceiling);
    Measure m{};
    Saved s;
    int32_t rc = kOk;
    EXPECT_NO_THROW(rc = ReadMeasured(file, file.size(), ceiling, m, s));
    EXPECT_EQ(rc, kNoMemory);
    EXPECT_TRUE(s.name.empty());
    EXPECT_TRUE(s.properties.empty());
  }
}

}  // namespace
