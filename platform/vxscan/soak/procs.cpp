/*
 * Reads what the kernel tells of processes, from files and links under /proc and from a netlink
 * query for Unix-domain sockets. The /proc readers share ReadSmall and ForEachEntry, which turn a
 * missing file or directory into empty text or no entries, so a process that vanishes midway
 * yields an empty, zero or partial answer rather than an error. SocketInodes and UnixPeers both
 * give 32-bit inode numbers, so the sockets one process holds can be matched with their peers.
 */
#include <dirent.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "soak.h"

namespace vxsoak {

namespace {

// The text of a small /proc file, at most `limit` bytes of it.
std::string ReadSmall(std::string const& path, std::size_t limit = 1 << 16) {
  // Files in /proc commonly report a size of zero, so the text is read up to the limit and then
  // cut to what came.
  std::ifstream in(path, std::ios::binary);
  std::string text(limit, '\0');
  in.read(text.data(), static_cast<std::streamsize>(limit));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

std::string ProcPath(pid_t pid, char const* leaf) { return "/proc/" + std::to_string(pid) + "/" + leaf; }

// Calls `each` with every name in `dir` but "." and "..".
void ForEachEntry(std::string const& dir, std::function<void(char const*)> const& each) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) each(e->d_name);
  }
  ::closedir(d);
}

// A whole decimal number, or nothing.
std::optional<long long> Decimal(std::string const& text) {
  // Eighteen digits at most stay below 2^63, so strtoll cannot overflow.
  if (text.empty() || text.size() > 18) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return std::strtoll(text.c_str(), nullptr, 10);
}

// Asks the kernel's socket table for every Unix-domain socket and its peer;
// false when the table cannot be read.
bool DumpUnixPeers(int fd, std::map<uint32_t, uint32_t>& peers) {
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.request.sdiag_family = AF_UNIX;
  ask.request.udiag_states = ~0u;
  ask.request.udiag_show = UDIAG_SHOW_PEER;
  if (::send(fd, &ask, sizeof ask, 0) != static_cast<ssize_t>(sizeof ask)) return false;
  // Static, which keeps 64 KiB off the stack but shares the buffer, so calls must not overlap. The
  // alignment is for the header casts below.
  alignas(nlmsghdr) static char buffer[1 << 16];
  // The dump may span many datagrams; only NLMSG_DONE ends it well, and a failed read or an
  // unexpected message fails the whole.
  for (;;) {
    ssize_t const got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    int left = static_cast<int>(got);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return true;
      if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type != SOCK_DIAG_BY_FAMILY) return false;
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) return false;
      unix_diag_msg message;
      std::memcpy(&message, NLMSG_DATA(h), sizeof message);
      int space = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof message));
      auto* a = reinterpret_cast<rtattr*>(static_cast<char*>(NLMSG_DATA(h)) + NLMSG_ALIGN(sizeof message));
      for (; RTA_OK(a, space); a = RTA_NEXT(a, space)) {
        // A socket whose message carries no peer gets no entry in the map.
        if (a->rta_type != UNIX_DIAG_PEER || RTA_PAYLOAD(a) < sizeof(uint32_t)) continue;
        uint32_t peer = 0;
        std::memcpy(&peer, RTA_DATA(a), sizeof peer);
        peers[message.udiag_ino] = peer;
      }
    }
  }
}

}  // namespace

std::optional<ProcStat> ReadStat(pid_t pid) {
  std::string const stat = ReadSmall(ProcPath(pid, "stat"));
  // "pid (name) state ppid ...": the name may hold blanks and brackets.
  std::size_t const close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  ProcStat s;
  long long ppid = 0;
  unsigned long long skip = 0, utime = 0, stime = 0;
  // state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
  if (!(rest >> s.state >> ppid)) return std::nullopt;
  // Passes over the nine fields from pgrp to cmajflt. tpgid may be -1, which an unsigned
  // extraction wraps round without failing.
  for (int i = 0; i < 9; ++i) rest >> skip;
  if (!(rest >> utime >> stime)) return std::nullopt;
  s.ppid = static_cast<pid_t>(ppid);
  s.cpuTicks = utime + stime;
  return s;
}

