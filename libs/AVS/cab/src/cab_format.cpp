#include "vx/cab_format.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <numeric>
#include <tuple>
#include <utility>

#include "vx/coding.h"
#include "vx/deflate_core.h"
#include "vx/entry_name.h"
#include "vx/inflate_core.h"
#include "vx/quantum_core.h"

namespace vx::cab {

namespace {

constexpr uint8_t kSignature[4] = {'M', 'S', 'C', 'F'};

// Reads exactly `n` bytes at `offset`; kUnsupported when they are not there.
int32_t read_exact(Source& src, uint64_t offset, uint8_t* buf, uint32_t n) {
  uint32_t got = 0;
  int32_t r = src.read_at(offset, buf, n, &got);
  if (r < 0) return r;
  return got == n ? kOk : kUnsupported;
}

// A zero-terminated string at *pos of at most `limit` bytes before its
// terminator; *pos moves past the terminator.  kUnsupported when the file
// ends first, kCorruptData when the string is longer than the limit.
int32_t read_string(Source& src, uint64_t file_size, uint64_t* pos, size_t limit, std::string* out) {
  out->clear();
  uint8_t buf[256];
  for (;;) {
    if (*pos >= file_size) return kUnsupported;
    uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(sizeof buf, file_size - *pos));
    int32_t r = read_exact(src, *pos, buf, want);
    if (r < 0) return r;
    const uint8_t* zero = static_cast<const uint8_t*>(std::memchr(buf, 0, want));
    size_t take = zero ? static_cast<size_t>(zero - buf) : want;
    if (out->size() + take > limit) return kCorruptData;
    out->append(reinterpret_cast<const char*>(buf), take);
    *pos += take;
    if (zero) {
      *pos += 1;
      return kOk;
    }
  }
}

// An archiver that searches a file for cabinets (cabextract) takes one
// wherever "MSCF" starts a header that counts folders and files, whose file
// records start inside its declared size, and whose declared size ends no
// more than kSearchSlack bytes past the end of the file; reserved fields
// and version it does not look at.
constexpr uint32_t kSearchSlack = 31;

bool searched_header(const uint8_t* p, uint64_t at, uint64_t file_size) {
  if (std::memcmp(p, kSignature, 4) != 0) return false;
  const uint32_t declared = load_le32(p + 8);
  return load_le16(p + 26) != 0 && load_le16(p + 28) != 0 && load_le32(p + 16) < declared &&
         declared <= file_size - at + kSearchSlack;
}

// Positions looked at together for the signature.
constexpr size_t kScanBlock = 64;

// Whether the signature starts at any of the kScanBlock positions from `p`.
//
// Entry: `p` points at kScanBlock + 3 readable bytes.  Exit: 1 when "MSCF"
// starts at one of the kScanBlock positions, else 0.  The loop has a fixed
// count, no branch and no early exit, so the compiler makes it vector
// compares of four loads shifted by a byte each, ANDed and ORed (16
// positions at a time with SSE2, about one instruction a byte whatever the
// bytes are), and the caller tests the folded answer once per block.
inline uint8_t block_has_signature(const uint8_t* p) {
  uint8_t any = 0;
  for (size_t i = 0; i < kScanBlock; ++i)
    any |= static_cast<uint8_t>((p[i] == kSignature[0]) & (p[i + 1] == kSignature[1]) & (p[i + 2] == kSignature[2]) &
                                (p[i + 3] == kSignature[3]));
  return any;
}

// Whether the bytes of `src` from `from` to `file_size` hold a header that
// such an archiver takes (*found).  The tail is read once, in pieces that
// keep the last kHeaderSize - 1 bytes of the one before, so that every
// position is looked at once and a header across two pieces is whole; a
// file that ends early ends the search there.  `progress` is asked before
// each piece.
int32_t find_cabinet(Source& src, uint64_t from, uint64_t file_size, const Progress& progress, bool* found) {
  *found = false;
  if (from >= file_size || file_size - from < kHeaderSize) return kOk;
  std::vector<uint8_t> buf(kTailPiece + kHeaderSize - 1);
  uint64_t at = from;  // of buf[0] in the file
  size_t have = 0;
  for (;;) {
    if (progress) {
      const int32_t p = progress();
      if (p == kStop || p < 0) return kStop;
    }
    const auto want = static_cast<uint32_t>(std::min<uint64_t>(buf.size() - have, file_size - at - have));
    uint32_t got = 0;
    int32_t r = want ? src.read_at(at + have, buf.data() + have, want, &got) : kOk;
    if (r < 0) return r;
    got = std::min(got, want);
    have += got;
    const bool last = got < want || at + have >= file_size;
    // Positions below `end` have a whole header in the buffer.  They are
    // looked at a block at a time, and one by one only in a block that holds
    // the signature and in the last few, so that no bytes, dense with the
    // signature's or without them, cost more than a few instructions each.
    const uint8_t* p = buf.data();
    const size_t end = have >= kHeaderSize ? have - kHeaderSize + 1 : 0;
    size_t k = 0;
    auto header_at = [&](size_t lo, size_t hi) {
      for (size_t i = lo; i < hi; ++i)
        if (searched_header(p + i, at + i, file_size)) return true;
      return false;
    };
    // A block reads 3 bytes past its last position, which stay below
    // `end` + 3 and so inside the buffer.
    bool hit = false;
    for (; !hit && k + kScanBlock <= end; k += kScanBlock)
      hit = block_has_signature(p + k) && header_at(k, k + kScanBlock);
    if (hit || header_at(k, end)) {
      *found = true;
      return kOk;
    }
    if (last || have < kHeaderSize) return kOk;
    const size_t keep = kHeaderSize - 1;
    std::memmove(buf.data(), buf.data() + have - keep, keep);
    at += have - keep;
    have = keep;
  }
}

}  // namespace

bool parse_header(const uint8_t* p, size_t size, Header* h) {
  if (size < kHeaderSize || std::memcmp(p, kSignature, 4) != 0) return false;
  h->cabinet_size = load_le32(p + 8);
  h->files_offset = load_le32(p + 16);
  h->version = load_le16(p + 24);
  h->folder_count = load_le16(p + 26);
  h->file_count = load_le16(p + 28);
  h->flags = load_le16(p + 30);
  h->set_id = load_le16(p + 32);
  h->set_index = load_le16(p + 34);
  h->header_reserve = 0;
  h->folder_reserve = 0;
  h->block_reserve = 0;
  if (h->flags & kFlagReserve) {
    if (size < kHeaderSize + kHeaderReserveFields) return false;
    h->header_reserve = load_le16(p + 36);
    h->folder_reserve = p[38];
    h->block_reserve = p[39];
  }
  return true;
}

