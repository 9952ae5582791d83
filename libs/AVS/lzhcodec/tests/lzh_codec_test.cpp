// Tests of the LZH decoders and the -lh5- encoder over memory buffers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "vx/crc32.h"
#include "vx/lzh_codec.h"

namespace {

using namespace vx::lzh;

// Writes bits most significant first, as the LZH bit readers take them.
class Bits {
 public:
  Bits& put(int n, uint32_t v) {
    for (int i = n - 1; i >= 0; --i) {
      acc_ = static_cast<uint8_t>(acc_ << 1 | ((v >> i) & 1));
      if (++count_ == 8) {
        bytes_.push_back(acc_);
        acc_ = 0;
        count_ = 0;
      }
    }
    return *this;
  }
  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> b = bytes_;
    if (count_) b.push_back(static_cast<uint8_t>(acc_ << (8 - count_)));
    return b;
  }

 private:
  std::vector<uint8_t> bytes_;
  uint8_t acc_ = 0;
  int count_ = 0;
};

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

std::vector<uint8_t> text_bytes(size_t n) {
  static const char* words[] = {"lorem ", "ipsum ", "dolor ", "sit ", "amet, ", "archive ", "entry\n", "header "};
  std::mt19937 rng(7);
  std::string s;
  while (s.size() < n) s += words[rng() % 8];
  s.resize(n);
  return {s.begin(), s.end()};
}

// Text with long-distance repeats and runs, to reach every match length and
// distance class of the window.
std::vector<uint8_t> mixed_bytes(size_t n) {
  std::vector<uint8_t> v = text_bytes(n);
  std::mt19937 rng(11);
  for (size_t i = 0; i + 600 < n; i += 997) {
    size_t len = 3 + rng() % 300;
    size_t dist = 1 + rng() % 8192;
    if (dist > i) continue;
    for (size_t k = 0; k < len; ++k) v[i + k] = v[i + k - dist];
  }
  for (size_t i = n / 3; i < n / 3 + 2000 && i < n; ++i) v[i] = 0;
  return v;
}

TEST(LzhCrc, MatchesKnownCheckValueAndFoldsInPieces) {
  const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(crc16(0, check, 9), 0xBB3D);
  EXPECT_EQ(crc16(crc16(0, check, 4), check + 4, 5), 0xBB3D);
  EXPECT_EQ(crc16(0, check, 0), 0);
}

TEST(LzhMethods, TableLooksUpEveryIdAndRefusesOthers) {
  const char* ids[] = {"-lh0-", "-lh1-", "-lh2-", "-lh3-", "-lh4-", "-lh5-",
                       "-lh6-", "-lh7-", "-lzs-", "-lz5-", "-lz4-", "-lhd-"};
  for (int i = 0; i < kMethodCount; ++i) {
    EXPECT_EQ(method_index(reinterpret_cast<const uint8_t*>(ids[i])), i) << ids[i];
    EXPECT_EQ(std::memcmp(method_name(i), ids[i], 5), 0);
  }
  EXPECT_EQ(method_index(reinterpret_cast<const uint8_t*>("-lh8-")), -1);
  EXPECT_EQ(method_index(reinterpret_cast<const uint8_t*>("-LH5-")), -1);
  std::vector<uint8_t> out;
  EXPECT_EQ(decode_buffer(-1, nullptr, 0, 0, 0, &out, nullptr), kUnknownMethod);
  EXPECT_EQ(decode_buffer(kLhd, nullptr, 0, 0, 0, &out, nullptr), kUnknownMethod);
}

// A case's data are made when the case runs: the cases are registered,
// and their names listed, at every start of the program.
struct RoundTripCase {
  const char* name;
  std::vector<uint8_t> (*data)();
};

// A case reads as its name, in the listing of the tests too.
void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

class Lh5RoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(Lh5RoundTrip, DecodesBackToTheInputWithItsCrc) {
  const std::vector<uint8_t> data = GetParam().data();
  std::vector<uint8_t> packed;
  EncodeResult er;
  ASSERT_EQ(encode_buffer(data.data(), data.size(), &packed, &er), kOk);
  EXPECT_FALSE(er.overflow);
  EXPECT_EQ(er.in_bytes, data.size());
  EXPECT_EQ(er.out_bytes, packed.size());
  EXPECT_EQ(er.crc, crc16(0, data.data(), data.size()));
  std::vector<uint8_t> back;
  uint16_t crc = 1;
  ASSERT_EQ(
      decode_buffer(kLh5, packed.data(), packed.size(), static_cast<uint32_t>(data.size()), data.size(), &back, &crc),
      kOk);
  EXPECT_EQ(back, data);
  EXPECT_EQ(crc, er.crc);
}

