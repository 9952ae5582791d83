// scripted_reader: an archive reader for vxmtool's tests whose entries behave
// as a small text file tells them to, so that every way a real reader can
// report damage is reached on purpose.
//
// The file:
//   VXMTEST1\n                       magic; nothing else is accepted
//   D\n                              the archive is damaged (creation returns
//                                    RC_ARCHIVE_DAMAGED, PROP_ARCHIVE_DAMAGED = 1)
//   E <mode> <hex name> <hex data>\n an entry; a lone "-" is an empty field
// Modes: ok (a clean entry), damaged (CreateEntryIO answers RC_ENTRY_DAMAGED
// with the data), fail (CreateEntryIO fails with RC_CORRUPT_DATA), cut (the
// stream gives the data, then ends with RC_CORRUPT_DATA: only a read past
// the data learns of it), last (the read that brings the last byte answers
// RC_CORRUPT_DATA with its bytes, and so does every read past it), marks
// (the read that brings the last byte, or a read past the data, marks the
// archive damaged and answers success), dir (a directory entry,
// PROP_FLAG_1000 = 1), short (PROP_SIZE claims 100 bytes more than the
// stream gives).
//
// The reader registers a stream class of its own (IID_IO) for the entries.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "framework/miniarchiver.h"
#include "vxm/glue.h"

namespace {

using namespace vx;

// These ids link the two halves of the reader: register_all registers each class under its id, and
// m_create_entry_io asks for the stream class by the second one.
constexpr uint32_t PID_SCRIPTED_READER = 0x7E5711;
constexpr uint32_t PID_SCRIPTED_STREAM = 0x7E5712;
constexpr char kMagic[] = "VXMTEST1\n";
// Leaves out the terminating null, so the magic is 9 bytes, newline included.
constexpr size_t kMagicSize = sizeof kMagic - 1;
// 1 MiB. r_init checks this before it allocates, which also keeps its cast of the size to 32 bits
// lossless.
constexpr uint64_t kMaxFile = 1 << 20;

// Each mode acts in one place: Damaged, Fail and Dir in m_create_entry_io, Cut, Last and Marks in
// s_read, Short in prop_get, which also reports Dir. A new mode needs its word in parse as well.
enum class Mode { Ok, Damaged, Fail, Cut, Last, Marks, Dir, Short };

struct Entry {
  Mode mode = Mode::Ok;
  std::string name;
  std::string data;
};

// Kept behind a pointer because ReaderData is raw memory that r_init clears with memset, which
// must not be done to a vector.
struct State {
  std::vector<Entry> entries;
};

// Per-object data, sized at registration. A null st means that r_init did not finish or r_close
// has run, and the methods that use the entries test for it.
struct ReaderData {
  State* st;
  uint64_t current;   // 0-based index
  uint64_t selected;  // one-shot selection (entry id), ENTRY_NONE when none
  uint32_t damaged;
};

// The stream owns data, a copy of the entry's bytes that s_close deletes. It does not own reader,
// which must still exist when a Marks stream is read.
struct StreamData {
  std::string* data;
  Mode mode;
  hOBJ reader;  // the reader that made the stream
};

ReaderData* reader_of(hOBJ h) { return static_cast<ReaderData*>(h->data); }
StreamData* stream_of(hOBJ h) { return static_cast<StreamData*>(h->data); }

// Accepts lower-case digits only, two for each byte: "4a" gives 4 * 16 + 10 = 74. On failure out
// may hold the bytes decoded so far.
bool unhex(const std::string& s, std::string* out) {
  out->clear();
  if (s == "-") return true;
  if (s.size() % 2) return false;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < s.size(); i += 2) {
    int a = nib(s[i]), b = nib(s[i + 1]);
    if (a < 0 || b < 0) return false;
    out->push_back(static_cast<char>(a * 16 + b));
  }
  return true;
}

