#include "vx/inflate_core.h"
#include "vx/coding.h"
#include "zlib_pack.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <unistd.h>

namespace {

using vx::inflate::Decoder;
using vx::inflate::Stream;
namespace inf = vx::inflate;

// Generated test data of several kinds.
std::vector<uint8_t> make_data(int kind, size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  switch (kind) {
    case 0:  // random
      for (auto& b : v) b = static_cast<uint8_t>(rng());
      break;
    case 1: {  // text-like with repeats
      static const char* words[] = {"alpha ", "beta ", "gamma ", "delta\n", "epsilon ", "zeta, ", "eta. "};
      size_t i = 0;
      while (i < n) {
        const char* w = words[rng() % 7];
        for (const char* p = w; *p && i < n; ++p) v[i++] = static_cast<uint8_t>(*p);
      }
      break;
    }
    case 2:  // zeros
      break;
    default: {  // mixed: runs, random and copies from far back
      size_t i = 0;
      while (i < n) {
        size_t run = 1 + rng() % 3000;
        int what = static_cast<int>(rng() % 3);
        for (size_t k = 0; k < run && i < n; ++k, ++i) {
          if (what == 0) v[i] = static_cast<uint8_t>(rng());
          else if (what == 1) v[i] = static_cast<uint8_t>(k & 0x0f);
          else v[i] = i > 20000 ? v[i - 20000 + (k % 7)] : static_cast<uint8_t>(k);
        }
      }
    }
  }
  return v;
}

// Decodes with the given input and output chunk sizes; the decoder's
// message, if asked for, goes to `message`.  Each input piece lies in a
// buffer of its own behind bytes that are not the stream's (as when a
// caller reads every piece into the same buffer), and the decoder must not
// read before it.
std::vector<uint8_t> chunked_decode(const std::vector<uint8_t>& in, uint32_t flags, size_t in_chunk, size_t out_chunk,
                                    int* result, std::string* message = nullptr) {
  Decoder d(flags);
  Stream s;
  std::vector<uint8_t> out, piece;
  constexpr size_t kBefore = 8;
  size_t pos = 0;
  int r = inf::kProgress;
  std::vector<uint8_t> buf(out_chunk);
  for (int guard = 0; guard < 10000000; ++guard) {
    if (s.avail_in == 0 && pos < in.size()) {
      const size_t n = std::min(in_chunk, in.size() - pos);
      piece.assign(kBefore + n, 0);
      for (size_t i = 0; i < kBefore; ++i)  // not the bytes before the piece
        piece[i] = static_cast<uint8_t>(~(pos + i >= kBefore ? in[pos + i - kBefore] : 0));
      std::copy(in.begin() + static_cast<long>(pos), in.begin() + static_cast<long>(pos + n), piece.begin() + kBefore);
      s.next_in = piece.data() + kBefore;
      s.avail_in = n;
      pos += n;
    }
    s.next_out = buf.data();
    s.avail_out = buf.size();
    r = d.run(s);
    out.insert(out.end(), buf.data(), buf.data() + (buf.size() - s.avail_out));
    if (s.avail_in) {
      EXPECT_GE(s.next_in, piece.data() + kBefore) << "a read before the input piece";
    }
    if (r == inf::kNoProgress && s.avail_in == 0 && pos < in.size()) continue;  // wants the next piece
    if (r != inf::kProgress) break;
  }
  *result = r;
  if (message) *message = d.message() ? d.message() : "";
  return out;
}

// A stream over all of `in`, with all of `out` as its output space.
Stream whole(const std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
  Stream s;
  s.next_in = in.data();
  s.avail_in = in.size();
  s.next_out = out.data();
  s.avail_out = out.size();
  return s;
}

struct PackCase {
  int kind;
  size_t size;
  int level;
  int strategy;
  int wbits;  // -15 raw, 15 zlib
};

class InflateVsZlib : public ::testing::TestWithParam<PackCase> {};

TEST_P(InflateVsZlib, DecodesWhatZlibPacked) {
  const PackCase& c = GetParam();
  auto data = make_data(c.kind, c.size, 7 + c.level);
  auto packed = zlib_pack(data, c.level, c.wbits, c.strategy);
  uint32_t flags = c.wbits < 0 ? uint32_t{inf::kFlagRaw} : 0u;
  int r = 0;
  size_t consumed = 0;
  auto out = inf::decode_buffer(packed, flags, UINT64_MAX, &r, &consumed);
  EXPECT_EQ(r, inf::kStreamEnd);
  EXPECT_EQ(consumed, packed.size());
  EXPECT_TRUE(out == data);
  // Same stream fed in awkward pieces.
  auto out2 = chunked_decode(packed, flags, 7, 1000, &r);
  EXPECT_EQ(r, inf::kStreamEnd);
  EXPECT_TRUE(out2 == data);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InflateVsZlib,
    ::testing::Values(PackCase{0, 100000, 6, Z_DEFAULT_STRATEGY, -15}, PackCase{1, 300000, 9, Z_DEFAULT_STRATEGY, -15},
                      PackCase{1, 300000, 1, Z_DEFAULT_STRATEGY, 15}, PackCase{2, 200000, 6, Z_DEFAULT_STRATEGY, 15},
                      PackCase{3, 400000, 6, Z_DEFAULT_STRATEGY, -15}, PackCase{3, 400000, 0, Z_DEFAULT_STRATEGY, -15},
                      PackCase{3, 200000, 6, Z_FIXED, -15}, PackCase{3, 200000, 6, Z_HUFFMAN_ONLY, 15},
                      PackCase{3, 200000, 6, Z_RLE, -15}, PackCase{1, 0, 6, Z_DEFAULT_STRATEGY, 15},
                      PackCase{0, 1, 9, Z_DEFAULT_STRATEGY, -15}),
    [](const ::testing::TestParamInfo<PackCase>& i) {
      const PackCase& c = i.param;
      return "kind" + std::to_string(c.kind) + "_n" + std::to_string(c.size) + "_l" + std::to_string(c.level) + "_s" +
             std::to_string(c.strategy) + (c.wbits < 0 ? "_raw" : "_zlib");
    });

// Chunks large enough for the fast loop: matches reach back past the
// current output chunk into the history, across the points where its
// buffer slides back and grows (no chunk size divides the window), and end
// near the chunk's end.
TEST(Inflate, ChunkSizesDoNotChangeTheOutput) {
  auto far = make_data(3, 600000, 11);  // copies from 20000 bytes back
  auto text = make_data(1, 300000, 12);
  struct Chunks {
    size_t in, out;
  };
  const Chunks chunks[] = {{65536, 262144}, {16384, 32768}, {8192, 8192},   {4096, 5000},
                           {100000, 300},   {20, 33},       {1 << 20, 4097}};
  for (const auto* data : {&far, &text}) {
    for (int level : {1, 6, 9}) {
      auto packed = zlib_pack(*data, level, -15, Z_DEFAULT_STRATEGY);
      for (const Chunks& c : chunks) {
        int r = 0;
        auto out = chunked_decode(packed, inf::kFlagRaw, c.in, c.out, &r);
        EXPECT_EQ(r, inf::kStreamEnd) << c.in << "/" << c.out << " level " << level;
        EXPECT_TRUE(out == *data) << c.in << "/" << c.out << " level " << level;
      }
    }
  }
}

// Output space of up to a window is decoded behind the history, more
// straight into the caller's buffer; calls of both kinds, mixed in any
// order and with any input chunks, give the same output, also when the
// history lives in caller memory.
TEST(Inflate, OutputSpaceChangingBetweenCallsDoesNotChangeTheOutput) {
  auto far = make_data(3, 700000, 31);
  const size_t outs[] = {1, 7, 300, 8192, 32767, 32768, 32769, 65536, 100000, 273, 274, 5000};
  const size_t ins[] = {1, 15, 16, 17, 4096, 65536, 1 << 20};
  for (int level : {1, 9}) {
    auto packed = zlib_pack(far, level, -15, Z_DEFAULT_STRATEGY);
    for (bool caller_window : {false, true}) {
      std::mt19937 rng(static_cast<uint32_t>(level * 2 + caller_window));
      Decoder d(inf::kFlagRaw);
      std::vector<uint8_t> window(d.history_buffer_size());
      Stream s;
      std::vector<uint8_t> out, buf(100000);
      size_t pos = 0;
      int r = inf::kProgress;
      for (int guard = 0; guard < 1000000 && r == inf::kProgress; ++guard) {
        if (caller_window) d.set_window(window.data(), window.size());
        if (s.avail_in == 0) {
          s.next_in = packed.data() + pos;
          s.avail_in = std::min(ins[rng() % std::size(ins)], packed.size() - pos);
          pos += s.avail_in;
        }
        const size_t room = outs[rng() % std::size(outs)];
        s.next_out = buf.data();
        s.avail_out = room;
        r = d.run(s);
        ASSERT_EQ(s.next_out, buf.data() + (room - s.avail_out));
        out.insert(out.end(), buf.data(), s.next_out);
        if (r == inf::kNoProgress && s.avail_in == 0 && pos < packed.size()) r = inf::kProgress;
      }
      EXPECT_EQ(r, inf::kStreamEnd) << level << " " << caller_window;
      EXPECT_TRUE(out == far) << level << " " << caller_window;
      EXPECT_EQ(s.total_out, far.size());
    }
  }
}

// The inflate plug-in hands its caller's window memory to the decoder at
// every run; naming the same memory again keeps the history, of either
// size of window, and whether the memory is large enough to be used or not.
TEST(Inflate, CallerWindowNamedAgainKeepsTheHistory) {
  auto data = make_data(3, 300000, 21);
  auto packed = zlib_pack(data, 6, -15, Z_DEFAULT_STRATEGY);
  for (size_t window_size : {size_t{32768}, size_t{1} << 20}) {
    std::vector<uint8_t> window(window_size);
    Decoder d(inf::kFlagRaw);
    Stream s;
    s.next_in = packed.data();
    s.avail_in = packed.size();
    std::vector<uint8_t> out, buf(5000);
    int r = inf::kProgress;
    for (int guard = 0; guard < 10000 && r == inf::kProgress; ++guard) {
      d.set_window(window.data(), window.size());
      s.next_out = buf.data();
      s.avail_out = buf.size();
      r = d.run(s);
      out.insert(out.end(), buf.data(), buf.data() + (buf.size() - s.avail_out));
    }
    EXPECT_EQ(r, inf::kStreamEnd) << window_size;
    EXPECT_TRUE(out == data) << window_size;
  }
}

// Other memory named between calls (another buffer, the same one shorter
// or longer, one too short to be used, none) takes over the history and
// the output held back, and the memory named before is not touched again;
// output taken back is handed out again first.  The whole output comes out
// as a whole decode gives it, with the wrapper's check.
TEST(Inflate, OtherWindowMemoryAndOutputTakenBackLoseNoByte) {
  const auto far = make_data(3, 300000, 41);
  const auto text = make_data(1, 300000, 42);
  Decoder probe(inf::kFlagRaw);
  const size_t big = probe.history_buffer_size() + 1000;
  struct Name {
    int which;  // -1: none
    size_t size;
  };
  const Name names[] = {{0, big}, {1, big}, {1, big - 900}, {1, 32768}, {0, big}, {-1, 0}, {0, big - 1}, {0, big}};
  // Calls of up to a window decode behind the history, longer ones (one
  // in 16) into the caller's buffer.
  const size_t outs[] = {1, 100, 300, 1000, 5000};
  for (const auto* data : {&far, &text}) {
    for (int wbits : {-15, 15}) {
      const auto packed = zlib_pack(*data, 6, wbits, Z_DEFAULT_STRATEGY);
      std::vector<std::vector<uint8_t>> windows(2, std::vector<uint8_t>(big));
      std::mt19937 rng(static_cast<uint32_t>(wbits + 100));
      Decoder d(wbits < 0 ? inf::kFlagRaw : 0u);
      Stream s;
      s.next_in = packed.data();
      s.avail_in = packed.size();
      std::vector<uint8_t> out, buf(40000);
      int r = inf::kProgress, taken = 0;
      for (int call = 0; call < 100000 && r == inf::kProgress; ++call) {
        const Name n = names[call % std::size(names)];
        d.set_window(n.which < 0 ? nullptr : windows[static_cast<size_t>(n.which)].data(), n.size);
        s.next_out = buf.data();
        s.avail_out = rng() % 16 == 0 ? buf.size() : outs[rng() % std::size(outs)];
        const size_t room = s.avail_out;
        r = d.run(s);
        size_t got = room - s.avail_out;
        // More than a window held back is refused, and changes nothing.
        EXPECT_FALSE(d.take_back(s, d.window_size() - d.pending_output() + 1));
        if (r == inf::kProgress && got && rng() % 3 == 0) {
          const size_t back = 1 + rng() % got;
          if (d.take_back(s, back)) {
            got -= back;
            ++taken;
          } else {
            EXPECT_GT(back + d.pending_output(), d.window_size());
          }
        }
        out.insert(out.end(), buf.data(), buf.data() + got);
        EXPECT_EQ(s.total_out, out.size());
        for (int k = 0; k < 2; ++k)  // no longer the decoder's
          if (k != n.which) std::fill(windows[static_cast<size_t>(k)].begin(), windows[static_cast<size_t>(k)].end(), 0xa5);
      }
      EXPECT_EQ(r, inf::kStreamEnd) << wbits;
      EXPECT_TRUE(out == *data) << wbits;
      EXPECT_GT(taken, 10);
    }
  }
}

// Bits of a deflate stream, the first in the lowest bit of each byte.
class BitWriter {
 public:
  void put(uint32_t v, unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
      acc_ |= ((v >> i) & 1u) << used_;
      if (++used_ == 8) {
        bytes_.push_back(static_cast<uint8_t>(acc_));
        acc_ = used_ = 0;
      }
    }
  }
  // A Huffman code goes in its most significant bit first.
  void code(uint32_t c, unsigned n) {
    for (unsigned i = n; i-- > 0;) put((c >> i) & 1u, 1);
  }
  std::vector<uint8_t> flush() {
    if (used_) bytes_.push_back(static_cast<uint8_t>(acc_));
    used_ = 0;
    return bytes_;
  }

