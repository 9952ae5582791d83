// The detection that plug-ins import from the kernel: the first registration
// whose DetectHook accepts a stream is created below it, ready, with the
// caller's presets written before its completion; readers that refuse at
// creation are passed over.  Every hook is asked first about the stream's
// start, and only a stream that none took, or whose takers all found it
// too damaged to open, is offered again, in the round in which a reader
// looks for its format elsewhere in it; a hook that cannot answer that
// round otherwise is not asked it.  A reader registered during a detection
// is what a candidate named by its interface alone stands for from then on.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "framework/interfaces.h"
#include "framework/miniarchiver.h"
#include "vxkernel/kernel.h"

using namespace vx;

namespace {

constexpr uint32_t PID_REFUSES = 0x5101;  // accepts "MAGI" and "REFU" by its hook, fails its creation
constexpr uint32_t PID_ACCEPTS = 0x5102;  // accepts "MAGI"
constexpr uint32_t PID_NEEDS = 0x5103;    // accepts "NEED", completes only with its field set to 7 first
constexpr uint32_t PROP_NEEDED = 0x20401F01;

bool starts_with(hOBJ stream, const char* magic) {
  char b[4] = {};
  uint32_t done = 0;
  return io::SeekRead(stream, &done, 0, b, 4) == RC_OK && done == 4 && std::memcmp(b, magic, 4) == 0;
}
rc_t detect_magi(hOBJ s) { return starts_with(s, "MAGI") ? RC_OK : RC_NOT_THIS_FORMAT; }
rc_t detect_magi_refu(hOBJ s) { return starts_with(s, "MAGI") || starts_with(s, "REFU") ? RC_OK : RC_NOT_THIS_FORMAT; }
rc_t refuse_init(hOBJ) { return RC_CORRUPT_DATA; }
rc_t detect_need(hOBJ s) { return starts_with(s, "NEED") ? RC_OK : RC_NOT_THIS_FORMAT; }
rc_t needs_field(hOBJ self) { return *static_cast<uint32_t*>(self->data) == 7 ? RC_OK : RC_NOT_READY; }

const HookTable kRefuses{.detect = &detect_magi_refu, .init = &refuse_init};
const HookTable kAccepts{.detect = &detect_magi};
const HookTable kNeeds{.detect = &detect_need, .finish_init = &needs_field};

rc_t register_reader(vxk::Kernel& k, uint32_t pid, const HookTable* hooks, const PropEntry* props = nullptr,
                     uint32_t prop_count = 0, uint32_t data_size = 0) {
  return RegisterInterface(k.root(), IID_MINIARCHIVER, pid, 0, 1, 1, hooks, nullptr, 0, props, prop_count, data_size,
                           0);
}

DetectObjectFn detect_export(vxk::Kernel& k) {
  void* fn = nullptr;
  EXPECT_EQ(ResolveImport(k.root(), &fn, PID_KERNEL, FID_DETECT_OBJECT, PID_GENERIC), RC_OK);
  return reinterpret_cast<DetectObjectFn>(fn);
}

// A temporary stream of the kernel holding `content`.
hOBJ temp_stream(vxk::Kernel& k, const char* content) {
  hOBJ s = nullptr;
  EXPECT_EQ(k.create(nullptr, &s, IID_IO, PID_TEMPFILE, true), RC_OK);
  EXPECT_EQ(io::SeekWrite(s, nullptr, 0, content, static_cast<uint32_t>(std::strlen(content))), RC_OK);
  return s;
}

class DetectExport : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(register_reader(k, PID_REFUSES, &kRefuses), RC_OK);
    ASSERT_EQ(register_reader(k, PID_ACCEPTS, &kAccepts), RC_OK);
    static const PropEntry field[] = {prop_field(PROP_NEEDED, 0, 4, PM_RW)};
    ASSERT_EQ(register_reader(k, PID_NEEDS, &kNeeds, field, 1, 4), RC_OK);
    detect = detect_export(k);
    ASSERT_NE(detect, nullptr);
  }
  hOBJ Stream(const char* content) { return temp_stream(k, content); }
  vxk::Kernel k;
  DetectObjectFn detect = nullptr;
};

