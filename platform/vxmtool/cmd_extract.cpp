// vxmtool extract [-o | -n] [--password PW] ARCHIVE DIR: writes every entry
// under DIR (names made safe: no absolute paths, no "..") and prints
// "name<TAB>size<TAB>md5" for each entry written whole.  A file that is
// already there is not overwritten: without -o or -n the entry is refused
// with a line that names the file, -o overwrites it, -n keeps it (a line
// says so; no failure).  DIR is made, with the directories above it, once
// the archive is open; a DIR that is not a directory is one error.
// Whatever else goes wrong gets a line on standard error naming the entry
// and the reason, and the rest is still extracted:
//   - an entry cannot be written where its name puts it (a file or a
//     symbolic link stands where its path needs a directory, a directory,
//     a symbolic link or something other than a file, such as a FIFO or a
//     socket, where the file goes): nothing is written, nothing is
//     followed or waited for, and the line gives the cause;
//   - a file cannot be written whole (a full disk; a file-size limit, which
//     fails the write rather than end the tool by SIGXFSZ);
//   - the reader marks the archive damaged (the entries it still finds are
//     extracted);
//   - an entry cannot be opened (nothing written);
//   - an entry is damaged (CreateEntryIO answers RC_ENTRY_DAMAGED, its
//     stream ends with an error, or it ends before the size that the reader
//     gives for the entry): what could be decoded is written, no line on
//     standard output;
//   - a second entry comes out under a name already written: it is written
//     beside it as "stem_1.ext" ("_2", ... as needed), the way 7z -aou does,
//     never over the first.
// Exit 0 when the archive is clean and every entry was written whole (or
// kept by -n), 1 when any of the above happened, 2 when no reader accepts
// the archive, it cannot be read, or DIR cannot be made.
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive.h"
#include "framework/miniarchiver.h"
#include "names.h"
#include "vx/entry_name.h"
#include "vx/md5.h"
#include "vxmtool.h"

namespace {

// A relative path with only plain components: separators of both kinds,
// drive prefixes, "." and ".." are dropped, control characters become "_"
// and bytes that are not UTF-8 text "%HH".
std::string safe_name(const std::string& stored, uint64_t id) {
  std::string out = vx::clean_entry_name(stored, vx::kExtractPaths);
  if (out.empty()) out = "entry-" + std::to_string(id);
  // Bytes that are not UTF-8 text (8-bit names of other code pages, C1
  // controls) are written as "%HH", so that the name prints as it is.
  return vxtools::percent_unprintable(out);
}

// Why `path`, which is there, is no place to write a file or to pass
// through as a directory: what stands there instead (a file in the way of
// a directory reads as open(2) would say it).
std::string in_the_way(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::strerror(errno);
  if (S_ISLNK(st.st_mode)) return "a symbolic link is there (not followed)";
  if (S_ISDIR(st.st_mode)) return std::strerror(EISDIR);
  if (!S_ISREG(st.st_mode)) return "something other than a file is there";
  return std::strerror(ENOTDIR);
}

// Creates the directories of `rel` below `dir`; no component may be a
// symbolic link.  The empty string when they are there, else the cause
// (of the first component that is not a directory, when that is it).
std::string make_parents(const std::string& dir, const std::string& rel) {
  std::string path = dir;
  size_t pos = 0;
  for (;;) {
    size_t slash = rel.find('/', pos);
    if (slash == std::string::npos) return {};
    path += '/' + rel.substr(pos, slash - pos);
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return std::strerror(errno);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return in_the_way(path);
    pos = slash + 1;
  }
}

// Writes all of data to fd; 0, or the errno of the failed write.
int write_all(int fd, const uint8_t* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t w = ::write(fd, data + done, size - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return errno;
    if (w == 0) return EIO;
    done += static_cast<size_t>(w);
  }
  return 0;
}

// The copy buffers and the MD5 of an entry.  Pieces are read into a ring
// of buffers; a large piece is hashed on a thread of its own while the next
// ones are read (decoded) and written, a small one in place, where handing
// it over would cost more than it saves.  With more than two buffers in the
// ring the hashing thread finds the next piece waiting whenever hashing is
// the slower side, and never sleeps between pieces.
class HashedCopy {
 public:
  // A piece is read into buffer(), large enough that a reader that decodes
  // into it keeps little of each as history, and small enough that the
  // ring's three stay under 400 KiB.
  static constexpr size_t kPiece = 128 * 1024;

