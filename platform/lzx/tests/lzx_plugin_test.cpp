// lzx.vxm through the kernel: registration, properties, the corpus's LZX
// folders block by block as the cabinet reader drives them, and damaged
// folders.
#include <string>
#include <vector>

#include "memory_io.h"
#include "plugin_test.h"
#include "vxtest/cab_walk.h"
#include "vxtest/corpus.h"

namespace {

using namespace vx;
namespace cab = vxtest::cab;

// Property id through which block() tells the codec how many compressed bytes belong to the next
// block.
constexpr uint32_t PROP_LZX_BLOCK_INPUT = 0x30402001;
constexpr unsigned kMethodLzx = 3;

// Fixture that chains a memory stream, a sequential reader, the codec, a sequential writer and a
// second memory stream. A test calls open() once, block() for each block in folder order, then
// output(). It must call close() before another open(), which would overwrite the handles still
// held.
class LzxPlugin : public vxmtest::PluginTest {
 protected:
  void SetUp() override { load({"lzx", "tapeflow"}); }
  void TearDown() override { close(); }

  // A decoder over `input` (the folder's blocks back to back) writing to a
  // fresh temporary stream.
  rc_t open(uint32_t bits, const std::vector<uint8_t>& input) {
    src_io = temp_stream(input);
    dst_io = temp_stream({});
    EXPECT_EQ(CreateReadyChild(src_io, &src, IID_SEQIO, 0), RC_OK);
    EXPECT_EQ(CreateReadyChild(dst_io, &dst, IID_SEQIO, 0), RC_OK);
    EXPECT_EQ(CreateChild(kernel.root(), &codec, IID_TRANSFORMER, PID_LZX), RC_OK);
    // The EXPECTs above don't stop the function, so a codec that was not created ends here instead
    // of having properties set on a null handle.
    if (!codec) return RC_NOT_READY;
    // The setter is expected to take any value, even 0 or 22; a bad window size is reported only
    // by CompleteChild below, whose code open() returns.
    EXPECT_EQ(SetDwordProperty(codec, PROP_CODEC_PARAM, bits), RC_OK);
    EXPECT_EQ(SetObjectProperty(codec, PROP_SOURCE, src), RC_OK);
    EXPECT_EQ(SetObjectProperty(codec, PROP_DESTINATION, dst), RC_OK);
    return CompleteChild(codec);
  }
  void close() {
    if (codec) CloseObject(codec);
    // The codec goes first, then the two sequential streams, then the memory streams under them,
    // so users close before what they use.
    for (hOBJ h : {src, dst, src_io, dst_io})
      if (h) CloseObject(h);
    // Clearing the handles makes a second close() harmless: tests call it inside loops and
    // TearDown calls it again, also after an ASSERT has left a test early.
    codec = src = dst = src_io = dst_io = nullptr;
  }
  // Sets both sizes afresh before each run: `input` is the compressed size, `amount` the decoded
  // one. `amount` has 64 bits so that a test can pass values beyond 32.
  rc_t block(uint32_t input, uint64_t amount, uint64_t* produced) {
    EXPECT_EQ(SetQwordProperty(codec, PROP_AMOUNT, amount), RC_OK);
    EXPECT_EQ(SetDwordProperty(codec, PROP_LZX_BLOCK_INPUT, input), RC_OK);
    return transformer::Process(codec, produced);
  }
  std::vector<uint8_t> output() {
    // Data still held by the sequential writer must reach dst_io, because the read below goes past
    // the writer.
    seqio::Flush(dst);
    return read_all(dst_io);
  }
  // The joined bytes keep no block boundaries, so the codec learns them only from the input size
  // given to block().
  static std::vector<uint8_t> joined(const cab::Folder& f) {
    std::vector<uint8_t> all;
    for (const auto& b : f.blocks) all.insert(all.end(), b.data.begin(), b.data.end());
    return all;
  }
  hOBJ src_io = nullptr, dst_io = nullptr, src = nullptr, dst = nullptr, codec = nullptr;
};

TEST_F(LzxPlugin, CorpusFoldersThroughTheKernel) {
  int checked = 0;
  for (const char* name : {"cab/cabextract/large-files-cab.cab", "cab/cabextract/mixed.cab",
                           "cab/libmspack/normal_2files_2folders.cab"}) {
    auto data = cab::slurp(vxtest::corpus_dir().string() + "/" + name);
    std::vector<cab::Folder> folders;
    ASSERT_TRUE(cab::folders_of_method(data, kMethodLzx, &folders)) << name;
    ASSERT_EQ(folders.size(), 1u) << name;
    const auto& f = folders[0];
    ASSERT_EQ(open(f.window_bits(), joined(f)), RC_OK) << name;
    uint64_t total = 0;
    for (const auto& b : f.blocks) {
      uint64_t produced = 0;
      // Blocks must run in order, since LZX matches may reach back into data decoded from earlier
      // blocks of the folder.
      ASSERT_EQ(block(static_cast<uint32_t>(b.data.size()), b.uncompressed, &produced), RC_OK) << name;
      EXPECT_EQ(produced, b.uncompressed);
      total += produced;
    }
    auto out = output();
    ASSERT_EQ(out.size(), total) << name;
    auto want = cab::expected(vxtest::corpus_dir().string(), name);
    ASSERT_FALSE(f.files.empty());
    for (const auto& fl : f.files) {
      // Checked before the lookup below, because operator[] would insert an empty entry for a
      // missing name.
      ASSERT_TRUE(want.count(fl.name)) << fl.name;
      // The sum is widened to 64 bits so that it can't wrap and pass; the hash below then reads
      // only inside `out`.
      ASSERT_LE(static_cast<uint64_t>(fl.offset) + fl.size, out.size());
      EXPECT_EQ(cab::md5_hex(out.data() + fl.offset, fl.size), want[fl.name].second) << name << " " << fl.name;
      ++checked;
    }
    // No input left: the next block fails and writes nothing.
    uint64_t produced = 7;
    EXPECT_EQ(block(100, 10, &produced), RC_CORRUPT_DATA) << name;
    // `produced` started at 7, so a zero shows that the failing call reset it.
    EXPECT_EQ(produced, 0u);
    EXPECT_EQ(output().size(), total) << name;
    close();
  }
  // Guards against a pass in which fewer files were compared than the three cabinets hold.
  EXPECT_EQ(checked, 4);
}

TEST_F(LzxPlugin, PropertiesAndUnfilledMethods) {
  // Completion is expected to succeed on three arbitrary bytes; no block is decoded here.
  ASSERT_EQ(open(15, {1, 2, 3}), RC_OK);
  char desc[64] = {};
  uint32_t n = 0;
  EXPECT_EQ(GetProperty(codec, &n, PROP_DESCRIPTION, desc, sizeof desc), RC_OK);
  EXPECT_STREQ(desc, "LZX Decompressor");
  EXPECT_EQ(GetDwordProperty(codec, PROP_IFACE_VERSION), 1u);
  uint32_t p32 = 5;
  EXPECT_EQ(transformer::ProcessChunk(codec, &p32, 100), RC_NO_METHOD);
  EXPECT_EQ(p32, 0u);
}

TEST_F(LzxPlugin, CompletionChecksTheWindowBits) {
  // Both ends of the accepted range, 15 (32 KiB) and 21 (2 MiB), with their neighbours 14 and 22
  // and the extremes of the type.
  struct Case {
    uint32_t bits;
    rc_t rc;
  } cases[] = {{0, RC_BAD_ARGUMENT},  {14, RC_BAD_ARGUMENT}, {15, RC_OK},
               {21, RC_OK},           {22, RC_BAD_ARGUMENT}, {0xFFFFFFFF, RC_BAD_ARGUMENT}};
  for (const auto& c : cases) {
    EXPECT_EQ(open(c.bits, {0}), c.rc) << c.bits;
    close();
  }
}

// Block sizes that no cabinet frame has: refused before anything is read
// or written.
TEST_F(LzxPlugin, AmountsOutsideOneFrameAreRefused) {
  auto data = cab::slurp(vxtest::corpus_dir().string() + "/cab/cabextract/mixed.cab");
  std::vector<cab::Folder> folders;
  ASSERT_TRUE(cab::folders_of_method(data, kMethodLzx, &folders));
  ASSERT_EQ(folders.size(), 1u);
  const auto& f = folders[0];
  ASSERT_EQ(open(f.window_bits(), joined(f)), RC_OK);
  // The true compressed size, so that only the amount can be the reason for a refusal.
  const auto in = static_cast<uint32_t>(f.blocks[0].data.size());
  uint64_t produced = 9;
  EXPECT_EQ(block(in, 0, &produced), RC_CORRUPT_DATA);
  EXPECT_EQ(produced, 0u);
  // One byte more than the 32768 of a full frame.
  EXPECT_EQ(block(in, 32769, &produced), RC_CORRUPT_DATA);
  // The shift binds first, giving 4294967396; cut to 32 bits it would be 100, which would look
  // like a valid amount.
  EXPECT_EQ(block(in, uint64_t{1} << 32 | 100, &produced), RC_CORRUPT_DATA);
  EXPECT_EQ(output().size(), 0u);
  // The stream is untouched: the real block still decodes.
  ASSERT_EQ(block(in, f.blocks[0].uncompressed, &produced), RC_OK);
  EXPECT_EQ(output().size(), f.blocks[0].uncompressed);
}

// The damaged LZX cabinets of the corpus, and a cut or bit-flipped block
// of a sound one: the block fails with RC_CORRUPT_DATA, nothing of it is
// written, and every later block fails too.
TEST_F(LzxPlugin, DamagedFoldersEndWithAnError) {
  struct Case {
    std::string name;
    cab::Folder folder;
  };
  std::vector<Case> cases;
  for (const char* name : {"cab/libmspack/cve-2015-4471-lzx-under-read.cab",
                           "cab/libmspack/lzx-main-tree-no-lengths.cab", "cab/libmspack/lzx-premature-matches.cab"}) {
    auto data = cab::slurp(vxtest::corpus_dir().string() + "/" + name);
    std::vector<cab::Folder> folders;
    cab::folders_of_method(data, kMethodLzx, &folders);  // file lists may be damaged too
    ASSERT_EQ(folders.size(), 1u) << name;
    cases.push_back({name, folders[0]});
  }
  auto data = cab::slurp(vxtest::corpus_dir().string() + "/cab/cabextract/large-files-cab.cab");
  std::vector<cab::Folder> folders;
  ASSERT_TRUE(cab::folders_of_method(data, kMethodLzx, &folders));
  cab::Folder cut = folders.at(0);
  cut.blocks.resize(4);
  // Only the data shrinks, and the input size passed later shrinks with it; `uncompressed` still
  // asks for the full block.
  cut.blocks[1].data.resize(cut.blocks[1].data.size() / 2);
  cases.push_back({"large-files, second block cut", cut});
  cab::Folder flipped = folders.at(0);
  flipped.blocks.resize(4);
  // LZX reads little-endian 16-bit words from the top bit, so byte 5 is the upper half of the
  // third word. After one flag bit and a 32-bit size, 0x40 is the top bit of the three-bit type:
  // 010 becomes 110.
  flipped.blocks[0].data[5] ^= 0x40;  // the first block type: 2 becomes 6
  cases.push_back({"large-files, first block type flipped", flipped});

  for (const auto& c : cases) {
    ASSERT_EQ(open(c.folder.window_bits(), joined(c.folder)), RC_OK) << c.name;
    rc_t last = RC_OK;
    uint64_t total = 0;
    // Declared outside the loop so that the second loop can go on from the block after the failed
    // one.
    size_t k = 0;
    for (; k < c.folder.blocks.size(); ++k) {
      const auto& b = c.folder.blocks[k];
      uint64_t produced = 0;
      last = block(static_cast<uint32_t>(b.data.size()), b.uncompressed, &produced);
      // Leaves before the addition, so `total` counts only blocks that succeeded.
      if (last != RC_OK) break;
      total += produced;
    }
    // Also fails when every block decoded, as `last` is then still RC_OK.
    EXPECT_EQ(last, RC_CORRUPT_DATA) << c.name;
    EXPECT_EQ(output().size(), total) << c.name;
    // Whatever comes after the failure fails as well.
    for (++k; k < c.folder.blocks.size(); ++k) {
      uint64_t produced = 0;
      EXPECT_EQ(block(static_cast<uint32_t>(c.folder.blocks[k].data.size()), c.folder.blocks[k].uncompressed, &produced),
                RC_CORRUPT_DATA)
          << c.name;
    }
    EXPECT_EQ(output().size(), total) << c.name;
    close();
  }
}

}  // namespace
