#pragma once
// Where a server may point its clients.  The socket paths that a server
// announces (the helper sockets of a handshake, the scanner address) are
// followed only when they lie directly in the directory of the address the
// client was given.  The two directories are compared resolved: relative
// paths taken from the working directory, ".", ".." and symbolic links
// followed, so that an address typed as "s.sock", "./d/s.sock" or through
// a linked directory matches the absolute paths its server announces.
//
// What the client then connects to is what it checked: the resolved
// directory and the announced name, never the announced spelling, whose
// links may point elsewhere by the time of the connect.

#include <string>

namespace AvEngine {
namespace Network {

// The directory of the socket path `path` (its part before the last
// component, "." for a bare name), resolved to an absolute path without
// symbolic links; empty when it cannot be resolved (it does not exist, or
// the path holds a NUL byte).  A client resolves it once, as it connects.
std::string ResolvedSocketDir(std::string const& path);

// Whether the announced path `path` names an entry directly in `dir`, a
// directory as ResolvedSocketDir gives it (empty: nothing is accepted), and
// that entry's name starts with `prefix` and is longer than it (any name
// when `prefix` is empty).  A name that is empty, "." or "..", and a path
// with a NUL byte, are refused.
bool SocketInDirectory(std::string const& path, std::string const& dir, std::string const& prefix = {});

// The path a client connects to for an announced `path` that
// SocketInDirectory accepts: `dir` and the announced name joined; empty when
// the path is refused.  It may be longer than a socket address holds
// (SocketConnectPath then reaches it).
std::string SocketPathInDirectory(std::string const& path, std::string const& dir, std::string const& prefix = {});

// A socket path made fit for one connect.  A path that fits a socket address
// (kMaxSocketPath) is used as it stands.  A longer one is reached through
// its directory, opened once here: "/proc/self/fd/N/NAME", valid while this
// object lives.  Where even that does not fit, or the directory cannot be
// opened, there is no path and Cause() says why, with the lengths.
class SocketConnectPath {
 public:
  explicit SocketConnectPath(std::string const& path);
  ~SocketConnectPath();
  SocketConnectPath(SocketConnectPath const&) = delete;
  SocketConnectPath& operator=(SocketConnectPath const&) = delete;

  bool Usable() const { return !path_.empty(); }
  std::string const& Path() const { return path_; }    // empty when not usable
  std::string const& Cause() const { return cause_; }  // empty when usable

 private:
  int dir_ = -1;
  std::string path_;
  std::string cause_;
};

}  // namespace Network
}  // namespace AvEngine
