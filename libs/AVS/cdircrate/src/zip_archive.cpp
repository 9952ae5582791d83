#include "vx/zip_archive.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <numeric>
#include <string_view>
#include <unordered_set>

#include <sys/stat.h>
#include <unistd.h>

#include "vx/coding.h"
#include "vx/crc32.h"
#include "vx/crc_sink.h"
#include "vx/explode_core.h"
#include "vx/followset_core.h"
#include "vx/inflate_core.h"
#include "vx/regrow_core.h"
#include "vx/zipcrypto.h"

namespace vx::zip {

namespace {

// Reads exactly n bytes; kOutsideObject when fewer came.
int32_t read_full(RandomReader& in, uint64_t off, uint8_t* buf, uint32_t n) {
  return codec::read_exactly(in, off, buf, n, kOutsideObject);
}

// Writes all `n` bytes to `fd`; kOutsideObject when the file takes no more.
int32_t write_all(int fd, const uint8_t* buf, uint32_t n) {
  uint32_t done = 0;
  while (done < n) {
    ssize_t r = ::write(fd, buf + done, n - done);
    if (r < 0) {
      if (errno == EINTR) continue;
      return kOutsideObject;
    }
    done += static_cast<uint32_t>(r);
  }
  return kOk;
}

using codec::CrcSink;
using codec::RangeSource;

// Input and output pieces of the deflate decoder.
constexpr uint64_t kInflateInput = 65536;
constexpr uint64_t kInflateOutput = 262144;

// The offsets of the end records that lie whole in the `n` bytes of `tail`,
// in ascending order.
std::vector<uint32_t> end_records_in(const uint8_t* tail, uint32_t n) {
  uint8_t sig[4];
  store_le32(sig, kSigEnd);
  const std::string_view bytes(reinterpret_cast<const char*>(tail), n);
  const std::string_view signature(reinterpret_cast<const char*>(sig), sizeof sig);
  std::vector<uint32_t> found;
  for (size_t i = bytes.find(signature); i != std::string_view::npos && i + kEndRecord <= n;
       i = bytes.find(signature, i + 1))
    found.push_back(static_cast<uint32_t>(i));
  return found;
}

// Whether the end record `rec` claims entries: an entry count or a
// directory size other than 0.
bool claims_entries(const uint8_t* rec) {
  return load_le16(rec + 8) != 0 || load_le16(rec + 10) != 0 || load_le32(rec + 12) != 0;
}

// Whether two end records describe the same directory: the same disk
// numbers, entry counts, directory size and offset.
bool same_directory(const uint8_t* a, const uint8_t* b) { return std::memcmp(a + 4, b + 4, 16) == 0; }

// After a deflated entry's declared size: the rest of its stream.  What
// the decoder gives behind the size goes to `write`, as the archivers that
// decode a stream to its end extract it; it is bounded by the packed bytes
// times the decoder's ratio.  `refill` gives the decoder input whenever it
// has none left (an answer below 0 is a failed read; at the end of the
// packed data it gives none).  kOk when the final block ends with no more
// output; kEntryDamaged when more comes out (an answer of `write` above 0
// stops there), the data are corrupt, or the packed data end before the
// final block does; a failure otherwise, also one of `write`.  Input after
// the final block is left unread.
template <class Refill, class Write>
int32_t inflate_past_size(inflate::Decoder& d, inflate::Stream& s, Refill&& refill, Write&& write) {
  uint8_t piece[4096];
  bool more = false;
  for (;;) {
    bool dry = false;  // no input left
    if (s.avail_in == 0) {
      int32_t r = refill();
      if (r < 0) return r;
      dry = s.avail_in == 0;
    }
    s.next_out = piece;
    s.avail_out = sizeof piece;
    const int r = d.run(s);
    if (r == inflate::kMemError) return kNoMemory;
    const auto n = static_cast<uint32_t>(s.next_out - piece);
    if (n) {
      more = true;
      const int32_t w = write(piece, n);
      if (w != 0) return w < 0 ? w : kEntryDamaged;
    }
    if (r == inflate::kStreamEnd) return more ? kEntryDamaged : kOk;
    // kProgress: go on while it consumes input or gives output.  Anything
    // else is corrupt data, as is no input left before the final block's end.
    if (r != inflate::kProgress || (n == 0 && dry)) return kEntryDamaged;
  }
}

// Whether an entry whose sizes follow its data (flags bit 3) has packed
// data left after its deflated stream's final block, `left` bytes: a
// reader of local headers takes them for the data descriptor and the next
// local header, where a reader that goes by the packed size takes them for
// the entry's.
bool streamed_entry_goes_on_after_its_stream(uint16_t flags, uint64_t left) { return (flags & 8) && left != 0; }

bool is_directory(const LocalHeader& h, const std::string& name) {
  return (h.usize == 0 || h.csize == 0) && !name.empty() && name.back() == '/';
}

// ZIP64 is judged by these alone: a field of a header that defers to the
// ZIP64 extra field, or that field.  The version needed (4.5) is no sign by
// itself: writers announce it for entries that use no ZIP64 field.
constexpr uint16_t kZip64ExtraId = 1;
constexpr uint32_t kDeferred32 = 0xFFFFFFFFu;

// Whether the extra fields of a header (`n` bytes) hold the ZIP64 one.
bool has_zip64_extra(const uint8_t* x, size_t n) {
  for (size_t pos = 0; pos + 4 <= n; pos += 4 + size_t{load_le16(x + pos + 2)})
    if (load_le16(x + pos) == kZip64ExtraId) return true;
  return false;
}

// A local header (its 30 bytes and its extra field) that uses ZIP64.
bool local_uses_zip64(const uint8_t l[30], const uint8_t* extra, size_t n) {
  return load_le32(l + 18) == kDeferred32 || load_le32(l + 22) == kDeferred32 || has_zip64_extra(extra, n);
}

// A central record that uses ZIP64: its disk number and local header
// offset may defer to the extra field too.
bool central_uses_zip64(const uint8_t c[46], const uint8_t* extra, size_t n) {
  return load_le32(c + 20) == kDeferred32 || load_le32(c + 24) == kDeferred32 || load_le16(c + 34) == 0xFFFF ||
         load_le32(c + 42) == kDeferred32 || has_zip64_extra(extra, n);
}

// Whether a local header `own` gives another reading of its entry than
// its record (`record`): another method, word on encryption (or, imploded,
// on its dictionary and trees), or other sizes where it gives them (a data
// descriptor following, it may give none).
bool gives_another_reading(const LocalHeader& own, const LocalHeader& record) {
  const uint16_t flags_read = own.method == 6 ? 7 : 1;
  const bool other_sizes =
      own.flags & 8 ? (own.csize != 0 && own.csize != record.csize) || (own.usize != 0 && own.usize != record.usize)
                    : own.csize != record.csize || own.usize != record.usize;
  return own.method != record.method || ((own.flags ^ record.flags) & flags_read) || other_sizes;
}

// The header of an entry as its central record `c` gives it, over its
// local header `own` where there is one (whose name and extra lengths
// place its data).
LocalHeader record_header(const uint8_t c[46], const LocalHeader* own) {
  LocalHeader h;
  if (own) {
    h = *own;
  } else {
    h.version = load_le16(c + 6);
    h.time = load_le16(c + 12);
    h.date = load_le16(c + 14);
    h.name_len = load_le16(c + 28);
    h.extra_len = load_le16(c + 30);
  }
  h.flags = load_le16(c + 8);
  h.method = load_le16(c + 10);
  h.crc = load_le32(c + 16);
  h.csize = load_le32(c + 20);
  h.usize = load_le32(c + 24);
  return h;
}

// `v` made at least `n` bytes long; false where memory lacks.
bool grow(std::vector<uint8_t>* v, size_t n) {
  if (v->size() >= n) return true;
  try {
    v->resize(n);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// Output that keeps nothing: what an entry decodes to, for its CRC alone.
class NoOutput final : public Output {
 public:
  int32_t write(const uint8_t*, uint32_t) override { return kOk; }
  int32_t rewind() override { return kOk; }
};

}  // namespace

int32_t MemoryReader::read_at(uint64_t offset, uint8_t* buf, uint32_t size, uint32_t* got) {
  *got = 0;
  if (offset >= size_) return codec::kEndOfData;
  size_t n = std::min<uint64_t>(size, size_ - offset);
  std::memcpy(buf, data_ + offset, n);
  *got = static_cast<uint32_t>(n);
  return n < size ? codec::kEndOfData : kOk;
}

int32_t FileReader::read_at(uint64_t offset, uint8_t* buf, uint32_t size, uint32_t* got) {
  *got = 0;
  while (*got < size) {
    ssize_t r = ::pread(fd_, buf + *got, size - *got, static_cast<off_t>(offset + *got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return kOpenFailed;
    }
    if (r == 0) return codec::kEndOfData;
    *got += static_cast<uint32_t>(r);
  }
  return kOk;
}

int32_t FileReader::size(uint64_t* out) {
  struct stat st;
  if (fstat(fd_, &st) != 0) return kOpenFailed;
  *out = static_cast<uint64_t>(st.st_size);
  return kOk;
}

int32_t FdOutput::write(const uint8_t* buf, uint32_t n) {
  int32_t r = write_all(fd_, buf, n);
  if (r == kOk) written_ += n;
  return r;
}

int32_t FdOutput::rewind() {
  if (ftruncate(fd_, 0) != 0 || lseek(fd_, 0, SEEK_SET) != 0) return kOutsideObject;
  written_ = 0;
  return kOk;
}

int32_t FdWriter::write(const uint8_t* buf, uint32_t n) {
  int32_t r = write_all(fd_, buf, n);
  if (r == kOk) pos_ += n;
  return r;
}

LocalHeader LocalHeader::parse(const uint8_t b[30]) {
  LocalHeader h;
  h.signature = load_le32(b);
  h.version = load_le16(b + 4);
  h.flags = load_le16(b + 6);
  h.method = load_le16(b + 8);
  h.time = load_le16(b + 10);
  h.date = load_le16(b + 12);
  h.crc = load_le32(b + 14);
  h.csize = load_le32(b + 18);
  h.usize = load_le32(b + 22);
  h.name_len = load_le16(b + 26);
  h.extra_len = load_le16(b + 28);
  return h;
}

void LocalHeader::serialize(uint8_t b[30]) const {
  store_le32(b, signature);
  store_le16(b + 4, version);
  store_le16(b + 6, flags);
  store_le16(b + 8, method);
  store_le16(b + 10, time);
  store_le16(b + 12, date);
  store_le32(b + 14, crc);
  store_le32(b + 18, csize);
  store_le32(b + 22, usize);
  store_le16(b + 26, name_len);
  store_le16(b + 28, extra_len);
}

bool Archive::detect(RandomReader& in) {
  uint8_t b[30];
  uint32_t got = 0;
  if (in.read_at(0, b, 30, &got) < 0) return false;
  if (got < 2 || b[0] != 'P' || b[1] != 'K') return false;
  if (got == 22) return load_le32(b) == kSigEnd;
  if (got < 30) return false;
  // Whatever version the first header asks for: writers announce versions
  // above 2.1 for plain deflate, an entry of a method we lack fails on its
  // own, and an archive that uses ZIP64 (version 4.5) is taken so that the
  // scan can refuse it, never passed over as bytes that are no archive.
  return load_le32(b) == kSigLocal;
}

bool Archive::bytes_at(const Tail& tail, uint64_t offset, uint8_t* buf, uint32_t n) {
  if (offset >= tail.from && offset - tail.from <= tail.size && n <= tail.size - (offset - tail.from)) {
    std::memcpy(buf, tail.bytes + (offset - tail.from), n);
    return true;
  }
  return read_full(*in_, offset, buf, n) == kOk;
}

bool Archive::central_at(const Tail& tail, uint64_t offset) {
  uint8_t sig[4];
  return bytes_at(tail, offset, sig, 4) && load_le32(sig) == kSigCentral;
}

bool Archive::uses_zip64(const Tail& tail, uint64_t at) {
  // A locator right before the end record, or a directory size or offset at
  // its maximum, which says that the real one is in the ZIP64 end record.
  // (A count of 65535 is also what an archive of exactly that many entries
  // stores.)
  const uint8_t* rec = tail.record(at);
  uint8_t locator[20];
  return (at >= 20 && bytes_at(tail, at - 20, locator, 20) && load_le32(locator) == kSigZip64Locator) ||
         load_le32(rec + 12) == 0xFFFFFFFFu || load_le32(rec + 16) == 0xFFFFFFFFu;
}

bool Archive::leads_to_directory(const Tail& tail, uint64_t at) {
  const uint8_t* rec = tail.record(at);
  const uint32_t off = load_le32(rec + 16);
  if (off < base_) return false;
  // An empty directory ends where the end record starts.
  return load_le32(rec + 12) ? central_at(tail, off - base_) : off - base_ == at;
}

bool Archive::directory_before(const Tail& tail, uint64_t at) {
  const uint32_t size = load_le32(tail.record(at) + 12);
  return size != 0 && at >= size && central_at(tail, at - size);
}

int32_t Archive::read_tail(TailRecords* t, uint64_t* size) {
  *size = 0;
  int32_t r = in_->size(size);
  if (r < 0) return r;
  if (*size < kEndRecord) return kNoMatch;
  const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(*size, kEndSearch));
  t->bytes.reset(new (std::nothrow) uint8_t[n]);
  if (!t->bytes) return kNoMemory;
  if (read_full(*in_, *size - n, t->bytes.get(), n) != kOk) return kNoMatch;
  t->tail = Tail{t->bytes.get(), *size - n, n};
  t->found = end_records_in(t->tail.bytes, n);
  return kOk;
}

int32_t Archive::find_end(const TailRecords& records, uint64_t size, EndRecord* end) {
  *end = EndRecord();
  // The one taken is the last whose comment ends at the end of the archive
  // and whose directory is where it says, so that a signature inside the
  // comment of the true record is passed over.  When none is, the last of
  // all is taken: its directory may still be where it says (bytes appended
  // behind an archive, or the zero bytes that pad bsdtar's output); if not,
  // it is misplaced.
  const Tail& tail = records.tail;
  const std::vector<uint32_t>& found = records.found;
  if (found.empty()) return kNoMatch;
  auto at = [&](size_t k) {
    return tail.from + found[k];
  };
  auto ends_archive = [&](size_t k) {
    return at(k) + kEndRecord + load_le16(tail.record(at(k)) + 20) == size;
  };
  auto fits = [&](size_t k) {
    return ends_archive(k) && (uses_zip64(tail, at(k)) || leads_to_directory(tail, at(k)));
  };
  size_t taken = found.size();
  while (taken > 0 && !fits(taken - 1)) --taken;
  taken = taken > 0 ? taken - 1 : found.size() - 1;
  end->at = at(taken);
  const uint8_t* rec = tail.record(end->at);
  end->zip64 = uses_zip64(tail, end->at);
  if (end->zip64) return kOk;
  end->cd_size = load_le32(rec + 12);
  end->count = load_le16(rec + 10);
  // From here on there is an end record: one that does not lead to its
  // directory is told apart from none at all.
  if (!leads_to_directory(tail, end->at)) {
    end->misplaced = true;
    return kNoMatch;
  }
  end->cd_offset = load_le32(rec + 16) - base_;
  // Another reader may take another record and read other entries: one in
  // the comment of the record taken that claims entries, wherever its
  // directory fields point (a reader that takes the last record of the
  // file takes it, and may look for its directory where it can), or one in
  // front whose comment covers the record taken and also ends at the end of
  // the archive, and whose directory is where it says or right in front of
  // it (a reader that takes the first such record reads it).  A record of
  // the same directory as the one taken gives the same reading; an archive
  // stored in an entry, whose end record does not end at the end of the
  // archive, gives none.
  for (size_t k = taken + 1; k < found.size() && !end->hidden; ++k)
    end->hidden = claims_entries(tail.record(at(k))) && !same_directory(tail.record(at(k)), rec);
  for (size_t k = 0; k < taken && !end->hidden; ++k)
    end->hidden = !same_directory(tail.record(at(k)), rec) && ends_archive(k) &&
                  (uses_zip64(tail, at(k)) || leads_to_directory(tail, at(k)) || directory_before(tail, at(k)));
  return kOk;
}

bool Archive::leads_to_local_header(const Tail& tail, uint64_t at, uint32_t count, uint32_t size, uint64_t shift) {
  const uint64_t stop = at + size;
  uint64_t p = at;
  for (uint32_t k = 0; k < count && p + 46 <= stop; ++k) {
    if (k > 0) {
      if (probed_ >= kProbedRecords) return false;
      ++probed_;
    }
    uint8_t c[46];
    if (!bytes_at(tail, p, c, 46) || load_le32(c) != kSigCentral) return false;
    uint8_t sig[4];
    uint64_t local = 0;
    if (locate(load_le32(c + 42), shift, &local) && bytes_at(tail, local, sig, 4) && load_le32(sig) == kSigLocal)
      return true;
    p += 46ull + load_le16(c + 28) + load_le16(c + 30) + load_le16(c + 32);
  }
  return false;
}

bool Archive::own_directory(const Tail& tail, uint64_t at, EndRecord* end) {
  const uint8_t* rec = tail.record(at);
  const uint32_t count = load_le16(rec + 10);
  const uint32_t cd_size = load_le32(rec + 12);
  const uint64_t stored = load_le32(rec + 16);
  if (count == 0 || cd_size < 46 || cd_size > at || uses_zip64(tail, at)) return false;
  // At the offsets as they stand the directory ends at the record or in
  // front of it; shifted, it ends right at the record, and so does it where
  // only the directory's offset is wrong (its records' count from the
  // first byte, as a reader that finds the directory in front of the record
  // tries them next).
  const uint64_t shifted = at - cd_size;
  uint64_t cd_offset = 0, shift = 0;
  if (stored >= base_ && stored - base_ + cd_size <= at &&
      leads_to_local_header(tail, stored - base_, count, cd_size, 0)) {
    cd_offset = stored - base_;
  } else if (shifted + base_ > stored &&
             leads_to_local_header(tail, shifted, count, cd_size, shifted + base_ - stored)) {
    cd_offset = shifted;
    shift = shifted + base_ - stored;
  } else if (shifted + base_ != stored && leads_to_local_header(tail, shifted, count, cd_size, 0)) {
    cd_offset = shifted;
  } else {
    return false;
  }
  *end = EndRecord();
  end->at = at;
  end->cd_offset = cd_offset;
  end->as_stored = shift == 0 && cd_offset + base_ == stored;
  end->cd_size = cd_size;
  end->count = count;
  end->shift = shift;
  return true;
}

bool Archive::find_behind(const TailRecords& records, EndRecord* end) {
  for (size_t k = records.found.size(); k-- > 0;)
    if (own_directory(records.tail, records.tail.from + records.found[k], end)) return true;
  return false;
}

bool Archive::detect_behind(RandomReader& in) {
  Archive a;
  a.in_ = &in;
  TailRecords records;
  uint64_t size = 0;
  EndRecord end;
  return a.read_tail(&records, &size) == kOk && a.find_behind(records, &end);
}

int32_t Archive::scan(RandomReader& in, uint64_t base, const ProgressFn& progress) {
  in_ = &in;
  base_ = 0;
  probed_ = 0;
  piece_got_ = 0;
  entries_.clear();
  damaged_ = false;
  met_ = 0;
  span_ = Span();
  uint64_t size = 0;
  const int32_t sr = in.size(&size);
  if (sr < 0) return sr;
  work_ = Work{work_budget(size), 0};
  TailRecords records;
  EndRecord end;
  bool behind = false;
  int32_t er = take_end(base, &records, &end, &behind);
  if (er < 0 && er != kNoMatch) return er;
  if (er == kOk && end.zip64) {
    note(Case::kZip64);
    return kUnsupported;
  }
  if (er == kOk && end.cd_size == 0 && end.at == 0) {
    span_.end_record = 0;
    // No entries; an end record that counts some has lost its directory.
    if (end.count != 0) note(Case::kLostDirectory);
    return damaged_ ? kDamaged : kOk;
  }
  Gathered g;
  std::vector<uint64_t> headers;  // the local header offsets of the records walked
  const bool walked = er == kOk && end.cd_size != 0;
  int32_t r = walked ? walk_central(end, progress, &g, {}, &headers) : kAstray;
  if (r == kAstray) {
    // No directory to go by: no end record (a file cut short), one that
    // leads nowhere, an empty directory's with bytes in front of it, which
    // it does not describe, or a walk gone astray.  What the local headers
    // hold is listed, and the archive is damaged whatever they hold.
    entries_.clear();
    if (walked) note(Case::kAstray);
    note(Case::kNoDirectory);
    r = walk_local(progress);
    return r < 0 ? r : kDamaged;
  }
  if (r < 0) return r;
  span_.end_record = end.at;
  span_.as_stored = end.as_stored;
  // An archive behind other bytes starts at the first local header that a
  // record of its directory leads to, or at that directory; one taken at
  // the input's first byte, there.
  if (behind) {
    span_.front = end.cd_offset;
    for (const uint64_t at : headers) span_.front = std::min(span_.front, at);
  }
  r = walk_other_directories(records, end, progress, &g, headers);
  if (r < 0) return r;
  r = gather_found(&g, behind, end.cd_offset, progress);
  if (r < 0) return r;
  decide(&g);
  list(&g);
  return damaged_ ? kDamaged : kOk;
}

int32_t Archive::take_end(uint64_t base, TailRecords* records, EndRecord* end, bool* behind) {
  // The archive's last bytes, read once; what is looked up in them is not
  // read again.
  uint64_t size = 0;
  int32_t er = read_tail(records, &size);
  if (er < 0 && er != kNoMatch) return er;
  if (er == kOk && records->found.empty()) er = kNoMatch;
  // A ZIP behind other bytes is read where its end record shows it, its
  // offsets counted from the input's first byte; one whose offsets count
  // from its own start has a second reading (a reader that takes the
  // offsets as they stand finds nothing there).
  *behind = er == kOk && !detect(*in_) && find_behind(*records, end);
  if (*behind) {
    if (!end->as_stored) note(Case::kShifted);
    return kOk;
  }
  base_ = base;
  if (er == kOk) er = find_end(*records, size, end);
  // The record taken does not lead to its directory: the last that leads
  // to a directory of its own is read, as for a ZIP behind other bytes
  // (another archive appended, whose offsets count from its own start),
  // and the archive is damaged.
  if (er == kNoMatch && end->misplaced && find_behind(*records, end)) {
    er = kOk;
    note(Case::kMisplaced);
  }
  return er;
}

int32_t Archive::walk_central(const EndRecord& end, const ProgressFn& progress, Gathered* g,
                              const std::unordered_set<uint64_t>& before, std::vector<uint64_t>* walked) {
  Walk w{end, before, walked};
  int32_t r = in_->size(&w.size);
  if (r < 0) return r;
  const uint64_t cd_end = end.cd_offset + end.cd_size;
  // What this walk adds, taken back where it goes astray.
  const Gathered::Sizes kept = g->sizes(entries_.size());
  // Room for the records it counts (a count kept modulo 65 536 where its
  // bytes hold more), as many as its bytes in the input can hold.
  const size_t most =
      static_cast<size_t>(std::min<uint64_t>(end.cd_size, w.size - std::min(w.size, end.cd_offset)) / 46);
  const size_t room = most > 0xFFFF ? most : std::min<size_t>(end.count, most);
  entries_.reserve(entries_.size() + room);
  g->readings.reserve(g->readings.size() + room);
  g->accounted.reserve(g->accounted.size() + room + 1);
  g->directories.push_back({end.cd_offset, entries_.size()});
  uint64_t p = end.cd_offset;
  uint64_t records = 0;         // central records passed, directories included
  bool ended = false;           // the walk reached the directory's end
  std::vector<uint8_t> fields;  // a header's name and extra fields
  // Every step moves forward by a record of 46 bytes or more; the
  // directory lies within the archive.
  for (;; ++records) {
    if ((records & 31) == 0 && progress) {
      int32_t a = progress();
      if (a < 0) return a;
    }
    if (p == cd_end) {
      ended = true;
      break;
    }
    uint8_t c[46];
    if (read_full(*in_, p, c, 46) != kOk) break;
    const uint32_t sig = load_le32(c);
    if (sig == kSigSignature && p + 6 + load_le16(c + 4) == cd_end) {
      ended = true;  // the directory's signature closes it
      break;
    }
    if (sig != kSigCentral) break;
    const uint16_t nlen = load_le16(c + 28), xlen = load_le16(c + 30), clen = load_le16(c + 32);
    fields.resize(size_t{nlen} + xlen);
    if (!fields.empty() && read_full(*in_, p + 46, fields.data(), static_cast<uint32_t>(fields.size())) != kOk) break;
    p += 46ull + nlen + xlen + clen;
    r = gather_record(c, fields, progress, &w, g);
    if (r < 0) return r;
  }
  // A walk that stopped before the directory's end, or that read another
  // number of records than the end record counts, lost entries.  The count
  // is 16 bits: writers without ZIP64 store it modulo 65536.
  const bool whole = ended && records >= end.count && (records - end.count) % 0x10000 == 0;
  if (w.zip64) {
    // Refused where the walk reads whole; else what it took for ZIP64
    // stands where the walk went astray.  Either way nothing of it is kept.
    entries_.resize(kept.entries);
    g->take_back(kept);
    return whole ? kUnsupported : kAstray;
  }
  // The directory's bytes, behind its entries' in a sound archive.
  g->accounted.push_back({end.cd_offset, cd_end, false});
  if (!whole) note(Case::kDirectoryCut);
  if (end.hidden) note(Case::kOtherEnd);
  note_all(w.cases);
  return kOk;
}

int32_t Archive::gather_record(const uint8_t c[46], const std::vector<uint8_t>& fields, const ProgressFn& progress,
                               Walk* w, Gathered* g) {
  const uint16_t nlen = load_le16(c + 28), xlen = load_le16(c + 30);
  w->zip64 = w->zip64 || central_uses_zip64(c, fields.data() + nlen, xlen);
  Entry e;
  e.name.assign(reinterpret_cast<const char*>(fields.data()), nlen);
  uint64_t L = 0;
  uint8_t l[30] = {};
  const bool located = locate(load_le32(c + 42), w->end.shift, &L);
  // A local entry that a directory walked before describes: listed once.
  if (located && !w->before.empty() && w->before.count(L)) return kOk;
  if (located) w->walked->push_back(L);
  const int32_t lr = located ? read_full(*in_, L, l, 30) : kOutsideObject;
  if (lr < 0 && lr != kOutsideObject) return lr;
  const bool local_ok = lr == kOk && load_le32(l) == kSigLocal;
  LocalHeader own;
  if (local_ok) {
    w->zip64 = w->zip64 || local_uses_zip64(l, nullptr, 0);
    own = LocalHeader::parse(l);
  }
  e.h = record_header(c, local_ok ? &own : nullptr);
  e.damaged = lr != kOk;
  const bool directory = is_directory(e.h, e.name);
  // The bytes a record claims lie in front of its directory, where its
  // local header does, and in the file.
  const uint64_t limit = L < w->end.cd_offset ? w->end.cd_offset : w->size;
  const uint64_t data = L + 30 + e.h.name_len + e.h.extra_len;
  const bool over_long = data + e.h.csize > limit;
  const bool descriptor = own.flags & 8;
  // The local header must be the record's own: a directory's name under a
  // directory's record (a file's local header there is described by none,
  // and is found as such).
  bool own_header = local_ok;
  if (local_ok && directory) {
    uint8_t last = 0;
    own_header = own.name_len != 0 && read_full(*in_, data - own.extra_len - 1, &last, 1) == kOk && last == '/';
  }
  const bool other_reading = own_header && gives_another_reading(own, e.h);
  // It agrees where its local header says what it says, of a data
  // descriptor too, under the same name length, its bytes in place.
  const bool agrees =
      own_header && !over_long && !other_reading && own.name_len == nlen && descriptor == ((e.h.flags & 8) != 0);
  // The record's own case, the walk's where it is kept (a directory's
  // record gives no reading to tell it again): no local header where the
  // record points (the entry is read from its record, or, where the offset
  // lies outside the archive, not at all), another reading, or another
  // disagreement.
  if (!agrees) {
    const Case told = !local_ok       ? (lr != kOk ? Case::kOutside : Case::kNoHeader)
                      : other_reading ? Case::kOtherReading
                                      : Case::kDisagrees;
    w->cases |= uint32_t{1} << static_cast<unsigned>(told);
  }
  const uint64_t claim = over_long ? std::max(limit, data) : data + e.h.csize;
  if (directory) {
    if (own_header) g->accounted.push_back({L, claim, descriptor});
    return kOk;
  }
  // What the record accounts for: an agreeing entry's bytes; of another,
  // the 30 bytes of its local header alone (its lengths may be what
  // disagrees), the bytes behind them looked through for headers.
  if (agrees) g->accounted.push_back({L, claim, descriptor});
  else if (own_header) g->accounted.push_back({L, std::min(L + 30, limit), false});
  e.csize = static_cast<uint32_t>(claim - data);
  e.local_offset = L;
  e.data_offset = data;
  e.total = 30ull + e.h.name_len + e.h.extra_len + e.h.csize;
  g->readings.push_back(
      {L, data, claim, entries_.size(), Source::kRecord, local_ok, agrees, descriptor, other_reading});
  entries_.push_back(std::move(e));
  return other_reading ? gather_header(L, limit, progress, g) : kOk;
}

int32_t Archive::gather_header(uint64_t at, uint64_t limit, const ProgressFn& progress, Gathered* g) {
  // Once, however many records point to it: its stream is searched once.
  if (!g->other_read.insert(at).second) return kOk;
  g->other_order.push_back(at);
  uint64_t stop = limit;
  int32_t r = next_signature(at, limit, progress, &stop);
  if (r < 0) return r;
  LocalRead local;
  r = read_local(at, stop, limit, progress, &local);
  if (r < 0 || !local.listed) return r;
  const Entry& o = local.entry;
  g->readings.push_back({at, o.data_offset, o.data_offset + o.csize, g->others.size(), Source::kHeader, true, false,
                         (o.h.flags & 8) != 0});
  g->others.push_back(std::move(local.entry));
  return kOk;
}

int32_t Archive::walk_other_directories(const TailRecords& records, const EndRecord& taken, const ProgressFn& progress,
                                        Gathered* g, const std::vector<uint64_t>& walked_headers) {
  const Tail& tail = records.tail;
  // The bytes of the agreeing entries of the directory taken, by their
  // starts, and the farthest end of those in front of each: an end record
  // in them is an archive's stored in an entry.  Gathered when a record
  // besides the one taken is looked at.
  const size_t taken_readings = g->readings.size();
  std::vector<std::pair<uint64_t, uint64_t>> held;
  bool gathered = false;
  auto in_an_entry = [&](uint64_t at) {
    if (!gathered) {
      gathered = true;
      for (size_t i = 0; i < taken_readings; ++i) {
        const Reading& r = g->readings[i];
        if (r.agrees) held.emplace_back(r.at, r.claim);
      }
      std::sort(held.begin(), held.end());
      for (size_t i = 1; i < held.size(); ++i) held[i].second = std::max(held[i].second, held[i - 1].second);
    }
    const auto after = std::upper_bound(held.begin(), held.end(), std::make_pair(at, UINT64_MAX));
    return after != held.begin() && (after - 1)->second > at;
  };
  // The local headers of the records walked, looked up once another
  // directory is walked.
  std::unordered_set<uint64_t> before;
  // The bytes of the directories walked, the one taken first.
  std::vector<std::pair<uint64_t, uint64_t>> walked = {{taken.cd_offset, taken.cd_offset + taken.cd_size}};
  for (size_t k = records.found.size(); k-- > 0;) {
    const uint64_t at = tail.from + records.found[k];
    EndRecord other;
    if (at == taken.at || in_an_entry(at) || !own_directory(tail, at, &other)) continue;
    const uint64_t from = other.cd_offset, to = from + other.cd_size;
    if (std::any_of(walked.begin(), walked.end(), [&](const auto& w) { return from < w.second && w.first < to; }))
      continue;
    walked.emplace_back(from, to);
    note(Case::kOtherDirectory);
    if (walked.size() == 2) before.insert(walked_headers.begin(), walked_headers.end());
    // A directory that uses ZIP64, or whose walk goes astray over a sign of
    // it, is not read (walk_central takes back what it found); the others
    // are.
    std::vector<uint64_t> mine;
    const int32_t r = walk_central(other, progress, g, before, &mine);
    if (r == kUnsupported || r == kAstray) continue;
    if (r < 0) return r;
    before.insert(mine.begin(), mine.end());
  }
  return kOk;
}

int32_t Archive::walk_local(const ProgressFn& progress) {
  uint64_t size = 0;
  int32_t r = in_->size(&size);
  if (r < 0) return r;
  uint64_t p = 0;
  for (uint64_t records = 0; p < size; ++records) {
    if ((records & 31) == 0 && progress) {
      int32_t a = progress();
      if (a < 0) return a;
    }
    uint8_t sig[4];
    uint32_t got = 0;
    if (in_->read_at(p, sig, 4, &got) < 0 || got < 4) break;
    const uint32_t s = load_le32(sig);
    // A reader of local headers ends at the directory.
    if (s == kSigCentral || s == kSigEnd) break;
    if (s == kSigDescriptor) {
      p += 16;
      continue;
    }
    if (s != kSigLocal) {
      // Bytes that are no header, zero bytes among them: the walk goes on
      // at the next header, as a reader that searches for it does.
      r = find_signature(p, size, false, progress, &p);
      if (r < 0) return r;
      continue;
    }
    uint64_t stop = size;
    r = next_signature(p, size, progress, &stop);
    if (r < 0) return r;
    LocalRead found;
    r = read_local(p, stop, size, progress, &found);
    if (r < 0) return r;
    if (found.listed) entries_.push_back(std::move(found.entry));
    p = found.next;
  }
  return kOk;
}

int32_t Archive::gather_found(Gathered* g, bool behind, uint64_t directory, const ProgressFn& progress) {
  // Almost every writer puts its records in the order of their data.
  std::vector<Gathered::Span>& spans = g->accounted;
  auto by_start = [](const Gathered::Span& a, const Gathered::Span& b) {
    return a.start < b.start;
  };
  if (!std::is_sorted(spans.begin(), spans.end(), by_start)) std::sort(spans.begin(), spans.end(), by_start);
  // The stretches that no record accounts for, up to the directory:
  // `covered` is the end of what the records in front account for, and
  // `follows` whether a data descriptor comes there.  In front of the first
  // entry of a ZIP behind other bytes (a program's part) only a header that
  // reads whole counts.
  uint64_t covered = 0;
  bool follows = false;
  for (size_t i = 0; i <= spans.size(); ++i) {
    const uint64_t next = i < spans.size() ? std::min(spans[i].start, directory) : directory;
    if (next > covered) {
      int32_t r = read_stretch(covered, next, follows, behind && i == 0, progress, g);
      if (r < 0) return r;
    }
    if (i < spans.size() && spans[i].end > covered) {
      covered = spans[i].end;
      follows = spans[i].descriptor;
    }
  }
  return kOk;
}

int32_t Archive::read_stretch(uint64_t from, uint64_t to, bool descriptor, bool strict, const ProgressFn& progress,
                              Gathered* g) {
  if (descriptor) {
    uint8_t sig[4];
    from += read_full(*in_, from, sig, 4) == kOk && load_le32(sig) == kSigDescriptor ? 16 : 12;
  }
  // Where the next local header's signature stands (`to`: none), where the
  // last search for the next signature of any record told it.
  constexpr uint64_t kUnknown = UINT64_MAX;
  uint64_t known = kUnknown;
  while (from < to) {
    uint64_t at = known;
    int32_t r = known != kUnknown && from <= known ? kOk : find_signature(from, to, false, progress, &at);
    if (r < 0) return r;
    if (at >= to) break;
    uint64_t stop = to;
    r = next_signature(at, to, progress, &stop);
    if (r < 0) return r;
    uint8_t sig[4];
    known = stop >= to ? to : read_piece(stop, 4, sig) == kOk && load_le32(sig) == kSigLocal ? stop : kUnknown;
    LocalRead local;
    r = read_local(at, stop, to, progress, &local);
    if (r < 0) return r;
    from = local.next;
    // A program's bytes: only an entry that counts is one.
    const Told counts = strict ? counts_in_front(local, progress) : Told::kYes;
    if (counts == Told::kNo) {
      note(Case::kProgramBytes);
      from = at + 4;
      continue;
    }
    if (counts == Told::kUnchecked) note(Case::kUnchecked);
    note(local.padding ? Case::kPadding : !local.listed ? Case::kStray : strict ? Case::kInFront : Case::kUndescribed);
    if (!local.listed) continue;
    Entry& e = local.entry;
    e.disagrees = e.disagrees || strict;
    g->readings.push_back({at, e.data_offset, e.data_offset + e.csize, g->others.size(),
                           strict ? Source::kInFront : Source::kFound, true, false, (e.h.flags & 8) != 0});
    g->others.push_back(std::move(local.entry));
  }
  return kOk;
}

Archive::Told Archive::counts_in_front(const LocalRead& local, const ProgressFn& progress) {
  const Entry& e = local.entry;
  if (!local.listed || e.name.empty() || e.encrypted()) return Told::kNo;
  // What the scan's work could not tell counts: it hides nothing.
  if (local.unchecked) return Told::kUnchecked;
  if (!local.whole || e.csize == 0) return Told::kNo;
  return reads_whole(e, progress);
}

Archive::Told Archive::reads_whole(const Entry& e, const ProgressFn& progress) {
  if (work_.left < e.csize) return Told::kUnchecked;
  spend(e.csize);
  NoOutput none;
  uint32_t crc = 0;
  uint64_t size = 0;
  return decode(e, none, nullptr, progress, &crc, &size) == kOk && size == e.h.usize && crc == e.h.crc ? Told::kYes
                                                                                                       : Told::kNo;
}

// (Inline: asked of every reading, the scan of a sound archive among them.)
inline Case Archive::tell(const Gathered& g, size_t i, const Deciding& d) {
  const Reading& r = g.readings[i];
  if (r.source == Source::kRecord && entries_[r.entry].damaged) return Case::kOutside;
  const bool same_header = d.read && d.read->at == r.at && r.header;
  if (r.at < d.kept && !(same_header && r.source == Source::kHeader)) return Case::kInKeptBytes;
  if (same_header && r.source == Source::kRecord) return Case::kSharedHeader;
  if (!r.header) return Case::kNoHeader;
  switch (r.source) {
    case Source::kHeader:
      return Case::kOtherReading;
    case Source::kFound:
      return Case::kUndescribed;
    case Source::kInFront:
      return Case::kInFront;
    case Source::kRecord:
      break;
  }
  if (!r.agrees) return r.other ? Case::kOtherReading : Case::kDisagrees;
  // (Most often the next reading lies behind its bytes.)
  if (i + 1 == g.readings.size() || g.readings[i + 1].at >= r.claim) return Case::kAgrees;
  return tell_agreeing(g, i);
}

Case Archive::tell_agreeing(const Gathered& g, size_t i) {
  const std::vector<Reading>& rs = g.readings;
  const Reading& r = rs[i];
  auto damaged = [&](const Reading& o) {
    return o.source == Source::kRecord ? entries_[o.entry].damaged : g.others[o.entry].damaged;
  };
  size_t j = i + 1;
  while (j < rs.size() && (rs[j].at == r.at || !rs[j].header || damaged(rs[j]))) ++j;
  if (j == rs.size() || rs[j].at >= r.claim) return Case::kAgrees;
  // A local header lies in its bytes: it keeps them where its stream goes
  // on past that header and it reads whole.
  const Told told = keeps_over(entries_[r.entry], rs[j].at, {});
  return told == Told::kYes ? Case::kReadsWhole : told == Told::kNo ? Case::kBreaksOff : Case::kUnchecked;
}

Archive::Told Archive::keeps_over(const Entry& e, uint64_t at, const ProgressFn& progress) {
  Told told = runs_to(e, at);
  if (told == Told::kYes && !e.encrypted()) told = reads_whole(e, progress);
  return told;
}

void Archive::decide(Gathered* g) {
  std::vector<Reading>& rs = g->readings;
  auto by_bytes = [](const Reading& a, const Reading& b) {
    if (a.at != b.at) return a.at < b.at;
    return a.source != b.source ? a.source < b.source : a.entry < b.entry;
  };
  if (!std::is_sorted(rs.begin(), rs.end(), by_bytes)) std::sort(rs.begin(), rs.end(), by_bytes);
  auto entry_of = [&](const Reading& r) -> Entry& {
    return r.source == Source::kRecord ? entries_[r.entry] : g->others[r.entry];
  };
  // The readings that end at the next local header read: the two readings
  // of one header, a record that points where no header stands.
  std::vector<Reading*> open;
  auto end_open = [&](uint64_t at) {
    for (Reading* o : open) {
      Entry& e = entry_of(*o);
      const uint64_t end = std::min(o->claim, std::max(at, o->data));
      e.csize = static_cast<uint32_t>(end - o->data);
      e.total = 30ull + e.h.name_len + e.h.extra_len + e.csize;
      e.disagrees = e.disagrees || end < o->claim;
    }
    open.clear();
  };
  Deciding d;
  for (size_t i = 0; i < rs.size(); ++i) {
    Reading& r = rs[i];
    const Case c = tell(*g, i, d);
    note(c);
    const Outcome outcome = row(c).outcome;
    if (outcome == Outcome::kRefused) {
      entry_of(r).damaged = true;
      continue;
    }
    if (r.header) {
      if (!d.read || d.read->at != r.at) end_open(r.at);
      d.read = &r;
    }
    if (outcome == Outcome::kKeeps) d.kept = std::max(d.kept, r.claim);
    else open.push_back(&r);
  }
}

void Archive::list(Gathered* g) {
  // The entries of several directories are listed directory by directory,
  // in the order of the directories in the archive.
  const std::vector<Gathered::Directory>& directories = g->directories;
  if (directories.size() > 1) {
    std::vector<size_t> order(directories.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return directories[a].at < directories[b].at; });
    std::vector<Entry> listed;
    listed.reserve(entries_.size());
    for (const size_t i : order) {
      const size_t last = i + 1 < directories.size() ? directories[i + 1].first : entries_.size();
      for (size_t k = directories[i].first; k < last; ++k) listed.push_back(std::move(entries_[k]));
    }
    entries_.swap(listed);
  }
  // The other readings that are read, among them in the order of their
  // bytes (a described entry that is not read keeps its place behind the
  // one in front of it).
  std::vector<Entry>& others = g->others;
  others.erase(std::remove_if(others.begin(), others.end(), [](const Entry& e) { return e.damaged; }), others.end());
  if (others.empty()) return;
  auto by_offset = [](const Entry& a, const Entry& b) {
    return a.local_offset < b.local_offset;
  };
  if (!std::is_sorted(others.begin(), others.end(), by_offset))
    std::stable_sort(others.begin(), others.end(), by_offset);
  std::vector<Entry> all;
  all.reserve(entries_.size() + others.size());
  size_t u = 0;
  for (Entry& e : entries_) {
    while (!e.damaged && u < others.size() && others[u].local_offset < e.local_offset)
      all.push_back(std::move(others[u++]));
    all.push_back(std::move(e));
  }
  while (u < others.size()) all.push_back(std::move(others[u++]));
  entries_.swap(all);
}

int32_t Archive::read_piece(uint64_t at, uint32_t n, uint8_t* buf) {
  if (at >= piece_from_ && at - piece_from_ <= piece_got_ && n <= piece_got_ - (at - piece_from_)) {
    std::memcpy(buf, piece_.data() + (at - piece_from_), n);
    return kOk;
  }
  return read_full(*in_, at, buf, n);
}

int32_t Archive::find_signature(uint64_t from, uint64_t to, bool any, const ProgressFn& progress, uint64_t* at) {
  *at = to;
  // Pieces of the bytes with the three behind each, so that a signature
  // that starts at a piece's last byte is seen whole; a piece read is
  // searched again by the calls that start in it.
  constexpr uint32_t kPiece = 65536;
  // Signatures start in a piece's first kPiece bytes, or anywhere in a
  // piece that ends the input.
  auto usable = [&]() -> uint32_t {
    return piece_got_ < kPiece + 3 ? piece_got_ : kPiece;
  };
  while (from < to) {
    if (from < piece_from_ || from >= piece_from_ + usable()) {
      if (progress) {
        int32_t a = progress();
        if (a < 0) return a;
      }
      if (piece_.size() < kPiece + 3) piece_.resize(kPiece + 3);
      uint32_t got = 0;
      const int32_t r = in_->read_at(from, piece_.data(), kPiece + 3, &got);
      if (r < 0) return r;
      piece_from_ = from;
      piece_got_ = std::min<uint32_t>(got, kPiece + 3);
      if (piece_got_ == 0) return kOk;  // the input ends in front of `to`
    }
    const uint8_t* const piece = piece_.data();
    const uint8_t* const end = piece + piece_got_;
    const bool last = piece_got_ < kPiece + 3;
    const uint64_t searched = std::min<uint64_t>(to, piece_from_ + usable());
    const uint8_t* const stop = piece + (searched - piece_from_);
    for (const uint8_t* q = piece + (from - piece_from_); q < stop;) {
      q = static_cast<const uint8_t*>(std::memchr(q, 'P', static_cast<size_t>(stop - q)));
      if (!q) break;
      if (q + 4 <= end && q[1] == 'K' &&
          ((q[2] == 3 && q[3] == 4) || (any && ((q[2] == 1 && q[3] == 2) || (q[2] == 5 && q[3] == 6))))) {
        *at = piece_from_ + static_cast<uint64_t>(q - piece);
        return kOk;
      }
      ++q;
    }
    if (last && searched < to) break;  // the input ends in front of `to`
    from = searched;
  }
  return kOk;
}

int32_t Archive::stream_end(uint64_t from, uint64_t to, uint16_t method, const ProgressFn& progress, StreamEnd* out) {
  *out = StreamEnd();
  if (to <= from) return kOk;  // no data: no stream ends there
  // What the scan's work pays for; a stream that goes on past it is not
  // told to end or to go on.
  const uint64_t paid = std::min(to, from + work_.left);
  uint64_t taken = 0;
  const int32_t r = probe_stream(from, paid, method, progress, out, &taken);
  spend(taken);
  out->unpaid = r >= 0 && !out->ended && !out->corrupt && paid < to;
  return r;
}

int32_t Archive::probe_stream(uint64_t from, uint64_t to, uint16_t method, const ProgressFn& progress, StreamEnd* found,
                              uint64_t* taken_out) {
  uint64_t& taken = *taken_out;  // packed bytes read
  if (to <= from) return kOk;
  inflate::Decoder d(inflate::kFlagRaw | (method == 9 ? inflate::kFlagDeflate64 : 0u));
  // The history and the pieces are the scan's, made once: a scan may try
  // many short streams, each up to the next signature.
  const size_t history = d.history_buffer_size();
  const size_t out_size = static_cast<size_t>(kInflateInput);
  const uint64_t length = to - from;
  const size_t in_size = static_cast<size_t>(std::min<uint64_t>(kInflateInput, length));
  if (!grow(&probe_, history + in_size + out_size)) return kNoMemory;
  d.set_window(probe_.data(), history);
  uint8_t* const in = probe_.data() + history;
  uint8_t* const piece = in + in_size;
  inflate::Stream s;
  bool input_done = false;
  for (;;) {
    // Asked for each piece of output, and for each piece of input past the
    // first.
    if (progress && taken > 0) {
      int32_t a = progress();
      if (a < 0) return a;
    }
    if (s.avail_in == 0 && !input_done) {
      const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(in_size, length - taken));
      uint32_t got = 0;
      if (want) {
        const int32_t r = in_->read_at(from + taken, in, want, &got);
        if (r < 0) return r;
        got = std::min(got, want);
      }
      if (got == 0) input_done = true;
      taken += got;
      s.next_in = in;
      s.avail_in = got;
    }
    s.next_out = piece;
    s.avail_out = out_size;
    const size_t before = s.avail_in;
    const int r = d.run(s);
    const size_t made = static_cast<size_t>(s.next_out - piece);
    found->unpacked += made;
    found->packed = taken - s.avail_in;
    if (r == inflate::kStreamEnd) {
      found->ended = true;
      return kOk;
    }
    if (r == inflate::kMemError) return kNoMemory;
    // Corrupt data, or no input left before the final block's end (nothing
    // more comes out of what is there, which is no corruption).
    found->corrupt = r != inflate::kProgress && r != inflate::kNoProgress;
    if (r != inflate::kProgress || (made == 0 && s.avail_in == before && (before != 0 || input_done))) return kOk;
  }
}

int32_t Archive::local_header(uint64_t at, uint64_t to, LocalRead* out, bool* read) {
  *read = false;
  out->next = at + 4;  // past the signature: nothing else of it can be told
  // The header, its name and its extra field, all in front of `to`.
  uint8_t l[30];
  if (to < at || to - at < 30) return kOk;
  int32_t r = read_piece(at, 30, l);
  if (r != kOk) return r == kOutsideObject ? kOk : r;
  const LocalHeader h = LocalHeader::parse(l);
  const uint64_t data = at + 30 + h.name_len + h.extra_len;
  if (data > to) return kOk;
  std::vector<uint8_t>& fields = fields_;
  fields.resize(size_t{h.name_len} + h.extra_len);
  if (!fields.empty()) {
    r = read_piece(at + 30, static_cast<uint32_t>(fields.size()), fields.data());
    if (r != kOk) return r == kOutsideObject ? kOk : r;
  }
  out->next = data;
  // A header alone is no structure that reads whole: one that uses ZIP64,
  // which this reader would misread, is not read, and is damage.
  if (local_uses_zip64(l, fields.data() + h.name_len, h.extra_len)) return kOk;
  Entry& e = out->entry;
  e.h = h;
  e.name.assign(reinterpret_cast<const char*>(fields.data()), h.name_len);
  e.local_offset = at;
  e.data_offset = data;
  // Padding in the form of a header is nothing.
  out->padding = h.name_len == 0 && h.csize == 0 && h.usize == 0 && !(h.flags & 8);
  *read = !out->padding;
  return kOk;
}

int32_t Archive::read_local(uint64_t at, uint64_t stop, uint64_t to, const ProgressFn& progress, LocalRead* out) {
  bool read = false;
  int32_t r = local_header(at, to, out, &read);
  if (r < 0 || !read) return r;
  Entry& e = out->entry;
  const LocalHeader h = e.h;
  const uint64_t data = e.data_offset;
  const bool sizes_follow = (h.flags & 8) && h.csize == 0;
  // Sizes that follow data of which there are none in front of the next
  // signature: nothing to read, which is damage (a directory's is none).
  if (sizes_follow && stop <= data && !is_directory(h, e.name)) return kOk;
  // Its data end at the next signature at the latest.
  stop = std::max(stop, data);
  StreamEnd found;
  found.packed = h.csize;
  found.unpacked = h.usize;
  found.ended = !sizes_follow;  // where its data end is known
  if (sizes_follow) {
    r = find_data_end(h.method, data, stop, progress, &found);
    if (r < 0) return r;
  }
  // A stream whose end the scan's work could not search ends at the next
  // signature, where the next entry is read.
  if (found.unpaid) {
    note(Case::kUnsearched);
    out->unchecked = true;
    found.packed = stop - data;
  }
  const uint64_t packed = found.packed;
  const uint64_t unpacked = found.unpacked;
  const bool ended = found.ended;
  if (is_directory(h, e.name)) {
    // A directory's header is none of the archive's entries.
    out->padding = packed == 0;
    out->next = std::min(data + packed, stop);
    return kOk;
  }
  if (sizes_follow) {
    e.h.csize = static_cast<uint32_t>(packed);
    e.h.usize = static_cast<uint32_t>(unpacked);
  }
  // Packed data that run past the next signature are the entry's where
  // they end in front of `to` and it keeps them as a record's agreeing
  // entry does (keeps_over): an archive stored in it, streams that quote
  // the headers behind them.  Else the header there is read.
  if (!sizes_follow && data + packed > stop && data + packed <= to) {
    e.h.csize = h.csize;
    e.data_offset = data;
    e.csize = h.csize;
    const Told runs = keeps_over(e, stop, progress);
    if (runs == Told::kYes) stop = data + packed;
    if (runs == Told::kUnchecked) {
      note(Case::kUnsearched);
      out->unchecked = true;
    }
  }
  // A stream that breaks off, goes on past the next signature or whose end
  // cannot be told, and packed data that run past it: read up to there,
  // damaged.  One whose sizes follow and that has no data before the next
  // signature has nothing to read.
  const uint64_t data_end = std::min(data + packed, stop);
  e.csize = static_cast<uint32_t>(data_end - data);
  e.total = 30ull + h.name_len + h.extra_len + e.csize;
  out->next = data_end;
  if (!ended || data + packed > stop) {
    // Cut by the end of the input alone, an entry whose sizes are given
    // is told damaged by what its data decode to.
    uint64_t size = 0;
    e.disagrees = sizes_follow || in_->size(&size) < 0 || stop < size;
    out->listed = !sizes_follow || packed != 0;
    return kOk;
  }
  out->listed = true;
  out->whole = !(h.flags & 8);
  return h.flags & 8 ? read_descriptor(packed, unpacked, to, out) : kOk;
}

int32_t Archive::read_descriptor(uint64_t packed, uint64_t unpacked, uint64_t to, LocalRead* out) {
  // The data descriptor, with its signature or without, gives the CRC and
  // must give the sizes the entry has.
  Entry& e = out->entry;
  const uint64_t data_end = e.data_offset + packed;
  uint8_t dd[16] = {};
  const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(16, to - data_end));
  uint32_t got = 0;
  const int32_t r = n ? in_->read_at(data_end, dd, n, &got) : kOk;
  if (r < 0) return r;
  got = std::min(got, n);
  const uint8_t* fields_at = nullptr;
  uint32_t length = 0;
  if (got >= 16 && load_le32(dd) == kSigDescriptor && load_le32(dd + 8) == packed) {
    fields_at = dd + 4;
    length = 16;
  } else if (got >= 12 && load_le32(dd + 4) == packed) {
    fields_at = dd;
    length = 12;
  }
  if (!fields_at) {
    e.disagrees = true;
    return kOk;
  }
  const uint32_t crc = load_le32(fields_at);
  if (load_le32(fields_at + 8) != unpacked || (e.h.crc != 0 && e.h.crc != crc)) e.disagrees = true;
  e.h.crc = crc;
  out->next = data_end + length;
  out->whole = !e.disagrees;
  return kOk;
}

