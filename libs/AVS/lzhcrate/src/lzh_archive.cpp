// LZH archive structure: headers of levels 0 to 3, the entry table, entry
// extraction and the rebuild.  Every size read from a header is checked
// against what the stream holds before it is used.
#include "vx/lzh_archive.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <new>

#include "vx/civil_date.h"
#include "vx/coding.h"
#include "vx/entry_name.h"
#include "vx/padding.h"

namespace vx::lzh {

namespace {

constexpr uint32_t kPiece = 4696;  // copy unit of stored data and of the rebuild
constexpr uint32_t kMaxLevel3Header = 1u << 20;

// Reads exactly `size` bytes at `offset`.
bool read_exact(Source& src, uint64_t offset, uint8_t* buf, uint32_t size) {
  uint32_t done = 0;
  while (done < size) {
    uint32_t got = 0;
    if (src.read_at(offset + done, buf + done, size - done, &got) < 0 || got == 0) return false;
    done += std::min(got, size - done);
  }
  return true;
}

// Input over a range of a Source; a failed read is kept for the caller.
class RangeInput final : public Input {
 public:
  RangeInput(Source& src, uint64_t offset, uint64_t size) : src_(src), pos_(offset), left_(size) {}
  int32_t failure() const { return failure_; }
  int32_t read(uint8_t* buf, uint32_t size, uint32_t* got) override {
    *got = 0;
    uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(size, left_));
    while (*got < want) {
      uint32_t n = 0;
      int32_t rc = src_.read_at(pos_, buf + *got, want - *got, &n);
      if (rc < 0) return failure_ = rc;
      if (n == 0) break;
      n = std::min(n, want - *got);
      *got += n;
      pos_ += n;
      left_ -= n;
    }
    return kOk;
  }

 private:
  Source& src_;
  uint64_t pos_;
  uint64_t left_;
  int32_t failure_ = kOk;
};

// Output that counts the bytes it passes on and keeps the code of a failed
// write, so that a failure of the sink is not taken for damaged data.
class CountingOutput final : public Output {
 public:
  explicit CountingOutput(Output& out) : out_(out) {}
  uint64_t bytes() const { return bytes_; }
  int32_t failure() const { return failure_; }
  int32_t write(const uint8_t* buf, uint32_t size) override {
    int32_t rc = out_.write(buf, size);
    if (rc < 0) return failure_ = rc;
    bytes_ += size;
    return kOk;
  }

 private:
  Output& out_;
  uint64_t bytes_ = 0;
  int32_t failure_ = kOk;
};

// The form of a method id: "-l", two printable characters, "-".
bool method_form(const uint8_t* id) {
  auto printable = [](uint8_t c) {
    return c > 0x20 && c < 0x7F;
  };
  return id[0] == '-' && id[1] == 'l' && printable(id[2]) && printable(id[3]) && id[4] == '-';
}

// A zero byte at `pos` ends the archive, unless it is the low byte of the
// size of a level-2 header of 256 bytes or more.  True at the end of the
// data as well.
bool end_mark_at(Source& src, uint64_t pos) {
  uint8_t b[22] = {};
  uint32_t got = 0;
  if (src.read_at(pos, b, sizeof b, &got) < 0 || got == 0) return true;
  if (b[0] != 0) return false;
  return !(got >= sizeof b && b[20] == 2 && b[1] != 0 && method_form(&b[2]));
}

// How the walk goes on at `next`, the end of an entry: 2 where a header
// starts (a method id in its place and a level the parser reads), 1 at the
// end mark or the end of the data, 0 otherwise and past the end.
int walk_goes_on(Source& src, uint64_t size, uint64_t next) {
  if (next > size) return 0;
  if (end_mark_at(src, next)) return 1;
  uint8_t b[22] = {};
  uint32_t got = 0;
  if (src.read_at(next, b, sizeof b, &got) < 0 || got < sizeof b) return 0;
  return method_form(&b[2]) && b[20] <= 3 ? 2 : 0;
}

// Output appending at a running offset of a Dest.
class DestOutput final : public Output {
 public:
  DestOutput(Dest& d, uint64_t offset) : d_(d), pos_(offset) {}
  int32_t write(const uint8_t* buf, uint32_t size) override {
    int32_t rc = d_.write_at(pos_, buf, size);
    if (rc < 0) return rc;
    pos_ += size;
    return kOk;
  }

