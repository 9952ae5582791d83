#pragma once
// The blocking framed transport over a connected descriptor.

#include <cstdint>
#include <memory>
#include <mutex>

#include "libnet/fd_io.h"
#include "libnet/transport.h"

namespace Net {
namespace detail {

class Transport_Libnet_sync : public CommonFiles::Transport::ISyncTransport {
 public:
  explicit Transport_Libnet_sync(std::shared_ptr<Fd_IO> fd);
  // Writes the whole frame, retrying interrupted waits and writes and short
  // writes.  Throws Net::Error ("Send() error : ..." / "Send error : ...").
  void Send(CommonFiles::Transport::Bytes bytes) override;
  // Throws Net::Error ("Recv() error in poll : ..." / "Recv() error : ...").
  CommonFiles::Transport::Bytes Recv() override;
  void SetMaxFrameSize(uint64_t bytes);

 private:
  std::shared_ptr<Fd_IO> fd_;
  MemBuff recv_buffer_;
  MemBuff* recv_buffer_ref_;
  ReceiveLease lease_;
  std::recursive_mutex lock_;
  uint64_t max_frame_;
};

}  // namespace detail
}  // namespace Net
