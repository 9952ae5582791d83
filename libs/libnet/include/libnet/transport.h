#pragma once
// Message transports: the frame is a 32-bit big-endian payload length followed
// by the payload.  The four factories are the public way to obtain one.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "common_files/util/byte_order.h"
#include "libnet/interfaces.h"
#include "libnet/sockets.h"

namespace CommonFiles {
namespace Transport {

namespace ErrorReason {
enum Type : int32_t { Failed = 0, Success = 1, Timeout = 2, Eof = 3 };
}

struct Error {
  ErrorReason::Type reason;
  std::string text;
};

using Bytes = std::pair<const unsigned char*, const unsigned char*>;
using SendCallback = std::function<void(const Error&)>;
using RecvCallback = std::function<void(const Error&, Bytes)>;

// Threads: AsyncSend may be called from any thread.  AsyncRecv and Shutdown
// are called on the thread that runs the transport's loop (or while no
// thread runs it); callbacks always run there.
class IAsyncTransport {
 public:
  virtual ~IAsyncTransport() = default;
  // Copies the bytes into a frame before returning; `done` is called once,
  // later, from the loop.  May throw Net::Error.
  virtual void AsyncSend(Bytes bytes, SendCallback done) = 0;
  // Asks for exactly one message; when a whole frame is buffered `done` runs
  // before AsyncRecv returns.  The range is valid only while `done` runs.
  virtual void AsyncRecv(RecvCallback done) = 0;
  virtual void Shutdown() = 0;
};

class ISyncTransport {
 public:
  virtual ~ISyncTransport() = default;
  virtual void Send(Bytes bytes) = 0;
  // The payload of the next frame, valid until the next call.
  virtual Bytes Recv() = 0;
};

}  // namespace Transport
}  // namespace CommonFiles

namespace Net {

// Largest payload a reader accepts.  A frame announcing more is a read
// failure: the stream cannot be trusted past it.
constexpr uint64_t kDefaultMaxFrameSize = 64ull * 1024 * 1024;
// Process-wide setting read by every transport when it is made.
void SetMaxFrameSize(uint64_t bytes);
uint64_t GetMaxFrameSize();

// Largest payload a writer can frame (the buffer's positions are 32-bit).
constexpr uint64_t kMaxWritablePayload = 0x7fffffffull - 4;

// The 4-byte big-endian length is written and read with these.
using CommonFiles::Util::get_be32;
using CommonFiles::Util::put_be32;

class MemBuff;
// A new buffer holding the frame of the given payload; throws Net::Error when
// the payload is too long to frame.
MemBuff MakeFrame(CommonFiles::Transport::Bytes payload);

// State of the front of a receive buffer.  A length beyond max_frame, or
// beyond what a buffer can hold (kMaxWritablePayload), is TooLong.
enum class FrameState { NeedMore, Ready, TooLong };
inline FrameState frame_state(const MemBuff& buffer, uint64_t max_frame, uint32_t& length) {
  const int have = buffer.Length();
  if (have < 4) return FrameState::NeedMore;
  length = get_be32(reinterpret_cast<const unsigned char*>(buffer.Get()));
  if (length > max_frame || length > kMaxWritablePayload) return FrameState::TooLong;
  if (static_cast<uint64_t>(have) < static_cast<uint64_t>(length) + 4) return FrameState::NeedMore;
  return FrameState::Ready;
}

// Reads of a framed receiver.  While the length of the frame at the front is
// unknown, or the frame is short, a read asks for kFrameReadChunk bytes (and
// may bring several frames).  The storage of a longer frame grows with what
// has arrived, never with what the peer announces: room for twice the bytes
// buffered, at least a chunk more, never beyond the frame, so a peer has to
// send half of what it makes the receiver hold.  A read asks for the room
// made, at most kFrameReadLimit: one read per readiness event copies at most
// that much, about a tenth of a millisecond at memory speed, so a huge frame
// keeps its connection's turns short and the loop goes round its other
// descriptors between them.
constexpr uint32_t kFrameReadChunk = 64 * 1024;
constexpr uint32_t kFrameReadLimit = 1024 * 1024;

// What the framed receivers of a process together may hold for frames that
// have not arrived whole: storage beyond kFrameReadLimit per receiver is
// leased from one process-wide budget.  A receiver whose next growth would
// pass it fails, alone, as one whose storage cannot be allocated fails; the
// others and the storage they hold go on.  The budget is read at each growth.
constexpr uint64_t kDefaultReceiveBudget = 128ull * 1024 * 1024;
void SetReceiveBudget(uint64_t bytes);
uint64_t GetReceiveBudget();

// One receiver's share of the budget, returned when it is destroyed.  What
// a receiver holds is its receive storage and the frames that its receive
// callbacks hold while they run (lent): a callback that turns the loop from
// inside holds its frame while the next one is read, and that one is
// charged on top of it.
class ReceiveLease {
 public:
  ReceiveLease() = default;
  ~ReceiveLease();
  ReceiveLease(const ReceiveLease&) = delete;
  ReceiveLease& operator=(const ReceiveLease&) = delete;
  // Leases what receive storage of `storage` bytes and the bytes lent are
  // charged (their size beyond kFrameReadLimit); false, with the lease
  // unchanged, when all leases together would pass the budget.  Shrinking
  // always succeeds.
  bool cover(size_t storage);
  // Leases receive storage of `storage` bytes that is kept between frames
  // for the next long one (with the bytes lent): granted while all leases
  // together then stay within half the budget, so that storage kept by idle
  // receivers never stands in the way of frames arriving elsewhere.  False,
  // with the lease unchanged, otherwise: the storage is then to be given
  // back.
  bool keep(size_t storage);
  // A frame of `bytes` is handed to a receive callback, beside receive
  // storage of `storage` bytes: charged as cover charges; false, with the
  // lease unchanged, when it does not fit the budget.
  bool lend(size_t bytes, size_t storage);
  // The callback has returned the frame of `bytes` that it was lent; the
  // lease shrinks to what `storage` and the bytes still lent are charged.
  void give_back(size_t bytes, size_t storage);
  uint64_t held() const { return held_; }
  uint64_t lent() const { return lent_; }

