/*
 * Carries a notification into the event loop through a pipe. Initialize makes both ends
 * non-blocking and gives the read end to a reader that the loop polls; Notify then writes one
 * byte, and ReadReady drains the pipe, calls OnSignal and asks for the next poll. A shared_ptr
 * must already own the object when Initialize runs, because it calls shared_from_this.
 */
#include "libnet/signal.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace Net {

Signal::~Signal() {
  if (write_end_ != -1) ::close(write_end_);
}

void Signal::Notify(int write_end) noexcept {
  // Kept and put back at the end, so code that this call interrupts finds errno unchanged.
  const int saved = errno;
  if (write_end >= 0) {
    const char b = 's';
    // A full pipe makes this write fail at once, and nothing is lost: the unread bytes already
    // keep the read end readable.
    ssize_t r = ::write(write_end, &b, 1);
    (void)r;
  }
  errno = saved;
}

void Signal::Initialize() {
  int fds[2];
  if (::pipe(fds) != 0) {
    const int e = errno;
    throw Error("Can`t Create Pipe", e);
  }
  for (int fd : fds) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
      const int e = errno;
      ::close(fds[0]);
      ::close(fds[1]);
      throw Error("Can`t set nonblock for pipe fds", e);
    }
  }
  std::shared_ptr<Fd_IO> reader;
  try {
    reader = std::make_shared<Fd_IO>(shared_from_this(), -1, -1, fds[0], false);
  } catch (...) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw;
  }
  try {
    auto loop = loop_.lock();
    if (!loop) throw Error("Signal: event loop is gone", 0);
    loop->SetPoll(std::weak_ptr<Fd>(reader), POLL_READ);
  } catch (...) {
    ::close(fds[1]);  // the reader closes the read end as it goes
    throw;
  }
  // Stored last: a failed Initialize has closed fds[1] itself, so the destructor must not get to
  // see it.
  write_end_ = fds[1];
}

void Signal::ReadReady(std::weak_ptr<Fd_IO> fd) {
  auto io = fd.lock();
  if (!io) return;
  // Several notifications may have left bytes; reading them all turns, say, three into one
  // OnSignal.
  MemBuff drained;
  while (io->Read(drained, 1024) == IoStatus::Ok) drained.Clear();
  // Watch the pipe again even when OnSignal throws, so the relay keeps working.
  struct Rearm {
    std::weak_ptr<IPoller> loop;
    std::shared_ptr<Fd_IO> io;
    ~Rearm() {
      if (auto l = loop.lock()) {
        try {
          if (io->get_fd() >= 0) l->SetPoll(std::weak_ptr<Fd>(io), POLL_READ);
        } catch (...) {
        }
      }
    }
  } rearm{loop_, io};
  OnSignal();
}

void Signal::WriteDone(std::weak_ptr<Fd_IO>, bool) { throw Error("Imposible, pipe write done", 0); }
void Signal::WriteTimeout(std::weak_ptr<Fd_IO>) { throw Error("Imposible, pipe write timeout", 0); }
void Signal::ReadTimeout(std::weak_ptr<Fd_IO>) { throw Error("Imposible, pipe read timeout", 0); }
void Signal::WriteReady(std::weak_ptr<Fd_IO>) { throw Error("Imposible, Can`t write to pipe read fd", 0); }

}  // namespace Net
