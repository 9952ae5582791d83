/*
 * Checks that a socket path names an entry directly inside a given directory, and finds a form of
 * a path that fits a socket address. The checks resolve the directory part with realpath but treat
 * the last component as text, and they answer with an empty string on refusal. SocketConnectPath
 * reaches a socket with an overlong path through an open descriptor of its directory, so the
 * object must live until the connect is done.
 */
#include "avengine/network/socket_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>

#include "avengine/network/address.h"
#include "avengine/network/double_acceptor.h"

namespace AvEngine {
namespace Network {

std::string ResolvedSocketDir(std::string const& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return {};
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(GetPathPrefix(path).c_str(), nullptr), &::free);
  return resolved ? std::string(resolved.get()) : std::string();
}

// The caller passes dir in resolved form, since it is compared as text: "/tmp/x/" or a symlink to
// the directory does not match.
std::string SocketPathInDirectory(std::string const& path, std::string const& dir, std::string const& prefix) {
  if (dir.empty() || path.find('\0') != std::string::npos) return {};
  std::string::size_type const slash = path.find_last_of('/');
  std::string const name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return {};
  // Something must follow the prefix: with "da1", the name "da1" is refused and "da1x" passes.
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return {};
  if (ResolvedSocketDir(path) != dir) return {};
  return (dir == "/" ? dir : dir + "/") + name;
}

bool SocketInDirectory(std::string const& path, std::string const& dir, std::string const& prefix) {
  return !SocketPathInDirectory(path, dir, prefix).empty();
}

SocketConnectPath::SocketConnectPath(std::string const& path) {
  if (path.find('\0') != std::string::npos) {
    cause_ = "socket path holds a NUL byte";
    return;
  }
  if (FitsSunPath(path.c_str())) {
    path_ = path;
    return;
  }
  std::string const length = "socket path of " + std::to_string(path.size()) + " bytes";
  std::string::size_type const slash = path.find_last_of('/');
  std::string const name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (path.empty() || slash == std::string::npos || name.empty()) {
    cause_ = path.empty() ? std::string("empty socket path") : length + ": no socket name in a directory";
    return;
  }
  std::string const dir = slash == 0 ? std::string("/") : path.substr(0, slash);
  dir_ = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir_ < 0) {
    cause_ = length + ": cannot open its directory: " + ::strerror(errno);
    return;
  }
  // With descriptor 7, a long path ending in "/sock" becomes "/proc/self/fd/7/sock", 20 bytes
  // whatever the directory's length.
  std::string const through = "/proc/self/fd/" + std::to_string(dir_) + "/" + name;
  if (!FitsSunPath(through.c_str())) {
    cause_ = length + ", more than a socket address holds (" + std::to_string(kMaxSocketPath) + "), and its name of " +
             std::to_string(name.size()) + " bytes does not fit one through its directory (" +
             std::to_string(through.size()) + " bytes)";
    return;
  }
  path_ = through;
}

SocketConnectPath::~SocketConnectPath() {
  // From here on a path that goes through the descriptor no longer leads to the directory.
  if (dir_ >= 0) ::close(dir_);
}

}  // namespace Network
}  // namespace AvEngine
