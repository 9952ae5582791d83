// The detection that plug-ins import from the kernel: the first registration
// whose DetectHook accepts a stream is created below it, ready, with the
// caller's presets written before its completion; readers that refuse at
// creation are passed over.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "framework/interfaces.h"
#include "vxkernel/kernel.h"

using namespace vx;

namespace {

constexpr uint32_t PID_REFUSES = 0x5101;  // accepts "MAGI" and "REFU" by its hook, fails its creation
constexpr uint32_t PID_ACCEPTS = 0x5102;  // accepts "MAGI"
constexpr uint32_t PID_NEEDS = 0x5103;    // accepts "NEED", completes only with its field set to 7 first
constexpr uint32_t PROP_NEEDED = 0x20401F01;

bool starts_with(hOBJ stream, const char* magic) {
  char b[4] = {};
  uint32_t done = 0;
  return io::SeekRead(stream, &done, 0, b, 4) == RC_OK && done == 4 && std::memcmp(b, magic, 4) == 0;
}
rc_t detect_magi(hOBJ s) { return starts_with(s, "MAGI") ? RC_OK : RC_NOT_THIS_FORMAT; }
rc_t detect_magi_refu(hOBJ s) { return starts_with(s, "MAGI") || starts_with(s, "REFU") ? RC_OK : RC_NOT_THIS_FORMAT; }
rc_t refuse_init(hOBJ) { return RC_CORRUPT_DATA; }
rc_t detect_need(hOBJ s) { return starts_with(s, "NEED") ? RC_OK : RC_NOT_THIS_FORMAT; }
rc_t needs_field(hOBJ self) { return *static_cast<uint32_t*>(self->data) == 7 ? RC_OK : RC_NOT_READY; }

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
    static const HookTable needs = [] {
      HookTable t{};
      t.detect = &detect_need;
      t.finish_init = &needs_field;
      return t;
    }();
    static const PropEntry field[] = {prop_field(PROP_NEEDED, 0, 4, PM_RW)};
    ASSERT_EQ(RegisterInterface(k.root(), IID_MINIARCHIVER, PID_NEEDS, 0, 1, 1, &needs, nullptr, 0, field, 1, 4, 0),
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
    EXPECT_EQ(detect(s, IID_MINIARCHIVER, nullptr, 0, &reader), c.result) << c.content;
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
  EXPECT_EQ(detect(k.root(), IID_MINIARCHIVER, nullptr, 0, &reader), RC_BAD_ARGUMENT);
  hOBJ s = Stream("MAGIC");
  EXPECT_EQ(detect(s, IID_MINIARCHIVER, nullptr, 0, nullptr), RC_BAD_ARGUMENT);
  EXPECT_EQ(detect(s, IID_MINIARCHIVER, nullptr, 1, &reader), RC_BAD_ARGUMENT) << "a count without presets";
  EXPECT_EQ(detect(s, IID_HASH, nullptr, 0, &reader), RC_NOT_THIS_FORMAT) << "no registration of that interface detects";
  EXPECT_EQ(reader, nullptr);
}

// The presets reach the reader between its creation and its completion; one
// that the reader does not have is passed over.
TEST_F(DetectExport, PresetsAreWrittenBeforeCompletion) {
  const DetectPreset unknown_then_needed[] = {{0x20401F02, 1}, {PROP_NEEDED, 7}};
  const DetectPreset wrong[] = {{PROP_NEEDED, 6}};
  struct Case {
    const DetectPreset* presets;
    uint32_t count;
    rc_t result;
  } cases[] = {{unknown_then_needed, 2, RC_OK}, {wrong, 1, RC_NOT_READY}, {nullptr, 0, RC_NOT_READY}};
  for (const Case& c : cases) {
    hOBJ s = Stream("NEED");
    hOBJ reader = nullptr;
    EXPECT_EQ(detect(s, IID_MINIARCHIVER, c.presets, c.count, &reader), c.result) << c.count;
    EXPECT_EQ(reader != nullptr, c.result == RC_OK);
    if (reader) {
      EXPECT_EQ(GetDwordProperty(reader, PROP_NEEDED), 7u);
    }
    k.close(s);
  }
}

}  // namespace
