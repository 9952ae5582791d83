#pragma once
// Unix-domain and IPv4 stream sockets, and IPv4 datagram sockets.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdint>
#include <memory>
#include <string>

#include "libnet/fd_io.h"

namespace Net {

template <int Kind>
struct Net_addr;

// Unix-domain address: a NUL-terminated path in sun_path.
template <>
struct Net_addr<1> {
  sockaddr_un addr{};
  Net_addr() { addr.sun_family = AF_UNIX; }
  // Fills the address; false (address left empty) when the path with its
  // terminating NUL does not fit in sun_path.
  bool SetPath(const std::string& path);
  // True when sun_path holds a terminated path.
  bool Valid() const;
  std::string Path() const;
};

// IPv4 address; `empty` means no address at all.
template <>
struct Net_addr<2> {
  sockaddr_in addr{};
  bool empty = true;
  Net_addr() { addr.sin_family = AF_INET; }
  // Dotted address and port in host order; false when the text is no address.
  bool Set(const std::string& dotted, uint16_t port);
  uint16_t Port() const { return ntohs(addr.sin_port); }
  std::string Text() const;  // dotted address, " : ", port
};

class LocalSocket;
class NetSocket;

template <class Addr, class Sock>
class SockCommon {
 public:
  explicit SockCommon(Sock* owner) : owner_(owner) {}
  IoStatus Listen(const Addr& address, const std::string& address_text, int backlog);
  IoStatus Accept(std::shared_ptr<Sock> socket);

 private:
  Sock* owner_;
};

template <class Addr, class Sock>
class ConnectCommon {
 public:
  explicit ConnectCommon(Sock* owner) : owner_(owner) {}
  // Blocking connect on a new descriptor.
  IoStatus Connect(const sockaddr* address, socklen_t length);
  // Starts a connect on a new descriptor; Ok when connected or connecting
  // (InProgress tells which), Failed otherwise.
  IoStatus Async_connect(const sockaddr* address, socklen_t length);
  // After the descriptor became writable: true while still connecting;
  // `failed` is set when the connect has failed.
  bool continue_(bool& failed) const;
  bool InProgress() const { return in_progress_; }

 private:
  Sock* owner_;
  bool in_progress_ = false;
};

// What the stream sockets share: they read as a descriptor does and write
// with send (no SIGPIPE), and nothing below them reads or writes otherwise,
// so ReadInto and AsyncWriteParts make these calls without a virtual call.
class StreamSocket : public Fd_IO {
 public:
  using Fd_IO::Read;
  IoStatus Read(char* buffer, unsigned int length, int& count) final { return Fd_IO::Read(buffer, length, count); }
  int read_data(char* buffer, unsigned int length) final { return Fd_IO::read_data(buffer, length); }
  int write_data(const char* data, unsigned int length) final;
  int write_parts(const char* head, unsigned int head_length, const char* body, unsigned int body_length) final {
    return Fd_IO::write_parts(head, head_length, body, body_length);
  }

 protected:
  StreamSocket() { streams_as_socket(); }
  StreamSocket(std::shared_ptr<IHandler> handler, int read_timeout, int write_timeout, int fd, bool blocking)
      : Fd_IO(std::move(handler), read_timeout, write_timeout, fd, blocking) {
    streams_as_socket();
  }
};

class LocalSocket : public StreamSocket {
 public:
  LocalSocket() : common_(this), connect_(this) {}
  LocalSocket(std::shared_ptr<IHandler> handler, int read_timeout, int write_timeout, int fd, bool blocking)
      : StreamSocket(std::move(handler), read_timeout, write_timeout, fd, blocking), common_(this), connect_(this) {}

  virtual IoStatus Accept(std::shared_ptr<LocalSocket> socket);
  virtual IoStatus Listen(const Net_addr<1>& address, int backlog);
  virtual IoStatus SockName(Net_addr<1>& address);
  virtual IoStatus Connect(const Net_addr<1>& address);

 private:
  bool check_path(const Net_addr<1>& address, const char* prefix);
  SockCommon<sockaddr_un, LocalSocket> common_;
  ConnectCommon<sockaddr_un, LocalSocket> connect_;
};

class NetSocket : public StreamSocket {
 public:
  NetSocket() : common_(this), connect_(this) {}
  NetSocket(std::shared_ptr<IHandler> handler, int read_timeout, int write_timeout, int fd, bool blocking)
      : StreamSocket(std::move(handler), read_timeout, write_timeout, fd, blocking), common_(this), connect_(this) {}

  virtual IoStatus Accept(std::shared_ptr<NetSocket> socket);
  virtual IoStatus Listen(const Net_addr<2>& address, int backlog);
  virtual IoStatus SockName(Net_addr<2>& address);
  virtual IoStatus PeerName(Net_addr<2>& address);
  virtual IoStatus Connect(const Net_addr<2>& address);

 private:
  SockCommon<sockaddr_in, NetSocket> common_;
  ConnectCommon<sockaddr_in, NetSocket> connect_;
};

class UdpSocket : public Fd_IO {
 public:
  UdpSocket() = default;
  UdpSocket(std::shared_ptr<IHandler> handler, int read_timeout, int write_timeout, bool blocking)
      : Fd_IO(std::move(handler), read_timeout, write_timeout, -1, blocking) {}

  using Fd_IO::AsyncWrite;
  using Fd_IO::Read;
  int read_data(char* buffer, unsigned int length) override;
  int write_data(const char* data, unsigned int length) override;
  // One datagram holding both ranges.
  int write_parts(const char* head, unsigned int head_length, const char* body, unsigned int body_length) override;
  virtual IoStatus Create();
  virtual IoStatus Bind(const Net_addr<2>& address);
  // One datagram of at most `length` bytes; the sender's address goes to
  // `from`, which must outlive every later plain read of this socket.
  virtual IoStatus Read(MemBuff buffer, int length, Net_addr<2>& from);
  virtual IoStatus AsyncWrite(MemBuff buffer, const Net_addr<2>& to, bool& done);

 private:
  Net_addr<2>* recv_addr_ = nullptr;
  Net_addr<2> send_addr_;
};

}  // namespace Net
