/*
 * Plays the far side of the two-channel connection: a scanner that follows a script and a scan
 * manager that answers from a fixed configuration. For each client an acceptor delivers two
 * sockets; the peer makes its own calls on the first and serves the client's requests on the
 * second. A scan request asks the script for its steps, and each step is sent only when the one
 * before has been answered, with the answers logged in a list that all connections of the scanner
 * share. Nothing moves unless the loop runs, either through RunUntil on the test's thread or
 * through PeerThread on its own.
 */
#include "scripted_peer.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "cctool/serialization/stldt_container_impl.h"
#include "libnet/events.h"
#include "libnet/fd_io.h"
#include "libnet/transport.h"

namespace clienttest {

using QXUF::protocol::Error;

// Gives two connected ends on one loop. SIGPIPE is ignored for the whole process, because writing
// to an end whose partner has closed would otherwise kill the test instead of returning an error.
std::pair<TransportPtr, TransportPtr> TransportPair(std::shared_ptr<Net::Manager> const& loop) {
  ::signal(SIGPIPE, SIG_IGN);
  int fds[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
  auto a = Net::CreateAsyncServerTransport(std::make_shared<Net::Fd_IO>(nullptr, -1, -1, fds[0], false), loop);
  auto b = Net::CreateAsyncServerTransport(std::make_shared<Net::Fd_IO>(nullptr, -1, -1, fds[1], false), loop);
  return {a, b};
}

namespace {
// Does no work. It is registered so that the loop has something due even when no socket is active.
class Tick : public Net::Events::Callback {
 public:
  bool Fn(int, void*) override { return true; }
};
}  // namespace

// The condition is checked before each pass and once more at the end, so it must bear repeated
// calls. If it is true at the start no pass is made; if it is never true exactly the given number
// is made.
bool RunUntil(Net::Manager& loop, std::function<bool()> const& done, int passes) {
  std::shared_ptr<Net::Events> events = loop.GetEvents().lock();
  // If the loop has no events object, -1 marks that there is nothing to remove later.
  int const id = events ? events->AddEvent(std::make_shared<Tick>(), 1, nullptr) : -1;
  for (int i = 0; i < passes && !done(); ++i) loop.Start(true);
  // Without this each call would leave another timer on the same loop.
  if (events && id >= 0) events->RemoveEvent(id);
  return done();
}

// Only the name and the counts vary, so tests can compare the rest exactly. The virus count is
// half the records, rounded down: 7 records give 3.
AvEngine::IPC_BasesInfo SampleInfo(std::string const& name, int records) {
  AvEngine::IPC_BasesInfo info;
  info.name = name;
  info.virus_count = records / 2;
  info.record_count = records;
  info.latest_update.year = 2026;
  info.latest_update.day = 14;
  info.latest_update.month = 12;
  info.latest_update.hour = 20;
  info.latest_update.minute = 30;
  info.latest_update.second = 5;
  info.latest_update.reserved = 0;
  return info;
}

namespace {
void SetTrue(bool* b) { *b = true; }
// Peers made one after the other in one directory listen on paths of their own.
int NextId() {
  // Lives as long as the process, so a number is not given out again: the first manager listens on
  // "manager1", the next on "manager2".
  static int id = 0;
  return ++id;
}
}  // namespace

// ---- scanner ------------------------------------------------------------------------------

struct ScriptedScanner::Conn : AvEngine::IIPC_Server_ScannerAsyncHandlers, std::enable_shared_from_this<Conn> {
  // The peer calls the client over t1, through client and commands; t2 carries the client's
  // requests to the dispatcher.
  TransportPtr t1, t2;
  std::shared_ptr<QXUF::protocol::AsyncClient> client;
  std::unique_ptr<AvEngine::IPC_Client_ScannerIPCCommandsAsync> commands;
  std::shared_ptr<AvEngine::IPC_Server_Scanner<QXUF::protocol::AsyncServer>> dispatcher;
  Script script;
  // Shared with the ScriptedScanner, so scans of all its connections stand in one list and stay
  // readable after a connection has ended.
  std::shared_ptr<std::vector<ScanSeen>> scans;

  void CommandStop(std::function<void()> const& stop) override { stop(); }
  // Errors on the serving side are not recorded. Failures of the peer's own calls are, by onError
  // in Next.
  void OnError(Error const&) override {}

  void IPCEventScanShm(AvEngine::IPC_ShmScanObject const& r) override {
    ScanSeen s;
    s.event = 1;
    s.name = r.name;
    s.key = r.key;
    s.size = r.size;
    s.flags = r.scan_flags;
    s.timeout = r.timeout;
    s.mask = r.event_mask;
    s.heuristic = r.heuristic_level;
    s.nesting = r.max_nesting_level;
    Begin(s);
  }
  // The path goes into the same name field as the memory object's name. Key and size are left as
  // they are, since a file request has neither.
  void IPCEventScanFile(AvEngine::IPC_FileScanObject const& r) override {
    ScanSeen s;
    s.event = 2;
    s.name = r.path;
    s.flags = r.scan_flags;
    s.timeout = r.timeout;
    s.mask = r.event_mask;
    s.heuristic = r.heuristic_level;
    s.nesting = r.max_nesting_level;
    Begin(s);
  }

  // The scan is recorded before its first step, so its index is valid when answers come. An index
  // is passed on rather than a reference because the list may move its elements when it grows. The
  // steps are shared because the answer callbacks outlive this call.
  void Begin(ScanSeen const& s) {
    scans->push_back(s);
    auto steps = std::make_shared<std::vector<Step>>(script(s));
    Next(scans->size() - 1, steps, 0);
  }

  // The way from one step to the next. With the steps 3 and 17, the answer to 3 is logged as
  // "3:0:0" at i = 0, and Next then sends 17 at i = 1.
  void Answered(std::size_t scan, std::string const& text, std::shared_ptr<std::vector<Step>> const& steps,
                std::size_t i) {
    if (scan < scans->size()) (*scans)[scan].answers.push_back(text);
    Next(scan, steps, i + 1);
  }

  // Sends one step and returns; its answer callback continues the script. Running past the last
  // step marks the scan finished, while step 0 returns without that mark and leaves the client
  // waiting.
  void Next(std::size_t scan, std::shared_ptr<std::vector<Step>> steps, std::size_t i) {
    if (i >= steps->size()) {
      if (scan < scans->size()) (*scans)[scan].finished = true;
      return;
    }
    Step const step = (*steps)[i];
    if (step.command == 0) return;
    std::string const name = (*scans)[scan].name;
    // The callbacks hold only a weak pointer, so that a call still waiting for its answer does not
    // keep the connection alive. An answer that comes after its end is ignored.
    std::weak_ptr<Conn> weak = shared_from_this();
    std::string const id = std::to_string(step.command);
    // Logs the failure but does not call Next: the script halts here and the scan is never marked
    // finished.
    auto onError = [weak, scan, id](Error const& e) {
      if (auto self = weak.lock()) {
        if (scan < self->scans->size()) self->scans->at(scan).answers.push_back(id + ":error" + std::to_string(e.type));
      }
    };
    // The answer to most events and to question 17 is the cancel flag alone: "17:1" when canceled,
    // "17:0" when not.
    auto flag = [weak, scan, steps, i, id](AvEngine::IPC_ScanObjectCanceled const& c) {
      if (auto self = weak.lock()) self->Answered(scan, id + ":" + std::to_string(c.canceled), steps, i);
    };
    auto done = [weak, scan, steps, i, id](AvEngine::IPC_Void const&) {
      if (auto self = weak.lock()) self->Answered(scan, id + ":done", steps, i);
    };
    // The answers to commands 1 and 3 carry the flag and the actions.
    auto actions = [weak, scan, steps, i, id](auto const& a) {
      if (auto self = weak.lock())
        self->Answered(scan, id + ":" + std::to_string(a.canceled.canceled) + ":" + std::to_string(a.actions), steps,
                       i);
    };
    // A record naming the scanned object; `reasoned` adds the step's reason.
    auto named = [&name](auto record) {
      record.object_name = name;
      return record;
    };
    // These record builders run before Next returns, so they may capture by reference. The answer
    // callbacks above run later and copy what they need.
    auto reasoned = [&named, &step](auto record) {
      record = named(record);
      record.reason = step.reason;
      return record;
    };
    // The threat of every detection-carrying record.
    auto threat = [&named](auto record) {
      // The fixed 3 and 2 are what tests see in a line such as "infected eicar 3 2 1 10".
      record = named(record);
      record.threat_type = 3;
      record.danger_level = 2;
      return record;
    };
    auto& c = *commands;
    // Numbers 1 to 8 are events, 9 to 16 are results, and 17 and 18 ask the client something.
    // Events answer with the cancel flag, results only with an acknowledgement.
    switch (step.command) {
      case 1: {
        auto r = threat(AvEngine::IPC_ThreatDetected());
        r.threat_name = "EICAR-Test-File";
        r.certainty = 1;
        c.EventThreatDetected(r, actions, onError);
        return;
      }
      case 2: {
        auto r = named(AvEngine::IPC_PackedDetected());
        r.packer_name = "UPX";
        r.packed_type = 1;
        c.EventPackedDetected(r, flag, onError);
        return;
      }
      case 3: {
        auto r = named(AvEngine::IPC_Object());
        r.size = 68;
        c.EventObjectProcessBegin(r, actions, onError);
        return;
      }
      // The step's reason is sent by commands 4, 5, 6, 9, 10, 11 and 12; for the others it has no
      // effect.
      case 4:
        c.EventObjectProcessed(reasoned(AvEngine::IPC_ObjectProcessed()), flag, onError);
        return;
      case 5:
        c.EventObjectNotProcessed(reasoned(AvEngine::IPC_ObjectNotProcessed()), flag, onError);
        return;
      case 6:
        c.EventObjectProcessingError(reasoned(AvEngine::IPC_ObjectProcessingError()), flag, onError);
        return;
      case 7: {
        auto r = threat(AvEngine::IPC_ObjectDisinfected());
        r.threat_name = "EICAR-Test-File";
        c.EventObjectDisinfected(r, flag, onError);
        return;
      }
      case 8:
        c.EventObjectDeleted(named(AvEngine::IPC_ObjectName()), flag, onError);
        return;
      // From here on the answer is empty and is logged as "9:done" and so on. A result does not
      // end the script by itself: further steps would still be sent.
      case 9:
        c.ResultObjectProcessed(reasoned(AvEngine::IPC_ObjectProcessed()), done, onError);
        return;
      case 10:
        c.ResultObjectNotProcessed(reasoned(AvEngine::IPC_ObjectNotProcessed()), done, onError);
        return;
      case 11: {
        // Both helpers fill in the object name; the inner one adds the reason, the outer one the
        // threat type and danger level.
        auto r = threat(reasoned(AvEngine::IPC_ObjectNotProcessedInfected()));
        r.certainty = 1;
        r.summary = AvEngine::IPC_ActionsSummary(1, 0);
        c.ResultObjectNotProcessedInfected(r, done, onError);
        return;
      }
      case 12:
        c.ResultObjectError(reasoned(AvEngine::IPC_ObjectProcessingError()), done, onError);
        return;
      case 13: {
        auto r = threat(AvEngine::IPC_ObjectInfected());
        r.certainty = 1;
        r.summary = AvEngine::IPC_ActionsSummary(1, 0);
        c.ResultObjectInfected(r, done, onError);
        return;
      }
      case 14:
        c.ResultObjectDisinfected(named(AvEngine::IPC_ObjectName()), done, onError);
        return;
      case 15:
        c.ResultObjectDeleted(named(AvEngine::IPC_ObjectName()), done, onError);
        return;
      // Ends the script on this connection. When the client scans the object again, that request
      // arrives as a new scan with its own entry and its own call of the script.
      case 16:
        c.ResultBasesOutdated(named(AvEngine::IPC_ObjectName()), done, onError);
        return;
      case 17: {
        AvEngine::IPC_Void r;
        c.ScanObjectCanceled(r, flag, onError);
        return;
      }
      case 18: {
        AvEngine::IPC_Void r;
        // Needs a callback of its own because the answer carries settings, not a flag. A priority
        // of 3 is logged as "18:3".
        c.GetScanSettings(
            r,
            [weak, scan, steps, i](AvEngine::IPC_ScanSettings const& s) {
              if (auto self = weak.lock()) self->Answered(scan, "18:" + std::to_string(s.priority), steps, i);
            },
            onError);
        return;
      }
      // Nothing is sent for an unknown number, so no answer comes and the scan stays open, as with
      // step 0.
      default:
        return;
    }
  }

  // Stops serving first, then gives up the calling side, and shuts both transports last. Every
  // member is checked or merely reset, so a second call does nothing; this matters because the
  // destructor drops connections that a test may already have dropped.
  void Drop() {
    if (dispatcher) {
      if (auto server = dispatcher->server.lock()) server->Shutdown();
      // The dispatcher was started with this object as its handlers. Clearing that cuts the tie
      // even if something else still holds the dispatcher.
      dispatcher->handlers.reset();
    }
    dispatcher.reset();
    commands.reset();
    client.reset();
    if (t1) t1->Shutdown();
    if (t2) t2->Shutdown();
    t1.reset();
    t2.reset();
  }
};

ScriptedScanner::ScriptedScanner(std::shared_ptr<Net::Manager> loop, std::string path, Script script)
    : loop_(std::move(loop)),
      path_(std::move(path)),
      script_(std::move(script)),
      scans_(std::make_shared<std::vector<ScanSeen>>()) {
  // The callback runs from the loop each time a client has both its channels connected. It uses
  // this object directly, so the acceptor must not outlive it.
  acceptor_ = std::make_shared<AvEngine::Network::DoubleAcceptor>(
      path_, loop_, SetTrue,
      [this](std::shared_ptr<Net::Fd_IO> a, std::shared_ptr<Net::Fd_IO> b) {
        auto conn = std::make_shared<Conn>();
        conn->t1 = Net::CreateAsyncServerTransport(a, loop_);
        conn->t2 = Net::CreateAsyncServerTransport(b, loop_);
        conn->client = std::make_shared<QXUF::protocol::AsyncClient>(conn->t1);
        conn->commands = std::make_unique<AvEngine::IPC_Client_ScannerIPCCommandsAsync>(conn->client);
        conn->script = script_;
        conn->scans = scans_;
        conn->dispatcher = AvEngine::IPC_Server_Scanner<QXUF::protocol::AsyncServer>::Start(conn->t2, conn);
        // This list is what keeps a connection alive, since the callbacks hold weak pointers.
        // Ended connections stay in it, so its size is the number ever made.
        connections_.push_back(conn);
      },
      [] {});
  acceptor_->Start();
}

ScriptedScanner::~ScriptedScanner() {
  // The acceptor goes first: its callback uses this object and could otherwise add a connection
  // while the others are being dropped.
  acceptor_.reset();
  DropAll();
}

void ScriptedScanner::DropAll() {
  for (auto& c : connections_) c->Drop();
}

// ---- scan manager ----------------------------------------------------------------------------

struct ScriptedManager::Conn : AvEngine::IIPC_Server_ManagerAsyncHandlers {
  TransportPtr t1, t2;
  std::shared_ptr<QXUF::protocol::AsyncClient> events;
  std::shared_ptr<AvEngine::IPC_Server_Manager<QXUF::protocol::AsyncServer>> dispatcher;
  // A copy made when the client connects, one for each connection.
  ManagerConfig config;
  std::shared_ptr<std::vector<std::string>> log;
  // Answers kept back when answerCommands is off, so that the client's request stays pending. Drop
  // discards them unsent.
  std::vector<std::function<void()>> held;

  void CommandStop(std::function<void()> const& stop) override { stop(); }
  void OnError(Error const&) override { log->push_back("error"); }
  void IPCCommandReloadBases(AvEngine::IPC_BasesPath const& path,
                             std::function<void(AvEngine::IPC_BasesReloadResult)> const& answer) override {
    // Logged before the choice between answering and holding, so a test can see that the request
    // came even when it gets no answer.
    log->push_back("reload " + path.path);
    AvEngine::IPC_BasesReloadResult r;
    r.loaded = static_cast<unsigned short>(config.reloadFlag);
    r.reason = config.reloadReason;
    r.bases_info = config.reloaded;
    if (config.answerCommands) {
      answer(r);
    } else {
      // The result is copied into the closure because r ends with this call.
      held.push_back([answer, r] { answer(r); });
    }
  }
  void IPCCommandGetBasesInfo(AvEngine::IPC_Void const&,
                              std::function<void(AvEngine::IPC_BasesInfo)> const& answer) override {
    log->push_back("info");
    if (config.answerCommands) {
      answer(config.info);
    } else {
      auto info = config.info;
      held.push_back([answer, info] { answer(info); });
    }
  }
  void Drop() {
    // The kept answers are released before the server that their requests came through is shut
    // down.
    held.clear();
    if (dispatcher) {
      if (auto server = dispatcher->server.lock()) server->Shutdown();
    }
    dispatcher.reset();
    events.reset();
    if (t1) t1->Shutdown();
    if (t2) t2->Shutdown();
    t1.reset();
    t2.reset();
  }
};

// With no address configured the scanner is announced as "da0scanner" in the same directory. The
// address is read from config before config is moved into config_, so config_ must stay declared
// after scannerAddress_: members are initialised in the order of their declaration.
ScriptedManager::ScriptedManager(std::shared_ptr<Net::Manager> loop, std::string dir, ManagerConfig config)
    : loop_(std::move(loop)),
      path_(dir + "/manager" + std::to_string(NextId())),
      scannerAddress_(config.scannerAddress.empty() ? dir + "/da0scanner" : config.scannerAddress),
      config_(std::move(config)),
      log_(std::make_shared<std::vector<std::string>>()) {
  acceptor_ = std::make_shared<AvEngine::Network::DoubleAcceptor>(
      path_, loop_, SetTrue,
      [this](std::shared_ptr<Net::Fd_IO> a, std::shared_ptr<Net::Fd_IO> b) {
        auto conn = std::make_shared<Conn>();
        conn->t1 = Net::CreateAsyncServerTransport(a, loop_);
        conn->t2 = Net::CreateAsyncServerTransport(b, loop_);
        conn->config = config_;
        conn->log = log_;
        conn->events = std::make_shared<QXUF::protocol::AsyncClient>(conn->t1);
        conn->dispatcher = AvEngine::IPC_Server_Manager<QXUF::protocol::AsyncServer>::Start(conn->t2, conn);
        // Sent as soon as the client connects, without being asked for. It tells the client where
        // the scanner listens and which bases are loaded.
        if (config_.sendInit) {
          AvEngine::IPC_InitManagerInfo init;
          init.scanner_path = scannerAddress_;
          init.bases_info = config_.info;
          auto body = cctool::Serialization::StlDTree::CreateContainer();
          QXUF::protocol::def_serialize(init, body);
          // The callback copies the shared log, so a status that comes late can still be written
          // without touching this object.
          auto log = log_;
          conn->events->SendIPCEvent(
              1, body, [log](Error const& e) { log->push_back("init status " + std::to_string(e.type)); });
        }
        connections_.push_back(conn);
      },
      [] {});
  acceptor_->Start();
}

ScriptedManager::~ScriptedManager() {
  // The same order as for the scanner: no new connection may come in while the existing ones are
  // dropped.
  acceptor_.reset();
  DropAll();
}

void ScriptedManager::DropAll() {
  for (auto& c : connections_) c->Drop();
}

}  // namespace clienttest

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace clienttest {

struct PeerThread::State {
  // Written by the owner's thread and read by the peer's thread between loop passes, hence atomic.
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::condition_variable ready_cv;
  // Guarded by the mutex, and checked on every wake-up because a condition variable may wake
  // without a signal.
  bool ready = false;
  std::thread thread;
};

// Returns only when setup has finished, so whatever setup stored through its captures can be read
// afterwards. Setup must not throw: an exception that leaves a thread function ends the process.
PeerThread::PeerThread(Setup setup) : state_(std::make_shared<State>()) {
  auto state = state_;
  // The thread holds its own pointer to the state, so the flags it reads exist as long as it runs.
  state->thread = std::thread([state, setup] {
    auto loop = std::make_shared<Net::Manager>();
    // Loop and peers are created, used and destroyed on this one thread, so they need no locking
    // among themselves.
    std::shared_ptr<void> peers = setup(loop);
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->ready = true;
    }
    state->ready_cv.notify_all();
    std::shared_ptr<Net::Events> events = loop->GetEvents().lock();
    // Keeps the loop turning when no client is active, so that the stop flag is looked at again.
    if (events) events->AddEvent(std::make_shared<Tick>(), 1, nullptr);
    while (!state->stop.load()) loop->Start(true);
    // The peers are released while their loop still exists, because closing their connections uses
    // it.
    peers.reset();
  });
  std::unique_lock<std::mutex> lock(state->mutex);
  // If the thread was quicker and ready is already true, this returns at once, so a signal sent
  // before the wait is not lost.
  state->ready_cv.wait(lock, [&] { return state->ready; });
}

void PeerThread::Stop() {
  // After the first join the thread is no longer joinable, so an explicit Stop followed by the
  // destructor joins only once.
  if (!state_->thread.joinable()) return;
  state_->stop = true;
  state_->thread.join();
}

// Destroying a std::thread that is still joinable ends the process, so the join has to happen here
// at the latest.
PeerThread::~PeerThread() { Stop(); }

}  // namespace clienttest
