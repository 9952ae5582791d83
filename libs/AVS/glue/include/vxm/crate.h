// What the archive readers (MiniArchiver plug-ins) register alike: the
// method slots, the rows that open every reader's property table, the
// property table as one list of rows with the getter it implies, and the
// time functions a rebuild stamps entries with.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "framework/interfaces.h"
#include "framework/kernel.h"
#include "framework/producer.h"
#include "vxm/describe.h"
#include "vxm/glue.h"

namespace vxm {

// Reset, Next, CreateEntryIO, SetCurrent, Rebuild.
using archiver_slots =
    std::tuple<rc_t (*)(hOBJ), rc_t (*)(hOBJ, uint64_t*, uint64_t), rc_t (*)(hOBJ, hOBJ*, uint64_t, hOBJ),
               rc_t (*)(hOBJ, uint64_t), rc_t (*)(hOBJ, hOBJ, hOBJ)>;

// The reader constants that the kernel reads from every archive reader's
// table, with the values that differ between readers as arguments.
constexpr uint32_t PROP_CRATE_FLAG_1001 = 0x20601001;   // 0 in the readers built here
constexpr uint32_t PROP_CRATE_LIMIT_1000 = 0x20401000;  // 260 (lzhcrate) or 512 (cdircrate)
constexpr uint32_t PROP_CRATE_FLAG_1011 = 0x20601011;   // 0 in the readers built here
constexpr uint32_t PROP_CRATE_0049 = 0x21700049;        // 1 in every reader

// The nine rows that open a reader's table, in this order: interface
// version 1, the description, the four reader constants, and the codepage of
// the entry name, full name and path.
template <size_t N>
std::array<vx::PropEntry, 9> crate_head_rows(const char (&description)[N], uint32_t limit_1000, int32_t codepage) {
  const auto cp = static_cast<uint32_t>(codepage);
  return {version_row(1),
          description_row(description),
          vx::prop_const(PROP_CRATE_FLAG_1001, 0),
          vx::prop_const(PROP_CRATE_LIMIT_1000, limit_1000),
          vx::prop_const(PROP_CRATE_FLAG_1011, 0),
          vx::prop_const(PROP_CRATE_0049, 1),
          vx::prop_const(vx::PROP_NAME_CODEPAGE, cp),
          vx::prop_const(vx::PROP_FULL_NAME_CODEPAGE, cp),
          vx::prop_const(vx::PROP_PATH_CODEPAGE, cp)};
}

// ------------------------------------------------------------ property rows
// A reader declares its property table once, as a list of CrateRows in the
// order its registration row gives them (the kernel answers property
// enumeration in that order):
//   - field / constant: a field of the reader's data or a constant, answered
//     by the kernel itself;
//   - read: a value that the reader works out when it is read;
//   - entry_read: a value of the entry the read refers to;
//   - written: a value only written, through the reader's setter.
// crate_rows<Rows>() makes the registered rows of the list and
// crate_get<Rows> is the one getter of all its read rows.  Each read row
// gives the size a size query is answered with (for texts, the buffer the
// reader asks for), so that the answer to a size query and the value stand
// in the same row.
//
// Read is the reader's view of one property read, made by the getter from
// the object's handle:
//   struct Read {
//     using Entry = ...;                 // the reader's entry
//     explicit Read(hOBJ h);
//     rc_t begin();                      // before the request is looked at; RC_OK goes on
//     rc_t entry(const Entry** e);       // the entry the read refers to; RC_OK or the answer
//   };

// The caller's side of one property read: its size word and buffer.
class PropReply {
 public:
  PropReply(uint32_t* out_size, void* buffer, uint32_t size) : out_size_(out_size), buffer_(buffer), size_(size) {}
  rc_t value(const void* v, uint32_t n) const { return prop_get_value(out_size_, buffer_, size_, v, n); }
  rc_t u32(uint32_t v) const { return value(&v, 4); }
  rc_t u64(uint64_t v) const { return value(&v, 8); }
  // The text and its terminating zero.
  rc_t text(const std::string& s) const { return value(s.c_str(), static_cast<uint32_t>(s.size() + 1)); }
  // No value: size 0 and `r`.
  rc_t fail(rc_t r) const {
    vx::put_size(out_size_, 0);
    return r;
  }
  // An empty value: size 0 and RC_OK.
  rc_t empty() const { return fail(vx::RC_OK); }
  // Property `id` of `from`, straight into the caller's buffer.
  rc_t forward(hOBJ from, uint32_t id) const { return vx::GetProperty(from, out_size_, id, buffer_, size_); }

