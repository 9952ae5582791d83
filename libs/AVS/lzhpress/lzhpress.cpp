// lzhpress: the Transformer plug-in that packs a source into ARJ methods 1
// to 4 for the ARJ rebuild.  The packer's memory comes from a kernel heap
// object that the plug-in creates below itself.
#include <cstddef>
#include <cstdint>

#include "vx/arj_encode.h"
#include "vx/seqio_codec.h"
#include "vxm/transformer.h"

namespace {

using namespace vx;

constexpr uint32_t kHeapBlock = 0x20000;  // growth granule of the heap object
constexpr uint32_t kAllocSlack = 16;      // every request is made this much larger

struct Data {
  hOBJ source;       // PROP_SOURCE (write only)
  hOBJ destination;  // PROP_DESTINATION (write only)
  uint64_t amount;   // PROP_AMOUNT: the input's expected size, a hint for method 4
  uint32_t method;   // PROP_CODEC_PARAM: the ARJ method, 1 to 4
  int32_t error;     // the last run's failure, 0 after a good run
  hOBJ heap;         // the kernel heap object below the packer
  hOBJ self;
  uint64_t total;  // bytes written by the last run
};

Data* data_of(hOBJ h) { return static_cast<Data*>(h->data); }

// The packer's memory: blocks of the heap object.
class HeapAllocator final : public arj::Allocator {
 public:
  explicit HeapAllocator(hOBJ heap) : heap_(heap) {}
  void* alloc(size_t size) override {
    if (size > UINT32_MAX - kAllocSlack) return nullptr;
    void* p = nullptr;
    if (failed(heap::Alloc(heap_, &p, static_cast<uint32_t>(size) + kAllocSlack))) return nullptr;
    return p;
  }
  void release(void* p) override { heap::Free(heap_, p); }

 private:
  hOBJ heap_;
};

// ProcessChunk is not offered; Process packs the whole source.  A failure
// to get memory, to read or to write is the result; the produced count
// still tells what was written.
rc_t run(hOBJ h, uint64_t* produced, vxm::Call call) {
  Data* d = data_of(h);
  *produced = 0;
  if (call == vxm::Call::Chunk) return RC_NO_METHOD;
  if (!d->source || !d->destination) return RC_NOT_READY;
  if (!d->heap) return RC_NO_MEMORY;
  codec::SeqSource src(d->source);
  codec::SeqGrowSink dst(d->destination);
  HeapAllocator alloc(d->heap);
  arj::PackResult r = arj::pack(static_cast<int>(d->method), src, d->amount, dst, alloc);
  d->total = r.out_bytes;
  d->error = r.rc < 0 ? r.rc : RC_OK;
  *produced = r.out_bytes;
  return d->error;
}

rc_t init_hook(hOBJ h) {
  vxm::codec_plugin<Data>::cleared(h);
  Data* d = data_of(h);
  hOBJ heap = nullptr;
  rc_t r = CreateChild(h, &heap, IID_HEAP, 0, 0);
  if (failed(r)) return r;
  SetDwordProperty(heap, PROP_HEAP_BLOCK, kHeapBlock);
  r = CompleteChild(heap);
  if (failed(r)) return r;
  d->heap = heap;
  return RC_OK;
}

rc_t finish_init_hook(hOBJ h) {
  Data* d = data_of(h);
  if (!d->source || !d->destination) return RC_NOT_READY;
  d->self = h;
  return RC_OK;
}

// The heap object is a child of the packer and closes with it.
rc_t close_hook(hOBJ) { return RC_OK; }

using Runs = vxm::run_methods<&run>;

const char kDescription[] = "Splitcrate Packer";
// The registration row fixes the data size at 4984 bytes.
constexpr uint32_t kDataSize = vxm::fixed_data_size<Data, 4984>();

constexpr vxm::Registration kRegistration{.iid = IID_TRANSFORMER,
                                          .pid = PID_LZHPRESS,
                                          .version = 1,
                                          .vid = 65,
                                          .data_size = kDataSize,
                                          .refused = vxm::kTransformerRefusedHex};

rc_t register_lzhpress(hOBJ root) {
  static const HookTable hooks{.init = &init_hook, .finish_init = &finish_init_hook, .close = &close_hook};
  static const PropEntry props[] = {
      vxm::codec_plugin<Data>::amount_row(),
      prop_field(PROP_SOURCE, offsetof(Data, source), sizeof(hOBJ), PM_WRITE),
      prop_field(PROP_DESTINATION, offsetof(Data, destination), sizeof(hOBJ), PM_WRITE),
      prop_field(PROP_CODEC_PARAM, offsetof(Data, method), 4, PM_WRITE),
      vxm::version_row(1),
      vxm::description_row(kDescription),
  };
  return vxm::register_interface(root, kRegistration, &hooks, Runs::Methods::table(), vxm::rows(props));
}

}  // namespace

VXM_COMMON_ENTRY(register_lzhpress, "Transformer")
