#include "avengine/network/socket_dir.h"

#include <stdlib.h>

#include <memory>

#include "avengine/network/double_acceptor.h"

namespace AvEngine {
namespace Network {

std::string ResolvedSocketDir(std::string const& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return {};
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(GetPathPrefix(path).c_str(), nullptr), &::free);
  return resolved ? std::string(resolved.get()) : std::string();
}

bool SocketInDirectory(std::string const& path, std::string const& dir, std::string const& prefix) {
  if (dir.empty() || path.find('\0') != std::string::npos) return false;
  std::string::size_type const slash = path.find_last_of('/');
  std::string const name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return false;
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return false;
  return ResolvedSocketDir(path) == dir;
}

}  // namespace Network
}  // namespace AvEngine
