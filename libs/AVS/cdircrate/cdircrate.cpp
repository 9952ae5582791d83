// cdircrate: the MiniArchiver plug-in for ZIP archives.
//
// The entry table, the decoders and the rebuild are the ZIP core
// (vx/zip_archive.h); this file binds them to the kernel: the parent stream
// is read through IO::SeekRead, entries are decoded into temporary-file
// streams (or, for a requester that reads them in order, as they are read),
// passwords come from the requester's answer to
// MSG_PASSWORD_WANTED, and Rebuild reads the engine's change list.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "framework/miniarchiver.h"
#include "vxm/crate.h"
#include "vx/crc32.h"
#include "vx/io_codec.h"
#include "vx/reader_producer.h"
#include "vx/zip_archive.h"
#include "vx/zipcrypto.h"

namespace {

using namespace vx;
namespace zip = vx::zip;

// The core's own success results are handed on as they are.
static_assert(zip::kDamaged == archiver::RC_ARCHIVE_DAMAGED);
static_assert(zip::kEntryDamaged == archiver::RC_ENTRY_DAMAGED);
static_assert(zip::kEntryCut == archiver::RC_ENTRY_OVER_BUDGET);

// ---------------------------------------------------------------- adapters

// Random access to a kernel stream.
using IoReader = codec::IoSource;

// A kernel stream written from the start; rewinding empties it.
class IoOutput final : public zip::Output {
 public:
  explicit IoOutput(hOBJ io) : sink_(io) {}
  int32_t write(const uint8_t* buf, uint32_t n) override { return sink_.write(buf, n); }
  int32_t rewind() override { return sink_.rewind(); }

 private:
  codec::IoSink sink_;
};

// The rebuilt archive, appended to the destination stream.
class IoWriter final : public zip::Writer {
 public:
  IoWriter(hOBJ io, uint64_t start) : sink_(io, start) {}
  int32_t write(const uint8_t* buf, uint32_t n) override { return sink_.write(buf, n); }
  uint64_t position() const override { return sink_.position(); }

 private:
  codec::IoSink sink_;
};

// The engine's change list seen through the core's interface.
class KernelChanges final : public zip::ChangeList {
 public:
  explicit KernelChanges(hOBJ list) : list_(list) {}
  rc_t load_added() {
    uint32_t cookie = 0;
    rc_t r = changelist::First(list_, &cookie);
    while (r == RC_OK) {
      hOBJ stream = nullptr;
      r = changelist::GetAdded(list_, &stream, cookie);
      if (failed(r)) break;
      if (!stream) return RC_OPEN_FAILED;
      // Any name that the format's 16-bit length can hold, and its terminator.
      std::vector<char> name(zip::kMaxName + 2, '\0');
      uint32_t got = 0;
      rc_t n = GetStringProperty(stream, &got, PROP_NAME, name.data(), static_cast<uint32_t>(name.size()), CP_ANSI);
      if (failed(n)) return n;
      auto c = std::make_unique<zip::NewContent>();
      c->name.assign(name.data(), strnlen(name.data(), name.size() - 1));
      c->data = std::make_unique<IoReader>(stream);
      added_.push_back(std::move(c));
      r = changelist::Next(list_, &cookie);
    }
    // The end of the list (or a list without added entries) is success.
    return r == RC_END_OF_LIST || r == RC_OPEN_FAILED || r == RC_OK ? RC_OK : r;
  }
  bool deleted(uint64_t id) override { return vxm::listed_change(list_, id).deleted; }
  // Asked only of an entry that is not deleted.
  zip::RandomReader* replacement(uint64_t id) override {
    hOBJ stream = vxm::listed_change(list_, id).replacement;
    if (!stream) return nullptr;
    readers_.push_back(std::make_unique<IoReader>(stream));
    return readers_.back().get();
  }
  size_t added_count() override { return added_.size(); }
  zip::NewContent* added(size_t i) override { return i < added_.size() ? added_[i].get() : nullptr; }

