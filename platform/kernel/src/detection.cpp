// The kernel's detection: which reader takes a stream, and which other
// archive the stream holds behind the one a reader took at its start.
#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "framework/miniarchiver.h"
#include "kernel_impl.h"

namespace vxk {

namespace {

// A creation that failed on the stream's bytes: they look like the reader's
// format but are too damaged to open.  A stop, a failed read or want of
// memory says nothing of the bytes.
bool damaged_beyond_opening(rc_t r) {
  return r == vx::RC_FORMAT_ERROR || r == vx::RC_CORRUPT_DATA || r == vx::RC_OUTSIDE_OBJECT || r == vx::RC_UNSUPPORTED;
}

// Whether a reader made for the stream is kept (none: every one is).
using Keep = std::function<bool(hOBJ made)>;

// One detection of a stream: the registrations of the interface, taken once
// (a hook or a creation may register more) and each looked up again before
// it is asked, unless no registration came or went since it was last looked
// up.  The stream answers PROP_DETECT_ROUND while it is offered and its
// reader made; a detection of this stream nested in a hook keeps the round
// it had.
class Offering {
 public:
  Offering(Kernel::Impl& k, KObject* stream, uint32_t iid)
      : k_(k), stream_(stream), iid_(iid), offered_(stream->offered), round_(stream->detect_round) {
    candidates_.reserve(k.registrations.size());
    for (auto& r : k.registrations) {
      if (r->info.iid == iid && r->hooks.detect) candidates_.push_back({r->info.pid, r->info.subtype});
    }
    stream->offered = true;
  }
  ~Offering() {
    stream_->offered = offered_;
    stream_->detect_round = round_;
  }
  Offering(const Offering&) = delete;
  Offering& operator=(const Offering&) = delete;

  // Offers the stream in `round` to every candidate but `skip` and those
  // whose reader could not be made in an earlier round, and makes the
  // first that takes it and whose reader is kept.  The creation's result
  // with *out set, else the last failure (RC_NOT_THIS_FORMAT when none).
  rc_t offer(vx::DetectRound round, std::span<const vx::DetectPreset> presets, hOBJ* out,
             const Registration* skip = nullptr, const Keep& keep = {}) {
    stream_->detect_round = round;
    rc_t refused = vx::RC_NOT_THIS_FORMAT;
    for (Candidate& c : candidates_) {
      if (c.looked_up != k_.registrations_changed) {
        Registration* now = k_.pick(iid_, c.pid, c.subtype);
        if (now != c.reg) c.refuses_every_round = false;
        c.reg = now;
        c.looked_up = k_.registrations_changed;
      }
      Registration* r = c.reg;
      if (!r || !r->hooks.detect || r == skip || c.failed || c.refuses_every_round) continue;
      const uint64_t told = stream_->rounds_told;
      const rc_t answer = r->hooks.detect(stream_->handle);
      if (answer != vx::RC_OK) {
        // A hook that refused without asking the round refuses the next
        // round alike: the stream's bytes are the same.
        c.refuses_every_round = stream_->rounds_told == told || answer == vx::RC_DETECT_NOWHERE;
        continue;
      }
      if (stream_->closing) return refused;
      taken_ = true;
      rc_t made = make(c.pid, presets, out);
      if (vx::succeeded(made) && keep && !keep(*out)) {
        k_.close_object(resolve(*out));
        *out = nullptr;
        continue;
      }
      if (vx::failed(made)) {
        c.failed = true;
        refused = made;
        if (!damaged_beyond_opening(made)) only_damage_ = false;
        continue;
      }
      return made;
    }
    return refused;
  }

  // A hook took the stream in a round offered so far.
  bool taken() const { return taken_; }
  // Every reader that could not be made failed on damaged bytes.
  bool only_damage() const { return only_damage_; }

