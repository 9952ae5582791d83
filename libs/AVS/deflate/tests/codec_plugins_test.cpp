// The deflate, explode, followset and regrow plug-ins through the kernel,
// reading and writing sequential objects over memory.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "mem_seqio.h"
#include "vx/zip_archive.h"
#include "vxtest/corpus.h"

namespace {

namespace fs = std::filesystem;
using namespace vx;

// These ids repeat the ones private to the deflate plug-in and have to stay equal to them.
constexpr uint32_t PROP_DEFLATE_BUFFER_SIZE = 0x30E02000;
constexpr uint32_t PROP_DEFLATE_WINDOW_BITS = 0x30D02002;
constexpr uint32_t PROP_DEFLATE_CRC = 0x30402005;

// Loads the four plug-ins into a kernel of its own for each test, along with the in-memory
// sequential objects that serve as their sources and destinations.
class CodecPlugins : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* m : {"deflate.vxm", "explode.vxm", "followset.vxm", "regrow.vxm"}) {
      auto rep = k_.load_module((fs::path(VX_PLUGIN_DIR) / m).string());
      ASSERT_TRUE(rep.ok()) << m << ": " << rep.error;
    }
    ASSERT_EQ(memseq::register_with(k_), RC_OK);
  }
  void TearDown() override { k_.shutdown(); }
  // A codec with a source over `in` and a destination over `out`, not yet completed.
  hOBJ codec(uint32_t pid, std::vector<uint8_t>* in, std::vector<uint8_t>* out) {
    // src_ keeps the source made last, so that a test can look at its count of reads. A null `in`
    // or `out` leaves that end unset, which is how a test gets an incomplete codec.
    hOBJ c = nullptr;
    EXPECT_EQ(k_.create(k_.root(), &c, IID_TRANSFORMER, pid, false), RC_OK);
    if (in) SetObjectProperty(c, PROP_SOURCE, src_ = memseq::make(k_, in));
    if (out) SetObjectProperty(c, PROP_DESTINATION, memseq::make(k_, out));
    return c;
  }
  // A completed regrow codec over corrupt `bad`, asked for 100 bytes, whose
  // first run fails as unsupported and reports no bytes.
  hOBJ failed_regrow(std::vector<uint8_t>* bad, std::vector<uint8_t>* out) {
    hOBJ c = codec(PID_REGROW, bad, out);
    SetQwordProperty(c, PROP_AMOUNT, 100);
    EXPECT_EQ(CompleteChild(c), RC_OK);
    // Starts at a value other than 0, so the check below proves that the failing run itself wrote
    // the 0.
    uint64_t produced = 7;
    EXPECT_EQ(transformer::Process(c, &produced), RC_UNSUPPORTED);
    EXPECT_EQ(produced, 0u);
    return c;
  }
  vxk::Kernel k_;
  hOBJ src_ = nullptr;
};

TEST_F(CodecPlugins, DeflatePacksWhatZlibInflatesWithItsCrc) {
  std::mt19937 rng(2);
  // More than nine of the packer's 32 KiB input blocks, so the run takes at least ten refills and
  // the CRC is carried across them.
  std::vector<uint8_t> data(300000);
  for (auto& b : data) b = (rng() % 3) ? static_cast<uint8_t>("packer "[rng() % 7]) : static_cast<uint8_t>(rng());
  // Raw deflate first, then the zlib wrapper; inflate is given the same value below and would fail
  // on the other form.
  for (int wbits : {-15, 15}) {
    std::vector<uint8_t> out;
    hOBJ c = codec(PID_DEFLATE, &data, &out);
    // Any value but 0 will do: completing the codec refuses 0 and then sets the size to 32768
    // itself.
    SetDwordProperty(c, PROP_DEFLATE_BUFFER_SIZE, 1);
    SetDwordProperty(c, PROP_DEFLATE_WINDOW_BITS, static_cast<uint32_t>(wbits));
    ASSERT_EQ(CompleteChild(c), RC_OK);
    uint64_t produced = 0;
    ASSERT_EQ(transformer::Process(c, &produced), RC_OK);
    EXPECT_EQ(produced, out.size());
    EXPECT_EQ(GetDwordProperty(c, PROP_DEFLATE_CRC), crc32(0, data.data(), static_cast<uInt>(data.size())));
    z_stream z{};
    inflateInit2(&z, wbits);
    std::vector<uint8_t> back(data.size());
    z.next_in = out.data();
    z.avail_in = static_cast<uInt>(out.size());
    z.next_out = back.data();
    z.avail_out = static_cast<uInt>(back.size());
    // The output buffer has exactly the size of the original data, so one call has to reach the
    // end of the stream.
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
    inflateEnd(&z);
    EXPECT_TRUE(back == data);
    k_.close(c);
  }
}

