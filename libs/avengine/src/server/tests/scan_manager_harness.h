#pragma once
// Test ends of the scan managers' channels, driven over real sockets: a
// client (the two-channel connection to the server's socket, InitManager and
// UpdateBasesInfo served, ReloadBases and GetBasesInfo sent) and a scanner
// client (the two-channel connection to a scanner address, scan requests
// sent, every command of the scanner answered).  Each has its own event loop
// with a one-second wake-up, so every wait is bounded.  Also: a trace sink
// that every process of a test appends to, and /proc helpers.
#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "avengine/ipc_channels.h"
#include "avengine/network/double_connector.h"
#include "avengine/network/net_factory.h"
#include "cctrace/trace.h"
#include "due_wake.h"
#include "libnet/events.h"
#include "libnet/manager.h"

namespace smtest {

using Clock = std::chrono::steady_clock;

// ---- trace file ---------------------------------------------------------------------
// Every process of the test (the server and its scanners are forks) appends
// whole lines "pid text" to one file opened with O_APPEND.  The file is
// opened for each line: a forked server or scanner keeps no descriptor of
// the process it was forked from, so it could not write to one held open.
class FileSink : public cctrace::ITraceSink {
 public:
  explicit FileSink(std::string path) : path_(std::move(path)) {}
  void Write(const cctrace::TraceRecord& r) override {
    std::string line = std::to_string(r.processId) + " " + r.text + "\n";
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ssize_t n = ::write(fd, line.data(), line.size());
    (void)n;
    ::close(fd);
  }
  int GetLevel() override { return 1; }

 private:
  std::string path_;
};

class FileConfigurator : public cctrace::ITraceConfigurator {
 public:
  explicit FileConfigurator(std::string path) : sink_(std::make_shared<FileSink>(std::move(path))) {}
  std::shared_ptr<cctrace::ITraceSink> CreateSubsystemTraceSink(const std::string& s) override {
    return s == "ave_server" ? sink_ : nullptr;
  }

 private:
  std::shared_ptr<FileSink> sink_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline int CountOf(const std::string& haystack, const std::string& needle) {
  int n = 0;
  for (size_t p = haystack.find(needle); p != std::string::npos; p = haystack.find(needle, p + needle.size())) ++n;
  return n;
}

// ---- /proc --------------------------------------------------------------------------
// State letter of a process ('Z' for a zombie), 0 when it does not exist.
inline char ProcState(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t p = stat.rfind(')');
  if (p == std::string::npos || p + 2 >= stat.size()) return 0;
  return stat[p + 2];
}

inline pid_t ParentOf(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t p = stat.rfind(')');
  if (p == std::string::npos) return -1;
  std::istringstream in(stat.substr(p + 2));
  char state;
  pid_t ppid = -1;
  in >> state >> ppid;
  return ppid;
}

inline std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (!end || *end || pid <= 0) continue;
    if (ParentOf(static_cast<pid_t>(pid)) == parent) out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(d);
  return out;
}

inline int OpenFdCount(pid_t pid = 0) {
  std::string dir = pid ? "/proc/" + std::to_string(pid) + "/fd" : "/proc/self/fd";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n - (pid ? 0 : 1);  // less the directory's own descriptor
}

// The descriptors of `pid` and what each refers to ("socket:[123]",
// "pipe:[456]", a path), as /proc/PID/fd shows them.
inline std::map<int, std::string> Descriptors(pid_t pid) {
  std::map<int, std::string> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  const bool self = pid == ::getpid();
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (self && fd == ::dirfd(d)) continue;
    char link[256];
    const ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), link, sizeof link - 1);
    if (n <= 0) continue;
    out[fd] = std::string(link, static_cast<size_t>(n));
  }
  ::closedir(d);
  return out;
}

