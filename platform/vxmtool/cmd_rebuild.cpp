// vxmtool rebuild ARCHIVE OUT [--delete NAME]... [--replace NAME=FILE]...:
// builds the change list that the scanning engine would pass and has the
// archive's reader write the changed archive to OUT.
//
// The archive is written to a temporary file beside OUT and renamed over
// OUT only when the rebuild succeeded, so OUT may be ARCHIVE itself and a
// failed rebuild leaves ARCHIVE and an OUT that existed as they were.  An
// OUT that is a symbolic link is written through: the file it names is
// replaced and the link stays.  An OUT that existed keeps its permission
// bits.  SIGINT, SIGTERM and SIGHUP end the rebuild the way they end a
// program, after the temporary file has gone.  A NAME is the name as list
// prints it (escaped), or else the name as stored; it selects every entry of
// that name.  An archive that its reader marks damaged is not rebuilt.  The
// reader keeps what is not the archive's (a ZIP's self-extracting program,
// its comment, bytes behind it).
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "archive.h"
#include "common_files/ipc/signal_cleanup.h"
#include "framework/miniarchiver.h"
#include "vxmtool.h"

namespace {

namespace SignalCleanup = CommonFiles::Ipc::SignalCleanup;

// Symbolic links followed one by one; a loop gives up after as many as the
// kernel follows.
constexpr int kMaxLinks = 40;

// The file that a write to `path` lands in, with every symbolic link on the
// way followed, also one that names no file yet.  False with errno set when
// a link cannot be read or the links loop.
bool link_target(std::string path, std::string* out) {
  for (int hops = 0; hops < kMaxLinks; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      *out = path;
      return true;
    }
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    if (n < 0) return false;
    if (static_cast<size_t>(n) >= sizeof buf) {
      errno = ENAMETOOLONG;
      return false;
    }
    std::string target(buf, static_cast<size_t>(n));
    if (target.empty() || target[0] != '/') {
      const size_t slash = path.rfind('/');
      target = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + target;
    }
    path = std::move(target);
  }
  errno = ELOOP;
  return false;
}

// A new content for a file: a temporary file beside it, renamed over it by
// commit() and removed when it was not, also by the signal cleanup when
// SIGINT, SIGTERM or SIGHUP ends the tool before (only SIGKILL leaves it).
class Replacement {
 public:
  Replacement() = default;
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;
  ~Replacement() {
    if (temp_.empty()) return;
    if (slot_ >= 0) {
      SignalCleanup::Remove(slot_);
    } else {
      ::unlink(temp_.c_str());
    }
  }

  // What create() answers for a target that is neither a regular file nor
  // a directory (a device, a FIFO): the rename would put a regular file in
  // its place.
  static constexpr int kNotRegular = -1;

  // Makes the temporary file with the permission bits of `target` when it
  // exists, else those a new file gets.  0, kNotRegular, or the errno of
  // the failure.
  int create(const std::string& target) {
    mode_t mode;
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return EISDIR;
      if (!S_ISREG(st.st_mode)) return kNotRegular;
      mode = st.st_mode & 07777;
    } else if (errno == ENOENT) {
      const mode_t mask = ::umask(0);
      ::umask(mask);
      mode = 0666 & ~mask;
    } else {
      return errno;
    }
    const size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    std::string name = dir + "." + base + ".XXXXXX";
    int fd = -1;
    {
      // Published before a signal can end the tool: the file goes with it
      // on every way out but SIGKILL.  A name too long to publish is
      // removed on the other ways out alone.
      SignalCleanup::HeldSignals held;
      fd = ::mkostemp(name.data(), O_CLOEXEC);
      if (fd < 0) return errno;
      slot_ = SignalCleanup::Publish(name.c_str(), SignalCleanup::Kind::kFile);
    }
    temp_ = name;
    target_ = target;
    const int e = ::fchmod(fd, mode) == 0 ? 0 : errno;
    ::close(fd);
    return e;
  }
  const std::string& temp() const { return temp_; }
  // Puts the new content in place: 0, or the errno of the rename.
  int commit() {
    // A signal that comes meanwhile finds the name published only while it
    // is still the temporary file's.
    SignalCleanup::HeldSignals held;
    if (::rename(temp_.c_str(), target_.c_str()) != 0) return errno;
    SignalCleanup::Withdraw(slot_);
    slot_ = -1;
    temp_.clear();
    return 0;
  }

 private:
  std::string target_, temp_;
  int slot_ = -1;  // the temporary file's slot in the signal cleanup
};

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The ids of the entries that a NAME selects (entries_named).
std::vector<uint64_t> select(const std::vector<vxmtool::arch::EntryInfo>& entries, const std::string& name) {
  std::vector<std::string> stored;
  for (const auto& e : entries) stored.push_back(e.name);
  std::vector<uint64_t> ids;
  for (size_t at : vxmtool::entries_named(stored, name)) ids.push_back(entries[at].id);
  return ids;
}