TEST_F(CodecPlugins, DeflateRefusesIncompleteSetUpAndBadWindowBits) {
  std::vector<uint8_t> in(100, 'a'), out;
  // The size stays 0 in the cleared data, and completing the codec answers RC_NOT_READY.
  hOBJ c = codec(PID_DEFLATE, &in, &out);  // no buffer size
  EXPECT_EQ(CompleteChild(c), RC_NOT_READY);
  hOBJ d = codec(PID_DEFLATE, &in, &out);
  SetDwordProperty(d, PROP_DEFLATE_BUFFER_SIZE, 5);
  // Completing the codec does not look at the window bits. The packer does, on the first run, so
  // 16 shows up only as an error of Process.
  SetDwordProperty(d, PROP_DEFLATE_WINDOW_BITS, 16);
  ASSERT_EQ(CompleteChild(d), RC_OK);
  uint64_t produced = 1;
  EXPECT_EQ(transformer::Process(d, &produced), RC_CORRUPT_DATA);
  EXPECT_EQ(produced, 0u);
  k_.close(d);
}

// Entries of the legacy methods, decoded by the plug-ins and compared with
// the ZIP core's own decoding.
TEST_F(CodecPlugins, LegacyDecodersMatchTheCorpus) {
  fs::path corpus = vxtest::corpus_dir();
  ASSERT_TRUE(fs::exists(corpus / "zip")) << "corpus file missing";
  int checked = 0;
  for (const char* name : {"Zip.shrink.zip", "Zip.implode.zip", "Zip.reduce1.zip", "Zip.reduce4.zip"}) {
    std::ifstream f(corpus / "zip" / name, std::ios::binary);
    std::vector<uint8_t> z((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    zip::MemoryReader in(z.data(), z.size());
    zip::Archive a;
    ASSERT_GE(a.scan(in), 0);
    // Entry ids count from 1, the vector from 0.
    for (uint64_t id = 1; id <= a.entries().size(); ++id) {
      const zip::Entry& e = a.entries()[id - 1];
      // Method 1 (shrink) goes to regrow, 6 (implode) to explode and 2 to 5 (reduce) to followset.
      // An entry of another method also gets followset here, but the next line skips it before the
      // pid is used.
      uint32_t pid = e.h.method == 1 ? PID_REGROW : e.h.method == 6 ? PID_EXPLODE : PID_FOLLOWSET;
      if (e.h.method < 1 || e.h.method > 6) continue;
      SCOPED_TRACE(std::string(name) + " " + e.name);
      zip::VectorOutput expect;
      ASSERT_GE(a.extract(id, expect), 0);
      // The entry's compressed bytes alone, without its headers, as the plug-ins know nothing of
      // the ZIP layout.
      std::vector<uint8_t> packed(z.begin() + static_cast<long>(e.data_offset),
                                  z.begin() + static_cast<long>(e.data_offset + e.csize));
      // Each entry is decoded twice with a new codec, once through Process and once through
      // ProcessChunk.
      for (bool chunk : {false, true}) {
        std::vector<uint8_t> out;
        hOBJ c = codec(pid, &packed, &out);
        // For these decoders the amount is the unpacked size to produce, whereas the deflate
        // packer takes it as input to consume.
        SetQwordProperty(c, PROP_AMOUNT, e.h.usize);
        // Implode keeps its window size and number of trees in the entry's flag bits; reduce has
        // its factor in the method number, 2 to 5 for factors 1 to 4.
        if (pid == PID_EXPLODE) SetDwordProperty(c, PROP_CODEC_PARAM, e.h.flags);
        if (pid == PID_FOLLOWSET) SetDwordProperty(c, PROP_CODEC_PARAM, e.h.method);
        ASSERT_EQ(CompleteChild(c), RC_OK);
        rc_t r;
        uint64_t produced = 0;
        if (chunk) {
          uint32_t p32 = 0;
          r = transformer::ProcessChunk(c, &p32, 1);
          produced = p32;
          // When the whole entry comes out in one chunk, explode still answers RC_OK while the
          // other two already report the end of the data.
          EXPECT_EQ(r, pid == PID_EXPLODE ? RC_OK : RC_END_OF_DATA);
        } else {
          r = transformer::Process(c, &produced);
          EXPECT_EQ(r, RC_OK);
        }
        EXPECT_EQ(produced, e.h.usize);
        EXPECT_TRUE(out == expect.data);
        k_.close(c);
      }
      ++checked;
    }
  }
  // Keeps the test from passing when the archives yield few entries or none to compare.
  EXPECT_GE(checked, 8);
}

TEST_F(CodecPlugins, RegrowStaysCorruptAndDoesNotReadAgain) {
  // First code 9 bits: 0x1FF is no literal.
  std::vector<uint8_t> bad = {0xff, 0xff, 0xff, 0xff}, out;
  hOBJ c = failed_regrow(&bad, &out);
  // Taken after the first failed run, so an equal count later shows that the second run failed
  // without touching the source.
  uint32_t reads = memseq::d(src_)->reads;
  uint64_t produced = 7;
  EXPECT_EQ(transformer::Process(c, &produced), RC_UNSUPPORTED);
  EXPECT_EQ(memseq::d(src_)->reads, reads);
  k_.close(c);
}

TEST_F(CodecPlugins, RegrowReportsNoBytesForACorruptRunButLeavesThemWritten) {
  // 'A', then the code size raised past 13 bits (9-bit codes 256 and 1,
  // then 10-bit, ... 13-bit ones).
  std::vector<bool> bits;
  // Appends the low `n` bits of a code, lowest first: put(256, 9) adds eight zeros and then a one.
  auto put = [&](uint32_t v, unsigned n) {
    for (unsigned i = 0; i < n; ++i) bits.push_back((v >> i) & 1);
  };
  put('A', 9);
  // Each pair is written at the size in force before it takes effect, so the pair at 13 bits asks
  // for a 14th.
  for (unsigned size = 9; size <= 13; ++size) put(256, size), put(1, size);
  // Rounded up to whole bytes: 9 bits for 'A' and 110 for the five pairs make 119 bits, or 15
  // bytes.
  std::vector<uint8_t> bad((bits.size() + 7) / 8), out;
  for (size_t i = 0; i < bits.size(); ++i) bad[i / 8] |= static_cast<uint8_t>(bits[i] << (i % 8));
  hOBJ c = failed_regrow(&bad, &out);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0], 'A');  // kept for whoever scans a damaged entry
  k_.close(c);
}

// Only the destination is left out here, and completing the codec already fails, before any run.
// The pid in the message tells which decoder went wrong.
TEST_F(CodecPlugins, DecodersNeedBothEnds) {
  std::vector<uint8_t> in(10), out;
  for (uint32_t pid : {PID_EXPLODE, PID_FOLLOWSET, PID_REGROW}) {
    hOBJ c = codec(pid, &in, nullptr);
    EXPECT_EQ(CompleteChild(c), RC_NOT_READY) << pid;
  }
}

}  // namespace
