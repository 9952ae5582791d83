// The LZX decoder core on the corpus's LZX cabinets and on hostile input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "vx/lzx_core.h"
#include "vxtest/cab_walk.h"
#include "vxtest/corpus.h"

namespace {

using namespace vx::lzx;
namespace cab = vxtest::cab;

constexpr unsigned kMethodLzx = 3;

// The sound LZX cabinets of the corpus.
const char* const kCabinets[] = {
    "cab/cabextract/large-files-cab.cab",
    "cab/cabextract/mixed.cab",
    "cab/libmspack/mszip_lzx_qtm.cab",
    "cab/libmspack/normal_2files_2folders.cab",
};

// Damaged on purpose: no peer reads them.
const char* const kDamagedCabinets[] = {
    "cab/libmspack/cve-2015-4471-lzx-under-read.cab",
    "cab/libmspack/lzx-main-tree-no-lengths.cab",
    "cab/libmspack/lzx-premature-matches.cab",
};

std::vector<cab::Folder> lzx_folders(const char* name) {
  auto data = cab::slurp(vxtest::corpus_dir().string() + "/" + name);
  std::vector<cab::Folder> folders;
  EXPECT_FALSE(data.empty()) << name;
  EXPECT_TRUE(cab::folders_of_method(data, kMethodLzx, &folders)) << name;
  EXPECT_FALSE(folders.empty()) << name;
  return folders;
}

struct Decoded {
  int32_t rc = kOk;
  size_t failed_block = 0;
  std::vector<uint8_t> out;
  uint32_t types = 0;
  bool translating = false;
  size_t translated_frames = 0;  // frames whose output differs from the window
};

// Decodes a folder block by block, as the cabinet reader drives it; stops
// at the first failure.  Every block's output is checked to be exactly its
// declared size.
Decoded decode_folder(const cab::Folder& f, const std::vector<std::vector<uint8_t>>* inputs = nullptr,
                      size_t max_blocks = SIZE_MAX) {
  Decoded d;
  Decoder dec;
  d.rc = dec.init(f.window_bits());
  if (d.rc != kOk) return d;
  std::vector<uint8_t> window(dec.window_size()), frame(kFrameSize);
  uint32_t pos = 0;
  for (size_t k = 0; k < std::min(f.blocks.size(), max_blocks); ++k) {
    // A copy of its own size: the sanitizers see a read past its end.
    const std::vector<uint8_t> in = inputs ? (*inputs)[k] : f.blocks[k].data;
    const uint32_t before = pos;
    d.rc = dec.decode_block(in.data(), static_cast<uint32_t>(in.size()), window.data(), &pos, f.blocks[k].uncompressed,
                            frame.data());
    if (d.rc != kOk) {
      EXPECT_EQ(pos, before);
      d.failed_block = k;
      break;
    }
    EXPECT_EQ(pos, before % dec.window_size() + f.blocks[k].uncompressed);
    if (!std::equal(frame.begin(), frame.begin() + f.blocks[k].uncompressed,
                    window.begin() + (pos - f.blocks[k].uncompressed)))
      ++d.translated_frames;
    d.out.insert(d.out.end(), frame.begin(), frame.begin() + f.blocks[k].uncompressed);
  }
  d.types = dec.block_types_seen();
  d.translating = dec.translating();
  return d;
}

TEST(LzxCore, CorpusFoldersMatchTheirMd5s) {
  int checked = 0;
  std::set<uint32_t> bits;
  uint32_t types = 0;
  size_t translated = 0;
  for (const char* name : kCabinets) {
    auto want = cab::expected(vxtest::corpus_dir().string(), name);
    for (const auto& f : lzx_folders(name)) {
      Decoded d = decode_folder(f);
      ASSERT_EQ(d.rc, kOk) << name << " block " << d.failed_block;
      bits.insert(f.window_bits());
      types |= d.types;
      translated += d.translated_frames;
      for (const auto& fl : f.files) {
        auto it = want.find(fl.name);
        ASSERT_NE(it, want.end()) << name << " " << fl.name;
        ASSERT_LE(static_cast<uint64_t>(fl.offset) + fl.size, d.out.size()) << name << " " << fl.name;
        EXPECT_EQ(fl.size, it->second.first) << name << " " << fl.name;
        EXPECT_EQ(cab::md5_hex(d.out.data() + fl.offset, fl.size), it->second.second) << name << " " << fl.name;
        ++checked;
      }
    }
  }
  EXPECT_EQ(checked, 5);
  // Two window sizes, all three block kinds, and frames whose E8
  // translation had to be undone.
  EXPECT_EQ(bits, (std::set<uint32_t>{18, 21}));
  EXPECT_EQ(types, 1u << Decoder::kVerbatim | 1u << Decoder::kAligned | 1u << Decoder::kUncompressed);
  EXPECT_GT(translated, 0u);
}

TEST(LzxCore, DamagedCorpusFoldersFail) {
  for (const char* name : kDamagedCabinets) {
    // Their file lists may be damaged too: the folders are read first.
    auto data = cab::slurp(vxtest::corpus_dir().string() + "/" + name);
    std::vector<cab::Folder> folders;
    cab::folders_of_method(data, kMethodLzx, &folders);
    ASSERT_FALSE(folders.empty()) << name;
    for (const auto& f : folders) {
      Decoded d = decode_folder(f);
      EXPECT_EQ(d.rc, kCorruptData) << name;
    }
  }
}

TEST(LzxCore, WindowBitsOutsideFifteenToTwentyOneAreRefused) {
  struct Case {
    uint32_t bits;
    int32_t rc;
    uint32_t slots;
  } cases[] = {{0, kBadArgument, 0}, {14, kBadArgument, 0}, {15, kOk, 30},        {16, kOk, 32},
               {17, kOk, 34},        {18, kOk, 36},         {19, kOk, 38},        {20, kOk, 42},
               {21, kOk, 50},        {22, kBadArgument, 0}, {99, kBadArgument, 0}};
  for (const auto& c : cases) {
    Decoder dec;
    EXPECT_EQ(dec.init(c.bits), c.rc) << c.bits;
    EXPECT_EQ(dec.position_slots(), c.slots) << c.bits;
    if (c.rc == kOk) {
      EXPECT_EQ(dec.window_size(), 1u << c.bits);
      // The last slot reaches the window's end.
      const unsigned last = c.slots - 1;
      EXPECT_EQ(Decoder::position_base(last) + (1u << Decoder::position_extra(last)), 1u << c.bits) << c.bits;
    } else {
      // A decoder without a window size decodes nothing.
      std::vector<uint8_t> window(1 << 15), out(kFrameSize), in(16, 0);
      uint32_t pos = 0;
      EXPECT_EQ(dec.decode_block(in.data(), 16, window.data(), &pos, 100, out.data()), kBadArgument);
    }
  }
}

TEST(LzxCore, PositionSlots) {
  const uint32_t base[] = {0, 1, 2, 3, 4, 6, 8, 12, 16, 24, 32, 48, 64, 96, 128, 192};
  for (unsigned s = 0; s < 16; ++s) EXPECT_EQ(Decoder::position_base(s), base[s]) << s;
  const uint8_t extra[] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6};
  for (unsigned s = 0; s < 16; ++s) EXPECT_EQ(Decoder::position_extra(s), extra[s]) << s;
  EXPECT_EQ(Decoder::position_extra(35), 16);
  EXPECT_EQ(Decoder::position_extra(36), 17);
  EXPECT_EQ(Decoder::position_extra(49), 17);
  EXPECT_EQ(Decoder::position_base(36), 262144u);
  EXPECT_EQ(Decoder::position_base(37), 393216u);
  EXPECT_EQ(Decoder::position_base(38), 524288u);
  EXPECT_EQ(Decoder::position_base(49), 1966080u);
}

