#include "libnet/sync_transport.h"

#include "libnet/error.h"

#include <algorithm>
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

void Transport_Libnet_sync::Send(Bytes bytes) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  MemBuff frame = MakeFrame(bytes);
  const char* data = frame.Get();
  const int total = frame.Length();
  int sent = 0;
  while (sent < total) {
    IoStatus st = fd_->Poll(4, -1);
    if (st == IoStatus::Again) continue;  // interrupted wait
    if (st != IoStatus::Ok) throw Error(std::string("Send() error : ") + fd_->LastErrStr(), 0);
    int count = 0;
    st = fd_->Write(data + sent, static_cast<unsigned int>(total - sent), count);
    if (st == IoStatus::Again) continue;  // interrupted or would block: wait again
    if (st != IoStatus::Ok) throw Error(std::string("Send error : ") + fd_->LastErrStr(), 0);
    sent += count;
  }
}

Bytes Transport_Libnet_sync::Recv() {
  std::lock_guard<std::recursive_mutex> g(lock_);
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
    // wait has no end.
    const int timeout = fd_->get_read_timeout();
    IoStatus st;
    do st = fd_->Poll(2, timeout < 0 ? -1 : timeout * 1000);
    while (st == IoStatus::Again);
    if (st == IoStatus::Timeout) throw Error("Recv() error : no data within " + std::to_string(timeout) + " s", 0);
    if (st != IoStatus::Ok) throw Error(std::string("Recv() error in poll : ") + fd_->LastErrStr(), 0);
    st = fd_->Read(*recv_buffer_ref_, prepare_frame_read(*recv_buffer_ref_, max_frame_));
    if (st == IoStatus::Ok || st == IoStatus::Again) continue;
    throw Error(std::string("Recv() error : ") + fd_->LastErrStr(), 0);
  }
}

}  // namespace detail
}  // namespace Net
