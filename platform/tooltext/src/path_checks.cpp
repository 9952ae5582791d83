#include "vxtools/path_checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "census_core.h"
#include "script.h"
#include "vxtools/printable.h"

namespace vxtools {

char const* BasesLoadText(AvEngine::LoadBasesFailedReason::Type r) {
  using R = AvEngine::LoadBasesFailedReason::Type;
  switch (r) {
    case R::NetworkError:
      return "no answer from the server";
    case R::FileNotFound:
      return "a file of the bases is missing";
    case R::DirectoryNotFound:
      return "no such directory";
    case R::AvBasesNotFound:
      return "no bases in it";
    case R::CorruptedAvBases:
      return "corrupted";
    default:
      return "unknown error";
  }
}

std::string BasesCause(std::string const& dir) {
  std::string const cause = DirectoryCause(dir);
  if (!cause.empty()) return cause;
  std::string const list = basecensus::JoinPath(dir, basecensus::kListName);
  int const fd = ::open(list.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    int const err = errno;
    if (err == ENOENT) return std::string("no list file ") + basecensus::kListName;
    return std::string("list file ") + basecensus::kListName + ": " + std::strerror(err);
  }
  ::close(fd);
  // The engine refuses the folder for a script of its own that it cannot
  // read, with no more than "unknown error" for the client.
  vxengine::script::LoadDirectives directives;
  std::string why;
  if (!vxengine::script::ReadBasesScript(dir, &directives, &why))
    return std::string(vxengine::script::kBasesScriptName) + ": " + printable(why);
  return "";
}

std::string DirectoryCause(std::string const& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return std::strerror(ENOTDIR);
  return "";
}

std::string WritableCause(std::string const& dir) {
  std::string const cause = DirectoryCause(dir);
  if (!cause.empty()) return cause;
  int const fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return "";
  }
  int const err = errno;
  if (err != EOPNOTSUPP && err != EISDIR && err != EINVAL) return std::strerror(err);
  if (::access(dir.c_str(), W_OK | X_OK) != 0) return std::strerror(errno);
  return "";
}

}  // namespace vxtools
