/*
 * Checks the saved-file header encoder and reader against each other and against bytes written out
 * by hand, all in memory. A byte source backed by a vector answers the reads and notes the largest
 * one asked for, so a case can check the requests as well as the result code. Bad inputs start as
 * a good encoded header that then gets one 32-bit field overwritten or its tail cut. The last test
 * covers a source that delivers less than the stated size or fails outright.
 */
#include "saved_core.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace vicar;

namespace {

struct Mem {
  std::vector<uint8_t> bytes;
  uint64_t largest_read = 0;
  // The callable keeps a pointer to this object, so the Mem must outlive it and stay in place.
  ReadAt reader() {
    return [this](uint64_t off, void* buf, uint32_t n, uint32_t* done) -> int32_t {
      largest_read = std::max<uint64_t>(largest_read, n);
      *done = 0;
      // A read past the end succeeds with zero bytes; the reader has to notice the shortfall from
      // *done.
      if (off >= bytes.size()) return 0;
      const size_t k = std::min<uint64_t>(n, bytes.size() - off);
      std::memcpy(buf, bytes.data() + off, k);
      *done = static_cast<uint32_t>(k);
      return 0;
    };
  }
};

void Patch32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

TEST(VicarSaved, GoldenBytesAndRoundTrip) {
  const std::vector<Property> props = {{0x20900040, {'a', 0}}, {0x2040004a, {1, 0, 0, 0}}};
  std::vector<uint8_t> file = EncodeSaved("ab", props);
  const std::vector<uint8_t> want = {'S',  'u', 'b',  's',  't',  '_', 'I',  'O',  2, 0, 0, 0, 'a', 'b',
                                     2,    0,   0,    0,    0x40, 0,   0x90, 0x20, 2, 0, 0, 0, 'a', 0,
                                     0x4a, 0,   0x40, 0x20, 4,    0,   0,    0,    1, 0, 0, 0};
  EXPECT_EQ(file, want);
  file.push_back('D');
  Mem m{file};
  Saved s;
  ASSERT_EQ(ReadSaved(m.reader(), file.size(), s), kOk);
  EXPECT_EQ(s.name, "ab");
  EXPECT_EQ(s.properties, props);
  EXPECT_EQ(s.data_offset, want.size());
}

TEST(VicarSaved, NoNameAndNoData) {
  const std::vector<uint8_t> file = EncodeSaved("", {});
  // 8 bytes of mark, 4 of name length and 4 of record count.
  EXPECT_EQ(file.size(), 16u);
  Mem m{file};
  Saved s;
  ASSERT_EQ(ReadSaved(m.reader(), file.size(), s), kOk);
  EXPECT_TRUE(s.name.empty());
  EXPECT_TRUE(s.properties.empty());
  EXPECT_EQ(s.data_offset, 16u);
}

TEST(VicarSaved, CountsAndSizesAreBoundedByTheFile) {
  // Offsets in these 37 bytes: name length at 8, record count at 14, first record's size at 22.
  const std::vector<uint8_t> good = EncodeSaved("nm", {{1, {1, 2, 3}}, {2, {}}});
  struct Case {
    const char* what;
    size_t at;  // 0: leave the file as it is
    uint32_t value;
    size_t cut;  // bytes removed from the end
    int32_t rc;
  } cases[] = {
      {"intact", 0, 0, 0, kOk},
      {"name longer than the file", 8, 0xFFFFFFF0u, 0, kRefused},
      {"name reaching the end", 8, static_cast<uint32_t>(good.size() - 12), 0, kRefused},
      {"record count of 4G", 14, 0xFFFFFFFFu, 0, kRefused},
      {"one record too many", 14, 3, 0, kRefused},
      {"record size past the end", 22, 0x7FFFFFFFu, 0, kRefused},
      {"file cut inside a record", 0, 0, 2, kRefused},
      {"no mark", 0, 0x6e6f7421, 0, kRefused},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> f = good;
    // The value decides, not the offset: the last case patches offset 0 and so destroys the mark.
    if (c.value != 0) Patch32(f, c.at, c.value);
    f.resize(f.size() - c.cut);
    Mem m{f};
    Saved s;
    EXPECT_EQ(ReadSaved(m.reader(), f.size(), s), c.rc) << c.what;
    EXPECT_LE(m.largest_read, f.size()) << c.what;
  }
  Mem tiny{{'S', 'u', 'b'}};
  Saved s;
  EXPECT_EQ(ReadSaved(tiny.reader(), 3, s), kRefused);
}

TEST(VicarSaved, FileShorterThanItsClaimedSizeFailsCleanly) {
  const std::vector<uint8_t> good = EncodeSaved("name", {{1, {1, 2, 3}}});
  // 20 bytes end just after the record count, so the first record's read comes back empty.
  Mem m{std::vector<uint8_t>(good.begin(), good.begin() + 20)};
  Saved s;
  EXPECT_EQ(ReadSaved(m.reader(), good.size(), s), kReadFailed);
  ReadAt failing = [](uint64_t, void*, uint32_t, uint32_t* done) {
    *done = 0;
    return static_cast<int32_t>(0x80000040u);
  };
  EXPECT_EQ(ReadSaved(failing, good.size(), s), static_cast<int32_t>(0x80000040u));
}
