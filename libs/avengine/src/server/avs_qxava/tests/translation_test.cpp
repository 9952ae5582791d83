// Event translation and the result decision of the engine front, driven
// directly over an engine object made in our kernel.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "avs_qxava/avs_engine.h"
#include "fakes.h"
#include "vxkernel/kernel.h"

namespace {

using AvEngine::Server::EventInfo;
using AvEngine::Server::ObjectInfoExt;
using AvEngine::Server::ZEDIdazovImpl;
using testing_sinks::RecordingEvents;
using testing_sinks::RecordingResults;
using Calls = std::vector<std::string>;

// Feeds made-up events, questions and end-of-scan records straight into the engine's handlers and
// checks what reaches the recording sinks, which event flags remain and which code is returned. No
// bases are loaded and no file is scanned. Begin attaches both sinks and the scan flags; events
// then leave event flags and the latest threat answer in the engine object, and later decisions
// read these, so each table row starts with a new Begin. The sinks belong to the fixture and
// outlive a Begin, so the tests clear recorded calls and preset answers themselves where a row
// depends on them.
class TranslationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AvEngine::Server::StringFunctions::Forget();
    auto report = kernel_.load_module(std::string(VX_TEST_PLUGIN_DIR) + "/engine.vxm");
    ASSERT_TRUE(report.ok()) << report.error;
    g_root = kernel_.root();
    engine_ = std::make_unique<ZEDIdazovImpl>("/tmp");
  }
  void TearDown() override {
    engine_.reset();
    kernel_.shutdown();
    g_root = nullptr;
    AvEngine::Server::StringFunctions::Forget();
  }
  void Begin(uint32_t flags = 0) { engine_->BeginScanState(&events_, &results_, flags); }

  EventInfo Status(uint32_t status, const wchar_t* object = L"obj", uint32_t level = 0) {
    EventInfo ev;
    ev.info.m_objectStatus = status;
    ev.info.m_objectName.set(object);
    ev.info.m_detectName.set(L"Threat");
    ev.info.m_detectType = 1;
    ev.info.m_detectDanger = 2;
    ev.nestingLevel = level;
    ev.maxNestingLevel = 3;
    return ev;
  }

  vxk::Kernel kernel_;
  std::unique_ptr<ZEDIdazovImpl> engine_;
  RecordingEvents events_;
  RecordingResults results_;
};

// Status 4 is split by certainty: 2 sets flag 0x8 and is sent as certainty 2, while 1 sets flag
// 0x4 and is sent as 3. Statuses 3, 34 and 0x80000000 give no event and no flag, and still answer
// RC_OK.
TEST_F(TranslationTest, StatusTable) {
  struct Case {
    uint32_t status;
    uint32_t certainty;  // m_detectCertainty
    uint32_t flag;       // bit added to the event flags
    Calls events;
  } cases[] = {
      {1, 0, 0, {"Processed(obj,3)"}},
      {2, 0, 0x2, {"ThreatDetected(obj,Threat,1,2,1)"}},
      {4, 2, 0x8, {"ThreatDetected(obj,Threat,1,2,2)"}},
      {4, 1, 0x4, {"ThreatDetected(obj,Threat,1,2,3)"}},
      {5, 0, 0x10, {"PackedDetected(obj,Threat,2)"}},
      {6, 0, 0x10, {"PackedDetected(obj,Threat,1)"}},
      {7, 0, 0x40, {"NotProcessed(obj,1)"}},
      {8, 0, 0x80, {"ProcessingError(obj,2)"}},
      {9, 0, 0, {}},
      {10, 0, 0, {}},
      {11, 0, 0, {"Deleted(obj)"}},
      {18, 0, 0x200, {"ProcessingError(obj,0)"}},
      {19, 0, 0x20, {"NotProcessed(obj,2)"}},
      {28, 0, 0, {"Disinfected(obj,Threat,1,2)"}},
      {33, 0, 0x100, {"ProcessingError(obj,3)"}},
      {3, 0, 0, {}},
      {34, 0, 0, {}},
      {0x80000000u, 0, 0, {}},
  };
  for (const Case& c : cases) {
    Begin();
    events_.calls.clear();
    EventInfo ev = Status(c.status);
    ev.info.m_detectCertainty = c.certainty;
    EXPECT_EQ(engine_->OnEvent(ev), vx::RC_OK) << c.status;
    EXPECT_EQ(events_.calls, c.events) << c.status;
    // Compared for equality, so a flag left from the row before would fail here; Begin has to
    // clear them.
    EXPECT_EQ(engine_->EventFlags(), c.flag) << c.status;
  }
}