bool detect(Source& src) {
  uint8_t buf[kHeaderSize];
  uint32_t got = 0;
  if (src.read_at(0, buf, sizeof buf, &got) < 0 || got != sizeof buf || std::memcmp(buf, kSignature, 4) != 0)
    return false;
  if (load_le16(buf + 24) == kVersion) return true;
  const uint32_t files_offset = load_le32(buf + 16);
  uint64_t size = 0;
  return src.size(&size) >= 0 && files_offset >= kHeaderSize && files_offset < size;
}

namespace {

// File records from the header's offset, as many as lie inside the file
// (fewer than the header counts: the cabinet is cut); *end is where the
// last one read ends.
int32_t read_file_records(Source& src, Cabinet* c, uint64_t* end) {
  const uint64_t size = c->file_size;
  uint64_t pos = c->h.files_offset;
  *end = pos;
  for (uint32_t k = 0; k < c->h.file_count; ++k) {
    if (pos > size || size - pos < kFileRecordSize) {
      c->cut = true;
      break;
    }
    uint8_t fr[kFileRecordSize];
    int32_t r = read_exact(src, pos, fr, sizeof fr);
    if (r < 0) return r;
    FileRecord rec;
    rec.size = load_le32(fr);
    rec.offset = load_le32(fr + 4);
    rec.folder = load_le16(fr + 8);
    rec.date = load_le16(fr + 10);
    rec.time = load_le16(fr + 12);
    rec.attributes = load_le16(fr + 14);
    uint64_t name_at = pos + kFileRecordSize;
    r = read_string(src, size, &name_at, kMaxName, &rec.name);
    if (r == kUnsupported || r == kCorruptData) {  // a name cut off or too long ends the records
      c->cut = true;
      break;
    }
    if (r < 0) return r;
    pos = name_at;
    *end = pos;
    c->files.push_back(std::move(rec));
  }
  return kOk;
}

// Whether a block that a folder of `f`'s type can start with starts at its
// first block: its header and bytes lie inside the file, it holds bytes and
// decodes to a block's size at most, and its bytes start as the method's do
// (a stored block holds as many bytes as it decodes to unless it goes on
// in the next cabinet file, an MSZIP block starts with "CK").  A folder of
// no blocks has none there.
int32_t first_block_fits(Source& src, const Cabinet& c, const Folder& f, bool* fits) {
  *fits = false;
  const uint64_t size = c.file_size;
  const uint64_t data_at = uint64_t{f.first_block} + kBlockHeaderSize + c.h.block_reserve;
  if (f.block_count == 0 || !compression_allowed(f.type) || data_at > size) return kOk;
  uint8_t bh[kBlockHeaderSize];
  int32_t r = read_exact(src, f.first_block, bh, sizeof bh);
  if (r < 0) return r;
  const uint16_t packed = load_le16(bh + 4);
  const uint16_t unpacked = load_le16(bh + 6);
  if (packed == 0 || size - data_at < packed || unpacked > kMaxBlockOutput) return kOk;
  switch (f.method()) {
    case kStored:
      *fits = unpacked == 0 || unpacked == packed;
      return kOk;
    case kMszip: {
      uint8_t ck[2];
      if (packed < sizeof ck) return kOk;
      if ((r = read_exact(src, data_at, ck, sizeof ck)) < 0) return r;
      *fits = ck[0] == 'C' && ck[1] == 'K';
      return kOk;
    }
    default:
      *fits = true;
      return kOk;
  }
}

// Which bytes of a cabinet are whose.  The parts of a cabinet take bytes
// of their own: the header with its names, the folder records, the file
// records, and each folder's data blocks, which run from its first block,
// each behind the one before, as many as its record counts, inside the
// file.  Where a folder record claims bytes that another part holds, the
// block at its first block decides which of them is the damage: a folder
// record is borne out where a block of its method starts there
// (first_block_fits), and one that is not is spurious.
//
//   a folder record that lies              borne out         not borne out
//   -------------------------------------  ----------------  ------------------
//   in the bytes of the file records       kept (the file    spurious
//   (read_cabinet)                         records' offset
//                                          is the damage)
//   with its first block inside a block    the folder ends   spurious: the
//   of another folder's chain              in front of that  folder goes on
//                                          block, which runs
//                                          over it
//   with its first block on a block        the folder ends there: it counts
//   boundary of another folder's chain     more blocks than it has
//
// A spurious record is no folder's (a header that counts more folders than
// it has reads other bytes as folder records): it claims no bytes.  It is
// not walked, ends no folder, counts toward no bound, and the entries that
// name it are damaged (Archive::listed_entry).  The folders are walked in
// the order of their first blocks, each up to the next one that is not
// spurious, so each byte is walked once; folders that start at one place
// share its blocks, and as the blocks of all folders together cannot span
// more than the file (kCorruptData), folders that start at one region again
// and again are refused.
int32_t lay_out_blocks(Source& src, Cabinet* c) {
  std::vector<Folder>& folders = c->folders;
  std::vector<uint32_t> order;  // of the folders by their first blocks
  for (uint32_t k = 0; k < folders.size(); ++k)
    if (!folders[k].spurious) order.push_back(k);
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return folders[a].first_block < folders[b].first_block; });
  // The first folder not spurious from position i of `order` on, spurious
  // ones passed over once: hop[i] leads to a later position.
  std::vector<size_t> hop(order.size());
  std::iota(hop.begin(), hop.end(), size_t{1});
  auto alive = [&](size_t i) {
    size_t found = i;
    while (found < order.size() && folders[order[found]].spurious) found = hop[found];
    while (i != found) i = std::exchange(hop[i], found);  // those passed over lead there at once
    return found;
  };
  const uint64_t size = c->file_size;
  const uint64_t block_step = kBlockHeaderSize + c->h.block_reserve;
  uint64_t spanned = 0;
  for (size_t i = 0; i < order.size(); ++i) {
    Folder& f = folders[order[i]];
    if (f.spurious) continue;
    // The next folder that starts behind this one and is not spurious.
    size_t next =
        static_cast<size_t>(std::upper_bound(order.begin() + static_cast<std::ptrdiff_t>(i), order.end(), f.first_block,
                                             [&](uint32_t at, uint32_t k) { return at < folders[k].first_block; }) -
                            order.begin());
    auto next_start = [&]() -> uint64_t {
      next = alive(next);
      return next == order.size() ? UINT64_MAX : folders[order[next]].first_block;
    };
    uint64_t at = f.first_block;
    for (uint32_t b = 0; b < f.block_count; ++b) {
      if (at == next_start() || at > size || size - at < block_step) {
        f.truncated = true;
        break;
      }
      uint8_t bh[kBlockHeaderSize];
      int32_t r = read_exact(src, at, bh, sizeof bh);
      if (r < 0) return r;
      BlockHeader blk;
      blk.checksum = load_le32(bh);
      blk.packed = load_le16(bh + 4);
      blk.unpacked = load_le16(bh + 6);
      blk.data_offset = at + block_step;
      if (size - blk.data_offset < blk.packed) {
        f.truncated = true;
        break;
      }
      const uint64_t end = blk.data_offset + blk.packed;
      // The first blocks of other folders inside this block.
      while (!f.truncated && next_start() < end) {
        Folder& other = folders[order[next]];
        bool fits = false;
        if ((r = first_block_fits(src, *c, other, &fits)) < 0) return r;
        if (fits) f.truncated = true;
        else other.spurious = true;
      }
      if (f.truncated) break;
      spanned += block_step + blk.packed;
      if (spanned > size) return kCorruptData;
      f.blocks.push_back(blk);
      at = end;
    }
  }
  return kOk;
}

}  // namespace