 private:
  uint32_t* out_size_;
  void* buffer_;
  uint32_t size_;
};

// An entry's PROP_ENTRY_PACKED_RANGE (framework/ids.h: a member's content
// is the bytes a decoder hands out as they stand, everything else a reader
// claims for it only its claim): the stretches [from, to) of the reader's
// stream that hold its content, in the order of their bytes, as offset and
// length; the empty ones left out, and those past kMaxEntryContentSpans.
// None where no stretch remains.
struct ByteSpan {
  uint64_t from = 0, to = 0;
};
inline rc_t packed_ranges(const PropReply& out, const std::vector<ByteSpan>& spans) {
  std::vector<uint64_t> pairs;
  for (const ByteSpan& s : spans) {
    if (s.to <= s.from) continue;
    if (pairs.size() / 2 == vx::kMaxEntryContentSpans) break;
    pairs.push_back(s.from);
    pairs.push_back(s.to - s.from);
  }
  if (pairs.empty()) return out.fail(vx::RC_PROP_UNAVAILABLE);
  return out.value(pairs.data(), static_cast<uint32_t>(pairs.size() * sizeof(uint64_t)));
}
// One stretch [from, to).
inline rc_t packed_range(const PropReply& out, uint64_t from, uint64_t to) {
  return packed_ranges(out, {ByteSpan{from, to}});
}

template <class Read>
struct CrateRow {
  using View = Read;
  using Entry = typename Read::Entry;
  using Get = rc_t (*)(Read&, const PropReply&);
  using GetEntry = rc_t (*)(Read&, const Entry&, const PropReply&);

  vx::PropEntry row;        // the registered row; read rows get crate_get as their getter
  uint32_t query_size = 0;  // read rows: the answer to a size query
  Get get = nullptr;
  GetEntry get_entry = nullptr;

