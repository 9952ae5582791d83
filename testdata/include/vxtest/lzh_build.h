// LZH archives made in a test: entries stored (-lh0-) under a header of
// level 0, 1 or 2, the fields a test changes afterwards, and the archive of
// such entries closed by its end mark.  The CRC-16 comes from vx/crc16.h
// (link vx_bits).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "vx/crc16.h"
#include "vxtest/tails.h"

namespace vxtest::lzh {

// Offset of the 4-byte packed size in a header of any level.
inline constexpr size_t kPackedField = 7;

// The checksum of a level-0 or level-1 header at `at` in `a`: the sum of the
// header bytes after the first two, as many as its first byte says.
inline uint8_t header_sum(const std::vector<uint8_t>& a, size_t at) {
  uint8_t sum = 0;
  for (size_t i = at + 2; i < at + 2 + a[at]; ++i) sum = static_cast<uint8_t>(sum + a[i]);
  return sum;
}

// An entry holding `data` stored under `name`, its header of `level` (0, 1
// or 2) and without extended headers but the name's at level 2.
inline std::vector<uint8_t> stored_entry(int level, const std::string& name, const std::string& data) {
  const size_t L = name.size();
  std::vector<uint8_t> h(level == 2 ? 26 : 22 + L, 0);
  std::memcpy(&h[2], "-lh0-", 5);
  for (int i = 0; i < 4; ++i) h[kPackedField + i] = h[11 + i] = static_cast<uint8_t>(data.size() >> (8 * i));
  h[18] = 0x50;  // the time: MS-DOS 2020 at levels 0 and 1, Unix 2012 at level 2
  h[19] = 0x20;
  h[20] = static_cast<uint8_t>(level);
  const uint16_t crc = vx::crc16(0, reinterpret_cast<const uint8_t*>(data.data()), data.size());
  const uint8_t crc_bytes[2] = {static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8)};
  if (level == 2) {
    h[21] = crc_bytes[0];
    h[22] = crc_bytes[1];
    h[23] = 'U';
    h[24] = static_cast<uint8_t>(L + 3);  // the name's extended header, then none
    h[25] = static_cast<uint8_t>((L + 3) >> 8);
    h.push_back(0x01);
    h.insert(h.end(), name.begin(), name.end());
    h.push_back(0);
    h.push_back(0);
    h[0] = static_cast<uint8_t>(h.size());
    h[1] = static_cast<uint8_t>(h.size() >> 8);
  } else {
    h[21] = static_cast<uint8_t>(L);
    std::memcpy(&h[22], name.data(), L);
    h.push_back(crc_bytes[0]);
    h.push_back(crc_bytes[1]);
    if (level == 1) {
      h.push_back('U');
      h.push_back(0);  // no extended header
      h.push_back(0);
    }
    h[0] = static_cast<uint8_t>(h.size() - 2);
    h[1] = header_sum(h, 0);
  }
  h.insert(h.end(), data.begin(), data.end());
  return h;
}

// An entry of `level` under `name` whose header gives `method` (5 bytes,
// "-lh5-" say), the packed bytes `packed` and the size and CRC-16 of `data`,
// what they unpack to.
inline std::vector<uint8_t> packed_entry(int level, const std::string& name, const char* method,
                                         const std::vector<uint8_t>& packed, const std::string& data) {
  auto e = stored_entry(level, name, std::string(packed.begin(), packed.end()));
  std::memcpy(&e[2], method, 5);
  for (int i = 0; i < 4; ++i) e[11 + i] = static_cast<uint8_t>(data.size() >> (8 * i));
  const uint16_t crc = vx::crc16(0, reinterpret_cast<const uint8_t*>(data.data()), data.size());
  const size_t at = level == 2 ? 21 : 22 + name.size();
  e[at] = static_cast<uint8_t>(crc);
  e[at + 1] = static_cast<uint8_t>(crc >> 8);
  if (level < 2) e[1] = header_sum(e, 0);
  return e;
}

// Sets the packed size of the header at `at` in `a`, its checksum made
// again where its level has one.
inline void set_packed(std::vector<uint8_t>& a, size_t at, uint32_t packed) {
  for (int i = 0; i < 4; ++i) a[at + kPackedField + i] = static_cast<uint8_t>(packed >> (8 * i));
  if (a[at + 20] < 2) a[at + 1] = header_sum(a, at);
}

