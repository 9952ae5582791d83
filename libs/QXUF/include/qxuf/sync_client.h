/*
 * Declares a blocking request interface and its implementation over a shared synchronous
 * transport. The four calls of SyncClient differ in the parameter block they fill, and all go
 * through Exchange. A refused or misfitting reply surfaces as a thrown Error, since there is no
 * callback to carry it.
 */
#pragma once
// Blocking protocol client: one request, then wait for its reply.
#include <cstdint>
#include <memory>

#include "qxuf/protocol.h"

namespace QXUF::protocol {

class ISyncClient {
 public:
  virtual ~ISyncClient() = default;
  virtual ContainerPtr SendCommand(uint64_t extra1, uint64_t cmd_id, uint64_t extra2, uint64_t extra3,
                                   ContainerPtr body) = 0;
  virtual void SendEvent(uint64_t extra1, uint64_t cmd_id, uint64_t extra2, uint64_t extra3, ContainerPtr body) = 0;
  virtual ContainerPtr SendIPCCommand(uint64_t cmd_id, ContainerPtr body) = 0;
  virtual void SendIPCEvent(uint64_t cmd_id, ContainerPtr body) = 0;
};

class SyncClient : public ISyncClient {
 public:
  explicit SyncClient(std::shared_ptr<CommonFiles::Transport::ISyncTransport> transport)
      : transport(std::move(transport)) {}

  // Returns null when the reply has no body after its header.
  ContainerPtr SendCommand(uint64_t extra1, uint64_t cmd_id, uint64_t extra2, uint64_t extra3,
                           ContainerPtr body) override;
  void SendEvent(uint64_t extra1, uint64_t cmd_id, uint64_t extra2, uint64_t extra3, ContainerPtr body) override;
  ContainerPtr SendIPCCommand(uint64_t cmd_id, ContainerPtr body) override;
  void SendIPCEvent(uint64_t cmd_id, ContainerPtr body) override;

 private:
  // The template body lives in the source file, so only code there can instantiate it.
  template <class Params>
  ContainerPtr Exchange(Params const& params, ContainerPtr const& body);

  std::shared_ptr<CommonFiles::Transport::ISyncTransport> transport;
};

}  // namespace QXUF::protocol
