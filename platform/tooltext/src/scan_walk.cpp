#include "vxtools/scan_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "common_files/ipc/signal_cleanup.h"

namespace vxtools {

namespace SignalCleanup = CommonFiles::Ipc::SignalCleanup;

namespace {

std::string Cause(int err) { return std::strerror(err); }

std::string Join(std::string const& dir, std::string const& name) {
  return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

ScanTarget Failure(std::string path, std::string why) {
  ScanTarget t;
  t.path = std::move(path);
  t.failure = std::move(why);
  return t;
}

// A regular file as a target once it opens for reading (without blocking:
// a special file that takes the place of the file between the walk's look
// and this open is refused, not waited for).
ScanTarget File(std::string path) {
  int const fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Failure(std::move(path), "cannot open file: " + Cause(errno));
  struct stat st {};
  int const got = ::fstat(fd, &st);
  int const err = errno;
  ::close(fd);
  if (got != 0) return Failure(std::move(path), "cannot open file: " + Cause(err));
  if (!S_ISREG(st.st_mode)) return Failure(std::move(path), "not a regular file");
  ScanTarget t;
  t.path = std::move(path);
  t.size = static_cast<uint64_t>(st.st_size);
  return t;
}

// One directory of the walk: its entries in name order, the next one to
// look at, and how its listing failed (reported once the entries that were
// listed have been walked).
struct Frame {
  std::string dir;
  std::vector<std::string> names;
  std::size_t next = 0;
  std::string failure;
};

// Lists `dir` into a new frame on `stack`, or reports that it cannot.  The
// directory is closed again before anything below it is opened.
void Enter(std::string const& dir, std::vector<Frame>& stack, std::vector<ScanTarget>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    out.push_back(Failure(dir, "cannot open directory: " + Cause(errno)));
    return;
  }
  Frame f;
  f.dir = dir;
  for (;;) {
    errno = 0;
    dirent const* e = ::readdir(d);
    if (!e) {
      if (errno != 0) f.failure = "cannot read directory: " + Cause(errno);
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    f.names.emplace_back(e->d_name);
  }
  ::closedir(d);
  std::sort(f.names.begin(), f.names.end());
  stack.push_back(std::move(f));
}

void Walk(std::string const& root, std::vector<ScanTarget>& out) {
  std::vector<Frame> stack;
  Enter(root, stack, out);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.names.size()) {
      if (!top.failure.empty()) out.push_back(Failure(top.dir, top.failure));
      stack.pop_back();
      continue;
    }
    std::string const path = Join(top.dir, top.names[top.next++]);
    // `top` is not used past this point: Enter may move the stack.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      out.push_back(Failure(path, Cause(errno)));  // gone since the listing
    } else if (S_ISDIR(st.st_mode)) {
      Enter(path, stack, out);
    } else if (S_ISREG(st.st_mode)) {
      out.push_back(File(path));
    }
    // Symbolic links and special files inside a directory are not followed.
  }
}

}  // namespace

std::vector<ScanTarget> WalkPaths(std::vector<std::string> const& paths, bool recursive) {
  std::vector<ScanTarget> out;
  for (std::string const& p : paths) {
    if (p == "-") {
      ScanTarget t;
      t.path = kStandardInputName;
      t.standardInput = true;
      out.push_back(std::move(t));
      continue;
    }
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) {
      out.push_back(Failure(p, Cause(errno)));
    } else if (S_ISDIR(st.st_mode)) {
      if (recursive) {
        Walk(p, out);
      } else {
        out.push_back(Failure(p, "is a directory (use -r)"));
      }
    } else if (S_ISREG(st.st_mode)) {
      out.push_back(File(p));
    } else {
      out.push_back(Failure(p, "not a regular file"));
    }
  }
  return out;
}

std::string HandedPath(std::string const& path) {
  if (path.empty() || path[0] == '/') return path;
  std::vector<char> buf(4096);
  while (!::getcwd(buf.data(), buf.size())) {
    // A working directory deeper than this is left to the relative path.
    if (errno != ERANGE || buf.size() >= (1u << 20)) return path;
    buf.resize(buf.size() * 2);
  }
  return Join(buf.data(), path);
}

std::vector<std::string> ReportedNames(std::string const& handed) {
  std::vector<std::string> names{handed};
  // The engine binding hands a path longer than this to the engine by its
  // last name, from within the path's directory.
  constexpr std::size_t kLongestPassedWhole = 4095;
  if (handed.size() > kLongestPassedWhole) {
    std::size_t const end = handed.find_last_not_of('/');
    if (end != std::string::npos) {
      std::size_t const slash = handed.rfind('/', end);
      std::string const name = handed.substr(slash == std::string::npos ? 0 : slash + 1, end - slash);
      names.push_back("./" + name);
      names.push_back(name);
    }
  }
  return names;
}

std::string TempDirectory() {
  char const* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

bool CopyStream(int in, int out, uint64_t& copied, std::string& error, char const* from, char const* to) {
  auto cannot = [&error](char const* what, char const* name) {
    std::string const cause = Cause(errno);
    error = std::string("cannot ") + what + (name ? std::string(" ") + name : std::string()) + ": " + cause;
  };
  std::vector<char> buf(64 * 1024);
  for (;;) {
    ssize_t const n = ::read(in, buf.data(), buf.size());
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      cannot("read", from);
      return false;
    }
    for (ssize_t done = 0; done < n;) {
      ssize_t const w = ::write(out, buf.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        cannot("write", to);
        return false;
      }
      done += w;
      copied += static_cast<uint64_t>(w);
    }
  }
}

namespace {
// What the lines about the copy of standard input call its two ends.
constexpr char kStandardInput[] = "standard input";
constexpr char kCopyOfStandardInput[] = "the copy of standard input";
}  // namespace

SpooledInput::SpooledInput() {
  std::string tmpl = Join(TempDirectory(), "vxscan-stdin-XXXXXX");
  int fd = -1;
  {
    // Published before any signal can end the command: the file goes with
    // the command on every way out.
    SignalCleanup::HeldSignals held;
    fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) {
      error_ = "cannot make a temporary file in " + TempDirectory() + ": " + Cause(errno);
      return;
    }
    slot_ = SignalCleanup::Publish(tmpl.c_str(), SignalCleanup::Kind::kFile);
  }
  path_ = tmpl;
  if (slot_ < 0) {
    error_ = "cannot make a temporary file in " + TempDirectory() + ": the command is ending";
  } else {
    CopyStream(STDIN_FILENO, fd, size_, error_, kStandardInput, kCopyOfStandardInput);
  }
  if (::close(fd) != 0 && error_.empty()) error_ = std::string("cannot write ") + kCopyOfStandardInput + ": " + Cause(errno);
}

SpooledInput::~SpooledInput() {
  if (slot_ >= 0) {
    SignalCleanup::Remove(slot_);
  } else if (!path_.empty()) {
    ::unlink(path_.c_str());
  }
}

}  // namespace vxtools
