#include "libnet/sync_transport.h"

#include "libnet/error.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <string>

namespace Net {
namespace detail {

using CommonFiles::Transport::Bytes;

Transport_Libnet_sync::Transport_Libnet_sync(std::shared_ptr<Fd_IO> fd)
    : fd_(std::move(fd)), recv_buffer_ref_(&recv_buffer_), max_frame_(GetMaxFrameSize()) {}

void Transport_Libnet_sync::SetMaxFrameSize(uint64_t bytes) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  max_frame_ = bytes;
}

// The frame goes out from its length word and the caller's bytes as they
// lie: nothing is copied.  The wait for room comes only after a write that
// could not take the rest.
void Transport_Libnet_sync::Send(Bytes bytes) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  const uint32_t n = payload_length(bytes);
  unsigned char head[4];
  put_be32(head, n);
  const char* payload = reinterpret_cast<const char*>(bytes.first);
  const uint64_t total = static_cast<uint64_t>(n) + 4;
  uint64_t sent = 0;
  for (;;) {
    int count = 0;
    IoStatus st = sent < 4 ? fd_->WriteParts(reinterpret_cast<const char*>(head) + sent,
                                             static_cast<unsigned int>(4 - sent), payload, n, count)
                           : fd_->Write(payload + (sent - 4), static_cast<unsigned int>(total - sent), count);
    if (st == IoStatus::Ok) sent += static_cast<unsigned int>(count);
    else if (st != IoStatus::Again) throw Error(std::string("Send error : ") + fd_->LastErrStr(), 0);
    if (sent == total) return;
    // Interrupted, would block, or short: wait for room (an interrupted
    // wait, again).
    do st = fd_->Poll(4, -1);
    while (st == IoStatus::Again);
    if (st != IoStatus::Ok) throw Error(std::string("Send() error : ") + fd_->LastErrStr(), 0);
  }
}

Bytes Transport_Libnet_sync::Recv() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  bool waited_out = false;
  for (;;) {
    uint32_t n = 0;
    const FrameState state = frame_state(*recv_buffer_ref_, max_frame_, n);
    if (state == FrameState::Ready) {
      const unsigned char* p = reinterpret_cast<const unsigned char*>(recv_buffer_ref_->Get());
      recv_buffer_ref_->Erase(static_cast<int>(n) + 4);
      return Bytes{p + 4, p + 4 + n};
    }
    if (state == FrameState::TooLong)
      throw Error("Recv() error : frame length " + std::to_string(n) + " exceeds the limit of " +
                      std::to_string(std::min<uint64_t>(max_frame_, kMaxWritablePayload)) + " bytes",
                  0);
    // A descriptor with a read time-out (seconds, as the loop counts it)
    // bounds each wait for more bytes of the reply; without one (-1) the
    // wait has no end.  Then a blocking descriptor waits in the read itself,
    // with no poll before it; otherwise a poll waits first, as a blocking
    // read could not be bounded and one that cannot block would only find
    // nothing.
    const int timeout = fd_->get_read_timeout();
    IoStatus st;
    if (timeout >= 0 || !fd_->IsBlocking() || waited_out) {
      do st = fd_->Poll(2, timeout < 0 ? -1 : timeout * 1000);
      while (st == IoStatus::Again);
      if (st == IoStatus::Timeout) throw Error("Recv() error : no data within " + std::to_string(timeout) + " s", 0);
      if (st != IoStatus::Ok) throw Error(std::string("Recv() error in poll : ") + fd_->LastErrStr(), 0);
    }
    try {
      st = fd_->Read(*recv_buffer_ref_, prepare_frame_read(*recv_buffer_ref_, max_frame_, lease_));
    } catch (const std::bad_alloc&) {
      throw Error("Recv() error : out of memory", 0);
    } catch (const Error& e) {
      throw Error(std::string("Recv() error : ") + e.what(), 0);
    }
    // A read that would block after all (the descriptor changed its mode
    // behind our back) waits in poll from then on.
    waited_out = st == IoStatus::Again && fd_->LastErrno() != EINTR;
    if (st == IoStatus::Ok || st == IoStatus::Again) continue;
    throw Error(std::string("Recv() error : ") + fd_->LastErrStr(), 0);
  }
}

}  // namespace detail
}  // namespace Net