 private:
  hOBJ list_;
  std::vector<std::unique_ptr<zip::RandomReader>> readers_;
  std::vector<std::unique_ptr<zip::NewContent>> added_;
};

// ------------------------------------------------------------ object data

struct State {
  hOBJ parent = nullptr;
  uint64_t base = 0;
  std::unique_ptr<IoReader> reader;
  // What the archive reads through: the reader, cached while the directory
  // is scanned and passed straight through afterwards.
  std::unique_ptr<codec::CachedSource> cached;
  zip::Archive archive;
  uint64_t current = archiver::ENTRY_NONE;
  bool opened = false;  // an entry was handed out: the table stays as it is
};

struct Data {
  State* st;
  uint32_t open_mode;        // PROP_OPEN_MODE
  uint32_t access_mode;      // PROP_ACCESS_MODE
  uint32_t io_flags;         // PROP_IO_FLAGS: 1183, or 1 for a damaged archive
  uint32_t damaged;          // PROP_ARCHIVE_DAMAGED
  uint32_t io_tag;           // PROP_IO_TAG
  uint32_t open_volume_set;  // PROP_OPEN_VOLUME_SET, kept
  uint16_t field_20301002;
  uint8_t io_flag_1004;  // PROP_IO_FLAG_1004
};

Data* data_of(hOBJ h) { return static_cast<Data*>(h->data); }

// The clock of the rebuild for the date of written entries.
vxm::RebuildClock g_clock;

zip::DosDateTime rebuild_time() { return g_clock.read_as({.year = 1990}, &zip::dos_datetime); }

rc_t progress_to(hOBJ target, hOBJ ctx) {
  if (!target) return RC_OK;
  return SendMessage(target, MSG_CLASS_PROGRESS, MSG_PROGRESS_TICK, ctx, nullptr, nullptr);
}

// What zip::Archive::detect_behind looks through: the last kEndSearch
// bytes, a comment and an end record.  It needs an end record's signature
// there with the whole record behind it.
using zip::kEndRecord;
constexpr uint32_t kEndWindow = zip::kEndSearch;
// Bytes read at the stream's start in the first round, and at a time where
// the second round looks for that signature.
constexpr uint32_t kHead = 4096;
constexpr uint32_t kPiece = 8192;

// Whether an end record's signature starts among the `n` bytes at `p`.
bool end_signature_in(const uint8_t* p, size_t n) {
  static constexpr uint8_t kSignature[4] = {'P', 'K', 5, 6};
  const uint8_t* const stop = p + n;
  while ((p = static_cast<const uint8_t*>(std::memchr(p, 'P', static_cast<size_t>(stop - p)))) && stop - p >= 4) {
    if (std::memcmp(p, kSignature, 4) == 0) return true;
    ++p;
  }
  return false;
}

// Whether a stream of `size` bytes, all of them at `p`, has the signature of
// a whole end record in them.
bool whole_stream_holds_end_signature(const uint8_t* p, size_t size) {
  return size >= kEndRecord && end_signature_in(p, size - kEndRecord + 4);
}

// Whether the last bytes that detect_behind looks through hold the
// signature of a whole end record.  Most streams offered in the second round
// hold none: they are looked through once, a piece at a time, with nothing
// allocated.
bool tail_holds_end_signature(IoReader& in) {
  constexpr uint32_t kCarry = 3;  // the bytes of a signature cut by the end of a piece
  uint64_t size = 0;
  if (in.size(&size) < 0 || size < kEndRecord) return false;
  const uint64_t end = size - kEndRecord + 4;  // past the signature of the last whole record
  uint8_t buf[kCarry + kPiece];
  uint32_t carried = 0;
  for (uint64_t at = size - std::min<uint64_t>(size, kEndWindow); at < end;) {
    const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(kPiece, end - at));
    uint32_t got = 0;
    if (in.read_at(at, buf + carried, want, &got) < 0 || got != want) return false;
    if (end_signature_in(buf, carried + got)) return true;
    at += got;
    const uint32_t keep = std::min<uint32_t>(kCarry, carried + got);
    std::memmove(buf, buf + carried + got - keep, keep);
    carried = keep;
  }
  return false;
}

