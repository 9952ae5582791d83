// splitcrate: the MiniArchiver plug-in for ARJ archives, volume sets and
// garbled entries included.
//
// The header parser, the entry table and the volume names are the ARJ core
// (vx/arj_archive.h); this file binds them to the kernel.  Headers are read
// through IO::SeekRead; further volumes are opened by name through a file
// enumerator, only beside the first; an entry is decoded by stacking a
// window (slicer), for a garbled entry an XOR stream (maskpipe) and a
// decoder (hufwinder, or passthru for stored data) over a temporary-file
// stream, and every part's output is checked against its size and CRC-32
// as it is written.  For a requester that reads an entry in order, an entry
// that is not garbled is decoded as it is read instead (a produced stream
// over the decoder cores).
// Rebuild writes a single-volume archive with the engine's changes.
//
// The sets that the process reads whole are kept (vx/set_memory.h): a later
// opening of a volume that does not hold the set's first entry, the volume
// reading as it did and the files before it standing as they were read,
// answers which file holds that entry without opening the other volumes,
// and reads the set at the first question that needs more.  A scan of a
// directory, which asks only that of such a volume, so opens each volume a
// few times instead of reading the whole set at every volume.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "framework/miniarchiver.h"
#include "framework/producer.h"
#include "vx/arj_archive.h"
#include "vx/arj_decode.h"
#include "vx/crc32.h"
#include "vx/crc_sink.h"
#include "vx/entry_name.h"
#include "vx/io_codec.h"
#include "vx/reader_producer.h"
#include "vx/set_memory.h"
#include "vxm/crate.h"
#include "vxm/transformer.h"

namespace {

using namespace vx;

// The kernel's RC_ENTRY_DAMAGED and RC_ARCHIVE_DAMAGED are the readers'
// non-negative results.
constexpr rc_t kArchiveDamaged = archiver::RC_ARCHIVE_DAMAGED;
constexpr rc_t kEntryDamaged = archiver::RC_ENTRY_DAMAGED;
constexpr uint32_t kIoFlagsInit = 0x49F;
constexpr uint32_t kIoFlagsReady = 0x41F;
constexpr uint32_t kIoFlagsBad = 1;
constexpr uint32_t kCopyBlock = 64 * 1024;  // of the rebuild's copies and CRC reads
constexpr uint32_t kNameLimit = 4096;       // names of added streams

// ------------------------------------------------------------ object data

struct VolumeRec {
  hOBJ stream = nullptr;  // volume 0 (or the opened volume) is the parent stream
  bool owned = false;     // opened by this reader (closed with the enumerator)
  std::unique_ptr<codec::IoSource> src;
  uint64_t fingerprint = ~uint64_t{0};
};

struct State {
  hOBJ parent = nullptr;
  hOBJ enumerator = nullptr;
  bool enumerator_tried = false;
  // The enumerator is the native one of the parent file's directory: the
  // volumes are the files beside it, and named by their paths.
  bool beside_files = false;
  // A native parent's path, its directory (with the "/") and its identity
  // before it was read; and the volume files that the reading of the set
  // looked at, by number, each with its path and its identity before it was
  // opened: for the set memory.
  std::string path;
  std::string dir;
  FileIdentity identity;
  struct Looked {
    std::string path;
    FileIdentity identity;
  };
  std::map<uint32_t, Looked> looked;
  // The parent is a volume of a set: InitHook left the volumes after it to
  // FinishInitHook, where the question is known (the whole set, which is
  // read from volume 0 or answered from memory, or the volumes from the
  // parent on), so that no volume is read twice.
  bool deferred = false;
  // Opened from a volume of a set kept, as it read then (recall_set): the
  // name of the file that holds the set's first entry, the one answer given
  // without the set, which is read at the first question that needs more
  // (read_set_now).  Empty once it is read.
  std::string first_file;
  std::string base_name;    // the archive's file name, volume names are made from it
  uint32_t own_number = 0;  // the volume number of the parent stream
  std::vector<VolumeRec> vols;
  arj::Table table;
  bool incomplete = false;
  std::string password;             // the last password that decoded a garbled entry
  std::vector<uint8_t> out_buffer;  // EntryOutput's, kept from entry to entry
};

struct Data {
  State* st;
  uint64_t selection;        // PROP_CURRENT_ENTRY, write only; archiver::ENTRY_NONE for none
  uint64_t current;          // current index
  uint64_t fingerprint;      // of volume 0
  uint32_t bad;              // PROP_ARCHIVE_DAMAGED: damaged or multi-volume
  uint32_t io_tag;           // PROP_IO_TAG
  uint32_t io_flags;         // PROP_IO_FLAGS
  uint32_t open_mode;        // PROP_OPEN_MODE
  uint32_t access_mode;      // PROP_ACCESS_MODE
  uint32_t open_volume_set;  // PROP_OPEN_VOLUME_SET
  uint32_t damaged;          // a header or an entry was found damaged
  uint16_t field_20301002;
  uint8_t io_flag_1004;  // PROP_IO_FLAG_1004
};

Data* data_of(hOBJ h) { return static_cast<Data*>(h->data); }

// The clock of the rebuild for the date of written entries.
vxm::RebuildClock g_clock;

// The moment the rebuild stamps replaced entries with.
vxm::CalendarTime rebuild_time() { return g_clock.read({.year = 1990}); }

// Closes an object when there is one and forgets it.
void close_obj(hOBJ* o) {
  if (*o) CloseObject(*o);
  *o = nullptr;
}

// The digester seen through the core's interface.
class KernelDigest final : public arj::Digester {
 public:
  explicit KernelDigest(hOBJ md5) : md5_(md5) {}
  int32_t reset() override { return hash::Reset(md5_); }
  int32_t update(const uint8_t* data, size_t size) override {
    return hash::Update(md5_, data, static_cast<uint32_t>(size));
  }
  int32_t finish(uint8_t digest[16]) override { return hash::GetHash(md5_, digest, 16); }