 private:
  Dest& d_;
  uint64_t pos_;
};

// Applies one extended header (type and data) to the record.
bool apply_ext(HeaderRecord* r, uint8_t type, const uint8_t* data, uint32_t len, std::string* file, std::string* dir,
               bool* have_file) {
  switch (type) {
    case 0x01:
      file->assign(reinterpret_cast<const char*>(data), len);
      *have_file = true;
      break;
    case 0x02:
      dir->assign(reinterpret_cast<const char*>(data), len);
      for (char& ch : *dir)
        if (ch == '\\' || static_cast<uint8_t>(ch) == 0xFF) ch = '/';
      break;
    case 0x40:
      if (len >= 1 && (r->os_id == 'M' || r->os_id == 'H' || r->os_id == 0)) r->attribute = data[0];
      break;
    case 0x50:
      if (len >= 2 && r->os_id == 'U') r->unix_mode = load_le16(data);
      break;
    case 0x51:
      if (len >= 4 && r->os_id == 'U') {
        r->unix_gid = load_le16(data);
        r->unix_uid = load_le16(data + 2);
      }
      break;
    case 0x54:
      if (len >= 4 && r->os_id == 'U') r->unix_time = load_le32(data);
      break;
    default:
      break;
  }
  return true;
}

// MS-DOS date and time (UTC) of a Unix time; clamped to the DOS range.
uint32_t dos_time_of_unix(uint32_t t) {
  int64_t y;
  unsigned mo, d;
  civil_from_days(t / 86400, &y, &mo, &d);
  uint32_t sec = t % 86400;
  if (y < 1980) return (1u << 5 | 1u) << 16;  // 1980-01-01 00:00:00
  if (y > 2107) y = 2107;
  uint32_t date = static_cast<uint32_t>(y - 1980) << 9 | mo << 5 | d;
  uint32_t tm = (sec / 3600) << 11 | ((sec / 60) % 60) << 5 | (sec % 60) / 2;
  return date << 16 | tm;
}

// The largest header a 16-bit size describes.
constexpr uint32_t kMaxLevel2Header = 0xFFFF;

// Where a level-2 header at `offset` ends, as parse_header says: `h` gets
// its fixed part and the whole extended headers of its chain; *length is
// where its data start, *other the chain's end where the size gives more
// (else 0), *mismatch is set where the size and the chain could not both
// be taken, and *broken where the chain breaks off (and ends with the last
// whole extended header).  kCorruptData when neither holds.
int32_t level2_extent(Source& src, uint64_t offset, std::vector<uint8_t>* h, uint32_t* length, uint32_t* other,
                      bool* mismatch, bool* broken) {
  *other = 0;
  *mismatch = false;
  *broken = false;
  h->resize(26);
  if (!read_exact(src, offset, h->data(), 26)) return kCorruptData;
  const uint32_t size = load_le16(h->data());
  uint8_t last = 0;
  const bool size_held = size >= 26 && read_exact(src, offset + size - 1, &last, 1);
  uint32_t end = 26;
  for (uint32_t s = load_le16(&(*h)[24]); s != 0; s = load_le16(&(*h)[end - 2])) {
    // An extended header that runs past the end of the data is not read:
    // the walk goes on after a chain that breaks off, and every header near
    // the end would have up to 64 KiB read in vain.
    if (s >= 3 && s <= kMaxLevel2Header - end && read_exact(src, offset + end + s - 1, &last, 1)) {
      h->resize(end + s);
      if (read_exact(src, offset + end, &(*h)[end], s)) {
        end += s;
        continue;
      }
    }
    // A chain that breaks off inside its header's size: the size stands.
    h->resize(end);
    if (!size_held || size < end) return kCorruptData;
    *length = size;
    *mismatch = true;
    *broken = true;
    return kOk;
  }
  // OS-9 archivers write level-2 header sizes two bytes short of the chain.
  if (size == end || (size + 2 == end && (*h)[23] == 'K')) {
    *length = end;
    return kOk;
  }
  if (size > end && size_held) {
    // The bytes after the chain are the header's, as its size says (LHa
    // pads a header whose size would end in a zero byte), or the data, as
    // its chain says: the caller weighs the two.
    *length = size;
    *other = end;
    return kOk;
  }
  // The size runs past the end of the data, or the chain past the size.
  *length = end;
  *mismatch = true;
  return kOk;
}

}  // namespace

