// lzhcrate: the MiniArchiver plug-in for LZH archives.
//
// The header parser, entry table, decoders and rebuild are the LZH core
// (vx/lzh_archive.h, vx/lzh_codec.h); this file binds them to the kernel: the
// parent stream is read through IO::SeekRead, the fingerprint is made with a
// digester, entries are decoded into temporary-file streams (or, for a
// requester that reads them in order, as they are read) and Rebuild reads
// the engine's change list.
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "framework/miniarchiver.h"
#include "vx/io_codec.h"
#include "vx/lzh_archive.h"
#include "vx/reader_producer.h"
#include "vxm/crate.h"

namespace {

using namespace vx;
namespace lzh = vx::lzh;

// The core's results are handed on as they are.
static_assert(lzh::kEntryDamaged == archiver::RC_ENTRY_DAMAGED);
static_assert(lzh::kRefused == RC_REFUSED);
static_assert(lzh::kUnknownMethod == RC_UNKNOWN_METHOD);
static_assert(lzh::kCorruptData == RC_CORRUPT_DATA);

// ---------------------------------------------------------------- adapters

// Random access to a kernel stream.
using IoSource = codec::IoSource;

// A kernel stream written at increasing offsets.  The decoders hand out
// their output a dictionary at a time (8 KiB for -lh5-): the pieces are
// gathered, so that a large entry takes one stream write per 64 KiB.
// finish() writes what is gathered.
class IoOutput final : public lzh::Output {
 public:
  IoOutput(hOBJ io, std::vector<uint8_t>& buffer) : sink_(io), gathered_(sink_, buffer) {}
  int32_t write(const uint8_t* buf, uint32_t n) override { return gathered_.write(buf, n); }
  int32_t finish() { return gathered_.finish(); }

