// The digester's hash operations over MD5 (vx/md5.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "vx/md5.h"

namespace digester {

using vx::md5_final;
using vx::md5_init;
using vx::md5_update;
using vx::Md5Context;

// The operations of the hash, each answering 1 for success and 0 for failure.
struct HashAlgorithm {
  int (*start)(void* ctx, uint32_t ctx_size, uint32_t digest_size, uint32_t flags);
  int (*update)(void* ctx, const void* data, uint32_t size);
  int (*finish_copy)(const void* ctx, void* out, uint32_t out_size);
  int (*finish)(void* ctx, void* out, uint32_t out_size);
  uint32_t context_size;
};

extern const HashAlgorithm kMd5;

}  // namespace digester