 private:
  hOBJ md5_;
};

// ------------------------------------------------------------ volume sets

// The file name of the archive: the first non-empty PROP_NAME of its stream
// or of the streams below it, nearest first.
std::string archive_name(hOBJ stream) {
  for (hOBJ s = stream; s; s = FindAncestor(s, IID_IO)) {
    char buf[kNameLimit] = {};
    uint32_t got = 0;
    if (succeeded(GetStringProperty(s, &got, PROP_NAME, buf, sizeof buf - 1, CP_SYSTEM)) && buf[0])
      return std::string(buf, strnlen(buf, sizeof buf - 1));
  }
  return {};
}

// A file enumerator positioned in the directory of the archive: the object
// space's, a clone of an enumerator above the stream, or for a native file a
// new one of the kernel.  0 when there is none.  *beside tells that the
// volumes it opens are the files beside the stream, a native file, and
// named by their paths as it is.
hOBJ find_enumerator(hOBJ h, hOBJ stream, bool* beside) {
  *beside = false;
  const bool native = GetDwordProperty(stream, PROP_OBJECT_PID) == PID_NATIVE_FILES;
  auto placed = [&](hOBJ e, hOBJ on) {
    if (failed(objptr::Method9(e, on))) return false;
    *beside = native && on == stream && GetDwordProperty(e, PROP_OBJECT_PID) == PID_NATIVE_FILES;
    return true;
  };
  if (hOBJ space = FindAncestor(stream, IID_OBJECT_SPACE)) {
    for (hOBJ s = stream; s; s = FindAncestor(s, IID_IO)) {
      hOBJ e = nullptr;
      if (succeeded(objspace::OpenEnumerator(space, &e, s)) && e) return e;
    }
  }
  if (hOBJ ptr = FindAncestor(stream, IID_OBJPTR)) {
    hOBJ e = nullptr;
    if (succeeded(objptr::Clone(ptr, &e)) && e) {
      for (hOBJ s = stream; s; s = FindAncestor(s, IID_IO))
        if (placed(e, s)) return e;
      CloseObject(e);
    }
  }
  if (native) {
    hOBJ e = nullptr;
    if (succeeded(CreateReadyChild(h, &e, IID_OBJPTR, PID_NATIVE_FILES)) && e) {
      if (placed(e, stream)) return e;
      CloseObject(e);
    }
  }
  return nullptr;
}

// The archive's enumerator, found at the first call.
hOBJ enumerator_of(hOBJ h, State* st) {
  if (!st->enumerator_tried) {
    st->enumerator_tried = true;
    st->enumerator = find_enumerator(h, st->parent, &st->beside_files);
  }
  return st->enumerator;
}

// Opens volume `k` of the set read-only, by a name made only from the
// archive's own file name.  RC_OPEN_FAILED when no name can be made or no
// enumerator is there; else the enumerator's answer.
rc_t open_volume(hOBJ h, State* st, uint32_t k, hOBJ* out) {
  *out = nullptr;
  std::string name;
  if (!arj::volume_name(st->base_name, k, &name)) return RC_OPEN_FAILED;
  if (!enumerator_of(h, st)) return RC_OPEN_FAILED;
  if (st->beside_files) st->looked[k] = {st->dir + name, FileIdentity::of(st->dir + name)};
  hOBJ text = nullptr;
  rc_t r = CreateReadyChild(h, &text, IID_STRING);
  if (failed(r)) return r;
  r = str::AssignFromBuffer(text, 0, name.data(), static_cast<uint32_t>(name.size()), CP_SYSTEM, 0);
  if (succeeded(r)) r = objptr::IOCreate(st->enumerator, out, text, io::ACCESS_READ, io::OPEN_EXISTING_READ);
  CloseObject(text);
  vxm::PluginTrace(h, TRACE_WARNING, "splitcrate\topen volume %d result %terr", static_cast<int>(k), r);
  if (failed(r)) *out = nullptr;
  return r;
}

// Reads volume `number` of the set into the table.  The stream is kept in
// the volume list only when its main header reads; an opened stream that
// does not read is closed.  The long read of a volume's tail ticks as the
// decoders tick, to the archive's stream on behalf of the reader (`h`), and
// a stop answered there ends the work with RC_STOP.
rc_t add_volume(hOBJ h, State* st, hOBJ stream, bool owned, uint32_t number) {
  VolumeRec v;
  v.stream = stream;
  v.owned = owned;
  v.src = std::make_unique<codec::IoSource>(stream);
  const hOBJ archive = st->parent;
  rc_t r = arj::add_volume(*v.src, &st->table, number,
                           [h, archive] { return vxm::progress_tick(archive, h) == RC_STOP ? RC_STOP : RC_OK; });
  if (failed(r)) {
    if (owned) CloseObject(stream);
    return r;
  }
  st->vols.push_back(std::move(v));
  return RC_OK;
}

void drop_volumes(State* st) {
  for (VolumeRec& v : st->vols)
    if (v.owned) CloseObject(v.stream);
  st->vols.clear();
  st->table = arj::Table();
}

bool last_continues(const State* st) {
  return !st->table.entries.empty() && st->table.entries.back().prefix.continues();
}

// From the parent stream on: while the volume just read says the set goes
// on (or its last entry does), the next volume is opened and read.
// RC_STOP when the work was stopped, else RC_OK.
rc_t read_forward(hOBJ h, State* st) {
  for (uint32_t k = st->own_number + 1; k < arj::kMaxVolumes; ++k) {
    if (!st->table.volumes.back().is_volume && !last_continues(st)) break;
    hOBJ stream = nullptr;
    if (failed(open_volume(h, st, k, &stream))) break;
    const rc_t r = add_volume(h, st, stream, true, k);
    if (r == RC_STOP) return r;
    if (failed(r)) {
      st->table.damaged = true;
      break;
    }
  }
  return RC_OK;
}

// The whole set from volume 0 on; the parent stream stands for its own
// number.  A volume after the parent's that cannot be opened ends the set
// (a volume that cannot be read, with damage).  Of the volumes before the
// parent's only the run that leads up to it stays: each says that the set
// goes on and is numbered one below the next.  Earlier ones, and those
// before a volume that is missing or unreadable, are not of this set.
rc_t read_whole_set(hOBJ h, State* st) {
  drop_volumes(st);
  st->looked.clear();
  vxm::PluginTrace(h, TRACE_WARNING, "splitcrate\tvolumes %d to %d (isize %d - %s)", 0,
                   static_cast<int>(st->own_number), static_cast<int>(st->base_name.size()), st->base_name.c_str());
  size_t own = 0;  // the parent's index in the volume list
  for (uint32_t k = 0; k < arj::kMaxVolumes; ++k) {
    if (k > st->own_number && !st->table.volumes.back().is_volume && !last_continues(st)) break;
    if (k == st->own_number) {
      own = st->vols.size();
      rc_t r = add_volume(h, st, st->parent, false, k);
      if (failed(r)) return r;
      continue;
    }
    hOBJ stream = nullptr;
    const bool opened = succeeded(open_volume(h, st, k, &stream));
    const rc_t r = opened ? add_volume(h, st, stream, true, k) : RC_OPEN_FAILED;
    if (r == RC_STOP) return r;
    if (succeeded(r)) continue;
    if (k < st->own_number) {
      vxm::PluginTrace(h, TRACE_WARNING, "splitcrate\tswitch to ok");
      continue;
    }
    if (opened) st->table.damaged = true;  // there, but not a volume that reads
    break;
  }
  const size_t start = arj::chain_start(st->table, own);
  for (size_t i = 0; i < start; ++i)
    if (st->vols[i].owned) CloseObject(st->vols[i].stream);
  st->vols.erase(st->vols.begin(), st->vols.begin() + static_cast<std::ptrdiff_t>(start));
  arj::drop_front(&st->table, start);
  return RC_OK;
}

bool multi_volume(const State* st) {
  return !st->first_file.empty() || st->vols.size() > 1 || st->table.multi_volume ||
         (!st->table.volumes.empty() && st->table.volumes[0].is_volume);
}

// After the table is read: the set is incomplete when an entry continues a
// volume that is not there, or when an entry, or the last volume read, says
// that the set goes on in a volume that is not there.  Entries of the
// volumes read that go on are lost then: the archive counts as damaged.  A
// set read from a later volume without the earlier ones is not damaged for
// that: its entries from that volume on are there, and the one continued
// from a missing volume is listed and answers RC_VOLUME_MISSING.
void settle(hOBJ h, Data* d) {
  State* st = d->st;
  const arj::Table& t = st->table;
  bool front_missing = false, cut = last_continues(st) || t.volumes.back().is_volume;
  for (size_t i = 0; i < t.entries.size(); ++i) {
    const bool orphan = arj::continued_from_missing(t, i);
    if (orphan) front_missing = true;
    bool complete = true;
    if (t.entries[i].prefix.continues()) arj::entry_parts(t, i, &complete);
    // A part that goes on into a volume that is missing, or a continued row
    // that continues nothing.
    if (!complete || (t.entries[i].prefix.continued() && !orphan && !arj::continues_previous(t, i))) cut = true;
  }
  st->incomplete = front_missing || cut;
  if (t.damaged || cut) d->damaged = 1;
  if (multi_volume(st))
    vxm::PluginTrace(h, TRACE_WARNING, "splitcrate\tvolumes count %d", static_cast<int>(st->vols.size()));
}

// The archive's marks: PROP_ARCHIVE_DAMAGED for damage (missing volumes
// included); the flags word 1 for a damaged archive or a set of volumes,
// neither of which is rewritten (Rebuild refuses a set).
void mark(Data* d, uint32_t intact_flags) {
  d->bad = d->damaged ? 1 : 0;
  d->io_flags = d->damaged || multi_volume(d->st) ? kIoFlagsBad : intact_flags;
}

rc_t fingerprints(hOBJ h, Data* d) {
  State* st = d->st;
  hOBJ md5 = nullptr;
  rc_t r = CreateReadyChild(h, &md5, IID_HASH, PID_DIGESTER);
  if (failed(r)) {
    d->fingerprint = ~uint64_t{0};
    return r;
  }
  KernelDigest digest(md5);
  for (uint32_t i = 0; i < st->vols.size() && succeeded(r); ++i)
    r = arj::volume_fingerprint(st->table, i, digest, &st->vols[i].fingerprint);
  CloseObject(md5);
  d->fingerprint = st->vols.empty() ? ~uint64_t{0} : st->vols[0].fingerprint;
  return failed(r) ? r : RC_OK;
}

// ------------------------------------------------------------- sets kept

// The sets this process has read whole (vx/set_memory.h), for every reader
// of the process.  Emptied when the plug-in is registered with a kernel.
SetMemory& kept_sets() {
  static SetMemory kept;
  return kept;
}

// A name property of a stream as it answers it (PROP_NAME, as the volume
// name of an entry forwards it; PROP_FULL_NAME, its path); empty when it
// has none.
std::string name_property(hOBJ stream, uint32_t id) {
  char buf[kNameLimit] = {};
  uint32_t got = 0;
  if (failed(GetProperty(stream, &got, id, buf, sizeof buf)) || got == 0 || got > sizeof buf) return {};
  return std::string(buf, strnlen(buf, got));
}

// The name that this opening gives volume 0 of its set; empty when it makes
// none.
std::string first_volume_name(const State* st) {
  std::string name;
  return arj::volume_name(st->base_name, 0, &name) ? name : std::string();
}

// Keeps the set just read whole for openings from its other volumes, when
// every volume is a file beside the parent, the set is not damaged and an
// opening from any of its volumes would read the same set; otherwise what
// was kept of its volumes goes, since this reading supersedes it, and so it
// does for a volume read as a single archive.
void remember_set(const Data* d) {
  const State* st = d->st;
  if (!st->beside_files) return;
  if (st->vols.size() < 2) {
    kept_sets().forget({st->path});
    return;
  }
  const arj::Table& t = st->table;
  std::vector<SetMemory::Member> members;
  for (size_t v = 0; v < st->vols.size(); ++v) {
    SetMemory::Member m{name_property(st->vols[v].stream, PROP_FULL_NAME), {}, {}};
    if (m.file.empty()) return;
    // The volume's path as its identity was taken; else it is not kept.
    const auto looked = st->looked.find(t.volumes[v].number);
    if (!st->vols[v].owned && st->path == m.file) m.identity = st->identity;
    if (st->vols[v].owned && looked != st->looked.end() && looked->second.path == m.file)
      m.identity = looked->second.identity;
    members.push_back(std::move(m));
  }
  const std::string first_name = first_volume_name(st);
  const bool keep = !d->damaged && !t.entries.empty() && !first_name.empty() && arj::reads_alike_from_each_volume(t);
  const uint32_t first = keep ? t.entries.front().volume : 0;
  const std::string first_file = keep ? name_property(st->vols[first].stream, PROP_NAME) : std::string();
  // One pass over the entries for every volume: a set of many volumes and
  // entries costs their sum, not their product.
  const std::vector<ReadingDigest> digests = keep ? arj::volume_digests(t, first_name) : std::vector<ReadingDigest>();
  std::vector<std::string> files;
  for (const SetMemory::Member& m : members) files.push_back(m.file);
  if (first_file.empty() || digests.size() != members.size()) {
    kept_sets().forget(files);
    return;
  }
  SetMemory::Reading kept;
  for (size_t v = 0; v < members.size(); ++v) members[v].digest = digests[v];
  kept.members = std::move(members);
  kept.first = first;
  kept.first_name = first_file;
  // The volume before the first: whether it is there and says that the set
  // goes on decides where a reading of the set starts.
  std::string lead;
  const uint32_t front = t.volumes.front().number;
  if (front > 0 && arj::volume_name(st->base_name, front - 1, &lead)) {
    const auto looked = st->looked.find(front - 1);
    kept.lead = {st->dir + lead, {}, looked != st->looked.end() ? looked->second.identity : FileIdentity{}};
  }
  kept_sets().remember(std::move(kept));
}

// Whether the parent is a file beside its volumes that is a volume of a set
// kept, but the one holding the set's first entry.  Only a native file is
// looked at: no enumerator is asked for where none would be.
bool volume_kept(hOBJ h, State* st) {
  if (GetDwordProperty(st->parent, PROP_OBJECT_PID) != PID_NATIVE_FILES || FindAncestor(st->parent, IID_OBJECT_SPACE) ||
      !enumerator_of(h, st) || !st->beside_files)
    return false;
  return !st->path.empty() && kept_sets().knows(st->path);
}

// Opened from a volume of a set kept, one that does not hold the set's first
// entry and reads as it did then (the parent is the table's volume 0), the
// files it rests on standing: the set is not read now, and the opening
// answers which file holds the first entry.  False otherwise.
bool recall_set(hOBJ h, State* st) {
  if (!volume_kept(h, st) || st->table.volumes.empty()) return false;
  const SetMemory::Recalled got =
      kept_sets().recall({st->path, arj::volume_digest(st->table, 0, first_volume_name(st)), st->identity});
  if (got.answer != SetMemory::Answer::kScannedFrom) return false;
  st->first_file = got.first_name;
  return true;
}

// The whole set, read, settled and fingerprinted as FinishInitHook reads it
// when asked to open the set, and kept for later openings where it may be.
rc_t read_set(hOBJ h, Data* d) {
  State* st = d->st;
  st->first_file.clear();
  d->damaged = 0;
  rc_t r = read_whole_set(h, st);
  if (failed(r)) return r;
  settle(h, d);
  r = fingerprints(h, d);
  if (failed(r)) return r;
  remember_set(d);
  return RC_OK;
}

// The set of an opening that answered from memory, read now as the opening
// would have read it; RC_OK at once where there is nothing to read.
rc_t read_set_now(hOBJ h) {
  Data* d = data_of(h);
  if (!d->st || d->st->first_file.empty()) return RC_OK;
  const rc_t r = read_set(h, d);
  if (succeeded(r)) mark(d, kIoFlagsReady);
  return r;
}

// ------------------------------------------------------------------ hooks

rc_t detect_hook(hOBJ candidate) {
  codec::IoSource src(candidate);
  return arj::detect(src) ? RC_OK : RC_NOT_THIS_FORMAT;
}

rc_t close_hook(hOBJ h) {
  Data* d = data_of(h);
  if (State* st = d->st) {
    drop_volumes(st);
    close_obj(&st->enumerator);
    std::fill(st->password.begin(), st->password.end(), '\0');
    delete st;
  }
  d->st = nullptr;
  return RC_OK;
}

rc_t init_hook(hOBJ h) {
  Data* d = data_of(h);
  std::memset(d, 0, sizeof *d);
  d->io_flags = kIoFlagsInit;
  d->selection = archiver::ENTRY_NONE;
  d->fingerprint = ~uint64_t{0};
  hOBJ parent = vxm::reader_io(h, d);
  if (!parent) return RC_NOT_OPEN;
  std::unique_ptr<State> st(new (std::nothrow) State);
  if (!st) return RC_NO_MEMORY;
  st->parent = parent;
  if (GetDwordProperty(parent, PROP_OBJECT_PID) == PID_NATIVE_FILES) {
    st->path = name_property(parent, PROP_FULL_NAME);
    st->dir = st->path.substr(0, st->path.rfind('/') + 1);
    uint64_t size = 0;
    st->identity = FileIdentity::of_opened(st->path, succeeded(io::GetSize(parent, &size, 0)) ? size : ~uint64_t{0});
  }
  st->base_name = archive_name(parent);
  if (failed(arj::volume_number(st->base_name, &st->own_number))) st->own_number = 0;
  rc_t r = add_volume(h, st.get(), parent, false, st->own_number);
  if (failed(r)) return r == RC_STOP ? r : RC_UNSUPPORTED;
  d->st = st.release();
  d->st->deferred = multi_volume(d->st);
  if (!d->st->deferred) settle(h, d);
  mark(d, kIoFlagsInit);
  r = fingerprints(h, d);
  if (failed(r)) {
    close_hook(h);
    return r;
  }
  return RC_OK;
}

rc_t finish_init_hook(hOBJ h) {
  Data* d = data_of(h);
  State* st = d->st;
  if (!st) return RC_NOT_READY;
  vxm::keep_io_modes(st->parent, d);
  d->selection = archiver::ENTRY_NONE;
  if (d->open_volume_set == 1) {
    // A volume of a set kept answers from memory (a set kept is not
    // damaged); any other opening reads the set.
    if (recall_set(h, st)) {
      d->damaged = 0;
    } else {
      rc_t r = read_set(h, d);
      if (failed(r)) return r;
    }
  } else if (st->deferred) {
    // What InitHook left: the volumes after the parent's.
    if (read_forward(h, st) == RC_STOP) return RC_STOP;
    settle(h, d);
    rc_t r = fingerprints(h, d);
    if (failed(r)) return r;
  }
  mark(d, kIoFlagsReady);
  if (hOBJ space = FindAncestor(h, IID_OBJECT_SPACE)) {
    for (VolumeRec& v : st->vols) {
      uint64_t fp = v.fingerprint;
      uint32_t size = 8;
      SendMessage(space, MSG_CLASS_ARCHIVE_SETUP, MSG_ARCHIVE_QUERY, v.stream, &fp, &size);
    }
    if (st->incomplete)
      SendMessage(space, MSG_CLASS_ARCHIVE_SETUP, MSG_ARCHIVE_QUERIES_DONE, nullptr, nullptr, nullptr);
  }
  return d->damaged ? kArchiveDamaged : RC_OK;
}

// ---------------------------------------------------------------- methods

rc_t m_reset(hOBJ h) {
  Data* d = data_of(h);
  d->current = 0;
  d->selection = archiver::ENTRY_NONE;
  return RC_OK;
}

rc_t m_next(hOBJ h, uint64_t* out, uint64_t prev) {
  Data* d = data_of(h);
  d->current = prev;
  if (!d->st) return RC_END_OF_LIST;
  if (rc_t r = read_set_now(h); failed(r)) return r;
  uint64_t id = 0;
  rc_t r = arj::next_entry(d->st->table, prev, &id);
  d->current = id - 1;
  if (out) *out = id;
  return r;
}

rc_t m_set_current(hOBJ h, uint64_t value) {
  data_of(h)->current = value;
  return RC_OK;
}

// CRC-32 of `size` bytes of a stream from `offset`, read back in pieces.
rc_t stream_crc(hOBJ io, uint64_t offset, uint64_t size, uint32_t* crc) {
  std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[kCopyBlock]);
  if (!block) return RC_NO_MEMORY;
  uint8_t* const buf = block.get();
  uint32_t c = 0xFFFFFFFFu;
  while (size) {
    const uint32_t want = size < kCopyBlock ? static_cast<uint32_t>(size) : kCopyBlock;
    uint32_t got = 0;
    rc_t r = io::SeekRead(io, &got, offset, buf, want);
    if (failed(r)) return r;
    if (got == 0 || got > want) return RC_CORRUPT_DATA;
    c = crc::crc32_update_raw(c, buf, got);
    offset += got;
    size -= got;
  }
  *crc = ~c;
  return RC_OK;
}