int32_t MemorySource::read_at(uint64_t offset, uint8_t* buf, uint32_t size, uint32_t* got) {
  *got = 0;
  if (offset >= data_.size()) return kEndOfData;
  size_t n = std::min<uint64_t>(size, data_.size() - offset);
  std::memcpy(buf, data_.data() + offset, n);
  *got = static_cast<uint32_t>(n);
  return n < size ? kEndOfData : kOk;
}

int32_t MemoryDest::write_at(uint64_t offset, const uint8_t* buf, uint32_t size) {
  if (offset + size > (uint64_t{1} << 32)) return kOutsideObject;
  if (data_.size() < offset + size) data_.resize(offset + size);
  if (size) std::memcpy(data_.data() + offset, buf, size);
  return kOk;
}

int32_t MemoryDest::set_size(uint64_t size) {
  if (size > (uint64_t{1} << 32)) return kOutsideObject;
  data_.resize(size);
  return kOk;
}

void HeaderRecord::serialize(uint8_t out[kSerializedSize]) const {
  std::memset(out, 0, kSerializedSize);
  store_le32(out + 0, crc_mismatch);
  store_le32(out + 4, checksum_error);
  store_le32(out + 8, packed);
  store_le32(out + 12, unpacked);
  store_le32(out + 16, time);
  store_le16(out + 20, crc);
  store_le16(out + 22, ext_total);
  out[24] = header_size;
  out[25] = attribute;
  out[26] = name_len;
  out[27] = level;
  out[28] = has_crc;
  out[29] = os_id;
  out[30] = unix_minor;
  out[31] = header_size_copy;
  std::memcpy(out + 32, name.data(), std::min(name.size(), kNameSize - 1));
  // 5 reserved bytes after the name field.
  std::memcpy(out + 32 + kNameSize + 5, method, 5);
  // 2 reserved bytes.
  store_le32(out + 300, unix_time);
  store_le16(out + 304, unix_mode);
  store_le16(out + 306, unix_uid);
  store_le16(out + 308, unix_gid);
}