// Bytes waiting in each pipe that `pid` holds a descriptor of, by descriptor
// (-1 when the pipe could not be looked into).
inline std::map<int, int> PipeBytes(pid_t pid) {
  std::map<int, int> out;
  for (const auto& [fd, link] : Descriptors(pid)) {
    if (link.rfind("pipe:", 0) != 0) continue;
    // A pipe opened through /proc is the same pipe: its count is the pipe's.
    const std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    const int own = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int bytes = -1;
    if (own >= 0) {
      if (::ioctl(own, FIONREAD, &bytes) != 0) bytes = -1;
      ::close(own);
    }
    out[fd] = bytes;
  }
  return out;
}

// The paths of the listening Unix-domain sockets by the socket's name in
// /proc/PID/fd ("socket:[inode]"), from /proc/net/unix.  Connections
// accepted on a socket show its path too; they have no listening flag.
inline std::map<std::string, std::string> ListeningSocketPaths() {
  constexpr unsigned long kListening = 0x10000;  // __SO_ACCEPTCON
  std::map<std::string, std::string> out;
  std::istringstream in(ReadFile("/proc/net/unix"));
  std::string line;
  std::getline(in, line);  // the head line
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string num, refs, protocol, flags, type, state, inode, path;
    if (!(fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> path)) continue;
    if (std::strtoul(flags.c_str(), nullptr, 16) & kListening) out["socket:[" + inode + "]"] = path;
  }
  return out;
}

inline sockaddr_un UnixAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  return addr;
}

inline bool IsSocket(const std::string& path, mode_t* mode = nullptr) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (mode) *mode = st.st_mode & 07777;
  return S_ISSOCK(st.st_mode);
}

inline std::vector<std::string> SocketsIn(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string p = dir + "/" + e->d_name;
    if (IsSocket(p)) out.push_back(p);
  }
  ::closedir(d);
  return out;
}

// The bound of a wait for what a peer does at once (a handshake, an
// answer): it only keeps a failing run from hanging, and a busy machine does
// not reach it.
constexpr double kPrompt = 30;

// Polls `pred` every 20 ms for at most `seconds`.
inline bool WaitFor(const std::function<bool()>& pred, double seconds) {
  const auto until = Clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  while (!pred()) {
    if (Clock::now() > until) return false;
    ::usleep(20 * 1000);
  }
  return true;
}

class WakeUp : public Net::Events::Callback {
 public:
  bool Fn(int, void*) override { return true; }
};

// An event loop that turns at least once a second, and whose turn also ends
// when the time given to Pump is over.
class Loop {
 public:
  Loop() : manager(std::make_shared<Net::Manager>()) {
    if (auto ev = manager->GetEvents().lock()) ev->AddEvent(std::make_shared<WakeUp>(), 1, nullptr);
    wake_ = duewake::DueWake::Start(*manager);
  }
  ~Loop() { manager->Shutdown(); }
  // Turns until `pred` holds or `seconds` have passed.
  bool Pump(const std::function<bool()>& pred, double seconds) {
    const auto until = Clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    wake_->At(until);
    bool holds = true;
    while (!pred()) {
      if (Clock::now() >= until) {
        holds = false;
        break;
      }
      manager->Start(true);
    }
    wake_->Clear();
    return holds;
  }
  std::shared_ptr<Net::Manager> manager;

 private:
  std::shared_ptr<duewake::DueWake> wake_;
};

using TransportPtr = std::shared_ptr<CommonFiles::Transport::IAsyncTransport>;

// Runs the two-channel handshake against `path` on `loop`.
inline bool DoubleConnect(Loop& loop, const std::string& path, TransportPtr& t1, TransportPtr& t2,
                          double seconds = kPrompt) {
  bool done = false, ok = false;
  auto factory = std::make_shared<AvEngine::Network::NetFactory>(std::weak_ptr<Net::IPoller>(loop.manager));
  auto connector = std::make_shared<AvEngine::Network::DoubleConnector>(
      path, factory,
      [&](TransportPtr a, TransportPtr b) {
        t1 = a;
        t2 = b;
        ok = true;
        done = true;
      },
      [&] { done = true; });
  connector->Start();
  loop.Pump([&] { return done; }, seconds);
  return ok;
}

