#pragma once
// Asynchronous protocol server: reads requests one at a time from an
// asynchronous transport, hands each to its request sink and sends each reply
// as soon as the sink gives it.
#include <cstdint>
#include <deque>
#include <memory>

#include "qxuf/protocol.h"

namespace QXUF::protocol {

class IAsyncServerHandlers {
 public:
  virtual void OnCommand(unsigned long long extra1, unsigned long long cmd_id, unsigned long long extra2,
                         unsigned long long extra3, unsigned long long unique_id, ContainerPtr const& body) = 0;
  virtual void OnEvent(unsigned long long extra1, unsigned long long cmd_id, unsigned long long extra2,
                       unsigned long long extra3, unsigned long long unique_id, ContainerPtr const& body) = 0;
  virtual void OnIPCCommand(unsigned long long cmd_id, unsigned long long unique_id, ContainerPtr const& body) = 0;
  virtual void OnIPCEvent(unsigned long long cmd_id, unsigned long long unique_id, ContainerPtr const& body) = 0;
  virtual void OnError(Error const& error) = 0;
  virtual ~IAsyncServerHandlers() = default;
};

class AsyncServer : public std::enable_shared_from_this<AsyncServer> {
 public:
  AsyncServer() = default;

  // Stored by the creator right after construction, before ReadNext.
  std::shared_ptr<IAsyncServerHandlers> handlers;
  std::weak_ptr<CommonFiles::Transport::IAsyncTransport> transport;

  void ReadNext();
  void Shutdown();

  void SendStatusCommand(uint64_t cmd_id, uint64_t unique_id, Error::type_t status);
  void SendStatusEvent(uint64_t cmd_id, uint64_t unique_id, Error::type_t status);
  void SendStatusIPCCommand(uint64_t cmd_id, uint64_t unique_id, Error::type_t status);
  void SendStatusIPCEvent(uint64_t cmd_id, uint64_t unique_id, Error::type_t status);
  void SendCommandRes(uint64_t cmd_id, uint64_t unique_id, ContainerPtr const& result);
  void SendIPCCommandRes(uint64_t cmd_id, uint64_t unique_id, ContainerPtr const& result);

  void RecvHandler(CommonFiles::Transport::Error const& result, Bytes payload);
  uint64_t PushToQueue(uint64_t unique_id);
  void ProcessQueue(uint64_t unique_id, std::shared_ptr<std::vector<unsigned char>> const& reply);

  size_t awaiting() const { return queue.size(); }
  bool is_closed() const { return closed; }

 private:
  struct entry_t {
    uint64_t unique_id;
    uint64_t serial;  // tells apart requests that reuse one unique id
  };
  void Send(std::deque<entry_t>::iterator pos, std::shared_ptr<std::vector<unsigned char>> const& reply);
  void AnswerFailed(uint64_t serial, ReqType kind, uint64_t cmd_id, uint64_t unique_id);
  void ReportError(Error const& error);

  std::deque<entry_t> queue;
  bool closed = false;
  uint64_t next_serial_ = 0;
  // Requests already buffered are delivered inside AsyncRecv; reading the
  // next one from inside such a delivery is deferred to the reading loop.
  bool reading_ = false;
  bool reread_ = false;
};

}  // namespace QXUF::protocol