// Starts behind the magic without checking it, since r_detect does that. Every line needs its
// newline, the last one too. damaged is only ever set to true, so the caller must clear it first;
// on false, st may hold some entries and is to be thrown away.
bool parse(const std::string& text, State* st, bool* damaged) {
  size_t pos = kMagicSize;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) return false;
    std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (line == "D") {
      *damaged = true;
      continue;
    }
    std::vector<std::string> f;
    size_t p = 0;
    // The <= lets a last field that is empty still be pushed. Two spaces in a row also make an
    // empty field, so such a line has five fields and is refused.
    while (p <= line.size()) {
      size_t sp = line.find(' ', p);
      if (sp == std::string::npos) sp = line.size();
      f.push_back(line.substr(p, sp - p));
      p = sp + 1;
    }
    if (f.size() != 4 || f[0] != "E") return false;
    Entry e;
    if (f[1] == "ok") e.mode = Mode::Ok;
    else if (f[1] == "damaged") e.mode = Mode::Damaged;
    else if (f[1] == "fail") e.mode = Mode::Fail;
    else if (f[1] == "cut") e.mode = Mode::Cut;
    else if (f[1] == "last") e.mode = Mode::Last;
    else if (f[1] == "marks") e.mode = Mode::Marks;
    else if (f[1] == "dir") e.mode = Mode::Dir;
    else if (f[1] == "short") e.mode = Mode::Short;
    else return false;
    if (!unhex(f[2], &e.name) || !unhex(f[3], &e.data)) return false;
    st->entries.push_back(std::move(e));
  }
  return true;
}

// ------------------------------------------------------------- the stream

rc_t s_read(hOBJ h, uint32_t* done, uint64_t offset, void* buffer, uint32_t size) {
  // Cleared before any check, so a refused call reports no bytes.
  if (done) *done = 0;
  StreamData* d = stream_of(h);
  if (!d->data || (!buffer && size)) return RC_BAD_ARGUMENT;
  uint64_t have = d->data->size();
  // With 10 bytes of data, offset 6 and size 8 give 4 bytes. Testing the offset first keeps have -
  // offset from wrapping when the read starts past the end.
  uint64_t n = offset < have ? std::min<uint64_t>(have - offset, size) : 0;
  if (n) std::memcpy(buffer, d->data->data() + offset, static_cast<size_t>(n));
  if (done) *done = static_cast<uint32_t>(n);
  // Also true for a read past the data. With 10 bytes, a read of 4 at offset 6 is at the end but
  // not short: Last already fails there, with its bytes delivered, while Cut answers RC_OK and
  // fails only on the next read.
  const bool at_end = offset + n >= have;
  if (at_end && d->mode == Mode::Last) return RC_CORRUPT_DATA;
  // Only the reader's flag changes; the result of the read is that of an undamaged stream, so a
  // caller learns of the damage only by asking for PROP_ARCHIVE_DAMAGED afterwards.
  if (at_end && d->mode == Mode::Marks) reader_of(d->reader)->damaged = 1;
  if (n < size) return d->mode == Mode::Cut ? RC_CORRUPT_DATA : RC_END_OF_DATA;
  return RC_OK;
}
rc_t s_write(hOBJ, uint32_t* done, uint64_t, const void*, uint32_t) {
  if (done) *done = 0;
  return RC_WRITE_REFUSED;
}
rc_t s_size(hOBJ h, uint64_t* size, uint32_t) {
  StreamData* d = stream_of(h);
  if (!size || !d->data) return RC_BAD_ARGUMENT;
  *size = d->data->size();
  return RC_OK;
}
rc_t s_set_size(hOBJ, uint64_t) { return RC_WRITE_REFUSED; }
rc_t s_flush(hOBJ) { return RC_OK; }
// Must run before m_create_entry_io fills in the fields, or it would wipe them. With data null,
// s_read and s_size refuse and s_close has nothing to delete.
rc_t s_init(hOBJ h) {
  std::memset(stream_of(h), 0, sizeof(StreamData));
  return RC_OK;
}
rc_t s_close(hOBJ h) {
  delete stream_of(h)->data;
  stream_of(h)->data = nullptr;
  return RC_OK;
}

// ------------------------------------------------------------- the reader

rc_t r_detect(hOBJ candidate) {
  char head[kMagicSize] = {};
  uint32_t got = 0;
  rc_t r = io::SeekRead(candidate, &got, 0, head, kMagicSize);
  // A file shorter than the magic ends here too, as a format that is not ours and not as an error.
  if (failed(r) || got != kMagicSize || std::memcmp(head, kMagic, kMagicSize) != 0) return RC_NOT_THIS_FORMAT;
  return RC_OK;
}

