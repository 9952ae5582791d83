#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>
#include <vector>

#include <unistd.h>

#include "vx/coding.h"
#include "vx/crc32.h"
#include "vx/deflate_core.h"
#include "vx/zip_archive.h"

namespace vx::zip {

namespace {

constexpr uint64_t kMax32 = 0xFFFFFFFFull;

struct Written {
  LocalHeader h;
  std::string name;
  uint64_t offset;
};

class ReaderSource final : public codec::Source {
 public:
  explicit ReaderSource(RandomReader& r) : r_(r) {}
  int32_t read(uint8_t* buf, uint32_t size, uint32_t* got) override {
    int32_t rc = r_.read_at(pos_, buf, size, got);
    if (rc < 0) {
      *got = 0;
      return rc;
    }
    pos_ += *got;
    return rc;
  }

 private:
  RandomReader& r_;
  uint64_t pos_ = 0;
};

// The temporary file of a deflated entry: a write that fails (a full disk, a
// file-size limit) answers RC_WRITE_FAILED.
class FileSink final : public codec::Sink {
 public:
  explicit FileSink(FILE* f) : f_(f) {}
  int32_t write(const uint8_t* buf, uint32_t n) override {
    return std::fwrite(buf, 1, n, f_) == n ? kOk : RC_WRITE_FAILED;
  }

