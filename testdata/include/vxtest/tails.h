// Bytes after an archive's end, for the tail tests of the readers that take
// padding there (LZH after its end mark, ARJ after its end header): zero
// bytes and 0x1A bytes (the end-of-file byte of MS-DOS copies) in any mix
// leave a sound archive sound; any other byte among them, or a second
// archive, makes it damaged.  A cabinet reader takes any bytes after its
// declared size but another cabinet (cabinet_tails).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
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

// Whole cabinets to put after another, each with a label.
using LabelledCabinets = std::vector<std::pair<std::string, std::vector<uint8_t>>>;

// The sound cabinet `sound` alone and followed by: each of padding_tails()
// and a lone "MSCF", which hold no cabinet and leave it sound; itself; and
// each of `others` (whole cabinets of one folder and file at least, longer
// than 67 bytes) as an archiver that searches a file for cabinets
// (cabextract) takes it or not.  Taken, and so damage: the cabinet right
// after, after 100 bytes of text or 70000 zero bytes, cut 20 bytes short
// (a declared size up to 31 bytes past the end of the file is taken), and
// of format version 1.4 (the version is not looked at).  Not taken: its
// header alone (a declared size far past the end), and its header counting
// no folder or no file.
inline std::vector<TailedArchive> cabinet_tails(const std::string& stem, const std::vector<uint8_t>& sound,
                                                const LabelledCabinets& others) {
  std::vector<TailedArchive> cases{{stem + "-sound", sound, false}};
  auto then = [&](const std::string& label, std::vector<uint8_t> tail, bool damaged) {
    auto a = sound;
    a.insert(a.end(), tail.begin(), tail.end());
    cases.push_back({stem + "-then-" + label, std::move(a), damaged});
  };
  for (const Tail& t : padding_tails()) then(t.label, t.bytes, false);
  then("mscf", {'M', 'S', 'C', 'F'}, false);
  then("itself", sound, true);
  auto with16 = [](std::vector<uint8_t> cab, size_t at, uint16_t v) {
    cab[at] = static_cast<uint8_t>(v);
    cab[at + 1] = static_cast<uint8_t>(v >> 8);
    return cab;
  };
  for (const auto& [label, cab] : others) {
    then(label, cab, true);
    auto text = std::vector<uint8_t>(100, 'J');
    text.insert(text.end(), cab.begin(), cab.end());
    then("text-then-" + label, text, true);
    auto zeros = std::vector<uint8_t>(70000, 0);
    zeros.insert(zeros.end(), cab.begin(), cab.end());
    then("zeros-then-" + label, zeros, true);
    then(label + "-cut-20", {cab.begin(), cab.end() - 20}, true);
    then(label + "-version-1.4", with16(cab, 24, 0x0104), true);
    then(label + "-header-alone", {cab.begin(), cab.begin() + 36}, false);
    then(label + "-no-folder", with16(cab, 26, 0), false);
    then(label + "-no-file", with16(cab, 28, 0), false);
  }
  return cases;
}

}  // namespace vxtest
