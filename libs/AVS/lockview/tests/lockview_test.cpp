// lockview through the kernel over a native file holding an encrypted entry
// made by zip.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "framework/interfaces.h"
#include "vx/coding.h"
#include "vx/crc32.h"
#include "vxkernel/kernel.h"

namespace {

namespace fs = std::filesystem;
using namespace vx;

constexpr uint32_t RC_BAD_PASSWORD = 0x1F620001;

class Lockview : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v zip >/dev/null 2>&1") != 0) GTEST_SKIP() << "zip not installed";
    auto rep = k_.load_module((fs::path(VX_PLUGIN_DIR) / "lockview.vxm").string());
    ASSERT_TRUE(rep.ok()) << rep.error;
    char t[] = "/tmp/lockviewXXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    dir_ = t;
    std::mt19937 rng(1);
    plain_.resize(10000);
    for (auto& c : plain_) c = static_cast<char>('a' + rng() % 26);
    std::ofstream(dir_ / "p.txt") << plain_;
    // Stored, so the entry's plain data is the file itself.
    ASSERT_EQ(std::system(("cd " + dir_.string() + " && zip -q -0 -P Secret e.zip p.txt").c_str()), 0);
    std::ifstream f(dir_ / "e.zip", std::ios::binary);
    zip_.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    ASSERT_GE(zip_.size(), 30u) << "a local header";
    flags_ = vx::load_le16(&zip_[6]);
    time_ = vx::load_le16(&zip_[10]);
    crc_ = vx::load_le32(&zip_[14]);
    csize_ = vx::load_le32(&zip_[18]);
    data_ = 30u + vx::load_le16(&zip_[26]) + vx::load_le16(&zip_[28]);
    ASSERT_EQ(csize_, plain_.size() + 12);
    ASSERT_EQ(k_.open_file(nullptr, (dir_ / "e.zip").string(), io::ACCESS_READ, io::OPEN_EXISTING_READ, &base_), RC_OK);
  }
  void TearDown() override {
    k_.shutdown();
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  rc_t make(const char* pw, uint64_t size, hOBJ* out, int flags_override = -1) {
    EXPECT_EQ(k_.create(base_, out, IID_IO, PID_LOCKVIEW, false), RC_OK);
    SetObjectProperty(*out, PROP_RANGE_BASE, base_);
    SetQwordProperty(*out, PROP_RANGE_OFFSET, data_);
    SetQwordProperty(*out, PROP_RANGE_SIZE, size);
    SetDwordProperty(*out, PROP_LOCK_CRC, crc_);
    SetProperty(*out, nullptr, PROP_LOCK_TIME, &time_, 2);
    uint16_t fl = static_cast<uint16_t>(flags_override >= 0 ? flags_override : flags_);
    SetProperty(*out, nullptr, PROP_LOCK_FLAGS, &fl, 2);
    if (pw) SetProperty(*out, nullptr, PROP_LOCK_PASSWORD, pw, static_cast<uint32_t>(strlen(pw) + 1));
    return CompleteChild(*out);
  }
  std::string read(hOBJ io, uint64_t off, uint32_t n) {
    std::string s(n, '\0');
    uint32_t got = 0;
    if (failed(io::SeekRead(io, &got, off, s.data(), n))) return "<error>";
    s.resize(got);
    return s;
  }

  vxk::Kernel k_;
  fs::path dir_;
  std::string plain_;
  std::vector<uint8_t> zip_;
  uint16_t flags_ = 0, time_ = 0;
  uint32_t crc_ = 0, csize_ = 0, data_ = 0;
  hOBJ base_ = nullptr;
};

