// The scanner session driven directly: every command in every state, the
// restart conditions, the event mask, and the program's failing or missing
// callbacks.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "avengine/client/scanner.h"
#include "libnet/manager.h"
#include "recorders.h"
#include "scripted_peer.h"

using namespace clienttest;
using AvEngine::Client::AsyncScanEventHandlers;
using AvEngine::Client::AsyncScannerSession;
using AvEngine::Client::ScanItem;
using AvEngine::Client::ScanItemPtr;
using AvEngine::Client::ScannerDisableReason;
using State = AsyncScannerSession::State;

namespace {

// A record about the object "obj", with a reason where it has one.
template <class R>
R Named() {
  R r;
  r.object_name = "obj";
  return r;
}
// R needs an integer-like reason member besides object_name. Fields other than these two stay as
// R's own default construction leaves them.
template <class R>
R WithReason(int reason) {
  R r = Named<R>();
  r.reason = reason;
  return r;
}

// A session in a chosen state, with every handler registered, and a log of
// what reached the program: handlers, results, restarts, answers.
struct Rig {
  // Declared first and so destroyed last: the transport pairs and the session below are released
  // before the loop they were built on.
  std::shared_ptr<Net::Manager> loop = std::make_shared<Net::Manager>();
  std::shared_ptr<EventLog> events = std::make_shared<EventLog>();
  std::shared_ptr<ResultLog> results = std::make_shared<ResultLog>();
  std::shared_ptr<Priority> priority = std::make_shared<Priority>();
  std::shared_ptr<AsyncScanEventHandlers> handlers = std::make_shared<AsyncScanEventHandlers>();
  // One entry per call of the restart function: the object name of the item it was given, or
  // "empty" when it was given a null item. No entry at all means no restart was asked for.
  std::vector<std::string> restarts;
  // One tag per answer received, so the size shows whether a command was answered twice or not at
  // all.
  std::vector<std::string> answers;
  std::vector<std::string> order;  // restarts and results as they come
  std::shared_ptr<AsyncScannerSession> session;
  // The first transport of each pair goes to the session's Start. The second is the far end, which
  // the rig holds on to until its destructor shuts all four down.
  std::pair<TransportPtr, TransportPtr> first, second;

  // Brings the session to the state by the calls a program would make. Idle is Start alone; Queued
  // is QueueScan without Start; Scanning is Start, QueueScan, RunQueuedScan and a loop pass;
  // Broken is Start and then a shutdown, with no item in the session.
  explicit Rig(State state, bool withHandlers = true, bool withPriority = true) {
    if (withHandlers) {
      handlers->threatDetected = events;
      handlers->packedDetected = events;
      handlers->objectProcessBegin = events;
      handlers->objectProcessed = events;
      handlers->objectNotProcessed = events;
      handlers->objectProcessingError = events;
      handlers->objectDisinfected = events;
      handlers->objectDeleted = events;
    }
    results->during = [this] {
      order.push_back("result");
    };
    // The lambda captures this rig, so the session must not call it once the rig is going away;
    // the destructor detaches the session for that. The null check matters because a session that
    // retires after delivering a result passes no item.
    session =
        std::make_shared<AsyncScannerSession>(handlers, withPriority ? priority : nullptr, [this](ScanItemPtr item) {
          restarts.push_back(item ? item->object->GetName() : "empty");
          order.push_back("restart");
        });
    first = TransportPair(loop);
    second = TransportPair(loop);
    // Without Start there is nothing to send the item over, so it stays queued. A later Start
    // sends it, which the test for refused queueing makes use of.
    if (state != State::Queued) session->Start(first.first, second.first);
    if (state == State::Queued || state == State::Scanning) session->QueueScan(Item("obj"));
    if (state == State::Scanning) {
      session->RunQueuedScan();
      Flush();
    }
    // The reason is LogicError on purpose: the test over all states expects that reason both from
    // a session broken by a misplaced command and from one that was broken beforehand. Another
    // reason here would make those expectations fail for Broken.
    if (state == State::Broken) session->EmergencyShutdown(ScannerDisableReason::LogicError);
  }
  ~Rig() {
    // Comes before the transports are shut down, so that their closing finds a session that no
    // longer reports to the logs and lambdas of this rig.
    session->Detach();
    // As the starter does: the served channel's transports are shut down,
    // which ends the receive that keeps the session's dispatcher.
    for (auto const& t : {first.first, first.second, second.first, second.second}) t->Shutdown();
  }

