// Bytes after an archive's end, for the tail tests of the readers that take
// padding there (LZH after its end mark, ARJ after its end header): zero
// bytes and 0x1A bytes (the end-of-file byte of MS-DOS copies) in any mix
// leave a sound archive sound; any other byte among them, or a second
// archive, makes it damaged.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vxtest {

struct Tail {
  std::string label;
  std::vector<uint8_t> bytes;
  bool damaged;
};

// One 0x1A byte, 127 of them and 5000; 600 zero bytes, alone and followed
// by 0x1A and zero bytes; and damage: one 0x1B byte, 5000 0x1A bytes and
// an 'X', and 70000 zero bytes and a 0x0A (a byte that has only bits of
// 0x1A, past the first 64 KiB).
inline std::vector<Tail> padding_tails() {
  std::vector<Tail> tails;
  tails.push_back({"then-one-1a", {0x1A}, false});
  tails.push_back({"then-127-1a", std::vector<uint8_t>(127, 0x1A), false});
  tails.push_back({"then-zeros", std::vector<uint8_t>(600, 0), false});
  tails.push_back({"then-1a", std::vector<uint8_t>(5000, 0x1A), false});
  auto mixed = std::vector<uint8_t>(600, 0);
  mixed.insert(mixed.end(), {0x1A, 0, 0x1A});
  tails.push_back({"then-zeros-and-1a", mixed, false});
  tails.push_back({"then-one-1b", {0x1B}, true});
  auto late = std::vector<uint8_t>(5000, 0x1A);
  late.push_back('X');
  tails.push_back({"then-1a-and-one-more", late, true});
  auto far = std::vector<uint8_t>(70000, 0);
  far.push_back(0x0A);
  tails.push_back({"then-zeros-and-0a-far", far, true});
  return tails;
}

struct TailedArchive {
  std::string label;
  std::vector<uint8_t> archive;
  bool damaged;
};

// The sound archive `sound` alone, followed by each of padding_tails(), and
// followed by itself, labelled `stem` + "-" and what follows.
inline std::vector<TailedArchive> with_tails(const std::string& stem, const std::vector<uint8_t>& sound) {
  std::vector<TailedArchive> cases{{stem + "-sound", sound, false}};
  for (const Tail& t : padding_tails()) {
    auto a = sound;
    a.insert(a.end(), t.bytes.begin(), t.bytes.end());
    cases.push_back({stem + "-" + t.label, std::move(a), t.damaged});
  }
  auto twice = sound;
  twice.insert(twice.end(), sound.begin(), sound.end());
  cases.push_back({stem + "-then-itself", std::move(twice), true});
  return cases;
}

}  // namespace vxtest
