// Arbitrary bytes as an archive file, opened through the kernel with every
// plug-in of the build the way vxmtool opens one, and every entry read four
// times, each time through a reader of its own:
//   staged     as vxmtool reads: the requester neither reads in order nor
//              gives a budget, the reader decodes the whole entry before it
//              hands it out, within its own bound;
//   budgeted   as the engine reads: the same, but the requester answers
//              MSG_ENTRY_BUDGET with the bytes it takes of the entry
//              (budget_for, from a byte of the input), or, for one entry in
//              eight, does not answer;
//   in order   as `vxmtool extract` reads: the requester answers
//              MSG_ENTRY_READ_IN_ORDER, the reader may hand out a produced
//              stream that decodes as it is read, and the stream is read once
//              from its start, in reads of varied sizes;
//   restaged   the same stream, but its size is asked first (odd ids) or it
//              is read halfway and then again from its start (even ids), so
//              that the produced stream starts its producer again and stages
//              the whole content.
// Each stream is read to its end: past the entry's size, until a read fails
// or brings nothing or the end of the data (a damage told at the last byte
// or only after it is seen either way).
//
// What must agree, or the input is a finding (abort):
//   - the reader that accepts the file, its damage mark when it opens, and
//     the entry list (ids, names, sizes);
//   - every opened entry's verdict.  An entry is sound when CreateEntryIO
//     answers RC_OK and its stream ends cleanly (RC_END_OF_DATA, or a read
//     that brings nothing) holding exactly the entry's size; it is damaged
//     when CreateEntryIO answers RC_ENTRY_DAMAGED, a read fails or its bytes
//     are not the entry's size; and unopened when CreateEntryIO fails.  An
//     entry sound in one mode is sound in every mode, with the same bytes.
//     Damaged and unopened are one verdict, "not sound": a staged reader that
//     decoded nothing of an entry may refuse to open it (RC_CORRUPT_DATA)
//     where its stream opens and ends with RC_CORRUPT_DATA at once.  The
//     bytes of an entry that is not sound agree up to the shorter of them
//     (an unopened entry has none): both paths decode the same data the same
//     way until one of them notices the damage, and where that is differs
//     (one keeps the bytes of a block that the other drops, a decoder drops
//     the output of a call that failed, whose size depends on the reads);
//   - a produced stream knows its size once read: GetSize answers exactly
//     the bytes its reads gave;
//   - the archive's damage mark once every entry was read;
//   - a reader that handed out a damaged entry (RC_ENTRY_DAMAGED, or a
//     produced stream that ended with RC_CORRUPT_DATA) marks the archive
//     damaged.
// And closing the file leaves no object and no memory block of the kernel
// behind.
//
// Work is bounded per input: at most kMaxEntries entries are opened, none
// whose size is above kMaxEntrySize, kMaxTotal bytes at most for all of
// them.  A stream that runs on past its entry's size by more than its
// reader's own bound (overrun_bound) is a finding.  Where a staged reading
// goes past the entry's size, the in-order one is damaged all the same
// (its verdict is the staged one's), and their bytes are compared up to
// the shorter of them (an in-order reading of a deflated entry stops at
// the size).
//
// A budget binds every reader: a stream handed out for an entry with a
// budget that runs on past it is a finding, whichever reader accepted the
// file.  Against the staged reading: where that one gave more than the
// budget, the budgeted one answers RC_ENTRY_OVER_BUDGET and holds exactly
// the budget's first bytes of it; elsewhere it answers and holds the same.
// The budget is never below the entry's size: the engine opens no entry
// that declares more than its budget.  So an entry cut at its budget that
// holds its size gave more than it declares: it is damaged, and so is the
// archive.  An entry cut short of its size (or with nothing, one of none)
// was cut for the bytes its reader stages in front of it (a cabinet's folder decoded up to it, told with
// MSG_ENTRY_STAGED): what was told and what it holds are exactly its
// budget, its bytes are the staged stream's first, and neither it nor the
// archive is damaged for that.  So cut, an entry whose damage lies in front
// of the cut is damaged with those bytes.  Bytes told are never more than the budget,
// and never told where no budget was given.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "framework/ids.h"
#include "framework/interfaces.h"
#include "framework/miniarchiver.h"
#include "vx/inflate_core.h"
#include "vxkernel/kernel.h"