// Sets the original size of the header at `at` in `a`, with what guards the
// header made again: the checksum of a level-0 or level-1 header's base,
// and the header CRC of a level-1 or level-2 header that has one (its
// extended header of type 0): a CRC-16 of the whole header, extended
// headers and checksum included, its own field taken as 0.
inline void set_original(std::vector<uint8_t>& a, size_t at, uint32_t size) {
  for (int i = 0; i < 4; ++i) a[at + 11 + i] = static_cast<uint8_t>(size >> (8 * i));
  const int level = a[at + 20];
  if (level < 2) a[at + 1] = header_sum(a, at);
  if (level == 0) return;
  // The extended headers, from the size of the first, which ends the base
  // header: each its size (counting its type, its data and the size of the
  // next one, which ends it), its type, its data.
  size_t p = level == 2 ? at + 24 : at + a[at];
  size_t crc_at = 0;
  for (size_t next = 0; p + 2 <= a.size() && (next = a[p] | a[p + 1] << 8) != 0; p += next)
    if (next >= 5 && p + 5 <= a.size() && a[p + 2] == 0) crc_at = p + 3;
  const size_t end = level == 2 ? at + (a[at] | a[at + 1] << 8) : p + 2;
  if (crc_at == 0 || end > a.size()) return;
  a[crc_at] = a[crc_at + 1] = 0;
  const uint16_t crc = vx::crc16(0, a.data() + at, end - at);
  a[crc_at] = static_cast<uint8_t>(crc);
  a[crc_at + 1] = static_cast<uint8_t>(crc >> 8);
}

// Makes the checksum of the level-0 or level-1 header that starts `entry`
// zero by the low byte of its time.
inline void zero_checksum(std::vector<uint8_t>& entry) {
  entry[15] = static_cast<uint8_t>(entry[15] - entry[1]);
  entry[1] = header_sum(entry, 0);
}

// The packed size of the header at `at` in `a`.
inline uint32_t packed_of(const std::vector<uint8_t>& a, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | a[at + kPackedField + i];
  return v;
}

// The first entry of an archive of level 0, 1 or 2 headers, its header and
// data (a level-1 header's extended headers counted in its packed size).
inline std::vector<uint8_t> first_entry(const std::vector<uint8_t>& a) {
  if (a.size() < 22) return {};
  const size_t header = a[20] == 2 ? (a[0] | a[1] << 8) : a[0] + size_t{2};
  const size_t size = header + packed_of(a, 0);
  if (size > a.size()) return {};
  return {a.begin(), a.begin() + static_cast<std::ptrdiff_t>(size)};
}

// The entries one after the other, then the end mark.
inline std::vector<uint8_t> archive(const std::vector<std::vector<uint8_t>>& entries) {
  std::vector<uint8_t> a;
  for (const auto& e : entries) a.insert(a.end(), e.begin(), e.end());
  a.push_back(0);
  return a;
}

// An archive whose walk a wrong packed size or a stray zero byte ends inside
// it, or a sound one with or without bytes after its end mark: `entries`
// is what a walk lists, `damaged` whether the bytes after the end mark are
// more than padding.
struct TailCase {
  std::string label;
  std::vector<uint8_t> archive;
  size_t entries;
  bool damaged;
};

// The cases of headers of `level`, the entry `last` (an entry of that
// level, the test file compressed, say) closing each: the first of three
// entries with its packed size one or two too large, or one too small with
// its last data byte 0 (the second's header has a checksum of 0 where its
// level has one); a zero byte between two entries; another archive behind
// one; and a sound archive alone and followed by the tails of
// vxtest/tails.h.
inline std::vector<TailCase> tail_cases(int level, const std::vector<uint8_t>& last) {
  const std::string at = "level" + std::to_string(level);
  std::vector<TailCase> cases;
  for (int shift : {+1, +2, -1}) {
    auto first = stored_entry(level, "first.txt", std::string("first entry\n\0", 13));
    auto second = stored_entry(level, "second.txt", "second entry\n");
    if (level < 2) zero_checksum(second);
    auto a = archive({first, second, last});
    set_packed(a, 0, packed_of(a, 0) + shift);
    cases.push_back({at + "-packed" + (shift > 0 ? "+" : "") + std::to_string(shift), a, 1, true});
  }
  const auto one = stored_entry(level, "first.txt", "first\n");
  cases.push_back({at + "-zero-between", archive({one, {0}, last}), 1, true});
  const auto sound = archive({one, last});
  for (auto& t : vxtest::with_tails(at, sound)) cases.push_back({t.label, std::move(t.archive), 2, t.damaged});
  auto twice = sound;
  const auto other = archive({last});
  twice.insert(twice.end(), other.begin(), other.end());
  cases.push_back({at + "-then-another-archive", twice, 2, true});
  return cases;
}

}  // namespace vxtest::lzh