  // One pass of the loop: the scan request that was sent goes out.
  void Flush() {
    // The condition never holds, so it is the last argument that ends the run.
    RunUntil(
        *loop, [] { return false; }, 1);
  }

  // Each item made here reports to the rig's one result log. A test that needs an item without a
  // callback has to build the ScanItem itself.
  ScanItemPtr Item(std::string const& name) {
    return std::make_shared<ScanItem>(
        std::make_shared<AvEngine::FileScanObject>(name.c_str(), 0, 0, AvEngine::HeuristicLevel::Recommended, 0),
        results);
  }

  // R only fits the lambda to the command's answer type; the answer's contents are dropped. Tests
  // that check a cancel flag, actions or a priority pass their own lambda instead of going through
  // Command.
  template <class R>
  std::function<void(R)> Answer(std::string const& tag) {
    return [this, tag](R const&) {
      answers.push_back(tag);
    };
  }

  // Sends the command with that id; records its answer as "<id>".
  void Command(int id, int reason = 0) {
    // The ids fall into three groups the tests rely on: 1 to 8 are events for the handlers, 9 to
    // 16 are results that end a scan, 17 and 18 are queries. The reason is used by 4, 5, 6, 9, 10,
    // 11 and 12 and ignored by the others. An id outside 1 to 18 sends nothing and records no
    // answer.
    auto& s = *session;
    std::string const tag = std::to_string(id);
    switch (id) {
      case 1: {
        AvEngine::IPC_ThreatDetected r;
        r.object_name = "obj";
        s.IPCCommandEventThreatDetected(r, Answer<AvEngine::IPC_ThreatActions>(tag));
        break;
      }
      case 2:
        s.IPCCommandEventPackedDetected(Named<AvEngine::IPC_PackedDetected>(),
                                        Answer<AvEngine::IPC_ScanObjectCanceled>(tag));
        break;
      case 3: {
        AvEngine::IPC_Object r;
        r.object_name = "obj";
        s.IPCCommandEventObjectProcessBegin(r, Answer<AvEngine::IPC_ObjectProcessActions>(tag));
        break;
      }
      case 4:
        s.IPCCommandEventObjectProcessed(WithReason<AvEngine::IPC_ObjectProcessed>(reason),
                                         Answer<AvEngine::IPC_ScanObjectCanceled>(tag));
        break;
      case 5:
        s.IPCCommandEventObjectNotProcessed(WithReason<AvEngine::IPC_ObjectNotProcessed>(reason),
                                            Answer<AvEngine::IPC_ScanObjectCanceled>(tag));
        break;
      case 6:
        s.IPCCommandEventObjectProcessingError(WithReason<AvEngine::IPC_ObjectProcessingError>(reason),
                                               Answer<AvEngine::IPC_ScanObjectCanceled>(tag));
        break;
      case 7:
        s.IPCCommandEventObjectDisinfected(Named<AvEngine::IPC_ObjectDisinfected>(),
                                           Answer<AvEngine::IPC_ScanObjectCanceled>(tag));
        break;
      case 8:
        s.IPCCommandEventObjectDeleted(Named<AvEngine::IPC_ObjectName>(),
                                       Answer<AvEngine::IPC_ScanObjectCanceled>(tag));
        break;
      case 9:
        s.IPCCommandResultObjectProcessed(WithReason<AvEngine::IPC_ObjectProcessed>(reason),
                                          Answer<AvEngine::IPC_Void>(tag));
        break;
      case 10:
        s.IPCCommandResultObjectNotProcessed(WithReason<AvEngine::IPC_ObjectNotProcessed>(reason),
                                             Answer<AvEngine::IPC_Void>(tag));
        break;
      case 11: {
        AvEngine::IPC_ObjectNotProcessedInfected r;
        r.object_name = "obj";
        r.reason = reason;
        // Three different numbers, so that swapped fields would show: the log line expected is
        // "infected obj 3 2 1 11". The final 11 comes from the summary (2, 1), so its digits are
        // not the raw numbers. The reason does not appear in that line.
        r.threat_type = 3;
        r.danger_level = 2;
        r.certainty = 1;
        r.summary = AvEngine::IPC_ActionsSummary(2, 1);
        s.IPCCommandResultObjectNotProcessedInfected(r, Answer<AvEngine::IPC_Void>(tag));
        break;
      }
      case 12:
        s.IPCCommandResultObjectError(WithReason<AvEngine::IPC_ObjectProcessingError>(reason),
                                      Answer<AvEngine::IPC_Void>(tag));
        break;
      case 13: {
        AvEngine::IPC_ObjectInfected r;
        r.object_name = "obj";
        r.threat_type = 3;
        r.danger_level = 2;
        r.certainty = 1;
        // The counterpart of the (2, 1) summary in command 11: with both numbers zero the log line
        // ends in 00.
        r.summary = AvEngine::IPC_ActionsSummary(0, 0);
        s.IPCCommandResultObjectInfected(r, Answer<AvEngine::IPC_Void>(tag));
        break;
      }
      case 14:
        s.IPCCommandResultObjectDisinfected(Named<AvEngine::IPC_ObjectName>(), Answer<AvEngine::IPC_Void>(tag));
        break;
      case 15:
        s.IPCCommandResultObjectDeleted(Named<AvEngine::IPC_ObjectName>(), Answer<AvEngine::IPC_Void>(tag));
        break;
      case 16:
        s.IPCCommandResultBasesOutdated(Named<AvEngine::IPC_ObjectName>(), Answer<AvEngine::IPC_Void>(tag));
        break;
      case 17:
        s.IPCCommandScanObjectCanceled(AvEngine::IPC_Void(), Answer<AvEngine::IPC_ScanObjectCanceled>(tag));
        break;
      case 18:
        s.IPCCommandGetScanSettings(AvEngine::IPC_Void(), Answer<AvEngine::IPC_ScanSettings>(tag));
        break;
      default:
        break;
    }
  }
};

char const* StateName(State s) {
  switch (s) {
    case State::Idle:
      return "Idle";
    case State::Queued:
      return "Queued";
    case State::Scanning:
      return "Scanning";
    case State::Broken:
      return "Broken";
  }
  return "?";
}

// What a result command delivers in the Scanning state.
std::string Delivered(int id) {
  // The 0 at the end of the processed, notprocessed and error lines is the reason, which Command
  // sends as 0 by default. Only ids 9 to 15 have a line here; 16 hands its item to the restart
  // function and delivers no result.
  switch (id) {
    case 9:
      return "processed obj 0";
    case 10:
      return "notprocessed obj 0";
    case 11:
      return "infected obj 3 2 1 11";
    case 12:
      return "error obj 0";
    case 13:
      return "infected obj 3 2 1 00";
    case 14:
      return "disinfected obj";
    case 15:
      return "deleted obj";
  }
  return "";
}

TEST(ScannerSession, EveryCommandInEveryState) {
  for (State state : {State::Idle, State::Queued, State::Scanning, State::Broken}) {
    for (int id = 1; id <= 18; ++id) {
      SCOPED_TRACE(std::string(StateName(state)) + " command " + std::to_string(id));
      // A fresh rig for each of the 72 combinations, because one command can break the session or
      // finish its item and so spoil the state for the next.
      Rig rig(state);
      rig.Command(id);
      // Every command is answered exactly once, whatever the state.
      ASSERT_EQ(rig.answers, std::vector<std::string>{std::to_string(id)});

      // The expectations start out as "nothing happened": no handler call, no result, no restart,
      // same state. Each branch below changes just what its case should change.
      std::vector<std::string> handlerCalls, results;
      State after = state;
      // Read after the command has run, so this is the reason the command left behind, unlike the
      // variable after, which starts from the state before it.
      auto reason = rig.session->GetDisableReason();
      std::vector<std::string> restarts;
      bool const query = id == 17 || id == 18;
      if (query) {
        // The queries change nothing.
      } else if (state == State::Scanning && id <= 8) {
        // An event reaches its handler and leaves the scan running, so the state stays Scanning.
        handlerCalls = {std::to_string(id) + " obj"};
      } else if (state == State::Scanning && id <= 15) {
        results = {Delivered(id)};
        after = State::Idle;
      } else if (state == State::Scanning && id == 16) {
        // The item itself goes to the restart function instead of its callback hearing a result,
        // so the results stay empty while the session ends as Broken.
        restarts = {"obj"};
        after = State::Broken;
        EXPECT_EQ(reason, ScannerDisableReason::Restart);
      } else {
        // Reached by events and results that arrive while no scan is running. Such a command
        // breaks an Idle or Queued session and leaves a Broken one as it was. The restarts stay
        // empty: a logic error does not ask for a new session.
        after = State::Broken;
        EXPECT_EQ(reason, ScannerDisableReason::LogicError);
        // A queued item hears of the break; a running one cannot be here.
        if (state == State::Queued) results = {"error obj 5"};
      }
      EXPECT_EQ(rig.events->lines, handlerCalls);
      EXPECT_EQ(rig.results->lines, results);
      EXPECT_EQ(rig.restarts, restarts);
      EXPECT_EQ(rig.session->GetState(), after);
    }
  }
}

// A session retires, that is ends as Broken with the reason Restart, when a result arrives after
// the program canceled, when command 10 or 11 carries reason 4, or on command 16. For example,
// command 10 with reason 3 leaves the session Idle, but the same command after CancelScan retires
// it, and with reason 4 it retires without any cancel.
TEST(ScannerSession, RestartConditions) {
  struct Case {
    int id;
    int reason;
    bool cancel;
    bool retire;
    // "" means the function was not called; "empty" means it was called with a null item, as the
    // scan already had its result. Only command 16 passes the item on, which gives "obj".
    std::string restart;  // what the restart function received
    std::string result;   // what the callback received ("" none)
  } const cases[] = {
      {9, 0, false, false, "", "processed obj 0"},
      {9, 0, true, true, "empty", "processed obj 0"},
      {10, 3, false, false, "", "notprocessed obj 3"},  // canceled, but not by the program
      {10, 4, false, true, "empty", "notprocessed obj 4"},
      {10, 3, true, true, "empty", "notprocessed obj 3"},
      {11, 4, false, true, "empty", "infected obj 3 2 1 11"},
      {11, 1, false, false, "", "infected obj 3 2 1 11"},
      {12, 7, true, true, "empty", "error obj 7"},
      {13, 0, true, true, "empty", "infected obj 3 2 1 00"},
      {14, 0, true, true, "empty", "disinfected obj"},
      {15, 0, false, false, "", "deleted obj"},
      {16, 0, false, true, "obj", ""},
      {16, 0, true, true, "obj", ""},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE("command " + std::to_string(c.id) + " reason " + std::to_string(c.reason) +
                 (c.cancel ? " canceled" : ""));
    Rig rig(State::Scanning);
    // The cancel must come before the result, since the session decides on retiring when the
    // result arrives.
    if (c.cancel) rig.session->CancelScan();
    rig.Command(c.id, c.reason);
    EXPECT_EQ(rig.answers.size(), 1u);
    EXPECT_EQ(rig.session->GetState(), c.retire ? State::Broken : State::Idle);
    EXPECT_EQ(rig.session->GetDisableReason(), c.retire ? ScannerDisableReason::Restart : ScannerDisableReason::None);
    EXPECT_EQ(rig.restarts, c.restart.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.restart});
    EXPECT_EQ(rig.results->lines, c.result.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.result});
    if (c.retire && !c.result.empty()) {
      // The new session exists before the program hears the result.
      EXPECT_EQ(rig.order, (std::vector<std::string>{"restart", "result"}));
    }
  }
}