int32_t Archive::find_data_end(uint16_t method, uint64_t data, uint64_t stop, const ProgressFn& progress,
                               StreamEnd* out) {
  *out = StreamEnd();
  if (stop <= data) return kOk;  // no data in front of the next signature
  // A deflated stream ends by itself; its data descriptor follows.
  if (method == 8 || method == 9) return stream_end(data, stop, method, progress, out);
  // Where other data end cannot be told: at the data descriptor right in
  // front of the next signature, else at that signature.
  uint8_t dd[16];
  out->ended = stop - data >= 16 && read_full(*in_, stop - 16, dd, 16) == kOk && load_le32(dd) == kSigDescriptor &&
               load_le32(dd + 8) == stop - 16 - data;
  out->packed = out->ended ? stop - 16 - data : stop - data;
  out->unpacked = method == 0 ? out->packed : 0;
  return kOk;
}

Archive::Told Archive::runs_to(const Entry& e, uint64_t at) {
  if (e.encrypted() || (e.h.method != 8 && e.h.method != 9)) return Told::kYes;
  if (at <= e.data_offset) return Told::kNo;
  StreamEnd s;
  if (stream_end(e.data_offset, at, e.h.method, {}, &s) != kOk) return Told::kNo;
  if (s.unpaid) return Told::kUnchecked;
  return s.ended || s.corrupt ? Told::kNo : Told::kYes;
}

