#include "libnet/fd_io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

namespace Net {

std::string errno_str(int error) {
  char buf[1024];
  std::memset(buf, 0, sizeof buf);
  const char* s = strerror_r(error, buf, sizeof buf - 1);
  return s ? std::string(s) : std::string(buf);
}

namespace {
bool transient(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }
}  // namespace

Fd_IO::Fd_IO() = default;

Fd_IO::Fd_IO(std::shared_ptr<IHandler> handler, int read_timeout, int write_timeout, int fd, bool blocking)
    : blocking_(blocking),
      handler_(std::move(handler)),
      fd_(fd),
      read_timeout_(read_timeout),
      write_timeout_(write_timeout) {
  if (fd_ != -1) (void)Block(blocking);
}

Fd_IO::~Fd_IO() {
  reset_post_write();
  if (fd_ >= 0) ::close(fd_);
}

void Fd_IO::set_errno() { err_no_ = errno; }

void Fd_IO::fail_with(const char* prefix) {
  const int e = errno;
  err_text_ = std::string(prefix) + errno_str(e);
  err_no_ = e;
}

// The read is made through syscall(), not glibc's read: that one switches
// thread cancellation on and off around every call, which this library never
// uses, and the read sits on the path between a wake-up and the answer sent.
int Fd_IO::read_data(char* buffer, unsigned int length) {
  return static_cast<int>(::syscall(SYS_read, fd_, buffer, static_cast<size_t>(length)));
}

int Fd_IO::write_data(const char* data, unsigned int length) {
  // A socket is written with send so that a vanished peer gives EPIPE, not
  // a SIGPIPE that ends the process; anything else takes a plain write.
  const ssize_t n = ::send(fd_, data, length, MSG_NOSIGNAL);
  if (n >= 0 || errno != ENOTSOCK) return static_cast<int>(n);
  return static_cast<int>(::write(fd_, data, length));
}

int Fd_IO::send_parts(const char* head, unsigned int head_length, const char* body, unsigned int body_length,
                      const void* to, unsigned int to_length, int flags) {
  iovec parts[2];
  parts[0].iov_base = const_cast<char*>(head);
  parts[0].iov_len = head_length;
  parts[1].iov_base = const_cast<char*>(body);
  parts[1].iov_len = body_length;
  msghdr message{};
  message.msg_name = const_cast<void*>(to);
  message.msg_namelen = to ? to_length : 0;
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  return static_cast<int>(::sendmsg(fd_, &message, flags));
}

// Two short ranges are joined on the stack and leave as one range: the
// kernel's path for a single buffer is shorter than a gathering one's, and
// copying a few hundred bytes costs less than the difference.
int Fd_IO::write_parts(const char* head, unsigned int head_length, const char* body, unsigned int body_length) {
  if (body_length == 0) return write_data(head, head_length);
  if (head_length == 0) return write_data(body, body_length);
  if (static_cast<uint64_t>(head_length) + body_length <= kJoinedWriteLimit) {
    char joined[kJoinedWriteLimit];
    if (head_length == 4) std::memcpy(joined, head, 4);  // a frame's length word
    else copy_bytes(joined, head, head_length);
    copy_bytes(joined + head_length, body, body_length);
    return write_data(joined, head_length + body_length);
  }
  const int n = send_parts(head, head_length, body, body_length, nullptr, 0, MSG_NOSIGNAL);
  if (n >= 0 || errno != ENOTSOCK) return n;
  const iovec parts[2] = {{const_cast<char*>(head), head_length}, {const_cast<char*>(body), body_length}};
  return static_cast<int>(::writev(fd_, parts, 2));
}

int Fd_IO::send_joined(const char* head, unsigned int head_length, const char* body, unsigned int body_length) {
  char joined[kJoinedWriteLimit];
  if (head_length == 4) std::memcpy(joined, head, 4);  // a frame's length word
  else copy_bytes(joined, head, head_length);
  copy_bytes(joined + head_length, body, body_length);
  return static_cast<int>(::send(fd_, joined, head_length + body_length, MSG_NOSIGNAL));
}

IoStatus Fd_IO::Read(char* buffer, unsigned int length, int& count) {
  reset_errno();
  count = read_data(buffer, length);
  return read_status(count);
}

IoStatus Fd_IO::read_status(int count) {
  if (count < 0) {
    const int e = errno;
    fail_with("read(): ");
    return transient(e) ? IoStatus::Again : IoStatus::Failed;
  }
  if (count > 0) return IoStatus::Ok;
  err_text_ = "Data EOF";
  return IoStatus::EndOfData;
}

IoStatus Fd_IO::Read(MemBuff buffer, unsigned int length) { return ReadInto(buffer.impl(), length); }

IoStatus Fd_IO::ReadInto(MemBuffImpl& impl, unsigned int length) {
  if (length > 0x3fffffffu) length = 0x3fffffffu;
  // A reader that made room beforehand (Reserve) reads straight into it.
  // Otherwise: room for twice the content plus the read; near the size
  // limit, for just the content plus the read, which is all the read itself
  // needs.
  if (impl.Room() < length) {
    const int64_t want = 2 * static_cast<int64_t>(impl.Length()) + length;
    const int64_t minimum = static_cast<int64_t>(impl.Length()) + length;
    impl.Resize(static_cast<int>(want <= 0x7fffffff ? want : std::min<int64_t>(minimum, 0x7fffffff)));
  }
  int count = 0;
  if (stream_socket_) {
    // Read and read_data as Fd_IO makes them (see there), without their calls.
    reset_errno();
    count = static_cast<int>(::syscall(SYS_read, fd_, impl.WritePtr(), static_cast<size_t>(length)));
    if (count > 0) {
      impl.Advance(count);
      return IoStatus::Ok;
    }
    return read_status(count);
  }
  const IoStatus st = Read(impl.WritePtr(), length, count);
  if (st == IoStatus::Ok) impl.Advance(count);
  return st;
}

IoStatus Fd_IO::Write(const char* data, unsigned int length, int& count) {
  if (write_in_progress_) throw Error("Write operation in progress", 0);
  count = write_data(data, length);
  if (count >= 0) return IoStatus::Ok;
  const int e = errno;
  fail_with("write(): ");
  return transient(e) ? IoStatus::Again : IoStatus::Failed;
}

IoStatus Fd_IO::WriteParts(const char* head, unsigned int head_length, const char* body, unsigned int body_length,
                           int& count) {
  if (write_in_progress_) throw Error("Write operation in progress", 0);
  if (static_cast<uint64_t>(head_length) + body_length > 0x7fffffffu) throw Error("Write too long", 0);
  count = write_parts(head, head_length, body, body_length);
  if (count >= 0) return IoStatus::Ok;
  const int e = errno;
  fail_with("write(): ");
  return transient(e) ? IoStatus::Again : IoStatus::Failed;
}

IoStatus Fd_IO::Write(MemBuff buffer, int& count) {
  return Write(buffer.Get(), static_cast<unsigned int>(buffer.Length()), count);
}

IoStatus Fd_IO::Poll(short mask, int milliseconds) {
  reset_errno();
  pollfd p{};
  p.fd = fd_;
  if (mask == 2) p.events = POLLRDNORM;
  else if (mask == 4) p.events = POLLWRNORM;
  else if (mask == 6) p.events = POLLRDNORM | POLLWRNORM;
  int r = ::poll(&p, 1, milliseconds);
  if (r > 0) return IoStatus::Ok;
  if (r == 0) return IoStatus::Timeout;
  const int e = errno;
  fail_with("");
  return transient(e) ? IoStatus::Again : IoStatus::Failed;
}

IoStatus Fd_IO::AsyncWrite(MemBuff buffer, bool& done) {
  done = false;
  if (write_in_progress_) throw Error("Write operation in progress", 0);
  const int len = buffer.Length();
  int n = write_data(buffer.Get(), static_cast<unsigned int>(len));
  if (n < 0) {
    const int e = errno;
    fail_with("write(): ");
    return transient(e) ? IoStatus::Again : IoStatus::Failed;
  }
  if (n == len) {
    done = true;
    return IoStatus::Ok;
  }
  written_ = n;
  pending_ = buffer;
  write_in_progress_ = true;
  return IoStatus::Ok;
}

// AsyncWriteParts (inline) made the first write, which answered `n`.
// Bytes are numbered across both ranges: [0, head_length) the head, then
// the body.  What the descriptor does not take at once is copied into the
// pending buffer from the end backwards, a chunk at a time; between chunks
// the front is offered to the descriptor again, straight from the caller's
// bytes, since a reader at the other end makes room meanwhile.  The copy
// stops where the written bytes begin, so a byte is either written from
// the caller's memory or copied, rarely both.
IoStatus Fd_IO::async_write_parts_rest(const char* head, unsigned int head_length, const char* body,
                                       unsigned int body_length, int n, bool& done) {
  constexpr uint64_t kCopyChunk = 256 * 1024;
  const uint64_t total = static_cast<uint64_t>(head_length) + body_length;
  auto at = [&](uint64_t i) { return i < head_length ? head + i : body + (i - head_length); };
  uint64_t sent = 0;
  // One write of the bytes from `sent` on; the count, or -1 with errno set.
  auto offer = [&]() -> int {
    if (sent < head_length)
      return write_parts(head + sent, static_cast<unsigned int>(head_length - sent), body, body_length);
    return write_data(at(sent), static_cast<unsigned int>(total - sent));
  };
  if (n < 0) {
    // Nothing out: as the one-buffer form, the caller owns the retry.
    const int e = errno;
    fail_with("write(): ");
    return transient(e) ? IoStatus::Again : IoStatus::Failed;
  }
  sent = static_cast<unsigned int>(n);
  if (sent == total) {
    done = true;
    return IoStatus::Ok;
  }
  const uint64_t first = sent;  // storage byte k holds byte first + k
  MemBuff rest;
  MemBuffImpl& impl = rest.impl();
  impl.ReserveExact(static_cast<int>(total - first));
  char* storage = impl.WritePtr();
  uint64_t copied = total;  // bytes [copied, total) are in the storage
  bool offering = true;
  while (copied > sent) {
    const uint64_t from = std::max(sent, copied > kCopyChunk ? copied - kCopyChunk : 0);
    for (uint64_t i = from; i < copied;) {  // at most two pieces: head, body
      const uint64_t piece_end = i < head_length ? std::min<uint64_t>(head_length, copied) : copied;
      std::memcpy(storage + (i - first), at(i), static_cast<size_t>(piece_end - i));
      i = piece_end;
    }
    copied = from;
    if (!offering || copied <= sent) continue;
    // A lasting failure here shows again when the rest is written.
    const int more = offer();
    if (more > 0) sent += static_cast<unsigned int>(more);
    else if (more < 0 && !transient(errno)) offering = false;
  }
  if (sent == total) {
    done = true;
    return IoStatus::Ok;
  }
  impl.Advance(static_cast<int>(total - first));
  impl.Erase(static_cast<int>(sent - first));
  written_ = 0;
  pending_ = rest;
  write_in_progress_ = true;
  return IoStatus::Ok;
}

bool Fd_IO::post_write() {
  if (!write_in_progress_) return false;
  const int len = pending_.Length();
  int n = write_data(pending_.Get() + written_, static_cast<unsigned int>(len - written_));
  if (n < 0) {
    const int e = errno;
    if (transient(e)) return true;  // the rest stays pending for the next readiness
    reset_post_write();
    fail_with("write():");
    return false;
  }
  if (written_ + n >= len) {
    reset_post_write();
    return true;
  }
  written_ += n;
  return true;
}

void Fd_IO::reset_post_write() {
  write_in_progress_ = false;
  written_ = 0;
  pending_ = MemBuff();
}

IoStatus Fd_IO::Block(bool blocking) {
  reset_errno();
  if (fd_ == -1) {
    blocking_ = blocking;
    return IoStatus::Ok;
  }
  int flags = ::fcntl(fd_, F_GETFL);
  if (flags >= 0) {
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (::fcntl(fd_, F_SETFL, flags) == 0) {
      blocking_ = blocking;
      return IoStatus::Ok;
    }
  }
  fail_with("fcntl(): ");
  return IoStatus::Failed;
}

IoStatus Fd_IO::CloseExec(bool on) {
  reset_errno();
  int flags = ::fcntl(fd_, F_GETFD);
  if (flags >= 0) {
    flags = on ? (flags | FD_CLOEXEC) : (flags & ~FD_CLOEXEC);
    if (::fcntl(fd_, F_SETFD, flags) == 0) return IoStatus::Ok;
  }
  fail_with("fcntl():");
  return IoStatus::Failed;
}

IoStatus Fd_IO::Close() {
  reset_post_write();
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  return IoStatus::Ok;
}

IoStatus File::Open(const char* path, int flags, int mode) {
  Close();
  int access = O_RDONLY;
  const bool r = flags & FLAG_READ, w = flags & FLAG_WRITE;
  if (r && w) access = O_RDWR;
  else if (w) access = O_WRONLY;
  if (flags & FLAG_CREATE) access |= O_CREAT;
  if (flags & FLAG_TRUNCATE) access |= O_TRUNC;
  int fd = ::open(path, access | O_LARGEFILE, mode);
  if (fd < 0) {
    fail_with("open(): ");
    return IoStatus::Failed;
  }
  set_descriptor(fd);
  if (CloseExec(true) != IoStatus::Ok) return IoStatus::Failed;
  if (!blocking_flag() && Block(false) != IoStatus::Ok) return IoStatus::Failed;
  return IoStatus::Ok;
}

Fd_IO* checked_Fd_IO(std::weak_ptr<Fd> fd) {
  std::shared_ptr<Fd> p = fd.lock();
  Fd_IO* io = p ? dynamic_cast<Fd_IO*>(p.get()) : nullptr;
  if (!io) throw Error("Cannot convert fd into Fd_IO", 0);
  return io;
}

namespace {
std::shared_ptr<Fd_IO> strong_io(const std::weak_ptr<Fd>& fd) {
  Fd_IO* io = checked_Fd_IO(fd);
  return io->shared_from_this();  // throws std::bad_weak_ptr when not shared-owned
}
}  // namespace

// The descriptor is held for the length of each call.
bool IOHandler::busy(std::weak_ptr<Fd> fd) const { return Busy(strong_io(fd)); }
void IOHandler::shutdown(std::weak_ptr<Fd> fd) { Shutdown(strong_io(fd)); }
void IOHandler::poll_in(std::weak_ptr<Fd> fd) { ReadReady(strong_io(fd)); }
void IOHandler::poll_in_timeout(std::weak_ptr<Fd> fd) { ReadTimeout(strong_io(fd)); }
void IOHandler::poll_out_timeout(std::weak_ptr<Fd> fd) { WriteTimeout(strong_io(fd)); }

void IOHandler::poll_out(std::weak_ptr<Fd> fd) {
  auto io = strong_io(fd);
  if (!io->WriteProgress()) {
    WriteReady(io);
    return;
  }
  if (!io->post_write()) {
    WriteDone(io, false);
  } else if (io->WriteProgress()) {
    if (auto loop = loop_.lock()) {
      loop->SetPoll(std::weak_ptr<Fd>(io), POLL_WRITE);
    } else {
      // No loop left to finish the write: end it as failed.
      io->reset_post_write();
      WriteDone(io, false);
    }
  } else {
    WriteDone(io, true);
  }
}

}  // namespace Net
