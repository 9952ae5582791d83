// Tests of the ARJ packer core: every method decodes back through the ARJ
// decoder, Debian's arj accepts its output, and failures of memory, input
// and output are reported.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "arj_single.h"
#include "vx/arj_decode.h"
#include "vx/arj_encode.h"
#include "vx/crc32.h"
#include "vxtest/corpus.h"
#include "vxtest/files.h"

namespace {

namespace fs = std::filesystem;
using vx::arj::encode_buffer;
using vx::arj::PackResult;
namespace codec = vx::codec;

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

std::vector<uint8_t> text_bytes(size_t n, uint32_t seed) {
  static const char* words[] = {"packer ", "window ", "hash ", "chain\n", "block ", "huffman ", "arj ", "lazy "};
  std::mt19937 rng(seed);
  std::vector<uint8_t> v;
  while (v.size() < n)
    for (const char* p = words[rng() % 8]; *p && v.size() < n; ++p) v.push_back(static_cast<uint8_t>(*p));
  return v;
}

// Text with copies from up to 16000 bytes back, runs and noise.
std::vector<uint8_t> mixed_bytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> v = text_bytes(n, seed);
  std::mt19937 rng(seed + 1);
  for (size_t i = 1000; i + 600 < n; i += 1237) {
    size_t len = 3 + rng() % 300;
    size_t dist = 1 + rng() % 16000;
    if (dist > i) continue;
    for (size_t k = 0; k < len; ++k) v[i + k] = v[i + k - dist];
  }
  for (size_t i = n / 3; i < n / 3 + 5000 && i < n; ++i) v[i] = 0x55;
  for (size_t i = n / 2; i < n / 2 + 3000 && i < n; ++i) v[i] = static_cast<uint8_t>(rng());
  return v;
}

std::vector<uint8_t> slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

std::vector<uint8_t> packed(int method, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out;
  PackResult r = encode_buffer(method, data.data(), data.size(), &out);
  EXPECT_EQ(r.rc, codec::kOk) << "method " << method;
  EXPECT_EQ(r.in_bytes, data.size());
  EXPECT_EQ(r.out_bytes, out.size());
  return out;
}

// Decodes `data.size()` bytes of `method` from `in` and compares.
void expect_decodes_to(int method, const std::vector<uint8_t>& in, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> back;
  vx::arj::Result r =
      vx::arj::decode_buffer(method, in.data(), in.size(), static_cast<uint32_t>(data.size()), data.size(), &back);
  EXPECT_EQ(r.rc, codec::kOk) << "method " << method;
  ASSERT_EQ(back.size(), data.size()) << "method " << method;
  EXPECT_TRUE(back == data) << "method " << method;
}

// ------------------------------------------------------------- edge cases

// Writes bits most significant first.
struct Bits {
  std::vector<uint8_t> bytes;
  uint32_t acc = 0;
  int count = 0;
  Bits& put(int n, uint32_t v) {
    for (int i = n - 1; i >= 0; --i) {
      acc = acc << 1 | ((v >> i) & 1);
      if (++count == 8) {
        bytes.push_back(static_cast<uint8_t>(acc));
        acc = 0;
        count = 0;
      }
    }
    return *this;
  }
};