namespace {

// A stored entry's bytes, bounded by the source (its packed size), at most
// `most` of them.
int32_t copy_stored(codec::Source& src, CrcSink& sink, uint64_t most, const ProgressFn& progress) {
  uint8_t buf[16384];
  for (uint64_t left = most; left != 0;) {
    const auto want = static_cast<uint32_t>(std::min<uint64_t>(sizeof buf, left));
    uint32_t got = 0;
    int32_t r = src.read(buf, want, &got);
    if (r < 0) return r;
    got = std::min(got, want);
    if (got == 0) break;
    left -= got;
    int32_t w = sink.write(buf, got);
    if (w < 0) return w;
    if (progress) {
      int32_t a = progress();
      if (a == kStop) return kStop;
    }
  }
  return kOk;
}

// A deflated (or Deflate64) entry's stream, `clen` packed bytes, decoded
// to its end, which should be at its size: kOk, kEntryDamaged where it is
// not (corrupt, cut short, going on past the size, whose output behind it
// is written too, or packed data left after it where its sizes follow
// it), kEntryCut where it gives more than `limit` bytes (the output stops
// there, and nothing behind it is decoded), or a failure.
int32_t inflate_entry(const Entry& e, codec::Source& src, CrcSink& sink, uint64_t clen, uint64_t limit,
                      const ProgressFn& progress) {
  const uint64_t amount = e.h.usize;
  // The output up to the size, or up to the limit where that comes first.
  const uint64_t first = std::min(amount, limit);
  int32_t rc = kOk;
  inflate::Decoder d(inflate::kFlagRaw | (e.h.method == 9 ? inflate::kFlagDeflate64 : 0u));
  // Large pieces: fewer reads, writes and decoder calls, and the decoder
  // keeps only the last window of each piece as history.  A small entry
  // takes no more than it needs.
  const size_t in_size = static_cast<size_t>(std::min<uint64_t>(kInflateInput, std::max<uint64_t>(clen, 1)));
  const size_t out_size = static_cast<size_t>(std::min<uint64_t>(kInflateOutput, std::max<uint64_t>(amount, 1)));
  std::unique_ptr<uint8_t[]> buffers(new (std::nothrow) uint8_t[in_size + out_size]);
  if (!buffers) return kNoMemory;
  uint8_t* const in = buffers.get();
  uint8_t* const obuf = in + in_size;
  inflate::Stream s;
  int r = inflate::kProgress;
  bool input_done = false;
  uint64_t taken = 0;  // packed bytes read
  auto refill = [&]() -> int32_t {
    if (input_done) return kOk;
    uint32_t got = 0;
    int32_t rr = src.read(in, static_cast<uint32_t>(in_size), &got);
    if (rr < 0) return rr;
    if (got == 0) input_done = true;
    taken += got;
    s.next_in = in;
    s.avail_in = got;
    return kOk;
  };
  while (sink.written() < first) {
    if (s.avail_in == 0) {
      int32_t rr = refill();
      if (rr < 0) return rr;
    }
    s.next_out = obuf;
    s.avail_out = static_cast<size_t>(std::min<uint64_t>(out_size, first - sink.written()));
    r = d.run(s);
    size_t n = static_cast<size_t>(s.next_out - obuf);
    if (n) {
      int32_t w = sink.write(obuf, static_cast<uint32_t>(n));
      if (w < 0) return w;
    }
    if (r != inflate::kProgress) break;
    if (progress && progress() == kStop) return kStop;
  }
  if (r == inflate::kMemError) return kNoMemory;
  if (r != inflate::kStreamEnd && r != inflate::kProgress) rc = kEntryDamaged;     // corrupt stream
  else if (r == inflate::kProgress && sink.written() < first) rc = kEntryDamaged;  // stream cut short
  else if (r == inflate::kProgress && clen != 0) {
    // The size (or the limit) is out and the stream has not ended yet: it
    // should end here; what it gives behind the size is handed out too,
    // damaged, up to the limit.
    bool cut = false;
    rc = inflate_past_size(
        d, s,
        [&]() -> int32_t {
          if (progress && progress() == kStop) return kStop;
          return refill();
        },
        [&](const uint8_t* b, uint32_t n) -> int32_t {
          const uint64_t room = limit - sink.written();
          const int32_t w = sink.write(b, static_cast<uint32_t>(std::min<uint64_t>(n, room)));
          if (w < 0) return w;
          cut = n > room;
          return cut ? 1 : 0;
        });
    if (rc < 0) return rc;
    if (cut) return kEntryCut;
  }
  if (rc == kOk && streamed_entry_goes_on_after_its_stream(e.h.flags, clen - taken + s.avail_in)) rc = kEntryDamaged;
  return rc;
}

}  // namespace

