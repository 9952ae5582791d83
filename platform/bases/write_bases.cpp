// Writing a bases directory.  Every file of an update is first written whole
// beside its final name and synced; only then are they all renamed into
// place, the list file last, so that an update that fails leaves the bases
// that were there as they were, and a reader meanwhile finds every file
// either old or new, never cut short.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common_files/ipc/signal_cleanup.h"
#include "vxbases/bases.h"

namespace vxbases {
namespace {

namespace SignalCleanup = CommonFiles::Ipc::SignalCleanup;

// How much of a base's own name the name of its temporary file takes:
// ".NAME.XXXXXX" stays below the 255 bytes of a file name.
constexpr size_t kTempStem = 200;
// How many random names are tried before the directory counts as full.
constexpr int kTempTries = 100;

// Creates a new file beside `target` under a name that no one can foresee:
// ".NAME.XXXXXX" with six random letters and digits, made exclusively (a
// name that is taken, also by a file or a link that someone planted, is
// never opened; another is tried), with the permission bits of any new
// file (0666 less the umask).  The descriptor with *name set, or -1 with
// errno set.
int CreateBeside(const std::string& target, std::string* name) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr size_t kBase = sizeof kDigits - 1;
  const size_t slash = target.rfind('/');
  const size_t stem_at = slash == std::string::npos ? 0 : slash + 1;
  const std::string prefix = target.substr(0, stem_at) + "." + target.substr(stem_at, kTempStem) + ".";
  for (int tries = 0; tries < kTempTries; ++tries) {
    unsigned char random[6];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      if (errno == EINTR) continue;
      return -1;
    }
    std::string candidate = prefix;
    for (const unsigned char r : random) candidate += kDigits[r % kBase];
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      *name = std::move(candidate);
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

// Writes `size` bytes to `fd` whole and has them synced: 0, or the errno of
// the call that failed.
int WriteSynced(int fd, const void* data, size_t size) {
  const char* at = static_cast<const char*>(data);
  for (size_t left = size; left > 0;) {
    const ssize_t n = ::write(fd, at, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    at += n;
    left -= static_cast<size_t>(n);
  }
  return ::fsync(fd) == 0 ? 0 : errno;
}

// The files of one update of a bases directory and the directories made for
// them.  Stage() writes a file to a new temporary file beside its final
// name; Commit() renames every staged file into place in the order staged.
// Until then a failure (the object destroyed without Commit(), or SIGINT,
// SIGTERM or SIGHUP where the tool installed the signal cleanup) removes the
// temporary files and the directories made, newest first, and nothing
// else: a file of a final name, or a directory that was there, is never
// removed.
class StagedBases {
 public:
  StagedBases() = default;
  StagedBases(const StagedBases&) = delete;
  StagedBases& operator=(const StagedBases&) = delete;
  ~StagedBases() {
    for (auto s = staged_.rbegin(); s != staged_.rend(); ++s) Drop(*s);
    if (committed_) return;
    for (auto d = dirs_.rbegin(); d != dirs_.rend(); ++d) ::rmdir(d->c_str());
  }

  // Makes `dir` and the directories above it that are missing.
  void Directories(const std::filesystem::path& dir) {
    if (dir.empty()) throw FileError("cannot create ", dir.string(), std::strerror(ENOENT));
    std::filesystem::path at;
    for (const auto& part : dir) {
      if (part.empty()) continue;
      at /= part;
      if (::mkdir(at.c_str(), 0777) == 0) {
        dirs_.push_back(at.string());
        continue;
      }
      const int error = errno;
      struct stat st {};
      if (error != EEXIST) throw FileError("cannot create ", at.string(), std::strerror(error));
      if (::stat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw FileError("cannot create ", at.string(), std::strerror(ENOTDIR));
    }
  }

  // Writes `size` bytes as the new content of `target`.  A regular file at
  // the target lends the new one its permission bits; a symbolic link there
  // is replaced by the new file, and what it names is left alone.  A
  // directory, a FIFO or a device there is refused before anything is
  // written (FileError "cannot write TARGET: CAUSE").
  void Stage(const std::string& target, const void* data, size_t size) {
    struct stat st {};
    bool keep_mode = false;
    if (::lstat(target.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) throw FileError("cannot write ", target, std::strerror(EISDIR));
      if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) throw FileError("cannot write ", target, "not a regular file");
      keep_mode = S_ISREG(st.st_mode);
    } else if (errno != ENOENT) {
      throw FileError("cannot write ", target, std::strerror(errno));
    }
    staged_.push_back(Staged{target, {}, -1});
    Staged& s = staged_.back();
    int fd = -1;
    {
      // Published before a signal can end the tool: the file goes with it
      // on every way out but SIGKILL.  One that cannot be published (every
      // slot taken) is removed on the other ways out alone.
      SignalCleanup::HeldSignals held;
      fd = CreateBeside(target, &s.temp);
      if (fd < 0) throw FileError("cannot write ", target, std::strerror(errno));
      s.slot = SignalCleanup::Publish(s.temp.c_str(), SignalCleanup::Kind::kFile);
    }
    int error = (keep_mode && ::fchmod(fd, st.st_mode & 0777) != 0) ? errno : 0;
    if (error == 0) error = WriteSynced(fd, data, size);
    // A file system may report a failed write only here (NFS, a quota).
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) throw FileError("cannot write ", target, std::strerror(error));
  }

  // Renames every staged file into place, in the order staged, and syncs
  // the directories that changed.  A rename that fails (FileError) leaves
  // the files renamed before it in place and removes the rest.  A directory
  // that cannot be synced is "cannot sync DIR: CAUSE", with every file in
  // place.
  void Commit() {
    {
      // No signal ends the tool between two renames.
      SignalCleanup::HeldSignals held;
      for (Staged& s : staged_) {
        if (::rename(s.temp.c_str(), s.target.c_str()) != 0)
          throw FileError("cannot write ", s.target, std::strerror(errno));
        SignalCleanup::Withdraw(s.slot);
        s.temp.clear();
      }
      committed_ = true;
    }
    std::set<std::string> changed;
    for (const Staged& s : staged_) changed.insert(Parent(s.target));
    for (const std::string& d : dirs_) changed.insert(Parent(d));
    for (const std::string& d : changed) {
      const int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      int error = fd < 0 ? errno : 0;
      // EINVAL: a file system that cannot sync a directory.
      if (fd >= 0 && ::fsync(fd) != 0 && errno != EINVAL) error = errno;
      if (fd >= 0) ::close(fd);
      if (error != 0) throw FileError("cannot sync ", d, std::strerror(error));
    }
  }

 private:
  struct Staged {
    std::string target;
    std::string temp;  // empty once renamed or removed
    int slot = -1;     // the temporary file's slot in the signal cleanup
  };

  static std::string Parent(const std::string& path) {
    const std::string parent = std::filesystem::path(path).parent_path().string();
    return parent.empty() ? "." : parent;
  }

  // Removes the temporary file of `s` unless it has gone.
  static void Drop(Staged& s) {
    if (s.temp.empty()) return;
    if (!SignalCleanup::Remove(s.slot)) ::unlink(s.temp.c_str());
    s.temp.clear();
  }

  std::vector<Staged> staged_;
  std::vector<std::string> dirs_;  // made here, oldest first
  bool committed_ = false;
};

// The files that the names of a bases directory reach, told apart by the
// directory each lies in, as the file system finds it, and its last
// component.  Names that CheckNames lets pass still reach one file where a
// directory of DIR is a link ("sub" to "."): "sub/a.avc" is "a.avc", and
// "sub/qbr_x.set" the list file, which, written last, would replace it.
class Places {
 public:
  // Adds the file `path` (`name` in the list); Error when a name added
  // before reaches it too.  A path whose directory is not there reaches no
  // file that another does.
  void Add(const std::string& path, const std::string& name) {
    const std::filesystem::path p(path);
    struct stat st {};
    if (::stat(p.parent_path().c_str(), &st) != 0) return;
    const auto [it, fresh] = seen_.try_emplace(Place{st.st_dev, st.st_ino, p.filename().string()}, name);
    if (!fresh) throw Error("base name \"" + name + "\" reaches the file of \"" + it->second + "\"");
  }

