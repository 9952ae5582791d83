#include "vx/arj_archive.h"

#include <algorithm>
#include <cstring>

#include "vx/civil_date.h"
#include "vx/coding.h"
#include "vx/crc32.h"
#include "vx/entry_name.h"
#include "vx/padding.h"

namespace vx::arj {

uint16_t Prefix::id() const { return load_le16(raw); }
uint16_t Prefix::basic_size() const { return load_le16(raw + 2); }
uint32_t Prefix::datetime() const { return load_le32(raw + 12); }
uint32_t Prefix::packed() const { return load_le32(raw + 16); }
uint32_t Prefix::unpacked() const { return load_le32(raw + 20); }
uint32_t Prefix::crc() const { return load_le32(raw + 24); }

namespace {

// All `n` bytes at `offset`, or kCorruptData when the stream holds fewer.
int32_t read_exact(Source& src, uint64_t offset, uint8_t* buf, uint32_t n) {
  return codec::read_exactly(src, offset, buf, n, kCorruptData);
}

// Length of the zero-terminated string at `p`, or `limit` when no zero byte
// lies within `limit` bytes.
size_t bounded_length(const uint8_t* p, size_t limit) {
  const void* z = std::memchr(p, 0, limit);
  return z ? static_cast<size_t>(static_cast<const uint8_t*>(z) - p) : limit;
}

// The length of a basic header as its fields lay it out in the `n` bytes at
// `buf`: the fixed part of the first-header size (at least kMinFirstHeader
// bytes), then the name and the comment, each ended by a zero byte, with
// room for the CRC-32 after them.  0 when they do not fit.
uint32_t laid_out_length(const uint8_t* buf, size_t n) {
  const size_t limit = std::min<size_t>(n, size_t{kMaxBasicHeader} + 4);
  size_t at = buf[0];
  if (at < kMinFirstHeader || at >= limit) return 0;
  for (int string = 0; string < 2; ++string) {
    const size_t len = bounded_length(buf + at, limit - at);
    if (len == limit - at) return 0;
    at += len + 1;
  }
  return at <= kMaxBasicHeader && limit - at >= 4 ? static_cast<uint32_t>(at) : 0;
}

}  // namespace

int32_t read_header(Source& src, uint64_t offset, uint64_t size, bool main, Header* h) {
  if (offset > size || size - offset < 4) return kCorruptData;
  uint8_t head[4];
  int32_t r = read_exact(src, offset, head, 4);
  if (r != kOk) return r;
  if (load_le16(head) != kHeaderId) return kCorruptData;
  const uint32_t basic = load_le16(head + 2);
  h->offset = offset;
  h->damaged = false;
  if (basic == 0) {
    if (main) return kCorruptData;
    h->next_offset = offset + 4;
    return kEndOfList;
  }
  // The basic header that its CRC-32 confirms: as its size gives it, else
  // as its fields lay it out (the size field is not under the CRC-32).
  const uint64_t room = size - offset - 4;
  uint8_t buf[kMaxBasicHeader + 4];
  uint32_t length = 0;
  if (basic >= kMinFirstHeader && basic <= kMaxBasicHeader && room >= uint64_t{basic} + 4) {
    r = read_exact(src, offset + 4, buf, basic + 4);
    if (r != kOk) return r;
    if (crc::crc32(0, buf, basic) == load_le32(buf + basic)) length = basic;
  }
  if (length == 0) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(room, sizeof buf));
    if (n < kMinFirstHeader + 2 + 4) return kCorruptData;
    r = read_exact(src, offset + 4, buf, n);
    if (r != kOk) return r;
    length = laid_out_length(buf, n);
    if (length == 0 || crc::crc32(0, buf, length) != load_le32(buf + length)) return kCorruptData;
    h->damaged = true;
  }
  std::memcpy(h->prefix.raw, head, 4);
  std::memcpy(h->prefix.raw + 4, buf, kPrefixSize - 4);
  // The name from the first-header size on and the comment after it, as
  // arj reads them: each up to a zero byte or the end of the basic header.
  const uint32_t first = buf[0];
  const size_t name_at = std::min<size_t>(first, length);
  const size_t name_len = bounded_length(buf + name_at, length - name_at);
  if (name_len > kMaxName) return kCorruptData;
  const size_t comment_at = std::min<size_t>(name_at + name_len + 1, length);
  const size_t comment_len = bounded_length(buf + comment_at, length - comment_at);
  if (first < kMinFirstHeader || comment_at + comment_len >= length) h->damaged = true;
  h->name.assign(reinterpret_cast<const char*>(buf + name_at), name_len);
  // The extended headers: a size, that many bytes and a CRC-32 each, ended
  // by a size of 0.
  uint64_t pos = offset + 4 + length + 4;
  for (uint32_t i = 0;; ++i) {
    if (size - pos < 2) return kCorruptData;
    uint8_t ext_size[2];
    r = read_exact(src, pos, ext_size, 2);
    if (r != kOk) return r;
    pos += 2;
    const uint32_t ext = load_le16(ext_size);
    if (ext == 0) break;
    if (i == kMaxExtendedHeaders || size - pos < uint64_t{ext} + 4) return kCorruptData;
    pos += ext + 4;
  }
  h->data_offset = pos;
  if (main) {
    h->next_offset = pos;
    h->data_size = 0;
    return kOk;
  }
  // Data that run past the end of the stream are what is there of them.
  const uint32_t packed = h->prefix.packed();
  h->data_size = size - pos < packed ? static_cast<uint32_t>(size - pos) : packed;
  if (h->data_size < packed) h->damaged = true;
  h->next_offset = pos + h->data_size;
  return kOk;
}