int32_t Archive::decode(const Entry& e, Output& out, const std::string* password, const ProgressFn& progress,
                        uint32_t* crc_out, uint64_t* size_out, uint64_t limit) {
  *crc_out = 0;
  *size_out = 0;
  uint64_t data = e.data_offset;
  uint64_t clen = e.csize;
  zipcrypto::Keys keys;
  if (e.encrypted()) {
    if (clen < 12) return kCorruptData;  // shorter than its encryption header
    uint8_t hdr[12];
    if (read_full(*in_, data, hdr, 12) != kOk) return kCorruptData;
    if (!password ||
        !zipcrypto::check_password(keys, *password, hdr, zipcrypto::check_byte(e.h.flags, e.h.time, e.h.crc)))
      return kNoPassword;
    data += 12;
    clen -= 12;
  }
  RangeSource raw(*in_, data, clen);
  zipcrypto::DecryptingSource dec(raw, keys);
  codec::Source& src = e.encrypted() ? static_cast<codec::Source&>(dec) : raw;
  const uint64_t amount = e.h.usize;
  // Stored data are cut at their packed size, a deflated stream's output
  // at its end (inflate_entry), any other at the size the headers give;
  // none of them past the limit.
  const bool deflated = e.h.method == 8 || e.h.method == 9;
  const uint64_t bound = std::min(limit, e.h.method == 0 ? clen : deflated ? limit : amount);
  CrcSink sink(out, bound);
  // The other codecs decode up to the amount they are given: where the
  // limit is below the size, one byte past it (which the sink drops), so
  // that an entry is cut exactly where it gives more than the limit,
  // whatever its data do behind that.
  const uint64_t most = amount > limit ? limit + 1 : amount;
  uint64_t produced = 0;
  // What a codec result means here: corrupt or missing data leave the entry
  // damaged with what was decoded; a stop, a failed read or a lack of memory
  // fail the extraction.
  auto codec_outcome = [](int32_t rc) -> int32_t {
    if (rc >= 0) return kOk;
    if (rc == codec::kUnsupported || rc == codec::kCorruptData) return kEntryDamaged;
    return rc;
  };
  int32_t rc = kOk;
  switch (e.h.method) {
    case 0: {
      const int32_t r = copy_stored(src, sink, bound, progress);
      if (r < 0) return r;
      if (clen > limit) rc = kEntryCut;
      break;
    }
    case 8:
    case 9: {
      rc = inflate_entry(e, src, sink, clen, limit, progress);
      if (rc < 0) return rc;
      break;
    }
    case 1: {
      auto res = regrow::decode(src, sink, most, progress);
      if (res.rc == codec::kStop) return kStop;
      rc = codec_outcome(res.rc);
      produced = res.produced;
      break;
    }
    case 2:
    case 3:
    case 4:
    case 5: {
      auto res = followset::decode(src, sink, most, e.h.method, progress);
      if (res.rc == codec::kStop) return kStop;
      rc = codec_outcome(res.rc);
      produced = res.produced;
      break;
    }
    case 6: {
      if (amount == 0) break;
      auto res = explode::decode(src, sink, most, e.h.flags);
      rc = codec_outcome(res.rc);
      produced = res.produced;
      break;
    }
    case 99:
      return kNoPassword;
    default:
      return kUnsupported;
  }
  if (rc < 0) return rc;
  if (produced > limit) rc = kEntryCut;
  *crc_out = sink.crc();
  *size_out = sink.written();
  return rc;
}

