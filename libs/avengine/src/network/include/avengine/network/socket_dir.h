#pragma once
// Where a server may point its clients.  The socket paths that a server
// announces (the helper sockets of a handshake, the scanner address) are
// followed only when they lie directly in the directory of the address the
// client was given.  The two directories are compared resolved: relative
// paths taken from the working directory, ".", ".." and symbolic links
// followed, so that an address typed as "s.sock", "./d/s.sock" or through
// a linked directory matches the absolute paths its server announces.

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

}  // namespace Network
}  // namespace AvEngine