 private:
  std::vector<uint8_t> bytes_;
  uint32_t acc_ = 0;
  unsigned used_ = 0;
};

// A raw deflate stream of one final block with the fixed codes, written
// code by code.
class FixedBlock : BitWriter {
 public:
  FixedBlock() { put(0b011, 3); }  // last block, fixed codes
  void literal(uint8_t b) { b < 144 ? code(0x30u + b, 8) : code(0x190u + b - 144u, 9); }
  // len 3 to 258, dist 1 to 32768.
  void match(unsigned len, unsigned dist) {
    unsigned sym = 257, extra = 0, base = 3;
    if (len == 258) {
      sym = 285;
      base = 258;
    } else if (len >= 11) {
      for (sym = 265; sym < 284 && len >= length_base(sym + 1); ++sym) {
      }
      extra = (sym - 261) / 4;
      base = length_base(sym);
    } else {
      sym = 254 + len;
      base = len;
    }
    sym < 280 ? code(sym - 256, 7) : code(0xc0 + sym - 280, 8);
    put(len - base, extra);
    unsigned dsym = 0;
    while (dsym < 29 && dist >= dist_base(dsym + 1)) ++dsym;
    code(dsym, 5);
    put(dist - dist_base(dsym), dsym < 4 ? 0 : dsym / 2 - 1);
  }
  // Length code 286, which no stream may use.
  void invalid_length() { code(0xc6, 8); }
  std::vector<uint8_t> finish() {
    code(0, 7);  // end of block
    return flush();
  }