// The objects that one part's decoding stacks up; closed in reverse order.
struct PartStack {
  hOBJ window = nullptr;
  hOBJ mask = nullptr;
  hOBJ input = nullptr;
  hOBJ codec = nullptr;
  ~PartStack() {
    close_obj(&codec);
    close_obj(&input);
    close_obj(&mask);
    close_obj(&window);
  }
};

// The decoded bytes of an entry on their way into its temporary stream,
// taken from the codec's destination (a consumed writer): folded into the
// CRC-32 of the part being decoded as they pass, so that nothing is read
// back to check it, and gathered into writes of 64 KiB at the end of the
// stream (finish() writes the rest).
struct EntryOutput : vx::Consumer {
  EntryOutput(hOBJ tmp, std::vector<uint8_t>& buffer) : file(tmp), gathered(file, buffer) {
    consume = &EntryOutput::take;
  }
  static rc_t take(vx::Consumer* self, const uint8_t* data, uint32_t size) {
    auto* o = static_cast<EntryOutput*>(self);
    if (!o->part) return RC_NOT_READY;
    int32_t r = o->part->write(data, size);
    return failed(r) ? r : RC_OK;
  }
  // The next part, of at most `size` bytes.
  void begin_part(uint64_t size) { part = std::make_unique<codec::CrcSink>(gathered, size); }