  static CrateRow field(uint32_t id, size_t offset, uint32_t size, uint32_t mode = vx::PM_RW) {
    return {vx::prop_field(id, offset, size, mode)};
  }
  static CrateRow constant(uint32_t id, uint32_t value) { return {vx::prop_const(id, value)}; }
  static CrateRow read(uint32_t id, uint32_t query_size, Get g, vx::PropSetFn set = nullptr) {
    return {vx::prop_fn(id, nullptr, set), query_size, g};
  }
  static CrateRow entry_read(uint32_t id, uint32_t query_size, GetEntry g) {
    return {vx::prop_fn(id, nullptr, nullptr), query_size, nullptr, g};
  }
  static CrateRow written(uint32_t id, vx::PropSetFn set) { return {vx::prop_fn(id, nullptr, set)}; }
};

// The getter of the read rows of `Rows` (a namespace-scope array of
// CrateRows): the reader's begin(), then a bad request (a buffer without a
// size or a size without a buffer) is refused, a size query is answered from
// the row, and the row reads the value, of the entry where it is an entry
// row.  An id without a read row is RC_PROP_UNKNOWN.
template <const auto& Rows>
rc_t crate_get(hOBJ h, uint32_t* out_size, uint32_t id, void* buffer, uint32_t size) {
  using Row = typename std::remove_cvref_t<decltype(Rows)>::value_type;
  using Read = typename Row::View;
  const PropReply out(out_size, buffer, size);
  Read read(h);
  rc_t r = read.begin();
  if (r != vx::RC_OK) return out.fail(r);
  const auto query = vx::classify_prop_request(buffer, size);
  if (query == vx::PropRequest::Bad) return out.fail(vx::RC_BAD_ARGUMENT);
  for (const Row& row : Rows) {
    if (row.row.id != id || (!row.get && !row.get_entry)) continue;
    if (query == vx::PropRequest::SizeQuery) {
      vx::put_size(out_size, row.query_size);
      return vx::RC_OK;
    }
    if (row.get) return row.get(read, out);
    const typename Read::Entry* e = nullptr;
    r = read.entry(&e);
    if (r != vx::RC_OK) return out.fail(r);
    return row.get_entry(read, *e, out);
  }
  return out.fail(vx::RC_PROP_UNKNOWN);
}

// The registered rows of `Rows`: `head` first (crate_head_rows, where the
// reader's table opens with it), then every row of the list, the read rows
// with crate_get<Rows> as their getter.
template <const auto& Rows, size_t H = 0>
auto crate_rows(const std::array<vx::PropEntry, H>& head = {}) {
  std::array<vx::PropEntry, H + std::tuple_size_v<std::remove_cvref_t<decltype(Rows)>>> out{};
  size_t at = 0;
  for (const vx::PropEntry& e : head) out[at++] = e;
  for (const auto& row : Rows) {
    out[at] = row.row;
    if (row.get || row.get_entry) out[at].getter = &crate_get<Rows>;
    ++at;
  }
  return out;
}

// The text traced when the kernel refuses a reader's registration, as most
// readers word it.
inline constexpr const char kCrateRefused[] = "MiniArchiver(IID_MINIARCHIVER) registered [error=0x%08x]";

// What differs between the readers' MiniArchiver registrations.
struct CrateRegistration {
  uint32_t pid = 0;
  uint32_t version = 0;  // the same value as the PROP_IFACE_VERSION row
  uint32_t vid = 0;
  uint32_t data_size = 0;               // fixed_data_size<Data, N>() where the row fixes it
  const char* refused = kCrateRefused;  // the level-200 text of a refusal
};

struct RebuildClock;

// One MiniArchiver registration with the reader's hooks, methods and rows;
// then, for a reader whose rebuild stamps entries, the resolution of its
// clock on behalf of `importer`.
template <class Props>
rc_t register_crate(hOBJ root, const CrateRegistration& c, const vx::HookTable* hooks, Table<vx::AnyFn> methods,
                    const Props& props, RebuildClock* clock = nullptr, uint32_t importer = 0);

// Resolves the two functions a reader stamps rebuilt entries with: the
// current time and its split into calendar fields. The kernel's code; a
// function it does not export leaves its slot 0.
inline rc_t resolve_rebuild_imports(hOBJ root, vx::NowFn* now, vx::DateTimeSplitFn* split, uint32_t importer) {
  const vx::ImportRow imports[] = {
      {reinterpret_cast<void*>(now), vx::PID_SYSLIB, vx::FID_NOW},
      {reinterpret_cast<void*>(split), vx::PID_KERNEL, vx::FID_DATETIME_SPLIT},
      {nullptr, 0, 0},
  };
  return vx::ResolveImportTable(root, nullptr, imports, importer);
}

// A moment in calendar fields.
struct CalendarTime {
  int year = 0;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// The clock a reader's rebuild stamps new entries with: the kernel's current
// time, split by the kernel, once both functions are resolved.
struct RebuildClock {
  vx::NowFn now = nullptr;
  vx::DateTimeSplitFn split = nullptr;