 private:
  static unsigned length_base(unsigned sym) { return ((4u + ((sym - 265) & 3)) << ((sym - 261) / 4)) + 3; }
  static unsigned dist_base(unsigned sym) { return sym < 4 ? sym + 1 : ((2u | (sym & 1)) << (sym / 2 - 1)) + 1; }
};

// The canonical Huffman codes of the code lengths `lens`.
std::vector<uint32_t> canonical_codes(const std::vector<uint8_t>& lens) {
  unsigned count[16] = {}, next[16] = {};
  for (uint8_t l : lens) count[l]++;
  count[0] = 0;
  for (unsigned len = 1, c = 0; len < 16; ++len) next[len] = c = (c + count[len - 1]) << 1;
  std::vector<uint32_t> codes(lens.size());
  for (size_t s = 0; s < lens.size(); ++s)
    if (lens[s]) codes[s] = next[lens[s]]++;
  return codes;
}

// A raw stream of one final block with dynamic codes of the given lengths
// for literals/lengths and distances.  The code lengths' code gives 0 to 14
// codes of 4 bits, 15 and 18 (a run of zeros) codes of 5.
class DynamicBlock : protected BitWriter {
 public:
  void literal(uint8_t c) {
    symbol(c);
    plain_.push_back(c);
  }
  // What the block decodes to so far.
  const std::vector<uint8_t>& plain() const { return plain_; }
  std::vector<uint8_t> finish() {
    symbol(256);
    return flush();
  }

 protected:
  DynamicBlock(std::vector<uint8_t> lens, std::vector<uint8_t> dists)
      : lens_(std::move(lens)),
        dists_(std::move(dists)),
        codes_(canonical_codes(lens_)),
        dcodes_(canonical_codes(dists_)) {
    put(0b101, 3);  // last block, dynamic codes
    put(static_cast<uint32_t>(lens_.size() - 257), 5);
    put(static_cast<uint32_t>(dists_.size() - 1), 5);
    put(19 - 4, 4);
    std::vector<uint8_t> cl(19, 4);
    cl[15] = cl[18] = 5;
    cl[16] = cl[17] = 0;
    for (unsigned s : {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15}) put(cl[s], 3);
    const std::vector<uint32_t> clc = canonical_codes(cl);
    std::vector<uint8_t> all = lens_;
    all.insert(all.end(), dists_.begin(), dists_.end());
    for (size_t i = 0; i < all.size();) {
      size_t run = 0;
      while (i + run < all.size() && all[i + run] == 0 && run < 138) ++run;
      if (run >= 11) {
        code(clc[18], cl[18]);
        put(static_cast<uint32_t>(run - 11), 7);
        i += run;
      } else {
        code(clc[all[i]], cl[all[i]]);
        ++i;
      }
    }
  }
  void symbol(unsigned s) { code(codes_[s], lens_[s]); }
  void distance(unsigned s) { code(dcodes_[s], dists_[s]); }
  void copy(unsigned len, size_t dist) {
    for (unsigned i = 0; i < len; ++i) plain_.push_back(plain_[plain_.size() - dist]);
  }

 private:
  std::vector<uint8_t> lens_, dists_;
  std::vector<uint32_t> codes_, dcodes_;
  std::vector<uint8_t> plain_;
};

// A raw Deflate64 stream of one final block with dynamic codes in which the
// literals 'a' and 'b' take the longest codes of a table's root (11 bits)
// and the longest length takes a code of 15 bits: two such literals and that
// length's code with its 16 extra bits come to 53 bits, the most the decoder
// reads between two refills.  Matches are at distance 1 (the only distance
// code, of 1 bit).
class SkewedDeflate64Block : public DynamicBlock {
 public:
  SkewedDeflate64Block() : DynamicBlock(lengths(), {1}) {}
  // len 3 to 65538.
  void long_match(unsigned len) {
    symbol(285);
    put(len - 3, 16);
    distance(0);
    copy(len, 1);
  }

 private:
  static std::vector<uint8_t> lengths() {
    std::vector<uint8_t> lens(286);
    for (unsigned i = 0; i < 9; ++i) lens['c' + i] = static_cast<uint8_t>(i + 1);
    lens['a'] = lens['b'] = 11;
    lens[256] = lens['m'] = lens['n'] = 12;
    lens['o'] = 13;
    lens['p'] = 14;
    lens[285] = lens['q'] = 15;
    return lens;
  }
};

// A raw deflate stream of one final block with dynamic codes in which the
// literals 'a' and 'b' and the length code for 227 to 257 (5 extra bits)
// take the longest codes of a table's root (11 bits), the length code for
// 195 to 226 (5 extra bits) one of 15 bits, and so do the distance codes for
// 16385 to 32768 (13 extra bits).  Two such literals and a match come to 66
// bits with the root's length code, and a match alone to 48 with the longer
// one: more than one refill holds, and all that a plain deflate match can
// take.
class SkewedDeflateBlock : public DynamicBlock {
 public:
  SkewedDeflateBlock() : DynamicBlock(lengths(), distances()) {}
  // len 195 to 257, dist 16385 to 32768.
  void far_match(unsigned len, unsigned dist) {
    const unsigned sym = len >= 227 ? 284 : 283;
    symbol(sym);
    put(len - (sym == 284 ? 227 : 195), 5);
    const unsigned dsym = dist > 24576 ? 29 : 28;
    distance(dsym);
    put(dist - (dsym == 29 ? 24577 : 16385), 13);
    copy(len, dist);
  }

 private:
  static std::vector<uint8_t> lengths() {
    std::vector<uint8_t> lens(286);
    for (unsigned i = 0; i < 9; ++i) lens['c' + i] = static_cast<uint8_t>(i + 1);
    lens['a'] = lens['b'] = lens[284] = 11;
    lens[256] = 12;
    lens['m'] = 13;
    lens['n'] = 14;
    lens['o'] = lens[283] = 15;
    return lens;
  }
  // Distance codes 0 to 13 of 1 to 14 bits, 28 and 29 of 15.
  static std::vector<uint8_t> distances() {
    std::vector<uint8_t> d(30);
    for (unsigned i = 0; i < 14; ++i) d[i] = static_cast<uint8_t>(i + 1);
    d[28] = d[29] = 15;
    return d;
  }
};

// A random complete code of `used` (2 or more) codes of at most 15 bits:
// one code of no bits split at random until there are `used`.  `deep` of 8
// splits take the longest code that may still grow (long runs of lengths,
// codes past the root table, many sub-tables), the others any such code.
std::vector<uint8_t> random_code_lengths(std::mt19937& rng, unsigned used, unsigned deep) {
  std::vector<uint8_t> codes{0};
  while (codes.size() < used) {
    size_t k = 0;
    if (rng() % 8 < deep) {
      for (size_t j = 1; j < codes.size(); ++j)
        if (codes[j] < 15 && (codes[k] == 15 || codes[j] > codes[k])) k = j;
    } else {
      do k = rng() % codes.size();
      while (codes[k] == 15);
    }
    ++codes[k];
    codes.push_back(codes[k]);
  }
  return codes;
}

