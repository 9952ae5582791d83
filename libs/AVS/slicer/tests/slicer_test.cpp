/*
 * Exercises the slicer plug-in, whose windows expose a byte range of a base stream as an IO object
 * of their own. The fixture backs a base object with 1000 pattern bytes held in memory, and a
 * helper lays windows over that base or over another one. The tests then read, write, resize and
 * query properties through a window, and compare the outcome with the backing bytes at window
 * offset plus position. Range properties go in between creation and completion, because completion
 * fails without a base.
 */
#include <random>

#include "memory_io.h"
#include "plugin_test.h"

namespace {

using namespace vx;
using vxmtest::MemoryIoState;

class SlicerTest : public vxmtest::PluginTest {
 protected:
  void SetUp() override {
    load({"slicer"});
    vxmtest::register_memory_io(kernel);
    state.bytes = pattern(1000);
    base = vxmtest::memory_io(kernel, &state);
  }
  // An access of 0 keeps the mode that completion took from the base, and a null of selects the
  // fixture's base. A failed step is recorded by EXPECT, so the test still goes on with the
  // handle.
  hOBJ window(uint64_t offset, uint64_t size, uint32_t access = 0, hOBJ of = nullptr) {
    hOBJ w = nullptr;
    EXPECT_EQ(CreateChild(kernel.root(), &w, IID_IO, PID_SLICER), RC_OK);
    SetObjectProperty(w, PROP_RANGE_BASE, of ? of : base);
    SetQwordProperty(w, PROP_RANGE_OFFSET, offset);
    SetQwordProperty(w, PROP_RANGE_SIZE, size);
    EXPECT_EQ(CompleteChild(w), RC_OK);
    if (access) {
      // The access mode is read from the base at completion; set it after.
      EXPECT_EQ(SetDwordProperty(w, PROP_ACCESS_MODE, access), RC_OK);
    }
    return w;
  }
  // The base works on this object through a pointer, so what is written through a window shows up
  // directly in state.bytes.
  MemoryIoState state;
  hOBJ base = nullptr;
};

TEST_F(SlicerTest, ReadsAreCutAtTheWindowEnd) {
  hOBJ w = window(100, 50);
  // The window holds 50 bytes: a read of 10 at 45 gets the last 5, one at exactly 50 gets none but
  // still counts as end of data, and one at 51 lies outside the object.
  struct Case {
    uint64_t offset;
    uint32_t size;
    rc_t result;
    uint32_t done;
  } cases[] = {
      {45, 10, RC_END_OF_DATA, 5}, {50, 10, RC_END_OF_DATA, 0}, {51, 10, RC_OUTSIDE_OBJECT, 0}, {0, 50, RC_OK, 50}};
  for (const auto& c : cases) {
    uint8_t buf[64] = {};
    // Starts at a value that no case expects, so a count of 0 proves that the call stored it.
    uint32_t done = 99;
    EXPECT_EQ(io::SeekRead(w, &done, c.offset, buf, c.size), c.result) << c.offset;
    EXPECT_EQ(done, c.done) << c.offset;
    EXPECT_TRUE(std::equal(buf, buf + done, state.bytes.begin() + 100 + c.offset)) << c.offset;
  }
  uint64_t size = 0;
  EXPECT_EQ(io::GetSize(w, &size, 0), RC_OK);
  EXPECT_EQ(size, 50u);
  EXPECT_EQ(io::GetSize(w, nullptr, 0), RC_BAD_ARGUMENT);
}

TEST_F(SlicerTest, AWindowPastTheBaseEndPassesTheBaseAnswerOn) {
  // Completion accepts a range that runs past the base. The window would allow all 30 bytes, but
  // the base has only 990 to 999, so 10 arrive with the base's own end-of-data code.
  hOBJ w = window(990, 50);
  uint8_t buf[30];
  uint32_t done = 0;
  EXPECT_EQ(io::SeekRead(w, &done, 0, buf, 30), RC_END_OF_DATA);
  EXPECT_EQ(done, 10u);
}

TEST_F(SlicerTest, WritesAndResizeRequests) {
  // Each case writes 20 bytes at 40 into a 50-byte window, so the write needs a size of 60.
  // Depending on the mode, it is refused outright, asks subscribers to grow the window, or is cut
  // to the 10 bytes that fit without asking.
  struct Case {
    const char* what;
    uint32_t access;
    bool answer_ok;
    rc_t result;
    uint32_t done;
    int messages;
  } cases[] = {
      {"read only", 0x01, true, RC_WRITE_REFUSED, 0, 0},
      {"grow served", 0x03, true, RC_OK, 20, 1},
      {"grow refused", 0x03, false, RC_REFUSED, 0, 1},
      {"fixed, grow allowed", 0x0F, true, RC_OK, 10, 0},
  };
  for (const auto& c : cases) {
    MemoryIoState st;
    st.bytes = pattern(1000);
    hOBJ b = vxmtest::memory_io(kernel, &st);
    hOBJ w = window(100, 50, c.access, b);
    int messages = 0;
    uint64_t wanted = 0;
    int sub = kernel.subscribe(w, MSG_CLASS_RANGE_REQUEST,
                               [&](hOBJ, uint32_t, uint32_t id, hOBJ, void* data, uint32_t* size) -> rc_t {
                                 if (id != MSG_RANGE_RESIZE) return RC_OK;
                                 ++messages;
                                 // The message data carry the size wanted as 64 bits: 40 + 20 =
                                 // 60.
                                 std::memcpy(&wanted, data, 8);
                                 if (!c.answer_ok) return RC_REFUSED;
                                 // The window must be grown before the handler returns RC_OK; the
                                 // pending write then goes through in full.
                                 SetQwordProperty(w, PROP_RANGE_SIZE, wanted);
                                 return RC_OK;
                               });
    std::vector<uint8_t> data = pattern(20, 5);
    uint32_t done = 99;
    EXPECT_EQ(io::SeekWrite(w, &done, 40, data.data(), 20), c.result) << c.what;
    EXPECT_EQ(done, c.done) << c.what;
    EXPECT_EQ(messages, c.messages) << c.what;
    if (c.messages) {
      EXPECT_EQ(wanted, 60u) << c.what;
    }
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + c.done, st.bytes.begin() + 140)) << c.what;
    // The handler captures locals of this loop pass by reference, so it must be gone before they
    // are.
    kernel.unsubscribe(sub);
  }
}

