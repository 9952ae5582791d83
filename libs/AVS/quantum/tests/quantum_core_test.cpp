// The Quantum decoder core on the corpus's Quantum cabinets and on hostile input.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "vxtest/cab_walk.h"
#include "vx/quantum_core.h"
#include "vxtest/corpus.h"

namespace {

using namespace vx::quantum;

const char* const kCabinets[] = {"cab/cabextract/mixed.cab", "cab/libmspack/mszip_lzx_qtm.cab"};

// Decodes a whole folder block by block, as the cabinet reader drives it.
int32_t decode_folder(const vxtest::cab::Folder& f, std::vector<uint8_t>* out) {
  Decoder dec;
  int32_t r = dec.init(f.window_bits());
  if (r != kOk) return r;
  std::vector<uint8_t> window(dec.window_size());
  uint32_t pos = 0;
  for (const auto& b : f.blocks) {
    uint32_t before = pos % dec.window_size();
    r = dec.decode_block(b.data.data(), static_cast<uint32_t>(b.data.size()), window.data(), &pos, b.uncompressed);
    if (r != kOk) return r;
    EXPECT_EQ(pos, before + b.uncompressed);
    out->insert(out->end(), window.begin() + before, window.begin() + pos);
  }
  return kOk;
}

TEST(QuantumCore, CorpusFoldersMatchTheirMd5s) {
  int checked = 0;
  for (const char* cab : kCabinets) {
    auto data = vxtest::cab::slurp(vxtest::corpus_dir().string() + "/" + cab);
    ASSERT_FALSE(data.empty()) << cab;
    std::vector<vxtest::cab::Folder> folders;
    ASSERT_TRUE(vxtest::cab::folders_of_method(data, 2, &folders)) << cab;
    ASSERT_FALSE(folders.empty()) << cab;
    auto want = vxtest::cab::expected(vxtest::corpus_dir().string(), cab);
    for (const auto& f : folders) {
      std::vector<uint8_t> out;
      ASSERT_EQ(decode_folder(f, &out), kOk) << cab;
      for (const auto& fl : f.files) {
        auto it = want.find(fl.name);
        ASSERT_NE(it, want.end()) << cab << " " << fl.name;
        ASSERT_LE(static_cast<uint64_t>(fl.offset) + fl.size, out.size());
        EXPECT_EQ(fl.size, it->second.first);
        EXPECT_EQ(vxtest::cab::md5_hex(out.data() + fl.offset, fl.size), it->second.second) << cab << " " << fl.name;
        ++checked;
      }
    }
  }
  EXPECT_EQ(checked, 2);
}

TEST(QuantumCore, WindowBitsOutsideTenToTwentyOneAreRefused) {
  struct Case {
    uint32_t bits;
    int32_t rc;
  } cases[] = {{0, kBadArgument}, {9, kBadArgument}, {10, kOk}, {21, kOk}, {22, kBadArgument}, {99, kBadArgument}};
  for (const auto& c : cases) {
    Decoder dec;
    EXPECT_EQ(dec.init(c.bits), c.rc) << c.bits;
    if (c.rc == kOk) {
      EXPECT_EQ(dec.window_size(), 1u << c.bits);
      EXPECT_EQ(dec.model(Decoder::kPosLong).n, 2 * c.bits);
      EXPECT_EQ(dec.model(Decoder::kPos3).n, std::min(2 * c.bits, 24u));
    }
  }
}

TEST(QuantumCore, SlotTables) {
  Decoder dec;
  ASSERT_EQ(dec.init(21), kOk);
  const uint32_t pos[] = {0, 1, 2, 3, 4, 6, 8, 12, 16, 24};
  for (unsigned i = 0; i < 10; ++i) EXPECT_EQ(dec.position_base(i), pos[i]) << i;
  EXPECT_EQ(dec.position_base(41) + (1u << dec.position_extra(41)), 1u << 21);  // the window's full reach
  const uint32_t len[] = {0, 1, 2, 3, 4, 5, 6, 8, 10, 12, 14, 18, 22, 26, 30, 38};
  for (unsigned i = 0; i < 16; ++i) EXPECT_EQ(dec.length_base(i), len[i]) << i;
  EXPECT_EQ(dec.length_base(25), 222u);
  EXPECT_EQ(dec.length_base(26), 254u);
  EXPECT_EQ(dec.length_extra(26), 0u);
}

// A 64-symbol model: halved the first three times its total passes 3800,
// rebuilt sorted by frequency the fourth time.
TEST(QuantumCore, ModelHalvesThreeTimesThenRebuildsSorted) {
  Model md{};
  md.init(64, 64);
  EXPECT_EQ(md.m[0].cumfreq, 64);
  EXPECT_EQ(md.index[64], 0);
  EXPECT_EQ(md.index[0], 0xFFFF);
  int crossings = 0;
  std::mt19937 rng(7);
  while (crossings < 4) {
    uint32_t before = md.halvings_left;
    // Favour the last symbols so the rebuild has to reorder them.
    uint32_t sym = 64 + 63 - rng() % 8;
    uint32_t i = md.index[sym];
    ASSERT_LT(i, 64u);
    md.update(i + 1);
    for (uint32_t j = 0; j < md.n; ++j) ASSERT_GT(md.m[j].cumfreq, md.m[j + 1].cumfreq) << j;
    ASSERT_EQ(md.m[md.n].cumfreq, 0);
    ASSERT_LE(md.m[0].cumfreq, 3808);
    if (md.halvings_left != before) {
      ++crossings;
      EXPECT_EQ(md.halvings_left, crossings < 4 ? 4 - crossings : 50) << crossings;
      EXPECT_LE(md.m[0].cumfreq, 3800 / 2 + 64);
    }
  }
  // After the rebuild the most frequent symbols lead, in non-increasing order.
  for (uint32_t j = 0; j + 1 < md.n; ++j)
    EXPECT_GE(md.m[j].cumfreq - md.m[j + 1].cumfreq, md.m[j + 1].cumfreq - md.m[j + 2].cumfreq) << j;
  EXPECT_GE(md.m[0].symbol, 64 + 56);
  for (uint32_t j = 0; j < md.n; ++j) EXPECT_EQ(md.index[md.m[j].symbol], j);
}

TEST(QuantumCore, BlockMustFitTheWindow) {
  Decoder dec;
  ASSERT_EQ(dec.init(10), kOk);
  std::vector<uint8_t> window(1024), in(100, 0);
  uint32_t pos = 0;
  EXPECT_EQ(dec.decode_block(in.data(), 100, window.data(), &pos, 32768), kUnknownMethod);
  EXPECT_EQ(pos, 0u);
  pos = 1000;
  EXPECT_EQ(dec.decode_block(in.data(), 100, window.data(), &pos, 25), kUnknownMethod);
  EXPECT_EQ(pos, 1000u);
}

// Shortened or garbage blocks: either a whole block or an error that leaves
// the window position where it was; never an overrun (the sanitizers watch).
TEST(QuantumCore, HostileBlocksFailCleanly) {
  auto data = vxtest::cab::slurp(vxtest::corpus_dir().string() + "/" + kCabinets[0]);
  std::vector<vxtest::cab::Folder> folders;
  ASSERT_TRUE(vxtest::cab::folders_of_method(data, 2, &folders));
  ASSERT_FALSE(folders.empty());
  const auto& real = folders[0].blocks.at(0);
  std::vector<uint8_t> expect;
  ASSERT_EQ(decode_folder(folders[0], &expect), kOk);
  std::mt19937 rng(11);
  struct Case {
    std::string name;
    std::vector<uint8_t> in;
    uint32_t bits, amount;
  };
  std::vector<Case> cases;
  for (size_t cut : {size_t{1}, size_t{2}, real.data.size() / 2, real.data.size() - 1})
    cases.push_back({"cut " + std::to_string(cut),
                     {real.data.begin(), real.data.begin() + static_cast<long>(cut)},
                     folders[0].window_bits(),
                     real.uncompressed});
  for (uint32_t bits : {10u, 15u, 21u}) {
    std::vector<uint8_t> g(kInputMax);
    for (auto& b : g) b = static_cast<uint8_t>(rng());
    cases.push_back({"random " + std::to_string(bits), g, bits, bits == 10 ? 1024 : kOutputMax});
    cases.push_back(
        {"ones " + std::to_string(bits), std::vector<uint8_t>(kInputMax, 0xFF), bits, bits == 10 ? 1000 : kOutputMax});
    cases.push_back(
        {"zeros " + std::to_string(bits), std::vector<uint8_t>(3, 0), bits, bits == 10 ? 1000 : kOutputMax});
  }
  int failures = 0;
  for (const auto& c : cases) {
    Decoder dec;
    ASSERT_EQ(dec.init(c.bits), kOk);
    std::vector<uint8_t> window(dec.window_size());
    uint32_t pos = 0;
    int32_t r = dec.decode_block(c.in.data(), static_cast<uint32_t>(c.in.size()), window.data(), &pos, c.amount);
    if (r == kOk) {
      EXPECT_EQ(pos, c.amount) << c.name;
    } else {
      EXPECT_EQ(r, kUnknownMethod) << c.name;
      EXPECT_EQ(pos, 0u) << c.name;
      ++failures;
    }
  }
  EXPECT_GT(failures, 0);
  // A block asked for fewer bytes than it holds stops at a match that would
  // overrun, or decodes a prefix of the real bytes.
  int overruns = 0;
  for (uint32_t amount = 1; amount < real.uncompressed; ++amount) {
    Decoder dec;
    ASSERT_EQ(dec.init(folders[0].window_bits()), kOk);
    std::vector<uint8_t> window(dec.window_size());
    uint32_t pos = 0;
    int32_t r =
        dec.decode_block(real.data.data(), static_cast<uint32_t>(real.data.size()), window.data(), &pos, amount);
    if (r == kOk) {
      ASSERT_EQ(pos, amount);
      EXPECT_TRUE(std::equal(window.begin(), window.begin() + amount, expect.begin())) << amount;
    } else {
      EXPECT_EQ(r, kUnknownMethod);
      ++overruns;
    }
  }
  EXPECT_GT(overruns, 0);
}

}  // namespace