// The kernel lists children by thread, so the lists of all threads are joined.
std::vector<pid_t> Children(pid_t pid) {
  std::vector<pid_t> out;
  ForEachEntry(ProcPath(pid, "task"), [&](char const* task) {
    std::istringstream list(ReadSmall(ProcPath(pid, "task/") + task + "/children"));
    for (long long child; list >> child;) out.push_back(static_cast<pid_t>(child));
  });
  return out;
}

// For the calling process this also counts the descriptor that reads the directory itself; the
// difference of two counts is not affected.
std::size_t CountDescriptors(pid_t pid) {
  std::size_t n = 0;
  ForEachEntry(ProcPath(pid, "fd"), [&](char const*) { ++n; });
  return n;
}

std::vector<std::pair<int, std::string>> DescriptorTargets(pid_t pid) {
  std::vector<std::pair<int, std::string>> out;
  std::string const dir = ProcPath(pid, "fd/");
  // readlink adds no terminator, so its result bounds the text, and a target over 256 bytes is
  // cut. A descriptor closed since the listing fails here and is left out.
  ForEachEntry(dir, [&](char const* fd) {
    char target[256];
    ssize_t const n = ::readlink((dir + fd).c_str(), target, sizeof target);
    auto const number = Decimal(fd);
    if (n > 0 && number) out.emplace_back(static_cast<int>(*number), std::string(target, static_cast<std::size_t>(n)));
  });
  std::sort(out.begin(), out.end());
  return out;
}

std::set<uint32_t> SocketInodes(pid_t pid) {
  std::set<uint32_t> out;
  std::string const head = "socket:[";
  for (auto const& [fd, link] : DescriptorTargets(pid)) {
    if (link.compare(0, head.size(), head) != 0 || link.back() != ']') continue;
    // In "socket:[123]" the head takes 8 of 12 characters, which leaves 12 - 8 - 1 = 3 digits.
    auto const inode = Decimal(link.substr(head.size(), link.size() - head.size() - 1));
    if (inode && *inode <= 0xffffffffLL) out.insert(static_cast<uint32_t>(*inode));
  }
  return out;
}

// A zombie has no VmRSS line, so it gives 0 just as a process that is gone does.
uint64_t ResidentKiB(pid_t pid) {
  std::istringstream status(ReadSmall(ProcPath(pid, "status")));
  for (std::string line; std::getline(status, line);) {
    if (line.compare(0, 6, "VmRSS:") != 0) continue;
    std::istringstream value(line.substr(6));
    unsigned long long kib = 0;
    if (value >> kib) return kib;
  }
  return 0;
}

std::string Describe(pid_t pid) {
  std::string out = std::to_string(pid);
  auto const stat = ReadStat(pid);
  if (!stat) return out + " (gone)";
  out += " state " + std::string(1, stat->state) + ", parent " + std::to_string(stat->ppid);
  ForEachEntry(ProcPath(pid, "task"), [&](char const* task) {
    std::string const base = ProcPath(pid, "task/") + task;
    std::string const taskStat = ReadSmall(base + "/stat", 512);
    std::size_t const close = taskStat.rfind(')');
    // The state stands two past the last bracket, as the S in "7 (a) S"; text too short for that
    // gives '?'.
    char const state = close != std::string::npos && close + 2 < taskStat.size() ? taskStat[close + 2] : '?';
    std::string wchan = ReadSmall(base + "/wchan", 128);
    if (wchan.empty() || wchan == "0") wchan = "-";
    out += "; thread " + std::string(task) + " " + std::string(1, state) + " in " + wchan;
  });
  return out;
}

std::optional<std::map<uint32_t, uint32_t>> UnixPeers() {
  int const fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  std::map<uint32_t, uint32_t> peers;
  // The socket is new for each call, so replies left unread by a failed dump cannot mix into the
  // next one. A partly filled map is dropped, since a missing socket in it would look like one
  // that does not exist.
  bool const ok = DumpUnixPeers(fd, peers);
  ::close(fd);
  if (!ok) return std::nullopt;
  return peers;
}

std::size_t CountSockets(std::string const& dir) {
  std::size_t n = 0;
  ForEachEntry(dir, [&](char const* name) {
    struct stat st;
    // lstat does not follow links, so a symbolic link to a socket is not counted, nor is an entry
    // removed since the listing.
    if (::lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ++n;
  });
  return n;
}

}  // namespace vxsoak