TEST_F(DetectExport, CreatesTheFirstReaderThatAcceptsAndCompletes) {
  struct Case {
    const char* content;
    rc_t result;
    uint32_t pid;  // 0: no reader
  } cases[] = {
      {"MAGIC", RC_OK, PID_ACCEPTS},   // the first accepting hook's reader fails: the next one is made
      {"REFUSE", RC_CORRUPT_DATA, 0},  // accepted, but no reader can be made: the creation's failure
      {"PLAIN", RC_NOT_THIS_FORMAT, 0},
      {"", RC_NOT_THIS_FORMAT, 0},
  };
  for (const Case& c : cases) {
    hOBJ s = Stream(c.content);
    size_t before = k.live_objects();
    hOBJ reader = reinterpret_cast<hOBJ>(1);
    EXPECT_EQ(detect(s, IID_MINIARCHIVER, nullptr, 0, &reader), c.result) << c.content;
    if (c.pid) {
      ASSERT_NE(reader, nullptr) << c.content;
      EXPECT_EQ(k.object_pid(reader), c.pid) << c.content;
      EXPECT_EQ(k.parent_of(reader), s) << c.content;
      EXPECT_EQ(k.live_objects(), before + 1) << "the refused reader is closed again";
    } else {
      EXPECT_EQ(reader, nullptr) << c.content;
      EXPECT_EQ(k.live_objects(), before) << c.content;
    }
    k.close(s);
  }
}

TEST_F(DetectExport, RefusesTheRootAndMissingArguments) {
  hOBJ reader = nullptr;
  EXPECT_EQ(detect(k.root(), IID_MINIARCHIVER, nullptr, 0, &reader), RC_BAD_ARGUMENT);
  hOBJ s = Stream("MAGIC");
  EXPECT_EQ(detect(s, IID_MINIARCHIVER, nullptr, 0, nullptr), RC_BAD_ARGUMENT);
  EXPECT_EQ(detect(s, IID_MINIARCHIVER, nullptr, 1, &reader), RC_BAD_ARGUMENT) << "a count without presets";
  EXPECT_EQ(detect(s, IID_HASH, nullptr, 0, &reader), RC_NOT_THIS_FORMAT) << "no registration of that interface detects";
  EXPECT_EQ(reader, nullptr);
}

// The presets reach the reader between its creation and its completion; one
// that the reader does not have is passed over.
TEST_F(DetectExport, PresetsAreWrittenBeforeCompletion) {
  const DetectPreset unknown_then_needed[] = {{0x20401F02, 1}, {PROP_NEEDED, 7}};
  const DetectPreset wrong[] = {{PROP_NEEDED, 6}};
  struct Case {
    const DetectPreset* presets;
    uint32_t count;
    rc_t result;
  } cases[] = {{unknown_then_needed, 2, RC_OK}, {wrong, 1, RC_NOT_READY}, {nullptr, 0, RC_NOT_READY}};
  for (const Case& c : cases) {
    hOBJ s = Stream("NEED");
    hOBJ reader = nullptr;
    EXPECT_EQ(detect(s, IID_MINIARCHIVER, c.presets, c.count, &reader), c.result) << c.count;
    EXPECT_EQ(reader != nullptr, c.result == RC_OK);
    if (reader) {
      EXPECT_EQ(GetDwordProperty(reader, PROP_NEEDED), 7u);
    }
    k.close(s);
  }
}

// A reader that finds its format at the end of a stream ("TAIL"), and
// only in the round in which the hooks look elsewhere than at the start.
// The rounds its hook and its InitHook were asked in.
std::vector<uint32_t> g_rounds;
constexpr uint32_t PID_TAIL = 0x5104;
constexpr uint32_t kNoRound = 0xFFFF;

uint32_t round_of(hOBJ stream) {
  uint32_t round = kNoRound, got = 0;
  return GetProperty(stream, &got, PROP_DETECT_ROUND, &round, 4) == RC_OK && got == 4 ? round : kNoRound;
}
rc_t detect_tail(hOBJ s) {
  const uint32_t round = round_of(s);
  g_rounds.push_back(round);
  uint64_t size = 0;
  char b[4] = {};
  uint32_t done = 0;
  if (round != DETECT_ELSEWHERE || io::GetSize(s, &size, 0) != RC_OK || size < 4 ||
      io::SeekRead(s, &done, size - 4, b, 4) != RC_OK || std::memcmp(b, "TAIL", 4) != 0)
    return RC_NOT_THIS_FORMAT;
  return RC_OK;
}
rc_t init_tail(hOBJ self) {
  g_rounds.push_back(round_of(FindAncestor(self, IID_IO)));
  return RC_OK;
}