 private:
  FILE* f_;
};

// Copies n bytes from `in` at `off` to `out`.
int32_t copy_range(RandomReader& in, uint64_t off, uint64_t n, Writer& out) {
  uint8_t buf[16384];
  while (n) {
    uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(n, sizeof buf));
    uint32_t got = 0;
    int32_t r = in.read_at(off, buf, want, &got);
    if (r < 0) return r;
    if (got != want) return kOutsideObject;  // the archive ends inside the entry
    int32_t w = out.write(buf, got);
    if (w < 0) return w;
    off += got;
    n -= got;
  }
  return kOk;
}

// Writes one entry from new content: deflated (method 8) or stored.
int32_t write_entry(LocalHeader h, const std::string& name, RandomReader& content, Writer& out,
                    std::vector<Written>& done) {
  uint64_t size = 0;
  int32_t r = content.size(&size);
  if (r < 0) return r;
  if (size > kMax32 || name.size() > 0xFFFF) return kUnsupported;  // does not fit the format
  uint64_t offset = out.position();
  if (offset > kMax32) return kUnsupported;
  h.signature = kSigLocal;
  h.flags &= static_cast<uint16_t>(~(1u | 8u));  // written plain, sizes in the header
  h.usize = static_cast<uint32_t>(size);
  h.name_len = static_cast<uint16_t>(name.size());
  h.extra_len = 0;
  std::unique_ptr<FILE, int (*)(FILE*)> tmp(nullptr, &std::fclose);
  if (h.method == 8) {
    tmp.reset(std::tmpfile());
    if (!tmp) return kOpenFailed;
    ReaderSource src(content);
    FileSink sink(tmp.get());
    auto res = deflate::pack(src, size, sink);
    if (res.rc < 0) return res.rc;
    if (res.produced > kMax32) return kUnsupported;  // does not fit the format
    if (std::fflush(tmp.get()) != 0) return RC_WRITE_FAILED;
    h.csize = static_cast<uint32_t>(res.produced);
    h.crc = res.crc;
  } else {
    h.method = 0;
    h.csize = h.usize;
    uint8_t buf[16384];
    uint32_t crc = 0;
    for (uint64_t off = 0; off < size;) {
      uint32_t got = 0;
      r = content.read_at(off, buf, static_cast<uint32_t>(std::min<uint64_t>(sizeof buf, size - off)), &got);
      if (r < 0) return r;
      if (got == 0) return kOutsideObject;
      crc = crc::crc32(crc, buf, got);
      off += got;
    }
    h.crc = crc;
  }
  uint8_t rec[30];
  h.serialize(rec);
  if ((r = out.write(rec, 30)) < 0) return r;
  if (!name.empty() &&
      (r = out.write(reinterpret_cast<const uint8_t*>(name.data()), static_cast<uint32_t>(name.size()))) < 0)
    return r;
  if (tmp) {
    std::rewind(tmp.get());
    uint8_t buf[16384];
    uint64_t left = h.csize;
    while (left) {
      size_t n = std::fread(buf, 1, static_cast<size_t>(std::min<uint64_t>(sizeof buf, left)), tmp.get());
      if (n == 0) return kOutsideObject;
      if ((r = out.write(buf, static_cast<uint32_t>(n))) < 0) return r;
      left -= n;
    }
  } else {
    r = copy_range(content, 0, size, out);
    if (r < 0) return r;
  }
  done.push_back({h, name, offset});
  return kOk;
}

// What the rebuild keeps of the bytes around the archive: those in front of
// it, and those behind its end record's fixed part (its comment and bytes
// appended after it), which follow the new end record under the old comment
// length.
struct Surroundings {
  uint64_t front = 0;
  uint64_t behind_at = 0;
  uint64_t behind = 0;
  uint16_t comment_length = 0;
};

// Whether the `n` bytes of `in` at `at` hold an end record's signature.
int32_t holds_end_signature(RandomReader& in, uint64_t at, uint64_t n, bool* found) {
  *found = false;
  if (n < 4) return kOk;
  std::vector<uint8_t> bytes(n);
  uint32_t got = 0;
  const int32_t r = in.read_at(at, bytes.data(), static_cast<uint32_t>(n), &got);
  if (r < 0) return r;
  if (got != n) return kOutsideObject;
  const uint8_t signature[4] = {'P', 'K', 5, 6};
  *found = std::search(bytes.begin(), bytes.end(), signature, signature + 4) != bytes.end();
  return kOk;
}

// The bytes around `span`'s archive in `in`, as a rebuild keeps them.
// kRefused where those that the rebuilt file's last 65 557 bytes may hold
// (all behind, the last in front) hold an end record's signature: a reader
// could take that record for the new archive's, at offsets that now mean
// other bytes.
int32_t surroundings(RandomReader& in, const Archive::Span& span, Surroundings* s) {
  uint64_t file = 0;
  int32_t r = in.size(&file);
  if (r < 0) return r;
  if (span.front > file) return kCorruptData;
  s->front = span.front;
  s->behind_at = file;
  if (span.end_record != Archive::kNoEndRecord) {
    uint8_t end[kEndRecord];
    uint32_t got = 0;
    r = in.read_at(span.end_record, end, kEndRecord, &got);
    if (r < 0) return r;
    if (got != kEndRecord || load_le32(end) != kSigEnd) return kCorruptData;
    s->comment_length = load_le16(end + 20);
    s->behind_at = span.end_record + kEndRecord;
  }
  s->behind = file - s->behind_at;
  if (s->behind > kEndSearch - kEndRecord) return kRefused;  // no reader finds the new record
  const uint64_t seen = std::min(s->front, kEndSearch - kEndRecord - s->behind);
  for (const auto& [at, n] : {std::pair{s->front - seen, seen}, std::pair{s->behind_at, s->behind}}) {
    bool found = false;
    r = holds_end_signature(in, at, n, &found);
    if (r < 0) return r;
    if (found) return kRefused;
  }
  return kOk;
}

// The end record of a directory of `count` records and `size` bytes at
// `offset`, and behind it what `kept` keeps there.
int32_t write_end(RandomReader& in, const Surroundings& kept, uint16_t count, uint32_t size, uint32_t offset,
                  Writer& out) {
  uint8_t end[kEndRecord] = {};
  store_le32(end, kSigEnd);
  store_le16(end + 4, 0);  // this disk
  store_le16(end + 6, 0);  // the directory's disk
  store_le16(end + 8, count);
  store_le16(end + 10, count);
  store_le32(end + 12, size);
  store_le32(end + 16, offset);
  store_le16(end + 20, kept.comment_length);
  int32_t r = out.write(end, kEndRecord);
  if (r < 0) return r;
  return copy_range(in, kept.behind_at, kept.behind, out);
}

}  // namespace

DosDateTime dos_datetime(int year, int month, int day, int hour, int minute, int second) {
  DosDateTime t;
  if (year < 1980 || year > 2107) year = 1990, month = 1, day = 1, hour = minute = second = 0;
  t.time = static_cast<uint16_t>(hour * 2048 + minute * 32 + second / 2);
  t.date = static_cast<uint16_t>(day + month * 32 + (year - 1980) * 512);
  return t;
}

