#pragma once
// The asynchronous framed transport and the loop-driven descriptor under it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "libnet/fd_io.h"
#include "libnet/fifo.h"
#include "libnet/recursive_mutex.h"
#include "libnet/transport.h"

namespace Net {

class AsyncFd;
class Manager;

// What the handler reports to the transport.  Every write completion carries
// the sequence number its buffer was queued with; the loop or the posted
// report that calls holds `fd`, and with it the transport, for the call.
// The handler shares the transport's lock: ReadDone and WriteDone come with
// it held through `lk`, and release it before they call out.
class AsyncFdProto {
 public:
  virtual ~AsyncFdProto() = default;
  virtual void ReadDone(AsyncFd& fd, MemBuff& buffer, RecursiveLock& lk) = 0;
  virtual void WriteDone(AsyncFd& fd, uint64_t seq, RecursiveLock& lk) = 0;
  virtual void WriteError(AsyncFd& fd) = 0;
  virtual void ReadError(AsyncFd& fd) = 0;
  virtual void Eof(AsyncFd& fd) = 0;
  virtual void ReadTimeout(AsyncFd& fd) = 0;
  virtual void WriteTimeout(AsyncFd& fd) = 0;
  virtual bool Busy(AsyncFd& fd) const = 0;
  virtual void Shutdown(AsyncFd& fd) = 0;
};

class AsyncFdHandler;
namespace detail {
class Transport_Libnet_async;
}

// The Fd the loop polls: wraps the Fd_IO and serves the transport's handler.
// One lives in each transport, for the transport's life; what the loop and
// the posted calls hold of it shares the transport's ownership.  It counts
// what holds it: the loop's records and the posted write report (a send
// under way holds the transport's lock instead); while nothing does, nothing
// of it is armed or due, and the handler may start afresh.
class AsyncFd final : public Fd {
 public:
  AsyncFd(detail::Transport_Libnet_async& owner, AsyncFdHandler& handler, std::shared_ptr<Fd_IO> io);
  std::shared_ptr<IHandler> get_handler() override;
  void set_handler(std::shared_ptr<IHandler>) override {}
  int32_t get_read_timeout() override { return io_->get_read_timeout(); }
  int32_t get_write_timeout() override { return io_->get_write_timeout(); }
  int32_t get_fd() override { return io_->get_fd(); }
  void held_by_loop(bool held) override { held ? hold() : release(); }
  // The transport's handler: what holds this object holds the transport.
  IHandler* lifelong_handler() override;

  // Arms one read of up to `count` bytes appended to `buffer`, which the
  // caller keeps alive until the read is served, withdrawn or the handler
  // starts afresh.  Throws "AsyncRead already started" when a read is armed
  // and part of a frame is buffered.
  void AsyncRead(MemBuff& buffer, uint32_t count);

  // This object, holding the transport; throws std::bad_weak_ptr when no one
  // owns the transport any more.
  std::shared_ptr<AsyncFd> self();
  // self() of `fd`, an AsyncFd: how the loop takes its own reference.
  static std::shared_ptr<Fd> hold_of(Fd& fd);
  Fd_IO& io() { return *io_; }
  AsyncFdHandler& handler() const { return handler_; }
  // The transport, the proto of this object's handler.
  detail::Transport_Libnet_async& owner() const { return owner_; }
  // A holder's last use of the handler comes before its release, and a
  // thread that finds nothing holding the object sees that use done.
  void hold() { holds_.fetch_add(1, std::memory_order_relaxed); }
  void release() { holds_.fetch_sub(1, std::memory_order_release); }
  bool held() const { return holds_.load(std::memory_order_acquire) > 0; }

 private:
  detail::Transport_Libnet_async& owner_;
  AsyncFdHandler& handler_;
  std::shared_ptr<Fd_IO> io_;
  std::atomic<int32_t> holds_{0};
};

class AsyncFdHandler : public IHandler {
 public:
  // `proto` owns the handler: it outlives every call.  `lock` is proto's,
  // which the handler takes for its own state too: a transport's call into
  // its handler, or the handler's report to it, takes no second lock.
  AsyncFdHandler(std::weak_ptr<IPoller> poller, AsyncFdProto& proto, RecursiveMutex& lock);
  ~AsyncFdHandler() override;
  AsyncFdHandler(const AsyncFdHandler&) = delete;
  AsyncFdHandler& operator=(const AsyncFdHandler&) = delete;

  // Back to the state of a new handler: nothing queued, armed or posted.
  // Reset, AsyncWrite, AsyncWriteInPlace and AsyncRead are called with the
  // lock held: the transport's send and receive hold it through the
  // handler's part, which takes it no second time.
  void Reset();