namespace {

using vx::hOBJ;
using vx::rc_t;

constexpr size_t kMaxEntries = 64;
constexpr uint64_t kMaxEntrySize = 4u << 20;
constexpr uint64_t kMaxTotal = 16u << 20;
constexpr uint64_t kOverrun = 64u << 10;
// Entries listed at most: a reader that lists more is read no further.
constexpr size_t kMaxListed = 1u << 16;

// The most bytes a stream of the reader `reader_pid` gives past its entry's
// size, by the reader's own rule, for a file of `input_size` bytes.  A
// damaged entry may give more than its size (a stored one its packed
// bytes), but no more than the file holds (or kOverrun, for a small file),
// and the decoders stop at the size they are given; but for the ZIP
// reader's staged decode of a deflated stream, which goes on to the
// stream's end as the archivers extract it.  That is bounded by its packed
// bytes, at most the file, times the most a byte decodes to: Deflate64's,
// as the method is not known here.
// This bound holds where the requester gives no budget (as vxmtool, which
// reads the file through the kernel); where it gives one, the budget is the
// bound instead (the budgeted walk).
uint64_t overrun_bound(uint32_t reader_pid, uint64_t input_size) {
  const uint64_t held = std::max(input_size, kOverrun);
  if (reader_pid != vx::PID_CDIRCRATE) return held;
  return std::max(held, vx::inflate::Decoder::kMostPerByte64 * input_size);
}
// The most of a stream read_on reserves room for at once.
constexpr uint64_t kMaxReserve = kMaxEntrySize + kOverrun;

// The passwords of the corpus's encrypted entries, offered one after the
// other to the requests of one entry.
constexpr const char* kPasswords[] = {"s3cret", "12345678"};

// The sizes of successive reads of a stream, from an offset into this table
// that depends on the input and the entry: short reads, reads that end
// inside a block, and reads larger than a produced stream's staging piece.
constexpr uint32_t kReadSizes[] = {1, 13, 512, 4096, 65536 + 3, 300000};
constexpr size_t kReadKinds = sizeof kReadSizes / sizeof kReadSizes[0];

enum class Mode { kStaged, kBudgeted, kInOrder, kRestaged };
constexpr Mode kModes[] = {Mode::kStaged, Mode::kBudgeted, Mode::kInOrder, Mode::kRestaged};
static_assert(kModes[0] == Mode::kStaged && kModes[1] == Mode::kBudgeted, "compare_budgeted takes walks 0 and 1");

const char* mode_name(Mode m) {
  switch (m) {
    case Mode::kStaged:
      return "staged";
    case Mode::kBudgeted:
      return "budgeted";
    case Mode::kInOrder:
      return "in order";
    case Mode::kRestaged:
      return "restaged";
  }
  return "?";
}

struct Listed {
  uint64_t id = 0;
  std::string name;
  uint64_t size = 0;
  bool operator==(const Listed&) const = default;
};

// The budget that the requester of the budgeted walk gives for entry `e` of
// the input `data`, from one of its bytes: none (NO_BUDGET) for one value in
// eight; else the entry's size and up to 15 bytes more, or up to four times
// its size more, so that streams that run on past their size by a few bytes
// (stored data longer than declared) and by many (a deflated stream) are cut
// and not cut.
uint64_t budget_for(const uint8_t* data, size_t size, const Listed& e) {
  const uint8_t b = data[(e.id * 2654435761u) % size];
  if (b % 8 == 7) return vx::archiver::NO_BUDGET;
  return e.size + (b < 128 ? b / 8 : (e.size + 1) * (b - 128) / 32);
}

// kCut: cut at its budget short of its size, for the bytes staged in front
// of it (compare_budgeted checks it against the staged walk).
enum class Verdict { kSound, kDamaged, kUnopened, kSkipped, kCut };

const char* verdict_name(Verdict v) {
  switch (v) {
    case Verdict::kSound:
      return "sound";
    case Verdict::kDamaged:
      return "damaged";
    case Verdict::kUnopened:
      return "unopened";
    case Verdict::kSkipped:
      return "skipped";
    case Verdict::kCut:
      return "cut";
  }
  return "?";
}

struct Outcome {
  Verdict verdict = Verdict::kSkipped;
  uint64_t budget = vx::archiver::NO_BUDGET;  // the requester's answer to MSG_ENTRY_BUDGET
  rc_t open = vx::RC_OK;                      // CreateEntryIO's answer
  rc_t end = vx::RC_OK;                       // the last read's answer
  bool produced = false;                      // a produced stream
  uint64_t told = 0;                          // staged bytes told with MSG_ENTRY_STAGED
  std::string bytes;
};

struct Walk {
  rc_t detect = vx::RC_OK;
  uint32_t reader_pid = 0;
  bool damaged_at_open = false;
  bool damaged_at_end = false;
  std::vector<Listed> entries;
  std::vector<Outcome> outcomes;  // of entries[i]
};

// The entry being read, for the report of a finding.
std::string reading;

// The private directory that holds the input file (the file's enumerator
// sees nothing else there), and the file.
std::string scratch_dir, input_path;

void remove_scratch() {
  if (!input_path.empty()) ::unlink(input_path.c_str());
  if (!scratch_dir.empty()) ::rmdir(scratch_dir.c_str());
}

[[noreturn]] void finding(const std::string& what) {
  std::fprintf(stderr, "entry_order_fuzz: %s%s\n", reading.c_str(), what.c_str());
  remove_scratch();
  std::abort();
}

std::string hex(rc_t r) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08x", static_cast<uint32_t>(r));
  return b;
}

