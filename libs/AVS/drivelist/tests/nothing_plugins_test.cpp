// drivelist and baredisk: loaded, found by whoever asks for them, and doing
// nothing on this platform.
#include <gtest/gtest.h>

#include <cwchar>
#include <string>

#include "framework/interfaces.h"
#include "vxkernel/kernel.h"

using namespace vx;

namespace {

// Each test gets its own kernel with both plug-ins loaded, so no state passes from one test to the
// next.
class Nothing : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"drivelist", "baredisk"}) {
      const vxk::ModuleReport r = k.load_module(std::string(VX_PLUGIN_DIR) + "/" + name + ".vxm");
      ASSERT_TRUE(r.ok()) << name << ": " << r.error;
    }
  }
  void TearDown() override {
    k.shutdown();
    // Counted after shutdown, so a block that a plug-in allocated and did not free fails the test
    // that caused it.
    EXPECT_EQ(k.live_blocks(), 0u);
  }
  // The caller owns the string and closes it.
  hOBJ MakeString(const char* text) {
    hOBJ s = nullptr;
    EXPECT_EQ(CreateReadyChild(k.root(), &s, IID_STRING), RC_OK);
    EXPECT_GE(str::AssignFromBuffer(s, 0, text, static_cast<uint32_t>(strlen(text)), CP_SYSTEM, 0), 0);
    return s;
  }
  vxk::Kernel k;
};

}  // namespace

TEST_F(Nothing, DrivelistEnumeratesNoVolume) {
  hOBJ d = nullptr;
  ASSERT_EQ(CreateReadyChild(k.root(), &d, IID_OBJPTR, PID_DRIVELIST), RC_OK);
  EXPECT_EQ(objptr::Next(d), RC_END_OF_LIST);
  // Reset succeeds but brings nothing back: the next call still reports the end of the list.
  EXPECT_EQ(objptr::Reset(d), RC_OK);
  EXPECT_EQ(objptr::Next(d), RC_END_OF_LIST);
  hOBJ io = nullptr;
  EXPECT_EQ(objptr::IOCreate(d, &io, nullptr, 1, 1), RC_NO_METHOD);
  hOBJ clone = nullptr;
  ASSERT_EQ(objptr::Clone(d, &clone), RC_OK);
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(k.object_pid(clone), PID_DRIVELIST);
  EXPECT_EQ(objptr::Next(clone), RC_END_OF_LIST);
  // A source that is neither a stream nor a string.
  EXPECT_EQ(objptr::Method9(d, clone), RC_PARTLY_COPIED);

  char text[64] = {};
  uint32_t size = 0;
  EXPECT_GE(GetStringProperty(d, &size, PROP_DESCRIPTION, text, sizeof text, CP_SYSTEM), 0);
  EXPECT_STREQ(text, "Enumerator of volumes");
  // Two bytes are too few for the four-byte property, yet the needed size must still be reported.
  uint8_t small[2];
  EXPECT_EQ(GetProperty(d, &size, PROP_CODEC_PARAM, small, sizeof small), RC_SMALL_BUFFER);
  EXPECT_EQ(size, 4u);
  uint32_t word = 0;
  // With enough room the direction decides the answer: reading is a bad argument, writing has no
  // method.
  EXPECT_EQ(GetProperty(d, &size, PROP_CODEC_PARAM, &word, 4), RC_BAD_ARGUMENT);
  EXPECT_EQ(SetProperty(d, &size, PROP_CODEC_PARAM, &word, 4), RC_NO_METHOD);
  CloseObject(d);
  // The clone was not closed by itself, so a count of zero shows that it went away with d, its
  // parent.
  EXPECT_EQ(k.live_objects(), 0u);
}

TEST_F(Nothing, DrivelistExports) {
  void* with_result = nullptr;
  void* plain = nullptr;
  ASSERT_EQ(ResolveImport(k.root(), &with_result, PID_DRIVELIST, 0x15c41b72, PID_GENERIC), RC_OK);
  ASSERT_EQ(ResolveImport(k.root(), &plain, PID_DRIVELIST, 0x5bad56e2, PID_GENERIC), RC_OK);
  // Resolved imports are untyped pointers, so each cast has to match the signature of the exported
  // function: the first takes a place for the result, the second does not.
  auto f1 = reinterpret_cast<rc_t (*)(hOBJ, int32_t*)>(with_result);
  auto f2 = reinterpret_cast<rc_t (*)(hOBJ)>(plain);
  hOBJ s = MakeString("C:");
  int32_t code = 0;
  EXPECT_EQ(f1(s, &code), RC_OK);
  EXPECT_EQ(code, RC_NO_METHOD);
  EXPECT_EQ(f2(s), RC_NO_METHOD);
  // Even a null string gives RC_OK as the return value; the error is found in code.
  EXPECT_EQ(f1(nullptr, &code), RC_OK);
  EXPECT_EQ(code, RC_BAD_ARGUMENT);
  EXPECT_EQ(f2(nullptr), RC_BAD_ARGUMENT);
  CloseObject(s);
}

TEST_F(Nothing, BarediskFunctionsAllSucceed) {
  // The order matters, because the calls below pick the signature by index: 0 and 1 take Chs, 2
  // and 3 take Lba, 4 takes Two, and 5 to 11 take no arguments.
  const uint32_t ids[] = {0x149f655c, 0x7a1ae915, 0xd6d193aa, 0x215d4e59, 0xb17fffac, 0x6f205269,
                          0x6d25f920, 0x859c4886, 0x9c324cd0, 0x0323b6da, 0xc820c199, 0x7f2c7b9f};
  void* fns[12] = {};
  // An assertion rather than an expectation, so the test ends here instead of calling through a
  // null pointer.
  for (int i = 0; i < 12; ++i) ASSERT_EQ(ResolveImport(k.root(), &fns[i], PID_BAREDISK, ids[i], PID_GENERIC), RC_OK);
  using Chs = rc_t (*)(uint8_t, uint16_t, uint8_t, uint16_t);
  using Lba = rc_t (*)(uint8_t, uint32_t, uint16_t);
  using Two = rc_t (*)(uint8_t, uint8_t);
  using None = rc_t (*)();
  // The lowest, a middle and the highest value of the byte, combined below with zero and very
  // large positions; all of them have to succeed alike.
  for (uint8_t drive : {0, 0x80, 0xFF}) {
    EXPECT_EQ(reinterpret_cast<Chs>(fns[0])(drive, 1023, 255, 63), RC_OK);
    EXPECT_EQ(reinterpret_cast<Chs>(fns[1])(drive, 0, 0, 0xFFFF), RC_OK);
    EXPECT_EQ(reinterpret_cast<Lba>(fns[2])(drive, 0xFFFFFFFF, 1), RC_OK);
    EXPECT_EQ(reinterpret_cast<Lba>(fns[3])(drive, 0, 0), RC_OK);
    EXPECT_EQ(reinterpret_cast<Two>(fns[4])(drive, drive), RC_OK);
  }
  for (int i = 5; i < 12; ++i) EXPECT_EQ(reinterpret_cast<None>(fns[i])(), RC_OK) << i;
}