int32_t read_cabinet(Source& src, Cabinet* out) {
  Cabinet c;
  int32_t r = src.size(&c.file_size);
  if (r < 0) return r;
  const uint64_t size = c.file_size;
  uint8_t hb[kHeaderSize + kHeaderReserveFields] = {};
  uint32_t got = 0;
  r = src.read_at(0, hb, sizeof hb, &got);
  if (r < 0) return r;
  if (got < kHeaderSize) return kUnsupported;
  if (std::memcmp(hb, kSignature, 4) != 0) return kFormatError;
  if (!parse_header(hb, got, &c.h)) return kUnsupported;  // the reserve fields are cut off
  const Header& h = c.h;
  uint64_t pos = kHeaderSize;
  if (h.flags & kFlagReserve) pos = kHeaderSize + kHeaderReserveFields + h.header_reserve;
  if (pos > size) return kUnsupported;
  c.header_length = static_cast<uint32_t>(pos);

  // Neighbour names, each followed by a disk name that is skipped.
  std::string disk;
  if (h.flags & kFlagPrevious) {
    if ((r = read_string(src, size, &pos, kMaxSiblingName, &c.previous_name)) < 0) return r;
    if ((r = read_string(src, size, &pos, kMaxSiblingName, &disk)) < 0) return r;
  }
  if (h.flags & kFlagNext) {
    if ((r = read_string(src, size, &pos, kMaxSiblingName, &c.next_name)) < 0) return r;
    if ((r = read_string(src, size, &pos, kMaxSiblingName, &disk)) < 0) return r;
  }

  // Folder records: all of them must lie inside the file.
  const uint64_t folder_step = kFolderRecordSize + h.folder_reserve;
  if (uint64_t{h.folder_count} * folder_step > size - pos) return kUnsupported;
  std::vector<uint8_t> records(static_cast<size_t>(h.folder_count * folder_step));
  if (!records.empty() && (r = read_exact(src, pos, records.data(), static_cast<uint32_t>(records.size()))) < 0)
    return r;
  c.folders.resize(h.folder_count);
  for (size_t k = 0; k < c.folders.size(); ++k) {
    Folder& f = c.folders[k];
    const uint8_t* p = records.data() + k * folder_step;
    f.first_block = load_le32(p);
    f.block_count = load_le16(p + 4);
    f.type = load_le16(p + 6);
  }
  const uint64_t records_at = pos;

  uint64_t files_end = 0;
  if ((r = read_file_records(src, &c, &files_end)) < 0) return r;
  // The folder records that lie in the bytes of the file records.
  for (size_t k = 0; k < c.folders.size() && files_end > h.files_offset; ++k) {
    const uint64_t at = records_at + k * folder_step;
    if (at >= files_end || h.files_offset >= at + kFolderRecordSize) continue;
    bool fits = false;
    if ((r = first_block_fits(src, c, c.folders[k], &fits)) < 0) return r;
    c.folders[k].spurious = !fits;
  }
  if ((r = lay_out_blocks(src, &c)) < 0) return r;

  for (const Folder& f : c.folders) c.cut = c.cut || f.truncated || f.spurious;
  // A folder whose blocks hold data that no file record uses holds content
  // that no entry reads (a cabinet that counts no file at all, among them).
  // A record continued from the previous cabinet uses the first folder, one
  // continued into the next the last.
  if (!c.cut) {
    std::vector<bool> used(c.folders.size(), false);
    for (const FileRecord& f : c.files) {
      const uint16_t k = place(c, f).folder;
      if (k < used.size()) used[k] = true;
    }
    for (size_t k = 0; k < c.folders.size() && !c.cut; ++k) {
      const std::vector<BlockHeader>& blocks = c.folders[k].blocks;
      c.cut = !used[k] && std::any_of(blocks.begin(), blocks.end(), [](const BlockHeader& b) { return b.unpacked; });
    }
  }
  *out = std::move(c);
  return kOk;
}

int32_t search_tail(Source& src, Cabinet* c, const Progress& progress) {
  // At least one byte on, so that a declared size of 0 does not find this
  // header again.
  bool found = false;
  int32_t r = find_cabinet(src, std::max<uint64_t>(c->h.cabinet_size, 1), c->file_size, progress, &found);
  if (r == kStop) return r;
  // A tail that cannot be read may hold what is not listed.
  if (r < 0) c->cut = true;
  c->cabinet_after = found;
  c->tail_searched = true;
  return kOk;
}

Placement place(const Cabinet& c, const FileRecord& rec) {
  const bool from_previous = rec.folder == kFromPrevious || rec.folder == kPreviousAndNext;
  const bool into_next = rec.folder == kIntoNext || rec.folder == kPreviousAndNext;
  const bool previous_named = (c.h.flags & kFlagPrevious) != 0;
  const bool next_named = (c.h.flags & kFlagNext) != 0;
  Placement p;
  p.folder = rec.folder;
  if (!c.folders.empty() && from_previous) p.folder = 0;
  if (!c.folders.empty() && !from_previous && into_next) p.folder = static_cast<uint16_t>(c.folders.size() - 1);
  p.starts_before = from_previous && previous_named;
  p.goes_on = into_next && next_named;
  p.unnamed = (from_previous && !previous_named) || (into_next && !next_named);
  return p;
}

