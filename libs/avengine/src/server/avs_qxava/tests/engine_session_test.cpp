// The engine session over a scripted engine registered in our kernel: the
// order of the engine calls of first and later bases loads and the traces of
// every failure; the scan-flag table of the protection settings; and the
// detection bookkeeping that picks the verdict of a file scan.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "avs_qxava/base_engine.h"
#include "avs_qxava/string_functions.h"
#include "cctrace/trace.h"
#include "fakes.h"
#include "vxkernel/kernel.h"

namespace {

using AvEngine::Server::BaseEngine;
using AvEngine::Server::EventInfo;
using AvEngine::Server::ObjectInfoExt;
using AvEngine::Server::StringFunctions::Forget;
using Calls = std::vector<std::string>;

// ------------------------------------------------------------ the script
// Every engine call is written down; a call named in `failures` answers that
// code instead of succeeding.
struct Script {
  // In call order, with the argument in the text where a test needs to tell calls apart.
  Calls calls;
  // Keyed by the full call text, so "Update(4)" can fail while "Update(8)" succeeds.
  std::map<std::string, vx::rc_t> failures;
  // Raised and lowered by the session's init and free hooks, so it counts the session objects that
  // really exist, whatever handle the engine still holds.
  int liveSessions = 0;
};
// Global because the scripted methods are plain functions entered through method tables, with no
// argument that could carry the test's state.
Script g_script;

// The call is noted before its failure is looked up, so a refused call appears in the list too and
// ends the expected sequence of a failed load.
vx::rc_t Answer(const std::string& call) {
  g_script.calls.push_back(call);
  auto it = g_script.failures.find(call);
  return it == g_script.failures.end() ? vx::RC_OK : it->second;
}

vx::rc_t SetSettings(vx::hOBJ, const cAVSSettings*) { return Answer("SetSettings"); }
vx::rc_t GetStatistics(vx::hOBJ, cAVSStatistics*) { return Answer("GetStatistics"); }
vx::rc_t Update(vx::hOBJ, const cAVSUpdateInfo* u) { return Answer("Update(" + std::to_string(u->m_updateType) + ")"); }
// A scripted failure returns before a child is made and leaves *out untouched, so liveSessions
// does not move. On success the new object's init hook does the counting.
vx::rc_t CreateSession(vx::hOBJ engine, vx::hOBJ* out, vx::hOBJ, uint32_t, uint32_t) {
  vx::rc_t r = Answer("CreateSession");
  if (vx::failed(r)) return r;
  return vx::CreateReadyChild(engine, out, vx::IID_AVS_SESSION, vx::PID_AVS);
}
vx::rc_t SetState(vx::hOBJ, uint32_t state) { return Answer("SetState(" + std::to_string(state) + ")"); }
// The two hooks bypass Answer: the life of a session shows in liveSessions and never among the
// engine calls.
vx::rc_t SessionInit(vx::hOBJ) {
  ++g_script.liveSessions;
  return vx::RC_OK;
}
vx::rc_t SessionFree(vx::hOBJ) {
  --g_script.liveSessions;
  return vx::RC_OK;
}

// The property table in RegisterScriptedEngine reaches these fields by offset and size, so any
// change here has to keep the two entries in step.
struct SinkData {
  void* proc;
  void* ctx;
};

// The receiver hands every message to the procedure stored in it.
vx::rc_t SinkMessage(vx::hOBJ self, uint32_t cls, uint32_t id, vx::hOBJ ctx, vx::hOBJ sendPoint, vx::hOBJ watched,
                     void* data, uint32_t* size) {
  auto* d = static_cast<SinkData*>(self->data);
  // A receiver without a procedure accepts the message and drops it.
  if (!d->proc) return vx::RC_OK;
  using ReceiveFn = vx::rc_t (*)(vx::hOBJ, uint32_t, uint32_t, vx::hOBJ, vx::hOBJ, vx::hOBJ, void*, uint32_t*);
  // The stored pointer has lost its type, so this signature must match the receiving procedure
  // exactly. Note the order: the procedure gets the send point before the context, the reverse of
  // the hook's own parameters.
  return reinterpret_cast<ReceiveFn>(d->proc)(self, cls, id, sendPoint, ctx, watched, data, size);
}

// Erases the signature so that methods of different types fit one table. The compiler no longer
// checks them: each function must have the parameters its slot is called with.
template <class F>
vx::AnyFn Fn(F f) {
  return reinterpret_cast<vx::AnyFn>(f);
}

// Runs once for each new kernel. The tables are static, so they outlive the call, and later runs
// store the same values again. A failed ASSERT leaves only this function, which is why Start
// checks for a fatal failure afterwards.
void RegisterScriptedEngine(vx::hOBJ root) {
  static vx::HookTable none{};
  // Slots not filled below stay null, so an engine method that the session starts to use needs a
  // scripted function here first.
  static vx::AnyFn engine[vx::avs::METHOD_COUNT] = {};
  engine[vx::avs::SET_SETTINGS] = Fn(&SetSettings);
  engine[vx::avs::GET_STATISTICS] = Fn(&GetStatistics);
  engine[vx::avs::UPDATE] = Fn(&Update);
  engine[vx::avs::CREATE_SESSION] = Fn(&CreateSession);
  ASSERT_EQ(vx::RegisterInterface(root, vx::IID_AVS, vx::PID_AVS, 0, 1, 0, &none, engine, vx::avs::METHOD_COUNT,
                                  nullptr, 0, sizeof(void*), 0),
            vx::RC_OK);
  static vx::HookTable sessionHooks{};
  sessionHooks.init = &SessionInit;
  sessionHooks.free = &SessionFree;
  static vx::AnyFn session[vx::avs_session::METHOD_COUNT] = {};
  session[vx::avs_session::SET_STATE] = Fn(&SetState);
  ASSERT_EQ(vx::RegisterInterface(root, vx::IID_AVS_SESSION, vx::PID_AVS, 0, 1, 0, &sessionHooks, session,
                                  vx::avs_session::METHOD_COUNT, nullptr, 0, sizeof(void*), 0),
            vx::RC_OK);
  // Lets the owner set the procedure and its context as properties; SinkMessage then reads them
  // straight from the object's data.
  static const vx::PropEntry sinkProps[] = {
      vx::prop_field(vx::PROP_RECEIVE_PROC, offsetof(SinkData, proc), sizeof(void*)),
      vx::prop_field(vx::PROP_RECEIVE_CTX, offsetof(SinkData, ctx), sizeof(void*)),
  };
  static vx::HookTable sinkHooks{};
  sinkHooks.message = &SinkMessage;
  ASSERT_EQ(vx::RegisterInterface(root, vx::IID_MESSAGE_SINK, vx::PID_AVS, 0, 1, 0, &sinkHooks, nullptr, 0, sinkProps,
                                  2, sizeof(SinkData), 0),
            vx::RC_OK);
  // The call below passes no row count for this table; the row of nulls ends it.
  static const vx::ExportRow strings[] = {{Fn(&vxrec::ReplaceBuffInPos), vx::PID_STRING, vx::FID_REPLACE_BUFF_IN_POS},
                                          {Fn(&vxrec::CompareBuff), vx::PID_STRING, vx::FID_COMPARE_BUFF},
                                          {nullptr, 0, 0}};
  uint32_t count = 0;
  ASSERT_EQ(vx::RegisterExportTable(root, &count, strings, vx::PID_STRING), vx::RC_OK);
}

// ------------------------------------------------------------ the traces
using Message = testing_sinks::TraceMessage;
using testing_sinks::CaptureConfigurator;

// The engine session alone, its owner's callbacks recorded.
class TestEngine : public BaseEngine {
 public:
  using BaseEngine::Fill;
  using BaseEngine::KeepDetection;
  using BaseEngine::m_session;
  using BaseEngine::ResolveDetectVerdict;
  // One entry per OnEvent call, which lets a test check that a status reached the owner.
  Calls events;