 private:
  uint64_t held_ = 0;
  uint64_t lent_ = 0;
};
// Bytes leased by all receivers of the process.
uint64_t LeasedReceiveBytes();

// Makes room for the next read of a receiver whose buffer front is not a
// whole frame, and answers its size; the lease follows the buffer's storage.
// Between long frames the storage stays for the next one while the lease
// may keep it; otherwise it shrinks to the bytes buffered.
// Room is only ever sized by a length that frame_state accepted.  Throws
// Net::Error when the room cannot be had: the lease would pass the budget
// ("Receive budget exhausted ...") or the storage cannot be allocated
// ("Out of memory ..."); the buffer is then unchanged.
uint32_t prepare_frame_read(MemBuff& buffer, uint64_t max_frame, ReceiveLease& lease);
// The payload length of a message, checked as MakeFrame checks it.
uint32_t payload_length(CommonFiles::Transport::Bytes payload);

std::shared_ptr<CommonFiles::Transport::ISyncTransport> CreateSyncServerTransport(std::shared_ptr<Fd_IO> fd);
std::shared_ptr<CommonFiles::Transport::IAsyncTransport> CreateAsyncServerTransport(std::shared_ptr<Fd_IO> fd,
                                                                                    std::weak_ptr<IPoller> poller);
// Connects before returning; a failed connect yields a transport whose sends
// and receives fail at once.  timeout <= 0: none.
std::shared_ptr<CommonFiles::Transport::IAsyncTransport> CreateAsyncClientTransport(const Net_addr<1>& address,
                                                                                    std::weak_ptr<IPoller> poller,
                                                                                    int timeout);
// Throws Net::Error "Connection error : ..." when the connect fails.
std::shared_ptr<CommonFiles::Transport::ISyncTransport> CreateSyncClientTransport(const Net_addr<1>& address,
                                                                                  int timeout);

}  // namespace Net
