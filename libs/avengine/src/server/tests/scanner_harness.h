// A scanner process in a forked child, with the parent as its client and its
// scan manager.  The child makes its engine scanner with a function given by
// the caller (in the scan manager's place: after the fork), runs
// DetachedScanner::Start on four socket pairs and reports over a pipe what it
// left behind once Start has returned and the object is gone.  The parent
// answers the scanner's commands through a function, answers pings (at once
// or after a delay), sends scan requests and the scan manager's events, and
// turns its own loop until a condition holds or a limit passes.  A child
// that outlives its limit is killed, so a hang fails instead of blocking.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define VX_HARNESS_LEAK_CHECK() __lsan_do_recoverable_leak_check()
#else
#define VX_HARNESS_LEAK_CHECK() 0
#endif

#include "avengine/errors.h"
#include "avengine/ipc_channels.h"
#include "avengine/server/detached_scanner.h"
#include "avengine/server/detached_scanner_impl.h"
#include "avs_qxava/interfaces.h"
#include "child_exit_watch.h"
#include "due_wake.h"
#include "libnet/fd_io.h"
#include "libnet/manager.h"
#include "libnet/transport.h"

namespace scannerharness {

using AvEngine::Server::DetachedScanner;
using QXUF::protocol::ContainerPtr;
using QXUF::protocol::Error;
using Clock = std::chrono::steady_clock;

// The bound of a wait for what the scanner does at once (a status, a ping of
// a short tick, its end after a stop): it only keeps a failing run from
// hanging, and a busy machine does not reach it.
constexpr std::chrono::milliseconds kPrompt{30000};

// Ids of the commands that a scanner sends to its client.
namespace Cmd {
enum : uint64_t {
  ThreatDetected = 1,
  PackedDetected = 2,
  ObjectProcessBegin = 3,
  ObjectProcessed = 4,
  ObjectNotProcessed = 5,
  ObjectProcessingError = 6,
  ObjectDisinfected = 7,
  ObjectDeleted = 8,
  ResultObjectProcessed = 9,
  ResultObjectNotProcessed = 10,
  ResultObjectNotProcessedInfected = 11,
  ResultObjectError = 12,
  ResultObjectInfected = 13,
  ResultObjectDisinfected = 14,
  ResultObjectDeleted = 15,
  ResultBasesOutdated = 16,
  ScanObjectCanceled = 17,
  GetScanSettings = 18,
};
inline bool IsEvent(uint64_t id) { return id >= ThreatDetected && id <= ObjectDeleted; }
inline bool IsResult(uint64_t id) { return id >= ResultObjectProcessed && id <= ResultBasesOutdated; }
}  // namespace Cmd

// One command as the client received it: the object name and the other
// fields of its record as decimal numbers or texts, comma separated.
struct Command {
  uint64_t id = 0;
  std::string name;
  std::string detail;
};

// The client's answer to one command.
struct Answer {
  bool hold = false;                   // never answer
  std::chrono::milliseconds delay{0};  // answer this much later
  uint16_t canceled = 0;               // commands 1-8 and 17
  uint64_t actions = 0;                // commands 1 and 3
  int32_t priority = 0;                // command 18
};

template <class R>
std::shared_ptr<cctool::Serialization::Container> Encode(R const& record) {
  auto c = AvEngine::detail::NewContainer();
  QXUF::protocol::def_serialize(record, c);
  return c;
}

template <class R>
R Decode(ContainerPtr const& body) {
  R record;
  ContainerPtr in = body;
  QXUF::protocol::def_deserialize(record, in);
  return record;
}

// A raw request server that hands every IPC command to a function and keeps
// the errors that it reports.
struct RawServer : QXUF::protocol::IAsyncServerHandlers {
  std::function<void(uint64_t, uint64_t, ContainerPtr const&)> on_command;
  std::vector<Error> errors;
  std::weak_ptr<QXUF::protocol::AsyncServer> server;
  void OnCommand(unsigned long long, unsigned long long, unsigned long long, unsigned long long, unsigned long long,
                 ContainerPtr const&) override {}
  void OnEvent(unsigned long long, unsigned long long, unsigned long long, unsigned long long, unsigned long long,
               ContainerPtr const&) override {}
  void OnIPCCommand(unsigned long long cmd, unsigned long long uid, ContainerPtr const& body) override {
    if (on_command) on_command(cmd, uid, body);
  }
  void OnIPCEvent(unsigned long long, unsigned long long, ContainerPtr const&) override {}
  void OnError(Error const& e) override { errors.push_back(e); }
};

inline std::string Num(long long v) { return std::to_string(v); }

inline Command Describe(uint64_t id, ContainerPtr const& body) {
  using namespace AvEngine;
  Command c;
  c.id = id;
  try {
    switch (id) {
      case Cmd::ThreatDetected: {
        auto r = Decode<IPC_ThreatDetected>(body);
        c.name = r.object_name;
        c.detail = r.threat_name + "," + Num(r.threat_type) + "," + Num(r.danger_level) + "," + Num(r.certainty);
        break;
      }
      case Cmd::PackedDetected: {
        auto r = Decode<IPC_PackedDetected>(body);
        c.name = r.object_name;
        c.detail = r.packer_name + "," + Num(r.packed_type);
        break;
      }
      case Cmd::ObjectProcessBegin: {
        auto r = Decode<IPC_Object>(body);
        c.name = r.object_name;
        c.detail = Num(static_cast<long long>(r.size));
        break;
      }
      case Cmd::ObjectProcessed:
      case Cmd::ResultObjectProcessed: {
        auto r = Decode<IPC_ObjectProcessed>(body);
        c.name = r.object_name;
        c.detail = Num(r.reason);
        break;
      }
      case Cmd::ObjectNotProcessed:
      case Cmd::ResultObjectNotProcessed: {
        auto r = Decode<IPC_ObjectNotProcessed>(body);
        c.name = r.object_name;
        c.detail = Num(r.reason);
        break;
      }
      case Cmd::ObjectProcessingError:
      case Cmd::ResultObjectError: {
        auto r = Decode<IPC_ObjectProcessingError>(body);
        c.name = r.object_name;
        c.detail = Num(r.reason);
        break;
      }
      case Cmd::ObjectDisinfected: {
        auto r = Decode<IPC_ObjectDisinfected>(body);
        c.name = r.object_name;
        c.detail = r.threat_name + "," + Num(r.threat_type) + "," + Num(r.danger_level);
        break;
      }
      case Cmd::ObjectDeleted:
      case Cmd::ResultObjectDisinfected:
      case Cmd::ResultObjectDeleted:
      case Cmd::ResultBasesOutdated:
        c.name = Decode<IPC_ObjectName>(body).object_name;
        break;
      case Cmd::ResultObjectNotProcessedInfected: {
        auto r = Decode<IPC_ObjectNotProcessedInfected>(body);
        c.name = r.object_name;
        c.detail = Num(r.reason) + "," + Num(r.threat_type) + "," + Num(r.danger_level) + "," + Num(r.certainty) +
                   ",{" + Num(r.summary.threat) + "," + Num(r.summary.cured) + "}";
        break;
      }
      case Cmd::ResultObjectInfected: {
        auto r = Decode<IPC_ObjectInfected>(body);
        c.name = r.object_name;
        c.detail = Num(r.threat_type) + "," + Num(r.danger_level) + "," + Num(r.certainty) + ",{" +
                   Num(r.summary.threat) + "," + Num(r.summary.cured) + "}";
        break;
      }
      default:
        break;
    }
  } catch (...) {
    c.name = "<undecodable>";
  }
  return c;
}

inline std::shared_ptr<cctool::Serialization::Container> AnswerBody(uint64_t id, Answer const& a) {
  using namespace AvEngine;
  if (id == Cmd::ThreatDetected) {
    IPC_ThreatActions r;
    r.canceled.canceled = a.canceled;
    r.actions = a.actions;
    return Encode(r);
  }
  if (id == Cmd::ObjectProcessBegin) {
    IPC_ObjectProcessActions r;
    r.canceled.canceled = a.canceled;
    r.actions = a.actions;
    return Encode(r);
  }
  if (Cmd::IsResult(id)) return Encode(IPC_Void{});
  if (id == Cmd::GetScanSettings) {
    IPC_ScanSettings r;
    r.priority = a.priority;
    return Encode(r);
  }
  IPC_ScanObjectCanceled r;
  r.canceled = a.canceled;
  return Encode(r);
}

inline std::shared_ptr<cctool::Serialization::Container> FileRequest(std::string const& path, uint64_t mask,
                                                                     int32_t timeout, uint32_t maxNesting) {
  AvEngine::IPC_FileScanObject f;
  f.path = path;
  f.timeout = timeout;
  f.event_mask = mask;
  f.max_nesting_level = maxNesting;
  return Encode(f);
}

inline std::shared_ptr<cctool::Serialization::Container> ShmRequest(std::string const& name, int64_t size,
                                                                    uint64_t mask, int32_t timeout,
                                                                    uint32_t maxNesting) {
  AvEngine::IPC_ShmScanObject m;
  m.name = name;
  m.key = 1;
  m.size = size;
  m.timeout = timeout;
  m.event_mask = mask;
  m.max_nesting_level = maxNesting;
  return Encode(m);
}

inline std::shared_ptr<cctool::Serialization::Container> PingAnswer(uint16_t stopping) {
  AvEngine::IPC_ScanManagerStopped r;
  r.stopped = stopping;
  return Encode(r);
}

// The descriptors of this process, as "number target"; those that name
// /proc entries (the listing itself) are left out.
inline std::set<std::string> OpenDescriptors() {
  std::set<std::string> out;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char target[512] = {};
      const std::string path = std::string("/proc/self/fd/") + e->d_name;
      const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
      if (n > 0 && std::string(target, n).rfind("/proc/", 0) != 0)
        out.insert(std::string(e->d_name) + " " + std::string(target, n));
    }
    ::closedir(d);
  }
  return out;
}

