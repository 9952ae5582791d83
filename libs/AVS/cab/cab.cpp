// cab: the MiniArchiver plug-in for cabinets and cabinet sets.
//
// The record parser, the sets, the folder decoding and the rebuild are the
// cabinet core (vx/cab_format.h); this file binds them to the kernel: the
// parent stream is read through IO::SeekRead, set members are opened through
// a file enumerator by plain names only and read-only, LZX folders are
// decoded by the kernel's LZX decoder object, decoded folders are kept in a
// temporary file, entries are handed out as temporary-file streams and
// Rebuild reads the engine's change list.
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "framework/miniarchiver.h"
#include "vx/cab_format.h"
#include "vx/io_codec.h"
#include "vxm/crate.h"

namespace {

using namespace vx;
namespace cab = vx::cab;

static_assert(cab::kEntryDamaged == archiver::RC_ENTRY_DAMAGED);

// LZX's per-block input size, set before each Transformer::Process.
constexpr uint32_t PROP_LZX_BLOCK_INPUT = 0x30402001;
// Whether to look for earlier members of a set (read, write).
constexpr uint32_t PROP_WALK_BACK = 0x20601013;
constexpr uint32_t PROP_CRATE_WORD_1002 = 0x20301002;
// PROP_CURRENT_ENTRY's "no selection".
constexpr uint64_t kNoSelection = 0x0000ffffffffffffull;
// Sibling names tried against a directory listing at most.
constexpr int kMaxListing = 65536;

// ---------------------------------------------------------------- adapters

// A set member opened through the enumerator; closed with the archive.
class MemberSource final : public cab::Source {
 public:
  explicit MemberSource(hOBJ io) : io_(io), src_(io) {}
  ~MemberSource() override { CloseObject(io_); }
  int32_t read_at(uint64_t offset, uint8_t* buf, uint32_t size, uint32_t* got) override {
    return src_.read_at(offset, buf, size, got);
  }
  int32_t size(uint64_t* out) override { return src_.size(out); }
  hOBJ io() const { return io_; }

 private:
  hOBJ io_;
  codec::IoSource src_;
};

// A temporary-file stream of this object, read and written at will.
rc_t make_temp(hOBJ parent, hOBJ* out) {
  *out = nullptr;
  rc_t r = CreateChild(parent, out, IID_IO, PID_TEMPFILE);
  if (failed(r)) return r;
  SetDwordProperty(*out, PROP_ACCESS_MODE, 3);
  SetDwordProperty(*out, PROP_OPEN_MODE, io::OPEN_TEMP);
  r = CompleteChild(*out);
  if (failed(r)) *out = nullptr;  // the kernel closed it
  return r;
}

// The decoded bytes of the current folder, in a temporary file.
class TempFolderStore final : public cab::FolderStore {
 public:
  explicit TempFolderStore(hOBJ owner) : owner_(owner) {}
  ~TempFolderStore() override {
    if (io_) CloseObject(io_);
  }
  int32_t clear() override {
    size_ = 0;
    if (!io_) return make_temp(owner_, &io_);
    return io::SetSize(io_, 0);
  }
  int32_t append(const uint8_t* buf, uint32_t n) override {
    if (!io_) return RC_NOT_OPEN;
    uint32_t done = 0;
    rc_t r = io::SeekWrite(io_, &done, size_, buf, n);
    if (failed(r)) return r;
    if (done != n) return RC_OUTSIDE_OBJECT;
    size_ += n;
    return RC_OK;
  }
  int32_t read_at(uint64_t offset, uint8_t* buf, uint32_t n, uint32_t* got) override {
    if (!io_) return RC_NOT_OPEN;
    return codec::IoSource(io_).read_at(offset, buf, n, got);
  }