bool detect(Source& src) {
  uint8_t first[kPrefixSize];
  if (read_exact(src, 0, first, kPrefixSize) != kOk) return false;
  if (load_le16(first) != kHeaderId || load_le16(first + 2) > kMaxBasicHeader - 1) return false;
  if (first[6] == kMinVersion) return true;
  // Another minimum version: only a main header that reads whole, so that
  // other data that start with the id are left alone.
  uint64_t size = 0;
  Header main;
  return src.size(&size) >= 0 && read_header(src, 0, size, true, &main) == kOk;
}

bool is_protection_data(const uint8_t* first, size_t n, uint64_t offset, uint64_t length) {
  if (n < kProtectionHead || length < kProtectionHead ||
      std::memcmp(first, kProtectionSignature, sizeof kProtectionSignature) != 0)
    return false;
  const uint8_t* section = first + kProtectionLead;
  if (load_le32(section) != ~crc::crc32(0, section + 4, kProtectionSection - 4)) return false;
  const uint32_t sections = load_le16(section + 6);
  if (load_le16(section + 4) != kProtectionMark || load_le16(section + 8) != kProtectionSection || sections == 0 ||
      load_le32(section + 10) != offset)
    return false;
  // The count is the protection factor times the sections that the size in
  // front needs.
  const uint64_t needed = offset / kProtectionSpan + 1;
  if (sections % needed != 0 || sections / needed > kMaxProtectionFactor) return false;
  return length == kProtectionLead + uint64_t{4} * kProtectionSection * sections;
}

namespace {

// Whether the bytes of a volume from `from` (the end of its end header) to
// `size` are no damage: protection data, or padding read in pieces that ask
// `progress`.  kStop when the progress callback stopped the work, else kOk
// (a tail that cannot be read whole is no padding).
int32_t sound_tail(Source& src, uint64_t from, uint64_t size, const std::function<int32_t()>& progress, bool* sound) {
  *sound = false;
  if (size > from && size - from >= kProtectionHead) {
    uint8_t head[kProtectionHead];
    *sound = read_exact(src, from, head, kProtectionHead) == kOk &&
             is_protection_data(head, kProtectionHead, from, size - from);
    if (*sound) return kOk;
  }
  return codec::padding_to_end(src, from, size, progress, sound) == kStop ? kStop : kOk;
}

}  // namespace

