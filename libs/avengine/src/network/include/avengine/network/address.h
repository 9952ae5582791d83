#pragma once
// Socket addresses and the result sinks of the connection layer.

#include <cstdint>
#include <memory>
#include <string>

// The libnet classes that the endpoints of the connection layer name.
namespace Net {
class IPoller;
class Fd_IO;
class LocalSocket;
class NetSocket;
}  // namespace Net

namespace AvEngine {
namespace Network {

class IAsyncTransport;

// Visitor through which an address tells its kind.
class ISockAddrResult {
 public:
  virtual void unix_local(char const* path) = 0;
  virtual void ipv4(char const* host, short port) = 0;
  virtual ~ISockAddrResult() = default;
};

class ISockAddr {
 public:
  // Calls exactly one operation of the visitor, once.
  virtual void Get(ISockAddrResult& visitor) const = 0;
  virtual ~ISockAddr() = default;
};

class UnixLocalAddr : public ISockAddr {
 public:
  explicit UnixLocalAddr(std::string path) : path_(std::move(path)) {}
  void Get(ISockAddrResult& visitor) const override { visitor.unix_local(path_.c_str()); }
  std::string const& Path() const { return path_; }

 private:
  std::string path_;
};

// An IPv4 address given as a dotted-decimal host (no name lookup) and a port
// in host byte order.
class Ipv4Addr : public ISockAddr {
 public:
  Ipv4Addr(std::string host, uint16_t port) : host_(std::move(host)), port_(port) {}
  void Get(ISockAddrResult& visitor) const override { visitor.ipv4(host_.c_str(), static_cast<short>(port_)); }

 private:
  std::string host_;
  uint16_t port_;
};

class IAcceptResult {
 public:
  virtual void ConnectionAccepted(std::shared_ptr<IAsyncTransport> transport) = 0;
  virtual void AcceptFailed() = 0;
  virtual ~IAcceptResult() = default;
};

class IConnectResult {
 public:
  virtual void ConnectionSucceeded(std::shared_ptr<IAsyncTransport> transport) = 0;
  virtual void ConnectionFailed() = 0;
  virtual ~IConnectResult() = default;
};

// A socket path must fit sun_path with its terminating NUL (107 bytes at
// most); a longer one is refused, never cut short.
constexpr std::size_t kMaxSocketPath = 107;
bool FitsSunPath(char const* path);

}  // namespace Network
}  // namespace AvEngine