TEST(ArjPack, EdgeCases) {
  const auto text = text_bytes(60000, 3);
  // An empty block: item count, character tree with a single code (tree
  // count 0 and code 0, character count 0 and code 0), position tree with a
  // single code (count 0, code 0); then the closing 7 zero bits, of which
  // the whole bytes are written.
  Bits empty_block;
  empty_block.put(16, 0).put(5, 0).put(5, 0).put(9, 0).put(9, 0).put(5, 0).put(5, 0).put(7, 0);
  struct Case {
    const char* name;
    int method;
    std::vector<uint8_t> in;
    std::vector<uint8_t> expect;
    bool exact;  // the output must equal `expect`; else it must decode back
  } cases[] = {
      {"method 0 writes nothing", 0, text, {}, true},
      {"method 5 writes nothing", 5, text, {}, true},
      {"method -1 writes nothing", -1, text, {}, true},
      {"empty input, method 1: one empty block", 1, {}, empty_block.bytes, true},
      {"empty input, method 3: one empty block", 3, {}, empty_block.bytes, true},
      {"empty input, method 4: nothing", 4, {}, {}, true},
      {"method 2 gives the output of method 1", 2, text, packed(1, text), true},
      {"one byte, method 1", 1, {'x'}, {}, false},
      {"two bytes, method 4", 4, {'x', 'y'}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> out{1, 2, 3};
    PackResult r = encode_buffer(c.method, c.in.data(), c.in.size(), &out);
    EXPECT_EQ(r.rc, codec::kOk);
    EXPECT_EQ(r.out_bytes, out.size());
    if (c.exact) {
      EXPECT_TRUE(out == c.expect) << out.size() << " bytes";
    } else {
      expect_decodes_to(c.method, out, c.in);
    }
  }
  EXPECT_EQ(empty_block.bytes.size(), 7u);
}

// X, a filler of `gap` zero bytes, then X again or a different block Y of
// the same size.
std::vector<uint8_t> repeat_after(size_t gap, bool repeat) {
  auto x = random_bytes(400, 21);
  auto y = random_bytes(400, 22);
  std::vector<uint8_t> v = x;
  v.insert(v.end(), gap, 0);
  const auto& tail = repeat ? x : y;
  v.insert(v.end(), tail.begin(), tail.end());
  return v;
}

// Methods 1 to 3 reach 8192 bytes back, method 4 15800: a repeat beyond the
// reach costs as much as new data, one within it almost nothing.  (Right
// after a refill methods 1 to 3 hold only 8192 - 516 bytes behind the
// position, so the near cases stay below that.)
TEST(ArjPack, RepeatsFartherThanTheReachAreSentAsLiterals) {
  struct Case {
    int method;
    size_t gap;
    bool found;
  } cases[] = {
      {1, 7200, true},  {1, 8400, false}, {2, 8400, false}, {3, 7200, true},
      {3, 8400, false}, {4, 8400, true},  {4, 15200, true}, {4, 15600, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("method " + std::to_string(c.method) + " gap " + std::to_string(c.gap));
    auto same = repeat_after(c.gap, true);
    auto other = repeat_after(c.gap, false);
    auto p_same = packed(c.method, same);
    auto p_other = packed(c.method, other);
    expect_decodes_to(c.method, p_same, same);
    if (c.found) {
      EXPECT_LT(p_same.size() + 300, p_other.size());
    } else {
      EXPECT_GE(p_same.size() + 40, p_other.size());
    }
  }
}

// ------------------------------------------------------------ round trips

struct Sample {
  std::string name;
  std::vector<uint8_t> data;
};

std::vector<Sample> samples() {
  std::vector<uint8_t> periodic(70000);
  for (size_t i = 0; i < periodic.size(); ++i) periodic[i] = static_cast<uint8_t>(i % 251);
  std::vector<uint8_t> runs;
  std::mt19937 rng(5);
  while (runs.size() < 100000) runs.insert(runs.end(), 1 + rng() % 700, static_cast<uint8_t>(rng() % 3));
  return {
      {"text", text_bytes(200000, 1)},
      {"random", random_bytes(70000, 2)},
      {"zeros", std::vector<uint8_t>(300000, 0)},
      {"runs", runs},
      {"mixed", mixed_bytes(180000, 4)},
      {"periodic", periodic},
      {"three_bytes", {1, 2, 3}},
      {"window_edges", text_bytes(12288 * 2 + 517, 6)},
      {"fast_window_edge", mixed_bytes(30720 + 3, 7)},
      {"small_fast_input", text_bytes(16383, 8)},
  };
}

class ArjPackRoundTrip : public ::testing::TestWithParam<int> {};

TEST_P(ArjPackRoundTrip, DecodesBackToTheInput) {
  const int method = GetParam();
  for (const auto& s : samples()) {
    SCOPED_TRACE(s.name);
    auto p = packed(method, s.data);
    expect_decodes_to(method, p, s.data);
  }
}

TEST_P(ArjPackRoundTrip, RealFilesOfTheCorpus) {
  const int method = GetParam();
  for (const char* name : {"arj/Arj.store.arj", "cab/gen-1-stored.cab"}) {
    SCOPED_TRACE(name);
    auto data = slurp(vxtest::corpus_dir() / name);
    ASSERT_GT(data.size(), 10000u);
    auto p = packed(method, data);
    EXPECT_LT(p.size(), data.size());
    expect_decodes_to(method, p, data);
  }
}

INSTANTIATE_TEST_SUITE_P(Methods, ArjPackRoundTrip, ::testing::Values(1, 2, 3, 4),
                         [](const auto& info) { return "method" + std::to_string(info.param); });

// ------------------------------------------------------------ Debian's arj

std::string find_arj() {
  for (const char* d : {"/usr/bin/arj", "/bin/arj", "/usr/local/bin/arj"})
    if (fs::exists(d)) return d;
  return {};
}

using vxtest::TempDir;

// Runs `arj t` on a single-entry archive; true when arj accepts it.
bool arj_accepts(const std::string& arj, const fs::path& dir, const std::string& file, uint8_t method,
                 const std::vector<uint8_t>& packed, const std::vector<uint8_t>& data) {
  auto a = arjsingle::archive("entry.bin", method, packed, static_cast<uint32_t>(data.size()),
                              vx::crc::crc32(0, data.data(), data.size()));
  std::ofstream(dir / file, std::ios::binary)
      .write(reinterpret_cast<const char*>(a.data()), static_cast<std::streamsize>(a.size()));
  std::string cmd = "cd '" + dir.string() + "' && '" + arj + "' t -y " + file + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

TEST(ArjPack, DebianArjTestsThePackedEntries) {
  std::string arj = find_arj();
  if (arj.empty()) GTEST_SKIP() << "arj is not installed";
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  auto real = slurp(vxtest::corpus_dir() / "arj/Arj.store.arj");
  std::vector<Sample> inputs = {{"text", text_bytes(150000, 11)},
                                {"mixed", mixed_bytes(120000, 12)},
                                {"random", random_bytes(40000, 13)},
                                {"real", real}};
  int n = 0;
  for (int m = 1; m <= 4; ++m) {
    for (const auto& s : inputs) {
      SCOPED_TRACE("method " + std::to_string(m) + " " + s.name);
      auto p = packed(m, s.data);
      std::string file = "t" + std::to_string(n++) + ".arj";
      EXPECT_TRUE(arj_accepts(arj, dir.path, file, static_cast<uint8_t>(m), p, s.data));
    }
  }
  // The check itself catches damage: a changed byte in the packed data.
  auto data = text_bytes(50000, 14);
  auto p = packed(1, data);
  p[p.size() / 2] ^= 0x10;
  EXPECT_FALSE(arj_accepts(arj, dir.path, "damaged.arj", 1, p, data));
}

// ------------------------------------------------------------- failures

// An allocator that refuses the n-th request (counting from 1), or every
// request larger than `largest`; it counts what is still held.
class TestAllocator final : public vx::arj::Allocator {
 public:
  int fail_at = 0;
  size_t largest = SIZE_MAX;
  int calls = 0;
  int held = 0;
  std::vector<size_t> sizes;
  void* alloc(size_t size) override {
    ++calls;
    sizes.push_back(size);
    if (calls == fail_at || size > largest) return nullptr;
    ++held;
    return ::operator new(size);
  }
  void release(void* p) override {
    --held;
    ::operator delete(p);
  }
};

TEST(ArjPack, AnyFailedAllocationIsReportedAndNothingIsWritten) {
  auto data = text_bytes(40000, 15);
  for (int m = 1; m <= 4; ++m) {
    TestAllocator probe;
    codec::MemorySource src0(data.data(), data.size());
    std::vector<uint8_t> out0;
    codec::VectorSink sink0(out0);
    ASSERT_EQ(vx::arj::pack(m, src0, data.size(), sink0, probe).rc, codec::kOk);
    EXPECT_EQ(probe.held, 0);
    ASSERT_GE(probe.calls, 5);
    for (int k = 1; k <= probe.calls; ++k) {
      SCOPED_TRACE("method " + std::to_string(m) + " allocation " + std::to_string(k));
      TestAllocator a;
      a.fail_at = k;
      // The block buffer is asked again at 90 % of its size: refusing it once
      // only makes the blocks smaller.
      const bool retried = m != 4 && a.fail_at == probe.calls;
      codec::MemorySource src(data.data(), data.size());
      std::vector<uint8_t> out;
      codec::VectorSink sink(out);
      PackResult r = vx::arj::pack(m, src, data.size(), sink, a);
      EXPECT_EQ(a.held, 0);
      if (retried) {
        EXPECT_EQ(r.rc, codec::kOk);
        expect_decodes_to(m, out, data);
      } else {
        EXPECT_EQ(r.rc, codec::kNoMemory);
        EXPECT_TRUE(out.empty());
      }
    }
  }
}

// Refuses every request larger than `largest` once `before` requests were
// served: the block buffer is the last one a run asks for.
class BlockCut final : public vx::arj::Allocator {
 public:
  BlockCut(size_t largest, int before) : largest_(largest), before_(before) {}
  void* alloc(size_t size) override {
    if (served_ >= before_ && size > largest_) return nullptr;
    ++served_;
    return ::operator new(size);
  }
  void release(void* p) override { ::operator delete(p); }

 private:
  size_t largest_;
  int before_;
  int served_ = 0;
};

TEST(ArjPack, SmallBlockBuffersStillDecode) {
  auto data = mixed_bytes(150000, 16);
  TestAllocator probe;
  codec::MemorySource s0(data.data(), data.size());
  std::vector<uint8_t> whole;
  codec::VectorSink k0(whole);
  ASSERT_EQ(vx::arj::pack(1, s0, data.size(), k0, probe).rc, codec::kOk);
  ASSERT_EQ(probe.sizes.back(), 16384u);
  const int before = probe.calls - 1;
  struct Case {
    size_t largest;
    int32_t rc;
  } cases[] = {{16383, codec::kOk}, {4000, codec::kOk}, {2300, codec::kOk}, {2047, codec::kNoMemory}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.largest);
    BlockCut cut(c.largest, before);
    codec::MemorySource src(data.data(), data.size());
    std::vector<uint8_t> out;
    codec::VectorSink sink(out);
    PackResult r = vx::arj::pack(1, src, data.size(), sink, cut);
    EXPECT_EQ(r.rc, c.rc);
    if (c.rc != codec::kOk) continue;
    expect_decodes_to(1, out, data);
    EXPECT_FALSE(out == whole);  // the blocks were smaller
  }
}

// A sink that fails after taking `ok` writes.
class FailingSink final : public codec::Sink {
 public:
  explicit FailingSink(int ok) : ok_(ok) {}
  int32_t write(const uint8_t*, uint32_t) override { return ok_-- > 0 ? codec::kOk : codec::kOutsideObject; }
  int writes() const { return ok_; }

 private:
  int ok_;
};

// A source that fails after `ok` reads of at most 1000 bytes.
class FailingSource final : public codec::Source {
 public:
  FailingSource(const std::vector<uint8_t>& data, int ok) : data_(data), ok_(ok) {}
  int32_t read(uint8_t* buf, uint32_t size, uint32_t* got) override {
    *got = 0;
    if (ok_-- <= 0) return codec::kOpenFailed;
    uint32_t n = static_cast<uint32_t>(std::min<size_t>({size, 1000, data_.size() - pos_}));
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf);
    pos_ += n;
    *got = n;
    return n < size ? codec::kEndOfData : codec::kOk;
  }

 private:
  const std::vector<uint8_t>& data_;
  size_t pos_ = 0;
  int ok_;
};

TEST(ArjPack, WriteAndReadFailuresAreTheResult) {
  auto data = random_bytes(50000, 17);  // several output buffers' worth
  for (int m = 1; m <= 4; ++m) {
    SCOPED_TRACE("method " + std::to_string(m));
    for (int ok : {0, 3}) {
      codec::MemorySource src(data.data(), data.size());
      FailingSink sink(ok);
      EXPECT_EQ(vx::arj::pack(m, src, data.size(), sink).rc, codec::kOutsideObject);
    }
    for (int ok : {0, 5}) {
      FailingSource src(data, ok);
      std::vector<uint8_t> out;
      codec::VectorSink sink(out);
      PackResult r = vx::arj::pack(m, src, data.size(), sink);
      EXPECT_EQ(r.rc, codec::kOpenFailed);
      EXPECT_EQ(r.in_bytes, static_cast<uint64_t>(ok) * 1000);
    }
  }
}

// Input that arrives a few bytes per read packs like input read at once.
TEST(ArjPack, ShortReadsGiveTheSameOutput) {
  auto data = mixed_bytes(90000, 18);
  class Trickle final : public codec::Source {
   public:
    explicit Trickle(const std::vector<uint8_t>& d) : d_(d) {}
    int32_t read(uint8_t* buf, uint32_t size, uint32_t* got) override {
      uint32_t n = static_cast<uint32_t>(std::min<size_t>({size, 1 + (pos_ % 97), d_.size() - pos_}));
      std::copy_n(d_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf);
      pos_ += n;
      *got = n;
      return n == 0 ? codec::kEndOfData : codec::kOk;
    }

   private:
    const std::vector<uint8_t>& d_;
    size_t pos_ = 0;
  };
  for (int m = 1; m <= 4; ++m) {
    SCOPED_TRACE("method " + std::to_string(m));
    Trickle src(data);
    std::vector<uint8_t> out;
    codec::VectorSink sink(out);
    ASSERT_EQ(vx::arj::pack(m, src, data.size(), sink).rc, codec::kOk);
    EXPECT_TRUE(out == packed(m, data));
  }
}

}  // namespace
