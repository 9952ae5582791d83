// The kernel's detection: which reader takes a stream, and which other
// archive the stream holds behind the one a reader took at its start.
#include <algorithm>
#include <cstring>
#include <vector>

#include "framework/miniarchiver.h"
#include "kernel_impl.h"

namespace vxk {

namespace {

// A creation that failed on the stream's bytes: they look like the reader's
// format but are too damaged to open.  A stop, a failed read or want of
// memory says nothing of the bytes.
bool damaged_beyond_opening(rc_t r) {
  return r == vx::RC_FORMAT_ERROR || r == vx::RC_CORRUPT_DATA || r == vx::RC_OUTSIDE_OBJECT ||
         r == vx::RC_UNSUPPORTED;
}

// Whether a reader made for the stream is kept (0: every one is): the one
// behind another archive only where its bytes lie apart from that one's.
struct Keep {
  bool (*fn)(hOBJ taken, hOBJ made);
  hOBJ taken;
};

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
             const Registration* skip = nullptr, const Keep* keep = nullptr) {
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
      if (vx::succeeded(made) && keep && !keep->fn(keep->taken, *out)) {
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
    uint64_t looked_up = UINT64_MAX;  // the registrations' change count then
    bool failed = false;              // its reader could not be made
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

// ------------------------------------------------------ archives apart

struct Span {
  uint64_t from, to;  // [from, to)
};

// The stretches of its stream that an archive reader's entries' packed
// bytes occupy (PROP_ENTRY_PACKED_RANGE), sorted and joined.
std::vector<Span> packed_spans(hOBJ reader) {
  std::vector<Span> spans;
  vx::archiver::Reset(reader);
  uint64_t prev = 0;
  for (;;) {
    uint64_t id = 0;
    const rc_t r = vx::archiver::Next(reader, &id, prev);
    if (vx::failed(r) || id <= prev) break;
    prev = id;
    uint64_t range[2] = {};
    uint32_t got = 0;
    vx::SetQwordProperty(reader, vx::PROP_CURRENT_ENTRY, id);
    if (vx::failed(vx::GetProperty(reader, &got, vx::PROP_ENTRY_PACKED_RANGE, range, sizeof range)) ||
        got != sizeof range || range[1] == 0 || range[0] > UINT64_MAX - range[1])
      continue;
    spans.push_back({range[0], range[0] + range[1]});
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

// Whether no packed byte of `b`'s entries lies in those of `a`'s: `b` is
// not the content of one of `a`'s entries (a stored member).
bool lie_apart(hOBJ a, hOBJ b) {
  const std::vector<Span> taken = packed_spans(a);
  if (taken.empty()) return true;
  for (const Span& s : packed_spans(b)) {
    // The first stretch of `a` that ends behind the start of `s`.
    auto at = std::upper_bound(taken.begin(), taken.end(), s.from, [](uint64_t v, const Span& t) { return v < t.to; });
    if (at != taken.end() && at->from < s.to) return false;
  }
  return true;
}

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
  const Keep apart{&lie_apart, reader->handle};
  rc_t r = offering.offer(vx::DETECT_ELSEWHERE, presets, out, reader->reg, &apart);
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