TEST_F(TranslationTest, NoSinkChangesNothing) {
  engine_->BeginScanState(nullptr, &results_, 0);
  EXPECT_EQ(engine_->OnEvent(Status(2)), vx::RC_OK);
  // With a sink, status 2 sets flag 0x2; without one the event leaves neither a flag nor a
  // collected entry.
  EXPECT_EQ(engine_->EventFlags(), 0u);
  EXPECT_TRUE(engine_->Collector().Entries().empty());
}

// A threat stops the scan only if flag 0x1 was given at Begin and the answer has neither bit 0x2
// nor bit 0x4. The answer 0x100000000 has neither, so it stops, and ThreatActions must return it
// with its high half intact.
TEST_F(TranslationTest, StopOnThreatAnswers) {
  struct Case {
    uint64_t answer;
    bool stopFlag;
    vx::rc_t expected;
  } cases[] = {
      {0x1, true, vx::RC_STOP}, {0x0, true, vx::RC_STOP}, {0x2, true, vx::RC_OK},
      {0x4, true, vx::RC_OK},   {0x6, true, vx::RC_OK},   {0x100000000ull, true, vx::RC_STOP},
      {0x1, false, vx::RC_OK},  {0x0, false, vx::RC_OK},
  };
  for (const Case& c : cases) {
    Begin(c.stopFlag ? 0x1 : 0);
    events_.threatAnswer = c.answer;
    EXPECT_EQ(engine_->OnEvent(Status(2)), c.expected) << c.answer;
    EXPECT_EQ(engine_->ThreatActions(), c.answer);
  }
}

// Under the stop flag, status 10 stops after an answer with bit 0x2, and status 12 after one with
// bit 0x4: the scan ends when the action that failed is the one asked for. Answer 0x4 followed by
// status 10 therefore goes on.
TEST_F(TranslationTest, NotDisinfectedAndCantBeDeletedUseTheLatestAnswer) {
  struct Case {
    uint64_t answer;  // 0: no threat event first
    uint32_t status;
    vx::rc_t expected;
  } cases[] = {
      {0x2, 10, vx::RC_STOP}, {0x6, 10, vx::RC_STOP}, {0x4, 10, vx::RC_OK},
      {0, 10, vx::RC_OK},     {0x4, 12, vx::RC_STOP}, {0x2, 12, vx::RC_OK},
  };
  for (const Case& c : cases) {
    Begin(0x1);
    if (c.answer) {
      events_.threatAnswer = c.answer;
      engine_->OnEvent(Status(2));
    }
    EXPECT_EQ(engine_->OnEvent(Status(c.status)), c.expected) << c.answer << " " << c.status;
  }
}

// Flag 0x400 is for the scanned object alone, while the event with code 8 is sent for each name. A
// path that ends in the name can match, so /dir/sub/file.bin counts, but file.bin/file.bin does
// not: it names an entry inside file.bin.
TEST_F(TranslationTest, CantBeDeletedOfTheScannedObject) {
  struct Case {
    const wchar_t* reported;
    bool top;
  } cases[] = {
      {L"file.bin", true}, {L"/dir/sub/file.bin", true}, {L"file.bin.zip", false}, {L"file.bin/file.bin", false},
      {L"other", false},
  };
  for (const Case& c : cases) {
    Begin();
    engine_->SetObjectName("file.bin");
    events_.calls.clear();
    engine_->OnEvent(Status(12, c.reported));
    EXPECT_EQ((engine_->EventFlags() & 0x400) != 0, c.top);
    ASSERT_EQ(events_.calls.size(), 1u);
    EXPECT_NE(events_.calls[0].find("ProcessingError("), std::string::npos);
    EXPECT_NE(events_.calls[0].find(",8)"), std::string::npos);
  }
}

