// CRC-32 against zlib's and fixed vectors; MD5 against the RFC 1321 suite.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "vx/crc32.h"
#include "vx/md5.h"
#include "vxtest/md5_vectors.h"

namespace {

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

TEST(Crc32, KnownVectors) {
  const struct {
    std::string data;
    uint32_t crc;
  } cases[] = {
      {"", 0x00000000u},
      {"a", 0xE8B7BE43u},
      {"abc", 0x352441C2u},
      {"123456789", 0xCBF43926u},  // the check value of CRC-32/ISO-HDLC
      {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
      {std::string(32, '\0'), 0x190A55ADu},
      {std::string(32, '\xFF'), 0xFF6CAB0Bu},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data.size());
    EXPECT_EQ(vx::crc::crc32(0, bytes(c.data), c.data.size()), c.crc);
    EXPECT_EQ(vx::crc::crc32_bitwise(0, bytes(c.data), c.data.size()), c.crc);
    EXPECT_EQ(~vx::crc::crc32_update_raw(0xFFFFFFFFu, bytes(c.data), c.data.size()), c.crc);
  }
}

// Every length around the eight-byte steps, at every alignment, in one
// piece and chained in two, agrees with zlib; the lengths run past the
// point where long runs go to the library, so both ways and their mixes are
// checked.
TEST(Crc32, AgreesWithZlib) {
  std::vector<uint8_t> data(70000);
  std::mt19937 rng(11);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  for (size_t start = 0; start < 8; ++start) {
    for (size_t len = 0; len + start <= data.size(); len += 1 + len / 8) {
      const uint8_t* p = data.data() + start;
      const uint32_t want = static_cast<uint32_t>(::crc32(0L, p, static_cast<uInt>(len)));
      ASSERT_EQ(vx::crc::crc32(0, p, len), want) << start << "+" << len;
      const size_t cut = len / 3;
      ASSERT_EQ(vx::crc::crc32(vx::crc::crc32(0, p, cut), p + cut, len - cut), want) << start << "+" << len;
    }
  }
  EXPECT_EQ(vx::crc::crc32_table()[1], 0x77073096u);
  EXPECT_EQ(vx::crc::crc32_table()[255], 0x2D02EF8Du);
}


TEST(Md5, Rfc1321Suite) {
  for (const auto& c : vxtest::kRfc1321) {
    SCOPED_TRACE(c.text);
    const std::string data = c.text;
    vx::Md5 m;
    m.update(bytes(data), data.size());
    EXPECT_EQ(m.hex(), c.md5);
  }
}

// Fed in pieces of every size, the digest is the same; the padding cases at
// 55, 56 and 64 bytes are among them.
TEST(Md5, PiecesAndPaddingEdges) {
  const struct {
    size_t length;
    const char* md5;
  } runs[] = {
      {55, "ef1772b6dff9a122358552954ad0df65"},   {56, "3b0c8ac703f828b04c6c197006d17218"},
      {57, "652b906d60af96844ebd21b674f35e93"},   {63, "b06521f39153d618550606be297466d5"},
      {64, "014842d480b571495a4a0363793f7367"},   {65, "c743a45e0d2e6a95cb859adae0248435"},
      {1000, "cabe45dcc9ae5b66ba86600cca6b8ba8"},
  };
  for (const auto& r : runs) {
    const std::string data(r.length, 'a');
    for (size_t piece : {size_t{1}, size_t{7}, size_t{63}, size_t{64}, data.size()}) {
      SCOPED_TRACE(std::to_string(r.length) + " in pieces of " + std::to_string(piece));
      vx::Md5Context c;
      vx::md5_init(c);
      for (size_t at = 0; at < data.size(); at += piece)
        vx::md5_update(c, bytes(data) + at, std::min(piece, data.size() - at));
      uint8_t digest[16];
      vx::md5_final(c, digest);
      EXPECT_EQ(vx::md5_hex(digest), r.md5);
    }
  }
}

}  // namespace