uint32_t checksum(const uint8_t* data, size_t size, uint32_t seed) {
  uint32_t sum = seed;
  size_t i = 0;
  for (; i + 4 <= size; i += 4) sum ^= load_le32(data + i);
  uint32_t tail = 0;
  switch (size - i) {
    case 3:
      tail = uint32_t{data[i]} << 16 ^ uint32_t{data[i + 1]} << 8 ^ data[i + 2];
      break;
    case 2:
      tail = uint32_t{data[i]} << 8 ^ data[i + 1];
      break;
    case 1:
      tail = data[i];
      break;
    default:
      break;
  }
  return sum ^ tail;
}

uint32_t block_checksum(const uint8_t* data, uint16_t packed, uint16_t unpacked) {
  uint8_t sizes[4];
  store_le16(sizes, packed);
  store_le16(sizes + 2, unpacked);
  return checksum(sizes, 4, checksum(data, packed, 0));
}

std::string sibling_name(std::string_view stored) {
  std::string base = clean_entry_name(stored, kBaseNames);
  if (base.empty() || base != stored) return {};
  return base;
}

bool same_member_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[k]) != lower(b[k])) return false;
  }
  return true;
}

std::string entry_name(const FileRecord& rec) { return clean_entry_name(rec.name, kArchiveEntryNames); }

// ------------------------------------------------------------ cabinet sets

namespace {
bool named(const std::vector<Volume>& vols, const std::string& name) {
  return std::any_of(vols.begin(), vols.end(), [&](const Volume& v) { return same_member_name(v.name, name); });
}

// Opens and reads the member `stored` names; false ends the set.
bool open_member(const Opener& opener, const std::vector<Volume>& vols, const std::string& stored, Volume* out) {
  if (vols.size() >= kMaxVolumes) return false;
  std::string name = sibling_name(stored);
  if (name.empty() || named(vols, name)) return false;
  std::unique_ptr<Source> src;
  if (opener(name, &src) < 0 || !src) return false;
  Volume v;
  if (read_cabinet(*src, &v.cab) < 0) return false;
  v.name = std::move(name);
  v.src = src.get();
  v.owned = std::move(src);
  *out = std::move(v);
  return true;
}
}  // namespace

int32_t Archive::open(Source& first, const std::string& first_name, const Opener* opener, bool walk_back) {
  volumes_.clear();
  entries_.clear();
  continues_.clear();
  prepended_ = 0;
  int32_t r = read_set(first, first_name, opener, walk_back);
  if (r < 0) return r;
  return list_entries();
}

int32_t Archive::read_set(Source& first, const std::string& first_name, const Opener* opener, bool walk_back) {
  Volume v;
  v.name = first_name;
  v.src = &first;
  int32_t r = read_cabinet(first, &v.cab);
  if (r < 0) return r;
  volumes_.push_back(std::move(v));
  if (!opener || !*opener) return kOk;
  if (walk_back) {
    // Only to a cabinet that names this one as its next: the set is read
    // forward from its first cabinet, and that read must reach this one.
    while (volumes_.front().cab.h.flags & kFlagPrevious) {
      Volume prev;
      if (!open_member(*opener, volumes_, volumes_.front().cab.previous_name, &prev)) break;
      if (!(prev.cab.h.flags & kFlagNext) || !same_member_name(sibling_name(prev.cab.next_name), volumes_.front().name))
        break;
      volumes_.insert(volumes_.begin(), std::move(prev));
      ++prepended_;
    }
  }
  while (volumes_.back().cab.h.flags & kFlagNext) {
    Volume next;
    if (!open_member(*opener, volumes_, volumes_.back().cab.next_name, &next)) break;
    volumes_.push_back(std::move(next));
  }
  return kOk;
}

bool Archive::continues_into_next(uint32_t v) const { return v < continues_.size() && continues_[v]; }

bool Archive::find_continuation(uint32_t v) const {
  if (v + 1 >= volumes_.size()) return false;
  const Cabinet& a = volumes_[v].cab;
  const Cabinet& b = volumes_[v + 1].cab;
  if (a.folders.empty() || b.folders.empty()) return false;
  const Folder& last = a.folders.back();
  if (!last.blocks.empty() && last.blocks.back().unpacked == 0) return true;
  auto marked = [](const Cabinet& c, uint16_t x, uint16_t y) {
    return std::any_of(c.files.begin(), c.files.end(),
                       [&](const FileRecord& f) { return f.folder == x || f.folder == y; });
  };
  // Otherwise both cabinets must say so: a record on one side alone is
  // damage (stray) and leaves each folder to itself, as other readers
  // take it.
  return marked(a, kIntoNext, kPreviousAndNext) && marked(b, kFromPrevious, kPreviousAndNext);
}

bool Archive::incomplete() const {
  return !volumes_.empty() &&
         ((volumes_.front().cab.h.flags & kFlagPrevious) || (volumes_.back().cab.h.flags & kFlagNext));
}

bool Archive::cut() const {
  for (const Volume& v : volumes_)
    if (v.cab.cut || v.cab.cabinet_after) return true;
  return false;
}

int32_t Archive::search_tails(const Progress& progress) {
  for (Volume& v : volumes_) {
    if (v.cab.tail_searched) continue;
    int32_t r = search_tail(*v.src, &v.cab, progress);
    if (r < 0) return r;
  }
  return kOk;
}

bool Archive::tails_searched() const {
  return std::all_of(volumes_.begin(), volumes_.end(), [](const Volume& v) { return v.cab.tail_searched; });
}

bool Archive::other_version() const {
  return std::any_of(volumes_.begin(), volumes_.end(), [](const Volume& v) { return v.cab.h.version != kVersion; });
}

// The rows are in method order, and the Quantum decoder takes every window
// that the format allows.
static_assert(kCompressions[kStored].method == kStored && kCompressions[kMszip].method == kMszip &&
              kCompressions[kQuantum].method == kQuantum && kCompressions[kLzx].method == kLzx);
static_assert(kCompressions[kQuantum].min_window_bits == quantum::kMinBits &&
              kCompressions[kQuantum].max_window_bits == quantum::kMaxBits);

bool compression_allowed(uint16_t type) {
  const uint32_t bits = window_bits_of(type);
  return std::any_of(std::begin(kCompressions), std::end(kCompressions), [&](const Compression& c) {
    return method_of(type) == c.method && bits >= c.min_window_bits && bits <= c.max_window_bits;
  });
}

int32_t folder_to_decode(const Archive& archive, const std::vector<Archive::Piece>& chain, const Folder** out) {
  const Folder& f = archive.volumes()[chain.front().volume].cab.folders[chain.front().folder];
  if (!compression_allowed(f.type)) return kCorruptData;
  *out = &f;
  return kOk;
}

bool Archive::bad_compression() const {
  return std::any_of(volumes_.begin(), volumes_.end(), [](const Volume& v) {
    return std::any_of(v.cab.folders.begin(), v.cab.folders.end(),
                       [](const Folder& f) { return !compression_allowed(f.type); });
  });
}

