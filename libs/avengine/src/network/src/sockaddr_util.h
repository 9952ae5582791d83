#pragma once
// Filling the I/O library's socket addresses from the connection layer's
// address strings.  Nothing here truncates: a path that does not fit is refused.

#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>

#include "avengine/network/address.h"
#include "libnet/error.h"
#include "libnet/sockets.h"

namespace AvEngine {
namespace Network {
namespace detail {

// Throws Net::Error when the path is empty or longer than sun_path holds.
inline void FillUnixAddr(Net::Net_addr<1>& out, char const* path) {
  if (!FitsSunPath(path))
    throw Net::Error(std::string("Socket path does not fit sun_path: ") + (path ? path : ""), ENAMETOOLONG);
  if (!out.SetPath(path)) throw Net::Error(std::string("Socket path does not fit sun_path: ") + path, ENAMETOOLONG);
}

// Throws Net::Error "inet_addr(): Cannot resolve address <host>" for anything
// that is not a dotted-decimal address (255.255.255.255 included).
inline void FillIpv4Addr(Net::Net_addr<2>& out, char const* host, short port) {
  sockaddr_in& a = out.addr;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  in_addr_t ip = inet_addr(host ? host : "");
  if (ip == INADDR_NONE) throw Net::Error(std::string("inet_addr(): Cannot resolve address ") + (host ? host : ""), 0);
  a.sin_addr.s_addr = ip;
  out.empty = false;  // a connect always names its address
}

}  // namespace detail
}  // namespace Network
}  // namespace AvEngine
