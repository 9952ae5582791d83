/*
 * Adapts the typed MD5 functions to a table of untyped operations that check their arguments and
 * answer 1 or 0. The caller provides context memory of at least context_size bytes and must start
 * it before using the other operations. One finishing operation spends the context, while the
 * other leaves it open for more data.
 */
#include "md5.h"

#include <cstring>

namespace digester {

namespace {

int op_start(void* ctx, uint32_t ctx_size, uint32_t digest_size, uint32_t flags) {
  if (!ctx || ctx_size < sizeof(Md5Context) || digest_size != 16 || flags != 0) return 0;
  md5_init(*static_cast<Md5Context*>(ctx));
  return 1;
}
int op_update(void* ctx, const void* data, uint32_t size) {
  if (!ctx || (!data && size)) return 0;
  md5_update(*static_cast<Md5Context*>(ctx), data, size);
  return 1;
}
int op_finish_copy(const void* ctx, void* out, uint32_t out_size) {
  if (!ctx || !out || out_size < 16) return 0;
  // Finalising alters the context, so the work is done on a copy.
  Md5Context copy = *static_cast<const Md5Context*>(ctx);
  md5_final(copy, static_cast<uint8_t*>(out));
  return 1;
}
int op_finish(void* ctx, void* out, uint32_t out_size) {
  if (!ctx || !out || out_size < 16) return 0;
  md5_final(*static_cast<Md5Context*>(ctx), static_cast<uint8_t*>(out));
  return 1;
}

}  // namespace

const HashAlgorithm kMd5 = {&op_start, &op_update, &op_finish_copy, &op_finish, sizeof(Md5Context)};

}  // namespace digester