// The base and extra bits of each length and distance code.
constexpr unsigned kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr unsigned kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr unsigned kDistanceBase[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                        33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                        1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr unsigned kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                         6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// Random code lengths for literals/lengths: a complete code of 2 to 286
// codes, the end of block and a literal among them.
std::vector<uint8_t> random_lit_lengths(std::mt19937& rng) {
  std::vector<unsigned> syms(286);
  for (unsigned s = 0; s < 286; ++s) syms[s] = s;
  std::shuffle(syms.begin(), syms.end(), rng);
  std::swap(*std::find(syms.begin(), syms.end(), 256u), syms[0]);
  if (syms[1] >= 256) std::swap(syms[1], *std::find_if(syms.begin(), syms.end(), [](unsigned s) { return s < 256; }));
  const unsigned used = 2 + rng() % 285;
  const std::vector<uint8_t> code = random_code_lengths(rng, used, rng() % 9);
  std::vector<uint8_t> lens(286);
  for (size_t i = 0; i < code.size(); ++i) lens[syms[i]] = code[i];
  return lens;
}

// Random code lengths for distances: none, a single code of one bit or a
// complete code of 2 to 30 codes.
std::vector<uint8_t> random_dist_lengths(std::mt19937& rng) {
  std::vector<uint8_t> dists(30);
  const unsigned used = rng() % 31;
  if (used == 1) dists[rng() % 30] = 1;
  if (used < 2) return dists;
  std::vector<unsigned> syms(30);
  for (unsigned s = 0; s < 30; ++s) syms[s] = s;
  std::shuffle(syms.begin(), syms.end(), rng);
  const std::vector<uint8_t> code = random_code_lengths(rng, used, rng() % 9);
  for (size_t i = 0; i < code.size(); ++i) dists[syms[i]] = code[i];
  return dists;
}

// A raw deflate stream of one final block with the given codes, and
// literals and matches of them at random.
class RandomCodesBlock : public DynamicBlock {
 public:
  RandomCodesBlock(const std::vector<uint8_t>& lens, const std::vector<uint8_t>& dists) : DynamicBlock(lens, dists) {
    for (unsigned s = 0; s < lens.size(); ++s)
      if (lens[s] && s != 256) (s < 256 ? literals_ : lengths_).push_back(s);
    for (unsigned d = 0; d < dists.size(); ++d)
      if (dists[d]) distances_.push_back(d);
  }
  // n literals and matches (a literal where no distance code reaches back
  // within the output so far).
  void symbols(std::mt19937& rng, unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
      if (!lengths_.empty() && rng() % 3 == 0) {
        std::vector<unsigned> reach;
        for (unsigned d : distances_)
          if (kDistanceBase[d] <= plain().size()) reach.push_back(d);
        if (!reach.empty()) {
          const unsigned sym = lengths_[rng() % lengths_.size()], ls = sym - 257;
          const unsigned extra = static_cast<unsigned>(rng() & ((1u << kLengthExtra[ls]) - 1));
          const unsigned d = reach[rng() % reach.size()];
          const unsigned dextra = static_cast<unsigned>(
              std::min<size_t>(rng() & ((1u << kDistanceExtra[d]) - 1), plain().size() - kDistanceBase[d]));
          symbol(sym);
          put(extra, kLengthExtra[ls]);
          distance(d);
          put(dextra, kDistanceExtra[d]);
          copy(kLengthBase[ls] + extra, kDistanceBase[d] + dextra);
          continue;
        }
      }
      literal(static_cast<uint8_t>(literals_[rng() % literals_.size()]));
    }
  }

 private:
  std::vector<unsigned> literals_, lengths_, distances_;
};

// Codes of every shape, from two codes to all 286 and from even lengths to
// runs of one code of each length up to 15, with their sub-tables, decode
// as zlib decodes them: whole and in pieces.
TEST(Inflate, RandomCompleteCodesDecodeAsZlibDecodesThem) {
  std::mt19937 rng(20261216);
  for (int round = 0; round < 300; ++round) {
    const std::vector<uint8_t> lens = random_lit_lengths(rng);
    const std::vector<uint8_t> dists = random_dist_lengths(rng);
    RandomCodesBlock block(lens, dists);
    block.symbols(rng, 2000);
    const std::vector<uint8_t> plain = block.plain();
    const std::vector<uint8_t> stream = block.finish();

    z_stream z{};
    ASSERT_EQ(inflateInit2(&z, -15), Z_OK);
    std::vector<uint8_t> zout(plain.size() + 1);
    z.next_in = const_cast<uint8_t*>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    z.next_out = zout.data();
    z.avail_out = static_cast<uInt>(zout.size());
    ASSERT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END) << "round " << round << ": " << (z.msg ? z.msg : "");
    zout.resize(z.total_out);
    inflateEnd(&z);
    ASSERT_TRUE(zout == plain) << "round " << round;

    int r = 0;
    size_t consumed = 0;
    EXPECT_TRUE(inf::decode_buffer(stream, inf::kFlagRaw, UINT64_MAX, &r, &consumed) == plain) << "round " << round;
    EXPECT_EQ(r, inf::kStreamEnd) << "round " << round;
    EXPECT_EQ(consumed, stream.size()) << "round " << round;
    EXPECT_TRUE(chunked_decode(stream, inf::kFlagRaw, 5, 333, &r) == plain) << "round " << round;
    EXPECT_EQ(r, inf::kStreamEnd) << "round " << round;
  }
}

// The wide copies of matches may run past a match's end only inside the
// output space.  Decoded into the caller's buffer, one or two literals and
// then a longest match starting one byte back in the history, at every
// distance from the end of the space around the points where the unchecked
// loop stops and where the match is no longer copied wide, leave the bytes
// past the space as they were.
TEST(Inflate, WideCopiesStayInsideTheOutputSpace) {
  for (unsigned literals : {1u, 2u}) {
    constexpr size_t kHistory = 64, kBefore = 32600;
    FixedBlock b;
    std::vector<uint8_t> want;
    auto literal = [&](uint8_t c) {
      b.literal(c);
      want.push_back(c);
    };
    auto match = [&](unsigned len, unsigned dist) {
      b.match(len, dist);
      for (unsigned i = 0; i < len; ++i) want.push_back(want[want.size() - dist]);
    };
    for (size_t i = 0; i < kHistory + kBefore; ++i) literal(static_cast<uint8_t>('a' + i % 26));
    match(3, 3);  // the round after a match starts with the next code
    const size_t round = want.size() - kHistory;
    for (unsigned i = 0; i < literals; ++i) literal('x');
    match(258, static_cast<unsigned>(round + literals + 1));  // from the last byte of the history on
    for (int i = 0; i < 100; ++i) literal('y');
    const std::vector<uint8_t> packed = b.finish();

    for (size_t space = round + 250; space < round + 320; ++space) {
      Decoder d(inf::kFlagRaw);
      std::vector<uint8_t> first(kHistory), out(space + 64, 0xee);
      Stream s = whole(packed, first);
      ASSERT_EQ(d.run(s), inf::kProgress);
      s.next_out = out.data();
      s.avail_out = space;
      ASSERT_EQ(d.run(s), inf::kProgress) << space;
      ASSERT_EQ(s.avail_out, 0u) << space;
      EXPECT_TRUE(std::equal(first.begin(), first.end(), want.begin())) << space;
      EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<long>(space), want.begin() + kHistory)) << space;
      EXPECT_EQ(std::count(out.begin() + static_cast<long>(space), out.end(), 0xee), 64) << space;
    }
  }
}

// `packed` decodes to `want` whole and in pieces of 29 bytes in, 8 KiB out.
void expect_whole_and_in_pieces(const std::vector<uint8_t>& packed, uint32_t flags, const std::vector<uint8_t>& want) {
  int r = 0;
  auto out = inf::decode_buffer(packed, flags, UINT64_MAX, &r);
  EXPECT_EQ(r, inf::kStreamEnd);
  EXPECT_TRUE(out == want);
  out = chunked_decode(packed, flags, 29, 8192, &r);
  EXPECT_EQ(r, inf::kStreamEnd);
  EXPECT_TRUE(out == want);
}

// Deflate64's longest length code carries 16 extra bits: after none to
// three long literals, matches of a long code for it decode alike whole and
// in small pieces.
TEST(Inflate, Deflate64LongLengthsAfterLongLiterals) {
  for (unsigned literals = 0; literals <= 3; ++literals) {
    SkewedDeflate64Block b;
    b.literal('c');
    for (unsigned round = 0; round < 40; ++round) {
      for (unsigned i = 0; i < literals; ++i) b.literal(i % 2 ? 'b' : 'a');
      b.long_match(round % 3 == 0 ? 3 : round % 3 == 1 ? 259 + round : 65538);
    }
    const std::vector<uint8_t> want = b.plain();
    SCOPED_TRACE(literals);
    expect_whole_and_in_pieces(b.finish(), inf::kFlagRaw | inf::kFlagDeflate64, want);
  }
}

