// The lzhpress plug-in through the kernel, reading and writing sequential
// objects over memory.
#include <random>
#include <string>
#include <vector>

#include "mem_seqio.h"
#include "plugin_test.h"
#include "vx/arj_decode.h"

namespace {

using namespace vx;

// The fixed seed makes every call with the same n return the same bytes, so a failure repeats. The
// length is checked before each byte, so the last word may be cut to reach exactly n. Repeating
// five words keeps the text easy to compress, which the size limit in the packing test relies on.
std::vector<uint8_t> text_bytes(size_t n) {
  static const char* words[] = {"splitcrate ", "packer ", "volume ", "entry\n", "garbled "};
  std::mt19937 rng(3);
  std::vector<uint8_t> v;
  while (v.size() < n)
    for (const char* p = words[rng() % 5]; *p && v.size() < n; ++p) v.push_back(static_cast<uint8_t>(*p));
  return v;
}

// A destination whose writes fail after `ok` of them succeeded: the memory
// double with another Write, registered under its own plug-in id.
constexpr uint32_t PID_FAILING_SEQ = 64998;
// Shared by all objects of the failing plug-in, so a test sets it just before the Process call it
// is meant for.
int g_writes_left = 0;

// `done` is cleared first, so a refused write reports 0 bytes. The counter is tested before it
// drops: with 1 left, the first call passes and leaves 0, and the second is refused.
rc_t failing_write(hOBJ h, uint32_t* done, const void* b, uint32_t n) {
  if (done) *done = 0;
  if (g_writes_left-- <= 0) return RC_OUTSIDE_OBJECT;
  return memseq::write(h, done, b, n);
}

rc_t register_failing_seq(vxk::Kernel& k) {
  static const HookTable hooks{};
  // Static, so the table stays valid after this function returns; slots that are not filled in
  // stay null.
  static std::vector<AnyFn> m = [] {
    std::vector<AnyFn> t(seqio::METHOD_COUNT, nullptr);
    t[seqio::GET_SIZE] = reinterpret_cast<AnyFn>(&memseq::get_size);
    t[seqio::SET_SIZE] = reinterpret_cast<AnyFn>(&memseq::set_size);
    t[seqio::WRITE] = reinterpret_cast<AnyFn>(&failing_write);
    return t;
  }();
  static const PropEntry props[] = {prop_const(PROP_IFACE_VERSION, 1)};
  // The object data are a memseq::Data, since the borrowed memseq functions work on that layout
  // and a test sets its `buf` directly.
  return RegisterInterface(k.root(), IID_SEQIO, PID_FAILING_SEQ, 0, 1, 0, &hooks, m.data(), seqio::METHOD_COUNT, props,
                           1, sizeof(memseq::Data), 0);
}

class LzhpressPlugin : public vxmtest::PluginTest {
 protected:
  void SetUp() override {
    load({"lzhpress"});
    ASSERT_EQ(memseq::register_with(kernel), RC_OK);
    ASSERT_EQ(register_failing_seq(kernel), RC_OK);
  }
  void TearDown() override { kernel.shutdown(); }
  // A packer over `in` and `out` with `method`; complete when asked.
  hOBJ packer(std::vector<uint8_t>* in, std::vector<uint8_t>* out, uint32_t method) {
    hOBJ c = nullptr;
    EXPECT_EQ(kernel.create(kernel.root(), &c, IID_TRANSFORMER, PID_LZHPRESS, false), RC_OK);
    if (!c) return nullptr;
    // The sequential objects work on the caller's vectors through pointers, so the vectors must
    // outlive the run. A null vector leaves its property unset, for tests that attach their own
    // destination or want none.
    if (in) SetObjectProperty(c, PROP_SOURCE, memseq::make(kernel, in));
    if (out) SetObjectProperty(c, PROP_DESTINATION, memseq::make(kernel, out));
    SetDwordProperty(c, PROP_CODEC_PARAM, method);
    if (in) SetQwordProperty(c, PROP_AMOUNT, in->size());
    return c;
  }
};

TEST_F(LzhpressPlugin, PacksAStreamThatDecodesBack) {
  auto data = text_bytes(120000);
  for (uint32_t m = 1; m <= 4; ++m) {
    SCOPED_TRACE("method " + std::to_string(m));
    std::vector<uint8_t> in = data, out;
    hOBJ c = packer(&in, &out, m);
    ASSERT_EQ(CompleteChild(c), RC_OK);
    // Counted after completion, so blocks taken during set-up belong to the baseline and only
    // those of Process can change the number.
    const size_t blocks = kernel.live_blocks();
    uint64_t produced = 0;
    EXPECT_EQ(transformer::Process(c, &produced), RC_OK);
    EXPECT_EQ(produced, out.size());
    // 120000 / 3 is 40000, so a packer that merely stored the text would fail here although it
    // decodes back.
    EXPECT_LT(out.size(), data.size() / 3);
    EXPECT_EQ(kernel.live_blocks(), blocks);  // the run's memory went back to the heap
    std::vector<uint8_t> back;
    auto r = arj::decode_buffer(static_cast<int>(m), out.data(), out.size(), static_cast<uint32_t>(data.size()),
                                data.size(), &back);
    EXPECT_EQ(r.rc, codec::kOk);
    EXPECT_TRUE(back == data);
    kernel.close(c);
  }
}

TEST_F(LzhpressPlugin, ResultsOfTheMethods) {
  auto data = text_bytes(5000);
  struct Case {
    const char* name;
    uint32_t method;
    bool whole;  // Process, else ProcessChunk
    rc_t rc;
    bool output;
  } cases[] = {
      {"method 1", 1, true, RC_OK, true},     {"method 0 writes nothing", 0, true, RC_OK, false},
      {"method 5 writes nothing", 5, true, RC_OK, false}, {"ProcessChunk is not offered", 1, false, RC_NO_METHOD, false},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    std::vector<uint8_t> in = data, out;
    hOBJ c = packer(&in, &out, cs.method);
    ASSERT_EQ(CompleteChild(c), RC_OK);
    if (cs.whole) {
      // Starting at 77 shows that Process stores the count itself: for methods 0 and 5 it must
      // become 0, the size of the untouched output.
      uint64_t produced = 77;
      EXPECT_EQ(transformer::Process(c, &produced), cs.rc);
      EXPECT_EQ(produced, out.size());
    } else {
      uint32_t produced = 77;
      EXPECT_EQ(transformer::ProcessChunk(c, &produced, 4096), cs.rc);
      EXPECT_EQ(produced, 0u);
    }
    EXPECT_EQ(!out.empty(), cs.output);
    kernel.close(c);
  }
}

// A destination that refuses to be written makes Process fail with the
// destination's code; the produced count tells what it took.
TEST_F(LzhpressPlugin, WriteFailureIsTheResultOfProcess) {
  // Every method must pack this to more than 4096 bytes, or the run with one successful write
  // would end before it met a refusal.
  auto data = text_bytes(300000);
  for (uint32_t m = 1; m <= 4; ++m) {
    for (int ok : {0, 1}) {
      SCOPED_TRACE("method " + std::to_string(m) + ", writes that succeed: " + std::to_string(ok));
      std::vector<uint8_t> in = data, out;
      hOBJ c = packer(&in, nullptr, m);
      hOBJ dest = nullptr;
      ASSERT_EQ(kernel.create(kernel.root(), &dest, IID_SEQIO, PID_FAILING_SEQ, true), RC_OK);
      // This destination does not come from memseq::make, so its buffer is attached by hand before
      // the packer can write.
      static_cast<memseq::Data*>(dest->data)->buf = &out;
      SetObjectProperty(c, PROP_DESTINATION, dest);
      ASSERT_EQ(CompleteChild(c), RC_OK);
      g_writes_left = ok;
      const size_t blocks = kernel.live_blocks();
      uint64_t produced = 0;
      EXPECT_EQ(transformer::Process(c, &produced), RC_OUTSIDE_OBJECT);
      // Output arrives in pieces of 4096 bytes: no successful write gives 0, one gives 4096, and
      // the refused piece is not counted.
      EXPECT_EQ(produced, 4096u * static_cast<unsigned>(ok));
      EXPECT_EQ(kernel.live_blocks(), blocks);
      kernel.close(c);
    }
  }
}

TEST_F(LzhpressPlugin, RegistrationAndSetUp) {
  std::vector<uint8_t> in, out;
  hOBJ bare = packer(&in, nullptr, 1);
  EXPECT_EQ(CompleteChild(bare), RC_NOT_READY);
  hOBJ c = packer(&in, &out, 1);
  ASSERT_EQ(CompleteChild(c), RC_OK);
  EXPECT_EQ(GetDwordProperty(c, PROP_IFACE_VERSION), 1u);
  char desc[64] = {};
  uint32_t got = 0;
  EXPECT_EQ(GetProperty(c, &got, PROP_DESCRIPTION, desc, sizeof desc), RC_OK);
  EXPECT_STREQ(desc, "Splitcrate Packer");
  // The packer keeps a heap object below itself, which closes with it.
  const size_t objects = kernel.live_objects();
  kernel.close(c);
  // The two are the packer and its heap; the source and destination objects stay open.
  EXPECT_EQ(kernel.live_objects(), objects - 2);
}

}  // namespace
