#pragma once
// A scripted scan manager and scanner for the client library's tests, built
// from the generated channel endpoints.  Both listen with the real two-channel
// acceptor on socket paths in a private directory, on the loop they are
// given, so the client under test connects to them exactly as to the server.
//
// The scan manager announces "<dir>/da0scanner" in InitManager and answers
// ReloadBases and GetBasesInfo as configured.  The scanner answers every scan
// request by running a script: a list of commands that it sends to the client
// one after the other, each after the previous one's answer.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "avengine/ipc_channels.h"
#include "avengine/network/double_acceptor.h"
#include "libnet/manager.h"
#include "test_support.h"

namespace clienttest {

using TransportPtr = std::shared_ptr<CommonFiles::Transport::IAsyncTransport>;

// The connection layer's private temporary directory and descriptor count.
using nettest::OpenFdCount;
using nettest::TempDir;

// A connected socket pair as two transports on one loop.
std::pair<TransportPtr, TransportPtr> TransportPair(std::shared_ptr<Net::Manager> const& loop);

// Runs single passes until `done` holds or `passes` have run.  A one-second
// tick keeps a pass from blocking for good.
bool RunUntil(Net::Manager& loop, std::function<bool()> const& done, int passes = 20000);

// One command that the scripted scanner sends: ids 1..16 of the scanner's
// command set, 17 the cancel query, 18 the settings query; 0 stops the script
// without a result (the scan hangs).
struct Step {
  int command = 0;
  int reason = 0;  // results 9, 10, 12; the not-processed reason of 11
};

// What a scan request carried, and what the client answered.
struct ScanSeen {
  int event = 0;  // 1 memory object, 2 file
  std::string name;
  uint64_t flags = 0;
  int timeout = 0;
  uint64_t mask = 0;
  int heuristic = 0;
  unsigned nesting = 0;
  long long key = 0;
  long long size = 0;
  std::vector<std::string> answers;  // "<command>:<canceled>[:<actions or priority>]"
  bool finished = false;             // the script has run to its end
};

using Script = std::function<std::vector<Step>(ScanSeen const& scan)>;

class ScriptedScanner {
 public:
  ScriptedScanner(std::shared_ptr<Net::Manager> loop, std::string path, Script script);
  ~ScriptedScanner();

  std::string const& path() const { return path_; }
  int connections() const { return static_cast<int>(connections_.size()); }
  std::vector<ScanSeen>& scans() { return *scans_; }
  // Closes every connection's channels (the scanner process "dies").
  void DropAll();

  struct Conn;

 private:
  std::shared_ptr<Net::Manager> loop_;
  std::string path_;
  Script script_;
  std::shared_ptr<std::vector<ScanSeen>> scans_;
  std::vector<std::shared_ptr<Conn>> connections_;
  std::shared_ptr<AvEngine::Network::DoubleAcceptor> acceptor_;
};

struct ManagerConfig {
  std::string scannerAddress;  // empty: "<dir>/da0scanner"
  bool sendInit = true;
  int reloadFlag = 1;
  int reloadReason = 0;
  bool answerCommands = true;
  AvEngine::IPC_BasesInfo info;      // sent in InitManager and GetBasesInfo
  AvEngine::IPC_BasesInfo reloaded;  // sent in a successful reload's result
};

class ScriptedManager {
 public:
  ScriptedManager(std::shared_ptr<Net::Manager> loop, std::string dir, ManagerConfig config);
  ~ScriptedManager();

  std::string const& path() const { return path_; }
  std::string scannerAddress() const { return scannerAddress_; }
  std::vector<std::string>& log() { return *log_; }
  int connections() const { return static_cast<int>(connections_.size()); }
  void DropAll();

  struct Conn;

 private:
  std::shared_ptr<Net::Manager> loop_;
  std::string path_;
  std::string scannerAddress_;
  ManagerConfig config_;
  std::shared_ptr<std::vector<std::string>> log_;
  std::vector<std::shared_ptr<Conn>> connections_;
  std::shared_ptr<AvEngine::Network::DoubleAcceptor> acceptor_;
};

// Default bases information of the scripted scan manager.
AvEngine::IPC_BasesInfo SampleInfo(std::string const& name, int records);

}  // namespace clienttest

namespace clienttest {

// Scripted peers on a loop of their own, in a thread of their own, for the
// blocking client calls, which run only their own loops.  `setup` runs in the
// thread and makes the peers; they are destroyed in the thread when the
// object is.  Read what the peers recorded only after Stop.
class PeerThread {
 public:
  using Setup = std::function<std::shared_ptr<void>(std::shared_ptr<Net::Manager> const& loop)>;
  explicit PeerThread(Setup setup);
  ~PeerThread();
  void Stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace clienttest