int32_t Archive::verdict(const Entry& e, int32_t decoded, uint32_t crc, uint64_t size) {
  if (decoded == kEntryCut) {
    // More than `size` bytes: more than the headers give where that is at
    // least their size.
    if (size >= e.h.usize || e.disagrees) damaged_ = true;
    return kEntryCut;
  }
  // The CRC of no bytes is 0, so an empty entry needs no exception.
  if (decoded == kOk && size == e.h.usize && crc == e.h.crc && !e.disagrees) return kOk;
  damaged_ = true;
  return kEntryDamaged;
}

int32_t Archive::extract(uint64_t id, Output& out, const PasswordFn& password, const ProgressFn& progress,
                         uint64_t limit) {
  if (!in_ || id == 0 || id > entries_.size()) return kOpenFailed;
  const Entry& e = entries_[id - 1];
  if (e.damaged) return kCorruptData;
  if (e.h.method == 99) return kNoPassword;
  uint32_t crc = 0;
  uint64_t size = 0;
  if (!e.encrypted()) {
    int32_t r = decode(e, out, nullptr, progress, &crc, &size, limit);
    return r < 0 ? r : verdict(e, r, crc, size);
  }
  if (e.csize < 12) return kCorruptData;
  // Each distinct password is tried once; an empty or repeated one, or no
  // answer, ends the attempt.  The first password that passes the check
  // byte but decodes to the wrong bytes is kept: when no other one fits,
  // the entry is handed out with its output, as damaged.
  std::vector<std::string> tried;
  std::string candidate;
  auto wipe_all = [&] {
    for (auto& t : tried) zipcrypto::secure_wipe(t.data(), t.size());
    zipcrypto::secure_wipe(candidate.data(), candidate.size());
  };
  for (;;) {
    std::string pw;
    if (!password) break;
    int32_t a = password(&pw);
    if ((a != 0 && a != 1) || pw.empty() || std::find(tried.begin(), tried.end(), pw) != tried.end()) {
      zipcrypto::secure_wipe(pw.data(), pw.size());
      break;
    }
    int32_t rw = out.rewind();
    if (rw < 0) {
      zipcrypto::secure_wipe(pw.data(), pw.size());
      wipe_all();
      return rw;
    }
    int32_t r = decode(e, out, &pw, progress, &crc, &size, limit);
    if (r == kOk && size == e.h.usize && crc == e.h.crc) {
      // The right password; the entry may still disagree with its descriptor.
      zipcrypto::secure_wipe(pw.data(), pw.size());
      wipe_all();
      return verdict(e, r, crc, size);
    }
    if (r == kStop) {
      zipcrypto::secure_wipe(pw.data(), pw.size());
      wipe_all();
      return r;
    }
    if (r >= 0 && candidate.empty()) candidate = pw;
    tried.push_back(pw);
    zipcrypto::secure_wipe(pw.data(), pw.size());
    if (progress && progress() == kStop) {
      wipe_all();
      return kStop;
    }
  }
  int32_t result = kNoPassword;
  int32_t rw = out.rewind();
  if (!candidate.empty() && rw >= 0) {
    int32_t r = decode(e, out, &candidate, progress, &crc, &size, limit);
    result = r < 0 ? r : verdict(e, r, crc, size);
  }
  if (result < 0) out.rewind();
  wipe_all();
  return rw < 0 ? rw : result;
}

