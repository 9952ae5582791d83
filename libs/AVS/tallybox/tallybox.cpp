// tallybox: a map of 64-bit keys to 32-bit values kept in the kernel's
// ordered tree container, ordered by a boxranker comparer.
#include <cstring>

#include "framework/ids.h"
#include "framework/interfaces.h"
#include "vx/coding.h"
#include "vxm/describe.h"

namespace {

using vx::hOBJ;
using vx::rc_t;

constexpr uint32_t kVid = 65;
constexpr uint32_t kRecordSize = 12;  // {u64 key, low word first; u32 value}

struct Data {
  // Stays null until FinishInit has completed the tree; Find, Add and Remove answer RC_NOT_READY
  // while it is null.
  hOBJ tree;
};

Data* data_of(hOBJ self) { return static_cast<Data*>(self->data); }

// Builds the tree as a child of the container. The comparer has to be attached before the tree is
// completed, and the tree is stored in Data only after that succeeds. A comparer that cannot be
// made does not end the setup here; the result of completing the tree decides.
rc_t FinishInit(hOBJ self) {
  Data* d = data_of(self);
  d->tree = nullptr;
  hOBJ tree = nullptr;
  rc_t rc = vx::CreateChild(self, &tree, vx::IID_TREE, vx::PID_TREE);
  if (rc < 0) return rc;
  vx::SetDwordProperty(tree, vx::PROP_TREE_NODE_HINT, 512);
  hOBJ cmp = nullptr;
  if (vx::CreateChild(tree, &cmp, vx::IID_COMPARE, vx::PID_BOXRANKER) >= 0) {
    if (vx::CompleteChild(cmp) >= 0) {
      vx::SetObjectProperty(tree, vx::PROP_DESTINATION, cmp);
    } else if (vx::CheckObject(self, cmp, 0) >= 0) {
      vx::CloseObject(cmp);
    }
  }
  rc = vx::CompleteChild(tree);
  if (rc < 0) {
    if (vx::CheckObject(self, tree, 0) >= 0) vx::CloseObject(tree);
    return rc;
  }
  d->tree = tree;
  return rc;
}

// Searches with the 8 key bytes alone, then reuses rec for the whole record. A null value makes
// this a presence test, and on failure value is left untouched.
rc_t Find(hOBJ self, uint64_t key, uint32_t* value) {
  hOBJ tree = data_of(self)->tree;
  if (!tree) return vx::RC_NOT_READY;
  uint8_t rec[kRecordSize];
  vx::store_le64(rec, key);
  vx::tree::Node node = 0;
  rc_t rc = vx::tree::Find(tree, &node, rec, 8);
  if (rc >= 0 && value) {
    rc = vx::tree::Get(tree, node, rec, kRecordSize, nullptr);
    if (rc >= 0) *value = vx::load_le32(rec + 8);
  }
  return rc;
}

// Key 5 with value 10 is stored as 05, seven zero bytes, then 0A 00 00 00.
rc_t Add(hOBJ self, uint64_t key, uint32_t value) {
  hOBJ tree = data_of(self)->tree;
  if (!tree) return vx::RC_NOT_READY;
  uint8_t rec[kRecordSize];
  vx::store_le64(rec, key);
  vx::store_le32(rec + 8, value);
  return vx::tree::Add(tree, nullptr, rec, kRecordSize);
}

// The tree removes by node, so the key is looked up first; an absent key returns the lookup's
// failure code.
rc_t Remove(hOBJ self, uint64_t key) {
  hOBJ tree = data_of(self)->tree;
  if (!tree) return vx::RC_NOT_READY;
  uint8_t k[8];
  vx::store_le64(k, key);
  vx::tree::Node node = 0;
  rc_t rc = vx::tree::Find(tree, &node, k, 8);
  if (rc < 0) return rc;
  return vx::tree::Remove(tree, node);
}

const char kDescription[] = "Hash container";

const char kRefused[] = "Tallybox(IID_TALLYBOX) registered [error=0x%08x]";
constexpr vxm::Registration kRegistration{.iid = vx::IID_TALLYBOX,
                                          .pid = vx::PID_TALLYBOX,
                                          .version = 1,
                                          .vid = kVid,
                                          .data_size = vxm::data_size<Data>(),
                                          .flags = 0x100,
                                          .refused = kRefused};

rc_t Register(hOBJ root) {
  static const vx::HookTable hooks{.finish_init = &FinishInit};
  using Methods = vxm::methods<&Find, &Add, &Remove>;
  // Callers reach the methods by slot number, so the order Find, Add, Remove matters too. This
  // check catches a wrong count, not a swapped order.
  static_assert(Methods::count == vx::tallybox::METHOD_COUNT);
  static const vx::PropEntry props[] = {vxm::version_row(1), vxm::description_row(kDescription)};
  return vxm::register_interface(root, kRegistration, &hooks, Methods::table(), vxm::rows(props));
}

}  // namespace

VXM_COMMON_ENTRY(Register, "Tallybox")