// The kernel with every plug-in of the build; its objects and memory blocks
// when nothing of an input is open.
struct Host {
  vxk::Kernel kernel;
  size_t idle_objects = 0;
  size_t idle_blocks = 0;
};

Host& host() {
  static Host* h = [] {
    auto* made = new Host;
    made->kernel.set_trace_sink([](uint32_t, const std::string&) {});
    for (const vxk::ModuleReport& r : made->kernel.load_dir(VX_PLUGIN_DIR)) {
      if (!r.ok()) finding("cannot load " + r.file + ": " + r.error);
    }
    made->idle_objects = made->kernel.live_objects();
    made->idle_blocks = made->kernel.live_blocks();
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/entry_order_XXXXXX";
    if (!::mkdtemp(templ.data())) finding("cannot make a temporary directory");
    scratch_dir = templ;
    input_path = templ + "/in";
    std::atexit(&remove_scratch);
    return made;
  }();
  return *h;
}

bool write_input(const std::string& path, const uint8_t* data, size_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < size) {
    ssize_t w = ::write(fd, data + done, size - done);
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  return ::close(fd) == 0 && done == size;
}

bool archive_damaged(hOBJ reader) {
  uint32_t flag = 0, got = 0;
  return vx::succeeded(vx::GetProperty(reader, &got, vx::PROP_ARCHIVE_DAMAGED, &flag, 4)) && got == 4 && flag != 0;
}

void list_entries(hOBJ reader, std::vector<Listed>* out) {
  vx::archiver::Reset(reader);
  for (uint64_t prev = 0; out->size() < kMaxListed;) {
    uint64_t id = 0;
    if (vx::archiver::Next(reader, &id, prev) != vx::RC_OK || id <= prev) return;
    Listed e;
    e.id = id;
    char name[4096] = {};
    uint32_t got = 0;
    vx::SetQwordProperty(reader, vx::PROP_CURRENT_ENTRY, id);
    if (vx::succeeded(vx::GetProperty(reader, &got, vx::PROP_FULL_NAME, name, sizeof name - 1)))
      e.name.assign(name, strnlen(name, sizeof name - 1));
    vx::SetQwordProperty(reader, vx::PROP_CURRENT_ENTRY, id);
    uint64_t size = 0;
    if (vx::succeeded(vx::GetProperty(reader, &got, vx::PROP_SIZE, &size, 8))) e.size = size;
    out->push_back(std::move(e));
    prev = id;
  }
}

// Reads `io` from `off` on, appending to `out`: reads of varied sizes from
// `seed` on, until a read fails, brings nothing or meets the end (its answer
// is returned), or, with `stop_at`, until `out` holds that much.  A stream
// that goes on past `limit` bytes is a finding.
rc_t read_on(hOBJ io, uint64_t off, size_t seed, uint64_t limit, std::string* out, uint64_t stop_at = UINT64_MAX) {
  static std::vector<char> buf(kReadSizes[kReadKinds - 1]);
  out->reserve(std::min({stop_at, limit, kMaxReserve}));
  for (size_t k = seed;; ++k) {
    if (out->size() >= stop_at) return vx::RC_OK;
    const auto want = static_cast<uint32_t>(std::min<uint64_t>(kReadSizes[k % kReadKinds], stop_at - out->size()));
    uint32_t got = 0;
    rc_t r = vx::io::SeekRead(io, &got, off, buf.data(), want);
    if (got > want) finding("a read gave " + std::to_string(got) + " bytes for " + std::to_string(want));
    out->append(buf.data(), got);
    off += got;
    if (out->size() > limit) finding("a stream runs on past " + std::to_string(limit) + " bytes");
    if (r != vx::RC_OK || got == 0) return r;
  }
}