// ---- client of a scan manager -----------------------------------------------------------
struct ManagerEvents : AvEngine::IIPC_Client_ManagerAsyncHandlers {
  void CommandStop(std::function<void()> const& f) override { f(); }
  void IPCEventInitManager(AvEngine::IPC_InitManagerInfo const& r) override { inits.push_back(r); }
  void IPCEventUpdateBasesInfo(AvEngine::IPC_BasesInfo const& r) override { updates.push_back(r); }
  void OnError(QXUF::protocol::Error const& e) override {
    if (e.type != QXUF::protocol::Error::NoError) ++errors;
  }
  std::vector<AvEngine::IPC_InitManagerInfo> inits;
  std::vector<AvEngine::IPC_BasesInfo> updates;
  int errors = 0;
};

class Client {
 public:
  bool Connect(const std::string& path, double seconds = kPrompt) {
    if (!DoubleConnect(loop, path, t1_, t2_, seconds)) return false;
    events = std::make_shared<ManagerEvents>();
    server_ = AvEngine::IPC_Client_Manager<QXUF::protocol::AsyncServer>::Start(t1_, events);
    commands_ = std::make_shared<AvEngine::IPC_Server_Manager<QXUF::protocol::AsyncClient>>(t2_);
    return true;
  }
  // True once InitManager has come; false at once when the channels fail
  // before it (the server refused or closed the connection).
  bool WaitInit(double seconds = kPrompt) {
    loop.Pump([&] { return !events->inits.empty() || events->errors > 0; }, seconds);
    return !events->inits.empty();
  }
  std::string ScannerAddress() const { return events->inits.empty() ? "" : events->inits.front().scanner_path; }
  // Empty when no answer came (an error or the time ran out).
  std::optional<AvEngine::IPC_BasesReloadResult> Reload(const std::string& dir, double seconds = kPrompt) {
    AvEngine::IPC_BasesPath req;
    req.path = dir;
    std::optional<AvEngine::IPC_BasesReloadResult> out;
    bool done = false;
    commands_->commands.ReloadBases(
        req,
        [&](AvEngine::IPC_BasesReloadResult const& r) {
          out = r;
          done = true;
        },
        [&](QXUF::protocol::Error const&) { done = true; });
    loop.Pump([&] { return done; }, seconds);
    return out;
  }
  std::optional<AvEngine::IPC_BasesInfo> GetInfo(double seconds = kPrompt) {
    std::optional<AvEngine::IPC_BasesInfo> out;
    bool done = false;
    commands_->commands.GetBasesInfo(
        AvEngine::IPC_Void(),
        [&](AvEngine::IPC_BasesInfo const& r) {
          out = r;
          done = true;
        },
        [&](QXUF::protocol::Error const&) { done = true; });
    loop.Pump([&] { return done; }, seconds);
    return out;
  }
  // Turns the loop for a while (to let late events in).
  void Idle(double seconds) {
    loop.Pump([] { return false; }, seconds);
  }
  void Disconnect() {
    if (auto s = server_ ? server_->server.lock() : nullptr) s->Shutdown();
    server_.reset();
    commands_.reset();
    if (t1_) t1_->Shutdown();
    if (t2_) t2_->Shutdown();
    t1_.reset();
    t2_.reset();
    loop.Pump([] { return false; }, 0.2);
  }

  Loop loop;
  std::shared_ptr<ManagerEvents> events = std::make_shared<ManagerEvents>();

 private:
  TransportPtr t1_, t2_;
  std::shared_ptr<AvEngine::IPC_Client_Manager<QXUF::protocol::AsyncServer>> server_;
  std::shared_ptr<AvEngine::IPC_Server_Manager<QXUF::protocol::AsyncClient>> commands_;
};