int32_t Archive::listed_entry(size_t index, const Entry** out) const {
  if (index >= entries_.size()) return kOpenFailed;
  const Entry& e = entries_[index];
  const std::vector<Folder>& folders = volumes_[e.volume].cab.folders;
  if (e.folder >= kFirstReservedFolder || e.folder >= folders.size() || folders[e.folder].spurious) return kUnsupported;
  *out = &e;
  return kOk;
}

namespace {
// Orders the records of files that go on from one cabinet into the next.
bool file_before(const FileRecord* a, const FileRecord* b) {
  return std::tie(a->offset, a->size, a->name) < std::tie(b->offset, b->size, b->name);
}
bool same_file(const FileRecord* a, const FileRecord* b) {
  return std::tie(a->offset, a->size, a->name) == std::tie(b->offset, b->size, b->name);
}
}  // namespace

int32_t Archive::list_entries() {
  continues_.clear();
  stray_ = false;
  for (uint32_t v = 0; v < volumes_.size(); ++v) continues_.push_back(find_continuation(v));
  // The records of files that go on from the volume before into this one,
  // and of those that this one says come from there, both in the order of
  // file_before: the two cabinets must name the same files.
  std::vector<const FileRecord*> going_on, coming;
  for (uint32_t v = 0; v < volumes_.size(); ++v) {
    const Cabinet& c = volumes_[v].cab;
    coming.clear();
    for (const FileRecord& rec : c.files) {
      const Placement p = place(c, rec);
      stray_ = stray_ || p.unnamed;
      if (p.starts_before) {
        // Listed from the cabinet that holds the file's start, or that
        // cabinet is missing (the set is incomplete).  A file that the
        // previous cabinet does not list as going on is listed here.
        coming.push_back(&rec);
        if (v == 0 || std::binary_search(going_on.begin(), going_on.end(), &rec, file_before)) continue;
      } else if (p.goes_on && (v + 1 >= volumes_.size() || c.folders.empty())) {
        continue;  // its continuation is missing
      }
      Entry e;
      e.rec = rec;
      e.volume = v;
      e.folder = p.folder;
      if (entries_.size() >= kMaxEntries) return kCorruptData;
      entries_.push_back(std::move(e));
    }
    if (v > 0) {
      std::sort(coming.begin(), coming.end(), file_before);
      stray_ = stray_ || !std::equal(coming.begin(), coming.end(), going_on.begin(), going_on.end(), same_file);
    }
    // A cabinet without folders lists nothing that goes on.
    going_on.clear();
    for (const FileRecord& rec : c.files)
      if (place(c, rec).goes_on && !c.folders.empty()) going_on.push_back(&rec);
    std::sort(going_on.begin(), going_on.end(), file_before);
  }
  return kOk;
}

std::vector<Archive::Piece> Archive::folder_chain(const Entry& e) const {
  uint32_t v = e.volume;
  uint16_t f = e.folder;
  // A first folder that continues the previous cabinet's last one starts
  // there: the entry's offset counts from that start.
  while (f == 0 && v > 0 && continues_into_next(v - 1)) {
    --v;
    f = static_cast<uint16_t>(volumes_[v].cab.folders.size() - 1);
  }
  std::vector<Piece> chain{{v, f}};
  while (f + size_t{1} == volumes_[v].cab.folders.size() && continues_into_next(v)) {
    ++v;
    f = 0;
    chain.push_back({v, f});
  }
  return chain;
}

std::vector<uint8_t> Archive::fingerprint_data(size_t v) const { return cab::fingerprint_data(volumes_[v].cab); }

std::vector<uint8_t> fingerprint_data(const Cabinet& c) {
  std::vector<uint8_t> out;
  // Appended by resize and copy: GCC 12 at -O3 misreads a range insert
  // behind the first one as a write past the vector's end.
  auto append = [&out](const uint8_t* bytes, size_t n) {
    const size_t at = out.size();
    out.resize(at + n);
    std::memcpy(out.data() + at, bytes, n);
  };
  uint8_t head[22] = {};
  store_le32(head, c.h.cabinet_size);
  store_le32(head + 4, c.h.files_offset);
  store_le16(head + 8, c.h.folder_count);
  store_le16(head + 10, c.h.file_count);
  store_le16(head + 12, c.h.flags);
  store_le16(head + 14, c.h.set_id);
  store_le16(head + 16, c.h.set_index);
  append(head, sizeof head);
  for (const Folder& f : c.folders) {
    uint8_t rec[8];
    store_le32(rec, f.first_block);
    store_le16(rec + 4, f.block_count);
    store_le16(rec + 6, f.type);
    append(rec, sizeof rec);
  }
  // Every record the volume keeps, listed or not (one continued into a
  // cabinet that is missing is kept, not listed); those continued from an
  // earlier cabinet that the header names belong to that one.  The folder
  // index is left out.
  for (const FileRecord& f : c.files) {
    if (place(c, f).starts_before) continue;
    uint8_t rec[8 + 6 + kMaxName + 1] = {};
    store_le32(rec, f.size);
    store_le32(rec + 4, f.offset);
    store_le16(rec + 8, f.date);
    store_le16(rec + 10, f.time);
    store_le16(rec + 12, f.attributes);
    std::memcpy(rec + 14, f.name.data(), std::min(f.name.size(), kMaxName));
    append(rec, sizeof rec);
  }
  return out;
}

// --------------------------------------------------------- folder decoding

namespace {

class StoredDecoder final : public BlockDecoder {
 public:
  int32_t decode(const uint8_t* in, uint32_t in_len, uint32_t out_len, codec::Sink& out) override {
    if (in_len != out_len) return kCorruptData;
    return out_len ? out.write(in, out_len) : kOk;
  }
};

// Each MSZIP block is "CK" and a raw deflate stream of its own, which may
// refer back into the data of the blocks before it.
class MszipDecoder final : public BlockDecoder {
 public:
  MszipDecoder() : dec_(inflate::kFlagRaw), buf_(kMaxBlockOutput) { dec_.set_keep_window(true); }
  int32_t decode(const uint8_t* in, uint32_t in_len, uint32_t out_len, codec::Sink& out) override {
    if (in_len < 2 || in[0] != 'C' || in[1] != 'K' || out_len > kMaxBlockOutput) return kCorruptData;
    dec_.reset(!first_);
    first_ = false;
    inflate::Stream s;
    s.next_in = in + 2;
    s.avail_in = in_len - 2;
    s.next_out = buf_.data();
    s.avail_out = kMaxBlockOutput;
    // One run takes all the input up to the end of the stream (or of the
    // input, or a full frame); a second one only when the first stopped at a
    // boundary of its own.  A stream that breaks off gives the bytes it
    // decoded in front of the fault, and the fault.
    bool broken = false;
    for (int round = 0; round < 2 && s.avail_out; ++round) {
      int r = dec_.run(s);
      if (r == inflate::kStreamEnd) break;
      if (r < 0) {
        broken = true;
        break;
      }
    }
    const auto n = static_cast<uint32_t>(kMaxBlockOutput - s.avail_out);
    if (n) {
      int32_t w = out.write(buf_.data(), n);
      if (w < 0) return w;
    }
    return broken ? kCorruptData : kOk;
  }