// ------------------------------------------------------------------ hooks

// A ZIP at the stream's start; when no reader takes the stream there, one
// found behind other bytes by its end record.  The first round reads the
// first piece, which of a short stream is all of it: where it holds no end
// record's signature, no ZIP lies behind other bytes either, and the hook
// is not asked again.
rc_t detect_hook(hOBJ candidate) {
  IoReader in(candidate);
  if (GetDwordProperty(candidate, PROP_DETECT_ROUND) == DETECT_ELSEWHERE)
    return tail_holds_end_signature(in) && zip::Archive::detect_behind(in) ? RC_OK : RC_NOT_THIS_FORMAT;
  uint8_t first[kHead];
  uint32_t got = 0;
  if (in.read_at(0, first, kHead, &got) < 0) return RC_NOT_THIS_FORMAT;
  // Fewer bytes than asked for: the stream ends there (vx/codecio.h).
  zip::MemoryReader start(first, got);
  if (zip::Archive::detect(start)) return RC_OK;
  return got < kHead && !whole_stream_holds_end_signature(first, got) ? RC_DETECT_NOWHERE : RC_NOT_THIS_FORMAT;
}

rc_t close_hook(hOBJ h) { return vxm::delete_state<Data>(h); }

rc_t init_hook(hOBJ h) {
  Data* d = data_of(h);
  std::memset(d, 0, sizeof *d);
  d->io_flags = 1183;
  hOBJ parent = vxm::reader_io(h, d);
  if (!parent) return RC_HELPER_FAILED;
  State* st = new (std::nothrow) State;
  if (!st) return RC_NO_MEMORY;
  st->parent = parent;
  // Inside a window onto a larger file the stored offsets count from the
  // start of that file.
  if (GetDwordProperty(parent, PROP_OBJECT_PID) == PID_SLICER) st->base = GetQwordProperty(parent, PROP_RANGE_OFFSET);
  st->reader = std::make_unique<IoReader>(parent);
  st->cached = std::make_unique<codec::CachedSource>(*st->reader);
  rc_t r = st->archive.scan(*st->cached, st->base, [&] { return progress_to(parent, h); });
  st->cached->set_enabled(false);
  if (failed(r)) {
    if (r == RC_UNSUPPORTED) vxm::PluginTrace(h, TRACE_WARNING, "cdircrate\tZIP64 is not read");
    delete st;
    return r;
  }
  d->st = st;
  if (st->archive.damaged()) {
    d->damaged = 1;
    d->io_flags = 1;
    return archiver::RC_ARCHIVE_DAMAGED;
  }
  return RC_OK;
}

// ---------------------------------------------------------------- methods

rc_t m_reset(hOBJ h) {
  if (State* st = data_of(h)->st) st->current = archiver::ENTRY_NONE;
  return RC_OK;
}

rc_t m_next(hOBJ h, uint64_t* out, uint64_t prev) {
  State* st = data_of(h)->st;
  uint64_t n = st ? st->archive.entries().size() : 0;
  if (out) *out = prev + 1;
  return prev < n ? RC_OK : RC_END_OF_LIST;
}

// CRC-32 of a whole stream, read in 4096-byte blocks.
rc_t stream_crc(hOBJ io, uint32_t* crc) {
  uint8_t buf[4096];
  uint32_t c = 0xFFFFFFFFu;
  for (uint64_t off = 0;;) {
    uint32_t got = 0;
    rc_t r = io::SeekRead(io, &got, off, buf, sizeof buf);
    if (failed(r)) return r;
    if (got == 0) break;
    c = vx::crc::crc32_update_raw(c, buf, std::min<uint32_t>(got, sizeof buf));
    off += got;
    if (r == RC_END_OF_DATA) break;
  }
  *crc = ~c;
  return RC_OK;
}

