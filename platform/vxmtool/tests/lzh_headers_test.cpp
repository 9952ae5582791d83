// LZH archives whose headers say more than their bytes hold, through
// vxmtool list and scan and through vxscan: archives that jlha writes
// (header levels 0, 1 and 2; -lh5- to -lh7-) with the test file packed in
// their last entry, cut short inside its data, with its packed size running
// past the end of the file, with a level-2 header size that disagrees with
// its chain of extended headers, with a chain of extended headers that
// breaks off, and with a name length that runs past a level-0 or level-1
// header.  Every entry is listed, the test file is found
// in the entry that holds it, and the archive is damaged, never OK; the
// archive as jlha wrote it is sound.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "read_samples.h"
#include "tool_test.h"

namespace {

using namespace vxmtool_test;

uint32_t le16(const std::string& a, size_t at) {
  return static_cast<uint8_t>(a[at]) | static_cast<uint32_t>(static_cast<uint8_t>(a[at + 1])) << 8;
}
uint32_t le32(const std::string& a, size_t at) { return le16(a, at) | le16(a, at + 2) << 16; }
void set_le16(std::string& a, size_t at, uint32_t v) {
  a[at] = static_cast<char>(v);
  a[at + 1] = static_cast<char>(v >> 8);
}
void set_le32(std::string& a, size_t at, uint32_t v) {
  set_le16(a, at, v);
  set_le16(a, at + 2, v >> 16);
}

// The checksum of the level-0 or level-1 header at `at` made again.
void seal(std::string& a, size_t at) {
  uint8_t sum = 0;
  for (size_t i = at + 2; i < at + 2 + static_cast<uint8_t>(a[at]); ++i) sum = static_cast<uint8_t>(sum + a[i]);
  a[at + 1] = static_cast<char>(sum);
}

// Where the headers of a sound archive of jlha's start: a level-2 header's
// size is its 16-bit first field, a level-0 or level-1 header's its first
// byte and two (a level-1 header's extended headers count in its packed
// size).
std::vector<size_t> headers(const std::string& a) {
  std::vector<size_t> at;
  for (size_t p = 0; p + 22 <= a.size() && a[p] != 0;) {
    at.push_back(p);
    const size_t header = a[p + 20] == 2 ? le16(a, p) : static_cast<uint8_t>(a[p]) + size_t{2};
    p += header + le32(a, p + 7);
  }
  return at;
}

using Sample = ReadSample;

TEST(LzhReadings, EntriesBehindHeadersThatSayMoreThanTheBytesHoldAreRead) {
  ASSERT_TRUE(have("jlha")) << "jlha is installed by scripts/deps";
  TempDir t;
  const fs::path in = t.path / "in";
  spill(in / "eicar.com", packed_test_file());
  std::string text;
  for (int i = 0; text.size() < 4000; ++i) text += "clean text " + std::to_string(i * 7 % 97) + "\n";
  spill(in / "clean1.txt", text.substr(0, 4000));
  std::string noise(2500, '\0');
  uint32_t x = 2500;
  for (char& c : noise) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  spill(in / "clean2.bin", noise);
  const std::vector<std::string> names = {"clean1.txt", "clean2.bin", "eicar.com"};
  std::vector<Sample> samples;
  // Header level, then the method.
  for (const std::string options : {"a0o5", "a1o6", "a2o5", "a2o7"}) {
    const std::string stem = "jlha-" + options;
    std::string out;
    ASSERT_EQ(run("cd " + quote(in.string()) + " && jlha -" + options + " ../" + stem +
                      ".lzh clean1.txt clean2.bin eicar.com",
                  &out),
              0)
        << out;
    const std::string made = slurp(t.path / (stem + ".lzh"));
    ASSERT_EQ(made.find("EICAR-STANDARD"), std::string::npos) << stem << ": the test file is not packed";
    const auto at = headers(made);
    ASSERT_EQ(at.size(), 3u) << stem;
    const int level = made[20];
    const size_t test_file = at[2], clean2 = at[1];
    const uint32_t packed = le32(made, test_file + 7);
    std::vector<std::pair<std::string, std::string>> variants;  // label, bytes
    variants.push_back({"cut-in-half", made.substr(0, made.size() - 1 - packed / 2)});
    variants.push_back({"cut-by-4", made.substr(0, made.size() - 4)});
    for (uint32_t size : {65535u, 0x80000000u, 0xFFFFFFFFu}) {
      std::string v = made;
      set_le32(v, test_file + 7, size);
      if (level < 2) seal(v, test_file);
      variants.push_back({"packed-" + std::to_string(size), v});
    }
    if (level == 2) {
      const uint32_t size = le16(made, clean2);
      for (const auto& [label, other] :
           std::vector<std::pair<std::string, uint32_t>>{{"size-past-the-end", 0xF000},
                                                         {"size-below-its-chain", size - 5},
                                                         {"size-above-its-chain", size + 16}}) {
        std::string v = made;
        set_le16(v, clean2, other);
        variants.push_back({label, v});
      }
      std::string v = made;
      set_le16(v, test_file, 0xF000);
      variants.push_back({"size-past-the-end-of-the-test-file", v});
      v = made;
      set_le16(v, clean2 + 24, 1);
      variants.push_back({"chain-broken", v});
    } else {
      if (level == 1) {
        std::string v = made;
        set_le16(v, clean2 + static_cast<uint8_t>(made[clean2]), 1);
        seal(v, clean2);
        variants.push_back({"chain-broken", v});
      }
      for (uint8_t length : {uint8_t(made[clean2 + 21] + 1), uint8_t{200}}) {
        std::string v = made;
        v[clean2 + 21] = static_cast<char>(length);
        seal(v, clean2);
        variants.push_back({"name-length-" + std::to_string(length), v});
      }
    }
    const fs::path sound = t.path / (stem + ".lzh");
    samples.push_back({stem, sound, false, names});
    for (const auto& [label, bytes] : variants) {
      const fs::path p = t.path / (stem + "-" + label + ".lzh");
      spill(p, bytes);
      auto listed = names;
      if (label.rfind("name-length", 0) == 0 || label == "chain-broken") listed[1] = "*";
      samples.push_back({stem + "-" + label, p, true, listed});
    }
  }
  ASSERT_EQ(samples.size(), 4u * 6 + 2 * 2 + 2 * 5 + 1);
  expect_tools_agree(samples, t.path, VXSCAN);
}

}  // namespace
