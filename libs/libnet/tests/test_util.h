#pragma once
// Helpers shared by the I/O library's tests.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "libnet/events.h"
#include "libnet/transport.h"

namespace nettest {

// A fresh temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "libnet_XXXXXX").string();
    char* p = ::mkdtemp(tmpl.data());
    if (p) path_ = p;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A connected Unix-domain stream socket pair; ends closed unless released.
struct SocketPair {
  int a = -1, b = -1;
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
      a = fds[0];
      b = fds[1];
    }
  }
  ~SocketPair() {
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
  }
  int release_a() { return std::exchange(a, -1); }
  int release_b() { return std::exchange(b, -1); }
};

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (::pipe(fds) == 0) {
      r = fds[0];
      w = fds[1];
    }
  }
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  int release_r() { return std::exchange(r, -1); }
};

inline bool write_all(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

inline std::string read_exactly(int fd, size_t n) {
  std::string out;
  out.resize(n);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, out.data() + got, n - got);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

// How often `what` stands in an event log.
inline size_t count(const std::vector<std::string>& log, const std::string& what) {
  size_t n = 0;
  for (const auto& s : log) n += s == what;
  return n;
}

// A timed event or poll hook, whichever it is registered as, that runs
// `nest` (which turns a loop) the first time it is called, between "N:in"
// and "N:out" in the log; AfterPoll logs "N:after".  As a timed event it
// fires once; as a hook it stays.
struct Nesting : Net::Events::Callback, Net::Events::Callback1 {
  Nesting(std::vector<std::string>& log, std::function<void()> nest) : log(log), nest(std::move(nest)) {}
  bool Fn(int, void*) override {
    turn();
    return false;
  }
  bool BeforePoll(int, void*) override {
    turn();
    return true;
  }
  bool AfterPoll(int, void*) override {
    log.push_back("N:after");
    return true;
  }
  std::vector<std::string>& log;
  std::function<void()> nest;
  int calls = 0;

 private:
  void turn() {
    if (++calls != 1) return;
    log.push_back("N:in");
    nest();
    log.push_back("N:out");
  }
};

// Registers `n` with `events`: as a hook, or as a timed event due now.
inline void add_nesting(Net::Events& events, const std::shared_ptr<Nesting>& n, bool as_hook) {
  if (as_hook) events.AddEvent(std::static_pointer_cast<Net::Events::Callback1>(n), nullptr);
  else events.AddEvent(std::static_pointer_cast<Net::Events::Callback>(n), 0, nullptr);
}

// The transport frame of a payload: its 32-bit big-endian length, then it.
inline std::string frame(const std::string& payload) {
  std::string f(4, '\0');
  Net::put_be32(reinterpret_cast<unsigned char*>(f.data()), static_cast<uint32_t>(payload.size()));
  return f + payload;
}

// The socket's send buffer, as the system rounds it: a small one makes a
// large write partial.
inline void set_send_buffer(int fd, int bytes) { ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes); }

inline void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace nettest