 private:
  codec::IoSink sink_;
  codec::GatherSink gathered_;
};

// The rebuild's destination stream.
using IoDest = codec::IoRandomSink;

// ------------------------------------------------------------ object data

struct State {
  hOBJ parent = nullptr;
  std::unique_ptr<IoSource> source;
  lzh::Table table;
  lzh::Decoder decoder;
  std::vector<uint8_t> out_buffer;  // IoOutput's, kept from entry to entry
};

struct Data {
  char marker[8];  // "LZH-STRT"
  State* st;
  uint64_t fingerprint;  // PROP_ARCHIVE_FINGERPRINT
  uint32_t open_mode;    // PROP_OPEN_MODE
  uint32_t access_mode;  // PROP_ACCESS_MODE
  uint32_t io_flags;     // PROP_IO_FLAGS
  uint32_t io_tag;       // PROP_IO_TAG, 0
  uint32_t damaged;      // the archive-damaged flag
  uint64_t current;      // current index
  uint64_t selected;     // selected id, archiver::ENTRY_NONE for none
  char end_marker[8];    // "LZH-END"
};

Data* data_of(hOBJ h) { return static_cast<Data*>(h->data); }

rc_t progress_to(hOBJ target, hOBJ ctx) {
  if (!target) return RC_STOP;
  rc_t r = SendMessage(target, MSG_CLASS_PROGRESS, MSG_PROGRESS_TICK, ctx, nullptr, nullptr);
  return r == RC_STOP ? RC_STOP : RC_OK;
}

// ------------------------------------------------------------------ hooks

rc_t detect_hook(hOBJ candidate) {
  IoSource src(candidate);
  return lzh::detect(src) ? RC_OK : RC_NOT_THIS_FORMAT;
}

rc_t close_hook(hOBJ h) {
  Data* d = data_of(h);
  delete d->st;
  d->st = nullptr;
  return RC_OK;
}

rc_t init_hook(hOBJ h) {
  Data* d = data_of(h);
  std::memset(d, 0, sizeof *d);
  std::memcpy(d->marker, "LZH-STRT", 8);
  std::memcpy(d->end_marker, "LZH-END", 8);
  d->selected = archiver::ENTRY_NONE;
  d->fingerprint = ~uint64_t{0};
  hOBJ parent = vxm::reader_io(h, d);
  if (!parent) return RC_HELPER_FAILED;
  std::unique_ptr<State> st(new (std::nothrow) State);
  if (!st) return RC_NO_MEMORY;
  st->parent = parent;
  st->source = std::make_unique<IoSource>(parent);
  hOBJ md5 = nullptr;
  rc_t r = CreateReadyChild(h, &md5, IID_HASH, PID_DIGESTER);
  if (failed(r)) return r;
  lzh::Digest digest = [md5](const uint8_t* data, size_t size, uint8_t out[16]) -> int32_t {
    rc_t x = hash::Reset(md5);
    if (succeeded(x)) x = hash::Update(md5, data, static_cast<uint32_t>(size));
    if (succeeded(x)) x = hash::GetHash(md5, out, 16);
    return failed(x) ? x : RC_OK;
  };
  // The headers and the ends of every entry's data are read in small
  // pieces, in order: a cache turns them into a read per block.
  codec::CachedSource cached(*st->source);
  r = lzh::build_table(
      cached, digest, [&] { return progress_to(parent, h); }, &st->table);
  CloseObject(md5);
  if (failed(r)) return r;
  d->fingerprint = st->table.fingerprint;
  // A damaged table (headers that ended in damage, an entry cut short, a
  // header read against its size) leaves the archive marked damaged: what
  // follows the damage would be lost by a rebuild.
  if (st->table.damaged) d->damaged = 1;
  st->decoder.set_progress([parent, h] { return progress_to(parent, h); });
  d->st = st.release();
  return RC_OK;
}

rc_t finish_init_hook(hOBJ h) {
  Data* d = data_of(h);
  if (!d->st) return RC_NOT_READY;
  uint64_t fp = d->fingerprint;
  uint32_t size = 8;
  rc_t r = SendMessage(h, MSG_CLASS_ARCHIVE_SETUP, MSG_ARCHIVE_QUERY, d->st->parent, &fp, &size);
  if (failed(r)) {
    close_hook(h);
    return r;
  }
  d->io_flags = d->damaged ? 1 : 0x49F;
  return RC_OK;
}

// ---------------------------------------------------------------- methods

rc_t m_reset(hOBJ h) {
  Data* d = data_of(h);
  d->current = 0;
  d->selected = archiver::ENTRY_NONE;
  return RC_OK;
}

rc_t m_next(hOBJ h, uint64_t* out, uint64_t prev) {
  if (!out) return RC_BAD_ARGUMENT;
  Data* d = data_of(h);
  uint64_t n = d->st ? d->st->table.entries.size() : 0;
  if (prev < n) {
    d->current = prev;
    *out = prev + 1;
    return RC_OK;
  }
  *out = 0;
  return RC_END_OF_LIST;
}

rc_t m_set_current(hOBJ h, uint64_t value) {
  data_of(h)->current = value;
  return RC_OK;
}

// A damaged entry marks the archive damaged.
void mark_damaged(hOBJ h) {
  Data* d = data_of(h);
  d->damaged = 1;
  d->io_flags = 1;
}

// An entry for a requester that reads it in order: decoded as it is read,
// into the reader's buffers (a produced stream).  Its damage is found at
// its end, which then answers RC_CORRUPT_DATA and marks the archive (and
// the entry) damaged.
rc_t open_produced(hOBJ h, State* st, lzh::Entry* e, hOBJ* out) {
  using Producer = vx::ReaderProducer<lzh::EntryReader>;
  Producer* p = Producer::make(h, &mark_damaged, *st->source, e);
  if (!p) return RC_NO_MEMORY;
  return vxm::open_produced(h, p, out);
}

rc_t m_create_entry_io(hOBJ h, hOBJ* out, uint64_t id, hOBJ requester) {
  if (!out) return RC_BAD_ARGUMENT;
  *out = nullptr;
  Data* d = data_of(h);
  State* st = d->st;
  if (!st || st->table.entries.empty()) return RC_NOT_READY;
  if (id == 0 || id > st->table.entries.size()) return RC_OPEN_FAILED;
  lzh::Entry& e = st->table.entries[id - 1];
  if (e.is_dir) return RC_CORRUPT_DATA;
  // An entry of an unknown method fails below, as it does for everyone.
  if (lzh::method_index(e.h.method) >= 0 && archiver::reads_in_order(requester)) return open_produced(h, st, &e, out);
  hOBJ tmp = nullptr;
  rc_t r = vxm::open_temp_io(h, &tmp);
  if (failed(r)) return r;
  IoOutput o(tmp, st->out_buffer);
  r = lzh::extract_entry(*st->source, &e, st->decoder, o);
  if (succeeded(r)) {
    rc_t f = o.finish();
    if (succeeded(f)) f = io::Flush(tmp);
    if (failed(f)) r = f;
  }
  if (failed(r) || r == archiver::RC_ENTRY_DAMAGED) {
    mark_damaged(h);
    e.bad = 1;
  }
  if (failed(r)) {
    CloseObject(tmp);
    return r;
  }
  // A damaged entry is handed out as well, with what could be decoded, so
  // that it can still be scanned.
  uint32_t intact = !d->damaged && !e.bad && !e.h.crc_mismatch ? 1 : 0;
  uint32_t set = 0;
  SetProperty(tmp, &set, PROP_FLAG_1000, &intact, 4);
  *out = tmp;
  return r;
}

// The engine's change list asked entry by entry.
rc_t m_rebuild(hOBJ h, hOBJ changes, hOBJ destination) {
  State* st = data_of(h)->st;
  if (!st) return RC_NOT_READY;
  if (!changes || !destination) return RC_BAD_ARGUMENT;
  std::vector<std::unique_ptr<IoSource>> replacements;
  lzh::ChangeFn change = [&](uint64_t id) {
    lzh::Change c;
    const vxm::ListedChange listed = vxm::listed_change(changes, id);
    if (listed.deleted) {
      c.kind = lzh::Change::kDelete;
    } else if (listed.replacement) {
      replacements.push_back(std::make_unique<IoSource>(listed.replacement));
      c.kind = lzh::Change::kReplace;
      c.replacement = replacements.back().get();
    }
    return c;
  };
  std::unique_ptr<lzh::Encoder> encoder(new (std::nothrow) lzh::Encoder);
  if (!encoder) return RC_NO_MEMORY;
  encoder->set_progress([st, h] { return progress_to(st->parent, h); });
  IoDest dest(destination);
  rc_t r = lzh::rebuild(*st->source, st->table, change, dest, *encoder);
  if (failed(r)) return r;
  return io::Flush(destination);
}

// ------------------------------------------------------------- properties

// The buffer a size query of a name asks for.
constexpr uint32_t kNameBufferSize = 520;

// Index of the entry the next per-entry read refers to, or a failure code.
rc_t entry_index(hOBJ h, size_t* index) {
  Data* d = data_of(h);
  if (!d->st) return RC_NOT_OPEN;
  const uint64_t n = d->st->table.entries.size();
  if (d->selected != archiver::ENTRY_NONE) {
    // The selection is an entry id (1 to n).
    if (d->selected == 0 || d->selected > n) return RC_NO_MATCH;
    *index = static_cast<size_t>(d->selected - 1);
    return RC_OK;
  }
  if (d->current >= n) return RC_NO_MATCH;
  *index = static_cast<size_t>(d->current);
  return RC_OK;
}

// One property read: the entry it refers to is the selection, used once,
// or the current one.
struct Read {
  using Entry = lzh::Entry;
  hOBJ h;
  explicit Read(hOBJ object) : h(object) {}
  rc_t begin() { return RC_OK; }
  rc_t entry(const Entry** e) {
    size_t index = 0;
    rc_t r = entry_index(h, &index);
    data_of(h)->selected = archiver::ENTRY_NONE;
    if (failed(r)) return r;
    *e = &data_of(h)->st->table.entries[index];
    return RC_OK;
  }
};
using Row = vxm::CrateRow<Read>;

rc_t get_name(Read&, const lzh::Entry& e, const vxm::PropReply& out) { return out.text(lzh::entry_name(e)); }
rc_t get_full_name(Read&, const lzh::Entry& e, const vxm::PropReply& out) { return out.text(lzh::entry_full_name(e)); }
rc_t get_path(Read&, const lzh::Entry& e, const vxm::PropReply& out) { return out.text(lzh::entry_path(e)); }
rc_t get_size(Read&, const lzh::Entry& e, const vxm::PropReply& out) { return out.u64(e.h.unpacked); }
rc_t get_is_dir(Read&, const lzh::Entry& e, const vxm::PropReply& out) { return out.u32(e.is_dir); }
rc_t get_encrypted(Read&, const lzh::Entry&, const vxm::PropReply& out) { return out.u32(0); }
// The entry's content (framework/ids.h): the data of a stored entry (-lh0-,
// -lz4-), as far as the archive holds them.  A compressed entry's packed
// bytes are only its claim: an archive that lies in them, past where its
// stream ends, is read as one of its own.
rc_t get_range(Read&, const lzh::Entry& e, const vxm::PropReply& out) {
  const int method = lzh::method_index(e.h.method);
  if (method != lzh::kLh0 && method != lzh::kLz4) return out.fail(RC_PROP_UNAVAILABLE);
  const uint64_t from = e.header_offset + e.header_length;
  return vxm::packed_range(out, from, from + (e.cut ? e.held : e.h.packed));
}
// The archive is damaged, or the entry the read refers to is, or there is
// no such entry.
rc_t get_damaged(Read& read, const vxm::PropReply& out) {
  const lzh::Entry* e = nullptr;
  rc_t sel = read.entry(&e);
  return out.u32(data_of(read.h)->damaged || failed(sel) || e->bad ? 1 : 0);
}

rc_t prop_set(hOBJ h, uint32_t* out_size, uint32_t id, const void* buffer, uint32_t size) {
  Data* d = data_of(h);
  switch (id) {
    case PROP_CURRENT_ENTRY:
      return vxm::prop_set_value(out_size, buffer, size, &d->selected, 8);
    default:
      put_size(out_size, 0);
      return RC_PROP_UNKNOWN;
  }
}

// The rows after the reader head, in the registration row's order.
const std::array kRows{
    Row::field(PROP_OPEN_MODE, offsetof(Data, open_mode), 4, PM_RW),
    Row::field(PROP_ACCESS_MODE, offsetof(Data, access_mode), 4, PM_RW),
    Row::field(PROP_IO_FLAGS, offsetof(Data, io_flags), 4, PM_READ),
    Row::field(PROP_ARCHIVE_FINGERPRINT, offsetof(Data, fingerprint), 8, PM_READ),
    Row::field(PROP_IO_TAG, offsetof(Data, io_tag), 4, PM_READ),
    Row::entry_read(PROP_NAME, kNameBufferSize, &get_name),
    Row::entry_read(PROP_FULL_NAME, kNameBufferSize, &get_full_name),
    Row::entry_read(PROP_PATH, kNameBufferSize, &get_path),
    Row::entry_read(PROP_SIZE, 8, &get_size),
    Row::entry_read(PROP_FLAG_1000, 4, &get_is_dir),
    Row::entry_read(PROP_ENTRY_ENCRYPTED, 4, &get_encrypted),
    Row::entry_read(PROP_ENTRY_PACKED_RANGE, 16, &get_range),
    Row::read(PROP_ARCHIVE_DAMAGED, 4, &get_damaged),
    Row::written(PROP_CURRENT_ENTRY, &prop_set),
};

const char kDescription[] = "LZHCRATE Archiver";

// The registration row fixes the data size at 38884 bytes; a refusal is
// traced with the kernel's name of the code.
constexpr vxm::CrateRegistration kRegistration{.pid = PID_LZHCRATE,
                                               .version = 1,
                                               .vid = 81,
                                               .data_size = vxm::fixed_data_size<Data, 38884>(),
                                               .refused = "MiniArchiver(IID_MINIARCHIVER) registered [%terr]"};

rc_t register_lzhcrate(hOBJ root) {
  static const HookTable hooks{
      .detect = &detect_hook, .init = &init_hook, .finish_init = &finish_init_hook, .close = &close_hook};
  using Methods = vxm::crate_methods<&m_reset, &m_next, &m_create_entry_io, &m_set_current, &m_rebuild>;
  static const auto props = vxm::crate_rows<kRows>(vxm::crate_head_rows(kDescription, 260, CP_ANSI));
  return vxm::register_crate(root, kRegistration, &hooks, Methods::table(), props);
}

}  // namespace

VXM_COMMON_ENTRY(register_lzhcrate, "MiniArchiver")