// Trees: over-subscribed and incomplete ones are refused, an empty one
// decodes nothing, a complete one decodes its canonical codes.
TEST(LzxCore, HuffmanTablesAreCheckedWhenBuilt) {
  using Shape = Pretree::Shape;
  struct Case {
    const char* name;
    std::vector<uint8_t> lengths;
    Shape shape;
  } cases[] = {
      {"complete", {2, 2, 2, 3, 3}, Shape::kComplete},
      {"one short of complete", {2, 2, 2, 3}, Shape::kBad},
      {"over-subscribed", {1, 1, 2}, Shape::kBad},
      {"single code", {0, 1, 0}, Shape::kBad},
      {"empty", std::vector<uint8_t>(20, 0), Shape::kEmpty},
      {"two codes", {0, 0, 1, 1}, Shape::kComplete},
      {"16-bit codes", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 16}, Shape::kComplete},
      {"longer than 16", {1, 17}, Shape::kBad},
      {"more symbols than the table", std::vector<uint8_t>(21, 5), Shape::kBad},
  };
  for (const auto& c : cases) {
    Pretree t;
    EXPECT_EQ(t.build(c.lengths.data(), static_cast<unsigned>(c.lengths.size())), c.shape) << c.name;
    if (c.shape != Shape::kComplete) {
      // Nothing decodes from a refused or empty table.
      const uint8_t ones[] = {0xFF, 0xFF, 0x00, 0x00};
      BitReader br(ones, sizeof ones, nullptr, 64);
      EXPECT_EQ(t.decode(br), -1) << c.name;
    }
  }
  // {2,2,2,3,3}: codes 00, 01, 10, 110, 111 for symbols 0..4; the bits
  // 01 10 110 111 00 give 1, 2, 3, 4, 0.
  Pretree t;
  const uint8_t lens[] = {2, 2, 2, 3, 3};
  ASSERT_EQ(t.build(lens, 5), Pretree::Shape::kComplete);
  // Bits 0110 1101 1100 0000 as one little-endian word: 0xC0, 0x6D.
  const uint8_t in[] = {0xC0, 0x6D};
  BitReader br(in, sizeof in, nullptr, 0);
  EXPECT_EQ(t.decode(br), 1);
  EXPECT_EQ(t.decode(br), 2);
  EXPECT_EQ(t.decode(br), 3);
  EXPECT_EQ(t.decode(br), 4);
  EXPECT_EQ(t.decode(br), 0);
  EXPECT_EQ(br.consumed(), 12u);
  // The longest codes go through the walk past the table.
  Pretree deep;
  const uint8_t deep_lens[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 16};
  ASSERT_EQ(deep.build(deep_lens, 17), Pretree::Shape::kComplete);
  const uint8_t all_ones[] = {0xFF, 0xFF};  // the last 16-bit code: symbol 16
  BitReader br2(all_ones, 2, nullptr, 0);
  EXPECT_EQ(deep.decode(br2), 16);
  const uint8_t fifteen[] = {0xFE, 0xFF};  // 1111 1111 1111 1110: symbol 15
  BitReader br3(fifteen, 2, nullptr, 0);
  EXPECT_EQ(deep.decode(br3), 15);
}

