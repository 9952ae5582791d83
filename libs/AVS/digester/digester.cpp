// digester: the Hash interface with MD5.
#include <cstddef>
#include <cstring>

#include "md5.h"
#include "vxm/describe.h"

namespace {

using namespace vx;
using digester::kMd5;

struct Data {
  void* context;         // from AllocMemory
  uint8_t hash[16];      // PROP_HASH_1000, read-only, stays zero
  uint32_t digest_bits;  // PROP_HASH_BITS, 128
  // Non-zero blocks update and get with RC_HASH_FAILED until a reset succeeds.
  uint32_t failed;
};

Data* data_of(hOBJ h) { return static_cast<Data*>(h->data); }

rc_t hash_reset(hOBJ h) {
  Data* d = data_of(h);
  // Rounds bits up to bytes: (128 + 7) / 8 is 16, the one digest size that op_start accepts.
  if (kMd5.start(d->context, kMd5.context_size, (d->digest_bits + 7) / 8, 0)) {
    d->failed = 0;
    return RC_OK;
  }
  d->failed = 1;
  return RC_FAILURE;
}

rc_t hash_update(hOBJ h, const void* data, uint32_t size) {
  Data* d = data_of(h);
  if (d->failed) return RC_HASH_FAILED;
  // Stricter than op_update, which takes null when the size is 0. A bad argument does not set
  // failed, so the running hash goes on.
  if (!data) return RC_BAD_ARGUMENT;
  if (!kMd5.update(d->context, data, size)) {
    d->failed = 1;
    return RC_FAILURE;
  }
  return RC_OK;
}

rc_t hash_get(hOBJ h, void* buf, uint32_t size) {
  Data* d = data_of(h);
  if (d->failed) return RC_HASH_FAILED;
  if (!buf) return RC_BAD_ARGUMENT;
  // Refused before the context is touched, so the caller can retry with a larger buffer.
  if (size < 16) return RC_SMALL_BUFFER;
  // Finalises the live context, not a copy, so another message needs hash_reset first.
  kMd5.finish(d->context, buf, size);
  return RC_OK;
}

rc_t init_hook(hOBJ h) {
  Data* d = data_of(h);
  d->digest_bits = 128;
  d->failed = 1;
  rc_t r = AllocMemory(h, &d->context, kMd5.context_size);
  if (failed(r)) {
    // Null tells close_hook that there is nothing to free.
    d->context = nullptr;
    return r;
  }
  hash_reset(h);
  return RC_OK;
}

rc_t finish_init_hook(hOBJ h) {
  data_of(h)->failed = 0;
  return RC_OK;
}

rc_t close_hook(hOBJ h) {
  Data* d = data_of(h);
  // Set before the memory goes, so later update and get calls stop at the flag. A later reset
  // fails too, because op_start refuses a null context.
  d->failed = 1;
  if (d->context) FreeMemory(h, d->context);
  d->context = nullptr;
  return RC_OK;
}

const char kDescription[] = "Calculates MD5 hash for data";

const char kRefused[] = "Hash(IID_HASH) registered [error=0x%08x]";
constexpr vxm::Registration kRegistration{.iid = IID_HASH,
                                          .pid = PID_DIGESTER,
                                          .version = 1,
                                          .vid = 70,
                                          .data_size = vxm::data_size<Data>(),
                                          .refused = kRefused};

rc_t register_digester(hOBJ root) {
  static const HookTable hooks{.init = &init_hook, .finish_init = &finish_init_hook, .close = &close_hook};
  using Methods = vxm::methods_for<vxm::hash_slots, &hash_reset, &hash_update, &hash_get>;
  static const PropEntry props[] = {
      vxm::version_row(1),
      vxm::description_row(kDescription),
      prop_field(PROP_HASH_1000, offsetof(Data, hash), 16, PM_READ),
      prop_field(PROP_HASH_BITS, offsetof(Data, digest_bits), 4, PM_READ),
  };
  return vxm::register_interface(root, kRegistration, &hooks, Methods::table(), vxm::rows(props));
}

}  // namespace

VXM_COMMON_ENTRY(register_digester, "Hash")