TEST(ScannerSession, CancelFlagAndActionsTravelInTheAnswers) {
  Rig rig(State::Scanning);
  // Gives 2 + 256 = 258, the number expected in the answers below. The bit above the low byte
  // checks that the handler's actions are passed on whole.
  rig.events->threatActions = 0x2 | 0x100;
  rig.events->beginActions = 1;
  std::vector<std::string> seen;
  AvEngine::IPC_ThreatDetected threat;
  threat.object_name = "obj";
  auto threatAnswer = [&](AvEngine::IPC_ThreatActions a) {
    seen.push_back("1:" + std::to_string(a.canceled.canceled) + ":" + std::to_string(a.actions));
  };
  auto beginAnswer = [&](AvEngine::IPC_ObjectProcessActions a) {
    seen.push_back("3:" + std::to_string(a.canceled.canceled) + ":" + std::to_string(a.actions));
  };
  auto flagAnswer = [&](AvEngine::IPC_ScanObjectCanceled c) {
    seen.push_back("f:" + std::to_string(c.canceled));
  };
  // Nothing is canceled yet, so these three commands give "1:0:258", "3:0:1" and "f:0".
  rig.session->IPCCommandEventThreatDetected(threat, threatAnswer);
  rig.session->IPCCommandEventObjectProcessBegin(Named<AvEngine::IPC_Object>(), beginAnswer);
  rig.session->IPCCommandScanObjectCanceled(AvEngine::IPC_Void(), flagAnswer);
  // A handler that cancels has its cancel carried by its own answer.
  rig.events->during = [&] {
    rig.session->CancelScan();
  };
  rig.session->IPCCommandEventPackedDetected(Named<AvEngine::IPC_PackedDetected>(), flagAnswer);
  // Must be cleared before the next event, or that handler would cancel again. The flag of 1 in
  // the last two answers then proves that the session remembers the earlier cancel.
  rig.events->during = nullptr;
  // The handler is still asked after a cancel and its actions still travel with the flag, hence
  // "1:1:258".
  rig.session->IPCCommandEventThreatDetected(threat, threatAnswer);
  rig.session->IPCCommandScanObjectCanceled(AvEngine::IPC_Void(), flagAnswer);
  EXPECT_EQ(seen, (std::vector<std::string>{"1:0:258", "3:0:1", "f:0", "f:1", "1:1:258", "f:1"}));
}