// Entries of the older methods (shrink, reduce, implode) are handed out as a
// codec-backed stream that decodes on demand: overseer over the codec, which
// reads a window onto the entry's bytes (lockview for encrypted entries).
// RC_HELPER_FAILED when those plug-ins are not there; the caller then
// decodes the entry itself.
//
// The overseer checks the decoded data against the entry's size and CRC-32:
// a damaged entry's stream ends with RC_CORRUPT_DATA.  An encrypted entry is
// decoded whole at once to test the password; when no password gives the
// right bytes, the output of the first one that passed the check byte is
// handed out as damaged (RC_ENTRY_DAMAGED).
rc_t open_via_overseer(hOBJ h, State* st, const zip::Entry& e, hOBJ requester, hOBJ* out) {
  uint32_t pid = e.h.method == 1 ? PID_REGROW : e.h.method == 6 ? PID_EXPLODE : PID_FOLLOWSET;
  const bool enc = e.encrypted();
  if (enc && e.csize < 13) return RC_CORRUPT_DATA;  // not even the encryption header and one byte
  hOBJ holder = nullptr;
  hOBJ damaged = nullptr;  // the stream of the first password that passed the check byte
  std::vector<std::string> tried;
  rc_t result = RC_NO_PASSWORD;
  for (bool first = true;; first = false) {
    std::string pw;
    if (enc) {
      if (!holder && failed(CreateReadyChild(h, &holder, IID_STRING))) break;
      // Each distinct password is tried once: an empty, repeated or missing
      // one ends the attempt.
      if (failed(archiver::ask_password(requester, holder, &pw, true)) ||
          std::find(tried.begin(), tried.end(), pw) != tried.end())
        break;
    }
    hOBJ ov = nullptr, codec = nullptr, win = nullptr, seq = nullptr;
    rc_t r = CreateChild(h, &ov, IID_IO, PID_OVERSEER);
    if (succeeded(r)) r = CreateChild(ov, &codec, IID_TRANSFORMER, pid);
    if (succeeded(r)) r = CreateChild(codec, &win, IID_IO, enc ? PID_LOCKVIEW : PID_SLICER);
    if (failed(r)) {
      if (ov) CloseObject(ov);
      result = first ? RC_HELPER_FAILED : r;
      break;
    }
    if (pid == PID_EXPLODE) SetDwordProperty(codec, PROP_CODEC_PARAM, e.h.flags);
    if (pid == PID_FOLLOWSET) SetDwordProperty(codec, PROP_CODEC_PARAM, e.h.method);
    SetObjectProperty(win, PROP_RANGE_BASE, st->parent);
    SetQwordProperty(win, PROP_RANGE_OFFSET, e.data_offset);
    SetQwordProperty(win, PROP_RANGE_SIZE, e.csize);
    if (enc) {
      SetDwordProperty(win, PROP_LOCK_CRC, e.h.crc);
      SetProperty(win, nullptr, PROP_LOCK_DATE, &e.h.date, 2);
      SetProperty(win, nullptr, PROP_LOCK_TIME, &e.h.time, 2);
      SetProperty(win, nullptr, PROP_LOCK_FLAGS, &e.h.flags, 2);
      SetProperty(win, nullptr, PROP_LOCK_PASSWORD, pw.c_str(), static_cast<uint32_t>(pw.size() + 1));
    }
    r = CompleteChild(win);
    if (failed(r)) {
      CloseObject(ov);
      result = RC_UNSUPPORTED;
      break;
    }
    if (enc && GetDwordProperty(win, PROP_LOCK_BAD_PASSWORD) != 0) {
      CloseObject(ov);
      tried.push_back(pw);
      vx::zipcrypto::secure_wipe(pw.data(), pw.size());
      continue;
    }
    SetQwordProperty(codec, PROP_AMOUNT, e.h.usize);
    r = CreateReadyChild(win, &seq, IID_SEQIO);
    if (failed(r)) {
      CloseObject(ov);
      result = first ? RC_HELPER_FAILED : r;
      break;
    }
    SetObjectProperty(codec, PROP_SOURCE, seq);
    SetObjectProperty(ov, PROP_OVERSEER_DECODER, codec);
    SetQwordProperty(ov, PROP_OVERSEER_CHECK_SIZE, e.h.usize);
    SetDwordProperty(ov, PROP_OVERSEER_CHECK_CRC, e.h.crc);
    SetDwordProperty(ov, PROP_ACCESS_MODE, 3);
    r = CompleteChild(ov);
    if (failed(r)) {
      result = r;  // the kernel closed it
      break;
    }
    if (enc) {
      uint32_t crc = 0;
      r = stream_crc(ov, &crc);
      if (failed(r) || crc != e.h.crc) {
        // The overseer keeps a damaged output readable; a failure of another
        // kind leaves nothing worth handing out.
        if (!damaged && r == RC_CORRUPT_DATA) damaged = ov;
        else CloseObject(ov);
        tried.push_back(pw);
        vx::zipcrypto::secure_wipe(pw.data(), pw.size());
        continue;
      }
    }
    vx::zipcrypto::secure_wipe(pw.data(), pw.size());
    *out = ov;
    result = RC_OK;
    break;
  }
  if (damaged && result == RC_NO_PASSWORD) {
    *out = damaged;
    result = archiver::RC_ENTRY_DAMAGED;
  } else if (damaged) {
    CloseObject(damaged);
  }
  for (auto& t : tried) vx::zipcrypto::secure_wipe(t.data(), t.size());
  if (holder) CloseObject(holder);
  return result;
}