int32_t add_volume(Source& src, Table* table, uint32_t number, const std::function<int32_t()>& progress) {
  uint64_t size = 0;
  int32_t r = src.size(&size);
  if (r < 0) return r;
  if (table->volumes.size() >= kMaxVolumes) return kRefused;
  Header main;
  r = read_header(src, 0, size, true, &main);
  if (r != kOk) return r < 0 ? r : kCorruptData;
  Volume v;
  v.number = number;
  v.first_local = main.next_offset;
  v.main_end = main.next_offset;
  v.is_volume = main.prefix.continues();
  v.damaged = main.prefix.min_version() != kMinVersion || main.damaged;
  const uint32_t index = static_cast<uint32_t>(table->volumes.size());
  const size_t first_entry = table->entries.size();
  const bool multi_volume = table->multi_volume;
  for (uint64_t offset = v.first_local;;) {
    Header h;
    r = read_header(src, offset, size, false, &h);
    if (r == kEndOfList) {
      // Protection data or padding may follow the end header (DOS copies
      // and XMODEM leave padding); any other byte there is read as a header
      // that fails, and so is a tail that cannot be read whole.
      bool sound = false;
      if (sound_tail(src, h.next_offset, size, progress, &sound) == kStop) {
        table->entries.resize(first_entry);
        table->multi_volume = multi_volume;
        return kStop;
      }
      if (!sound) v.damaged = true;
      break;
    }
    if (r != kOk || table->entries.size() >= kMaxEntries || h.offset > UINT32_MAX) {
      v.damaged = true;
      break;
    }
    Entry e;
    e.data_offset = h.data_offset;
    e.header_offset = static_cast<uint32_t>(h.offset);
    e.name = std::move(h.name);
    e.prefix = h.prefix;
    e.volume = index;
    e.data_size = h.data_size;
    if (e.prefix.continued()) table->multi_volume = true;
    table->entries.push_back(std::move(e));
    ++v.entries;
    if (h.damaged) v.damaged = true;
    // Data cut short run to the end of the volume: nothing follows them.
    if (table->entries.back().cut()) break;
    offset = h.next_offset;
  }
  table->damaged = table->damaged || v.damaged;
  table->volumes.push_back(v);
  return kOk;
}

size_t chain_start(const Table& table, size_t last) {
  size_t first = last;
  while (first > 0 && table.volumes[first - 1].is_volume &&
         table.volumes[first - 1].number + 1 == table.volumes[first].number)
    --first;
  return first;
}

void drop_front(Table* table, size_t n) {
  if (n == 0) return;
  n = n < table->volumes.size() ? n : table->volumes.size();
  size_t gone = 0;
  while (gone < table->entries.size() && table->entries[gone].volume < n) ++gone;
  table->entries.erase(table->entries.begin(), table->entries.begin() + static_cast<std::ptrdiff_t>(gone));
  table->volumes.erase(table->volumes.begin(), table->volumes.begin() + static_cast<std::ptrdiff_t>(n));
  table->damaged = table->multi_volume = false;
  for (Entry& e : table->entries) {
    e.volume -= static_cast<uint32_t>(n);
    if (e.prefix.continued()) table->multi_volume = true;
  }
  for (const Volume& v : table->volumes) table->damaged = table->damaged || v.damaged;
}

size_t entry_parts(const Table& table, size_t index, bool* complete) {
  *complete = false;
  if (index >= table.entries.size()) return 0;
  size_t n = 1;
  for (;;) {
    const Entry& cur = table.entries[index + n - 1];
    if (!cur.prefix.continues()) {
      *complete = true;
      return n;
    }
    const size_t next = index + n;
    // A part goes on in the next volume only, as a row that says it is
    // continued.
    if (next >= table.entries.size() || !continues_previous(table, next)) return n;
    ++n;
  }
}

bool continues_previous(const Table& table, size_t index) {
  if (index == 0 || index >= table.entries.size()) return false;
  const Entry& a = table.entries[index - 1];
  const Entry& b = table.entries[index];
  return a.prefix.continues() && b.prefix.continued() && a.volume < table.volumes.size() &&
         b.volume < table.volumes.size() && table.volumes[b.volume].number == table.volumes[a.volume].number + 1;
}

bool continued_from_missing(const Table& table, size_t index) {
  if (index >= table.entries.size() || !table.entries[index].prefix.continued()) return false;
  const Entry& e = table.entries[index];
  const bool first_of_volume = index == 0 || table.entries[index - 1].volume != e.volume;
  const bool after_first = e.volume < table.volumes.size() && table.volumes[e.volume].number > 0;
  return first_of_volume && after_first && !continues_previous(table, index);
}