TEST(ScannerSession, EventMaskHasOneBitPerRegisteredKind) {
  AsyncScanEventHandlers h;
  EXPECT_EQ(h.Mask(), 0u);
  // The same log object is put in each field, so the bit can depend only on which field is set,
  // not on what it points to.
  auto e = std::make_shared<EventLog>();
  struct Kind {
    std::function<void()> set, clear;
    uint64_t bit;
  } const kinds[] = {
      {[&] { h.threatDetected = e; }, [&] { h.threatDetected.reset(); }, 0x1},
      {[&] { h.packedDetected = e; }, [&] { h.packedDetected.reset(); }, 0x2},
      {[&] { h.objectProcessBegin = e; }, [&] { h.objectProcessBegin.reset(); }, 0x4},
      {[&] { h.objectProcessed = e; }, [&] { h.objectProcessed.reset(); }, 0x8},
      {[&] { h.objectNotProcessed = e; }, [&] { h.objectNotProcessed.reset(); }, 0x10},
      {[&] { h.objectProcessingError = e; }, [&] { h.objectProcessingError.reset(); }, 0x20},
      {[&] { h.objectDisinfected = e; }, [&] { h.objectDisinfected.reset(); }, 0x40},
      {[&] { h.objectDeleted = e; }, [&] { h.objectDeleted.reset(); }, 0x80},
  };
  uint64_t all = 0;
  // First each kind alone, which ties it to its own bit and shows that clearing takes the bit away
  // again. The second loop then adds them up without clearing: 0x1, 0x3, 0x7 and so on to 0xff.
  for (auto const& k : kinds) {
    k.set();
    EXPECT_EQ(h.Mask(), k.bit);
    k.clear();
    EXPECT_EQ(h.Mask(), 0u);
  }
  for (auto const& k : kinds) {
    k.set();
    all |= k.bit;
    EXPECT_EQ(h.Mask(), all);
  }
  EXPECT_EQ(all, 0xffu);
  // Index 2 is objectProcessBegin with bit 0x4, so the mask drops from 0xff to 0xfb and the other
  // seven bits must stay.
  kinds[2].clear();
  EXPECT_EQ(h.Mask(), 0xfbu);
}