const RoundTripCase kRoundTripCases[] = {
    {"empty", [] { return std::vector<uint8_t>(); }},
    {"one_byte", [] { return std::vector<uint8_t>{0x41}; }},
    {"three_bytes", [] { return std::vector<uint8_t>{1, 2, 3}; }},
    {"zeros", [] { return std::vector<uint8_t>(300000, 0); }},
    {"random", [] { return random_bytes(70000, 1); }},
    {"text", [] { return text_bytes(200000); }},
    {"mixed", [] { return mixed_bytes(150000); }},
    {"periodic",
     [] {
       std::vector<uint8_t> periodic(50000);
       for (size_t i = 0; i < periodic.size(); ++i) periodic[i] = static_cast<uint8_t>(i % 251);
       return periodic;
     }},
    {"two_symbols",
     [] {
       std::vector<uint8_t> two(30000);
       for (size_t i = 0; i < two.size(); ++i) two[i] = (i / 7) % 2 ? 'a' : 'b';
       return two;
     }},
    {"window_edge", [] { return std::vector<uint8_t>(8192 * 3 + 257, 0x20); }},
};

INSTANTIATE_TEST_SUITE_P(Data, Lh5RoundTrip, ::testing::ValuesIn(kRoundTripCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Lh5Encoder, CompressesRedundantDataAndStopsAtTheLimit) {
  auto text = text_bytes(100000);
  std::vector<uint8_t> packed;
  EncodeResult er;
  ASSERT_EQ(encode_buffer(text.data(), text.size(), &packed, &er), kOk);
  EXPECT_LT(packed.size(), text.size() / 3);

  auto noise = random_bytes(20000, 2);
  ASSERT_EQ(encode_buffer(noise.data(), noise.size(), &packed, &er, noise.size()), kOk);
  EXPECT_TRUE(er.overflow);
  EXPECT_EQ(er.out_bytes, noise.size());
  EXPECT_LE(packed.size(), noise.size());

  ASSERT_EQ(encode_buffer(nullptr, 0, &packed, &er, 0), kOk);
  EXPECT_FALSE(er.overflow);
  EXPECT_TRUE(packed.empty());
}

// The encoder's output is part of what rebuilt archives hold: the same input
// must keep giving the same bytes.  Size and CRC-32 of the output pin them.
TEST(Lh5Encoder, OutputBytesStayTheSame) {
  std::vector<uint8_t> periodic(50000);
  for (size_t i = 0; i < periodic.size(); ++i) periodic[i] = static_cast<uint8_t>(i % 251);
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    size_t size;
    uint32_t crc;
  } cases[] = {
      {"empty", {}, 0x0, 0x0},
      {"one_byte", {0x41}, 0x7, 0x1bfbb656},
      {"zeros", std::vector<uint8_t>(300000, 0), 0x9d, 0x05404121},
      {"random", random_bytes(70000, 1), 0x1125e, 0x13f55b73},
      {"text", text_bytes(200000), 0x5987, 0xefcef56b},
      {"mixed", mixed_bytes(150000), 0x3e9c, 0x1335a208},
      {"periodic", periodic, 0x20b, 0x810cda8a},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> packed;
    EncodeResult er;
    ASSERT_EQ(encode_buffer(c.data.data(), c.data.size(), &packed, &er), kOk) << c.name;
    EXPECT_EQ(packed.size(), c.size) << c.name;
    EXPECT_EQ(vx::crc::crc32(0, packed.data(), packed.size()), c.crc) << c.name;
  }
}

// Output that refuses every write.
class FailingOutput final : public Output {
 public:
  int32_t write(const uint8_t*, uint32_t) override { return kCorruptData; }
};

TEST(Lh5Encoder, WriteFailureIsReported) {
  auto text = text_bytes(50000);
  MemoryInput in(text.data(), text.size());
  FailingOutput out;
  Encoder e;
  EncodeResult er;
  EXPECT_EQ(e.encode(in, text.size(), out, UINT64_MAX, &er), kCorruptData);
}