// Arguments: no window or output, amounts outside 1..32768, a frame that
// does not fit the window; the stream is not spoilt by a bad argument.
TEST(LzxCore, FramesMustFitTheWindowAndTheFrameSize) {
  auto folders = lzx_folders("cab/libmspack/mszip_lzx_qtm.cab");
  ASSERT_FALSE(folders.empty());
  const auto& blk = folders[0].blocks.at(0);
  const uint32_t bits = folders[0].window_bits();
  Decoder dec;
  ASSERT_EQ(dec.init(bits), kOk);
  std::vector<uint8_t> window(dec.window_size()), out(kFrameSize);
  const auto* in = blk.data.data();
  const auto n = static_cast<uint32_t>(blk.data.size());
  uint32_t pos = 0;
  EXPECT_EQ(dec.decode_block(in, n, nullptr, &pos, 10, out.data()), kBadArgument);
  EXPECT_EQ(dec.decode_block(in, n, window.data(), &pos, 10, nullptr), kBadArgument);
  EXPECT_EQ(dec.decode_block(in, n, window.data(), &pos, 0, out.data()), kBadArgument);
  EXPECT_EQ(dec.decode_block(in, n, window.data(), &pos, kFrameSize + 1, out.data()), kBadArgument);
  EXPECT_EQ(pos, 0u);
  ASSERT_EQ(dec.decode_block(in, n, window.data(), &pos, blk.uncompressed, out.data()), kOk);
  EXPECT_EQ(pos, blk.uncompressed);
  // A frame that would run past the window's end.
  Decoder late;
  ASSERT_EQ(late.init(bits), kOk);
  pos = dec.window_size() - 10;
  EXPECT_EQ(late.decode_block(in, n, window.data(), &pos, blk.uncompressed, out.data()), kCorruptData);
  EXPECT_EQ(pos, dec.window_size() - 10);
}