DosDateTime dos_datetime_now() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  if (!localtime_r(&now, &tm)) return dos_datetime(1990, 1, 1, 0, 0, 0);
  return dos_datetime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

int32_t rebuild(const Archive& archive, RandomReader& in, uint64_t base, ChangeList& changes, Writer& out,
                DosDateTime when) {
  (void)base;
  // Offsets that were read shifted cannot be told from damage: such an
  // archive is not written anew as though they were its own.
  if (!archive.span().as_stored) return kCorruptData;
  Surroundings kept;
  int32_t kr = surroundings(in, archive.span(), &kept);
  if (kr < 0) return kr;
  // The bytes in front of the archive go first, as they stand, so that the
  // offsets written count from the file's first byte as zip -A leaves them.
  kr = copy_range(in, 0, kept.front, out);
  if (kr < 0) return kr;
  std::vector<Written> done;
  const auto& entries = archive.entries();
  for (uint64_t id = 1; id <= entries.size(); ++id) {
    const Entry& e = entries[id - 1];
    if (changes.deleted(id)) continue;
    int32_t r;
    if (RandomReader* rep = changes.replacement(id)) {
      LocalHeader h = e.h;
      h.method = h.method == 8 ? 8 : 0;
      h.time = when.time;
      h.date = when.date;
      r = write_entry(h, e.name, *rep, out, done);
    } else {
      // Copied byte for byte: local header, name, extra field and data.
      if (e.damaged) return kCorruptData;
      uint8_t l[30];
      uint32_t got = 0;
      r = in.read_at(e.local_offset, l, 30, &got);
      if (r < 0) return r;
      if (got != 30 || LocalHeader::parse(l).signature != kSigLocal) return kCorruptData;
      uint64_t offset = out.position();
      if (offset > kMax32) return kUnsupported;
      r = copy_range(in, e.local_offset, e.total, out);
      if (r < 0) return r;
      if (e.h.flags & 8) {
        // The sizes follow the data: the descriptor goes along.
        uint8_t dd[16];
        store_le32(dd, kSigDescriptor);
        store_le32(dd + 4, e.h.crc);
        store_le32(dd + 8, e.h.csize);
        store_le32(dd + 12, e.h.usize);
        if ((r = out.write(dd, 16)) < 0) return r;
      }
      done.push_back({e.h, e.name, offset});
    }
    if (r < 0) return r;
  }
  for (size_t i = 0; i < changes.added_count(); ++i) {
    NewContent* c = changes.added(i);
    if (!c || !c->data) return kOpenFailed;
    LocalHeader h;
    h.version = 20;
    h.flags = 0;
    h.method = 8;
    h.time = when.time;
    h.date = when.date;
    int32_t r = write_entry(h, c->name, *c->data, out, done);
    if (r < 0) return r;
  }
  if (done.size() > 0xFFFF) return kUnsupported;
  uint64_t cd_offset = out.position();
  if (cd_offset > kMax32) return kUnsupported;
  uint64_t cd_size = 0;
  for (const Written& w : done) {
    uint8_t c[46] = {};
    store_le32(c, kSigCentral);
    store_le16(c + 4, 0);  // version made by
    store_le16(c + 6, w.h.version);
    store_le16(c + 8, w.h.flags);
    store_le16(c + 10, w.h.method);
    store_le16(c + 12, w.h.time);
    store_le16(c + 14, w.h.date);
    store_le32(c + 16, w.h.crc);
    store_le32(c + 20, w.h.csize);
    store_le32(c + 24, w.h.usize);
    if (w.name.size() > 0xFFFF) return kUnsupported;
    store_le16(c + 28, static_cast<uint16_t>(w.name.size()));
    store_le32(c + 42, static_cast<uint32_t>(w.offset));
    int32_t r = out.write(c, 46);
    if (r < 0) return r;
    if (!w.name.empty() &&
        (r = out.write(reinterpret_cast<const uint8_t*>(w.name.data()), static_cast<uint32_t>(w.name.size()))) < 0)
      return r;
    cd_size += 46 + w.name.size();
  }
  if (cd_size > kMax32) return kUnsupported;
  return write_end(in, kept, static_cast<uint16_t>(done.size()), static_cast<uint32_t>(cd_size),
                   static_cast<uint32_t>(cd_offset), out);
}

}  // namespace vx::zip