void Archive::leave_out(std::vector<ContentSpan> spans) {
  std::sort(spans.begin(), spans.end(), [](const ContentSpan& a, const ContentSpan& b) { return a.from < b.from; });
  // The last stretch that starts at or in front of `at` ends behind it, or
  // one further in front that reaches further: the ends seen so far.
  std::vector<uint64_t> reach(spans.size());
  for (size_t i = 0; i < spans.size(); ++i) reach[i] = std::max(spans[i].to, i ? reach[i - 1] : 0);
  std::erase_if(entries_, [&](const Entry& e) {
    const auto past = std::upper_bound(spans.begin(), spans.end(), e.local_offset,
                                       [](uint64_t at, const ContentSpan& s) { return at < s.from; });
    return past != spans.begin() && reach[static_cast<size_t>(past - spans.begin()) - 1] > e.local_offset;
  });
}

bool EntryReader::takes(const Entry& e) {
  return !e.damaged && !e.encrypted() && (e.h.method == 0 || e.h.method == 8 || e.h.method == 9);
}

struct EntryReader::Inflating {
  explicit Inflating(uint32_t flags) : decoder(flags) {}
  inflate::Decoder decoder;
  inflate::Stream stream;
  std::unique_ptr<uint8_t[]> in;
  size_t in_size = 0;
  bool input_done = false;
};