// A damaged entry marks the archive damaged.
void mark_damaged(hOBJ h) { data_of(h)->damaged = 1; }

// A plain stored or deflated entry for a requester that reads it in order:
// decoded as it is read, into the reader's buffers (a produced stream).  Its
// damage is found at its end, which then answers RC_CORRUPT_DATA and marks
// the archive damaged.
rc_t open_produced(hOBJ h, State* st, const zip::Entry& e, hOBJ* out) {
  using Producer = vx::ReaderProducer<zip::EntryReader>;
  Producer* p = Producer::make(h, &mark_damaged, *st->reader, e);
  if (!p) return RC_NO_MEMORY;
  return vxm::open_produced(h, p, out);
}

rc_t m_create_entry_io(hOBJ h, hOBJ* out, uint64_t id, hOBJ requester) {
  if (!out) return RC_BAD_ARGUMENT;
  *out = nullptr;
  State* st = data_of(h)->st;
  if (!st || id == 0 || id > st->archive.entries().size()) return RC_OPEN_FAILED;
  const zip::Entry& e = st->archive.entries()[id - 1];
  st->opened = true;
  if (e.h.method == 99) return RC_NO_PASSWORD;
  // One whose bytes disagree with its headers is decoded here, where that is
  // weighed.
  if (e.h.method >= 1 && e.h.method <= 6 && !e.damaged && !e.disagrees) {
    rc_t r = open_via_overseer(h, st, e, requester, out);
    if (r == archiver::RC_ENTRY_DAMAGED) mark_damaged(h);
    if (r != RC_HELPER_FAILED) return r;
  }
  // An entry of size 0 with packed data is staged, for one that reads in
  // order too: its whole check (that its stream ends there) comes before
  // any byte, and a reader that stops at the size reads none.
  const bool checked_unread = e.h.usize == 0 && e.csize != 0;
  if (zip::EntryReader::takes(e) && !checked_unread && archiver::reads_in_order(requester))
    return open_produced(h, st, e, out);
  hOBJ tmp = nullptr;
  rc_t r = vxm::open_temp_io(h, &tmp);
  if (failed(r)) return r;
  hOBJ holder = nullptr;
  // The direct path (stored, deflate, Deflate64) takes only the answer 1.
  const bool accept_zero = !(e.h.method == 0 || e.h.method == 8 || e.h.method == 9);
  zip::PasswordFn ask = [&](std::string* pw) -> int32_t {
    if (!holder && failed(CreateReadyChild(h, &holder, IID_STRING))) return RC_NO_PASSWORD;
    return archiver::ask_password(requester, holder, pw, accept_zero);
  };
  IoOutput o(tmp);
  // What is staged for the entry is bounded by what the requester takes of
  // it: a stream that goes on past the entry's size is written up to there.
  r = st->archive.extract(
      id, o, ask, [&] { return progress_to(st->parent, h); }, archiver::entry_budget(requester));
  if (holder) CloseObject(holder);
  if (succeeded(r)) {
    rc_t f = io::Flush(tmp);
    if (failed(f)) r = f;
  }
  if (failed(r)) {
    CloseObject(tmp);
    return r;
  }
  *out = tmp;
  // A damaged entry is handed out all the same, so that what could be
  // decoded is scanned; so is one cut at the requester's budget, which is
  // damaged where it gave more than its size.
  if (r == zip::kEntryDamaged || (r == zip::kEntryCut && st->archive.damaged())) mark_damaged(h);
  return r;
}