// The size of a produced stream; a failure of GetSize is a finding.
uint64_t produced_size(hOBJ io, const char* when) {
  uint64_t size = 0;
  rc_t r = vx::io::GetSize(io, &size, 0);
  if (vx::failed(r)) finding(std::string("GetSize of a produced stream ") + when + " failed: " + hex(r));
  return size;
}

// Reads entry `e`'s stream in mode `m` into `o`, in reads from `seed` on
// (read_on), up to `limit` bytes.
void read_entry(hOBJ io, Mode m, const Listed& e, size_t seed, uint64_t limit, Outcome* o) {
  o->produced = vx::GetDwordProperty(io, vx::PROP_OBJECT_PID) == vx::PID_PRODUCED;
  if (m != Mode::kRestaged) {
    o->end = read_on(io, 0, seed, limit, &o->bytes);
    if (o->produced && produced_size(io, "read to its end") != o->bytes.size())
      finding("a produced stream read to its end gives a size other than its bytes");
    return;
  }
  // Odd ids: the size first.  Even ids: the first half in order (or up to
  // the end, when the stream ends before), then everything from the start,
  // which has to agree with that half.
  uint64_t announced = UINT64_MAX;
  std::string head;
  if (e.id % 2) {
    if (o->produced) announced = produced_size(io, "before a read");
  } else {
    read_on(io, 0, seed, limit, &head, e.size / 2);
  }
  o->end = read_on(io, 0, seed + 1, limit, &o->bytes);
  if (announced != UINT64_MAX && announced != o->bytes.size())
    finding("a produced stream announced " + std::to_string(announced) + " bytes and gave " +
            std::to_string(o->bytes.size()));
  const size_t common = std::min(head.size(), o->bytes.size());
  if (head.compare(0, common, o->bytes, 0, common) != 0) finding("read again from its start, it gives other bytes");
}