// Cut and bit-flipped blocks of every corpus LZX folder: an error, or a
// whole frame of the declared size; never an overrun (the sanitizers
// watch) nor a hang.
TEST(LzxCore, HostileBlocksFailCleanly) {
  std::mt19937 rng(21);
  int failures = 0, cases = 0;
  for (const char* name : kCabinets) {
    for (const auto& f : lzx_folders(name)) {
      // Only the first blocks of the long folder: the rest decode alike.
      const size_t blocks = std::min<size_t>(f.blocks.size(), 3);
      for (size_t k = 0; k < blocks; ++k) {
        const auto& real = f.blocks[k].data;
        std::vector<std::vector<uint8_t>> variants;
        for (size_t cut : {size_t{0}, size_t{1}, size_t{2}, real.size() / 2, real.size() - 1})
          variants.emplace_back(real.begin(), real.begin() + static_cast<std::ptrdiff_t>(std::min(cut, real.size())));
        for (int flips = 0; flips < 40; ++flips) {
          auto v = real;
          v[rng() % v.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
          variants.push_back(std::move(v));
        }
        // The damaged block and the two after it.
        const size_t upto = std::min(f.blocks.size(), k + 3);
        size_t want = 0;
        for (size_t j = 0; j < upto; ++j) want += f.blocks[j].uncompressed;
        for (const auto& v : variants) {
          std::vector<std::vector<uint8_t>> inputs;
          for (const auto& b : f.blocks) inputs.push_back(b.data);
          inputs[k] = v;
          Decoded d = decode_folder(f, &inputs, upto);
          ++cases;
          if (d.rc != kOk) {
            EXPECT_EQ(d.rc, kCorruptData) << name << " block " << k;
            EXPECT_GE(d.failed_block, k) << name << " block " << k;
            ++failures;
          } else {
            EXPECT_EQ(d.out.size(), want) << name << " block " << k;
          }
        }
      }
    }
  }
  EXPECT_GT(cases, 0);
  EXPECT_GT(failures, cases / 4);
}

// A failure is final: later blocks are not decoded from a broken state.
TEST(LzxCore, AFailureIsFinal) {
  auto folders = lzx_folders("cab/cabextract/large-files-cab.cab");
  ASSERT_FALSE(folders.empty());
  const auto& f = folders[0];
  ASSERT_GE(f.blocks.size(), 3u);
  Decoder dec;
  ASSERT_EQ(dec.init(f.window_bits()), kOk);
  std::vector<uint8_t> window(dec.window_size()), out(kFrameSize);
  uint32_t pos = 0;
  const auto& b0 = f.blocks[0];
  ASSERT_EQ(dec.decode_block(b0.data.data(), 1, window.data(), &pos, b0.uncompressed, out.data()), kCorruptData);
  EXPECT_EQ(pos, 0u);
  ASSERT_EQ(dec.decode_block(b0.data.data(), static_cast<uint32_t>(b0.data.size()), window.data(), &pos,
                             b0.uncompressed, out.data()),
            kCorruptData);
  EXPECT_EQ(pos, 0u);
  // A fresh init starts the stream again.
  ASSERT_EQ(dec.init(f.window_bits()), kOk);
  ASSERT_EQ(dec.decode_block(b0.data.data(), static_cast<uint32_t>(b0.data.size()), window.data(), &pos,
                             b0.uncompressed, out.data()),
            kOk);
  EXPECT_EQ(pos, b0.uncompressed);
}

// Asking a frame for fewer bytes than it holds: either the bytes it asks
// for (a prefix of the real ones) or an error when a match would cross
// the end; never more.
TEST(LzxCore, ShortAmountsGiveAPrefixOrFail) {
  auto folders = lzx_folders("cab/cabextract/mixed.cab");
  ASSERT_FALSE(folders.empty());
  const auto& f = folders[0];
  Decoded good = decode_folder(f);
  ASSERT_EQ(good.rc, kOk);
  const auto& b = f.blocks.at(0);
  int prefixes = 0, overruns = 0;
  for (uint32_t amount = 1; amount < b.uncompressed; ++amount) {
    Decoder dec;
    ASSERT_EQ(dec.init(f.window_bits()), kOk);
    std::vector<uint8_t> window(dec.window_size()), out(kFrameSize, 0xAA);
    uint32_t pos = 0;
    int32_t r =
        dec.decode_block(b.data.data(), static_cast<uint32_t>(b.data.size()), window.data(), &pos, amount, out.data());
    if (r == kOk) {
      ASSERT_EQ(pos, amount);
      EXPECT_TRUE(std::equal(out.begin(), out.begin() + amount, good.out.begin())) << amount;
      EXPECT_EQ(out[amount], 0xAA) << amount;
      ++prefixes;
    } else {
      EXPECT_EQ(r, kCorruptData);
      EXPECT_EQ(out[amount], 0xAA) << amount;
      ++overruns;
    }
  }
  EXPECT_GT(prefixes, 0);
  EXPECT_GT(overruns, 0);
}

}  // namespace

namespace {

// Streams put together bit by bit, for the framing around the blocks:
// 16-bit little-endian words filled from their top bit.  Verbatim blocks
// here hold literals only, with every literal's code 8 bits long, so that
// a literal's code is the byte itself.
class Stream {
 public:
  void put(uint32_t v, unsigned n) {
    for (unsigned i = n; i-- > 0;) {
      word_ = static_cast<uint16_t>(word_ << 1 | ((v >> i) & 1));
      if (++bits_ == 16) {
        bytes_.push_back(static_cast<uint8_t>(word_));
        bytes_.push_back(static_cast<uint8_t>(word_ >> 8));
        word_ = 0;
        bits_ = 0;
      }
    }
  }
  // To the next word: 1 to 16 bits.
  void align() { put(0, 16 - bits_); }
  void raw(const std::vector<uint8_t>& b) {
    EXPECT_EQ(bits_, 0u);
    bytes_.insert(bytes_.end(), b.begin(), b.end());
  }
  void u32(uint32_t v) { raw({uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}); }
  // Ends a frame: the rest of the word is padding.
  std::vector<uint8_t> take() {
    if (bits_) put(0, 16 - bits_);
    return std::move(bytes_);
  }