// Processes whose parent is this process, from /proc/<pid>/stat.
inline std::vector<pid_t> ChildProcesses() {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      const std::string path = std::string("/proc/") + e->d_name + "/stat";
      FILE* f = std::fopen(path.c_str(), "r");
      if (!f) continue;
      char buf[1024] = {};
      const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
      std::fclose(f);
      // "pid (comm) state ppid ...": the name may hold blanks and brackets,
      // so the fields are counted after its last closing bracket.
      const std::string stat(buf, n);
      const size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      int ppid = 0;
      char state = 0;
      if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == self)
        out.push_back(static_cast<pid_t>(std::atol(e->d_name)));
    }
    ::closedir(d);
  }
  return out;
}

// CPU time (user + system) of a process in clock ticks, or -1.
inline long long CpuTicks(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return -1;
  char buf[1024] = {};
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  const std::string stat(buf, n);
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  // After the name: state(3) ppid pgrp session tty_nr tpgid flags minflt
  // cminflt majflt cmajflt utime(14) stime(15).
  unsigned long long utime = 0, stime = 0;
  if (std::sscanf(stat.c_str() + close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) !=
      2)
    return -1;
  return static_cast<long long>(utime + stime);
}

// While it lives, the scanners forked run their tick every `ms` milliseconds
// instead of every second: every time a scanner keeps is counted in ticks, so
// a test of the tick's ways gives its own times as parts of a tick and passes
// through them at that pace.
class ShortTick {
 public:
  explicit ShortTick(int ms) : ms_(ms) { Impl::ShortenTick(ms); }
  ~ShortTick() { Impl::ShortenTick(Impl::kTickMilliseconds); }
  ShortTick(const ShortTick&) = delete;
  ShortTick& operator=(const ShortTick&) = delete;
  // `ticks` ticks (or parts of one) as a duration.
  std::chrono::milliseconds Ticks(double ticks) const {
    return std::chrono::milliseconds(static_cast<long>(ticks * ms_));
  }

