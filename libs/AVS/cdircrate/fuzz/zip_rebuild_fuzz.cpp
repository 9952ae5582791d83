// Arbitrary bytes as a ZIP archive and a change list: the input ends with a
// count byte n, before it n records of three bytes (kind, entry id low,
// entry id high); the archive is everything before the records.  Kinds: 0
// deletes the entry, 1 replaces it with a slice of the input, 2 adds an
// entry.  The rebuild writes into memory; what it writes must keep the
// bytes around the archive, be taken again as a ZIP and scan, and stay
// within a bound set by the input.
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "vx/coding.h"
#include "vx/zip_archive.h"

namespace {

using namespace vx::zip;

class FuzzChanges final : public ChangeList {
 public:
  std::set<uint64_t> del;
  std::map<uint64_t, std::vector<uint8_t>> rep;
  std::vector<std::pair<std::string, std::vector<uint8_t>>> add;

  bool deleted(uint64_t id) override { return del.count(id) != 0; }
  RandomReader* replacement(uint64_t id) override {
    auto it = rep.find(id);
    if (it == rep.end()) return nullptr;
    readers_.push_back(std::make_unique<MemoryReader>(it->second.data(), it->second.size()));
    return readers_.back().get();
  }
  size_t added_count() override { return add.size(); }
  NewContent* added(size_t i) override {
    auto c = std::make_unique<NewContent>();
    c->name = add[i].first;
    c->data = std::make_unique<MemoryReader>(add[i].second.data(), add[i].second.size());
    contents_.push_back(std::move(c));
    return contents_.back().get();
  }

 private:
  std::vector<std::unique_ptr<RandomReader>> readers_;
  std::vector<std::unique_ptr<NewContent>> contents_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t n = data[size - 1] % 9;
  if (size < 1 + 3 * n) return 0;
  const size_t archive_size = size - 1 - 3 * n;
  const uint8_t* ops = data + archive_size;
  MemoryReader in(data, archive_size);
  Archive a;
  if (a.scan(in) < 0) return 0;
  FuzzChanges ch;
  size_t added_bytes = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t kind = ops[3 * i] % 3;
    const uint64_t id = ops[3 * i + 1] | static_cast<uint64_t>(ops[3 * i + 2]) << 8;
    // A slice of the input as content: bounded by the input's size.
    const size_t from = archive_size ? id % archive_size : 0;
    const size_t len = std::min<size_t>(archive_size - from, ops[3 * i + 2] * 64u);
    std::vector<uint8_t> content(data + from, data + from + len);
    added_bytes += len;
    if (kind == 0) ch.del.insert(id);
    else if (kind == 1) ch.rep[id] = std::move(content);
    else ch.add.push_back({"added/" + std::to_string(id), std::move(content)});
  }
  VectorWriter w;
  int32_t r = rebuild(a, in, 0, ch, w, dos_datetime(1990, 1, 1, 0, 0, 0));
  if (r != kOk) return 0;
  // Copied entries never share bytes, and every name and header comes from
  // the input; the bytes in front of the archive and behind its end record
  // are copied once more at the most: the output is bounded by a few times
  // its size.
  if (w.data.size() > 5 * size + 2 * added_bytes + 65536) abort();
  // What is not the archive's stays as it was: the bytes in front of it,
  // and those behind its end record's fixed part, end the output.
  const Archive::Span& span = a.span();
  if (span.front > 0 && std::memcmp(w.data.data(), data, span.front) != 0) abort();
  const size_t behind = span.end_record == Archive::kNoEndRecord ? 0 : archive_size - (span.end_record + kEndRecord);
  if (w.data.size() < behind + kEndRecord ||
      std::memcmp(w.data.data() + w.data.size() - behind, data + archive_size - behind, behind) != 0)
    abort();
  // Offered as the kernel offers it, at its first byte or behind the bytes
  // kept in front, the output is taken and scans again; only an archive
  // left without entries (its end record alone behind a program, or with a
  // comment) may be taken by neither.
  MemoryReader out(w.data.data(), w.data.size());
  if (Archive::detect(out) || Archive::detect_behind(out)) {
    Archive b;
    if (b.scan(out) < 0) abort();
  } else if (vx::load_le16(w.data.data() + w.data.size() - behind - kEndRecord + 10) != 0) {
    abort();
  }
  return 0;
}