 protected:
  vx::rc_t OnScanFinished(const char*, const cScanProcessInfo&, const cDetectObjectInfo&) override { return vx::RC_OK; }
  vx::rc_t OnEvent(const EventInfo& e) override {
    events.push_back("Event(" + std::to_string(e.info.m_objectStatus) + ")");
    return vx::RC_OK;
  }
  vx::rc_t OnAvsObjectBegin(const ObjectInfoExt*) override { return vx::RC_OK; }
  vx::rc_t OnProcessingYield(const cObjectInfo*) override { return vx::RC_OK; }
  vx::rc_t OnAskObjectAction(uint32_t, cSerializable*, const cProtectionSettings*) override { return vx::RC_OK; }
};

// Gives each test a kernel, the scripted engine and an initialized session object. Start and Stop
// are separate from SetUp and TearDown so that a test can replace all of these between its cases
// while trace capture stays in place.
class EngineSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The configurator holds the address of messages_, and TearDown replaces it before the fixture
    // and its vector go away.
    cctrace::TraceManager::GetInstance().Init(std::make_shared<CaptureConfigurator>(&messages_));
    cctrace::TraceManager::m_isEnabled = true;
    Start();
  }
  void TearDown() override {
    // The engine goes while capture is still installed; only then is tracing switched off and the
    // configurator released.
    Stop();
    cctrace::TraceManager::m_isEnabled = false;
    cctrace::TraceManager::GetInstance().Init(nullptr);
  }
  // A kernel with the scripted engine and an initialized engine session.
  void Start() {
    g_script = Script();
    Forget();
    kernel_ = std::make_unique<vxk::Kernel>();
    // The global root must be set before the engine object is made and initialized, and it is
    // cleared again once the kernel is gone.
    g_root = kernel_->root();
    RegisterScriptedEngine(g_root);
    // An ASSERT in the helper does not end this function, so without the check the engine would be
    // started on a half-registered kernel.
    if (HasFatalFailure()) return;
    engine_ = std::make_unique<TestEngine>();
    ASSERT_EQ(engine_->Initialize("/tmp"), vx::RC_OK);
    // Drops what Initialize itself called and traced, so a test sees only its own steps.
    g_script.calls.clear();
    messages_.clear();
  }
  // The engine is destroyed before the kernel in which its session object lives. Resetting an
  // empty pointer does nothing, so Stop may also follow a Start that broke off early.
  void Stop() {
    engine_.reset();
    kernel_.reset();
    g_root = nullptr;
    Forget();
  }
  // Failure traces (level 4) of the last load.
  Calls Failures() const {
    // Returns the full texts in order, so that a load with an extra or missing failure trace fails
    // the comparison; a successful load must give an empty list.
    Calls out;
    for (const Message& m : messages_)
      if (m.subsystem == "ave_server" && m.level == 4) out.push_back(m.text);
    return out;
  }
  // Looks for a part of the text at any level, unlike Failures, which wants whole texts at level
  // 4.
  bool Traced(const std::string& text) const {
    for (const Message& m : messages_)
      if (m.subsystem == "ave_server" && m.text.find(text) != std::string::npos) return true;
    return false;
  }

  std::unique_ptr<vxk::Kernel> kernel_;
  std::vector<Message> messages_;
  std::unique_ptr<TestEngine> engine_;
};