// A raw stream of one final block whose codes give the most output per
// bit: a literal 'a', then matches of the longest length at distance 1, of
// a length code of 1 bit and a distance code of 1 bit (the only one), with
// all 16 extra bits set in Deflate64.
class RichestBlock : public DynamicBlock {
 public:
  explicit RichestBlock(bool deflate64) : DynamicBlock(lengths(), {1}), deflate64_(deflate64) {}
  void longest_match() {
    symbol(285);
    if (deflate64_) put(0xffff, 16);
    distance(0);
    copy(deflate64_ ? 65538 : 258, 1);
  }

 private:
  static std::vector<uint8_t> lengths() {
    std::vector<uint8_t> lens(286);
    lens['a'] = lens[256] = 2;
    lens[285] = 1;
    return lens;
  }
  bool deflate64_;
};

// No input decodes to more than Decoder::most_per_byte() bytes per byte,
// and the richest codes reach it: their matches alone give exactly that
// many per byte they take.
TEST(Inflate, TheRichestCodesReachTheMostOutputPerByte) {
  struct Case {
    uint32_t flags;
    unsigned matches;
  };
  for (const Case c : {Case{inf::kFlagRaw, 8192}, Case{inf::kFlagRaw | inf::kFlagDeflate64, 128}}) {
    SCOPED_TRACE(c.flags);
    const bool deflate64 = (c.flags & inf::kFlagDeflate64) != 0;
    RichestBlock none(deflate64), b(deflate64);
    none.literal('a');
    b.literal('a');
    for (unsigned i = 0; i < c.matches; ++i) b.longest_match();
    const size_t frame = none.finish().size();  // the block without its matches
    const std::vector<uint8_t> packed = b.finish();
    int r = 0;
    const std::vector<uint8_t> out = inf::decode_buffer(packed, c.flags, UINT64_MAX, &r);
    EXPECT_EQ(r, inf::kStreamEnd);
    EXPECT_TRUE(out == b.plain());
    const uint64_t most = Decoder(c.flags).most_per_byte();
    EXPECT_EQ(most, deflate64 ? 29128u : 1032u);
    EXPECT_LE(out.size(), most * packed.size());
    EXPECT_GE(out.size(), most * (packed.size() - frame - 1));  // the matches' bytes, but for a byte shared
  }
}

// Plain deflate matches of the longest codes with the most extra bits (a
// length code of the root's width or of 15 bits, a distance code of 15
// bits, 5 and 13 extra bits) at the start of a round and after one to three
// long literals, at distances up to the window's, decode alike whole and in
// small pieces.
TEST(Inflate, LongestMatchCodesAtTheStartOfARoundAndAfterLiterals) {
  for (unsigned literals = 0; literals <= 3; ++literals) {
    SkewedDeflateBlock b;
    for (unsigned i = 0; i < 32768; ++i) b.literal(static_cast<uint8_t>('c' + i * 7 % 9));
    for (unsigned round = 0; round < 60; ++round) {
      for (unsigned i = 0; i < literals; ++i) b.literal(i % 2 ? 'b' : 'a');
      const unsigned len = round % 4 < 2 ? 227 + round * 7 % 31 : 195 + round * 5 % 32;
      b.far_match(len, round % 2 ? 32768 - round : 16385 + round * 97);
    }
    const std::vector<uint8_t> want = b.plain();
    SCOPED_TRACE(literals);
    expect_whole_and_in_pieces(b.finish(), inf::kFlagRaw, want);
  }
}

// Bytes whose literal codes range from 1 bit to 15: byte k (k < 24) comes
// about twice as often as byte k + 1, and one in 64 is any byte.  Two short
// codes fit a table's root index together, a short and a long one straddle
// it, the rarest go through sub-tables.
std::vector<uint8_t> skewed_literals(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) {
    const uint32_t r = rng();
    b = (r & 63) == 0 ? static_cast<uint8_t>(r >> 8) : static_cast<uint8_t>(std::countr_zero(r >> 6 | 1u << 23));
  }
  return v;
}

// Streams of short and long literal codes, with and without matches between
// them, decode alike whatever the input pieces and wherever the output
// space ends: at every position of the last few rounds of a literal run
// (the tail loop's end), around the fast loop's margin, and for calls of
// more than a window, around the window's end.
TEST(Inflate, ShortAndLongLiteralCodesAtEveryEndOfTheOutputSpace) {
  const auto data = skewed_literals(40000, 5);
  std::vector<size_t> outs;
  for (size_t n = 1; n <= 24; ++n) outs.push_back(n);
  for (size_t n = 300; n <= 320; ++n) outs.push_back(n);
  for (size_t n = 32766; n <= 32774; ++n) outs.push_back(n);
  for (int strategy : {Z_HUFFMAN_ONLY, Z_DEFAULT_STRATEGY}) {
    const auto packed = zlib_pack(data, 6, -15, strategy);
    for (size_t in : {size_t{1}, size_t{17}, size_t{1} << 20}) {
      for (size_t out : outs) {
        if (in == 1 && out > 24) continue;  // byte by byte only for the smallest spaces
        int r = 0;
        const auto got = chunked_decode(packed, inf::kFlagRaw, in, out, &r);
        EXPECT_EQ(r, inf::kStreamEnd) << strategy << " " << in << "/" << out;
        EXPECT_TRUE(got == data) << strategy << " " << in << "/" << out;
      }
    }
  }
}

// A call that begins with a byte or more of the last input piece still
// held (it stopped waiting for the rest of a code) reads nothing before its
// piece, whatever the piece's size (chunked_decode puts every piece in a
// buffer of its own).
TEST(Inflate, PiecesInBuffersOfTheirOwnAreReadWithinThem) {
  const auto data = make_data(3, 200000, 41);
  for (int level : {1, 6, 9}) {
    const auto packed = zlib_pack(data, level, -15);
    for (size_t piece = 16; piece <= 26; ++piece) {
      for (size_t out : {size_t{8192}, size_t{1} << 20}) {
        int r = 0;
        const auto got = chunked_decode(packed, inf::kFlagRaw, piece, out, &r);
        EXPECT_EQ(r, inf::kStreamEnd) << level << " " << piece << "/" << out;
        EXPECT_TRUE(got == data) << level << " " << piece << "/" << out;
      }
    }
  }
}

TEST(Inflate, OutputLimitStopsExactlyAndResumes) {
  auto data = make_data(3, 300000, 11);
  auto packed = zlib_pack(data, 6, -15, Z_DEFAULT_STRATEGY);
  for (uint64_t limit : {1ull, 257ull, 4096ull, 123457ull}) {
    int r = 0;
    size_t consumed = 0;
    auto out = inf::decode_buffer(packed, inf::kFlagRaw, limit, &r, &consumed);
    EXPECT_EQ(r, inf::kProgress) << limit;
    ASSERT_EQ(out.size(), limit);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin()));
    EXPECT_LT(consumed, packed.size());
  }
  // One output byte at a time exercises every suspension point of a match.
  int r = 0;
  auto small = make_data(1, 20000, 3);
  auto p2 = zlib_pack(small, 9, -15, Z_DEFAULT_STRATEGY);
  auto out = chunked_decode(p2, inf::kFlagRaw, 1, 1, &r);
  EXPECT_EQ(r, inf::kStreamEnd);
  EXPECT_TRUE(out == small);
}

// What a decode in pieces handed out, how it ended, and whether the decoder
// held output back past a call's space and, with it, the stream's end or an
// error.
struct PiecesRun {
  std::vector<uint8_t> out;
  int result = inf::kProgress;
  bool held_back = false;
  bool end_held_back = false;
};

