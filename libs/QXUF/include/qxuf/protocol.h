#pragma once
// Message builders and the conversion of transport results.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "cctool/serialization/container.h"
#include "qxuf/error.h"
#include "qxuf/messages.h"
#include "qxuf/transport.h"

namespace QXUF::protocol {

using ContainerPtr = std::shared_ptr<cctool::Serialization::Container const>;
using ErrorCallback = std::function<void(Error const&)>;
using ResultCallback = std::function<void(ContainerPtr)>;

// Builds one message: the header of the params' kind, then the body's
// encoding appended when there is a body.
template <class Params>
std::shared_ptr<std::vector<unsigned char>> Serialize(Params const& params, ContainerPtr const& body) {
  auto out = std::make_shared<std::vector<unsigned char>>();
  WriteHeader(params, *out);
  if (body) body->GetBinary(*out, true);
  return out;
}

// The protocol error of a transport result (1 -> 0, 0 -> 1, 2 -> 3, 3 -> 2,
// anything else -> 1), with the transport's text.
Error FromTransport(CommonFiles::Transport::Error const& result);

// Converts every result, success included, and hands it to the callback.
void ErrorConvert(CommonFiles::Transport::Error const& result, ErrorCallback const& callback);

// Decodes a body; an empty pointer when it is absent or not a value tree.
ContainerPtr DecodeBody(const unsigned char* begin, const unsigned char* end);

}  // namespace QXUF::protocol