int32_t parse_header(Source& src, uint64_t offset, HeaderRecord* rec, uint32_t* header_length, uint32_t* chain_end) {
  if (chain_end) *chain_end = 0;
  HeaderRecord r;
  uint8_t first[32] = {};
  uint32_t got = 0;
  if (src.read_at(offset, first, sizeof first, &got) < 0 || got < 22) return kCorruptData;
  r.level = first[20];
  // A zero first byte is the end mark, or the low byte of a long level-2 header.
  if (first[0] == 0 && r.level != 2) return kCorruptData;
  std::vector<uint8_t> h;
  uint32_t total = 0;         // bytes of the base header (levels 2 and 3: the whole header)
  bool broken_chain = false;  // level 2: `h` ends with the last whole extended header
  switch (r.level) {
    case 0:
    case 1:
      total = first[0] + 2u;
      if (total < 24) return kCorruptData;
      break;
    case 2: {
      // The whole 16-bit size: a long name makes a header of 256 bytes or more.
      uint32_t other = 0;
      bool mismatch = false;
      if (level2_extent(src, offset, &h, &total, &other, &mismatch, &broken_chain) != kOk) return kCorruptData;
      r.size_mismatch = mismatch;
      if (chain_end) *chain_end = other;
      break;
    }
    case 3:
      if (got < 32 || load_le16(first) != 4) return kCorruptData;
      total = load_le32(first + 24);
      if (total < 32 || total > kMaxLevel3Header) return kCorruptData;
      break;
    default:
      return kCorruptData;
  }
  if (r.level != 2) {
    h.resize(total);
    if (!read_exact(src, offset, h.data(), total)) return kCorruptData;
  }

  std::memcpy(r.method, &h[2], 5);
  r.packed = load_le32(&h[7]);
  r.unpacked = load_le32(&h[11]);
  r.time = load_le32(&h[15]);
  r.attribute = h[19];
  r.header_size = static_cast<uint8_t>(h[0]);
  r.header_size_copy = r.header_size;

  std::string file, dir;
  bool have_file = false;
  uint32_t length = total;

  if (r.level <= 1) {
    const uint32_t n = h[0];
    uint8_t sum = 0;
    for (uint32_t i = 2; i < n + 2; ++i) sum = static_cast<uint8_t>(sum + h[i]);
    if (sum != h[1]) r.checksum_error = 1;
    r.name_len = h[21];
    // A name that runs past the header, or into the fields after it (at
    // level 0 a rest of -1; -2 is the header without CRC and OS id of old
    // archivers), leaves the header's size standing: the name is what the
    // header holds, at level 0 all of it, read as a header without CRC and
    // OS id, at level 1 up to the CRC, the OS id and the first
    // extended-header size, which keep their places at its end.
    const int32_t rest = static_cast<int32_t>(n) - r.name_len - (r.level == 0 ? 22 : 25);
    if (rest < 0 && !(r.level == 0 && rest == -2)) {
      const int32_t room = static_cast<int32_t>(n) - (r.level == 0 ? 20 : 25);
      if (room < 0) return kCorruptData;
      r.name_len = static_cast<uint8_t>(std::min<int32_t>(r.name_len, room));
      r.size_mismatch = 1;
    }
    const uint32_t L = r.name_len;
    file.assign(reinterpret_cast<const char*>(&h[22]), L);
    have_file = true;
    if (r.level == 0) {
      if (rest >= 0) {
        r.has_crc = 1;
        r.crc = load_le16(&h[22 + L]);
        if (rest > 0) {
          r.os_id = h[24 + L];
          if (r.os_id == 'U' && rest - 1 >= 11) {
            const uint8_t* u = &h[25 + L];
            r.unix_minor = u[0];
            r.unix_time = load_le32(u + 1);
            r.unix_mode = load_le16(u + 5);
            r.unix_uid = load_le16(u + 7);
            r.unix_gid = load_le16(u + 9);
          } else if (r.os_id == 'U') {
            r.os_id = 0;
          }
        }
      }
    } else {
      // CRC, OS id and the first extended-header size follow the name.
      r.has_crc = 1;
      r.crc = load_le16(&h[22 + L]);
      r.os_id = h[24 + L];
      uint32_t s = load_le16(&h[n]);
      uint64_t pos = offset + total;
      uint64_t ext = 0;
      std::vector<uint8_t> e;
      while (s != 0) {
        // Any 16-bit size is taken, as other LZH tools take it.  The
        // extended headers are counted in the packed size, so the entry ends
        // where it does whatever they hold: one below 3 bytes, past the
        // packed size or past the end of the data breaks the chain off
        // there, and the data start where it broke.
        e.resize(s);
        if (s < 3 || ext + s > r.packed || !read_exact(src, pos, e.data(), s)) {
          r.size_mismatch = 1;
          break;
        }
        if (!apply_ext(&r, e[0], &e[1], s - 3, &file, &dir, &have_file)) return kCorruptData;
        pos += s;
        ext += s;
        s = load_le16(&e[s - 2]);
      }
      r.packed -= static_cast<uint32_t>(ext);
      r.header_size = static_cast<uint8_t>(r.header_size + ext);
      r.ext_total = static_cast<uint16_t>(std::min<uint64_t>(ext, 0xFFFF));
      length = static_cast<uint32_t>(total + ext);
    }
  } else {
    // Levels 2 and 3: the extended headers lie inside the header.
    const uint32_t size_width = r.level == 2 ? 2 : 4;
    r.has_crc = 1;
    r.crc = load_le16(&h[21]);
    r.os_id = h[23];
    r.unix_time = r.time;
    uint32_t s = r.level == 2 ? load_le16(&h[24]) : load_le32(&h[28]);
    uint32_t pos = r.level == 2 ? 26 : 32;
    const uint32_t limit = static_cast<uint32_t>(h.size());
    while (s != 0) {
      if (s < 1 + size_width || s > limit - pos) {
        if (broken_chain) break;
        return kCorruptData;
      }
      uint32_t len = s - 1 - size_width;
      if (!apply_ext(&r, h[pos], &h[pos + 1], len, &file, &dir, &have_file)) return kCorruptData;
      const uint8_t* next = &h[pos + 1 + len];
      s = size_width == 2 ? load_le16(next) : load_le32(next);
      pos += 1 + len + size_width;
    }
    if (r.level == 2 && r.os_id != 'K' && r.os_id != 'U' && r.os_id != 'X' && r.os_id != 'm') r.unix_time = r.time;
  }

  // Names are kept whole, however long: they are bounded by the header that
  // holds them, and the fingerprint record takes their first 255 bytes.
  if (!dir.empty()) {
    if (dir.back() != '/') dir.push_back('/');
    file = dir + file;
  }
  r.name = std::move(file);
  *rec = std::move(r);
  *header_length = length;
  return kOk;
}