  void no_e8() { put(0, 1); }
  void uncompressed(const std::vector<uint8_t>& b, bool pad = true) {
    put(Decoder::kUncompressed, 3);
    put(static_cast<uint32_t>(b.size()), 24);
    align();
    u32(1), u32(1), u32(1);
    raw(b);
    if (pad && (b.size() & 1)) raw({0});
  }
  // A verbatim block header and its trees; `first` says whether the
  // literals' lengths go from 0 to 8 (the first tree) or stay 8.
  void verbatim(uint32_t size, unsigned main_symbols, bool first) {
    put(Decoder::kVerbatim, 3);
    put(size, 24);
    // Pretree: symbols 0 (no change, code 0) and 9 (code 1, 0 -> 8).
    auto pretree = [&] {
      for (unsigned s = 0; s < kPretreeSymbols; ++s) put(s == 0 || s == 9 ? 1 : 0, 4);
    };
    pretree();
    for (unsigned s = 0; s < kLiterals; ++s) put(first ? 1 : 0, 1);
    pretree();
    for (unsigned s = kLiterals; s < main_symbols; ++s) put(0, 1);
    pretree();
    for (unsigned s = 0; s < kLengthSymbols; ++s) put(0, 1);
  }
  void literals(const std::vector<uint8_t>& b) {
    for (uint8_t c : b) put(c, 8);
  }

 private:
  std::vector<uint8_t> bytes_;
  uint16_t word_ = 0;
  unsigned bits_ = 0;
};

std::vector<uint8_t> text(size_t n, char from) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(from + i % 26);
  return v;
}

struct Frame {
  std::vector<uint8_t> data;
  uint32_t amount;
};

int32_t decode_frames(const std::vector<Frame>& frames, uint32_t bits, std::vector<uint8_t>* out) {
  Decoder dec;
  EXPECT_EQ(dec.init(bits), kOk);
  std::vector<uint8_t> window(dec.window_size()), frame(kFrameSize);
  uint32_t pos = 0;
  for (const auto& f : frames) {
    const std::vector<uint8_t> in = f.data;  // of its own size, as above
    int32_t r =
        dec.decode_block(in.data(), static_cast<uint32_t>(in.size()), window.data(), &pos, f.amount, frame.data());
    if (r != kOk) return r;
    out->insert(out->end(), frame.begin(), frame.begin() + f.amount);
  }
  return kOk;
}

// An uncompressed block after a verbatim one in the same frame: its bytes
// start at the word after the verbatim block's bits, however far into the
// frame's data that is and however little data follows.
TEST(LzxCore, UncompressedBlockLateInAFrame) {
  const auto lits = text(60, 'a');
  for (size_t tail : {size_t{1}, size_t{10}, size_t{11}, size_t{200}}) {
    const auto stored = text(tail, 'A');
    Stream s;
    s.no_e8();
    s.verbatim(static_cast<uint32_t>(lits.size()), kLiterals + 8 * 30, true);
    s.literals(lits);
    s.uncompressed(stored);
    std::vector<uint8_t> out;
    const uint32_t amount = static_cast<uint32_t>(lits.size() + stored.size());
    ASSERT_EQ(decode_frames({{s.take(), amount}}, 15, &out), kOk) << tail;
    auto want = lits;
    want.insert(want.end(), stored.begin(), stored.end());
    EXPECT_EQ(out, want) << tail;
  }
}

// Uncompressed blocks: the 1 to 16 bits of alignment, the pad byte of an
// odd size (in the same data, or first in the next frame's when the data
// end with the block), blocks running over frames, and a verbatim block
// whose tree is sent as changes against the previous one.
TEST(LzxCore, BlocksAcrossFrames) {
  const auto a = text(7, 'a'), b = text(9, 'k'), c = text(5, 'p');
  // Frame 1: a (odd, pad present), then the first 4 bytes of b.
  Stream s1;
  s1.no_e8();  // 1 bit: the header then needs 5 bits of alignment
  s1.uncompressed(a);
  s1.put(Decoder::kUncompressed, 3);
  s1.put(static_cast<uint32_t>(b.size()), 24);
  s1.align();  // the header's 27 bits: 5 to the word
  s1.u32(1), s1.u32(1), s1.u32(1);
  s1.raw({b.begin(), b.begin() + 4});
  // Frame 2: the other 5 bytes of b with no pad in this frame's data...
  Stream s2;
  s2.raw({b.begin() + 4, b.end()});
  // Frame 3: ... so the pad starts it, and the bits are one byte on; then
  // c, stored, and a verbatim block.
  Stream s3;
  s3.raw({0});
  s3.uncompressed(c);
  const auto lits = text(40, 'A');
  s3.verbatim(static_cast<uint32_t>(lits.size()), kLiterals + 8 * 30, true);
  s3.literals(lits);
  // Frame 4: a second verbatim block whose trees change nothing.
  const auto more = text(30, 'a');
  Stream s4;
  s4.verbatim(static_cast<uint32_t>(more.size()), kLiterals + 8 * 30, false);
  s4.literals(more);

  // Frame 5: c again, odd, its pad the last byte of the frame's data;
  // frame 6 starts with its own block.
  Stream s5;
  s5.uncompressed(c);
  Stream s6;
  s6.verbatim(static_cast<uint32_t>(more.size()), kLiterals + 8 * 30, false);
  s6.literals(more);

  std::vector<Frame> frames = {{s1.take(), 11}, {s2.take(), 5}, {s3.take(), 45},
                               {s4.take(), 30}, {s5.take(), 5}, {s6.take(), 30}};
  std::vector<uint8_t> out;
  ASSERT_EQ(decode_frames(frames, 15, &out), kOk);
  std::vector<uint8_t> want = a;
  want.insert(want.end(), b.begin(), b.end());
  want.insert(want.end(), c.begin(), c.end());
  want.insert(want.end(), lits.begin(), lits.end());
  want.insert(want.end(), more.begin(), more.end());
  want.insert(want.end(), c.begin(), c.end());
  want.insert(want.end(), more.begin(), more.end());
  EXPECT_EQ(out, want);

  // Without the pad where it belongs the stream falls apart.
  auto no_pad = frames;
  no_pad[2].data.erase(no_pad[2].data.begin());
  out.clear();
  EXPECT_EQ(decode_frames(no_pad, 15, &out), kCorruptData);
}

}  // namespace