// NAME=FILE split at the first '=' after which NAME selects an entry, so
// that a name that holds '=' is found as well; at the first '=' when none
// does.
std::pair<std::string, std::string> split_replacement(const std::vector<vxmtool::arch::EntryInfo>& entries,
                                                      const std::string& arg) {
  size_t eq = arg.find('=');
  for (size_t at = eq; at != std::string::npos; at = arg.find('=', at + 1)) {
    if (!select(entries, arg.substr(0, at)).empty()) {
      eq = at;
      break;
    }
  }
  return {arg.substr(0, eq), arg.substr(eq + 1)};
}

// The rebuild reads every replacement while it writes: none may be the file
// that it replaces.  Prints the refusal.
bool output_is_a_replacement(const std::string& target, const std::string& shown_out,
                             const std::vector<std::pair<std::string, std::string>>& replaces) {
  struct stat out_st {};
  if (::stat(target.c_str(), &out_st) != 0) return false;
  for (const auto& [n, path] : replaces) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && same_file(st, out_st)) {
      vxmtool::print_error(shown_out + ": is " + vxtools::printable(path) + ", the new content of " +
                           vxtools::printable(n) + "; write the archive elsewhere");
      return true;
    }
  }
  return false;
}

// Why the ZIP reader refused the rebuild as unsupported: what it writes has
// no ZIP64 records, so an entry, or the whole archive, must stay below 4 GiB
// (and 65535 entries).  Names the replacement that is too large when one is.
std::string zip64_refusal(const std::vector<std::pair<std::string, std::string>>& replaces) {
  constexpr off_t kMaxZipSize = 0xFFFFFFFF;  // what a ZIP field of 32 bits holds
  for (const auto& [n, path] : replaces) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && st.st_size > kMaxZipSize)
      return "the entry " + vxtools::printable(n) + " would need ZIP64 (" + vxtools::printable(path) +
             " is over 4 GiB), which is not written";
  }
  return "the archive would need ZIP64 (over 4 GiB or 65535 entries), which is not written";
}

// Why the ZIP reader refused the rebuild: the bytes it keeps around the
// archive, which the new file's last 65 557 bytes may hold, hold another end
// record, which a reader could take for the new archive's end.
constexpr const char* kZipEndInKeptBytes =
    "the bytes in front of the archive or behind its end record hold an end record's signature, which a "
    "reader could take for the new archive's end; not rebuilt";

