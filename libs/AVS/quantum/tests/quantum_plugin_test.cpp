// The quantum plug-in through the kernel: registration, properties, the
// corpus's Quantum folders block by block, and hostile cabinets.
#include <string>
#include <vector>

#include "vxtest/cab_walk.h"
#include "memory_io.h"
#include "plugin_test.h"
#include "vxtest/corpus.h"

namespace {

using namespace vx;

// Compressed byte count of the next block. block() sets it again before every Process call,
// because the codec is handed one joined stream and cannot tell where a block ends.
constexpr uint32_t PROP_QUANTUM_BLOCK_INPUT = 0x30402001;

// Holds one codec with its two streams at a time. open() overwrites the handles without closing
// them, so a test that opens more than once must close all five and set them back to null between
// rounds.
class QuantumPlugin : public vxmtest::PluginTest {
 protected:
  void SetUp() override { load({"quantum", "tapeflow"}); }

  // A decoder over `input` (the folder's blocks back to back) writing to a
  // fresh temporary stream.
  rc_t open(uint32_t bits, const std::vector<uint8_t>& input) {
    src_io = temp_stream(input);
    dst_io = temp_stream({});
    EXPECT_EQ(CreateReadyChild(src_io, &src, IID_SEQIO, 0), RC_OK);
    EXPECT_EQ(CreateReadyChild(dst_io, &dst, IID_SEQIO, 0), RC_OK);
    EXPECT_EQ(CreateChild(kernel.root(), &codec, IID_TRANSFORMER, PID_QUANTUM), RC_OK);
    // Only a codec that starts out null makes this check meaningful after a failed creation.
    if (!codec) return RC_NOT_READY;
    // Setting the property succeeds for any value used here, even 9 or 22. The range is judged
    // when CompleteChild runs, and that result is returned unchecked so that tests can expect a
    // refusal.
    EXPECT_EQ(SetDwordProperty(codec, PROP_CODEC_PARAM, bits), RC_OK);
    EXPECT_EQ(SetObjectProperty(codec, PROP_SOURCE, src), RC_OK);
    EXPECT_EQ(SetObjectProperty(codec, PROP_DESTINATION, dst), RC_OK);
    return CompleteChild(codec);
  }
  rc_t block(uint32_t input, uint64_t amount, uint64_t* produced) {
    EXPECT_EQ(SetQwordProperty(codec, PROP_AMOUNT, amount), RC_OK);
    EXPECT_EQ(SetDwordProperty(codec, PROP_QUANTUM_BLOCK_INPUT, input), RC_OK);
    return transformer::Process(codec, produced);
  }
  // Flushes the sequential layer first, since bytes still held in dst would be missing from the
  // temporary stream read here.
  std::vector<uint8_t> output() {
    seqio::Flush(dst);
    return read_all(dst_io);
  }
  hOBJ src_io = nullptr, dst_io = nullptr, src = nullptr, dst = nullptr, codec = nullptr;
};

TEST_F(QuantumPlugin, CorpusFolderThroughTheKernel) {
  const std::string cab = "cab/libmspack/mszip_lzx_qtm.cab";
  auto data = vxtest::cab::slurp(vxtest::corpus_dir().string() + "/" + cab);
  std::vector<vxtest::cab::Folder> folders;
  ASSERT_TRUE(vxtest::cab::folders_of_method(data, 2, &folders));
  ASSERT_EQ(folders.size(), 1u);
  const auto& f = folders[0];
  std::vector<uint8_t> joined;
  uint64_t total = 0;
  // Only the payloads are joined, with no headers between them, so each block must consume exactly
  // its own data.size() bytes or the next one starts in the wrong place.
  for (const auto& b : f.blocks) joined.insert(joined.end(), b.data.begin(), b.data.end());
  ASSERT_EQ(open(f.window_bits(), joined), RC_OK);
  for (const auto& b : f.blocks) {
    uint64_t produced = 0;
    ASSERT_EQ(block(static_cast<uint32_t>(b.data.size()), b.uncompressed, &produced), RC_OK);
    EXPECT_EQ(produced, b.uncompressed);
    total += produced;
  }
  auto out = output();
  ASSERT_EQ(out.size(), total);
  auto want = vxtest::cab::expected(vxtest::corpus_dir().string(), cab);
  ASSERT_FALSE(f.files.empty());
  // A folder is one continuous run of output and each file is a slice of it, which is why the
  // hashes wait until every block has been decoded.
  for (const auto& fl : f.files) {
    ASSERT_TRUE(want.count(fl.name)) << fl.name;
    ASSERT_LE(static_cast<uint64_t>(fl.offset) + fl.size, out.size());
    EXPECT_EQ(vxtest::cab::md5_hex(out.data() + fl.offset, fl.size), want[fl.name].second) << fl.name;
  }
  // No input left: the next block fails and writes nothing.
  uint64_t produced = 7;
  EXPECT_EQ(block(100, 10, &produced), RC_UNKNOWN_METHOD);
  EXPECT_EQ(output().size(), total);
}

TEST_F(QuantumPlugin, PropertiesAndUnfilledMethods) {
  ASSERT_EQ(open(15, {1, 2, 3}), RC_OK);
  char desc[64] = {};
  uint32_t n = 0;
  EXPECT_EQ(GetProperty(codec, &n, PROP_DESCRIPTION, desc, sizeof desc), RC_OK);
  EXPECT_STREQ(desc, "Quantum Decompressor");
  EXPECT_EQ(GetDwordProperty(codec, PROP_IFACE_VERSION), 1u);
  // Starts at 5 so that the check for 0 proves the refused call still clears the count.
  uint32_t p32 = 5;
  EXPECT_EQ(transformer::ProcessChunk(codec, &p32, 100), RC_NO_METHOD);
  EXPECT_EQ(p32, 0u);
  uint64_t p64 = 0;
  EXPECT_EQ(transformer::ProcessChunk64(codec, &p64, 10), RC_NO_METHOD);
}

// Tests both edges of the accepted range: 10 bits (1 KiB) and 21 bits (2 MiB) pass, while their
// neighbours 9 and 22 are refused.
TEST_F(QuantumPlugin, CompletionChecksTheWindowBits) {
  struct Case {
    uint32_t bits;
    rc_t rc;
  } cases[] = {{9, RC_BAD_ARGUMENT}, {10, RC_OK}, {21, RC_OK}, {22, RC_BAD_ARGUMENT}};
  for (const auto& c : cases) {
    EXPECT_EQ(open(c.bits, {0}), c.rc) << c.bits;
    // The codec exists even when its completion was refused, so it is closed in both cases, ahead
    // of the streams it refers to.
    if (codec) CloseObject(codec);
    CloseObject(src), CloseObject(dst), CloseObject(src_io), CloseObject(dst_io);
    codec = src = dst = src_io = dst_io = nullptr;
  }
}

TEST_F(QuantumPlugin, BlockErrorsLeaveTheOutputAlone) {
  // Window of 1 KiB and a 32 KiB block: it cannot fit.
  ASSERT_EQ(open(10, std::vector<uint8_t>(200, 0x5a)), RC_OK);
  uint64_t produced = 0;
  // The source holds 200 bytes and the block asks for 100, so short input is not the cause of this
  // failure.
  EXPECT_EQ(block(100, 32768, &produced), RC_UNKNOWN_METHOD);
  EXPECT_EQ(output().size(), 0u);
}

// The hostile Quantum cabinets of the corpus (a block that loops other
// decoders, a block of the largest size): the block fails with a clear
// error and nothing is written; nothing hangs or overruns.
TEST_F(QuantumPlugin, HostileCabinetsEndWithAnError) {
  for (const char* cab :
       {"cab/libmspack/cve-2014-9556-qtm-infinite-loop.cab", "cab/libmspack/cve-2018-18584-qtm-max-size-block.cab"}) {
    auto data = vxtest::cab::slurp(vxtest::corpus_dir().string() + "/" + cab);
    ASSERT_FALSE(data.empty()) << cab;
    std::vector<vxtest::cab::Folder> folders;
    if (!vxtest::cab::folders_of_method(data, 2, &folders) || folders.empty()) {
      // The folder's blocks run past the file: feed what there is.
      vxtest::cab::Folder f;
      f.type = static_cast<uint16_t>(data.size() > 42 ? (data[42] | data[43] << 8) : 0x0f02);
      vxtest::cab::Block b;
      // The start is clamped to the file's length, so a file shorter than 44 bytes gives an empty
      // block instead of a range that begins past its end.
      b.data.assign(data.begin() + std::min<size_t>(data.size(), 44), data.end());
      b.uncompressed = 32768;
      f.blocks.push_back(b);
      folders.push_back(f);
    }
    for (const auto& f : folders) {
      std::vector<uint8_t> joined;
      for (const auto& b : f.blocks) joined.insert(joined.end(), b.data.begin(), b.data.end());
      rc_t r = open(f.window_bits(), joined);
      if (r == RC_OK) {
        uint64_t produced = 0;
        // Starts as success, so a folder without blocks, or one whose blocks all decode, fails the
        // expectation below.
        rc_t last = RC_OK;
        uint64_t total = 0;
        for (const auto& b : f.blocks) {
          last = block(static_cast<uint32_t>(b.data.size()), b.uncompressed, &produced);
          if (last != RC_OK) break;
          // Counts completed blocks only. If two blocks succeed and the third fails, the output
          // must hold exactly the bytes of those two.
          total += produced;
        }
        EXPECT_EQ(last, RC_UNKNOWN_METHOD) << cab;
        EXPECT_EQ(output().size(), total) << cab;
      } else {
        // The other accepted ending: the window bits taken from the cabinet are out of range and
        // no block is run.
        EXPECT_EQ(r, RC_BAD_ARGUMENT) << cab;
      }
      if (codec) CloseObject(codec);
      CloseObject(src), CloseObject(dst), CloseObject(src_io), CloseObject(dst_io);
      codec = src = dst = src_io = dst_io = nullptr;
    }
  }
}

}  // namespace