// Readers that take what starts with their word and cannot be made: for
// want of memory, or stopped by an answer to their progress.
constexpr uint32_t PID_NO_MEMORY = 0x5105;
constexpr uint32_t PID_STOPPED = 0x5106;
rc_t detect_nomem(hOBJ s) { return starts_with(s, "NOME") ? RC_OK : RC_NOT_THIS_FORMAT; }
rc_t detect_stop(hOBJ s) { return starts_with(s, "STOP") ? RC_OK : RC_NOT_THIS_FORMAT; }
rc_t init_nomem(hOBJ) { return RC_NO_MEMORY; }
rc_t init_stop(hOBJ) { return RC_STOP; }

// Hooks that never take a stream and count how often they are asked: one
// that does not read the round, and one that reads it and answers that its
// format lies nowhere in the stream.
constexpr uint32_t PID_BLIND = 0x5107;
constexpr uint32_t PID_NOWHERE = 0x5108;
int g_blind_asked = 0, g_nowhere_asked = 0;
rc_t detect_blind(hOBJ) {
  ++g_blind_asked;
  return RC_NOT_THIS_FORMAT;
}
rc_t detect_nowhere(hOBJ s) {
  ++g_nowhere_asked;
  round_of(s);
  return RC_DETECT_NOWHERE;
}