// Differs from RC_FAILURE, which the traces show as 0x80000040, so a test can see that the
// engine's own code comes back and is not replaced by a general one.
const vx::rc_t kFail = static_cast<vx::rc_t>(0x8000004C);

// Loads one after another on one engine: each with the calls that fail in
// it, the engine calls it makes, its result, its failure trace and whether a
// scan session is open afterwards.
TEST_F(EngineSessionTest, LoadCallOrderAndFailureTraces) {
  struct Load {
    std::map<std::string, vx::rc_t> failures;
    Calls calls;
    vx::rc_t result;
    Calls failureTraces;
    bool sessionAfter;
  };
  struct Case {
    const char* what;
    std::vector<Load> loads;
  };
  // The three successful sequences. A first load makes no update calls; a later one updates and
  // reuses the open session. After a load that lost the session, the next one still updates first
  // and then creates a session before it sets the run state.
  const Calls first = {"SetSettings", "CreateSession", "SetState(1)"};
  const Calls later = {"SetSettings", "Update(4)", "Update(8)", "SetState(1)"};
  const Calls recreate = {"SetSettings", "Update(4)", "Update(8)", "CreateSession", "SetState(1)"};
  // Failures differ in what they leave behind. Refused settings stop the load before the session
  // is touched, so it stays open and the next load is a plain later one. A failure in an update,
  // the creation or the run state leaves no session, and the next load must recreate it.
  Case cases[] = {
      {"first and later loads", {{{}, first, 0, {}, true}, {{}, later, 0, {}, true}, {{}, later, 0, {}, true}}},
      {"first session creation fails",
       {{{{"CreateSession", kFail}},
         {"SetSettings", "CreateSession"},
         kFail,
         {"BaseEngine: create session error: 0x8000004C"},
         false},
        {{}, recreate, 0, {}, true},
        {{}, later, 0, {}, true}}},
      {"signature update fails",
       {{{}, first, 0, {}, true},
        {{{"Update(4)", kFail}},
         {"SetSettings", "Update(4)"},
         kFail,
         {"BaseEngine: QXAV engine update error: 0x8000004C"},
         false},
        {{}, recreate, 0, {}, true}}},
      {"emulator update fails",
       {{{}, first, 0, {}, true},
        {{{"Update(8)", kFail}},
         {"SetSettings", "Update(4)", "Update(8)"},
         kFail,
         {"BaseEngine: EMUL engine update error: 0x8000004C"},
         false},
        {{}, recreate, 0, {}, true}}},
      {"run state refused",
       {{{{"SetState(1)", vx::RC_FAILURE}},
         first,
         vx::RC_FAILURE,
         {"BaseEngine: AVS session set state error: 0x80000040"},
         false},
        {{}, recreate, 0, {}, true}}},
      {"settings refused keep the session",
       {{{}, first, 0, {}, true},
        {{{"SetSettings", kFail}},
         {"SetSettings"},
         kFail,
         {"BaseEngine: set settings failed, error: 0x8000004C"},
         true},
        {{}, later, 0, {}, true}}},
      {"recreation fails again",
       {{{{"CreateSession", kFail}},
         {"SetSettings", "CreateSession"},
         kFail,
         {"BaseEngine: create session error: 0x8000004C"},
         false},
        {{{"CreateSession", kFail}},
         {"SetSettings", "Update(4)", "Update(8)", "CreateSession"},
         kFail,
         {"BaseEngine: create session error: 0x8000004C"},
         false},
        {{}, recreate, 0, {}, true}}},
  };
  for (const Case& c : cases) {
    Stop();  // a fresh engine per case
    Start();
    ASSERT_FALSE(HasFatalFailure());
    for (size_t i = 0; i < c.loads.size(); ++i) {
      const Load& l = c.loads[i];
      std::string what = std::string(c.what) + ", load " + std::to_string(i + 1);
      // Only the record and the scripted failures are renewed for each load. The engine keeps its
      // state, because every load after the first is judged by what the one before it left.
      g_script.calls.clear();
      g_script.failures = l.failures;
      messages_.clear();
      EXPECT_EQ(engine_->LoadAVBases("/bases"), l.result) << what;
      EXPECT_EQ(g_script.calls, l.calls) << what;
      EXPECT_EQ(Failures(), l.failureTraces) << what;
      EXPECT_EQ(engine_->m_session != nullptr, l.sessionAfter) << what;
      // Checked beside m_session because a cleared handle alone would not show that the session
      // object was freed.
      EXPECT_EQ(g_script.liveSessions, l.sessionAfter ? 1 : 0) << what << ": a failed load closes the session";
    }
  }
}

