#pragma once
// The start of a two-channel connection, the same for the scan manager and
// for each scanner attempt.

#include <memory>
#include <string>

#include "avengine/network/double_connector.h"
#include "common_files/ipc/ipc.h"
#include "common_files/util/weak_call.h"

namespace AvEngine {
namespace Client {

// Connects to `address` with `factory`; the outcome reaches `owner`'s
// ConnectionSucceeded or ConnectionFailed while the owner lives.  The attempt
// is kept in `connector`, set under `mutex`, before it starts.
template <class Owner>
void StartConnection(std::shared_ptr<Owner> const& owner, std::string const& address,
                     std::shared_ptr<AvEngine::Network::INetFactory> const& factory, CommonFiles::Ipc::CMutex& mutex,
                     std::shared_ptr<AvEngine::Network::DoubleConnector>& connector) {
  using CommonFiles::Util::weak_call;
  AvEngine::Network::SuccessCallback onSuccess = weak_call(&Owner::ConnectionSucceeded, owner);
  AvEngine::Network::FailureCallback onFailure = weak_call(&Owner::ConnectionFailed, owner);
  auto made = std::make_shared<AvEngine::Network::DoubleConnector>(address, factory, onSuccess, onFailure);
  {
    CommonFiles::Ipc::CGuard<CommonFiles::Ipc::CMutex> lock(mutex);
    connector = made;
  }
  made->Start();
}

}  // namespace Client
}  // namespace AvEngine