  codec::IoSink file;
  codec::GatherSink gathered;
  std::unique_ptr<codec::CrcSink> part;
};

// Whether the packed data of a part that its volume holds (all of them, or
// what is there of data cut short) lie inside it: RC_UNSUPPORTED when they
// do not.
rc_t part_fits(const arj::Entry& e, const VolumeRec& vol) {
  uint64_t vsize = 0;
  rc_t r = io::GetSize(vol.stream, &vsize, 0);
  if (failed(r)) return r;
  return e.data_offset > vsize || vsize - e.data_offset < e.data_size ? RC_UNSUPPORTED : RC_OK;
}

// Decodes one part of an entry, appending to `out` through `output`, the
// codec's destination: the packed data its volume holds, as far as they
// decode.  RC_OK when the part gave its size and its CRC-32; kEntryDamaged
// when it did not, or when its data are cut short; a failure when the work
// could not be done.
rc_t decode_part(hOBJ h, const arj::Entry& e, VolumeRec& vol, const std::string* password, hOBJ output,
                 EntryOutput& out) {
  const uint32_t unpacked = e.prefix.unpacked();
  const uint32_t packed = e.data_size;
  if (unpacked == 0) return e.prefix.crc() == 0 && !e.cut() ? RC_OK : kEntryDamaged;
  rc_t r = part_fits(e, vol);
  if (failed(r)) return r;
  PartStack s;
  r = CreateChild(h, &s.window, IID_IO, PID_SLICER);
  if (failed(r)) return r;
  SetQwordProperty(s.window, PROP_RANGE_OFFSET, e.data_offset);
  SetQwordProperty(s.window, PROP_RANGE_SIZE, packed);
  SetObjectProperty(s.window, PROP_RANGE_BASE, vol.stream);
  r = CompleteChild(s.window);
  if (failed(r)) {
    s.window = nullptr;  // the kernel closed it
    return r;
  }
  hOBJ source = s.window;
  if (e.prefix.garbled()) {
    if (!password || password->empty()) return RC_NO_PASSWORD;
    r = CreateChild(s.window, &s.mask, IID_IO, PID_MASKPIPE);
    if (failed(r)) return r;
    SetObjectProperty(s.mask, PROP_MASK_BASE, s.window);
    std::string key(*password);
    for (char& c : key) c = static_cast<char>(static_cast<uint8_t>(c) + e.prefix.modifier());
    uint32_t set = 0;
    r = SetProperty(s.mask, &set, PROP_MASK_KEY, key.data(), static_cast<uint32_t>(key.size()));
    if (succeeded(r)) r = SetDwordProperty(s.mask, PROP_MASK_KEY_LENGTH, static_cast<uint32_t>(key.size()));
    std::fill(key.begin(), key.end(), '\0');
    if (failed(r)) return r;
    r = CompleteChild(s.mask);
    if (failed(r)) {
      s.mask = nullptr;
      return r;
    }
    source = s.mask;
  }
  r = CreateReadyChild(source, &s.input, IID_SEQIO);
  if (failed(r)) return r;
  const uint8_t method = e.prefix.method();
  r = CreateChild(h, &s.codec, IID_TRANSFORMER, method ? PID_HUFWINDER : PID_PASSTHRU);
  if (failed(r)) return r;
  if (method) SetDwordProperty(s.codec, PROP_CODEC_PARAM, method);
  SetQwordProperty(s.codec, PROP_AMOUNT, unpacked);
  SetObjectProperty(s.codec, PROP_DESTINATION, output);
  SetObjectProperty(s.codec, PROP_SOURCE, s.input);
  r = CompleteChild(s.codec);
  if (failed(r)) {
    s.codec = nullptr;
    return r;
  }
  uint64_t produced = 0;
  out.begin_part(unpacked);
  // Stored data go through the chunk form: Process would size the output to
  // this part's data and cut off the parts before it.
  rc_t run =
      method ? transformer::Process(s.codec, &produced) : transformer::ProcessChunk64(s.codec, &produced, unpacked);
  if (run == RC_STOP || run == RC_NO_MEMORY) return run;
  if (failed(out.part->failure())) return out.part->failure();
  // What the decoder wrote, whatever it says it produced.
  if (failed(run) || out.part->written() != unpacked || out.part->crc() != e.prefix.crc() || e.cut())
    return kEntryDamaged;
  return RC_OK;
}

