#include "libnet/async_transport.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "libnet/error.h"
#include "libnet/manager.h"

namespace Net {

using CommonFiles::Transport::Bytes;
using CommonFiles::Transport::ErrorReason::Type;
namespace Reason = CommonFiles::Transport::ErrorReason;

// ---- frames ------------------------------------------------------------------

namespace {
std::atomic<uint64_t> g_max_frame{kDefaultMaxFrameSize};
// From this payload size on a received payload is handed to the receive
// callback in the storage it was read into (see deliver).
constexpr uint32_t kDeliverInPlaceFrom = 64 * 1024;
// Up to this payload size a delivered copy lives on the stack.
constexpr uint32_t kSmallPayload = 512;

// What every successful send and receive is answered with: made on first
// use, so that no call, however early, finds it unmade.
const CommonFiles::Transport::Error& success() {
  static const CommonFiles::Transport::Error ok{Reason::Success, std::string()};
  return ok;
}
}  // namespace

void SetMaxFrameSize(uint64_t bytes) { g_max_frame = bytes; }
uint64_t GetMaxFrameSize() { return g_max_frame; }

uint32_t payload_length(Bytes payload) {
  if (payload.second < payload.first) throw Error("Message range is reversed", 0);
  const uint64_t n = static_cast<uint64_t>(payload.second - payload.first);
  if (n > kMaxWritablePayload) throw Error("Message too long to frame: " + std::to_string(n) + " bytes", 0);
  return static_cast<uint32_t>(n);
}

MemBuff MakeFrame(Bytes payload) {
  const uint32_t n = payload_length(payload);
  MemBuff frame;
  frame.impl().ReserveExact(static_cast<int>(n + 4));
  unsigned char head[4];
  put_be32(head, static_cast<uint32_t>(n));
  frame.Append(reinterpret_cast<const char*>(head), 4);
  frame.Append(reinterpret_cast<const char*>(payload.first), static_cast<int>(n));
  return frame;
}

namespace {
std::atomic<uint64_t> g_receive_budget{kDefaultReceiveBudget};
std::atomic<uint64_t> g_leased{0};

uint64_t charge_of(size_t storage) { return storage > kFrameReadLimit ? storage - kFrameReadLimit : 0; }
}  // namespace

void SetReceiveBudget(uint64_t bytes) { g_receive_budget = bytes; }
uint64_t GetReceiveBudget() { return g_receive_budget; }
uint64_t LeasedReceiveBytes() { return g_leased; }

ReceiveLease::~ReceiveLease() { g_leased -= held_; }

bool ReceiveLease::cover(size_t storage) {
  const uint64_t want = charge_of(storage + lent_);
  if (want == held_) return true;  // no change: the shared count is left alone
  if (want < held_) {
    g_leased -= held_ - want;
    held_ = want;
    return true;
  }
  const uint64_t more = want - held_;
  uint64_t leased = g_leased.load();
  do {
    if (leased + more > g_receive_budget.load() || leased + more < leased) return false;
  } while (!g_leased.compare_exchange_weak(leased, leased + more));
  held_ = want;
  return true;
}

bool ReceiveLease::keep(size_t storage) {
  const uint64_t want = charge_of(storage + lent_);
  const uint64_t limit = g_receive_budget.load() / 2;
  uint64_t leased = g_leased.load();
  do {
    if (leased - held_ + want > limit) return false;
  } while (!g_leased.compare_exchange_weak(leased, leased - held_ + want));
  held_ = want;
  return true;
}

bool ReceiveLease::lend(size_t bytes, size_t storage) {
  if (!cover(storage + bytes)) return false;
  lent_ += bytes;
  return true;
}

void ReceiveLease::give_back(size_t bytes, size_t storage) {
  lent_ -= std::min<uint64_t>(bytes, lent_);
  cover(storage);
}

uint32_t prepare_frame_read(MemBuff& buffer, uint64_t max_frame, ReceiveLease& lease) {
  MemBuffImpl& impl = buffer.impl();
  uint32_t n = 0;
  const uint64_t have = static_cast<uint64_t>(buffer.Length());
  if (frame_state(buffer, max_frame, n) != FrameState::NeedMore || have < 4 ||
      static_cast<uint64_t>(n) + 4 <= kFrameReadChunk) {
    if (lease.held() > 0 && !lease.keep(impl.Capacity())) impl.Fit();
    lease.cover(impl.Capacity());  // gives back what a delivered frame held
    return kFrameReadChunk;
  }
  const uint64_t frame = static_cast<uint64_t>(n) + 4;  // at most kMaxWritablePayload + 4: fits an int
  const uint64_t missing = frame - have;
  uint64_t room = impl.Capacity() - static_cast<size_t>(impl.ReadPos());  // for content, from the read position
  // The storage grows only when what is left of it behind the content would
  // not take a chunk (or the rest of the frame): by doubling, the bytes
  // already here are moved a bounded number of times.
  if (room - have < std::min<uint64_t>(kFrameReadChunk, missing)) {
    const uint64_t target = std::min(frame, std::max(2 * have, have + kFrameReadChunk));
    const size_t storage = std::max<size_t>(impl.Capacity(), static_cast<size_t>(target));
    if (!lease.cover(storage))
      throw Error("Receive budget exhausted: " + std::to_string(storage) + " bytes for a frame of " +
                      std::to_string(frame) + " bytes",
                  0);
    try {
      impl.Reserve(static_cast<int>(target));
    } catch (const std::bad_alloc&) {
      lease.cover(impl.Capacity());
      throw Error("Out of memory: " + std::to_string(storage) + " bytes for a frame of " + std::to_string(frame) +
                      " bytes",
                  0);
    }
    room = impl.Capacity() - static_cast<size_t>(impl.ReadPos());
  }
  lease.cover(impl.Capacity());
  return static_cast<uint32_t>(std::min<uint64_t>({room - have, missing, kFrameReadLimit}));
}

// ---- the polled descriptor -----------------------------------------------------

AsyncFd::AsyncFd(detail::Transport_Libnet_async& owner, AsyncFdHandler& handler, std::shared_ptr<Fd_IO> io)
    : owner_(owner), handler_(handler), io_(std::move(io)) {}

std::shared_ptr<AsyncFd> AsyncFd::self() { return std::shared_ptr<AsyncFd>(owner_.shared_from_this(), this); }

std::shared_ptr<IHandler> AsyncFd::get_handler() {
  return std::shared_ptr<IHandler>(owner_.shared_from_this(), &handler_);
}

IHandler* AsyncFd::lifelong_handler() { return &handler_; }

void AsyncFd::AsyncRead(MemBuff& buffer, uint32_t count) {
  RecursiveLock lk(handler_.lock());
  handler_.AsyncRead(*this, buffer, count);
}

std::shared_ptr<Fd> AsyncFd::hold_of(Fd& fd) { return static_cast<AsyncFd&>(fd).self(); }

// ---- handler ---------------------------------------------------------------------

namespace {
// Names the writes made from the caller's bytes, for every handler: a
// handler made for each new descriptor pair allocates no buffer of its own
// for it.  Never written to; it lives as long as the process.
const MemBuff& no_buffer() {
  static const MemBuff* const none = new MemBuff();
  return *none;
}
}  // namespace

AsyncFdHandler::AsyncFdHandler(std::weak_ptr<IPoller> poller, AsyncFdProto& proto, RecursiveMutex& lock)
    : poller_(std::move(poller)), proto_(&proto), lock_(lock) {
  const auto loop = poller_.lock();
  posts_ = dynamic_cast<Manager*>(loop.get()) != nullptr;
}

AsyncFdHandler::~AsyncFdHandler() { trace("~AsyncFdBase()"); }

void AsyncFdHandler::Reset() {
  waiting_.clear();
  current_.reset();
  written_.clear();
  read_count_ = 0;
  read_buffer_ = nullptr;
  read_armed_ = false;
  write_armed_ = false;
  report_posted_ = false;
}

// The loop hands back the descriptor it took this handler from.  AsyncFd is
// final, so comparing the type answers what a dynamic cast would, cheaper.
std::shared_ptr<AsyncFd> AsyncFdHandler::get_fd(std::weak_ptr<Fd> fd) const {
  std::shared_ptr<Fd> p = fd.lock();
  if (!p || typeid(*p) != typeid(AsyncFd)) throw std::bad_weak_ptr();
  return std::static_pointer_cast<AsyncFd>(std::move(p));
}

inline AsyncFd& AsyncFdHandler::held_fd(Fd& fd) {
  if (typeid(fd) != typeid(AsyncFd)) throw std::bad_weak_ptr();
  return static_cast<AsyncFd&>(fd);
}

void AsyncFdHandler::arm(AsyncFd& fd, long mask) {
  auto loop = poller_.lock();
  if (!loop) throw Error("Transport: event loop is gone", 0);
  // A Manager registers the object while the caller keeps it alive, and
  // takes a reference of its own only for a record that does not hold it.
  if (posts_) static_cast<Manager*>(loop.get())->SetPollHeld(fd, mask, &AsyncFd::hold_of);
  else loop->SetPoll(std::weak_ptr<Fd>(fd.self()), mask);
  if (mask & POLL_WRITE) {
    std::lock_guard<RecursiveMutex> g(lock_);
    write_armed_ = true;
  }
}

bool AsyncFdHandler::idle(Fd_IO& io) const {
  return waiting_.empty() && !current_ && !io.WriteProgress() && io.get_fd() >= 0;
}

// A buffer that left at once is reported written from the loop, never from
// inside the send: through a call posted to the loop when the loop takes
// posts, so no wait on write readiness is spent on it; otherwise on the
// next write readiness.  Anything else waits for write readiness.  What the
// write needs from the loop is decided under the lock the send holds.
template <class Write>
bool AsyncFdHandler::start_write(std::shared_ptr<AsyncFd>& afd, Write write) {
  trace("AsyncWrite() schedule fd=%d", -1);
  if (!afd) throw std::bad_weak_ptr();
  const auto loop = poller_.lock();
  Manager* const manager = posts_ && loop ? static_cast<Manager*>(loop.get()) : nullptr;
  bool post = false, need_arm = false;
  bool only_written = false;
  if (!write(afd->io(), only_written)) return false;
  if (only_written && manager) {
    post = !report_posted_;
    report_posted_ = true;
  } else {
    need_arm = !write_armed_;
  }
  if (post) post_report(*manager, std::move(afd));
  if (need_arm) arm(*afd, POLL_WRITE);
  return true;
}

// The call holds the descriptor, and so this handler and the transport,
// until the completions are out, whether or not the loop polls it.  It comes
// as the call's hold, and the call is a plain function of the descriptor's
// address: nothing is wrapped in a std::function per send.  The descriptor counts
// the report as a holder from the post until the report has ended (a report
// that the loop drops unmade leaves it counted: the loop is gone, and with
// it any use of the descriptor).
void AsyncFdHandler::post_report(Manager& manager, std::shared_ptr<AsyncFd>&& afd) {
  AsyncFd* const at = afd.get();
  at->hold();
  try {
    manager.Post(&AsyncFdHandler::posted_report, at, std::move(afd));
  } catch (...) {
    at->release();
    throw;
  }
}

void AsyncFdHandler::posted_report(void* fd) {
  AsyncFd& at = *static_cast<AsyncFd*>(fd);
  struct counted {
    AsyncFd& fd;
    ~counted() { fd.release(); }
  } post{at};
  at.handler().report_written(at, true);
}

void AsyncFdHandler::AsyncWrite(std::shared_ptr<AsyncFd>& fd, MemBuff& buffer, uint64_t seq) {
  start_write(fd, [&](Fd_IO& io, bool& only_written) {
    if (idle(io)) {
      // Nothing queued: the frame leaves now.
      bool complete = false;
      const IoStatus st = io.AsyncWrite(buffer, complete);
      if (st == IoStatus::Ok && complete) written_.push_back(seq);
      else if (st == IoStatus::Ok) current_ = Entry{buffer, seq};
      else waiting_.push_back(Entry{buffer, seq});  // retried, and failed properly, by the loop
    } else {
      waiting_.push_back(Entry{buffer, seq});
    }
    only_written = waiting_.empty() && !current_ && !io.WriteProgress();
    return true;
  });
}

bool AsyncFdHandler::AsyncWriteInPlace(std::shared_ptr<AsyncFd>& fd, const unsigned char* head, Bytes payload,
                                       uint64_t seq) {
  return start_write(fd, [&](Fd_IO& io, bool& only_written) {
    if (!idle(io)) return false;
    bool complete = false;
    const IoStatus st =
        io.AsyncWriteParts(reinterpret_cast<const char*>(head), 4, reinterpret_cast<const char*>(payload.first),
                           static_cast<unsigned int>(payload.second - payload.first), complete);
    if (st != IoStatus::Ok) return false;  // nothing went out
    // The entry's buffer only names the write: the descriptor holds the
    // rest it still has to send.
    if (complete) written_.push_back(seq);
    else current_ = Entry{no_buffer(), seq};
    only_written = complete;
    return true;
  });
}

void AsyncFdHandler::WroteAtOnce(AsyncFd& afd, uint64_t seq, bool complete) {
  trace("AsyncWrite() schedule fd=%d", -1);
  if (complete) written_.push_back(seq);
  else current_ = Entry{no_buffer(), seq};
  const auto loop = poller_.lock();
  Manager* const manager = posts_ && loop ? static_cast<Manager*>(loop.get()) : nullptr;
  if (complete && manager) {
    if (!report_posted_) {
      post_report(*manager, afd.self());
      report_posted_ = true;
    }
  } else if (!write_armed_) {
    arm(afd, POLL_WRITE);
  }
}

// Ends after the entry that was the last when it was taken: a write that
// completes during a callback has a report of its own coming, the posted
// one (posted anew once this report's flag is clear, or still pending) or
// the next write readiness.
void AsyncFdHandler::report_written(AsyncFd& afd, bool posted) {
  for (bool last = false; !last;) {
    RecursiveLock g(lock_);
    // A write made from here on needs a report of its own.
    if (posted) report_posted_ = posted = false;
    if (written_.empty()) return;
    const uint64_t seq = written_.front();
    written_.pop_front();
    last = written_.empty();
    proto_->WriteDone(afd, seq, g);
  }
}

void AsyncFdHandler::AsyncRead(AsyncFd& afd, MemBuff& buffer, uint32_t count) {
  trace("AsyncRead()");
  if (read_armed_ && read_buffer_ && read_buffer_->Length() > 0) throw Error("AsyncRead already started", 0);
  read_armed_ = true;
  read_buffer_ = &buffer;
  read_count_ = count;
  arm(afd, POLL_READ);
}

void AsyncFdHandler::DropWaiting() {
  std::lock_guard<RecursiveMutex> g(lock_);
  waiting_.clear();
}

void AsyncFdHandler::Forget(uint64_t seq) {
  std::lock_guard<RecursiveMutex> g(lock_);
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    if (it->seq == seq) {
      waiting_.erase(it);
      return;
    }
  }
}