// Decodes `packed` in pieces of `in` input and `out` output bytes; the call
// that would pass `pause` output bytes in all stops at them (as a caller's
// output limit does), and the decode then goes on.  Checks at every call
// that the output counters count what was handed out and nothing else, that
// the input counters agree with each other, and that nothing is written
// past the output space.
PiecesRun decode_in_pieces(const std::vector<uint8_t>& packed, uint32_t flags, size_t in, size_t out,
                           uint64_t pause = UINT64_MAX) {
  Decoder d(flags);
  Stream s;
  PiecesRun run;
  size_t pos = 0;
  std::vector<uint8_t> buf(out + 64);
  for (int guard = 0; guard < 10000000; ++guard) {
    if (s.avail_in == 0 && pos < packed.size()) {
      s.next_in = packed.data() + pos;
      s.avail_in = std::min(in, packed.size() - pos);
      pos += s.avail_in;
    }
    size_t room = out;
    if (run.out.size() < pause) room = static_cast<size_t>(std::min<uint64_t>(room, pause - run.out.size()));
    std::fill(buf.begin(), buf.end(), 0xee);
    s.next_out = buf.data();
    s.avail_out = room;
    run.result = d.run(s);
    const size_t got = room - s.avail_out;
    EXPECT_EQ(s.next_out, buf.data() + got);
    EXPECT_EQ(static_cast<size_t>(std::count(buf.begin() + static_cast<long>(room), buf.end(), 0xee)),
              buf.size() - room);
    run.out.insert(run.out.end(), buf.data(), buf.data() + got);
    EXPECT_EQ(s.total_out, run.out.size());
    EXPECT_EQ(s.total_in, pos - s.avail_in);
    if (run.out.size() == pause) {
      EXPECT_EQ(s.total_out, pause);
    }
    if (d.pending_output()) {
      run.held_back = true;
      EXPECT_EQ(s.avail_out, 0u);
      if (d.mode() == inf::DONE || d.mode() == inf::BAD) {
        EXPECT_EQ(run.result, inf::kProgress);
        run.end_held_back = true;
      }
    }
    if (run.result == inf::kNoProgress && s.avail_in == 0 && pos < packed.size()) continue;
    if (run.result != inf::kProgress) break;
  }
  return run;
}

// Pieces of input and output: the callers' 8 KiB, output spaces just
// larger than the fast loop's margin, and odd sizes.
struct Piece {
  size_t in, out;
};
constexpr Piece kPieces[] = {{8192, 8192},   {1 << 20, 8192}, {16, 8192}, {100, 4096},
                             {1 << 20, 305}, {1000, 306},     {29, 1000}, {1 << 20, 32768}};

// Lengths that end the stream a little past a multiple of 8 KiB: within what
// the fast loop decodes past a call's space.
std::vector<size_t> lengths_past_8k() {
  std::vector<size_t> v;
  for (size_t k : {1u, 2u, 5u})
    for (size_t r : {1u, 2u, 3u, 40u, 130u, 257u, 258u, 259u, 300u}) v.push_back(k * 8192 + r);
  return v;
}

// Streams that end a little past a multiple of 8 KiB, raw and in the zlib
// wrapper with a good and a wrong Adler-32: each piecing hands out the
// bytes of a whole decode, and then the same end.
TEST(Inflate, StreamsEndingPastTheOutputSpaceEndAsAWholeDecode) {
  bool held_back = false;
  for (size_t n : lengths_past_8k()) {
    const auto data = make_data(n % 2 ? 1 : 3, n, static_cast<uint32_t>(n));
    for (int wbits : {-15, 15}) {
      auto packed = zlib_pack(data, 6, wbits);
      for (bool wrong_check : {false, true}) {
        if (wrong_check && wbits < 0) continue;
        if (wrong_check) packed.back() ^= 0x20;
        const uint32_t flags = wbits < 0 ? uint32_t{inf::kFlagRaw} : 0u;
        int whole_result = 0;
        const auto whole = inf::decode_buffer(packed, flags, UINT64_MAX, &whole_result);
        ASSERT_EQ(whole_result, wrong_check ? inf::kDataError : inf::kStreamEnd);
        ASSERT_TRUE(whole == data);
        for (const Piece& p : kPieces) {
          SCOPED_TRACE(std::to_string(n) + " bytes, wbits " + std::to_string(wbits) + (wrong_check ? " wrong" : "") +
                       ", pieces " + std::to_string(p.in) + "/" + std::to_string(p.out));
          const PiecesRun run = decode_in_pieces(packed, flags, p.in, p.out);
          EXPECT_EQ(run.result, whole_result);
          EXPECT_TRUE(run.out == whole);
          held_back |= run.held_back;
        }
      }
    }
  }
  EXPECT_TRUE(held_back);
}

// The zlib wrapper around a raw deflate stream of `plain`.
std::vector<uint8_t> zlib_wrap(const std::vector<uint8_t>& raw, const std::vector<uint8_t>& plain) {
  std::vector<uint8_t> z = {0x78, 0x01};
  z.insert(z.end(), raw.begin(), raw.end());
  const uint32_t check = inf::adler32(1, plain.data(), plain.size());
  for (int shift = 24; shift >= 0; shift -= 8) z.push_back(static_cast<uint8_t>(check >> shift));
  return z;
}

// Literals up to a little past 8 KiB and the end of the stream, read in the
// fast loop's last round of a call (input follows the stream, as in a ZIP
// file) after literals past the call's space: the end, of a raw stream or
// with the zlib wrapper's good or wrong Adler-32, comes after those bytes,
// as in a whole decode.
TEST(Inflate, StreamEndPastTheOutputSpaceComesAfterTheBytesBeforeIt) {
  bool end_held_back[3] = {};
  for (unsigned lead = 0; lead < 3; ++lead) {
    for (size_t n = 8192 - 4; n <= 8192 + 8; ++n) {
      FixedBlock b;
      std::vector<uint8_t> plain;
      for (unsigned i = 0; i < 3; ++i) {
        b.literal(static_cast<uint8_t>('a' + i));
        plain.push_back(static_cast<uint8_t>('a' + i));
      }
      for (unsigned i = 0; i < lead; ++i) {  // rounds of three literals start one later
        b.match(4, 3);
        for (int k = 0; k < 4; ++k) plain.push_back(plain[plain.size() - 3]);
      }
      while (plain.size() < n) {
        const auto c = static_cast<uint8_t>('d' + plain.size() * 5 % 17);
        b.literal(c);
        plain.push_back(c);
      }
      const auto raw = b.finish();
      for (int wrap = 0; wrap < 3; ++wrap) {  // raw, good check, wrong check
        auto packed = wrap ? zlib_wrap(raw, plain) : raw;
        if (wrap == 2) packed.back() ^= 1;
        packed.resize(packed.size() + 32, 0xa5);
        const uint32_t flags = wrap ? 0u : uint32_t{inf::kFlagRaw};
        int whole_result = 0;
        const auto whole = inf::decode_buffer(packed, flags, UINT64_MAX, &whole_result);
        ASSERT_EQ(whole_result, wrap == 2 ? inf::kDataError : inf::kStreamEnd);
        ASSERT_TRUE(whole == plain);
        for (const Piece& p : kPieces) {
          SCOPED_TRACE(std::to_string(n) + " bytes, lead " + std::to_string(lead) + ", wrap " + std::to_string(wrap) +
                       ", pieces " + std::to_string(p.in) + "/" + std::to_string(p.out));
          const PiecesRun run = decode_in_pieces(packed, flags, p.in, p.out);
          EXPECT_EQ(run.result, whole_result);
          EXPECT_TRUE(run.out == whole);
          end_held_back[wrap] |= run.end_held_back;
        }
      }
    }
  }
  for (int wrap = 0; wrap < 3; ++wrap) EXPECT_TRUE(end_held_back[wrap]) << wrap;
}

