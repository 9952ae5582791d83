// The scanner process end to end: a forked child runs DetachedScanner::Start
// on four socket pairs with a scripted engine scanner; the parent plays the
// client (answering the scanner's commands from a table) and the scan
// manager (answering pings, sending events).  Every child is bounded by a
// deadline in the parent and killed when it overstays, so a hang fails.
#include <gtest/gtest.h>

#include <map>

#include "child_exit_watch.h"
#include "scanner_harness.h"

namespace {

using namespace AvEngine;
using AvEngine::Server::DetachedScanner;
using QXUF::protocol::ContainerPtr;
using QXUF::protocol::Error;

// ---- the scripted engine scanner (runs in the child) ---------------------------

enum class Op {
  // The steps from Threat to Heartbeat raise one event and let the script go on. From
  // HeartbeatUntilCancel onwards a step ends ScanObject, by return or by throw, so nothing written
  // after such a step in a script is run.
  Threat,
  Packed,
  Begin,
  Processed,
  NotProcessed,
  ProcessingError,
  Disinfected,
  Deleted,  // events
  Heartbeat,
  HeartbeatUntilCancel,  // heartbeats every 50 ms until a cancel, then the canceled result
  NoResult,              // the scan ends without a result
  ThrowAvError,
  ThrowOther,
  ResProcessed,
  ResNotProcessed,
  ResNotProcessedInfected,
  ResError,
  ResInfected,
  ResDisinfected,
  ResDeleted,
};

// Lines go from the child to the parent through a pipe, with a bare write and no stdio buffer, so
// they are there even though the child leaves by _exit. RunScenario drains the pipe only after the
// child has ended, so what one scenario reports has to fit in the pipe's buffer, or the child
// blocks in write until the deadline.
struct Report {
  int fd = -1;
  void Line(const std::string& s) const {
    std::string l = s + "\n";
    ssize_t r = ::write(fd, l.data(), l.size());
    (void)r;
  }
};

// Plays one script per ScanObject call and reports what the event calls returned, which is how the
// parent sees values that never cross a socket. The list of scripts must not be empty, because the
// last one is reused once the list runs out.
class ScriptedScanner : public Server::IScanner {
 public:
  ScriptedScanner(std::vector<std::vector<Op>> scripts, Report report)
      : scripts_(std::move(scripts)), report_(report) {}

  void ScanObject(std::shared_ptr<IScanObject> object, Server::IScanEvents& ev,
                  Server::IResultScanCallback& res) override {
    // With three scripts and five scans, scans 0, 1 and 2 take their own script and scans 3 and 4
    // repeat script 2. The index counts scans, not requests: a request refused before ScanObject
    // uses up no script.
    const std::vector<Op> script = next_ < scripts_.size() ? scripts_[next_] : scripts_.back();
    ++next_;
    // A cancel belongs to one scan. Without this reset, a scan that follows a canceled one would
    // report Canceled too.
    canceled_ = false;
    // The string must outlive the loop below, since o points into it and is passed to the event
    // and result calls.
    const std::string n = object->GetName();
    const char* o = n.c_str();
    report_.Line("scan " + n);
    ActionsSummary summary;
    // These two counts come back in the value that Describe builds for results 11 and 13, as the
    // tens digit and the units digit.
    summary.threat = 1;
    summary.cured = 0;
    for (Op op : script) {
      switch (op) {
        case Op::Threat:
          // The returned action set is reported as a number, so a test can tell an answer from the
          // client (2, say) from the 0 that a masked event yields.
          report_.Line("ret threat " +
                       std::to_string(ev.EventThreatDetected(o, "EICAR", ThreatType::Type(3), DangerLevel::Type(2),
                                                             DetectCertainty::Sure)));
          break;
        case Op::Packed:
          ev.EventPackedDetected(o, "UPX", PackedType::Archive);
          break;
        case Op::Begin:
          report_.Line("ret begin " + std::to_string(ev.EventObjectProcessBegin(o, 1234)));
          break;
        case Op::Processed:
          ev.EventObjectProcessed(o, ObjectProcessedReason::Clean);
          break;
        case Op::NotProcessed:
          ev.EventObjectNotProcessed(o, ObjectNotProcessedReason::Encrypted);
          break;
        case Op::ProcessingError:
          ev.EventObjectProcessingError(o, ObjectProcessingErrorReason::Corrupted);
          break;
        case Op::Disinfected:
          ev.EventObjectDisinfected(o, "EICAR", ThreatType::Type(3), DangerLevel::Type(2));
          break;
        case Op::Deleted:
          ev.EventObjectDeleted(o);
          break;
        case Op::Heartbeat:
          ev.EventHeartbeat(o);
          break;
        case Op::HeartbeatUntilCancel:
          // 400 rounds of 50 ms bound the wait to about 20 seconds, below the default 30 second
          // deadline of a scenario. A cancel that never comes therefore ends in a NotProcessed
          // result that a test can name, not in a killed child.
          for (int i = 0; i < 400 && !canceled_; ++i) {
            ev.EventHeartbeat(o);
            timespec ts{0, 50 * 1000 * 1000};
            ::nanosleep(&ts, nullptr);
          }
          // The reason tells the three endings apart: no cancel within the bound, a cancel by
          // time-out, and a cancel asked for by someone.
          res.ObjectNotProcessed(o, !canceled_    ? ObjectNotProcessedReason::NotProcessed
                                    : by_timeout_ ? ObjectNotProcessedReason::CanceledByTimeout
                                                  : ObjectNotProcessedReason::Canceled);
          return;
        case Op::NoResult:
          // Returns without touching res, so the caller sees ScanObject end while the result is
          // still owed.
          return;
        case Op::ThrowAvError:
          // Error here is AvEngine::Error, through the alias in the private part of the class, and
          // not the QXUF::protocol::Error that the file brings in at the top.
          throw Error(Error::Reason::ScannerBroken, "test", "scripted", 1);
        case Op::ThrowOther:
          // An int matches no handler for an exception class, so only a catch-all in the caller
          // can stop it.
          throw 42;
        case Op::ResProcessed:
          res.ObjectProcessed(o, ObjectProcessedReason::Clean);
          return;
        case Op::ResNotProcessed:
          // The reason depends on whether a cancel arrived during an earlier step of the same
          // script, so one step serves both the canceled and the plain case.
          res.ObjectNotProcessed(
              o, canceled_ ? ObjectNotProcessedReason::Canceled : ObjectNotProcessedReason::PasswordProtected);
          return;
        case Op::ResNotProcessedInfected:
          res.ObjectNotProcessedInfected(o, ObjectNotProcessedReason::Encrypted, ThreatType::Type(3),
                                         DangerLevel::Type(2), DetectCertainty::Heuristic, summary);
          return;
        case Op::ResError:
          res.ObjectError(o, ObjectProcessingErrorReason::AccessDenied);
          return;
        case Op::ResInfected:
          res.ObjectInfected(o, ThreatType::Type(3), DangerLevel::Type(2), DetectCertainty::Sure, summary);
          return;
        case Op::ResDisinfected:
          res.ObjectDisinfected(o);
          return;
        case Op::ResDeleted:
          res.ObjectDeleted(o);
          return;
      }
    }
    // Reached when a script has no ending step. The scan then still gives a result, and only
    // NoResult stands for a missing one.
    res.ObjectProcessed(o, ObjectProcessedReason::Clean);
  }
  // Only records the request; the scan goes on until a script step looks at canceled_. The
  // reported line carries the cause, "cancel 1" for a time-out and "cancel 0" otherwise.
  void ScanObjectCancel(bool byTimeout) override {
    canceled_ = true;
    by_timeout_ = byTimeout;
    report_.Line(std::string("cancel ") + (byTimeout ? "1" : "0"));
  }

