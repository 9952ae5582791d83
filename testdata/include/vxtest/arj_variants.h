// Copies of a sound ARJ archive that arj, 7z or unar still take an entry
// from, for the tests of the ARJ reader and of the tools (link
// arj_archive): the entry's original size other than its stream gives, the
// archive cut inside its data or its compressed size past the end of the
// file, and headers laid out otherwise than arj writes them (a basic size
// that the header's CRC-32 does not confirm, a first-header size below the
// fixed part or past the basic header), of the entry in front of it, of its
// own or of the main header.  A field under a header's CRC-32 is changed
// with the CRC-32 mended; the basic size is not under it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "vx/arj_archive.h"
#include "vx/coding.h"
#include "vx/crc32.h"

namespace vxtest::arj {

struct Variant {
  std::string label;
  std::vector<uint8_t> bytes;
  bool damaged_as_listed;  // a header reads, but not as arj writes it: damaged before any entry is read
  // What the entry gives: its original bytes whole, else at least the
  // first `prefix` of them, and the entry is damaged.
  bool whole;
  size_t prefix;
  bool rest = true;  // the entries after it are read (else its data run to the end of the file)
};

namespace detail {

class Bytes final : public vx::arj::Source {
 public:
  explicit Bytes(const std::vector<uint8_t>& d) : d_(d) {}
  int32_t read_at(uint64_t offset, uint8_t* buf, uint32_t size, uint32_t* got) override {
    *got = 0;
    if (offset >= d_.size()) return vx::arj::kEndOfData;
    const size_t n = std::min<size_t>(size, d_.size() - offset);
    std::memcpy(buf, d_.data() + offset, n);
    *got = static_cast<uint32_t>(n);
    return n < size ? vx::arj::kEndOfData : vx::arj::kOk;
  }
  int32_t size(uint64_t* out) override {
    *out = d_.size();
    return vx::arj::kOk;
  }

 private:
  const std::vector<uint8_t>& d_;
};

inline uint32_t basic_size(const std::vector<uint8_t>& v, size_t at) { return vx::load_le16(v.data() + at + 2); }

inline void mend_crc(std::vector<uint8_t>& v, size_t at) {
  const uint32_t basic = basic_size(v, at);
  vx::store_le32(v.data() + at + 4 + basic, vx::crc::crc32(0, v.data() + at + 4, basic));
}

}  // namespace detail

// The variants of `archive`, whose entry at `target` of its table (not the
// first) decodes to `unpacked` bytes.  Empty when the archive does not read
// sound or has no such entry.
inline std::vector<Variant> variants(const std::vector<uint8_t>& archive, size_t target, size_t unpacked) {
  using detail::basic_size;
  using detail::mend_crc;
  detail::Bytes src(archive);
  vx::arj::Table t;
  if (vx::arj::add_volume(src, &t) != vx::arj::kOk || t.damaged || target == 0 || target >= t.entries.size()) return {};
  const vx::arj::Entry& e = t.entries[target];
  const size_t own = e.header_offset, front = t.entries[target - 1].header_offset;
  const size_t n = unpacked;
  std::vector<Variant> v;
  auto add = [&](const std::string& label, bool damaged, bool whole, size_t prefix, auto change) {
    Variant x{label, archive, damaged, whole, prefix};
    change(x.bytes);
    v.push_back(std::move(x));
  };
  auto set_unpacked = [&](uint32_t size) {
    return [own, size](std::vector<uint8_t>& b) {
      vx::store_le32(b.data() + own + 20, size);  // the original size
      mend_crc(b, own);
    };
  };
  auto set_first = [](size_t at, uint8_t first) {
    return [at, first](std::vector<uint8_t>& b) {
      b[at + 4] = first;
      mend_crc(b, at);
    };
  };
  auto add_to_basic = [](size_t at, int by) {
    return [at, by](std::vector<uint8_t>& b) {
      vx::store_le16(b.data() + at + 2, static_cast<uint16_t>(basic_size(b, at) + by));
    };
  };
  add("original size twice", false, false, n, set_unpacked(static_cast<uint32_t>(2 * n)));
  add("original size one more", false, false, n, set_unpacked(static_cast<uint32_t>(n + 1)));
  add("original size half", false, false, n / 2, set_unpacked(static_cast<uint32_t>(n / 2)));
  add("cut in the middle of its data", true, false, n / 4,
      [&](std::vector<uint8_t>& b) { b.resize(e.data_offset + e.data_size / 2); });
  v.back().rest = false;
  // Its data then run over the rest of the file; they decode whole, but
  // the header says that they do not end there.
  add("compressed size past the end of the file", true, false, n, [own](std::vector<uint8_t>& b) {
    vx::store_le32(b.data() + own + 16, 0x7FFFFFFF);  // the compressed size
    mend_crc(b, own);
  });
  v.back().rest = false;
  add("basic size of the entry in front 3 more", true, true, n, add_to_basic(front, 3));
  add("its own basic size 1 less", true, true, n, add_to_basic(own, -1));
  add("first-header size 1 in the entry in front", true, true, n, set_first(front, 1));
  add("first-header size past the basic header in the entry in front", true, true, n,
      set_first(front, static_cast<uint8_t>(basic_size(archive, front) + 1)));
  add("first-header size 0 in the main header", true, true, n, set_first(0, 0));
  add("main header's basic size 5 more", true, true, n, add_to_basic(0, 5));
  return v;
}

}  // namespace vxtest::arj