rc_t m_set_current(hOBJ, uint64_t) { return RC_NO_METHOD; }

rc_t m_rebuild(hOBJ h, hOBJ changes, hOBJ destination) {
  State* st = data_of(h)->st;
  if (!st || !changes || !destination) return RC_BAD_ARGUMENT;
  KernelChanges ch(changes);
  rc_t r = ch.load_added();
  if (failed(r)) return r;
  uint64_t start = 0;
  r = io::GetSize(destination, &start, 0);
  if (failed(r)) return r;
  IoWriter w(destination, start);
  r = zip::rebuild(st->archive, *st->reader, st->base, ch, w, rebuild_time());
  if (failed(r)) return r;
  return io::Flush(destination);
}

// ------------------------------------------------------------- properties

const zip::Entry* current_entry(hOBJ h) {
  State* st = data_of(h)->st;
  if (!st || st->current >= st->archive.entries().size()) return nullptr;
  return &st->archive.entries()[st->current];
}

rc_t fingerprint(hOBJ h, uint64_t* out) {
  State* st = data_of(h)->st;
  if (!st) return RC_NOT_READY;
  hOBJ md5 = nullptr;
  rc_t r = CreateReadyChild(h, &md5, IID_HASH, PID_DIGESTER);
  if (failed(r)) return r;
  hash::Reset(md5);
  uint64_t n = 0;
  for (const zip::Entry& e : st->archive.entries()) {
    if ((n++ & 31) == 0) {
      r = progress_to(st->parent, h);
      if (failed(r)) break;
    }
    uint8_t rec[30];
    e.h.serialize(rec);
    hash::Update(md5, rec, 30);
    uint8_t block[32] = {};
    uint32_t got = 0;
    uint32_t first = e.csize < 16 ? e.csize : 16;
    if (first) {
      r = st->reader->read_at(e.data_offset, block, first, &got);
      if (failed(r)) break;
    }
    if (e.csize > 16) {
      r = st->reader->read_at(e.data_offset + e.csize - 16, block + 16, 16, &got);
      if (failed(r)) break;
    }
    r = hash::Update(md5, block, 32);
    if (failed(r)) break;
  }
  uint8_t digest[16] = {};
  if (succeeded(r)) r = hash::GetHash(md5, digest, 16);
  CloseObject(md5);
  if (failed(r)) return r;
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(digest[i] ^ digest[i + 8]) << (8 * i);
  *out = v;
  return RC_OK;
}