// Opens the input `data` with the reader that accepts it and reads its
// entries in mode `m`.
Walk walk(Mode m, const uint8_t* data, size_t input_size) {
  Host& h = host();
  vxk::Kernel& k = h.kernel;
  Walk w;
  hOBJ file = nullptr;
  rc_t r = k.open_file(nullptr, input_path, vx::io::ACCESS_READ, vx::io::OPEN_EXISTING_READ, &file);
  if (vx::failed(r)) finding("cannot open the input file: " + hex(r));
  size_t passwords_offered = 0;
  k.subscribe(file, vx::MSG_CLASS_PASSWORD, [&](hOBJ, uint32_t, uint32_t id, hOBJ holder, void*, uint32_t*) -> rc_t {
    if (id != vx::MSG_PASSWORD_WANTED || !holder || passwords_offered >= std::size(kPasswords))
      return vx::RC_NO_PASSWORD;
    const char* pw = kPasswords[passwords_offered++];
    rc_t a = vx::str::AssignFromBuffer(holder, 0, pw, static_cast<uint32_t>(std::strlen(pw)), vx::CP_ANSI, 0);
    return vx::succeeded(a) ? vx::archiver::PASSWORD_GIVEN : vx::RC_NO_PASSWORD;
  });
  // The budget of the entry being opened in the budgeted walk, and its
  // outcome.
  uint64_t budget = vx::archiver::NO_BUDGET;
  Outcome* opening = nullptr;
  if (m == Mode::kBudgeted) {
    k.subscribe(file, vx::MSG_CLASS_ENTRY_READING,
                [&](hOBJ, uint32_t, uint32_t id, hOBJ, void* answer, uint32_t* answer_size) -> rc_t {
                  if (id == vx::MSG_ENTRY_STAGED && answer && answer_size && *answer_size == sizeof(uint64_t)) {
                    if (!opening || budget == vx::archiver::NO_BUDGET) finding("staged bytes told without a budget");
                    uint64_t n = 0;
                    std::memcpy(&n, answer, sizeof n);
                    opening->told += n;
                    if (opening->told > budget) finding("staged bytes told past the budget");
                    return vx::RC_OK;
                  }
                  if (id != vx::MSG_ENTRY_BUDGET || budget == vx::archiver::NO_BUDGET || !answer || !answer_size ||
                      *answer_size < sizeof budget)
                    return vx::RC_NO_METHOD;
                  std::memcpy(answer, &budget, sizeof budget);
                  *answer_size = sizeof budget;
                  return vx::archiver::BUDGET_GIVEN;
                });
  } else if (m != Mode::kStaged) {
    k.subscribe(file, vx::MSG_CLASS_ENTRY_READING, [](hOBJ, uint32_t, uint32_t id, hOBJ, void*, uint32_t*) -> rc_t {
      return id == vx::MSG_ENTRY_READ_IN_ORDER ? vx::archiver::READS_IN_ORDER : vx::RC_NO_METHOD;
    });
  }
  hOBJ reader = nullptr;
  w.detect = k.detect(file, vx::IID_MINIARCHIVER, &reader, vx::archiver::READER_PRESETS);
  if (reader) {
    w.reader_pid = k.object_pid(reader);
    w.damaged_at_open = archive_damaged(reader);
    list_entries(reader, &w.entries);
    w.outcomes.resize(w.entries.size());
    uint64_t total = 0;
    size_t opened = 0;
    for (size_t i = 0; i < w.entries.size() && opened < kMaxEntries; ++i) {
      const Listed& e = w.entries[i];
      if (e.size > kMaxEntrySize || e.size > kMaxTotal - total) continue;
      total += e.size;
      ++opened;
      Outcome& o = w.outcomes[i];
      passwords_offered = 0;
      reading = std::string("read ") + mode_name(m) + ", entry " + std::to_string(e.id) + " \"" + e.name + "\" of " +
                std::to_string(e.size) + " bytes: ";
      if (m == Mode::kBudgeted) o.budget = budget = budget_for(data, input_size, e);
      hOBJ io = nullptr;
      opening = &o;
      o.open = vx::archiver::CreateEntryIO(reader, &io, e.id, file);
      opening = nullptr;
      if (vx::failed(o.open) || !io) {
        o.verdict = Verdict::kUnopened;
        if (io) finding("CreateEntryIO failed and handed out a stream");
        continue;
      }
      if (o.open == vx::archiver::RC_ENTRY_OVER_BUDGET && o.budget == vx::archiver::NO_BUDGET)
        finding("CreateEntryIO answered RC_ENTRY_OVER_BUDGET where no budget was given");
      const uint64_t limit =
          o.budget != vx::archiver::NO_BUDGET ? o.budget : e.size + overrun_bound(w.reader_pid, input_size);
      read_entry(io, m, e, input_size + e.id, limit, &o);
      const bool clean_end = o.end == vx::RC_END_OF_DATA || o.end == vx::RC_OK;
      o.verdict = o.open == vx::RC_OK && clean_end && o.bytes.size() == e.size ? Verdict::kSound : Verdict::kDamaged;
      if (o.open == vx::archiver::RC_ENTRY_OVER_BUDGET && (o.bytes.size() < e.size || o.bytes.empty()))
        o.verdict = Verdict::kCut;
      k.close(io);
      reading.clear();
    }
    w.damaged_at_end = archive_damaged(reader);
  }
  k.close(file);
  if (k.live_objects() != h.idle_objects || k.live_blocks() != h.idle_blocks)
    finding(std::string("the kernel holds objects or memory of the input after a walk ") + mode_name(m));
  return w;
}

std::string describe(const Outcome& o) {
  std::string s = verdict_name(o.verdict);
  s += " (open " + hex(o.open);
  if (o.verdict != Verdict::kUnopened) s += ", end " + hex(o.end) + ", " + std::to_string(o.bytes.size()) + " bytes";
  if (o.produced) s += ", produced";
  return s + ")";
}

// Whether `a` and `b` say the same of one entry (see the top of the file).
bool agree(const Outcome& a, const Outcome& b) {
  if (a.verdict == Verdict::kCut || b.verdict == Verdict::kCut) return true;
  if (a.verdict == Verdict::kSkipped || b.verdict == Verdict::kSkipped) return a.verdict == b.verdict;
  const bool a_sound = a.verdict == Verdict::kSound, b_sound = b.verdict == Verdict::kSound;
  if (a_sound != b_sound) return false;
  if (a_sound) return a.bytes == b.bytes;
  const size_t common = std::min(a.bytes.size(), b.bytes.size());
  return a.bytes.compare(0, common, b.bytes, 0, common) == 0;
}