TEST_F(SlicerTest, ModesAndNames) {
  hOBJ w = window(0, 10);
  EXPECT_EQ(GetDwordProperty(w, PROP_ACCESS_MODE), 3u);  // taken from the base
  EXPECT_EQ(SetDwordProperty(w, PROP_OPEN_MODE, 1), RC_PROP_LOCKED);
  uint32_t out = 5;
  EXPECT_EQ(SetProperty(w, &out, PROP_FULL_NAME, "x", 2), RC_PROP_READ_ONLY);
  EXPECT_EQ(SetDwordProperty(w, PROP_ACCESS_MODE, 0x89), RC_OK);
  EXPECT_EQ(SetDwordProperty(w, PROP_ACCESS_MODE, 3), RC_PROP_LOCKED);  // bit 0x80 locks it
  EXPECT_EQ(io::SetSize(w, 5), RC_REFUSED);                             // bit 0x08: no resize
  // A base answering access mode 0 gives 0xF9, and writes are refused.
  MemoryIoState st;
  st.access = 0;
  hOBJ b = vxmtest::memory_io(kernel, &st);
  hOBJ w0 = window(0, 10, 0, b);
  EXPECT_EQ(GetDwordProperty(w0, PROP_ACCESS_MODE), 0xF9u);
  uint32_t done = 1;
  EXPECT_EQ(io::SeekWrite(w0, &done, 0, "x", 1), RC_WRITE_REFUSED);
  // Names: own values, else the name source in its codepage.
  hOBJ src = temp_stream({});
  hOBJ named = nullptr;
  ASSERT_EQ(CreateChild(kernel.root(), &named, IID_IO, PID_SLICER), RC_OK);
  SetObjectProperty(named, PROP_RANGE_BASE, base);
  SetObjectProperty(named, PROP_RANGE_NAME_SOURCE, src);
  ASSERT_EQ(CompleteChild(named), RC_OK);
  char buf[64];
  uint32_t size = 0;
  ASSERT_EQ(GetProperty(named, &size, PROP_FULL_NAME, buf, sizeof buf), RC_OK);
  // Sizes of names count the terminator, so 1 means an empty string.
  EXPECT_EQ(size, 1u);
  // A null buffer of size 0 asks for the room a name may need, which is the fixed limit and not
  // the current length.
  EXPECT_EQ(GetProperty(named, &size, PROP_NAME, nullptr, 0), RC_OK);
  EXPECT_EQ(size, 8192u);
  ASSERT_EQ(SetProperty(named, nullptr, PROP_NAME, "entry.txt", 10), RC_OK);
  ASSERT_EQ(SetProperty(named, nullptr, PROP_PATH, "dir/", 5), RC_OK);
  ASSERT_EQ(GetProperty(named, &size, PROP_FULL_NAME, buf, sizeof buf), RC_OK);
  EXPECT_STREQ(buf, "dir/entry.txt");
  // The joined name needs 14 bytes with its terminator, so 5 are too few.
  EXPECT_EQ(GetProperty(named, &size, PROP_FULL_NAME, buf, 5), RC_SMALL_BUFFER);
  std::string big(9000, 'n');
  EXPECT_EQ(SetProperty(named, &size, PROP_NAME, big.c_str(), 9000), RC_SMALL_BUFFER);
  EXPECT_EQ(size, 8192u);
}