bool AsyncFdHandler::busy(std::weak_ptr<Fd> fd) const {
  auto afd = get_fd(fd);
  {
    std::lock_guard<RecursiveMutex> g(lock_);
    if (!waiting_.empty() || current_ || !written_.empty()) return true;
  }
  return proto_->Busy(*afd);
}

void AsyncFdHandler::shutdown(std::weak_ptr<Fd> fd) { proto_->Shutdown(*get_fd(fd)); }

void AsyncFdHandler::poll_out(std::weak_ptr<Fd> fd) { write_event(*get_fd(fd)); }
void AsyncFdHandler::poll_out_held(const std::shared_ptr<Fd>& fd) { write_event(held_fd(*fd)); }
void AsyncFdHandler::poll_in(std::weak_ptr<Fd> fd) { read_event(*get_fd(fd)); }
void AsyncFdHandler::poll_in_held(const std::shared_ptr<Fd>& fd) { read_event(held_fd(*fd)); }

void AsyncFdHandler::write_event(AsyncFd& afd) {
  {
    std::lock_guard<RecursiveMutex> g(lock_);
    write_armed_ = false;
  }
  report_written(afd);
  Fd_IO& io = afd.io();
  if (!io.WriteProgress()) {
    write_ready(afd);
    return;
  }
  if (!io.post_write()) write_done(afd, true);
  else if (io.WriteProgress()) arm(afd, POLL_WRITE);
  else write_done(afd, false);
}