 private:
  struct Candidate {
    uint32_t pid, subtype;
    Registration* reg = nullptr;
    uint64_t looked_up = UINT64_MAX;   // the registrations' change count then
    bool failed = false;               // its reader could not be made
    bool refuses_every_round = false;  // its hook refused without asking the round
  };

  rc_t make(uint32_t pid, std::span<const vx::DetectPreset> presets, hOBJ* out) {
    rc_t c = k_.create_child(stream_, out, iid_, pid, 0);
    if (vx::failed(c)) return c;
    KObject* o = resolve(*out);
    for (const vx::DetectPreset& p : presets) vx::SetDwordProperty(*out, p.prop, p.value);
    rc_t done = k_.complete(o);
    if (vx::failed(done)) {
      k_.close_object(o);
      *out = nullptr;
      return done;
    }
    return c;
  }

  Kernel::Impl& k_;
  KObject* stream_;
  uint32_t iid_;
  bool offered_;
  vx::DetectRound round_;
  std::vector<Candidate> candidates_;
  bool taken_ = false;
  bool only_damage_ = true;
};

// ------------------------------------------------------ members' content
//
// Who owns which bytes (framework/ids.h, PROP_ENTRY_PACKED_RANGE): a
// member's content is the bytes a decoder hands out as they stand; what
// else an archive reader claims for its entries is only its claim.  An
// archive found behind the one read at the stream's start is read from
// every byte that is no member's content of the first: its readings there
// are that member's own content, read once, through the member.

struct Span {
  uint64_t from, to;  // [from, to)
};

// Member spans the kernel gathers of one reader at most.  Past them the
// rest are not handed on: an archive behind then reads those members'
// bytes a second time rather than lose any.
constexpr size_t kMaxMemberSpans = size_t{1} << 20;

// Appends the content stretches that `reader` answers for its current
// entry (PROP_ENTRY_PACKED_RANGE) to `spans`, joining one that goes on from
// the last; a list longer than the property allows is not read.
void add_entry_content(hOBJ reader, std::vector<Span>* spans) {
  constexpr uint32_t kPair = 2 * sizeof(uint64_t);
  uint64_t few[2 * 16] = {};
  std::vector<uint64_t> many;
  uint64_t* pairs = few;
  uint32_t got = 0;
  rc_t r = vx::GetProperty(reader, &got, vx::PROP_ENTRY_PACKED_RANGE, few, sizeof few);
  if (r == vx::RC_SMALL_BUFFER && got % kPair == 0 && got / kPair <= vx::kMaxEntryContentSpans) {
    many.resize(got / sizeof(uint64_t));
    pairs = many.data();
    r = vx::GetProperty(reader, &got, vx::PROP_ENTRY_PACKED_RANGE, pairs, got);
  }
  if (vx::failed(r) || got % kPair != 0) return;
  for (uint32_t i = 0; i < got / sizeof(uint64_t) && spans->size() < kMaxMemberSpans; i += 2) {
    const uint64_t from = pairs[i], length = pairs[i + 1];
    if (length == 0 || from > UINT64_MAX - length) continue;
    if (!spans->empty() && from >= spans->back().from && from <= spans->back().to)
      spans->back().to = std::max(spans->back().to, from + length);
    else spans->push_back({from, from + length});
  }
}

// The stretches of its stream that hold the content of an archive reader's
// members, sorted and joined.
std::vector<Span> member_spans(hOBJ reader) {
  std::vector<Span> spans;
  vx::archiver::Reset(reader);
  uint64_t prev = 0;
  while (spans.size() < kMaxMemberSpans) {
    uint64_t id = 0;
    const rc_t r = vx::archiver::Next(reader, &id, prev);
    if (vx::failed(r) || id <= prev) break;
    prev = id;
    vx::SetQwordProperty(reader, vx::PROP_CURRENT_ENTRY, id);
    add_entry_content(reader, &spans);
  }
  vx::archiver::Reset(reader);
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.from < b.from; });
  std::vector<Span> joined;
  for (const Span& s : spans) {
    if (!joined.empty() && s.from <= joined.back().to) joined.back().to = std::max(joined.back().to, s.to);
    else joined.push_back(s);
  }
  return joined;
}

