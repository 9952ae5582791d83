#pragma once
// The message transports that the protocol endpoints run over.
#include <utility>

#include "libnet/transport.h"

namespace QXUF::protocol {
using Bytes = std::pair<const unsigned char*, const unsigned char*>;
}