// Decodes every part of the entry at `index` into a new temporary stream.
// RC_OK or kEntryDamaged with *out set (damaged: what could be decoded);
// else a failure and no stream.
rc_t decode_entry(hOBJ h, State* st, size_t index, size_t parts, const std::string* password, hOBJ* out) {
  *out = nullptr;
  hOBJ tmp = nullptr;
  rc_t r = vxm::open_temp_io(h, &tmp);
  if (failed(r)) return r;
  EntryOutput sink(tmp, st->out_buffer);
  hOBJ output = nullptr;
  r = CreateChild(tmp, &output, IID_SEQIO, PID_CONSUMED);
  if (succeeded(r)) {
    vx::Consumer* consumer = &sink;
    r = SetProperty(output, nullptr, PROP_CONSUMER, &consumer, sizeof consumer);
    if (succeeded(r)) r = CompleteChild(output);
    if (failed(r)) output = nullptr;  // closed with tmp, or by the kernel
  }
  rc_t verdict = RC_OK;
  for (size_t i = 0; i < parts && succeeded(r); ++i) {
    const arj::Entry& e = st->table.entries[index + i];
    r = decode_part(h, e, st->vols[e.volume], password, output, sink);
    if (r == kEntryDamaged) {
      verdict = kEntryDamaged;
      break;
    }
  }
  if (output) CloseObject(output);
  if (succeeded(r)) r = sink.gathered.finish();
  if (succeeded(r)) r = io::Flush(tmp);
  if (failed(r)) {
    CloseObject(tmp);
    return r;
  }
  *out = tmp;
  return verdict;
}

// The parts of an entry that is not garbled, decoded as they are read, in
// the reader's buffers: each part is checked against its size and CRC-32
// as its bytes pass.  A part that does not match, whose data are cut
// short, or whose data cannot be decoded, ends the entry there with
// RC_CORRUPT_DATA after the bytes it gave; a stop or a lack of memory ends
// it with that code.  An entry that is not whole (its last part goes on, or
// its first row is marked continued) ends with RC_CORRUPT_DATA after its
// last part.  Every later read repeats the end.
class EntryReader {
 public:
  EntryReader(State* st, size_t index, size_t parts, bool whole)
      : st_(st), first_(index), parts_(parts), whole_(whole) {}

  rc_t read(uint8_t* buf, uint32_t size, uint32_t* got) {
    *got = 0;
    while (end_ == RC_OK && *got < size) {
      if (!open_) {
        begin_part();
        continue;
      }
      uint32_t n = 0;
      rc_t r = stream_.read(buf + *got, size - *got, &n);
      n = std::min(n, size - *got);
      crc_ = crc::crc32_update_raw(crc_, buf + *got, n);
      done_ += n;
      *got += n;
      if (r != RC_OK) end_part(r);
    }
    return end_;
  }

  void restart() {
    part_ = 0;
    open_ = false;
    end_ = RC_OK;
  }

 private:
  const arj::Entry& entry() const { return st_->table.entries[first_ + part_]; }