// The first load must not claim an update, and the second must not claim a new session; the
// messages are cleared in between so that each check sees one load only.
TEST_F(EngineSessionTest, SuccessfulLoadsTraceEachStep) {
  ASSERT_EQ(engine_->LoadAVBases("/bases"), vx::RC_OK);
  EXPECT_TRUE(Traced("BaseEngine: settings was set"));
  EXPECT_TRUE(Traced("BaseEngine: session state is TASK_REQUEST_RUN"));
  EXPECT_FALSE(Traced("update succeeded"));
  messages_.clear();
  ASSERT_EQ(engine_->LoadAVBases("/bases"), vx::RC_OK);
  EXPECT_TRUE(Traced("BaseEngine: QXAV engine update succeeded"));
  EXPECT_TRUE(Traced("BaseEngine: EMUL engine update succeeded"));
  EXPECT_FALSE(Traced("BaseEngine: session was created"));
}

// ------------------------------------------------------- scan-flag table
TEST_F(EngineSessionTest, ConvertScanFlagsTable) {
  // In the rows, options 2 to 7 default to 1 and are cleared unless their bit is given: 0x20 sets
  // option 3, 0x80 option 4, 0x100 option 5, 0x200 option 6, and 0x40 sets both 2 and 7. Options
  // 1, 8 and 9 keep 1, 1 and 0 throughout. Bit 0x10 governs the heuristic fields alone.
  struct Case {
    uint32_t flags;
    uint32_t scan[9];  // m_scanOption1..9 afterwards (defaults 1,1,1,1,1,1,1,1,0)
    bool heuristic;
  } cases[] = {
      {0, {1, 0, 0, 0, 0, 0, 0, 1, 0}, false},
      {0x3F0, {1, 1, 1, 1, 1, 1, 1, 1, 0}, true},
      {0x20, {1, 0, 1, 0, 0, 0, 0, 1, 0}, false},
      {0x40, {1, 1, 0, 0, 0, 0, 1, 1, 0}, false},
      {0x80, {1, 0, 0, 1, 0, 0, 0, 1, 0}, false},
      {0x100, {1, 0, 0, 0, 1, 0, 0, 1, 0}, false},
      {0x200, {1, 0, 0, 0, 0, 1, 0, 1, 0}, false},
      {0x10, {1, 0, 0, 0, 0, 0, 0, 1, 0}, true},
      // Bits the table does not read change nothing.
      {0x1 | 0x2 | 0x4 | 0x8 | 0x400 | 0x80000000u, {1, 0, 0, 0, 0, 0, 0, 1, 0}, false},
  };
  for (const Case& c : cases) {
    cProtectionSettings ps;
    ps.m_heuristicMask = 0x1;  // a bit already there stays
    engine_->ConvertScanFlags(c.flags, ps);
    const uint32_t got[9] = {ps.m_scanOption1, ps.m_scanOption2, ps.m_scanOption3, ps.m_scanOption4, ps.m_scanOption5,
                             ps.m_scanOption6, ps.m_scanOption7, ps.m_scanOption8, ps.m_scanOption9};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(got[i], c.scan[i]) << std::hex << c.flags << " scan option " << i + 1;
    EXPECT_EQ(ps.m_heuristicPrimaryOn, c.heuristic ? 1u : 0u) << std::hex << c.flags;
    EXPECT_EQ(ps.m_heuristicSecondaryOn, c.heuristic ? 1u : 0u) << std::hex << c.flags;
    // The heuristic bits are added to the mask and do not replace it: 0x1 with 0x6 gives 0x7.
    // Without flag 0x10 the 0x1 set above remains as it was.
    EXPECT_EQ(ps.m_heuristicMask, c.heuristic ? 0x7u : 0x1u) << std::hex << c.flags;
    // Set whatever the flags.
    const uint32_t fixed[10] = {ps.m_protectionOption1,  ps.m_protectionOption3,  ps.m_protectionOption4,
                                ps.m_protectionOption5,  ps.m_protectionOption7,  ps.m_protectionOption9,
                                ps.m_protectionOption10, ps.m_protectionOption12, ps.m_protectionOption13,
                                ps.m_protectionOption25};
    // In the same order as the fields in the array above; both lists have to be changed together.
    const uint32_t want[10] = {1, 0xFFFF, 0, 0, 0, 1, 1, 1, 0, 0};
    for (int i = 0; i < 10; ++i) EXPECT_EQ(fixed[i], want[i]) << std::hex << c.flags << " fixed field " << i;
    EXPECT_EQ(ps.m_protectionOption2, 15u) << "a field the table does not name keeps its default";
  }
  // The messages are not cleared between rows, so the trace of the last one is still there:
  // 0x8000040F must appear as 2147484687.
  EXPECT_TRUE(Traced("BaseEngine: scan flags " + std::to_string(0x8000040Fu))) << "in decimal";
}