TEST(ScannerSession, QueueRefusesWhileBusyOrBroken) {
  Rig queued(State::Queued);
  try {
    queued.session->QueueScan(queued.Item("second"));
    // Reached only if QueueScan did not throw. The failure is recorded without stopping the test,
    // so the remaining cases still run.
    ADD_FAILURE();
  } catch (AvEngine::Error const& e) {
    EXPECT_EQ(e.Reason(), AvEngine::Error::Reason::ScannerBusy);
  }
  Rig broken(State::Broken);
  try {
    broken.session->QueueScan(broken.Item("second"));
    ADD_FAILURE();
  } catch (AvEngine::Error const& e) {
    EXPECT_EQ(e.Reason(), AvEngine::Error::Reason::ScannerBroken);
    EXPECT_STREQ(e.File(), "libs/avengine/src/client/async_scanner");
  }
  // A second Start breaks the session; its queued item hears of it.
  Rig twice(State::Queued);
  // The rig's own pairs were not handed to this session, as a Queued rig skips Start. These extra
  // ones are unknown to the rig's destructor, so the test shuts them down itself at the end.
  auto extra = TransportPair(twice.loop);
  auto extra2 = TransportPair(twice.loop);
  EXPECT_TRUE(twice.session->Start(extra.first, extra2.first) != nullptr);  // the item is sent now
  // Start took up the queued item by itself, without a RunQueuedScan; this pass lets the request
  // go out.
  twice.Flush();
  EXPECT_EQ(twice.session->GetState(), State::Scanning);
  // The refused Start returns null, and the item, running by now, is told of the break.
  EXPECT_EQ(twice.session->Start(extra.first, extra2.first), nullptr);
  EXPECT_EQ(twice.session->GetDisableReason(), ScannerDisableReason::LogicError);
  EXPECT_EQ(twice.results->lines, std::vector<std::string>{"error obj 5"});
  for (auto const& t : {extra.first, extra.second, extra2.first, extra2.second}) t->Shutdown();
}