namespace {

void put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  for (int k = 0; k < 4; ++k) v[at + k] = static_cast<uint8_t>(x >> (8 * k));
}

// E8 translation undone on the output: an E8 byte followed by an absolute
// target a with -(its position) <= a < the translation size gets the
// relative value back (a - position, or a + size when a is negative); the
// four bytes after an E8 are never an E8 themselves; the last ten bytes of
// a frame and frames of ten bytes or fewer stay as they are.  The window
// keeps the bytes as sent.
TEST(LzxCore, E8TranslationIsUndoneOnTheOutput) {
  constexpr uint32_t kSize = 1000;
  std::vector<uint8_t> f1(64, 0x11), f2(64, 0x22), f3(11, 0x33);
  auto call = [](std::vector<uint8_t>& v, size_t at, uint32_t target) {
    v[at] = 0xE8;
    put32(v, at + 1, target);
  };
  call(f1, 3, 500);                                                              // 500 - 3
  call(f1, 10, static_cast<uint32_t>(-5));                                       // -5 + 1000
  call(f1, 20, static_cast<uint32_t>(-30));                                      // below -20: kept
  call(f1, 30, kSize);                                                           // not below the size: kept
  f1[40] = 0xE8, f1[41] = 0xE8, f1[42] = 5, f1[43] = 0, f1[44] = 0, f1[45] = 0;  // 0x5E8: kept; 41 skipped
  call(f1, 48, 300);                                                             // 300 - 48
  call(f1, 54, 200);                                                             // in the last ten bytes: kept
  call(f2, 0, static_cast<uint32_t>(-64));                                       // position 64: -64 + 1000
  call(f2, 53, 200);  // position 117, the last translated byte: 200 - 117
  call(f3, 0, 500);   // frame of 11 bytes, position 128: 500 - 128

  std::vector<uint8_t> all = f1;
  all.insert(all.end(), f2.begin(), f2.end());
  all.insert(all.end(), f3.begin(), f3.end());
  Stream s1;
  s1.put(1, 1);
  s1.put(0, 16);
  s1.put(kSize, 16);
  s1.put(Decoder::kUncompressed, 3);
  s1.put(static_cast<uint32_t>(all.size()), 24);
  s1.align();
  s1.u32(1), s1.u32(1), s1.u32(1);
  s1.raw(f1);
  Stream s2, s3;
  s2.raw(f2);
  s3.raw(f3);
  s3.raw({0});  // 139 bytes: the pad

  auto want = all;
  put32(want, 3 + 1, 497);
  put32(want, 10 + 1, 995);
  put32(want, 48 + 1, 252);
  put32(want, 64 + 0 + 1, 936);
  put32(want, 64 + 53 + 1, 83);
  put32(want, 128 + 0 + 1, 372);

  Decoder dec;
  ASSERT_EQ(dec.init(15), kOk);
  std::vector<uint8_t> window(dec.window_size()), frame(kFrameSize), out;
  uint32_t pos = 0;
  for (auto [data, amount] : {std::pair{s1.take(), 64u}, std::pair{s2.take(), 64u}, std::pair{s3.take(), 11u}}) {
    ASSERT_EQ(
        dec.decode_block(data.data(), static_cast<uint32_t>(data.size()), window.data(), &pos, amount, frame.data()),
        kOk);
    out.insert(out.end(), frame.begin(), frame.begin() + amount);
  }
  EXPECT_TRUE(dec.translating());
  EXPECT_EQ(dec.translation_size(), kSize);
  EXPECT_EQ(out, want);
  EXPECT_TRUE(std::equal(all.begin(), all.end(), window.begin()));

  // A frame of ten bytes is left alone.
  Stream short_frame;
  short_frame.put(1, 1);
  short_frame.put(0, 16);
  short_frame.put(kSize, 16);
  std::vector<uint8_t> ten(10, 0);
  call(ten, 0, 500);
  short_frame.uncompressed(ten);
  Decoder dec2;
  ASSERT_EQ(dec2.init(15), kOk);
  pos = 0;
  auto data = short_frame.take();
  ASSERT_EQ(dec2.decode_block(data.data(), static_cast<uint32_t>(data.size()), window.data(), &pos, 10, frame.data()),
            kOk);
  EXPECT_TRUE(std::equal(ten.begin(), ten.end(), frame.begin()));
}

}  // namespace