// A caller's output limit that cuts a call short stops the output exactly
// there, with the counters at the limit, also where the decoder held output
// back in the call before; the decode then goes on to the same end.
TEST(Inflate, OutputLimitAfterHeldBackOutputStopsExactly) {
  const auto data = make_data(3, 100000, 77);
  const auto packed = zlib_pack(data, 6, 15);
  for (uint64_t pause : {8192ull, 8193ull, 8200ull, 8192ull + 258, 8192ull + 300, 3ull * 8192 + 100, 99999ull}) {
    for (const Piece& p : kPieces) {
      SCOPED_TRACE(std::to_string(pause) + ", pieces " + std::to_string(p.in) + "/" + std::to_string(p.out));
      const PiecesRun run = decode_in_pieces(packed, 0, p.in, p.out, pause);
      EXPECT_EQ(run.result, inf::kStreamEnd);
      EXPECT_TRUE(run.out == data);
    }
  }
}

// An invalid length code or a distance too far back just after the end of
// an 8 KiB piece, or within the bytes decoded past it: every piecing hands
// out exactly the bytes before it, as a whole decode does, and then the
// error.
TEST(Inflate, ErrorsPastTheOutputSpaceComeAfterTheBytesBeforeThem) {
  bool held_back_somewhere = false;
  for (bool too_far : {false, true}) {
    for (unsigned lead = 0; lead < 3; ++lead) {
      for (size_t n = 8192 - 8; n < 8192 + 320; n += n < 8200 ? 1 : 7) {
        FixedBlock b;
        size_t made = 0;
        for (; made < 3; ++made) b.literal(static_cast<uint8_t>('a' + made));
        for (unsigned k = 0; k < lead; ++k, made += 4) b.match(4, 3);  // rounds of three literals start one later
        for (; made < n; ++made) b.literal(static_cast<uint8_t>('a' + made * 7 % 23));
        if (too_far) b.match(3, static_cast<unsigned>(n + 1));
        else b.invalid_length();
        for (int i = 0; i < 60; ++i) b.literal('z');
        const auto packed = b.finish();
        int whole_result = 0;
        const auto whole = inf::decode_buffer(packed, inf::kFlagRaw, UINT64_MAX, &whole_result);
        ASSERT_EQ(whole_result, inf::kDataError);
        ASSERT_EQ(whole.size(), n);
        bool error_held_back = false;
        for (const Piece& p : kPieces) {
          SCOPED_TRACE(std::to_string(n) + (too_far ? " too far" : " bad code") + ", lead " + std::to_string(lead) +
                       ", pieces " + std::to_string(p.in) + "/" + std::to_string(p.out));
          const PiecesRun run = decode_in_pieces(packed, inf::kFlagRaw, p.in, p.out);
          EXPECT_EQ(run.result, inf::kDataError);
          EXPECT_TRUE(run.out == whole);
          error_held_back |= run.end_held_back;
        }
        held_back_somewhere |= error_held_back;
      }
    }
  }
  EXPECT_TRUE(held_back_somewhere);
}

// Deflate64 matches longer than a plain deflate match, near and across the
// end of each piece: every piecing hands out the bytes of a whole decode.
TEST(Inflate, Deflate64LongMatchesAcrossPiecesAsAWholeDecode) {
  SkewedDeflate64Block b;
  b.literal('c');
  std::mt19937 rng(64);
  while (b.plain().size() < 200000) {
    for (unsigned i = rng() % 40; i > 0; --i) b.literal(rng() % 2 ? 'a' : 'e');
    const unsigned kind = rng() % 4;
    b.long_match(kind == 0 ? 3 + rng() % 256 : kind == 1 ? 259 + rng() % 300 : kind == 2 ? 65538 : 3 + rng() % 20000);
  }
  const std::vector<uint8_t> want = b.plain();
  const auto packed = b.finish();
  const uint32_t flags = inf::kFlagRaw | inf::kFlagDeflate64;
  int whole_result = 0;
  ASSERT_TRUE(inf::decode_buffer(packed, flags, UINT64_MAX, &whole_result) == want);
  ASSERT_EQ(whole_result, inf::kStreamEnd);
  for (const Piece& p : kPieces) {
    SCOPED_TRACE(std::to_string(p.in) + "/" + std::to_string(p.out));
    const PiecesRun run = decode_in_pieces(packed, flags, p.in, p.out);
    EXPECT_EQ(run.result, inf::kStreamEnd);
    EXPECT_TRUE(run.out == want);
  }
}

// reset() drops output held back: with keep_history the next stream
// refers back to the bytes handed out, and to nothing past them.
TEST(Inflate, ResetDropsHeldBackOutput) {
  const auto first = make_data(3, 50000, 8);
  const auto p1 = zlib_pack(first, 6, -15);
  Decoder d(inf::kFlagRaw);
  Stream s;
  std::vector<uint8_t> buf(8192);
  s.next_in = p1.data();
  s.avail_in = p1.size();
  size_t got = 0;
  for (int i = 0; i < 100 && d.pending_output() == 0; ++i) {
    s.next_out = buf.data();
    s.avail_out = buf.size();
    ASSERT_EQ(d.run(s), inf::kProgress);
    got += buf.size() - s.avail_out;
  }
  ASSERT_NE(d.pending_output(), 0u);
  ASSERT_TRUE(std::equal(buf.begin(), buf.end(), first.begin() + static_cast<long>(got - buf.size())));
  // The same bytes again, and then those that were held back: packed
  // against the bytes handed out, it is mostly matches reaching into them.
  const std::vector<uint8_t> handed_out(first.begin(), first.begin() + static_cast<long>(got));
  std::vector<uint8_t> second(first.begin() + static_cast<long>(got - 4000), first.begin() + static_cast<long>(got));
  second.insert(second.end(), first.begin() + static_cast<long>(got), first.begin() + static_cast<long>(got + 4000));
  const auto p2 = zlib_pack(second, 6, -15, Z_DEFAULT_STRATEGY, &handed_out);
  ASSERT_FALSE(p2.empty());
  d.reset(true);
  EXPECT_EQ(d.pending_output(), 0u);
  s = Stream{};
  s.next_in = p2.data();
  s.avail_in = p2.size();
  std::vector<uint8_t> out(second.size());
  s.next_out = out.data();
  s.avail_out = out.size();
  EXPECT_EQ(d.run(s), inf::kStreamEnd);
  EXPECT_TRUE(out == second);
}

struct BadCase {
  const char* name;
  std::vector<uint8_t> stream;
  uint32_t flags;
  int expect;
};

// A last dynamic block of 257 literal/length and 1 distance code lengths,
// given by a code-length code of four 2-bit codes: 0 (00), 16 (01), 17 (10)
// and 18 (11); then `codes` (symbol, extra bits) and 16 zero bytes, so that
// whole words of input follow the code lengths.
std::vector<uint8_t> dynamic_header(std::initializer_list<std::pair<unsigned, unsigned>> codes) {
  BitWriter w;
  w.put(1, 1);  // last
  w.put(2, 2);  // dynamic
  w.put(0, 5);  // 257 literal/length codes
  w.put(0, 5);  // 1 distance code
  w.put(0, 4);  // 4 code-length codes: for 16, 17, 18 and 0
  for (int k = 0; k < 4; ++k) w.put(2, 3);
  for (const auto& [sym, extra] : codes) {
    w.code(sym == 0 ? 0 : sym - 15, 2);
    w.put(extra, sym == 16 ? 2 : sym == 17 ? 3 : sym == 18 ? 7 : 0);
  }
  std::vector<uint8_t> out = w.flush();
  out.resize(out.size() + 16);
  return out;
}