  void begin_part() {
    if (part_ == parts_) {
      end_ = whole_ ? RC_END_OF_DATA : RC_CORRUPT_DATA;
      return;
    }
    const arj::Entry& e = entry();
    if (e.prefix.unpacked() == 0) {
      if (e.prefix.crc() != 0 || e.cut()) end_ = RC_CORRUPT_DATA;
      ++part_;
      return;
    }
    range_.emplace(*st_->vols[e.volume].src, e.data_offset, e.data_size);
    rc_t r = stream_.begin(e.prefix.method(), *range_, e.data_size, e.prefix.unpacked());
    if (failed(r)) {
      end_ = r == RC_NO_MEMORY ? r : RC_CORRUPT_DATA;
      return;
    }
    crc_ = 0xFFFFFFFFu;
    done_ = 0;
    open_ = true;
  }

  // The part's stream ended with `r`.
  void end_part(rc_t r) {
    open_ = false;
    const arj::Entry& e = entry();
    if (r == RC_STOP || r == RC_NO_MEMORY) end_ = r;
    else if (r != RC_END_OF_DATA || done_ != e.prefix.unpacked() || ~crc_ != e.prefix.crc() || e.cut())
      end_ = RC_CORRUPT_DATA;
    else ++part_;
  }

  State* st_;
  size_t first_, parts_;
  bool whole_;       // else the entry ends damaged after its last part
  size_t part_ = 0;  // the part being read
  bool open_ = false;
  rc_t end_ = RC_OK;
  std::optional<codec::RangeSource> range_;  // the open part's packed data
  arj::Stream stream_;
  uint32_t crc_ = 0xFFFFFFFFu;
  uint64_t done_ = 0;  // bytes of the open part
};

// A damaged entry marks the archive damaged: it is not rewritten.
void mark_damaged(hOBJ h) {
  Data* d = data_of(h);
  d->damaged = 1;
  d->bad = 1;
  d->io_flags = kIoFlagsBad;
}

// An entry that is not garbled, for a requester that reads it in order: a
// produced stream over its parts.  Its damage is found at its end, which
// then answers RC_CORRUPT_DATA and marks the archive damaged.  Parts whose
// data lie outside their volume are refused at once, as decode_entry does.
rc_t open_produced(hOBJ h, State* st, size_t index, size_t parts, bool whole, hOBJ* out) {
  for (size_t i = 0; i < parts; ++i) {
    const arj::Entry& e = st->table.entries[index + i];
    if (e.prefix.unpacked() == 0) continue;
    rc_t r = part_fits(e, st->vols[e.volume]);
    if (r == RC_UNSUPPORTED) mark_damaged(h);
    if (failed(r)) return r;
  }
  using Producer = vx::ReaderProducer<EntryReader>;
  Producer* p = Producer::make(h, &mark_damaged, st, index, parts, whole);
  if (!p) return RC_NO_MEMORY;
  return vxm::open_produced(h, p, out);
}

rc_t m_create_entry_io(hOBJ h, hOBJ* out, uint64_t id, hOBJ requester) {
  if (!out) return RC_BAD_ARGUMENT;
  *out = nullptr;
  if (rc_t r = read_set_now(h); failed(r)) return r;
  Data* d = data_of(h);
  State* st = d->st;
  if (!st || id == 0 || id > st->table.entries.size()) return RC_OPEN_FAILED;
  const size_t index = static_cast<size_t>(id - 1);
  if (arj::continued_from_missing(st->table, index)) return archiver::RC_VOLUME_MISSING;
  // An entry that goes on into a volume that is not there, or a row marked
  // continued that continues nothing, is read from the parts there are and
  // is damaged.
  bool complete = false;
  const size_t parts = arj::entry_parts(st->table, index, &complete);
  const bool whole = complete && !st->table.entries[index].prefix.continued();
  bool garbled = false;
  for (size_t i = 0; i < parts; ++i) {
    const arj::Prefix& p = st->table.entries[index + i].prefix;
    if (p.method() > arj::kMethodLast) return RC_UNKNOWN_METHOD;
    if (p.garbled() && p.unpacked() != 0) garbled = true;
  }
  if (!garbled) {
    if (archiver::reads_in_order(requester)) return open_produced(h, st, index, parts, whole, out);
    rc_t r = decode_entry(h, st, index, parts, nullptr, out);
    if (r == RC_OK && !whole) r = kEntryDamaged;
    if (r == kEntryDamaged || r == RC_CORRUPT_DATA || r == RC_UNSUPPORTED) mark_damaged(h);
    return r;
  }
  // Garbled: the password that decoded an earlier entry first, then what
  // the requester offers.  Each distinct password is tried once; an empty
  // or repeated one, or none, ends the attempt.
  std::vector<std::string> tried;
  std::string pw = st->password;
  hOBJ holder = nullptr;
  rc_t result = RC_NO_PASSWORD;
  for (;;) {
    if (pw.empty()) {
      if (!holder && failed(CreateReadyChild(h, &holder, IID_STRING))) break;
      if (failed(archiver::ask_password(requester, holder, &pw, true))) break;
      bool seen = false;
      for (const std::string& t : tried) seen = seen || t == pw;
      if (seen) break;
    }
    hOBJ tmp = nullptr;
    rc_t r = decode_entry(h, st, index, parts, &pw, &tmp);
    if (r == RC_OK) {
      std::fill(st->password.begin(), st->password.end(), '\0');
      st->password = pw;
      *out = tmp;
      result = whole ? RC_OK : kEntryDamaged;
      if (!whole) mark_damaged(h);
      break;
    }
    if (tmp) CloseObject(tmp);
    if (r != kEntryDamaged && r != RC_CORRUPT_DATA) {
      result = r;
      break;
    }
    tried.push_back(pw);
    std::fill(pw.begin(), pw.end(), '\0');
    pw.clear();
  }
  if (result == RC_NO_PASSWORD && !tried.empty())
    vxm::PluginTrace(h, TRACE_WARNING, "splitcrate\tentry %d: no password given decodes it", static_cast<int>(id));
  for (std::string& t : tried) std::fill(t.begin(), t.end(), '\0');
  std::fill(pw.begin(), pw.end(), '\0');
  if (holder) CloseObject(holder);
  return result;
}

// ---------------------------------------------------------------- rebuild

// Copies `size` bytes from `offset` of `src` to the target; a short read or
// a failed write ends the copy with an error.
rc_t copy_range(codec::IoSource& src, uint64_t offset, uint64_t size, hOBJ target) {
  std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[kCopyBlock]);
  if (!block) return RC_NO_MEMORY;
  uint8_t* const buf = block.get();
  while (size) {
    const uint32_t want = size < kCopyBlock ? static_cast<uint32_t>(size) : kCopyBlock;
    uint32_t got = 0;
    rc_t r = src.read_at(offset, buf, want, &got);
    if (failed(r)) return r;
    if (got != want) return RC_CORRUPT_DATA;
    uint32_t done = 0;
    r = seqio::Write(target, &done, buf, want);
    if (failed(r)) return r;
    if (done != want) return RC_OUTSIDE_OBJECT;
    offset += want;
    size -= want;
  }
  return RC_OK;
}