  HashedCopy() { vx::md5_init(ctx_); }
  HashedCopy(const HashedCopy&) = delete;
  HashedCopy& operator=(const HashedCopy&) = delete;
  ~HashedCopy() {
    if (!worker_.joinable()) return;
    settle();
    {
      std::lock_guard<std::mutex> lk(m_);
      quit_ = true;
    }
    handed_.notify_one();
    worker_.join();
  }

  // Starts the next message.
  void reset() {
    settle();
    vx::md5_init(ctx_);
  }
  // The buffer for the next piece, once no piece in it waits to be hashed.
  uint8_t* buffer() {
    if (worker_.joinable()) {
      std::unique_lock<std::mutex> lk(m_);
      done_.wait(lk, [this] { return queued_ < kSlots; });
    }
    return slots_[head_].data();
  }
  // Adds the first `size` bytes of buffer() to the message.  They stay as
  // they are until the next call of buffer() comes back to them.
  void add(size_t size) {
    if (size >= kHandOver && !worker_.joinable() && !alone_) {
      try {
        worker_ = std::thread([this] { work(); });
      } catch (const std::system_error&) {
        alone_ = true;  // no thread to be had: everything is hashed in place
      }
    }
    if (size < kHandOver || alone_) {
      settle();
      vx::md5_update(ctx_, slots_[head_].data(), size);
      return;
    }
    {
      std::lock_guard<std::mutex> lk(m_);
      sizes_[head_] = size;
      ++queued_;
    }
    handed_.notify_one();
    head_ = (head_ + 1) % kSlots;
  }
  // Ends the message.
  std::string digest() {
    settle();
    uint8_t d[16];
    vx::md5_final(ctx_, d);
    return vx::md5_hex(d);
  }

 private:
  static constexpr size_t kSlots = 3;
  static constexpr size_t kHandOver = 64 * 1024;

  // Waits until every piece handed over is hashed.
  void settle() {
    if (!worker_.joinable()) return;
    std::unique_lock<std::mutex> lk(m_);
    done_.wait(lk, [this] { return queued_ == 0; });
  }

  void work() {
    size_t tail = 0;  // the oldest piece handed over
    std::unique_lock<std::mutex> lk(m_);
    for (;;) {
      handed_.wait(lk, [this] { return quit_ || queued_ > 0; });
      if (queued_ == 0) return;
      const size_t size = sizes_[tail];
      lk.unlock();
      vx::md5_update(ctx_, slots_[tail].data(), size);
      tail = (tail + 1) % kSlots;
      lk.lock();
      --queued_;
      done_.notify_one();
    }
  }