// Whether a reader lists an entry.
bool lists_an_entry(hOBJ reader) {
  vx::archiver::Reset(reader);
  uint64_t id = 0;
  const bool any = vx::succeeded(vx::archiver::Next(reader, &id, 0)) && id > 0;
  vx::archiver::Reset(reader);
  return any;
}

// What a reader made behind `front` is told and kept by: it is written the
// front's members' content (PROP_MEMBER_SPANS, gathered once), leaves out
// its entries there, and is kept where it lists any other.  A reader that
// does not take the spans keeps all it found.
class Behind {
 public:
  explicit Behind(hOBJ front) : front_(front) {}
  bool keep(hOBJ made) {
    if (!gathered_) {
      for (const Span& s : member_spans(front_)) {
        pairs_.push_back(s.from);
        pairs_.push_back(s.to - s.from);
      }
      gathered_ = true;
    }
    if (!pairs_.empty())
      vx::SetProperty(made, nullptr, vx::PROP_MEMBER_SPANS, pairs_.data(),
                      static_cast<uint32_t>(pairs_.size() * sizeof(uint64_t)));
    return lists_an_entry(made);
  }

 private:
  hOBJ front_;
  bool gathered_ = false;
  std::vector<uint64_t> pairs_;  // offset and length
};

}  // namespace

rc_t Kernel::Impl::detect(KObject* stream, uint32_t iid, std::span<const vx::DetectPreset> presets, hOBJ* out) {
  *out = nullptr;
  Offering offering(*this, stream, iid);
  rc_t first = offering.offer(vx::DETECT_AT_START, presets, out);
  if (*out) {
    resolve(*out)->detected_at_start = true;
    return first;
  }
  if (stream->closing) return first;
  // Where a reader took the start but could not open it, the second round
  // runs only when every such reader failed on damaged bytes, as where none
  // took it; what it finds is read, and the stream is damaged.
  const bool start_damaged = offering.taken();
  if (start_damaged && !offering.only_damage()) return first;
  rc_t second = offering.offer(vx::DETECT_ELSEWHERE, presets, out);
  if (*out) return start_damaged ? vx::archiver::RC_ARCHIVE_DAMAGED : second;
  return start_damaged ? first : second;
}

rc_t Kernel::Impl::detect_behind(KObject* reader, std::span<const vx::DetectPreset> presets, hOBJ* out) {
  *out = nullptr;
  KObject* stream = reader->parent;
  if (!reader->detected_at_start || !stream || stream->closing) return vx::RC_NOT_THIS_FORMAT;
  Offering offering(*this, stream, reader->iid());
  Behind behind(reader->handle);
  rc_t r = offering.offer(vx::DETECT_ELSEWHERE, presets, out, reader->reg,
                          [&behind](hOBJ made) { return behind.keep(made); });
  return *out ? r : vx::failed(r) ? r : vx::RC_NOT_THIS_FORMAT;
}

rc_t Kernel::detect(hOBJ stream, uint32_t iid, hOBJ* out, std::span<const vx::DetectPreset> presets) {
  if (out) *out = nullptr;
  KObject* s = resolve(stream);
  if (!s || s->kernel != impl_.get() || !out) return vx::RC_BAD_ARGUMENT;
  return impl_->detect(s, iid, presets, out);
}

rc_t Kernel::detect_behind(hOBJ reader, hOBJ* out, std::span<const vx::DetectPreset> presets) {
  if (out) *out = nullptr;
  KObject* r = resolve(reader);
  if (!r || r->kernel != impl_.get() || r->is_root || !out) return vx::RC_BAD_ARGUMENT;
  return impl_->detect_behind(r, presets, out);
}

}  // namespace vxk