rc_t write_all(hOBJ target, const uint8_t* p, uint32_t n) {
  uint32_t done = 0;
  rc_t r = seqio::Write(target, &done, p, n);
  if (failed(r)) return r;
  return done == n ? RC_OK : RC_OUTSIDE_OBJECT;
}

// Writes `stream` as a new entry at `*pos` of the target with the method of
// the template: header, packed data, then the header again with the sizes
// and CRC-32 filled in.  A failure of the packer ends the rebuild.
rc_t write_new_entry(hOBJ h, hOBJ target, uint64_t* pos, hOBJ stream, const arj::Prefix& tmpl, const std::string& name,
                     uint32_t datetime) {
  uint64_t size = 0;
  rc_t r = io::GetSize(stream, &size, 0);
  if (failed(r)) return r;
  if (size > UINT32_MAX) return RC_REFUSED;  // the header holds 32-bit sizes
  uint32_t crc = 0;
  r = stream_crc(stream, 0, size, &crc);
  if (failed(r)) return r;
  // The entry keeps its method: 1 to 4 are packed by lzhpress; stored and
  // methods no packer knows are stored.
  const uint8_t method = tmpl.method() <= arj::kMethodLast ? tmpl.method() : arj::kMethodStored;
  std::vector<uint8_t> header;
  r = arj::make_local_header(tmpl, name, method, datetime, 0, static_cast<uint32_t>(size), crc, &header);
  if (failed(r)) return r;
  const uint64_t header_pos = *pos;
  r = write_all(target, header.data(), static_cast<uint32_t>(header.size()));
  if (failed(r)) return r;
  hOBJ input = nullptr, codec = nullptr;
  r = CreateReadyChild(stream, &input, IID_SEQIO);
  if (succeeded(r)) r = CreateChild(h, &codec, IID_TRANSFORMER, method ? PID_LZHPRESS : PID_STORED);
  if (succeeded(r)) {
    SetObjectProperty(codec, PROP_DESTINATION, target);
    SetObjectProperty(codec, PROP_SOURCE, input);
    if (method) SetDwordProperty(codec, PROP_CODEC_PARAM, method);
    SetQwordProperty(codec, PROP_AMOUNT, size);
    r = CompleteChild(codec);
    if (failed(r)) codec = nullptr;
  }
  uint64_t produced = 0;
  if (succeeded(r)) r = transformer::Process(codec, &produced);
  if (succeeded(r)) r = seqio::Flush(target);
  close_obj(&codec);
  close_obj(&input);
  if (failed(r)) return r;
  // A stored copy holds every byte of the content; a packed one is checked
  // by the CRC-32 its reader computes.
  if (method == arj::kMethodStored && produced != size) return RC_CORRUPT_DATA;
  if (produced > UINT32_MAX) return RC_REFUSED;
  r = arj::make_local_header(tmpl, name, method, datetime, static_cast<uint32_t>(produced), static_cast<uint32_t>(size),
                             crc, &header);
  if (failed(r)) return r;
  uint32_t done = 0;
  r = seqio::SeekWrite(target, &done, header_pos, header.data(), static_cast<uint32_t>(header.size()));
  if (failed(r)) return r;
  if (done != header.size()) return RC_OUTSIDE_OBJECT;
  *pos = header_pos + header.size() + produced;
  return RC_OK;
}

std::string stream_name(hOBJ stream) {
  char buf[kNameLimit + 1] = {};
  uint32_t got = 0;
  if (failed(GetStringProperty(stream, &got, PROP_NAME, buf, kNameLimit, CP_ANSI))) return {};
  return std::string(buf, strnlen(buf, kNameLimit));
}

// Whether the change list gives new content to a directory entry, which
// holds no data: arj would take such data for a damaged entry.
bool replaces_a_directory(const State* st, hOBJ changes) {
  for (size_t i = 0; i < st->table.entries.size(); ++i) {
    if (!st->table.entries[i].prefix.directory()) continue;
    if (vxm::listed_change(changes, i + 1).replacement) return true;
  }
  return false;
}

rc_t rebuild_into(hOBJ h, State* st, hOBJ changes, hOBJ target) {
  VolumeRec& vol = st->vols[0];
  const arj::Volume& v = st->table.volumes[0];
  if (replaces_a_directory(st, changes)) return RC_REFUSED;
  rc_t r = copy_range(*vol.src, 0, v.main_end, target);
  if (failed(r)) return r;
  uint64_t pos = v.main_end;
  const vxm::CalendarTime now = rebuild_time();
  for (size_t i = 0; i < st->table.entries.size(); ++i) {
    const arj::Entry& e = st->table.entries[i];
    const uint64_t id = i + 1;
    const vxm::ListedChange listed = vxm::listed_change(changes, id);
    if (listed.deleted) continue;
    if (hOBJ stream = listed.replacement) {
      // The date goes in the form that the entry's host marker tells.
      const uint32_t stamp =
          arj::host_datetime(e.prefix.host(), now.year, now.month, now.day, now.hour, now.minute, now.second);
      r = write_new_entry(h, target, &pos, stream, e.prefix, e.name, stamp);
      if (failed(r)) return r;
      continue;
    }
    const uint64_t length = e.data_offset - e.header_offset + e.prefix.packed();
    r = copy_range(*vol.src, e.header_offset, length, target);
    if (failed(r)) return r;
    pos += length;
  }
  arj::Prefix tmpl;
  if (!st->table.entries.empty()) {
    tmpl = st->table.entries[0].prefix;
  } else {
    tmpl.raw[5] = 11;  // archiver version
    tmpl.raw[6] = 1;   // minimum version to extract
  }
  uint32_t cookie = 0;
  for (rc_t more = changelist::First(changes, &cookie); more == RC_OK; more = changelist::Next(changes, &cookie)) {
    hOBJ stream = nullptr;
    r = changelist::GetAdded(changes, &stream, cookie);
    if (failed(r)) return r;
    if (!stream) return RC_OPEN_FAILED;
    const std::string name = clean_entry_name(stream_name(stream), kArchiveEntryNames);
    r = write_new_entry(h, target, &pos, stream, tmpl, name, tmpl.datetime());
    if (failed(r)) return r;
  }
  r = write_all(target, arj::kEndOfArchive, sizeof arj::kEndOfArchive);
  if (failed(r)) return r;
  return seqio::Flush(target);
}

rc_t m_rebuild(hOBJ h, hOBJ changes, hOBJ destination) {
  State* st = data_of(h)->st;
  if (!st || st->vols.empty()) return RC_NOT_READY;
  if (!changes || !destination) return RC_BAD_ARGUMENT;
  // The rebuild reads the first volume only: the entries of a set would be
  // read from the wrong stream.
  if (multi_volume(st)) return RC_REFUSED;
  hOBJ target = nullptr;
  rc_t r = CreateReadyChild(destination, &target, IID_SEQIO);
  if (failed(r)) return r;
  r = rebuild_into(h, st, changes, target);
  CloseObject(target);
  return r;
}

// ------------------------------------------------------------- properties

// The entry the next per-entry read refers to: the selection (an id) when
// one was written, else the current index.
rc_t entry_index(Data* d, size_t* index) {
  if (!d->st) return RC_NOT_READY;
  uint64_t i = d->current;
  if (d->selection != archiver::ENTRY_NONE) {
    if (d->selection == 0) return RC_NOT_READY;
    i = d->selection - 1;
  }
  if (i >= d->st->table.entries.size()) return RC_NO_MATCH;
  *index = static_cast<size_t>(i);
  return RC_OK;
}