 private:
  hOBJ owner_;
  hOBJ io_ = nullptr;
  uint64_t size_ = 0;
};

// The rebuild's staging area, in a temporary file.
class TempStaging final : public cab::Staging {
 public:
  explicit TempStaging(hOBJ io) : io_(io) {}
  int32_t append(const uint8_t* buf, uint32_t n) override {
    uint32_t done = 0;
    rc_t r = io::SeekWrite(io_, &done, size_, buf, n);
    if (failed(r)) return r;
    if (done != n) return RC_OUTSIDE_OBJECT;
    size_ += n;
    return RC_OK;
  }
  int32_t read_at(uint64_t offset, uint8_t* buf, uint32_t n, uint32_t* got) override {
    return codec::IoSource(io_).read_at(offset, buf, n, got);
  }
  uint64_t size() const override { return size_; }

 private:
  hOBJ io_;
  uint64_t size_ = 0;
};

// The kernel's LZX decoder object, fed one block at a time: the block's
// compressed bytes are put into a temporary file that a fresh sequential
// reader presents to the decoder as its source; the decoder writes to a
// sequential writer on a second temporary file, from which the block's
// output is read back.
class LzxDecoder final : public cab::BlockDecoder {
 public:
  ~LzxDecoder() override {
    if (dec_) CloseObject(dec_);  // its children, the temporary files, go with it
  }
  static rc_t create(hOBJ owner, uint32_t window_bits, std::unique_ptr<cab::BlockDecoder>* out) {
    std::unique_ptr<LzxDecoder> d(new (std::nothrow) LzxDecoder);
    if (!d) return RC_NO_MEMORY;
    rc_t r = CreateChild(owner, &d->dec_, IID_TRANSFORMER, PID_LZX);
    if (failed(r)) {
      d->dec_ = nullptr;
      return r;
    }
    SetDwordProperty(d->dec_, PROP_CODEC_PARAM, window_bits);
    if (failed(r = make_temp(d->dec_, &d->in_))) return r;
    if (failed(r = make_temp(d->dec_, &d->out_))) return r;
    if (failed(r = CreateReadyChild(d->out_, &d->out_seq_, IID_SEQIO))) return r;
    SetObjectProperty(d->dec_, PROP_DESTINATION, d->out_seq_);
    r = CompleteChild(d->dec_);
    if (failed(r)) {
      d->dec_ = nullptr;  // the kernel closed it
      return r;
    }
    *out = std::move(d);
    return RC_OK;
  }
  int32_t decode(const uint8_t* in, uint32_t in_len, uint32_t out_len, codec::Sink& out) override {
    uint32_t done = 0;
    rc_t r = io::SetSize(in_, 0);
    if (succeeded(r) && in_len) r = io::SeekWrite(in_, &done, 0, in, in_len);
    if (failed(r)) return r;
    if (done != in_len) return RC_OUTSIDE_OBJECT;
    hOBJ seq = nullptr;
    if (failed(r = CreateReadyChild(in_, &seq, IID_SEQIO))) return r;
    SetObjectProperty(dec_, PROP_SOURCE, seq);
    SetQwordProperty(dec_, PROP_AMOUNT, out_len);
    SetDwordProperty(dec_, PROP_LZX_BLOCK_INPUT, in_len);
    uint64_t produced = 0;
    r = transformer::Process(dec_, &produced);
    SetObjectProperty(dec_, PROP_SOURCE, nullptr);
    CloseObject(seq);
    if (failed(r)) return r;
    if (failed(r = seqio::Flush(out_seq_))) return r;
    // The block's output is what the destination grew by.
    uint64_t size = 0;
    if (failed(r = io::GetSize(out_, &size, 0))) return r;
    if (size != written_ + out_len) return RC_CORRUPT_DATA;
    uint8_t buf[4096];
    for (uint32_t at = 0; at < out_len;) {
      uint32_t want = out_len - at < sizeof buf ? out_len - at : static_cast<uint32_t>(sizeof buf);
      uint32_t got = 0;
      r = codec::IoSource(out_).read_at(written_ + at, buf, want, &got);
      if (failed(r)) return r;
      if (got != want) return RC_OUTSIDE_OBJECT;
      if (failed(r = out.write(buf, got))) return r;
      at += got;
    }
    written_ += out_len;
    return RC_OK;
  }