// Status 17 takes its event from the reason. Reason 7 gives code 5 at the nesting limit: level 3
// of 3 gives 5, level 2 gives 0. Reasons 0 and 10 send nothing.
TEST_F(TranslationTest, NotProcessedReasons) {
  struct Case {
    uint32_t reason, level;
    Calls events;
  } cases[] = {
      {7, 3, {"NotProcessed(obj,5)"}},
      {7, 2, {"NotProcessed(obj,0)"}},
      {1, 0, {"NotProcessed(obj,0)"}},
      {9, 0, {"NotProcessed(obj,0)"}},
      {0, 0, {}},
      {10, 0, {}},
  };
  for (const Case& c : cases) {
    Begin();
    events_.calls.clear();
    EventInfo ev = Status(17, L"obj", c.level);
    ev.info.m_statusReason = c.reason;
    engine_->OnEvent(ev);
    EXPECT_EQ(events_.calls, c.events) << c.reason << "/" << c.level;
  }
}

// Only the exact answer 1 skips the object. 0x100000001 has the same low half but gives RC_OK, so
// the 64-bit value must be neither cut to 32 bits nor tested by its lowest bit.
TEST_F(TranslationTest, ObjectBeginAnswers) {
  cObjectInfo info;
  info.m_objectName.set(L"inner");
  ObjectInfoExt ext{&info, 123};
  struct Case {
    uint64_t answer;
    vx::rc_t expected;
  } cases[] = {{1, vx::RC_SKIP_OBJECT}, {0, vx::RC_OK}, {2, vx::RC_OK}, {0x100000001ull, vx::RC_OK}};
  for (const Case& c : cases) {
    Begin();
    events_.calls.clear();
    events_.beginAnswer = c.answer;
    EXPECT_EQ(engine_->OnAvsObjectBegin(&ext), c.expected);
    EXPECT_EQ(events_.calls, Calls{"ProcessBegin(inner,123)"});
  }
  engine_->EndScanState();
  EXPECT_EQ(engine_->OnAvsObjectBegin(&ext), vx::RC_OK);
  Begin();
  EXPECT_EQ(engine_->OnProcessingYield(nullptr), vx::RC_OK);
  EXPECT_EQ(events_.heartbeats, 1);
}

// Requests 0xF0C01 and 0xF0C00 get their action even with an empty mask; 0xF0800 weighs the mask
// against the stored threat answer. With mask 0x5 and answer 0x6, action 0x1 wins over 0x4. Mask
// 0x400 gives the same action for answers 1 and 0, but only answer 1 skips the object.
TEST_F(TranslationTest, AskActionTable) {
  struct Case {
    uint32_t request;
    bool disinfectRecord;
    uint32_t mask;
    uint64_t answer;
    uint32_t resultAction;  // 0xDEAD: not written
    vx::rc_t expected;
  } cases[] = {
      {0xF0C01, false, 0, 0, 0x100, 1},
      {0xF0C00, false, 0, 0, 0x400, 1},
      {0xF0800, true, 0x5, 0x6, 0x1, 1},
      {0xF0800, true, 0x4, 0x4, 0x4, 1},
      {0xF0800, true, 0x400, 0x1, 0x400, vx::RC_SKIP_OBJECT},
      {0xF0800, true, 0x400, 0x0, 0x400, 1},
      {0xF0800, true, 0x0, 0x0, 0xDEAD, 0},
      {0xF0800, true, 0x800, 0x4, 0xDEAD, 0},  // own settings: the word at 0x7c is 0, rule c never applies
      {0xF0800, false, 0x5, 0x6, 0xDEAD, 0},   // QB record with the disinfection id
      {0x1234, true, 0x5, 0x6, 0xDEAD, 0},
  };
  for (const Case& c : cases) {
    Begin();
    // A row with answer 0 sends no event at all, so it stands for a scan without a threat and not
    // for a threat answered with 0.
    if (c.answer) {
      events_.threatAnswer = c.answer;
      engine_->OnEvent(Status(5));  // archive first (flag 0x10)
      engine_->OnEvent(Status(2));
    }
    cProtectionSettings ps;
    vx::rc_t r;
    uint32_t result;
    // The record type is varied apart from the request: 0xF0800 with the other record must leave
    // it untouched, so the request id alone does not decide.
    if (c.disinfectRecord) {
      cAskObjectDisinfect ask;
      ask.m_actionsMask = c.mask;
      ask.m_resultAction = 0xDEAD;
      r = engine_->OnAskObjectAction(c.request, &ask, &ps);
      result = ask.m_resultAction;
    } else {
      cAskQBAction ask;
      ask.m_actionsMask = c.mask;
      ask.m_resultAction = 0xDEAD;
      r = engine_->OnAskObjectAction(c.request, &ask, &ps);
      result = ask.m_resultAction;
    }
    EXPECT_EQ(r, c.expected) << std::hex << c.request << " " << c.mask << " " << c.answer;
    EXPECT_EQ(result, c.resultAction) << std::hex << c.request << " " << c.mask << " " << c.answer;
  }
  EXPECT_EQ(engine_->OnAskObjectAction(0xF0800, nullptr, nullptr), 0);

  // Rule c: settings whose word at 0x7c is set, an archive seen, delete asked.
  Begin();
  events_.threatAnswer = 0x4;
  engine_->OnEvent(Status(5));
  engine_->OnEvent(Status(2));
  cProtectionSettings ps;
  // The table row with mask 0x800 and answer 0x4 differs from this call only in this word, so it
  // alone turns the refusal into action 0x800.
  ps.m_protectionOption11 = 1;
  cAskObjectDisinfect ask;
  ask.m_actionsMask = 0x800;
  EXPECT_EQ(engine_->OnAskObjectAction(0xF0800, &ask, &ps), 1);
  EXPECT_EQ(ask.m_resultAction, 0x800u);
}