// One property read: the entry it refers to is the selection, used once,
// or the current one.
struct Read {
  using Entry = arj::Entry;
  hOBJ h;
  Data* d;
  size_t index = 0;
  explicit Read(hOBJ self) : h(self), d(data_of(self)) {}
  rc_t begin() { return RC_OK; }
  // Whether the read refers to the first entry.
  bool first_entry() const { return d->selection == archiver::ENTRY_NONE ? d->current == 0 : d->selection == 1; }
  rc_t entry(const Entry** e) {
    rc_t r = read_set_now(h);
    if (succeeded(r)) r = entry_index(d, &index);
    d->selection = archiver::ENTRY_NONE;
    if (failed(r)) return r;
    *e = &d->st->table.entries[index];
    return RC_OK;
  }
};
using Row = vxm::CrateRow<Read>;
using vxm::PropReply;

// The buffer a size query of a name asks for.
constexpr uint32_t kNameBufferSize = 512;

rc_t get_fingerprint(Read& r, const PropReply& out) {
  r.d->selection = archiver::ENTRY_NONE;
  const rc_t s = read_set_now(r.h);
  return failed(s) ? out.fail(s) : out.u64(r.d->fingerprint);
}
rc_t get_packed(Read& r, const arj::Entry&, const PropReply& out) {
  const uint64_t s = arj::entry_packed(r.d->st->table, r.index);
  return out.u32(s > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(s));
}
rc_t get_method(Read&, const arj::Entry& e, const PropReply& out) { return out.u32(e.prefix.method()); }
rc_t get_size(Read& r, const arj::Entry&, const PropReply& out) {
  return out.u64(arj::entry_unpacked(r.d->st->table, r.index));
}
rc_t get_encrypted(Read&, const arj::Entry& e, const PropReply& out) { return out.u32(e.prefix.garbled() ? 1 : 0); }
rc_t get_name(Read&, const arj::Entry& e, const PropReply& out) {
  return out.text(clean_entry_name(e.name, kArchiveEntryNames));
}
rc_t get_path(Read&, const arj::Entry&, const PropReply& out) { return out.empty(); }
// The name of the volume that holds the entry, as its stream gives it.  An
// opening answered from memory knows it for the first entry without the set.
rc_t get_volume_name(Read& r, const PropReply& out) {
  if (r.d->st && !r.d->st->first_file.empty() && r.first_entry()) {
    r.d->selection = archiver::ENTRY_NONE;
    return out.text(r.d->st->first_file);
  }
  const arj::Entry* e = nullptr;
  const rc_t s = r.entry(&e);
  if (s != RC_OK) return out.fail(s);
  if (r.d->st->vols.size() < 2) return out.fail(RC_PROP_UNAVAILABLE);
  return out.forward(r.d->st->vols[e->volume].stream, PROP_NAME);
}
// A directory entry only makes its directory when extracted.
rc_t get_is_dir(Read&, const arj::Entry& e, const PropReply& out) { return out.u32(e.prefix.directory() ? 1 : 0); }
rc_t get_head(Read&, const arj::Entry& e, const PropReply& out) { return out.u32(e.prefix.crc()); }
// The entry's content (framework/ids.h): the data of a stored entry (method
// 0, not garbled) in the reader's own stream; none of another volume's
// entry.  A compressed or garbled entry's packed bytes are only its claim:
// an archive that lies in them is read as one of its own.
rc_t get_range(Read& r, const arj::Entry& e, const PropReply& out) {
  const State& st = *r.d->st;
  if (e.prefix.method() != 0 || e.prefix.garbled()) return out.fail(RC_PROP_UNAVAILABLE);
  if (e.volume >= st.vols.size() || st.vols[e.volume].stream != st.parent) return out.fail(RC_PROP_UNAVAILABLE);
  return vxm::packed_range(out, e.data_offset, e.data_offset + e.data_size);
}

// The rows after the reader head, in the registration row's order.
const std::array kRows{
    Row::field(PROP_ARCHIVE_DAMAGED, offsetof(Data, bad), 4, PM_READ),
    Row::field(PROP_IO_TAG, offsetof(Data, io_tag), 4, PM_READ),
    Row::field(PROP_IO_FLAGS, offsetof(Data, io_flags), 4, PM_READ),
    Row::field(PROP_IO_FLAG_1004, offsetof(Data, io_flag_1004), 1, PM_READ),
    Row::field(0x20301002, offsetof(Data, field_20301002), 2, PM_READ),
    Row::field(PROP_OPEN_MODE, offsetof(Data, open_mode), 4, PM_RW),
    Row::field(PROP_ACCESS_MODE, offsetof(Data, access_mode), 4, PM_RW),
    Row::field(PROP_OPEN_VOLUME_SET, offsetof(Data, open_volume_set), 4, PM_RW),
    Row::field(PROP_CURRENT_ENTRY, offsetof(Data, selection), 8, PM_WRITE),
    Row::entry_read(PROP_ENTRY_PACKED_SIZE, 4, &get_packed),
    Row::entry_read(PROP_ENTRY_METHOD, 4, &get_method),
    Row::entry_read(PROP_SIZE, 8, &get_size),
    Row::read(PROP_ARCHIVE_FINGERPRINT, 8, &get_fingerprint),
    Row::entry_read(PROP_ENTRY_ENCRYPTED, 4, &get_encrypted),
    Row::entry_read(PROP_NAME, kNameBufferSize, &get_name),
    Row::entry_read(PROP_FULL_NAME, kNameBufferSize, &get_name),
    Row::entry_read(PROP_PATH, kNameBufferSize, &get_path),
    Row::read(PROP_ENTRY_VOLUME_NAME, kNameBufferSize, &get_volume_name),
    Row::entry_read(PROP_ENTRY_PACKED_RANGE, 16, &get_range),
    Row::entry_read(PROP_ENTRY_HEAD, 4, &get_head),
    Row::entry_read(PROP_FLAG_1000, 4, &get_is_dir),
};

const char kDescription[] = "SPLITCRATE";

// The registration row fixes the data size at 1648 bytes.
constexpr vxm::CrateRegistration kRegistration{
    .pid = PID_SPLITCRATE, .version = 1, .vid = 65, .data_size = vxm::fixed_data_size<Data, 1648>()};

rc_t register_splitcrate(hOBJ root) {
  kept_sets().clear();
  static const HookTable hooks{
      .detect = &detect_hook, .init = &init_hook, .finish_init = &finish_init_hook, .close = &close_hook};
  using Methods = vxm::crate_methods<&m_reset, &m_next, &m_create_entry_io, &m_set_current, &m_rebuild>;
  static const auto props = vxm::crate_rows<kRows>(vxm::crate_head_rows(kDescription, 512, CP_ANSI));
  return vxm::register_crate(root, kRegistration, &hooks, Methods::table(), props, &g_clock, PID_GENERIC);
}

}  // namespace

VXM_COMMON_ENTRY(register_splitcrate, "MiniArchiver")