// ---------------------------------------------------- verdict bookkeeping
// Status messages of one scan, then the verdict that the end of the scan
// reports: the engine's own result record ("own"), or one of the detections
// by its name.
TEST_F(EngineSessionTest, VerdictBookkeeping) {
  struct Status {
    uint32_t status;
    uint32_t danger;
    const wchar_t* name;
  };
  // With one detection or none the engine's own record stands. Once there are several, the lowest
  // danger wins, and the later one wins a tie: 4, 1, 4 gives the middle one. A cure after dangers
  // 4 and 1 takes back the second, so the verdict returns to the first and not to the own record.
  struct Case {
    const char* what;
    std::vector<Status> statuses;
    std::wstring verdict;
  } cases[] = {
      {"no detection", {{vx::OBJSTATUS_OK, 0, L"clean"}}, L"own"},
      {"one detection", {{vx::OBJSTATUS_INFECTED, 4, L"a"}}, L"own"},
      {"danger 4, then 1", {{vx::OBJSTATUS_INFECTED, 4, L"a"}, {vx::OBJSTATUS_INFECTED, 1, L"b"}}, L"b"},
      {"danger 1, then 4", {{vx::OBJSTATUS_INFECTED, 1, L"a"}, {vx::OBJSTATUS_SUSPICION, 4, L"b"}}, L"a"},
      {"equal dangers: the latest", {{vx::OBJSTATUS_SUSPICION, 2, L"a"}, {vx::OBJSTATUS_INFECTED, 2, L"b"}}, L"b"},
      {"4, 1, 4",
       {{vx::OBJSTATUS_INFECTED, 4, L"a"}, {vx::OBJSTATUS_INFECTED, 1, L"b"}, {vx::OBJSTATUS_INFECTED, 4, L"c"}},
       L"b"},
      {"one detection, cured", {{vx::OBJSTATUS_INFECTED, 1, L"a"}, {vx::OBJSTATUS_CURED, 1, L"a"}}, L"own"},
      {"one detection, disinfected", {{vx::OBJSTATUS_INFECTED, 1, L"a"}, {vx::OBJSTATUS_DISINFECTED, 1, L"a"}}, L"own"},
      {"two detections, cured",
       {{vx::OBJSTATUS_INFECTED, 4, L"a"}, {vx::OBJSTATUS_INFECTED, 1, L"b"}, {vx::OBJSTATUS_CURED, 1, L"b"}},
       L"a"},
      {"other statuses change nothing",
       {{vx::OBJSTATUS_INFECTED, 4, L"a"},
        {vx::OBJSTATUS_PACKED, 1, L"p"},
        {vx::OBJSTATUS_INFECTED, 1, L"b"},
        {vx::OBJSTATUS_ARCHIVE, 0, L"z"}},
       L"b"},
  };
  for (const Case& c : cases) {
    // This engine is never initialized and loads no bases: the bookkeeping depends only on the
    // messages fed to it, and a new object per row keeps detections from leaking into the next.
    TestEngine engine;  // fresh bookkeeping
    for (const Status& s : c.statuses) {
      CObjectContext ctx;
      ctx.info.m_objectStatus = s.status;
      ctx.info.m_detectDanger = s.danger;
      ctx.info.m_detectName.set(s.name);
      uint32_t size = sizeof ctx;
      // Calls the receiving procedure directly, without a sink object, so the handles can be null.
      // The context and its size are what carry the status.
      EXPECT_EQ(engine.MsgReceive(vx::MSG_CLASS_STATUS_A, 0, nullptr, nullptr, nullptr, &ctx, &size), vx::RC_OK);
    }
    // Statuses that leave the verdict alone, such as PACKED or ARCHIVE, must still be passed on,
    // so the count covers the whole row.
    EXPECT_EQ(engine.events.size(), c.statuses.size()) << c.what << ": every status reaches the owner";
    // The name marks this record, so the verdict's name alone tells whether it or a kept detection
    // was chosen.
    cDetectObjectInfo own;
    own.m_detectName.set(L"own");
    EXPECT_EQ(engine.ResolveDetectVerdict(own).m_detectName.str(), c.verdict) << c.what;
  }
}

}  // namespace