TEST(ScannerSession, ShutdownsKeepTheFirstReasonAndOnlyTheFirstTellsTheItem) {
  Rig rig(State::Scanning);
  // An error object that carries NoError must not end the scan; the next call, with a real error,
  // does.
  rig.session->OnErrorIPC(QXUF::protocol::Error(QXUF::protocol::Error::NoError, ""));
  EXPECT_EQ(rig.session->GetState(), State::Scanning);
  rig.session->OnErrorIPC(QXUF::protocol::Error(QXUF::protocol::Error::BadRequest, "status 7"));
  // Comes second and so changes nothing: the reason stays ProtocolError and the item's single
  // error line keeps its 6.
  rig.session->EmergencyShutdown(ScannerDisableReason::ConnectionFailed);
  EXPECT_EQ(rig.session->GetDisableReason(), ScannerDisableReason::ProtocolError);
  EXPECT_EQ(rig.results->lines, std::vector<std::string>{"error obj 6"});
}

TEST(ScanItemTest, OnlyFilesAndNamedMemoryObjectsAreScanned) {
  auto cb = std::make_shared<ResultLog>();
  auto file = std::make_shared<AvEngine::FileScanObject>("f", 0, 0, AvEngine::HeuristicLevel::Recommended, 0);
  auto shm = std::make_shared<AvEngine::ShmScanObject>("m", 7, 10, 0, 0, AvEngine::HeuristicLevel::Recommended, 0);
  ScanItem a(file, cb);
  // The item keeps the object under its general type and also in the one typed pointer that
  // matches; the other typed pointer stays null.
  EXPECT_EQ(a.object, file);
  EXPECT_EQ(a.fileObject, file);
  EXPECT_EQ(a.shmObject, nullptr);
  ScanItem b(shm, cb);
  EXPECT_EQ(b.shmObject, shm);
  EXPECT_EQ(b.fileObject, nullptr);
  struct Other : AvEngine::FileScanObject {};
  // Implements the interface directly, so it is neither a file nor a named memory object, however
  // complete its methods are.
  struct Foreign : AvEngine::IScanObject {
    const char* GetName() const override { return "foreign"; }
    int64_t GetSize() const override { return 0; }
    int GetScanTimeout() const override { return 0; }
    unsigned int GetMaxNestingLevel() const override { return 0; }
    uint32_t GetScanFlags() const override { return 0; }
    AvEngine::HeuristicLevel::Type GetHeuristicLevel() const override { return AvEngine::HeuristicLevel::Recommended; }
    void SetName(const char*) override {}
    void SetFlags(unsigned long long) override {}
    void SetTimeout(int) override {}
    void SetMaxNestingLevel(unsigned int) override {}
    void SetHeuristicLevel(AvEngine::HeuristicLevel::Type) override {}
  };
  // A null object must be refused with the same error as a foreign type, not dereferenced.
  for (std::shared_ptr<AvEngine::IScanObject> bad :
       {std::shared_ptr<AvEngine::IScanObject>(std::make_shared<Foreign>()),
        std::shared_ptr<AvEngine::IScanObject>()}) {
    try {
      ScanItem c(bad, cb);
      ADD_FAILURE();
    } catch (AvEngine::Error const& e) {
      EXPECT_EQ(e.Reason(), AvEngine::Error::Reason::UnsupportedScanObject);
      EXPECT_STREQ(e.Description(), "Unsupported ScanObject");
    }
  }
}

