/*
 * Checks the mapped-file buffer against real files in a temporary directory. Each test starts from
 * a 100-byte pattern file, opens it through a helper that sets the properties and completes the
 * object, and then reads, writes or truncates. The numbers expected come from that size: transfers
 * are cut at byte 100, and cut further once the file has become shorter than its mapping.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "plugin_test.h"

namespace {

using namespace vx;

class PageviewTest : public vxmtest::PluginTest {
 protected:
  void SetUp() override {
    load({"pageview"});
    char t[] = "/tmp/vxpageXXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    dir = t;
    std::filesystem::create_directory(dir + "/sub");
    file = dir + "/sub/hello";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(pattern(100).data()), 100);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  // Follows the order the class needs: properties first, then CompleteChild, which opens the file.
  // A failed object is closed and *out nulled, which lets OpenFailures expect no live objects.
  rc_t open(const std::string& name, uint32_t access, hOBJ* out, uint32_t mode = 0) {
    rc_t r = CreateChild(kernel.root(), out, IID_BUFFER, PID_PAGEVIEW);
    if (failed(r)) return r;
    SetStringProperty(*out, nullptr, PROP_FULL_NAME, name.c_str(), static_cast<uint32_t>(name.size() + 1), CP_SYSTEM);
    SetDwordProperty(*out, PROP_ACCESS_MODE, access);
    SetDwordProperty(*out, PROP_MAPPING_MODE, mode);
    r = CompleteChild(*out);
    if (failed(r)) {
      kernel.close(*out);
      *out = nullptr;
    }
    return r;
  }
  std::string dir, file;
};

TEST_F(PageviewTest, ReadsAreCutAtTheMappingEnd) {
  hOBJ p = nullptr;
  ASSERT_EQ(open(file, 1, &p), RC_OK);
  struct Case {
    uint64_t offset;
    rc_t result;
    uint32_t done;
  } cases[] = {{80, RC_OK, 20}, {100, RC_OK, 0}, {101, RC_MAP_OUTSIDE, 0}, {1ull << 32, RC_MAP_OUTSIDE, 0}};
  std::vector<uint8_t> want = pattern(100);
  for (const auto& c : cases) {
    uint8_t buf[50];
    // Starts at a value no case expects, so a call that fails to set it is noticed.
    uint32_t done = 9;
    EXPECT_EQ(io::SeekRead(p, &done, c.offset, buf, 50), c.result) << c.offset;
    EXPECT_EQ(done, c.done) << c.offset;
    if (c.done) {
      EXPECT_TRUE(std::equal(buf, buf + c.done, want.begin() + c.offset));
    }
  }
  void* addr = nullptr;
  ASSERT_EQ(buffer::Lock(p, &addr), RC_OK);
  EXPECT_EQ(std::memcmp(addr, want.data(), 100), 0);
  EXPECT_EQ(io::SeekWrite(p, nullptr, 0, "x", 1), RC_MODE_FORBIDS);
  EXPECT_EQ(io::SetSize(p, 5), RC_NO_METHOD);
  EXPECT_EQ(buffer::AddLock(p, &addr, 1), RC_NO_METHOD);
  EXPECT_EQ(addr, nullptr);
}

TEST_F(PageviewTest, OpenFailures) {
  hOBJ p = nullptr;
  // A directory can be opened read-only, so it is the regular-file check that refuses it.
  EXPECT_EQ(open(dir + "/sub", 1, &p), RC_BAD_ARGUMENT);
  EXPECT_EQ(open(dir + "/missing", 1, &p), RC_OPEN_FAILED);
  // Mode 3 is above the highest accepted, 2, and is refused before the file is opened.
  EXPECT_EQ(open(file, 1, &p, 3), RC_HELPER_FAILED);
  EXPECT_EQ(kernel.live_objects(), 0u);
}

TEST_F(PageviewTest, NameAndPath) {
  hOBJ p = nullptr;
  ASSERT_EQ(open(file, 1, &p), RC_OK);
  char buf[256] = {};
  uint32_t size = 0;
  ASSERT_EQ(GetProperty(p, &size, PROP_NAME, buf, sizeof buf), RC_OK);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(std::string(buf, 5), "hello");
  ASSERT_EQ(GetProperty(p, &size, PROP_PATH, buf, sizeof buf), RC_OK);
  EXPECT_EQ(std::string(buf, size), dir + "/sub/");
  EXPECT_EQ(GetProperty(p, &size, PROP_NAME, buf, 3), RC_SMALL_BUFFER);
}

TEST_F(PageviewTest, WritesSharedAndPrivate) {
  hOBJ p = nullptr;
  ASSERT_EQ(open(file, 0x101, &p), RC_OK);  // private copy
  ASSERT_EQ(io::SeekWrite(p, nullptr, 0, "PRIV", 4), RC_OK);
  char buf[4];
  ASSERT_EQ(io::SeekRead(p, nullptr, 0, buf, 4), RC_OK);
  EXPECT_EQ(std::string(buf, 4), "PRIV");
  std::ifstream in(file, std::ios::binary);
  in.read(buf, 4);
  EXPECT_NE(std::string(buf, 4), "PRIV");  // the file is untouched
  kernel.close(p);
  ASSERT_EQ(open(file, 0x203, &p), RC_OK);  // shared; the execute bit is dropped
  uint32_t done = 0;
  // Only 2 of the 4 bytes fit: 100 - 98.
  ASSERT_EQ(io::SeekWrite(p, &done, 98, "WXYZ", 4), RC_OK);
  EXPECT_EQ(done, 2u);  // writes never grow the file
  ASSERT_EQ(io::Flush(p), RC_OK);
  EXPECT_EQ(std::filesystem::file_size(file), 100u);
}

TEST_F(PageviewTest, AFileThatShrinksUnderTheMappingDoesNotCrash) {
  hOBJ p = nullptr;
  ASSERT_EQ(open(file, 1, &p), RC_OK);
  ASSERT_EQ(truncate(file.c_str(), 10), 0);
  uint8_t buf[50];
  uint32_t done = 0;
  EXPECT_EQ(io::SeekRead(p, &done, 0, buf, 50), RC_OK);
  EXPECT_EQ(done, 10u);
  // Offset 60 is still inside the 100 bytes mapped, hence RC_OK, but past the 10 left in the file,
  // hence no bytes.
  EXPECT_EQ(io::SeekRead(p, &done, 60, buf, 20), RC_OK);
  EXPECT_EQ(done, 0u);
  hOBJ q = nullptr;
  // A private mapping is read by memcpy, where touching a page beyond the end of the file raises
  // SIGBUS; the size check before the copy is what this covers.
  ASSERT_EQ(open(file, 0x100, &q), RC_OK);
  ASSERT_EQ(truncate(file.c_str(), 0), 0);
  EXPECT_EQ(io::SeekRead(q, &done, 0, buf, 10), RC_OK);
  EXPECT_EQ(done, 0u);
}

}  // namespace
