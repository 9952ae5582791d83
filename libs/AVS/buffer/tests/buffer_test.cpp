/*
 * Checks the buffer object through the kernel's public calls, each test on a child of the root
 * that the fixture's kernel closes or the test closes itself. Content the buffer owns can be
 * written, grown and locked, while content supplied from outside can only be read and locked. The
 * tests run calls in sequence on one object, so each expected size or result depends on the steps
 * before it.
 */
#include "plugin_test.h"

namespace {

using namespace vx;

class BufferTest : public vxmtest::PluginTest {
 protected:
  void SetUp() override { load({"buffer"}); }
  hOBJ owned() {
    hOBJ b = nullptr;
    EXPECT_EQ(CreateReadyChild(kernel.root(), &b, IID_BUFFER, 0), RC_OK);
    return b;
  }
};

TEST_F(BufferTest, WritesGrowTheContentFromItsEndOnly) {
  hOBJ b = owned();
  EXPECT_EQ(GetObjectPid(b), PID_BUFFER);
  uint32_t done = 0;
  ASSERT_EQ(io::SeekWrite(b, &done, 0, "0123456789", 10), RC_OK);
  uint64_t size = 0;
  ASSERT_EQ(io::GetSize(b, &size, 0), RC_OK);
  EXPECT_EQ(size, 10u);
  // Offset 11 would leave a gap after the 10 bytes held, so it is refused and done drops from 10
  // to 0; offset 10 appends.
  EXPECT_EQ(io::SeekWrite(b, &done, 11, "x", 1), RC_OUTSIDE_OBJECT);
  EXPECT_EQ(done, 0u);
  ASSERT_EQ(io::SeekWrite(b, &done, 10, "ab", 2), RC_OK);
  // The content is now 12 bytes, so a read of 20 at offset 5 yields 12 - 5 = 7. Offset 12 is the
  // end, 13 is outside, and 1 << 32 would pass for 0 if cut to 32 bits.
  struct Case {
    uint64_t offset;
    uint32_t size;
    rc_t result;
    uint32_t done;
  } reads[] = {{5, 20, RC_END_OF_DATA, 7},
               {12, 4, RC_END_OF_DATA, 0},
               {13, 4, RC_OUTSIDE_OBJECT, 0},
               {1ull << 32, 4, RC_OUTSIDE_OBJECT, 0},
               {0, 12, RC_OK, 12}};
  for (const auto& c : reads) {
    char buf[32] = {};
    EXPECT_EQ(io::SeekRead(b, &done, c.offset, buf, c.size), c.result) << c.offset;
    EXPECT_EQ(done, c.done) << c.offset;
  }
  char none[1];
  EXPECT_EQ(io::SeekRead(b, &done, 0, none, 0), RC_BAD_ARGUMENT);
  // Past 4 GiB - 1 nothing is allocated short.
  EXPECT_EQ(io::SeekWrite(b, &done, 0xFFFFFFF0u, "x", 1), RC_OUTSIDE_OBJECT);
  void* p = nullptr;
  EXPECT_EQ(buffer::AddLock(b, &p, 0xFFFFFFFFu), RC_OUTSIDE_OBJECT);
  EXPECT_EQ(p, nullptr);
}

TEST_F(BufferTest, LocksPinTheContent) {
  hOBJ b = owned();
  ASSERT_EQ(io::SeekWrite(b, nullptr, 0, "0123456789", 10), RC_OK);
  void* p = nullptr;
  // AddLock grows the content by 4 bytes and returns the start of the new part, so p is base + 10
  // and the size becomes 14.
  ASSERT_EQ(buffer::AddLock(b, &p, 4), RC_OK);
  void* base = nullptr;
  ASSERT_EQ(buffer::Unlock(b), RC_OK);
  ASSERT_EQ(buffer::Lock(b, &base), RC_OK);
  EXPECT_EQ(static_cast<char*>(p), static_cast<char*>(base) + 10);
  uint64_t size = 0;
  io::GetSize(b, &size, 0);
  EXPECT_EQ(size, 14u);
  EXPECT_EQ(io::SeekWrite(b, nullptr, 0, "x", 1), RC_LOCKED);
  EXPECT_EQ(io::SetSize(b, 2), RC_LOCKED);
  // Starts non-null so that the check below proves a refused Lock clears the pointer.
  void* again = reinterpret_cast<void*>(1);
  EXPECT_EQ(buffer::Lock(b, &again), RC_LOCKED);
  EXPECT_EQ(again, nullptr);
  EXPECT_EQ(GetDwordProperty(b, PROP_LOCK_COUNT), 1u);
  ASSERT_EQ(buffer::Unlock(b), RC_OK);
  // SizeLock cuts the content from 14 bytes to 3 and keeps the leading ones.
  ASSERT_EQ(buffer::SizeLock(b, &p, 3), RC_OK);
  io::GetSize(b, &size, 0);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(std::memcmp(p, "012", 3), 0);
  // Closing while locked still frees the owned memory (ASan would see a leak).
  EXPECT_EQ(kernel.close(b), RC_OK);
  EXPECT_EQ(kernel.live_blocks(), 0u);
}

TEST_F(BufferTest, ExternalContentIsReadOnly) {
  static const char text[] = "external";
  hOBJ b = nullptr;
  ASSERT_EQ(CreateChild(kernel.root(), &b, IID_BUFFER, PID_BUFFER), RC_OK);
  ASSERT_EQ(SetPointerProperty(b, PROP_BUFFER_CONTENT, const_cast<char*>(text)), RC_OK);
  // Eight bytes leave out the terminator; the zeroed ninth byte of buf supplies it for the string
  // comparison.
  ASSERT_EQ(SetDwordProperty(b, PROP_BUFFER_CONTENT_SIZE, 8), RC_OK);
  ASSERT_EQ(CompleteChild(b), RC_OK);
  uint32_t done = 5;
  EXPECT_EQ(io::SeekWrite(b, &done, 0, "x", 1), RC_WRITE_REFUSED);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(io::SetSize(b, 1), RC_WRITE_REFUSED);
  void* p = nullptr;
  EXPECT_EQ(buffer::AddLock(b, &p, 1), RC_WRITE_REFUSED);
  EXPECT_EQ(buffer::SizeLock(b, &p, 1), RC_WRITE_REFUSED);
  ASSERT_EQ(buffer::Lock(b, &p), RC_OK);
  // The same address shows that the buffer uses the caller's memory instead of a copy.
  EXPECT_EQ(p, text);
  char buf[9] = {};
  ASSERT_EQ(io::SeekRead(b, &done, 0, buf, 8), RC_OK);
  EXPECT_STREQ(buf, "external");
  EXPECT_EQ(SetDwordProperty(b, PROP_BUFFER_CONTENT_SIZE, 2), RC_PROP_LOCKED);
  kernel.close(b);
  // A pointer without a size fails the creation.
  ASSERT_EQ(CreateChild(kernel.root(), &b, IID_BUFFER, PID_BUFFER), RC_OK);
  ASSERT_EQ(SetPointerProperty(b, PROP_BUFFER_CONTENT, const_cast<char*>(text)), RC_OK);
  EXPECT_EQ(CompleteChild(b), RC_BUFFER_HALF_SET);
}

}  // namespace