int32_t next_entry(const Table& table, uint64_t prev, uint64_t* out) {
  const uint64_t n = table.entries.size();
  while (prev < n && continues_previous(table, static_cast<size_t>(prev))) ++prev;
  *out = prev + 1;
  return prev < n ? kOk : kEndOfList;
}

namespace {

// The sum of one size field over the parts of the entry at `index`.
uint64_t sum_over_parts(const Table& table, size_t index, uint32_t (Prefix::*field)() const) {
  bool complete = false;
  const size_t parts = entry_parts(table, index, &complete);
  uint64_t sum = 0;
  for (size_t i = 0; i < parts; ++i) sum += (table.entries[index + i].prefix.*field)();
  return sum;
}

}  // namespace

uint64_t entry_packed(const Table& table, size_t index) { return sum_over_parts(table, index, &Prefix::packed); }

uint64_t entry_unpacked(const Table& table, size_t index) { return sum_over_parts(table, index, &Prefix::unpacked); }

void serialize_record(const Entry& e, uint8_t out[kRecordSize]) {
  std::memset(out, 0, kRecordSize);
  store_le64(out, e.data_offset);
  store_le32(out + 8, e.header_offset);
  const size_t n = e.name.size() < kMaxName ? e.name.size() : kMaxName;
  std::memcpy(out + 16, e.name.data(), n);
  std::memcpy(out + 16 + 512, e.prefix.raw, kPrefixSize);
}

int32_t volume_fingerprint(const Table& table, uint32_t volume, Digester& digest, uint64_t* out) {
  int32_t r = digest.reset();
  if (r < 0) return r;
  uint8_t record[kRecordSize];
  for (const Entry& e : table.entries) {
    if (e.volume != volume) continue;
    serialize_record(e, record);
    r = digest.update(record, kRecordSize);
    if (r < 0) return r;
  }
  uint8_t d[16] = {};
  r = digest.finish(d);
  if (r < 0) return r;
  uint8_t folded[8];
  for (int i = 0; i < 8; ++i) folded[i] = static_cast<uint8_t>(d[i] ^ d[i + 8]);
  *out = load_le64(folded);
  return kOk;
}

bool reads_alike_from_each_volume(const Table& table) {
  const std::vector<Volume>& v = table.volumes;
  if (v.size() < 2) return false;
  for (size_t k = 0; k + 1 < v.size(); ++k)
    if (!v[k].is_volume) return false;
  return true;
}

namespace {
// The start of a volume's digest: the name of volume 0 and its record.
void digest_volume(const Table& table, uint32_t volume, const std::string& first_name, ReadingDigester& f) {
  f.text(first_name);
  if (volume >= table.volumes.size()) return;
  const Volume& v = table.volumes[volume];
  f.u32(v.number);
  f.u8(v.damaged ? 1 : 0);
  f.u64(v.first_local);
  f.u64(v.main_end);
  f.u32(v.entries);
  f.u8(v.is_volume ? 1 : 0);
}

// The row of an entry as read, in its volume's digest.
void digest_entry(const Entry& e, ReadingDigester& f) {
  uint8_t record[kRecordSize];
  serialize_record(e, record);
  f.bytes(record, kRecordSize);
  f.u64(e.name.size());  // the record holds the name zero-filled
  f.u32(e.data_size);
}
}  // namespace

ReadingDigest volume_digest(const Table& table, uint32_t volume, const std::string& first_name) {
  ReadingDigester f;
  digest_volume(table, volume, first_name, f);
  for (const Entry& e : table.entries)
    if (e.volume == volume) digest_entry(e, f);
  return f.done();
}

std::vector<ReadingDigest> volume_digests(const Table& table, const std::string& first_name) {
  std::vector<ReadingDigester> f(table.volumes.size());
  for (uint32_t v = 0; v < f.size(); ++v) digest_volume(table, v, first_name, f[v]);
  for (const Entry& e : table.entries)
    if (e.volume < f.size()) digest_entry(e, f[e.volume]);
  std::vector<ReadingDigest> out;
  out.reserve(f.size());
  for (ReadingDigester& d : f) out.push_back(d.done());
  return out;
}