  rc_t resolve(hOBJ root, uint32_t importer) { return resolve_rebuild_imports(root, &now, &split, importer); }
  // The current time, or `fallback` while the functions are not resolved.
  CalendarTime read(CalendarTime fallback) const {
    if (!now || !split) return fallback;
    // A field the split leaves alone keeps the fallback's value.
    auto y = static_cast<uint32_t>(fallback.year), mo = static_cast<uint32_t>(fallback.month),
         d = static_cast<uint32_t>(fallback.day), h = static_cast<uint32_t>(fallback.hour),
         mi = static_cast<uint32_t>(fallback.minute), s = static_cast<uint32_t>(fallback.second);
    vx::tDATETIME t = 0;
    now(&t);
    split(&t, &y, &mo, &d, &h, &mi, &s, nullptr);
    return {static_cast<int>(y), static_cast<int>(mo), static_cast<int>(d),
            static_cast<int>(h), static_cast<int>(mi), static_cast<int>(s)};
  }
  // The same handed to make(year, month, day, hour, minute, second).
  template <class Make>
  auto read_as(CalendarTime fallback, Make make) const {
    const CalendarTime t = read(fallback);
    return make(t.year, t.month, t.day, t.hour, t.minute, t.second);
  }
};

template <class Props>
rc_t register_crate(hOBJ root, const CrateRegistration& c, const vx::HookTable* hooks, Table<vx::AnyFn> methods,
                    const Props& props, RebuildClock* clock, uint32_t importer) {
  rc_t r = register_interface(root, registration_of(vx::IID_MINIARCHIVER, c), hooks, methods, rows(props));
  if (vx::failed(r) || !clock) return r;
  return clock->resolve(root, importer);
}

// The method table of a reader's Reset, Next, CreateEntryIO, SetCurrent
// and Rebuild.
template <auto Reset, auto Next, auto CreateEntryIO, auto SetCurrent, auto Rebuild>
using crate_methods = methods_for<archiver_slots, Reset, Next, CreateEntryIO, SetCurrent, Rebuild>;

// What the engine's change list says of entry `id` of a rebuild: deleted,
// replaced by a stream (the list's: its owner closes it), or neither.
struct ListedChange {
  bool deleted = false;
  hOBJ replacement = nullptr;
};
inline ListedChange listed_change(hOBJ changes, uint64_t id) {
  hOBJ stream = nullptr;
  if (vx::changelist::Get(changes, &stream, vx::changelist::KIND_DELETED, id) >= 0) return {.deleted = true};
  stream = nullptr;
  if (vx::changelist::Get(changes, &stream, vx::changelist::KIND_REPLACED, id) >= 0 && stream)
    return {.replacement = stream};
  return {};
}

// The open and access modes of `io`, the stream a reader reads, kept in the
// reader's data.
template <class Data>
void keep_io_modes(hOBJ io, Data* d) {
  d->open_mode = vx::GetDwordProperty(io, vx::PROP_OPEN_MODE);
  d->access_mode = vx::GetDwordProperty(io, vx::PROP_ACCESS_MODE);
}

// The stream a reader reads (its nearest IO ancestor) with its modes kept,
// or 0 when it has none.
template <class Data>
hOBJ reader_io(hOBJ h, Data* d) {
  hOBJ io = vx::FindAncestor(h, vx::IID_IO);
  if (io) keep_io_modes(io, d);
  return io;
}

// CloseHook of a reader whose data keeps its state behind `st`: the state
// goes.
template <class Data>
rc_t delete_state(hOBJ h) {
  Data* d = static_cast<Data*>(h->data);
  delete d->st;
  d->st = nullptr;
  return vx::RC_OK;
}

// A reader's entry for a requester that reads in order: a produced stream
// (framework/producer.h), a child of `h`, over `p`, which it owns from
// then on; on a failure `p` is released and *out stays none.
inline rc_t open_produced(hOBJ h, vx::Producer* p, hOBJ* out) {
  *out = nullptr;
  hOBJ io = nullptr;
  rc_t r = vx::CreateChild(h, &io, vx::IID_IO, vx::PID_PRODUCED);
  if (vx::succeeded(r)) {
    r = vx::SetProperty(io, nullptr, vx::PROP_PRODUCER, &p, sizeof p);
    if (vx::failed(r)) vx::CloseObject(io);
  }
  if (vx::succeeded(r)) r = vx::CompleteChild(io);  // from here on the stream owns the producer
  if (vx::failed(r)) {
    p->release(p);
    return r;
  }
  *out = io;
  return vx::RC_OK;
}

}  // namespace vxm