int32_t build_table(Source& src, const Digest& digest, const Progress& progress, Table* table) {
  Table t;
  uint64_t size = 0;
  int32_t rc = src.size(&size);
  if (rc < 0) return rc;
  uint64_t pos = 0;
  auto fold = [&](const uint8_t* data, size_t n) -> int32_t {
    uint8_t d[16];
    int32_t r = digest(data, n, d);
    if (r < 0) return r;
    for (int i = 0; i < 8; ++i) {
      uint8_t b = static_cast<uint8_t>(t.fingerprint >> (8 * i));
      b = static_cast<uint8_t>(b ^ d[i] ^ d[i + 8]);
      t.fingerprint = (t.fingerprint & ~(uint64_t{0xFF} << (8 * i))) | static_cast<uint64_t>(b) << (8 * i);
    }
    return kOk;
  };
  for (;;) {
    if (t.entries.size() % 1024 == 0 && progress) {
      int32_t p = progress();
      if (p == kStop || p < 0) return kStop;
    }
    if (t.entries.size() >= kMaxEntries) {
      t.damaged = true;
      break;
    }
    Entry e;
    uint32_t hl = 0;
    uint32_t chain_end = 0;
    if (end_mark_at(src, pos)) {
      // Bytes after the end mark that are not padding are read as damage:
      // a header read wrongly may end the walk on a zero byte inside the
      // archive, with entries after it.
      if (pos < size) {
        bool padding = false;
        if ((rc = codec::padding_to_end(src, pos + 1, size, progress, &padding)) < 0) return rc;
        if (!padding) t.damaged = true;
      }
      break;
    }
    if (parse_header(src, pos, &e.h, &hl, &chain_end) != kOk) {
      t.damaged = true;
      break;
    }
    if (chain_end != 0 && walk_goes_on(src, size, pos + chain_end + e.h.packed) >
                              walk_goes_on(src, size, pos + uint64_t{hl} + e.h.packed)) {
      hl = chain_end;
      e.h.size_mismatch = 1;
    }
    e.header_offset = pos;
    e.header_length = hl;
    e.bad = e.h.checksum_error || e.h.size_mismatch;
    e.is_dir = method_index(e.h.method) == kLhd;
    if (e.h.size_mismatch) t.damaged = true;
    const uint64_t data = pos + hl;
    const uint64_t end = data + e.h.packed;
    // The packed bytes the data hold.
    uint64_t held = e.h.packed;
    if (end > size) {
      held = data < size ? size - data : 0;
      e.cut = 1;
      e.held = static_cast<uint32_t>(held);  // below the packed size
      e.bad = 1;
      t.damaged = true;
    }
    uint8_t rec[HeaderRecord::kSerializedSize];
    e.h.serialize(rec);
    if (digest) {
      if ((rc = fold(rec, sizeof rec)) < 0) return rc;
      uint8_t piece[32];
      uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(32, held));
      if (!read_exact(src, data, piece, n)) {
        t.damaged = true;
        break;
      }
      if ((rc = fold(piece, n)) < 0) return rc;
      if (held > 32) {
        if (!read_exact(src, data + held - 32, piece, 32)) {
          t.damaged = true;
          break;
        }
        if ((rc = fold(piece, 32)) < 0) return rc;
      }
    }
    const bool last = e.cut;
    t.entries.push_back(std::move(e));
    // What would follow a cut entry cannot be told.
    if (last) break;
    pos = end;
  }
  if (t.entries.empty()) return kOutsideObject;
  *table = std::move(t);
  return kOk;
}

