// The hufwinder plug-in through the kernel, reading and writing sequential
// objects over memory.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "arj_walk.h"
#include "bitwriter.h"
#include "mem_seqio.h"
#include "vxtest/corpus.h"

namespace {

namespace fs = std::filesystem;
using namespace vx;

// Method 4: one literal, then `matches` runs of 256 copies of it.
std::vector<uint8_t> fast_run(uint8_t literal, size_t matches) {
  BitWriter w;
  w.put(0, 1);
  w.put(literal, 8);
  for (size_t i = 0; i < matches; ++i) {
    // Fourteen ones are two groups of seven with no end bit, each adding 127, so the length is 2 +
    // 254 = 256.
    w.put(0x3FFF, 14);
    // One zero bit ends the position's prefix and nine more give position 0, the byte just
    // written, so every match repeats the literal.
    w.put(0, 10);
  }
  return w.bytes;
}

// Gives each test its own kernel with the plug-in loaded. Tests build an object with codec(),
// finish it with CompleteChild, run it, then close it.
class HufwinderPlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT here makes gtest skip the test body, but TearDown still runs and shuts the
    // kernel down.
    auto rep = k_.load_module((fs::path(VX_PLUGIN_DIR) / "hufwinder.vxm").string());
    ASSERT_TRUE(rep.ok()) << rep.error;
    ASSERT_EQ(memseq::register_with(k_), RC_OK);
  }
  void TearDown() override { k_.shutdown(); }
  // Returns the object before completion, so a test can check completion itself. A null `in` or
  // `out` leaves that property unset. Decoded bytes land in the caller's `out`, which must outlive
  // the processing.
  hOBJ codec(std::vector<uint8_t>* in, std::vector<uint8_t>* out, uint32_t method, uint64_t amount) {
    hOBJ c = nullptr;
    // EXPECT, because gtest's ASSERT macros only work in functions returning void.
    EXPECT_EQ(k_.create(k_.root(), &c, IID_TRANSFORMER, PID_HUFWINDER, false), RC_OK);
    if (in) SetObjectProperty(c, PROP_SOURCE, memseq::make(k_, in));
    if (out) SetObjectProperty(c, PROP_DESTINATION, memseq::make(k_, out));
    SetDwordProperty(c, PROP_CODEC_PARAM, method);
    SetQwordProperty(c, PROP_AMOUNT, amount);
    return c;
  }
  vxk::Kernel k_;
};

TEST_F(HufwinderPlugin, DecodesCorpusEntriesOfEveryMethod) {
  for (int m = 1; m <= 4; ++m) {
    std::string name = "Arj.method" + std::to_string(m) + ".arj";
    std::vector<arjwalk::Entry> entries;
    ASSERT_TRUE(arjwalk::walk(arjwalk::slurp((vxtest::corpus_dir() / "arj" / name).string()), &entries));
    int decoded = 0;
    for (auto& e : entries) {
      SCOPED_TRACE(name + " " + e.name);
      // Process refuses method 0, as ResultsOfProcess checks.
      if (e.method == 0) continue;  // stored
      ++decoded;
      std::vector<uint8_t> out;
      // The high word of the amount is not used.
      hOBJ c = codec(&e.data, &out, static_cast<uint32_t>(e.method), (uint64_t{7} << 32) | e.unpacked);
      ASSERT_EQ(CompleteChild(c), RC_OK);
      uint64_t produced = 0;
      EXPECT_EQ(transformer::Process(c, &produced), RC_OK);
      EXPECT_EQ(produced, e.unpacked);
      ASSERT_EQ(out.size(), e.unpacked);
      EXPECT_EQ(crc32(0, out.data(), static_cast<uInt>(out.size())), e.crc);
      k_.close(c);
    }
    // Keeps an archive with nothing but stored entries from passing unnoticed.
    EXPECT_GE(decoded, 2) << name;
  }
}

