/*
 * Drives the MD5 plug-in through the kernel's Hash interface, as a client would. Each test gets a
 * fresh object from the fixture, and digest_of resets it before hashing, so one object serves many
 * messages. The tests compare known digests and check the argument errors and properties.
 */
#include "plugin_test.h"
#include "vxtest/md5_vectors.h"

namespace {

using namespace vx;

class DigesterTest : public vxmtest::PluginTest {
 protected:
  void SetUp() override {
    load({"digester"});
    ASSERT_EQ(CreateReadyChild(kernel.root(), &md5, IID_HASH, PID_DIGESTER), RC_OK);
  }
  std::string digest_of(const std::string& text, size_t piece) {
    EXPECT_EQ(hash::Reset(md5), RC_OK);
    for (size_t i = 0; i < text.size(); i += piece) {
      std::string part = text.substr(i, piece);
      EXPECT_EQ(hash::Update(md5, part.data(), static_cast<uint32_t>(part.size())), RC_OK);
    }
    uint8_t d[16];
    EXPECT_EQ(hash::GetHash(md5, d, 16), RC_OK);
    char hex[33];
    // Each call writes two digits and a terminator, so the last one, at offset 30, exactly fills
    // the 33 bytes.
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
    return hex;
  }
  hOBJ md5 = nullptr;
};

TEST_F(DigesterTest, Rfc1321Vectors) {
  for (const auto& c : vxtest::kRfc1321) {
    // 64 is MD5's block size; pieces of 1 and 3 leave partial blocks between updates, and the
    // digest must not depend on the split.
    for (size_t piece : {1u, 3u, 64u, 1000u}) EXPECT_EQ(digest_of(c.text, piece), c.md5) << c.text << " " << piece;
  }
}

TEST_F(DigesterTest, ShortBufferAndFinishedContext) {
  ASSERT_EQ(hash::Update(md5, "abc", 3), RC_OK);
  uint8_t small[15];
  EXPECT_EQ(hash::GetHash(md5, small, 15), RC_SMALL_BUFFER);
  uint8_t d[16];
  ASSERT_EQ(hash::GetHash(md5, d, 16), RC_OK);  // the context stayed usable
  EXPECT_EQ(d[0], 0x90);
  EXPECT_EQ(hash::Update(md5, nullptr, 1), RC_BAD_ARGUMENT);
  EXPECT_EQ(hash::GetHash(md5, nullptr, 16), RC_BAD_ARGUMENT);
  EXPECT_EQ(GetDwordProperty(md5, PROP_HASH_BITS), 128u);
  char desc[64];
  ASSERT_EQ(GetProperty(md5, nullptr, PROP_DESCRIPTION, desc, sizeof desc), RC_OK);
  EXPECT_STREQ(desc, "Calculates MD5 hash for data");
}

}  // namespace