// ---- the program's missing or failing callbacks -----------------------------------------

TEST(ScannerSession, MissingPriorityCallbackAnswersPriorityZero) {
  Rig rig(State::Idle, true, false);
  // Starts at -1, so that an answer of 0 can be told from no answer at all.
  int answered = -1;
  rig.session->IPCCommandGetScanSettings(AvEngine::IPC_Void(),
                                         [&](AvEngine::IPC_ScanSettings s) { answered = s.priority; });
  EXPECT_EQ(answered, 0);
  Rig with(State::Idle);
  with.priority->value = 77;  // passed on as it comes
  with.session->IPCCommandGetScanSettings(AvEngine::IPC_Void(),
                                          [&](AvEngine::IPC_ScanSettings s) { answered = s.priority; });
  EXPECT_EQ(answered, 77);
}

TEST(ScannerSession, ScanWithoutCallbackEndsWithoutCallingIt) {
  // Three different endings: a plain result, an infected result and a restart. Each must cope with
  // the null callback.
  for (int id : {9, 13, 16}) {
    SCOPED_TRACE(id);
    // Starts from Idle because a Scanning rig would already hold an item with a callback. The
    // calls below repeat the constructor's steps with a null one.
    Rig rig(State::Idle);
    auto file = std::make_shared<AvEngine::FileScanObject>("obj", 0, 0, AvEngine::HeuristicLevel::Recommended, 0);
    rig.session->QueueScan(std::make_shared<ScanItem>(file, nullptr));
    rig.session->RunQueuedScan();
    rig.Flush();
    rig.Command(id);
    EXPECT_EQ(rig.answers.size(), 1u);
    EXPECT_EQ(rig.session->GetState(), id == 16 ? State::Broken : State::Idle);
  }
  Rig broken(State::Idle);
  auto file = std::make_shared<AvEngine::FileScanObject>("obj", 0, 0, AvEngine::HeuristicLevel::Recommended, 0);
  broken.session->QueueScan(std::make_shared<ScanItem>(file, nullptr));
  // The item is still only queued here, so this covers telling a waiting item of a break when it
  // has no callback.
  broken.session->EmergencyShutdown(ScannerDisableReason::ProtocolError);
  EXPECT_EQ(broken.session->GetState(), State::Broken);
}

