#pragma once
// A network factory that records the socket paths it is asked to connect to
// and then connects through the real factory on the same loop.  A path that
// reaches its socket through an opened directory ("/proc/self/fd/N/NAME") is
// recorded with the directory that N names at the moment of the connect.

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "avengine/network/net_factory.h"

namespace nettest {

class RecordingFactory : public AvEngine::Network::INetFactory {
 public:
  struct Request {
    std::string path;     // as the factory was given it
    std::string reached;  // the socket it names: `path`, or for "/proc/self/fd/N/NAME" the directory N named, "/NAME"
  };

  explicit RecordingFactory(std::weak_ptr<Net::IPoller> loop) : real_(std::move(loop)) {}

  std::shared_ptr<AvEngine::Network::IAcceptor> CreateAcceptor(
      AvEngine::Network::ISockAddr const& address, std::shared_ptr<AvEngine::Network::IAcceptResult> result) override {
    return real_.CreateAcceptor(address, std::move(result));
  }

  std::shared_ptr<AvEngine::Network::IConnector> CreateConnector(
      AvEngine::Network::ISockAddr const& address, std::shared_ptr<AvEngine::Network::IConnectResult> result) override {
    Recorder recorder;
    address.Get(recorder);
    requests.push_back(recorder.request);
    return real_.CreateConnector(address, std::move(result));
  }

  // The sockets named so far, as `reached`.
  std::vector<std::string> Reached() const {
    std::vector<std::string> out;
    for (Request const& r : requests) out.push_back(r.reached);
    return out;
  }

  std::vector<Request> requests;

 private:
  struct Recorder : AvEngine::Network::ISockAddrResult {
    Request request;
    void unix_local(char const* path) override {
      request.path = path;
      request.reached = path;
      std::string const fds = "/proc/self/fd/";
      if (request.path.compare(0, fds.size(), fds) != 0) return;
      std::string::size_type const slash = request.path.find('/', fds.size());
      if (slash == std::string::npos) return;
      char dir[4096];
      ssize_t const n = ::readlink(request.path.substr(0, slash).c_str(), dir, sizeof dir);
      if (n <= 0 || static_cast<std::size_t>(n) >= sizeof dir) return;
      request.reached = std::string(dir, static_cast<std::size_t>(n)) + request.path.substr(slash);
    }
    void ipv4(char const* host, short port) override {
      request.path = request.reached = std::string(host) + ":" + std::to_string(port);
    }
  };

  AvEngine::Network::NetFactory real_;
};

}  // namespace nettest