 private:
  LzxDecoder() = default;
  hOBJ dec_ = nullptr;
  hOBJ in_ = nullptr;
  hOBJ out_ = nullptr;
  hOBJ out_seq_ = nullptr;
  uint64_t written_ = 0;
};

// ------------------------------------------------------------ object data

struct State {
  hOBJ self = nullptr;
  hOBJ parent = nullptr;
  hOBJ enumerator = nullptr;
  std::unique_ptr<codec::IoSource> source;
  std::unique_ptr<cab::Archive> archive;
  std::unique_ptr<TempFolderStore> store;
  std::unique_ptr<cab::Extractor> extractor;
  ~State() {
    extractor.reset();
    store.reset();
    archive.reset();  // closes the members it opened
    if (enumerator) CloseObject(enumerator);
  }
};

struct Data {
  uint32_t io_tag;       // PROP_IO_TAG
  uint32_t flag_1000;    // PROP_FLAG_1000
  uint8_t io_flag_1004;  // PROP_IO_FLAG_1004
  uint8_t pad;
  uint16_t word_1002;    // 0x20301002, stays 0
  uint32_t open_mode;    // PROP_OPEN_MODE
  uint32_t access_mode;  // PROP_ACCESS_MODE
  uint32_t set_mode;     // read as a set of several cabinet files
  uint32_t walk_back;    // PROP_WALK_BACK
  uint32_t damaged;      // PROP_ARCHIVE_DAMAGED
  uint32_t io_flags;     // PROP_IO_FLAGS
  uint64_t current;      // current index
  uint64_t selected;     // PROP_CURRENT_ENTRY
  uint64_t fingerprint;  // PROP_ARCHIVE_FINGERPRINT
  State* st;
};

Data* data_of(hOBJ h) { return static_cast<Data*>(h->data); }

// The clock of the rebuild for the date of written entries.
vxm::RebuildClock g_clock;

cab::DosDateTime rebuild_time() { return g_clock.read_as({.year = 1980}, &cab::dos_datetime); }

// ------------------------------------------------------------ set members

// The enumerator that opens files beside the parent stream, or none.
hOBJ find_enumerator(hOBJ h, hOBJ parent) {
  hOBJ out = nullptr;
  if (hOBJ space = FindAncestor(parent, IID_OBJECT_SPACE)) {
    for (hOBJ s = parent; s; s = FindAncestor(s, IID_IO))
      if (succeeded(objspace::OpenEnumerator(space, &out, s)) && out) return out;
    return nullptr;
  }
  if (hOBJ ptr = FindAncestor(parent, IID_OBJPTR)) {
    if (failed(objptr::Clone(ptr, &out)) || !out) return nullptr;
    for (hOBJ s = parent; s; s = FindAncestor(s, IID_IO))
      if (succeeded(objptr::Method9(out, s))) return out;
    CloseObject(out);
    return nullptr;
  }
  if (GetDwordProperty(parent, PROP_OBJECT_PID) == PID_NATIVE_FILES) {
    if (failed(CreateReadyChild(h, &out, IID_OBJPTR, PID_NATIVE_FILES)) || !out) return nullptr;
    if (succeeded(objptr::Method9(out, parent))) return out;
    CloseObject(out);
  }
  return nullptr;
}

// Opens a member read-only by its plain name (the core has reduced it), or a
// file of the same name in another case.
rc_t open_member(hOBJ h, hOBJ enumerator, const std::string& name, std::unique_ptr<cab::Source>* out) {
  hOBJ text = nullptr;
  rc_t r = CreateReadyChild(h, &text, IID_STRING);
  if (failed(r)) return r;
  hOBJ io = nullptr;
  r = str::AssignFromBuffer(text, 0, name.c_str(), static_cast<uint32_t>(name.size()), CP_SYSTEM, 0);
  if (succeeded(r)) r = objptr::IOCreate(enumerator, &io, text, io::ACCESS_READ, io::OPEN_EXISTING_READ);
  CloseObject(text);
  if (failed(r) || !io) {
    io = nullptr;
    objptr::Reset(enumerator);
    for (int k = 0; k < kMaxListing && objptr::Next(enumerator) == RC_OK; ++k) {
      char listed[4096];
      uint32_t got = 0;
      if (failed(GetStringProperty(enumerator, &got, PROP_NAME, listed, sizeof listed, CP_SYSTEM))) continue;
      listed[sizeof listed - 1] = 0;
      if (!cab::same_member_name(listed, name) || cab::sibling_name(listed) != listed) continue;
      if (failed(objptr::IOCreate(enumerator, &io, nullptr, io::ACCESS_READ, io::OPEN_EXISTING_READ))) io = nullptr;
      break;
    }
  }
  if (!io) return RC_OPEN_FAILED;
  out->reset(new (std::nothrow) MemberSource(io));
  if (!*out) {
    CloseObject(io);
    return RC_NO_MEMORY;
  }
  return RC_OK;
}

std::string stream_name(hOBJ io) {
  char buf[4096];
  uint32_t got = 0;
  if (failed(GetStringProperty(io, &got, PROP_NAME, buf, sizeof buf, CP_SYSTEM))) return {};
  buf[sizeof buf - 1] = 0;
  return buf;
}

// The stream of volume `v`: the parent for the opened cabinet, else the
// member opened through the enumerator.
hOBJ volume_stream(const State* st, size_t v) {
  const cab::Archive& a = *st->archive;
  return v == a.prepended() ? st->parent : static_cast<MemberSource*>(a.volumes()[v].src)->io();
}

rc_t digest_fingerprint(hOBJ md5, const std::vector<uint8_t>& bytes, uint64_t* out) {
  uint8_t digest[32] = {};
  rc_t r = hash::Reset(md5);
  if (succeeded(r)) r = hash::Update(md5, bytes.data(), static_cast<uint32_t>(bytes.size()));
  if (succeeded(r)) r = hash::GetHash(md5, digest, 16);
  if (failed(r)) return r;
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(digest[i] ^ digest[i + 8]) << (8 * i);
  *out = v;
  return RC_OK;
}

// ------------------------------------------------------------------ hooks

rc_t detect_hook(hOBJ candidate) {
  codec::IoSource src(candidate);
  return cab::detect(src) ? RC_OK : RC_NOT_THIS_FORMAT;
}

rc_t close_hook(hOBJ h) { return vxm::delete_state<Data>(h); }

// Reads the archive (or set) from the parent stream.
rc_t read_archive(hOBJ h) {
  Data* d = data_of(h);
  State* st = d->st;
  st->extractor.reset();
  st->store.reset();
  st->archive.reset(new (std::nothrow) cab::Archive);
  if (!st->archive) return RC_NO_MEMORY;
  cab::Opener opener;
  if (st->enumerator) {
    hOBJ en = st->enumerator;
    opener = [h, en](const std::string& name, std::unique_ptr<cab::Source>* out) {
      return open_member(h, en, name, out);
    };
  }
  rc_t r =
      st->archive->open(*st->source, stream_name(st->parent), st->enumerator ? &opener : nullptr, d->walk_back != 0);
  if (failed(r)) return r;
  // A set keeps flags word 1 (it is never rebuilt), but only a set with
  // members missing, or a cabinet whose records or blocks are cut short, is
  // damaged: a whole set reads as it was written.
  d->set_mode = st->archive->is_set() ? 1 : 0;
  if (d->set_mode) d->io_flags = 1;
  if (st->archive->incomplete() || st->archive->cut()) {
    d->damaged = 1;
    d->io_flags = 1;
  }
  st->store.reset(new (std::nothrow) TempFolderStore(h));
  if (!st->store) return RC_NO_MEMORY;
  cab::DecoderFactory factory = [h](uint16_t type, std::unique_ptr<cab::BlockDecoder>* out) -> int32_t {
    if ((type & 15) == cab::kLzx) return LzxDecoder::create(h, (type & 0x1f00u) >> 8, out);
    return cab::make_builtin_decoder(type, out);
  };
  st->extractor.reset(new (std::nothrow) cab::Extractor(*st->archive, *st->store, factory));
  return st->extractor ? RC_OK : RC_NO_MEMORY;
}

rc_t init_hook(hOBJ h) {
  Data* d = data_of(h);
  std::memset(d, 0, sizeof *d);
  d->walk_back = 1;
  d->io_flags = 0x49F;
  d->selected = kNoSelection;
  d->fingerprint = ~uint64_t{0};
  hOBJ parent = FindAncestor(h, IID_IO);
  if (!parent) return RC_NOT_OPEN;
  d->open_mode = GetDwordProperty(parent, PROP_OPEN_MODE);
  d->access_mode = GetDwordProperty(parent, PROP_ACCESS_MODE);
  std::unique_ptr<State> st(new (std::nothrow) State);
  if (!st) return RC_NO_MEMORY;
  st->self = h;
  st->parent = parent;
  st->source.reset(new (std::nothrow) codec::IoSource(parent));
  if (!st->source) return RC_NO_MEMORY;
  st->enumerator = find_enumerator(h, parent);
  d->st = st.release();
  rc_t r = read_archive(h);
  if (failed(r)) {
    close_hook(h);
    return r;
  }
  hOBJ md5 = nullptr;
  r = CreateReadyChild(h, &md5, IID_HASH, PID_DIGESTER);
  if (failed(r)) {
    close_hook(h);
    return r;
  }
  const cab::Archive& a = *d->st->archive;
  r = digest_fingerprint(md5, a.fingerprint_data(a.prepended()), &d->fingerprint);
  CloseObject(md5);
  if (failed(r)) {
    d->fingerprint = ~uint64_t{0};
    close_hook(h);
    return r;
  }
  return RC_OK;
}

rc_t finish_init_hook(hOBJ h) {
  Data* d = data_of(h);
  State* st = d->st;
  if (!st) return RC_NOT_READY;
  // The creator may have turned the walk back off: read the set again.
  if (!d->walk_back) {
    rc_t r = read_archive(h);
    if (failed(r)) return r;
  }
  hOBJ space = FindAncestor(h, IID_OBJECT_SPACE);
  if (!space) return RC_OK;
  hOBJ md5 = nullptr;
  if (succeeded(CreateReadyChild(h, &md5, IID_HASH, PID_DIGESTER))) {
    const cab::Archive& a = *st->archive;
    for (size_t v = 0; v < a.volumes().size(); ++v) {
      uint64_t fp = 0;
      if (failed(digest_fingerprint(md5, a.fingerprint_data(v), &fp))) continue;
      uint32_t size = 8;
      SendMessage(space, MSG_CLASS_ARCHIVE_SETUP, MSG_ARCHIVE_QUERY, volume_stream(st, v), &fp, &size);
    }
    CloseObject(md5);
  }
  if (st->archive->incomplete())
    SendMessage(space, MSG_CLASS_ARCHIVE_SETUP, MSG_ARCHIVE_QUERIES_DONE, nullptr, nullptr, nullptr);
  return RC_OK;
}

// ---------------------------------------------------------------- methods

size_t listed(hOBJ h) {
  State* st = data_of(h)->st;
  return st && st->archive ? st->archive->entries().size() : 0;
}

rc_t m_reset(hOBJ h) {
  Data* d = data_of(h);
  d->current = 0;
  d->selected = kNoSelection;
  return RC_OK;
}

rc_t m_next(hOBJ h, uint64_t* out, uint64_t prev) {
  if (!out) return RC_BAD_ARGUMENT;
  if (prev <= UINT32_MAX && prev < listed(h)) {
    data_of(h)->current = prev;
    *out = prev + 1;
    return RC_OK;
  }
  *out = 0;
  return RC_END_OF_LIST;
}

rc_t m_set_current(hOBJ h, uint64_t id) {
  data_of(h)->current = id ? id - 1 : 0;
  return RC_OK;
}

rc_t m_create_entry_io(hOBJ h, hOBJ* out, uint64_t id, hOBJ /*requester*/) {
  if (!out) return RC_BAD_ARGUMENT;
  *out = nullptr;
  Data* d = data_of(h);
  State* st = d->st;
  if (!st || !st->extractor) return RC_NOT_OPEN;
  if (id == 0 || id > listed(h)) return RC_OPEN_FAILED;
  hOBJ tmp = nullptr;
  rc_t r = make_temp(h, &tmp);
  if (failed(r)) return r;
  codec::IoSink sink(tmp);
  r = st->extractor->extract(static_cast<size_t>(id - 1), sink);
  if (succeeded(r)) {
    rc_t f = io::Flush(tmp);
    if (failed(f)) r = f;
  }
  if (failed(r) || r == cab::kEntryDamaged) {
    d->damaged = 1;
    d->io_flags = 1;
  }
  if (failed(r)) {
    CloseObject(tmp);
    return r;
  }
  // A damaged entry is handed out with the part that could be decoded, so
  // that it can still be scanned; the result says it is not whole.
  *out = tmp;
  return r;
}

// The engine's change list seen through the core's interface.
rc_t m_rebuild(hOBJ h, hOBJ changes, hOBJ destination) {
  Data* d = data_of(h);
  State* st = d->st;
  if (!st || !st->extractor) return RC_NOT_OPEN;
  if (d->set_mode) return RC_NO_METHOD;
  if (!changes || !destination) return RC_BAD_ARGUMENT;
  // Replacement and added streams stay the change list's (its owner closes
  // them), as with the other readers.
  cab::ChangeFn change = [&](uint64_t id) {
    cab::Change c;
    hOBJ stream = nullptr;
    if (changelist::Get(changes, &stream, changelist::KIND_DELETED, id) >= 0) {
      c.kind = cab::Change::kDelete;
      return c;
    }
    stream = nullptr;
    if (changelist::Get(changes, &stream, changelist::KIND_REPLACED, id) >= 0 && stream) {
      c.kind = cab::Change::kReplace;
      c.replacement = std::make_unique<codec::IoSource>(stream);
    }
    return c;
  };
  std::vector<cab::NewEntry> added;
  uint32_t cookie = 0;
  for (rc_t r = changelist::First(changes, &cookie); r == RC_OK; r = changelist::Next(changes, &cookie)) {
    hOBJ stream = nullptr;
    rc_t g = changelist::GetAdded(changes, &stream, cookie);
    if (failed(g)) return g;
    if (!stream) return RC_OPEN_FAILED;
    char name[4097] = {};
    uint32_t got = 0;
    g = GetStringProperty(stream, &got, PROP_NAME, name, sizeof name - 1, CP_SYSTEM);
    if (failed(g)) return g;
    added.push_back({std::string(name, strnlen(name, sizeof name - 1)), std::make_unique<codec::IoSource>(stream)});
  }
  hOBJ staging_io = nullptr;
  rc_t r = make_temp(h, &staging_io);
  if (failed(r)) return r;
  TempStaging staging(staging_io);
  codec::IoRandomSink dest(destination);
  r = cab::rebuild(*st->archive, *st->extractor, change, added, rebuild_time(), staging, dest);
  CloseObject(staging_io);
  if (failed(r)) return r;
  return io::Flush(destination);
}

// ------------------------------------------------------------- properties

// One property read.  Every read, whatever it asks, uses the selection
// once: the entry it refers to is the selection, or the current one.
struct Read {
  using Entry = cab::Entry;
  Data* d;
  State* st;
  uint64_t selected;
  explicit Read(hOBJ h) : d(data_of(h)), st(d->st), selected(d->selected) { d->selected = kNoSelection; }
  rc_t begin() { return st && st->archive ? RC_OK : RC_NOT_OPEN; }
  rc_t entry(const Entry** e) {
    const auto& entries = st->archive->entries();
    const uint64_t index = selected != kNoSelection && selected != 0 ? selected - 1 : d->current;
    if (index >= entries.size()) return RC_NO_MATCH;
    *e = &entries[static_cast<size_t>(index)];
    return RC_OK;
  }
};
using Row = vxm::CrateRow<Read>;
using vxm::PropReply;

// The buffer a size query of a name asks for.
constexpr uint32_t kNameSize = 260;

rc_t get_name(Read&, const cab::Entry& e, const PropReply& out) { return out.text(cab::entry_name(e.rec)); }
// Names carry their folders: the path is always empty.
rc_t get_path(Read&, const cab::Entry&, const PropReply& out) { return out.text(""); }
rc_t get_size(Read&, const cab::Entry& e, const PropReply& out) { return out.u64(e.rec.size); }
rc_t get_attributes(Read&, const cab::Entry& e, const PropReply& out) { return out.u32(e.rec.attributes); }
rc_t get_fingerprint(Read& r, const PropReply& out) { return out.u64(r.d->fingerprint); }
// The name of the file that holds the entry, as its stream gives it.
rc_t get_volume_name(Read& r, const cab::Entry& e, const PropReply& out) {
  if (r.st->archive->volumes().size() < 2) return out.fail(RC_PROP_UNAVAILABLE);
  return out.forward(volume_stream(r.st, e.volume), PROP_NAME);
}

// The whole table, in the registration row's order: interface version 2,
// the reader constants (flags 1001 and 1011 set, unlike the other readers'),
// the codepages last.  A size query of the volume name is answered 0: its
// size is that of the holding stream's name.
const auto kCodepage = static_cast<uint32_t>(CP_SYSTEM);
const std::array kRows{
    Row::constant(PROP_IFACE_VERSION, 2),
    Row{vxm::description_row("CAB")},
    Row::constant(vxm::PROP_CRATE_FLAG_1001, 1),
    Row::constant(vxm::PROP_CRATE_LIMIT_1000, 260),
    Row::constant(vxm::PROP_CRATE_FLAG_1011, 1),
    Row::constant(vxm::PROP_CRATE_0049, 1),
    Row::field(PROP_IO_FLAGS, offsetof(Data, io_flags), 4, PM_READ),
    Row::field(PROP_ARCHIVE_DAMAGED, offsetof(Data, damaged), 4, PM_READ),
    Row::entry_read(PROP_NAME, kNameSize, &get_name),
    Row::entry_read(PROP_PATH, kNameSize, &get_path),
    Row::entry_read(PROP_FULL_NAME, kNameSize, &get_name),
    Row::entry_read(PROP_SIZE, 8, &get_size),
    Row::field(PROP_IO_TAG, offsetof(Data, io_tag), 4, PM_READ),
    Row::field(PROP_FLAG_1000, offsetof(Data, flag_1000), 4, PM_RW),
    Row::field(PROP_IO_FLAG_1004, offsetof(Data, io_flag_1004), 1, PM_RW),
    Row::field(PROP_CRATE_WORD_1002, offsetof(Data, word_1002), 2, PM_READ),
    Row::field(PROP_OPEN_MODE, offsetof(Data, open_mode), 4, PM_RW),
    Row::field(PROP_ACCESS_MODE, offsetof(Data, access_mode), 4, PM_RW),
    Row::entry_read(PROP_ENTRY_ATTRIBUTES, 4, &get_attributes),
    Row::read(PROP_ARCHIVE_FINGERPRINT, 8, &get_fingerprint),
    Row::entry_read(PROP_ENTRY_VOLUME_NAME, 0, &get_volume_name),
    Row::field(PROP_CURRENT_ENTRY, offsetof(Data, selected), 8, PM_WRITE),
    Row::field(PROP_WALK_BACK, offsetof(Data, walk_back), 4, PM_RW),
    Row::constant(PROP_NAME_CODEPAGE, kCodepage),
    Row::constant(PROP_PATH_CODEPAGE, kCodepage),
    Row::constant(PROP_FULL_NAME_CODEPAGE, kCodepage),
};
static_assert(std::tuple_size_v<decltype(kRows)> == 26);

// The registration row fixes the data size at 148 bytes.
constexpr vxm::CrateRegistration kRegistration{
    .pid = PID_CAB, .version = 2, .vid = 65, .data_size = vxm::fixed_data_size<Data, 148>()};

rc_t register_cab(hOBJ root) {
  static const HookTable hooks{
      .detect = &detect_hook, .init = &init_hook, .finish_init = &finish_init_hook, .close = &close_hook};
  using Methods = vxm::crate_methods<&m_reset, &m_next, &m_create_entry_io, &m_set_current, &m_rebuild>;
  static const auto props = vxm::crate_rows<kRows>();
  return vxm::register_crate(root, kRegistration, &hooks, Methods::table(), props, &g_clock, PID_GENERIC);
}

}  // namespace

// No level-300 text: a failed registration or import resolution returns 0 alone.
VXM_COMMON_ENTRY(register_cab)