// ---- client of a scanner ---------------------------------------------------------------------
// Result commands of the scanner's channel to the client.
enum ResultId : int {
  kResultProcessed = 9,
  kResultNotProcessed = 10,
  kResultNotProcessedInfected = 11,
  kResultError = 12,
  kResultInfected = 13,
  kResultDisinfected = 14,
  kResultDeleted = 15,
  kResultBasesOutdated = 16,
};

struct ScannerCommands : AvEngine::IIPC_Client_ScannerAsyncHandlers {
  template <class R>
  void Note(int id, R const& r) {
    if (id < kResultProcessed || id > kResultBasesOutdated) return;
    std::string name;
    if constexpr (requires { r.object_name; }) name = r.object_name;
    results.emplace_back(id, name);
  }
#define SMTEST_CMD(id, name, req, res)                                                                      \
  void IPCCommand##name(AvEngine::req const& r, std::function<void(AvEngine::res)> const& reply) override { \
    Note(id, r);                                                                                            \
    reply(AvEngine::res());                                                                                 \
  }
#define SMTEST_NONE(...)
  AVE_CHANNEL_Client_Scanner(SMTEST_CMD, SMTEST_NONE, SMTEST_NONE, SMTEST_NONE)
#undef SMTEST_CMD
#undef SMTEST_NONE
      void CommandStop(std::function<void()> const& f) override {
    f();
  }
  void OnError(QXUF::protocol::Error const& e) override {
    if (e.type != QXUF::protocol::Error::NoError) ++errors;
  }
  std::vector<std::pair<int, std::string>> results;
  int errors = 0;
};

class ScannerClient {
 public:
  bool Connect(const std::string& address, double seconds = kPrompt) {
    if (!DoubleConnect(loop, address, t1_, t2_, seconds)) return false;
    commands = std::make_shared<ScannerCommands>();
    server_ = AvEngine::IPC_Client_Scanner<QXUF::protocol::AsyncServer>::Start(t1_, commands);
    requests_ = std::make_shared<AvEngine::IPC_Server_Scanner<QXUF::protocol::AsyncClient>>(t2_);
    return true;
  }
  // Sends one file scan and waits for its result; 0 when none came.
  int ScanFile(const std::string& path, double seconds = kPrompt) {
    AvEngine::IPC_FileScanObject req;
    req.path = path;
    auto body = AvEngine::detail::NewContainer();
    QXUF::protocol::def_serialize(req, body);
    const size_t before = commands->results.size();
    bool failed = false;
    requests_->client->SendIPCEvent(2, body, [&failed](QXUF::protocol::Error const& e) {
      if (e.type != QXUF::protocol::Error::NoError) failed = true;
    });
    loop.Pump([&] { return commands->results.size() > before || failed || commands->errors > 0; }, seconds);
    return commands->results.size() > before ? commands->results[before].first : 0;
  }
  void Idle(double seconds) {
    loop.Pump([] { return false; }, seconds);
  }
  // Whether the scanner's channels have closed (its process ended).
  bool WaitClosed(double seconds) {
    return loop.Pump([&] { return commands && commands->errors > 0; }, seconds);
  }
  void Disconnect() {
    if (auto s = server_ ? server_->server.lock() : nullptr) s->Shutdown();
    server_.reset();
    requests_.reset();
    if (t1_) t1_->Shutdown();
    if (t2_) t2_->Shutdown();
    t1_.reset();
    t2_.reset();
    loop.Pump([] { return false; }, 0.1);
  }

  Loop loop;
  std::shared_ptr<ScannerCommands> commands = std::make_shared<ScannerCommands>();

 private:
  TransportPtr t1_, t2_;
  std::shared_ptr<AvEngine::IPC_Client_Scanner<QXUF::protocol::AsyncServer>> server_;
  std::shared_ptr<AvEngine::IPC_Server_Scanner<QXUF::protocol::AsyncClient>> requests_;
};

}  // namespace smtest
