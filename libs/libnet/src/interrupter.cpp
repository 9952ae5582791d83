#include "libnet/interrupter.h"

#include <boost/pool/singleton_pool.hpp>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "libnet/error.h"
#include "libnet/manager.h"

namespace Net {

namespace {
struct NullFdPoolTag {};
using NullFdPool = boost::singleton_pool<NullFdPoolTag, sizeof(NullFd)>;
}  // namespace

void* NullFd::operator new(std::size_t size) {
  if (size != sizeof(NullFd)) return ::operator new(size);
  void* p = NullFdPool::malloc();
  if (!p) throw std::bad_alloc();
  return p;
}

void NullFd::operator delete(void* p, std::size_t size) {
  if (!p) return;
  if (size != sizeof(NullFd)) {
    ::operator delete(p);
    return;
  }
  NullFdPool::free(p);
}

void NullHandler::shutdown(std::weak_ptr<Fd> fd) {
  if (auto p = fd.lock()) Shutdown(p->get_fd());
}

void NullHandler::poll_in(std::weak_ptr<Fd> fd) {
  if (auto p = fd.lock()) ReadReady(p->get_fd());
}

void NullHandler::poll_out(std::weak_ptr<Fd> fd) {
  if (auto p = fd.lock()) WriteReady(p->get_fd());
}

void Interrupter::unblock(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    const int e = errno;
    throw Error("fcntl(): " + errno_str(e), 0);
  }
}

Interrupter::Interrupter(ManagerImp* owner) : owner_(owner) {
  int fds[2];
  if (::pipe(fds) != 0) {
    const int e = errno;
    throw Error(errno_str(e), 0);
  }
  try {
    unblock(fds[0]);
    unblock(fds[1]);
  } catch (...) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw;
  }
  rfd_ = fds[0];
  wfd_ = fds[1];
}

Interrupter::~Interrupter() {
  if (rfd_ >= 0) ::close(rfd_);
  if (wfd_ >= 0) ::close(wfd_);
}

void Interrupter::set() {
  if (!registration_.expired()) return;
  std::shared_ptr<NullFd> fd(new NullFd(shared_from_this(), rfd_));
  owner_->SetPoll(std::weak_ptr<Fd>(fd), POLL_READ);
  registration_ = fd;
}

// The flag is claimed before the byte goes out, so that of several threads
// breaking at once exactly one writes.  Between the claim and the write the
// flag is set over an empty pipe; a clear() that runs then finds nothing and
// resets the flag, and the byte that follows only wakes one wait early.
void Interrupter::break_() {
  if (pending_.exchange(true)) return;
  for (;;) {
    const char x = 'x';
    if (::write(wfd_, &x, 1) == 1) return;
    const int e = errno;
    if (e == EINTR) continue;
    // A full pipe already guarantees the wake-up.
    if (e == EAGAIN || e == EWOULDBLOCK) return;
    pending_ = false;
    throw Error("Interrupter: " + errno_str(e), 0);
  }
}

// Drains the pipe and then drops the flag, also when the pipe was found
// empty: a flag left set over an empty pipe would make every later break_()
// write nothing, and the loop would never be woken again.  A break_() that
// comes between the drain and the reset writes nothing; the loop is awake
// then and looks at what that caller changed before it waits.
//
// The pipe is read whether the flag is set or not.  The flag is this
// process's own, the pipe is not: a forked copy of the loop shares it, and a
// byte that the copy writes (its flag set, ours not) would otherwise stay,
// keep the read end readable and make every wait of this loop return at
// once.
void Interrupter::clear() {
  char buf[10];
  for (;;) {
    const ssize_t n = ::read(rfd_, buf, sizeof buf);
    if (n == static_cast<ssize_t>(sizeof buf)) continue;  // there may be more
    if (n >= 0) break;
    const int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) break;
    throw Error("Interrupter: " + errno_str(e), 0);
  }
  pending_ = false;
}

void Interrupter::WriteReady(int) { throw Error("Interrupter: WriteReady()", 0); }

}  // namespace Net