  bool busy(std::weak_ptr<Fd> fd) const override;
  void shutdown(std::weak_ptr<Fd> fd) override;
  void poll_in(std::weak_ptr<Fd> fd) override;
  void poll_out(std::weak_ptr<Fd> fd) override;
  void poll_in_timeout(std::weak_ptr<Fd> fd) override;
  void poll_out_timeout(std::weak_ptr<Fd> fd) override;
  void poll_in_held(const std::shared_ptr<Fd>& fd) override;
  void poll_out_held(const std::shared_ptr<Fd>& fd) override;

  // A write that posts its report hands `fd` to the posted call (it is
  // empty afterwards); otherwise `fd` is left as it was.
  void AsyncWrite(std::shared_ptr<AsyncFd>& fd, MemBuff& buffer, uint64_t seq);
  // Writes a frame from its 4-byte length field and the caller's payload
  // when nothing else is queued or being written (Fd_IO::AsyncWriteParts);
  // false, with nothing written, when the frame must be queued instead.
  bool AsyncWriteInPlace(std::shared_ptr<AsyncFd>& fd, const unsigned char* head, CommonFiles::Transport::Bytes payload,
                         uint64_t seq);
  // A send that writes its frame before any of its bookkeeping: true when
  // the frame may leave at once from the caller's bytes (nothing is queued
  // or under way, and the bookkeeping after the write needs no storage
  // that it does not have).  `fresh`: the handler is Reset after the write.
  bool CanWriteAtOnce(Fd_IO& io, bool fresh) const {
    if (fresh ? written_.capacity() == 0 : !waiting_.empty() || current_ || !written_.has_room()) return false;
    return !io.WriteProgress() && io.get_fd() >= 0;
  }
  // The bookkeeping of such a write, with the lock held: the frame left
  // whole (`complete`) or its rest is under way in the descriptor; its
  // report is posted or write readiness armed, as AsyncWriteInPlace does.
  void WroteAtOnce(AsyncFd& fd, uint64_t seq, bool complete);
  // `buffer` lives until the read is served, withdrawn (time-out) or the
  // handler is Reset: the transport that owns this handler owns it.  The
  // caller keeps `fd` alive for the call.
  void AsyncRead(AsyncFd& fd, MemBuff& buffer, uint32_t count);
  // The lock shared with the transport.
  RecursiveMutex& lock() const { return lock_; }
  // Drops the buffers not yet handed to the descriptor (their sends have
  // been answered as failed); a write already under way is finished so the
  // stream keeps its framing.
  void DropWaiting();
  // Withdraws the given send from the queue, if it has not started.
  void Forget(uint64_t seq);

 private:
  struct Entry {
    MemBuff buffer;
    uint64_t seq;
  };
  std::shared_ptr<AsyncFd> get_fd(std::weak_ptr<Fd> fd) const;
  // The loop's descriptor object as this handler's: throws
  // std::bad_weak_ptr when it is no AsyncFd.
  static AsyncFd& held_fd(Fd& fd);
  // The events, for a descriptor object that the caller keeps alive.
  void read_event(AsyncFd& fd);
  void write_event(AsyncFd& fd);
  void write_ready(AsyncFd& fd);
  void write_done(AsyncFd& fd, bool failed);
  // Registers `fd`, which the caller keeps alive for the call.
  void arm(AsyncFd& fd, long mask);
  // Reports the writes that left at once; `posted`: called by the posted
  // report, whose flag it clears under its first lock.
  void report_written(AsyncFd& fd, bool posted = false);
  bool idle(Fd_IO& io) const;
  // Posts the call that reports the writes that left at once; `fd` becomes
  // its hold.
  void post_report(Manager& manager, std::shared_ptr<AsyncFd>&& fd);
  // The posted call, for the AsyncFd at `fd`.
  static void posted_report(void* fd);
  // Runs `write(io, only_written)` under the caller's lock and arranges, under the
  // same lock, what the write needs from the loop (only_written: every
  // buffer has left, only their completions are due); false, with nothing
  // arranged, when `write` returns false.
  template <class Write>
  bool start_write(std::shared_ptr<AsyncFd>& fd, Write write);