TEST(DetectRounds, AStreamNoHookTakesAtItsStartIsOfferedAgainForWhatLiesElsewhere) {
  vxk::Kernel k;
  // The readers that look at the end come first.
  static const HookTable tail{.detect = &detect_tail, .init = &init_tail};
  static const HookTable nomem{.detect = &detect_nomem, .init = &init_nomem};
  static const HookTable stopped{.detect = &detect_stop, .init = &init_stop};
  static const HookTable blind{.detect = &detect_blind};
  static const HookTable nowhere{.detect = &detect_nowhere};
  ASSERT_EQ(register_reader(k, PID_BLIND, &blind), RC_OK);
  ASSERT_EQ(register_reader(k, PID_NOWHERE, &nowhere), RC_OK);
  ASSERT_EQ(register_reader(k, PID_TAIL, &tail), RC_OK);
  ASSERT_EQ(register_reader(k, PID_REFUSES, &kRefuses), RC_OK);
  ASSERT_EQ(register_reader(k, PID_ACCEPTS, &kAccepts), RC_OK);
  ASSERT_EQ(register_reader(k, PID_NO_MEMORY, &nomem), RC_OK);
  ASSERT_EQ(register_reader(k, PID_STOPPED, &stopped), RC_OK);
  const DetectObjectFn detect = detect_export(k);
  ASSERT_NE(detect, nullptr);
  const uint32_t start = DETECT_AT_START, elsewhere = DETECT_ELSEWHERE;
  struct Case {
    const char* content;
    rc_t result;
    uint32_t pid;                  // 0: no reader
    std::vector<uint32_t> rounds;  // asked of the tail reader's hooks
  } cases[] = {
      {"MAGIC and a TAIL", RC_OK, PID_ACCEPTS, {start}},                     // the start comes first
      {"PLAIN and a TAIL", RC_OK, PID_TAIL, {start, elsewhere, elsewhere}},  // hook, hook, InitHook
      // Taken at the start and too damaged to open: the second round runs,
      // and what it finds is read, the stream damaged.
      {"REFUSED and a TAIL", archiver::RC_ARCHIVE_DAMAGED, PID_TAIL, {start, elsewhere, elsewhere}},
      {"REFUSED", RC_CORRUPT_DATA, 0, {start, elsewhere}},  // the first failure stands
      // A creation that failed for want of memory or was stopped says
      // nothing of the bytes: no second round.
      {"NOMEM and a TAIL", RC_NO_MEMORY, 0, {start}},
      {"STOP and a TAIL", RC_STOP, 0, {start}},
      {"PLAIN", RC_NOT_THIS_FORMAT, 0, {start, elsewhere}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    g_rounds.clear();
    g_blind_asked = g_nowhere_asked = 0;
    hOBJ s = temp_stream(k, c.content);
    hOBJ reader = nullptr;
    EXPECT_EQ(detect(s, IID_MINIARCHIVER, nullptr, 0, &reader), c.result);
    EXPECT_EQ(reader ? k.object_pid(reader) : 0u, c.pid);
    EXPECT_EQ(g_rounds, c.rounds);
    // Neither the hook that does not tell the rounds apart nor the one that
    // saw its format nowhere is asked a second time.
    EXPECT_EQ(g_blind_asked, 1);
    EXPECT_EQ(g_nowhere_asked, 1);
    // Outside the detection the stream has no round.
    EXPECT_EQ(round_of(s), kNoRound);
    k.close(s);
  }
}

// A reader registered without a plug-in id stands for the interface's
// implementation chosen by its id alone: the default one (flag 0x100)
// where there is one, else the first.  A hook that registers a new default
// during a detection changes what that candidate is: the second round asks
// the new default, and makes its reader.  A reader registered without the
// flag changes nothing.  The readers' hooks log what they were asked.
constexpr uint32_t kDefaultImplementation = 0x100;
constexpr uint32_t PID_LATE = 0x5105;
struct Asked {
  const char* reader;
  uint32_t round;
  friend bool operator==(const Asked&, const Asked&) = default;
  friend void PrintTo(const Asked& a, std::ostream* os) { *os << a.reader << " in round " << a.round; }
};
std::vector<Asked> g_asked;
vxk::Kernel* g_kernel = nullptr;
uint32_t g_late_flags = 0;

rc_t detect_late(hOBJ s) {
  g_asked.push_back({"late", round_of(s)});
  return RC_OK;
}
// Takes nothing; at a stream's start it registers the late reader.
rc_t detect_registering(hOBJ s) {
  static const HookTable late{.detect = &detect_late};
  g_asked.push_back({"registering", round_of(s)});
  if (round_of(s) == DETECT_AT_START &&
      RegisterInterface(g_kernel->root(), IID_MINIARCHIVER, PID_LATE, 0, 1, 1, &late, nullptr, 0, nullptr, 0, 0,
                        g_late_flags) != RC_OK)
    return RC_CORRUPT_DATA;
  return RC_NOT_THIS_FORMAT;
}

TEST(DetectRegistrations, ADefaultReaderRegisteredDuringADetectionIsAskedInItsSecondRound) {
  const uint32_t start = DETECT_AT_START, elsewhere = DETECT_ELSEWHERE;
  struct Case {
    const char* what;
    uint32_t late_flags;
    rc_t result;
    uint32_t pid;  // 0: no reader
    std::vector<Asked> asked;
  } const cases[] = {
      {"the default", kDefaultImplementation, RC_OK, PID_LATE, {{"registering", start}, {"late", elsewhere}}},
      {"not the default", 0, RC_NOT_THIS_FORMAT, 0, {{"registering", start}, {"registering", elsewhere}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vxk::Kernel k;
    g_kernel = &k;
    g_late_flags = c.late_flags;
    g_asked.clear();
    static const HookTable registering{.detect = &detect_registering};
    ASSERT_EQ(RegisterInterface(k.root(), IID_MINIARCHIVER, 0, 0, 1, 1, &registering, nullptr, 0, nullptr, 0, 0, 0),
              RC_OK);
    const DetectObjectFn detect = detect_export(k);
    ASSERT_NE(detect, nullptr);
    hOBJ s = temp_stream(k, "PLAIN");
    hOBJ reader = nullptr;
    EXPECT_EQ(detect(s, IID_MINIARCHIVER, nullptr, 0, &reader), c.result);
    EXPECT_EQ(reader ? k.object_pid(reader) : 0u, c.pid);
    EXPECT_EQ(g_asked, c.asked);
    k.close(s);
    g_kernel = nullptr;
  }
}

}  // namespace