std::string safe_name(const std::string& stored) { return clean_entry_name(stored, kArchiveEntryNames); }

std::string entry_full_name(const Entry& e) {
  std::string name = safe_name(e.h.name);
  // MS-DOS and OS/2 archivers store names in capitals only; such names are given in
  // lower case, as other LZH tools do.
  if ((e.h.os_id == 0 || e.h.os_id == 'M' || e.h.os_id == '2') &&
      std::none_of(name.begin(), name.end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
    for (char& c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

std::string entry_name(const Entry& e) {
  std::string full = entry_full_name(e);
  size_t k = full.rfind('/');
  return k == std::string::npos ? full : full.substr(k + 1);
}

std::string entry_path(const Entry& e) {
  std::string full = entry_full_name(e);
  size_t k = full.rfind('/');
  return k == std::string::npos ? std::string() : full.substr(0, k);
}

bool detect(Source& src) {
  uint8_t b[8] = {};
  uint32_t got = 0;
  if (src.read_at(0, b, sizeof b, &got) < 0 || got < 7) return false;
  if (b[2] != '-' || b[3] != 'l' || b[6] != '-') return false;
  const bool lh = b[4] == 'h' && ((b[5] >= '0' && b[5] <= '7') || b[5] == 'd');
  const bool lz = b[4] == 'z' && (b[5] == '4' || b[5] == '5' || b[5] == 's');
  if (lh || lz) return true;
  if (!method_form(&b[2])) return false;
  HeaderRecord r;
  uint32_t length = 0;
  uint64_t size = 0;
  if (parse_header(src, 0, &r, &length) != kOk || r.checksum_error || r.size_mismatch || src.size(&size) < 0)
    return false;
  return uint64_t{length} + r.packed <= size;
}

namespace {

// The packed bytes of an entry that the archive holds: of a cut entry those
// up to the end of the data (a packed size of 2^31 or more, which the
// decoders take to 31 bits, would leave them none).
uint32_t packed_there(const Entry& e) { return e.cut ? e.held : e.h.packed; }

// What the end of an entry's decoding tells: kOk when the entry gave its
// size and CRC-16, kEntryDamaged when it did not (marked in `e`), or a
// failure of the streams or of the work, which is no damage of the entry.
int32_t entry_verdict(Entry* e, int32_t rc, int32_t read_failure, uint64_t produced, uint16_t crc) {
  if (read_failure < 0) return read_failure;
  if (rc == kStop || rc == kNoMemory) return rc;
  if (rc < 0) {
    e->bad = 1;
    return kEntryDamaged;
  }
  // The decoder takes the size to 31 bits; a header that claims more is
  // caught here as well.
  if (produced != e->h.unpacked || (e->h.has_crc && crc != e->h.crc)) {
    e->h.crc_mismatch = 1;
    return kEntryDamaged;
  }
  // Whatever its stream gave, a cut entry lacks packed data its header counts.
  return e->cut ? kEntryDamaged : kOk;
}

}  // namespace

int32_t extract_entry(Source& src, Entry* e, Decoder& decoder, Output& out) {
  if (e->is_dir) return kCorruptData;
  int m = method_index(e->h.method);
  if (m < 0) return kUnknownMethod;
  RangeInput in(src, e->header_offset + e->header_length, packed_there(*e));
  CountingOutput counted(out);
  uint16_t crc = 0;
  int32_t rc = decoder.decode(m, in, packed_there(*e), e->h.unpacked, counted, &crc);
  if (counted.failure() < 0) return counted.failure();
  return entry_verdict(e, rc, in.failure(), counted.bytes(), crc);
}

struct EntryReader::Input {
  RangeInput range;
};

EntryReader::EntryReader(Source& src, Entry* e) : src_(src), e_(e) {}
EntryReader::~EntryReader() = default;

void EntryReader::restart() {
  in_.reset();
  produced_ = 0;
}

int32_t EntryReader::read(uint8_t* buf, uint32_t size, uint32_t* got) {
  *got = 0;
  if (!in_) {
    if (e_->is_dir) return kCorruptData;
    const int m = method_index(e_->h.method);
    if (m < 0) return kUnknownMethod;
    in_.reset(new (std::nothrow) Input{RangeInput(src_, e_->header_offset + e_->header_length, packed_there(*e_))});
    if (!in_) return kNoMemory;
    int32_t rc = decoder_.begin(m, in_->range, packed_there(*e_), e_->h.unpacked);
    if (rc < 0) return rc;
  }
  int32_t rc = decoder_.read(buf, size, got);
  produced_ += *got;
  if (rc == kOk) return kOk;
  const int32_t v = entry_verdict(e_, rc == kEndOfData ? kOk : rc, in_->range.failure(), produced_, decoder_.crc());
  return v == kOk ? kEndOfData : v == kEntryDamaged ? kCorruptData : v;
}

std::vector<uint8_t> make_level1_header(const std::string& name, const char method[5], uint32_t packed,
                                        uint32_t unpacked, uint32_t time, uint8_t attribute, uint16_t crc) {
  const size_t L = name.size();
  std::vector<uint8_t> h(L + 27, 0);
  h[0] = static_cast<uint8_t>(L + 25);
  std::memcpy(&h[2], method, 5);
  store_le32(&h[7], packed);
  store_le32(&h[11], unpacked);
  store_le32(&h[15], time);
  h[19] = attribute;
  h[20] = 1;
  h[21] = static_cast<uint8_t>(L);
  std::memcpy(&h[22], name.data(), L);
  store_le16(&h[22 + L], crc);
  h[24 + L] = 0x20;
  // h[25 + L], h[26 + L]: no extended headers.
  uint8_t sum = 0;
  for (size_t i = 2; i < L + 25; ++i) sum = static_cast<uint8_t>(sum + h[i]);
  h[1] = sum;
  return h;
}

namespace {

int32_t copy_range(Source& src, uint64_t from, uint64_t size, Dest& dest, uint64_t to, uint16_t* crc) {
  uint8_t buf[kPiece];
  while (size > 0) {
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(size, kPiece));
    if (!read_exact(src, from, buf, n)) return kOutsideObject;
    if (crc) *crc = crc16(*crc, buf, n);
    if (dest.write_at(to, buf, n) < 0) return kOutsideObject;
    from += n;
    to += n;
    size -= n;
  }
  return kOk;
}

// Whether a name fits the byte-sized header of a rebuilt entry.
bool fits_level1(const std::string& name) { return name.size() + 25 <= 0xFF; }

int32_t write_replaced(const Entry& e, Source& repl, Dest& dest, uint64_t pos, Encoder& encoder, uint64_t* written) {
  uint64_t size = 0;
  int32_t rc = repl.size(&size);
  if (rc < 0) return rc;
  // The header holds the sizes in 31 bits and the name in a byte-sized header.
  if (size > 0x7FFFFFFFu) return kCorruptData;
  const std::string name = entry_full_name(e);
  const size_t L = name.size();
  if (!fits_level1(name)) return kCorruptData;
  std::vector<uint8_t> placeholder(L + 27, 0);
  if (dest.write_at(pos, placeholder.data(), static_cast<uint32_t>(placeholder.size())) < 0) return kCorruptData;
  const uint64_t data = pos + L + 27;

  RangeInput in(repl, 0, size);
  DestOutput out(dest, data);
  EncodeResult er;
  rc = encoder.encode(in, size, out, size, &er);
  if (rc < 0) return rc;
  char method[6] = "-lh5-";
  uint32_t packed = static_cast<uint32_t>(er.out_bytes);
  uint16_t crc = er.crc;
  if (er.overflow || size == 0) {
    // Compression does not pay: store the data.
    if ((rc = dest.set_size(data)) < 0) return rc;
    crc = 0;
    if ((rc = copy_range(repl, 0, size, dest, data, &crc)) < 0) return rc;
    std::memcpy(method, "-lh0-", 5);
    packed = static_cast<uint32_t>(size);
  } else if (er.in_bytes != size) {
    return kOutsideObject;
  }
  // A time field from a level-2 or level-3 header is a Unix time; the level-1
  // header wants an MS-DOS date and time.
  uint32_t time = e.h.level >= 2 ? dos_time_of_unix(e.h.time) : e.h.time;
  auto h = make_level1_header(name, method, packed, static_cast<uint32_t>(size), time, e.h.attribute, crc);
  if (dest.write_at(pos, h.data(), static_cast<uint32_t>(h.size())) < 0) return kCorruptData;
  *written = h.size() + packed;
  return kOk;
}

}  // namespace

int32_t rebuild(Source& src, const Table& table, const ChangeFn& changes, Dest& dest, Encoder& encoder) {
  // Every change is asked for and checked before the first byte is written.
  std::vector<Change> plan(table.entries.size());
  for (size_t i = 0; i < plan.size(); ++i) {
    if (changes) plan[i] = changes(i + 1);
    const Entry& e = table.entries[i];
    const bool replaced = plan[i].kind == Change::kReplace && plan[i].replacement;
    // A cut entry's data are not all there to be copied.
    if (e.cut && plan[i].kind != Change::kDelete && !replaced) return kOutsideObject;
    if (!replaced) continue;
    // Other tools take the entries under a directory entry for its
    // contents; a directory turned into a file would hide them.
    if (e.is_dir) return kRefused;
    if (!fits_level1(entry_full_name(e))) return kCorruptData;
  }
  uint64_t pos = 0;
  for (size_t i = 0; i < table.entries.size(); ++i) {
    const Entry& e = table.entries[i];
    const Change& ch = plan[i];
    if (ch.kind == Change::kDelete) continue;
    uint64_t written = 0;
    int32_t rc;
    if (ch.kind == Change::kReplace && ch.replacement) {
      rc = write_replaced(e, *ch.replacement, dest, pos, encoder, &written);
    } else {
      written = uint64_t{e.header_length} + e.h.packed;
      rc = copy_range(src, e.header_offset, written, dest, pos, nullptr);
    }
    if (rc < 0) return rc;
    pos += written;
  }
  const uint8_t end_mark = 0;
  if (dest.write_at(pos, &end_mark, 1) < 0) return kOutsideObject;
  return dest.set_size(pos + 1);
}

}  // namespace vx::lzh