 private:
  struct Place {
    dev_t dev;
    ino_t ino;
    std::string leaf;
    auto operator<=>(const Place&) const = default;
  };
  std::map<Place, std::string> seen_;
};

}  // namespace

void WriteBases(const Description& d, const std::string& dir) {
  namespace fs = std::filesystem;
  CheckNames(d.bases);
  // The readers refuse a longer list file: the bases would not load.
  const std::string list = EncodeList(d);
  if (list.size() > basecensus::kMaxListSize) {
    throw Error("the list file would hold " + std::to_string(list.size()) + " bytes, more than the " +
                std::to_string(basecensus::kMaxListSize >> 20) + " MiB its readers take");
  }
  StagedBases update;
  update.Directories(dir);
  const std::string list_path = (fs::path(dir) / basecensus::kListName).string();
  Places places;
  places.Add(list_path, basecensus::kListName);
  for (const Base& b : d.bases) {
    const fs::path p = fs::path(dir) / b.name;
    if (b.write_file && p.has_parent_path()) update.Directories(p.parent_path());
    places.Add(p.string(), b.name);
    if (!b.write_file) continue;
    const std::vector<uint8_t> bytes = EncodeBase(b);
    update.Stage(p.string(), bytes.data(), bytes.size());
  }
  update.Stage(list_path, list.data(), list.size());
  update.Commit();
}

}  // namespace vxbases