  std::vector<uint8_t> slots_[kSlots] = {std::vector<uint8_t>(kPiece), std::vector<uint8_t>(kPiece),
                                         std::vector<uint8_t>(kPiece)};
  size_t sizes_[kSlots] = {};
  size_t head_ = 0;     // the slot buffer() gives
  size_t queued_ = 0;   // pieces handed over and not yet hashed
  vx::Md5Context ctx_;  // the worker's while queued_ > 0, the caller's otherwise
  std::mutex m_;
  std::condition_variable handed_, done_;
  bool quit_ = false;
  bool alone_ = false;
  std::thread worker_;
};

// Copies an entry stream into the file, hashing it.  A failed read comes
// back as its code with *write_error 0 (the bytes that came with it are
// written first); a failed write as RC_WRITE_FAILED with its errno in
// *write_error.  *size counts the bytes written.
vx::rc_t save_entry(vx::hOBJ io, int fd, HashedCopy& copier, uint64_t* size, std::string* md5, int* write_error) {
  *write_error = 0;
  *size = 0;
  md5->clear();
  copier.reset();
  vx::rc_t r = vx::RC_OK;
  uint64_t off = 0;
  for (;;) {
    uint8_t* buf = copier.buffer();
    uint32_t got = 0;
    r = vx::io::SeekRead(io, &got, off, buf, static_cast<uint32_t>(HashedCopy::kPiece));
    got = std::min<uint32_t>(got, static_cast<uint32_t>(HashedCopy::kPiece));
    if (got) {
      copier.add(got);
      if ((*write_error = write_all(fd, buf, got)) != 0) {
        r = vx::RC_WRITE_FAILED;
        break;
      }
      off += got;
    }
    if (vx::failed(r)) break;
    if (r == vx::RC_END_OF_DATA || got == 0) {
      r = vx::RC_OK;
      break;
    }
  }
  *size = off;
  if (vx::succeeded(r)) *md5 = copier.digest();
  return r;
}

// What becomes of a file that is already where an entry goes.
enum class Existing { kRefuse, kOverwrite, kKeep };

// Makes the target directory and those above it that are missing, as
// mkdir -p does; an error line and false when one cannot be made or a file
// other than a directory is in the target's place.
bool make_target(const std::string& dir) {
  for (size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
    const std::string part = dir.substr(0, slash);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
      vxmtool::print_error(vxtools::printable(dir) + ": " + std::strerror(errno));
      return false;
    }
    if (slash == std::string::npos) break;
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    vxmtool::print_error(vxtools::printable(dir) + ": " + std::strerror(ENOTDIR));
    return false;
  }
  return true;
}