// A -lh5- block header whose trees each hold a single code that takes no bits.
Bits single_code_block(uint16_t items, uint32_t char_code, uint32_t pos_code) {
  Bits b;
  b.put(16, items).put(5, 0).put(5, 0).put(9, 0).put(9, char_code).put(4, 0).put(4, pos_code);
  return b;
}

TEST(LzhDecoder, SingleCodeBlockRepeatsItsCharacter) {
  auto data = single_code_block(6, 'A', 0).bytes();
  std::vector<uint8_t> out;
  uint16_t crc = 0;
  ASSERT_EQ(decode_buffer(kLh5, data.data(), data.size(), 6, 100, &out, &crc), kOk);
  EXPECT_EQ(std::string(out.begin(), out.end()), "AAAAAA");
  EXPECT_EQ(crc, crc16(0, out.data(), out.size()));
}

TEST(LzhDecoder, MatchRunningPastTheSizeIsCut) {
  // One item: a match of length 10 at distance 1 over the preset spaces.
  auto data = single_code_block(1, 256 + 10 - 3, 0).bytes();
  std::vector<uint8_t> out;
  uint16_t crc = 0;
  ASSERT_EQ(decode_buffer(kLh5, data.data(), data.size(), 4, 100, &out, &crc), kOk);
  EXPECT_EQ(std::string(out.begin(), out.end()), "    ");
}

TEST(LzhDecoder, EmptyEntryProducesNothingAndCrcZero) {
  for (int m : {kLh0, kLh1, kLh2, kLh3, kLh5, kLh7, kLzs, kLz5}) {
    std::vector<uint8_t> out{1};
    uint16_t crc = 5;
    EXPECT_EQ(decode_buffer(m, nullptr, 0, 0, 0, &out, &crc), kOk) << m;
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(crc, 0);
  }
}

TEST(LzhDecoder, TruncatedDataFailsAfterTheZeroPadding) {
  auto text = text_bytes(60000);
  std::vector<uint8_t> packed;
  EncodeResult er;
  ASSERT_EQ(encode_buffer(text.data(), text.size(), &packed, &er), kOk);
  packed.resize(packed.size() / 2);
  std::vector<uint8_t> out;
  int32_t rc = decode_buffer(kLh5, packed.data(), packed.size(), 60000, 60000, &out, nullptr);
  EXPECT_LT(rc, 0);
  EXPECT_LE(out.size(), text.size());

  // A single-code block whose matches need position bits: with no data after
  // the header every position comes from padding, which runs out.
  auto hdr = single_code_block(60000, 300, 5).bytes();
  rc = decode_buffer(kLh5, hdr.data(), hdr.size(), 1000000, 1u << 20, &out, nullptr);
  EXPECT_EQ(rc, kUnsupported);
}

// Past the data the decoder reads zero bits, up to 61 bytes and 7 bits of
// them.  Over no data at all, -lzs- reads a zero flag, an 11-bit position
// and a 4-bit length: a 2-byte match per 16 bits, so the 31st match reaches
// 62 whole bytes of zeros and the entry ends damaged after 30 matches.
TEST(LzhDecoder, ZeroPaddingEndsAtItsLimit) {
  struct Case {
    uint32_t unpacked;
    int32_t rc;
    size_t out;
  } cases[] = {{60, kOk, 60}, {61, kUnsupported, 60}, {1000, kUnsupported, 60}};
  const uint8_t none[1] = {};
  for (const Case& c : cases) {
    std::vector<uint8_t> out;
    EXPECT_EQ(decode_buffer(kLzs, none, 0, c.unpacked, 1u << 20, &out, nullptr), c.rc) << c.unpacked;
    EXPECT_EQ(out, std::vector<uint8_t>(c.out, 0x20)) << c.unpacked;  // matches in the blank dictionary
  }
  // The limit counts from the end of the data: flag 1 and 'A' take 9 of its
  // 16 bits, so 31 matches fit before 62 bytes of zeros are consumed.
  const uint8_t lit[] = {0xA0, 0x80};
  std::vector<uint8_t> out;
  EXPECT_EQ(decode_buffer(kLzs, lit, sizeof lit, 63, 1u << 20, &out, nullptr), kOk);
  ASSERT_EQ(out.size(), 63u);
  EXPECT_EQ(out[0], 'A');
  EXPECT_EQ(decode_buffer(kLzs, lit, sizeof lit, 64, 1u << 20, &out, nullptr), kUnsupported);
  EXPECT_EQ(out.size(), 63u);
}

