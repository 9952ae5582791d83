// Copies of a sound ARJ archive of one volume whose entry is marked as a
// part of an entry split over volumes, for the tests of the ARJ reader and
// of the tools (link arj_archive): the entry's flags say that it goes on in
// the next volume, that it continues one from the previous volume, or both,
// its header's CRC-32 mended; arj and unar still extract the entry from the
// first and the last.  The part is all there is of the entry: it is read
// whole, and the entry is damaged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vx/arj_archive.h"
#include "vx/coding.h"
#include "vxtest/arj_variants.h"

namespace vxtest::arj {

struct Continued {
  std::string label;
  std::vector<uint8_t> bytes;
};

// The copies of `archive` whose entry at `target` of its table is so
// marked, and one that also sets the main header's access mode to 64 (as
// the differential check's variant arj-001269 does).  Empty when the
// archive does not read sound or has no such entry.
inline std::vector<Continued> continued_copies(const std::vector<uint8_t>& archive, size_t target) {
  detail::Bytes src(archive);
  vx::arj::Table t;
  if (vx::arj::add_volume(src, &t) != vx::arj::kOk || t.damaged || target >= t.entries.size()) return {};
  const size_t at = t.entries[target].header_offset;
  auto marked = [&](uint8_t flags) {
    std::vector<uint8_t> b = archive;
    b[at + 8] = static_cast<uint8_t>(b[at + 8] | flags);  // the flags byte
    detail::mend_crc(b, at);
    return b;
  };
  using vx::arj::kFlagContinued;
  using vx::arj::kFlagContinues;
  std::vector<Continued> v{
      {"goes on in the next volume", marked(kFlagContinues)},
      {"continues the previous volume", marked(kFlagContinued)},
      {"continues the previous volume and goes on", marked(kFlagContinued | kFlagContinues)},
      {"goes on, the main header's access mode 64", marked(kFlagContinues)},
  };
  vx::store_le16(v.back().bytes.data() + 30, 64);  // the main header's access mode
  detail::mend_crc(v.back().bytes, 0);
  return v;
}

}  // namespace vxtest::arj