void check_marks(const Walk& w, Mode m) {
  for (size_t i = 0; i < w.outcomes.size(); ++i) {
    const Outcome& o = w.outcomes[i];
    // An entry cut at its budget that holds its size (and some bytes) gave
    // more than it declares; one cut short of it is kCut.
    const bool told = o.verdict == Verdict::kDamaged &&
                      (o.open == vx::archiver::RC_ENTRY_DAMAGED || o.open == vx::archiver::RC_ENTRY_OVER_BUDGET ||
                       (o.produced && o.end == vx::RC_CORRUPT_DATA));
    if (told && !w.damaged_at_end)
      finding(std::string("read ") + mode_name(m) + ", entry " + std::to_string(w.entries[i].id) + " is " +
              describe(o) + " but the archive is not marked damaged");
  }
}

void compare(const Walk& a, Mode ma, const Walk& b, Mode mb) {
  const std::string modes = std::string(mode_name(ma)) + " / " + mode_name(mb);
  if (a.reader_pid != b.reader_pid || a.detect != b.detect)
    finding(modes + ": reader " + std::to_string(a.reader_pid) + " (" + hex(a.detect) + ") / " +
            std::to_string(b.reader_pid) + " (" + hex(b.detect) + ")");
  if (a.damaged_at_open != b.damaged_at_open) finding(modes + ": the damage mark at the open differs");
  if (a.entries != b.entries) finding(modes + ": the entry lists differ");
  for (size_t i = 0; i < a.outcomes.size(); ++i) {
    if (agree(a.outcomes[i], b.outcomes[i])) continue;
    finding(modes + ": entry " + std::to_string(a.entries[i].id) + " \"" + a.entries[i].name + "\" of " +
            std::to_string(a.entries[i].size) + " bytes: " + describe(a.outcomes[i]) + " / " + describe(b.outcomes[i]));
  }
  if (a.damaged_at_end != b.damaged_at_end) finding(modes + ": the damage mark after the entries were read differs");
}

// The budgeted walk `b` against the staged walk `s` (see the top of the
// file): cut exactly where the staged stream holds more than the budget.
void compare_budgeted(const Walk& s, const Walk& b) {
  for (size_t i = 0; i < s.outcomes.size() && i < b.outcomes.size(); ++i) {
    const Outcome &so = s.outcomes[i], &bo = b.outcomes[i];
    reading = std::string("budget ") + (bo.budget == vx::archiver::NO_BUDGET ? "none" : std::to_string(bo.budget)) +
              ", entry " + std::to_string(b.entries[i].id) + " \"" + b.entries[i].name + "\" of " +
              std::to_string(b.entries[i].size) + " bytes: staged " + describe(so) + ", budgeted " + describe(bo) +
              ": ";
    if (so.verdict == Verdict::kSkipped) continue;
    if (so.bytes.size() > bo.budget) {
      if (bo.open != vx::archiver::RC_ENTRY_OVER_BUDGET) finding("not cut at its budget");
      if (bo.bytes.size() != bo.budget || so.bytes.compare(0, bo.budget, bo.bytes) != 0)
        finding("cut at its budget, it holds other bytes than the staged stream's first");
    } else if (bo.told + bo.bytes.size() == bo.budget &&
               (bo.verdict == Verdict::kCut || bo.bytes.size() < so.bytes.size())) {
      // Cut for the bytes staged in front of it: at its budget, or damaged
      // where its damage lies in front of the cut (compare() holds it to
      // the staged verdict).
      if (so.bytes.compare(0, bo.bytes.size(), bo.bytes) != 0)
        finding("cut for the bytes in front of it, it holds other bytes than the staged stream's first");
    } else if (bo.verdict == Verdict::kCut) {
      finding("cut for the bytes in front of it before its budget was out");
    } else if (bo.open != so.open || bo.end != so.end || bo.bytes != so.bytes) {
      finding("within its budget, it reads otherwise than staged");
    }
  }
  reading.clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  host();  // the kernel and the scratch directory, made once
  if (!write_input(input_path, data, size)) finding("cannot write the input file");
  Walk walks[std::size(kModes)];
  for (size_t i = 0; i < std::size(kModes); ++i) {
    walks[i] = walk(kModes[i], data, size);
    check_marks(walks[i], kModes[i]);
  }
  for (size_t i = 0; i < std::size(kModes); ++i)
    for (size_t j = i + 1; j < std::size(kModes); ++j) compare(walks[i], kModes[i], walks[j], kModes[j]);
  compare_budgeted(walks[0], walks[1]);
  ::unlink(input_path.c_str());
  return 0;
}