TEST_F(Lockview, RightPasswordReadsThePlainData) {
  hOBJ lv = nullptr;
  ASSERT_EQ(make("Secret", csize_, &lv), RC_OK);
  EXPECT_EQ(GetDwordProperty(lv, PROP_LOCK_BAD_PASSWORD), 0u);
  uint64_t size = 0;
  EXPECT_EQ(io::GetSize(lv, &size, 0), RC_OK);
  EXPECT_EQ(size, plain_.size());
  EXPECT_EQ(read(lv, 0, 10000), plain_);
  // Back to the start after later reads, and skipping ahead, both agree with
  // the sequential bytes.
  EXPECT_EQ(read(lv, 5000, 100), plain_.substr(5000, 100));
  EXPECT_EQ(read(lv, 0, 50), plain_.substr(0, 50));
  EXPECT_EQ(read(lv, 7777, 3000), plain_.substr(7777));
  uint32_t got = 0;
  EXPECT_EQ(io::SeekRead(lv, &got, 10000, nullptr, 0), RC_END_OF_DATA);
  EXPECT_EQ(io::SeekWrite(lv, &got, 0, "x", 1), RC_REFUSED);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(io::SetSize(lv, 5), RC_REFUSED);
  EXPECT_EQ(GetDwordProperty(lv, PROP_ACCESS_MODE), 0xF9u);
}

TEST_F(Lockview, WrongPasswordIsReportedAndARightOneFixesIt) {
  hOBJ lv = nullptr;
  ASSERT_EQ(make("wrong", csize_, &lv), RC_OK);
  EXPECT_EQ(GetDwordProperty(lv, PROP_LOCK_BAD_PASSWORD), RC_BAD_PASSWORD);
  EXPECT_NE(read(lv, 0, 100), plain_.substr(0, 100));
  ASSERT_EQ(SetProperty(lv, nullptr, PROP_LOCK_PASSWORD, "Secret", 7), RC_OK);
  EXPECT_EQ(GetDwordProperty(lv, PROP_LOCK_BAD_PASSWORD), 0u);
  EXPECT_EQ(read(lv, 0, 100), plain_.substr(0, 100));
  hOBJ none = nullptr;
  ASSERT_EQ(make(nullptr, csize_, &none), RC_OK);
  EXPECT_EQ(GetDwordProperty(none, PROP_LOCK_BAD_PASSWORD), RC_BAD_PASSWORD);
}

TEST_F(Lockview, RangeLimits) {
  hOBJ lv = nullptr;
  EXPECT_EQ(make("Secret", 12, &lv), RC_BAD_ARGUMENT);
  hOBJ one = nullptr;
  ASSERT_EQ(make("Secret", 13, &one), RC_OK);
  uint64_t size = 0;
  io::GetSize(one, &size, 0);
  EXPECT_EQ(size, 1u);
  EXPECT_EQ(read(one, 0, 100), plain_.substr(0, 1));
}

TEST_F(Lockview, CheckByteFollowsFlagsBitThree) {
  // With bit 3 the check byte is the time's high byte, else the CRC's; the
  // header was made for the flags zip wrote, so flipping bit 3 makes the
  // right password fail the check unless the two bytes happen to agree.
  if ((time_ >> 8) == (crc_ >> 24)) GTEST_SKIP() << "time and CRC share the check byte";
  hOBJ lv = nullptr;
  ASSERT_EQ(make("Secret", csize_, &lv, flags_ ^ 8), RC_OK);
  EXPECT_EQ(GetDwordProperty(lv, PROP_LOCK_BAD_PASSWORD), RC_BAD_PASSWORD);
}

}  // namespace

namespace {

TEST_F(Lockview, BaseThatEndsEarlyStopsTheKeyPositioning) {
  // The range claims far more than the file holds: a read further on must
  // end with an error instead of waiting for bytes that never come.
  hOBJ lv = nullptr;
  ASSERT_EQ(make("Secret", 1u << 30, &lv), RC_OK);
  char buf[16];
  uint32_t got = 7;
  rc_t r = io::SeekRead(lv, &got, 100000000, buf, sizeof buf);
  EXPECT_TRUE(failed(r) || got == 0) << r;
  EXPECT_EQ(read(lv, 0, 20), plain_.substr(0, 20));
}

}  // namespace