TEST_F(HufwinderPlugin, ResultsOfProcess) {
  const uint32_t size = 1 + 400 * 256;
  auto good = fast_run('r', 400);
  // The full stream has 9 + 400 * 24 = 9609 bits, so 1202 bytes. Its first 601 hold the literal
  // and about 200 matches, enough for 'r' to come out before the data ends.
  std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    uint32_t method;
    uint64_t amount;
    rc_t rc;
    bool some_output;
    uint8_t first = 'r';  // the first byte of the output
  } cases[] = {
      {"whole stream", good, 4, size, RC_OK, true},
      {"stored method", good, 0, size, RC_UNSUPPORTED, false},
      {"method 5", good, 5, size, RC_UNSUPPORTED, false},
      {"amount 0", good, 4, 0, RC_UNSUPPORTED, false},
      // Zero bits past the data are zero literals, up to the limit of zeros.
      {"empty source", {}, 4, size, RC_CORRUPT_DATA, true, 0},
      // The data ends early: output so far stays written and the error is reported.
      {"truncated", cut, 4, size, RC_CORRUPT_DATA, true},
  };
  for (auto& cs : cases) {
    std::vector<uint8_t> out;
    hOBJ c = codec(&cs.in, &out, cs.method, cs.amount);
    ASSERT_EQ(CompleteChild(c), RC_OK) << cs.name;
    // A value no case produces: the count must be written on failure too, and match what reached
    // the destination.
    uint64_t produced = 12345;
    EXPECT_EQ(transformer::Process(c, &produced), cs.rc) << cs.name;
    EXPECT_EQ(produced, out.size()) << cs.name;
    EXPECT_EQ(!out.empty(), cs.some_output) << cs.name;
    if (cs.rc == RC_OK) {
      EXPECT_TRUE(out == std::vector<uint8_t>(size, 'r')) << cs.name;
    }
    // The EXPECT above does not stop the test, so out[0] needs its own guard against an empty
    // output.
    if (cs.some_output && !out.empty()) {
      EXPECT_EQ(out[0], cs.first) << cs.name;
    }
    k_.close(c);
  }
}

// The stream could give 1 + 10 * 256 = 2561 bytes, so an amount of 1000 ends inside the fourth
// match.
TEST_F(HufwinderPlugin, ProcessChunkUsesTheAmountTakenAtCompletion) {
  auto in = fast_run('c', 10);
  std::vector<uint8_t> out;
  hOBJ c = codec(&in, &out, 4, 1000);
  ASSERT_EQ(CompleteChild(c), RC_OK);
  SetQwordProperty(c, PROP_AMOUNT, 5);  // later changes do not reach ProcessChunk
  uint32_t produced = 0;
  // One call yields all 1000 bytes and reports the end as RC_END_OF_DATA, where Process returns
  // RC_OK for a full decode.
  EXPECT_EQ(transformer::ProcessChunk(c, &produced, 1), RC_END_OF_DATA);
  EXPECT_EQ(produced, 1000u);
  EXPECT_TRUE(out == std::vector<uint8_t>(1000, 'c'));
  k_.close(c);
}

TEST_F(HufwinderPlugin, RegistrationAndSetUp) {
  std::vector<uint8_t> in, out;
  // Without a destination, completion itself is refused.
  hOBJ bare = codec(&in, nullptr, 1, 10);
  EXPECT_EQ(CompleteChild(bare), RC_NOT_READY);
  // The source is empty, yet completion succeeds: bad data only shows once processing starts.
  hOBJ c = codec(&in, &out, 1, 10);
  ASSERT_EQ(CompleteChild(c), RC_OK);
  EXPECT_EQ(GetDwordProperty(c, PROP_IFACE_VERSION), 1u);
  char desc[64] = {};
  uint32_t got = 0;
  EXPECT_EQ(GetProperty(c, &got, PROP_DESCRIPTION, desc, sizeof desc), RC_OK);
  EXPECT_STREQ(desc, "Hufwinder Decompressor");
  k_.close(c);
}

}  // namespace