// One property read: the entry it refers to is the current one.
struct Read {
  using Entry = zip::Entry;
  hOBJ h;
  explicit Read(hOBJ object) : h(object) {}
  rc_t begin() { return RC_OK; }
  rc_t entry(const Entry** e) {
    *e = current_entry(h);
    return *e ? RC_OK : RC_END_OF_LIST;
  }
};
using Row = vxm::CrateRow<Read>;
using vxm::PropReply;

// The buffer a size query of a name asks for.
constexpr uint32_t kNameBufferSize = 512;

rc_t get_fingerprint(Read& r, const PropReply& out) {
  uint64_t v = 0;
  rc_t x = fingerprint(r.h, &v);
  if (failed(x)) return out.fail(x);
  return out.u64(v);
}
// The current entry's id, 0 for none.
rc_t get_current(Read& r, const PropReply& out) {
  State* st = data_of(r.h)->st;
  return out.u64(st ? st->current + 1 : 0);
}
rc_t get_name(Read&, const zip::Entry& e, const PropReply& out) { return out.text(e.name); }
rc_t get_size(Read&, const zip::Entry& e, const PropReply& out) { return out.u64(e.h.usize); }
rc_t get_flag_1000(Read&, const zip::Entry&, const PropReply& out) { return out.u32(0); }
rc_t get_packed(Read&, const zip::Entry& e, const PropReply& out) { return out.u32(e.csize); }
rc_t get_method(Read&, const zip::Entry& e, const PropReply& out) { return out.u32(e.h.method); }
// The entry's content (framework/ids.h): the data of a stored entry that is
// not encrypted; a compressed entry's packed bytes are only its claim.
rc_t get_range(Read&, const zip::Entry& e, const PropReply& out) {
  if (e.h.method != 0 || e.encrypted()) return out.fail(RC_PROP_UNAVAILABLE);
  return vxm::packed_range(out, e.data_offset, e.data_offset + e.csize);
}
rc_t get_encrypted(Read&, const zip::Entry& e, const PropReply& out) { return out.u32(e.encrypted() ? 1 : 0); }
// The first 12 bytes of the entry's data (fewer for a shorter entry) and
// the CRC in the last four.
rc_t get_head(Read& r, const zip::Entry& e, const PropReply& out) {
  uint8_t head[16] = {};
  uint32_t got = 0;
  rc_t x = data_of(r.h)->st->reader->read_at(e.data_offset, head, e.csize < 12 ? e.csize : 12, &got);
  if (failed(x)) return out.fail(x);
  for (int i = 0; i < 4; ++i) head[12 + i] = static_cast<uint8_t>(e.h.crc >> (8 * i));
  return out.value(head, 16);
}

// PROP_MEMBER_SPANS: the content of the members of the archive that this
// one lies behind, whose entries there are left out (zip::Archive::leave_out):
// that member's reading reads them.  Taken before any entry is opened.
rc_t set_member_spans(hOBJ h, uint32_t* out_size, uint32_t id, const void* buffer, uint32_t size) {
  put_size(out_size, 0);
  if (id != PROP_MEMBER_SPANS) return RC_PROP_UNKNOWN;
  constexpr uint32_t kPair = 2 * sizeof(uint64_t);
  const PropRequest request = classify_prop_request(buffer, size);
  if (request == PropRequest::SizeQuery) return RC_OK;  // any number of pairs
  if (request == PropRequest::Bad || size % kPair != 0) return RC_BAD_ARGUMENT;
  State* st = data_of(h)->st;
  if (!st) return RC_NOT_READY;
  if (st->opened) return RC_PROP_LOCKED;
  std::vector<zip::Archive::ContentSpan> spans;
  spans.reserve(size / kPair);
  const auto* p = static_cast<const uint8_t*>(buffer);
  for (uint32_t at = 0; at < size; at += kPair) {
    uint64_t from = 0, length = 0;
    std::memcpy(&from, p + at, 8);
    std::memcpy(&length, p + at + 8, 8);
    if (length && from <= UINT64_MAX - length) spans.push_back({from, from + length});
  }
  st->archive.leave_out(std::move(spans));
  put_size(out_size, size);
  return RC_OK;
}

