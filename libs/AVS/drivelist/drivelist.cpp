// drivelist: the enumerator of volumes.  This platform has no volumes to
// enumerate: Next ends at once, and the two exported functions answer that
// they have no method.
#include "framework/ids.h"
#include "framework/interfaces.h"
#include "vxm/classbind.h"
#include "vxm/glue.h"

namespace {

using vx::hOBJ;
using vx::rc_t;

constexpr uint32_t kVid = 1672;
constexpr uint32_t kPropCodecParam = 0x30402000;
constexpr uint32_t kPropSourceKind = 0x21400080;

// Measures a wide text with `measure(&size)`, copies it into heap memory of
// that size with `copy(buffer, size)` and frees it again: the answer is only
// whether the text could be read.
template <class Measure, class Copy>
rc_t touch_text(Measure measure, Copy copy) {
  uint32_t size = 0;
  // The first call only learns the size; an error here ends the work before anything is allocated.
  rc_t rc = measure(&size);
  if (rc < 0) return rc;
  vxm::iObj* heap = vxm::root_iobj();
  if (!heap) return vx::RC_NOT_READY;
  // An empty text still gets a one-byte buffer, so the copy step runs for it as well.
  if (size == 0) size = 1;
  void* p = nullptr;
  rc = heap->AllocMemory(&p, size);
  // An allocator that reports success but gives no pointer is turned into RC_NO_MEMORY; its own
  // error codes pass through unchanged.
  if (rc < 0 || !p) return rc < 0 ? rc : vx::RC_NO_MEMORY;
  rc = copy(p, size);
  // Freed whether or not the copy worked, and only then is the copy's answer returned.
  heap->FreeMemory(p);
  return rc;
}

// The wide text of a string object.
rc_t touch_wide_text(hOBJ str) {
  return touch_text(
      [str](uint32_t* size) { return vx::str::MeasureCopy(str, size, 0, vx::str::WHOLE, vx::CP_WIDE, 0); },
      [str](void* p, uint32_t size) { return vx::str::CopyToBuffer(str, 0, vx::str::WHOLE, p, size, vx::CP_WIDE, 0); });
}

// The wide text of a property of any object.
rc_t touch_wide_property(hOBJ obj, uint32_t id) {
  return touch_text([obj, id](uint32_t* size) { return vx::GetStringProperty(obj, size, id, nullptr, 0, vx::CP_WIDE); },
                    [obj, id](void* p, uint32_t size) {
                      uint32_t got = 0;
                      return vx::GetStringProperty(obj, &got, id, p, size, vx::CP_WIDE);
                    });
}

// The numbers are positions in the interface's method table. The Reserved methods hold places 1 to
// 3, 7 and 8, which keeps Reset at 4 and Method9 at 9. Register lists the methods in this same
// order, so a change here has to be made there too.
class iObjPtr {
 public:
  virtual rc_t IOCreate(hOBJ* out, hOBJ name, uint32_t access, uint32_t open) = 0;  // 0
  virtual rc_t Reserved1() = 0;
  virtual rc_t Reserved2() = 0;
  virtual rc_t Reserved3() = 0;
  virtual rc_t Reset() = 0;           // 4
  virtual rc_t Clone(hOBJ* out) = 0;  // 5
  virtual rc_t Next() = 0;            // 6
  virtual rc_t Reserved7() = 0;
  virtual rc_t Reserved8() = 0;
  virtual rc_t Method9(hOBJ source) = 0;  // 9
};

class cObjPtr : public iObjPtr, public vxm::iObj {};

// Behaves as a list that is always at its end. There is no cursor, so Reset has nothing to rewind
// and Clone has no position to carry over.
class cDrivelist : public cObjPtr {
 public:
  rc_t IOCreate(hOBJ*, hOBJ, uint32_t, uint32_t) override { return vx::RC_NO_METHOD; }
  rc_t Reserved1() override { return vx::RC_NO_METHOD; }
  rc_t Reserved2() override { return vx::RC_NO_METHOD; }
  rc_t Reserved3() override { return vx::RC_NO_METHOD; }
  rc_t Reset() override { return 0; }
  rc_t Clone(hOBJ* out) override {
    if (!out) return vx::RC_BAD_ARGUMENT;
    *out = nullptr;
    // Works on a local handle: *out stays null until the new object is both created and completed,
    // so a caller does not see a half-made clone.
    hOBJ clone = nullptr;
    rc_t rc = CreateChild(&clone, vx::IID_OBJPTR, vx::PID_DRIVELIST, 0);
    if (rc < 0) return rc;
    rc = vx::CompleteChild(clone);
    if (rc < 0) {
      // After a failed completion the handle is closed only if CheckObject still accepts it; the
      // error returned is the one from the completion.
      if (CheckObject(clone, 0, 0, 0, 1) >= 0) vx::CloseObject(clone);
      return rc;
    }
    *out = clone;
    return rc;
  }
  rc_t Next() override { return vx::RC_END_OF_LIST; }
  rc_t Reserved7() override { return vx::RC_NO_METHOD; }
  rc_t Reserved8() override { return vx::RC_NO_METHOD; }
  // The kind of the source decides where its text is: for 10 and 11 it is the full-name property,
  // and for 100 the source is itself a string object. The text is read and dropped, so success
  // means only that it was readable. Other kinds answer RC_PARTLY_COPIED.
  rc_t Method9(hOBJ source) override {
    if (!source) return vx::RC_BAD_ARGUMENT;
    const uint32_t kind = vx::GetDwordProperty(source, kPropSourceKind);
    if (kind == 10 || kind == 11) return touch_wide_property(source, vx::PROP_FULL_NAME);
    if (kind == 100) return touch_wide_text(source);
    return vx::RC_PARTLY_COPIED;
  }