namespace {

// Coded blocks with matches, against the copy of one byte at a time that
// a match stands for.  The trees are fixed: literals take 9 bits, the
// match symbols of slots 0 to 15 take 8 (offsets up to 253), length
// symbols 7 or 8 bits, but those of the longest matches (249 to 257) 9 to
// 16, so that a symbol may take 24 bits before its offset; the aligned
// tree gives every value 3 bits, so an aligned-offset block sends the
// same bits as a verbatim one.
class MatchCoder {
 public:
  static constexpr uint32_t kBits = 15;
  static constexpr unsigned kMainSymbols = kLiterals + 8 * 30;
  static constexpr unsigned kSlots = 16;

  MatchCoder() : main_(kMainSymbols, 0), length_(kLengthSymbols, 0) {
    for (unsigned s = 0; s < kLiterals; ++s) main_[s] = 9;
    for (unsigned s = kLiterals; s < kLiterals + 8 * kSlots; ++s) main_[s] = 8;
    for (unsigned s = 0; s < kLengthSymbols; ++s) length_[s] = s < 15 ? 7 : s < 240 ? 8 : std::min(s - 231, 16u);
    main_codes_ = canonical(main_);
    length_codes_ = canonical(length_);
  }

  // A block header with its trees, sent as changes against the lengths of
  // the stream's previous trees (all 0 at first).
  void block(uint32_t type, uint32_t size) {
    s_.put(type, 3);
    s_.put(size, 24);
    if (type == Decoder::kAligned)
      for (unsigned k = 0; k < kAlignedSymbols; ++k) s_.put(3, 3);
    tree(sent_main_, main_, 0, kLiterals);
    tree(sent_main_, main_, kLiterals, kMainSymbols);
    tree(sent_length_, length_, 0, kLengthSymbols);
  }
  void literal(uint8_t c) { code(main_codes_, main_, c); }
  // A match by slot (0 to 2: a repeated offset) and the offset it gives.
  void match(unsigned slot, uint32_t offset, uint32_t length) {
    const uint32_t header = std::min<uint32_t>(length - kMinMatch, 7);
    code(main_codes_, main_, kLiterals + slot * 8 + header);
    if (header == 7) code(length_codes_, length_, length - kMinMatch - 7);
    if (slot >= 3) {
      const uint32_t extra = Decoder::position_extra(slot);
      s_.put(offset + 2 - Decoder::position_base(slot), extra);
    }
  }
  // The slot that sends a new offset of 1 to 253.
  static unsigned slot_of(uint32_t offset) {
    unsigned slot = 3;
    while (Decoder::position_base(slot + 1) <= offset + 2) ++slot;
    return slot;
  }
  Stream& stream() { return s_; }

 private:
  static std::vector<uint32_t> canonical(const std::vector<uint8_t>& lengths) {
    std::vector<uint32_t> codes(lengths.size());
    uint32_t next = 0;
    for (unsigned len = 1; len <= kMaxCodeLength; ++len, next <<= 1)
      for (size_t s = 0; s < lengths.size(); ++s)
        if (lengths[s] == len) codes[s] = next++;
    return codes;
  }
  void code(const std::vector<uint32_t>& codes, const std::vector<uint8_t>& lengths, unsigned s) {
    s_.put(codes[s], lengths[s]);
  }
  // A pretree of every symbol: 0 to 11 in 4 bits, 12 to 19 in 5 (code
  // z + 12), so that each length goes as one symbol of its change.
  void tree(std::vector<uint8_t>& sent, const std::vector<uint8_t>& lengths, unsigned first, unsigned last) {
    if (sent.size() < lengths.size()) sent.resize(lengths.size(), 0);
    for (unsigned z = 0; z < kPretreeSymbols; ++z) s_.put(z < 12 ? 4 : 5, 4);
    for (unsigned x = first; x < last; ++x) {
      const unsigned z = (sent[x] + 17 - lengths[x]) % 17;
      if (z < 12) s_.put(z, 4);
      else s_.put(z + 12, 5);
      sent[x] = lengths[x];
    }
  }