TEST(LzhDecoder, RefusesBadTables) {
  struct Case {
    const char* name;
    Bits bits;
  };
  std::vector<Case> cases;
  // Tree-code count above 19.
  cases.push_back({"tree_count", Bits().put(16, 1).put(5, 25)});
  // Single tree code outside the table.
  cases.push_back({"tree_single", Bits().put(16, 1).put(5, 0).put(5, 30)});
  // Single character code outside the table.
  cases.push_back({"char_single", Bits().put(16, 1).put(5, 0).put(5, 0).put(9, 0).put(9, 511)});
  // Character-length count above 510.
  cases.push_back({"char_count", Bits().put(16, 1).put(5, 0).put(5, 3).put(9, 511)});
  // Lengths that do not fill the code space: three tree codes of length 1.
  cases.push_back({"overfull", Bits().put(16, 1).put(5, 3).put(3, 1).put(3, 1).put(3, 1).put(2, 0)});
  // A length of 17 through the unary tail.
  cases.push_back({"long_length", Bits().put(16, 1).put(5, 3).put(3, 7).put(11, 0x7FE)});
  // A zero run beyond 510 lengths: single tree code 2 (run of 20 + 9 bits).
  cases.push_back({"long_run", Bits().put(16, 1).put(5, 0).put(5, 2).put(9, 510).put(9, 500)});
  for (auto& c : cases) {
    auto data = c.bits.bytes();
    data.resize(data.size() + 8, 0);
    std::vector<uint8_t> out;
    EXPECT_EQ(decode_buffer(kLh5, data.data(), data.size(), 100, 100, &out, nullptr), kUnsupported) << c.name;
    EXPECT_TRUE(out.empty()) << c.name;
  }
}

TEST(LzhDecoder, LzsLiteralsAndMatch) {
  // "abc" as literals, then a match of length 5 reaching back 3 bytes: the
  // 11-bit position m gives the source (m + 17) mod 2048, so m = 2031.
  Bits b;
  for (char ch : std::string("abc")) b.put(1, 1).put(8, static_cast<uint8_t>(ch));
  b.put(1, 0).put(11, 2031).put(4, 3);
  auto data = b.bytes();
  std::vector<uint8_t> out;
  ASSERT_EQ(decode_buffer(kLzs, data.data(), data.size(), 8, 100, &out, nullptr), kOk);
  EXPECT_EQ(std::string(out.begin(), out.end()), "abcabcab");
}

TEST(LzhDecoder, Lz5FlagsLiteralsAndMatch) {
  // Flags 0b00000111: three literals, then a match; m + 18 mod 4096 is the
  // source, so m = 4078 points at the first byte; length 3 + 2.
  std::vector<uint8_t> data = {
      0x07, 'x', 'y', 'z', static_cast<uint8_t>(4078 & 0xFF), static_cast<uint8_t>(((4078 >> 4) & 0xF0) | 2)};
  std::vector<uint8_t> out;
  ASSERT_EQ(decode_buffer(kLz5, data.data(), data.size(), 8, 100, &out, nullptr), kOk);
  EXPECT_EQ(std::string(out.begin(), out.end()), "xyzxyzxy");
  // A second entry starts with fresh flags: the same bytes decode the same.
  Decoder d;
  for (int round = 0; round < 2; ++round) {
    MemoryInput in(data.data(), data.size());
    std::vector<uint8_t> o;
    VectorOutput vo(o);
    ASSERT_EQ(d.decode(kLz5, in, static_cast<uint32_t>(data.size()), 8, vo, nullptr), kOk);
    EXPECT_EQ(std::string(o.begin(), o.end()), "xyzxyzxy") << round;
  }
}

TEST(LzhDecoder, StoredCopyChecksLengthAndCrc) {
  auto data = random_bytes(10000, 3);
  std::vector<uint8_t> out;
  uint16_t crc = 0;
  ASSERT_EQ(decode_buffer(kLh0, data.data(), data.size(), 10000, 10000, &out, &crc), kOk);
  EXPECT_EQ(out, data);
  EXPECT_EQ(crc, crc16(0, data.data(), data.size()));
  EXPECT_EQ(decode_buffer(kLz4, data.data(), 500, 1000, 1000, &out, &crc), kOutsideObject);
  EXPECT_EQ(decode_buffer(kLh0, data.data(), data.size(), 10000, 9999, &out, &crc), kUnsupported);
}

