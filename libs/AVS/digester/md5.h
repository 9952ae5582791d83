// MD5 message digest (RFC 1321).
#pragma once

#include <cstddef>
#include <cstdint>

namespace digester {

struct Md5Context {
  uint32_t state[4];
  uint64_t bits;
  uint8_t block[64];
};
static_assert(sizeof(Md5Context) == 88);

// The operations of the hash, each answering 1 for success and 0 for failure.
struct HashAlgorithm {
  int (*start)(void* ctx, uint32_t ctx_size, uint32_t digest_size, uint32_t flags);
  int (*update)(void* ctx, const void* data, uint32_t size);
  int (*finish_copy)(const void* ctx, void* out, uint32_t out_size);
  int (*finish)(void* ctx, void* out, uint32_t out_size);
  uint32_t context_size;
};

extern const HashAlgorithm kMd5;

void md5_init(Md5Context& c);
void md5_update(Md5Context& c, const void* data, size_t size);
void md5_final(Md5Context& c, uint8_t out[16]);

}  // namespace digester