 private:
  using Impl = AvEngine::Server::DetachedScannerImpl;
  int ms_;
};

// How the child ended and what it reported.
struct ChildEnd {
  bool killed = false;  // outlived its limit
  int exit_code = -1;
  int term_signal = 0;
  std::vector<std::string> report;
  bool Reported(std::string const& line) const { return std::find(report.begin(), report.end(), line) != report.end(); }
  // Ended by itself, cleanly, with no tick, routed signal or descriptor left.
  bool Clean() const {
    return !killed && term_signal == 0 && exit_code == 0 && Reported("tick off default") &&
           Reported("descriptors clean");
  }
  std::string Dump() const {
    std::string all = "killed " + std::to_string(killed) + ", exit " + std::to_string(exit_code) + ", signal " +
                      std::to_string(term_signal) + "\nreport:";
    for (auto const& l : report) all += " [" + l + "]";
    return all;
  }
};

class ScannerChild {
 public:
  using MakeScanner = std::function<std::shared_ptr<AvEngine::Server::IScanner>()>;
  // Lines the child adds to its report once Start has returned.
  using Epilogue = std::function<std::vector<std::string>()>;

  // Forks; the child makes its scanner with `make` and serves until stopped.
  explicit ScannerChild(MakeScanner make, int32_t requestLimit = DetachedScanner::kRequestLimit,
                        Epilogue epilogue = nullptr) {
    int pairs[4][2];
    for (auto& p : pairs) {
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p) != 0) p[0] = p[1] = -1;
    }
    int report[2] = {-1, -1};
    if (::pipe2(report, O_CLOEXEC) != 0) report[0] = report[1] = -1;
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      int mine[4];
      for (int i = 0; i < 4; ++i) {
        ::close(pairs[i][1]);
        mine[i] = pairs[i][0];
      }
      ::close(report[0]);
      RunChild(make, requestLimit, epilogue, mine, report[1]);
    }
    for (auto& p : pairs) ::close(p[0]);
    ::close(report[1]);
    report_fd_ = report[0];
    for (int i = 0; i < 4; ++i) fds_[i] = pairs[i][1];
    SetUpParent();
  }

  ~ScannerChild() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    TearDownParent();
    if (report_fd_ >= 0) ::close(report_fd_);
  }
  ScannerChild(const ScannerChild&) = delete;
  ScannerChild& operator=(const ScannerChild&) = delete;

  pid_t pid() const { return pid_; }

  // ---- the client ----
  std::function<Answer(Command const&)> answer = [](Command const&) {
    return Answer{};
  };
  std::vector<Command> commands;

  // Ids of the commands received, without the flag queries (17, 18) unless asked.
  std::vector<uint64_t> Ids(bool withQueries = false) const {
    std::vector<uint64_t> out;
    for (auto const& c : commands)
      if (withQueries || c.id < Cmd::ScanObjectCanceled) out.push_back(c.id);
    return out;
  }
  size_t Results() const {
    return static_cast<size_t>(
        std::count_if(commands.begin(), commands.end(), [](Command const& c) { return Cmd::IsResult(c.id); }));
  }

  // Sends a scan request; the returned number names it in Status.
  size_t ScanFile(std::string const& path, uint64_t mask, int32_t timeout = 0, uint32_t maxNesting = 8) {
    return SendRequest(2, FileRequest(path, mask, timeout, maxNesting));
  }
  size_t ScanShm(std::string const& name, int64_t size, uint64_t mask, int32_t timeout = 0, uint32_t maxNesting = 8) {
    return SendRequest(1, ShmRequest(name, size, mask, timeout, maxNesting));
  }
  // -1 while none has come, else the protocol status of the request.
  int Status(size_t request) const { return request < status_.size() ? status_[request] : -1; }

  // ---- the scan manager ----
  uint16_t ping_answer = 0;
  std::chrono::milliseconds ping_delay{0};
  int pings = 0;
  size_t SendStop() { return SendManagerEvent(1); }
  size_t SendBasesUpdated() { return SendManagerEvent(2); }
  int ManagerStatus(size_t event) const { return event < manager_status_.size() ? manager_status_[event] : -1; }

  // Turns the parent's loop until `done` holds, the child has ended or the
  // limit has passed; true when `done` holds.
  bool RunUntil(std::function<bool()> const& done, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() > deadline || ChildEnded()) return done();
      loop_->Start(true);
      AnswerDue();
      WakeForDue();
    }
    return true;
  }
  bool AllAnswered() const {
    return std::none_of(status_.begin(), status_.end(), [](int s) { return s == -1; });
  }

  // Waits for the child to end (killing it after the limit) and collects its
  // report; the parent's loop keeps serving meanwhile.
  ChildEnd Finish(std::chrono::milliseconds limit) {
    ChildEnd end;
    const auto deadline = Clock::now() + limit;
    while (!ChildEnded()) {
      if (Clock::now() > deadline) {
        end.killed = true;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &wait_status_, 0);
        reaped_ = true;
        break;
      }
      loop_->Start(true);
      AnswerDue();
      WakeForDue();
    }
    // One more pass takes in what the child wrote before it ended.
    loop_->Start(true);
    if (WIFEXITED(wait_status_)) end.exit_code = WEXITSTATUS(wait_status_);
    if (WIFSIGNALED(wait_status_)) end.term_signal = WTERMSIG(wait_status_);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(report_fd_, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    for (size_t p = 0, q; (q = text.find('\n', p)) != std::string::npos; p = q + 1)
      end.report.push_back(text.substr(p, q - p));
    return end;
  }

  std::string Dump() const {
    std::string all = "commands:";
    for (auto const& c : commands) all += " " + std::to_string(c.id) + "(" + c.name + "|" + c.detail + ")";
    all += "\nrequest status:";
    for (int v : status_) all += " " + std::to_string(v);
    all += "\nmanager status:";
    for (int v : manager_status_) all += " " + std::to_string(v);
    all += "\npings: " + std::to_string(pings);
    return all;
  }

 private:
  struct Tick : Net::Events::Callback {
    bool Fn(int, void*) override { return true; }
  };
  // An answer held back until its time.
  struct Due {
    uint64_t id;
    uint64_t uid;
    Clock::time_point due;
    std::shared_ptr<cctool::Serialization::Container> body;
  };

  [[noreturn]] static void RunChild(MakeScanner const& make, int32_t requestLimit, Epilogue const& epilogue, int fds[4],
                                    int reportFd) {
    auto line = [reportFd](std::string const& s) {
      const std::string l = s + "\n";
      const ssize_t r = ::write(reportFd, l.data(), l.size());
      (void)r;
    };
    int code = 0;
    {
      const auto before = OpenDescriptors();
      try {
        std::shared_ptr<AvEngine::Server::IScanner> scanner = make();
        std::vector<std::shared_ptr<Net::Fd_IO>> io;
        for (int i = 0; i < 4; ++i) io.push_back(std::make_shared<Net::Fd_IO>(nullptr, -1, -1, fds[i], false));
        {
          DetachedScanner process(scanner, requestLimit);
          try {
            process.Start(io[0], io[1], io[2], io[3]);
            line("returned");
          } catch (AvEngine::Error const& e) {
            line("start failed " + std::to_string(e.Line()));
          }
          if (epilogue)
            for (auto const& l : epilogue()) line(l);
        }
        io.clear();
        scanner.reset();
        line("nice " + std::to_string(::getpriority(PRIO_PROCESS, 0)));
        // The scanner's tick is the ITIMER_REAL timer with SIGALRM: both are
        // read back, so a tick left armed or routed shows in the report
        // without waiting for it to fire.
        itimerval timer{};
        ::getitimer(ITIMER_REAL, &timer);
        struct sigaction alrm {};
        ::sigaction(SIGALRM, nullptr, &alrm);
        line(std::string("tick ") + (timer.it_value.tv_sec || timer.it_value.tv_usec ? "armed" : "off") +
             (alrm.sa_handler == SIG_DFL ? " default" : " routed"));
        std::set<std::string> left;
        for (auto const& d : OpenDescriptors())
          if (!before.count(d)) left.insert(d);
        line(left.empty() ? "descriptors clean" : "descriptors left " + *left.begin());
      } catch (std::exception const& e) {
        line(std::string("exception ") + e.what());
        code = 3;
      } catch (...) {
        line("exception");
        code = 3;
      }
    }
    if (VX_HARNESS_LEAK_CHECK()) code = 4;
    ::_exit(code);
  }

  void SetUpParent() {
    loop_ = std::make_shared<Net::Manager>();
    std::weak_ptr<Net::IPoller> poller = loop_;
    auto fd = [](int f) {
      return std::make_shared<Net::Fd_IO>(nullptr, -1, -1, f, false);
    };
    // Client command channel: the scanner's commands, answered by `answer`.
    commandsT_ = Net::CreateAsyncServerTransport(fd(fds_[0]), poller);
    client_ = std::make_shared<RawServer>();
    clientServer_ = std::make_shared<QXUF::protocol::AsyncServer>();
    clientServer_->handlers = client_;
    clientServer_->transport = commandsT_;
    client_->server = clientServer_;
    client_->on_command = [this](uint64_t id, uint64_t uid, ContainerPtr const& body) {
      commands.push_back(Describe(id, body));
      const Answer a = answer(commands.back());
      if (a.hold) return;
      due_answers_.push_back({id, uid, Clock::now() + a.delay, AnswerBody(id, a)});
      AnswerDue();
      WakeForDue();
    };
    // Scan-manager command channel: pings.
    pingT_ = Net::CreateAsyncServerTransport(fd(fds_[3]), poller);
    manager_ = std::make_shared<RawServer>();
    managerServer_ = std::make_shared<QXUF::protocol::AsyncServer>();
    managerServer_->handlers = manager_;
    managerServer_->transport = pingT_;
    manager_->server = managerServer_;
    manager_->on_command = [this](uint64_t id, uint64_t uid, ContainerPtr const&) {
      ++pings;
      due_pings_.push_back({id, uid, Clock::now() + ping_delay, PingAnswer(ping_answer)});
      AnswerDue();
      WakeForDue();
    };
    // The two channels on which the parent sends events.
    requestsT_ = Net::CreateAsyncServerTransport(fd(fds_[1]), poller);
    requests_ = std::make_shared<QXUF::protocol::AsyncClient>(requestsT_);
    eventsT_ = Net::CreateAsyncServerTransport(fd(fds_[2]), poller);
    managerEvents_ = std::make_shared<QXUF::protocol::AsyncClient>(eventsT_);
    clientServer_->ReadNext();
    managerServer_->ReadNext();
    // A timed event keeps every pass short, so limits are checked; the
    // child's end ends a pass at once.
    if (auto ev = loop_->GetEvents().lock()) ev->AddEvent(std::make_shared<Tick>(), 1, nullptr);
    exit_watch_ = childwatch::ChildExitWatch::Start(*loop_, pid_);
    due_wake_ = duewake::DueWake::Start(*loop_);
  }

  void TearDownParent() {
    client_->on_command = nullptr;
    manager_->on_command = nullptr;
    requests_.reset();
    managerEvents_.reset();
    for (auto t : {commandsT_, pingT_, requestsT_, eventsT_}) t->Shutdown();
    loop_->Shutdown();
  }

  // Sends the held-back answers whose time has come, in order.
  void AnswerDue() {
    for (auto* queue : {&due_answers_, &due_pings_}) {
      auto& server = queue == &due_pings_ ? manager_->server : client_->server;
      while (!queue->empty() && queue->front().due <= Clock::now()) {
        const Due d = queue->front();
        queue->pop_front();
        if (auto srv = server.lock()) srv->SendIPCCommandRes(d.id, d.uid, d.body);
      }
    }
  }
  // Has the loop's turn end when the earliest answer still held falls due.
  void WakeForDue() {
    bool any = false;
    Clock::time_point first{};
    for (auto* queue : {&due_answers_, &due_pings_}) {
      if (queue->empty()) continue;
      if (!any || queue->front().due < first) first = queue->front().due;
      any = true;
    }
    if (!due_wake_) return;
    if (any) {
      due_wake_->At(first);
    } else {
      due_wake_->Clear();
    }
  }

  size_t SendRequest(uint64_t event, std::shared_ptr<cctool::Serialization::Container> const& body) {
    const size_t slot = status_.size();
    status_.push_back(-1);
    requests_->SendIPCEvent(event, body, [this, slot](Error const& e) { status_[slot] = e.type; });
    return slot;
  }

  size_t SendManagerEvent(uint64_t event) {
    const size_t slot = manager_status_.size();
    manager_status_.push_back(-1);
    managerEvents_->SendIPCEvent(event, Encode(AvEngine::IPC_Void{}),
                                 [this, slot](Error const& e) { manager_status_[slot] = e.type; });
    return slot;
  }

  bool ChildEnded() {
    if (reaped_) return true;
    if (::waitpid(pid_, &wait_status_, WNOHANG) == pid_) reaped_ = true;
    return reaped_;
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  int wait_status_ = 0;
  int report_fd_ = -1;
  int fds_[4] = {-1, -1, -1, -1};
  std::shared_ptr<Net::Manager> loop_;
  std::shared_ptr<childwatch::ChildExitWatch> exit_watch_;
  std::shared_ptr<duewake::DueWake> due_wake_;
  std::shared_ptr<CommonFiles::Transport::IAsyncTransport> commandsT_, pingT_, requestsT_, eventsT_;
  std::shared_ptr<RawServer> client_, manager_;
  std::shared_ptr<QXUF::protocol::AsyncServer> clientServer_, managerServer_;
  std::shared_ptr<QXUF::protocol::AsyncClient> requests_, managerEvents_;
  std::deque<Due> due_answers_;
  std::deque<Due> due_pings_;
  std::vector<int> status_;
  std::vector<int> manager_status_;
};

}  // namespace scannerharness