TEST(Inflate, MalformedStreamsAreRefused) {
  auto good = zlib_pack(make_data(1, 5000, 1), 6, 15, Z_DEFAULT_STRATEGY);
  auto bad_adler = good;
  bad_adler.back() ^= 1;
  const BadCase cases[] = {
      {"header check", {0x78, 0x9d, 0x03, 0x00}, 0, inf::kDataError},
      {"method", {0x79, 0x9c - 0x1d, 0x03, 0x00}, 0, inf::kDataError},
      {"preset dictionary", {0x78, 0xbb, 0, 0, 0, 1, 0x03, 0x00}, 0, inf::kNeedDict},
      {"block type 3", {0x07}, inf::kFlagRaw, inf::kDataError},
      {"stored length", {0x01, 0x05, 0x00, 0x00, 0x00}, inf::kFlagRaw, inf::kDataError},
      // fixed block: literal 'a' then a match at distance 2 with 1 byte of history
      {"too far back", {0x4b, 0x04, 0x42, 0x00}, inf::kFlagRaw, inf::kDataError},
      {"adler mismatch", bad_adler, 0, inf::kDataError},
      {"alt types: 2 invalid", {0x05}, inf::kFlagRaw | inf::kFlagAltBlockTypes, inf::kDataError},
      {"truncated", {good.begin(), good.begin() + static_cast<long>(good.size() / 2)}, 0, inf::kDataError},
  };
  for (const auto& c : cases) {
    int r = 0;
    inf::decode_buffer(c.stream, c.flags, 1 << 20, &r);
    EXPECT_EQ(r, c.expect) << c.name;
  }
  int r = 0;
  auto out = inf::decode_buffer(bad_adler, inf::kFlagNoCheck, 1 << 20, &r);
  EXPECT_EQ(r, inf::kStreamEnd) << "no-check accepts a wrong Adler-32";
  EXPECT_EQ(out.size(), 5000u);
}

// Code lengths that cannot be: ours is refused for the reason zlib gives,
// with whole words of input behind it and a byte at a time.
TEST(Inflate, BadCodeLengthsAreRefusedAsZlibRefusesThem) {
  struct Case {
    const char* name;
    std::vector<uint8_t> stream;
  };
  const Case cases[] = {
      // 138 zeros and 120 zeros fill the 258 lengths exactly, but leave no
      // end-of-block code
      {"no end-of-block code", dynamic_header({{18, 127}, {18, 109}})},
      {"lengths overrun", dynamic_header({{18, 127}, {18, 127}})},
      {"repeat at the start", dynamic_header({{16, 0}})},
      {"a repeat of zeros past the end", dynamic_header({{0, 0}, {18, 127}, {18, 107}, {17, 1}})},
  };
  for (const Case& c : cases) {
    z_stream z{};
    ASSERT_EQ(inflateInit2(&z, -15), Z_OK);
    std::vector<uint8_t> zout(1024);
    z.next_in = const_cast<uint8_t*>(c.stream.data());
    z.avail_in = static_cast<uInt>(c.stream.size());
    z.next_out = zout.data();
    z.avail_out = static_cast<uInt>(zout.size());
    ASSERT_EQ(inflate(&z, Z_NO_FLUSH), Z_DATA_ERROR) << c.name;
    const std::string zlib_says = z.msg ? z.msg : "";
    inflateEnd(&z);
    for (size_t piece : {c.stream.size(), size_t{1}}) {
      int r = 0;
      std::string says;
      chunked_decode(c.stream, inf::kFlagRaw, piece, 1024, &r, &says);
      EXPECT_EQ(r, inf::kDataError) << c.name << ", pieces of " << piece;
      EXPECT_EQ(says, zlib_says) << c.name << ", pieces of " << piece;
    }
  }
}

TEST(Inflate, ShortStoredBlocks) {
  // final stored block, 16-bit length 3 without complement
  std::vector<uint8_t> s = {0x01, 0x03, 0x00, 'x', 'y', 'z'};
  int r = 0;
  auto out = inf::decode_buffer(s, inf::kFlagRaw | inf::kFlagShortStored, 100, &r);
  EXPECT_EQ(r, inf::kStreamEnd);
  EXPECT_EQ(std::string(out.begin(), out.end()), "xyz");
  inf::decode_buffer(s, inf::kFlagRaw, 100, &r);
  EXPECT_EQ(r, inf::kDataError);
}

TEST(Inflate, HistoryCarriesAcrossStreamsOnlyWhenKept) {
  auto first = make_data(1, 20000, 5);
  auto second = make_data(1, 20000, 5);  // same text: the second refers back
  auto p1 = zlib_pack(first, 6, -15);
  auto p2 = zlib_pack(second, 6, -15, Z_DEFAULT_STRATEGY, &first);
  ASSERT_FALSE(p2.empty());

  for (bool keep : {true, false}) {
    Decoder d(inf::kFlagRaw);
    d.set_keep_window(true);
    std::vector<uint8_t> out(first.size());
    Stream s = whole(p1, out);
    ASSERT_EQ(d.run(s), inf::kStreamEnd);
    d.reset(keep);
    std::vector<uint8_t> out2(second.size());
    s = whole(p2, out2);
    int r = d.run(s);
    if (keep) {
      EXPECT_EQ(r, inf::kStreamEnd);
      EXPECT_TRUE(out2 == second);
    } else {
      EXPECT_EQ(r, inf::kDataError);
    }
  }
}

// Deflate64 streams made by 7z, read back out of the ZIP's first entry.
TEST(Inflate, Deflate64MadeBy7z) {
  const char* seven = nullptr;
  for (const char* p : {"/usr/bin/7z", "/usr/bin/7za", "/usr/local/bin/7z"})
    if (access(p, X_OK) == 0) seven = p;
  if (!seven) GTEST_SKIP() << "7z not installed";
  char tmpl[] = "/tmp/inflate64XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::filesystem::path dir(tmpl);
  // Long runs and far copies use lengths above 258 and distances above 32 KiB.
  std::vector<uint8_t> data = make_data(0, 50000, 9);
  auto tail = data;
  data.insert(data.end(), 70000, 'Q');
  data.insert(data.end(), tail.begin(), tail.end());
  data.insert(data.end(), tail.begin(), tail.end());
  {
    std::ofstream f(dir / "d.bin", std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  std::string cmd = std::string(seven) + " a -bd -tzip -mm=Deflate64 " + (dir / "a.zip").string() + " " +
                    (dir / "d.bin").string() + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream f(dir / "a.zip", std::ios::binary);
  std::vector<uint8_t> zip((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::filesystem::remove_all(dir);
  ASSERT_GT(zip.size(), 30u);
  auto u16 = [&](size_t o) -> unsigned {
    return vx::load_le16(&zip[o]);
  };
  auto u32 = [&](size_t o) {
    return vx::load_le32(&zip[o]);
  };
  ASSERT_EQ(u32(0), 0x04034b50u);
  ASSERT_EQ(u16(8), 9u);
  size_t off = 30 + u16(26) + u16(28);
  size_t csize = u32(18);
  ASSERT_LE(off + csize, zip.size());
  std::vector<uint8_t> packed(zip.begin() + static_cast<long>(off), zip.begin() + static_cast<long>(off + csize));
  int r = 0;
  auto out = inf::decode_buffer(packed, inf::kFlagRaw | inf::kFlagDeflate64, UINT64_MAX, &r);
  EXPECT_EQ(r, inf::kStreamEnd);
  EXPECT_TRUE(out == data);
  for (size_t in_chunk : {size_t{3}, size_t{1} << 20})
    for (size_t out_chunk : {size_t{777}, size_t{8192}, size_t{40000}, size_t{65536}, size_t{65537}}) {
      out = chunked_decode(packed, inf::kFlagRaw | inf::kFlagDeflate64, in_chunk, out_chunk, &r);
      EXPECT_EQ(r, inf::kStreamEnd) << in_chunk << "/" << out_chunk;
      EXPECT_TRUE(out == data) << in_chunk << "/" << out_chunk;
    }
  // Read as plain deflate, the Deflate64 codes are refused or decode wrongly.
  out = inf::decode_buffer(packed, inf::kFlagRaw, UINT64_MAX, &r);
  EXPECT_FALSE(r == inf::kStreamEnd && out == data);
}

TEST(Inflate, Adler32MatchesZlib) {
  auto d = make_data(0, 100000, 2);
  EXPECT_EQ(inf::adler32(1, d.data(), d.size()), adler32(1, d.data(), static_cast<uInt>(d.size())));
}

}  // namespace
