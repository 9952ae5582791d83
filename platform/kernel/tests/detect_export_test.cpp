// The detection that plug-ins import from the kernel: the first registration
// whose DetectHook accepts a stream is created below it, ready; readers that
// refuse at creation are passed over.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "framework/interfaces.h"
#include "vxkernel/kernel.h"

using namespace vx;

namespace {

constexpr uint32_t PID_REFUSES = 0x5101;  // accepts "MAGI" and "REFU" by its hook, fails its creation
constexpr uint32_t PID_ACCEPTS = 0x5102;  // accepts "MAGI"

bool starts_with(hOBJ stream, const char* magic) {
  char b[4] = {};
  uint32_t done = 0;
  return io::SeekRead(stream, &done, 0, b, 4) == RC_OK && done == 4 && std::memcmp(b, magic, 4) == 0;
}
rc_t detect_magi(hOBJ s) { return starts_with(s, "MAGI") ? RC_OK : RC_NOT_THIS_FORMAT; }
rc_t detect_magi_refu(hOBJ s) { return starts_with(s, "MAGI") || starts_with(s, "REFU") ? RC_OK : RC_NOT_THIS_FORMAT; }
rc_t refuse_init(hOBJ) { return RC_CORRUPT_DATA; }

class DetectExport : public ::testing::Test {
 protected:
  void SetUp() override {
    static const HookTable refuses = [] {
      HookTable t{};
      t.detect = &detect_magi_refu;
      t.init = &refuse_init;
      return t;
    }();
    static const HookTable accepts = [] {
      HookTable t{};
      t.detect = &detect_magi;
      return t;
    }();
    ASSERT_EQ(
        RegisterInterface(k.root(), IID_MINIARCHIVER, PID_REFUSES, 0, 1, 1, &refuses, nullptr, 0, nullptr, 0, 0, 0),
        RC_OK);
    ASSERT_EQ(
        RegisterInterface(k.root(), IID_MINIARCHIVER, PID_ACCEPTS, 0, 1, 1, &accepts, nullptr, 0, nullptr, 0, 0, 0),
        RC_OK);
    void* fn = nullptr;
    ASSERT_EQ(ResolveImport(k.root(), &fn, PID_KERNEL, FID_DETECT_OBJECT, PID_GENERIC), RC_OK);
    detect = reinterpret_cast<DetectObjectFn>(fn);
    ASSERT_NE(detect, nullptr);
  }
  hOBJ Stream(const char* content) {
    hOBJ s = nullptr;
    EXPECT_EQ(k.create(nullptr, &s, IID_IO, PID_TEMPFILE, true), RC_OK);
    EXPECT_EQ(io::SeekWrite(s, nullptr, 0, content, static_cast<uint32_t>(std::strlen(content))), RC_OK);
    return s;
  }
  vxk::Kernel k;
  DetectObjectFn detect = nullptr;
};

TEST_F(DetectExport, CreatesTheFirstReaderThatAcceptsAndCompletes) {
  struct Case {
    const char* content;
    rc_t result;
    uint32_t pid;  // 0: no reader
  } cases[] = {
      {"MAGIC", RC_OK, PID_ACCEPTS},   // the first accepting hook's reader fails: the next one is made
      {"REFUSE", RC_CORRUPT_DATA, 0},  // accepted, but no reader can be made: the creation's failure
      {"PLAIN", RC_NOT_THIS_FORMAT, 0},
      {"", RC_NOT_THIS_FORMAT, 0},
  };
  for (const Case& c : cases) {
    hOBJ s = Stream(c.content);
    size_t before = k.live_objects();
    hOBJ reader = reinterpret_cast<hOBJ>(1);
    EXPECT_EQ(detect(s, IID_MINIARCHIVER, &reader), c.result) << c.content;
    if (c.pid) {
      ASSERT_NE(reader, nullptr) << c.content;
      EXPECT_EQ(k.object_pid(reader), c.pid) << c.content;
      EXPECT_EQ(k.parent_of(reader), s) << c.content;
      EXPECT_EQ(k.live_objects(), before + 1) << "the refused reader is closed again";
    } else {
      EXPECT_EQ(reader, nullptr) << c.content;
      EXPECT_EQ(k.live_objects(), before) << c.content;
    }
    k.close(s);
  }
}

TEST_F(DetectExport, RefusesTheRootAndMissingArguments) {
  hOBJ reader = nullptr;
  EXPECT_EQ(detect(k.root(), IID_MINIARCHIVER, &reader), RC_BAD_ARGUMENT);
  hOBJ s = Stream("MAGIC");
  EXPECT_EQ(detect(s, IID_MINIARCHIVER, nullptr), RC_BAD_ARGUMENT);
  EXPECT_EQ(detect(s, IID_HASH, &reader), RC_NOT_THIS_FORMAT) << "no registration of that interface detects";
  EXPECT_EQ(reader, nullptr);
}

}  // namespace