namespace {

// With a 32 KiB window, 32 KiB blocks fill it exactly; the next block
// starts again at position 0 with the models carried over.
TEST(QuantumCore, FullBlocksWrapToTheWindowStart) {
  Decoder dec;
  ASSERT_EQ(dec.init(15), kOk);
  std::vector<uint8_t> window(dec.window_size()), in(kInputMax, 0xFF);
  uint32_t pos = 0;
  ASSERT_EQ(dec.decode_block(in.data(), kInputMax, window.data(), &pos, kOutputMax), kOk);
  EXPECT_EQ(pos, 32768u);
  auto first = window;
  std::fill(window.begin(), window.end(), 0xAA);  // the second block must rewrite all of it
  ASSERT_EQ(dec.decode_block(in.data(), kInputMax, window.data(), &pos, kOutputMax), kOk);
  EXPECT_EQ(pos, 32768u);
  EXPECT_EQ(window, first);  // this input decodes to the same run both times
}

// The reader may fetch up to the largest block's last byte, and a little
// zero look-ahead past it, without failing; a block that needs more fails.
TEST(QuantumCore, BitReaderUsesTheWholeInputBuffer) {
  std::vector<uint8_t> in(kInputMax);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 7 + 1);
  BitReader br(in.data(), kInputMax);
  for (uint32_t i = 0; i + 1 < kInputMax; i += 2) {
    uint32_t want = static_cast<uint32_t>(in[i]) << 8 | in[i + 1];
    ASSERT_EQ(br.read(16), want) << i;
    ASSERT_FALSE(br.failed()) << i;
  }
  EXPECT_EQ(br.read(16), 0u);  // look-ahead past the buffer reads as 0
  EXPECT_FALSE(br.failed());
  for (int k = 0; k < 4 && !br.failed(); ++k) br.read(16);
  EXPECT_TRUE(br.failed());
  // Raw reads of any width up to 19 bits take the bits top first.
  const uint8_t two[] = {0xA5, 0x3C, 0xF0};
  BitReader r2(two, 3);
  EXPECT_EQ(r2.read(3), 0x5u);
  EXPECT_EQ(r2.read(19), (0xA53CF0u >> 2) & 0x7FFFF);
}

}  // namespace