// Reads and parses the whole file at once, so the later methods work from memory and do not go
// back to the parent stream.
rc_t r_init(hOBJ h) {
  ReaderData* d = reader_of(h);
  std::memset(d, 0, sizeof *d);
  d->selected = archiver::ENTRY_NONE;
  hOBJ parent = FindAncestor(h, IID_IO);
  if (!parent) return RC_HELPER_FAILED;
  uint64_t size = 0;
  rc_t r = io::GetSize(parent, &size, 0);
  if (failed(r)) return r;
  if (size > kMaxFile) return RC_CORRUPT_DATA;
  std::string text(static_cast<size_t>(size), '\0');
  uint32_t got = 0;
  r = io::SeekRead(parent, &got, 0, text.data(), static_cast<uint32_t>(size));
  if (failed(r) || got != size) return failed(r) ? r : RC_CORRUPT_DATA;
  State* st = new (std::nothrow) State;
  if (!st) return RC_NO_MEMORY;
  bool damaged = false;
  if (!parse(text, st, &damaged)) {
    // d->st is not set yet, so r_close would not free this.
    delete st;
    return RC_CORRUPT_DATA;
  }
  d->st = st;
  d->damaged = damaged ? 1 : 0;
  // The entries and the flag are stored before this code is returned, so a damaged archive can
  // still be listed and read.
  return damaged ? archiver::RC_ARCHIVE_DAMAGED : RC_OK;
}

rc_t r_close(hOBJ h) {
  delete reader_of(h)->st;
  reader_of(h)->st = nullptr;
  return RC_OK;
}

// Rewinds the position and drops a pending selection, but keeps the damaged flag, which describes
// the archive and not the walk.
rc_t m_reset(hOBJ h) {
  reader_of(h)->current = 0;
  reader_of(h)->selected = archiver::ENTRY_NONE;
  return RC_OK;
}

// Ids start at 1 and indexes at 0, so prev, the id of the entry before, is also the index of the
// next one. With two entries, prev 0 gives id 1, prev 1 gives id 2, and prev 2 ends the list with
// id 0.
rc_t m_next(hOBJ h, uint64_t* out, uint64_t prev) {
  ReaderData* d = reader_of(h);
  uint64_t n = d->st ? d->st->entries.size() : 0;
  if (!out) return RC_BAD_ARGUMENT;
  if (prev >= n) {
    *out = 0;
    return RC_END_OF_LIST;
  }
  d->current = prev;
  *out = prev + 1;
  return RC_OK;
}

rc_t m_create_entry_io(hOBJ h, hOBJ* out, uint64_t id, hOBJ) {
  if (!out) return RC_BAD_ARGUMENT;
  *out = nullptr;
  ReaderData* d = reader_of(h);
  if (!d->st || id == 0 || id > d->st->entries.size()) return RC_OPEN_FAILED;
  const Entry& e = d->st->entries[id - 1];
  if (e.mode == Mode::Fail || e.mode == Mode::Dir) return RC_CORRUPT_DATA;
  hOBJ io = nullptr;
  rc_t r = CreateChild(h, &io, IID_IO, PID_SCRIPTED_STREAM);
  if (failed(r)) return r;
  StreamData* s = stream_of(io);
  s->data = new (std::nothrow) std::string(e.data);
  s->mode = e.mode;
  s->reader = h;
  // The fields must be set before the child is completed. A failed allocation takes the same way
  // out as a failed completion, where closing the stream also frees the copy.
  r = s->data ? CompleteChild(io) : RC_NO_MEMORY;
  if (failed(r)) {
    CloseObject(io);
    return r;
  }
  *out = io;
  // The stream has already been handed out and works, so the caller must use and close it in spite
  // of this code. The reader stays marked as damaged from here on.
  if (e.mode == Mode::Damaged) {
    d->damaged = 1;
    return archiver::RC_ENTRY_DAMAGED;
  }
  return RC_OK;
}

// Takes a 0-based index, unlike the ids of m_next, and does not check it; prop_get answers
// RC_NO_MATCH if it is out of range.
rc_t m_set_current(hOBJ h, uint64_t value) {
  reader_of(h)->current = value;
  return RC_OK;
}

rc_t m_rebuild(hOBJ, hOBJ, hOBJ) { return RC_NO_METHOD; }

rc_t prop_get(hOBJ h, uint32_t* out_size, uint32_t id, void* buffer, uint32_t size) {
  ReaderData* d = reader_of(h);
  // A selected id is turned into an index, id 3 into 2; id 0 would wrap to a huge index and fail
  // the range check. The selection is then dropped whatever property is asked for, so it serves
  // one query, and later ones use current again.
  uint64_t index = d->selected != archiver::ENTRY_NONE ? d->selected - 1 : d->current;
  d->selected = archiver::ENTRY_NONE;
  // Answered before the range check, because it concerns the archive and must work even without
  // entries.
  if (id == PROP_ARCHIVE_DAMAGED) return vxm::prop_get_value(out_size, buffer, size, &d->damaged, 4);
  if (!d->st || index >= d->st->entries.size()) {
    put_size(out_size, 0);
    return RC_NO_MATCH;
  }
  const Entry& e = d->st->entries[index];
  switch (id) {
    case PROP_NAME:
    case PROP_FULL_NAME: {
      std::string s = e.name;
      // The terminator counts in the reported size: a name of 5 characters gives 6.
      s.push_back('\0');
      return vxm::prop_get_value(out_size, buffer, size, s.data(), static_cast<uint32_t>(s.size()));
    }
    case PROP_SIZE: {
      // A Short entry of 40 bytes claims 140, while its stream still ends after 40.
      uint64_t v = e.data.size() + (e.mode == Mode::Short ? 100 : 0);
      return vxm::prop_get_value(out_size, buffer, size, &v, 8);
    }
    case PROP_FLAG_1000: {
      uint32_t v = e.mode == Mode::Dir ? 1 : 0;
      return vxm::prop_get_value(out_size, buffer, size, &v, 4);
    }
    default:
      put_size(out_size, 0);
      return RC_PROP_UNKNOWN;
  }
}

