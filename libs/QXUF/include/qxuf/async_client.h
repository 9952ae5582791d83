#pragma once
// Asynchronous protocol client: sends requests over an asynchronous transport
// and pairs each reply with its request by unique id, in any order.
#include <cstdint>
#include <deque>
#include <memory>

#include "qxuf/protocol.h"

namespace QXUF::protocol {

class IAsyncClient {
 public:
  virtual ~IAsyncClient() = default;
  virtual void SendCommand(uint64_t extra1, uint64_t cmd_id, uint64_t extra2, uint64_t extra3, ContainerPtr const& body,
                           ResultCallback const& on_result, ErrorCallback const& on_error) = 0;
  virtual void SendEvent(uint64_t extra1, uint64_t cmd_id, uint64_t extra2, uint64_t extra3, ContainerPtr const& body,
                         ErrorCallback const& on_error) = 0;
  virtual void SendIPCCommand(uint64_t cmd_id, ContainerPtr const& body, ResultCallback const& on_result,
                              ErrorCallback const& on_error) = 0;
  virtual void SendIPCEvent(uint64_t cmd_id, ContainerPtr const& body, ErrorCallback const& on_error) = 0;
};

class AsyncClient : public std::enable_shared_from_this<AsyncClient>, public IAsyncClient {
 public:
  // One request that waits for its reply.
  struct element_t {
    ErrorCallback on_error;
    ResultCallback on_result;  // empty for an event
    uint64_t cmd_id = 0;
    uint64_t unique_id = 0;
    ReqType kind = IPCCommand;  // the request kind; its reply must be kind + 4
    bool completed = false;     // one callback has run (or is running)
  };

  // Forwards completions to the client while it exists.
  struct AsyncClientProxy {
    std::weak_ptr<AsyncClient> client;
    void RecvHandler(CommonFiles::Transport::Error const& result, Bytes payload) const;
    void SentHandler(CommonFiles::Transport::Error const& result, std::weak_ptr<element_t> const& entry) const;
  };

  explicit AsyncClient(std::shared_ptr<CommonFiles::Transport::IAsyncTransport> transport);
  ~AsyncClient() override;

  void SendCommand(uint64_t extra1, uint64_t cmd_id, uint64_t extra2, uint64_t extra3, ContainerPtr const& body,
                   ResultCallback const& on_result, ErrorCallback const& on_error) override;
  void SendEvent(uint64_t extra1, uint64_t cmd_id, uint64_t extra2, uint64_t extra3, ContainerPtr const& body,
                 ErrorCallback const& on_error) override;
  void SendIPCCommand(uint64_t cmd_id, ContainerPtr const& body, ResultCallback const& on_result,
                      ErrorCallback const& on_error) override;
  void SendIPCEvent(uint64_t cmd_id, ContainerPtr const& body, ErrorCallback const& on_error) override;

  // Completions (called through a proxy or a bound reference).
  void RecvHandler(CommonFiles::Transport::Error const& result, Bytes payload);
  void SentHandler(CommonFiles::Transport::Error const& result, std::weak_ptr<element_t> const& entry);

  // Introspection for owners and tests.
  size_t waiting() const { return queue.size(); }
  bool is_receiving() const { return receiving; }
  uint64_t last_id() const { return last_unique_id; }

 private:
  template <class Params>
  void Send(Params params, ContainerPtr const& body, ResultCallback const& on_result, ErrorCallback const& on_error,
            bool strong_completion);
  template <class Params>
  std::weak_ptr<element_t> PushQueue(Params& params, uint64_t cmd_id, ErrorCallback const& on_error,
                                     ResultCallback const& on_result);
  std::deque<std::shared_ptr<element_t>>::iterator FindUniqueID(uint64_t unique_id);
  void CheckQueueOrderAndIter(std::deque<std::shared_ptr<element_t>>::iterator pos, uint64_t cmd_id,
                              const unsigned char* rest_begin, const unsigned char* rest_end) const;
  void ClearOnError(Error const& error);
  void ArmReceive();
  void Remove(std::shared_ptr<element_t> const& entry);

  std::deque<std::shared_ptr<element_t>> queue;
  std::shared_ptr<CommonFiles::Transport::IAsyncTransport> transport;
  bool receiving = false;
  uint64_t last_unique_id = 0;
  // Receives already buffered complete inside AsyncRecv; re-arming from
  // inside such a completion is deferred to the arming loop so that a burst of
  // replies is handled in a loop, not in nested calls.
  bool arming_ = false;
  bool rearm_ = false;
};

}  // namespace QXUF::protocol