void AsyncFdHandler::write_ready(AsyncFd& afd) {
  trace("write ready fd=%d", afd.get_fd());
  RecursiveLock g(lock_);
  if (waiting_.empty()) return;
  bool complete = false;
  const IoStatus st = afd.io().AsyncWrite(waiting_.front().buffer, complete);
  if (st == IoStatus::Again) {
    trace("fd=%d : EAGAIN, set poll again", afd.get_fd());
    g.unlock();
    arm(afd, POLL_WRITE);
    return;
  }
  current_ = std::move(waiting_.front());
  waiting_.pop_front();
  g.unlock();
  if (st != IoStatus::Ok) {
    trace("write error: fd=%d err=%d: %s", afd.get_fd(), afd.io().LastErrno(), afd.io().LastErrStr());
    write_done(afd, true);
  } else if (complete) {
    write_done(afd, false);
  } else {
    arm(afd, POLL_WRITE);
  }
}

void AsyncFdHandler::write_done(AsyncFd& afd, bool failed) {
  RecursiveLock g(lock_);
  // A write left over from an earlier start of the handler has no entry.
  const bool entry = current_.has_value();
  const uint64_t seq = entry ? current_->seq : 0;
  current_.reset();
  if (failed) {
    waiting_.clear();
    g.unlock();
    proto_->WriteError(afd);
    return;
  }
  const bool more = !waiting_.empty();
  g.unlock();
  if (more) arm(afd, POLL_WRITE);
  if (!entry) return;
  g.lock();
  proto_->WriteDone(afd, seq, g);
}