  uint32_t unused_ = 0;
};

// Shared by get and set; the value itself is not touched. The needed size is reported even on
// failure: for kPropCodecParam, 2 bytes of room give size 4 and RC_SMALL_BUFFER, while 4 bytes
// give RC_BAD_ARGUMENT on get and RC_NO_METHOD on set. Other ids report size 0 and RC_NO_METHOD.
rc_t NameAccessor(uint32_t* out_size, uint32_t id, uint32_t size, bool setting) {
  if (id == kPropCodecParam) {
    vx::put_size(out_size, 4);
    if (size < 4) return vx::RC_SMALL_BUFFER;
    return setting ? vx::RC_NO_METHOD : vx::RC_BAD_ARGUMENT;
  }
  vx::put_size(out_size, 0);
  return vx::RC_NO_METHOD;
}
rc_t NameGet(hOBJ, uint32_t* out_size, uint32_t id, void*, uint32_t size) {
  return NameAccessor(out_size, id, size, false);
}
rc_t NameSet(hOBJ, uint32_t* out_size, uint32_t id, const void*, uint32_t size) {
  return NameAccessor(out_size, id, size, true);
}

rc_t Nop(hOBJ) { return 0; }

// The exported functions: each reads the string's wide text and answers that
// there is nothing to do here.
rc_t ExportWithResult(hOBJ str, int32_t* result) {
  const rc_t rc = str ? touch_wide_text(str) : vx::RC_BAD_ARGUMENT;
  // The outcome travels through result alone, since the function itself returns 0 even for a null
  // string. A text that was read without error becomes RC_NO_METHOD.
  if (result) *result = rc < 0 ? rc : vx::RC_NO_METHOD;
  return 0;
}
// Gives the same outcome as ExportWithResult, but as the return value.
rc_t ExportPlain(hOBJ str) {
  const rc_t rc = str ? touch_wide_text(str) : vx::RC_BAD_ARGUMENT;
  return rc < 0 ? rc : vx::RC_NO_METHOD;
}

// Each row pairs a function with the plug-in id and the function id by which it is looked up. The
// row of nulls ends the table.
const vx::ExportRow kExports[] = {
    {vxm::any_fn(&ExportWithResult), vx::PID_DRIVELIST, 0x15c41b72},
    {vxm::any_fn(&ExportPlain), vx::PID_DRIVELIST, 0x5bad56e2},
    {nullptr, 0, 0},
};

const char kDescription[] = "Enumerator of volumes";

const char kRefused[] = "Drivelist(IID_OBJPTR) registered [%terr]";
constexpr vxm::Registration kRegistration{.iid = vx::IID_OBJPTR,
                                          .pid = vx::PID_DRIVELIST,
                                          .version = 1,
                                          .vid = kVid,
                                          .data_size = vxm::class_data_size<cDrivelist>(),
                                          .refused = kRefused};

rc_t Register(hOBJ root) {
  static const vx::HookTable hooks{
      .construct = &vxm::construct_hook<cDrivelist>, .init = &Nop, .finish_init = &Nop, .free = &Nop};
  static const vx::PropEntry props[] = {
      vxm::version_row(1),
      vxm::description_row(kDescription),
      vx::prop_fn(vx::PROP_NAME, &NameGet, &NameSet),
      vx::prop_fn(vx::PROP_FULL_NAME, &NameGet, &NameSet),
      vx::prop_fn(vx::PROP_PATH, &NameGet, &NameSet),
      vx::prop_fn(kPropCodecParam, &NameGet, &NameSet),
  };
  using Methods = vxm::class_methods<cDrivelist, &iObjPtr::IOCreate, &iObjPtr::Reserved1, &iObjPtr::Reserved2,
                                     &iObjPtr::Reserved3, &iObjPtr::Reset, &iObjPtr::Clone, &iObjPtr::Next,
                                     &iObjPtr::Reserved7, &iObjPtr::Reserved8, &iObjPtr::Method9>;
  // Stops the build when a method is missing from the list or one too many is given. It compares
  // counts only, so two methods in swapped places would still compile.
  static_assert(Methods::count == vx::objptr::METHOD_COUNT);
  return vxm::register_interface(root, kRegistration, &hooks, vxm::method_table<Methods>(), vxm::rows(props));
}

}  // namespace

// Returns 0 only when registering the interface fails, with the error code in *result if the
// caller gave one. Unloading clears the module root, and reasons other than load and unload do
// nothing and return 1.
extern "C" __attribute__((visibility("default"))) int32_t DllMain(vx::hOBJ root, uint32_t reason, int32_t* result) {
  if (reason == vxm::REASON_LOAD) {
    vxm::set_module_root(root);
    if (result) *result = 0;
    const rc_t rc = Register(root);
    if (result) *result = rc;
    if (rc < 0) {
      vxm::PluginTrace(root, vx::TRACE_ERROR, "cannot register \"Drivelist\" interface");
      return 0;
    }
    uint32_t count = 0;
    // Reached only once the interface is registered, because a failure above has already returned.
    vx::RegisterExportTable(root, &count, kExports, vx::PID_DRIVELIST);
  } else if (reason == vxm::REASON_UNLOAD) {
    vxm::set_module_root(nullptr);
  }
  return 1;
}
