/*
 * Holds conversions shared by the protocol endpoints: transport results become protocol errors,
 * and the bytes behind a header become a container tree.
 */
#include "qxuf/protocol.h"

#include <limits>

#include "cctool/serialization/stldt_container_impl.h"

namespace QXUF::protocol {

Error FromTransport(CommonFiles::Transport::Error const& result) {
  Error::type_t type = Error::TransportError;
  switch (result.reason) {
    case CommonFiles::Transport::ErrorReason::Success:
      type = Error::NoError;
      break;
    case CommonFiles::Transport::ErrorReason::Timeout:
      type = Error::Timeout;
      break;
    case CommonFiles::Transport::ErrorReason::Eof:
      type = Error::ConnectionClosed;
      break;
    default:
      type = Error::TransportError;
      break;
  }
  return Error(type, result.text);
}

// Success is not filtered out: the callback then gets an Error of type NoError.
void ErrorConvert(CommonFiles::Transport::Error const& result, ErrorCallback const& callback) {
  if (callback) callback(FromTransport(result));
}

ContainerPtr DecodeBody(const unsigned char* begin, const unsigned char* end) {
  if (begin == nullptr || end <= begin) return nullptr;
  const size_t length = static_cast<size_t>(end - begin);
  // CreateContainer takes an unsigned int length. A longer body yields null, like an empty one,
  // instead of being cut by the cast.
  if (length > std::numeric_limits<unsigned int>::max()) return nullptr;
  return cctool::Serialization::StlDTree::CreateContainer(begin, static_cast<unsigned int>(length));
}

}  // namespace QXUF::protocol