rc_t prop_set(hOBJ h, uint32_t* out_size, uint32_t id, const void* buffer, uint32_t size) {
  if (id != PROP_CURRENT_ENTRY) {
    put_size(out_size, 0);
    return RC_PROP_READ_ONLY;
  }
  uint64_t v = 0;
  rc_t r = vxm::prop_set_value(out_size, buffer, size, &v, 8);
  if (failed(r) || !buffer) return r;
  if (State* st = data_of(h)->st) st->current = v - 1;  // 0 selects none
  return r;
}

// The rows after the reader head, in the registration row's order.
const std::array kRows{
    Row::field(PROP_OPEN_VOLUME_SET, offsetof(Data, open_volume_set), 4),
    Row::field(PROP_ACCESS_MODE, offsetof(Data, access_mode), 4),
    Row::field(PROP_OPEN_MODE, offsetof(Data, open_mode), 4),
    Row::field(0x20301002, offsetof(Data, field_20301002), 2),
    Row::field(PROP_IO_FLAG_1004, offsetof(Data, io_flag_1004), 1, PM_READ),
    Row::field(PROP_IO_FLAGS, offsetof(Data, io_flags), 4, PM_READ),
    Row::field(PROP_IO_TAG, offsetof(Data, io_tag), 4, PM_READ),
    Row::field(PROP_ARCHIVE_DAMAGED, offsetof(Data, damaged), 4, PM_READ),
    Row::entry_read(PROP_NAME, kNameBufferSize, &get_name),
    Row::entry_read(PROP_FULL_NAME, kNameBufferSize, &get_name),
    Row::entry_read(PROP_PATH, kNameBufferSize, &get_name),
    Row::entry_read(PROP_FLAG_1000, 4, &get_flag_1000),
    Row::entry_read(PROP_SIZE, 8, &get_size),
    Row::entry_read(PROP_ENTRY_PACKED_SIZE, 4, &get_packed),
    Row::entry_read(PROP_ENTRY_METHOD, 4, &get_method),
    Row::entry_read(PROP_ENTRY_ENCRYPTED, 4, &get_encrypted),
    Row::entry_read(PROP_ENTRY_HEAD, 16, &get_head),
    Row::entry_read(PROP_ENTRY_PACKED_RANGE, 16, &get_range),
    Row::written(PROP_MEMBER_SPANS, &set_member_spans),
    Row::read(PROP_CURRENT_ENTRY, 8, &get_current, &prop_set),
    Row::read(PROP_ARCHIVE_FINGERPRINT, 8, &get_fingerprint),
};

const char kDescription[] = "ZIP";

// The registration row fixes the data size at 1672 bytes.
constexpr vxm::CrateRegistration kRegistration{
    .pid = PID_CDIRCRATE, .version = 1, .vid = 82, .data_size = vxm::fixed_data_size<Data, 1672>()};

// The clock is resolved before the registration, and its failure traced.
rc_t register_cdircrate(hOBJ root) {
  rc_t r = g_clock.resolve(root, PID_CDIRCRATE);
  if (failed(r)) {
    vxm::PluginTrace(root, TRACE_ERROR, "cannot resolve import table for %s", "cdircrate");
    return r;
  }
  static const HookTable hooks{.detect = &detect_hook, .init = &init_hook, .close = &close_hook};
  using Methods = vxm::crate_methods<&m_reset, &m_next, &m_create_entry_io, &m_set_current, &m_rebuild>;
  static const auto props = vxm::crate_rows<kRows>(vxm::crate_head_rows(kDescription, 512, CP_ANSI));
  return vxm::register_crate(root, kRegistration, &hooks, Methods::table(), props);
}

}  // namespace

VXM_COMMON_ENTRY(register_cdircrate, "MiniArchiver")
