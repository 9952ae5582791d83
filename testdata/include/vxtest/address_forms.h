// The spellings of one socket path that a user may type: a bare name, paths
// relative to other working directories, a path with "..", a path through
// a linked directory.  A client must treat them all as the path itself.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace vxtest {

// Changes the working directory for its lifetime (nothing for an empty
// path); the old one comes back at its end.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::string& dir) {
    if (dir.empty()) return;
    char buf[4096];
    if (!::getcwd(buf, sizeof buf)) throw std::runtime_error("getcwd failed");
    saved_ = buf;
    if (::chdir(dir.c_str()) != 0) throw std::runtime_error("cannot change to " + dir);
  }
  ~WorkingDirectory() {
    if (!saved_.empty()) (void)!::chdir(saved_.c_str());
  }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  std::string saved_;
};

struct AddressForm {
  std::string what;
  std::string cwd;    // where it is typed; empty: anywhere
  std::string typed;  // the path as typed there
};

// The directory in which the forms put a socket: `base`/d.  Made by
// AddressForms.
inline std::string FormsDir(const std::string& base) { return base + "/d"; }

// The spellings of `base`/d/`name`, `base` an absolute directory without
// links of the test's own: makes `base`/d, `base`/w (a working directory
// beside it) and `base`/link (a link to `base`/d) when they are missing.
inline std::vector<AddressForm> AddressForms(const std::string& base, const std::string& name) {
  const std::string dir = FormsDir(base), work = base + "/w", link = base + "/link";
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 && ::mkdir(dir.c_str(), 0700) != 0) throw std::runtime_error("mkdir " + dir);
  if (::lstat(work.c_str(), &st) != 0 && ::mkdir(work.c_str(), 0700) != 0) throw std::runtime_error("mkdir " + work);
  if (::lstat(link.c_str(), &st) != 0 && ::symlink(dir.c_str(), link.c_str()) != 0)
    throw std::runtime_error("symlink " + link);
  const std::string last = base.substr(base.find_last_of('/') + 1);
  return {
      {"absolute", "", dir + "/" + name},
      {"a bare name", dir, name},
      {"./d/" + name, base, "./d/" + name},
      {"../d/" + name, work, "../d/" + name},
      {"absolute with ..", "", base + "/../" + last + "/d/" + name},
      {"through a linked directory", "", link + "/" + name},
  };
}

}  // namespace vxtest