int32_t volume_number(std::string_view name, uint32_t* number) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return kCorruptData;
  uint32_t n = 0;
  // At most three digits: the extension has three characters.
  const size_t first = dot + 1 < name.size() && name[dot + 1] >= '0' && name[dot + 1] <= '9' ? dot + 1 : dot + 2;
  for (size_t i = first; i < name.size() && i < dot + 4; ++i) {
    const char c = name[i];
    if (c < '0' || c > '9') break;
    n = n * 10 + static_cast<uint32_t>(c - '0');
  }
  *number = n;
  return kOk;
}

bool volume_name(std::string_view name, uint32_t k, std::string* out) {
  if (k >= kMaxVolumes || name.empty() || clean_entry_name(name, kBaseNames) != name) return false;
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || name.size() - dot - 1 != 3) return false;
  std::string s(name);
  char* ext = s.data() + dot + 1;
  bool lower = ext[0] >= 'Z';
  if (ext[0] >= '0' && ext[0] <= '9') {
    // A volume from the hundredth on: its extension tells no case, the
    // last letter of the name before it does (x.105 goes with x.a01).
    lower = true;
    for (size_t i = dot; i-- > 0;) {
      const char c = s[i];
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
        lower = c >= 'a';
        break;
      }
    }
  }
  if (k >= 100) {
    ext[0] = static_cast<char>('0' + k / 100);
    ext[1] = static_cast<char>('0' + k / 10 % 10);
    ext[2] = static_cast<char>('0' + k % 10);
  } else {
    ext[0] = lower ? 'a' : 'A';
    if (k == 0) {
      ext[1] = lower ? 'r' : 'R';
      ext[2] = lower ? 'j' : 'J';
    } else {
      ext[1] = static_cast<char>('0' + k / 10);
      ext[2] = static_cast<char>('0' + k % 10);
    }
  }
  *out = std::move(s);
  return true;
}

int32_t make_local_header(const Prefix& tmpl, std::string_view name, uint8_t method, uint32_t datetime, uint32_t packed,
                          uint32_t unpacked, uint32_t crc, std::vector<uint8_t>* out) {
  if (name.empty() || name.size() > kMaxName || name.find('\0') != std::string_view::npos) return kBadArgument;
  const size_t len = name.size();
  const uint32_t basic = static_cast<uint32_t>(kMinFirstHeader + len + 2);
  out->assign(4 + basic + 4 + 2, 0);
  uint8_t* p = out->data();
  std::memcpy(p, tmpl.raw, kPrefixSize);
  store_le16(p, kHeaderId);
  store_le16(p + 2, static_cast<uint16_t>(basic));
  p[4] = kMinFirstHeader;
  p[8] = static_cast<uint8_t>(p[8] & ~(kFlagGarbled | kFlagContinues | kFlagContinued));
  p[9] = method;
  store_le32(p + 12, datetime);
  store_le32(p + 16, packed);
  store_le32(p + 20, unpacked);
  store_le32(p + 24, crc);
  std::memcpy(p + kPrefixSize, name.data(), len);
  // The name's and the comment's terminators are the zero bytes already there.
  store_le32(p + 4 + basic, crc::crc32(0, p + 4, basic));
  return kOk;
}

uint32_t dos_datetime(int year, int month, int day, int hour, int minute, int second) {
  if (year < 1980 || year > 2107) year = 1990, month = 1, day = 1, hour = minute = second = 0;
  const uint32_t date = static_cast<uint32_t>(day + month * 32 + (year - 1980) * 512);
  const uint32_t time = static_cast<uint32_t>(hour * 2048 + minute * 32 + second / 2);
  return date << 16 | time;
}

uint32_t host_datetime(uint8_t host, int year, int month, int day, int hour, int minute, int second) {
  if (host != kHostUnix && host != kHostNext) return dos_datetime(year, month, day, hour, minute, second);
  // The fields come from the kernel's split of a moment, each in its range.
  const int64_t t = year < 1970 || month < 1 || month > 12 || day < 1 || day > 31
                        ? -1
                        : days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                              hour * 3600 + minute * 60 + second;
  if (t < 0 || t > int64_t{UINT32_MAX}) return static_cast<uint32_t>(days_from_civil(1990, 1, 1) * 86400);
  return static_cast<uint32_t>(t);
}

}  // namespace vx::arj