int run_rebuild(vxmtool::Context& ctx, const std::vector<std::string>& args) {
  std::vector<std::string> pos, deletes, replace_args;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--delete" && i + 1 < args.size()) {
      deletes.push_back(args[++i]);
    } else if (args[i] == "--replace" && i + 1 < args.size()) {
      replace_args.push_back(args[++i]);
      if (replace_args.back().find('=') == std::string::npos) {
        vxmtool::print_error("--replace wants NAME=FILE");
        return vxmtool::usage_error(ctx);
      }
    } else {
      pos.push_back(args[i]);
    }
  }
  if (pos.size() != 2) return vxmtool::usage_error(ctx);
  const std::string& archive = pos[0];
  const std::string shown_out = vxtools::printable(pos[1]);
  std::string target;
  if (!link_target(pos[1], &target)) {
    vxmtool::print_error(shown_out + ": " + std::strerror(errno));
    return 1;
  }
  vxk::Kernel& k = ctx.kernel();
  vxmtool::arch::Archives archives;
  if (int s = vxmtool::arch::open_archive(ctx, archive, &archives)) return s;
  const vx::hOBJ file = archives.file, reader = archives.readers.front();
  // A damaged archive is not offered for rewriting: its entries after the
  // damage are unknown, and a rebuild would write the archive without them
  // (or without the other archive of a file that holds two).
  const bool damaged = archives.damaged;
  std::vector<vxmtool::arch::EntryInfo> entries;
  vx::rc_t r = vxmtool::arch::list_entries(reader, &entries);
  if (vx::failed(r)) {
    vxmtool::print_error(vxtools::printable(archive), r);
    k.close(file);
    return 1;
  }
  std::vector<std::pair<std::string, std::string>> replaces;
  for (const auto& v : replace_args) replaces.push_back(split_replacement(entries, v));
  if (output_is_a_replacement(target, shown_out, replaces)) {
    k.close(file);
    return 2;
  }
  if (vxmtool::arch::volume_set(reader, entries)) {
    vxmtool::print_error(vxtools::printable(archive) + ": volume sets cannot be rebuilt");
    k.close(file);
    return 1;
  }
  if (damaged) {
    vxmtool::print_error(vxtools::printable(archive) + ": the archive is damaged; not rebuilt");
    k.close(file);
    return 1;
  }
  vx::hOBJ changes = nullptr;
  r = k.create(k.root(), &changes, vx::IID_CHANGE_LIST, vx::PID_CHANGE_LIST, true);
  if (vx::failed(r)) {
    vxmtool::print_error("change list", r);
    k.close(file);
    return 1;
  }
  int status = 0;
  std::vector<vx::hOBJ> streams;
  for (const auto& n : deletes) {
    const std::vector<uint64_t> ids = select(entries, n);
    if (ids.empty()) {
      vxmtool::print_error(vxtools::printable(n) + ": no such entry");
      status = 1;
    }
    for (uint64_t id : ids) vx::changelist::SetDeleted(changes, id);
  }
  for (const auto& [n, path] : replaces) {
    const std::vector<uint64_t> ids = select(entries, n);
    if (ids.empty()) {
      vxmtool::print_error(vxtools::printable(n) + ": no such entry");
      status = 1;
    }
    for (uint64_t id : ids) {
      vx::hOBJ s = nullptr;
      if (vx::failed(r = vxmtool::open_input(ctx, path, &s))) {
        vxmtool::print_error(vxtools::printable(path) + ": " + vxmtool::open_failure(path, r));
        status = 1;
        break;
      }
      streams.push_back(s);
      vx::changelist::SetReplaced(changes, id, s);
    }
  }
  if (status == 0) {
    // SIGINT, SIGTERM and SIGHUP remove the temporary file (Replacement)
    // and end the tool by that signal.
    (void)SignalCleanup::Install(SignalCleanup::ForkedChild::kIgnoresTerm);
    Replacement output;
    vx::hOBJ out = nullptr;
    if (int e = output.create(target)) {
      vxmtool::print_error(shown_out + ": " +
                           (e == Replacement::kNotRegular ? "not a regular file" : std::strerror(e)));
      status = 1;
    } else if (vx::failed(r = k.open_file(nullptr, output.temp(), vx::io::ACCESS_READ | vx::io::ACCESS_WRITE,
                                          vx::io::OPEN_EXISTING_READ, &out))) {
      vxmtool::print_error(shown_out, r);
      status = 1;
    } else {
      r = vx::archiver::Rebuild(reader, changes, out);
      // The output is ours: a write to it that failed is told by its cause,
      // whatever the reader made of it, and fails the rebuild even when
      // the reader went on.
      const int write_error = k.write_error(out);
      k.close(out);
      if (write_error) {
        vxmtool::print_error("cannot write " + shown_out + ": " + std::strerror(write_error));
        status = 1;
      } else if (r == vx::RC_UNSUPPORTED && vx::GetDwordProperty(reader, vx::PROP_OBJECT_PID) == vx::PID_CDIRCRATE) {
        vxmtool::print_error(vxtools::printable(archive) + ": rebuild", zip64_refusal(replaces), r);
        status = 1;
      } else if (r == vx::RC_REFUSED && vx::GetDwordProperty(reader, vx::PROP_OBJECT_PID) == vx::PID_CDIRCRATE) {
        vxmtool::print_error(vxtools::printable(archive) + ": rebuild", kZipEndInKeptBytes, r);
        status = 1;
      } else if (vx::failed(r)) {
        vxmtool::print_error(vxtools::printable(archive) + ": rebuild", r);
        status = 1;
      } else if (int e = output.commit()) {
        vxmtool::print_error(shown_out + ": " + std::strerror(e));
        status = 1;
      }
    }
  }
  for (vx::hOBJ s : streams) k.close(s);
  k.close(changes);
  k.close(file);
  return status;
}

}  // namespace

VXMTOOL_COMMAND("rebuild", "ARCHIVE OUT [--delete NAME]... [--replace NAME=FILE]...",
                "write an archive with entries deleted or replaced", &run_rebuild,
                {.details = "NAME is an entry's name as list prints it (or as stored); it selects every entry of\n"
                            "that name.  The archive is written beside OUT and renamed over it once whole: OUT\n"
                            "may be ARCHIVE, a failed rebuild leaves ARCHIVE and OUT as they were, an OUT that\n"
                            "existed keeps its permissions, and an OUT that is a symbolic link is written\n"
                            "through (the file it names is replaced).  OUT may not be a FILE of --replace.\n"
                            "Volume sets and archives that the reader marks damaged (the entries after the\n"
                            "damage would be lost) are not rebuilt.  A ZIP keeps the bytes in front of the\n"
                            "archive (a self-extracting program), its comment and any bytes behind it.\n"
                            "Exit status: 0 written, 1 not written (the reason on standard error), 2 bad usage\n"
                            "or an archive that cannot be read.\n"});