  std::weak_ptr<IPoller> poller_;
  AsyncFdProto* proto_;
  Fifo<Entry> waiting_;
  std::optional<Entry> current_;
  Fifo<uint64_t> written_;  // sequence numbers written at once, completion not reported yet
  uint32_t read_count_ = 0;
  MemBuff* read_buffer_ = nullptr;  // set while a read is armed (see AsyncRead)
  bool read_armed_ = false;
  bool write_armed_ = false;
  bool report_posted_ = false;  // a posted call will report written_
  bool posts_ = false;          // the poller is a Manager, which takes posted calls
  RecursiveMutex& lock_;
};

namespace detail {

class Transport_Libnet_async : public CommonFiles::Transport::IAsyncTransport,
                               public AsyncFdProto,
                               public std::enable_shared_from_this<Transport_Libnet_async> {
 public:
  using Error = CommonFiles::Transport::Error;
  using SendCallback = CommonFiles::Transport::SendCallback;
  using RecvCallback = CommonFiles::Transport::RecvCallback;
  using lock_type = RecursiveLock;

  Transport_Libnet_async(std::weak_ptr<IPoller> poller, std::shared_ptr<Fd_IO> fd);
  ~Transport_Libnet_async() override;

  void AsyncSend(CommonFiles::Transport::Bytes bytes, SendCallback done) override;
  void AsyncSend(MemBuff frame, SendCallback done);
  void AsyncRecv(RecvCallback done) override;
  void Shutdown() override;

  // Final: the handler's read event reports to its transport without a
  // virtual call.
  void ReadDone(AsyncFd& fd, MemBuff& buffer, lock_type& lk) final;
  void WriteDone(AsyncFd& fd, uint64_t seq, lock_type& lk) override;
  void WriteError(AsyncFd& fd) override;
  void ReadError(AsyncFd& fd) override;
  void Eof(AsyncFd& fd) override;
  void ReadTimeout(AsyncFd& fd) override;
  void WriteTimeout(AsyncFd& fd) override;
  void Shutdown(AsyncFd& fd) override {}
  bool Busy(AsyncFd& fd) const override;

  void SetMaxFrameSize(uint64_t bytes);
  std::shared_ptr<Fd_IO> descriptor() const { return fd_; }

 private:
  // The descriptor object, the handler started afresh when nothing holds
  // the object (nothing of the handler's state is under way then).
  std::shared_ptr<AsyncFd> current_fd();
  // The same, for a caller that keeps this transport alive.
  AsyncFd& current();
  // Answers every waiting send callback with `reason`, in queue order, and
  // drops their buffers still waiting in the handler.  `from_loop`: called
  // for an event of the descriptor object.
  void call_error_callback(bool from_loop, CommonFiles::Transport::ErrorReason::Type reason);
  // Answers the armed receive, if any.
  void answer_receive(CommonFiles::Transport::ErrorReason::Type reason, const std::string& text);
  // Hands out whole frames one per receive, in a loop: a receive asked for
  // from inside a delivery is served when that delivery returns.  `first`
  // (the armed callback itself, or the caller's) is taken over at once;
  // `length` is the payload length of the whole frame at the front.
  void deliver(RecvCallback&& first, uint32_t length, lock_type& lk);
  // One delivery of a payload of `n` bytes at `at` beyond kSmallPayload,
  // called and left with the lock held (deliver's `outer` for a throw).
  // False, with the stream failed and `cb` not called, when the receiver
  // cannot hold the payload within the budget.
  bool deliver_long(RecvCallback& cb, const unsigned char* at, uint32_t n, bool outer, lock_type& lk);
  // Calls cb with the payload [begin, begin + n) and the lock released.  A
  // callback that throws ends the delivery (deliver's `outer`) with no
  // receive pending from inside it.
  void call_unlocked(RecvCallback& cb, const unsigned char* begin, uint32_t n, bool outer, lock_type& lk);
  // Arms the next read.  When no room can be made for it, the stream fails
  // instead (fail_stream).
  void arm_read(lock_type& lk);
  // Queues the callback, then has `write` hand the message with its
  // sequence number to the handler; withdraws the send when that throws.
  template <class Write>
  void start_send(SendCallback&& done, Write write);
  // Writes the frame of `bytes` before anything else when the handler is
  // idle, and does the send's bookkeeping after the system call: the work
  // between a wake-up and the bytes leaving is what the peer waits for.
  // False, with nothing written or recorded, when the frame must go the
  // queued way; `tried`: a write was made and took nothing.
  bool send_at_once(const unsigned char* head, CommonFiles::Transport::Bytes bytes, SendCallback& done, bool& tried);
  // The stream cannot be read on (the peer sent a length beyond the limit,
  // or the room for its frame could not be had): every later receive fails
  // with `why`, the buffered bytes go, and everything waiting fails now.
  void fail_stream(bool from_loop, const std::string& why, lock_type& lk);
  std::string too_long(uint32_t length) const;

  std::weak_ptr<IPoller> poller_;
  // This transport's state and its handler's.
  mutable RecursiveMutex lock_;
  // Serves every descriptor object of this transport, one after another.
  AsyncFdHandler handler_;
  Fifo<std::pair<uint64_t, SendCallback>> send_callbacks_;
  RecvCallback recv_callback_;
  bool recv_armed_ = false;
  RecvCallback next_callback_;
  bool next_pending_ = false;
  bool delivering_ = false;
  MemBuff recv_buffer_;
  MemBuff* recv_buffer_ref_;
  ReceiveLease lease_;
  std::shared_ptr<Fd_IO> fd_;
  AsyncFd afd_;
  bool shutting_down_ = false;
  bool owned_ = false;  // a shared reference has been taken from this transport
  uint64_t next_seq_ = 0;
  uint64_t max_frame_;
  bool poisoned_ = false;
  std::string poison_text_;
};

}  // namespace detail
}  // namespace Net