EntryReader::~EntryReader() = default;

EntryReader::EntryReader(RandomReader& in, const Entry& e) : in_(in), e_(e) {
  // Stored data are copied as they stand, at most the packed size; a
  // deflated entry gives at most the size its headers give, where the
  // stream must end: a reader that stops at the size learns of the damage
  // with its last bytes (extract hands out the bytes behind the size too).
  limit_ = e.h.method == 0 ? e.csize : e.h.usize;
}

void EntryReader::restart() {
  written_ = 0;
  in_pos_ = 0;
  crc_ = 0xFFFFFFFFu;
  end_ = 0;
  if (inflating_) {
    inflating_->decoder.reset(false);
    inflating_->stream = inflate::Stream{};
    inflating_->input_done = false;
  }
}

int32_t EntryReader::finish(bool clean) {
  end_ = clean && written_ == e_.h.usize && ~crc_ == e_.h.crc && !e_.disagrees ? codec::kEndOfData : kCorruptData;
  return end_;
}

int32_t EntryReader::read(uint8_t* buf, uint32_t size, uint32_t* got) {
  *got = 0;
  if (end_) return end_;
  if (e_.h.method == 0) {
    while (*got < size) {
      const uint64_t left = limit_ - written_;
      if (left == 0) return finish(true);
      const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(size - *got, left));
      uint32_t n = 0;
      int32_t r = in_.read_at(e_.data_offset + written_, buf + *got, want, &n);
      if (r < 0) return end_ = r;
      n = std::min(n, want);
      crc_ = crc::crc32_update_raw(crc_, buf + *got, n);
      written_ += n;
      *got += n;
      if (n < want) return finish(true);  // the archive ends within the entry
    }
    return written_ == limit_ ? finish(true) : kOk;
  }
  if (!inflating_) {
    // Input pieces as extract takes them; a small entry takes no more than it needs.
    std::unique_ptr<Inflating> f(new (std::nothrow)
                                     Inflating(inflate::kFlagRaw | (e_.h.method == 9 ? inflate::kFlagDeflate64 : 0u)));
    if (f) {
      f->in_size = static_cast<size_t>(std::min<uint64_t>(kInflateInput, std::max<uint64_t>(e_.csize, 1)));
      f->in.reset(new (std::nothrow) uint8_t[f->in_size]);
    }
    if (!f || !f->in) return end_ = kNoMemory;
    inflating_ = std::move(f);
  }
  Inflating& f = *inflating_;
  inflate::Stream& s = f.stream;
  auto refill = [&]() -> int32_t {
    if (f.input_done) return kOk;
    const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(f.in_size, e_.csize - in_pos_));
    uint32_t n = 0;
    if (want) {
      int32_t r = in_.read_at(e_.data_offset + in_pos_, f.in.get(), want, &n);
      if (r < 0) return r;
      n = std::min(n, want);
    }
    if (n < want || n == 0) f.input_done = true;  // the entry's data, or the archive, end
    in_pos_ += n;
    s.next_in = f.in.get();
    s.avail_in = n;
    return kOk;
  };
  // The final block ended: no packed data after it that others read on.
  auto ended = [&]() {
    return !streamed_entry_goes_on_after_its_stream(e_.h.flags, e_.csize - in_pos_ + s.avail_in);
  };
  // At the size the stream must end (an entry of no packed data and size 0
  // has none).
  auto at_size = [&]() -> int32_t {
    if (e_.csize == 0) return finish(true);
    // Output past the size is damage enough: no need to decode on.
    const int32_t r = inflate_past_size(f.decoder, s, refill, [](const uint8_t*, uint32_t) { return kEntryDamaged; });
    return r < 0 ? (end_ = r) : finish(r == kOk && ended());
  };
  while (*got < size) {
    if (written_ >= limit_) return at_size();
    if (s.avail_in == 0) {
      int32_t r = refill();
      if (r < 0) return end_ = r;
    }
    uint8_t* const out = buf + *got;
    s.next_out = out;
    s.avail_out = static_cast<size_t>(std::min<uint64_t>(size - *got, limit_ - written_));
    const int r = f.decoder.run(s);
    const uint32_t n = static_cast<uint32_t>(s.next_out - out);
    crc_ = crc::crc32_update_raw(crc_, out, n);
    written_ += n;
    *got += n;
    if (r == inflate::kMemError) return end_ = kNoMemory;
    if (r != inflate::kProgress) return finish(r == inflate::kStreamEnd && ended());
    // No input left and nothing more comes out: the stream is cut short.
    if (n == 0 && s.avail_in == 0 && f.input_done) return finish(false);
  }
  return written_ >= limit_ ? at_size() : kOk;
}

}  // namespace vx::zip
