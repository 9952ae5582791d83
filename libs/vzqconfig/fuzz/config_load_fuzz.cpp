// Arbitrary bytes as the service's configuration file, loaded through
// Config::Load with the schema: the INI reader, the group filling, the
// validation and every typed value.
//
// Host names in the input must never become queries: this program carries
// its own getaddrinfo, which answers numeric addresses and "localhost" only
// (the executable's definition comes before the C library's).
#include <netdb.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "input_file.h"
#include "vzqconfig/config.h"

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** res) {
  (void)service;
  (void)hints;
  *res = nullptr;
  in_addr a{};
  if (!node) return EAI_NONAME;
  if (std::strcmp(node, "localhost") == 0) a.s_addr = htonl(INADDR_LOOPBACK);
  else if (inet_pton(AF_INET, node, &a) != 1) return EAI_NONAME;
  // One block, as the C library's freeaddrinfo expects.
  struct Block {
    addrinfo ai;
    sockaddr_in sa;
  };
  auto* b = static_cast<Block*>(std::calloc(1, sizeof(Block)));
  if (!b) return EAI_MEMORY;
  b->sa.sin_family = AF_INET;
  b->sa.sin_addr = a;
  b->ai.ai_family = AF_INET;
  b->ai.ai_socktype = SOCK_STREAM;
  b->ai.ai_addrlen = sizeof(sockaddr_in);
  b->ai.ai_addr = reinterpret_cast<sockaddr*>(&b->sa);
  *res = &b->ai;
  return 0;
}

extern "C" void freeaddrinfo(struct addrinfo* res) {
  // Only ever one block of ours (ai is its first member).
  std::free(res);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = vzqfuzz::WriteInputFile(data, size);
  if (path.empty()) return 0;
  for (bool validate : {true, false}) {
    try {
      VzqConfig::Config config(VzqConfig::CONFIG_INI, path.c_str(), validate);
      config.Load();
    } catch (const VzqConfig::ConfigError&) {
    } catch (const QXPARAM::Error&) {
    }
  }
  return 0;
}