 private:
  inflate::Decoder dec_;
  std::vector<uint8_t> buf_;
  bool first_ = true;
};

class QuantumDecoder final : public BlockDecoder {
 public:
  int32_t init(uint32_t bits) {
    int32_t r = dec_.init(bits);
    if (r < 0) return r;
    window_.assign(dec_.window_size(), 0);
    return kOk;
  }
  int32_t decode(const uint8_t* in, uint32_t in_len, uint32_t out_len, codec::Sink& out) override {
    if (out_len == 0) return kOk;
    if (out_len > quantum::kOutputMax) return kCorruptData;
    const uint32_t before = pos_ % dec_.window_size();
    int32_t r = dec_.decode_block(in, in_len, window_.data(), &pos_, out_len);
    if (r < 0) return r;
    return out.write(window_.data() + before, out_len);
  }

 private:
  quantum::Decoder dec_;
  std::vector<uint8_t> window_;
  uint32_t pos_ = 0;
};

}  // namespace

int32_t make_builtin_decoder(uint16_t type, std::unique_ptr<BlockDecoder>* out) {
  out->reset();
  switch (method_of(type)) {
    case kStored:
      *out = std::make_unique<StoredDecoder>();
      return kOk;
    case kMszip:
      *out = std::make_unique<MszipDecoder>();
      return kOk;
    case kQuantum: {
      auto q = std::make_unique<QuantumDecoder>();
      int32_t r = q->init(window_bits_of(type));
      if (r < 0) return r;
      *out = std::move(q);
      return kOk;
    }
    case kLzx:
      return kUnknownMethod;
    default:
      return kCorruptData;
  }
}

int32_t MemoryFolderStore::read_at(uint64_t offset, uint8_t* buf, uint32_t n, uint32_t* got) {
  *got = 0;
  if (offset >= data_.size()) return kEndOfData;
  size_t take = static_cast<size_t>(std::min<uint64_t>(n, data_.size() - offset));
  std::memcpy(buf, data_.data() + offset, take);
  *got = static_cast<uint32_t>(take);
  return take < n ? kEndOfData : kOk;
}

int32_t MemoryStaging::read_at(uint64_t offset, uint8_t* buf, uint32_t n, uint32_t* got) {
  *got = 0;
  if (offset >= data_.size()) return kEndOfData;
  size_t take = static_cast<size_t>(std::min<uint64_t>(n, data_.size() - offset));
  std::memcpy(buf, data_.data() + offset, take);
  *got = static_cast<uint32_t>(take);
  return take < n ? kEndOfData : kOk;
}

namespace {
constexpr int32_t kNoMoreBlocks = 1;  // next_block: the folder has no further block
constexpr int32_t kBlocksMissing = 2;  // next_block: the folder ends before its last block
// Compressed bytes of one block joined across cabinet files at most; no
// decoder takes more than 64 KiB for a block.
constexpr size_t kMaxJoinedBlock = 1 << 17;

}  // namespace

int32_t plan_folder(const Archive& archive, const std::vector<Archive::Piece>& chain, uint32_t skip,
                    FolderPlan* out) {
  *out = FolderPlan{};
  if (chain.empty()) return kCorruptData;
  const auto& vols = archive.volumes();
  // The stream has at least one segment, an empty one where the folder's
  // blocks would start when it has none.
  auto finish = [&] {
    if (out->segments.empty()) {
      const Archive::Piece& first = chain.front();
      out->segments.push_back({first.volume, vols[first.volume].cab.folders[first.folder].first_block, 0});
    }
    return kOk;
  };
  // As many pieces, blocks and segments as the files hold blocks at most:
  // the tables take their room once, without the slack of growing.
  size_t most = 1;
  for (const Archive::Piece& piece : chain) most += vols[piece.volume].cab.folders[piece.folder].blocks.size();
  out->pieces.reserve(most);
  out->blocks.reserve(most);
  out->segments.reserve(most);
  uint32_t to_skip = 0;      // of the block being laid out
  uint32_t joined = 0;       // its compressed bytes so far
  bool joining = false;
  size_t block_start = 0;    // its first part
  uint64_t block_input = 0;  // its bytes in the stream
  for (size_t p = 0; p < chain.size(); ++p) {
    const Volume& vol = vols[chain[p].volume];
    const Folder& f = vol.cab.folders[chain[p].folder];
    for (size_t b = 0; b < f.blocks.size(); ++b) {
      const BlockHeader& h = f.blocks[b];
      if (!joining) {
        block_start = out->pieces.size();
        to_skip = skip;
        joined = 0;
        block_input = 0;
      }
      out->pieces.push_back({chain[p].volume, h.data_offset, h.packed, h.unpacked, h.checksum});
      joined += h.packed;
      const uint32_t cut = std::min<uint32_t>(to_skip, h.packed);
      to_skip -= cut;
      if (h.packed > cut) {
        out->segments.push_back({chain[p].volume, h.data_offset + cut, h.packed - cut});
        block_input += h.packed - cut;
        out->input_size += h.packed - cut;
      }
      if (h.unpacked != 0) {
        joining = false;
        out->blocks.push_back({static_cast<uint32_t>(block_start), static_cast<uint32_t>(out->pieces.size() - block_start),
                               static_cast<uint32_t>(block_input), h.unpacked});
        continue;
      }
      // Continued as the first block of the next cabinet file's first folder.
      if (b + 1 < f.blocks.size() || p + 1 >= chain.size() || joined > kMaxJoinedBlock) {
        // The block is not whole: the folder ends before it.
        out->ends_short = true;
        return finish();
      }
      joining = true;
    }
    if (f.truncated) {
      out->ends_short = true;
      return finish();
    }
  }
  if (joining) out->ends_short = true;
  return finish();
}