rc_t prop_set(hOBJ h, uint32_t* out_size, uint32_t id, const void* buffer, uint32_t size) {
  uint64_t v = 0;
  rc_t r = vxm::prop_set_value(out_size, buffer, size, &v, 8);
  // Stores an id, not an index, and only when a value was really passed. The property id is not
  // looked at, since PROP_CURRENT_ENTRY is the only property registered with this setter.
  if (succeeded(r) && buffer) reader_of(h)->selected = v;
  return r;
}

const char kReaderDescription[] = "scripted test reader";
const char kStreamDescription[] = "scripted test stream";

rc_t register_all(hOBJ root) {
  // The tables are static so that the pointers given to RegisterInterface stay valid after this
  // function returns.
  static const HookTable reader_hooks = [] {
    HookTable t{};
    t.detect = &r_detect;
    t.init = &r_init;
    t.close = &r_close;
    return t;
  }();
  // The casts remove the signatures, so the compiler cannot notice a method in the wrong place:
  // order and parameters must match what callers of the interface expect. m_rebuild is there to
  // fill its slot.
  static const AnyFn reader_methods[] = {reinterpret_cast<AnyFn>(&m_reset), reinterpret_cast<AnyFn>(&m_next),
                                         reinterpret_cast<AnyFn>(&m_create_entry_io),
                                         reinterpret_cast<AnyFn>(&m_set_current), reinterpret_cast<AnyFn>(&m_rebuild)};
  static const PropEntry reader_props[] = {
      prop_const(PROP_IFACE_VERSION, 1),
      prop_const_ptr(PROP_DESCRIPTION, kReaderDescription, sizeof kReaderDescription),
      prop_fn(PROP_NAME, &prop_get, nullptr),
      prop_fn(PROP_FULL_NAME, &prop_get, nullptr),
      prop_fn(PROP_SIZE, &prop_get, nullptr),
      prop_fn(PROP_FLAG_1000, &prop_get, nullptr),
      prop_fn(PROP_ARCHIVE_DAMAGED, &prop_get, nullptr),
      prop_fn(PROP_CURRENT_ENTRY, nullptr, &prop_set),
  };
  // The literal counts, 5 methods and 8 properties, must be changed together with the tables
  // above.
  rc_t r = RegisterInterface(root, IID_MINIARCHIVER, PID_SCRIPTED_READER, 0, 1, 0, &reader_hooks, reader_methods, 5,
                             reader_props, 8, sizeof(ReaderData), 0);
  if (failed(r)) return r;
  static const HookTable stream_hooks = [] {
    HookTable t{};
    t.init = &s_init;
    t.close = &s_close;
    return t;
  }();
  static const AnyFn stream_methods[] = {reinterpret_cast<AnyFn>(&s_read), reinterpret_cast<AnyFn>(&s_write),
                                         reinterpret_cast<AnyFn>(&s_size), reinterpret_cast<AnyFn>(&s_set_size),
                                         reinterpret_cast<AnyFn>(&s_flush)};
  static const PropEntry stream_props[] = {
      prop_const(PROP_IFACE_VERSION, 1),
      prop_const_ptr(PROP_DESCRIPTION, kStreamDescription, sizeof kStreamDescription),
  };
  return RegisterInterface(root, IID_IO, PID_SCRIPTED_STREAM, 0, 1, 0, &stream_hooks, stream_methods, 5, stream_props,
                           2, sizeof(StreamData), 0);
}

}  // namespace

// C linkage and default visibility export the name unmangled, so that it can be looked up in the
// built library.
extern "C" __attribute__((visibility("default"))) int32_t DllMain(hOBJ root, uint32_t reason, int32_t* result) {
  return vxm::entry_common(root, reason, result, &register_all, vxm::EntryForm{"MiniArchiver", false});
}