// Hands out its data in reads of the sizes given in turn, fewer than asked.
class TricklingInput final : public Input {
 public:
  TricklingInput(const std::vector<uint8_t>& data, std::vector<uint32_t> sizes) : data_(data), sizes_(sizes) {}
  int32_t read(uint8_t* buf, uint32_t size, uint32_t* got) override {
    uint32_t n = std::min<uint32_t>({size, sizes_[turn_++ % sizes_.size()], static_cast<uint32_t>(data_.size() - pos_)});
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    *got = n;
    return kOk;
  }

 private:
  const std::vector<uint8_t>& data_;
  std::vector<uint32_t> sizes_;
  size_t turn_ = 0;
  size_t pos_ = 0;
};

// The decoder takes codes across the seams of the reads: whatever the
// reads' sizes, the output and its CRC are the same.
TEST(LzhDecoder, ReadsOfAnySizeDecodeTheSame) {
  const auto data = mixed_bytes(120000);
  std::vector<uint8_t> packed;
  EncodeResult er;
  ASSERT_EQ(encode_buffer(data.data(), data.size(), &packed, &er), kOk);
  const std::vector<std::vector<uint32_t>> plans = {{1}, {7}, {8}, {9}, {1, 15, 2, 64, 3}, {4095, 1}, {16384}};
  for (const auto& plan : plans) {
    Decoder d;
    TricklingInput in(packed, plan);
    std::vector<uint8_t> out;
    VectorOutput vo(out);
    uint16_t crc = 0;
    ASSERT_EQ(d.decode(kLh5, in, static_cast<uint32_t>(packed.size()), static_cast<uint32_t>(data.size()), vo, &crc),
              kOk)
        << plan[0];
    EXPECT_TRUE(out == data) << plan[0];
    EXPECT_EQ(crc, er.crc) << plan[0];
  }
}

// An entry pulled with read() in pieces of any size gives the bytes and the
// CRC decode() gives, and its verdict (kEndOfData for decode()'s kOk), for
// sound, cut and stored data; the end comes again, with nothing, after it.
TEST(LzhDecoder, ReadInPiecesGivesWhatDecodeGives) {
  const auto data = mixed_bytes(70000);
  std::vector<uint8_t> packed;
  EncodeResult er;
  ASSERT_EQ(encode_buffer(data.data(), data.size(), &packed, &er), kOk);
  const std::vector<uint8_t> cut(packed.begin(), packed.begin() + static_cast<long>(packed.size() / 2));
  const std::vector<uint8_t> short_stored(data.begin(), data.begin() + 30000);
  struct Case {
    const char* what;
    int method;
    const std::vector<uint8_t>& in;
  };
  const Case cases[] = {{"lh5", kLh5, packed}, {"lh5 cut", kLh5, cut}, {"lh7 of lh5 data", kLh7, packed},
                        {"stored", kLh0, data}, {"stored short", kLh0, short_stored}};
  Decoder d;  // one for every case: begin() starts afresh
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> want;
    VectorOutput vo(want);
    uint16_t want_crc = 0;
    MemoryInput pushed(c.in.data(), c.in.size());
    const int32_t rc = d.decode(c.method, pushed, static_cast<uint32_t>(c.in.size()), 70000, vo, &want_crc);
    const int32_t want_end = rc == kOk ? kEndOfData : rc;
    for (const uint32_t piece : {1u, 100u, 8192u, 8193u, 1u << 20}) {
      MemoryInput in(c.in.data(), c.in.size());
      ASSERT_EQ(d.begin(c.method, in, static_cast<uint32_t>(c.in.size()), 70000), kOk);
      std::vector<uint8_t> got, buf(piece);
      int32_t end = kOk;
      while (end == kOk) {
        uint32_t n = 0;
        end = d.read(buf.data(), piece, &n);
        ASSERT_LE(n, piece);
        if (end == kOk) {
          ASSERT_EQ(n, piece);
        }
        got.insert(got.end(), buf.begin(), buf.begin() + n);
      }
      EXPECT_EQ(end, want_end) << piece;
      EXPECT_TRUE(got == want) << piece << ": " << got.size() << " of " << want.size();
      EXPECT_EQ(d.crc(), want_crc) << piece;
      uint32_t n = 9;
      EXPECT_EQ(d.read(buf.data(), piece, &n), end);
      EXPECT_EQ(n, 0u);
    }
  }
}

