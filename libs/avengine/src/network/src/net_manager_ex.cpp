/*
 * Runs a poll loop that can be woken through a non-blocking pipe. NetManagerEx::Start registers
 * the pipe's read end before each pass of the base manager; PollInterrupter::Break writes a byte,
 * and Handler::poll_in takes it out again so that the end stops being readable. Stop only clears a
 * flag that is looked at between passes, so a pass that is blocked has to end, for example through
 * Break, before it takes effect.
 */
#include "avengine/network/net_manager_ex.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "avengine/errors.h"
#include "trace.h"

namespace AvEngine {
namespace Network {

namespace {
char const kErrorSubsystem[] = "AvEngine::Server";
char const kErrorFile[] = "libs/avengine/src/server/ext_net_manager";
}  // namespace

bool Handler::busy(std::weak_ptr<Net::Fd>) const { return false; }
void Handler::shutdown(std::weak_ptr<Net::Fd>) {}

void Handler::poll_in(std::weak_ptr<Net::Fd> fd) {
  auto locked = fd.lock();
  if (!locked) return;
  int n = locked->get_fd();
  if (n < 0) return;
  unsigned char byte;
  // Exactly one byte per readiness; the descriptor is non-blocking, so an
  // empty pipe ends the call at once.
  while (::read(n, &byte, 1) < 0 && errno == EINTR) {
  }
}

void Handler::poll_out(std::weak_ptr<Net::Fd>) { NETWORK_TRACE_TEXT(4, "FakeFd: poll_out should not be called"); }
void Handler::poll_in_timeout(std::weak_ptr<Net::Fd>) {
  NETWORK_TRACE_TEXT(4, "FakeFd: poll_in_timeout should not be called");
}
void Handler::poll_out_timeout(std::weak_ptr<Net::Fd>) {
  NETWORK_TRACE_TEXT(4, "FakeFd: poll_out_timeout should not be called");
}

// Takes ownership of both pipe ends; the destructor closes them, skipping a negative one.
FakeFd::FakeFd(int read_end, int write_end)
    : handler_(std::make_shared<Handler>()), read_end_(read_end), write_end_(write_end) {}

FakeFd::~FakeFd() {
  if (read_end_ >= 0) ::close(read_end_);
  if (write_end_ >= 0) ::close(write_end_);
}

std::shared_ptr<Net::IHandler> FakeFd::get_handler() { return handler_; }
void FakeFd::set_handler(std::shared_ptr<Net::IHandler>) {}
int FakeFd::get_read_timeout() { return -1; }
int FakeFd::get_write_timeout() { return -1; }
int FakeFd::get_fd() { return read_end_; }

PollInterrupter::PollInterrupter() {
  int ends[2];
  // Both ends must be non-blocking: poll_in may meet an empty pipe and Break a full one, and
  // neither may hang.
  if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0)
    throw AvEngine::Error(AvEngine::Error::Reason::Undefined, kErrorSubsystem, kErrorFile, 71);
  fd_ = std::make_shared<FakeFd>(ends[0], ends[1]);
}

std::shared_ptr<Net::Fd> PollInterrupter::GetFd() const { return fd_; }

void PollInterrupter::Break() {
  int saved = errno;
  // The local reference keeps the write end open for the length of the loop below.
  std::shared_ptr<FakeFd> fd = fd_;
  if (fd) {
    char const byte = 'x';
    // A full pipe (EAGAIN) already holds wake-ups enough: never block here.
    while (::write(fd->write_end(), &byte, 1) < 0 && errno == EINTR) {
    }
  }
  // A failed write changes errno; restoring it lets Break be called in the middle of other error
  // handling.
  errno = saved;
}

NetManagerEx::NetManagerEx() : NetManagerEx(std::make_shared<PollInterrupter>()) {}

NetManagerEx::NetManagerEx(std::shared_ptr<PollInterrupter> interrupter) : interrupter_(std::move(interrupter)) {
  if (!interrupter_) throw AvEngine::Error(AvEngine::Error::Reason::Undefined, kErrorSubsystem, kErrorFile, 150);
}

NetManagerEx::~NetManagerEx() { interrupter_.reset(); }

void NetManagerEx::Start(bool once) {
  // A Start from within a running loop returns at once and leaves the outer loop in charge.
  if (running_) return;
  running_ = true;
  try {
    for (;;) {
      SetPoll(std::weak_ptr<Net::Fd>(interrupter_->GetFd()), 2);
      Net::Manager::Start(true);
      if (!running_ || once) break;
    }
  } catch (...) {
    // Without this reset, every later Start would return at once as if the loop were still
    // running.
    running_ = false;
    throw;
  }
  running_ = false;
}

void NetManagerEx::Stop() { running_ = false; }

void NetManagerEx::Shutdown() {
  Net::Manager::RemovePoll(std::weak_ptr<Net::Fd>(interrupter_->GetFd()));
  Net::Manager::Shutdown();
  running_ = false;
}

}  // namespace Network
}  // namespace AvEngine