TEST_F(SlicerTest, MissingBaseFailsCompletion) {
  hOBJ w = nullptr;
  // Creation and completion happen in one call here, leaving no chance to set the base; the handle
  // stays null.
  EXPECT_EQ(CreateReadyChild(kernel.root(), &w, IID_IO, PID_SLICER), RC_NOT_READY);
  EXPECT_EQ(w, nullptr);
}

TEST_F(SlicerTest, RandomReadsAndWritesMatchAPlainVector) {
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    // The range ends at 599 + 399 = 998 at most, so the base's end never interferes with the
    // window's.
    uint64_t off = rng() % 600, size = rng() % 400;
    hOBJ w = window(off, size, 0x0F);  // writes stay inside the window
    for (int step = 0; step < 100; ++step) {
      uint64_t at = rng() % (size + 8);
      uint32_t n = rng() % 80;
      // One byte more than asked for keeps the buffer non-empty when n is 0.
      std::vector<uint8_t> buf(n + 1);
      uint32_t done = 0;
      if (rng() % 2) {
        rc_t r = io::SeekRead(w, &done, at, buf.data(), n);
        uint64_t expect = at <= size ? std::min<uint64_t>(n, size - at) : 0;
        ASSERT_EQ(done, expect);
        ASSERT_EQ(r, at > size ? RC_OUTSIDE_OBJECT : (expect < n ? RC_END_OF_DATA : RC_OK));
        ASSERT_TRUE(std::equal(buf.begin(), buf.begin() + done, state.bytes.begin() + off + at));
      } else {
        std::vector<uint8_t> data = pattern(n + 1, step);
        rc_t r = io::SeekWrite(w, &done, at, data.data(), n);
        // Writes answer differently from reads: a write cut short still gives RC_OK (size 50, at
        // 45, n 10 stores 5), and one starting at or past the end gives RC_END_OF_DATA unless n is
        // 0.
        uint64_t expect = at < size ? std::min<uint64_t>(n, size - at) : 0;
        if (at >= size && n) {
          ASSERT_EQ(r, RC_END_OF_DATA);
        } else {
          ASSERT_EQ(r, RC_OK);
        }
        ASSERT_EQ(done, expect);
        std::vector<uint8_t> model = state.bytes;  // the memory IO is the model's truth source
        ASSERT_TRUE(std::equal(data.begin(), data.begin() + done, model.begin() + off + at));
      }
    }
    kernel.close(w);
  }
}

}  // namespace
