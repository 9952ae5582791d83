#pragma once
// Typed request helpers: send an IPC command and receive its result as a
// decoded record.
#include <functional>
#include <memory>
#include <string>

#include "cctool/error.h"
#include "qxuf/async_client.h"

namespace QXUF::protocol {

template <class T, class Ptr>
void def_deserialize(T& record, Ptr& in);

namespace AsyncClientHelpers {

// Decodes a result container into a T.  A result that is absent or does not
// decode goes to on_error as type 5 and never reaches on_result; on_result
// runs outside the decoding's error handling, so a failing on_result is not
// reported to on_error as well.
template <class T>
void DeserializeWrapper(ContainerPtr reply, ErrorCallback const& on_error,
                        std::function<void(T const&)> const& on_result) {
  T record;
  try {
    if (!reply) throw Error(Error::DecodeFailed, std::string(kCantDeserialize) + kNoBodyText);
    def_deserialize(record, reply);
  } catch (cctool::Error const& e) {
    if (on_error) on_error(Error(Error::DecodeFailed, e.what()));
    return;
  } catch (Error const& e) {
    if (on_error) on_error(e);
    return;
  }
  if (on_result) on_result(record);
}

template <class T>
void SendIPCCommand(std::shared_ptr<IAsyncClient> client, uint64_t cmd_id, ContainerPtr const& body,
                    std::function<void(T const&)> const& on_result, ErrorCallback const& on_error) {
  ErrorCallback err = on_error;
  std::function<void(T const&)> res = on_result;
  ResultCallback wrapper = [err, res](ContainerPtr reply) {
    DeserializeWrapper<T>(std::move(reply), err, res);
  };
  client->SendIPCCommand(cmd_id, body, wrapper, on_error);
}

}  // namespace AsyncClientHelpers
}  // namespace QXUF::protocol
