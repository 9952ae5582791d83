// Fuzz entry for the ARJ reader core: the input is one volume.  The table is
// read, and everything it holds must lie within the input; the detection
// takes every volume whose table reads but one whose main header gives a
// basic header size of 2600 or more; the entry walk, the part chains and
// the fingerprint run over it; the header of every entry is written anew
// and must read back as the same entry.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vx/arj_archive.h"
#include "vx/coding.h"
#include "vx/md5.h"

namespace {

class VectorSource final : public vx::arj::Source {
 public:
  VectorSource(const uint8_t* d, size_t n) : data_(d, d + n) {}
  int32_t read_at(uint64_t offset, uint8_t* buf, uint32_t size, uint32_t* got) override {
    *got = 0;
    if (offset >= data_.size()) return vx::result::kEndOfData;
    size_t n = data_.size() - offset < size ? data_.size() - offset : size;
    std::memcpy(buf, data_.data() + offset, n);
    *got = static_cast<uint32_t>(n);
    return n < size ? vx::result::kEndOfData : vx::result::kOk;
  }
  int32_t size(uint64_t* out) override {
    *out = data_.size();
    return vx::result::kOk;
  }
  std::vector<uint8_t> data_;
};

class Md5Digest final : public vx::arj::Digester {
 public:
  int32_t reset() override {
    vx::md5_init(c_);
    return 0;
  }
  int32_t update(const uint8_t* d, size_t n) override {
    vx::md5_update(c_, d, n);
    return 0;
  }
  int32_t finish(uint8_t out[16]) override {
    vx::md5_final(c_, out);
    return 0;
  }

 private:
  vx::Md5Context c_{};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vx::arj;
  VectorSource src(data, size);
  Table t;
  if (add_volume(src, &t) != kOk) return 0;
  if (t.volumes.size() != 1 || t.volumes[0].entries != t.entries.size()) std::abort();
  if (detect(src) != (vx::load_le16(data + 2) < kMaxBasicHeader)) std::abort();
  for (const Entry& e : t.entries) {
    // Every entry lies within the input: its header before its data, its
    // data inside, all of them unless they are cut short at its end.
    if (e.header_offset >= e.data_offset || e.data_offset > size || size - e.data_offset < e.data_size ||
        e.data_size > e.prefix.packed() || (e.cut() && e.data_offset + e.data_size != size))
      std::abort();
    // A header written anew for the entry (followed by as many data bytes
    // as it claims) reads back as the same entry.
    std::vector<uint8_t> h;
    if (e.prefix.packed() <= (1u << 20) &&
        make_local_header(e.prefix, e.name, e.prefix.method(), e.prefix.datetime(), e.prefix.packed(),
                          e.prefix.unpacked(), e.prefix.crc(), &h) == kOk) {
      const size_t header_size = h.size();
      h.resize(header_size + e.prefix.packed());
      VectorSource back(h.data(), h.size());
      Header r;
      if (read_header(back, 0, h.size(), false, &r) != kOk || r.damaged || r.name != e.name ||
          r.data_offset != header_size || r.next_offset != h.size() || r.prefix.crc() != e.prefix.crc())
        std::abort();
    }
  }
  for (uint64_t prev = 0, id = 0; next_entry(t, prev, &id) == kOk; prev = id) {
    if (id <= prev || id > t.entries.size()) std::abort();
    bool complete = false;
    if (entry_parts(t, id - 1, &complete) == 0) std::abort();
  }
  Md5Digest md5;
  uint64_t fp = 0;
  if (volume_fingerprint(t, 0, md5, &fp) != kOk) std::abort();
  return 0;
}