// The read is made under the lock, which goes on to the transport with a
// frame's bytes: one lock for the event.
inline void AsyncFdHandler::read_event(AsyncFd& afd) {
  RecursiveLock g(lock_);
  if (!read_armed_ || !read_buffer_) return;
  MemBuff& buffer = *std::exchange(read_buffer_, nullptr);
  const uint32_t count = read_count_;
  read_armed_ = false;
  IoStatus st;
  try {
    st = afd.io().ReadInto(buffer.impl(), count);
  } catch (const std::bad_alloc&) {
    g.unlock();
    // No room for the read: this stream fails, the loop goes on.
    afd.io().set_error_text("read(): out of memory");
    afd.io().set_error_number(ENOMEM);
    proto_->ReadError(afd);
    return;
  }
  if (st == IoStatus::Ok) {
    // The proto is the descriptor object's transport (see owner()).
    afd.owner().ReadDone(afd, buffer, g);
    return;
  }
  if (st == IoStatus::Again) {
    // Nothing to read after all, or interrupted: keep the read armed.
    read_armed_ = true;
    read_buffer_ = &buffer;
    read_count_ = count;
    g.unlock();
    arm(afd, POLL_READ);
    return;
  }
  g.unlock();
  if (st == IoStatus::EndOfData) proto_->Eof(afd);
  else proto_->ReadError(afd);
}

