// The archive behind another: the kernel gathers the content that the
// entries of the reader at the stream's start hold (PROP_ENTRY_PACKED_RANGE,
// joined, a list past its bound not read), writes it to the reader it makes
// behind (PROP_MEMBER_SPANS), which leaves out its entries there, and keeps
// that reader where it lists any other; a reader that does not take the
// spans keeps all it found.  Fake readers: "FRNT" takes the stream at its
// start and answers the stretches a case gives; two take it elsewhere,
// with entries at the offsets the case gives, one of them without the
// property.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "framework/interfaces.h"
#include "framework/miniarchiver.h"
#include "vxkernel/kernel.h"

using namespace vx;

namespace {

constexpr uint32_t PID_FRONT = 0x5110;
constexpr uint32_t PID_BEHIND = 0x5111;
constexpr uint32_t PID_DEAF = 0x5112;  // behind, without PROP_MEMBER_SPANS

// What the case gives: the front's entries, each the pairs it answers (an
// entry of no pairs answers none; kTooLong a list one pair longer than the
// property allows), and the offsets of the entries behind.
constexpr uint64_t kTooLong = UINT64_MAX;
std::vector<std::vector<uint64_t>> g_front;
std::vector<uint64_t> g_behind;
// What was asked and written: the largest buffer the kernel offered for a
// front entry's content, and the pairs written to the reader behind.
uint32_t g_largest_buffer = 0;
std::vector<uint64_t> g_written;

struct FrontData {
  uint64_t current;
  uint64_t selected;  // 0: none
};
struct BehindData {
  uint32_t kept;  // a bit per entry of g_behind
};

bool starts_with_front(hOBJ s) {
  char b[4] = {};
  uint32_t done = 0;
  return io::SeekRead(s, &done, 0, b, 4) == RC_OK && done == 4 && std::memcmp(b, "FRNT", 4) == 0;
}
bool elsewhere(hOBJ s) { return GetDwordProperty(s, PROP_DETECT_ROUND) == DETECT_ELSEWHERE; }

rc_t detect_front(hOBJ s) { return starts_with_front(s) && !elsewhere(s) ? RC_OK : RC_NOT_THIS_FORMAT; }
rc_t detect_behind(hOBJ s) { return starts_with_front(s) && elsewhere(s) ? RC_OK : RC_NOT_THIS_FORMAT; }

rc_t front_reset(hOBJ self) {
  *static_cast<FrontData*>(self->data) = {};
  return RC_OK;
}
rc_t front_next(hOBJ self, uint64_t* out, uint64_t prev) {
  *out = prev + 1;
  if (prev >= g_front.size()) return RC_END_OF_LIST;
  static_cast<FrontData*>(self->data)->current = prev;
  return RC_OK;
}
rc_t front_select(hOBJ self, uint32_t* out_size, uint32_t, const void* buf, uint32_t size) {
  put_size(out_size, 8);
  if (!buf || size < 8) return RC_BAD_ARGUMENT;
  std::memcpy(&static_cast<FrontData*>(self->data)->selected, buf, 8);
  return RC_OK;
}
rc_t front_content(hOBJ self, uint32_t* out_size, uint32_t, void* buf, uint32_t size) {
  auto* d = static_cast<FrontData*>(self->data);
  const uint64_t index = d->selected ? d->selected - 1 : d->current;
  d->selected = 0;
  g_largest_buffer = std::max(g_largest_buffer, size);
  if (index >= g_front.size() || g_front[index].empty()) {
    put_size(out_size, 0);
    return RC_PROP_UNAVAILABLE;
  }
  const std::vector<uint64_t>& pairs = g_front[index];
  if (pairs.front() == kTooLong) {
    put_size(out_size, (kMaxEntryContentSpans + 1) * 16);
    return RC_SMALL_BUFFER;
  }
  return answer_prop_value(out_size, buf, size, pairs.data(), static_cast<uint32_t>(pairs.size() * 8));
}

rc_t behind_init(hOBJ self) {
  static_cast<BehindData*>(self->data)->kept = (1u << g_behind.size()) - 1;
  return RC_OK;
}
rc_t behind_reset(hOBJ) { return RC_OK; }
rc_t behind_next(hOBJ self, uint64_t* out, uint64_t prev) {
  const uint32_t kept = static_cast<BehindData*>(self->data)->kept;
  for (uint64_t id = prev + 1; id <= g_behind.size(); ++id) {
    if (kept >> (id - 1) & 1) {
      *out = id;
      return RC_OK;
    }
  }
  return RC_END_OF_LIST;
}
rc_t behind_leave_out(hOBJ self, uint32_t* out_size, uint32_t, const void* buf, uint32_t size) {
  put_size(out_size, size);
  const auto* pairs = static_cast<const uint64_t*>(buf);
  g_written.assign(pairs, pairs + size / 8);
  uint32_t& kept = static_cast<BehindData*>(self->data)->kept;
  for (size_t e = 0; e < g_behind.size(); ++e)
    for (size_t i = 0; i + 1 < g_written.size(); i += 2)
      if (g_behind[e] >= g_written[i] && g_behind[e] - g_written[i] < g_written[i + 1]) kept &= ~(1u << e);
  return RC_OK;
}

TEST(DetectBehind, TheReaderBehindLeavesOutTheFrontsMembersContentAndIsKeptWhereEntriesRemain) {
  static const HookTable front_hooks{.detect = &detect_front};
  static const HookTable behind_hooks{.detect = &detect_behind, .init = &behind_init};
  static const AnyFn front_methods[] = {reinterpret_cast<AnyFn>(&front_reset), reinterpret_cast<AnyFn>(&front_next)};
  static const AnyFn behind_methods[] = {reinterpret_cast<AnyFn>(&behind_reset), reinterpret_cast<AnyFn>(&behind_next)};
  static const PropEntry front_props[] = {prop_fn(PROP_CURRENT_ENTRY, nullptr, &front_select),
                                          prop_fn(PROP_ENTRY_PACKED_RANGE, &front_content, nullptr)};
  static const PropEntry behind_props[] = {prop_fn(PROP_MEMBER_SPANS, nullptr, &behind_leave_out)};
  struct Case {
    const char* what;
    uint32_t behind_pid;
    std::vector<std::vector<uint64_t>> front;
    std::vector<uint64_t> behind;
    std::vector<uint64_t> written;  // offset and length
    std::vector<uint64_t> listed;   // ids behind, none: not kept
  } const cases[] = {
      {"apart", PID_BEHIND, {{10, 10}}, {40, 60}, {10, 10}, {1, 2}},
      {"one in a member's content", PID_BEHIND, {{10, 10}}, {15, 40}, {10, 10}, {2}},
      {"all in a member's content", PID_BEHIND, {{10, 10}}, {10, 19}, {10, 10}, {}},
      {"stretches joined", PID_BEHIND, {{10, 10, 20, 5}, {22, 10}, {50, 1}}, {5, 31, 32, 50}, {10, 22, 50, 1}, {1, 3}},
      {"a compressed member: no content", PID_BEHIND, {{}}, {15}, {}, {1}},
      {"a list past its bound, not read", PID_BEHIND, {{kTooLong}, {10, 10}}, {15, 40}, {10, 10}, {2}},
      {"a reader that does not take the spans", PID_DEAF, {{10, 10}}, {15, 40}, {}, {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vxk::Kernel k;
    ASSERT_EQ(RegisterInterface(k.root(), IID_MINIARCHIVER, PID_FRONT, 0, 1, 1, &front_hooks, front_methods, 2,
                                front_props, 2, sizeof(FrontData), 0),
              RC_OK);
    ASSERT_EQ(RegisterInterface(k.root(), IID_MINIARCHIVER, c.behind_pid, 0, 1, 1, &behind_hooks, behind_methods, 2,
                                c.behind_pid == PID_BEHIND ? behind_props : nullptr, c.behind_pid == PID_BEHIND ? 1 : 0,
                                sizeof(BehindData), 0),
              RC_OK);
    g_front = c.front;
    g_behind = c.behind;
    g_written.clear();
    g_largest_buffer = 0;
    hOBJ s = nullptr;
    ASSERT_EQ(k.create(nullptr, &s, IID_IO, PID_TEMPFILE, true), RC_OK);
    ASSERT_EQ(io::SeekWrite(s, nullptr, 0, "FRNT and what lies behind it", 28), RC_OK);
    hOBJ front = nullptr, behind = nullptr;
    ASSERT_EQ(k.detect(s, IID_MINIARCHIVER, &front), RC_OK);
    ASSERT_EQ(k.object_pid(front), PID_FRONT);
    const size_t before = k.live_objects();
    const rc_t r = k.detect_behind(front, &behind);
    EXPECT_EQ(g_written, c.written);
    EXPECT_LE(g_largest_buffer, kMaxEntryContentSpans * 16) << "a list past the bound is not read";
    if (c.listed.empty()) {
      EXPECT_EQ(r, RC_NOT_THIS_FORMAT);
      EXPECT_EQ(behind, nullptr);
      EXPECT_EQ(k.live_objects(), before) << "the reader left without entries is closed";
    } else {
      EXPECT_EQ(r, RC_OK);
      ASSERT_NE(behind, nullptr);
      EXPECT_EQ(k.object_pid(behind), c.behind_pid);
      std::vector<uint64_t> listed;
      for (uint64_t id = 0; archiver::Next(behind, &id, listed.empty() ? 0 : listed.back()) == RC_OK;)
        listed.push_back(id);
      EXPECT_EQ(listed, c.listed);
    }
    k.close(s);
  }
}

}  // namespace
