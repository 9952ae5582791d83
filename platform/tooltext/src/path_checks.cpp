#include "vxtools/path_checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "census_core.h"
#include "script.h"
#include "vx/regular_file.h"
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

namespace {

// How many base files that cannot be read the cause names; the others are
// counted.
constexpr std::size_t kNamedBaseFiles = 3;

// Why open_regular_file refused a file, from its errno.
std::string OpenCause(int err) { return err == EINVAL ? "not a regular file" : std::strerror(err); }

}  // namespace

std::string BasesFilesCause(std::string const& dir) {
  std::string const cause = DirectoryCause(dir);
  if (!cause.empty()) return cause;
  std::string const listName = basecensus::kListName;
  std::vector<uint8_t> list;
  vx::FileRead const read =
      vx::read_regular_file(basecensus::JoinPath(dir, listName).c_str(), basecensus::kMaxListSize, list);
  int const err = errno;
  switch (read) {
    case vx::FileRead::kRead:
      break;
    case vx::FileRead::kTooBig:
      return "list file " + listName + ": larger than " + std::to_string(basecensus::kMaxListSize >> 20) + " MiB";
    case vx::FileRead::kCannotOpen:
      if (err == ENOENT) return "no list file " + listName;
      [[fallthrough]];
    case vx::FileRead::kReadFailed:
      return "list file " + listName + ": " + OpenCause(err);
  }
  // The names as the engine's census walks them: it skips a name that
  // leaves the directory, and loads every base file that it can open.
  bool found = false;
  std::size_t unread = 0;
  std::string named;
  auto look = [&](std::string_view name) {
    if (found) return;
    std::string why = "outside the bases directory";
    if (basecensus::IsSafeBaseName(name)) {
      int const fd = vx::open_regular_file(basecensus::JoinPath(dir, name).c_str());
      if (fd >= 0) {
        ::close(fd);
        found = true;
        return;
      }
      why = OpenCause(errno);
    }
    if (unread++ < kNamedBaseFiles) named += (named.empty() ? "" : "; ") + printable(name) + ": " + why;
  };
  basecensus::ForEachListName(std::string_view(reinterpret_cast<char const*>(list.data()), list.size()), look);
  if (found) return "";
  if (unread == 0) return listName + " names no base file";
  if (unread > kNamedBaseFiles) named += "; and " + std::to_string(unread - kNamedBaseFiles) + " more";
  return "the base files that " + listName + " names cannot be read: " + named;
}

std::string BasesCause(std::string const& dir) {
  std::string const cause = BasesFilesCause(dir);
  if (!cause.empty()) return cause;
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