TEST(ScannerSession, ThrowingEventHandlerGetsItsCommandAnsweredCanceledAndBreaksTheSession) {
  for (int id = 1; id <= 8; ++id) {
    SCOPED_TRACE(id);
    Rig rig(State::Scanning);
    rig.events->throws = true;
    std::string answer;
    AvEngine::IPC_ScanObjectCanceled canceled;
    // Commands 1 and 3 answer with actions as well as the flag, so their contents are checked:
    // "1:0" is canceled with no actions. For the others Command records just that one answer came.
    switch (id) {
      case 1:
        rig.session->IPCCommandEventThreatDetected(
            Named<AvEngine::IPC_ThreatDetected>(), [&](AvEngine::IPC_ThreatActions a) {
              answer = std::to_string(a.canceled.canceled) + ":" + std::to_string(a.actions);
            });
        break;
      case 3:
        rig.session->IPCCommandEventObjectProcessBegin(
            Named<AvEngine::IPC_Object>(), [&](AvEngine::IPC_ObjectProcessActions a) {
              answer = std::to_string(a.canceled.canceled) + ":" + std::to_string(a.actions);
            });
        break;
      default:
        rig.Command(id);
        answer = rig.answers.size() == 1 ? "answered" : "";
        break;
    }
    EXPECT_EQ(answer, id == 1 || id == 3 ? "1:0" : "answered");
    EXPECT_EQ(rig.session->GetState(), State::Broken);
    EXPECT_EQ(rig.session->GetDisableReason(), ScannerDisableReason::ProtocolError);
    EXPECT_EQ(rig.results->lines, std::vector<std::string>{"error obj 6"});
    // Later queries say canceled too.
    rig.answers.clear();
    // The session now reports canceled although CancelScan was never called here; being broken is
    // enough.
    int flag = -1;
    rig.session->IPCCommandScanObjectCanceled(AvEngine::IPC_Void(),
                                              [&](AvEngine::IPC_ScanObjectCanceled c) { flag = c.canceled; });
    EXPECT_EQ(flag, 1);
  }
}

TEST(ScannerSession, ThrowingResultCallbackLeavesTheSessionBrokenNotWedged) {
  Rig rig(State::Scanning);
  rig.results->throws = true;
  rig.Command(9);
  EXPECT_EQ(rig.answers, std::vector<std::string>{"9"});
  // The callback is called once: its own exception breaks the session, but the item is not then
  // given an error result on top of the one it threw on.
  EXPECT_EQ(rig.results->lines.size(), 1u);
  EXPECT_EQ(rig.session->GetState(), State::Broken);
  EXPECT_EQ(rig.session->GetDisableReason(), ScannerDisableReason::ProtocolError);
}

TEST(ScannerSession, ThrowingPriorityCallbackAnswersZero) {
  struct Throwing : AvEngine::IPriorityCallback {
    AvEngine::ScanPriority::Type GetPriority() override { throw std::runtime_error("no priority"); }
  };
  auto handlers = std::make_shared<AsyncScanEventHandlers>();
  // Built without a rig, whose constructor accepts only its own Priority object. The session is
  // neither started nor given an item, as the settings query needs neither.
  auto session = std::make_shared<AsyncScannerSession>(handlers, std::make_shared<Throwing>(), [](ScanItemPtr) {});
  int answered = -1;
  session->IPCCommandGetScanSettings(AvEngine::IPC_Void(),
                                     [&](AvEngine::IPC_ScanSettings s) { answered = s.priority; });
  EXPECT_EQ(answered, 0);
  EXPECT_EQ(session->GetState(), State::Broken);
}

TEST(ScannerSession, DetachedSessionDropsItsItemSilently) {
  Rig rig(State::Scanning);
  rig.session->Detach();
  // Undetached, command 9 would deliver a result and command 16 would call the restart function.
  // Here both are only answered. The rig's destructor will call Detach a second time.
  rig.Command(9);
  rig.Command(16);
  EXPECT_TRUE(rig.results->lines.empty());
  EXPECT_TRUE(rig.restarts.empty());
  EXPECT_EQ(rig.answers.size(), 2u);
}

}  // namespace