// Entries whose last match runs over the end of the dictionary: the match
// goes on after the full dictionary was handed out, pushed or pulled.
TEST(LzhDecoder, LastMatchOverTheDictionaryEndIsWhole) {
  for (uint32_t size = 8192 + 1; size < 8192 + 600; size += 23) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> data(size);
    for (uint32_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>("abcdefg"[i % 7]);
    std::vector<uint8_t> packed;
    EncodeResult er;
    ASSERT_EQ(encode_buffer(data.data(), data.size(), &packed, &er), kOk);
    Decoder d;
    MemoryInput in(packed.data(), packed.size());
    std::vector<uint8_t> out;
    VectorOutput vo(out);
    EXPECT_EQ(d.decode(kLh5, in, static_cast<uint32_t>(packed.size()), size, vo, nullptr), kOk);
    EXPECT_TRUE(out == data) << out.size();
    MemoryInput again(packed.data(), packed.size());
    ASSERT_EQ(d.begin(kLh5, again, static_cast<uint32_t>(packed.size()), size), kOk);
    std::vector<uint8_t> pulled(size + 10);
    uint32_t got = 0;
    EXPECT_EQ(d.read(pulled.data(), size + 10, &got), kEndOfData);
    pulled.resize(got);
    EXPECT_TRUE(pulled == data) << got;
  }
}

TEST(LzhDecoder, ProgressStopEndsDecoding) {
  auto text = random_bytes(100000, 4);
  std::vector<uint8_t> packed;
  EncodeResult er;
  ASSERT_EQ(encode_buffer(text.data(), text.size(), &packed, &er), kOk);
  Decoder d;
  int calls = 0;
  d.set_progress([&]() { return ++calls >= 2 ? kStop : kOk; });
  MemoryInput in(packed.data(), packed.size());
  std::vector<uint8_t> out;
  VectorOutput vo(out);
  EXPECT_EQ(d.decode(kLh5, in, static_cast<uint32_t>(packed.size()), 100000, vo, nullptr), kStop);
  EXPECT_EQ(calls, 2);
  EXPECT_LT(out.size(), text.size());
}

TEST(LzhDecoder, WriteFailureIsCorruptData) {
  auto text = text_bytes(40000);
  std::vector<uint8_t> packed;
  EncodeResult er;
  ASSERT_EQ(encode_buffer(text.data(), text.size(), &packed, &er), kOk);
  Decoder d;
  MemoryInput in(packed.data(), packed.size());
  FailingOutput out;
  EXPECT_EQ(d.decode(kLh5, in, static_cast<uint32_t>(packed.size()), 40000, out, nullptr), kCorruptData);
}

// One decoder serves entry after entry, whatever their methods.
TEST(LzhDecoder, DictionaryIsReusedAcrossEntriesAndMethods) {
  auto text = text_bytes(30000);
  std::vector<uint8_t> packed;
  EncodeResult er;
  ASSERT_EQ(encode_buffer(text.data(), text.size(), &packed, &er), kOk);
  Decoder d;
  for (int round = 0; round < 3; ++round) {
    MemoryInput in(packed.data(), packed.size());
    std::vector<uint8_t> out;
    VectorOutput vo(out);
    uint16_t crc = 0;
    ASSERT_EQ(d.decode(kLh5, in, static_cast<uint32_t>(packed.size()), 30000, vo, &crc), kOk);
    EXPECT_EQ(out, text);
    EXPECT_EQ(crc, er.crc);
    // A -lzs- entry in between must not disturb the next -lh5- one.
    Bits b;
    b.put(1, 1).put(8, 'q');
    auto q = b.bytes();
    MemoryInput qin(q.data(), q.size());
    std::vector<uint8_t> qout;
    VectorOutput qvo(qout);
    ASSERT_EQ(d.decode(kLzs, qin, static_cast<uint32_t>(q.size()), 1, qvo, nullptr), kOk);
    EXPECT_EQ(qout, std::vector<uint8_t>{'q'});
  }
}

}  // namespace