int32_t Extractor::start_folder(const std::vector<Archive::Piece>& chain) {
  chain_.clear();
  decoder_.reset();
  piece_ = 0;
  block_ = 0;
  produced_ = 0;
  damaged_at_ = UINT64_MAX;
  failure_ = kOk;
  done_ = false;
  int32_t r = store_.clear();
  if (r < 0) return r;
  const Folder* f = nullptr;
  if ((r = folder_to_decode(archive_, chain, &f)) < 0) return r;
  r = factory_ ? factory_(f->type, &decoder_) : make_builtin_decoder(f->type, &decoder_);
  if (r < 0 || !decoder_) {
    // Nothing is kept: the next request for this folder sets it up again.
    decoder_.reset();
    return r < 0 ? r : kCorruptData;
  }
  chain_ = chain;
  return kOk;
}

// The next whole block of the folder: a block split across two cabinet
// files is joined with its rest.
int32_t Extractor::next_block(std::vector<uint8_t>* data, uint32_t* unpacked, bool* bad_checksum) {
  data->clear();
  *bad_checksum = false;
  const auto& vols = archive_.volumes();
  bool joining = false;
  while (piece_ < chain_.size()) {
    const Volume& vol = vols[chain_[piece_].volume];
    const Folder& f = vol.cab.folders[chain_[piece_].folder];
    if (block_ >= f.blocks.size()) {
      if (f.truncated || joining) return kBlocksMissing;
      ++piece_;
      block_ = 0;
      continue;
    }
    const BlockHeader& b = f.blocks[block_++];
    const size_t at = data->size();
    data->resize(at + b.packed);
    if (b.packed) {
      uint32_t got = 0;
      int32_t r = vol.src->read_at(b.data_offset, data->data() + at, b.packed, &got);
      if (r < 0) return r;
      if (got != b.packed) return kBlocksMissing;  // the file shrank
    }
    if (b.checksum != 0 && block_checksum(data->data() + at, b.packed, b.unpacked) != b.checksum) *bad_checksum = true;
    if (b.unpacked != 0) {
      *unpacked = b.unpacked;
      return kOk;
    }
    // Continued in the next cabinet file, as that file's first block (which
    // may itself continue in the file after).
    if (block_ < f.blocks.size() || piece_ + 1 >= chain_.size() || data->size() > kMaxJoinedBlock)
      return kBlocksMissing;
    joining = true;
    ++piece_;
    block_ = 0;
  }
  return joining ? kBlocksMissing : kNoMoreBlocks;
}

int32_t Extractor::decode_until(uint64_t end) {
  std::vector<uint8_t> in, out;
  while (produced_ < end && !done_) {
    uint32_t unpacked = 0;
    bool bad = false;
    int32_t r = next_block(&in, &unpacked, &bad);
    if (r < 0) {
      failure_ = r;
      done_ = true;
      return r;
    }
    if (r == kNoMoreBlocks || r == kBlocksMissing) {
      done_ = true;
      if (r == kBlocksMissing) damaged_at_ = std::min(damaged_at_, produced_);
      break;
    }
    if (bad) damaged_at_ = std::min(damaged_at_, produced_);
    out.clear();
    codec::VectorSink sink(out);
    // A block that its stream decodes to another size than it declares
    // gives the bytes of its stream; one that cannot be decoded whole gives
    // those decoded in front of the fault, and the folder cannot be decoded
    // past it.
    const bool broken = decoder_->decode(in.data(), static_cast<uint32_t>(in.size()), unpacked, sink) < 0;
    if (broken || out.size() != unpacked) damaged_at_ = std::min(damaged_at_, produced_);
    const auto n = static_cast<uint32_t>(out.size());
    r = store_.append(out.data(), n);
    if (r < 0) {
      failure_ = r;
      done_ = true;
      return r;
    }
    produced_ += n;
    if (broken) {
      done_ = true;
      break;
    }
    ++blocks_decoded_;
  }
  return kOk;
}

int32_t Extractor::extract(size_t index, codec::Sink& out) {
  const Entry* ep = nullptr;
  int32_t r = archive_.listed_entry(index, &ep);
  if (r < 0) return r;
  const Entry& e = *ep;
  std::vector<Archive::Piece> chain = archive_.folder_chain(e);
  const bool same = !chain_.empty() && chain_.front().volume == chain.front().volume &&
                    chain_.front().folder == chain.front().folder;
  if (!same && (r = start_folder(chain)) < 0) return r;
  const uint64_t begin = e.rec.offset;
  const uint64_t end = begin + e.rec.size;
  r = decode_until(end);
  if (r < 0) return r;
  if (failure_ < 0 && produced_ < end) return failure_;
  const uint64_t avail = produced_ <= begin ? 0 : std::min<uint64_t>(produced_ - begin, e.rec.size);
  uint8_t buf[4096];
  for (uint64_t done = 0; done < avail;) {
    uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(sizeof buf, avail - done));
    uint32_t got = 0;
    r = store_.read_at(begin + done, buf, want, &got);
    if (r < 0) return r;
    if (got != want) return kOutsideObject;
    r = out.write(buf, got);
    if (r < 0) return r;
    done += got;
  }
  if (e.rec.size == 0) return kOk;
  if (avail == e.rec.size && damaged_at_ >= end) return kOk;
  return avail ? kEntryDamaged : kCorruptData;
}

// ----------------------------------------------------------------- rebuild

DosDateTime dos_datetime(int year, int month, int day, int hour, int minute, int second) {
  if (year < 1980 || year > 2107 || month < 1 || month > 12 || day < 1 || day > 31) {
    year = 1980;
    month = 1;
    day = 1;
  }
  hour = std::clamp(hour, 0, 23);
  minute = std::clamp(minute, 0, 59);
  second = std::clamp(second, 0, 59);
  DosDateTime d;
  d.date = static_cast<uint16_t>((year - 1980) << 9 | month << 5 | day);
  d.time = static_cast<uint16_t>(hour << 11 | minute << 5 | second / 2);
  return d;
}

namespace {

struct Written {
  std::string name;
  uint32_t size;
  uint32_t offset;
  DosDateTime when;
};

class StagingSink final : public codec::Sink {
 public:
  explicit StagingSink(Staging& s) : s_(s) {}
  int32_t write(const uint8_t* buf, uint32_t n) override {
    int32_t r = s_.append(buf, n);
    if (r >= 0) count_ += n;
    return r;
  }
  uint64_t count() const { return count_; }

