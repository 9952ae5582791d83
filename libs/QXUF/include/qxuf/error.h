#pragma once
// Errors of the request protocol.
#include <cstdint>
#include <exception>
#include <string>

namespace QXUF::protocol {

// The protocol's exception and callback error.  The same numbers are the
// status of a reply.
class Error : public std::exception {
 public:
  enum type_t : int32_t {
    NoError = 0,
    TransportError = 1,
    ConnectionClosed = 2,
    Timeout = 3,
    DecodeFailed = 5,
    SequenceError = 6,
    BadRequest = 7,
  };

  Error(type_t type, std::string const& text) : type(type), text(text) {}
  ~Error() override = default;

  // "QXUF protocol error <type>: <text>", composed again on every call.
  const char* what() const noexcept override;

  type_t type;
  std::string text;
  mutable std::string what_text;
};

// Thrown by a header reader when a field does not fit in the bytes left.
// Never leaves the endpoint that reads the header.
class DeserializeError {};

// Texts shared by the endpoints.
inline constexpr const char kHeaderDecodeText[] = "Internal data deserialize error";
inline constexpr const char kCantDeserialize[] = "Can`t deserialize:";
// What follows kCantDeserialize when a record is due but the body is
// absent or is not a complete value tree.
inline constexpr const char kNoBodyText[] = "request body is absent or is not a value tree";

}  // namespace QXUF::protocol