  Stream s_;
  std::vector<uint8_t> main_, length_, sent_main_, sent_length_;
  std::vector<uint32_t> main_codes_, length_codes_;
};

// Random streams of literals and matches through a 32 KiB window three
// times over, in frames of 1 to 3000 bytes (so that many symbols lie near
// the end of a frame's data, where the hot loop hands over): distances of
// 1 to 20 (overlapping copies at every alignment of target and source) and
// up to 253, repeated offsets, matches whose source wraps the window's
// end, blocks of both kinds running over frames.  Every byte must be the
// one a copy of one byte at a time leaves.
TEST(LzxCore, MatchesAsOneByteAtATime) {
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    std::mt19937 rng(seed);
    auto below = [&rng](uint32_t n) {
      return static_cast<uint32_t>(rng() % n);
    };
    constexpr uint32_t kWindow = 1u << MatchCoder::kBits;
    const uint32_t total = 3 * kWindow + 1 + below(kWindow);
    std::vector<uint8_t> want;
    std::vector<Frame> frames;
    MatchCoder c;
    c.stream().no_e8();
    uint32_t r[3] = {1, 1, 1};
    // A frame may not run over the window's end.
    auto frame_size = [&] {
      return std::min(1 + below(3000), kWindow - static_cast<uint32_t>(want.size()) % kWindow);
    };
    uint32_t block_left = 0, frame_left = frame_size(), frame_amount = frame_left;
    uint32_t matches = 0, wrapping = 0;
    while (want.size() < total) {
      if (block_left == 0) {
        block_left = std::min<uint32_t>(total - static_cast<uint32_t>(want.size()), 1 + below(kWindow));
        c.block(below(2) ? Decoder::kAligned : Decoder::kVerbatim, block_left);
      }
      const uint32_t room = std::min(block_left, frame_left);
      const auto history = static_cast<uint32_t>(std::min<size_t>(want.size(), 1u << MatchCoder::kBits));
      uint32_t produced = 1;
      if (history == 0 || room < kMinMatch || below(4) == 0) {
        const auto lit = static_cast<uint8_t>(below(256));
        c.literal(lit);
        want.push_back(lit);
      } else {
        const uint32_t longest = std::min<uint32_t>(room, 257);
        produced = below(4) == 0 && longest > 249 ? 249 + below(longest - 249 + 1)
                                                  : kMinMatch + below(std::min(longest, below(2) ? 20u : 257u) - 1);
        unsigned slot = below(3);
        if (r[slot] > history || below(2)) {
          const uint32_t limit = std::min<uint32_t>(history, below(2) ? 20 : 253);
          const uint32_t offset = 1 + below(limit);
          slot = MatchCoder::slot_of(offset);
          r[2] = r[1], r[1] = r[0], r[0] = offset;
        } else {
          std::swap(r[slot], r[0]);
        }
        const uint32_t offset = r[0];
        c.match(slot, offset, produced);
        if (offset > static_cast<uint32_t>(want.size()) % kWindow) ++wrapping;
        ++matches;
        for (uint32_t k = 0; k < produced; ++k) want.push_back(want[want.size() - offset]);
      }
      block_left -= produced;
      frame_left -= produced;
      if (frame_left == 0 || want.size() == total) {
        frames.push_back({c.stream().take(), frame_amount - frame_left});
        frame_left = frame_amount = frame_size();
      }
    }
    std::vector<uint8_t> out;
    ASSERT_EQ(decode_frames(frames, MatchCoder::kBits, &out), kOk) << seed;
    EXPECT_EQ(out, want) << seed;
    EXPECT_GT(matches, 1000u) << seed;
    EXPECT_GT(wrapping, 0u) << seed;
  }
}

// A match that runs past its block's end, or past its frame's end, is
// refused, whether more data follow it (the hot loop reads it) or the data
// end with it (the checked reader does); one that ends on the boundary is
// whole.
TEST(LzxCore, AMatchMayNotCrossTheEndOfItsBlockOrFrame) {
  enum Boundary { kBlockEnd, kFrameEndMoreData, kFrameEndDataEnd };
  for (Boundary at : {kBlockEnd, kFrameEndMoreData, kFrameEndDataEnd}) {
    for (uint32_t over : {0u, 1u, 5u}) {
      MatchCoder c;
      c.stream().no_e8();
      // Forty literals, then a match of 20 from 10 back that the block (or
      // the frame) ends `over` bytes before its end.
      const uint32_t size = 40 + 20 - over;
      c.block(Decoder::kVerbatim, at == kBlockEnd ? size : 1000);
      std::vector<uint8_t> want;
      for (uint32_t k = 0; k < 40; ++k) {
        want.push_back(static_cast<uint8_t>('a' + k % 26));
        c.literal(want.back());
      }
      c.match(MatchCoder::slot_of(10), 10, 20);
      for (uint32_t k = 0; k < 20 - over; ++k) want.push_back(want[want.size() - 10]);
      if (at == kBlockEnd) c.block(Decoder::kVerbatim, 100);
      uint32_t amount = size;
      if (at != kFrameEndDataEnd) {
        for (uint32_t k = 0; k < 100; ++k) c.literal('z');
        if (at == kBlockEnd) {
          amount += 100;
          want.insert(want.end(), 100, 'z');
        }
      }
      std::vector<uint8_t> out;
      const int32_t rc = decode_frames({{c.stream().take(), amount}}, MatchCoder::kBits, &out);
      if (over == 0) {
        ASSERT_EQ(rc, kOk) << at;
        EXPECT_EQ(out, want) << at;
      } else {
        EXPECT_EQ(rc, kCorruptData) << at << " " << over;
      }
    }
  }
}

}  // namespace