void AsyncFdHandler::poll_in_timeout(std::weak_ptr<Fd> fd) {
  auto afd = get_fd(fd);
  {
    // The loop has withdrawn the read; a later receive arms a new one and
    // reads on from the bytes already buffered.
    std::lock_guard<RecursiveMutex> g(lock_);
    read_armed_ = false;
    read_buffer_ = nullptr;
  }
  proto_->ReadTimeout(*afd);
}

void AsyncFdHandler::poll_out_timeout(std::weak_ptr<Fd> fd) {
  auto afd = get_fd(fd);
  {
    std::lock_guard<RecursiveMutex> g(lock_);
    write_armed_ = false;
  }
  proto_->WriteTimeout(*afd);
}

// ---- transport -----------------------------------------------------------------

namespace detail {

Transport_Libnet_async::Transport_Libnet_async(std::weak_ptr<IPoller> poller, std::shared_ptr<Fd_IO> fd)
    : poller_(std::move(poller)),
      handler_(poller_, *this, lock_),
      recv_buffer_ref_(&recv_buffer_),
      fd_(std::move(fd)),
      afd_(*this, handler_, fd_),
      max_frame_(GetMaxFrameSize()) {}

Transport_Libnet_async::~Transport_Libnet_async() = default;

void Transport_Libnet_async::SetMaxFrameSize(uint64_t bytes) {
  std::lock_guard<RecursiveMutex> g(lock_);
  max_frame_ = bytes;
}

// What the loop or a posted call holds of the descriptor object holds this
// transport.  When nothing holds the object any more (the loop dropped its
// record: it was closed, withdrawn, or the loop went), what the handler
// still has armed or queued is of no use: it starts afresh.
std::shared_ptr<AsyncFd> Transport_Libnet_async::current_fd() { return current().self(); }

AsyncFd& Transport_Libnet_async::current() {
  if (!afd_.held()) handler_.Reset();
  return afd_;
}

template <class Write>
void Transport_Libnet_async::start_send(SendCallback&& done, Write write) {
  // The lock is held through the write, so the handler's part of the send
  // takes it again at no cost, and no send on another thread starts the
  // handler afresh under this one.
  lock_type lk(lock_);
  const uint64_t seq = next_seq_++;
  send_callbacks_.emplace_back(seq, std::move(done));
  std::shared_ptr<AsyncFd> afd;
  try {
    afd = current_fd();
  } catch (...) {
    send_callbacks_.pop_back();
    throw;
  }
  try {
    write(afd, seq);
  } catch (...) {
    // The send did not start: it is withdrawn, never answered later.
    handler_.Forget(seq);
    for (auto it = send_callbacks_.begin(); it != send_callbacks_.end(); ++it) {
      if (it->first == seq) {
        send_callbacks_.erase(it);
        break;
      }
    }
    throw;
  }
}

// Inline, as read_event and held_fd: each is on the way from a wake-up to a
// callback or a write, with a call of its own there and nowhere else.
inline bool Transport_Libnet_async::send_at_once(const unsigned char* head, Bytes bytes, SendCallback& done,
                                                 bool& tried) {
  // A transport that no shared reference owns fails here, before a byte
  // leaves, as it fails wherever it first needs a reference to itself.
  if (!owned_) {
    afd_.self();
    owned_ = true;
  }
  // Nothing holds the descriptor object: the handler starts afresh, after
  // the write (nothing of its state is under way).
  const bool fresh = !afd_.held();
  if (!send_callbacks_.has_room() || !handler_.CanWriteAtOnce(*fd_, fresh)) return false;
  bool complete = false;
  tried = true;
  const IoStatus st =
      fd_->AsyncWriteParts(reinterpret_cast<const char*>(head), 4, reinterpret_cast<const char*>(bytes.first),
                           static_cast<unsigned int>(bytes.second - bytes.first), complete);
  if (st != IoStatus::Ok) return false;  // nothing went out
  if (fresh) handler_.Reset();
  const uint64_t seq = next_seq_++;
  send_callbacks_.emplace_back(seq, std::move(done));  // room checked above: cannot throw
  try {
    handler_.WroteAtOnce(afd_, seq, complete);
  } catch (...) {
    // As a send whose write throws: withdrawn, never answered later.
    for (auto it = send_callbacks_.begin(); it != send_callbacks_.end(); ++it) {
      if (it->first == seq) {
        send_callbacks_.erase(it);
        break;
      }
    }
    throw;
  }
  return true;
}

void Transport_Libnet_async::AsyncSend(Bytes bytes, SendCallback done) {
  // The frame is written from its length word and the caller's bytes in
  // one gathering write when nothing is ahead of it, and only what the
  // descriptor does not take at once is copied; otherwise it is copied
  // whole and queued.
  // A range in order and short enough to frame is measured here; any
  // other gets its failure from payload_length.
  const uint32_t n =
      bytes.first <= bytes.second && static_cast<uint64_t>(bytes.second - bytes.first) <= kMaxWritablePayload
          ? static_cast<uint32_t>(bytes.second - bytes.first)
          : payload_length(bytes);
  unsigned char head[4];
  put_be32(head, n);
  lock_type lk(lock_);
  bool tried = false;
  if (send_at_once(head, bytes, done, tried)) return;
  start_send(std::move(done), [&](std::shared_ptr<AsyncFd>& afd, uint64_t seq) {
    // A write that took nothing just now is not offered the same bytes
    // again before the frame is queued.
    if (!tried && afd->handler().AsyncWriteInPlace(afd, head, bytes, seq)) return;
    MemBuff frame = MakeFrame(bytes);
    afd->handler().AsyncWrite(afd, frame, seq);
  });
}

void Transport_Libnet_async::AsyncSend(MemBuff frame, SendCallback done) {
  start_send(std::move(done),
             [&](std::shared_ptr<AsyncFd>& afd, uint64_t seq) { afd->handler().AsyncWrite(afd, frame, seq); });
}

void Transport_Libnet_async::arm_read(lock_type& lk) {
  uint32_t count = 0;
  try {
    count = prepare_frame_read(*recv_buffer_ref_, max_frame_, lease_);
  } catch (const Net::Error& e) {
    fail_stream(false, e.what(), lk);
    return;
  }
  // Whoever arms a read keeps the transport alive: the caller of a receive,
  // or the loop's record or posted call whose report brought the frame.
  handler_.AsyncRead(current(), *recv_buffer_ref_, count);
}

void Transport_Libnet_async::AsyncRecv(RecvCallback done) {
  lock_type lk(lock_);
  if (poisoned_) {
    const std::string text = poison_text_;
    lk.unlock();
    done(Error{Reason::Failed, text}, Bytes{nullptr, nullptr});
    return;
  }
  uint32_t n = 0;
  switch (frame_state(*recv_buffer_ref_, max_frame_, n)) {
    case FrameState::Ready:
      if (delivering_) {
        next_callback_ = std::move(done);
        next_pending_ = true;
        return;
      }
      deliver(std::move(done), n, lk);
      return;
    case FrameState::TooLong: {
      fail_stream(false, too_long(n), lk);
      const std::string text = poison_text_;
      lk.unlock();
      done(Error{Reason::Failed, text}, Bytes{nullptr, nullptr});
      return;
    }
    case FrameState::NeedMore:
      // A read that cannot be armed answers this receive.
      recv_callback_.swap(done);  // what it held goes with `done`, after the lock
      recv_armed_ = true;
      arm_read(lk);
      return;
  }
}

[[gnu::always_inline]] inline void Transport_Libnet_async::call_unlocked(RecvCallback& cb, const unsigned char* begin,
                                                                         uint32_t n, bool outer, lock_type& lk) {
  lk.unlock();
  try {
    cb(success(), Bytes{begin, begin + n});
  } catch (...) {
    lk.lock();
    delivering_ = outer;
    next_pending_ = false;
    next_callback_ = nullptr;
    throw;
  }
  lk.lock();
}

// A payload too long for the stack of deliver, which goes on after the
// call with the lock held.
bool Transport_Libnet_async::deliver_long(RecvCallback& cb, const unsigned char* at, uint32_t n, bool outer,
                                          lock_type& lk) {
  std::vector<unsigned char> copy;
  MemBuffImpl::Storage storage;
  MemBuffImpl& buffer = recv_buffer_ref_->impl();
  const size_t storage_size = buffer.Capacity();
  const unsigned char* begin = at;
  // What the callback holds stays charged to this receiver until it
  // returns: the storage handed over (charged already, as the buffer's), or
  // the copy, which must fit the budget as a growth must.
  const bool in_place = n >= kDeliverInPlaceFrom;
  const size_t lent = in_place ? storage_size : n;
  if (!lease_.lend(lent, in_place ? 0 : storage_size)) {
    fail_stream(false,
                "Receive budget exhausted: " + std::to_string(lease_.lent() + storage_size + lent) +
                    " bytes held with a frame of " + std::to_string(static_cast<uint64_t>(n) + 4) + " bytes",
                lk);
    return false;
  }
  if (in_place) {
    storage = buffer.Detach(static_cast<int>(n) + 4);
  } else {
    copy.assign(at, at + n);
    buffer.Erase(static_cast<int>(n) + 4);
    begin = copy.data();
  }
  try {
    call_unlocked(cb, begin, n, outer, lk);
  } catch (...) {
    lease_.give_back(lent, buffer.Capacity());
    throw;
  }
  lease_.give_back(lent, buffer.Capacity());
  // The buffer keeps the room its peer has filled, as one that hands
  // nothing over does, while the lease may keep it: the next long frame
  // needs no growth.  Otherwise the storage goes here, as it does when the
  // stream failed meanwhile.
  if (storage && !poisoned_ && lease_.keep(std::max(storage_size, buffer.Capacity())))
    buffer.Adopt(std::move(storage), storage_size);
  return true;
}

void Transport_Libnet_async::deliver(RecvCallback&& first, uint32_t length, lock_type& lk) {
  const bool outer = delivering_;
  delivering_ = true;
  RecvCallback cb = std::move(first);
  static const unsigned char empty_payload = 0;
  uint32_t n = length;
  for (;;) {
    const unsigned char* at = reinterpret_cast<const unsigned char*>(recv_buffer_ref_->Get()) + 4;
    // The callback may run the loop, which reads into the receive buffer, so
    // the range it gets must not lie in storage that a read can move.  A
    // short payload is copied; a long one keeps the storage it was read
    // into, which the buffer hands over (the bytes behind the frame, if
    // any, go on in new storage) and takes back when the callback has
    // returned.  Either block lives until then.  A payload that fits goes
    // to this call's own stack: a delivery run from inside the callback
    // has its own.
    unsigned char small[kSmallPayload];
    bool delivered = true;
    if (n <= kSmallPayload) {
      const unsigned char* begin = &empty_payload;
      if (n) {
        copy_bytes(small, at, n);
        begin = small;
      }
      recv_buffer_ref_->Erase(static_cast<int>(n) + 4);
      call_unlocked(cb, begin, n, outer, lk);
    } else {
      delivered = deliver_long(cb, at, n, outer, lk);  // not delivered: the stream has failed
    }
    if (delivered) {
      if (!next_pending_) break;
      cb = std::move(next_callback_);
      next_callback_ = nullptr;
      next_pending_ = false;
      const FrameState st = frame_state(*recv_buffer_ref_, max_frame_, n);
      if (st == FrameState::Ready && !poisoned_) continue;
      if (st == FrameState::TooLong && !poisoned_) fail_stream(false, too_long(n), lk);
    }
    if (poisoned_) {
      const std::string text = poison_text_;
      lk.unlock();
      try {
        cb(Error{Reason::Failed, text}, Bytes{nullptr, nullptr});
      } catch (...) {
        lk.lock();
        delivering_ = outer;
        throw;
      }
      lk.lock();
      break;
    }
    // Not reached in practice (the frame was whole when it was asked for).
    recv_callback_ = std::move(cb);
    recv_armed_ = true;
    arm_read(lk);
    break;
  }
  delivering_ = outer;
  // Storage within the read limit is charged nothing: a lease that holds
  // nothing has nothing to change for it.
  const size_t capacity = recv_buffer_ref_->impl().Capacity();
  if (capacity > kFrameReadLimit || lease_.held() > 0) lease_.cover(capacity);
}

void Transport_Libnet_async::ReadDone(AsyncFd&, MemBuff&, lock_type& lk) {
  uint32_t n = 0;
  switch (frame_state(*recv_buffer_ref_, max_frame_, n)) {
    case FrameState::NeedMore:
      arm_read(lk);
      return;
    case FrameState::TooLong:
      fail_stream(true, too_long(n), lk);
      return;
    case FrameState::Ready:
      if (!recv_armed_) return;
      recv_armed_ = false;
      deliver(std::move(recv_callback_), n, lk);
      return;
  }
}

std::string Transport_Libnet_async::too_long(uint32_t length) const {
  return "Frame length " + std::to_string(length) + " exceeds the limit of " +
         std::to_string(std::min<uint64_t>(max_frame_, kMaxWritablePayload)) + " bytes";
}

void Transport_Libnet_async::fail_stream(bool from_loop, const std::string& why, lock_type& lk) {
  poisoned_ = true;
  poison_text_ = why;
  fd_->set_error_text(poison_text_);
  fd_->set_error_number(0);
  // What the stream brought is of no use any more: its storage goes now,
  // not when the owner gets round to closing.
  recv_buffer_ref_->impl().Release();
  lease_.cover(0);
  const std::string text = poison_text_;
  lk.unlock();
  call_error_callback(from_loop, Reason::Failed);
  answer_receive(Reason::Failed, text);
  lk.lock();
}

void Transport_Libnet_async::WriteDone(AsyncFd&, uint64_t seq, lock_type& lk) {
  auto it = send_callbacks_.begin();
  while (it != send_callbacks_.end() && it->first != seq) ++it;
  if (it == send_callbacks_.end()) return;  // already answered by a failure
  SendCallback cb = std::move(it->second);
  send_callbacks_.erase(it);
  if (shutting_down_ && send_callbacks_.empty() && afd_.held()) fd_->Close();
  lk.unlock();
  cb(success());
}

void Transport_Libnet_async::call_error_callback(bool from_loop, Type reason) {
  Fifo<std::pair<uint64_t, SendCallback>> waiting;
  std::string text;
  {
    lock_type lk(lock_);
    waiting.swap(send_callbacks_);
    text = fd_->LastErrStr();
    const bool held = from_loop || afd_.held();
    if (held) handler_.DropWaiting();
    if (shutting_down_ && held) fd_->Close();
  }
  for (auto& w : waiting) w.second(Error{reason, text});
}

void Transport_Libnet_async::answer_receive(Type reason, const std::string& text) {
  RecvCallback cb;
  {
    lock_type lk(lock_);
    if (!recv_armed_) return;
    recv_armed_ = false;
    cb = recv_callback_;
  }
  cb(Error{reason, text}, Bytes{nullptr, nullptr});
}

void Transport_Libnet_async::WriteError(AsyncFd&) { call_error_callback(true, Reason::Failed); }
void Transport_Libnet_async::WriteTimeout(AsyncFd&) { call_error_callback(true, Reason::Failed); }

void Transport_Libnet_async::ReadError(AsyncFd&) {
  call_error_callback(true, Reason::Failed);
  answer_receive(Reason::Failed, fd_->LastErrStr());
}

void Transport_Libnet_async::Eof(AsyncFd&) {
  call_error_callback(true, Reason::Failed);
  answer_receive(Reason::Eof, std::string());
}

void Transport_Libnet_async::ReadTimeout(AsyncFd&) {
  call_error_callback(true, Reason::Timeout);
  answer_receive(Reason::Timeout, fd_->LastErrStr());
}

void Transport_Libnet_async::Shutdown() {
  lock_type lk(lock_);
  shutting_down_ = true;
  if (send_callbacks_.empty() && afd_.held()) fd_->Close();
}

bool Transport_Libnet_async::Busy(AsyncFd&) const {
  lock_type lk(lock_);
  return !send_callbacks_.empty();
}

}  // namespace detail
}  // namespace Net