int run_extract(vxmtool::Context& ctx, const std::vector<std::string>& args) {
  std::string password;
  bool have_password = false;
  Existing existing = Existing::kRefuse;
  std::vector<std::string> pos;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--password" && i + 1 < args.size()) {
      password = args[++i];
      have_password = true;
    } else if (args[i] == "-o" || args[i] == "-n") {
      const Existing wanted = args[i] == "-o" ? Existing::kOverwrite : Existing::kKeep;
      if (existing != Existing::kRefuse && existing != wanted) return vxmtool::usage_error(ctx);
      existing = wanted;
    } else {
      pos.push_back(args[i]);
    }
  }
  if (pos.size() != 2) return vxmtool::usage_error(ctx);
  const std::string& dir = pos[1];
  vxmtool::arch::Archives archives;
  if (int s = vxmtool::arch::open_archive(ctx, pos[0], &archives)) return s;
  const vx::hOBJ file = archives.file;
  vxk::Kernel& k = ctx.kernel();
  if (!make_target(dir)) {
    k.close(file);
    return 2;
  }
  // The engine's side of the password request: the password is offered once
  // per entry; a second request for the same entry gets none.
  bool offered = false;
  int sub = k.subscribe(file, vx::MSG_CLASS_PASSWORD,
                        [&](vx::hOBJ, uint32_t, uint32_t id, vx::hOBJ holder, void*, uint32_t*) -> vx::rc_t {
                          if (id != vx::MSG_PASSWORD_WANTED || !have_password || offered || !holder)
                            return vx::RC_NO_PASSWORD;
                          offered = true;
                          vx::rc_t r = vx::str::AssignFromBuffer(
                              holder, 0, password.data(), static_cast<uint32_t>(password.size()), vx::CP_ANSI, 0);
                          return vx::succeeded(r) ? vx::archiver::PASSWORD_GIVEN : vx::RC_NO_PASSWORD;
                        });
  // Every entry is read once, in order: a reader may hand it out as it
  // decodes it.
  int in_order = k.subscribe(
      file, vx::MSG_CLASS_ENTRY_READING, [](vx::hOBJ, uint32_t, uint32_t id, vx::hOBJ, void*, uint32_t*) -> vx::rc_t {
        return id == vx::MSG_ENTRY_READ_IN_ORDER ? vx::archiver::READS_IN_ORDER : vx::RC_NO_METHOD;
      });
  int failures = 0;
  if (archives.damaged) {
    vxmtool::arch::print_archive_damaged(pos[0]);
    ++failures;
  }
  std::vector<vxmtool::arch::EntryInfo> entries;
  vx::rc_t r = vxmtool::arch::list_entries(archives, &entries);
  if (vx::failed(r)) {
    vxmtool::print_error(vxtools::printable(pos[0]) + ": entry table", r);
    ++failures;
  }
  vxmtool::FreeNames names;  // the names below dir that this run has taken
  HashedCopy copier;
  for (const auto& e : entries) {
    const std::string shown = vxtools::printable(e.name);
    std::string rel = safe_name(e.name, e.id);
    // A directory entry (PROP_FLAG_1000 of the LZH reader) only makes its directory.
    uint32_t is_dir = 0, got_dir = 0;
    vx::SetQwordProperty(e.reader, vx::PROP_CURRENT_ENTRY, e.id);
    if (vx::succeeded(vx::GetProperty(e.reader, &got_dir, vx::PROP_FLAG_1000, &is_dir, 4)) && is_dir == 1) {
      if (const std::string cause = make_parents(dir, rel + "/"); !cause.empty()) {
        vxmtool::print_error(shown + ": cannot create directory " + vxtools::printable(rel) + ": " + cause);
        ++failures;
      }
      continue;
    }
    offered = false;
    vx::hOBJ io = nullptr;
    r = vx::archiver::CreateEntryIO(e.reader, &io, e.id, file);
    if (vx::failed(r) || !io) {
      if (r == vx::RC_NO_PASSWORD && have_password)
        vxmtool::print_error(shown + ": cannot open the entry", "incorrect password", r);
      else vxmtool::print_error(shown + ": cannot open the entry", vx::failed(r) ? r : vx::RC_OPEN_FAILED);
      ++failures;
      continue;
    }
    bool entry_damaged = r == vx::archiver::RC_ENTRY_DAMAGED;
    // An entry that the reader decodes as it is read (asked for above)
    // shows its damage at its end, as RC_CORRUPT_DATA: the same verdict as
    // RC_ENTRY_DAMAGED, and reported as such.
    const bool decoded_as_read = vx::GetDwordProperty(io, vx::PROP_OBJECT_PID) == vx::PID_PRODUCED;
    std::string target = names.free_for(rel);
    if (target != rel) {
      vxmtool::print_error(shown + ": the name " + vxtools::printable(rel) +
                           " was already written by an earlier entry; this one is written as " +
                           vxtools::printable(target));
      ++failures;
    }
    std::string path = dir + "/" + target;
    int fd = -1;
    // Why the file cannot be written; its cause is taken where the call
    // that failed set it.
    std::string cause = make_parents(dir, target);
    bool there = false;  // a file of that name is there
    struct stat st {};
    if (cause.empty() && existing == Existing::kOverwrite && ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      // Only a regular file is overwritten: what else is there is not
      // opened at all (a device is not written to, a FIFO not waited on).
      cause = in_the_way(path);
    }
    if (cause.empty()) {
      // O_EXCL unless asked to overwrite: whether a file is there is known
      // only when it is created, and what O_EXCL opens is a new regular
      // file (whatever stands at the path fails the open and is not
      // opened).  Only -o opens what is there: O_NONBLOCK, so that a FIFO
      // that took the file's place since is not waited on (a write-only
      // open without a reader fails with ENXIO), and one that has a reader
      // is found by its type.
      const bool overwrite = existing == Existing::kOverwrite;
      const int replace = overwrite ? O_TRUNC | O_NONBLOCK : O_EXCL;
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | replace | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd >= 0 && overwrite && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(fd);
        fd = -1;
        cause = in_the_way(path);
      } else if (fd >= 0 && overwrite) {
        if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      } else if (fd < 0) {
        const int err = errno;
        // Only a regular file there is a file that -n keeps or -o
        // overwrites: a directory, a symbolic link, a FIFO, a socket or a
        // device in its place is an error that says what is there.
        there = err == EEXIST && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
        if (!there) cause = err == EEXIST || err == ELOOP || err == ENXIO ? in_the_way(path) : std::strerror(err);
      }
    }
    if (there) {
      vx::CloseObject(io);
      names.take(target);
      if (existing == Existing::kKeep) {
        vxmtool::print_error(shown + ": " + vxtools::printable(target) + " exists; kept (-n)");
        continue;
      }
      vxmtool::print_error(shown + ": " + vxtools::printable(target) +
                           " exists; not overwritten (-o overwrites existing files, -n keeps them)");
      ++failures;
      continue;
    }
    if (fd < 0) {
      vxmtool::print_error(shown + ": cannot create " + vxtools::printable(target) + ": " + cause);
      vx::CloseObject(io);
      ++failures;
      continue;
    }
    names.take(target);
    uint64_t size = 0;
    std::string md5;
    int write_error = 0;
    r = save_entry(io, fd, copier, &size, &md5, &write_error);
    ::close(fd);
    vx::CloseObject(io);
    if (decoded_as_read && r == vx::RC_CORRUPT_DATA && !write_error) {
      r = vx::RC_OK;
      entry_damaged = true;
    }
    if (write_error) {
      vxmtool::print_error(shown + ": cannot write " + vxtools::printable(target) + ": " + std::strerror(write_error));
      ++failures;
      continue;
    }
    if (vx::failed(r)) {
      vxmtool::print_error(shown + ": damaged: reading the entry failed after " + std::to_string(size) +
                               " bytes; what could be read is in " + vxtools::printable(target),
                           r);
      ++failures;
      continue;
    }
    if (size < e.size) {
      vxmtool::print_error(shown + ": damaged: the entry holds " + std::to_string(e.size) + " bytes but its stream " +
                           "ended after " + std::to_string(size) + "; what could be read is in " +
                           vxtools::printable(target));
      ++failures;
      continue;
    }
    if (entry_damaged) {
      vxmtool::print_error(shown +
                           ": damaged: the data do not match the entry's size or CRC; what could be "
                           "decoded (" +
                           std::to_string(size) + " bytes) is in " + vxtools::printable(target));
      ++failures;
      continue;
    }
    vxmtool::Out::Print("%s\t%llu\t%s\n", vxtools::printable(target).c_str(), static_cast<unsigned long long>(size),
                        md5.c_str());
  }
  k.unsubscribe(in_order);
  k.unsubscribe(sub);
  k.close(file);
  std::fill(password.begin(), password.end(), '\0');
  return failures ? 1 : 0;
}

}  // namespace

VXMTOOL_COMMAND("extract", "[-o | -n] [--password PW] ARCHIVE DIR", "write every entry of an archive under DIR",
                &run_extract,
                {.details = "Prints \"name<TAB>size<TAB>md5\" for each entry written whole; every trouble is a\n"
                            "line on standard error and the other entries are still written.  DIR is made\n"
                            "when it is missing, with the directories above it.  A file already in DIR is\n"
                            "not overwritten: the entry is refused, unless\n"
                            "  -o  overwrites existing files\n"
                            "  -n  never overwrites: existing files are kept (a line says which)\n"
                            "--password PW answers the archive's requests for a password.\n"
                            "Exit status: 0 every entry written whole (or kept by -n), 1 an entry was refused,\n"
                            "damaged or not written or the archive is damaged, 2 no reader accepts ARCHIVE,\n"
                            "it cannot be read, DIR cannot be made or bad usage.\n"});