 private:
  Staging& s_;
  uint64_t count_ = 0;
};

// Copies a whole source into the staging area.
int32_t stage_source(Source& src, StagingSink& sink) {
  uint8_t buf[4096];
  for (uint64_t off = 0;;) {
    uint32_t got = 0;
    int32_t r = src.read_at(off, buf, sizeof buf, &got);
    if (r < 0) return r;
    if (got > sizeof buf) return kOutsideObject;
    if (got) {
      r = sink.write(buf, got);
      if (r < 0) return r;
    }
    off += got;
    if (got < sizeof buf) return kOk;
  }
}

// A source over a range of the staging area.
class StagedPiece final : public codec::Source {
 public:
  StagedPiece(Staging& s, uint64_t at, uint64_t n) : s_(s), at_(at), left_(n) {}
  int32_t read(uint8_t* buf, uint32_t size, uint32_t* got) override {
    *got = 0;
    uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(size, left_));
    if (want == 0) return kEndOfData;
    int32_t r = s_.read_at(at_, buf, want, got);
    if (r < 0) return r;
    if (*got > want) *got = want;
    at_ += *got;
    left_ -= *got;
    return *got < size ? kEndOfData : kOk;
  }

 private:
  Staging& s_;
  uint64_t at_;
  uint64_t left_;
};

// A name that a file record may hold: cabinet readers take 1 to 255 bytes.
bool writable_name(const std::string& name) { return !name.empty() && name.size() <= kMaxWrittenName; }

}  // namespace

int32_t rebuild(const Archive& archive, EntryReader& ex, const ChangeFn& changes, std::vector<NewEntry>& added,
                DosDateTime now, Staging& staging, Dest& dest) {
  if (archive.is_set()) return kRefused;
  const auto& entries = archive.entries();
  // Every name that goes into the cabinet is checked before anything is
  // staged or written: one that cabinet readers refuse fails the rebuild.
  std::vector<Change> plan(entries.size());
  for (size_t k = 0; k < entries.size(); ++k) {
    if (changes) plan[k] = changes(k + 1);
    if (plan[k].kind != Change::kDelete && !writable_name(entries[k].rec.name)) return kFormatError;
  }
  for (const NewEntry& n : added)
    if (!writable_name(n.name)) return kFormatError;
  std::vector<Written> files;
  StagingSink sink(staging);
  auto add = [&](std::string name, uint64_t before, DosDateTime when) -> int32_t {
    const uint64_t size = sink.count() - before;
    if (size > UINT32_MAX || before > UINT32_MAX || files.size() >= 0xFFFF)
      return kCorruptData;
    files.push_back({std::move(name), static_cast<uint32_t>(size), static_cast<uint32_t>(before), when});
    return kOk;
  };
  for (size_t k = 0; k < entries.size(); ++k) {
    Change& c = plan[k];
    if (c.kind == Change::kDelete) continue;
    const uint64_t before = sink.count();
    int32_t r;
    DosDateTime when{entries[k].rec.date, entries[k].rec.time};
    if (c.kind == Change::kReplace && c.replacement) {
      r = stage_source(*c.replacement, sink);
      when = now;
    } else {
      r = ex.extract(k, sink);
      // An entry that is not there whole is not silently dropped or cut.
      if (r == kEntryDamaged) r = kCorruptData;
      if (r >= 0 && sink.count() - before != entries[k].rec.size) r = kCorruptData;
    }
    if (r < 0) return r;
    if ((r = add(entries[k].rec.name, before, when)) < 0) return r;
  }
  for (NewEntry& n : added) {
    if (!n.data) return kBadArgument;
    const uint64_t before = sink.count();
    int32_t r = stage_source(*n.data, sink);
    if (r < 0) return r;
    if ((r = add(n.name, before, now)) < 0) return r;
  }

  const uint64_t total = staging.size();
  const uint64_t block_count = total == 0 ? 1 : (total + kMaxBlockOutput - 1) / kMaxBlockOutput;
  if (block_count > 0xFFFF) return kCorruptData;
  uint64_t first_block = kHeaderSize + kFolderRecordSize;
  for (const Written& w : files) first_block += kFileRecordSize + w.name.size() + 1;

  // File records after the header and the one folder record.
  uint64_t pos = kHeaderSize + kFolderRecordSize;
  int32_t r;
  for (const Written& w : files) {
    std::vector<uint8_t> rec(kFileRecordSize + w.name.size() + 1, 0);
    store_le32(rec.data(), w.size);
    store_le32(rec.data() + 4, w.offset);
    store_le16(rec.data() + 8, 0);
    store_le16(rec.data() + 10, w.when.date);
    store_le16(rec.data() + 12, w.when.time);
    store_le16(rec.data() + 14, 0x20);
    std::memcpy(rec.data() + kFileRecordSize, w.name.data(), w.name.size());
    if ((r = dest.write_at(pos, rec.data(), static_cast<uint32_t>(rec.size()))) < 0) return r;
    pos += rec.size();
  }

  // Blocks: each piece a raw deflate stream of its own behind "CK".
  std::vector<uint8_t> packed;
  for (uint64_t b = 0; b < block_count; ++b) {
    const uint64_t at = b * kMaxBlockOutput;
    const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(kMaxBlockOutput, total - at));
    packed.assign({'C', 'K'});
    codec::VectorSink ps(packed);
    StagedPiece src(staging, at, piece);
    deflate::PackOptions opt;
    opt.window_bits = -15;
    deflate::PackResult pr = deflate::pack(src, piece, ps, opt);
    if (pr.rc < 0) return kCorruptData;
    if (packed.size() > 0xFFFF) return kCorruptData;
    uint8_t bh[kBlockHeaderSize];
    const auto csize = static_cast<uint16_t>(packed.size());
    store_le32(bh, block_checksum(packed.data(), csize, static_cast<uint16_t>(piece)));
    store_le16(bh + 4, csize);
    store_le16(bh + 6, static_cast<uint16_t>(piece));
    if ((r = dest.write_at(pos, bh, sizeof bh)) < 0) return r;
    if ((r = dest.write_at(pos + sizeof bh, packed.data(), csize)) < 0) return r;
    pos += sizeof bh + csize;
  }
  if (pos > UINT32_MAX) return kCorruptData;

  uint8_t head[kHeaderSize + kFolderRecordSize] = {};
  std::memcpy(head, kSignature, 4);
  store_le32(head + 8, static_cast<uint32_t>(pos));
  store_le32(head + 16, kHeaderSize + kFolderRecordSize);
  store_le16(head + 24, kVersion);
  store_le16(head + 26, 1);
  store_le16(head + 28, static_cast<uint16_t>(files.size()));
  store_le32(head + 36, static_cast<uint32_t>(first_block));
  store_le16(head + 40, static_cast<uint16_t>(block_count));
  store_le16(head + 42, kMszip);
  if ((r = dest.write_at(0, head, sizeof head)) < 0) return r;
  return dest.set_size(pos);
}

}  // namespace vx::cab