 private:
  using Error = AvEngine::Error;
  std::vector<std::vector<Op>> scripts_;
  size_t next_ = 0;
  Report report_;
  bool canceled_ = false;
  bool by_timeout_ = false;
};

// ---- the parent's side ---------------------------------------------------------

struct Answer {
  // Reply sends the record that fits the command, Hold sends nothing at all, Garbage sends a
  // record of the wrong type, and Status sends the status below with no record.
  enum Kind { Reply, Hold, Garbage, Status } kind = Reply;
  // Goes into the answers to events and to the cancel query 17. Results 9 to 16 get an empty
  // record and the settings query 18 only a priority, so setting it for those ids has no effect.
  uint16_t canceled = 0;
  // Used for commands 1 and 3 only, whose answers carry an action set beside the cancel flag.
  uint64_t actions = 0;
  int32_t priority = 0;
  Error::type_t status = Error::NoError;
};

// One command as the parent saw it on the client channel, reduced by Describe to what the tests
// compare.
struct Command {
  uint64_t id;
  std::string name;   // object name where the record has one
  int64_t value = 0;  // reason or first enum field
};

using scannerharness::Encode;
using scannerharness::OpenDescriptors;
using scannerharness::RawServer;

// A scenario needs something that ends the child: a stop event, a closed channel, a ping answer,
// the request limit, updated bases or a broken answer. With none of these the child runs into
// max_seconds, is killed, and ExpectCleanEnd fails.
struct Scenario {
  std::string name;
  // A test that appends to this list must first drop the default entry, or its own scripts are
  // shifted by one scan.
  std::vector<std::vector<Op>> scripts{{Op::ResProcessed}};
  // Requests: file (true) or memory, with time-out and event mask.
  struct Request {
    bool file = true;
    int32_t timeout = 0;
    uint64_t mask = 0;
  };
  std::vector<Request> requests;
  // The default answer is a Reply with zeros: no cancel, no actions, priority 0.
  std::function<Answer(uint64_t cmd)> answer = [](uint64_t) {
    return Answer{};
  };
  // Sent back as the stopped field of the ping answer; 1 tells the scanner that the scan manager
  // is stopping.
  uint16_t ping_answer = 0;
  // Sends event 2 on the scan manager's channel first and holds back the requests until its status
  // is 0. The two travel on different sockets, so without the wait a request could overtake the
  // event.
  bool bases_updated_first = false;
  bool stop_when_idle = false;          // after every request status has come
  // The default 0 means no command triggers the stop.
  uint64_t stop_on_command = 0;         // send the stop event when this command arrives
  bool close_client_events = false;     // close the client's request channel after the statuses
  bool null_descriptor = false;         // start with a missing descriptor
  bool close_manager_commands = false;  // the scan manager's ping end is gone from the start
  // The default is the limit of the real process; a test lowers it so that the limit is reached in
  // a few scans.
  int request_limit = DetachedScanner::kRequestLimit;
  // Must stay above the 20 seconds that HeartbeatUntilCancel can take, or a missing cancel shows
  // as a kill and not as a wrong result.
  int max_seconds = 30;
};

struct Outcome {
  std::vector<Command> commands;    // to the client, in order
  std::vector<int> request_status;  // -1 none, else status type
  // One slot per event sent to the scanner on the scan manager's channel, in sending order, with
  // -1 until the callback runs.
  std::vector<int> manager_status;
  int pings = 0;
  int exit_code = -1;
  int term_signal = 0;
  bool timed_out = false;
  std::vector<std::string> report;
  bool child_gone = false;