// Certainty comes from the record's status and, when that is 0, from the event flags. There 0x2
// wins over 0x4 and 0x4 over 0x8, so 0x6 gives 1 and 0xC gives 3. Danger is not read as a bit
// mask: 15 gives 1 but 3 gives 0.
TEST_F(TranslationTest, VirusClassTable) {
  struct Case {
    uint32_t type, danger, status, certaintyValue, flags;  // flags: statuses to report first
    int threatType, dangerLevel, certainty;
  } cases[] = {
      {1, 1, 2, 0, 0, 1, 1, 1},   {6, 15, 2, 0, 0, 6, 1, 1},  {20, 2, 2, 0, 0, 7, 2, 1},  {21, 4, 2, 0, 0, 8, 3, 1},
      {22, 8, 2, 0, 0, 0, 4, 1},  {7, 3, 2, 0, 0, 0, 0, 1},   {0, 16, 4, 2, 0, 0, 0, 2},  {0, 0, 4, 1, 0, 0, 0, 3},
      {0, 0, 0, 0, 0xC, 0, 0, 3}, {0, 0, 0, 0, 0x6, 0, 0, 1}, {0, 0, 0, 0, 0x8, 0, 0, 2}, {0, 0, 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    Begin();
    if (c.flags & 0x2) engine_->OnEvent(Status(2));
    if (c.flags & 0x4) {
      EventInfo e = Status(4);
      e.info.m_detectCertainty = 1;
      engine_->OnEvent(e);
    }
    if (c.flags & 0x8) {
      EventInfo e = Status(4);
      e.info.m_detectCertainty = 2;
      engine_->OnEvent(e);
    }
    // Rows built from flags expect type and danger 0 although the reported events carried 1 and 2:
    // only certainty falls back on the flags.
    cDetectObjectInfo d;
    d.m_detectType = c.type;
    d.m_detectDanger = c.danger;
    d.m_objectStatus = c.status;
    d.m_detectCertainty = c.certaintyValue;
    ZEDIdazovImpl::VirusClass vc = engine_->GetVirusClass(d);
    EXPECT_EQ(vc.type, c.threatType) << c.type;
    EXPECT_EQ(vc.danger, c.dangerLevel) << c.danger;
    EXPECT_EQ(vc.certainty, c.certainty) << c.status << "/" << c.flags;
  }
}

// Bit 0x1 of the mask makes the object infected, not the events: mask 0x10 with a reported threat
// still ends as processed. For an infected object a cancel comes before a failed deletion, that
// before deleted (0x4), and that before disinfected (0x8). Without bit 0x1, a corrupted object
// stays an error even when the scan was canceled.
TEST_F(TranslationTest, ResultDecisionTable) {
  struct Case {
    const char* name;
    uint32_t mask;
    std::vector<uint32_t> statuses;  // reported before the end (flags)
    int cancel;                      // 0 none, 1 on request, 2 by time-out
    Calls events;                    // sent by the decision
    Calls results;
  } cases[] = {
      {"clean", 0, {}, 0, {}, {"ObjectProcessed(top,3)"}},
      {"mask 0x10", 0x10, {}, 0, {}, {"ObjectProcessed(top,3)"}},
      {"unknown mask", 0x2, {}, 0, {"ProcessingError(top,0)"}, {"ObjectError(top,0)"}},
      {"nested detections only", 0x10, {2}, 0, {}, {"ObjectProcessed(top,3)"}},
      {"infected", 0x11, {2}, 0, {}, {"ObjectInfected(top,1,2,1,{1,1})"}},
      {"infected canceled", 0x211, {2}, 1, {}, {"ObjectNotProcessedInfected(top,3,1,2,1,{1,1})"}},
      {"infected timed out", 0x205, {2, 12}, 2, {}, {"ObjectNotProcessedInfected(top,4,1,2,1,{1,1})"}},
      {"can't be deleted", 0x5, {2, 12}, 0, {}, {"ObjectError(top,8)"}},
      {"can't be deleted without delete", 0x1, {2, 12}, 0, {}, {"ObjectError(top,8)"}},
      {"deleted", 0xD, {2}, 0, {}, {"ObjectDeleted(top)"}},
      {"disinfected", 0x9, {2}, 0, {}, {"ObjectDisinfected(top)"}},
      {"encrypted before password", 0x10, {19, 7}, 0, {}, {"ObjectNotProcessed(top,1)"}},
      {"password", 0x10, {19}, 0, {}, {"ObjectNotProcessed(top,2)"}},
      {"denied before corrupted", 0x10, {8, 33}, 0, {}, {"ObjectError(top,3)"}},
      {"corrupted", 0x10, {8}, 0, {}, {"ObjectError(top,2)"}},
      {"corrupted wins over cancel", 0x210, {8}, 1, {}, {"ObjectError(top,2)"}},
      {"processing error", 0x10, {18}, 0, {}, {"ObjectError(top,0)"}},
      {"processing error canceled", 0x210, {18}, 1, {"ProcessingError(top,0)"}, {"ObjectError(top,0)"}},
      {"canceled", 0x200, {}, 1, {"NotProcessed(top,3)"}, {"ObjectNotProcessed(top,3)"}},
      {"timed out", 0x210, {}, 2, {"NotProcessed(top,4)"}, {"ObjectNotProcessed(top,4)"}},
  };
  for (const Case& c : cases) {
    Begin();
    engine_->SetObjectName("top");
    // Reported under the scanned object's own name, so that status 12 sets the flag behind error
    // 8; the name has to be set before.
    for (uint32_t s : c.statuses) engine_->OnEvent(Status(s, L"top"));
    if (c.cancel) engine_->ScanObjectCancel(c.cancel == 2);
    // Drops the calls made while the flags were built up, so that only those of the decision are
    // compared.
    events_.calls.clear();
    results_.calls.clear();
    cScanProcessInfo pi;
    pi.m_processStatus = c.mask;
    cDetectObjectInfo d;
    // The detection record describes a threat in each row, the clean one included, so the rows
    // show that the mask decides and not this record.
    d.m_objectStatus = 2;
    d.m_detectType = 1;
    d.m_detectDanger = 2;
    EXPECT_EQ(engine_->OnScanFinished("top", pi, d), vx::RC_OK);
    EXPECT_EQ(events_.calls, c.events) << c.name;
    EXPECT_EQ(results_.calls, c.results) << c.name;
  }
}

// The stop is returned whatever the message is: a status that was delivered, a progress tick, or
// an arbitrary class with null pointers.
TEST_F(TranslationTest, CancelAnswersEveryMessageWithStop) {
  Begin();
  engine_->CancelScan();
  CObjectContext ctx;
  ctx.info.m_objectStatus = 1;
  uint32_t ctxSize = sizeof ctx;
  cObjectInfo info;
  EXPECT_EQ(engine_->MsgReceive(vx::MSG_CLASS_STATUS_A, 0, nullptr, nullptr, nullptr, &ctx, &ctxSize), vx::RC_STOP);
  EXPECT_EQ(events_.calls, Calls{"Processed(,3)"}) << "the callback still runs";
  EXPECT_EQ(
      engine_->MsgReceive(vx::MSG_CLASS_PROGRESS, vx::MSG_PROGRESS_TICK, nullptr, nullptr, nullptr, &info, nullptr),
      vx::RC_STOP);
  EXPECT_EQ(engine_->MsgReceive(0x12345, 0, nullptr, nullptr, nullptr, nullptr, nullptr), vx::RC_STOP);
}

}  // namespace