  // The cancel query 17 and the settings query 18 are left out by default: they are the scanner's
  // own questions, not part of a script, so the rest can be compared as an exact sequence.
  std::vector<uint64_t> Ids(bool with_queries = false) const {
    std::vector<uint64_t> out;
    for (auto const& c : commands)
      if (with_queries || (c.id != 17 && c.id != 18)) out.push_back(c.id);
    return out;
  }
  bool Reported(const std::string& line) const { return std::find(report.begin(), report.end(), line) != report.end(); }
};

// Turns a command body into a name and one number, chosen per id so that a wrong or swapped field
// changes the number.
Command Describe(uint64_t id, ContainerPtr const& body) {
  Command c{id, "", 0};
  try {
    switch (id) {
// Each use makes one case with its own record type. value_expr is pasted in where the local r is
// in scope, so the argument can refer to the decoded record by that name.
#define VX_DESCRIBE(num, Rec, value_expr)   \
  case num: {                               \
    Rec r;                                  \
    ContainerPtr in = body;                 \
    QXUF::protocol::def_deserialize(r, in); \
    c.name = r.object_name;                 \
    c.value = value_expr;                   \
    break;                                  \
  }
      VX_DESCRIBE(1, IPC_ThreatDetected, r.threat_type)
      VX_DESCRIBE(2, IPC_PackedDetected, r.packed_type)
      VX_DESCRIBE(3, IPC_Object, static_cast<int64_t>(r.size))
      VX_DESCRIBE(4, IPC_ObjectProcessed, r.reason)
      VX_DESCRIBE(5, IPC_ObjectNotProcessed, r.reason)
      VX_DESCRIBE(6, IPC_ObjectProcessingError, r.reason)
      VX_DESCRIBE(7, IPC_ObjectDisinfected, r.threat_type)
      VX_DESCRIBE(8, IPC_ObjectName, 0)
      VX_DESCRIBE(9, IPC_ObjectProcessed, r.reason)
      VX_DESCRIBE(10, IPC_ObjectNotProcessed, r.reason)
      VX_DESCRIBE(11, IPC_ObjectNotProcessedInfected, r.certainty * 100 + r.summary.threat * 10 + r.summary.cured)
      VX_DESCRIBE(12, IPC_ObjectProcessingError, r.reason)
      VX_DESCRIBE(13, IPC_ObjectInfected, r.certainty * 100 + r.summary.threat * 10 + r.summary.cured)
      VX_DESCRIBE(14, IPC_ObjectName, 0)
      VX_DESCRIBE(15, IPC_ObjectName, 0)
      VX_DESCRIBE(16, IPC_ObjectName, 0)
#undef VX_DESCRIBE
      default:
        // Ids above 16, such as the queries 17 and 18, keep an empty name and the value 0.
        break;
    }
  } catch (...) {
    // Runs inside a callback of the event loop, so a bad body becomes a visible name in the
    // outcome and no exception goes through the loop.
    c.name = "<undecodable>";
  }
  return c;
}

// The record type has to match what the scanner awaits for that id, so a new command id needs its
// branch here as well as in Describe.
std::shared_ptr<cctool::Serialization::Container> AnswerBody(uint64_t id, Answer const& a) {
  if (a.kind == Answer::Garbage) {
    // A scan-settings record where a nested record is expected, or the
    // other way round: never decodes as the awaited answer.
    if (id == 1 || id == 3) return Encode(IPC_ScanSettings{});
    return Encode(IPC_ThreatActions{});
  }
  if (id == 1) {
    IPC_ThreatActions r;
    r.canceled.canceled = a.canceled;
    r.actions = a.actions;
    return Encode(r);
  }
  if (id == 3) {
    IPC_ObjectProcessActions r;
    r.canceled.canceled = a.canceled;
    r.actions = a.actions;
    return Encode(r);
  }
  // Results 9 to 15 and the refusal 16 are only acknowledged, so nothing in the answer can cancel
  // or change anything.
  if (id >= 9 && id <= 16) return Encode(IPC_Void{});
  if (id == 18) {
    IPC_ScanSettings r;
    r.priority = a.priority;
    return Encode(r);
  }
  // What is left is the events without actions (2 and 4 to 8) and the cancel query 17: their
  // answer is the cancel flag alone.
  IPC_ScanObjectCanceled r;
  r.canceled = a.canceled;
  return Encode(r);
}

// Body of the forked child. The inner block destroys the locals before the leak check, so that
// they do not count as leaks, and the child leaves by _exit, so it never returns into the test
// runner and runs none of the exit handlers copied from the parent.
[[noreturn]] void RunChild(Scenario const& s, int fds[4], int report_fd) {
  Report report{report_fd};
  int code = 0;
  {
    // Taken before the sockets are wrapped or the scanner is built, so the four sockets and the
    // report pipe belong to the baseline.
    const auto before = OpenDescriptors();
    try {
      auto scanner = std::make_shared<ScriptedScanner>(s.scripts, report);
      std::vector<std::shared_ptr<Net::Fd_IO>> io;
      for (int i = 0; i < 4; ++i) io.push_back(std::make_shared<Net::Fd_IO>(nullptr, -1, -1, fds[i], false));
      // Channel 0 is the one for commands to the client.
      if (s.null_descriptor) io[0].reset();
      {
        // The scanner process has a block of its own, so its destructor has run before the timer,
        // the signal handler and the descriptors are examined.
        DetachedScanner process(scanner, s.request_limit);
        try {
          // The order of the channels matches pairs in RunScenario: commands to the client,
          // requests from the client, events from the scan manager, pings to the scan manager.
          process.Start(io[0], io[1], io[2], io[3]);
          // Written only when Start comes back without throwing, which separates an orderly stop
          // from a failed start.
          report.Line("returned");
        } catch (AvEngine::Error const& e) {
          report.Line("start failed " + std::to_string(e.Line()));
        }
      }
      // The child's own references go before the measurements, so that whatever is still open or
      // allocated was kept by something else.
      io.clear();
      scanner.reset();
      // Read after Start has ended, so a priority applied during the scans shows here.
      report.Line("nice " + std::to_string(::getpriority(PRIO_PROCESS, 0)));
      // The scanner's tick is the ITIMER_REAL timer with SIGALRM: both are
      // read back, so a tick left armed, or one routed to a freed object,
      // shows in the report without waiting for it to fire.
      itimerval timer{};
      ::getitimer(ITIMER_REAL, &timer);
      struct sigaction alrm {};
      ::sigaction(SIGALRM, nullptr, &alrm);
      report.Line(std::string("tick ") + (timer.it_value.tv_sec || timer.it_value.tv_usec ? "armed" : "off") +
                  (alrm.sa_handler == SIG_DFL ? " default" : " routed"));
      std::set<std::string> after = OpenDescriptors();
      std::set<std::string> left;
      // Compared in one direction only: sockets closed on the way are expected, and just the
      // descriptors that were not there before count.
      for (auto const& d : after)
        if (!before.count(d)) left.insert(d);
      // Names only the first leftover in set order, which is enough to fail the exact comparison
      // with "descriptors clean".
      report.Line(left.empty() ? "descriptors clean" : "descriptors left " + *left.begin());
    } catch (...) {
      // A failing Start is caught further in and leaves the code at 0, so 3 means that something
      // other than an AvEngine::Error escaped, or that the set-up or the checks threw.
      report.Line("exception");
      code = 3;
    }
  }
  // Runs after the block above has closed; a leak replaces an earlier code 3 with 4.
  if (VX_HARNESS_LEAK_CHECK()) code = 4;
  ::_exit(code);
}

// Forks the child, then drives the client and scan manager roles from one event loop in this
// thread. The callbacks write to locals of this function by reference, so they must be detached
// before it returns.
Outcome RunScenario(Scenario const& s) {
  Outcome out;
  // In each pair, end 0 belongs to the child and end 1 to the parent.
  int pairs[4][2];
  for (auto& p : pairs) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p) != 0) ADD_FAILURE() << "socketpair";
  }
  int report_pipe[2];
  if (::pipe2(report_pipe, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe";
  ::fflush(nullptr);
  // The fork comes before the parent builds its loop and transports, so the child inherits none of
  // them. Settings meant for the child must be in place before this point.
  const pid_t child = ::fork();
  if (child == 0) {
    int mine[4];
    // The child drops the parent's ends; if it held its own peer, the parent's closing would not
    // reach it as an end of stream.
    for (int i = 0; i < 4; ++i) {
      ::close(pairs[i][1]);
      mine[i] = pairs[i][0];
    }
    ::close(report_pipe[0]);
    RunChild(s, mine, report_pipe[1]);
  }
  // The parent drops the child's ends for the same reason. The write end of the report pipe
  // matters most: the read loop near the end of this function sees the end of the data only when
  // no writer is left.
  for (auto& p : pairs) ::close(p[0]);
  ::close(report_pipe[1]);

  auto loop = std::make_shared<Net::Manager>();
  std::weak_ptr<Net::IPoller> poller = loop;
  auto make_fd = [](int fd) {
    return std::make_shared<Net::Fd_IO>(nullptr, -1, -1, fd, false);
  };

  // Client command channel: the scanner's commands, answered from the table.
  auto commandsT = Net::CreateAsyncServerTransport(make_fd(pairs[0][1]), poller);
  auto clientSide = std::make_shared<RawServer>();
  auto clientServer = std::make_shared<QXUF::protocol::AsyncServer>();
  clientServer->handlers = clientSide;
  clientServer->transport = commandsT;
  // The server owns its handlers, and the way back is a weak reference that is locked before use,
  // so the two do not keep each other alive.
  clientSide->server = clientServer;
  // Scan-manager command channel: pings.
  auto pingT = Net::CreateAsyncServerTransport(make_fd(pairs[3][1]), poller);
  auto managerSide = std::make_shared<RawServer>();
  auto managerServer = std::make_shared<QXUF::protocol::AsyncServer>();
  managerServer->handlers = managerSide;
  managerServer->transport = pingT;
  managerSide->server = managerServer;
  // The two channels on which the parent sends events.
  auto requestsT = Net::CreateAsyncServerTransport(make_fd(pairs[1][1]), poller);
  auto requests = std::make_shared<QXUF::protocol::AsyncClient>(requestsT);
  auto eventsT = Net::CreateAsyncServerTransport(make_fd(pairs[2][1]), poller);
  auto managerEvents = std::make_shared<QXUF::protocol::AsyncClient>(eventsT);

  out.request_status.assign(s.requests.size(), -1);
  bool stop_sent = false;
  auto send_manager_event = [&](uint64_t id) {
    out.manager_status.push_back(-1);
    // The callback keeps an index and not a reference to the element, because a later event grows
    // the vector and may move its storage.
    const size_t slot = out.manager_status.size() - 1;
    managerEvents->SendIPCEvent(id, Encode(IPC_Void{}),
                                [&out, slot](Error const& e) { out.manager_status[slot] = e.type; });
  };
  auto send_stop = [&] {
    // Both the idle check, which is true on each later pass, and a matching command can ask for
    // the stop; the flag lets one event out.
    if (!stop_sent) send_manager_event(1);
    stop_sent = true;
  };
  clientSide->on_command = [&](uint64_t id, uint64_t uid, ContainerPtr const& body) {
    out.commands.push_back(Describe(id, body));
    // The stop goes out before the answer to this command, while the scanner is still waiting in
    // the middle of its scan.
    if (s.stop_on_command == id) send_stop();
    Answer a = s.answer(id);
    auto srv = clientSide->server.lock();
    // A held command has already been recorded above, so it still shows in the outcome.
    if (!srv || a.kind == Answer::Hold) return;
    if (a.kind == Answer::Status) {
      srv->SendStatusIPCCommand(id, uid, a.status);
      return;
    }
    // The answer repeats the id and uid of the command, which tie it to the call that waits for
    // it.
    srv->SendIPCCommandRes(id, uid, AnswerBody(id, a));
  };
  managerSide->on_command = [&](uint64_t id, uint64_t uid, ContainerPtr const&) {
    ++out.pings;
    IPC_ScanManagerStopped r;
    r.stopped = s.ping_answer;
    if (auto srv = managerSide->server.lock()) srv->SendIPCCommandRes(id, uid, Encode(r));
  };
  // Reading starts only after the handler is set, so no command can arrive without one.
  clientServer->ReadNext();
  if (s.close_manager_commands) {
    ::shutdown(pairs[3][1], SHUT_RDWR);
  } else {
    managerServer->ReadNext();
  }

  size_t sent = 0;
  size_t answered = 0;
  // Stays false until the bases-updated event has been accepted, when a scenario asks for that
  // order.
  bool sending = !s.bases_updated_first;
  // A few requests in flight at a time keeps the protocol queues short.
  auto send_requests = [&] {
    // sent - answered is the number of requests in flight. With 10 requests, 8 go out at once and
    // the ninth follows after the first status.
    for (; sending && sent < s.requests.size() && sent - answered < 8; ++sent) {
      auto const& r = s.requests[sent];
      // The index in the name is what the tests look for, in the commands as well as in the "scan
      // /obj/0" lines.
      const std::string name = "/obj/" + std::to_string(sent);
      std::shared_ptr<cctool::Serialization::Container> body;
      if (r.file) {
        IPC_FileScanObject f;
        f.path = name;
        f.timeout = r.timeout;
        f.event_mask = r.mask;
        body = Encode(f);
      } else {
        IPC_ShmScanObject m;
        m.name = name;
        m.size = 4096;
        m.timeout = r.timeout;
        m.event_mask = r.mask;
        body = Encode(m);
      }
      // Copied because the loop advances sent long before the callback runs.
      const size_t slot = sent;
      // Event 2 is a file request and 1 a memory request. The scan manager's events use the same
      // two numbers for other things, but on another channel.
      requests->SendIPCEvent(r.file ? 2 : 1, body, [&out, &answered, slot](Error const& e) {
        out.request_status[slot] = e.type;
        // A failed request counts as answered too, so the idle checks cannot wait for ever on a
        // closed channel.
        ++answered;
      });
    }
  };
  if (s.bases_updated_first) send_manager_event(2);
  send_requests();

  // A timed event keeps every pass short, so the deadline is checked.
  struct Tick : Net::Events::Callback {
    bool Fn(int, void*) override { return true; }
  };
  if (auto ev = loop->GetEvents().lock()) ev->AddEvent(std::make_shared<Tick>(), 1, nullptr);
  // The child's end ends a pass at once, and so every pass after it.
  auto exit_watch = childwatch::ChildExitWatch::Start(*loop, child);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(s.max_seconds);
  bool closed_events = false;
  int status = 0;
  bool reaped = false;
  while (!reaped) {
    loop->Start(true);
    // Slot 0 is the bases-updated event here, since that scenario sends it before anything else;
    // status 0 means the scanner has taken it.
    if (!sending && !out.manager_status.empty() && out.manager_status[0] == 0) sending = true;
    send_requests();
    const bool all_status = answered == s.requests.size();
    // With no requests at all, 0 == 0 holds on the first pass and the stop goes out at once.
    if (s.stop_when_idle && all_status && sent == s.requests.size()) send_stop();
    if (s.close_client_events && all_status && !closed_events) {
      closed_events = true;
      ::shutdown(pairs[1][1], SHUT_RDWR);
    }
    // Checked without blocking on each pass, so that the loop goes on answering the child while it
    // is alive.
    const pid_t w = ::waitpid(child, &status, WNOHANG);
    if (w == child) reaped = true;
    // SIGKILL cannot be caught, so the blocking waitpid after it returns. The signal then also
    // shows in term_signal, next to timed_out.
    if (!reaped && std::chrono::steady_clock::now() > deadline) {
      out.timed_out = true;
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      reaped = true;
    }
  }
  // Let answers still on the way arrive, bounded.
  for (int i = 0; i < 3; ++i) loop->Start(true);
  if (WIFEXITED(status)) out.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) out.term_signal = WTERMSIG(status);
  // After the child has been reaped its pid is unknown to the system, so signal 0 has to fail with
  // ESRCH.
  out.child_gone = ::kill(child, 0) != 0 && errno == ESRCH;

  std::string text;
  char buf[4096];
  // Reads up to the end of the stream, which comes because the child is gone and the parent closed
  // its write end after the fork.
  for (ssize_t n; (n = ::read(report_pipe[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  ::close(report_pipe[0]);
  // Only text that ends in a newline becomes a line; a last line cut short by a kill is dropped.
  for (size_t p = 0, q; (q = text.find('\n', p)) != std::string::npos; p = q + 1)
    out.report.push_back(text.substr(p, q - p));

  // The handlers and the status callbacks refer to locals of this function, so handlers, clients,
  // transports and loop are taken down while those locals still exist.
  clientSide->on_command = nullptr;
  managerSide->on_command = nullptr;
  requests.reset();
  managerEvents.reset();
  for (auto t : {commandsT, pingT, requestsT, eventsT}) t->Shutdown();
  loop->Shutdown();
  return out;
}

// Checks that hold for every scenario: the child ended by itself, cleanly,
// without leaving a tick, a routed signal or a descriptor behind.
void ExpectCleanEnd(Outcome const& o) {
  EXPECT_FALSE(o.timed_out);
  EXPECT_EQ(o.term_signal, 0);
  // Code 3 would mean an exception that got out of the child's body, and 4 a leak.
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_TRUE(o.child_gone);
  EXPECT_TRUE(o.Reported("tick off default"));
  EXPECT_TRUE(o.Reported("descriptors clean"));
}

// Goes into the trace of each test, so a failed expectation comes with the whole course of the
// run.
std::string Dump(Outcome const& o) {
  std::string all = "commands:";
  for (auto const& c : o.commands)
    all += " " + std::to_string(c.id) + "(" + c.name + "," + std::to_string(c.value) + ")";
  all += "\nreport:";
  for (auto const& l : o.report) all += " [" + l + "]";
  all += "\nrequest status:";
  for (int v : o.request_status) all += " " + std::to_string(v);
  all += "\nmanager status:";
  for (int v : o.manager_status) all += " " + std::to_string(v);
  all += "\npings: " + std::to_string(o.pings);
  return all;
}

using Ids = std::vector<uint64_t>;

TEST(ScannerProcess, StopWhenIdleEndsTheProcessWithoutAStatus) {
  Scenario s;
  s.stop_when_idle = true;
  Outcome o = RunScenario(s);
  SCOPED_TRACE(Dump(o));
  ExpectCleanEnd(o);
  EXPECT_TRUE(o.Reported("returned"));
  ASSERT_EQ(o.manager_status.size(), 1u);
  EXPECT_NE(o.manager_status[0], 0);  // the channel closed instead of a status
}

// The arguments run mask then time-out, while the struct runs file, time-out, mask; File(0, 2) is
// an empty mask with a time-out of 2.
Scenario::Request File(uint64_t mask = 0, int32_t timeout = 0) { return {true, timeout, mask}; }
Scenario::Request Memory(uint64_t mask = 0) { return {false, 0, mask}; }

struct MaskCase {
  uint64_t mask;
  Ids ids;
  const char* threat_return;
};

TEST(ScannerProcess, EveryEventKindReachesTheClientAsItsMaskAllows) {
  // Bit n-1 of the mask lets event n through: 0x81 has bits 0 and 7 set, so events 1 and 8 are
  // sent. The result 9 comes in each row, as it does not depend on the mask. A masked threat or
  // begin event returns 0 without asking the client.
  const std::vector<MaskCase> cases = {
      {0xFF, {1, 2, 3, 4, 5, 6, 7, 8, 9}, "ret threat 2"},
      {0x00, {9}, "ret threat 0"},
      {0x04, {3, 9}, "ret threat 0"},
      {0x81, {1, 8, 9}, "ret threat 2"},
      {0x7E, {2, 3, 4, 5, 6, 7, 9}, "ret threat 0"},
  };
  for (auto const& c : cases) {
    Scenario s;
    s.scripts = {{Op::Threat, Op::Packed, Op::Begin, Op::Processed, Op::NotProcessed, Op::ProcessingError,
                  Op::Disinfected, Op::Deleted, Op::ResProcessed}};
    s.requests = {File(c.mask)};
    s.answer = [](uint64_t id) {
      Answer a;
      // The two action values differ, so an answer that reached the wrong event would be noticed.
      if (id == 1) a.actions = 2;
      if (id == 3) a.actions = 6;
      return a;
    };
    s.stop_when_idle = true;
    Outcome o = RunScenario(s);
    SCOPED_TRACE(Dump(o) + "\nmask " + std::to_string(c.mask));
    ExpectCleanEnd(o);
    EXPECT_EQ(o.Ids(), c.ids);
    EXPECT_TRUE(o.Reported(c.threat_return));
    EXPECT_TRUE(o.Reported((c.mask & 0x4) ? "ret begin 6" : "ret begin 0"));
    ASSERT_EQ(o.request_status, std::vector<int>{0});
    // What Describe gives per id: threat type 3 for 1 and 7, the size 1234 for 3, no value for 8,
    // and the numeric reason or packed type for the others.
    const std::map<uint64_t, int64_t> values = {{1, 3}, {2, 2}, {3, 1234}, {4, 3}, {5, 1},
                                                {6, 2}, {7, 3}, {8, 0},    {9, 3}};
    for (auto const& cmd : o.commands) {
      if (cmd.id > 9) continue;
      EXPECT_EQ(cmd.name, "/obj/0") << cmd.id;
      EXPECT_EQ(cmd.value, values.at(cmd.id)) << cmd.id;
    }
  }
}

TEST(ScannerProcess, EveryResultKindReachesTheClientWhateverTheMask) {
  struct Case {
    Op op;
    uint64_t id;
    int64_t value;
  };
  // 310 is certainty 3, one threat and none cured (3 * 100 + 1 * 10 + 0); 110 is the same summary
  // with certainty 1.
  const std::vector<Case> cases = {
      {Op::ResProcessed, 9, 3}, {Op::ResNotProcessed, 10, 2}, {Op::ResNotProcessedInfected, 11, 310},
      {Op::ResError, 12, 3},    {Op::ResInfected, 13, 110},   {Op::ResDisinfected, 14, 0},
      {Op::ResDeleted, 15, 0},
  };
  Scenario s;
  for (auto const& c : cases) {
    s.scripts.push_back({c.op});
    s.requests.push_back(File(0));
  }
  // Drops the default script, so that script i belongs to request i.
  s.scripts.erase(s.scripts.begin());
  s.stop_when_idle = true;
  Outcome o = RunScenario(s);
  SCOPED_TRACE(Dump(o));
  ExpectCleanEnd(o);
  // An assertion and not an expectation, because the loops below index both lists with the same i.
  ASSERT_EQ(o.Ids().size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(o.Ids()[i], cases[i].id) << i;
  size_t i = 0;
  for (auto const& cmd : o.commands) {
    // The queries are skipped before i moves on, so i stays in step with the table.
    if (cmd.id == 17 || cmd.id == 18) continue;
    EXPECT_EQ(cmd.value, cases[i].value) << cmd.id;
    EXPECT_EQ(cmd.name, "/obj/" + std::to_string(i));
    ++i;
  }
  EXPECT_EQ(o.request_status, std::vector<int>(cases.size(), 0));
}

TEST(ScannerProcess, BusyScannerRefusesOneRequestAndServesTheNext) {
  Scenario s;
  s.scripts = {{Op::NoResult}, {Op::ResProcessed}, {Op::ResProcessed}};
  s.requests = {File(), File(), Memory()};
  s.stop_when_idle = true;
  Outcome o = RunScenario(s);
  SCOPED_TRACE(Dump(o));
  ExpectCleanEnd(o);
  // The scan of /obj/0 ends without a result and leaves the scanner busy. /obj/1 is then refused
  // with result 10 and no scan, and /obj/2 is scanned and gives 9. The second script is therefore
  // used by /obj/2.
  EXPECT_EQ(o.Ids(), (Ids{10, 9}));
  ASSERT_EQ(o.Ids().size(), 2u);
  EXPECT_EQ(o.commands.back().name, "/obj/2");
  EXPECT_TRUE(o.Reported("scan /obj/0"));
  EXPECT_FALSE(o.Reported("scan /obj/1"));
  EXPECT_TRUE(o.Reported("scan /obj/2"));
  EXPECT_EQ(o.request_status, (std::vector<int>{0, 0, 0}));
}

TEST(ScannerProcess, UpdatedBasesRefuseTheNextRequestOfEitherKindAndStop) {
  for (bool file : {true, false}) {
    Scenario s;
    s.bases_updated_first = true;
    s.requests = {file ? File() : Memory(), File()};
    // No stop event is sent: the refusal alone has to end the child.
    Outcome o = RunScenario(s);
    SCOPED_TRACE(Dump(o));
    ExpectCleanEnd(o);
    // One refusal for two requests: the scanner stops at the first and never answers the second.
    EXPECT_EQ(o.Ids(), Ids{16});
    EXPECT_FALSE(o.Reported("scan /obj/0"));
    ASSERT_EQ(o.manager_status.size(), 1u);
    EXPECT_EQ(o.manager_status[0], 0);
    ASSERT_EQ(o.request_status.size(), 2u);
    EXPECT_NE(o.request_status[0], 0);  // the scanner stopped before the status
    EXPECT_NE(o.request_status[1], 0);
    EXPECT_TRUE(o.Reported("returned"));
  }
}

TEST(ScannerProcess, TheFileRequestAfterTheLimitIsRefusedAndOnlyCompletedFileScansCount) {
  // Pins the real limit, while the run below uses 3.
  static_assert(DetachedScanner::kRequestLimit == 10000, "a scanner process retires after 10000 file scans");
  Scenario s;
  s.request_limit = 3;
  // A memory scan and a failed file scan do not count; the fourth counted
  // file request is refused.
  s.scripts = {{Op::ResProcessed}, {Op::ThrowOther}, {Op::ResProcessed}};
  s.requests = {Memory(), File(), File(), File(), File(), File(), File()};
  Outcome o = RunScenario(s);
  SCOPED_TRACE(Dump(o));
  ExpectCleanEnd(o);
  // The memory scan gives 9, the throwing file scan 10, and files 2, 3 and 4 give 9 each and bring
  // the count to 3. File 5 is refused with 16, and file 6 gets no command at all.
  EXPECT_EQ(o.Ids(), (Ids{9, 10, 9, 9, 9, 16}));
  EXPECT_EQ(o.request_status[4], 0);
  EXPECT_NE(o.request_status[5], 0);
  EXPECT_NE(o.request_status[6], 0);
  EXPECT_TRUE(o.Reported("returned"));
}

TEST(ScannerProcess, AStopEventDuringAScanWaitsForItsEnd) {
  Scenario s;
  s.scripts = {{Op::Begin, Op::ResProcessed}};
  // Mask 0x4 lets only the begin event 3 through, the command on which the stop is sent.
  s.requests = {File(0x4)};
  s.stop_on_command = 3;
  Outcome o = RunScenario(s);
  SCOPED_TRACE(Dump(o));
  ExpectCleanEnd(o);
  // The result still comes after the stop event, so the scan was finished and not cut off.
  EXPECT_EQ(o.Ids(), (Ids{3, 9}));
  EXPECT_EQ(o.request_status, std::vector<int>{0});
  ASSERT_EQ(o.manager_status.size(), 1u);
  EXPECT_NE(o.manager_status[0], 0);
  EXPECT_TRUE(o.Reported("returned"));
}

TEST(ScannerProcess, TheClientClosingItsRequestChannelStopsTheScanner) {
  Scenario s;
  s.requests = {File()};
  s.close_client_events = true;
  Outcome o = RunScenario(s);
  SCOPED_TRACE(Dump(o));
  ExpectCleanEnd(o);
  EXPECT_EQ(o.Ids(), Ids{9});
  EXPECT_TRUE(o.Reported("returned"));
}

TEST(ScannerProcess, AnUndecodableAnswerStopsTheScannerMidScan) {
  Scenario s;
  s.scripts = {{Op::Begin, Op::Threat, Op::ResProcessed}};
  s.requests = {File(0xFF)};
  s.answer = [](uint64_t id) {
    Answer a;
    if (id == 3) a.kind = Answer::Garbage;
    return a;
  };
  Outcome o = RunScenario(s);
  SCOPED_TRACE(Dump(o));
  ExpectCleanEnd(o);
  // The threat event is in the mask but is not sent after the bad answer; it returns 0 at once,
  // while the begin event that met the bad answer returns 1.
  EXPECT_EQ(o.Ids(), Ids{3});
  EXPECT_TRUE(o.Reported("ret begin 1"));
  EXPECT_TRUE(o.Reported("ret threat 0"));
  EXPECT_TRUE(o.Reported("cancel 0"));
  EXPECT_NE(o.request_status[0], 0);
}

TEST(ScannerProcess, AClientAnswerAsksToCancelTheScan) {
  Scenario s;
  s.scripts = {{Op::Processed, Op::ResNotProcessed}, {Op::ResProcessed}};
  // Mask 0x8 lets event 4 through, whose answer carries the cancel.
  s.requests = {File(0x8), File(0x8)};
  s.answer = [](uint64_t id) {
    Answer a;
    if (id == 4) a.canceled = 1;
    return a;
  };
  s.stop_when_idle = true;
  Outcome o = RunScenario(s);
  SCOPED_TRACE(Dump(o));
  ExpectCleanEnd(o);
  // The first scan gives event 4 and then the canceled result 10; the second has no event in its
  // script and gives only 9.
  EXPECT_EQ(o.Ids(), (Ids{4, 10, 9}));
  for (auto const& c : o.commands) {
    if (c.id != 10) continue;
    EXPECT_EQ(c.value, ObjectNotProcessedReason::Canceled);
  }
  // One cancel for the answer; the next request starts uncanceled.
  EXPECT_EQ(std::count(o.report.begin(), o.report.end(), std::string("cancel 0")), 2);  // and the stop's
  EXPECT_EQ(o.request_status, (std::vector<int>{0, 0}));
}

TEST(ScannerProcess, TheScanTimeOutCountsTicksAndCancelsByTimeOut) {
  // Created before RunScenario, and so before the fork, and kept until the run is over.
  const scannerharness::ShortTick tick(100);  // the pings, the time-out and the cancel query come in ticks
  Scenario s;
  s.scripts = {{Op::HeartbeatUntilCancel}};
  // The mask is empty, so no event answer can cancel the scan and only the time-out of 2 is left
  // to do it.
  s.requests = {File(0, 2)};
  s.stop_when_idle = true;
  Outcome o = RunScenario(s);
  SCOPED_TRACE(Dump(o));
  ExpectCleanEnd(o);
  ASSERT_EQ(o.Ids(), Ids{10});
  for (auto const& c : o.commands) {
    if (c.id != 10) continue;
    EXPECT_EQ(c.value, ObjectNotProcessedReason::CanceledByTimeout);
  }
  EXPECT_TRUE(o.Reported("cancel 1"));
  EXPECT_EQ(o.request_status, std::vector<int>{0});
}

TEST(ScannerProcess, APingAnsweredStoppingEndsTheScanner) {
  const scannerharness::ShortTick tick(100);  // the pings, the time-out and the cancel query come in ticks
  Scenario s;
  // There is no request and no stop event, so this answer is the only thing that ends the child.
  s.ping_answer = 1;
  Outcome o = RunScenario(s);
  SCOPED_TRACE(Dump(o));
  ExpectCleanEnd(o);
  EXPECT_EQ(o.pings, 1);
  EXPECT_TRUE(o.Reported("returned"));
}

TEST(ScannerProcess, AFailedPingEndsTheScanner) {
  const scannerharness::ShortTick tick(100);  // the pings, the time-out and the cancel query come in ticks
  Scenario s;
  s.close_manager_commands = true;
  Outcome o = RunScenario(s);
  SCOPED_TRACE(Dump(o));
  ExpectCleanEnd(o);
  EXPECT_TRUE(o.Reported("returned"));
}

TEST(ScannerProcess, WhileTheClientDoesNotAnswerTheScanManagerIsStillPingedAndCanStopTheScanner) {
  Scenario s;
  s.scripts = {{Op::Begin, Op::Threat, Op::ResProcessed}};
  s.requests = {File(0xFF)};
  s.answer = [](uint64_t id) {
    Answer a;
    // The begin event is never answered, so the scanner can leave its wait only through the ping
    // answered with 1. No short tick is set, so this has to happen at the normal tick within the
    // deadline.
    if (id == 3) a.kind = Answer::Hold;
    return a;
  };
  s.ping_answer = 1;
  Outcome o = RunScenario(s);
  SCOPED_TRACE(Dump(o));
  ExpectCleanEnd(o);
  EXPECT_EQ(o.Ids(), Ids{3});
  EXPECT_EQ(o.pings, 1);
  EXPECT_TRUE(o.Reported("ret begin 1"));
  EXPECT_TRUE(o.Reported("ret threat 0"));
  EXPECT_NE(o.request_status[0], 0);
  EXPECT_TRUE(o.Reported("returned"));
}

TEST(ScannerProcess, TheCancelQueryLetsTheClientCancelAScanThatSendsNoEvents) {
  Scenario s;
  s.scripts = {{Op::HeartbeatUntilCancel}};
  s.requests = {File(0)};
  s.answer = [](uint64_t id) {
    Answer a;
    // Heartbeats are not sent as commands, which leaves the answer to query 17 as the only way for
    // a cancel to reach the scan.
    if (id == 17) a.canceled = 1;
    return a;
  };
  s.stop_when_idle = true;
  Outcome o = RunScenario(s);
  SCOPED_TRACE(Dump(o));
  ExpectCleanEnd(o);
  const Ids all = o.Ids(true);
  // Shows that the query was really sent; Ids without the argument would hide it.
  EXPECT_NE(std::find(all.begin(), all.end(), 17u), all.end());
  ASSERT_EQ(o.Ids(), Ids{10});
  EXPECT_EQ(o.commands.back().value, ObjectNotProcessedReason::Canceled);
  EXPECT_FALSE(o.Reported("cancel 1"));
  EXPECT_EQ(o.request_status, std::vector<int>{0});
}

TEST(ScannerProcess, AnErrorStatusForAResultStopsTheScanner) {
  Scenario s;
  s.requests = {File(), File()};
  s.answer = [](uint64_t id) {
    Answer a;
    if (id == 9) {
      a.kind = Answer::Status;
      // The result is answered with a status and no record, which the scanner takes as a failure
      // of the client: the second request is not scanned.
      a.status = Error::BadRequest;
    }
    return a;
  };
  Outcome o = RunScenario(s);
  SCOPED_TRACE(Dump(o));
  ExpectCleanEnd(o);
  EXPECT_EQ(o.Ids(), Ids{9});
  EXPECT_FALSE(o.Reported("scan /obj/1"));
  EXPECT_TRUE(o.Reported("returned"));
}

TEST(ScannerProcess, LowPriorityGivesNiceTen) {
  Scenario s;
  s.scripts = {{Op::Heartbeat, Op::ResProcessed}};
  s.requests = {File()};
  s.answer = [](uint64_t id) {
    Answer a;
    if (id == 18) a.priority = ScanPriority::Low;
    return a;
  };
  s.stop_when_idle = true;
  Outcome o = RunScenario(s);
  SCOPED_TRACE(Dump(o));
  ExpectCleanEnd(o);
  // The settings are asked for before any result is sent.
  EXPECT_EQ(o.Ids(true).front(), 18u);
  EXPECT_TRUE(o.Reported("nice 10"));
}

TEST(ScannerProcess, AFailingStartLeavesNoTickNoHandlerAndNoObject) {
  Scenario s;
  s.null_descriptor = true;
  Outcome o = RunScenario(s);
  SCOPED_TRACE(Dump(o));
  ExpectCleanEnd(o);
  // The error is caught inside the child, so its exit code stays 0 and the checks of a clean end
  // apply to a failed start as well.
  EXPECT_TRUE(o.Reported("start failed 123"));
  EXPECT_TRUE(o.commands.empty());
}

}  // namespace
